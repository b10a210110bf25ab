// Nemotron-H MoE: the expert block both graphs use, and the draft head: the
// next token's embedding and the main model's next-token row, each
// normalised, joined and projected; one attention layer over the drafting
// context's own cache; the expert block; a LayerNorm and the head. It hands
// on its own normed row for the next drafting step.
#include "models/nemotron.h"

#include "rodiv-graph-context.h"
#include "rodiv-graph-mem.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

// Sums two paths over the same input: the routed experts and the shared expert. With n_embd 4096
// and a latent size of 1024, the routed path goes 4096 to 1024, through the experts, and back to
// 4096, so the final add sees equal widths. Without latent projections the experts work at n_embd
// directly. The mtp flag changes only the tensor names given to the callback, not the computation.
dade_tensor * rodiv_nemotron_h_moe_block(const llm_graph_context & g, dade_tensor * cur, int il, int64_t n_expert,
                                         int64_t n_expert_used, bool mtp) {
    const rodiv_layer & l = g.model.layers[size_t(il)];
    dade_tensor *       x = l.ffn_latent_down ? g.build_lora_mm(l.ffn_latent_down, cur) : cur;
    // The router reads the full-width cur, not the projected x, because its weight is n_embd wide.
    // That is why the logits are computed here and handed to build_moe_ffn instead of being
    // derived from x there.
    dade_tensor * logits  = g.build_lora_mm(l.ffn_gate_inp, cur);
    g.cb(logits, mtp ? "mtp_ffn_moe_logits" : "ffn_moe_logits", il);
    dade_tensor * moe = g.build_moe_ffn(x, l.ffn_gate_inp, l.ffn_up_exps, nullptr, l.ffn_down_exps, l.ffn_exp_probs_b,
                                        n_expert, n_expert_used, LLM_FFN_RELU_SQR, g.hparams.expert_weights_norm,
                                        g.hparams.expert_weights_scale, RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID, il,
                                        l.ffn_up_exps_s, nullptr, l.ffn_down_exps_s, nullptr, logits);
    g.cb(moe, mtp ? "mtp_ffn_moe_out" : "ffn_moe_out", il);
    if (l.ffn_latent_up) {
        moe = g.build_lora_mm(l.ffn_latent_up, moe);
    }
    // Takes cur rather than x, since the shared expert's weights are n_embd wide on both ends and
    // skip the latent projections.
    dade_tensor * shared = g.build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, nullptr, nullptr, nullptr,
                                       l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr, LLM_FFN_RELU_SQR,
                                       LLM_FFN_SEQ, il);
    g.cb(shared, mtp ? "mtp_ffn_shexp" : "ffn_shexp", il);
    return dade_add(g.ctx0, moe, shared);
}

namespace {

// Builds the whole draft graph in its constructor for the single block stored right after the main
// layers. A model with 52 main layers, for instance, keeps it at index 52.
struct nemotron_h_mtp_graph : llm_graph_context {
    explicit nemotron_h_mtp_graph(const llm_graph_params & params) : llm_graph_context(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "NEMOTRON_H_MOE MTP currently supports a single MTP block");
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        const int           il    = int(hparams.n_layer());
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK(layer.nextn_eh_proj && layer.nextn_enorm && layer.nextn_hnorm);
        RODIV_GRAPH_CHECK(layer.ffn_gate_inp);
        dade_tensor * table = layer.nextn_embed_tokens ? layer.nextn_embed_tokens : model.tok_embd;
        RODIV_GRAPH_CHECK(table != nullptr && "NEMOTRON_H_MOE MTP requires token embeddings");
        // True when the normed state of every row is wanted, which moves the row selection from
        // after the attention to just before the head.
        const bool keep_all = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        auto embd_h    = std::make_unique<llm_graph_input_embd_h>(int64_t(hparams.n_embd_inp_v()), n_embd);
        embd_h->tokens = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_tokens);
        embd_h->embd   = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, int64_t(hparams.n_embd_inp_v()), n_tokens);
        dade_set_input(embd_h->tokens);
        dade_set_input(embd_h->embd);
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
        // A micro-batch carries either tokens or ready embeddings, which the check above enforces,
        // so one of the two inputs feeds the graph.
        dade_tensor * e = ubatch.token ? dade_get_rows(ctx0, table, embd_h->tokens) : embd_h->embd;
        cb(e, "mtp_tok_embd", il);
        dade_tensor * hs = build_inp_embd_state(embd_h.get(), n_embd);
        // The input's fields must be filled before the move below, as embd_h is null afterwards.
        embd_h->h        = hs;
        res->add_input(std::move(embd_h));

        dade_tensor *             out_ids  = build_inp_out_ids();
        llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();

        dade_tensor * hn = build_norm(hs, layer.nextn_hnorm, nullptr, LLM_NORM_RMS, il);
        cb(hn, "mtp_hnorm", il);
        dade_tensor * en = build_norm(e, layer.nextn_enorm, nullptr, LLM_NORM_RMS, il);
        cb(en, "mtp_enorm", il);
        // Joins along dimension 0, giving rows of 2 * n_embd, the input width of nextn_eh_proj.
        // The embedding comes first; swapping the halves would feed each to the other's weights.
        dade_tensor * c = dade_concat(ctx0, en, hn, 0);
        cb(c, "mtp_concat", il);
        dade_tensor * x = build_lora_mm(layer.nextn_eh_proj, c, layer.nextn_eh_proj_s);
        cb(x, "mtp_eh_proj", il);

        dade_tensor * a = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(a, "mtp_attn_norm", il);
        llm_graph_qkv qkv = build_qkv(layer, a, n_embd_head, hparams.n_head(uint32_t(il)),
                                      hparams.n_head_kv(uint32_t(il)), il);
        const float kq_scale =
            hparams.f_attention_scale == 0.0f ? 1.0f / sqrtf(float(n_embd_head)) : hparams.f_attention_scale;
        a = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                       kq_scale, il);
        cb(a, "mtp_attn_out", il);
        dade_tensor * r = dade_add(ctx0, a, x);
        cb(r, "mtp_attn_residual", il);
        // Rows are cut only after the attention, which has to see every token to fill the cache.
        // What follows treats rows independently, so dropping unneeded ones here just saves work.
        if (out_ids && !keep_all) {
            r = dade_get_rows(ctx0, r, out_ids);
        }

        dade_tensor * p = build_norm(r, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
        cb(p, "mtp_attn_post_norm", il);
        // The loader sizes draft layers with the model-wide n_expert, so that count is used here;
        // the number of experts used is read from layer 0.
        dade_tensor * f = rodiv_nemotron_h_moe_block(*this, p, il, n_expert, hparams.n_expert_used(0), true);
        cb(f, "mtp_ffn_out", il);
        dade_tensor * o = dade_add(ctx0, f, r);
        cb(o, "mtp_post_ffn", il);

        RODIV_GRAPH_CHECK(layer.nextn_shared_head_norm && "NEMOTRON_H_MOE MTP: missing final head norm");
        dade_tensor * h = build_norm(o, layer.nextn_shared_head_norm, nullptr, LLM_NORM, -1);
        cb(h, "h_nextn", -1);
        // Stored before the cut below, so with keep_all it holds all rows, while the head still
        // computes logits only for the selected ones.
        res->t_h_nextn = h;
        if (out_ids && keep_all) {
            h = dade_get_rows(ctx0, h, out_ids);
        }
        dade_tensor * head   = layer.nextn_shared_head_head ? layer.nextn_shared_head_head : model.output;
        // The scale is chosen by the same test as the head, so a fallback to the main output also
        // takes that output's scale.
        dade_tensor * head_s = layer.nextn_shared_head_head ? layer.nextn_shared_head_head_s : model.output_s;
        RODIV_GRAPH_CHECK(head != nullptr && "NEMOTRON_H_MOE MTP requires an output projection");
        dade_tensor * logits = build_lora_mm(head, h, head_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        dade_build_forward_expand(gf, logits);
    }
};

}  // namespace

// The constructor has already built the graph; release() hands the raw pointer, and its ownership,
// to the caller.
llm_graph_context * rodiv_nemotron_h_moe_mtp_graph(const llm_graph_params & params) {
    return std::make_unique<nemotron_h_mtp_graph>(params).release();
}

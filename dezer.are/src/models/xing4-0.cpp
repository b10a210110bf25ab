// xing4_0's keys, tensors and graphs. The attention and feed-forward halves
// are DeepSeek-V2's absorbed latent forms; the streams are the shared
// hyper-connection operations in xing4_0's form, with the shape checks that
// name this file. The last main layer drops the rows that are not outputs,
// streams and mixes included, before its stream write, unless the context
// keeps every token's NextN row.
#include "models/xing4-0.h"

#include "models/deepseek2-graph.h"
#include "models/hc-streams.h"
#include "models/nextn.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <memory>

namespace {

// the plain forms: no floors but in the Sinkhorn divisions, a clamp on the
// combination logits
constexpr rodiv_hc_form k_xing4_0_form = { false, 30.0f, false };

}  // namespace

// Reads the settings of a model file, creates its tensors and builds its compute graphs; the
// settings come first because the tensor shapes are computed from them. The tensor step fills
// layers for each block and hc_layers for the main ones, and graph reads both. There the token
// embedding is copied into the streams, each half layer reads one mix of them through build_hc_pre
// and writes back through build_hc_post, and the mean of the streams feeds the final norm and
// head. graph_mtp checks what it needs and leaves the building to its base class.
void rodiv_model_xing4_0::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // Runs after the optional read above, so a file that states no gating and one that states NONE
    // both end with soft-max.
    if (hp.expert_gating_func == uint32_t(RODIV_EXPERT_GATING_FUNC_TYPE_NONE)) {
        hp.expert_gating_func = uint32_t(RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX);
    }
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iters);
    ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    float log_mul = 0.0f;
    // Without the key the scale keeps the value it had. A stored 0.1 becomes 1.0, and 0.0707
    // becomes 0.707.
    if (ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, log_mul, false)) {
        // files store the multiplier a tenth of the factor the scale uses
        hp.rope_yarn_log_mul = log_mul / 0.1f;
    }
    RODIV_LOAD_CHECK(hp.dsv4_hc_mult == 4 && "xing4_0 requires 4 residual streams");
    type = 0;
}

void rodiv_model_xing4_0::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto & hp = hparams;
    RODIV_LOAD_CHECK(hp.is_mla() && "xing4_0 requires MLA");
    RODIV_LOAD_CHECK(hp.n_lora_q > 0 && "xing4_0 requires q_lora_rank");
    // The part of each key head that is not rotated: a head of 192 with 64 rotary values leaves
    // 128. Both operands are widened to signed first, so a head of 32 with 64 rotary values gives
    // -32 and fails the check below; unsigned, it would wrap to a huge number and pass.
    const int64_t n_embd_head_qk_nope = int64_t(hp.n_embd_head_k_mla()) - int64_t(hp.n_rot);
    RODIV_LOAD_CHECK(n_embd_head_qk_nope >= 1);
    // the latent cache holds one key head per token, the latent and its
    // rotary part, which the cache rows are sized from
    RODIV_LOAD_CHECK(hp.n_head_kv(0) == 1);
    // With a latent of 512 and a rotary part of 64 the cached key row must be 576 wide, and the
    // value width must be the latent's 512.
    RODIV_LOAD_CHECK(hp.n_embd_head_k == hp.n_lora_kv + hp.n_rot);
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_lora_kv);

    rodiv_deepseek2_model_tensors(*this);
    // Must be sized before the loop, which indexes it by layer. It has no slot for NextN blocks.
    hc_layers.assign(hp.n_layer(), {});
    const uint64_t fl      = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    bool           checked = false;
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const bool    nextn = il >= int(hp.n_layer());
        // fl packs two sets of creation flags: the low 32 bits serve the main layers, the high 32
        // bits the NextN ones. With 3 main layers of 4 in all, layers 0 to 2 take the low half and
        // layer 3 the high half.
        const int     f     = int(nextn ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer & l     = layers[size_t(il)];
        rodiv_deepseek2_attn_tensors(*this, l, il, f);
        // A NextN block runs without streams, and indexing hc_layers with its number would go past
        // the end.
        if (!nextn) {
            rodiv_hc_create_mix_tensors(*this, hc_layers[size_t(il)], il, hp.dsv4_hc_mult, hp.n_embd, f);
        }
        rodiv_deepseek2_ffn_tensors(*this, l, il, f, checked, true);
    }
}

struct rodiv_model_xing4_0::graph : deepseek2_graph_base {
    // The same model that the base class holds, seen as its own type to reach hc_layers. The cast
    // in the constructor is valid only if params.model really is a rodiv_model_xing4_0.
    const rodiv_model_xing4_0 & x4;
    const int64_t               hc;

    // -- hyper-connections --

    dade_tensor * build_hc_pre(dade_tensor * x, dade_tensor * w, int il) const {
        RODIV_GRAPH_CHECK(x->ne[0] == n_embd);
        RODIV_GRAPH_CHECK(x->ne[1] == hparams.dsv4_hc_mult);
        return rodiv_hc_pre(*this, x, w, hc, il);
    }

    dade_tensor * build_hc_pre(dade_tensor * x, dade_tensor * hc_fn, dade_tensor * hc_scale, dade_tensor * hc_base,
                               dade_tensor ** post, dade_tensor ** comb, int il) const {
        // One projection yields all the mix values of a token: hc weights for reading, hc for
        // writing and hc * hc for recombining. With 4 streams that is 4 + 4 + 16 = 24, which the
        // second dimension of hc_fn must match.
        const int64_t hc_mix_dim = hc * (hc + 2);
        RODIV_GRAPH_CHECK(hc == 4);
        RODIV_GRAPH_CHECK(hc_fn->ne[1] == hc_mix_dim);
        const rodiv_hc_mixes m = rodiv_hc_block_mixes(*this, x, hc_fn, hc_scale, hc_base, hc, il, k_xing4_0_form);
        *post                  = m.post;
        *comb                  = m.comb;
        // post and comb come from the same streams as the block input, before the block has run,
        // so the caller has to keep them until its matching build_hc_post.
        return build_hc_pre(x, m.pre, il);
    }

    dade_tensor * build_hc_sinkhorn(dade_tensor * logits, int il) const {
        (void) il;
        return rodiv_hc_sinkhorn(*this, logits, hc, k_xing4_0_form.softmax_eps);
    }

    // New stream i = post[i] x + sum over j of comb[j, i] residual[j]: the
    // shared write through the transposed matrix, as a view (the fused node
    // reads it at its strides, the plain graph copies it).
    dade_tensor * build_hc_post(dade_tensor * x, dade_tensor * residual, dade_tensor * post, dade_tensor * comb,
                                int il) const {
        RODIV_GRAPH_CHECK(x->ne[0] == n_embd);
        RODIV_GRAPH_CHECK(residual->ne[1] == hparams.dsv4_hc_mult);
        return rodiv_hc_post(*this, x, residual, post, dade_transpose(ctx0, comb), hc, il);
    }

    // the output rows of a tensor whose last dimension is the tokens
    dade_tensor * output_rows(dade_tensor * t, dade_tensor * ids) const {
        // Row selection works on the second dimension, so the first two are folded into one row
        // per token and unfolded afterwards. With n_embd 8, 4 streams, 10 tokens and 3 outputs the
        // shape goes 8x4x10, 32x10, 32x3, 8x4x3. ids must hold n_outputs entries, or the last
        // reshape does not fit.
        const int64_t row = t->ne[0] * t->ne[1];
        dade_tensor * r   = dade_get_rows(ctx0, dade_reshape_2d(ctx0, t, row, t->ne[2]), ids);
        return dade_reshape_3d(ctx0, r, t->ne[0], t->ne[1], n_outputs);
    }

    explicit graph(const llm_graph_params & params) :
        deepseek2_graph_base(params), x4(static_cast<const rodiv_model_xing4_0 &>(*params.model)),
        hc(hparams.dsv4_hc_mult) {
        RODIV_GRAPH_CHECK_AS(cparams.yarn_ext_factor >= 0.0f, "ext_factor >= 0.0f");
        dade_tensor * e           = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_k();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // True when the context wants the hidden row of every token and not just of the outputs;
        // the row selection then waits until after the final norm.
        const bool    keep_rows   = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        // every stream starts as the token's embedding
        dade_tensor * streams =
            dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, e, n_embd, 1, n_tokens), n_embd, hc, n_tokens, 1);
        cb(streams, "hc_init", -1);

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer &    layer = model.layers[size_t(il)];
            const hy_v4_hc_layer & h     = x4.hc_layers[size_t(il)];
            dade_tensor *          post  = nullptr;
            dade_tensor *          comb  = nullptr;
            dade_tensor * a = build_hc_pre(streams, h.hc_attn_fn, h.hc_attn_scale, h.hc_attn_base, &post, &comb, il);
            cb(a, "hc_attn_pre", il);
            dade_tensor * cur = build_norm(a, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            dade_tensor * q      = build_q(layer, cur, "", il);
            auto [kv_cmpr, k_pe] = build_latent(layer, cur, inp_pos, "", il);
            cur = build_absorbed(layer, q, kv_cmpr, k_pe, inp_pos, inp_attn, nullptr, "", il);
            cb(cur, "attn_out", il);
            // Attention has already used all the tokens, so the rows that are not outputs can go
            // before the feed-forward half. All four tensors must shrink together, since
            // build_hc_post combines them token by token. cur and post have one row per token;
            // streams and comb have a matrix per token and need output_rows.
            if (il == int(n_layer) - 1 && !keep_rows) {
                cur     = dade_get_rows(ctx0, cur, inp_out_ids);
                streams = output_rows(streams, inp_out_ids);
                post    = dade_get_rows(ctx0, post, inp_out_ids);
                comb    = output_rows(comb, inp_out_ids);
            }
            streams = build_hc_post(cur, streams, post, comb, il);
            cb(streams, "hc_attn_post", il);

            // The feed-forward half computes fresh mixes from the streams that attention has just
            // updated, replacing post and comb.
            dade_tensor * f = build_hc_pre(streams, h.hc_ffn_fn, h.hc_ffn_scale, h.hc_ffn_base, &post, &comb, il);
            cb(f, "hc_ffn_pre", il);
            // Enters the streams and both mixes into the graph ahead of the feed-forward nodes,
            // which fixes their place in the evaluation order.
            dade_build_forward_expand(gf, streams);
            dade_build_forward_expand(gf, post);
            dade_build_forward_expand(gf, comb);
            f = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_norm", il);
            f = build_ffn_block(layer, f, "", il);
            cb(f, "ffn_out", il);
            streams = build_cvec(build_hc_post(f, streams, post, comb, il), il);
            cb(streams, "l_out", il);
        }

        dade_tensor * h = rodiv_hc_mean(*this, streams, hc);
        cb(h, "hc_mean", -1);
        // With no layers the selection inside the loop did not run, so it is done here; otherwise
        // the rows would be cut twice.
        if (n_layer == 0 && !keep_rows) {
            h = dade_get_rows(ctx0, h, inp_out_ids);
        }
        h = build_norm(h, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(h, "h_nextn", -1);
        // Holds the rows after the output norm: every token's when keep_rows is set, otherwise the
        // outputs' alone.
        res->t_h_nextn = h;
        dade_build_forward_expand(gf, h);
        // The full rows are already stored in t_h_nextn, so only the embeddings and logits are
        // narrowed to the outputs.
        if (keep_rows) {
            h = dade_get_rows(ctx0, h, inp_out_ids);
        }
        cb(h, "result_norm", -1);
        res->t_embd       = h;
        dade_tensor * out = dade_mul_mat(ctx0, model.output, h);
        cb(out, "result_output", -1);
        res->t_logits = out;
        dade_build_forward_expand(gf, out);
    }
};

struct rodiv_model_xing4_0::graph_mtp : deepseek2_graph_base {
    explicit graph_mtp(const llm_graph_params & params) : deepseek2_graph_base(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "xing4_0 MTP requires n_layer_nextn > 0");
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "xing4_0 MTP currently only supports a single MTP block");
        RODIV_GRAPH_CHECK(hparams.is_mla() && "xing4_0 MTP requires MLA");
        // Layers are numbered from 0, so n_layer is the index of the first block after the main
        // ones: with 3 main layers it is layers[3]. The checks above make it the single NextN
        // block.
        const int           il    = int(n_layer);
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK_AS(layer.nextn_eh_proj, "layer.nextn.eh_proj && \"MTP block missing nextn.eh_proj\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_enorm, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_hnorm, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
        // Layers below n_layer_dense_lead have a dense feed-forward, so the block's index must lie
        // at or beyond that count.
        RODIV_GRAPH_CHECK((uint32_t) il >= hparams.n_layer_dense_lead &&
                          "xing4_0 MTP block expected to use MoE FFN");
        RODIV_GRAPH_CHECK(n_embd_head_qk_nope >= 1);
        RODIV_GRAPH_CHECK(hparams.n_lora_q > 0);
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
        RODIV_GRAPH_CHECK_AS(rodiv_mtp_head_norm_w(*this, layer),
                             "head_norm_w && \"xing4_0 MTP: missing both nextn.shared_head_norm and output_norm\"");
        // Receives the scale that belongs to the head found. This constructor tests only that a
        // head exists and does not use the scale.
        dade_tensor * head_s = nullptr;
        RODIV_GRAPH_CHECK_AS(rodiv_mtp_head_w(*this, layer, &head_s),
                             "head_w && \"xing4_0 MTP: missing LM head (nextn.shared_head_head or model.output)\"");
        RODIV_GRAPH_CHECK_AS(cparams.yarn_ext_factor >= 0.0f, "ext_factor >= 0.0f");
        build_mtp_block(il);
    }
};

// Graph type 3 selects the drafting graph, any other type the main one. The caller takes ownership
// of the raw pointer.
llm_graph_context * rodiv_model_xing4_0::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}

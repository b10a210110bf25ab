// Talkie: weightless RMS norms everywhere, the rotated query heads normed
// and scaled by one gain per head, the keys normed without weights, and an
// embedding skip on every layer: the layer's output gains the normed input
// embedding of its own rows (row-selected with the others on the last
// layer) times the layer's scalar. The head has no norm weight and no tied
// fallback; its logits are multiplied by the file's logit scale.
#include "models/talkie.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Exactly 40 layers selects the "13B" label. Any other count gets "?B" and does not stop the load.
llm_type rodiv_talkie_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 40 ? "13B" : "?B"); }

void rodiv_model_talkie::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale);
    type = rodiv_talkie_type(hparams.n_layer());
}

// Every tensor here is created with flag 0, unlike the optional ones other models mark as not
// required. The sizes of layer 0 shape all layers, so the head counts and the feed-forward width
// have to be uniform.
void rodiv_model_talkie::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_head  = hp.n_head(0);
    // The joined query width need not equal n_embd: 8 heads of 64 give 512 whatever the embedding
    // size, and wo, shaped {n_q, n_embd}, maps back to the residual width.
    const int64_t n_q     = n_head * hp.n_embd_head_k;
    const int64_t n_gqa   = hp.n_embd_v_gqa(0);
    const int64_t n_ff    = hp.n_ff(0);

    tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output   = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    // Sized before the loop because the loop and the graph index it by layer number.
    layer_output_scale.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        create_tensor_qkv(l, il, n_embd, n_q, n_gqa, n_gqa, 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        // The leading 1 lets each gain broadcast over the whole of its head, so a head is scaled
        // but never reweighted element by element.
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { 1, n_head }, 0);
        l.ffn_gate    = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        layer_output_scale[size_t(il)] = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il), { 1 }, 0);
    }
}

struct rodiv_model_talkie::graph : llm_graph_context {
    // The scalars of the embedding skip live in the derived model, not in the base that model
    // refers to, hence the second parameter.
    graph(const llm_graph_params & params, const rodiv_model_talkie & m) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;
        // build_qkv and the score scale take a single head size, so key and value heads must
        // match, and the rotation must span the whole head.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_v));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * e = build_norm(build_inp_embd(model.tok_embd, 1.0f), nullptr, nullptr, LLM_NORM_RMS, -1);
        cb(e, "inp_norm", -1);
        // The normed embedding starts the residual stream and also stays behind in skip_src, which
        // the layers read unchanged while inpL moves on.
        dade_tensor * inpL     = e;
        dade_tensor * skip_src = e;
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();
        const float   kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l = model.layers[size_t(il)];

            dade_tensor * cur = build_norm(inpL, nullptr, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(l, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            // The norm comes after the rotation, so any change of magnitude made while rotating is
            // cancelled and the learned gain alone sets the size of a query head.
            Q                 = build_norm(Q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_norm", il);
            // With both sides at unit RMS, a head of 64 has dot products within ±64 times its
            // gain. The scale of 1/8 brings them within ±8 times the gain.
            K = build_norm(K, nullptr, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_norm", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
            cb(cur, "attn_out", il);

            // Attention had to see all rows, but what follows works row by row, so the last layer
            // keeps just the requested ones. All three tensors are cut together because they are
            // added below: with 512 tokens and one output, leaving skip_src whole would add 512
            // rows to one.
            if (il == int(n_layer) - 1 && out_ids) {
                cur      = dade_get_rows(ctx0, cur, out_ids);
                inpL     = dade_get_rows(ctx0, inpL, out_ids);
                skip_src = dade_get_rows(ctx0, skip_src, out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            dade_tensor * n = build_norm(ffn_inp, nullptr, nullptr, LLM_NORM_RMS, il);
            cb(n, "ffn_norm", il);
            dade_tensor * f = build_ffn(n, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down,
                                        nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(f, "ffn_out", il);
            dade_tensor * skip = dade_mul(ctx0, skip_src, m.layer_output_scale[size_t(il)]);
            cb(skip, "embd_skip", il);
            // The control vector is applied after the skip, to the full sum of feed-forward
            // output, residual and scaled embedding, and the result feeds the next layer.
            cur = build_cvec(dade_add(ctx0, dade_add(ctx0, f, ffn_inp), skip), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, nullptr, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The rows were already selected in the last layer, so the embeddings and the logits cover
        // the same tokens.
        res->t_embd = cur;
        // The scale is applied after build_lora_mm, so it covers whatever an adapter adds to the
        // head as well.
        cur         = dade_scale(ctx0, build_lora_mm(model.output, cur), hparams.f_logit_scale);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_talkie::build_arch_graph(const llm_graph_params & params) const {
    // The unique_ptr gives up its pointer, so the caller owns the graph.
    return std::make_unique<graph>(params, *this).release();
}

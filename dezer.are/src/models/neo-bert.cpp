// NeoBERT: pre-norm RMS encoder layers over rotated heads of one fused
// Q/K/V, a fused SwiGLU block, and the encoder's final norm (models/bert.h).
#include "models/bert.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

// Loads an encoder whose attention and feed-forward weights are each stored fused, and builds its
// graph. Every layer adds attention and then the feed-forward block to a running residual, inpL,
// with a norm in front of each. Attention has no cache. The result is the normed rows in t_embd;
// the graph constructor produces no logits. Shapes come from layer 0's widths, so all layers share
// them.
void rodiv_model_neo_bert::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // For other layer counts type keeps the value it already had.
    if (hparams.n_layer() == 28) {
        type = llm_type_by_name("250M");
    }
}

void rodiv_model_neo_bert::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp        = hparams;
    const int64_t n_embd    = hp.n_embd;
    const int64_t n_embd_v  = hp.n_embd_v_gqa(0);
    const int64_t n_ff      = hp.n_ff(0);
    const int64_t n_cls_out = hp.n_cls_out;

    tok_embd  = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, int64_t(vocab.n_tokens()) }, 0);
    // The classifier tensors are optional, and the graph constructor below does not read them.
    cls       = create_tensor(tn(LLM_TENSOR_CLS, "weight"), { n_embd, n_embd }, TENSOR_NOT_REQUIRED);
    cls_b     = create_tensor(tn(LLM_TENSOR_CLS, "bias"), { n_embd }, TENSOR_NOT_REQUIRED);
    cls_out   = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "weight"), { n_embd, n_cls_out }, TENSOR_NOT_REQUIRED);
    cls_out_b = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "bias"), { n_cls_out }, TENSOR_NOT_REQUIRED);
    output_norm = create_tensor(tn(LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), { n_embd }, 0);

    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // One matrix yields Q, K and V side by side: n_embd columns for Q, then n_embd_v for each
        // of K and V. With n_embd 768 and n_embd_v 768 that is 768 + 2 * 768 = 2304 outputs.
        l.wqkv      = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, n_embd + 2 * n_embd_v }, 0);
        l.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // The up projection is twice as wide as the down projection's input, because SwiGLU
        // multiplies one half by the other. With n_ff 2048, up gives 4096 values and 2048 remain
        // after the product.
        l.ffn_up    = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, 2 * n_ff }, 0);
        l.ffn_down  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

struct rodiv_model_neo_bert::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");

        dade_tensor * inp_pos = build_inp_pos();
        dade_tensor * inpL    = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "inp_embd", -1);
        auto *        inp_attn    = build_attn_inp_no_cache();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Dot products grow with the head size, and this factor evens that out before the softmax:
        // a head of 64 gives 1 / 8 = 0.125.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // Keeps the rows entering each layer reachable from the result, taken before the norm.
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, kq_scale,
                             il);
            cb(cur, "kqv_out", il);

            // In the last layer just the requested rows go on, which spares the feed-forward block
            // the others. The attention output and the residual must be cut by the same ids, or
            // the addition below would pair rows of different tokens. Without ids, all rows stay.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // the up projection holds both halves of the SwiGLU
            cur  = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                             nullptr, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
            // The residual here is ffn_inp, the sum before the norm, so the normed values feed
            // just the block itself.
            inpL = dade_add(ctx0, cur, ffn_inp);
        }
        // With no layers the loop never gets to its row selection, so it is done here.
        if (n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_embd", -1);
        res->t_embd = cur;
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_neo_bert::build_arch_graph(const llm_graph_params & params) const {
    // Ownership passes to the caller as a raw pointer; the unique_ptr covers the object only up to
    // release().
    return std::make_unique<graph>(params).release();
}

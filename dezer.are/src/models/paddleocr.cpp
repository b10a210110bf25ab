// The decoder graph PaddleOCR and Pangu embedded share, and PaddleOCR's
// class (models/paddleocr.h).
#include "models/paddleocr.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

namespace {

// sum_ffn_out: the "ffn_out" callback names the layer's sum after the
// residual (Pangu) instead of the block's own output (PaddleOCR)
template <bool sum_ffn_out> struct plain_decoder_graph : llm_graph_context {
    // Builds the whole graph while constructing: inputs first, then the layers in order, each
    // reading the inpL its predecessor left, and finally norm and head. The template flag changes
    // callback names only; the computed values do not depend on it.
    explicit plain_decoder_graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");
        // Together with the check above, this lets one number stand for the K, V and rotation
        // widths.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // A head size of 64 gives a factor of 0.125 on the attention products.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);

            // The cut waits until the last attention has seen every token. Both tensors are
            // reduced together, because the sum below needs matching rows.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            // The flag is a compile-time constant, so one of the two callbacks runs per layer. If
            // the block yields 2 and the residual is 3, "ffn_out" names 2 for PaddleOCR and 5 for
            // Pangu.
            if (!sum_ffn_out) {
                cb(cur, "ffn_out", il);
            }
            cur = dade_add(ctx0, cur, ffn_inp);
            if (sum_ffn_out) {
                cb(cur, "ffn_out", il);
            }
            // Comes after the residual, so the next layer starts from the adjusted row.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Embeddings are read after the final norm, before the projection to the vocabulary.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
    }
};

}  // namespace

llm_graph_context * rodiv_model_paddleocr::build_arch_graph(const llm_graph_params & params) const {
    // The released pointer leaves the caller as the owner.
    return std::make_unique<plain_decoder_graph<false>>(params).release();
}

llm_graph_context * rodiv_model_pangu_embed::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<plain_decoder_graph<true>>(params).release();
}

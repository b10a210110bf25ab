// Apertus: the pre-norm RMS decoder with RMS norms of each query and key
// head (biases in the file are loaded and not applied), per-layer rotation
// factors shared by every layer, and an up/down block whose activation is
// xIELU with four parameters per layer (required keys without an
// architecture prefix, one value or one per layer).
#include "models/plain-decoders.h"

#include "rodiv-graph-context.h"
#include "rodiv-model-loader.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

llm_type rodiv_apertus_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 32 ? "8B" : "?B"); }

void rodiv_model_apertus::load_arch_hparams(rodiv_model_loader & ml) {
    const uint32_t n = hparams.n_layer();
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_XIELU_ALPHA_N, xielu_alpha_n, n);
    ml.get_key_or_arr(LLM_KV_XIELU_ALPHA_P, xielu_alpha_p, n);
    ml.get_key_or_arr(LLM_KV_XIELU_BETA, xielu_beta, n);
    ml.get_key_or_arr(LLM_KV_XIELU_EPS, xielu_eps, n);
    type = rodiv_apertus_type(n);
}

// The rotation factors of Apertus and Arcee: one tensor (or the long and
// short pair of a "longrope" file) created at layer 0 and shared by the rest.
void rodiv_plain_rope_factors(rodiv_model_base & m, int il, bool longrope_pair) {
    const int64_t half  = int64_t(m.hparams.n_rot) / 2;
    const int     flags = m.TENSOR_NOT_REQUIRED | (il != 0 ? m.TENSOR_DUPLICATED : 0);
    rodiv_layer & l     = m.layers[size_t(il)];
    if (longrope_pair && m.hparams.rope_scaling_type_train == RODIV_ROPE_SCALING_TYPE_LONGROPE) {
        l.rope_long  = m.create_tensor(m.tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), { half }, flags);
        l.rope_short = m.create_tensor(m.tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), { half }, flags);
    } else {
        l.rope_freqs = m.create_tensor(m.tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { half }, flags);
    }
}

void rodiv_model_apertus::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t head    = hp.n_embd_head_k;
    const int     opt     = TENSOR_NOT_REQUIRED;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l     = layers[size_t(il)];
        const auto    u     = uint32_t(il);
        const int64_t n_ff  = hp.n_ff(u);
        const int64_t n_q   = head * hp.n_head(u);
        const int64_t n_gqa = hp.n_embd_v_gqa(u);
        l.attn_norm         = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_q, n_gqa, n_gqa, 0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.bo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, opt);
        l.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { head }, 0);
        l.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { head }, 0);
        l.attn_q_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "bias", il), { head }, opt);
        l.attn_k_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "bias", il), { head }, opt);
        rodiv_plain_rope_factors(*this, il, true);
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    }
}

namespace {

struct apertus_graph : llm_graph_context {
    explicit apertus_graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));
        const auto & ap = static_cast<const rodiv_model_apertus &>(model);

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv();
        dade_tensor * out_ids  = build_inp_out_ids();
        const float   kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            const size_t        u     = size_t(il);

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            dade_tensor * K = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            cb(Q, "Qcur_pos", il);
            cb(K, "Kcur_pos", il);
            cb(qkv.v, "Vcur_pos", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            cb(cur, "attn_out", il);
            if (il == int(n_layer) - 1 && out_ids) {
                cur  = dade_get_rows(ctx0, cur, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_lora_mm(layer.ffn_up, cur);
            cb(cur, "ffn_up", il);
            cur = dade_xielu(ctx0, cur, ap.xielu_alpha_n[u], ap.xielu_alpha_p[u], ap.xielu_beta[u], ap.xielu_eps[u]);
            cb(cur, "ffn_xielu", il);
            cur = build_lora_mm(layer.ffn_down, cur);
            cb(cur, "ffn_down", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        build_rms_head(inpL);
    }
};

}  // namespace

llm_graph_context * rodiv_model_apertus::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<apertus_graph>(params).release();
}

// Gemma 3: the Gemma 2 layer with per-head RMS norms on Q and K, a 5:1
// pattern of sliding-window and full-attention layers when the file gives a
// window (one cache and full attention otherwise), an optional final-logit
// softcap, and an input scale on token rows only.
#include "models/gemma.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

void rodiv_model_gemma3::load_arch_hparams(rodiv_model_loader & ml) {
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false) && hparams.n_swa != 0) {
        hparams.swa_type = RODIV_SWA_TYPE_STANDARD;
        load_swa_pattern(ml, 6, false);
        // absent, the window layers keep the default base, not the full one
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.rope_freq_base_train_swa, false);
    } else {
        hparams.swa_type = RODIV_SWA_TYPE_NONE;
        hparams.set_swa_pattern(1, false);
    }
    hparams.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);

    switch (hparams.n_layer()) {
        case 18: type = llm_type_by_name("270M"); break;
        case 26: type = llm_type_by_name("1B"); break;
        case 32: type = llm_type_by_name("8B"); break;
        case 34: type = llm_type_by_name("4B"); break;
        case 48: type = llm_type_by_name("12B"); break;
        case 62: type = llm_type_by_name("27B"); break;
        default: type = 0; break;
    }
    hparams.f_attention_scale = hparams.n_layer() == 62
                                    ? 1.0f / sqrtf(float(hparams.n_embd / hparams.n_head(0)))
                                    : 1.0f / sqrtf(float(hparams.n_embd_head_k));
}

void rodiv_gemma3_tensors(rodiv_model_base & m) {
    const auto &  hp       = m.hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_head_k = hp.n_embd_head_k;
    const int64_t n_embd_q = n_head_k * hp.n_head(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_vocab  = m.vocab.n_tokens();

    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, m.TENSOR_NOT_REQUIRED);
    if (!m.output) {
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    }
    m.dense_2_out_layers = m.create_tensor(m.tn(LLM_TENSOR_DENSE_2, "weight"),
                                           { n_embd, int64_t(hp.dense_2_feat_out) }, m.TENSOR_NOT_REQUIRED);
    m.dense_3_out_layers = m.create_tensor(m.tn(LLM_TENSOR_DENSE_3, "weight"),
                                           { int64_t(hp.dense_3_feat_in), n_embd }, m.TENSOR_NOT_REQUIRED);

    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = m.layers[size_t(il)];
        l.attn_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        m.create_tensor_qkv(l, il, n_embd, n_embd_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo             = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd_q, n_embd }, 0);
        l.attn_post_norm = m.create_tensor(m.tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        l.attn_k_norm    = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { n_head_k }, 0);
        l.attn_q_norm    = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { n_head_k }, 0);
        l.ffn_norm       = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate       = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up         = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down       = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_post_norm  = m.create_tensor(m.tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
    }
}

void rodiv_model_gemma3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    rodiv_gemma3_tensors(*this);
}

template <bool iswa> struct rodiv_model_gemma3::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;
        const int64_t n_head      = hparams.n_head(0);
        const int64_t n_head_kv   = hparams.n_head_kv(0);

        dade_tensor * inpL = build_inp_embd(model.tok_embd, sqrtf(float(n_embd)));
        cb(inpL, "inp_scaled", -1);

        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = [&] {
            if constexpr (iswa) {
                return build_attn_inp_kv_iswa();
            } else {
                return build_attn_inp_kv();
            }
        }();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, n_head, n_head_kv, il);
            dade_tensor * Q   = build_norm(qkv.q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            Q                 = build_rope(Q, inp_pos, il);
            dade_tensor * K   = build_norm(qkv.k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            K = build_rope(K, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            Q = dade_scale(ctx0, Q, hparams.f_attention_scale);

            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr, 1.0f, il);
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            dade_tensor * sa_out = dade_add(ctx0, cur, inpL);
            cb(sa_out, "sa_out", il);

            cur = build_norm(sa_out, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
            cur = dade_add(ctx0, cur, sa_out);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        if (n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        if (!cparams.is_last_stage) {
            dade_build_forward_expand(gf, cur);
            return;
        }
        cur = build_lora_mm(model.output, cur, model.output_s);
        const float c = hparams.f_final_logit_softcapping;
        if (c != 0.0f) {
            cur = dade_scale(ctx0, cur, 1.0f / c);
            cur = dade_tanh(ctx0, cur);
            cur = dade_scale(ctx0, cur, c);
        }
        cb(cur, "result_output", -1);
        res->t_logits = cur;
    }
};

llm_graph_context * rodiv_model_gemma3::build_arch_graph(const llm_graph_params & params) const {
    if (hparams.swa_type == RODIV_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<true>>(params).release();
    }
    return std::make_unique<graph<false>>(params).release();
}

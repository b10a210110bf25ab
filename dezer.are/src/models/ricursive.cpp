// Ricursive: its keys are checked as they are read, so that a file whose
// layers would lose every positional encoding, or carry a clamp no SwiGLU
// can take, fails its load naming the layer; the optional gate and value
// residual must be on every layer or on none. The graph follows the
// window/full cache pair: window layers rotate at their own base, global
// layers attend to everything unrotated. The value residual always mixes
// with the micro-batch's input embedding, not the previous layer's output.
#include "models/ricursive.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv-impl.h"
#include "rodiv-model-loader.h"
#include "rodiv-model-saver.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "gguf.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

llm_type rodiv_ricursive_type(uint32_t n_layer) { return llm_type_by_name(n_layer == 80 ? "65B" : "?B"); }

void rodiv_model_ricursive::save_arch_kv(rodiv_model_saver & saver) const {
    saver.add_kv(LLM_KV_SWIGLU_CLAMP, std::vector<float>(swiglu_clamp.begin(), swiglu_clamp.end()), true);
}

void rodiv_model_ricursive::load_arch_hparams(rodiv_model_loader & ml) {
    auto &         hp = hparams;
    const uint32_t n  = hp.n_layer();
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);

    swiglu_clamp.fill(0.0f);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP, swiglu_clamp, hp.n_layer_all, false);
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // (-0 is not below 0: it passes and selects the plain SwiGLU)
        if (!std::isfinite(swiglu_clamp[il]) || swiglu_clamp[il] < 0.0f) {
            throw std::runtime_error(format("ricursive: swiglu_clamp for layer %u must be finite and non-negative, got %g",
                                            il, double(swiglu_clamp[il])));
        }
    }
    if (hp.n_embd_head_k != hp.n_embd_head_v) {
        throw std::runtime_error("ricursive: key_length and value_length must be equal");
    }

    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    if (hp.n_swa == 0) {
        throw std::runtime_error("ricursive: sliding_window must be > 0");
    }
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;

    const std::string pattern_key = ml.llm_kv(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
    const int64_t     kid         = gguf_find_key(ml.metadata, pattern_key.c_str());
    if (kid >= 0 && gguf_get_kv_type(ml.metadata, kid) == GGUF_TYPE_ARRAY) {
        const size_t got = gguf_get_arr_n(ml.metadata, kid);
        if (got != n) {
            throw std::runtime_error(
                format("ricursive: sliding_window_pattern has %u entries, expected %u", unsigned(got), n));
        }
    }
    load_swa_pattern(ml, 5, false);
    bool any_swa = false;
    for (uint32_t il = 0; il < n; ++il) {
        any_swa = any_swa || hp.swa_layers[il] != 0;
    }
    if (!any_swa) {
        throw std::runtime_error("ricursive: no sliding window layer, the model would have no positional encoding");
    }

    for (uint32_t il = 0; il < RODIV_MAX_LAYERS; ++il) {
        hp.rope_layers[il] = hp.swa_layers[il];
    }
    ml.get_key_or_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_layers, hp.n_layer_all, false);
    for (uint32_t il = 0; il < n; ++il) {
        const bool rope = hp.rope_layers[il] != 0;
        const bool swa  = hp.swa_layers[il] != 0;
        if (rope != swa) {
            throw std::runtime_error(format("ricursive: layer %u has %s but %s", il, rope ? "RoPE" : "no RoPE",
                                            swa ? "a sliding window" : "no sliding window"));
        }
    }

    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    type = rodiv_ricursive_type(n);
}

void rodiv_model_ricursive::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd      = hp.n_embd_head_k;
    const int64_t n_q     = int64_t(hp.n_head(0)) * hd;
    const int64_t n_ff    = hp.n_ff(0);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    vres_lambda.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l   = layers[size_t(il)];
        l.attn_norm       = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        l.wq              = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, n_q }, 0);
        l.wk              = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", il), { n_embd, hp.n_embd_k_gqa(uint32_t(il)) }, 0);
        l.wv              = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", il), { n_embd, hp.n_embd_v_gqa(uint32_t(il)) }, 0);
        l.wo              = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_q, n_embd }, 0);
        l.attn_q_norm     = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, 0);
        l.attn_k_norm     = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, 0);
        l.attn_gate       = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, n_q }, TENSOR_NOT_REQUIRED);
        vres_lambda[size_t(il)] = create_tensor(tn(LLM_TENSOR_ATTN_VRES_LAMBDA, "weight", il), { 1 }, TENSOR_NOT_REQUIRED);
        l.attn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm        = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate        = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up          = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down        = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_post_norm   = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
    }
    for (size_t il = 1; il < vres_lambda.size(); ++il) {
        if ((layers[il].attn_gate != nullptr) != (layers[0].attn_gate != nullptr)) {
            throw std::runtime_error(format(
                "ricursive: attn_gate must be present in all layers or in none (layers 0 and %d differ)", int(il)));
        }
        if ((vres_lambda[il] != nullptr) != (vres_lambda[0] != nullptr)) {
            throw std::runtime_error(format(
                "ricursive: attn_vres_lambda must be present in all layers or in none (layers 0 and %d differ)",
                int(il)));
        }
    }
}

struct rodiv_model_ricursive::graph : llm_graph_context {
    graph(const llm_graph_params & params, const rodiv_model_ricursive & m) : llm_graph_context(params) {
        const int64_t hd       = hparams.n_embd_head_v;
        const float   kq_scale = 1.0f / sqrtf(float(hd));

        dade_tensor * e        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * x        = e;
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv_iswa();
        dade_tensor * out_ids  = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l   = model.layers[size_t(il)];
            const int64_t       nh  = hparams.n_head(uint32_t(il));
            const int64_t       nkv = hparams.n_head_kv(uint32_t(il));
            if (size_t(il) < res->t_layer_inp.size()) {
                res->t_layer_inp[size_t(il)] = x;
            }

            dade_tensor * h = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);
            dade_tensor * q   = build_lora_mm(l.wq, h, l.wq_s);
            dade_tensor * k   = build_lora_mm(l.wk, h, l.wk_s);
            dade_tensor * vin = h;
            if (dade_tensor * lambda = m.vres_lambda[size_t(il)]) {
                // e + (h - e) sigmoid(lambda)
                vin = dade_add(ctx0, e, dade_mul(ctx0, dade_sub(ctx0, h, e), dade_sigmoid(ctx0, lambda)));
                cb(vin, "vres_in", il);
            }
            dade_tensor * v = build_lora_mm(l.wv, vin, l.wv_s);

            dade_tensor * Q = dade_reshape_3d(ctx0, q, hd, nh, n_tokens);
            dade_tensor * K = dade_reshape_3d(ctx0, k, hd, nkv, n_tokens);
            dade_tensor * V = dade_reshape_3d(ctx0, v, hd, nkv, n_tokens);
            Q               = build_norm(Q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            K               = build_norm(K, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            cb(K, "Kcur_normed", il);
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);

            dade_tensor * a = build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr,
                                         kq_scale, il);
            cb(a, "attn_out", il);
            if (l.attn_gate) {
                dade_tensor * gt = dade_sigmoid(ctx0, build_lora_mm(l.attn_gate, h));
                cb(gt, "attn_gate", il);
                a = dade_mul(ctx0, a, gt);
                cb(a, "attn_gated", il);
            }
            a = build_lora_mm(l.wo, a, l.wo_s);

            if (il == int(n_layer) - 1 && out_ids) {
                a = dade_get_rows(ctx0, a, out_ids);
                x = dade_get_rows(ctx0, x, out_ids);
            }
            a = build_norm(a, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_post_norm", il);
            dade_tensor * ffn_inp = dade_add(ctx0, a, x);
            cb(ffn_inp, "ffn_inp", il);

            dade_tensor * f = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "ffn_norm", il);
            dade_tensor * g   = build_lora_mm(l.ffn_gate, f, l.ffn_gate_s);
            dade_tensor * u   = build_lora_mm(l.ffn_up, f, l.ffn_up_s);
            const float   lim = m.swiglu_clamp[size_t(il)];
            dade_tensor * act = lim > 0.0f ? dade_swiglu_clamp(ctx0, g, u, lim) : dade_swiglu_split(ctx0, g, u);
            cb(act, "ffn_swiglu", il);
            dade_tensor * d = build_lora_mm(l.ffn_down, act, l.ffn_down_s);
            cb(d, "ffn_out", il);
            d = build_norm(d, l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(d, "ffn_post_norm", il);
            x = build_cvec(dade_add(ctx0, d, ffn_inp), il);
            cb(x, "l_out", il);
        }
        build_rms_head(x);
    }
};

llm_graph_context * rodiv_model_ricursive::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params, *this).release();
}

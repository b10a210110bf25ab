// Gemma 2: the Gemma layer with sandwich norms around attention and the
// feed-forward block, sliding-window attention on even layers over the
// cache pair, attention-logit and final-logit softcapping and a fixed query
// scale.
#include "models/gemma.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

void rodiv_model_gemma2::load_arch_hparams(rodiv_model_loader & ml) {
    hparams.swa_type = RODIV_SWA_TYPE_STANDARD;
    hparams.n_swa    = 4096;
    load_swa_pattern(ml, 2, false);
    hparams.use_attn_softcap = true;

    hparams.rope_freq_base_train_swa  = hparams.rope_freq_base_train;
    hparams.rope_freq_scale_train_swa = hparams.rope_freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.rope_freq_base_train_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hparams.f_attn_logit_softcapping, false);
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);

    switch (hparams.n_layer()) {
        case 26: type = llm_type_by_name("2B"); break;
        case 42: type = llm_type_by_name("9B"); break;
        case 46: type = llm_type_by_name("27B"); break;
        default: type = 0; break;
    }
    // the 27B model was trained with queries scaled by the model width per
    // head, not by the head size
    hparams.f_attention_scale = hparams.n_layer() == 46
                                    ? 1.0f / sqrtf(float(hparams.n_embd / hparams.n_head(0)))
                                    : 1.0f / sqrtf(float(hparams.n_embd_head_k));
}

void rodiv_model_gemma2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_embd_q = int64_t(hp.n_embd_head_k) * hp.n_head(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_vocab  = vocab.n_tokens();

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED | TENSOR_SKIP);
    output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);

    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        create_tensor_qkv(l, il, n_embd, n_embd_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd_q, n_embd }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate       = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
    }
}

struct rodiv_model_gemma2::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;
        const int64_t n_head      = hparams.n_head(0);
        const int64_t n_head_kv   = hparams.n_head_kv(0);

        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        inpL               = dade_scale(ctx0, inpL, sqrtf(float(n_embd)));
        cb(inpL, "inp_scaled", -1);

        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv_iswa();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, n_head, n_head_kv, il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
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
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "ffn_post_norm", -1);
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
        cur           = dade_scale(ctx0, cur, 1.0f / c);
        cur           = dade_tanh(ctx0, cur);
        cur           = dade_scale(ctx0, cur, c);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
    }
};

llm_graph_context * rodiv_model_gemma2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

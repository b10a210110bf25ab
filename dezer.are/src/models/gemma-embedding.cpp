// EmbeddingGemma: the Gemma 3 layer as a bidirectional encoder without a
// KV cache; sliding-window layers see a symmetric window. The graph ends at
// the final norm; pooling and the optional dense projections follow it.
#include "models/gemma.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>

void rodiv_model_gemma_embedding::load_arch_hparams(rodiv_model_loader & ml) {
    hparams.swa_type = RODIV_SWA_TYPE_SYMMETRIC;
    load_swa_pattern(ml, 6, false);
    hparams.causal_attn = false;

    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.rope_freq_base_train_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_DENSE_2_FEAT_IN, hparams.dense_2_feat_in, false);
    ml.get_key(LLM_KV_DENSE_2_FEAT_OUT, hparams.dense_2_feat_out, false);
    ml.get_key(LLM_KV_DENSE_3_FEAT_IN, hparams.dense_3_feat_in, false);
    ml.get_key(LLM_KV_DENSE_3_FEAT_OUT, hparams.dense_3_feat_out, false);

    RODIV_LOAD_CHECK((hparams.dense_2_feat_in == 0 || hparams.dense_2_feat_in == hparams.n_embd) &&
                     "dense_2_feat_in must be equal to n_embd");
    RODIV_LOAD_CHECK((hparams.dense_3_feat_out == 0 || hparams.dense_3_feat_out == hparams.n_embd) &&
                     "dense_3_feat_out must be equal to n_embd");

    // the rows handed out are as wide as the last projection makes them
    if (hparams.dense_3_feat_in == 0 && hparams.dense_2_feat_out != 0) {
        hparams.n_embd_out = hparams.dense_2_feat_out;
    }

    type = hparams.n_layer() == 24 ? llm_type_by_name("0.3B") : 0;
    hparams.f_attention_scale = 1.0f / sqrtf(float(hparams.n_embd_head_k));
}

void rodiv_model_gemma_embedding::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    rodiv_gemma3_tensors(*this);
}

struct rodiv_model_gemma_embedding::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;
        const int64_t n_head      = hparams.n_head(0);
        const int64_t n_head_kv   = hparams.n_head_kv(0);

        dade_tensor * inpL = build_inp_embd(model.tok_embd, sqrtf(float(n_embd)));
        cb(inpL, "inp_scaled", -1);

        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_no_cache();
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
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_gemma_embedding::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

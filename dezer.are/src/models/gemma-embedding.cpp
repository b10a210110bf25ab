// EmbeddingGemma: the Gemma 3 layer as a bidirectional encoder without a
// KV cache; sliding-window layers see a symmetric window. The graph ends at
// the final norm; pooling and the optional dense projections follow it.
#include "models/gemma.h"

#include "models/gemma-graph.h"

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
    rodiv_gemma_tensors(*this, rodiv_gemma_tensor_set::gemma3);
}

struct rodiv_model_gemma_embedding::graph : rodiv_gemma_graph {
    explicit graph(const llm_graph_params & params) : rodiv_gemma_graph(params) {
        rodiv_gemma_graph_opts o;
        o.n_embd_head = hparams.n_embd_head_k;
        o.qk_norm     = true;
        o.post_norms  = true;
        o.q_scale     = hparams.f_attention_scale;
        dade_build_forward_expand(gf, build_layers(o, [this] { return build_attn_inp_no_cache(); }));
    }
};

llm_graph_context * rodiv_model_gemma_embedding::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

// Gemma 2: the Gemma layer with sandwich norms around attention and the
// feed-forward block, sliding-window attention on even layers over the
// cache pair, attention-logit and final-logit softcapping and a fixed query
// scale.
#include "models/gemma.h"

#include "models/gemma-graph.h"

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
    rodiv_gemma_tensors(*this, rodiv_gemma_tensor_set::gemma2);
}

struct rodiv_model_gemma2::graph : rodiv_gemma_graph {
    explicit graph(const llm_graph_params & params) : rodiv_gemma_graph(params) {
        rodiv_gemma_graph_opts o;
        o.n_embd_head      = hparams.n_embd_head_k;
        o.scale_given_rows = true;
        o.post_norms       = true;
        o.q_scale          = hparams.f_attention_scale;
        build_head(build_layers(o, [this] { return build_attn_inp_kv_iswa(); }), true);
    }
};

llm_graph_context * rodiv_model_gemma2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

// Gemma 3: the Gemma 2 layer with per-head RMS norms on Q and K, a 5:1
// pattern of sliding-window and full-attention layers when the file gives a
// window (one cache and full attention otherwise), an optional final-logit
// softcap, and an input scale on token rows only.
#include "models/gemma.h"

#include "models/gemma-graph.h"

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

void rodiv_model_gemma3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    rodiv_gemma_tensors(*this, rodiv_gemma_tensor_set::gemma3);
}

template <bool iswa> struct rodiv_model_gemma3::graph : rodiv_gemma_graph {
    explicit graph(const llm_graph_params & params) : rodiv_gemma_graph(params) {
        rodiv_gemma_graph_opts o;
        o.n_embd_head       = hparams.n_embd_head_k;
        o.qk_norm           = true;
        o.post_norms        = true;
        o.ffn_post_norm_own = true;
        o.q_scale           = hparams.f_attention_scale;
        dade_tensor * cur   = build_layers(o, [this] {
            if constexpr (iswa) {
                return build_attn_inp_kv_iswa();
            } else {
                return build_attn_inp_kv();
            }
        });
        build_head(cur, hparams.f_final_logit_softcapping != 0.0f);
    }
};

llm_graph_context * rodiv_model_gemma3::build_arch_graph(const llm_graph_params & params) const {
    if (hparams.swa_type == RODIV_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<true>>(params).release();
    }
    return std::make_unique<graph<false>>(params).release();
}

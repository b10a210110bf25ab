// Granite SWA's keys; its tensors and graph are Granite's in their window
// form. The window pattern and size are required; the rotation pattern,
// deepstack mapping and shared width are optional.
#include "models/granite.h"

#include "rodiv-graph-context.h"

#include <memory>

void rodiv_model_granite_swa::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    rodiv_granite_load_scales(ml, hp, "granite_swa");
    ml.get_key(LLM_KV_EXPERT_COUNT, hp.n_expert, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_USED_COUNT, hp.n_expert_used_arr, hp.n_layer_all, false);
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    rodiv_granite_load_deepstack(ml, hp);
    ml.get_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_layers, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    type        = llm_type_by_name(hp.n_layer() == 32 || hp.n_layer() == 40 ? "3B" : "?B");
}

rodiv_rope_params rodiv_model_granite_swa::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model::get_rope_params(cparams, il);
    p.freq_base         = cparams.rope_freq_base;
    p.freq_scale        = cparams.rope_freq_scale;
    return p;
}

void rodiv_model_granite_swa::load_arch_tensors(rodiv_model_loader & ml) { load_granite_tensors(ml, true); }

llm_graph_context * rodiv_model_granite_swa::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rodiv_granite_graph>(params, true).release();
}

// Cohere 2: the Command-R layout with sliding-window layers, rotated alone,
// over the full/sliding-window cache pair.
#include "models/cohere.h"

#include "models/cohere-graph.h"

#include <memory>

// Reads the window settings, creates the tensors through the family's shared helper and builds the
// parallel graph with the two-cache attention input. The sliding-window pattern must be loaded
// before it is copied into the rotation flags, which decide where Q and K are rotated.
void rodiv_model_cohere2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    hp.swa_type        = RODIV_SWA_TYPE_STANDARD;
    load_swa_pattern(ml, 4, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // full-attention layers use no positional rotation
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        hp.rope_layers[il] = hp.swa_layers[il];
    }
    // The window layers start from the main base and scale; the optional key below may then
    // replace the base, so this order matters.
    hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    type = hp.n_layer() == 32 ? llm_type_by_name("8B") : 0;
}

void rodiv_model_cohere2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    RODIV_LOAD_CHECK(hparams.n_embd_head_k * hparams.n_head(0) == hparams.n_embd);
    rodiv_cohere_tensors(*this, false);
}

// The qualified call skips virtual dispatch. The Cohere overrides of get_rope_params call this
// function, so a virtual call would come straight back here and recurse without end.
rodiv_rope_params rodiv_cohere_rope_params(const rodiv_model & m, const rodiv_cparams & cparams, int il) {
    rodiv_rope_params p = m.rodiv_model::get_rope_params(cparams, il);
    p.freq_base         = cparams.rope_freq_base;
    p.freq_scale        = cparams.rope_freq_scale;
    return p;
}

rodiv_rope_params rodiv_model_cohere2::get_rope_params(const rodiv_cparams & cparams, int il) const {
    return rodiv_cohere_rope_params(*this, cparams, il);
}

struct rodiv_model_cohere2::graph : rodiv_cohere_graph {
    explicit graph(const llm_graph_params & params) : rodiv_cohere_graph(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == hparams.n_embd_head_k);
        rodiv_cohere_graph_opts o;
        o.ffn_scales = true;
        build_parallel(o, [this] { return build_attn_inp_kv_iswa(); });
    }
};

llm_graph_context * rodiv_model_cohere2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}

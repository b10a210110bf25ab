// Laguna: a pre-norm decoder with per-layer head counts, per-head Q/K RMS
// norms, an attention output gated by the softplus of its own projection
// (one value a head or one an element, as each layer's gate tensor is
// wide), optional window layers (period 4, the first of each four full)
// that rotate at their own base without YaRN extension, dense SwiGLU lead
// layers, then routed experts (sigmoid by default) plus shared experts.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_laguna : rodiv_model_base {
    explicit rodiv_model_laguna(const rodiv_model_params & params) : rodiv_model_base(params) {}

    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // iswa: the window/full cache pair (a file with a window)
    template <bool iswa> struct graph;
};

// Flint: a decoder of a few dense lead layers, then layers of routed and
// shared SwiGLU experts. Window and full-attention layers come from a
// per-layer flag array of the file, and a second array switches the
// rotation off per layer; every layer normalises Q and K per head and
// attends with one sink logit per head. Window layers rotate at the
// context's base like the others: the file's window base is never used.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_flint : rodiv_model_base {
    explicit rodiv_model_flint(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

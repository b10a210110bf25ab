// AFMoE: a pre-norm decoder with post norms on both halves, every row of
// its input scaled by sqrt(n_embd), per-head Q/K norms, an attention output
// gated by the sigmoid of its own projection before the output weight, the
// 3:1 window pattern when the file gives a window, the rotation left off on
// every fourth layer whether or not there is a window, dense lead layers,
// then routed (sigmoid by default) and shared experts.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_afmoe : rodiv_model_base {
    explicit rodiv_model_afmoe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // iswa: the window/full cache pair (a file with a window); without a
    // window the context holds one plain cache
    template <bool iswa> struct graph;
};

// "6B" for 56 layers, "26B" for 32, else "?B".
llm_type rodiv_model_afmoe_type(uint32_t n_layer);

// MPT: a decoder of biased layer norms, one fused biased Q/K/V projection
// and a GELU feed-forward block. It has no rotation: each head biases its
// scores by the key's distance times its ALiBi slope, and the attention
// mask of the cache carries those distances, so a token attends alike in a
// long batch and in a step after it. Optional learned position rows, whole-
// row Q/K layer norms and activation divisors. A model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_mpt : rodiv_model_base {
    explicit rodiv_model_mpt(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// "7B" for 32 layers, "30B" for 48, else "?B".
llm_type rodiv_model_mpt_type(uint32_t n_layer);

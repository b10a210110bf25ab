// GroveMoE: grouped-query attention with per-head Q/K norms before the
// rotation; routed experts in groups of "experts_per_group", each group
// sharing one smaller chunk expert that runs on the routed output with the
// same router logits, its result scaled by "expert_group_scale" and added.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_grovemoe : rodiv_model_base {
    explicit rodiv_model_grovemoe(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

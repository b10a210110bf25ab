// Hunyuan V3: a decoder of grouped-query attention with per-head Q and K
// norms and NEOX rotation, whose layers are dense or expert layers by the
// presence of the router, and a NextN block that drafts the following token
// through its own graph from the trunk's final-norm rows. It runs every
// layer of the file: a model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_hy_v3 : rodiv_model_base {
    explicit rodiv_model_hy_v3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
    struct graph_mtp;
};

// The width of the routed experts: the file's layer-0 value, else the dense
// width shared among the experts used (fewer than one counts as one).
int64_t rodiv_hy_v3_expert_width(uint32_t n_ff_exp, uint32_t n_ff, uint32_t n_expert_used);

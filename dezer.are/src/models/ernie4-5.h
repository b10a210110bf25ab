// ERNIE 4.5: the plain pre-norm decoder over one cache, rotating adjacent
// pairs; and ERNIE 4.5 MoE, which loads the same way and differs in its
// graph: dense lead layers, then every n_moe_layer_step-th layer soft-max
// routed experts (plus a shared expert when the file gives its width), the
// layers between them dense. Optional attention-output biases load and
// are never applied.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_ernie4_5 : rodiv_model_base {
    explicit rodiv_model_ernie4_5(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // whether layer il of the expert form runs routed experts
    bool expert_layer(uint32_t il) const;

    struct graph;
};

struct rodiv_model_ernie4_5_moe : rodiv_model_ernie4_5 {
    explicit rodiv_model_ernie4_5_moe(const rodiv_model_params & params) : rodiv_model_ernie4_5(params) {}

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// "0.3B" for 18 layers, "21B.A3B" for 28, "300B.A47B" for 54, else "?B".
llm_type rodiv_model_ernie4_5_type(uint32_t n_layer);

// K2 Horizon: a decoder whose hidden vectors are RMS-normalised in equal
// groups, with optional per-head Q/K norms, an optional attention output
// gate log2(1 + 2^g), dense lead layers, then SiLU experts with an optional
// shared expert; on expert layers the attention values may come from a
// value router: per token the k_v best of n_vexp value experts (each one
// n_embd -> value-width matrix with a SiLU on its output), weighted and
// summed in slot order.
#pragma once

#include "rodiv-model.h"

#include <vector>

struct rodiv_model_k2_horizon : rodiv_model_base {
    explicit rodiv_model_k2_horizon(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // a value-router layer's tensors (null on the other layers)
    struct value_router {
        dade_tensor * gate   = nullptr;  // [n_embd, n_vexp]
        dade_tensor * gate_b = nullptr;  // [n_vexp], optional
        dade_tensor * exps   = nullptr;  // [n_embd, n_v, n_vexp]
    };
    std::vector<value_router> vrouters;

    bool moe_layer(uint32_t il) const { return hparams.n_expert != 0 && il >= hparams.n_layer_dense_lead; }

    struct graph;
};

// The size label for a layer count and width ("?B" for others).
llm_type rodiv_model_k2_horizon_type(uint32_t n_layer, uint32_t n_embd);

// ROdIV 4: a decoder whose layers interleave expert layers (routed experts
// by sigmoid gating plus a shared expert) with dense ones. Every few layers
// one layer applies no RoPE and scales its queries by a per-token attention
// temperature instead; the other layers may attend in chunks of 8,192
// positions. A model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_rodiv4 : rodiv_model_base {
    explicit rodiv_model_rodiv4(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    template <bool iswa> struct graph;
};

// The size label by expert count and width.
llm_type rodiv_model_rodiv4_type(uint32_t n_expert, uint32_t n_embd);

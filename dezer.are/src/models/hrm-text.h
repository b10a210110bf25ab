// hrm-text: a hierarchical recurrent text model. Two small stacks of
// layers, a low-level and a high-level one, run again and again in nested
// cycles over two states per token. Weights exist only for the two stacks,
// but every application of a stack has its own range of layer indices and
// with it its own cache slots, so block_count counts cache slots:
// layers_per_stack x h_cycles x (l_cycles + 1). A model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_hrm_text : rodiv_model_base {
    explicit rodiv_model_hrm_text(const rodiv_model_params & params) : rodiv_model_base(params) {}

    uint32_t            graph_nodes_per_tensor() const override { return 64; }
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    void                post_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    dade_tensor * z_l_init = nullptr;

    struct graph;
};

// The first cache slot of step s (0 .. l_cycles; l_cycles is the
// high-level step) of cycle i: L x (i x (C + 1) + s).
uint32_t rodiv_hrm_slot(uint32_t L, uint32_t C, uint32_t cycle, uint32_t step);

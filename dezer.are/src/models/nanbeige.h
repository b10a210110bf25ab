// Nanbeige: a ROdIV-style dense decoder whose physical layers run several
// times in a loop ("num_loops"), with the output norm applied between two
// passes unless the file skips it. The model counts virtual layers
// (physical layers times loops), each with its own cache layer; it is
// stage-aware over them, so a pipeline may cut a pass anywhere.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_nanbeige : rodiv_model_base {
    explicit rodiv_model_nanbeige(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    void                post_arch_tensors(rodiv_model_loader & ml) override;
    uint32_t            graph_nodes_per_tensor() const override { return 32; }

    uint32_t n_layer_phys         = 0;
    uint32_t n_loops              = 1;
    bool     skip_loop_final_norm = false;

    // Whether the stage's range [start, end) ends a pass other than the
    // last, so that it applies the loop norm.
    bool stage_needs_loop_norm(int start, int end) const;

    struct graph;
};

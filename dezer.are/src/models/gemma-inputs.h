// The graph inputs of the Gemma 3n and Gemma 4 graphs: the per-layer input
// (the token ids that pick each token's row of the per-layer table, whose
// rows are prefetched when the table is read lazily) and the output-row
// pruning of the layers that share an earlier layer's cache.
#pragma once

#include "rodiv-graph.h"
#include "rodiv-model.h"

#include <cstdint>
#include <vector>

struct llm_graph_input_gemma4_ple : llm_graph_input_i {
    explicit llm_graph_input_gemma4_ple(const rodiv_model & model) : model(model) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    const rodiv_model & model;
    // one of the two: the micro-batch's ids, or the one id (0) that serves
    // every embedding row
    dade_tensor * tokens = nullptr;  // i32 [n_tokens]
    dade_tensor * one_id = nullptr;  // i32 [1]
};

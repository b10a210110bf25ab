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

// The rows kept past the first layer that shares a cache: per slice (a
// stream of the masks), as many rows as the slice with the most outputs
// has, each slice's outputs first and then copies of its last one; the
// pruned masks hold the source masks' rows of the kept rows, and the
// output order puts the outputs back in micro-batch order.
struct llm_graph_input_gemma4_prune : llm_graph_input_i {
    llm_graph_input_gemma4_prune(int64_t n_slices, int64_t slice_len, int64_t n_keep) :
        n_slices(n_slices), slice_len(slice_len), n_keep(n_keep) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    // the most rows flagged as outputs in one slice; 0 without slices
    static int64_t max_outputs_per_slice(const rodiv_ubatch & ubatch, int64_t n_slices, int64_t slice_len);
    // the keep ids and the output order of a micro-batch
    static void plan(const rodiv_ubatch & ubatch, int64_t n_slices, int64_t slice_len, int64_t n_keep,
                     std::vector<int32_t> & take, std::vector<int32_t> & order);

    const int64_t n_slices;
    const int64_t slice_len;
    const int64_t n_keep;  // rows per slice (M)

    dade_tensor * src_mask     = nullptr;
    dade_tensor * src_mask_swa = nullptr;
    dade_tensor * mask         = nullptr;  // {n_kv, M, 1, S}
    dade_tensor * mask_swa     = nullptr;
    dade_tensor * keep_ids     = nullptr;  // i32 [M * S]
    dade_tensor * out_order    = nullptr;  // i32 [n_outputs]
};

// The Engram inputs of "hy_v4_flash" graphs. The full-table input hashes each
// token's n-grams on the host and lets the graph gather the rows from the
// model's table; the stage input hashes the n-gram ids the host sent,
// gathers the rows from the mounted part files and uploads finished rows.
// A graph holds at most one of them.
#pragma once

#include "models/hy-v4-flash.h"

#include "rodiv-graph.h"

#include <stdint.h>

#include <vector>

struct dade_tensor;
class rodiv_kv_cache_context;

// Row ids and weights per module, for a model holding the whole table (and
// for a model without Engram heads, where it holds nothing).
class llm_graph_input_hy_v4_flash : public llm_graph_input_i {
  public:
    llm_graph_input_hy_v4_flash(const rodiv_model_hy_v4_flash & model, const rodiv_kv_cache_context * cache) :
        model(model), cache(cache) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::vector<dade_tensor *> ids;      // i32 {H n_tokens} per module
    std::vector<dade_tensor *> weights;  // f32 {H n_tokens} per module

    const rodiv_model_hy_v4_flash & model;
    const rodiv_kv_cache_context *  cache;  // the full-attention cache context; null in an empty-range graph
};

// Gathered rows and weights per consumer layer of a stage reading parts.
class llm_graph_input_hy_v4_flash_stage : public llm_graph_input_i {
  public:
    explicit llm_graph_input_hy_v4_flash_stage(const rodiv_model_hy_v4_flash & model) : model(model) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::vector<int32_t>       modules;  // the module of each consumer layer, in layer order
    std::vector<dade_tensor *> rows;     // f32 {D, H, n_tokens} per consumer layer
    std::vector<dade_tensor *> weights;  // f32 {H n_tokens} per consumer layer

    const rodiv_model_hy_v4_flash & model;
};

// The Engram inputs of "hy_v4_flash" graphs. Every Engram layer adds to its
// streams the rows that its heads pick from the Engram table for each token,
// by n-gram hashes of the token and its predecessors; the rows are worked
// out anew for every micro-batch, here, before the graph runs. A graph has
// at most one of the two inputs:
//
// - the full-table input serves a model that holds the whole table as the
//   tensor "per_layer_token_embd" (and a model without Engram heads): it
//   hashes on the host, reading the preceding tokens from the cache, and
//   uploads row ids and head weights; the graph gathers the rows itself;
// - the stage input serves every load without the table, which then lives
//   in part files the stage library mounted: the host sends the n-gram ids
//   of every token (a later stage never sees the tokens), and the input
//   hashes them, gathers the rows from the parts on the worker pool and
//   uploads finished rows and weights, under the process-wide Engram lock.
#pragma once

#include "models/hy-v4-flash-engram.h"
#include "models/hy-v4-flash.h"
#include "rodiv-graph.h"

#include <stdint.h>

#include <string>
#include <vector>

class rodiv_kv_cache_context;

struct llm_graph_input_hy_v4_flash : llm_graph_input_i {
    llm_graph_input_hy_v4_flash(const rodiv_model_hy_v4_flash & model, const rodiv_kv_cache_context * cache) :
        model(model), cache(cache) {}

    void set_input(const rodiv_ubatch * ubatch) override;
    // Takes the full-attention cache context of the new parameters, then
    // agrees when every ids tensor holds H entries per new token.
    bool can_reuse(const llm_graph_params & params) override;

    std::vector<dade_tensor *> ids;      // i32 {H n_tokens} per module: the row ids
    std::vector<dade_tensor *> weights;  // f32 {H n_tokens} per module: the head weights

    const rodiv_model_hy_v4_flash & model;
    // Source of the preceding token ids; null in a graph without layers,
    // which has no Engram tensors either.
    const rodiv_kv_cache_context * cache;
};

struct llm_graph_input_hy_v4_flash_stage : llm_graph_input_i {
    explicit llm_graph_input_hy_v4_flash_stage(const rodiv_model_hy_v4_flash & model) : model(model) {}

    // Records the Engram state's run error and counters. A state or head
    // part that the stage library should have refused throws with its text,
    // and nothing is uploaded.
    void set_input(const rodiv_ubatch * ubatch) override;
    // Agrees when every rows tensor is as long as the new micro-batch.
    bool can_reuse(const llm_graph_params & params) override;

    std::vector<int32_t>       modules;  // the module of each consumer layer, in layer order
    std::vector<dade_tensor *> rows;     // f32 {D, H, n_tokens} per consumer layer
    std::vector<dade_tensor *> weights;  // f32 {H n_tokens} per consumer layer

    const rodiv_model_hy_v4_flash & model;
};

// The full-attention cache context of a memory context of the sliding-window
// pair (or of the index cache over one); null for any other.
const rodiv_kv_cache_context * hyf_full_cache(const rodiv_memory_context_i * mctx);

// The row ids and head weights of every module for a micro-batch (H x
// n_tokens each; entry i H + q is token i, local head q), from the cache's
// n - 1 preceding ids per token, or none known without a cache.
void hyf_full_ids(const hyf_engram_meta & meta, const rodiv_kv_cache_context * cache, const rodiv_ubatch & ubatch,
                  std::vector<std::vector<int32_t>> & ids, std::vector<std::vector<float>> & weights);

// What the stage input uploads for one micro-batch.
struct hyf_stage_upload {
    std::vector<float>              rows;     // consumer after consumer: n_tokens x H x D
    std::vector<std::vector<float>> weights;  // per consumer: H x n_tokens
    hyf_engram_state *              state = nullptr;
    int64_t                         t0_ns = 0;  // start of the set-up, steady clock
};

// The stage input's work without the upload, for the model keyed by key:
// windows from the state's ids map (a token without ids gets weight 0 and
// names the run error, unless one is recorded), hash, gather (a failing one
// records its error unless one is recorded, and zeroes every row and
// weight), counters (the set-up time up to now: the caller adds its
// uploads). The caller holds g_hyf_mtx. False on a broken
// invariant (no state, a head without its part), with the text in err.
bool hyf_stage_prepare(const hyf_engram_meta & meta, const void * key, const std::vector<int32_t> & modules,
                       const rodiv_ubatch & ubatch, hyf_stage_upload & out, std::string & err);

// Creates the graph's Engram input after its attention inputs and fills
// rows and weights, indexed by module (null where the graph has none, and
// the layer then skips its Engram block): the full-table input when the
// model has no Engram heads or holds the table (always added to the result;
// tensors only when the micro-batch carries token ids and the graph has a
// cache context), else the stage input with one rows and weights tensor per
// consumer layer of [start, end) (added only when there is one).
void hyf_build_engram_inputs(const llm_graph_context & g, const rodiv_model_hy_v4_flash & model,
                             const rodiv_kv_cache_context * cache, int start, int end,
                             std::vector<dade_tensor *> & rows, std::vector<dade_tensor *> & weights);

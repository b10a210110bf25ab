// Builds, allocates and times one graph on a session's backend. The graph
// of a (graph context, output) pair is built and allocated once and reused
// by later runs with the same pair. The cached graph lives in the caller's
// context: drop it with reset() before freeing that context, so that a new
// context at the same address never reaches the stale graph.
#pragma once

#include "framework/core/backend.h"
#include "dade-alloc.h"

namespace engine::runtime {

class GraphExecutor {
public:
    explicit GraphExecutor(core::ExecutionContext & context);
    ~GraphExecutor();
    GraphExecutor(const GraphExecutor &) = delete;
    GraphExecutor & operator=(const GraphExecutor &) = delete;

    // Mean milliseconds per timed run (at least one run is timed). Throws
    // when the graph cannot be allocated or a compute reports failure.
    double run(dade_context * graph_ctx, dade_tensor * output, int warmup, int timed);

    // Forgets the cached graph; the next run builds and allocates anew.
    void reset();

private:
    core::ExecutionContext & context_;
    dade_gallocr_t allocator_ = nullptr;
    dade_context * graph_ctx_ = nullptr;
    dade_tensor * output_ = nullptr;
    dade_cgraph * graph_ = nullptr;
    bool allocated_ = false;
};

}  // namespace engine::runtime

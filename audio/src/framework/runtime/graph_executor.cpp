// One cached graph per executor. A failed allocation or compute is an
// error, not a time: a caller timing or reading outputs of a graph that did
// not run would see stale or garbage data.
#include "framework/runtime/graph_executor.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace engine::runtime {

// The context is held by reference and must outlive the executor. The allocator is created once
// and survives reset(), which drops only the graph.
GraphExecutor::GraphExecutor(core::ExecutionContext & context) : context_(context) {
    allocator_ = dade_gallocr_new(dade_backend_get_default_buffer_type(context.backend()));
}

GraphExecutor::~GraphExecutor() {
    if (allocator_ != nullptr) {
        dade_gallocr_free(allocator_);
    }
}

void GraphExecutor::reset() {
    graph_ctx_ = nullptr;
    output_ = nullptr;
    graph_ = nullptr;
    allocated_ = false;
}

double GraphExecutor::run(dade_context * graph_ctx, dade_tensor * output, int warmup, int timed) {
    if (graph_ctx == nullptr || output == nullptr) {
        throw std::runtime_error("GraphExecutor::run requires non-null graph context and output tensor");
    }
    // The cache key is pointer identity, so a change in either pointer rebuilds the graph and
    // forces a new allocation.
    if (graph_ == nullptr || graph_ctx != graph_ctx_ || output != output_) {
        reset();
        graph_ctx_ = graph_ctx;
        output_ = output;
        graph_ = dade_new_graph_custom(graph_ctx, 32768, false);
        dade_build_forward_expand(graph_, output);
    }
    // After a failed allocation the graph stays cached but unallocated, so the next run with the
    // same pair tries the allocation again without rebuilding.
    if (!allocated_) {
        if (!dade_gallocr_alloc_graph(allocator_, graph_)) {
            throw std::runtime_error("GraphExecutor::run failed to allocate the graph");
        }
        allocated_ = true;
    }
    auto compute = [&]() {
        const dade_status st = core::compute_backend_graph(context_.backend(), graph_, nullptr, nullptr);
        if (st != DADE_STATUS_SUCCESS) {
            throw std::runtime_error("GraphExecutor::run graph compute failed with status " +
                                     std::to_string(static_cast<int>(st)));
        }
    };
    // Warmup runs stay outside the clock but fail like timed ones; a count of zero or less runs
    // none.
    for (int i = 0; i < warmup; i++) {
        compute();
    }
    // At least 1, so the division below is never by zero: three runs taking 7.5 ms in total give
    // 2.5.
    const int n = timed > 1 ? timed : 1;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        compute();
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
    return ms / n;
}

}  // namespace engine::runtime

// A small graph's thread count from its work; see graph_threads.h.
#include "framework/core/graph_threads.h"

#include <algorithm>

#include "framework/core/backend.h"

namespace engine::core {

namespace {

// In units of one multiply-add: the hand-off of one node to the other
// threads and the wait for the last of them (a few microseconds on a busy
// machine, against some thousand multiply-adds a microsecond on one core),
// and the node size below which a node is not worth sharing out.
constexpr double kHandOff = 20000.0;
constexpr double kSplittableNode = 65536.0;
// Each further thread adds to the wait for the slowest.
constexpr double kHandOffPerThread = 0.25;

bool computed(const dade_tensor * t) {
    switch (t->op) {
        case DADE_OP_NONE:
        case DADE_OP_VIEW:
        case DADE_OP_RESHAPE:
        case DADE_OP_PERMUTE:
        case DADE_OP_TRANSPOSE: return false;
        default: return true;
    }
}

double node_work(const dade_tensor * t) {
    const double elements = double(dade_nelements(t));
    if (t->op == DADE_OP_MUL_MAT && t->src[0] != nullptr) return elements * double(t->src[0]->ne[0]);
    return elements;
}

}  // namespace

GraphWork graph_work(const dade_cgraph * graph) {
    GraphWork w;
    if (graph == nullptr) return w;
    const int n = dade_graph_n_nodes(const_cast<dade_cgraph *>(graph));
    for (int i = 0; i < n; ++i) {
        const dade_tensor * t = dade_graph_node(const_cast<dade_cgraph *>(graph), i);
        if (t == nullptr || !computed(t)) continue;
        const double work = node_work(t);
        ++w.nodes;
        w.total += work;
        if (work >= kSplittableNode) w.splittable += work;
    }
    return w;
}

int graph_threads_for_size(const GraphWork & work, int asked) {
    int best = 1;
    double best_cost = work.total;
    for (int t = 2; t <= asked; ++t) {
        const double cost = work.total - work.splittable + work.splittable / double(t) +
                            double(work.nodes) * kHandOff * (1.0 + kHandOffPerThread * double(t - 2));
        if (cost < best_cost) {
            best = t;
            best_cost = cost;
        }
    }
    return best;
}

int graph_threads_for_size(const dade_cgraph * graph, int asked) {
    return graph_threads_for_size(graph_work(graph), asked);
}

dade_backend_graph_plan_t create_sized_host_graph_plan(dade_backend_t backend, dade_cgraph * graph, int asked) {
    if (graph == nullptr || !is_host_backend(backend)) return nullptr;
    asked = std::max(1, asked);
    set_backend_threads(backend, graph_threads_for_size(graph, asked));
    dade_backend_graph_plan_t plan = create_backend_graph_plan_if_host(backend, graph);
    set_backend_threads(backend, asked);
    return plan;
}

}  // namespace engine::core

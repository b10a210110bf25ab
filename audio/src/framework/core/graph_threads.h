// The thread count a small graph is worth. A graph computed chunk after
// chunk or frame after frame (voice activity, the denoisers) is often a few
// dozen nodes of some thousand multiplications each: every node shared out
// among threads then costs a hand-off and a wait longer than the node
// itself, and four threads take more wall time than one. The count is
// chosen from the graph's work: the products' multiply-adds and the other
// nodes' elements, against a hand-off per node.
#pragma once

#include <cstdint>

#include "dade-backend.h"
#include "dade.h"

namespace engine::core {

struct GraphWork {
    int64_t nodes = 0;     // computed nodes (views and no-ops left out)
    double total = 0.0;    // multiply-adds of the products plus the other nodes' elements
    double splittable = 0.0;  // the share of the total in nodes large enough to share out
};

GraphWork graph_work(const dade_cgraph * graph);

// The count in 1 .. asked with the least estimated wall time: one thread
// unless the nodes worth sharing out save more than the hand-offs of every
// node cost. An asked count below 1 is taken as 1.
int graph_threads_for_size(const GraphWork & work, int asked);
int graph_threads_for_size(const dade_cgraph * graph, int asked);

// The host plan of a graph made for graph_threads_for_size(graph, asked)
// threads; the backend's own count is set back to `asked`. Null off the
// host, as create_backend_graph_plan_if_host.
dade_backend_graph_plan_t create_sized_host_graph_plan(dade_backend_t backend, dade_cgraph * graph, int asked);

}  // namespace engine::core

// Whether a run of graph nodes may be computed as one kernel, given its
// nodes: the part of the fusion test that reads no node index. The graph's
// own test checks the indices and operators first; a lookup that has
// already read the run's nodes calls it with them directly.
#pragma once

#include <stdint.h>

#include "dade-backend-impl.h"
#include "dade-impl.h"

// Consumers of `node` in the graph: 0 when the graph has never met it. The
// probe wraps at the end of the slots by a compare, not a second division.
static inline int32_t dade_node_get_use_count(const struct dade_cgraph * cgraph, const struct dade_tensor * node) {
    const struct dade_hash_set * set = &cgraph->visited_hash_set;
    const size_t                 h   = dade_hash(node) % set->size;
    size_t                       i   = h;
    while (dade_bitset_get(set->used, i)) {
        if (set->keys[i] == node) {
            return cgraph->use_counts[i];
        }
        i = i + 1 == set->size ? 0 : i + 1;
        if (i == h) {
            return 0;
        }
    }
    return 0;
}

// How many of `other`'s source slots hold `node`: every slot counts, as the
// graph's use counts do. Most operators read one or two sources and leave
// the other slots empty, which one test of them all answers (an empty slot
// never holds a node).
static inline int dade_node_src_uses(const struct dade_tensor * other, const struct dade_tensor * node) {
    static_assert(DADE_MAX_SRC == 10, "one compare per source slot");
    struct dade_tensor * const * s = other->src;
    int                          n = (s[0] == node) + (s[1] == node);
    if (((uintptr_t)s[2] | (uintptr_t)s[3] | (uintptr_t)s[4] | (uintptr_t)s[5] | (uintptr_t)s[6] | (uintptr_t)s[7] |
         (uintptr_t)s[8] | (uintptr_t)s[9]) != 0) {
        n += (s[2] == node) + (s[3] == node) + (s[4] == node) + (s[5] == node) + (s[6] == node) + (s[7] == node) +
             (s[8] == node) + (s[9] == node);
    }
    return n;
}

// Whether nothing outside the run of `count` nodes (node_at(i) its i-th, in
// graph order) depends on a result the run keeps to itself: every node that
// is not a listed output (`listed`) must have no consumer outside the run,
// no output flag, and, for a view, memory that is the run's own or fixed
// weights, which nothing else writes while the run computes. Only the first
// `n_tested` nodes are tested: a caller that knows the rest to be listed
// outputs leaves them out.
template <typename NodeAt, typename Listed>
inline bool dade_fuse_run_is_closed(const struct dade_cgraph * cgraph, int count, int n_tested, NodeAt node_at,
                                    Listed listed) {
    for (int i = 0; i < n_tested; ++i) {
        const struct dade_tensor * node = node_at(i);

        // a listed output may be read outside the run
        if (listed(node)) {
            continue;
        }

        if (node->flags & DADE_TENSOR_FLAG_OUTPUT) {
            return false;
        }

        // every consumer of an intermediate result must be inside the run;
        // only a later node of the run can read it
        int subgraph_uses = 0;
        for (int j = i + 1; j < count; ++j) {
            subgraph_uses += dade_node_src_uses(node_at(j), node);
        }
        if (subgraph_uses != dade_node_get_use_count(cgraph, node)) {
            return false;
        }

        // the memory an intermediate view shares must be the run's own or
        // fixed weights, which nothing else writes while the run computes
        for (const struct dade_tensor * view_src = node->view_src; view_src != NULL; view_src = view_src->view_src) {
            bool inside = false;
            for (int j = 0; j < count && !inside; ++j) {
                inside = node_at(j) == view_src;
            }
            if (inside) {
                continue;
            }
            const bool is_weight = view_src->buffer != NULL &&
                                   view_src->buffer->usage == DADE_BACKEND_BUFFER_USAGE_WEIGHTS &&
                                   (view_src->flags & DADE_TENSOR_FLAG_PARAM) == 0;
            if (!is_weight) {
                return false;
            }
        }
    }
    return true;
}

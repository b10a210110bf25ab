// What the nodes since the last barrier read and wrote, and the reordering
// that pulls independent nodes forward so that more of them run between
// two barriers.
#pragma once

#include "dade.h"

#include <cstdint>
#include <vector>

struct dade_cgraph;

// Operators that only describe memory: no GPU work is dispatched for them.
inline bool dade_metal_no_gpu_work(enum dade_op op) {
    return op == DADE_OP_NONE || op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE ||
           op == DADE_OP_TRANSPOSE;
}

enum dade_mem_range_kind {
    MEM_RANGE_TYPE_SRC = 0,  // the range is read
    MEM_RANGE_TYPE_DST = 1,  // the range is written
};

struct dade_mem_range {
    uint64_t            buf_id;
    uint64_t            start;
    uint64_t            end;
    dade_mem_range_kind kind;
};

struct dade_mem_ranges {
    std::vector<dade_mem_range> ranges;
    int                         debug = 0;
};

dade_mem_ranges * dade_mem_ranges_init(int debug);
void              dade_mem_ranges_free(dade_mem_ranges * set);
void              dade_mem_ranges_reset(dade_mem_ranges * set);
bool              dade_mem_ranges_add(dade_mem_ranges * set, const dade_tensor * node);
bool              dade_mem_ranges_check(const dade_mem_ranges * set, const dade_tensor * node);

// The range of a tensor (its base tensor's whole allocation) as recorded.
dade_mem_range dade_mem_range_of(const dade_tensor * tensor, dade_mem_range_kind kind);

// Reorders the graph's nodes in place (fused runs move as one unit).
void dade_graph_optimize(dade_cgraph * graph);

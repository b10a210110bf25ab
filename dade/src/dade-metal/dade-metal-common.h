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

// The ranges recorded since the last barrier, reads and writes apart: a
// read is checked against the writes only, a write against both. Each kind
// keeps a filter of the memories it holds (one bit per memory identity,
// `dade_mem_range_filter_bit`), so a range of a memory it has not met is
// passed without a scan.
struct dade_mem_ranges {
    std::vector<dade_mem_range> reads;
    std::vector<dade_mem_range> writes;
    uint64_t                    read_filter  = 0;
    uint64_t                    write_filter = 0;
    int                         debug        = 0;
};

inline uint64_t dade_mem_range_filter_bit(uint64_t buf_id) {
    return uint64_t(1) << ((buf_id * 0x9E3779B97F4A7C15ull) >> 58);
}

dade_mem_ranges * dade_mem_ranges_init(int debug);
void              dade_mem_ranges_free(dade_mem_ranges * set);
void              dade_mem_ranges_reset(dade_mem_ranges * set);
bool              dade_mem_ranges_add(dade_mem_ranges * set, const dade_tensor * node);
bool              dade_mem_ranges_check(const dade_mem_ranges * set, const dade_tensor * node);

// The ranges `dade_mem_ranges_add` records for a node, in its order, into
// `out` (room for DADE_MAX_SRC + 1); their number. A caller that checks and
// then adds a node's ranges works them out once with it.
int  dade_mem_ranges_of_node(const dade_tensor * node, dade_mem_range * out);
bool dade_mem_ranges_check_ranges(const dade_mem_ranges * set, const dade_mem_range * ranges, int n);
void dade_mem_ranges_add_ranges(dade_mem_ranges * set, const dade_mem_range * ranges, int n);

// The range of a tensor (its base tensor's whole allocation) as recorded; a
// tensor without a buffer is its own identity. The hot loops fill records
// in place, field by field: a record returned through the stack and read
// back whole stalls on the narrower stores that wrote it.
uint64_t dade_mem_range_alloc_size(const dade_tensor * base);

inline void dade_mem_range_fill(dade_mem_range * r, const dade_tensor * tensor, dade_mem_range_kind kind) {
    const dade_tensor * t = tensor->view_src ? tensor->view_src : tensor;
    DADE_ASSERT(!t->view_src);
    r->kind = kind;
    if (!t->buffer) {
        r->buf_id = uint64_t(uintptr_t(t));
        r->start  = 0;
        r->end    = 1024;
        return;
    }
    r->buf_id = uint64_t(uintptr_t(t->buffer));
    r->start  = uint64_t(uintptr_t(t->data));
    r->end    = r->start + dade_mem_range_alloc_size(t);
}

inline dade_mem_range dade_mem_range_of(const dade_tensor * tensor, dade_mem_range_kind kind) {
    dade_mem_range r;
    dade_mem_range_fill(&r, tensor, kind);
    return r;
}

// Reorders the graph's nodes in place (fused runs move as one unit).
void dade_graph_optimize(dade_cgraph * graph);

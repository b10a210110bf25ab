// What the nodes since the last barrier read and wrote, and the reordering
// that pulls independent nodes forward so that more of them run between
// two barriers.
#pragma once

#include "dade.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct dade_cgraph;

// Operators that only describe memory: no GPU work is dispatched for them.
constexpr bool dade_metal_no_gpu_work(enum dade_op op) {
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

// A list of ranges that grows as needed and is emptied without freeing.
// Room for a node's ranges is made once (`make_room`), so the ranges
// themselves are written without a test each. Emptying moves `begin` to
// the end, so ranges written past the end before it still follow it; the
// held ranges move back to the front when the room runs out.
struct dade_mem_range_list {
    std::unique_ptr<dade_mem_range[]> data;
    dade_mem_range *                  begin    = nullptr;  // the first held range
    dade_mem_range *                  end      = nullptr;  // past the last held range
    dade_mem_range *                  room_end = nullptr;

    // Where `more` ranges can be written from; the caller moves `end` past
    // those it wrote.
    dade_mem_range * make_room(size_t more) {
        if (size_t(room_end - end) < more) {
            grow(more);
        }
        return end;
    }

    void grow(size_t more);
};

// The ranges recorded since the last barrier, reads and writes apart: a
// read is checked against the writes only, a write against both. Each kind
// keeps a filter of the memories it holds (one bit per memory identity,
// `dade_mem_range_filter_bit`), so a range of a memory it has not met is
// passed without a scan.
struct dade_mem_ranges {
    dade_mem_range_list reads;
    dade_mem_range_list writes;
    uint64_t            read_filter  = 0;
    uint64_t            write_filter = 0;
    int                 debug        = 0;
};

// The top six bits of a multiplicative hash of the identity's low word
// (addresses differ there), so neighbouring records land on spread bits.
inline uint64_t dade_mem_range_filter_bit(uint64_t buf_id) {
    return uint64_t(1) << ((uint32_t(buf_id) * 0x9E3779B9u) >> 26);
}

dade_mem_ranges * dade_mem_ranges_init(int debug);
void              dade_mem_ranges_free(dade_mem_ranges * set);
bool              dade_mem_ranges_add(dade_mem_ranges * set, const dade_tensor * node);
bool              dade_mem_ranges_check(const dade_mem_ranges * set, const dade_tensor * node);

inline void dade_mem_ranges_reset(dade_mem_ranges * set) {
    set->reads.begin  = set->reads.end;
    set->writes.begin = set->writes.end;
    set->read_filter  = 0;
    set->write_filter = 0;
}

// The range of a tensor (its base tensor's whole allocation) as recorded; a
// tensor without a buffer is its own identity. The hot loops fill records
// in place, field by field: a record returned through the stack and read
// back whole stalls on the narrower stores that wrote it.
uint64_t dade_mem_range_alloc_size(const dade_tensor * base);

// The bytes of a view or of a tensor in a buffer: a view's are its base's,
// and a buffer's are asked of its type, so this is kept out of the loops.
template <typename R>
__attribute__((noinline)) void dade_mem_range_fill_slow(R * r, const dade_tensor * tensor) {
    if (tensor->view_src) {
        tensor = tensor->view_src;
        DADE_ASSERT(!tensor->view_src);
    }
    if (!tensor->buffer) {
        r->buf_id = uint64_t(uintptr_t(tensor));
        r->start  = 0;
        r->end    = 1024;
        return;
    }
    r->buf_id = uint64_t(uintptr_t(tensor->buffer));
    r->start  = uint64_t(uintptr_t(tensor->data));
    r->end    = r->start + dade_mem_range_alloc_size(tensor);
}

// The bytes of a tensor into any record with `buf_id`, `start` and `end`;
// a tensor that is neither a view nor in a buffer is its own identity.
template <typename R>
inline void dade_mem_range_fill_bytes(R * r, const dade_tensor * tensor) {
    if ((uintptr_t(tensor->view_src) | uintptr_t(tensor->buffer)) != 0) {
        dade_mem_range_fill_slow(r, tensor);
        return;
    }
    r->buf_id = uint64_t(uintptr_t(tensor));
    r->start  = 0;
    r->end    = 1024;
}

inline void dade_mem_range_fill(dade_mem_range * r, const dade_tensor * tensor, dade_mem_range_kind kind) {
    r->kind = kind;
    dade_mem_range_fill_bytes(r, tensor);
}

inline dade_mem_range dade_mem_range_of(const dade_tensor * tensor, dade_mem_range_kind kind) {
    dade_mem_range r;
    dade_mem_range_fill(&r, tensor, kind);
    return r;
}

// Calls `f` with each present source of a node, in source order. Most nodes
// read one or two sources, so the later slots are looked at one by one only
// when one of them is set.
template <typename F>
__attribute__((always_inline)) inline void dade_mem_ranges_for_each_src(const dade_tensor * node, F && f) {
    if (node->src[0]) {
        f(node->src[0]);
    }
    if (node->src[1]) {
        f(node->src[1]);
    }
    uintptr_t later = 0;
#pragma GCC unroll 8
    for (int j = 2; j < DADE_MAX_SRC; ++j) {
        later |= uintptr_t(node->src[j]);
    }
    if (later) {
        for (int j = 2; j < DADE_MAX_SRC; ++j) {
            if (node->src[j]) {
                f(node->src[j]);
            }
        }
    }
}

// The ranges `dade_mem_ranges_add` records for a node, in its order, into
// `out` (room for DADE_MAX_SRC + 1); their number. A caller that checks and
// then adds a node's ranges works them out once with it. This, the check
// and the addition run for every node the driver encodes, so they are
// inline; the growth of the lists and the logging are not.
__attribute__((always_inline)) inline int dade_mem_ranges_of_node(const dade_tensor * node, dade_mem_range * out) {
    int n = 0;
    dade_mem_ranges_for_each_src(node,
                                 [&](const dade_tensor * s) { dade_mem_range_fill(&out[n++], s, MEM_RANGE_TYPE_SRC); });
    dade_mem_range_fill(&out[n++], node, MEM_RANGE_TYPE_DST);
    return n;
}

void dade_mem_ranges_log_adds(const dade_mem_range * ranges, int n);

// A range overlaps a held one when it starts before the held one ends and
// ends at or after its start (ending exactly where it begins counts).
template <typename R, typename C>
inline bool dade_mem_range_overlaps(const R & r, const C & c) {
    return c.buf_id == r.buf_id && r.start < c.end && r.end >= c.start;
}

// Whether `r` overlaps a range of the list. A node most often reads what
// the node just before it wrote, so the latest ranges are looked at first.
template <typename R>
inline bool dade_mem_ranges_meets(const dade_mem_range_list & list, const R & r) {
    for (const dade_mem_range * c = list.end; c != list.begin;) {
        if (dade_mem_range_overlaps(r, *--c)) {
            return true;
        }
    }
    return false;
}

// Logs the conflict of `r`: the first write it overlaps, else the first
// read, in the order they were added.
void dade_mem_ranges_log_first_conflict(const dade_mem_ranges * set, const dade_mem_range & r);

// Reads never conflict with reads, a write with anything it overlaps. The
// filters pass over a range whose memory the set has not met.
inline bool dade_mem_ranges_check_ranges(const dade_mem_ranges * set, const dade_mem_range * ranges, int n) {
    const uint64_t wf = set->write_filter;
    const uint64_t rf = set->read_filter;
    for (const dade_mem_range * r = ranges; r != ranges + n; ++r) {
        const uint64_t bit = dade_mem_range_filter_bit(r->buf_id);
        if (((wf & bit) && dade_mem_ranges_meets(set->writes, *r)) ||
            (r->kind == MEM_RANGE_TYPE_DST && (rf & bit) && dade_mem_ranges_meets(set->reads, *r))) {
            if (set->debug >= 3) {
                dade_mem_ranges_log_first_conflict(set, *r);
            }
            return false;
        }
    }
    return true;
}

inline void dade_mem_ranges_add_ranges(dade_mem_ranges * set, const dade_mem_range * ranges, int n) {
    if (set->debug >= 3) {
        dade_mem_ranges_log_adds(ranges, n);
    }
    dade_mem_range * rd = set->reads.make_room(size_t(n));
    dade_mem_range * wr = set->writes.make_room(size_t(n));
    uint64_t         rf = set->read_filter;
    uint64_t         wf = set->write_filter;
    for (const dade_mem_range * r = ranges; r != ranges + n; ++r) {
        const uint64_t bit = dade_mem_range_filter_bit(r->buf_id);
        if (r->kind == MEM_RANGE_TYPE_SRC) {
            *rd++ = *r;
            rf |= bit;
        } else {
            *wr++ = *r;
            wf |= bit;
        }
    }
    set->reads.end    = rd;
    set->writes.end   = wr;
    set->read_filter  = rf;
    set->write_filter = wf;
}

// Calls `read` with each source of a run of nodes (a fused kernel, or a
// unit of the reordering) that is not one of the run's nodes, in node and
// source order, then `write` with each node. A source that is a node of
// the run is data flowing inside it: its range is that node's write, which
// meets all the read would meet. (The nodes are in dependency order, so
// only an earlier node can be a source, most often the one just before.)
template <typename Read, typename Write>
__attribute__((always_inline)) inline void dade_mem_run_for_each(dade_tensor * const * run, int count, Read && read,
                                                                 Write && write) {
    dade_mem_ranges_for_each_src(run[0], read);
    for (int k = 1; k < count; ++k) {
        dade_mem_ranges_for_each_src(run[k], [&](const dade_tensor * s) {
            int m = k - 1;
            while (m >= 0 && run[m] != s) {
                --m;
            }
            if (m < 0) {
                read(s);
            }
        });
    }
    for (int k = 0; k < count; ++k) {
        write(run[k]);
    }
}

// Checks a run of nodes against the set and adds its ranges; whether one
// conflicted, in which case the set was emptied (a barrier) before the
// addition. The answer is `dade_mem_ranges_check_ranges`' over the run's
// whole ranges, and the set answers every later check as if it held them:
// a read left out has the range of a write the run adds. The ranges are
// written where the set keeps them, past its end until they are checked,
// so emptying it copies nothing, but for a run that has moved past the
// first few cache lines of its lists, which goes back to their front: the
// set stays on the same few lines. Nothing is logged: a caller at debug
// level 3 checks and adds the whole ranges.
inline bool dade_mem_ranges_check_add_run(dade_mem_ranges * set, dade_tensor * const * run, int count) {
    dade_mem_range * const rd0      = set->reads.make_room(size_t(count) * DADE_MAX_SRC);
    dade_mem_range * const wr0      = set->writes.make_room(size_t(count));
    dade_mem_range *       rd       = rd0;
    dade_mem_range *       wr       = wr0;
    const uint64_t         set_rf   = set->read_filter;
    const uint64_t         set_wf   = set->write_filter;
    uint64_t               rf       = 0;
    uint64_t               wf       = 0;
    bool                   conflict = false;
    // each range checked as it is written, with its filter bit at hand
    // (the set's ranges end before the run's, which are not yet held)
    dade_mem_run_for_each(
        run, count,
        [&](const dade_tensor * t) {
            dade_mem_range_fill(rd, t, MEM_RANGE_TYPE_SRC);
            const uint64_t bit = dade_mem_range_filter_bit(rd->buf_id);
            rf |= bit;
            conflict = conflict || ((bit & set_wf) && dade_mem_ranges_meets(set->writes, *rd));
            ++rd;
        },
        [&](const dade_tensor * t) {
            dade_mem_range_fill(wr, t, MEM_RANGE_TYPE_DST);
            const uint64_t bit = dade_mem_range_filter_bit(wr->buf_id);
            wf |= bit;
            conflict = conflict || ((bit & set_wf) && dade_mem_ranges_meets(set->writes, *wr)) ||
                       ((bit & set_rf) && dade_mem_ranges_meets(set->reads, *wr));
            ++wr;
        });
    if (conflict) {
        // the set holds the run alone
        auto restart = [](dade_mem_range_list & list, dade_mem_range * from, dade_mem_range * to) {
            dade_mem_range * const front = list.data.get();
            if (from - front < 64) {
                list.begin = from;
                list.end   = to;
                return;
            }
            list.begin = front;
            list.end   = front + (to - from);
            for (dade_mem_range * out = front; from != to;) {
                *out++ = *from++;
            }
        };
        restart(set->reads, rd0, rd);
        restart(set->writes, wr0, wr);
        set->read_filter  = rf;
        set->write_filter = wf;
        return true;
    }
    set->reads.end  = rd;
    set->writes.end = wr;
    set->read_filter |= rf;
    set->write_filter |= wf;
    return false;
}

// Reorders the graph's nodes in place (fused runs move as one unit).
void dade_graph_optimize(dade_cgraph * graph);

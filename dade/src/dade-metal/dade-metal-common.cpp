// Memory-range sets and the concurrent reordering. A range is a tensor's
// base allocation in its buffer (views are checked through their base); a
// tensor without a buffer is an identity only. Reads never conflict with
// reads; a write conflicts with anything it overlaps.
#include "dade-metal-common.h"

#include "dade-backend.h"
#include "dade-impl.h"
#include "dade-metal-fusion.h"

#include <algorithm>
#include <array>

namespace {

const char * kind_name(dade_mem_range_kind k) {
    return k == MEM_RANGE_TYPE_SRC ? "src" : "dst";
}

// The first range of the list that `r` overlaps, in the order they were added.
const dade_mem_range * first_overlap(const dade_mem_range_list & list, const dade_mem_range & r) {
    for (const dade_mem_range * c = list.begin; c != list.end; ++c) {
        if (dade_mem_range_overlaps(r, *c)) {
            return c;
        }
    }
    return nullptr;
}

// A range of the reordering, with its memory's filter bit worked out once:
// the same range is checked against many sets.
struct unit_span {
    uint64_t buf_id;
    uint64_t start;
    uint64_t end;
    uint64_t bit;
};

// A unit of the reordering: a node and the nodes a fusion there absorbs,
// which follow it in the original node list. Its ranges (the sources read
// from outside the unit, then the unit's outputs) are worked out once, side
// by side in blocks shared by the units, with the filters of each kind.
struct node_info {
    const unit_span *     reads;   // the unit's ranges: its reads,
    const unit_span *     writes;  // then its writes,
    const unit_span *     end;     // to here
    uint64_t              read_filter;
    uint64_t              write_filter;
    uint64_t              any_filter;  // both
    dade_tensor * const * nodes;       // the unit's nodes in the original list
    int                   count;       // the node and its fused nodes
    uint8_t               op_flags;    // of the unit's node: `k_no_gpu`, `k_look_past`
    bool                  used;        // placed in the new order
};

// A set of the reordering: the units it holds, whose ranges stay where the
// units keep them (adding a unit copies nothing), and their filters. Its
// room is the caller's, made once per reordering for as many units as the
// set can hold.
struct unit_set {
    const node_info ** units        = nullptr;
    size_t             n            = 0;
    uint64_t           write_filter = 0;
    uint64_t           any_filter   = 0;

    void reset() {
        n            = 0;
        write_filter = 0;
        any_filter   = 0;
    }

    void add(const node_info & u) {
        units[n++] = &u;
        write_filter |= u.write_filter;
        any_filter |= u.any_filter;
    }
};

// Whether the filters leave room for a conflict: a read of the unit meeting
// a memory written there, or a write of it meeting anything.
bool may_meet(const node_info & u, uint64_t write_filter, uint64_t any_filter) {
    return ((u.read_filter & write_filter) | (u.write_filter & any_filter)) != 0;
}

// Whether a range of `u` overlaps one of `w` where one of them writes. A
// read most often meets the last output of `w`, so its writes are looked
// at from the last.
__attribute__((always_inline)) inline bool units_meet(const node_info & u, const node_info & w) {
    for (const unit_span * r = u.reads; r != u.writes; ++r) {
        if (r->bit & w.write_filter) {
            for (const unit_span * c = w.end; c != w.writes;) {
                if (dade_mem_range_overlaps(*r, *--c)) {
                    return true;
                }
            }
        }
    }
    for (const unit_span * r = u.writes; r != u.end; ++r) {
        if (r->bit & w.any_filter) {
            for (const unit_span * c = w.reads; c != w.end; ++c) {
                if (dade_mem_range_overlaps(*r, *c)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// The units of the set the filters cannot pass, one by one, the latest
// first: a unit most often depends on the one just before it.
__attribute__((always_inline)) inline bool passes_units(const unit_set & set, const node_info & u) {
    if (set.n == 1) {
        return !units_meet(u, *set.units[0]);  // the set's filters were its own
    }
    for (size_t k = set.n; k-- > 0;) {
        const node_info & w = *set.units[k];
        if (may_meet(u, w.write_filter, w.any_filter) && units_meet(u, w)) {
            return false;
        }
    }
    return true;
}

// The unit passes when none of its ranges conflicts with the set: the
// set's filters first, then, unit by unit, theirs.
__attribute__((always_inline)) inline bool passes(const unit_set & set, const node_info & u) {
    return !may_meet(u, set.write_filter, set.any_filter) || passes_units(set, u);
}

constexpr bool may_look_past(enum dade_op op) {
    switch (op) {
        case DADE_OP_NONE:
        case DADE_OP_ADD:
        case DADE_OP_SUB:
        case DADE_OP_MUL:
        case DADE_OP_DIV:
        case DADE_OP_SUM_ROWS:
        case DADE_OP_REPEAT:
        case DADE_OP_NORM:
        case DADE_OP_RMS_NORM:
        case DADE_OP_GROUP_NORM:
        case DADE_OP_L2_NORM:
        case DADE_OP_MUL_MAT:
        case DADE_OP_MUL_MAT_ID:
        case DADE_OP_SCALE:
        case DADE_OP_SET:
        case DADE_OP_CPY:
        case DADE_OP_CONT:
        case DADE_OP_RESHAPE:
        case DADE_OP_VIEW:
        case DADE_OP_PERMUTE:
        case DADE_OP_TRANSPOSE:
        case DADE_OP_GET_ROWS:
        case DADE_OP_SET_ROWS:
        case DADE_OP_DIAG:
        case DADE_OP_ROPE:
        case DADE_OP_CLAMP:
        case DADE_OP_TRI:
        case DADE_OP_SSM_CONV:
        case DADE_OP_SSM_SCAN:
        case DADE_OP_UNARY:
        case DADE_OP_GLU:
            return true;
        default:
            return false;
    }
}

constexpr uint8_t k_no_gpu    = 1;
constexpr uint8_t k_look_past = 2;

// What the reordering asks of a unit's operator, one load a unit.
constexpr std::array<uint8_t, DADE_OP_COUNT> k_op_flags = [] {
    std::array<uint8_t, DADE_OP_COUNT> flags{};
    for (int op = 0; op < DADE_OP_COUNT; ++op) {
        flags[size_t(op)] = uint8_t((dade_metal_no_gpu_work(dade_op(op)) ? k_no_gpu : 0) |
                                    (may_look_past(dade_op(op)) ? k_look_past : 0));
    }
    return flags;
}();

uint8_t op_flags(enum dade_op op) {
    return unsigned(op) < unsigned(DADE_OP_COUNT) ? k_op_flags[size_t(op)] : uint8_t(0);
}

}  // namespace

uint64_t dade_mem_range_alloc_size(const dade_tensor * t) {
    return dade_backend_buft_get_alloc_size(dade_backend_buffer_get_type(t->buffer), t);
}

void dade_mem_range_list::grow(size_t more) {
    const size_t n    = size_t(end - begin);
    const size_t room = size_t(room_end - data.get());
    if (n + more <= room && begin != data.get()) {
        // the ranges before `begin` were emptied: their room is reused
        std::copy(begin, end, data.get());
    } else {
        const size_t                      want = std::max(room * 2, n + more);
        std::unique_ptr<dade_mem_range[]> bigger(new dade_mem_range[want]);
        std::copy(begin, end, bigger.get());
        data     = std::move(bigger);
        room_end = data.get() + want;
    }
    begin = data.get();
    end   = begin + n;
}

dade_mem_ranges * dade_mem_ranges_init(int debug) {
    auto * set = new dade_mem_ranges();
    set->debug = debug;
    set->reads.grow(256);
    set->writes.grow(256);
    return set;
}

void dade_mem_ranges_free(dade_mem_ranges * set) {
    delete set;
}

void dade_mem_ranges_log_first_conflict(const dade_mem_ranges * set, const dade_mem_range & r) {
    const dade_mem_range * c = first_overlap(set->writes, r);
    if (!c && r.kind == MEM_RANGE_TYPE_DST) {
        c = first_overlap(set->reads, r);
    }
    if (!c) {
        return;
    }
    DADE_LOG_DEBUG(
        "%s: the %s range buf=%lld, [%lld, %lld) overlaps with a previous %s range buf=%lld, "
        "[%lld, %lld)\n",
        "dade_mem_ranges_check", kind_name(r.kind), (long long)r.buf_id, (long long)r.start, (long long)r.end,
        kind_name(c->kind), (long long)c->buf_id, (long long)c->start, (long long)c->end);
}

void dade_mem_ranges_log_adds(const dade_mem_range * ranges, int n) {
    for (int k = 0; k < n; ++k) {
        const dade_mem_range & r = ranges[k];
        DADE_LOG_DEBUG(r.kind == MEM_RANGE_TYPE_SRC ? "%s: add src range buf=%lld, [%lld, %lld)\n"
                                                    : "%s: add dst range buf=%lld, [%lld, %lld)\n",
                       r.kind == MEM_RANGE_TYPE_SRC ? "dade_mem_ranges_add_src" : "dade_mem_ranges_add_dst",
                       (long long)r.buf_id, (long long)r.start, (long long)r.end);
    }
}

bool dade_mem_ranges_add(dade_mem_ranges * set, const dade_tensor * node) {
    dade_mem_range r[DADE_MAX_SRC + 1];
    dade_mem_ranges_add_ranges(set, r, dade_mem_ranges_of_node(node, r));
    return true;
}

bool dade_mem_ranges_check(const dade_mem_ranges * set, const dade_tensor * node) {
    dade_mem_range r[DADE_MAX_SRC + 1];
    return dade_mem_ranges_check_ranges(set, r, dade_mem_ranges_of_node(node, r));
}

namespace {

// The reordering's working memory, kept by each thread from one call to the
// next. A call takes a few hundred KiB for a graph of a few thousand nodes;
// made and freed every call, that much can be handed back to the system and
// faulted in again next time (three times the reordering's own time when
// nothing else holds the heap's top). It holds room only: every record a
// call reads, the call wrote first.
struct reorder_room {
    std::vector<dade_tensor *>                nodes;
    std::unique_ptr<node_info[]>              units;
    std::unique_ptr<const node_info *[]>      members;
    size_t                                    n_room = 0;  // the nodes the units and members were made for
    std::vector<std::unique_ptr<unit_span[]>> span_blocks;
    std::vector<size_t>                       span_sizes;
};

thread_local reorder_room t_reorder_room;

}  // namespace

void dade_graph_optimize(dade_cgraph * graph) {
    const int n = graph->n_nodes;
    if (n <= 1) {
        return;
    }
    reorder_room & room = t_reorder_room;
    // the node list as it was: the units point into it while the graph's
    // own list is rewritten
    room.nodes.assign(graph->nodes, graph->nodes + n);
    const std::vector<dade_tensor *> & nodes = room.nodes;
    // as many units and set members as nodes; ranges grow with the units
    if (room.n_room < size_t(n)) {
        room.units.reset(new node_info[size_t(n)]);
        room.members.reset(new const node_info *[size_t(n) + 64]);
        room.n_room = size_t(n);
    }
    node_info * const        units      = room.units.get();
    const node_info ** const members    = room.members.get();
    size_t                   next_block = 0;  // the next of the room's range blocks to use
    unit_span *              span_at    = nullptr;
    unit_span *              span_end   = nullptr;

    size_t nu = 0;
    for (int i = 0; i < n;) {
        const int             f     = dade_metal_fusion_max(graph, i);
        const int             count = f >= 2 ? std::min(f, n - i) : 1;
        dade_tensor * const * unit  = nodes.data() + i;
        const size_t          most  = size_t(count) * (DADE_MAX_SRC + 1);
        if (size_t(span_end - span_at) < most) {
            // a unit's ranges stay in one block; blocks never move
            const size_t size = std::max(most, size_t(n) * 4);
            if (next_block == room.span_blocks.size()) {
                room.span_blocks.emplace_back();
                room.span_sizes.push_back(0);
            }
            if (room.span_sizes[next_block] < size) {
                // made for a smaller graph: replaced, so the room stays the
                // size of the largest call
                room.span_blocks[next_block].reset(new unit_span[size]);
                room.span_sizes[next_block] = size;
            }
            span_at  = room.span_blocks[next_block].get();
            span_end = span_at + room.span_sizes[next_block];
            ++next_block;
        }
        // (filled in place: a record put together on the stack and copied
        // whole would be read back over its narrower stores)
        unit_span * r      = span_at;
        auto        record = [&r](const dade_tensor * t) {
            dade_mem_range_fill_bytes(r, t);
            r->bit = dade_mem_range_filter_bit(r->buf_id);
            return (r++)->bit;
        };
        node_info & u = units[nu++];
        u.nodes       = unit;
        u.count       = count;
        u.op_flags    = op_flags(unit[0]->op);
        u.used        = false;
        u.reads       = r;
        uint64_t reads  = 0;
        uint64_t writes = 0;
        dade_mem_run_for_each(
            unit, count, [&](const dade_tensor * s) { reads |= record(s); },
            [&](const dade_tensor * t) { writes |= record(t); });
        u.writes       = r - count;  // one write a node, after the reads
        u.end          = r;
        u.read_filter  = reads;
        u.write_filter = writes;
        u.any_filter   = reads | writes;
        span_at        = r;
        i += count;
    }

    // `current`: the units placed since the last point where a barrier is
    // expected; `blocked`: those the look-ahead passed over (at most 64).
    // A placed unit's nodes go straight into the graph's list.
    unit_set current;
    unit_set blocked;
    current.units        = members;
    blocked.units        = members + n;
    dade_tensor ** out   = graph->nodes;
    auto           place = [&](node_info & u) {
        current.add(u);
        u.used                           = true;
        dade_tensor * const *       from = u.nodes;
        dade_tensor * const * const to   = from + u.count;
        dade_tensor **              at   = out;
        do {
            *at++ = *from++;  // a unit has at least its node
        } while (from != to);
        out = at;
    };
    for (size_t i0 = 0; i0 < nu; ++i0) {
        node_info & u = units[i0];
        if (u.used) {
            continue;
        }
        if (!(u.op_flags & k_no_gpu) && !passes(current, u)) {
            // the unit waits for a barrier: first pull forward what can still join
            blocked.reset();
            blocked.add(u);
            const size_t last = std::min(nu - 1, i0 + 63);
            for (size_t i1 = i0 + 1; i1 <= last; ++i1) {
                node_info & v = units[i1];
                if (v.used) {
                    continue;
                }
                if (!(v.op_flags & k_look_past)) {
                    break;
                }
                // (the passed-over units first: the next unit most often
                // depends on the one that waits)
                if (passes(blocked, v) && ((v.op_flags & k_no_gpu) || passes(current, v))) {
                    place(v);
                } else {
                    blocked.add(v);
                }
            }
            current.reset();
        }
        place(u);
    }
    DADE_ASSERT(out == graph->nodes + n);
}

// Memory-range sets and the concurrent reordering. A range is a tensor's
// base allocation in its buffer (views are checked through their base); a
// tensor without a buffer is an identity only. Reads never conflict with
// reads; a write conflicts with anything it overlaps.
#include "dade-metal-common.h"

#include "dade-backend.h"
#include "dade-impl.h"
#include "dade-metal-fusion.h"

#include <algorithm>

namespace {

const char * kind_name(dade_mem_range_kind k) {
    return k == MEM_RANGE_TYPE_SRC ? "src" : "dst";
}

void log_add(const dade_mem_range & r) {
    DADE_LOG_DEBUG(r.kind == MEM_RANGE_TYPE_SRC ? "%s: add src range buf=%lld, [%lld, %lld)\n"
                                                : "%s: add dst range buf=%lld, [%lld, %lld)\n",
                   r.kind == MEM_RANGE_TYPE_SRC ? "dade_mem_ranges_add_src" : "dade_mem_ranges_add_dst",
                   (long long)r.buf_id, (long long)r.start, (long long)r.end);
}

// A range overlaps a recorded one when it starts before the recorded one
// ends and ends at or after its start (ending exactly where it begins counts).
bool overlaps(const dade_mem_range & r, const dade_mem_range & c) {
    return c.buf_id == r.buf_id && r.start < c.end && r.end >= c.start;
}

const dade_mem_range * first_overlap(const std::vector<dade_mem_range> & list, const dade_mem_range & r) {
    for (const dade_mem_range & c : list) {
        if (overlaps(r, c)) {
            return &c;
        }
    }
    return nullptr;
}

void add_range(dade_mem_ranges * set, const dade_mem_range & r) {
    if (set->debug >= 3) {
        log_add(r);
    }
    if (r.kind == MEM_RANGE_TYPE_SRC) {
        set->reads.push_back(r);
        set->read_filter |= dade_mem_range_filter_bit(r.buf_id);
    } else {
        set->writes.push_back(r);
        set->write_filter |= dade_mem_range_filter_bit(r.buf_id);
    }
}

// Whether a range conflicts with one the set holds: reads never conflict
// with reads, a write with anything it overlaps. The filters pass over a
// range whose memory the set has not met.
bool conflicts(const dade_mem_ranges * set, const dade_mem_range & r) {
    const uint64_t         bit = dade_mem_range_filter_bit(r.buf_id);
    const dade_mem_range * c   = (set->write_filter & bit) ? first_overlap(set->writes, r) : nullptr;
    if (!c && r.kind == MEM_RANGE_TYPE_DST && (set->read_filter & bit)) {
        c = first_overlap(set->reads, r);
    }
    if (c && set->debug >= 3) {
        DADE_LOG_DEBUG(
            "%s: the %s range buf=%lld, [%lld, %lld) overlaps with a previous %s range buf=%lld, "
            "[%lld, %lld)\n",
            "dade_mem_ranges_check", kind_name(r.kind), (long long)r.buf_id, (long long)r.start, (long long)r.end,
            kind_name(c->kind), (long long)c->buf_id, (long long)c->start, (long long)c->end);
    }
    return c != nullptr;
}

// A unit of the reordering: a node and the nodes a fusion there absorbs,
// which follow it in the original node list. Its ranges (the sources read
// from outside the unit, then the unit's outputs) are worked out once and
// kept in one array shared by all units, with the filter bits of each kind.
struct node_info {
    int      first;     // position of the unit's node in the original list
    int      count;     // the node and its fused nodes
    uint32_t range_at;  // the unit's ranges in the shared array: its reads, then its writes
    uint32_t n_reads;
    uint32_t n_ranges;
    uint64_t read_filter;
    uint64_t write_filter;
};

// A set of the reordering: the units it holds, whose ranges stay in the
// shared array (adding a unit copies nothing), and their filters.
struct unit_set {
    std::vector<uint32_t> units;
    uint64_t              read_filter  = 0;
    uint64_t              write_filter = 0;

    void reset() {
        units.clear();
        read_filter  = 0;
        write_filter = 0;
    }

    void add(uint32_t id, const node_info & u) {
        units.push_back(id);
        read_filter |= u.read_filter;
        write_filter |= u.write_filter;
    }
};

struct reorder_state {
    std::vector<node_info>      units;
    std::vector<dade_mem_range> ranges;

    bool conflicts_with(const unit_set & set, const dade_mem_range & r) const {
        const uint64_t bit       = dade_mem_range_filter_bit(r.buf_id);
        const bool     vs_writes = (set.write_filter & bit) != 0;
        const bool     vs_reads  = r.kind == MEM_RANGE_TYPE_DST && (set.read_filter & bit) != 0;
        if (!vs_writes && !vs_reads) {
            return false;
        }
        for (uint32_t id : set.units) {
            const node_info &      w  = units[id];
            const dade_mem_range * wr = ranges.data() + w.range_at;
            for (uint32_t k = vs_reads ? 0 : w.n_reads; k < w.n_ranges; ++k) {
                if (overlaps(r, wr[k])) {
                    return true;
                }
            }
        }
        return false;
    }

    // The unit passes when none of its ranges conflicts with the set.
    bool check(const unit_set & set, const node_info & u) const {
        const dade_mem_range * r = ranges.data() + u.range_at;
        for (uint32_t k = 0; k < u.n_ranges; ++k) {
            if (conflicts_with(set, r[k])) {
                return false;
            }
        }
        return true;
    }
};

bool may_look_past(enum dade_op op) {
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

}  // namespace

uint64_t dade_mem_range_alloc_size(const dade_tensor * t) {
    return dade_backend_buft_get_alloc_size(dade_backend_buffer_get_type(t->buffer), t);
}

dade_mem_ranges * dade_mem_ranges_init(int debug) {
    auto * set = new dade_mem_ranges();
    set->debug = debug;
    set->reads.reserve(256);
    set->writes.reserve(256);
    return set;
}

void dade_mem_ranges_free(dade_mem_ranges * set) {
    delete set;
}

void dade_mem_ranges_reset(dade_mem_ranges * set) {
    set->reads.clear();
    set->writes.clear();
    set->read_filter  = 0;
    set->write_filter = 0;
}

int dade_mem_ranges_of_node(const dade_tensor * node, dade_mem_range * out) {
    int n = 0;
    for (int j = 0; j < DADE_MAX_SRC; ++j) {
        if (node->src[j]) {
            dade_mem_range_fill(&out[n++], node->src[j], MEM_RANGE_TYPE_SRC);
        }
    }
    dade_mem_range_fill(&out[n++], node, MEM_RANGE_TYPE_DST);
    return n;
}

bool dade_mem_ranges_check_ranges(const dade_mem_ranges * set, const dade_mem_range * ranges, int n) {
    for (int k = 0; k < n; ++k) {
        if (conflicts(set, ranges[k])) {
            return false;
        }
    }
    return true;
}

void dade_mem_ranges_add_ranges(dade_mem_ranges * set, const dade_mem_range * ranges, int n) {
    for (int k = 0; k < n; ++k) {
        add_range(set, ranges[k]);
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

void dade_graph_optimize(dade_cgraph * graph) {
    const int n = graph->n_nodes;
    if (n <= 1) {
        return;
    }
    // the node list as it was: the units point into it while the graph's
    // own list is rewritten
    const std::vector<dade_tensor *> nodes(graph->nodes, graph->nodes + n);
    reorder_state                    st;
    st.units.reserve(size_t(n));
    st.ranges.reserve(size_t(n) * 4);
    for (int i = 0; i < n;) {
        const int f     = dade_metal_fusion_max(graph, i);
        const int count = f >= 2 ? std::min(f, n - i) : 1;
        // (filled in place: a record put together on the stack and copied
        // whole would be read back over its narrower stores)
        node_info & u  = st.units.emplace_back();
        u.first        = i;
        u.count        = count;
        u.range_at     = uint32_t(st.ranges.size());
        u.read_filter  = 0;
        u.write_filter = 0;
        // data that flows inside the unit is not read from outside it
        auto holds = [&](const dade_tensor * t) {
            for (int k = 0; k < count; ++k) {
                if (nodes[size_t(i + k)] == t) {
                    return true;
                }
            }
            return false;
        };
        for (int k = 0; k < count; ++k) {
            const dade_tensor * node = nodes[size_t(i + k)];
            for (int j = 0; j < DADE_MAX_SRC; ++j) {
                if (node->src[j] && !holds(node->src[j])) {
                    dade_mem_range & r = st.ranges.emplace_back();
                    dade_mem_range_fill(&r, node->src[j], MEM_RANGE_TYPE_SRC);
                    u.read_filter |= dade_mem_range_filter_bit(r.buf_id);
                }
            }
        }
        u.n_reads = uint32_t(st.ranges.size()) - u.range_at;
        for (int k = 0; k < count; ++k) {
            dade_mem_range & r = st.ranges.emplace_back();
            dade_mem_range_fill(&r, nodes[size_t(i + k)], MEM_RANGE_TYPE_DST);
            u.write_filter |= dade_mem_range_filter_bit(r.buf_id);
        }
        u.n_ranges = uint32_t(st.ranges.size()) - u.range_at;
        i += count;
    }

    // `current`: the units placed since the last point where a barrier is
    // expected; `blocked`: those the look-ahead passed over
    unit_set current;
    unit_set blocked;
    current.units.reserve(256);
    blocked.units.reserve(256);
    const size_t          nu = st.units.size();
    std::vector<uint8_t>  used(nu, 0);
    std::vector<uint32_t> order;
    order.reserve(nu);
    auto no_gpu = [&](const node_info & u) { return dade_metal_no_gpu_work(nodes[size_t(u.first)]->op); };
    for (size_t i0 = 0; i0 < nu; ++i0) {
        if (used[i0]) {
            continue;
        }
        const node_info & u = st.units[i0];
        if (!no_gpu(u) && !st.check(current, u)) {
            // the unit waits for a barrier: first pull forward what can still join
            blocked.reset();
            blocked.add(uint32_t(i0), u);
            for (size_t i1 = i0 + 1; i1 < nu && i1 <= i0 + 63; ++i1) {
                if (used[i1]) {
                    continue;
                }
                const node_info & v = st.units[i1];
                if (!may_look_past(nodes[size_t(v.first)]->op)) {
                    break;
                }
                if ((no_gpu(v) || st.check(current, v)) && st.check(blocked, v)) {
                    current.add(uint32_t(i1), v);
                    order.push_back(uint32_t(i1));
                    used[i1] = 1;
                } else {
                    blocked.add(uint32_t(i1), v);
                }
            }
            current.reset();
        }
        current.add(uint32_t(i0), u);
        order.push_back(uint32_t(i0));
        used[i0] = 1;
    }

    int pos = 0;
    for (uint32_t k : order) {
        const node_info & u = st.units[k];
        for (int j = 0; j < u.count; ++j) {
            graph->nodes[pos++] = nodes[size_t(u.first + j)];
        }
    }
    DADE_ASSERT(pos == n);
}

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

void add_range(dade_mem_ranges * set, const dade_tensor * t, dade_mem_range_kind kind) {
    const dade_mem_range r = dade_mem_range_of(t, kind);
    if (set->debug >= 3) {
        DADE_LOG_DEBUG(kind == MEM_RANGE_TYPE_SRC ? "%s: add src range buf=%lld, [%lld, %lld)\n"
                                                  : "%s: add dst range buf=%lld, [%lld, %lld)\n",
                       kind == MEM_RANGE_TYPE_SRC ? "dade_mem_ranges_add_src" : "dade_mem_ranges_add_dst",
                       (long long) r.buf_id, (long long) r.start, (long long) r.end);
    }
    set->ranges.push_back(r);
}

bool conflicts(const dade_mem_ranges * set, const dade_tensor * t, dade_mem_range_kind kind) {
    const dade_mem_range r = dade_mem_range_of(t, kind);
    for (const dade_mem_range & c : set->ranges) {
        if (c.buf_id != r.buf_id) {
            continue;
        }
        if (kind == MEM_RANGE_TYPE_SRC && c.kind == MEM_RANGE_TYPE_SRC) {
            continue;
        }
        // a range that ends exactly where the recorded one begins counts
        if (r.start < c.end && r.end >= c.start) {
            if (set->debug >= 3) {
                DADE_LOG_DEBUG("%s: the %s range buf=%lld, [%lld, %lld) overlaps with a previous %s range buf=%lld, "
                               "[%lld, %lld)\n",
                               "dade_mem_ranges_check", kind_name(kind), (long long) r.buf_id, (long long) r.start,
                               (long long) r.end, kind_name(c.kind), (long long) c.buf_id, (long long) c.start,
                               (long long) c.end);
            }
            return true;
        }
    }
    return false;
}

// A unit of the reordering: a node and the nodes a fusion there absorbs.
struct node_info {
    dade_tensor *              node;
    std::vector<dade_tensor *> fused;

    bool holds(const dade_tensor * t) const {
        return t == node || std::find(fused.begin(), fused.end(), t) != fused.end();
    }

    template <typename Fn> void for_each_outside_source(Fn fn) const {
        auto visit = [&](const dade_tensor * n) {
            for (int j = 0; j < DADE_MAX_SRC; ++j) {
                if (n->src[j] && !holds(n->src[j])) {
                    fn(n->src[j]);
                }
            }
        };
        visit(node);
        for (const dade_tensor * f : fused) {
            visit(f);
        }
    }
};

bool unit_check(const dade_mem_ranges * set, const node_info & u) {
    bool ok = true;
    u.for_each_outside_source([&](const dade_tensor * s) { ok = ok && !conflicts(set, s, MEM_RANGE_TYPE_SRC); });
    if (!ok || conflicts(set, u.node, MEM_RANGE_TYPE_DST)) {
        return false;
    }
    for (const dade_tensor * f : u.fused) {
        if (conflicts(set, f, MEM_RANGE_TYPE_DST)) {
            return false;
        }
    }
    return true;
}

void unit_add(dade_mem_ranges * set, const node_info & u) {
    u.for_each_outside_source([&](const dade_tensor * s) { add_range(set, s, MEM_RANGE_TYPE_SRC); });
    add_range(set, u.node, MEM_RANGE_TYPE_DST);
    for (const dade_tensor * f : u.fused) {
        add_range(set, f, MEM_RANGE_TYPE_DST);
    }
}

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

dade_mem_range dade_mem_range_of(const dade_tensor * tensor, dade_mem_range_kind kind) {
    const dade_tensor * t = tensor->view_src ? tensor->view_src : tensor;
    DADE_ASSERT(!t->view_src);
    dade_mem_range r{};
    r.kind = kind;
    if (!t->buffer) {
        r.buf_id = uint64_t(uintptr_t(t));
        r.start  = 0;
        r.end    = 1024;
        return r;
    }
    r.buf_id = uint64_t(uintptr_t(t->buffer));
    r.start  = uint64_t(uintptr_t(t->data));
    r.end    = r.start + dade_backend_buft_get_alloc_size(dade_backend_buffer_get_type(t->buffer), t);
    return r;
}

dade_mem_ranges * dade_mem_ranges_init(int debug) {
    auto * set  = new dade_mem_ranges();
    set->debug  = debug;
    set->ranges.reserve(256);
    return set;
}

void dade_mem_ranges_free(dade_mem_ranges * set) {
    delete set;
}

void dade_mem_ranges_reset(dade_mem_ranges * set) {
    set->ranges.clear();
}

bool dade_mem_ranges_add(dade_mem_ranges * set, const dade_tensor * node) {
    for (int j = 0; j < DADE_MAX_SRC; ++j) {
        if (node->src[j]) {
            add_range(set, node->src[j], MEM_RANGE_TYPE_SRC);
        }
    }
    add_range(set, node, MEM_RANGE_TYPE_DST);
    return true;
}

bool dade_mem_ranges_check(const dade_mem_ranges * set, const dade_tensor * node) {
    for (int j = 0; j < DADE_MAX_SRC; ++j) {
        if (node->src[j] && conflicts(set, node->src[j], MEM_RANGE_TYPE_SRC)) {
            return false;
        }
    }
    return !conflicts(set, node, MEM_RANGE_TYPE_DST);
}

void dade_graph_optimize(dade_cgraph * graph) {
    const int n = graph->n_nodes;
    if (n <= 1) {
        return;
    }
    std::vector<node_info> units;
    for (int i = 0; i < n;) {
        const int f = dade_metal_fusion_max(graph, i);
        node_info u{ graph->nodes[i], {} };
        if (f >= 2) {
            for (int k = 1; k < f && i + k < n; ++k) {
                u.fused.push_back(graph->nodes[i + k]);
            }
        }
        units.push_back(std::move(u));
        i += std::max(1, f);
    }

    dade_mem_ranges current;
    dade_mem_ranges blocked;
    current.ranges.reserve(256);
    blocked.ranges.reserve(256);
    std::vector<bool>        used(units.size(), false);
    std::vector<size_t>      order;
    order.reserve(units.size());
    const size_t nu = units.size();
    for (size_t i0 = 0; i0 < nu; ++i0) {
        if (used[i0]) {
            continue;
        }
        const node_info & u = units[i0];
        if (!dade_metal_no_gpu_work(u.node->op) && !unit_check(&current, u)) {
            // the unit waits for a barrier: first pull forward what can still join
            dade_mem_ranges_reset(&blocked);
            unit_add(&blocked, u);
            for (size_t i1 = i0 + 1; i1 < nu && i1 <= i0 + 63; ++i1) {
                if (used[i1]) {
                    continue;
                }
                const node_info & v = units[i1];
                if (!may_look_past(v.node->op)) {
                    break;
                }
                if ((dade_metal_no_gpu_work(v.node->op) || unit_check(&current, v)) && unit_check(&blocked, v)) {
                    unit_add(&current, v);
                    order.push_back(i1);
                    used[i1] = true;
                } else {
                    unit_add(&blocked, v);
                }
            }
            dade_mem_ranges_reset(&current);
        }
        unit_add(&current, u);
        order.push_back(i0);
        used[i0] = true;
    }

    int pos = 0;
    for (size_t k : order) {
        graph->nodes[pos++] = units[k].node;
        for (dade_tensor * f : units[k].fused) {
            graph->nodes[pos++] = f;
        }
    }
    DADE_ASSERT(pos == n);
}

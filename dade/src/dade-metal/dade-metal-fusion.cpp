// The fusion table and its matching. A pattern is matched against the
// encoder's node list (which holds no view nodes); families whose check
// reads the whole pattern look at the graph's nodes, views included. In
// encode mode a fused run must also never write, through one of its
// outputs, memory it still has to read as an outside input.
#include "dade-metal-fusion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "dade-backend.h"
#include "dade-fuse-run.h"
#include "dade-impl.h"
#include "dade-metal-common.h"
#include "dade-metal-ops.h"
#include "dade-ops-basic.h"

namespace {

// Takes a single step up, where `fusion_is_view_ancestor` follows the whole chain of views.
const dade_tensor * fusion_base_of(const dade_tensor * t) {
    return t->view_src ? t->view_src : t;
}

// The memory a tensor's bytes lie in: its base's backend buffer.
dade_backend_buffer_t fusion_buffer_of(const dade_tensor * t) {
    return fusion_base_of(t)->buffer;
}

// The buffer type may reserve more than the tensor's own bytes, and a kernel may write there, so
// overlap tests on outputs use this size. Without a buffer the plain byte size stands in.
size_t fusion_alloc_size_of(const dade_tensor * t) {
    dade_backend_buffer_t buf = fusion_buffer_of(t);
    return buf ? dade_backend_buft_get_alloc_size(dade_backend_buffer_get_type(buf), t) : dade_nbytes(t);
}

// Strict: a tensor is not its own ancestor, so callers that accept equality test it apart.
bool fusion_is_view_ancestor(const dade_tensor * ancestor, const dade_tensor * t) {
    for (const dade_tensor * v = t->view_src; v; v = v->view_src) {
        if (v == ancestor) {
            return true;
        }
    }
    return false;
}

// If `prev` is neither source this returns src[0], so the answer means something only once the
// link from `prev` to `node` is known. If both sources are `prev`, it returns `prev` itself.
const dade_tensor * fusion_other_source(const dade_tensor * node, const dade_tensor * prev) {
    return node->src[0] == prev ? node->src[1] : node->src[0];
}

// Null on either side gives false, so callers may pass sources that are absent. Strides count as
// well as extents: a transposed tensor of equal shape does not match.
bool fusion_same_layout(const dade_tensor * a, const dade_tensor * b) {
    return a && b && a->type == b->type && a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] &&
           a->ne[3] == b->ne[3] && a->nb[0] == b->nb[0] && a->nb[1] == b->nb[1] && a->nb[2] == b->nb[2] &&
           a->nb[3] == b->nb[3];
}

bool fusion_has_shape(const dade_tensor * t, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    return t->ne[0] == n0 && t->ne[1] == n1 && t->ne[2] == n2 && t->ne[3] == n3;
}

float fusion_op_param_f32(const dade_tensor * t, int i) {
    return dade_get_op_params_f32(t, uint32_t(i));
}

// The library's shape test, inlined: the matching asks it for every
// candidate run.
bool fusion_same_shape(const dade_tensor * a, const dade_tensor * b) {
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

// An output of a run against every outside input the run reads, once the
// output has a buffer and data (the caller tests that first: only an input
// in the output's own buffer can conflict).
bool fusion_output_clear_of_inputs_placed(const dade_tensor * out, const dade_tensor * const * t, int e) {
    const dade_backend_buffer_t out_buf  = fusion_buffer_of(out);
    size_t                      out_size = 0;  // worked out at the first input that shares the buffer
    for (int i = 0; i < e; ++i) {
        for (int j = 0; j < DADE_MAX_SRC; ++j) {
            const dade_tensor * s = t[i]->src[j];
            // A source with no operator is a leaf that no node computes; it is not held against
            // the output.
            if (!s || s->op == DADE_OP_NONE) {
                continue;
            }
            // (every test here only lets an input pass: their order is free)
            if (fusion_buffer_of(s) != out_buf || !s->data) {
                continue;
            }
            // An input that starts at the output's own address, or is related to it by views, is
            // taken as an in-place use and passes. What the rest of the loop looks for is a
            // partial overlap between unrelated tensors.
            if (s->data == out->data || s == out || fusion_is_view_ancestor(out, s) ||
                fusion_is_view_ancestor(s, out)) {
                continue;
            }
            if (out_size == 0) {
                out_size = fusion_alloc_size_of(out);
            }
            const uintptr_t s0 = uintptr_t(s->data), s1 = s0 + fusion_alloc_size_of(s);
            const uintptr_t o0 = uintptr_t(out->data), o1 = o0 + out_size;
            // The ranges are half open: an input over bytes 0 to 64 and an output that starts at
            // 64 only touch, and the input passes.
            if (!(s0 < o1 && o0 < s1)) {
                continue;
            }
            // An overlapping source is acceptable when an earlier node of the run made it,
            // directly or as a view: it is then a value inside the run and not an outside input.
            // Sources of the first node have no earlier node, so for them an overlap always fails.
            bool produced = false;
            for (int k = 0; k < i && !produced; ++k) {
                produced = s == t[k] || fusion_is_view_ancestor(t[k], s);
            }
            if (i == 0 || !produced) {
                return false;
            }
        }
    }
    return true;
}

// An output without a buffer or data (as when planning before memory is
// assigned) is clear of every input.
inline bool fusion_output_clear_of_inputs(const dade_tensor * out, const dade_tensor * const * t, int e) {
    return !fusion_buffer_of(out) || !out->data || fusion_output_clear_of_inputs_placed(out, t, e);
}

// Keeps two forms of the run: `pattern` with view nodes, to compare with the graph, and `ops`
// without the operators that need no GPU work, to compare with the encoder's node list. MUL, VIEW,
// VIEW, ADD becomes MUL, ADD. Offsets in `out` count positions of `ops`.
dade_metal_fusion fusion_entry(dade_metal_fusion_id id, std::vector<enum dade_op> pattern, std::vector<int> out,
                       bool own, dade_metal_fusion_check_fn check) {
    dade_metal_fusion f{ id, {}, pattern, std::move(out), own, check };
    for (enum dade_op op : pattern) {
        if (!dade_metal_no_gpu_work(op)) {
            f.ops.push_back(op);
        }
    }
    return f;
}

// Order matters in two ways: among runs of equal length the earlier entry is tried first, and an
// entry's position is its index in the labels and counters. Several entries may share an id, as
// the NORM and RMS_NORM forms do.
std::vector<dade_metal_fusion> fusion_build_table() {
    using V = std::vector<enum dade_op>;
    std::vector<dade_metal_fusion> t;
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_NORM_MUL, { DADE_OP_NORM, DADE_OP_MUL }, {}, false, dade_metal_fusion_check_norm));
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_NORM_MUL_ADD, { DADE_OP_NORM, DADE_OP_MUL, DADE_OP_ADD }, {}, false,
                     dade_metal_fusion_check_norm));
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_NORM_SCALE, { DADE_OP_NORM, DADE_OP_SCALE }, {}, false,
                     dade_metal_fusion_check_norm));
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_NORM_MUL, { DADE_OP_RMS_NORM, DADE_OP_MUL }, {}, false,
                     dade_metal_fusion_check_norm));
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_NORM_MUL_ADD, { DADE_OP_RMS_NORM, DADE_OP_MUL, DADE_OP_ADD }, {}, false,
                     dade_metal_fusion_check_norm));
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_NORM_SCALE, { DADE_OP_RMS_NORM, DADE_OP_SCALE }, {}, false,
                     dade_metal_fusion_check_norm));
    // One entry per length, so a chain whose longer forms fail their checks can still fuse a
    // shorter one. If all checks hold, nine additions in a row go as seven and then two.
    for (int n = 2; n <= 7; ++n) {
        t.push_back(fusion_entry(DADE_METAL_FUSION_ID_ADD_CHAIN, V(size_t(n), DADE_OP_ADD), {}, false,
                         dade_metal_fusion_check_add_chain));
    }
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_SNAKE, { DADE_OP_MUL, DADE_OP_SIN, DADE_OP_SQR, DADE_OP_MUL, DADE_OP_ADD }, {},
                     false, dade_metal_fusion_check_snake));
    // This entry brings its own topology test because the copy reads a view of the first node and
    // not the node itself, which the plain chain test would refuse.
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_GDN_CACHE, { DADE_OP_GATED_DELTA_NET, DADE_OP_CPY }, {}, true,
                     dade_metal_fusion_check_gdn_cache));

    // The two tails differ in the step between sum and division. Where it is a SCALE, the check
    // accepts it only with a factor of 1.
    const V norm_tail  = { DADE_OP_RESHAPE, DADE_OP_SUM_ROWS, DADE_OP_CLAMP, DADE_OP_DIV, DADE_OP_RESHAPE };
    const V bias_tail  = { DADE_OP_RESHAPE, DADE_OP_SUM_ROWS, DADE_OP_SCALE, DADE_OP_DIV, DADE_OP_RESHAPE };
    // Adds six entries for a head: bare, normalised by either tail, and each of these three with a
    // closing SCALE. The three heads below make 18 entries, 12 of which start with UNARY and so
    // share one group of the index, whose limit is 16.
    auto    topk_rows  = [&](const V & head, int out) {
        auto cat = [](V a, const V & b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        const V heads[6] = { head,
                             cat(head, { DADE_OP_SCALE }),
                             cat(head, norm_tail),
                             cat(cat(head, norm_tail), { DADE_OP_SCALE }),
                             cat(head, bias_tail),
                             cat(cat(head, bias_tail), { DADE_OP_SCALE }) };
        for (const V & p : heads) {
            t.push_back(fusion_entry(DADE_METAL_FUSION_ID_TOPK_MOE, p, { out }, true, dade_metal_fusion_check_topk_moe));
        }
    };
    // The number is the position of ARGSORT among the nodes that do GPU work: after SOFT_MAX it is
    // 1, since the RESHAPE between them is not counted. Its result is a second output of the fused
    // run, whose memory must be checked as well.
    topk_rows({ DADE_OP_SOFT_MAX, DADE_OP_RESHAPE, DADE_OP_ARGSORT, DADE_OP_VIEW, DADE_OP_GET_ROWS }, 1);
    topk_rows({ DADE_OP_UNARY, DADE_OP_SQRT, DADE_OP_RESHAPE, DADE_OP_ADD, DADE_OP_ARGSORT, DADE_OP_VIEW,
                DADE_OP_GET_ROWS },
              3);
    topk_rows({ DADE_OP_UNARY, DADE_OP_RESHAPE, DADE_OP_ADD, DADE_OP_ARGSORT, DADE_OP_VIEW, DADE_OP_GET_ROWS }, 2);

    // A pattern has 2k nodes: one product, k views, k - 1 additions. k = 8 gives 16, which fills
    // the fixed arrays of `k_fusion_run_max` entries, so a larger k needs a larger limit there.
    for (int k = 2; k <= 8; ++k) {
        V p = { DADE_OP_MUL };
        p.insert(p.end(), size_t(k), DADE_OP_VIEW);
        p.insert(p.end(), size_t(k - 1), DADE_OP_ADD);
        t.push_back(fusion_entry(DADE_METAL_FUSION_ID_MOE_REDUCE, p, {}, true, dade_metal_fusion_check_moe_reduce));
    }
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_SSM_CONV_SILU, { DADE_OP_SSM_CONV, DADE_OP_UNARY }, {}, false,
                     dade_metal_fusion_check_ssm_conv_silu));
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_MUL_MAT_ADD, { DADE_OP_MUL_MAT, DADE_OP_ADD }, {}, false,
                     dade_metal_fusion_check_mul_mat_add));
    return t;
}

// Graph node i, or null past the end.
const dade_tensor * fusion_graph_node(const dade_cgraph * g, int i) {
    return i >= 0 && i < g->n_nodes ? g->nodes[i] : nullptr;
}

// Compares operators of consecutive graph nodes, views included. How the nodes are wired is left
// to the caller.
bool fusion_matches_pattern(const dade_cgraph * g, int g0, const std::vector<enum dade_op> & pattern) {
    if (g0 < 0 || g0 + int(pattern.size()) > g->n_nodes) {
        return false;
    }
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (g->nodes[g0 + int(i)]->op != pattern[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Built on the first call and constant from then on. The addresses of the entries must stay put:
// the index keeps pointers to them, and the counters find an entry's index by subtracting the
// start of the table.
const std::vector<dade_metal_fusion> & dade_metal_fusions() {
    static const std::vector<dade_metal_fusion> table = fusion_build_table();
    return table;
}

namespace {

// The entries whose run starts with each operator, longest run first and
// in the table's order among runs of one length, so the first that passes
// is the one the table's rule picks (the longest, the earliest of equal
// length). For each position of the runs a group has the set of its
// entries that have each operator there: a lookup reads the nodes one at a
// time, keeps at each the entries that take the node's operator, and stops
// at the first node no entry left can take (most lookups stop at their
// second node).
constexpr int k_fusion_run_max    = 16;        // the longest run
constexpr int k_fusion_group_max  = 16;        // entries that share a first operator
constexpr int k_fusion_groups_max = 16;        // first operators that start an entry
using fusion_set                  = uint32_t;  // bit b: the group's entry b

// Entries are numbered in the sorted order they are added, so a lower bit is a longer run, or an
// earlier entry of equal length. The lookup relies on this when it takes the lowest bit first.
struct fusion_group {
    int                       n       = 0;
    int                       max_len = 0;
    fusion_set                all     = 0;
    const dade_metal_fusion * f[k_fusion_group_max];
    int                       len[k_fusion_group_max];
    // Indexed by a count of nodes and not by a position, hence the extra element.
    fusion_set                ends_at[k_fusion_run_max + 1] = {};  // the entries whose run has that many nodes
    // Points into the index's shared vector, so that vector must not grow once the pointers are
    // set.
    const uint16_t *          has = nullptr;  // [position][operator]: the entries with that operator there

    // k must lie below `max_len`. The lookup keeps to this because it drops an entry as soon as
    // its last node is read, and stops when none is left.
    fusion_set at(int k, enum dade_op op) const { return has[size_t(k) * DADE_OP_COUNT + size_t(op)]; }
};

// Built in three steps: sort the entries by length, deal them into groups by first operator, then
// fill one bit table per group. The limits are asserted as it goes, so a table entry that does not
// fit stops the program at start-up.
struct fusion_index {
    int8_t                group_of[DADE_OP_COUNT];  // -1: no entry starts with the operator
    int                   n_groups = 0;
    fusion_group          groups[k_fusion_groups_max];
    std::vector<uint16_t> has;  // the groups' position tables, one after another

    fusion_index() {
        static_assert(k_fusion_group_max <= 16, "a group's sets fit the tables' 16 bits");
        std::fill(std::begin(group_of), std::end(group_of), int8_t(-1));
        std::vector<const dade_metal_fusion *> order;
        for (const dade_metal_fusion & f : dade_metal_fusions()) {
            order.push_back(&f);
        }
        // The sort must be stable: entries of equal length keep the table's order, which decides
        // between them.
        std::stable_sort(order.begin(), order.end(), [](const dade_metal_fusion * a, const dade_metal_fusion * b) {
            return a->ops.size() > b->ops.size();
        });
        for (const dade_metal_fusion * f : order) {
            const int e = int(f->ops.size());
            // The lookup starts to collect matches at the second node, so a run of one node could
            // never be found.
            DADE_ASSERT(e >= 2 && e <= k_fusion_run_max);
            // what the lookups take for granted of an entry
            DADE_ASSERT(f->own_topology || f->out_offsets.empty());
            // A reference, so the assignment below also records the new group for later entries
            // with the same first operator.
            int8_t & gi = group_of[size_t(f->ops[0])];
            if (gi < 0) {
                DADE_ASSERT(n_groups < k_fusion_groups_max);
                gi = int8_t(n_groups++);
            }
            fusion_group & g = groups[gi];
            DADE_ASSERT(g.n < k_fusion_group_max);
            const int b = g.n++;
            g.f[b]      = f;
            g.len[b]    = e;
            g.all |= fusion_set(1) << b;
            g.ends_at[e] |= fusion_set(1) << b;
            g.max_len = std::max(g.max_len, e);
        }
        // Each group takes `max_len` rows of one cell per operator. The starts are worked out
        // first because the vector is sized once, before pointers into it are taken.
        std::vector<size_t> start(static_cast<size_t>(n_groups));
        size_t              total = 0;
        for (int gi = 0; gi < n_groups; ++gi) {
            start[size_t(gi)] = total;
            total += size_t(groups[gi].max_len) * DADE_OP_COUNT;
        }
        has.assign(total, 0);
        for (int gi = 0; gi < n_groups; ++gi) {
            fusion_group & g = groups[gi];
            for (int b = 0; b < g.n; ++b) {
                // Row 0 stays empty: the choice of the group has already settled the first
                // operator.
                for (int k = 1; k < g.len[b]; ++k) {
                    has[start[size_t(gi)] + size_t(k) * DADE_OP_COUNT + size_t(g.f[b]->ops[size_t(k)])] |=
                        uint16_t(1u << b);
                }
            }
            g.has = has.data() + start[size_t(gi)];
        }
    }
};

// Built before the program's entry point with the table, and never changed:
// a lookup reads it without a guard (nothing looks a fusion up while the
// program's static objects are being made).
const fusion_index g_fusion_index;

}  // namespace

dade_metal_fusion_id dade_metal_fusion_get_id(const dade_metal_fusion * fusion) {
    return fusion->id;
}

// Tests whether the higher tensor starts inside the lower one: with 100 bytes at the lower
// address, a start 96 bytes on overlaps and 100 bytes on does not. Tensors without a buffer or
// data, or in different buffers, count as apart. Unlike the output test above, an equal address is
// an overlap.
bool dade_metal_fusion_overlap(const dade_tensor * a, const dade_tensor * b) {
    if (!fusion_buffer_of(a) || fusion_buffer_of(a) != fusion_buffer_of(b) || !a->data || !b->data) {
        return false;
    }
    const uintptr_t pa = uintptr_t(a->data);
    const uintptr_t pb = uintptr_t(b->data);
    const dade_tensor * lower = pa <= pb ? a : b;
    const uintptr_t     dist  = pa <= pb ? pb - pa : pa - pb;
    return dist < dade_nbytes(lower);
}

// -- family checks --

bool dade_metal_fusion_check_norm(const dade_metal_fusion * fusion, const dade_tensor * const * t, const dade_cgraph *,
                                  const int *, int, dade_metal_fusion_mode) {
    // The chain from node to node and the equal shapes were tested by `fusion_run_passes` before
    // this is called, so what is left is to look at the other operands.
    DADE_ASSERT(fusion->ops.size() >= 2);
    const int e = int(fusion->ops.size());
    if (fusion->id == DADE_METAL_FUSION_ID_NORM_SCALE) {
        DADE_ASSERT(fusion->ops.size() == 2);
        const dade_tensor * s = t[1];
        // The SCALE must read the norm directly, have no second source and have 0 as its second
        // float parameter.
        if (s->op != DADE_OP_SCALE || s->src[0] != t[0] || s->src[1] || fusion_op_param_f32(s, 1) != 0.0f) {
            return false;
        }
        return s->type == DADE_TYPE_F32;
    }
    for (int i = 1; i < e; ++i) {
        const dade_tensor * b = fusion_other_source(t[i], t[i - 1]);
        // The operand must be as wide as the norm's rows, though its other extents may differ:
        // 4096 x 1 goes with a norm of 4096 x 32, while 1 x 32 does not.
        if (!b || b->ne[0] != t[0]->ne[0] || t[i]->type != DADE_TYPE_F32 || !dade_is_contiguous_rows_inline(b)) {
            return false;
        }
    }
    return true;
}

bool dade_metal_fusion_check_add_chain(const dade_metal_fusion * fusion, const dade_tensor * const * t,
                                       const dade_cgraph *, const int *, int, dade_metal_fusion_mode mode) {
    DADE_ASSERT(fusion->ops.size() >= 2);
    const int e = int(fusion->ops.size());
    for (int i = 1; i < e; ++i) {
        // Stricter than the general chain test: the running sum must be src[0], so the addend is
        // known to be src[1]. Each addend is compared with the one before, which makes the layout
        // the same along the whole chain.
        if (t[i]->src[0] != t[i - 1] || !fusion_same_layout(t[i]->src[1], t[i - 1]->src[1])) {
            return false;
        }
    }
    // Buffers are compared only when encoding, since a plan may be made before memory is assigned.
    // With all addends in one buffer, they differ only in where they start.
    if (mode == DADE_METAL_FUSION_MODE_ENCODE) {
        const dade_tensor * b0 = t[0]->src[1];
        if (!b0) {
            return false;
        }
        for (int i = 1; i < e; ++i) {
            if (fusion_buffer_of(t[i]->src[1]) != fusion_buffer_of(b0)) {
                return false;
            }
        }
    }
    return true;
}

bool dade_metal_fusion_check_snake(const dade_metal_fusion *, const dade_tensor * const * t, const dade_cgraph *,
                                   const int *, int, dade_metal_fusion_mode) {
    // The five nodes compute x + sin(a * x)^2 * b. The roles are found by shape, since a product
    // may name its sources in either order: x has the shape of the product, a is the other source.
    const dade_tensor * x = fusion_same_shape(t[0]->src[0], t[0]) ? t[0]->src[0] : t[0]->src[1];
    const dade_tensor * a = x == t[0]->src[0] ? t[0]->src[1] : t[0]->src[0];
    const dade_tensor * b = fusion_other_source(t[3], t[2]);
    const dade_tensor * y = fusion_other_source(t[4], t[3]);
    if (!x || !a || !b || !y) {
        return false;
    }
    if (x->type != DADE_TYPE_F32 && x->type != DADE_TYPE_F16 && x->type != DADE_TYPE_BF16) {
        return false;
    }
    for (int i = 0; i < 5; ++i) {
        if (t[i]->type != x->type) {
            return false;
        }
    }
    // a and b hold one F32 value per row of x, that is shape {1, x->ne[1], 1, 1}, whatever the
    // type of x.
    if (a->type != DADE_TYPE_F32 || b->type != DADE_TYPE_F32 || !fusion_same_shape(a, b) || a->ne[0] != 1 ||
        a->ne[1] != x->ne[1]) {
        return false;
    }
    for (const dade_tensor * u : { x, t[4], a, b }) {
        if (u->ne[2] != 1 || u->ne[3] != 1 || !dade_is_contiguous_inline(u)) {
            return false;
        }
    }
    // The addition must bring back the very tensor that went into the first product; one of equal
    // shape is not enough.
    return y == x;
}

bool dade_metal_fusion_check_gdn_cache(const dade_metal_fusion *, const dade_tensor * const * t, const dade_cgraph *,
                                       const int *, int, dade_metal_fusion_mode mode) {
    const dade_tensor * g = t[0];
    const dade_tensor * c = t[1];
    // Neither node may be a graph output.
    if (g->type != DADE_TYPE_F32 || (g->flags & DADE_TENSOR_FLAG_OUTPUT) || (c->flags & DADE_TENSOR_FLAG_OUTPUT) ||
        c->op != DADE_OP_CPY) {
        return false;
    }
    const dade_tensor * s = g->src[2];
    if (!s) {
        return false;
    }
    const int64_t k     = dade_get_op_params_i32(g, 0);
    // The copied view must begin behind as many F32 values as `src[2]` has elements. For a source
    // of {64, 8, 100, 1} that is 51200 values, so `view_offs` must be 204800.
    const size_t  bytes = dade_row_size(DADE_TYPE_F32, s->ne[0] * s->ne[1] * s->ne[2] * s->ne[3]);
    const dade_tensor * v = c->src[0];
    const dade_tensor * d = c->src[1];
    if (!v || !d || v->op != DADE_OP_VIEW || v->view_src != g || v->view_offs != bytes ||
        !dade_is_contiguous_inline(v)) {
        return false;
    }
    // For the same source the destination is 64 * 64 * 8 = 32768 wide, with 1 row and min(100, k)
    // planes, its rows packed with no gap.
    if (d->type != DADE_TYPE_F32 || !fusion_has_shape(d, s->ne[0] * s->ne[0] * s->ne[1], s->ne[3], std::min(s->ne[2], k), 1) ||
        d->nb[0] != 4 || d->nb[1] != dade_row_size(DADE_TYPE_F32, s->ne[0] * s->ne[0] * s->ne[1])) {
        return false;
    }
    // The copy's destination needs an address only when the run is really encoded.
    return mode != DADE_METAL_FUSION_MODE_ENCODE || d->data != nullptr;
}

bool dade_metal_fusion_check_topk_moe(const dade_metal_fusion * fusion, const dade_tensor * const *,
                                      const dade_cgraph * graph, const int * nodes, int idx,
                                      dade_metal_fusion_mode mode) {
    // From here on the check works on graph indices and not on the encoder's list, because the
    // pattern's reshapes and views are absent from that list.
    DADE_ASSERT(fusion->ops.size() >= 3);
    const int  e         = int(fusion->ops.size());
    const bool normalise = std::find(fusion->ops.begin(), fusion->ops.end(), DADE_OP_SUM_ROWS) != fusion->ops.end();
    const bool scaled    = fusion->ops.back() == DADE_OP_SCALE;
    const int  g0        = nodes[idx];
    int        gl        = nodes[idx + e - 1];
    // A normalised pattern without a SCALE ends in a RESHAPE, which the encoder's list does not
    // hold. The end is moved one graph node on, provided that node is a RESHAPE of the last one.
    if (normalise && !scaled) {
        const dade_tensor * r = fusion_graph_node(graph, gl + 1);
        if (!r || r->op != DADE_OP_RESHAPE || r->src[0] != fusion_graph_node(graph, gl)) {
            return false;
        }
        gl = gl + 1;
    }
    // The run must cover consecutive graph nodes and nothing more: a foreign view in between would
    // be invisible in the encoder's list but makes the span too long here.
    if (gl - g0 + 1 != int(fusion->pattern.size()) || !fusion_matches_pattern(graph, g0, fusion->pattern)) {
        return false;
    }
    const dade_tensor * q     = graph->nodes[gl];
    const dade_tensor * first = graph->nodes[g0];
    const dade_tensor * P;
    const dade_tensor * L;
    const dade_tensor * sel;
    // Both kinds of head fill the same roles: P is the tensor the chosen values are gathered from,
    // L the input of the first node, `sel` what is sorted. R, S, V and G are the graph indices of
    // RESHAPE, ARGSORT, VIEW and GET_ROWS.
    int                 R, S, V, G;
    if (first->op == DADE_OP_UNARY) {
        const enum dade_unary_op u = dade_get_unary_op(first);
        const bool               sp = u == DADE_UNARY_OP_SOFTPLUS;
        if (!sp && u != DADE_UNARY_OP_SIGMOID) {
            return false;
        }
        // The operator is UNARY for both functions, so the entry must be matched to the right one:
        // SOFTPLUS belongs to the form with a SQRT, SIGMOID to the form without.
        const bool pattern_sp = fusion->ops[1] == DADE_OP_SQRT;
        if (sp != pattern_sp) {
            return false;
        }
        // With SOFTPLUS at node 10, `base` is 11 (the SQRT), followed by R = 12, the addition at
        // 13, S = 14, V = 15 and G = 16. With SIGMOID at 10, `base` is 10 and each comes one
        // earlier.
        const int base = sp ? g0 + 1 : g0;
        P              = graph->nodes[base];
        if (sp && (P->op != DADE_OP_SQRT || P->src[0] != first)) {
            return false;
        }
        R                    = base + 1;
        const dade_tensor * A = graph->nodes[base + 2];
        S                    = base + 3;
        V                    = base + 4;
        G                    = base + 5;
        // One F32 value per column, the same for each row. It only affects the order: ARGSORT
        // reads the biased sum, while GET_ROWS takes its values from P.
        const dade_tensor * bias = A->src[1];
        if (A->op != DADE_OP_ADD || A->src[0] != P || !bias || bias->type != DADE_TYPE_F32 ||
            !dade_is_contiguous_inline(bias) || bias->ne[0] != P->ne[0] || bias->ne[1] != 1 || bias->ne[2] != 1 ||
            bias->ne[3] != 1 || A->type != DADE_TYPE_F32) {
            return false;
        }
        L   = first->src[0];
        sel = A;
    } else {
        // Only a plain soft-max passes: first parameter 1, second 0, and neither a second nor a
        // third source.
        if (fusion_op_param_f32(first, 0) != 1.0f || fusion_op_param_f32(first, 1) != 0.0f || first->src[1] || first->src[2]) {
            return false;
        }
        P   = first;
        L   = first->src[0];
        R   = g0 + 1;
        S   = g0 + 2;
        V   = g0 + 3;
        G   = g0 + 4;
        sel = P;
    }
    const dade_tensor * Vt = graph->nodes[V];
    if (!L || P->type != DADE_TYPE_F32 || q->type != DADE_TYPE_F32 || L->type != DADE_TYPE_F32 ||
        Vt->type != DADE_TYPE_I32) {
        return false;
    }
    const int64_t N = L->ne[0], T = L->ne[1], k = Vt->ne[0];
    // The view takes k of the N sorted indices and keeps the stride of whole rows. With N = 64 and
    // k = 8, a row has 8 indices and the next one starts 4 * 64 = 256 bytes on.
    if (!(k > 0 && k <= N && N <= 1024) || L->ne[2] != 1 || L->ne[3] != 1 || Vt->ne[1] != T || Vt->ne[2] != 1 ||
        Vt->ne[3] != 1 || !fusion_has_shape(q, 1, k, T, 1) || !dade_is_contiguous_inline(L) ||
        !dade_is_contiguous_inline(q) || Vt->nb[0] != 4 || Vt->nb[1] != size_t(4 * N)) {
        return false;
    }
    const dade_tensor * Rt = graph->nodes[R];
    const dade_tensor * St = graph->nodes[S];
    const dade_tensor * Gt = graph->nodes[G];
    // The pattern compared operators alone; this ties each node to the source it must read.
    if (Rt->src[0] != P || St->src[0] != sel || Vt->src[0] != St || Gt->src[0] != Rt || Gt->src[1] != Vt) {
        return false;
    }
    // The tail follows GET_ROWS directly: reshape, sum, clamp or scale, division, reshape. The
    // division must use the reshaped values and the sum taken from those same values.
    if (normalise) {
        const dade_tensor * R2 = fusion_graph_node(graph, G + 1);
        const dade_tensor * M  = fusion_graph_node(graph, G + 2);
        const dade_tensor * C  = fusion_graph_node(graph, G + 3);
        const dade_tensor * D  = fusion_graph_node(graph, G + 4);
        const dade_tensor * R3 = fusion_graph_node(graph, G + 5);
        if (!R2 || !M || !C || !D || !R3 || R2->src[0] != Gt || M->op != DADE_OP_SUM_ROWS || M->src[0] != R2 ||
            C->src[0] != M || (C->op == DADE_OP_SCALE && fusion_op_param_f32(C, 0) != 1.0f) || D->op != DADE_OP_DIV ||
            D->src[0] != R2 || D->src[1] != C || R3->src[0] != D) {
            return false;
        }
        if (scaled && q->src[0] != R3) {
            return false;
        }
    } else if (scaled && q->src[0] != Gt) {
        return false;
    }
    int run[k_fusion_run_max];  // gl - g0 + 1 is the pattern's length, at most 16
    for (int i = g0; i <= gl; ++i) {
        run[i - g0] = i;
    }
    // Two results may be read outside the run: the chosen indices and the final values.
    // `dade_can_fuse_subgraph_ext` is told of these two, so a reader of another node in the run
    // forbids the fusion.
    const int outputs[2] = { V, gl };
    if (!dade_can_fuse_subgraph_ext(graph, run, gl - g0 + 1, fusion->pattern.data(), outputs, 2)) {
        return false;
    }
    return mode != DADE_METAL_FUSION_MODE_ENCODE || (L->data && q->data && Vt->data);
}

bool dade_metal_fusion_check_moe_reduce(const dade_metal_fusion * fusion, const dade_tensor * const *,
                                        const dade_cgraph * graph, const int * nodes, int idx,
                                        dade_metal_fusion_mode mode) {
    // The pattern is a weighted sum over the second dimension: X times W, then one view per slice,
    // then additions that sum the slices. The positions are graph indices, since the views are not
    // in the encoder's list.
    const int g0 = nodes[idx];
    const int n  = int(fusion->pattern.size());
    if (g0 < 0 || g0 + n > graph->n_nodes) {
        return false;
    }
    const dade_tensor * mul = graph->nodes[g0];
    if (mul->op != DADE_OP_MUL || mul->type != DADE_TYPE_F32 || n % 2 != 0 || n < 4 || n > 16) {
        return false;
    }
    // With n = 6 the run is one product, three views and two additions, so k is 3.
    const int k = n / 2;
    int       views = 0;
    while (g0 + 1 + views < graph->n_nodes && graph->nodes[g0 + 1 + views]->op == DADE_OP_VIEW) {
        ++views;
    }
    if (views != k || !fusion_matches_pattern(graph, g0, fusion->pattern)) {
        return false;
    }
    const dade_tensor * X = mul->src[0];
    const dade_tensor * W = mul->src[1];
    const dade_tensor * Y = graph->nodes[g0 + n - 1];
    if (!X || !W || X->type != DADE_TYPE_F32 || W->type != DADE_TYPE_F32 || Y->type != DADE_TYPE_F32) {
        return false;
    }
    const int64_t E = X->ne[0], T = X->ne[2];
    // Shapes: X is {E, k, T, 1}, W has one weight per slice as {1, k, T, 1}, and Y drops the
    // summed dimension to {E, T, 1, 1}.
    if (E <= 0 || X->ne[1] != k || X->ne[3] != 1 || !fusion_has_shape(W, 1, k, T, 1) ||
        !fusion_has_shape(Y, E, T, 1, 1) || !dade_is_contiguous_inline(X) || !dade_is_contiguous_inline(W) ||
        !dade_is_contiguous_inline(Y)) {
        return false;
    }
    // View l must be exactly slice l of the product: it starts l * nb[1] bytes in and steps from
    // one column to the next by nb[2].
    for (int l = 0; l < k; ++l) {
        const dade_tensor * v = graph->nodes[g0 + 1 + l];
        if (v->view_src != mul || v->src[0] != mul || v->view_offs != size_t(l) * mul->nb[1] || v->ne[0] != E ||
            v->ne[1] != T || v->nb[1] != mul->nb[2]) {
            return false;
        }
    }
    // The additions must run from left to right in the order of the views: for k = 3, the first is
    // v0 + v1 and the second adds v2 to it.
    const dade_tensor * prev = nullptr;
    for (int a = 0; a < k - 1; ++a) {
        const dade_tensor * add = graph->nodes[g0 + 1 + k + a];
        const dade_tensor * lhs = a == 0 ? graph->nodes[g0 + 1] : prev;
        const dade_tensor * rhs = graph->nodes[g0 + 1 + a + 1];
        if (add->src[0] != lhs || add->src[1] != rhs) {
            return false;
        }
        prev = add;
    }
    int run[k_fusion_run_max];  // n is at most 16
    for (int i = 0; i < n; ++i) {
        run[i] = g0 + i;
    }
    const int out = g0 + n - 1;
    if (!dade_can_fuse_subgraph_ext(graph, run, n, fusion->pattern.data(), &out, 1)) {
        return false;
    }
    // Ties the graph run to the encoder's list: without the views it has k nodes, and the k-th of
    // them must be the final addition.
    if (int(fusion->ops.size()) != X->ne[1] || nodes[idx + k - 1] != g0 + n - 1) {
        return false;
    }
    // Here an output at the very address of an input is refused too, although the general output
    // test lets that pass: Y has another layout than X, so writing it in place would destroy
    // slices still to be read.
    if (mode == DADE_METAL_FUSION_MODE_ENCODE) {
        if (!X->data || !W->data || !Y->data || dade_metal_fusion_overlap(Y, X) || dade_metal_fusion_overlap(Y, W)) {
            return false;
        }
    }
    return true;
}

bool dade_metal_fusion_check_ssm_conv_silu(const dade_metal_fusion *, const dade_tensor * const * t,
                                           const dade_cgraph *, const int *, int, dade_metal_fusion_mode) {
    // Of the unary functions only SILU passes, and it must read the convolution directly.
    const dade_tensor * u = t[1];
    if (t[0]->op != DADE_OP_SSM_CONV || u->op != DADE_OP_UNARY || u->src[0] != t[0] || u->src[1] ||
        dade_get_unary_op(u) != DADE_UNARY_OP_SILU || t[0]->type != DADE_TYPE_F32 || u->type != DADE_TYPE_F32) {
        return false;
    }
    return dade_is_contiguous_rows_inline(u);
}

bool dade_metal_fusion_check_mul_mat_add(const dade_metal_fusion *, const dade_tensor * const * t,
                                         const dade_cgraph *, const int *, int, dade_metal_fusion_mode mode) {
    const dade_tensor * mm  = t[0];
    const dade_tensor * add = t[1];
    // Exactly one source must be the product: this refuses both an addition that does not read it
    // and one that adds the product to itself.
    if ((add->src[0] == mm) == (add->src[1] == mm)) {
        return false;
    }
    const dade_tensor * b = add->src[0] == mm ? add->src[1] : add->src[0];
    if (!b || b->type != DADE_TYPE_F32 || add->type != DADE_TYPE_F32) {
        return false;
    }
    // a model weight is never read as the addend of a fused product
    dade_backend_buffer_t buf = fusion_buffer_of(b);
    if (buf && dade_backend_buffer_get_usage(buf) == DADE_BACKEND_BUFFER_USAGE_WEIGHTS) {
        return false;
    }
    if (!dade_metal_op_mul_mat_may_use_mma(mm)) {
        return false;
    }
    // When only the structure is asked for, shapes and memory are not looked at, so a pair
    // accepted here may still be refused when it is encoded.
    if (mode == DADE_METAL_FUSION_MODE_STRUCTURE) {
        return true;
    }
    // all of these must hold: the product path's own test, the dearest, last
    if (!fusion_same_shape(b, mm) || !dade_is_contiguous_inline(b) || !dade_is_contiguous_inline(mm) ||
        !dade_is_contiguous_inline(add)) {
        return false;
    }
    // The fused kernel writes the sum while it still reads the product's operands, so these may
    // not share memory with it.
    if (dade_metal_fusion_overlap(add, mm->src[0]) || dade_metal_fusion_overlap(add, mm->src[1])) {
        return false;
    }
    // Writing the sum exactly over the addend is accepted; a shifted overlap is not.
    if (add->data != b->data && dade_metal_fusion_overlap(add, b)) {
        return false;
    }
    return dade_metal_op_mul_mat_use_mma(mm);
}

// -- matching --

namespace {

// Whether a run whose operators match entry f (e of them) passes the
// entry's conditions. They must all hold, so their order cannot change the
// answer; the cheap ones come first. (Kept inside each lookup: the call
// with its seven arguments cost more than the tests of most runs.)
[[gnu::always_inline]] inline bool fusion_run_passes(const dade_metal_fusion & f, int e, const dade_tensor * const * t,
                                                     const dade_cgraph * graph, const int * nodes, int idx,
                                                     dade_metal_fusion_mode mode) {
    // Entries without their own topology get the general tests: a chain, equal shapes, and no
    // reader outside the run except of the last node. The others do all of this in their check.
    if (!f.own_topology) {
        // a chain of nodes to be computed (the flag is the graph's fusion
        // test's first, tested here with the chain's)
        if ((t[0]->flags & DADE_TENSOR_FLAG_COMPUTE) == 0) {
            return false;
        }
        for (int i = 1; i < e; ++i) {
            // The link may come through either source, because a sum or product can name its
            // operands in either order. Checks that care which one it is test it again.
            if ((t[i]->src[0] != t[i - 1] && t[i]->src[1] != t[i - 1]) || !fusion_same_shape(t[i], t[i - 1]) ||
                (t[i]->flags & DADE_TENSOR_FLAG_COMPUTE) == 0) {
                return false;
            }
        }
        // these entries' checks read only the run's nodes and their sources,
        // which is cheaper than the search of the graph's consumers
        if (f.check && !f.check(&f, t, graph, nodes, idx, mode)) {
            return false;
        }
        // the rest of the graph's fusion test, over the nodes already read
        // (their operators are the entry's): only the last node, the run's
        // one output (the index holds no entry of their kind with more), is
        // read outside the run, so the nodes before it are the ones tested
        const dade_tensor * out = t[e - 1];
        if (!dade_fuse_run_is_closed(
                graph, e, e - 1, [t](int i) { return t[i]; },
                [out](const dade_tensor * node) { return node == out; })) {
            return false;
        }
    } else if (f.check && !f.check(&f, t, graph, nodes, idx, mode)) {
        return false;
    }
    // The last node is an output of the run in all cases; `out_offsets` names further ones. Memory
    // is looked at only in this mode, because the structure can be asked for before tensors have a
    // place.
    if (mode == DADE_METAL_FUSION_MODE_ENCODE) {
        if (!fusion_output_clear_of_inputs(t[e - 1], t, e)) {
            return false;
        }
        for (int o : f.out_offsets) {
            if (!fusion_output_clear_of_inputs(t[o], t, e)) {
                return false;
            }
        }
    }
    return true;
}

// The fusion at position idx of a node list. reach(k) tells whether the
// list holds position idx + k (a caller may extend its list there); nodes
// are read only as long as some entry still matches them.
template <typename Reach>
const dade_metal_fusion * fusion_lookup(const dade_cgraph * graph, const int * nodes, int idx, Reach reach,
                                        dade_metal_fusion_mode mode, int * n_fuse) {
    *n_fuse = 1;
    // Filled only as far as the loop below reads. A matched entry's nodes have all been read by
    // then, so its check finds t[0] to t[e - 1] set.
    const dade_tensor * t[k_fusion_run_max];
    t[0]         = graph->nodes[nodes[idx]];
    const int gi = g_fusion_index.group_of[size_t(t[0]->op)];
    if (gi < 0) {
        return nullptr;
    }
    const fusion_group & g       = g_fusion_index.groups[gi];
    fusion_set           alive   = g.all;
    fusion_set           matched = 0;  // entries whose whole run matches
    // (every run has at least two nodes: none ends at the first)
    for (int k = 1; reach(k);) {
        t[k] = graph->nodes[nodes[idx + k]];
        // For ADD, ADD, MUL: the second ADD keeps all the chain entries, and the entry of two
        // nodes moves to `matched`. MUL then leaves none alive and the loop ends with that one
        // candidate.
        alive &= g.at(k, t[k]->op);
        ++k;
        // k has just been raised and is now the number of nodes read, which is how `ends_at` is
        // indexed. A complete entry leaves `alive` so that it is not compared with a further node.
        matched |= alive & g.ends_at[k];
        alive &= ~g.ends_at[k];
        if (!alive) {
            break;
        }
    }
    while (matched) {
        // The lowest bit is the longest run still untried; if its conditions fail, the next
        // shorter or later entry gets its turn.
        const int b = std::countr_zero(matched);
        matched &= matched - 1;
        if (fusion_run_passes(*g.f[b], g.len[b], t, graph, nodes, idx, mode)) {
            *n_fuse = g.len[b];
            return g.f[b];
        }
    }
    return nullptr;
}

}  // namespace

// Without a fusion the result is null and `*n_fuse` is 1, so a caller can step on by `*n_fuse` in
// either case.
const dade_metal_fusion * dade_metal_fusion_next(const dade_cgraph * graph, const int * nodes, int n_nodes, int idx,
                                                 dade_metal_fusion_mode mode, int * n_fuse) {
    return fusion_lookup(
        graph, nodes, idx, [&](int k) { return idx + k < n_nodes; }, mode, n_fuse);
}

// Tells how many graph nodes from `first` on could be covered by fusions that follow one another
// directly, views between them included. The answer lies between 1 and 16.
int dade_metal_fusion_max(const dade_cgraph * graph, int first) {
    if (first < 0 || first >= graph->n_nodes || dade_metal_no_gpu_work(graph->nodes[first]->op)) {
        return 1;
    }
    // the next (at most 16) nodes that do GPU work, found only as far as the
    // lookups read: they ask for a position already listed or the next one
    int                         list[16];
    int                         n_list  = 1;
    int                         scan    = first + 1;
    const int                   n_nodes = graph->n_nodes;
    const dade_tensor * const * nodes   = graph->nodes;
    // Extends the list by one node when the next position is asked for, and passes over nodes
    // without GPU work. `scan` keeps its place between calls, so the graph is walked once.
    auto                        reach   = [&](int pos) {
        if (pos < n_list) {
            return true;
        }
        if (n_list == 16) {
            return false;
        }
        while (scan < n_nodes) {
            const int i = scan++;
            if (!dade_metal_no_gpu_work(nodes[i]->op)) {
                list[n_list++] = i;
                return true;
            }
        }
        return false;
    };
    list[0]   = first;
    int p     = 0;
    int total = 0;
    while (reach(p)) {
        int                       n = 1;
        const dade_metal_fusion * f = fusion_lookup(
            graph, list, p, [&](int k) { return reach(p + k); }, DADE_METAL_FUSION_MODE_STRUCTURE, &n);
        // `total` counts GPU nodes. A fusion that would take it past 16 is left out, and the span
        // ends with the one before it.
        if (!f || total + n >= 17) {
            break;
        }
        total += n;
        p += n;
        if (total == 16) {
            break;
        }
    }
    if (p == 0) {
        return 1;
    }
    // Converts back to graph positions: for MUL at 20, views at 21 and 22 and ADD at 23, the list
    // is 20, 23, both are consumed, and the answer is 23 - 20 + 1 = 4.
    const int g = list[p - 1];
    return std::min(g - first + 1, 16);
}

// For each run of nodes whose operators match a pattern, reports the run's outside sources
// together with its last node, so that an allocator can keep them until the fused run has
// finished. The entries' checks are not called, so runs that will not be fused in the end are
// reported as well.
void dade_metal_fusion_add_alloc_deps(void * user_data, void (*add_alloc_dep)(void *, dade_tensor *, dade_tensor *),
                                      const dade_cgraph * graph) {
    int i = 0;
    while (i < graph->n_nodes) {
        const dade_metal_fusion * best = nullptr;
        for (const dade_metal_fusion & f : dade_metal_fusions()) {
            // The strict comparison takes the longest pattern and, among equals, the first in the
            // table, as the lookup does.
            if ((!best || f.pattern.size() > best->pattern.size()) && fusion_matches_pattern(graph, i, f.pattern)) {
                best = &f;
            }
        }
        if (!best) {
            ++i;
            continue;
        }
        const int                   m    = int(best->pattern.size());
        dade_tensor *               last = graph->nodes[i + m - 1];
        std::set<const dade_tensor *> seen;
        for (int k = 0; k < m; ++k) {
            dade_tensor * node = graph->nodes[i + k];
            for (int j = 0; j < DADE_MAX_SRC; ++j) {
                dade_tensor * s = node->src[j];
                // Each source is reported once per run. A node is put into `seen` after its own
                // sources, so later nodes that read it do not report it: it is made inside the
                // run.
                if (s && seen.insert(s).second) {
                    add_alloc_dep(user_data, s, last);
                }
            }
            seen.insert(node);
        }
        // Goes on behind the run, so the runs handled here do not overlap.
        i += m;
    }
}

// -- settings and statistics --

dade_metal_fusion_info * dade_metal_fusion_info_init(bool enabled, int debug) {
    auto * info    = new dade_metal_fusion_info();
    info->enabled  = enabled;
    info->debug    = debug;
    info->stats    = debug > 0;
    if (debug > 0) {
        dade_metal_fusion_info_labels_init(info);
    }
    return info;
}

void dade_metal_fusion_info_free(dade_metal_fusion_info * info) {
    delete info;
}

bool dade_metal_fusion_info_enabled(const dade_metal_fusion_info * info) {
    return info->enabled;
}

bool dade_metal_fusion_info_stats(const dade_metal_fusion_info * info) {
    return info->stats;
}

int dade_metal_fusion_info_debug(const dade_metal_fusion_info * info) {
    return info->debug;
}

void dade_metal_fusion_info_set_enabled(dade_metal_fusion_info * info, bool enabled) {
    info->enabled = enabled;
}

// Repeated calls do nothing, so counts already gathered survive. Labels and counts are laid out in
// the table's order, which lets one index serve for all three.
void dade_metal_fusion_info_labels_init(dade_metal_fusion_info * info) {
    if (info->labels_ready) {
        return;
    }
    for (const dade_metal_fusion & f : dade_metal_fusions()) {
        std::string label;
        for (enum dade_op op : f.ops) {
            // Built from the GPU operators alone: a product, its views and an addition are
            // labelled with two names joined by "+".
            label += (label.empty() ? "" : "+") + std::string(dade_op_name(op));
        }
        info->labels.push_back(label);
    }
    info->counts.assign(info->labels.size(), 0);
    info->labels_ready = true;
}

// Zero until the labels have been prepared.
int dade_metal_fusion_info_n_fusions(const dade_metal_fusion_info * info) {
    return int(info->labels.size());
}

// The text belongs to `finfo` and can be read until that is freed, as the labels are filled only
// once.
const char * dade_metal_fusion_info_label(const dade_metal_fusion_info * finfo, int idx) {
    DADE_ASSERT(idx >= 0 && idx < (int) finfo->labels.size());
    return finfo->labels[size_t(idx)].c_str();
}

uint64_t dade_metal_fusion_info_count(const dade_metal_fusion_info * finfo, int idx) {
    DADE_ASSERT(idx >= 0 && idx < (int) finfo->counts.size());
    return finfo->counts[size_t(idx)];
}

// A null fusion is accepted, so the caller may pass a lookup's result as it is. Nothing is counted
// while statistics are off or the labels are not ready.
void dade_metal_fusion_info_count_fusion(dade_metal_fusion_info * info, const dade_metal_fusion * fusion) {
    if (!fusion || !info->stats || !info->labels_ready) {
        return;
    }
    const auto & table = dade_metal_fusions();
    // `fusion` must point into the table itself, not to a copy: its index is its distance from the
    // table's start.
    const size_t index = size_t(fusion - table.data());
    if (index < info->counts.size()) {
        ++info->counts[index];
    }
}

// Switches counting on whatever the debug level, and keeps counts that are already there;
// `dade_metal_fusion_info_stats_reset` sets them to zero.
void dade_metal_fusion_info_stats_init(dade_metal_fusion_info * info) {
    info->stats = true;
    dade_metal_fusion_info_labels_init(info);
}

void dade_metal_fusion_info_stats_reset(dade_metal_fusion_info * info) {
    std::fill(info->counts.begin(), info->counts.end(), 0);
}

// With `labels` null it returns the number of entries, so a caller can size its arrays. Otherwise
// it fills at most n places and returns how many; `counts` may be null if only the labels are
// wanted.
int dade_metal_fusion_info_stats_get(const dade_metal_fusion_info * info, const char ** labels,
                                     unsigned long long * counts, int n) {
    const int total = int(info->labels.size());
    if (!labels) {
        return total;
    }
    const int m = std::min(total, n);
    for (int i = 0; i < m; ++i) {
        labels[i] = info->labels[size_t(i)].c_str();
        if (counts) {
            counts[i] = info->counts[size_t(i)];
        }
    }
    return m;
}

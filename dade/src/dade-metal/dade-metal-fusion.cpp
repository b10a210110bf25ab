// The fusion table and its matching. A pattern is matched against the
// encoder's node list (which holds no view nodes); families whose check
// reads the whole pattern look at the graph's nodes, views included. In
// encode mode a fused run must also never write, through one of its
// outputs, memory it still has to read as an outside input.
#include "dade-metal-fusion.h"

#include "dade-backend.h"
#include "dade-impl.h"
#include "dade-metal-common.h"
#include "dade-metal-ops.h"
#include "dade-ops-basic.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace {

const dade_tensor * fusion_base_of(const dade_tensor * t) {
    return t->view_src ? t->view_src : t;
}

// The memory a tensor's bytes lie in: its base's backend buffer.
dade_backend_buffer_t fusion_buffer_of(const dade_tensor * t) {
    return fusion_base_of(t)->buffer;
}

size_t fusion_alloc_size_of(const dade_tensor * t) {
    dade_backend_buffer_t buf = fusion_buffer_of(t);
    return buf ? dade_backend_buft_get_alloc_size(dade_backend_buffer_get_type(buf), t) : dade_nbytes(t);
}

bool fusion_is_view_ancestor(const dade_tensor * ancestor, const dade_tensor * t) {
    for (const dade_tensor * v = t->view_src; v; v = v->view_src) {
        if (v == ancestor) {
            return true;
        }
    }
    return false;
}

const dade_tensor * fusion_other_source(const dade_tensor * node, const dade_tensor * prev) {
    return node->src[0] == prev ? node->src[1] : node->src[0];
}

bool fusion_same_layout(const dade_tensor * a, const dade_tensor * b) {
    if (!a || !b || a->type != b->type) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

bool fusion_has_shape(const dade_tensor * t, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    return t->ne[0] == n0 && t->ne[1] == n1 && t->ne[2] == n2 && t->ne[3] == n3;
}

float fusion_op_param_f32(const dade_tensor * t, int i) {
    return dade_get_op_params_f32(t, uint32_t(i));
}

// An output of a run against every outside input the run reads.
bool fusion_output_clear_of_inputs(const dade_tensor * out, const dade_tensor * const * t, int e) {
    for (int i = 0; i < e; ++i) {
        for (int j = 0; j < DADE_MAX_SRC; ++j) {
            const dade_tensor * s = t[i]->src[j];
            if (!s || s->op == DADE_OP_NONE) {
                continue;
            }
            if (s->data == out->data || s == out || fusion_is_view_ancestor(out, s) || fusion_is_view_ancestor(s, out)) {
                continue;
            }
            if (!fusion_buffer_of(s) || fusion_buffer_of(s) != fusion_buffer_of(out) || !s->data || !out->data) {
                continue;
            }
            const uintptr_t s0 = uintptr_t(s->data), s1 = s0 + fusion_alloc_size_of(s);
            const uintptr_t o0 = uintptr_t(out->data), o1 = o0 + fusion_alloc_size_of(out);
            if (!(s0 < o1 && o0 < s1)) {
                continue;
            }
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
    for (int n = 2; n <= 7; ++n) {
        t.push_back(fusion_entry(DADE_METAL_FUSION_ID_ADD_CHAIN, V(size_t(n), DADE_OP_ADD), {}, false,
                         dade_metal_fusion_check_add_chain));
    }
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_SNAKE, { DADE_OP_MUL, DADE_OP_SIN, DADE_OP_SQR, DADE_OP_MUL, DADE_OP_ADD }, {},
                     false, dade_metal_fusion_check_snake));
    t.push_back(fusion_entry(DADE_METAL_FUSION_ID_GDN_CACHE, { DADE_OP_GATED_DELTA_NET, DADE_OP_CPY }, {}, true,
                     dade_metal_fusion_check_gdn_cache));

    const V norm_tail  = { DADE_OP_RESHAPE, DADE_OP_SUM_ROWS, DADE_OP_CLAMP, DADE_OP_DIV, DADE_OP_RESHAPE };
    const V bias_tail  = { DADE_OP_RESHAPE, DADE_OP_SUM_ROWS, DADE_OP_SCALE, DADE_OP_DIV, DADE_OP_RESHAPE };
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
    topk_rows({ DADE_OP_SOFT_MAX, DADE_OP_RESHAPE, DADE_OP_ARGSORT, DADE_OP_VIEW, DADE_OP_GET_ROWS }, 1);
    topk_rows({ DADE_OP_UNARY, DADE_OP_SQRT, DADE_OP_RESHAPE, DADE_OP_ADD, DADE_OP_ARGSORT, DADE_OP_VIEW,
                DADE_OP_GET_ROWS },
              3);
    topk_rows({ DADE_OP_UNARY, DADE_OP_RESHAPE, DADE_OP_ADD, DADE_OP_ARGSORT, DADE_OP_VIEW, DADE_OP_GET_ROWS }, 2);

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

const std::vector<dade_metal_fusion> & dade_metal_fusions() {
    static const std::vector<dade_metal_fusion> table = fusion_build_table();
    return table;
}

namespace {

// The entries whose run starts with each operator, longest run first and
// in the table's order among runs of one length: a lookup reads only those
// that can match, and the first that passes is the one the table's rule
// picks (the longest, the earliest of equal length). Each keeps its
// operators beside it, so a lookup compares them without leaving the list.
struct fusion_candidate {
    static constexpr int      k_max = 16;  // the longest run
    const dade_metal_fusion * f;
    int                       n;
    enum dade_op              ops[k_max];
};

struct fusion_first_op_index {
    std::vector<std::vector<fusion_candidate>> by_first_op;

    fusion_first_op_index() : by_first_op(size_t(DADE_OP_COUNT)) {
        for (const dade_metal_fusion & f : dade_metal_fusions()) {
            DADE_ASSERT(f.ops.size() <= size_t(fusion_candidate::k_max));
            fusion_candidate c{&f, int(f.ops.size()), {}};
            std::copy(f.ops.begin(), f.ops.end(), c.ops);
            by_first_op[size_t(f.ops[0])].push_back(c);
        }
        for (auto & list : by_first_op) {
            std::stable_sort(list.begin(), list.end(),
                             [](const fusion_candidate & a, const fusion_candidate & b) { return a.n > b.n; });
        }
    }
};

const std::vector<fusion_candidate> & fusions_starting_with(enum dade_op op) {
    static const fusion_first_op_index index;
    return index.by_first_op[size_t(op)];
}

}  // namespace

dade_metal_fusion_id dade_metal_fusion_get_id(const dade_metal_fusion * fusion) {
    return fusion->id;
}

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
    DADE_ASSERT(fusion->ops.size() >= 2);
    const int e = int(fusion->ops.size());
    if (fusion->id == DADE_METAL_FUSION_ID_NORM_SCALE) {
        DADE_ASSERT(fusion->ops.size() == 2);
        const dade_tensor * s = t[1];
        if (s->op != DADE_OP_SCALE || s->src[0] != t[0] || s->src[1] || fusion_op_param_f32(s, 1) != 0.0f) {
            return false;
        }
        return s->type == DADE_TYPE_F32;
    }
    for (int i = 1; i < e; ++i) {
        const dade_tensor * b = fusion_other_source(t[i], t[i - 1]);
        if (!b || b->ne[0] != t[0]->ne[0] || !dade_is_contiguous_rows(b) || t[i]->type != DADE_TYPE_F32) {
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
        if (t[i]->src[0] != t[i - 1] || !fusion_same_layout(t[i]->src[1], t[i - 1]->src[1])) {
            return false;
        }
    }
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
    const dade_tensor * x = dade_are_same_shape(t[0]->src[0], t[0]) ? t[0]->src[0] : t[0]->src[1];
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
    if (a->type != DADE_TYPE_F32 || b->type != DADE_TYPE_F32 || !dade_are_same_shape(a, b) || a->ne[0] != 1 ||
        a->ne[1] != x->ne[1]) {
        return false;
    }
    for (const dade_tensor * u : { x, t[4], a, b }) {
        if (u->ne[2] != 1 || u->ne[3] != 1 || !dade_is_contiguous(u)) {
            return false;
        }
    }
    return y == x;
}

bool dade_metal_fusion_check_gdn_cache(const dade_metal_fusion *, const dade_tensor * const * t, const dade_cgraph *,
                                       const int *, int, dade_metal_fusion_mode mode) {
    const dade_tensor * g = t[0];
    const dade_tensor * c = t[1];
    if (g->type != DADE_TYPE_F32 || (g->flags & DADE_TENSOR_FLAG_OUTPUT) || (c->flags & DADE_TENSOR_FLAG_OUTPUT) ||
        c->op != DADE_OP_CPY) {
        return false;
    }
    const dade_tensor * s = g->src[2];
    if (!s) {
        return false;
    }
    const int64_t k     = dade_get_op_params_i32(g, 0);
    const size_t  bytes = dade_row_size(DADE_TYPE_F32, s->ne[0] * s->ne[1] * s->ne[2] * s->ne[3]);
    const dade_tensor * v = c->src[0];
    const dade_tensor * d = c->src[1];
    if (!v || !d || v->op != DADE_OP_VIEW || v->view_src != g || v->view_offs != bytes || !dade_is_contiguous(v)) {
        return false;
    }
    if (d->type != DADE_TYPE_F32 || !fusion_has_shape(d, s->ne[0] * s->ne[0] * s->ne[1], s->ne[3], std::min(s->ne[2], k), 1) ||
        d->nb[0] != 4 || d->nb[1] != dade_row_size(DADE_TYPE_F32, s->ne[0] * s->ne[0] * s->ne[1])) {
        return false;
    }
    return mode != DADE_METAL_FUSION_MODE_ENCODE || d->data != nullptr;
}

bool dade_metal_fusion_check_topk_moe(const dade_metal_fusion * fusion, const dade_tensor * const *,
                                      const dade_cgraph * graph, const int * nodes, int idx,
                                      dade_metal_fusion_mode mode) {
    DADE_ASSERT(fusion->ops.size() >= 3);
    const int  e         = int(fusion->ops.size());
    const bool normalise = std::find(fusion->ops.begin(), fusion->ops.end(), DADE_OP_SUM_ROWS) != fusion->ops.end();
    const bool scaled    = fusion->ops.back() == DADE_OP_SCALE;
    const int  g0        = nodes[idx];
    int        gl        = nodes[idx + e - 1];
    if (normalise && !scaled) {
        const dade_tensor * r = fusion_graph_node(graph, gl + 1);
        if (!r || r->op != DADE_OP_RESHAPE || r->src[0] != fusion_graph_node(graph, gl)) {
            return false;
        }
        gl = gl + 1;
    }
    if (gl - g0 + 1 != int(fusion->pattern.size()) || !fusion_matches_pattern(graph, g0, fusion->pattern)) {
        return false;
    }
    const dade_tensor * q     = graph->nodes[gl];
    const dade_tensor * first = graph->nodes[g0];
    const dade_tensor * P;
    const dade_tensor * L;
    const dade_tensor * sel;
    int                 R, S, V, G;
    if (first->op == DADE_OP_UNARY) {
        const enum dade_unary_op u = dade_get_unary_op(first);
        const bool               sp = u == DADE_UNARY_OP_SOFTPLUS;
        if (!sp && u != DADE_UNARY_OP_SIGMOID) {
            return false;
        }
        const bool pattern_sp = fusion->ops[1] == DADE_OP_SQRT;
        if (sp != pattern_sp) {
            return false;
        }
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
        const dade_tensor * bias = A->src[1];
        if (A->op != DADE_OP_ADD || A->src[0] != P || !bias || bias->type != DADE_TYPE_F32 ||
            !dade_is_contiguous(bias) || bias->ne[0] != P->ne[0] || bias->ne[1] != 1 || bias->ne[2] != 1 ||
            bias->ne[3] != 1 || A->type != DADE_TYPE_F32) {
            return false;
        }
        L   = first->src[0];
        sel = A;
    } else {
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
    if (!(k > 0 && k <= N && N <= 1024) || L->ne[2] != 1 || L->ne[3] != 1 || Vt->ne[1] != T || Vt->ne[2] != 1 ||
        Vt->ne[3] != 1 || !fusion_has_shape(q, 1, k, T, 1) || !dade_is_contiguous(L) || !dade_is_contiguous(q) ||
        Vt->nb[0] != 4 || Vt->nb[1] != size_t(4 * N)) {
        return false;
    }
    const dade_tensor * Rt = graph->nodes[R];
    const dade_tensor * St = graph->nodes[S];
    const dade_tensor * Gt = graph->nodes[G];
    if (Rt->src[0] != P || St->src[0] != sel || Vt->src[0] != St || Gt->src[0] != Rt || Gt->src[1] != Vt) {
        return false;
    }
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
    std::vector<int> run;
    for (int i = g0; i <= gl; ++i) {
        run.push_back(i);
    }
    const int outputs[2] = { V, gl };
    if (!dade_can_fuse_subgraph_ext(graph, run.data(), int(run.size()), fusion->pattern.data(), outputs, 2)) {
        return false;
    }
    return mode != DADE_METAL_FUSION_MODE_ENCODE || (L->data && q->data && Vt->data);
}

bool dade_metal_fusion_check_moe_reduce(const dade_metal_fusion * fusion, const dade_tensor * const *,
                                        const dade_cgraph * graph, const int * nodes, int idx,
                                        dade_metal_fusion_mode mode) {
    const int g0 = nodes[idx];
    const int n  = int(fusion->pattern.size());
    if (g0 < 0 || g0 + n > graph->n_nodes) {
        return false;
    }
    const dade_tensor * mul = graph->nodes[g0];
    if (mul->op != DADE_OP_MUL || mul->type != DADE_TYPE_F32 || n % 2 != 0 || n < 4 || n > 16) {
        return false;
    }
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
    if (E <= 0 || X->ne[1] != k || X->ne[3] != 1 || !fusion_has_shape(W, 1, k, T, 1) || !fusion_has_shape(Y, E, T, 1, 1) ||
        !dade_is_contiguous(X) || !dade_is_contiguous(W) || !dade_is_contiguous(Y)) {
        return false;
    }
    for (int l = 0; l < k; ++l) {
        const dade_tensor * v = graph->nodes[g0 + 1 + l];
        if (v->view_src != mul || v->src[0] != mul || v->view_offs != size_t(l) * mul->nb[1] || v->ne[0] != E ||
            v->ne[1] != T || v->nb[1] != mul->nb[2]) {
            return false;
        }
    }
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
    std::vector<int> run;
    for (int i = g0; i < g0 + n; ++i) {
        run.push_back(i);
    }
    const int out = g0 + n - 1;
    if (!dade_can_fuse_subgraph_ext(graph, run.data(), n, fusion->pattern.data(), &out, 1)) {
        return false;
    }
    if (int(fusion->ops.size()) != X->ne[1] || nodes[idx + k - 1] != g0 + n - 1) {
        return false;
    }
    if (mode == DADE_METAL_FUSION_MODE_ENCODE) {
        if (!X->data || !W->data || !Y->data || dade_metal_fusion_overlap(Y, X) || dade_metal_fusion_overlap(Y, W)) {
            return false;
        }
    }
    return true;
}

bool dade_metal_fusion_check_ssm_conv_silu(const dade_metal_fusion *, const dade_tensor * const * t,
                                           const dade_cgraph *, const int *, int, dade_metal_fusion_mode) {
    const dade_tensor * u = t[1];
    if (t[0]->op != DADE_OP_SSM_CONV || u->op != DADE_OP_UNARY || u->src[0] != t[0] || u->src[1] ||
        dade_get_unary_op(u) != DADE_UNARY_OP_SILU || t[0]->type != DADE_TYPE_F32 || u->type != DADE_TYPE_F32) {
        return false;
    }
    return dade_is_contiguous_rows(u);
}

bool dade_metal_fusion_check_mul_mat_add(const dade_metal_fusion *, const dade_tensor * const * t,
                                         const dade_cgraph *, const int *, int, dade_metal_fusion_mode mode) {
    const dade_tensor * mm  = t[0];
    const dade_tensor * add = t[1];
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
    if (mode == DADE_METAL_FUSION_MODE_STRUCTURE) {
        return true;
    }
    if (!dade_are_same_shape(b, mm) || !dade_is_contiguous(b) || !dade_is_contiguous(mm) || !dade_is_contiguous(add) ||
        !dade_metal_op_mul_mat_use_mma(mm)) {
        return false;
    }
    if (dade_metal_fusion_overlap(add, mm->src[0]) || dade_metal_fusion_overlap(add, mm->src[1])) {
        return false;
    }
    return add->data == b->data || !dade_metal_fusion_overlap(add, b);
}

// -- matching --

const dade_metal_fusion * dade_metal_fusion_next(const dade_cgraph * graph, const int * nodes, int n_nodes, int idx,
                                                 dade_metal_fusion_mode mode, int * n_fuse) {
    const dade_metal_fusion * best = nullptr;
    int                       L    = 1;
    // the longest pattern holds 16 nodes: the run and its outputs fit on the stack
    const dade_tensor *                   t[fusion_candidate::k_max];
    enum dade_op                          ops[fusion_candidate::k_max];
    int                                   outputs[fusion_candidate::k_max + 1];
    const std::vector<fusion_candidate> & candidates = fusions_starting_with(graph->nodes[nodes[idx]]->op);
    if (candidates.empty()) {
        *n_fuse = 1;
        return nullptr;
    }
    // the nodes the longest candidate could cover, read once
    const int avail = std::min(candidates.front().n, n_nodes - idx);
    for (int i = 0; i < avail; ++i) {
        t[i]   = graph->nodes[nodes[idx + i]];
        ops[i] = t[i]->op;
    }
    for (const fusion_candidate & c : candidates) {
        const dade_metal_fusion & f = *c.f;
        const int                 e = c.n;
        if (best) {
            break;  // every entry left is no longer than the one found
        }
        if (e <= L || e > avail || !std::equal(c.ops + 1, c.ops + e, ops + 1)) {
            continue;
        }
        bool ok = true;
        if (!f.own_topology) {
            for (int i = 1; i < e && ok; ++i) {
                ok = (t[i]->src[0] == t[i - 1] || t[i]->src[1] == t[i - 1]) && dade_are_same_shape(t[i], t[i - 1]);
            }
            if (!ok) {
                continue;
            }
            int n_out        = 0;
            outputs[n_out++] = nodes[idx + e - 1];
            for (int o : f.out_offsets) {
                DADE_ASSERT(o >= 0 && o < e);
                outputs[n_out++] = nodes[idx + o];
            }
            if (!dade_can_fuse_subgraph_ext(graph, nodes + idx, e, f.ops.data(), outputs, n_out)) {
                continue;
            }
        }
        if (f.check && !f.check(&f, t, graph, nodes, idx, mode)) {
            continue;
        }
        if (mode == DADE_METAL_FUSION_MODE_ENCODE) {
            bool clear = fusion_output_clear_of_inputs(t[e - 1], t, e);
            for (int o : f.out_offsets) {
                clear = clear && fusion_output_clear_of_inputs(t[o], t, e);
            }
            if (!clear) {
                continue;
            }
        }
        best = &f;
        L    = e;
    }
    *n_fuse = L;
    return best;
}

int dade_metal_fusion_max(const dade_cgraph * graph, int first) {
    if (first < 0 || first >= graph->n_nodes || dade_metal_no_gpu_work(graph->nodes[first]->op)) {
        return 1;
    }
    // the next (at most 16) nodes that do GPU work, found only as far as the
    // candidates at each step can reach (a lookup reads no further)
    int  list[16];
    int  n_list = 0;
    int  scan   = first;
    auto fill   = [&](int want) {
        want = std::min(want, 16);
        for (; n_list < want && scan < graph->n_nodes; ++scan) {
            if (!dade_metal_no_gpu_work(graph->nodes[scan]->op)) {
                list[n_list++] = scan;
            }
        }
    };
    int p     = 0;
    int total = 0;
    for (;;) {
        fill(p + 1);
        if (p >= n_list) {
            break;
        }
        const std::vector<fusion_candidate> & candidates = fusions_starting_with(graph->nodes[list[p]]->op);
        if (candidates.empty()) {
            break;
        }
        fill(p + candidates.front().n);
        int                       n = 1;
        const dade_metal_fusion * f =
            dade_metal_fusion_next(graph, list, n_list, p, DADE_METAL_FUSION_MODE_STRUCTURE, &n);
        if (!f) {
            break;
        }
        if (total + n >= 17) {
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
    const int g = list[p - 1];
    return std::min(g - first + 1, 16);
}

void dade_metal_fusion_add_alloc_deps(void * user_data, void (*add_alloc_dep)(void *, dade_tensor *, dade_tensor *),
                                      const dade_cgraph * graph) {
    int i = 0;
    while (i < graph->n_nodes) {
        const dade_metal_fusion * best = nullptr;
        for (const dade_metal_fusion & f : dade_metal_fusions()) {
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
                if (s && seen.insert(s).second) {
                    add_alloc_dep(user_data, s, last);
                }
            }
            seen.insert(node);
        }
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

void dade_metal_fusion_info_labels_init(dade_metal_fusion_info * info) {
    if (info->labels_ready) {
        return;
    }
    for (const dade_metal_fusion & f : dade_metal_fusions()) {
        std::string label;
        for (enum dade_op op : f.ops) {
            label += (label.empty() ? "" : "+") + std::string(dade_op_name(op));
        }
        info->labels.push_back(label);
    }
    info->counts.assign(info->labels.size(), 0);
    info->labels_ready = true;
}

int dade_metal_fusion_info_n_fusions(const dade_metal_fusion_info * info) {
    return int(info->labels.size());
}

const char * dade_metal_fusion_info_label(const dade_metal_fusion_info * finfo, int idx) {
    DADE_ASSERT(idx >= 0 && idx < (int) finfo->labels.size());
    return finfo->labels[size_t(idx)].c_str();
}

uint64_t dade_metal_fusion_info_count(const dade_metal_fusion_info * finfo, int idx) {
    DADE_ASSERT(idx >= 0 && idx < (int) finfo->counts.size());
    return finfo->counts[size_t(idx)];
}

void dade_metal_fusion_info_count_fusion(dade_metal_fusion_info * info, const dade_metal_fusion * fusion) {
    if (!fusion || !info->stats || !info->labels_ready) {
        return;
    }
    const auto & table = dade_metal_fusions();
    const size_t index = size_t(fusion - table.data());
    if (index < info->counts.size()) {
        ++info->counts[index];
    }
}

void dade_metal_fusion_info_stats_init(dade_metal_fusion_info * info) {
    info->stats = true;
    dade_metal_fusion_info_labels_init(info);
}

void dade_metal_fusion_info_stats_reset(dade_metal_fusion_info * info) {
    std::fill(info->counts.begin(), info->counts.end(), 0);
}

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

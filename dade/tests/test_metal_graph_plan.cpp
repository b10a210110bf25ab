// The Metal graph planner: memory-range sets, the concurrent reordering,
// the encoding driver over its recording encoder, the fusion table and
// its family checks. The decisive test plans whole graphs, replays them on
// the CPU backend in the planned order, and holds every concurrent group
// to a brute-force overlap oracle written here.
#include "dade-metal/dade-metal-common.h"
#include "dade-metal/dade-metal-device.h"
#include "dade-metal/dade-metal-encode.h"
#include "dade-metal/dade-metal-fusion.h"

#include "dade-alloc.h"
#include "dade-backend-impl.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-impl.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "fake_metal_device.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

void quiet(enum dade_log_level, const char *, void *) {}

std::vector<std::string> & log_lines() {
    static std::vector<std::string> lines;
    return lines;
}

void capture(enum dade_log_level, const char * text, void *) {
    log_lines().push_back(text);
}

struct Ctx {
    dade_context * ctx;
    explicit Ctx(size_t mem = size_t(64) << 20) { ctx = dade_init({ mem, nullptr, true }); }
    ~Ctx() { dade_free(ctx); }
    operator dade_context *() const { return ctx; }
    dade_tensor * f32(int64_t n0, int64_t n1 = 1, int64_t n2 = 1) {
        return dade_new_tensor_3d(ctx, DADE_TYPE_F32, n0, n1, n2);
    }
};

dade_cgraph * graph_of(dade_context * ctx, std::initializer_list<dade_tensor *> outs, size_t size = 4096) {
    dade_cgraph * g = dade_new_graph_custom(ctx, size, false);
    for (dade_tensor * t : outs) {
        dade_build_forward_expand(g, t);
    }
    return g;
}

std::vector<dade_tensor *> nodes_of(dade_cgraph * g) {
    return std::vector<dade_tensor *>(g->nodes, g->nodes + g->n_nodes);
}

dade_metal_device * metal_device() {
    static dade_metal_device * dev = [] {
        dade_log_set(quiet, nullptr);
        fake_metal::install({});
        return dade_metal_device_get(0, 1);
    }();
    return dev;
}

// One CPU buffer with tensors placed at chosen byte offsets.
struct Placed {
    dade_backend_buffer_t buf;
    explicit Placed(size_t size) { buf = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), size); }
    ~Placed() { dade_backend_buffer_free(buf); }
    dade_tensor * at(dade_tensor * t, size_t offset) {
        char * base = static_cast<char *>(dade_backend_buffer_get_base(buf));
        EXPECT_EQ(dade_backend_tensor_alloc(buf, t, base + offset), DADE_STATUS_SUCCESS);
        return t;
    }
};

// -- memory ranges --

TEST(MetalMemRanges, OverlapRules) {
    Ctx    c;
    Placed p(1024);
    Placed q(1024);
    // [100, 200) of buffer p written
    dade_tensor * w = p.at(c.f32(25), 100);
    dade_tensor * wnode = c.f32(25);
    std::memcpy(wnode, w, sizeof(*w));
    dade_mem_ranges * set = dade_mem_ranges_init(0);
    dade_mem_ranges_add(set, w);  // no sources: one dst range

    struct Row {
        size_t  offset;
        bool    other_buffer;
        bool    conflict;
        const char * label;
    };
    const Row rows[] = {
        { 200, false, false, "[200, 300) starts where the write ends" },
        { 150, false, true, "[150, 250) overlaps" },
        { 0, false, true, "[0, 100) touches its start" },
        { 100, true, false, "another buffer" },
    };
    for (const Row & r : rows) {
        dade_tensor * src  = (r.other_buffer ? q : p).at(c.f32(25), r.offset);
        dade_tensor * node = q.at(c.f32(25), 600);
        node->op           = DADE_OP_SCALE;
        node->src[0]       = src;
        EXPECT_EQ(dade_mem_ranges_check(set, node), !r.conflict) << r.label;
    }

    // two reads of the same bytes never conflict; a write over a read does
    dade_mem_ranges_reset(set);
    dade_tensor * shared = p.at(c.f32(25), 300);
    dade_tensor * r1     = q.at(c.f32(25), 0);
    r1->op               = DADE_OP_SCALE;
    r1->src[0]           = shared;
    dade_mem_ranges_add(set, r1);
    dade_tensor * r2 = q.at(c.f32(25), 200);
    r2->op           = DADE_OP_SCALE;
    r2->src[0]       = shared;
    EXPECT_TRUE(dade_mem_ranges_check(set, r2));
    dade_tensor * over = p.at(c.f32(25), 300);
    over->op           = DADE_OP_SCALE;
    over->src[0]       = q.at(c.f32(25), 800);
    EXPECT_FALSE(dade_mem_ranges_check(set, over));

    // a view is checked with its base's whole range
    dade_mem_ranges_reset(set);
    dade_tensor * base = p.at(c.f32(100), 400);  // [400, 800)
    dade_mem_ranges_add(set, base);
    dade_tensor * view = dade_view_1d(c, base, 4, 0);  // the first 16 bytes
    view->data         = base->data;
    view->buffer       = base->buffer;
    dade_tensor * reader = q.at(c.f32(4), 0);
    reader->op           = DADE_OP_SCALE;
    reader->src[0]       = view;
    EXPECT_FALSE(dade_mem_ranges_check(set, reader));
    dade_mem_range vr = dade_mem_range_of(view, MEM_RANGE_TYPE_SRC);
    EXPECT_EQ(vr.end - vr.start, 400u);

    // tensors without a buffer are compared by identity
    dade_mem_ranges_reset(set);
    dade_tensor * a = c.f32(8);
    dade_tensor * b = c.f32(8);
    dade_mem_ranges_add(set, a);
    dade_tensor * ra = c.f32(8);
    ra->op           = DADE_OP_SCALE;
    ra->src[0]       = a;
    dade_tensor * rb = c.f32(8);
    rb->op           = DADE_OP_SCALE;
    rb->src[0]       = b;
    EXPECT_FALSE(dade_mem_ranges_check(set, ra));
    EXPECT_TRUE(dade_mem_ranges_check(set, rb));
    dade_mem_ranges_free(set);
}

// -- reordering --

TEST(MetalReorder, IndependentNodesJoinTheGroup) {
    Ctx           c;
    dade_tensor * x = c.f32(16, 4);
    dade_tensor * y = c.f32(16, 4);
    dade_tensor * A = dade_add(c, x, y);
    dade_tensor * B = dade_scale(c, A, 2.0f);
    dade_tensor * C = dade_mul(c, c.f32(16, 4), c.f32(16, 4));
    dade_cgraph * g = graph_of(c, { B, C });
    ASSERT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ A, B, C }));
    dade_graph_optimize(g);
    EXPECT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ A, C, B }));
}

TEST(MetalReorder, SoftMaxStopsTheLookAhead) {
    Ctx           c;
    dade_tensor * A = dade_add(c, c.f32(16, 4), c.f32(16, 4));
    dade_tensor * B = dade_scale(c, A, 2.0f);
    dade_tensor * S = dade_soft_max(c, c.f32(16, 4));
    dade_tensor * C = dade_mul(c, c.f32(16, 4), c.f32(16, 4));
    dade_cgraph * g = graph_of(c, { B, S, C });
    const auto    before = nodes_of(g);
    dade_graph_optimize(g);
    EXPECT_EQ(nodes_of(g), before);
}

TEST(MetalReorder, FusedUnitMovesWhole) {
    Ctx           c;
    dade_tensor * A = dade_add(c, c.f32(16, 4), c.f32(16, 4));
    dade_tensor * B = dade_scale(c, A, 2.0f);
    dade_tensor * N = dade_rms_norm(c, c.f32(16, 4), 1e-6f);
    dade_tensor * M = dade_mul(c, N, c.f32(16));
    dade_cgraph * g = graph_of(c, { B, M });
    ASSERT_EQ(dade_metal_fusion_max(g, 2), 2);
    dade_graph_optimize(g);
    EXPECT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ A, N, M, B }));
}

TEST(MetalReorder, EmptyAndSingleNodeGraphs) {
    Ctx           c;
    dade_cgraph * empty = dade_new_graph_custom(c, 16, false);
    dade_graph_optimize(empty);
    EXPECT_EQ(empty->n_nodes, 0);
    dade_tensor * A   = dade_add(c, c.f32(4), c.f32(4));
    dade_cgraph * one = graph_of(c, { A });
    dade_graph_optimize(one);
    EXPECT_EQ(nodes_of(one), (std::vector<dade_tensor *>{ A }));
}

// -- fusion table and checks --

int fusion_index(const dade_metal_fusion * f) {
    return f ? int(f - dade_metal_fusions().data()) : -1;
}

// The fusion at the first GPU node of the graph, over its node list.
struct Match {
    int index = -1;
    int n     = 0;
};

Match match_at(dade_cgraph * g, int graph_idx, dade_metal_fusion_mode mode) {
    std::vector<int> list;
    int              pos = -1;
    for (int i = 0; i < g->n_nodes; ++i) {
        const enum dade_op op = g->nodes[i]->op;
        if (op == DADE_OP_NONE || op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE ||
            op == DADE_OP_TRANSPOSE) {
            continue;
        }
        if (i == graph_idx) {
            pos = int(list.size());
        }
        list.push_back(i);
    }
    Match m;
    if (pos < 0) {
        return m;
    }
    const dade_metal_fusion * f = dade_metal_fusion_next(g, list.data(), int(list.size()), pos, mode, &m.n);
    m.index                     = fusion_index(f);
    return m;
}

TEST(MetalFusion, TableLabelsAndStatistics) {
    ASSERT_EQ(dade_metal_fusions().size(), 41u);
    dade_metal_fusion_info * info = dade_metal_fusion_info_init(true, 0);
    EXPECT_FALSE(dade_metal_fusion_info_stats(info));
    dade_metal_fusion_info_stats_init(info);
    EXPECT_EQ(dade_metal_fusion_info_stats_get(info, nullptr, nullptr, 0), 41);
    EXPECT_STREQ(dade_metal_fusion_info_label(info, 4), "RMS_NORM+MUL+ADD");
    EXPECT_STREQ(dade_metal_fusion_info_label(info, 14), "SOFT_MAX+ARGSORT+GET_ROWS");
    const char *       labels[5];
    unsigned long long counts[5];
    EXPECT_EQ(dade_metal_fusion_info_stats_get(info, labels, counts, 5), 5);
    EXPECT_STREQ(labels[0], "NORM+MUL");
    dade_metal_fusion_info_count_fusion(info, &dade_metal_fusions()[4]);
    EXPECT_EQ(dade_metal_fusion_info_count(info, 4), 1u);
    dade_metal_fusion_info_stats_reset(info);
    EXPECT_EQ(dade_metal_fusion_info_count(info, 4), 0u);
    dade_metal_fusion_info_free(info);

    dade_metal_fusion_info * dbg = dade_metal_fusion_info_init(true, 1);
    EXPECT_TRUE(dade_metal_fusion_info_stats(dbg));
    EXPECT_EQ(dade_metal_fusion_info_n_fusions(dbg), 41);
    dade_metal_fusion_info_free(dbg);
}

TEST(MetalFusion, NormChainsAndAddChains) {
    Ctx           c;
    dade_tensor * n = dade_rms_norm(c, c.f32(16, 4), 1e-6f);
    dade_tensor * m = dade_mul(c, n, c.f32(16));
    dade_tensor * a = dade_add(c, m, c.f32(16, 4));
    dade_cgraph * g = graph_of(c, { a });
    Match         r = match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE);
    EXPECT_EQ(r.index, 4);
    EXPECT_EQ(r.n, 3);
    EXPECT_EQ(dade_metal_fusion_get_id(&dade_metal_fusions()[size_t(r.index)]), DADE_METAL_FUSION_ID_NORM_MUL_ADD);

    Ctx           c2;
    dade_tensor * x = c2.f32(16, 4);
    for (int i = 0; i < 8; ++i) {
        x = dade_add(c2, x, c2.f32(16, 4));
    }
    dade_cgraph * g2 = graph_of(c2, { x });
    Match         r2 = match_at(g2, 0, DADE_METAL_FUSION_MODE_STRUCTURE);
    EXPECT_EQ(r2.index, 11);
    EXPECT_EQ(r2.n, 7);
    EXPECT_EQ(match_at(g2, 7, DADE_METAL_FUSION_MODE_STRUCTURE).index, -1);  // the eighth stands alone

    // the chain span: 16 at most, 1 at a view
    Ctx           c3;
    dade_tensor * y = c3.f32(16, 4);
    for (int i = 0; i < 40; ++i) {
        y = dade_add(c3, y, c3.f32(16, 4));
    }
    dade_tensor * v  = dade_view_1d(c3, y, 8, 0);
    dade_cgraph * g3 = graph_of(c3, { v });
    for (int i = 0; i < 40; ++i) {
        EXPECT_LE(dade_metal_fusion_max(g3, i), 16);
    }
    EXPECT_EQ(dade_metal_fusion_max(g3, 0), 16);  // chains of 7, 7 and 2
    EXPECT_EQ(dade_metal_fusion_max(g3, g3->n_nodes - 1), 1);
}

TEST(MetalFusion, NormScaleNeedsZeroBias) {
    for (float bias : { 0.0f, 0.25f }) {
        Ctx           c;
        dade_tensor * n = dade_rms_norm(c, c.f32(16, 4), 1e-6f);
        dade_tensor * s = dade_scale_bias(c, n, 0.5f, bias);
        dade_cgraph * g = graph_of(c, { s });
        EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, bias == 0.0f ? 5 : -1) << bias;
    }
}

// Soft-max routing over `experts` experts of `tokens` tokens, top `k`.
struct Routing {
    dade_tensor * logits, *P, *S, *V, *G, *out;
};

Routing softmax_routing(dade_context * ctx, int64_t experts, int64_t tokens, int64_t k, float scale, bool mask,
                        bool normalise, bool trailing_reshape) {
    Routing       r{};
    r.logits      = dade_new_tensor_2d(ctx, DADE_TYPE_F32, experts, tokens);
    dade_tensor * m = mask ? dade_new_tensor_2d(ctx, DADE_TYPE_F32, experts, tokens) : nullptr;
    r.P             = scale == 1.0f && !mask ? dade_soft_max(ctx, r.logits) : dade_soft_max_ext(ctx, r.logits, m, scale, 0.0f);
    dade_tensor * R = dade_reshape_3d(ctx, r.P, 1, experts, tokens);
    r.S             = dade_argsort(ctx, r.P, DADE_SORT_ORDER_DESC);
    r.V             = dade_view_2d(ctx, r.S, k, tokens, r.S->nb[1], 0);
    r.G             = dade_get_rows(ctx, R, r.V);
    r.out           = r.G;
    if (normalise) {
        dade_tensor * R2 = dade_reshape_2d(ctx, r.G, k, tokens);
        dade_tensor * M  = dade_sum_rows(ctx, R2);
        dade_tensor * C  = dade_clamp(ctx, M, 6.1e-5f, INFINITY);
        dade_tensor * D  = dade_div(ctx, R2, C);
        r.out            = trailing_reshape ? dade_reshape_3d(ctx, D, 1, k, tokens) : D;
    }
    return r;
}

TEST(MetalFusion, SoftMaxRoutingChecks) {
    struct Row {
        const char * label;
        int64_t      experts, k;
        float        scale;
        bool         mask, normalise, trailing;
        int          index;
    };
    const Row rows[] = {
        { "plain", 8, 2, 1.0f, false, false, false, 14 },
        { "normalised with its reshape", 8, 2, 1.0f, false, true, true, 16 },
        // without its reshape the normalising run is not fused; the plain
        // routing before it still is
        { "normalised without the reshape", 8, 2, 1.0f, false, true, false, 14 },
        { "scale 0.5", 8, 2, 0.5f, false, false, false, -1 },
        { "with a mask", 8, 2, 1.0f, true, false, false, -1 },
        { "1025 experts", 1025, 2, 1.0f, false, false, false, -1 },
        { "1024 experts", 1024, 2, 1.0f, false, false, false, 14 },
    };
    for (const Row & r : rows) {
        Ctx           c;
        Routing       rt = softmax_routing(c, r.experts, 4, r.k, r.scale, r.mask, r.normalise, r.trailing);
        dade_cgraph * g  = graph_of(c, { rt.out });
        int           g0 = -1;
        for (int i = 0; i < g->n_nodes; ++i) {
            if (g->nodes[i] == rt.P) {
                g0 = i;
            }
        }
        Match m = match_at(g, g0, DADE_METAL_FUSION_MODE_STRUCTURE);
        EXPECT_EQ(m.index, r.index) << r.label;
    }

    // k above the expert count (forced onto the shapes after building)
    Ctx     c;
    Routing rt = softmax_routing(c, 8, 4, 8, 1.0f, false, false, false);
    rt.V->ne[0] = 9;
    rt.G->ne[1] = 9;
    dade_cgraph * g = graph_of(c, { rt.out });
    EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, -1);
}

TEST(MetalFusion, SigmoidRoutingReadsTheBiasedScores) {
    for (bool biased : { true, false }) {
        Ctx           c;
        const int64_t N = 8, T = 4, k = 2;
        dade_tensor * L    = dade_new_tensor_2d(c, DADE_TYPE_F32, N, T);
        dade_tensor * P    = dade_sigmoid(c, L);
        dade_tensor * R    = dade_reshape_3d(c, P, 1, N, T);
        dade_tensor * A    = dade_add(c, P, dade_new_tensor_1d(c, DADE_TYPE_F32, N));
        dade_tensor * S    = dade_argsort(c, biased ? A : P, DADE_SORT_ORDER_DESC);
        dade_tensor * V    = dade_view_2d(c, S, k, T, S->nb[1], 0);
        dade_tensor * G    = dade_get_rows(c, R, V);
        // the pattern's node order: UNARY, RESHAPE, ADD, ARGSORT, VIEW, GET_ROWS
        // (the unbiased graph keeps its unread ADD at the place the pattern has it)
        dade_cgraph * g = dade_new_graph_custom(c, 64, false);
        if (!biased) {
            dade_build_forward_expand(g, A);
        }
        dade_build_forward_expand(g, G);
        dade_tensor * order[] = { P, R, A, S, V, G };
        ASSERT_EQ(g->n_nodes, 6);
        for (int i = 0; i < 6; ++i) {
            g->nodes[i] = order[i];
        }
        const int base = 0;
        EXPECT_EQ(match_at(g, base, DADE_METAL_FUSION_MODE_STRUCTURE).index, biased ? 26 : -1) << biased;
    }
}

TEST(MetalFusion, ExpertSumViewsAtTheirRows) {
    for (size_t step : { size_t(1), size_t(2) }) {
        Ctx           c;
        const int64_t E = 16, k = 3, T = 4;
        dade_tensor * X = dade_new_tensor_3d(c, DADE_TYPE_F32, E, k, T);
        dade_tensor * W = dade_new_tensor_3d(c, DADE_TYPE_F32, 1, k, T);
        dade_tensor * M = dade_mul(c, X, W);
        dade_tensor * v[3];
        for (int l = 0; l < 3; ++l) {
            const size_t offs = size_t(l) * (l == 1 ? step : 1) * M->nb[1];
            v[l]              = dade_view_2d(c, M, E, T, M->nb[2], l == 0 ? 0 : offs);
        }
        dade_tensor * a1 = dade_add(c, v[0], v[1]);
        dade_tensor * a2 = dade_add(c, a1, v[2]);
        dade_cgraph * g  = graph_of(c, { v[0], v[1], v[2], a2 });
        ASSERT_EQ(g->n_nodes, 6);
        EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, step == 1 ? 33 : -1) << step;
    }
}

TEST(MetalFusion, SnakeAlphaTypes) {
    for (enum dade_type alpha : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
        Ctx           c;
        dade_tensor * x  = dade_new_tensor_2d(c, DADE_TYPE_F32, 64, 8);
        dade_tensor * a  = dade_new_tensor_2d(c, DADE_TYPE_F32, 1, 8);
        dade_tensor * b  = dade_new_tensor_2d(c, DADE_TYPE_F32, 1, 8);
        dade_tensor * t0 = dade_mul(c, x, a);
        dade_tensor * t1 = dade_sin(c, t0);
        dade_tensor * t2 = dade_sqr(c, t1);
        dade_tensor * t3 = dade_mul(c, t2, b);
        dade_tensor * t4 = dade_add(c, x, t3);
        dade_cgraph * g  = graph_of(c, { t4 });
        // the activation in half precision, its alpha as given
        auto retype = [](dade_tensor * t, enum dade_type type) {
            t->type  = type;
            t->nb[0] = dade_type_size(type);
            for (int i = 1; i < 4; ++i) {
                t->nb[i] = t->nb[i - 1] * size_t(t->ne[i - 1]);
            }
        };
        for (dade_tensor * t : { x, t0, t1, t2, t3, t4 }) {
            retype(t, DADE_TYPE_F16);
        }
        retype(a, alpha);
        EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, alpha == DADE_TYPE_F32 ? 12 : -1);
    }
}

TEST(MetalFusion, AddendsInTwoBuffersAndProductsWithAnAddend) {
    // an addition chain whose addends lie in two buffers
    Ctx           c;
    Placed        p1(4096);
    Placed        p2(4096);
    dade_tensor * x  = p1.at(c.f32(16, 4), 0);
    dade_tensor * b0 = p1.at(c.f32(16, 4), 256);
    dade_tensor * b1 = p2.at(c.f32(16, 4), 0);
    dade_tensor * a0 = dade_add(c, x, b0);
    dade_tensor * a1 = dade_add(c, a0, b1);
    p1.at(a0, 512);
    p1.at(a1, 768);
    dade_cgraph * g = graph_of(c, { a1 });
    EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, 6);
    EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_ENCODE).index, -1);

    // a product plus an addend: not with a weight, not over its own input
    struct Row {
        const char * label;
        bool         weight_addend;
        int          result_at;  // 0: its own place, 1: over the input matrix, 2: over the addend
        int          structure, encode;
    };
    const Row rows[] = {
        { "own place", false, 0, 40, 40 },
        { "over the input matrix", false, 1, 40, -1 },
        { "in place of the addend", false, 2, 40, 40 },
        { "weight addend", true, 0, -1, -1 },
    };
    for (const Row & r : rows) {
        Ctx           cc;
        Placed        mem(1 << 16);
        Placed        weights(1 << 16);
        dade_tensor * w  = mem.at(dade_new_tensor_2d(cc, DADE_TYPE_F16, 64, 16), 0);
        dade_tensor * in = mem.at(cc.f32(64, 4), 4096);
        dade_tensor * mm = mem.at(dade_mul_mat(cc, w, in), 8192);
        dade_tensor * b  = (r.weight_addend ? weights : mem).at(cc.f32(16, 4), 12288);
        if (r.weight_addend) {
            dade_backend_buffer_set_usage(weights.buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        dade_tensor * add = dade_add(cc, mm, b);
        const size_t  at  = r.result_at == 1 ? 4096 : r.result_at == 2 ? 12288 : 16384;
        mem.at(add, at);
        dade_cgraph * gg = graph_of(cc, { add });
        EXPECT_EQ(match_at(gg, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, r.structure) << r.label;
        EXPECT_EQ(match_at(gg, 0, DADE_METAL_FUSION_MODE_ENCODE).index, r.encode) << r.label;
    }
}

TEST(MetalFusion, DisabledFusionStillSpansChains) {
    EnvVar        off("DADE_METAL_FUSION_DISABLE", "1");
    dade_log_set(quiet, nullptr);
    fake_metal::install({});
    dade_metal_device * dev = dade_metal_device_get(0, 1);
    EXPECT_FALSE(dade_metal_fusion_info_enabled(dev->fusion));

    Ctx           c;
    dade_tensor * n = dade_rms_norm(c, c.f32(16, 4), 1e-6f);
    dade_tensor * m = dade_mul(c, n, c.f32(16));
    dade_cgraph * g = graph_of(c, { m });
    dade_gallocr_t ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_EQ(dade_metal_fusion_max(g, 0), 2);
    dade_metal_encoder enc;
    dade_metal_op *    op = dade_metal_op_init(dev, &enc, g, dev->fusion, 0, g->n_nodes, true, false, 0);
    EXPECT_EQ(dade_metal_op_encode(op, 0), 1);
    dade_metal_op_free(op);
    dade_gallocr_free(ga);
}

// -- the encoding driver --

struct Encoded {
    dade_metal_encoder enc;
    int                calls = 0;
};

Encoded encode_all(dade_cgraph * g, bool use_capture = false, int debug = 0) {
    dade_metal_device * dev = metal_device();
    Encoded             p;
    dade_metal_op *     op = dade_metal_op_init(dev, &p.enc, g, dev->fusion, 0, g->n_nodes, true, use_capture, debug);
    for (int i = 0; i < dade_metal_op_n_nodes(op);) {
        const int n = dade_metal_op_encode(op, i);
        EXPECT_GE(n, 1);
        i += n;
        ++p.calls;
    }
    dade_metal_op_free(op);
    return p;
}

TEST(MetalDriver, ViewsOnlyEncodeNothing) {
    Ctx           c;
    dade_tensor * x = c.f32(16, 4);
    dade_tensor * v = dade_reshape_2d(c, dade_view_1d(c, x, 32, 0), 8, 4);
    dade_cgraph * g = graph_of(c, { v });
    dade_metal_device * dev = metal_device();
    dade_metal_encoder  enc;
    dade_metal_op *     op = dade_metal_op_init(dev, &enc, g, dev->fusion, 0, g->n_nodes, true, false, 0);
    EXPECT_EQ(dade_metal_op_n_nodes(op), 0);
    dade_metal_op_free(op);
}

TEST(MetalDriver, BarriersOnlyWhereMemoryIsShared) {
    for (bool dependent : { false, true }) {
        Ctx           c;
        dade_tensor * a1 = dade_add(c, c.f32(16, 4), c.f32(16, 4));
        dade_tensor * a2 = dade_add(c, dependent ? a1 : c.f32(16, 4), c.f32(16, 4));
        dade_set_output(a1);
        dade_cgraph * g = graph_of(c, { a1, a2 });
        Placed        mem(1 << 16);
        size_t        off = 0;
        for (dade_tensor * t : { a1->src[0], a1->src[1], a1, a2->src[0], a2->src[1], a2 }) {
            if (!t->buffer) {
                mem.at(t, off);
                off += 512;
            }
        }
        Encoded p = encode_all(g);
        ASSERT_EQ(p.enc.steps.size(), 2u);
        EXPECT_EQ(p.enc.steps[1].barrier_before, dependent);
        EXPECT_EQ(p.enc.steps[1].label, dependent ? "" : "(concurrent)");
        EXPECT_EQ(p.enc.steps[1].encoder, "dade_metal_op_bin");
    }
}

TEST(MetalDriver, FusedNormConsumesTwoAndRecordsBoth) {
    Ctx           c;
    dade_tensor * n = dade_rms_norm(c, c.f32(16, 4), 1e-6f);
    dade_tensor * m = dade_mul(c, n, c.f32(16));
    dade_set_name(n, "norm");
    dade_cgraph * g  = graph_of(c, { m });
    dade_gallocr_t ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    dade_log_set(capture, nullptr);
    log_lines().clear();
    Encoded p = encode_all(g, true, 1);
    dade_log_set(quiet, nullptr);
    ASSERT_EQ(p.enc.steps.size(), 1u);
    EXPECT_EQ(p.enc.steps[0].n, 2);
    EXPECT_EQ(fusion_index(p.enc.steps[0].fusion), 3);
    EXPECT_EQ(p.enc.ranges_of(p.enc.steps[0]).size(), size_t(2 + 3));  // norm: 1 src + dst; mul: 2 src + dst
    ASSERT_EQ(p.enc.debug_groups.size(), 1u);
    EXPECT_EQ(p.enc.debug_groups[0], "RMS_NORM");
    bool node_line = false, fuse_line = false;
    for (const std::string & l : log_lines()) {
        node_line = node_line || (l.find("node[    0] - RMS_NORM") != std::string::npos && l.find("norm") != std::string::npos);
        fuse_line = fuse_line || l.find(":               fuse 2 ops") != std::string::npos;
    }
    EXPECT_TRUE(node_line);
    EXPECT_TRUE(fuse_line);
    dade_gallocr_free(ga);
}

TEST(MetalDriver, NodesWithoutTheComputeFlagDispatchNothing) {
    Ctx           c;
    dade_tensor * a = dade_add(c, c.f32(16, 4), c.f32(16, 4));
    dade_cgraph * g = graph_of(c, { a });
    dade_gallocr_t ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    a->flags &= ~DADE_TENSOR_FLAG_COMPUTE;
    Encoded p = encode_all(g);
    EXPECT_EQ(p.calls, 1);
    EXPECT_TRUE(p.enc.steps.empty());
    dade_gallocr_free(ga);
}

// -- whole graphs: planned, replayed, and held to the oracle --

// The byte interval a tensor's data occupies in its buffer (its base's).
struct Interval {
    const void * buffer;
    uintptr_t    lo, hi;
};

Interval interval_of(const dade_tensor * t) {
    const dade_tensor * b = t->view_src ? t->view_src : t;
    return { b->buffer, uintptr_t(b->data), uintptr_t(b->data) + dade_nbytes(b) };
}

bool intersect(const Interval & a, const Interval & b) {
    return a.buffer == b.buffer && a.lo < b.hi && b.lo < a.hi;
}

// How many pairs of steps of one group between barriers touch common bytes
// where one of them writes.
int count_races(const dade_cgraph * g, const dade_metal_encoder & enc) {
    struct Access {
        std::vector<Interval> reads, writes;
    };
    std::vector<Access> group;
    int                 races = 0;
    for (const dade_metal_encoded & s : enc.steps) {
        if (s.barrier_before) {
            group.clear();
        }
        Access acc;
        std::vector<const dade_tensor *> inside;
        for (int gi : enc.nodes_of(s)) {
            inside.push_back(g->nodes[gi]);
        }
        for (const dade_tensor * t : inside) {
            for (int j = 0; j < DADE_MAX_SRC; ++j) {
                const dade_tensor * src = t->src[j];
                if (src && std::find(inside.begin(), inside.end(), src) == inside.end()) {
                    acc.reads.push_back(interval_of(src));
                }
            }
            acc.writes.push_back(interval_of(t));
        }
        for (const Access & o : group) {
            for (const Interval & w : acc.writes) {
                for (const Interval & x : o.reads) {
                    races += intersect(w, x);
                }
                for (const Interval & x : o.writes) {
                    races += intersect(w, x);
                }
            }
            for (const Interval & r : acc.reads) {
                for (const Interval & x : o.writes) {
                    races += intersect(r, x);
                }
            }
        }
        group.push_back(std::move(acc));
    }
    return races;
}

// Builds the same graph into a context from a seed; `outs` are its results.
// `order` lists nodes to add to the graph first, in that order (a deep
// generated graph is added as it was made, not by one deep walk).
using Builder = std::function<std::vector<dade_tensor *>(dade_context *, std::vector<dade_tensor *> & inputs,
                                                         std::vector<dade_tensor *> & order)>;

struct GraphRun {
    std::vector<std::vector<uint8_t>> outputs;
    dade_metal_encoder                enc;
    int                               fused_steps            = 0;
    int                               races_without_barriers = 0;
};

GraphRun run_graph(const Builder & build, bool reorder, bool fusion, uint32_t seed) {
    Ctx                        c(size_t(256) << 20);
    std::vector<dade_tensor *> inputs;
    std::vector<dade_tensor *> order;
    std::vector<dade_tensor *> outs = build(c, inputs, order);
    dade_cgraph *              g    = dade_new_graph_custom(c, 8192, false);
    for (dade_tensor * t : order) {
        dade_build_forward_expand(g, t);
    }
    for (dade_tensor * o : outs) {
        dade_set_output(o);
        dade_build_forward_expand(g, o);
    }
    for (dade_tensor * in : inputs) {
        dade_set_input(in);
    }
    if (reorder) {
        dade_graph_optimize(g);
    }
    dade_gallocr_t ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
    EXPECT_TRUE(dade_gallocr_alloc_graph(ga, g));
    std::mt19937 rng(seed);
    for (dade_tensor * in : inputs) {
        if (!in->buffer) {
            continue;  // an input the graph never reads
        }
        if (in->type == DADE_TYPE_F32) {
            std::vector<float>                    v(size_t(dade_nelements(in)));
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            for (float & f : v) {
                f = d(rng);
            }
            dade_backend_tensor_set(in, v.data(), 0, dade_nbytes(in));
        } else if (in->type == DADE_TYPE_F16) {
            std::vector<dade_fp16_t> v(size_t(dade_nelements(in)));
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            for (dade_fp16_t & h : v) {
                h = dade_fp32_to_fp16(d(rng));
            }
            dade_backend_tensor_set(in, v.data(), 0, dade_nbytes(in));
        }
    }
    GraphRun run;
    {
        dade_metal_device * dev = metal_device();
        dade_metal_fusion_info_set_enabled(dev->fusion, fusion);
        dade_metal_op * op = dade_metal_op_init(dev, &run.enc, g, dev->fusion, 0, g->n_nodes, true, false, 0);
        for (int i = 0; i < dade_metal_op_n_nodes(op);) {
            i += dade_metal_op_encode(op, i);
        }
        dade_metal_op_free(op);
        dade_metal_fusion_info_set_enabled(dev->fusion, true);
        for (const dade_metal_encoded & s : run.enc.steps) {
            run.fused_steps += s.n >= 2;
        }
        EXPECT_EQ(count_races(g, run.enc), 0) << (reorder ? "reordered" : "graph order");
        // the oracle sees races where barriers are missing
        dade_metal_encoder no_barriers = run.enc;
        for (dade_metal_encoded & s : no_barriers.steps) {
            s.barrier_before = false;
        }
        run.races_without_barriers = count_races(g, no_barriers);
    }
    // replay on the CPU in the planned order: the graph's node list as it now stands
    dade_backend_t cpu = dade_backend_cpu_init();
    EXPECT_EQ(dade_backend_graph_compute(cpu, g), DADE_STATUS_SUCCESS);
    for (dade_tensor * o : outs) {
        std::vector<uint8_t> bytes(dade_nbytes(o));
        dade_backend_tensor_get(o, bytes.data(), 0, bytes.size());
        run.outputs.push_back(std::move(bytes));
    }
    dade_backend_free(cpu);
    dade_gallocr_free(ga);
    return run;
}

// A transformer block: norm with weight and residual, products with an
// added bias, soft-max routing over experts, and the weighted expert sum.
std::vector<dade_tensor *> transformer_block(dade_context * ctx, std::vector<dade_tensor *> & in,
                                             std::vector<dade_tensor *> &) {
    const int64_t D = 64, T = 8, E = 8, K = 2;
    auto          input = [&](dade_tensor * t) {
        in.push_back(t);
        return t;
    };
    dade_tensor * x     = input(dade_new_tensor_2d(ctx, DADE_TYPE_F32, D, T));
    dade_tensor * w_n   = input(dade_new_tensor_1d(ctx, DADE_TYPE_F32, D));
    dade_tensor * h     = dade_add(ctx, dade_mul(ctx, dade_rms_norm(ctx, x, 1e-6f), w_n), x);
    dade_tensor * w_q   = input(dade_new_tensor_2d(ctx, DADE_TYPE_F16, D, D));
    dade_tensor * b_q   = input(dade_new_tensor_2d(ctx, DADE_TYPE_F32, D, T));
    dade_tensor * q     = dade_add(ctx, dade_mul_mat(ctx, w_q, h), b_q);
    dade_tensor * w_k   = input(dade_new_tensor_2d(ctx, DADE_TYPE_F16, D, D));
    dade_tensor * k     = dade_mul_mat(ctx, w_k, h);
    dade_tensor * w_r   = input(dade_new_tensor_2d(ctx, DADE_TYPE_F32, D, E));
    dade_tensor * logit = dade_mul_mat(ctx, w_r, q);
    dade_tensor * P     = dade_soft_max(ctx, logit);
    dade_tensor * R     = dade_reshape_3d(ctx, P, 1, E, T);
    dade_tensor * S     = dade_argsort(ctx, P, DADE_SORT_ORDER_DESC);
    dade_tensor * V     = dade_view_2d(ctx, S, K, T, S->nb[1], 0);
    dade_tensor * G     = dade_get_rows(ctx, R, V);
    dade_tensor * xs    = input(dade_new_tensor_3d(ctx, DADE_TYPE_F32, D, K, T));
    dade_tensor * M     = dade_mul(ctx, dade_add(ctx, xs, dade_reshape_3d(ctx, k, D, 1, T)), G);
    dade_tensor * v0    = dade_view_2d(ctx, M, D, T, M->nb[2], 0);
    dade_tensor * v1    = dade_view_2d(ctx, M, D, T, M->nb[2], M->nb[1]);
    dade_tensor * sum   = dade_add(ctx, v0, v1);
    dade_tensor * out   = dade_add(ctx, dade_scale(ctx, sum, 0.5f), h);
    return { V, out, dade_silu(ctx, k) };
}

// A generated graph of about 2,000 nodes over a pool of live tensors.
std::vector<dade_tensor *> generated_graph(dade_context * ctx, std::vector<dade_tensor *> & in,
                                           std::vector<dade_tensor *> & order) {
    const int64_t              D = 16, T = 4;
    std::mt19937               rng(1234);
    std::vector<dade_tensor *> pool;
    for (int i = 0; i < 12; ++i) {
        dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, D, T);
        in.push_back(t);
        pool.push_back(t);
    }
    dade_tensor * w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, D);
    dade_tensor * m = dade_new_tensor_2d(ctx, DADE_TYPE_F16, D, D);
    in.push_back(w);
    in.push_back(m);
    auto pick = [&]() { return pool[std::uniform_int_distribution<size_t>(pool.size() > 24 ? pool.size() - 24 : 0,
                                                                            pool.size() - 1)(rng)]; };
    int  nodes = 0;
    while (nodes < 2000) {
        dade_tensor * t    = nullptr;
        const int     kind = std::uniform_int_distribution<int>(0, 8)(rng);
        switch (kind) {
            case 0: t = dade_add(ctx, pick(), pick()); nodes += 1; break;
            case 1: t = dade_mul(ctx, pick(), pick()); nodes += 1; break;
            case 2: t = dade_scale(ctx, pick(), 0.75f); nodes += 1; break;
            case 3: t = dade_silu(ctx, pick()); nodes += 1; break;
            case 4: t = dade_mul(ctx, dade_rms_norm(ctx, pick(), 1e-6f), w); nodes += 2; break;
            case 5: t = dade_mul_mat(ctx, m, pick()); nodes += 1; break;
            case 6: {
                dade_tensor * a = pick();
                for (int i = 0; i < 3; ++i) {
                    a = dade_add(ctx, a, pick());
                }
                t = a;
                nodes += 3;
                break;
            }
            case 7: t = dade_soft_max(ctx, pick()); nodes += 1; break;
            default: t = dade_cont(ctx, dade_transpose(ctx, dade_reshape_2d(ctx, pick(), T, D))); nodes += 3;
                     t = dade_reshape_2d(ctx, t, D, T); nodes += 1; break;
        }
        if (!t) {
            ADD_FAILURE() << "kind " << kind << " made no tensor";
            break;
        }
        pool.push_back(t);
        order.push_back(t);
    }
    std::vector<dade_tensor *> outs(pool.end() - 8, pool.end());
    for (int i = 0; i < 8; ++i) {
        outs.push_back(pool[12 + (pool.size() - 20) * size_t(i) / 8]);  // some earlier results too
    }
    return outs;
}

void expect_planned_equals_unplanned(const Builder & build, const char * label) {
    const GraphRun base = run_graph(build, false, false, 7);
    for (bool reorder : { false, true }) {
        for (bool fusion : { false, true }) {
            const GraphRun r = run_graph(build, reorder, fusion, 7);
            ASSERT_EQ(r.outputs.size(), base.outputs.size());
            for (size_t i = 0; i < r.outputs.size(); ++i) {
                EXPECT_EQ(r.outputs[i], base.outputs[i])
                    << label << ": output " << i << " reorder " << reorder << " fusion " << fusion;
            }
            EXPECT_GT(r.races_without_barriers, 0) << label;
            if (fusion) {
                EXPECT_GT(r.fused_steps, 0) << label;
            } else {
                EXPECT_EQ(r.fused_steps, 0) << label;
            }
        }
    }
}

TEST(MetalGraphPlan, TransformerBlockReplaysBitForBit) {
    expect_planned_equals_unplanned(transformer_block, "transformer block");
}

TEST(MetalGraphPlan, GeneratedGraphReplaysBitForBit) {
    expect_planned_equals_unplanned(generated_graph, "generated graph");
}

TEST(MetalGraphPlan, ReorderingGroupsMoreNodesBetweenBarriers) {
    const GraphRun plain     = run_graph(generated_graph, false, true, 7);
    const GraphRun reordered = run_graph(generated_graph, true, true, 7);
    EXPECT_LT(reordered.enc.barriers, plain.enc.barriers);
}

}  // namespace

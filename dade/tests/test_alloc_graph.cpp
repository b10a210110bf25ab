// The graph allocator: in-place reuse where allowed, outputs kept, freeing
// after the last consumer, growth and re-reservation, several buffer types.
// Nodes of operators without a constructor here are made by hand.

#include "test_backend_fakes.h"

#include "dade-alloc-impl.h"

namespace test_alloc_graph {

using namespace backend_test;

namespace {

const bool death_configured = configure_death_tests();

// A node of the given operator over the sources, shaped like the first.
dade_tensor * node(dade_context * ctx, dade_op op, std::initializer_list<dade_tensor *> srcs, const char * name,
                   int64_t ne0 = -1) {
    dade_tensor * first = *srcs.begin();
    dade_tensor * t = dade_new_tensor_1d(ctx, first->type, ne0 < 0 ? first->ne[0] : ne0);
    t->op = op;
    int i = 0;
    for (dade_tensor * s : srcs) {
        t->src[i++] = s;
    }
    return dade_set_name(t, name);
}

dade_tensor * leaf(dade_context * ctx, const char * name, int64_t n = 16) {
    return dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, n), name);
}

dade_cgraph * graph_of(dade_context * ctx, std::initializer_list<dade_tensor *> outs) {
    dade_cgraph * g = dade_new_graph_custom(ctx, 64, false);
    for (dade_tensor * t : outs) {
        dade_build_forward_expand(g, t);
    }
    return g;
}

struct Galloc {
    dade_gallocr_t g;
    explicit Galloc(dade_backend_buffer_type_t buft) : g(dade_gallocr_new(buft)) {}
    Galloc(std::vector<dade_backend_buffer_type_t> bufts) : g(dade_gallocr_new_n(bufts.data(), (int) bufts.size())) {}
    ~Galloc() { dade_gallocr_free(g); }
    operator dade_gallocr_t() const { return g; }
};

TEST(AllocGraph, ElementwiseChainRunsInPlace) {
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x");
    dade_tensor * s = node(ctx, DADE_OP_SCALE, { x }, "s");
    dade_tensor * y = leaf(ctx, "y");
    dade_tensor * a = dade_add(ctx, s, y);
    dade_cgraph * g = graph_of(ctx, { a });

    Galloc ga(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    ASSERT_NE(x->data, nullptr);
    EXPECT_EQ(s->data, x->data);
    EXPECT_EQ(a->data, x->data);
    EXPECT_NE(y->data, x->data);
    EXPECT_EQ(x->buffer, a->buffer);
    EXPECT_EQ(dade_backend_buffer_get_usage(x->buffer), DADE_BACKEND_BUFFER_USAGE_COMPUTE);
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 0), 128u);
}

TEST(AllocGraph, MatrixProductNeverReusesItsInput) {
    Ctx ctx;
    dade_tensor * w = leaf(ctx, "w");
    dade_tensor * x = leaf(ctx, "x");
    dade_tensor * m = node(ctx, DADE_OP_MUL_MAT, { x, w }, "m");  // same layout as x, single consumer
    dade_cgraph * g = graph_of(ctx, { m });
    Galloc ga(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_NE(m->data, x->data);
    EXPECT_NE(m->data, w->data);
}

TEST(AllocGraph, InPlaceNeedsTheSameLayout) {
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x", 16);
    dade_tensor * s = node(ctx, DADE_OP_SCALE, { x }, "s", 8);  // smaller: a different layout
    dade_cgraph * g = graph_of(ctx, { s });
    Galloc ga(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_NE(s->data, x->data);
}

TEST(AllocGraph, ParentWithTwoConsumers) {
    Ctx ctx;
    dade_tensor * x  = leaf(ctx, "x");
    dade_tensor * s1 = node(ctx, DADE_OP_SCALE, { x }, "s1");
    dade_tensor * s2 = node(ctx, DADE_OP_SCALE, { x }, "s2");
    dade_tensor * a  = dade_add(ctx, s1, s2);
    dade_cgraph * g = graph_of(ctx, { a });
    ASSERT_EQ(g->nodes[0], s1);
    Galloc ga(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    // the first consumer must not overwrite x: the second still reads it
    EXPECT_NE(s1->data, x->data);
    // the last consumer may take it over
    EXPECT_EQ(s2->data, x->data);
}

TEST(AllocGraph, MemoryReturnsAfterTheLastConsumer) {
    Ctx ctx;
    dade_tensor * x  = leaf(ctx, "x");
    dade_tensor * m1 = node(ctx, DADE_OP_MUL_MAT, { x }, "m1");
    dade_tensor * m2 = node(ctx, DADE_OP_MUL_MAT, { x }, "m2");
    dade_tensor * d  = node(ctx, DADE_OP_DUP, { m2 }, "d");
    dade_tensor * a  = dade_add(ctx, m1, d);
    dade_cgraph * g = graph_of(ctx, { a });
    Galloc ga(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    // x is freed once m2 (its second consumer) is placed; d takes its bytes
    EXPECT_NE(m1->data, x->data);
    EXPECT_NE(m2->data, x->data);
    EXPECT_NE(m1->data, m2->data);
    EXPECT_EQ(d->data, x->data);
    EXPECT_EQ(a->data, m1->data);  // ADD in place over its source 0
}

// The products of one activation (a layer's query, key and value) must not
// share bytes, so that they may run side by side: here the query's result
// is freed by its one consumer (a copy, as a rotation of its rows would)
// before the key's product of the same activation comes, and the key's
// result must not take its bytes. Once the key is placed the query's bytes
// return: the copy of the sum takes them. (The activation and weights have
// memory of their own, so that the four results are all the plan places.)
TEST(AllocGraph, ProductsOfOneActivationNeverShareBytes) {
    Ctx ctx;
    static float  mem[3][16];
    dade_tensor * x  = leaf(ctx, "x");
    dade_tensor * wq = leaf(ctx, "wq");
    dade_tensor * wk = leaf(ctx, "wk");
    x->data          = mem[0];
    wq->data         = mem[1];
    wk->data         = mem[2];
    dade_tensor * q  = node(ctx, DADE_OP_MUL_MAT, { wq, x }, "q");
    dade_tensor * d  = node(ctx, DADE_OP_DUP, { q }, "d");
    dade_tensor * k  = node(ctx, DADE_OP_MUL_MAT, { wk, x }, "k");
    dade_tensor * a  = dade_add(ctx, d, k);
    dade_tensor * e  = node(ctx, DADE_OP_DUP, { a }, "e");
    dade_cgraph * g  = graph_of(ctx, { e });
    ASSERT_EQ(g->nodes[0], q);
    ASSERT_EQ(g->nodes[1], d);
    ASSERT_EQ(g->nodes[2], k);
    Galloc ga(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_NE(k->data, q->data);
    EXPECT_NE(d->data, q->data);
    EXPECT_EQ(a->data, d->data); // in place over its source 0
    EXPECT_EQ(e->data, q->data);
}

TEST(AllocGraph, OutputsAreNeverFreedNorReused) {
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x");
    dade_tensor * s = node(ctx, DADE_OP_SCALE, { x }, "s");
    dade_set_output(s);
    dade_tensor * t = node(ctx, DADE_OP_SCALE, { s }, "t");
    dade_tensor * u = node(ctx, DADE_OP_DUP, { t }, "u");
    dade_tensor * v = node(ctx, DADE_OP_DUP, { u }, "v");
    dade_cgraph * g = graph_of(ctx, { v });
    Galloc ga(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_EQ(s->data, x->data);  // s itself may reuse its input
    for (dade_tensor * later : { t, u, v }) {
        EXPECT_NE(later->data, s->data) << later->name;
    }
}

TEST(AllocGraph, ViewsArePlacedOnTheirSourceAndHoldItAlive) {
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x");
    dade_tensor * s = node(ctx, DADE_OP_SCALE, { x }, "s");
    dade_tensor * v = dade_view_tensor(ctx, s);
    v->op = DADE_OP_VIEW;
    v->src[0] = s;
    v->view_offs = 8;
    dade_set_name(v, "v");
    dade_tensor * t = node(ctx, DADE_OP_SCALE, { s }, "t");  // s's only direct consumer, but v views s
    dade_tensor * a = dade_add(ctx, t, v);
    dade_cgraph * g = graph_of(ctx, { a });
    Galloc ga(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_EQ(v->buffer, s->buffer);
    EXPECT_EQ(v->data, (char *) s->data + 8);
    EXPECT_NE(t->data, s->data);  // a view of s is still to be read
}

// A NONE node that is a view only carries a dependency: it does not keep
// its source from being overwritten in place.
TEST(AllocGraph, ViewNodeOfOpNoneDoesNotCount) {
    for (dade_op view_op : { DADE_OP_NONE, DADE_OP_VIEW }) {
        Ctx ctx;
        dade_tensor * x = leaf(ctx, "x");
        dade_tensor * s = node(ctx, DADE_OP_SCALE, { x }, "s");
        dade_tensor * v = dade_view_tensor(ctx, s);
        v->op = view_op;
        dade_tensor * t = node(ctx, DADE_OP_SCALE, { s }, "t");

        dade_cgraph * g = dade_new_graph_custom(ctx, 16, false);
        g->leafs[g->n_leafs++] = x;
        dade_graph_add_node(g, s);
        dade_graph_add_node(g, v);
        dade_graph_add_node(g, t);
        Galloc ga(dade_backend_cpu_buffer_type());
        ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
        if (view_op == DADE_OP_NONE) {
            EXPECT_EQ(t->data, s->data);
        } else {
            EXPECT_NE(t->data, s->data);
        }
    }
}

TEST(AllocGraph, InputsAreNeverOverwrittenByEarlierResults) {
    Ctx ctx;
    // the input is no leaf of the graph: it is placed in the counting pass
    dade_tensor * x  = leaf(ctx, "x");
    dade_tensor * in = leaf(ctx, "in");
    dade_set_input(in);
    dade_tensor * d1 = node(ctx, DADE_OP_DUP, { x }, "d1");
    dade_tensor * d2 = node(ctx, DADE_OP_DUP, { d1 }, "d2");
    dade_tensor * a  = node(ctx, DADE_OP_DUP, { d2, in }, "a");
    dade_cgraph * g = dade_new_graph_custom(ctx, 16, false);
    g->leafs[g->n_leafs++] = x;
    dade_graph_add_node(g, d1);
    dade_graph_add_node(g, d2);
    dade_graph_add_node(g, a);
    Galloc ga(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    // the input got its place before any result, and keeps it while in use
    EXPECT_EQ(d2->data, x->data);
    for (dade_tensor * t : { x, d1, d2, a }) {
        EXPECT_NE(t->data, in->data) << t->name;
    }
}

TEST(AllocGraph, TensorsWithMemoryAreLeftAlone) {
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x");
    alignas(32) static float external[16];
    x->data = external;
    dade_tensor * s = node(ctx, DADE_OP_SCALE, { x }, "s");
    dade_cgraph * g = graph_of(ctx, { s });
    Galloc ga(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_EQ(x->data, (void *) external);
    EXPECT_EQ(x->buffer, nullptr);
    EXPECT_NE(s->data, (void *) external);
}

// Same shape, larger tensors: one buffer type re-reserves by itself.
TEST(AllocGraph, GrowthReReserves) {
    FakeBuft ft;
    Galloc ga(ft.get());
    for (int64_t n : { 16, 16, 64 }) {
        Ctx ctx;
        dade_tensor * x = leaf(ctx, "x", n);
        dade_tensor * m = node(ctx, DADE_OP_MUL_MAT, { x }, "m");
        dade_cgraph * g = graph_of(ctx, { m });
        ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g)) << n;
        EXPECT_EQ(m->buffer, x->buffer);
    }
    // the second graph fitted the first plan; the third needed a bigger buffer
    EXPECT_EQ(ft.alloc_sizes, (std::vector<size_t>{ 128, 512 }));
    EXPECT_EQ(ft.n_freed, 1);
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 0), 512u);

    // a smaller graph keeps the bigger buffer
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x", 4);
    dade_cgraph * g = graph_of(ctx, { node(ctx, DADE_OP_MUL_MAT, { x }, "m") });
    ASSERT_TRUE(dade_gallocr_reserve(ga, g));
    EXPECT_EQ(ft.n_allocs, 2);
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 0), 512u);
}

TEST(AllocGraph, GrowthWithSeveralBufferTypesIsTheCallersJob) {
    FakeBuft fa, fb;
    fb.name = "FAKE_B";
    Galloc ga({ fa.get(), fb.get() });
    const int node_ids[1] = { 1 };
    const int leaf_ids[1] = { 0 };
    {
        Ctx ctx;
        dade_tensor * x = leaf(ctx, "x", 16);
        dade_tensor * m = node(ctx, DADE_OP_MUL_MAT, { x }, "m");
        dade_cgraph * g = graph_of(ctx, { m });
        ASSERT_TRUE(dade_gallocr_reserve_n(ga, g, node_ids, leaf_ids));
        ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
        EXPECT_EQ(dade_backend_buffer_get_type(x->buffer), fa.get());
        EXPECT_EQ(dade_backend_buffer_get_type(m->buffer), fb.get());
    }
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x", 64);
    dade_tensor * m = node(ctx, DADE_OP_MUL_MAT, { x }, "m");
    dade_cgraph * g = graph_of(ctx, { m });
    EXPECT_FALSE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_EQ(x->data, nullptr);
    ASSERT_TRUE(dade_gallocr_reserve_n(ga, g, node_ids, leaf_ids));
    EXPECT_TRUE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 0), 256u);
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 1), 256u);
}

TEST(AllocGraph, SameBufferTypeTwiceSharesOneBuffer) {
    FakeBuft ft;
    Galloc ga({ ft.get(), ft.get() });
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x", 16);
    dade_tensor * m = node(ctx, DADE_OP_MUL_MAT, { x }, "m");
    dade_cgraph * g = graph_of(ctx, { m });
    const int node_ids[1] = { 1 };
    ASSERT_TRUE(dade_gallocr_reserve_n(ga, g, node_ids, nullptr));
    EXPECT_EQ(ft.n_allocs, 1);
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 0), 128u);
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 1), 0u);
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_EQ(x->buffer, m->buffer);
    EXPECT_DEATH(dade_gallocr_get_buffer_size(ga, 2), assert_re("buffer_id >= 0 && buffer_id < galloc->n_buffers"));
}

TEST(AllocGraph, MeasuringReserve) {
    FakeBuft fa, fb;
    Galloc ga({ fa.get(), fb.get() });
    const int node_ids[2] = { 1, 1 };
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x", 16);
    dade_tensor * m = node(ctx, DADE_OP_MUL_MAT, { x }, "m");
    dade_cgraph * small = graph_of(ctx, { m });
    ASSERT_TRUE(dade_gallocr_reserve_n(ga, small, node_ids, nullptr));
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 0), 64u);
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 1), 64u);

    // a bigger graph on index 1 only: index 1's buffer is dropped, index 0's kept
    Ctx ctx2;
    dade_tensor * x2 = leaf(ctx2, "x", 16);
    dade_tensor * m2 = node(ctx2, DADE_OP_MUL_MAT, { x2 }, "m");
    dade_tensor * m3 = node(ctx2, DADE_OP_MUL_MAT, { m2 }, "m3", 40);
    dade_cgraph * big = graph_of(ctx2, { m3 });
    size_t sizes[2] = { 0, 0 };
    dade_gallocr_reserve_n_size(ga, big, node_ids, nullptr, sizes);
    EXPECT_EQ(sizes[0], 64u);
    EXPECT_EQ(sizes[1], 64u + 160u);
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 0), 64u);
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 1), 0u);
    EXPECT_EQ(fa.n_allocs + fb.n_allocs, 2);
}

// After a measuring reserve the plan matches the graph but a buffer may be
// missing: placing the graph must reserve again, never use the missing buffer.
TEST(AllocGraph, AllocAfterMeasuringReserveAllocatesTheBuffer) {
    FakeBuft ft;
    Galloc ga(ft.get());
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x", 16);
    dade_tensor * m = node(ctx, DADE_OP_MUL_MAT, { x }, "m");
    dade_cgraph * g = graph_of(ctx, { m });
    size_t size = 0;
    dade_gallocr_reserve_n_size(ga, g, nullptr, nullptr, &size);
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(ft.n_allocs, 0);
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_EQ(ft.alloc_sizes, (std::vector<size_t>{ 128 }));
    EXPECT_NE(m->data, nullptr);
}

TEST(AllocGraph, FailedBufferAllocation) {
    FakeBuft ft;
    ft.fail_allocs_after = 0;
    ft.rebuild();
    Galloc ga(ft.get());
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x", 16);
    dade_cgraph * g = graph_of(ctx, { node(ctx, DADE_OP_MUL_MAT, { x }, "m") });
    LogCapture log;
    EXPECT_FALSE(dade_gallocr_reserve(ga, g));
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_gallocr_reserve_n_impl: failed to allocate FAKE buffer of size 128\n"));
    EXPECT_FALSE(dade_gallocr_alloc_graph(ga, g));
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 0), 0u);
}

// A failure at one index must not leave a dangling buffer at an index that
// shared the dropped one.
TEST(AllocGraph, FailedGrowthOfASharedBufferLeavesNoDanglingHandle) {
    FakeBuft ft;
    Galloc ga({ ft.get(), ft.get() });
    {
        Ctx ctx;
        dade_tensor * x = leaf(ctx, "x", 16);
        dade_cgraph * g = graph_of(ctx, { node(ctx, DADE_OP_MUL_MAT, { x }, "m") });
        ASSERT_TRUE(dade_gallocr_reserve(ga, g));
    }
    ft.fail_allocs_after = 1;
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x", 64);
    dade_cgraph * g = graph_of(ctx, { node(ctx, DADE_OP_MUL_MAT, { x }, "m") });
    LogCapture log;
    EXPECT_FALSE(dade_gallocr_reserve(ga, g));
    EXPECT_EQ(dade_gallocr_get_buffer_size(ga, 1), 0u);
    // freeing the allocator (at the end of the test) frees the old buffer once
    EXPECT_EQ(ft.n_freed, 1);
}

TEST(AllocGraph, InvalidBufferIndex) {
    FakeBuft ft;
    Galloc ga(ft.get());
    Ctx ctx;
    dade_tensor * x = leaf(ctx, "x", 16);
    dade_cgraph * g = graph_of(ctx, { node(ctx, DADE_OP_MUL_MAT, { x }, "m") });
    const int bad[1] = { -1 };
    EXPECT_DEATH(dade_gallocr_reserve_n(ga, g, bad, nullptr), assert_re("buffer_id >= 0"));
}

TEST(AllocGraph, OpsThatMayWorkInPlace) {
    const dade_op inplace[] = { DADE_OP_ADD, DADE_OP_ADD_ID, DADE_OP_SUB, DADE_OP_MUL, DADE_OP_DIV, DADE_OP_SQR,
                                DADE_OP_SQRT, DADE_OP_LOG, DADE_OP_SILU_BACK, DADE_OP_RMS_NORM, DADE_OP_RMS_NORM_BACK,
                                DADE_OP_SCALE, DADE_OP_SOFT_MAX, DADE_OP_SOFT_MAX_BACK, DADE_OP_ROPE, DADE_OP_ROPE_BACK,
                                DADE_OP_CLAMP, DADE_OP_FILL, DADE_OP_UNARY };
    int n = 0;
    for (int op = 0; op < DADE_OP_COUNT; op++) {
        n += dade_op_can_inplace((dade_op) op);
    }
    EXPECT_EQ(n, 19);
    for (dade_op op : inplace) {
        EXPECT_TRUE(dade_op_can_inplace(op)) << dade_op_name(op);
    }
}

}  // namespace

}  // namespace test_alloc_graph

// Scheduler: reservation, graph allocation, re-allocation and its callback
// and check, copy rotation.

#include "sched_fake_backend.h"

namespace test_sched_alloc {

using namespace sched_test;

namespace {

const bool death_configured = configure_death_tests();

// x -> mul_mat(W, x) -> relu -> add(., b): on the accelerator when it
// supports everything, with widths that change the tensor sizes but not the
// graph's shape.
struct Chain {
    Ctx wctx;
    Ctx ctx;
    dade_tensor * x;
    dade_tensor * m;
    dade_tensor * r;
    dade_tensor * o;
    dade_cgraph * g;
    std::unique_ptr<Weights> wb;

    Chain(dade_backend_buffer_type_t weight_buft, int width) {
        dade_tensor * W = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, width, width), "W");
        dade_tensor * b = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, width), "b");
        wb = std::make_unique<Weights>(wctx, weight_buft);
        x = named(dade_new_tensor_2d(ctx, DADE_TYPE_F32, width, 2), "x");
        dade_set_input(x);
        m = named(dade_mul_mat(ctx, W, x), "m");
        r = named(dade_relu(ctx, m), "r");
        o = named(dade_add(ctx, r, b), "o");
        g = new_graph(ctx);
        dade_build_forward_expand(g, o);
    }
};

TEST(SchedAlloc, HashSetTooSmallIsFatal) {
    Rig rig;
    Chain c(rig.acc.get_buft(), 4);  // 3 nodes and 3 leafs
    dade_backend_sched_t s = rig.make(false, 4);
    ASSERT_LT((int) s->hash_set.size, c.g->n_nodes + c.g->n_leafs);
    size_t sizes[2];
    EXPECT_DEATH(dade_backend_sched_reserve(s, c.g),
                 assert_re("(int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs"));
    EXPECT_DEATH(dade_backend_sched_reserve_size(s, c.g, sizes),
                 assert_re("(int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs"));
    EXPECT_DEATH(dade_backend_sched_alloc_graph(s, c.g),
                 assert_re("(int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs"));
}

TEST(SchedAlloc, AllocatingTwiceWithoutResetIsFatal) {
    Rig rig;
    Chain c(rig.acc.get_buft(), 4);
    dade_backend_sched_t s = rig.make();
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, c.g));
    EXPECT_TRUE(s->is_alloc);
    EXPECT_DEATH(dade_backend_sched_alloc_graph(s, c.g), assert_re("!sched->is_alloc"));
    dade_backend_sched_reset(s);
    EXPECT_FALSE(s->is_alloc);
    EXPECT_TRUE(dade_backend_sched_alloc_graph(s, c.g));
}

TEST(SchedAlloc, ReserveSizesBuffersAndEndsReset) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Chain c(rig.acc.get_buft(), 16);
    dade_backend_sched_t s = rig.make();
    ASSERT_TRUE(dade_backend_sched_reserve(s, c.g));
    EXPECT_TRUE(s->is_reset);
    EXPECT_FALSE(s->is_alloc);
    // the accelerator holds m, the copies of x and of r; the CPU r and the copy of m
    EXPECT_GE(dade_backend_sched_get_buffer_size(s, rig.acc.get()), 16 * 2 * sizeof(float) * 2);
    EXPECT_GE(dade_backend_sched_get_buffer_size(s, rig.cpu.get()), 16 * 2 * sizeof(float));
    EXPECT_EQ(rig.acc.n_buffers, 1 + 1);  // weights and compute buffer
}

TEST(SchedAlloc, ReserveSizeMeasuresWithoutAllocating) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Chain c(rig.acc.get_buft(), 16);
    dade_backend_sched_t s = rig.make();
    size_t sizes[2] = { 0, 0 };
    dade_backend_sched_reserve_size(s, c.g, sizes);
    EXPECT_GT(sizes[0], 0u);
    EXPECT_GT(sizes[1], 0u);
    EXPECT_EQ(rig.acc.n_buffers, 1);  // the weights only
    EXPECT_FALSE(s->is_reset);
    EXPECT_FALSE(s->is_alloc);
    EXPECT_EQ(dade_backend_sched_get_n_splits(s), 3);

    // a reservation of the same graph makes buffers of exactly those sizes
    dade_backend_sched_reset(s);
    ASSERT_TRUE(dade_backend_sched_reserve(s, c.g));
    EXPECT_EQ(dade_backend_sched_get_buffer_size(s, rig.acc.get()), sizes[0]);
    EXPECT_EQ(dade_backend_sched_get_buffer_size(s, rig.cpu.get()), sizes[1]);
}

TEST(SchedAlloc, CopyRotation) {
    for (bool parallel : { false, true }) {
        Rig rig;
        Chain c(rig.acc.get_buft(), 4);
        dade_backend_sched_t s = rig.make(parallel);
        std::vector<int> seen;
        for (int k = 0; k < 5; k++) {
            ASSERT_TRUE(dade_backend_sched_alloc_graph(s, c.g));
            seen.push_back(s->cur_copy);
            dade_backend_sched_reset(s);
        }
        EXPECT_EQ(seen, parallel ? std::vector<int>({ 0, 1, 2, 3, 0 }) : std::vector<int>({ 0, 0, 0, 0, 0 }));

        // a synchronisation outside an allocation starts the rotation again
        dade_backend_sched_synchronize(s);
        ASSERT_TRUE(dade_backend_sched_alloc_graph(s, c.g));
        EXPECT_EQ(s->cur_copy, 0);
        // while allocated it does not
        dade_backend_sched_synchronize(s);
        EXPECT_EQ(s->next_copy, parallel ? 1 : 0);
    }
}

struct ReallocLog {
    struct Call {
        bool assignment_changed;
        bool graph_size_changed;
    };
    std::vector<Call> calls;
    static void cb(dade_backend_sched_t, dade_cgraph * graph, bool a, bool g, void * ud) {
        EXPECT_NE(graph, nullptr);
        static_cast<ReallocLog *>(ud)->calls.push_back({ a, g });
    }
};

TEST(SchedAlloc, ReallocationOnlyWhenThePlanNoLongerFits) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Chain small(rig.acc.get_buft(), 4);
    Chain big(rig.acc.get_buft(), 64);
    dade_backend_sched_t s = rig.make();
    ReallocLog log;
    dade_backend_sched_set_realloc_callback(s, ReallocLog::cb, &log);

    ASSERT_TRUE(dade_backend_sched_reserve(s, small.g));
    // same shape, same sizes: placed in the reserved buffers
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, small.g));
    EXPECT_TRUE(log.calls.empty());
    dade_backend_sched_reset(s);

    // larger tensors: buffers are reserved again; graph and assignment unchanged
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, big.g));
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_FALSE(log.calls[0].assignment_changed);
    EXPECT_FALSE(log.calls[0].graph_size_changed);
    EXPECT_GE(dade_backend_sched_get_buffer_size(s, rig.cpu.get()), 64 * 2 * sizeof(float));

    // a null function switches the callback off
    dade_backend_sched_set_realloc_callback(s, nullptr, nullptr);
    dade_backend_sched_reset(s);
    Chain bigger(rig.acc.get_buft(), 128);
    ASSERT_TRUE(dade_backend_sched_alloc_graph(s, bigger.g));
    EXPECT_EQ(log.calls.size(), 1u);
}

// Two backends sharing the CPU's buffer type: moving a node between them
// keeps the plan; moving it to the accelerator's own buffer type does not.
TEST(SchedAlloc, AssignmentChangeAcrossBufferTypes) {
    Rig rig;
    FakeAccel second("ACC1");
    second.extra_bufts.insert(dade_backend_cpu_buffer_type());
    dade_cpu_init();

    Ctx ctx;
    dade_tensor * x = named(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 8), "x");
    dade_set_input(x);
    dade_tensor * y = named(dade_add(ctx, x, x), "y");
    dade_tensor * z = named(dade_sqr(ctx, y), "z");  // neither accelerator computes it
    dade_cgraph * g = new_graph(ctx);
    dade_build_forward_expand(g, z);

    dade_backend_t backends[3] = { rig.acc.get(), second.get(), rig.cpu.get() };
    dade_backend_buffer_type_t bufts[3] = { rig.acc.get_buft(), dade_backend_cpu_buffer_type(),
                                            dade_backend_cpu_buffer_type() };
    dade_backend_sched_t s = dade_backend_sched_new(backends, bufts, 3, 64, false, false);
    ReallocLog log;
    dade_backend_sched_set_realloc_callback(s, ReallocLog::cb, &log);

    auto alloc_with = [&](dade_backend_t pin) {
        dade_backend_sched_reset(s);
        dade_backend_sched_set_tensor_backend(s, y, pin);
        return dade_backend_sched_alloc_graph(s, g);
    };
    ASSERT_TRUE(alloc_with(rig.cpu.get()));
    const size_t first_calls = log.calls.size();
    ASSERT_TRUE(alloc_with(rig.cpu.get()));
    EXPECT_EQ(log.calls.size(), first_calls);
    ASSERT_TRUE(alloc_with(second.get()));  // same buffer type as the CPU
    EXPECT_EQ(log.calls.size(), first_calls);
    ASSERT_TRUE(alloc_with(rig.acc.get()));  // another buffer type
    ASSERT_EQ(log.calls.size(), first_calls + 1);
    EXPECT_TRUE(log.calls.back().assignment_changed);
    EXPECT_TRUE(log.calls.back().graph_size_changed);  // the copy of x came in
    dade_backend_sched_free(s);
}

TEST(SchedAlloc, DebugReallocCheck) {
    // 1: a re-allocation with the same graph size and assignment is fatal
    EXPECT_DEATH(
        {
            Rig rig;
            rig.acc.ops.erase(DADE_OP_UNARY);
            Chain small(rig.acc.get_buft(), 4);
            Chain big(rig.acc.get_buft(), 64);
            setenv("DADE_SCHED_DEBUG_REALLOC", "1", 1);
            dade_backend_sched_t s = rig.make();
            dade_backend_sched_reserve(s, small.g);
            dade_backend_sched_alloc_graph(s, big.g);
        },
        re_literal("dade_backend_sched_alloc_splits: unexpected graph reallocation (graph size = 9, nodes = 9, "
                   "leafs = 3), debug_realloc = 1"));

    // 1: allowed when the assignment changed; 2: never allowed
    for (int level : { 1, 2 }) {
        Rig rig;
        Chain c(rig.acc.get_buft(), 4);
        setenv("DADE_SCHED_DEBUG_REALLOC", std::to_string(level).c_str(), 1);
        dade_backend_sched_t s = rig.make();
        unsetenv("DADE_SCHED_DEBUG_REALLOC");
        if (level == 1) {
            EXPECT_TRUE(dade_backend_sched_alloc_graph(s, c.g));
        } else {
            EXPECT_DEATH(dade_backend_sched_alloc_graph(s, c.g), "unexpected graph reallocation");
        }
    }
    unsetenv("DADE_SCHED_DEBUG_REALLOC");
}

TEST(SchedAlloc, FailedAllocationIsReportedNotFatal) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Chain c(rig.acc.get_buft(), 4);
    rig.acc.fail_alloc = true;
    dade_backend_sched_t s = rig.make();
    {
        LogCapture log;
        EXPECT_FALSE(dade_backend_sched_alloc_graph(s, c.g));
        EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_sched_alloc_splits: failed to reserve graph buffers\n"));
    }
    EXPECT_FALSE(s->is_alloc);
    EXPECT_FALSE(dade_backend_sched_reserve(s, c.g));
    EXPECT_EQ(dade_backend_sched_graph_compute(s, c.g), DADE_STATUS_ALLOC_FAILED);
    EXPECT_EQ(rig.acc.n_compute + rig.cpu.n_compute, 0);

    // the caller may reset and try again once memory is there
    rig.acc.fail_alloc = false;
    dade_backend_sched_reset(s);
    EXPECT_TRUE(dade_backend_sched_alloc_graph(s, c.g));
}

}  // namespace

}  // namespace test_sched_alloc

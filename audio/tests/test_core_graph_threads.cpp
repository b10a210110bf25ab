// The thread count a graph's size is worth: graphs of the shapes that
// matter built from plain operators (a voice-activity chunk of a few dozen
// small nodes, a large product alone, a large product among a thousand tiny
// nodes), each with the count its work gives against the hand-offs; the
// asked count bounds it and a count below one is one. A plan made for the
// chosen count computes the same bytes as a plan at the asked count.
#include <gtest/gtest.h>

#include <cstring>

#include "dade-alloc.h"
#include "dade-ops-basic.h"
#include "framework/core/backend.h"
#include "framework/core/graph_threads.h"
#include "framework/core/tensor_io.h"

namespace test_core_graph_threads {

using namespace engine::core;

namespace {

struct Graph {
    dade_context * ctx = nullptr;
    dade_cgraph * graph = nullptr;
    Graph() {
        dade_init_params p{size_t(16) << 20, nullptr, true};
        ctx = dade_init(p);
        graph = dade_new_graph_custom(ctx, 4096, false);
    }
    ~Graph() { dade_free(ctx); }
    dade_tensor * input(int64_t n0, int64_t n1) { return dade_new_tensor_2d(ctx, DADE_TYPE_F32, n0, n1); }
    // `count` element-wise nodes in a chain over n elements.
    dade_tensor * chain(int count, int64_t n) {
        dade_tensor * x = input(n, 1);
        for (int i = 0; i < count; ++i) x = dade_add(ctx, x, x);
        return x;
    }
    dade_tensor * product(int64_t m, int64_t k, int64_t n) { return dade_mul_mat(ctx, input(k, m), input(k, n)); }
    void expand(dade_tensor * t) { dade_build_forward_expand(graph, t); }
};

}  // namespace

TEST(GraphThreads, CountFollowsTheWork) {
    struct Case {
        const char * name;
        int small_nodes;
        int64_t small_elements;
        int64_t m, k, n;  // a product of m x k by k x n, none when m is 0
        int asked;
        int want;
    };
    const Case cases[] = {
        {"a chunk of 40 nodes of 10,000 elements", 40, 10000, 0, 0, 0, 4, 1},
        {"a 512-cube product alone, four asked", 0, 0, 512, 512, 512, 4, 4},
        {"a 512-cube product alone, two asked", 0, 0, 512, 512, 512, 2, 2},
        {"a 512-cube product alone, one asked", 0, 0, 512, 512, 512, 1, 1},
        {"a 512-cube product alone, none asked", 0, 0, 512, 512, 512, 0, 1},
        {"a 256-cube product among 1,000 tiny nodes", 1000, 1000, 256, 256, 256, 8, 1},
        {"a 1024-cube product among 1,000 tiny nodes", 1000, 1000, 1024, 1024, 1024, 8, 8},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Graph g;
        if (c.small_nodes > 0) g.expand(g.chain(c.small_nodes, c.small_elements));
        if (c.m > 0) g.expand(g.product(c.m, c.k, c.n));
        const GraphWork w = graph_work(g.graph);
        EXPECT_EQ(w.nodes, c.small_nodes + (c.m > 0 ? 1 : 0));
        EXPECT_DOUBLE_EQ(w.total, double(c.small_nodes) * double(c.small_elements) + double(c.m * c.k * c.n));
        EXPECT_EQ(graph_threads_for_size(g.graph, c.asked), c.want);
    }
    // views and reshapes are no work and no hand-off
    Graph g;
    dade_tensor * x = g.input(64, 64);
    g.expand(dade_cont(g.ctx, dade_transpose(g.ctx, dade_reshape_2d(g.ctx, x, 32, 128))));
    EXPECT_EQ(graph_work(g.graph).nodes, 1);
    EXPECT_EQ(graph_work(nullptr).nodes, 0);
}

TEST(GraphThreads, SizedPlanGivesTheBytesOfTheAskedPlan) {
    ExecutionContext exec(BackendConfig{BackendType::cpu, 0, 4});
    Graph g;
    dade_tensor * a = g.input(32, 40);
    dade_tensor * b = g.input(32, 21);
    dade_tensor * y = dade_add(g.ctx, dade_mul_mat(g.ctx, a, b), dade_mul_mat(g.ctx, a, b));
    g.expand(y);
    dade_backend_buffer_t buffer = dade_backend_alloc_ctx_tensors(g.ctx, exec.backend());
    ASSERT_NE(buffer, nullptr);
    std::vector<float> av(32 * 40), bv(32 * 21);
    for (size_t i = 0; i < av.size(); ++i) av[i] = float(int(i * 37 % 101) - 50) / 17.0f;
    for (size_t i = 0; i < bv.size(); ++i) bv[i] = float(int(i * 53 % 89) - 44) / 13.0f;
    dade_backend_tensor_set(a, av.data(), 0, av.size() * sizeof(float));
    dade_backend_tensor_set(b, bv.data(), 0, bv.size() * sizeof(float));
    ASSERT_EQ(graph_threads_for_size(g.graph, 4), 1);

    dade_backend_graph_plan_t sized = create_sized_host_graph_plan(exec.backend(), g.graph, 4);
    ASSERT_NE(sized, nullptr);
    ASSERT_EQ(compute_backend_graph(exec.backend(), g.graph, sized, "sized"), DADE_STATUS_SUCCESS);
    const std::vector<float> got = read_tensor_f32(y);
    free_backend_graph_plan(exec.backend(), sized);
    // the backend keeps the asked count for other graphs
    ASSERT_EQ(dade_backend_graph_compute(exec.backend(), g.graph), DADE_STATUS_SUCCESS);
    const std::vector<float> want = read_tensor_f32(y);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    // and off the host there is no plan
    EXPECT_EQ(create_sized_host_graph_plan(nullptr, g.graph, 4), nullptr);
    dade_backend_buffer_free(buffer);
}

}  // namespace test_core_graph_threads

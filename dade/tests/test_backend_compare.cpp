// Graph copy to another backend and the comparison of two backends: the CPU
// backend against the meta backend over CPU-backed devices.

#include "test_meta_util.h"

#include "dade-alloc.h"
#include "dade-ops-basic.h"

#include <cmath>

namespace test_backend_compare {

using namespace meta_test;

namespace {

const bool death_ok = backend_test::configure_death_tests();

const float SENTINEL = -12345.0f;

// y = W x, z = y / 2, r = z reshaped, a = r + b, c = a * 3 on the CPU, every
// tensor with its own memory; results start as a sentinel.
struct CpuGraph {
    Ctx ctx{ true, 1 << 20 };
    dade_backend_t backend = dade_backend_cpu_init();
    dade_backend_buffer_t buf = nullptr;
    struct dade_cgraph * graph = nullptr;
    struct dade_tensor *W, *x, *b, *y, *z, *r, *a, *c;

    CpuGraph() {
        W = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 24), "W");
        x = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 3), "x");
        b = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 72), "b");
        y = dade_set_name(dade_mul_mat(ctx, W, x), "y");
        z = dade_set_name(dade_scale(ctx, y, 0.5f), "z");
        r = dade_set_name(dade_reshape_1d(ctx, z, 72), "r");
        a = dade_set_name(dade_add(ctx, r, b), "a");
        c = dade_set_name(dade_scale(ctx, a, 3.0f), "c");
        graph = dade_new_graph_custom(ctx, 32, false);
        dade_build_forward_expand(graph, c);
        buf = dade_backend_alloc_ctx_tensors(ctx, backend);
        for (struct dade_tensor * t : { W, x, b }) {
            const std::vector<float> v = iota_values((size_t) dade_nelements(t), 1.0f, -2.0f);
            dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
        }
        for (struct dade_tensor * t : { y, z, a, c }) {
            const std::vector<float> v((size_t) dade_nelements(t), SENTINEL);
            dade_backend_tensor_set(t, v.data(), 0, dade_nbytes(t));
        }
    }
    ~CpuGraph() {
        dade_backend_buffer_free(buf);
        dade_backend_free(backend);
    }
};

std::vector<float> values(const struct dade_tensor * t) {
    std::vector<float> out((size_t) dade_nelements(t));
    dade_backend_tensor_get(t, out.data(), 0, dade_nbytes(t));
    return out;
}

struct Seen {
    std::vector<int> nodes;
    int stop_at = -1;
    int mismatches = 0;
};

bool compare_cb(int i, struct dade_tensor * t1, struct dade_tensor * t2, void * ud) {
    auto * seen = (Seen *) ud;
    seen->nodes.push_back(i);
    const std::vector<float> v1 = values(t1);
    const std::vector<float> v2 = values(t2);
    EXPECT_EQ(v1.size(), v2.size());
    for (size_t k = 0; k < v1.size() && k < v2.size(); k++) {
        if (std::fabs(v1[k] - v2[k]) > 1e-5f * std::max(1.0f, std::fabs(v1[k])) || v1[k] == SENTINEL) {
            seen->mismatches++;
        }
    }
    return i != seen->stop_at;
}

// The meta side of the comparison: the copy lands in one batched buffer, so
// every copied tensor gets its state from the plan.
// The states must fit one another as a real split computation would: W's
// rows are shared, so are y's and z's; the reshaped z repeats the shares
// once per column of z, and b, a and c are split the same way.
Plan column_plan() {
    Plan plan;
    plan.states["W"] = split(1, { 10, 14 });
    plan.states["y"] = split(0, { 10, 14 });
    plan.states["z"] = split(0, { 10, 14 });
    for (const char * name : { "b", "a", "c" }) {
        plan.states[name] = segmented(0, { { 10, 14 } }, { 3 });
    }
    return plan;
}

Plan row_plan() {
    Plan plan;
    plan.states["W"] = split(0, { 6, 10 });
    plan.states["x"] = split(0, { 6, 10 });
    plan.states["y"] = partial({ 1, 1 });
    return plan;
}

}  // namespace

TEST(BackendCompare, NodeByNodeAgreesWithTheMetaBackend) {
    for (int variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant);
        Plan plan = variant == 0 ? column_plan() : row_plan();
        dade_backend_t meta = dade_backend_dev_init(meta_device(2, &plan), nullptr);
        CpuGraph g;
        Seen seen;
        ASSERT_TRUE(dade_backend_compare_graph_backend(g.backend, meta, g.graph, compare_cb, &seen, nullptr, 0));
        // the reshape is computed but not reported
        EXPECT_EQ(seen.nodes, (std::vector<int>{ 0, 1, 3, 4 }));
        EXPECT_EQ(seen.mismatches, 0);
        dade_backend_free(meta);
    }
}

TEST(BackendCompare, ChosenNodesAfterTheWholeGraph) {
    Plan plan = row_plan();
    dade_backend_t meta = dade_backend_dev_init(meta_device(2, &plan), nullptr);
    CpuGraph g;
    Seen seen;
    seen.stop_at = 0;  // ignored with chosen nodes
    struct dade_tensor * tests[] = { g.c, g.y };
    ASSERT_TRUE(dade_backend_compare_graph_backend(g.backend, meta, g.graph, compare_cb, &seen, tests, 2));
    EXPECT_EQ(seen.nodes, (std::vector<int>{ 0, 4 }));
    EXPECT_EQ(seen.mismatches, 0);

    struct dade_tensor * foreign[] = { g.W };
    EXPECT_DEATH(dade_backend_compare_graph_backend(g.backend, meta, g.graph, compare_cb, &seen, foreign, 1),
                 assert_re("verified"));
    EXPECT_DEATH(dade_backend_compare_graph_backend(g.backend, meta, g.graph, compare_cb, &seen, nullptr, 1),
                 assert_re("test_nodes"));
    dade_backend_free(meta);
}

TEST(BackendCompare, CallbackStopsTheWalk) {
    dade_backend_t other = dade_backend_cpu_init();
    CpuGraph g;
    Seen seen;
    seen.stop_at = 3;
    ASSERT_TRUE(dade_backend_compare_graph_backend(g.backend, other, g.graph, compare_cb, &seen, nullptr, 0));
    EXPECT_EQ(seen.nodes, (std::vector<int>{ 0, 1, 3 }));
    // node 4 was never computed on the first backend
    EXPECT_EQ(values(g.c), std::vector<float>(72, SENTINEL));
    EXPECT_NE(values(g.a)[0], SENTINEL);
    dade_backend_free(other);
}

TEST(BackendCompare, CopyThatCannotBeAllocated) {
    static DeviceSet * set = new DeviceSet("C", 2);
    Plan plan = column_plan();
    std::vector<dade_backend_dev_t> devs = set->handles(2);
    dade_backend_t meta = dade_backend_dev_init(dade_backend_meta_device(devs.data(), 2, Plan::callback, &plan), nullptr);
    (*set)[1].fail_all_alloc = true;
    CpuGraph g;
    Seen seen;
    LogCapture log;
    EXPECT_FALSE(dade_backend_compare_graph_backend(g.backend, meta, g.graph, compare_cb, &seen, nullptr, 0));
    EXPECT_TRUE(seen.nodes.empty());
    EXPECT_EQ(values(g.y), std::vector<float>(72, SENTINEL));
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_graph_copy: failed to allocate buffer for graph copy\n"));
    (*set)[1].fail_all_alloc = false;
    dade_backend_free(meta);
}

TEST(BackendGraphCopy, ViewsAndSharedTensors) {
    dade_backend_t other = dade_backend_cpu_init();
    CpuGraph g;
    struct dade_backend_graph_copy copy = dade_backend_graph_copy(other, g.graph);
    ASSERT_NE(copy.buffer, nullptr);
    ASSERT_EQ(copy.graph->n_nodes, g.graph->n_nodes);

    // every tensor with memory is copied once, with its data
    int n_data = 0;
    for (struct dade_tensor * t = dade_get_first_tensor(copy.data_ctx); t != NULL; t = dade_get_next_tensor(copy.data_ctx, t)) {
        n_data++;
    }
    EXPECT_EQ(n_data, 7);  // W x b y z a c
    int n_views = 0;
    for (struct dade_tensor * t = dade_get_first_tensor(copy.view_ctx); t != NULL; t = dade_get_next_tensor(copy.view_ctx, t)) {
        n_views++;
    }
    EXPECT_EQ(n_views, 1);  // r

    struct dade_tensor * r2 = copy.graph->nodes[2];
    struct dade_tensor * z2 = copy.graph->nodes[1];
    EXPECT_STREQ(r2->name, "r");
    EXPECT_EQ(r2->view_src, z2);
    EXPECT_EQ(r2->view_offs, g.r->view_offs);
    EXPECT_EQ(r2->data, z2->data);
    EXPECT_EQ(r2->op, DADE_OP_RESHAPE);
    // z, reached as a node and as the view's source, has one copy
    EXPECT_EQ(r2->src[0], z2);
    EXPECT_EQ(copy.graph->nodes[3]->src[0], r2);
    // the data came along, results included
    EXPECT_EQ(values(copy.graph->nodes[0]->src[0]), values(g.W));
    EXPECT_EQ(values(copy.graph->nodes[0]), std::vector<float>(72, SENTINEL));
    EXPECT_NE(copy.graph->nodes[0], g.y);
    EXPECT_EQ(copy.graph->nodes[0]->buffer, copy.buffer);
    dade_backend_graph_copy_free(copy);
    dade_backend_free(other);
}

TEST(BackendGraphCopy, UnallocatedGraphsAreRefused) {
    dade_backend_t other = dade_backend_cpu_init();
    Ctx ctx;
    struct dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    struct dade_tensor * s = dade_scale(ctx, a, 2.0f);
    struct dade_cgraph * graph = dade_new_graph_custom(ctx, 8, false);
    dade_build_forward_expand(graph, s);
    EXPECT_DEATH(dade_backend_graph_copy(other, graph), assert_re("src->data && \"graph must be allocated\""));
    EXPECT_DEATH(dade_backend_graph_copy(other, nullptr), assert_re("graph"));
    dade_backend_free(other);
}

}  // namespace test_backend_compare

// Segment graph bindings over a small hand-written plan: graph inputs placed
// as recorded (or unplaced when they had no buffer), computed nodes and cut
// inputs unplaced by reset, a cut output that is a view bound to the cached
// copy at its view offset with a second view of the same storage redirected
// too, a missing copy failing with its message, and every node's topology
// back after restore, after a failed binding and at destruction.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#include "core/graph_cut.h"
#include "core/runner_cache.h"
#include "core/segment_graph_bindings.h"

namespace test_segment_bindings {

using namespace dv;
using dade_graph_cut::Plan;
using dade_graph_cut::Segment;
using graph_test::CpuBackend;
using graph_test::Graph;

// Segment 0: a = 2x, av = a[4..8) (the cut output) and aw = a[0..2) are
// views of a. Segment 1 reads av from the cache: b = 3·av, c = 5·aw.
// Nodes: 0 a, 1 av, 2 b, 3 aw, 4 c; leaves: 0 x, 1 u (an input placed by
// nothing).
struct ViewGraph {
    CpuBackend            cpu;
    Graph                 g{ 32 };
    dade_tensor *         x  = g.input("x", 8);
    dade_tensor *         u  = g.input("u", 2);
    dade_tensor *         a  = dade_scale(g.ctx, x, 2.0f);
    dade_tensor *         av = dade_view_1d(g.ctx, a, 4, 4 * sizeof(float));
    dade_tensor *         b;
    dade_tensor *         aw;
    dade_tensor *         c;
    dade_backend_buffer_t buffer = nullptr;
    GraphCutTensorCache   cache{ cpu };
    Plan                  plan;
    const std::string     cut = dade_graph_cut::make_graph_cut_name("g", "av");

    ViewGraph() {
        dade_set_name(a, "a");
        dade_graph_cut::mark_graph_cut(av, "g", "av");
        b = dade_scale(g.ctx, av, 3.0f);
        g.expand(b);
        aw = dade_view_1d(g.ctx, a, 2, 0);
        c  = dade_add(g.ctx, dade_scale(g.ctx, aw, 5.0f), u);
        g.expand(c);
        EXPECT_EQ(g.gf->n_nodes, 6);  // a, av, b, aw, 5·aw, c
        buffer = dade_backend_alloc_ctx_tensors(g.ctx, cpu);
        const std::vector<float> ramp = { 1, 2, 3, 4, 5, 6, 7, 8 };
        dade_backend_tensor_set(x, ramp.data(), 0, sizeof(float) * 8);
        std::vector<float> doubled(8);
        for (size_t i = 0; i < 8; ++i) {
            doubled[i] = 2 * ramp[i];
        }
        dade_backend_tensor_set(a, doubled.data(), 0, sizeof(float) * 8);
        u->buffer = nullptr;  // an input nothing placed
        u->data   = nullptr;

        Segment s0;
        s0.name  = "g";
        s0.nodes = { 0, 1 };
        s0.outputs = { 1 };
        s0.needed_after = { cut };
        s0.inputs.push_back(input(Segment::InputRef::GraphInput, "x", 0, -1));
        Segment s1;
        s1.name  = "dade_runner.final";
        s1.nodes = { 2, 3, 4, 5 };
        s1.inputs.push_back(input(Segment::InputRef::GraphInput, "u", 1, -1));
        s1.inputs.push_back(input(Segment::InputRef::CutOutput, cut, -1, 1));
        plan.segments = { s0, s1 };
        plan.has_cuts = true;
    }
    ~ViewGraph() { dade_backend_buffer_free(buffer); }

    static Segment::InputRef input(Segment::InputRef::Kind kind, const std::string & name, int32_t leaf,
                                   int32_t node) {
        Segment::InputRef in;
        in.kind       = kind;
        in.name       = name;
        in.leaf_index = leaf;
        in.node_index = node;
        return in;
    }

    // The cache holding segment 0's output as the plan's capture would: a
    // copy of the view's storage.
    void capture() { ASSERT_EQ(cache.capture(g.gf, plan.segments[0], "toy"), 0); }
};

struct NodeRecord {
    dade_tensor * node;
    int           op;
    dade_tensor * src0;
    dade_tensor * view_src;
    int32_t       flags;
};

std::vector<NodeRecord> records(dade_cgraph * gf) {
    std::vector<NodeRecord> out;
    for (int i = 0; i < gf->n_nodes; ++i) {
        dade_tensor * n = gf->nodes[i];
        out.push_back({ n, int(n->op), n->src[0], n->view_src, n->flags });
    }
    return out;
}

bool same_records(const std::vector<NodeRecord> & a, const std::vector<NodeRecord> & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].node != b[i].node || a[i].op != b[i].op || a[i].src0 != b[i].src0 ||
            a[i].view_src != b[i].view_src || a[i].flags != b[i].flags) {
            return false;
        }
    }
    return true;
}

TEST(SegmentBindings, ResetPlacesInputsAsRecordedAndUnplacesNodes) {
    ViewGraph            t;
    void * const         x_data = t.x->data;
    SegmentGraphBindings bindings(t.cache, t.plan, t.g.gf);
    EXPECT_EQ(bindings.topology.size(), 6u);
    ASSERT_EQ(bindings.external.size(), 1u);  // x; u had no buffer
    EXPECT_EQ(bindings.external.at(t.x).data, x_data);

    // what a previous segment's allocator left behind
    t.x->data = nullptr;
    t.u->data = reinterpret_cast<void *>(uintptr_t(64));
    bindings.reset(t.plan.segments[0]);
    EXPECT_EQ(t.x->data, x_data);
    EXPECT_EQ(t.x->buffer, t.buffer);
    EXPECT_EQ(t.a->data, nullptr);
    EXPECT_EQ(t.av->buffer, nullptr);

    bindings.reset(t.plan.segments[1]);
    EXPECT_EQ(t.u->data, nullptr);  // no recorded placement: unplaced at every reset
    EXPECT_EQ(t.u->buffer, nullptr);
    EXPECT_EQ(t.av->data, nullptr);  // a cut input
    for (dade_tensor * n : { t.b, t.aw, t.c }) {
        EXPECT_EQ(n->buffer, nullptr);
        EXPECT_EQ(n->data, nullptr);
    }
}

TEST(SegmentBindings, ASegmentWithoutCutInputsBindsNothing) {
    ViewGraph            t;
    SegmentGraphBindings bindings(t.cache, t.plan, t.g.gf);
    const auto           before = records(t.g.gf);
    bindings.reset(t.plan.segments[0]);
    EXPECT_TRUE(bindings.bind_cached_inputs(t.plan.segments[0], "toy"));
    EXPECT_TRUE(same_records(records(t.g.gf), before));
    EXPECT_EQ(t.a->data, nullptr);
}

TEST(SegmentBindings, AViewCutOutputReadsTheCopyAtItsOffset) {
    ViewGraph t;
    t.capture();
    dade_tensor * copy = t.cache.get(t.cut);
    ASSERT_NE(copy, nullptr);
    const auto before = records(t.g.gf);
    {
        SegmentGraphBindings bindings(t.cache, t.plan, t.g.gf);
        bindings.reset(t.plan.segments[1]);
        ASSERT_TRUE(bindings.bind_cached_inputs(t.plan.segments[1], "toy"));
        EXPECT_EQ(t.av->view_src, copy);
        EXPECT_EQ(t.av->buffer, nullptr);
        EXPECT_EQ(t.av->data, static_cast<char *>(copy->data) + 4 * sizeof(float));
        EXPECT_EQ(t.av->op, DADE_OP_NONE);  // a leaf of the segment graph
        for (int s = 0; s < DADE_MAX_SRC; ++s) {
            EXPECT_EQ(t.av->src[s], nullptr);
        }
        EXPECT_EQ(t.aw->view_src, copy);  // the other view of a's storage
        EXPECT_EQ(t.aw->src[0], t.a);     // its sources stay as built
        // the copy holds segment 0's values: 2x
        std::vector<float> got(4);
        memcpy(got.data(), t.av->data, sizeof(float) * 4);
        EXPECT_EQ(got, (std::vector<float>{ 10, 12, 14, 16 }));
        bindings.restore();
        EXPECT_TRUE(same_records(records(t.g.gf), before));
        ASSERT_TRUE(bindings.bind_cached_inputs(t.plan.segments[1], "toy"));
    }
    // destroying the bindings puts the topology back
    EXPECT_TRUE(same_records(records(t.g.gf), before));
}

TEST(SegmentBindings, AMissingCopyFailsAndRestoreStillWorks) {
    ViewGraph            t;
    const auto           before = records(t.g.gf);
    SegmentGraphBindings bindings(t.cache, t.plan, t.g.gf);
    bindings.reset(t.plan.segments[1]);
    dv_test::LogCapture log;
    EXPECT_FALSE(bindings.bind_cached_inputs(t.plan.segments[1], "toy"));
    EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ "toy missing graph cut cache tensor: " + t.cut }));
    bindings.restore();
    EXPECT_TRUE(same_records(records(t.g.gf), before));
}

} // namespace test_segment_bindings

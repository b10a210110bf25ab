// Segment plans: the record accessors, segment graphs, the two dry-run
// measures (sizes checked against the byte sizes of the tensors they must
// count, and every tensor's buffer, data, extra and flags compared before
// and after), plan building on small marked graphs, and every validation
// reason on hand-made plans.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#include "core/graph_cut.h"
#include "core/segment_plan.h"

#include <algorithm>
#include <cstdio>

namespace test_segment_plan {

using namespace dv::dade_graph_cut;
using graph_test::CpuBackend;
using graph_test::Graph;
using graph_test::snapshot;
using Kind = Segment::InputRef::Kind;

const bool death_tests = test_util::configure_death_tests();

int node_pos(dade_cgraph * gf, const dade_tensor * t) {
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i] == t) {
            return i;
        }
    }
    return -1;
}

int leaf_pos(dade_cgraph * gf, const dade_tensor * t) {
    for (int i = 0; i < gf->n_leafs; ++i) {
        if (gf->leafs[i] == t) {
            return i;
        }
    }
    return -1;
}

uint64_t aligned(size_t bytes) {
    return (bytes + 31) / 32 * 32;  // the CPU buffer type's alignment
}

// -- accessors --

TEST(SegmentPlanAccessors, InputAndOutputTensors) {
    Graph         g;
    dade_tensor * a = g.input("a", 4);
    dade_tensor * y = dade_scale(g.ctx, a, 2.0f);
    g.expand(y);

    EXPECT_EQ(input_tensor(g.gf, { Kind::CutOutput, "y", -1, 0 }), y);
    EXPECT_EQ(input_tensor(g.gf, { Kind::CutOutput, "y", 0, -1 }), nullptr);
    EXPECT_EQ(input_tensor(g.gf, { Kind::CutOutput, "y", -1, 1 }), nullptr);
    EXPECT_EQ(input_tensor(g.gf, { Kind::GraphInput, "a", 0, -1 }), a);
    EXPECT_EQ(input_tensor(g.gf, { Kind::Parameter, "a", 1, -1 }), nullptr);
    EXPECT_EQ(input_tensor(g.gf, { Kind::GraphInput, "a", -1, 0 }), nullptr);

    Segment seg;
    seg.outputs = { 0, 5 };
    EXPECT_EQ(output_tensor(g.gf, seg, 0), y);
    EXPECT_EQ(output_tensor(g.gf, seg, 1), nullptr);  // outside the nodes
    EXPECT_EQ(output_tensor(g.gf, seg, 2), nullptr);  // i equal to the number of outputs
}

TEST(SegmentPlanAccessors, ParamTensorsListedOnce) {
    Graph         g;
    dade_tensor * w = g.input("w", 4);
    dade_tensor * v = g.input("v", 4);
    dade_tensor * x = g.input("x", 4);
    g.expand(dade_add(g.ctx, dade_add(g.ctx, w, v), x));
    const int32_t lw = leaf_pos(g.gf, w), lv = leaf_pos(g.gf, v), lx = leaf_pos(g.gf, x);

    Segment seg;
    seg.inputs = {
        { Kind::GraphInput, "x", lx, -1 }, { Kind::CutOutput, "c", -1, 0 }, { Kind::Parameter, "v", lv, -1 },
        { Kind::Parameter, "w", lw, -1 },  { Kind::Parameter, "w again", lw, -1 },
        { Kind::Parameter, "gone", 9, -1 }, { Kind::Parameter, "none", -1, -1 },
    };
    EXPECT_EQ(param_tensors(g.gf, seg), (std::vector<dade_tensor *>{ v, w }));
}

// -- segment graphs and measures --

// w [64, 64] and u [64, 64] are parameters, x [64] a graph input;
// h = w·x is marked "blk|h", o = u·h is the result.
struct TwoProducts {
    Graph         g;
    dade_tensor * w = g.input("w", 64, 64);
    dade_tensor * u = g.input("u", 64, 64);
    dade_tensor * x = g.input("x", 64);
    dade_tensor * h = dade_mul_mat(g.ctx, w, x);
    dade_tensor * o = dade_mul_mat(g.ctx, u, h);
    ParamSet      params{ w, u };
    TwoProducts() {
        mark_graph_cut(h, "blk", "h");
        dade_set_name(o, kFinalResultName);
        g.expand(o);
    }
};

TEST(SegmentGraph, LeavesAndOutputs) {
    Graph         g;
    dade_tensor * w  = g.input("w", 8, 8);
    dade_tensor * wv = dade_view_2d(g.ctx, w, 8, 4, w->nb[1], 0);  // a view of a weight, read as a leaf
    dade_tensor * x  = g.input("x", 8, 2);
    dade_tensor * y  = dade_mul_mat(g.ctx, wv, x);
    dade_tensor * z  = dade_scale(g.ctx, y, 3.0f);
    g.expand(z);
    // a segment of y alone, whose input is the view (as the builder would
    // see it when the view is not among the segment's nodes)
    Segment seg;
    seg.name    = "s";
    seg.nodes   = { node_pos(g.gf, y) };
    seg.outputs = { node_pos(g.gf, y) };
    seg.inputs  = { { Kind::GraphInput, "x", leaf_pos(g.gf, x), -1 } };

    dade_context * ctx = nullptr;
    dade_cgraph *  sg  = build_segment_graph(g.gf, seg, &ctx);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sg->n_nodes, 1);
    EXPECT_EQ(sg->nodes[0], y);
    std::vector<dade_tensor *> leaves(sg->leafs, sg->leafs + sg->n_leafs);
    // the input first, then the node's sources (the view), then its storage
    EXPECT_EQ(leaves, (std::vector<dade_tensor *>{ x, wv, w }));
    EXPECT_TRUE(y->flags & DADE_TENSOR_FLAG_OUTPUT);  // left set
    EXPECT_FALSE(z->flags & DADE_TENSOR_FLAG_OUTPUT);
    dade_free(ctx);
}

// With memory of the caller's, the segment graph is the same and lives in
// that memory, which grows for a larger segment and is kept for a smaller.
TEST(SegmentGraph, InTheCallersMemory) {
    TwoProducts t;
    Segment     one, both;
    one.nodes  = { 0 };
    both.nodes = { 0, 1 };
    auto inside = [](const std::vector<std::max_align_t> & m, const void * p) {
        const char * b = reinterpret_cast<const char *>(m.data());
        return p >= b && p < b + m.size() * sizeof(std::max_align_t);
    };
    std::vector<std::max_align_t> memory;
    size_t                        sizes[3] = {};
    const Segment *               order[3] = { &one, &both, &one };
    for (int k = 0; k < 3; ++k) {
        dade_context * own = nullptr, *in_memory = nullptr;
        dade_cgraph *  a   = build_segment_graph(t.g.gf, *order[k], &own);
        dade_cgraph *  b   = build_segment_graph(t.g.gf, *order[k], &in_memory, &memory);
        EXPECT_TRUE(inside(memory, b)) << k;
        ASSERT_EQ(a->n_nodes, b->n_nodes) << k;
        ASSERT_EQ(a->n_leafs, b->n_leafs) << k;
        EXPECT_TRUE(std::equal(a->nodes, a->nodes + a->n_nodes, b->nodes)) << k;
        EXPECT_TRUE(std::equal(a->leafs, a->leafs + a->n_leafs, b->leafs)) << k;
        dade_free(own);
        dade_free(in_memory);
        sizes[k] = memory.size();
    }
    EXPECT_GT(sizes[1], sizes[0]);
    EXPECT_EQ(sizes[2], sizes[1]);
}

TEST(SegmentGraphDeathTest, NullArguments) {
    TwoProducts   t;
    Segment       seg;
    dade_context * ctx = nullptr;
    EXPECT_DEATH(build_segment_graph(nullptr, seg, &ctx), test_util::assert_re("gf != nullptr"));
    EXPECT_DEATH(build_segment_graph(t.g.gf, seg, nullptr), test_util::assert_re("graph_ctx_out != nullptr"));
    EXPECT_DEATH(measure_segment_compute_buffer(nullptr, t.g.gf, seg), test_util::assert_re("backend != nullptr"));
    EXPECT_DEATH(measure_graph_compute_buffer(nullptr, t.g.gf, t.params), test_util::assert_re("backend != nullptr"));
}

TEST(SegmentMeasure, CountsGraphInputsNotParametersOrCutInputs) {
    CpuBackend  cpu;
    TwoProducts t;
    const int   ph = node_pos(t.g.gf, t.h), po = node_pos(t.g.gf, t.o);

    // the segment of o reads h from the cut cache and u as a parameter
    Segment second;
    second.nodes   = { po };
    second.outputs = { po };
    second.inputs  = { { Kind::CutOutput, t.h->name, -1, ph }, { Kind::Parameter, "u", leaf_pos(t.g.gf, t.u), -1 } };
    EXPECT_EQ(measure_segment_compute_buffer(cpu, t.g.gf, second), aligned(dade_nbytes(t.o)));

    // the segment of h reads the graph input x: x counts
    Segment first;
    first.nodes   = { ph };
    first.outputs = { ph };
    first.inputs  = { { Kind::GraphInput, "x", leaf_pos(t.g.gf, t.x), -1 },
                      { Kind::Parameter, "w", leaf_pos(t.g.gf, t.w), -1 } };
    EXPECT_EQ(measure_segment_compute_buffer(cpu, t.g.gf, first), aligned(dade_nbytes(t.x)) + aligned(dade_nbytes(t.h)));

    EXPECT_EQ(measure_segment_compute_buffer(cpu, t.g.gf, Segment{}), 0u);

    // the whole graph: x and both products, the parameters placed
    const uint64_t full = measure_graph_compute_buffer(cpu, t.g.gf, t.params);
    EXPECT_GE(full, aligned(dade_nbytes(t.x)) + aligned(dade_nbytes(t.h)));
    EXPECT_LT(full, aligned(dade_nbytes(t.w)));  // no weight among them
    // with no parameter set, the weights count as well
    EXPECT_GE(measure_graph_compute_buffer(cpu, t.g.gf, ParamSet{}), 2 * aligned(dade_nbytes(t.w)));
}

// Both measures and the whole plan build leave the records as they were.
TEST(SegmentMeasure, LeavesEveryTensorAsFound) {
    CpuBackend             cpu;
    TwoProducts            t;
    // one parameter placed for real, so restoring puts back a buffer and data
    dade_context *         wctx = t.g.ctx;
    dade_backend_buffer_t  buf  = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), 1 << 16);
    ASSERT_EQ(dade_backend_tensor_alloc(buf, t.u, dade_backend_buffer_get_base(buf)), DADE_STATUS_SUCCESS);
    t.u->extra = reinterpret_cast<void *>(uintptr_t(0x40));
    dade_set_output(t.h);  // a flag that must survive being set again and cleared

    const auto before = snapshot(wctx);
    Plan       plan   = build_plan(cpu, t.g.gf, t.params, nullptr);
    ASSERT_EQ(plan.segments.size(), 2u);
    EXPECT_EQ(snapshot(wctx), before);
    measure_segment_compute_buffer(cpu, t.g.gf, plan.segments[1]);
    measure_graph_compute_buffer(cpu, t.g.gf, t.params);
    EXPECT_EQ(snapshot(wctx), before);
    t.u->extra = nullptr;
    dade_backend_buffer_free(buf);
}

// -- plan building --

TEST(SegmentPlanBuild, GraphWithoutNodes) {
    CpuBackend cpu;
    Graph      g;
    Plan       plan = build_plan(cpu, g.gf, ParamSet{}, "runner");
    EXPECT_TRUE(plan.built);
    EXPECT_TRUE(plan.valid);
    EXPECT_FALSE(plan.has_cuts);
    EXPECT_TRUE(plan.segments.empty());
    EXPECT_TRUE(plan.layout.empty());
    EXPECT_EQ(plan.full_compute_bytes, 0u);
}

TEST(SegmentPlanBuild, GraphWithoutMarkers) {
    CpuBackend    cpu;
    Graph         g;
    dade_tensor * x = g.input("x", 64);
    g.expand(dade_scale(g.ctx, dade_sqr(g.ctx, x), 2.0f));
    Plan plan = build_plan(cpu, g.gf, ParamSet{}, "runner");
    EXPECT_TRUE(plan.built);
    EXPECT_TRUE(plan.valid);
    EXPECT_FALSE(plan.has_cuts);
    EXPECT_TRUE(plan.segments.empty());
    EXPECT_TRUE(plan.cut_nodes.empty());
    EXPECT_EQ(plan.layout, graph_layout(g.gf, false));
    EXPECT_EQ(plan.leaf_names, (std::vector<std::string>{ "x" }));
    EXPECT_EQ(plan.full_compute_bytes, measure_graph_compute_buffer(cpu, g.gf, ParamSet{}));
    EXPECT_GT(plan.full_compute_bytes, 0u);
}

TEST(SegmentPlanBuild, OneGroupFeedingTheRest) {
    CpuBackend  cpu;
    TwoProducts t;
    const int   ph = node_pos(t.g.gf, t.h), po = node_pos(t.g.gf, t.o);
    Plan        plan = build_plan(cpu, t.g.gf, t.params, "runner");
    ASSERT_TRUE(plan.valid);
    EXPECT_TRUE(plan.has_cuts);
    ASSERT_EQ(plan.segments.size(), 2u);
    EXPECT_EQ(plan.cut_nodes, (std::vector<std::pair<int32_t, std::string>>{ { ph, "dade_runner_cut:blk|h|" } }));

    const Segment & blk = plan.segments[0];
    EXPECT_EQ(blk.name, "blk");
    EXPECT_EQ(blk.nodes, (std::vector<int32_t>{ ph }));
    EXPECT_EQ(blk.outputs, (std::vector<int32_t>{ ph }));
    ASSERT_EQ(blk.inputs.size(), 2u);
    EXPECT_EQ(blk.inputs[0].kind, Kind::GraphInput);
    EXPECT_EQ(blk.inputs[0].name, "x");
    EXPECT_EQ(blk.inputs[0].leaf_index, leaf_pos(t.g.gf, t.x));
    EXPECT_EQ(blk.inputs[1].kind, Kind::Parameter);
    EXPECT_EQ(blk.inputs[1].name, "w");
    EXPECT_EQ(blk.compute_bytes, aligned(dade_nbytes(t.x)) + aligned(dade_nbytes(t.h)));

    const Segment & fin = plan.segments[1];
    EXPECT_EQ(fin.name, "dade_runner.final");
    EXPECT_EQ(fin.nodes, (std::vector<int32_t>{ po }));
    EXPECT_EQ(fin.outputs, (std::vector<int32_t>{ po }));
    ASSERT_EQ(fin.inputs.size(), 2u);
    EXPECT_EQ(fin.inputs[0].kind, Kind::CutOutput);
    EXPECT_EQ(fin.inputs[0].name, "dade_runner_cut:blk|h|");
    EXPECT_EQ(fin.inputs[0].node_index, ph);
    EXPECT_EQ(fin.inputs[0].leaf_index, -1);
    EXPECT_EQ(fin.inputs[1].kind, Kind::Parameter);
    EXPECT_EQ(fin.compute_bytes, aligned(dade_nbytes(t.o)));

    const std::unordered_set<std::string> h = { "dade_runner_cut:blk|h|" };
    EXPECT_EQ(blk.needed_after, h);
    EXPECT_EQ(blk.needed_from_here, h);
    EXPECT_TRUE(fin.needed_after.empty());
    EXPECT_EQ(fin.needed_from_here, h);
}

// Three groups in a chain and an extra output: needed sets and the closing
// segment's outputs (the result first, then other output nodes in order).
TEST(SegmentPlanBuild, ChainNeededSetsAndClosingOutputs) {
    CpuBackend    cpu;
    Graph         g;
    dade_tensor * x  = g.input("x", 32);
    dade_tensor * a  = dade_sqr(g.ctx, x);
    dade_tensor * b  = dade_scale(g.ctx, a, 2.0f);
    dade_tensor * c  = dade_add(g.ctx, b, a);
    dade_tensor * e  = dade_sqrt(g.ctx, x);  // an output of its own, outside every group
    dade_tensor * r  = dade_scale(g.ctx, c, 0.5f);
    mark_graph_cut(a, "g0", "a");
    mark_graph_cut(b, "g1", "b");
    mark_graph_cut(c, "g2", "c");
    dade_set_output(e);
    g.expand(e);
    g.expand(r);  // r is the last node and has no special name
    Plan plan = build_plan(cpu, g.gf, ParamSet{}, "runner");
    ASSERT_TRUE(plan.valid);
    ASSERT_EQ(plan.segments.size(), 4u);
    const std::string ma = "dade_runner_cut:g0|a|", mb = "dade_runner_cut:g1|b|", mc = "dade_runner_cut:g2|c|";
    using Names = std::unordered_set<std::string>;
    EXPECT_EQ(plan.segments[0].needed_after, (Names{ ma, mb, mc }));
    EXPECT_EQ(plan.segments[1].needed_after, (Names{ ma, mb, mc }));
    EXPECT_EQ(plan.segments[1].needed_from_here, (Names{ ma, mb, mc }));
    EXPECT_EQ(plan.segments[2].needed_after, (Names{ mc }));
    EXPECT_EQ(plan.segments[2].needed_from_here, (Names{ ma, mb, mc }));
    EXPECT_EQ(plan.segments[3].needed_from_here, (Names{ mc }));
    // g2 reads a and b as cut inputs, in name order
    ASSERT_EQ(plan.segments[2].inputs.size(), 2u);
    EXPECT_EQ(plan.segments[2].inputs[0].name, ma);
    EXPECT_EQ(plan.segments[2].inputs[1].name, mb);
    EXPECT_EQ(plan.segments[3].outputs, (std::vector<int32_t>{ node_pos(g.gf, r), node_pos(g.gf, e) }));
}

TEST(SegmentPlanBuild, ResultMarkedByTheOnlyGroupIsInvalid) {
    CpuBackend    cpu;
    Graph         g;
    dade_tensor * x = g.input("x", 16);
    dade_tensor * m = dade_scale(g.ctx, x, 2.0f);
    mark_graph_cut(m, "only", "out");
    g.expand(m);
    dv_test::LogCapture log;
    Plan         plan = build_plan(cpu, g.gf, ParamSet{}, "LBL");
    EXPECT_TRUE(plan.has_cuts);
    EXPECT_FALSE(plan.valid);
    EXPECT_EQ(plan.segments.size(), 1u);
    EXPECT_EQ(log.at(DV_LOG_WARN), (std::vector<std::string>{
                                   "LBL graph cut plan validation failed (fewer than two segments); using monolithic "
                                   "execution" }));
    // without a label the same plan is built silently
    dv_test::LogCapture quiet;
    EXPECT_FALSE(build_plan(cpu, g.gf, ParamSet{}, nullptr).valid);
    EXPECT_TRUE(quiet.lines.empty());
}

// A shared unmarked node is computed in both segments that need it; two
// markers of one group far apart make one segment at the first's place.
TEST(SegmentPlanBuild, SharedNodesAndScatteredGroup) {
    CpuBackend    cpu;
    Graph         g;
    dade_tensor * x  = g.input("x", 16);
    dade_tensor * s  = dade_sqr(g.ctx, x);              // shared, unmarked
    dade_tensor * p  = dade_scale(g.ctx, s, 2.0f);      // g|a
    dade_tensor * q  = dade_add(g.ctx, p, x);           // h|x
    dade_tensor * r  = dade_mul(g.ctx, q, s);           // g|b
    dade_tensor * f  = dade_add(g.ctx, r, s);           // result
    mark_graph_cut(p, "g", "a");
    mark_graph_cut(q, "h", "x");
    mark_graph_cut(r, "g", "b");
    g.expand(f);
    const int ns = node_pos(g.gf, s), np = node_pos(g.gf, p), nq = node_pos(g.gf, q), nr = node_pos(g.gf, r),
              nf = node_pos(g.gf, f);
    ASSERT_LT(np, nq);
    ASSERT_LT(nq, nr);

    Plan plan = build_plan(cpu, g.gf, ParamSet{}, "runner");
    ASSERT_TRUE(plan.valid);
    ASSERT_EQ(plan.segments.size(), 3u);
    const Segment & sg = plan.segments[0];
    EXPECT_EQ(sg.name, "g");
    EXPECT_EQ(sg.outputs, (std::vector<int32_t>{ np, nr }));
    // q, needed by g|b, is computed inside g although it is h's output
    EXPECT_EQ(sg.nodes, (std::vector<int32_t>{ ns, np, nq, nr }));
    EXPECT_EQ(plan.segments[1].name, "h");
    EXPECT_EQ(plan.segments[1].nodes, (std::vector<int32_t>{ nq }));
    const Segment & fin = plan.segments[2];
    EXPECT_EQ(fin.outputs, (std::vector<int32_t>{ nf }));
    // s again, in the closing segment as well
    EXPECT_EQ(fin.nodes, (std::vector<int32_t>{ ns, nf }));
}

TEST(SegmentPlanBuild, InputsOrderedByKindThenName) {
    CpuBackend    cpu;
    Graph         g;
    dade_tensor * wb = g.input("wb", 8);
    dade_tensor * wa = g.input("wa", 8);
    dade_tensor * xb = g.input("xb", 8);
    dade_tensor * xa = g.input("xa", 8);
    dade_tensor * m  = dade_scale(g.ctx, xa, 2.0f);
    mark_graph_cut(m, "g", "m");
    dade_tensor * sum = dade_add(g.ctx, dade_add(g.ctx, dade_add(g.ctx, wb, xb), dade_add(g.ctx, wa, m)), xa);
    g.expand(sum);
    Plan plan = build_plan(cpu, g.gf, ParamSet{ wa, wb }, nullptr);
    ASSERT_EQ(plan.segments.size(), 2u);
    std::vector<std::pair<int, std::string>> got;
    for (const auto & in : plan.segments[1].inputs) {
        got.emplace_back(int(in.kind), in.name);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                       { 0, "xa" }, { 0, "xb" }, { 1, "dade_runner_cut:g|m|" }, { 2, "wa" }, { 2, "wb" } }));
}

TEST(SegmentPlanBuild, UnnamedLeafAndForeignSource) {
    CpuBackend    cpu;
    Graph         g;
    dade_tensor * x = g.input("x", 8);
    // a few nodes before the marker: the graph allocator's table is sized
    // by the graph's own tensors, and the foreign source needs a slot too
    dade_tensor * m = dade_scale(g.ctx, dade_sqr(g.ctx, dade_sqr(g.ctx, dade_sqr(g.ctx, x))), 2.0f);
    mark_graph_cut(m, "g", "m");
    g.expand(m);
    dade_set_name(x, "");  // graph building names unnamed leaves
    // a node whose second source is neither a node nor a leaf of the graph
    dade_tensor * foreign = g.input("foreign", 8);
    dade_tensor * y       = dade_add(g.ctx, m, foreign);
    dade_graph_add_node(g.gf, y);

    Plan plan = build_plan(cpu, g.gf, ParamSet{}, nullptr);
    ASSERT_EQ(plan.segments.size(), 2u);
    char want[64];
    snprintf(want, sizeof want, "<tensor@%p>", static_cast<void *>(x));
    ASSERT_EQ(plan.segments[0].inputs.size(), 1u);
    EXPECT_EQ(plan.segments[0].inputs[0].name, want);
    EXPECT_EQ(plan.leaf_names, (std::vector<std::string>{ "" }));
    const Segment & fin = plan.segments[1];
    ASSERT_EQ(fin.inputs.size(), 2u);
    EXPECT_EQ(fin.inputs[0].name, "foreign");
    EXPECT_EQ(fin.inputs[0].leaf_index, -1);
    EXPECT_FALSE(plan.valid);
    EXPECT_EQ(validate_plan(plan, g.gf->n_nodes, g.gf->n_leafs),
              "segment 1 ('dade_runner.final') references an invalid leaf -1");
}

TEST(SegmentPlanBuildDeathTest, NullArguments) {
    CpuBackend  cpu;
    TwoProducts t;
    EXPECT_DEATH(build_plan(nullptr, t.g.gf, t.params, nullptr), test_util::assert_re("backend != nullptr"));
    EXPECT_DEATH(build_plan(cpu, nullptr, t.params, nullptr), test_util::assert_re("gf != nullptr"));
}

// -- validation --

Segment seg(const char * name, std::vector<int32_t> nodes, std::vector<int32_t> outputs,
            std::vector<Segment::InputRef> inputs = {}) {
    Segment s;
    s.name    = name;
    s.nodes   = std::move(nodes);
    s.outputs = std::move(outputs);
    s.inputs  = std::move(inputs);
    return s;
}

TEST(SegmentPlanValidation, EveryReason) {
    // 4 nodes, 3 leafs
    struct Case {
        const char *         what;
        std::vector<Segment> segments;
        std::string          reason;
    };
    const Segment good = seg("a", { 0, 1 }, { 1 }, { { Kind::GraphInput, "x", 0, -1 } });
    const Case    cases[] = {
        { "one segment", { good }, "fewer than two segments" },
        { "no nodes", { good, seg("b", {}, { 2 }) }, "segment 1 ('b') has no internal nodes or outputs" },
        { "no outputs", { seg("a", { 0 }, {}), good }, "segment 0 ('a') has no internal nodes or outputs" },
        { "cut node not yet produced",
          { good, seg("b", { 2 }, { 2 }, { { Kind::CutOutput, "c", -1, 0 } }) },
          "segment 1 ('b') references an unavailable cut node 0" },
        { "cut node outside",
          { good, seg("b", { 2 }, { 2 }, { { Kind::CutOutput, "c", -1, -1 } }) },
          "segment 1 ('b') references an unavailable cut node -1" },
        { "leaf outside",
          { good, seg("b", { 2 }, { 2 }, { { Kind::Parameter, "w", 3, -1 } }) },
          "segment 1 ('b') references an invalid leaf 3" },
        { "node outside", { good, seg("b", { 2, 4 }, { 2 }) }, "segment 1 ('b') contains an invalid node 4" },
        { "duplicate node", { good, seg("b", { 2, 2 }, { 2 }) }, "segment 1 ('b') contains duplicate node 2" },
        { "output outside the nodes", { good, seg("b", { 2 }, { 3 }) },
          "segment 1 ('b') has an output outside its node set: 3" },
        { "output repeated", { good, seg("b", { 1, 2 }, { 1 }) }, "segment 1 ('b') repeats output node 1" },
        { "valid",
          { good, seg("b", { 2, 3 }, { 3 }, { { Kind::CutOutput, "c", -1, 1 }, { Kind::GraphInput, "y", 2, -1 } }) },
          "" },
    };
    for (const Case & c : cases) {
        Plan plan;
        plan.has_cuts = true;
        plan.segments = c.segments;
        EXPECT_EQ(validate_plan(plan, 4, 3), c.reason) << c.what;
    }
}

} // namespace test_segment_plan

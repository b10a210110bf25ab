// Layer split partitioning on the mock MTL devices: segments filling the
// backends in order under their limits (device free memory less 2 GiB,
// lowered by configured limits), a backend skipped when it cannot hold the
// next segment, the failures with their messages, a second call keeping every
// placement without checking limits, the node map, the log lines, and the
// block-index rule of weight names. The weights are records only: a plan is
// written by hand over a graph of multi-GiB tensors that are never allocated.
#include <gtest/gtest.h>

#include "graph_test_util.h"
#include "runner_test_util.h"

#include "core/layer_split_partition.h"

namespace test_layer_split {

using namespace dv;
using dade_graph_cut::Plan;
using dade_graph_cut::Segment;
using dv_test::MtlBackends;
using graph_test::Graph;

const bool death_tests = test_util::configure_death_tests();

constexpr size_t kGiB = size_t(1) << 30;

// One weight per entry of gib (that many GiB, 0 for none) read by one scale
// node; segment s computes node s and reads weight s.
struct SplitGraph {
    Graph                      g{ 64 };
    std::vector<dade_tensor *> weights;
    std::vector<dade_tensor *> nodes;
    Plan                       plan;

    explicit SplitGraph(const std::vector<size_t> & gib) {
        for (size_t s = 0; s < gib.size(); ++s) {
            const int64_t n = int64_t(gib[s] * kGiB / sizeof(float));
            dade_tensor * w = g.input(("w" + std::to_string(s)).c_str(), n > 0 ? n : 1);
            dade_tensor * y = dade_scale(g.ctx, w, 2.0f);
            g.expand(y);
            weights.push_back(gib[s] > 0 ? w : nullptr);
            nodes.push_back(y);
        }
        for (size_t s = 0; s < gib.size(); ++s) {
            Segment seg;
            seg.name = "s" + std::to_string(s);
            seg.nodes.push_back(int32_t(s));
            Segment::InputRef in;
            in.kind       = Segment::InputRef::Parameter;
            in.name       = "w" + std::to_string(s);
            in.leaf_index = int32_t(s);
            seg.inputs.push_back(in);
            plan.segments.push_back(seg);
        }
        plan.has_cuts = true;
        plan.built    = true;
    }

    // Leaves map to themselves unless they stand for no weight.
    std::function<dade_tensor *(dade_tensor *)> canonical() const {
        return [this](dade_tensor * t) {
            for (dade_tensor * w : weights) {
                if (w == t) {
                    return t;
                }
            }
            return static_cast<dade_tensor *>(nullptr);
        };
    }
};

struct Split : testing::Test {
    MtlBackends mtl;
    void SetUp() override {
        MtlBackends::config(0).memory_free = 64 * kGiB;
        MtlBackends::config(1).memory_free = 64 * kGiB;
    }
    std::unordered_map<const dade_tensor *, dade_backend *> placed;

    bool partition(SplitGraph & sg, const std::vector<dade_backend *> & backends, const std::vector<size_t> & limits,
                   GraphCutLayerSplitAssignment * out, size_t max_graph = 0) {
        return partition_graph_cut_layer_split("toy", sg.g.gf, sg.plan, backends, limits, max_graph, placed,
                                               sg.canonical(), out);
    }
};

TEST_F(Split, FourSegmentsFillTwoBackendsInOrder) {
    SplitGraph                   sg({ 4, 4, 4, 4 });
    GraphCutLayerSplitAssignment a;
    dv_test::LogCapture                 log;
    ASSERT_TRUE(partition(sg, { mtl.mtl0, mtl.mtl1 }, { 10 * kGiB, 10 * kGiB }, &a));
    EXPECT_TRUE(a.changed);
    EXPECT_EQ(a.segment_count, 4u);
    EXPECT_EQ(a.backend_params[0], (std::vector<dade_tensor *>{ sg.weights[0], sg.weights[1] }));
    EXPECT_EQ(a.backend_params[1], (std::vector<dade_tensor *>{ sg.weights[2], sg.weights[3] }));
    EXPECT_EQ(a.backend_bytes[0], int64_t(8 * kGiB));
    EXPECT_EQ(placed.at(sg.weights[3]), mtl.mtl1);
    for (size_t s = 0; s < 4; ++s) {
        EXPECT_EQ(a.node_backends.at(sg.nodes[s]), s < 2 ? mtl.mtl0 : mtl.mtl1) << s;
    }
    log_graph_cut_layer_split_assignment("toy", { mtl.mtl0, mtl.mtl1 }, a);
    EXPECT_EQ(log.at(DV_LOG_INFO),
              (std::vector<std::string>{ "toy graph-cut layer split: MTL0 <- segments [0, 2), 2 tensors, 8192.0 MB",
                                         "toy graph-cut layer split: MTL1 <- segments [2, 4), 2 tensors, 8192.0 MB" }));
}

TEST_F(Split, ABackendThatCannotHoldTheNextSegmentIsSkipped) {
    dade_backend_t               third = MtlBackends::open(0);
    SplitGraph                   sg({ 4, 4, 4 });
    GraphCutLayerSplitAssignment a;
    ASSERT_TRUE(partition(sg, { mtl.mtl0, mtl.mtl1, third }, { 5 * kGiB, 3 * kGiB, 10 * kGiB }, &a));
    EXPECT_EQ(a.backend_params[0].size(), 1u);
    EXPECT_TRUE(a.backend_params[1].empty());
    EXPECT_EQ(a.backend_params[2], (std::vector<dade_tensor *>{ sg.weights[1], sg.weights[2] }));
    EXPECT_EQ(a.segment_begin[1], 3u);  // none: the segment count
    EXPECT_EQ(a.segment_begin[2], 1u);
    EXPECT_EQ(a.segment_end[2], 3u);
    dade_backend_free(third);
}

TEST_F(Split, ASecondCallKeepsEveryPlacementAndChecksNoLimit) {
    SplitGraph                   sg({ 4, 4, 4, 4 });
    GraphCutLayerSplitAssignment first;
    ASSERT_TRUE(partition(sg, { mtl.mtl0, mtl.mtl1 }, { 10 * kGiB, 10 * kGiB }, &first));
    const auto                   before = placed;
    GraphCutLayerSplitAssignment again;
    dv_test::LogCapture                 log;
    // limits that nothing fits under: not checked, since nothing is decided
    ASSERT_TRUE(partition(sg, { mtl.mtl0, mtl.mtl1 }, { 1, 1 }, &again));
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(placed, before);
    EXPECT_EQ(again.backend_params, first.backend_params);
    EXPECT_EQ(again.node_backends, first.node_backends);
    log_graph_cut_layer_split_assignment("toy", { mtl.mtl0, mtl.mtl1 }, again);
    EXPECT_TRUE(log.at(DV_LOG_INFO).empty());
    EXPECT_EQ(log.at(DV_LOG_DEBUG).size(), 2u);
}

TEST_F(Split, SegmentsWithoutNewWeightsStayOnTheBackendBefore) {
    SplitGraph                   sg({ 4, 0, 4, 0 });
    GraphCutLayerSplitAssignment a;
    ASSERT_TRUE(partition(sg, { mtl.mtl0, mtl.mtl1 }, { 5 * kGiB, 10 * kGiB }, &a));
    EXPECT_EQ(a.node_backends.at(sg.nodes[1]), mtl.mtl0);
    EXPECT_EQ(a.node_backends.at(sg.nodes[2]), mtl.mtl1);
    EXPECT_EQ(a.node_backends.at(sg.nodes[3]), mtl.mtl1);
}

struct LimitCase {
    const char *        name;
    size_t              free0;   // MTL0's free memory
    std::vector<size_t> limits;  // configured
    size_t              max_graph;
    std::vector<size_t> gib;
    std::vector<int>    expected;  // backend of each segment's weight, or -1 for failure
};

TEST_F(Split, DeviceMemoryAndConfiguredLimits) {
    const LimitCase cases[] = {
        // 1.5 GiB free leaves nothing once 2 GiB are kept: weights move on
        { "little free memory", 3 * kGiB / 2, {}, 0, { 4, 4 }, { 1, 1 } },
        // 5 GiB free leave 3 GiB: a 4 GiB segment moves on
        { "2 GiB kept free", 5 * kGiB, {}, 0, { 4, 4 }, { 1, 1 } },
        { "room after the reserve", 7 * kGiB, {}, 0, { 4, 4 }, { 0, 1 } },
        // no memory information: only the configured limit applies
        { "no information, no limit", 0, {}, 0, { 30, 30, 30 }, { 0, 0, 0 } },
        { "no information, configured", 0, { 8 * kGiB }, 0, { 4, 4, 4 }, { 0, 0, 1 } },
        // without per-backend limits the graph budget limits the primary
        { "graph budget", 64 * kGiB, {}, 6 * kGiB, { 4, 4 }, { 0, 1 } },
    };
    for (const LimitCase & c : cases) {
        placed.clear();
        MtlBackends::config(0).memory_free = c.free0;
        SplitGraph                   sg(c.gib);
        GraphCutLayerSplitAssignment a;
        ASSERT_TRUE(partition(sg, { mtl.mtl0, mtl.mtl1 }, c.limits, &a, c.max_graph)) << c.name;
        for (size_t s = 0; s < c.gib.size(); ++s) {
            EXPECT_EQ(placed.at(sg.weights[s]), c.expected[s] == 0 ? mtl.mtl0 : mtl.mtl1) << c.name << " " << s;
        }
    }
}

TEST_F(Split, Failures) {
    {
        SplitGraph                   sg({ 4, 4, 4 });
        GraphCutLayerSplitAssignment a;
        a.segment_count = 99;  // must stay untouched
        dv_test::LogCapture log;
        EXPECT_FALSE(partition(sg, { mtl.mtl0, mtl.mtl1 }, { 5 * kGiB, 5 * kGiB }, &a));
        EXPECT_EQ(a.segment_count, 99u);
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  (std::vector<std::string>{ "toy graph-cut layer split: segment 2 needs 8192.0 MB on MTL1, but only "
                                             "5120.0 MB is available under current VRAM limits" }));
        EXPECT_EQ(placed.size(), 2u);  // what was placed before the failure stays
    }
    {
        // the last backend is never skipped: with too little free memory it fails
        placed.clear();
        MtlBackends::config(0).memory_free = 3 * kGiB / 2;
        SplitGraph                   sg({ 4 });
        GraphCutLayerSplitAssignment a;
        dv_test::LogCapture                 log;
        EXPECT_FALSE(partition(sg, { mtl.mtl0 }, {}, &a));
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  (std::vector<std::string>{ "toy graph-cut layer split: segment 0 needs 4096.0 MB on MTL0, but only "
                                             "0.0 MB is available under current VRAM limits" }));
    }
    {
        placed.clear();
        SplitGraph                   sg({ 0, 0 });
        GraphCutLayerSplitAssignment a;
        dv_test::LogCapture                 log;
        EXPECT_FALSE(partition(sg, { mtl.mtl0, mtl.mtl1 }, {}, &a));
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  (std::vector<std::string>{ "toy graph-cut layer split found no graph params to assign" }));
    }
    {
        placed.clear();
        SplitGraph sg({ 4, 4 });
        dade_backend_t gone = MtlBackends::open(1);
        placed[sg.weights[1]] = gone;  // placed in an earlier call, on a backend no longer listed
        GraphCutLayerSplitAssignment a;
        dv_test::LogCapture                 log;
        EXPECT_FALSE(partition(sg, { mtl.mtl0, mtl.mtl1 }, {}, &a));
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  (std::vector<std::string>{ "toy graph-cut layer split tensor 'w1' is assigned to an unavailable backend" }));
        dade_backend_free(gone);
    }
}

TEST_F(Split, BrokenInvariantsEndTheProcess) {
    SplitGraph                   sg({ 4 });
    GraphCutLayerSplitAssignment a;
    EXPECT_DEATH(partition(sg, {}, {}, &a), test_util::assert_re("!split_backends.empty()"));
    EXPECT_DEATH(partition(sg, { mtl.mtl0 }, {}, nullptr), test_util::assert_re("assignment_out != nullptr"));
}

TEST(LayerSplitNames, DisplayNameFallsBackToTheBackendName) {
    EXPECT_EQ(layer_split_backend_device_display_name(nullptr), "unknown");
    MtlBackends mtl;
    EXPECT_EQ(layer_split_backend_device_display_name(mtl.mtl1), "MTL1");
}

TEST(LayerSplitNames, BlockIndexOfWeightNames) {
    const std::pair<const char *, int> cases[] = {
        { "model.diffusion_model.transformer_blocks.12.attn.to_q.weight", 12 },
        { "double_blocks.3.img_mod.lin.weight", 3 },
        { "layers.7", 7 },
        { "model.diffusion_model.input_blocks.4.1.proj_in.weight", -1 },
        { "single_blocks.x.weight", -1 },
        { "foo_blocks.2.w", -1 },
        { "model.joint_blocks.0.x_block.attn.qkv.weight", 0 },
        { "net.blocks.5.mlp.weight", 5 },
        { "encoder.block.9.layer.0.weight", 9 },
        { "blocks.12x.weight", -1 },  // digits must end at a '.' or the end
        { "mid_block.attentions.0.transformer_blocks.1.attn1.to_q.weight", -1 },
        { "", -1 },
        // the first boundary occurrence of a keyword decides; no later one is tried
        { "single_blocks.a.single_blocks.4.w", -1 },
        // a later keyword is still tried
        { "single_blocks.a.layers.4.w", 4 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(layer_split_tensor_block_index(c.first), c.second) << c.first;
    }
}

} // namespace test_layer_split

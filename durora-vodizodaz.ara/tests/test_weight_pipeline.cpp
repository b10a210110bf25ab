// The segment weight pipeline against the call-recording residency manager,
// over a hand-written plan of four segments: per-segment weight lists (a
// weight read through a view of a view listed once), pinning and release, a
// prefetch one segment ahead of only the weights the running segment does
// not hold, activated only when its segment starts, the room request with
// its protected and eviction lists, prefetching switched off after any
// failure on its road, and the answers without a manager.
#include <gtest/gtest.h>

#include "graph_test_util.h"
#include "recording_residency.h"

#include "core/segment_weight_pipeline.h"

namespace test_weight_pipeline {

using namespace dv;
using dade_graph_cut::Plan;
using dade_graph_cut::Segment;
using dv_test::RecordingResidencyManager;
using graph_test::CpuBackend;
using graph_test::Graph;

const bool death_tests = test_util::configure_death_tests();

constexpr uint64_t kOwner = 77;

// Leaves: w0 w1 w2 w3 (weights), vv (a view of a view of w0, appended as a
// leaf the way a bound segment graph sees one), x (an input).
// Segment reads: 0 {w0, vv}, 1 {w1}, 2 {} (x only), 3 {w3, w1}, 4 {w3, w1}.
struct PipelineGraph {
    CpuBackend                              cpu;
    Graph                                   g{ 64 };
    std::vector<dade_tensor *>              w;
    dade_tensor *                           vv = nullptr;
    Plan                                    plan;
    std::unordered_set<const dade_tensor *> params;

    PipelineGraph() {
        for (int i = 0; i < 4; ++i) {
            w.push_back(g.input(("w" + std::to_string(i)).c_str(), 16));
            params.insert(w.back());
            g.expand(dade_scale(g.ctx, w.back(), 1.0f));
        }
        dade_tensor * v = dade_view_1d(g.ctx, w[0], 8, 0);
        vv              = dade_view_1d(g.ctx, v, 4, 0);
        dade_tensor * x = g.input("x", 16);
        g.expand(dade_scale(g.ctx, x, 1.0f));
        g.gf->leafs[g.gf->n_leafs++] = vv;
        const int x_leaf = 4, vv_leaf = g.gf->n_leafs - 1;
        plan.segments.resize(5);
        auto read = [&](size_t s, int leaf, Segment::InputRef::Kind kind) {
            Segment::InputRef in;
            in.kind       = kind;
            in.leaf_index = leaf;
            plan.segments[s].inputs.push_back(in);
        };
        read(0, 0, Segment::InputRef::Parameter);
        read(0, vv_leaf, Segment::InputRef::Parameter);
        read(1, 1, Segment::InputRef::Parameter);
        read(2, x_leaf, Segment::InputRef::GraphInput);
        read(3, 3, Segment::InputRef::Parameter);
        read(3, 1, Segment::InputRef::Parameter);
        read(4, 3, Segment::InputRef::Parameter);
        read(4, 1, Segment::InputRef::Parameter);
    }

    SegmentWeightPipeline make(const std::shared_ptr<DeviceResidencyManager> & m, bool prefetch = true) {
        return SegmentWeightPipeline(m, cpu, kOwner, g.gf, plan, params, prefetch);
    }
};

DeviceMemoryRequest request() {
    DeviceMemoryRequest r;
    r.backend               = nullptr;
    r.owner                 = 1;
    r.extra_runtime_bytes   = 300;
    r.current_runtime_bytes = 200;
    r.budget_bytes          = 1000;
    return r;
}

const std::function<bool()> kFits = []() { return true; };

TEST(WeightPipeline, SegmentListsFollowViewsToTheirWeight) {
    PipelineGraph         t;
    auto                  m = std::make_shared<RecordingResidencyManager>();
    SegmentWeightPipeline p = t.make(m);
    ASSERT_EQ(p.segment_params.size(), 5u);
    EXPECT_EQ(p.segment_params[0], (std::vector<dade_tensor *>{ t.w[0] }));
    EXPECT_EQ(p.segment_params[1], (std::vector<dade_tensor *>{ t.w[1] }));
    EXPECT_TRUE(p.segment_params[2].empty());
    EXPECT_EQ(p.segment_params[3], (std::vector<dade_tensor *>{ t.w[3], t.w[1] }));
    EXPECT_EQ(p.next_parameter_segment(1), 3u);
    EXPECT_EQ(p.next_parameter_segment(4), SegmentWeightPipeline::kNone);
    EXPECT_EQ(p.preferred_eviction_order(), p.segment_params);
    EXPECT_TRUE(p.enabled);
    EXPECT_FALSE(t.make(m, false).enabled);
    EXPECT_FALSE(t.make(nullptr, true).enabled);
}

TEST(WeightPipeline, PinsPerSegmentAndPrefetchesOnlyWhatTheSegmentLacks) {
    PipelineGraph t;
    auto          m = std::make_shared<RecordingResidencyManager>();
    {
        SegmentWeightPipeline p = t.make(m);
        ASSERT_TRUE(p.segment_start(1, kFits));
        p.enqueue_next(1, request());  // for segment 3: w3, not the w1 segment 1 holds
        EXPECT_EQ(p.prefetched_segment, 3u);
        p.segment_end();
        ASSERT_TRUE(p.segment_start(2, kFits));  // not segment 3's start: still in flight
        EXPECT_EQ(p.prefetched_segment, 3u);
        p.enqueue_next(2, request());            // one prefetch at a time
        p.segment_end();
        ASSERT_TRUE(p.segment_start(3, kFits));
        EXPECT_EQ(p.prefetched_segment, SegmentWeightPipeline::kNone);
        p.enqueue_next(3, request());  // segment 4 reads what 3 holds: nothing to fetch
        p.segment_end();
        ASSERT_TRUE(p.segment_start(4, kFits));
        p.enqueue_next(4, request());  // the last segment with weights
    }
    EXPECT_EQ(m->log, (std::vector<std::string>{ "prepare w1", "inspect w3", "ensure w3 protect w1,w3", "prefetch w3",
                                                 "release w1", "prepare -", "release -", "activate w3",
                                                 "prepare w3,w1", "release w3,w1", "prepare w3,w1",
                                                 // destruction: pinned weights released, prefetch dropped
                                                 "release w3,w1", "clear" }));
    ASSERT_EQ(m->ensure_requests.size(), 1u);
    const DeviceMemoryRequest & room = m->ensure_requests[0];
    EXPECT_EQ(room.backend, t.cpu.backend);  // the pipeline's, not the request's
    EXPECT_EQ(room.owner, kOwner);
    EXPECT_EQ(room.extra_runtime_bytes, 300u);
    EXPECT_EQ(room.current_runtime_bytes, 200u);
    EXPECT_EQ(room.budget_bytes, 1000u);
    EXPECT_EQ(m->eviction_orders[0].size(), 5u);
}

TEST(WeightPipeline, PrefetchFailuresOnlySwitchPrefetchingOff) {
    struct Case {
        const char * name;
        std::function<void(RecordingResidencyManager &, PipelineGraph &)> setup;
        bool still_enabled;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        { "already resident", [](RecordingResidencyManager & m, PipelineGraph & t) { m.resident.insert(t.w[1]); }, true,
          { "inspect w1" } },
        { "no asynchronous upload", [](RecordingResidencyManager & m, PipelineGraph &) { m.async_upload = false; }, false,
          { "inspect w1", "clear" } },
        { "no room", [](RecordingResidencyManager & m, PipelineGraph &) { m.ensure_answer = false; }, false,
          { "inspect w1", "ensure w1 protect w0,w1", "clear" } },
        { "nothing started", [](RecordingResidencyManager & m, PipelineGraph &) { m.prefetch_answer = 1; }, true,
          { "inspect w1", "ensure w1 protect w0,w1", "prefetch w1" } },
        { "upload failed", [](RecordingResidencyManager & m, PipelineGraph &) { m.prefetch_answer = -1; }, false,
          { "inspect w1", "ensure w1 protect w0,w1", "prefetch w1", "clear" } },
    };
    for (const Case & c : cases) {
        PipelineGraph t;
        auto          m = std::make_shared<RecordingResidencyManager>();
        c.setup(*m, t);
        SegmentWeightPipeline p = t.make(m);
        p.enqueue_next(0, request());
        EXPECT_EQ(p.enabled, c.still_enabled) << c.name;
        EXPECT_EQ(p.prefetched_segment, SegmentWeightPipeline::kNone) << c.name;
        EXPECT_EQ(m->log, c.log) << c.name;
    }
}

TEST(WeightPipeline, AFailedActivationStopsPrefetching) {
    PipelineGraph t;
    auto          m = std::make_shared<RecordingResidencyManager>();
    m->activate_answer = false;
    SegmentWeightPipeline p = t.make(m);
    p.enqueue_next(0, request());
    ASSERT_EQ(p.prefetched_segment, 1u);
    ASSERT_TRUE(p.segment_start(1, kFits));  // the weights are prepared instead
    EXPECT_FALSE(p.enabled);
    p.segment_end();
    m->log.clear();
    p.enqueue_next(1, request());
    EXPECT_TRUE(m->log.empty());
}

TEST(WeightPipeline, CapacityChecksAndRoom) {
    PipelineGraph t;
    auto          m = std::make_shared<RecordingResidencyManager>();
    SegmentWeightPipeline p = t.make(m);
    EXPECT_FALSE(p.segment_start(0, []() { return false; }));
    EXPECT_TRUE(p.pinned_params_.empty());
    EXPECT_EQ(m->calls("prepare").size(), 0u);

    p.enqueue_next(0, request());  // w1 in flight for segment 1
    m->log.clear();
    EXPECT_FALSE(p.ensure_segment_capacity(5, { request() }));
    EXPECT_TRUE(p.ensure_segment_capacity(3, {}));
    m->ensure_answer = false;
    EXPECT_FALSE(p.ensure_segment_capacity(3, { request(), request() }));  // stops at the first refusal
    EXPECT_EQ(m->log, (std::vector<std::string>{ "ensure w3,w1 protect w3,w1,w1" }));

    m->prepare_answer = false;
    EXPECT_FALSE(p.segment_start(3, kFits));
    EXPECT_TRUE(p.pinned_params_.empty());
}

TEST(WeightPipeline, WithoutAManagerOnlySegmentsWithoutWeightsRun) {
    PipelineGraph         t;
    SegmentWeightPipeline p = t.make(nullptr);
    EXPECT_TRUE(p.segment_start(2, kFits));
    p.segment_end();
    EXPECT_FALSE(p.segment_start(1, kFits));
    EXPECT_TRUE(p.ensure_segment_capacity(2, { request() }));
    EXPECT_FALSE(p.ensure_segment_capacity(1, { request() }));

    // a manager gone since the pipeline was made: prefetching stops
    auto                  m = std::make_shared<RecordingResidencyManager>();
    SegmentWeightPipeline q = t.make(m);
    m.reset();
    q.enqueue_next(0, request());
    EXPECT_FALSE(q.enabled);
}

TEST(WeightPipeline, StartingWithWeightsStillPinnedEndsTheProcess) {
    PipelineGraph t;
    auto          m = std::make_shared<RecordingResidencyManager>();
    EXPECT_DEATH(
        {
            SegmentWeightPipeline p = t.make(m);
            p.segment_start(0, kFits);
            p.segment_start(1, kFits);
        },
        test_util::assert_re("pinned_params_.empty()"));
}

} // namespace test_weight_pipeline

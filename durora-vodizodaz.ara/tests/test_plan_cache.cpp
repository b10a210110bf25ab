// The plan cache: reuse for graphs of one structure, the least-recently-used
// table of four, what counts as the same structure, and the log line of a
// build (and only of a build).
#include <gtest/gtest.h>

#include "graph_test_util.h"

#include "core/graph_cut.h"
#include "core/plan_cache.h"

namespace test_plan_cache {

using namespace dv::dade_graph_cut;
using graph_test::CpuBackend;
using graph_test::Graph;

// A namespace-scope variable, so its initialiser sets up the death tests before the first test
// body runs.
const bool death_tests = test_util::configure_death_tests();

// x [16, rows] → a = x² marked (group, name) → result = factor·a.
struct Shape {
    // The defaults describe the base graph; a designated initialiser such as { .rows = 5 } changes
    // one property and leaves the rest equal.
    int64_t      rows   = 4;
    float        factor = 2.0f;
    const char * leaf   = "x";
    const char * marker = "m";
};

// Owns its graph. Two objects made from equal shapes are separate graphs of one structure, which
// is what the cache has to recognise.
struct Marked {
    Graph g;
    explicit Marked(const Shape & s) {
        dade_tensor * x = g.input(s.leaf, 16, s.rows);
        dade_tensor * a = dade_sqr(g.ctx, x);
        mark_graph_cut(a, "blk", s.marker);
        g.expand(dade_scale(g.ctx, a, s.factor));
    }
};

// Counts only builds labelled "runner". The text is matched at both ends because the time in
// between varies; an empty line fails the first test, so back() is not called on it.
size_t builds(const dv_test::LogCapture & log) {
    size_t n = 0;
    for (const auto & m : log.at(DV_LOG_INFO)) {
        n += m.find("runner build cached graph cut plan done (taking ") == 0 && m.back() == ')';
    }
    return n;
}

TEST(PlanCache, SameGraphBuildsOnce) {
    CpuBackend   cpu;
    PlanCache    cache;
    // {} is a default Shape: 4 rows, factor 2, leaf x and marker m.
    Marked       g({});
    dv_test::LogCapture log;
    const Plan & first = resolve_plan(cpu, g.g.gf, &cache, ParamSet{}, "runner");
    EXPECT_EQ(builds(log), 1u);
    EXPECT_EQ(log.lines.size(), 1u);
    const Plan & again = resolve_plan(cpu, g.g.gf, &cache, ParamSet{}, "runner");
    // Equal addresses show that the cached plan itself came back and not an equal copy.
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(log.lines.size(), 1u);  // no line for a hit
    EXPECT_EQ(cache.plans.size(), 1u);
    EXPECT_TRUE(first.valid);
    // One segment up to the marked x² and one for the scaling after it.
    EXPECT_EQ(first.segments.size(), 2u);

    // without a label the build is silent
    PlanCache quiet_cache;
    // A second cache is needed, because in the first this graph would be a hit and silent anyway.
    resolve_plan(cpu, g.g.gf, &quiet_cache, ParamSet{}, nullptr);
    EXPECT_EQ(quiet_cache.plans.size(), 1u);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(PlanCache, WhatCountsAsTheSameGraph) {
    struct Case {
        const char * what;
        Shape        shape;
        bool         reused;
    };
    // Each row differs from the base graph in one property. Leaf and marker names and the shape
    // belong to the structure; the scale factor is a parameter of the operation and does not.
    const Case cases[] = {
        { "SCALE factor", { .factor = 5.0f }, true },
        { "leaf name", { .leaf = "y" }, false },
        { "marker name", { .marker = "other" }, false },
        { "shape", { .rows = 5 }, false },
    };
    CpuBackend cpu;
    for (const Case & c : cases) {
        PlanCache    cache;
        Marked       base({});
        Marked       other(c.shape);
        // p is read again after the second resolve, so adding a plan must leave those already
        // cached at their address.
        const Plan * p = &resolve_plan(cpu, base.g.gf, &cache, ParamSet{}, nullptr);
        const Plan * q = &resolve_plan(cpu, other.g.gf, &cache, ParamSet{}, nullptr);
        EXPECT_EQ(p == q, c.reused) << c.what;
        EXPECT_EQ(cache.plans.size(), c.reused ? 1u : 2u) << c.what;
        EXPECT_EQ(plan_matches_graph(other.g.gf, *p), c.reused) << c.what;
    }
}

TEST(PlanCache, TensorDataDoesNotMatter) {
    CpuBackend cpu;
    PlanCache  cache;
    Marked     a({}), b({});
    // place b's input so that only its data differs
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(b.g.ctx, cpu);
    ASSERT_NE(buf, nullptr);
    const Plan * p = &resolve_plan(cpu, a.g.gf, &cache, ParamSet{}, nullptr);
    // b's tensors now have a buffer and a's have none, yet one plan serves both.
    EXPECT_EQ(p, &resolve_plan(cpu, b.g.gf, &cache, ParamSet{}, nullptr));
    dade_backend_buffer_free(buf);
}

// Five graphs in turn: the first is evicted; resolving it again builds it
// and evicts the second. A hit moves a plan to the front.
TEST(PlanCache, LeastRecentlyUsedOfFour) {
    CpuBackend                           cpu;
    PlanCache                            cache;
    std::vector<std::unique_ptr<Marked>> gs;
    // The row counts 1 to 6 make all six graphs different in structure, so none can hit another's
    // plan.
    for (int i = 0; i < 6; ++i) {
        gs.push_back(std::make_unique<Marked>(Shape{ .rows = 1 + i }));
    }
    // Looks through the plans directly, since asking resolve_plan would itself reorder the cache
    // or build.
    auto held = [&](int i) {
        for (const Plan & p : cache.plans) {
            if (plan_matches_graph(gs[i]->g.gf, p)) {
                return true;
            }
        }
        return false;
    };
    dv_test::LogCapture log;
    // Leaves 4, 3, 2, 1 from front to back; the fifth build pushed out graph 0.
    for (int i = 0; i < 5; ++i) {
        resolve_plan(cpu, gs[i]->g.gf, &cache, ParamSet{}, "runner");
    }
    EXPECT_EQ(builds(log), 5u);
    EXPECT_EQ(cache.plans.size(), 4u);
    EXPECT_FALSE(held(0));
    resolve_plan(cpu, gs[0]->g.gf, &cache, ParamSet{}, "runner");
    EXPECT_EQ(builds(log), 6u);
    EXPECT_FALSE(held(1));
    EXPECT_TRUE(held(2));

    // cache now (front first): 0, 4, 3, 2. A hit on 2 moves it to the front
    const Plan * p2 = &resolve_plan(cpu, gs[2]->g.gf, &cache, ParamSet{}, "runner");
    EXPECT_EQ(builds(log), 6u);
    EXPECT_EQ(&cache.plans.front(), p2);
    // three builds after its last use keep it, the fourth evicts it
    for (int i : { 1, 5, 3 }) {
        resolve_plan(cpu, gs[i]->g.gf, &cache, ParamSet{}, "runner");
        EXPECT_TRUE(held(2)) << i;
    }
    EXPECT_EQ(builds(log), 9u);
    resolve_plan(cpu, gs[4]->g.gf, &cache, ParamSet{}, "runner");
    EXPECT_EQ(builds(log), 10u);
    EXPECT_FALSE(held(2));
}

TEST(PlanCache, FourthBuildAfterLastUseEvicts) {
    CpuBackend                           cpu;
    PlanCache                            cache;
    std::vector<std::unique_ptr<Marked>> gs;
    for (int i = 0; i < 5; ++i) {
        gs.push_back(std::make_unique<Marked>(Shape{ .rows = 1 + i }));
    }
    resolve_plan(cpu, gs[0]->g.gf, &cache, ParamSet{}, nullptr);
    for (int i = 1; i <= 3; ++i) {
        resolve_plan(cpu, gs[i]->g.gf, &cache, ParamSet{}, nullptr);
        // Graph 0 was used longest ago, so it stays at the back while the cache fills up to four
        // plans.
        EXPECT_TRUE(plan_matches_graph(gs[0]->g.gf, cache.plans.back())) << i;
    }
    resolve_plan(cpu, gs[4]->g.gf, &cache, ParamSet{}, nullptr);
    for (const Plan & p : cache.plans) {
        EXPECT_FALSE(plan_matches_graph(gs[0]->g.gf, p));
    }
}

TEST(PlanCache, GraphWithoutNodesNeverMatches) {
    CpuBackend   cpu;
    PlanCache    cache;
    Graph        empty;
    dv_test::LogCapture log;
    const Plan * p = &resolve_plan(cpu, empty.gf, &cache, ParamSet{}, "runner");
    const Plan * q = &resolve_plan(cpu, empty.gf, &cache, ParamSet{}, "runner");
    // With no nodes to compare, the second call cannot be a hit: it builds again and the cache
    // holds two plans for one graph.
    EXPECT_NE(p, q);
    EXPECT_EQ(builds(log), 2u);
    EXPECT_EQ(cache.plans.size(), 2u);
}

TEST(PlanCache, InvalidPlanCachedWithoutNewWarning) {
    CpuBackend    cpu;
    PlanCache     cache;
    Graph         g;
    dade_tensor * m = dade_sqr(g.ctx, g.input("x", 8));
    // The marked node is the graph's only operation and also its result, so the cut leaves nothing
    // after it; the plan is expected to be invalid.
    mark_graph_cut(m, "only", "m");
    g.expand(m);
    dv_test::LogCapture log;
    const Plan & p = resolve_plan(cpu, g.gf, &cache, ParamSet{}, "runner");
    EXPECT_FALSE(p.valid);
    EXPECT_EQ(log.at(DV_LOG_WARN).size(), 1u);
    // An invalid plan is cached and returned like any other, so the warning comes once, and a
    // caller has to look at valid each time.
    EXPECT_EQ(&resolve_plan(cpu, g.gf, &cache, ParamSet{}, "runner"), &p);
    EXPECT_EQ(log.at(DV_LOG_WARN).size(), 1u);
    EXPECT_EQ(builds(log), 1u);
}

TEST(PlanCache, MatchNeedsEveryMarkerInPlace) {
    CpuBackend cpu;
    Marked     g({});
    // Built without a cache, so that copies of the plan can be altered one marker at a time.
    Plan       plan = build_plan(cpu, g.g.gf, ParamSet{}, nullptr);
    ASSERT_TRUE(plan_matches_graph(g.g.gf, plan));
    Plan extra = plan;  // a marker the graph lacks
    // cut_nodes pairs a node's position with the marker's full name; both have to agree with the
    // graph, and so does the number of markers.
    extra.cut_nodes.emplace_back(1, "dade_runner_cut:blk|z|");
    EXPECT_FALSE(plan_matches_graph(g.g.gf, extra));
    Plan moved = plan;  // the marker at another position
    moved.cut_nodes[0].first += 1;
    EXPECT_FALSE(plan_matches_graph(g.g.gf, moved));
    Plan fewer = plan;
    fewer.cut_nodes.clear();
    EXPECT_FALSE(plan_matches_graph(g.g.gf, fewer));
}

TEST(PlanCacheDeathTest, NullArguments) {
    CpuBackend cpu;
    PlanCache  cache;
    Marked     g({});
    // Each call has one null argument and valid others, so only the named assertion can stop it.
    // The null label is allowed, as the earlier tests show.
    EXPECT_DEATH(resolve_plan(nullptr, g.g.gf, &cache, ParamSet{}, nullptr), test_util::assert_re("backend != nullptr"));
    EXPECT_DEATH(resolve_plan(cpu, nullptr, &cache, ParamSet{}, nullptr), test_util::assert_re("gf != nullptr"));
    EXPECT_DEATH(resolve_plan(cpu, g.g.gf, nullptr, ParamSet{}, nullptr), test_util::assert_re("cache != nullptr"));
}

} // namespace test_plan_cache

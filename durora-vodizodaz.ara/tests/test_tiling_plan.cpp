// The axis planner and the feathered weights: the planner's rows worked out
// by hand from its rules (step count between the one-shared-index bound and
// the half-tile bound, starts i * L / n), and on random sizes, tiles and
// overlaps the properties every caller relies on: the spans cover the axis,
// neighbours share an index, the overlaps agree with the starts, and tiles of
// ones merged at the spans sum to 1 at every index within 1e-6 (plain and
// circular axes).
#include <gtest/gtest.h>

#include "runtime/tiling.h"

#include <random>
#include <string>
#include <vector>

namespace test_tiling_plan {

struct Span {
    int start, before, after;
};

struct PlanCase {
    const char *      name;
    int               size, tile;
    float             overlap;
    bool              circular;
    std::vector<Span> spans;
};

TEST(TilingPlan, RowsWorkedByHand) {
    std::vector<Span> seven;
    for (int i = 0; i < 7; ++i) {
        seven.push_back({ 16 * i, i == 0 ? 0 : 16, i == 6 ? 0 : 16 });
    }
    const std::vector<PlanCase> cases = {
        { "128/64/0.5", 128, 64, 0.5f, false, { { 0, 0, 32 }, { 32, 32, 32 }, { 64, 32, 0 } } },
        { "100/32/0.25", 100, 32, 0.25f, false, { { 0, 0, 10 }, { 22, 10, 9 }, { 45, 9, 9 }, { 68, 9, 0 } } },
        { "128/32/0.5", 128, 32, 0.5f, false, seven },
        // no overlap asked: the tiles must still cover the axis
        { "100/64/0", 100, 64, 0.0f, false, { { 0, 0, 28 }, { 36, 28, 0 } } },
        // the half-tile bound keeps the overlap below the requested half
        { "96/40/0.5", 96, 40, 0.5f, false, { { 0, 0, 12 }, { 28, 12, 12 }, { 56, 12, 0 } } },
        { "circular 64/32/0.5", 64, 32, 0.5f, true,
          { { 0, 16, 16 }, { 16, 16, 16 }, { 32, 16, 16 }, { 48, 16, 16 } } },
        { "tile = size", 64, 64, 0.5f, false, { { 0, 0, 0 } } },
        { "tile > size", 40, 64, 0.5f, false, { { 0, 0, 0 } } },
        { "circular tile > size", 40, 64, 0.5f, true, { { 0, 0, 0 } } },
        { "tile 1", 4, 1, 0.5f, false, { { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 }, { 3, 0, 0 } } },
    };
    for (const PlanCase & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TileSpan> plan = dv_tiling_plan_axis(c.size, c.tile, c.overlap, c.circular);
        ASSERT_EQ(plan.size(), c.spans.size());
        for (size_t i = 0; i < plan.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(plan[i].start, c.spans[i].start);
            EXPECT_EQ(plan[i].overlap_before, c.spans[i].before);
            EXPECT_EQ(plan[i].overlap_after, c.spans[i].after);
        }
    }
}

TEST(TilingPlan, RefusedArgumentsGiveNoSpans) {
    EXPECT_TRUE(dv_tiling_plan_axis(100, 0, 0.5f, false).empty());
    EXPECT_TRUE(dv_tiling_plan_axis(100, -3, 0.5f, false).empty());
    EXPECT_TRUE(dv_tiling_plan_axis(100, 32, 1.0f, false).empty());
    EXPECT_TRUE(dv_tiling_plan_axis(100, 32, -0.1f, false).empty());
    EXPECT_TRUE(dv_tiling_plan_axis(100, 32, std::numeric_limits<float>::quiet_NaN(), true).empty());
}

TEST(TilingPlan, FeatherWeightsAreSmootherstepRamps) {
    // a tile of 8 with 4 shared before and 2 after
    const float expect[8] = { 0.0f, 0.103515625f, 0.5f, 0.896484375f, 1.0f, 1.0f, 1.0f, 0.5f };
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(dv_tile_feather_weight(i, 8, 4, 2), expect[i], 1e-7f) << i;
    }
    // no overlap: weight 1 up to both borders
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(dv_tile_feather_weight(i, 5, 0, 0), 1.0f);
    }
}

// Merges a one-row tile of ones at every span and returns the sums.
std::vector<float> weight_sums(int size, int tile, const std::vector<TileSpan> & plan) {
    const int         tw = std::min(size, tile);
    dv::Tensor<float> out({ size, 1, 1, 1 });
    dv::Tensor<float> ones({ tw, 1, 1, 1 });
    ones.fill_(1.0f);
    for (const TileSpan & s : plan) {
        dv_tensor_merge_2d(ones, &out, s.start, 0, s.overlap_before, s.overlap_after, 0, 0);
    }
    return out.values();
}

TEST(TilingPlan, RandomPlansCoverTheAxisAndTheirWeightsSumToOne) {
    std::mt19937                          rng(86);
    std::uniform_int_distribution<int>    size_d(1, 300);
    std::uniform_int_distribution<int>    tile_d(1, 90);
    std::uniform_real_distribution<float> overlap_d(0.0f, 0.97f);
    for (int iter = 0; iter < 4000; ++iter) {
        const int   size     = size_d(rng);
        const int   tile     = tile_d(rng);
        const float overlap  = iter % 7 == 0 ? 0.0f : overlap_d(rng);
        const bool  circular = (iter & 1) != 0;
        SCOPED_TRACE("size " + std::to_string(size) + " tile " + std::to_string(tile) + " overlap " +
                     std::to_string(overlap) + (circular ? " circular" : ""));
        const std::vector<TileSpan> plan = dv_tiling_plan_axis(size, tile, overlap, circular);
        ASSERT_FALSE(plan.empty());
        if (tile >= size) {
            ASSERT_EQ(plan.size(), 1u);
            EXPECT_EQ(plan[0].start, 0);
            EXPECT_EQ(plan[0].overlap_before, 0);
            EXPECT_EQ(plan[0].overlap_after, 0);
        } else {
            EXPECT_EQ(plan.front().start, 0);
            const size_t n = plan.size();
            for (size_t i = 0; i + 1 < n; ++i) {
                const int shared = plan[i].start + tile - plan[i + 1].start;
                ASSERT_GT(plan[i + 1].start, plan[i].start);
                ASSERT_GE(shared, tile < 2 ? 0 : 1) << "neighbours " << i << ", " << i + 1;
                ASSERT_EQ(plan[i].overlap_after, shared);
                ASSERT_EQ(plan[i + 1].overlap_before, shared);
            }
            if (circular) {
                const int wrap = plan.back().start + tile - size;
                EXPECT_LT(plan.back().start, size);
                EXPECT_GE(wrap, tile < 2 ? 0 : 1);
                EXPECT_EQ(plan.back().overlap_after, wrap);
                EXPECT_EQ(plan.front().overlap_before, wrap);
            } else {
                EXPECT_EQ(plan.back().start + tile, size);
                EXPECT_EQ(plan.front().overlap_before, 0);
                EXPECT_EQ(plan.back().overlap_after, 0);
            }
        }
        const std::vector<float> sums = weight_sums(size, tile, plan);
        for (int i = 0; i < size; ++i) {
            ASSERT_NEAR(sums[size_t(i)], 1.0f, 1e-6f) << "index " << i;
        }
    }
}

} // namespace test_tiling_plan

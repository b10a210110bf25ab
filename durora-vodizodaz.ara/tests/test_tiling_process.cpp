// process_tiles_2d against whole-input references computed by plain loops in
// the test: an identity tile function gives back random multi-plane input
// (circular axes on and off), a nearest x2 tile function equals a nearest x2
// upsample of the whole input, an 8 x 8 block average (the encoder
// direction) equals averaging the whole input. The merge modes: the result
// equals a merge of the same tiles one after another on the test's thread,
// bit for bit, whether the merges ran on the worker thread (this process
// without ZORV_TILE_NO_ASYNC_MERGE) or inline (the CTest entry
// dv_tiling_inline_merge, which sets it to an empty value). Failure paths:
// an empty or throwing tile anywhere, and every refused argument with its
// error line; afterwards no thread of the call is left. One tile covering
// the frame gives the bytes of a merge without making one.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "tiling_test_util.h"

#include "runtime/tiling.h"

#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_tiling_process {

using dv_test::LogCapture;
using dv_test::max_abs_diff;
using dv_test::seeded_tensor;
using dv_test::settled_thread_count;
using dv_test::thread_count;

dv::Tensor<float> identity(const dv::Tensor<float> & t) {
    return t;
}

struct IdentityCase {
    const char *         name;
    std::vector<int64_t> shape;
    int                  tile_w, tile_h;
    float                overlap;
    bool                 circular_x, circular_y;
};

TEST(TilingProcess, IdentityReturnsTheInput) {
    const std::vector<IdentityCase> cases = {
        { "plain", { 70, 45, 3, 2 }, 16, 24, 0.5f, false, false },
        { "circular", { 70, 45, 3, 2 }, 16, 24, 0.5f, true, true },
        { "circular x only", { 64, 40, 2, 1 }, 20, 12, 0.25f, true, false },
        { "tile wider than the input", { 30, 50, 3, 1 }, 64, 16, 0.5f, false, true },
        { "no overlap asked", { 50, 33, 1, 1 }, 16, 16, 0.0f, true, false },
        { "video planes", { 24, 20, 3, 4, 1 }, 10, 10, 0.4f, false, false },
    };
    for (const IdentityCase & c : cases) {
        SCOPED_TRACE(c.name);
        const dv::Tensor<float> input = seeded_tensor(c.shape, 7, -2.0f, 2.0f);
        const dv::Tensor<float> out   = process_tiles_2d(input, int(c.shape[0]), int(c.shape[1]), 1, c.tile_w, c.tile_h,
                                                         c.overlap, c.circular_x, c.circular_y, identity, true);
        EXPECT_LE(max_abs_diff(out, input), 1e-6f);
    }
}

TEST(TilingProcess, NearestTimesTwoEqualsTheWholeUpsample) {
    const dv::Tensor<float> input  = seeded_tensor({ 37, 29, 3, 1 }, 11);
    const dv::Tensor<float> expect = dv_test::nearest_upsample(input, 2);
    for (bool circular : { false, true }) {
        SCOPED_TRACE(circular ? "circular" : "plain");
        const dv::Tensor<float> out = process_tiles_2d(
            input, 74, 58, 2, 12, 10, 0.5f, circular, circular,
            [](const dv::Tensor<float> & t) { return dv_test::nearest_upsample(t, 2); }, true);
        EXPECT_LE(max_abs_diff(out, expect), 1e-6f);
    }
}

TEST(TilingProcess, BlockAverageEncoderDirectionEqualsTheWholeAverage) {
    const dv::Tensor<float> input  = seeded_tensor({ 8 * 21, 8 * 13, 3, 1 }, 13);
    const dv::Tensor<float> expect = dv_test::block_average(input, 8);
    for (bool circular : { false, true }) {
        SCOPED_TRACE(circular ? "circular" : "plain");
        const dv::Tensor<float> out = process_tiles_2d(
            input, 21, 13, 8, 8, 6, 0.5f, circular, false,
            [](const dv::Tensor<float> & t) { return dv_test::block_average(t, 8); }, true);
        EXPECT_LE(max_abs_diff(out, expect), 1e-6f);
    }
}

// A tile function whose output depends on the position inside the tile, so
// that overlapping tiles disagree and the merge order shows in the bits.
dv::Tensor<float> shaded_upsample(const dv::Tensor<float> & t) {
    dv::Tensor<float> out = dv_test::nearest_upsample(t, 2);
    const int64_t     w   = out.shape(0);
    for (int64_t i = 0; i < out.numel(); ++i) {
        out[i] *= 1.0f + 0.037f * float(i % w) - 0.011f * float((i / w) % out.shape(1));
    }
    return out;
}

TEST(TilingMergeModes, MergesMatchASequentialMergeBitForBit) {
    const bool inline_mode = getenv("ZORV_TILE_NO_ASYNC_MERGE") != nullptr;
    if (getenv("DV_TILING_EXPECT_INLINE") != nullptr) {
        // the CTest entry of the inline mode must really run it
        ASSERT_TRUE(inline_mode);
    }
    const dv::Tensor<float> input = seeded_tensor({ 37, 29, 2, 1 }, 17, -1.0f, 1.0f);
    const int               base  = thread_count();
    int                     most  = 0;
    const TileFunction      fn    = [&](const dv::Tensor<float> & t) {
        most = std::max(most, thread_count());
        return shaded_upsample(t);
    };
    const dv::Tensor<float> out = process_tiles_2d(input, 74, 58, 2, 8, 8, 0.5f, false, true, fn, true);
    EXPECT_EQ(settled_thread_count(base), base);
    // inline: no thread at all; asynchronous: the one merge worker, alive
    // while the later tiles compute
    EXPECT_EQ(most, inline_mode ? base : base + 1);

    const std::vector<TileSpan> xs = dv_tiling_plan_axis(37, 8, 0.5f, false);
    const std::vector<TileSpan> ys = dv_tiling_plan_axis(29, 8, 0.5f, true);
    dv::Tensor<float>           expect({ 74, 58, 2, 1 });
    for (const TileSpan & y : ys) {
        for (const TileSpan & x : xs) {
            const dv::Tensor<float> tile = shaded_upsample(dv_tensor_split_2d(input, 8, 8, x.start, y.start));
            dv_tensor_merge_2d(tile, &expect, 2 * x.start, 2 * y.start, 2 * x.overlap_before, 2 * x.overlap_after,
                               2 * y.overlap_before, 2 * y.overlap_after);
        }
    }
    ASSERT_EQ(out.shape(), expect.shape());
    EXPECT_EQ(memcmp(out.data(), expect.data(), size_t(out.numel()) * sizeof(float)), 0);
}

// One tile covering the whole frame: the tile function sees the input
// itself and its result is the output, with the bytes of a merge into a
// zeroed output (a -0 comes out +0, NaN and infinities stay). A frame whose
// output is not a whole multiple of the tile's still goes through the merge
// (the tile lands in a larger zeroed output), in both directions.
TEST(TilingProcess, OneTileCoveringTheFrameGivesTheMergedBytes) {
    struct Case {
        const char *         name;
        std::vector<int64_t> in;
        int                  out_w, out_h, scale, tile;
        bool                 circular;
    };
    const Case cases[] = {
        { "decode direction", { 12, 9, 3, 1 }, 24, 18, 2, 16, false },
        { "circular, tile exactly the frame", { 12, 9, 2, 1 }, 24, 18, 2, 12, true },
        { "encode direction", { 24, 18, 3, 1 }, 12, 9, 2, 16, false },
        { "output wider than scale x input", { 5, 4, 1, 1 }, 11, 8, 2, 16, false },
        { "input wider than scale x output", { 11, 8, 1, 1 }, 5, 4, 2, 16, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv::Tensor<float> input = seeded_tensor(c.in, 5, -1.0f, 1.0f);
        input[0]                = -0.0f;
        input[1]                = std::numeric_limits<float>::infinity();
        input[2]                = std::numeric_limits<float>::quiet_NaN();
        std::vector<int64_t> seen;
        const bool           up = c.out_w > c.in[0];
        const TileFunction   fn = [&](const dv::Tensor<float> & t) {
            seen = t.shape();
            return up ? dv_test::nearest_upsample(t, c.scale) : dv_test::block_average(t, c.scale);
        };
        const dv::Tensor<float> out =
            process_tiles_2d(input, c.out_w, c.out_h, c.scale, c.tile, c.tile, 0.5f, c.circular, c.circular, fn, true);

        const int64_t tw = up ? c.in[0] : c.out_w * c.scale, th = up ? c.in[1] : c.out_h * c.scale;
        EXPECT_EQ(seen[0], tw);
        EXPECT_EQ(seen[1], th);
        const dv::Tensor<float> tile = fn(dv_tensor_split_2d(input, int(tw), int(th), 0, 0));
        std::vector<int64_t>    shape = tile.shape();
        shape[0] = c.out_w, shape[1] = c.out_h;
        dv::Tensor<float> expect(shape);
        dv_tensor_merge_2d(tile, &expect, 0, 0, 0, 0, 0, 0);
        ASSERT_EQ(out.shape(), expect.shape());
        EXPECT_EQ(memcmp(out.data(), expect.data(), size_t(out.numel()) * sizeof(float)), 0);
        if (up) {
            EXPECT_FALSE(std::signbit(out[0])) << "a -0 comes out +0 as from the merge";
        }
    }
}

// Fast tiles leave most merges to the driver (it takes back a merge the
// worker has not claimed yet); slow ones leave them to the worker.
TEST(TilingProcess, ExplicitMergeModesAreBitIdentical) {
    const dv::Tensor<float> input = seeded_tensor({ 45, 31, 3, 1 }, 37, -1.0f, 1.0f);
    for (int pause_us : { 0, 300 }) {
        SCOPED_TRACE(pause_us);
        const TileFunction fn = [pause_us](const dv::Tensor<float> & t) {
            if (pause_us > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            }
            return shaded_upsample(t);
        };
        const dv::Tensor<float> a = process_tiles_2d_with_merge(input, 90, 62, 2, 10, 8, 0.4f, true, false, fn, true, true);
        const dv::Tensor<float> b = process_tiles_2d_with_merge(input, 90, 62, 2, 10, 8, 0.4f, true, false, fn, true, false);
        ASSERT_EQ(a.shape(), b.shape());
        EXPECT_EQ(memcmp(a.data(), b.data(), size_t(a.numel()) * sizeof(float)), 0);
    }
}

TEST(TilingProcess, AnEmptyTileAnywhereEndsTheRunEmpty) {
    const dv::Tensor<float> input = seeded_tensor({ 40, 30, 2, 1 }, 19);
    // 16 x 16 tiles at overlap 0.5: 4 x 2 tiles
    for (int fail_at : { 0, 1, 5, 7 }) {
        SCOPED_TRACE(fail_at);
        const int base  = thread_count();
        int       calls = 0;
        const dv::Tensor<float> out = process_tiles_2d(
            input, 40, 30, 1, 16, 16, 0.5f, false, false,
            [&](const dv::Tensor<float> & t) { return calls++ == fail_at ? dv::Tensor<float>() : t; }, true);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(calls, fail_at + 1);
        EXPECT_EQ(settled_thread_count(base), base);
    }
}

// A stop scope asked before each tile: the run ends empty after the tiles
// done, on the scope's thread only; an inner scope asks in place of the
// outer, and the outer asks again once the inner has ended.
TEST(TilingProcess, AStopScopeEndsTheRunBetweenTiles) {
    const dv::Tensor<float> input = seeded_tensor({ 40, 30, 2, 1 }, 19);
    // 16 x 16 tiles at overlap 0.5: 4 x 2 tiles
    for (int stop_after : { 0, 1, 5, 7 }) {
        SCOPED_TRACE(stop_after);
        const int base  = thread_count();
        int       calls = 0;
        const TileStopScope stop([&] { return calls >= stop_after; });
        const dv::Tensor<float> out = process_tiles_2d(
            input, 40, 30, 1, 16, 16, 0.5f, false, false, [&](const dv::Tensor<float> & t) { ++calls; return t; }, true);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(calls, stop_after);
        EXPECT_EQ(settled_thread_count(base), base);
    }
    const TileStopScope outer([] { return true; });
    {
        const TileStopScope inner([] { return false; });
        EXPECT_FALSE(dv_tiling_stop_requested());
        // another thread has no scope
        bool other = true;
        std::thread([&] { other = dv_tiling_stop_requested(); }).join();
        EXPECT_FALSE(other);
        EXPECT_LT(max_abs_diff(process_tiles_2d(input, 40, 30, 1, 16, 16, 0.5f, false, false, identity, true), input),
                  1e-6f);
    }
    EXPECT_TRUE(dv_tiling_stop_requested());
}

TEST(TilingProcess, AThrowingTileFunctionPropagatesAndNoMergeThreadOutlivesTheCall) {
    const dv::Tensor<float> input = seeded_tensor({ 40, 30, 2, 1 }, 23);
    for (int throw_at : { 0, 3, 7 }) {
        SCOPED_TRACE(throw_at);
        const int base  = thread_count();
        int       calls = 0;
        EXPECT_THROW(process_tiles_2d(
                         input, 40, 30, 1, 16, 16, 0.5f, true, true,
                         [&](const dv::Tensor<float> & t) {
                             if (calls++ == throw_at) {
                                 throw std::runtime_error("tile failed");
                             }
                             return t;
                         },
                         true),
                     std::runtime_error);
        EXPECT_EQ(settled_thread_count(base), base);
    }
}

struct RefusalCase {
    const char *      name;
    dv::Tensor<float> input;
    int               out_w, out_h, scale, tile_w, tile_h;
    float             overlap;
    TileFunction      fn;
    std::string       message;
};

TEST(TilingProcess, RefusedArgumentsFailWithOneErrorLine) {
    const dv::Tensor<float> img = seeded_tensor({ 64, 64, 1, 1 }, 29);
    const TileFunction      half = [](const dv::Tensor<float> & t) { return dv_test::block_average(t, 2); };
    int                     n    = 0;
    const TileFunction      planes_change = [&n](const dv::Tensor<float> & t) {
        return n++ == 0 ? t : dv::Tensor<float>({ t.shape(0), t.shape(1), 2, 1 });
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<RefusalCase> cases;
    cases.push_back({ "ratio differs per axis", img, 32, 16, 2, 16, 16, 0.5f, identity,
                      "tiled processing needs input and output sizes in the ratio 2 on both axes, got 64x64 and 32x16" });
    cases.push_back({ "ratio is not the scale", img, 32, 32, 4, 16, 16, 0.5f, identity,
                      "tiled processing needs input and output sizes in the ratio 4 on both axes, got 64x64 and 32x32" });
    cases.push_back({ "empty output", img, 0, 0, 1, 16, 16, 0.5f, identity,
                      "tiled processing needs input and output sizes in the ratio 1 on both axes, got 64x64 and 0x0" });
    cases.push_back({ "tile 0", img, 64, 64, 1, 0, 16, 0.5f, identity, "tile size must be at least 1, got 0x16" });
    cases.push_back({ "overlap 1", img, 64, 64, 1, 16, 16, 1.0f, identity, "tile overlap must lie in [0, 1), got 1" });
    cases.push_back({ "negative overlap", img, 64, 64, 1, 16, 16, -0.25f, identity,
                      "tile overlap must lie in [0, 1), got -0.25" });
    cases.push_back({ "NaN overlap", img, 64, 64, 1, 16, 16, nan, identity, "tile overlap must lie in [0, 1), got nan" });
    cases.push_back({ "rank 3", dv::Tensor<float>({ 64, 64, 1 }), 64, 64, 1, 16, 16, 0.5f, identity,
                      "tiled processing needs a tensor of at least 4 dimensions, got 3" });
    cases.push_back({ "tile of the wrong size", img, 64, 64, 1, 16, 16, 0.5f, half,
                      "tile function returned a [8, 8, 1, 1] tile, expected 16x16 pixels" });
    cases.push_back({ "tiles of differing planes", img, 64, 64, 1, 16, 16, 0.5f, planes_change,
                      "tile function returned a [16, 16, 2, 1] tile after a [16, 16, 1, 1] one" });
    for (const RefusalCase & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const int  base = thread_count();
        EXPECT_TRUE(process_tiles_2d(c.input, c.out_w, c.out_h, c.scale, c.tile_w, c.tile_h, c.overlap, false, false,
                                     c.fn, true)
                        .empty());
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.message });
        EXPECT_EQ(settled_thread_count(base), base);
    }
}

struct Progress {
    std::vector<std::pair<int, int>> steps;
    static void record(int step, int steps, float, void * data) {
        static_cast<Progress *>(data)->steps.push_back({ step, steps });
    }
};

TEST(TilingProcess, LogsTileCountsAndProgressUnlessSilent) {
    const dv::Tensor<float> input = seeded_tensor({ 40, 30, 1, 1 }, 31);
    for (bool silent : { false, true }) {
        SCOPED_TRACE(silent ? "silent" : "loud");
        LogCapture log;
        Progress   progress;
        dv_set_progress_callback(&Progress::record, &progress);
        EXPECT_FALSE(process_tiles_2d(input, 40, 30, 1, 16, 16, 0.5f, false, false, identity, silent).empty());
        dv_set_progress_callback(nullptr, nullptr);
        if (silent) {
            EXPECT_TRUE(log.at(DV_LOG_DEBUG).empty());
            EXPECT_TRUE(progress.steps.empty());
        } else {
            EXPECT_EQ(log.at(DV_LOG_DEBUG), (std::vector<std::string>{ "num tiles : 4, 2 ", "processing 8 tiles" }));
            ASSERT_EQ(progress.steps.size(), 9u);
            for (int i = 0; i <= 8; ++i) {
                EXPECT_EQ(progress.steps[size_t(i)], std::make_pair(i, 8));
            }
        }
    }
}

} // namespace test_tiling_process

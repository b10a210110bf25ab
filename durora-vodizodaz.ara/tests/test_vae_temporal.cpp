// Temporal tiling of video autoencoders: the settings from the extra tiling
// arguments and the plans over the frame axis as tables worked out from
// their rules (warnings by their exact texts); the blended processor against
// known seam weights (s = 4, T = 10: frames 12 and 24 half and half) and, with
// a time-local tile function, against the whole clip at s = 1 and s = 4; its
// refusals of a wrong frame count, rank or shape and of an uncovered frame;
// the plain processor's concatenation; and the base runner's default
// temporal path through the test-only VAE.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "tiling_test_util.h"
#include "vae_test_util.h"

#include "model/vae/vae_tiling.h"

#include <string>
#include <vector>

namespace test_vae_temporal {

using dv_test::LogCapture;
using dv_test::max_abs_diff;
using dv_test::seeded_tensor;
using dv_test::time_local_expand;

struct ConfigCase {
    const char *             name;
    const char *             extra;
    // The defaults are inputs, used where the text sets nothing valid; the next pair is the
    // expected result.
    int                      default_frames, default_overlap;
    int                      frames, overlap;
    std::vector<std::string> warnings;
};

TEST(VaeTemporalConfig, ExtraArgumentsTable) {
    // temporal_tile_size and temporal_tile_frames set the same value, and items may be split by a
    // semicolon or a comma. Frames are raised to at least 1 and overlap to at least 0, for
    // defaults too. "size 0 is one frame" ends at 1 / 1: an overlap as large as the tile passes
    // here and is reduced only when the plan is made.
    const std::vector<ConfigCase> cases = {
        { "frames and overlap", "temporal_tile_frames=8;temporal_tile_overlap=2", 4, 1, 8, 2, {} },
        { "size 0 is one frame", "temporal_tile_size=0", 4, 1, 1, 1, {} },
        { "negative overlap", "temporal_tile_overlap=-3", 4, 1, 4, 0, {} },
        { "a word", "temporal_tile_frames=many", 4, 1, 4, 1,
          { "ignoring invalid VAE extra tiling arg 'temporal_tile_frames=many'" } },
        { "unknown keys are silent, items trimmed", "foo=bar , temporal_tile_frames = 6 ", 4, 1, 6, 1, {} },
        { "an item without =", "temporal_tile_frames", 4, 1, 4, 1,
          { "ignoring malformed VAE extra tiling arg 'temporal_tile_frames'" } },
        { "a later item wins", "temporal_tile_frames=3,temporal_tile_size=7", 4, 1, 7, 1, {} },
        { "no text", nullptr, 4, 1, 4, 1, {} },
        { "defaults clamped", "", 0, -2, 1, 0, {} },
    };
    for (const ConfigCase & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture                    log;
        // The first argument turns spatial tiling off, which must not keep the temporal settings
        // from being read. The extra text may be null.
        const VAETemporalTilingConfig config = resolve_vae_temporal_tiling_config(
            dv_test::tiling(false, 0, 0, 0.5f, true, c.extra), c.default_frames, c.default_overlap);
        EXPECT_EQ(config.tile_frames, c.frames);
        EXPECT_EQ(config.overlap, c.overlap);
        // Comparing the whole list also proves that the rows without a warning, such as the
        // unknown key, log none.
        EXPECT_EQ(log.at(DV_LOG_WARN), c.warnings);
    }
}

struct Tile {
    // Half-open range of input frames: end is the first frame after the tile.
    int64_t start, end;
    // Frames shared with the following tile, hence 0 for the last one.
    int     overlap;
    bool    first, last;
};

struct PlanCase {
    const char *             name;
    int64_t                  frames;
    VAETemporalTilingConfig  config;
    // The values after adjustment, which can differ from config; stride is tile_frames minus
    // overlap.
    int                      tile_frames, overlap, stride;
    std::vector<Tile>        tiles;
    std::vector<std::string> warnings;
};

// The overlap comes first in both texts. The frame total is printed with %lld, so the argument
// must be a long long, as 5LL is below.
const char * const kOverTile = "temporal_tile_overlap (%d) is greater than or equal to temporal_tile_frames (%d), "
                               "adjusting values to avoid empty decode windows";
const char * const kOverFrames = "temporal_tile_overlap (%d) is greater than or equal to total frames (%lld), "
                                 "adjusting values to process at least one tile";

TEST(VaeTemporalPlan, PlansTable) {
    // Tiles of 4 that advance by 1 over 10 frames. The plan ends with the first tile that reaches
    // frame 10, the one starting at 6, so no shorter tiles follow it.
    std::vector<Tile> stride1;
    for (int64_t s = 0; s <= 6; ++s) {
        stride1.push_back({ s, s + 4, s == 6 ? 0 : 3, s == 0, s == 6 });
    }
    // "both adjustments" runs the two steps in order: overlap 9 is not below tile 8 and becomes 7,
    // then 7 is not below the 5 frames and becomes 4, giving stride 8 - 4 = 4 and one tile cut to
    // [0, 5). The second warning therefore prints 7, not 9. With one frame or none the overlap is
    // dropped to 0 without a warning, though 3 exceeds the single frame of "T 1".
    const std::vector<PlanCase> cases = {
        { "T 10, 4 / 1", 10, { 4, 1 }, 4, 1, 3,
          { { 0, 4, 1, true, false }, { 3, 7, 1, false, false }, { 6, 10, 0, false, true } }, {} },
        { "T 10, 4 / 0", 10, { 4, 0 }, 4, 0, 4,
          { { 0, 4, 0, true, false }, { 4, 8, 0, false, false }, { 8, 10, 0, false, true } }, {} },
        { "overlap = tile", 10, { 4, 4 }, 4, 3, 1, stride1, { dv_format(kOverTile, 4, 4) } },
        { "both adjustments", 5, { 8, 9 }, 8, 4, 4, { { 0, 5, 0, true, true } },
          { dv_format(kOverTile, 9, 8), dv_format(kOverFrames, 7, 5LL) } },
        { "T 1", 1, { 4, 3 }, 4, 0, 4, { { 0, 1, 0, true, true } }, {} },
        { "T 0", 0, { 4, 1 }, 4, 0, 4, {}, {} },
        { "tile 0 counts as 1", 3, { 0, 0 }, 1, 0, 1,
          { { 0, 1, 0, true, false }, { 1, 2, 0, false, false }, { 2, 3, 0, false, true } }, {} },
    };
    for (const PlanCase & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture                log;
        const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(c.frames, c.config);
        EXPECT_EQ(plan.tile_frames, c.tile_frames);
        EXPECT_EQ(plan.overlap, c.overlap);
        EXPECT_EQ(plan.stride, c.stride);
        // Must be an ASSERT: the loop indexes c.tiles by the plan's size and would read past its
        // end on a mismatch.
        ASSERT_EQ(plan.tiles.size(), c.tiles.size());
        for (size_t i = 0; i < plan.tiles.size(); ++i) {
            SCOPED_TRACE(i);
            const VAETemporalTile & t = plan.tiles[i];
            EXPECT_EQ(t.index, int(i));
            EXPECT_EQ(t.start, c.tiles[i].start);
            EXPECT_EQ(t.end, c.tiles[i].end);
            EXPECT_EQ(t.overlap, c.tiles[i].overlap);
            EXPECT_EQ(t.first, c.tiles[i].first);
            EXPECT_EQ(t.last, c.tiles[i].last);
        }
        EXPECT_EQ(log.at(DV_LOG_WARN), c.warnings);
    }
}

TEST(VaeTemporalBlended, SeamFramesAreSharedHalfAndHalf) {
    // s = 4, T = 10, 4 / 1: tiles [0, 4), [3, 7), [6, 10) give 13 frames
    // each at output frames 0, 12 and 24
    const dv::Tensor<float>   input = seeded_tensor({ 2, 3, 10, 2, 1 }, 61);
    const VAETemporalTilePlan plan  = make_vae_temporal_tile_plan(10, { 4, 1 });
    // A tile of n frames must return (n - 1) · s + 1, here 3 · 4 + 1 = 13, and its output starts
    // at start · s. The whole clip follows the same rule: 9 · 4 + 1 = 37.
    const dv::Tensor<float>   out   = process_vae_temporal_tiles_blended(
        input, plan, 4, [](const dv::Tensor<float> & t, const VAETemporalTile & tile) {
            EXPECT_EQ(t.shape(2), tile.end - tile.start);
            dv::Tensor<float> r({ 2, 3, (t.shape(2) - 1) * 4 + 1, 2, 1 });
            // Each tile is one constant (10, 20 or 30), so a seam frame shows the blend weights
            // directly.
            return r.fill_(10.0f * float(tile.index + 1));
        });
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 2, 3, 37, 2, 1 }));
    for (int64_t g = 0; g < 37; ++g) {
        // Frame 12 is the last of tile 0 and the first of tile 1: half of 10 and half of 20 give
        // 15. Frame 24 gives 25 in the same way.
        const float expect = g < 12 ? 10.0f : g == 12 ? 15.0f : g < 24 ? 20.0f : g == 24 ? 25.0f : 30.0f;
        for (int64_t c = 0; c < 2; ++c) {
            for (int64_t i = 0; i < 6; ++i) {
                // Dimension 0 varies fastest: 2 · 3 = 6 values a frame, 37 frames a channel.
                ASSERT_NEAR(out[(c * 37 + g) * 6 + i], expect, 1e-6f) << "frame " << g;
            }
        }
    }
}

struct WholeCase {
    const char *            name;
    int                     s;
    int64_t                 frames;
    VAETemporalTilingConfig config;
};

TEST(VaeTemporalBlended, TimeLocalTilesEqualTheWholeClip) {
    // In the last case a tile gives 4 · 4 + 1 = 17 frames and the next starts 2 · 4 = 8 later, so
    // 9 frames overlap. Output frame 16 then lies in three tiles at once (0-16, 8-24, 16-32),
    // which a blend made for pairs of tiles would get wrong.
    const std::vector<WholeCase> cases = {
        { "s 1, 4 / 2", 1, 11, { 4, 2 } },
        { "s 1, 3 / 0", 1, 8, { 3, 0 } },
        { "s 4, 4 / 1", 4, 10, { 4, 1 } },
        { "s 4, 5 / 3 (stride below the blend)", 4, 13, { 5, 3 } },
    };
    for (const WholeCase & c : cases) {
        SCOPED_TRACE(c.name);
        const dv::Tensor<float>   input = seeded_tensor({ 3, 2, c.frames, 3, 2 }, 67);
        const VAETemporalTilePlan plan  = make_vae_temporal_tile_plan(c.frames, c.config);
        // With a single tile nothing would be blended and the comparison would prove little.
        ASSERT_GT(plan.tiles.size(), 1u);
        const dv::Tensor<float> out = process_vae_temporal_tiles_blended(
            input, plan, c.s, [&](const dv::Tensor<float> & t, const VAETemporalTile &) {
                return time_local_expand(t, c.s);
            });
        // Overlapping tiles agree on the frames they share, so blending changes nothing as long as
        // the weights of each frame add up to one.
        EXPECT_LE(max_abs_diff(out, time_local_expand(input, c.s)), 1e-6f);
    }
}

struct BadTileCase {
    const char *                                                  name;
    // Stands in for the tile function; it sees the tile so that a case can return a fitting output
    // first and a wrong one later.
    std::function<dv::Tensor<float>(const VAETemporalTile & tile)> make;
    std::string                                                   message;
};

TEST(VaeTemporalBlended, BadTileOutputsEmptyTheResult) {
    // T = 6 in tiles of 2 without overlap at s = 4: 5 frames per tile
    const dv::Tensor<float>   input = seeded_tensor({ 2, 2, 6, 3, 1 }, 71);
    const VAETemporalTilePlan plan  = make_vae_temporal_tile_plan(6, { 2, 0 });
    // Gives the right 5 frames with a chosen channel count and rank. Rank 6 only appends a
    // dimension of 1, so the number of values stays the same and the rank alone is wrong.
    const auto good = [](int channels, int rank) {
        std::vector<int64_t> shape = { 2, 2, 5, channels, 1 };
        shape.resize(size_t(rank), 1);
        return dv::Tensor<float>(shape);
    };
    // The first two cases fail on their first tile. The last two need a good tile 0, because its
    // rank and shape are what later tiles are held to. A tensor without a frame axis is reported
    // as -1 frames.
    const std::vector<BadTileCase> cases = {
        { "three frames for five", [](const VAETemporalTile &) { return dv::Tensor<float>({ 2, 2, 3, 3, 1 }); },
          "unexpected temporal tile output shape: expected 5 frames, got 3" },
        { "no frame axis", [](const VAETemporalTile &) { return dv::Tensor<float>({ 2, 2 }); },
          "unexpected temporal tile output shape: expected 5 frames, got -1" },
        { "rank changes", [&](const VAETemporalTile & t) { return good(3, t.index == 0 ? 5 : 6); },
          "temporal tile output rank mismatch: expected 5, got 6" },
        { "channels change", [&](const VAETemporalTile & t) { return good(t.index == 0 ? 3 : 4, 5); },
          "temporal tile output shape mismatch at dimension 3" },
    };
    for (const BadTileCase & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_TRUE(process_vae_temporal_tiles_blended(
                        input, plan, 4,
                        [&](const dv::Tensor<float> &, const VAETemporalTile & tile) { return c.make(tile); })
                        .empty());
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.message });
    }
    {
        SCOPED_TRACE("an empty tile");
        LogCapture log;
        // An empty output means that the tile failed: the processor stops after that call and
        // returns an empty tensor, adding no error line of its own.
        int        calls = 0;
        EXPECT_TRUE(process_vae_temporal_tiles_blended(input, plan, 4,
                                                       [&](const dv::Tensor<float> &, const VAETemporalTile &) {
                                                           ++calls;
                                                           return dv::Tensor<float>();
                                                       })
                        .empty());
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
    }
    {
        SCOPED_TRACE("a frame no tile covers");
        VAETemporalTilePlan gap;
        // Written by hand to leave a hole: [0, 2) and [3, 6) miss frame 2. At s = 1 output frames
        // and input frames have the same numbers, so the error names 2.
        gap.tiles = { { 0, 0, 2, 0, true, false }, { 1, 3, 6, 0, false, true } };
        LogCapture log;
        EXPECT_TRUE(process_vae_temporal_tiles_blended(
                        input, gap, 1, [](const dv::Tensor<float> & t, const VAETemporalTile &) { return t; })
                        .empty());
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "temporal tiling left output frame 2 uncovered" });
    }
}

TEST(VaeTemporalPlain, ConcatenatesTheTileOutputsInOrder) {
    const dv::Tensor<float>   input = seeded_tensor({ 2, 2, 10, 3, 1 }, 73);
    // This processor joins outputs end to end without blending, so the plan has no overlap; shared
    // frames would appear twice. The last tile is the short [8, 10).
    const VAETemporalTilePlan plan  = make_vae_temporal_tile_plan(10, { 4, 0 });
    std::vector<int64_t>      starts;
    const dv::Tensor<float>   out = process_vae_temporal_tiles(
        input, plan, [&](const dv::Tensor<float> & t, const VAETemporalTile & tile) {
            starts.push_back(tile.start);
            return time_local_expand(t, 1);
        });
    EXPECT_EQ(starts, (std::vector<int64_t>{ 0, 4, 8 }));
    // Joining does no arithmetic on the values, so the match must be exact.
    EXPECT_LE(max_abs_diff(out, time_local_expand(input, 1)), 0.0f);

    // A plan without tiles gives an empty tensor.
    EXPECT_TRUE(process_vae_temporal_tiles(input, VAETemporalTilePlan{},
                                           [](const dv::Tensor<float> & t, const VAETemporalTile &) { return t; })
                    .empty());
    int calls = 0;
    EXPECT_TRUE(process_vae_temporal_tiles(input, plan,
                                           [&](const dv::Tensor<float> & t, const VAETemporalTile &) {
                                               return ++calls == 2 ? dv::Tensor<float>() : t;
                                           })
                    .empty());
    // The empty second output ends the run; the third tile is never computed and the first tile's
    // output is not returned.
    EXPECT_EQ(calls, 2);
}

// The base runner's default temporal path: a decode of a video with temporal
// tiling allowed and supported equals the whole-clip decode, tile by tile.
TEST(VaeTemporalRunner, DefaultTemporalDecodeEqualsTheWholeClip) {
    dv_test::CpuBackend cpu;
    for (int s : { 1, 4 }) {
        SCOPED_TRACE(s);
        dv_test::RecordingVAE vae(VERSION_WAN2, cpu.backend);
        vae.temporal     = true;
        vae.output_scale = s;
        vae.scale_pixel_range = false;
        const dv::Tensor<float> latent = seeded_tensor({ 3, 2, 9, 2, 1 }, 79);
        const dv::Tensor<float> whole  = vae.decode(1, latent, dv_test::tiling(false), false, false, false, true);
        // One call shows that the reference really was decoded whole.
        ASSERT_EQ(vae.calls.size(), 1u);
        vae.calls.clear();
        // Three frames with one shared advance by 2, so the 9 latent frames take four tiles.
        // Spatial tiling stays off, so the calls counted are tiles in time.
        const dv::Tensor<float> tiled = vae.decode(
            1, latent, dv_test::tiling(false, 0, 0, 0.5f, true, "temporal_tile_frames=3;temporal_tile_overlap=1"),
            false, false, false, true);
        // tiles [0, 3), [2, 5), [4, 7), [6, 9)
        ASSERT_EQ(vae.calls.size(), 4u);
        // Only the frame axis is cut, from 9 to 3.
        EXPECT_EQ(vae.calls[0].shape, (std::vector<int64_t>{ 3, 2, 3, 2, 1 }));
        EXPECT_LE(max_abs_diff(tiled, whole), 1e-6f);
    }
}

TEST(VaeTemporalRunner, ScaledDecodeWithoutOverlapIsRaisedToOne) {
    dv_test::CpuBackend cpu;
    const dv::Tensor<float> latent = seeded_tensor({ 2, 2, 9, 1, 1 }, 83);
    // Three frames a tile need several tiles; nine hold the whole clip in one.
    for (int frames : { 3, 9 }) {
        SCOPED_TRACE(frames);
        dv_test::RecordingVAE vae(VERSION_WAN2, cpu.backend);
        vae.output_scale = 4;
        LogCapture              log;
        // With s = 4 and no overlap, [0, 3) would fill output frames 0-8 while [3, 6) begins at
        // 12, leaving 9-11 uncovered. With one shared frame the second tile starts at latent frame
        // 2, output frame 8, and the two meet. The method is called directly, so the { frames, 0 }
        // setting reaches it as written.
        const dv::Tensor<float> out = vae._compute_temporal_tiled(1, latent, VAETemporalDirection::DECODE,
                                                                  { frames, 0 });
        // The expected clip is expanded in time by 4 and then enlarged 8 times in width and
        // height.
        EXPECT_LE(max_abs_diff(out, dv_test::nearest_upsample(time_local_expand(latent, 4), 8)), 1e-6f);
        const std::vector<std::string> warn = log.at(DV_LOG_WARN);
        if (frames == 3) {
            EXPECT_EQ(warn, std::vector<std::string>{ "recording_vae temporal decode requires at least one overlapping "
                                                      "latent frame; using overlap=1" });
        } else {
            EXPECT_TRUE(warn.empty());  // one tile: nothing to cover
        }
    }
    // encoding is never tiled in time by default
    dv_test::RecordingVAE vae(VERSION_WAN2, cpu.backend);
    const dv::Tensor<float> pixels = seeded_tensor({ 16, 16, 9, 1, 1 }, 89);
    // The { 3, 1 } setting would cut these 9 frames into four tiles on a decode; here it must have
    // no effect, so the single call sees the full pixel shape.
    EXPECT_FALSE(vae._compute_temporal_tiled(1, pixels, VAETemporalDirection::ENCODE, { 3, 1 }).empty());
    ASSERT_EQ(vae.calls.size(), 1u);
    EXPECT_EQ(vae.calls[0].shape, pixels.shape());
}

} // namespace test_vae_temporal

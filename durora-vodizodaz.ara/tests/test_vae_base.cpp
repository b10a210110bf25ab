// The autoencoder base: the scale factor of every version, the tile sizes as
// one table of worked cases with the exact error texts, the pass-through
// autoencoder through the whole road (round trip, clamping, tiled = untiled,
// the temporal warning), and with the test-only VAE the tiled road against
// the untiled one (pointwise stand-in models, so any seam would show), the
// runner's circular-padding flags during and after a tiled run (a throwing
// tile included), and the failure lines of every refusal.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "tiling_test_util.h"
#include "vae_test_util.h"

#include "model/vae/fake_vae.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace test_vae_base {

using dv_test::LogCapture;
using dv_test::max_abs_diff;
using dv_test::RecordingVAE;
using dv_test::seeded_tensor;
using dv_test::tiling;

TEST(VaeScaleFactor, EveryVersion) {
    // Versions in neither set expect 8, apart from 33, which expects 32. The loop runs past
    // VERSION_COUNT, so numbers that name no version are covered too. A new version with another
    // factor has to be entered here.
    const std::set<int> one     = { 20, 35, 41, 48, 53, 54 };
    const std::set<int> sixteen = { 23, 28, 29, 31, 32, 34, 39, 40, 44, 45, 47, 49, 55, 56, 58, 59 };
    for (int v = 0; v <= VERSION_COUNT + 5; ++v) {
        SCOPED_TRACE(v);
        const int expect = one.count(v) ? 1 : sixteen.count(v) ? 16 : v == 33 ? 32 : 8;
        EXPECT_EQ(vae_scale_factor(ModelVersion(v)), expect);
    }
}

// The tile sizes and overlap are the values expected after the call, even for a refused one,
// because a refusal may come after some outputs were written. The error is empty when the call
// succeeds.
struct TileSizeCase {
    const char *       name;
    dv_tiling_params_t params;
    // 64 bits wide so that a row can pass a latent side of 2^31, which must be refused and not
    // narrowed.
    int64_t            latent_w, latent_h;
    bool               ok;
    int                tile_w, tile_h;
    float              overlap;
    std::string        error;
};

// Sets a relative size for x only. The y axis keeps size 0 and so takes the default tile, which is
// why these rows expect a height of 32.
dv_tiling_params_t rel(float rx, float overlap) {
    dv_tiling_params_t p = tiling(true, 0, 0, overlap);
    p.rel_size_x         = rx;
    return p;
}

TEST(VaeTileSizes, Table) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The placeholder is the smaller of four latent pixels and the whole axis, times the scale
    // factor: 4 * 8 = 32 normally, but 3 * 8 = 24 for a latent side of 3.
    const std::string too_small = "VAE tile size must be at least %d image pixels on this axis";
    // Sizes are given in image pixels and come back in latent pixels, cut to the axis: 1024 / 8 =
    // 128 becomes 50 on a side of 50. A relative size of 0.5 is a share of the side, 50 of 100. A
    // relative size of 3 acts as a tile count: three tiles at overlap 0.25 span 2.5 tile widths,
    // and 100 / 2.5 = 40. The overlap is clamped to between 0 and 0.5.
    const std::vector<TileSizeCase> cases = {
        { "1024 square, default tile", tiling(true, 0, 0, 0.5f), 128, 128, true, 32, 32, 0.5f, "" },
        { "overlap above a half", tiling(true, 0, 0, 0.8f), 128, 128, true, 32, 32, 0.5f, "" },
        { "negative overlap", tiling(true, 0, 0, -0.3f), 128, 128, true, 32, 32, 0.0f, "" },
        { "relative 0.5 of 100", rel(0.5f, 0.5f), 100, 64, true, 50, 32, 0.5f, "" },
        { "relative 3 at 0.25", rel(3.0f, 0.25f), 100, 64, true, 40, 32, 0.25f, "" },
        { "tile wider than the axis", tiling(true, 1024, 64, 0.5f), 50, 64, true, 50, 8, 0.5f, "" },
        { "default tile on a small latent", tiling(true, 0, 0, 0.5f), 3, 2, true, 3, 2, 0.5f, "" },
        { "tile 16 at factor 8", tiling(true, 16, 0, 0.5f), 128, 128, false, 0, 0, 0.5f, dv_format(too_small.c_str(), 32) },
        { "tile 16, latent 3", tiling(true, 16, 0, 0.5f), 3, 128, false, 0, 0, 0.5f, dv_format(too_small.c_str(), 24) },
        { "relative below the minimum", rel(0.01f, 0.5f), 100, 64, false, 0, 0, 0.5f, dv_format(too_small.c_str(), 32) },
        { "y too small, x written first", tiling(true, 0, 8, 0.5f), 128, 128, false, 32, 0, 0.5f,
          dv_format(too_small.c_str(), 32) },
        { "NaN overlap", tiling(true, 0, 0, nan), 128, 128, false, 0, 0, 0.0f, "invalid VAE tiling dimensions or overlap" },
        { "infinite overlap", tiling(true, 0, 0, inf), 128, 128, false, 0, 0, 0.0f,
          "invalid VAE tiling dimensions or overlap" },
        { "latent 0", tiling(true, 0, 0, 0.5f), 0, 128, false, 0, 0, 0.0f, "invalid VAE tiling dimensions or overlap" },
        { "latent past int32", tiling(true, 0, 0, 0.5f), 128, int64_t(1) << 31, false, 0, 0, 0.0f,
          "invalid VAE tiling dimensions or overlap" },
        { "negative tile", tiling(true, -8, 0, 0.5f), 128, 128, false, 0, 0, 0.5f,
          "VAE tile sizes and relative sizes must be finite and non-negative" },
        { "NaN relative size", rel(nan, 0.5f), 128, 128, false, 0, 0, 0.5f,
          "VAE tile sizes and relative sizes must be finite and non-negative" },
        { "infinite relative size", rel(inf, 0.5f), 128, 128, false, 0, 0, 0.5f,
          "VAE tile sizes and relative sizes must be finite and non-negative" },
    };
    dv_test::CpuBackend cpu;
    RecordingVAE        vae(VERSION_SD1, cpu.backend);
    for (const TileSizeCase & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Starting from zero shows how far a refused call got. Bad dimensions or a non-finite
        // overlap leave all three untouched; a bad size is found after the overlap was written,
        // and a bad y after x as well.
        int        tw = 0, th = 0;
        float      overlap = 0.0f;
        EXPECT_EQ(vae.get_tile_sizes(tw, th, overlap, c.params, c.latent_w, c.latent_h), c.ok);
        EXPECT_EQ(tw, c.tile_w);
        EXPECT_EQ(th, c.tile_h);
        EXPECT_EQ(overlap, c.overlap);
        // Compares the whole list, so a success must log no error and a refusal exactly one.
        EXPECT_EQ(log.at(DV_LOG_ERROR), c.ok ? std::vector<std::string>{} : std::vector<std::string>{ c.error });
    }
}

// (v + 1) / 2 clamped to [0, 1]
dv::Tensor<float> to_unit(dv::Tensor<float> t) {
    // Takes its tensor by value, so the caller's copy is unchanged. With NaN as first argument,
    // std::max and std::min both return NaN, so it passes through here; a caller comparing against
    // a decoder that maps NaN to 0 has to replace it first.
    for (float & v : t.values()) {
        v = std::min(std::max((v + 1.0f) * 0.5f, 0.0f), 1.0f);
    }
    return t;
}

TEST(FakeVae, RoundTripAndClamping) {
    dv_test::CpuBackend cpu;
    FakeVAE             vae(VERSION_CHROMA_RADIANCE, cpu.backend, nullptr);
    EXPECT_EQ(vae.get_encoder_output_channels(3), 3);
    EXPECT_EQ(vae.prefix, "");
    // Sides of 33 and 21 are multiples of nothing useful on purpose: this autoencoder keeps the
    // pixel shape, so no alignment is required.
    const dv::Tensor<float> pixels = seeded_tensor({ 33, 21, 3, 1 }, 97);
    const dv::Tensor<float> latent = vae.encode(1, pixels, tiling(false), false, false);
    ASSERT_EQ(latent.shape(), pixels.shape());
    for (int64_t i = 0; i < pixels.numel(); ++i) {
        // Exact equality is possible because the same float expression is computed on both sides;
        // the round trip below adds a second rounding and needs a tolerance.
        ASSERT_EQ(latent[i], 2.0f * pixels[i] - 1.0f);
    }
    EXPECT_LE(max_abs_diff(vae.decode(1, latent, tiling(false), false, false, false, true), pixels), 1e-6f);

    // Values from -3 to 3 overshoot both ends after mapping: -3 gives -1, clamped to 0, and 3
    // gives 2, clamped to 1.
    dv::Tensor<float> wide = seeded_tensor({ 17, 9, 3, 1 }, 101, -3.0f, 3.0f);
    wide[0]                = std::numeric_limits<float>::quiet_NaN();
    const dv::Tensor<float> out = vae.decode(1, wide, tiling(false), false, false, false, true);
    ASSERT_EQ(out.shape(), wide.shape());
    for (int64_t i = 0; i < out.numel(); ++i) {
        ASSERT_GE(out[i], 0.0f);
        ASSERT_LE(out[i], 1.0f);
    }
    wide[0] = -1.0f;  // NaN maps to 0, as -1 does
    EXPECT_EQ(max_abs_diff(out, to_unit(wide)), 0.0f);
}

TEST(FakeVae, TiledEqualsUntiled) {
    dv_test::CpuBackend     cpu;
    FakeVAE                 vae(VERSION_MINIT2I, cpu.backend, nullptr);
    const dv::Tensor<float> pixels = seeded_tensor({ 100, 70, 3, 1 }, 103);
    const dv::Tensor<float> latent = seeded_tensor({ 100, 70, 3, 1 }, 107, -1.5f, 1.5f);
    // The untiled results are computed once and serve as reference for both passes of the loop.
    const dv::Tensor<float> enc    = vae.encode(1, pixels, tiling(false), false, false);
    const dv::Tensor<float> dec    = vae.decode(1, latent, tiling(false), false, false, false, true);
    for (bool circular : { false, true }) {
        SCOPED_TRACE(circular ? "circular" : "plain");
        // Neighbouring tiles share pixels that are blended together. Blending equal values may
        // still round, hence the tolerance. Circular tiling changes which pixels share a tile but,
        // for a pointwise model, not the result.
        EXPECT_LE(max_abs_diff(vae.encode(1, pixels, tiling(true, 32, 24, 0.5f), circular, circular), enc), 1e-6f);
        EXPECT_LE(max_abs_diff(vae.decode(1, latent, tiling(true, 32, 24, 0.5f), false, circular, circular, true), dec),
                  1e-6f);
    }
}

TEST(FakeVae, AVideoWithTemporalTilingAllowedIsComputedWhole) {
    dv_test::CpuBackend     cpu;
    FakeVAE                 vae(VERSION_RIRI_3B, cpu.backend, nullptr);
    const dv::Tensor<float> video = seeded_tensor({ 16, 12, 5, 3, 1 }, 109);
    for (bool decode : { true, false }) {
        SCOPED_TRACE(decode ? "decode" : "encode");
        LogCapture        log;
        // Spatial tiling is off and only the temporal kind is requested, with tiles of 2 frames
        // for a video of 5, so there would be something to split.
        const auto        params = tiling(false, 0, 0, 0.5f, true, "temporal_tile_frames=2");
        dv::Tensor<float> out    = decode ? vae.decode(1, video, params, true, false, false, true)
                                          : vae.encode(1, video, params, false, false);
        // One warning per call, naming the direction; the request is dropped and does not fail.
        EXPECT_EQ(log.at(DV_LOG_WARN),
                  std::vector<std::string>{ std::string("fake_vae does not support temporal tiling for ") +
                                            (decode ? "decode" : "encode") +
                                            "; processing the full temporal dimension" });
        dv::Tensor<float> expect = video;
        for (float & v : expect.values()) {
            // Only decoding clamps; encoding maps the range and leaves overshoot alone.
            v = decode ? std::min(std::max((v + 1.0f) * 0.5f, 0.0f), 1.0f) : 2.0f * v - 1.0f;
        }
        EXPECT_EQ(max_abs_diff(out, expect), 0.0f);
    }
}

TEST(VaeRoad, TiledEqualsUntiledAtScale8WithTemporalTilesInside) {
    dv_test::CpuBackend     cpu;
    RecordingVAE            vae(VERSION_SD1, cpu.backend);
    // Written as 8 times the latent sides, 168 x 104 pixels, because a tiled encode refuses sides
    // that are not multiples of 8.
    const dv::Tensor<float> pixels = seeded_tensor({ 8 * 21, 8 * 13, 3, 1 }, 113);
    const dv::Tensor<float> latent = seeded_tensor({ 21, 13, 4, 1 }, 127, -1.0f, 1.0f);
    const dv::Tensor<float> enc    = vae.encode(1, pixels, tiling(false), false, false);
    const dv::Tensor<float> dec    = vae.decode(1, latent, tiling(false), false, false, false, true);
    for (bool circular : { false, true }) {
        SCOPED_TRACE(circular ? "circular" : "plain");
        // Drops the calls recorded so far, so that calls[0] below is the first tile of this
        // encode.
        vae.calls.clear();
        EXPECT_LE(max_abs_diff(vae.encode(1, pixels, tiling(true, 64, 48, 0.5f), circular, circular), enc), 1e-6f);
        // Equal results alone would also come from a run that quietly skipped tiling; the number
        // of calls shows that it really was split.
        EXPECT_GT(vae.calls.size(), 4u);
        EXPECT_EQ(vae.calls[0].shape, (std::vector<int64_t>{ 64, 48, 3, 1 }));
        EXPECT_FALSE(vae.calls[0].decode);
        EXPECT_LE(max_abs_diff(vae.decode(1, latent, tiling(true, 64, 48, 0.5f), false, circular, circular, true), dec),
                  1e-6f);
    }

    // a video: temporal tiles inside every spatial tile
    vae.temporal     = true;
    vae.output_scale = 4;
    const dv::Tensor<float> video = seeded_tensor({ 12, 9, 5, 2, 1 }, 131, -1.0f, 1.0f);
    const dv::Tensor<float> whole = vae.decode(1, video, tiling(false), false, false, false, true);
    vae.calls.clear();
    // Tiles of 3 frames that share 1 advance by 2, so the 5 frames are covered by two temporal
    // tiles.
    const dv::Tensor<float> tiled = vae.decode(
        1, video, tiling(true, 64, 48, 0.5f, true, "temporal_tile_frames=3;temporal_tile_overlap=1"), false, false,
        false, true);
    EXPECT_LE(max_abs_diff(tiled, whole), 1e-6f);
    // x: 12 at 8 -> 2 tiles, y: 9 at 6 -> 2 tiles; frames [0, 3), [2, 5)
    ASSERT_EQ(vae.calls.size(), 8u);
    EXPECT_EQ(vae.calls[0].shape, (std::vector<int64_t>{ 8, 6, 3, 2, 1 }));
}

TEST(VaeRoad, WithoutThePixelRangeMappingValuesPassUnchanged) {
    dv_test::CpuBackend cpu;
    RecordingVAE        vae(VERSION_SD1, cpu.backend);
    // With the mapping off, neither scaling nor clamping may happen. Latents from -2 to 2 would
    // reveal a clamp at once, since decoded values have to leave the unit range unchanged.
    vae.scale_pixel_range          = false;
    const dv::Tensor<float> pixels = seeded_tensor({ 32, 24, 3, 1 }, 133);
    const dv::Tensor<float> latent = seeded_tensor({ 4, 3, 4, 1 }, 135, -2.0f, 2.0f);
    for (bool tiled : { false, true }) {
        SCOPED_TRACE(tiled ? "tiled" : "whole");
        // Tiles of 32 pixels cover the whole 32 x 24 image, so the tiled pass takes the tiling
        // path with a single tile.
        EXPECT_LE(max_abs_diff(vae.encode(1, pixels, tiling(tiled, 32, 32), false, false),
                               dv_test::block_average(pixels, 8)),
                  1e-6f);
        EXPECT_LE(max_abs_diff(vae.decode(1, latent, tiling(tiled, 32, 32), false, false, false, true),
                               dv_test::nearest_upsample(latent, 8)),
                  1e-6f);
    }
}

struct FlagCase {
    const char * name;
    bool         runner_x, runner_y;  // the runner's flags before the call
    bool         circular_x, circular_y;
    // Counts model calls from 1; 0 means that no tile throws.
    size_t       throw_at;
    // What the model must see in every tile. On x, where one tile spans the axis, it is the
    // caller's or the runner's wish. On y it is false in each row, because the tiler does the
    // wrapping there and padding inside a tile would join edges that are not neighbours.
    bool         during_x, during_y;
};

TEST(VaeCircularFlags, OneTileAxesUseTheModelsPaddingAndTheFlagsComeBack) {
    // latent 16 x 40 at tiles of 32 x 16 latent pixels: x fits one tile, y
    // takes five circular spans
    const std::vector<FlagCase> cases = {
        { "caller asks both", false, false, true, true, 0, true, false },
        { "runner's own y flag, caller none", false, true, false, false, 0, false, false },
        { "runner's own x flag", true, false, false, false, 0, true, false },
        { "nothing asked", false, false, false, false, 0, false, false },
        { "a tile throws", false, true, true, false, 2, true, false },
    };
    dv_test::CpuBackend     cpu;
    const dv::Tensor<float> latent = seeded_tensor({ 16, 40, 4, 1 }, 137, -1.0f, 1.0f);
    for (const FlagCase & c : cases) {
        SCOPED_TRACE(c.name);
        // A new VAE for each row, as the flags, the armed throw and the recorded calls must not
        // carry over.
        RecordingVAE vae(VERSION_SD1, cpu.backend);
        // Needed for the comparison of the last tile's contents further down.
        vae.keep_inputs        = true;
        vae.throw_at           = c.throw_at;
        vae.circular_x_enabled = c.runner_x;
        vae.circular_y_enabled = c.runner_y;
        LogCapture              log;
        const dv::Tensor<float> out =
            vae.decode(1, latent, tiling(true, 256, 128, 0.5f), false, c.circular_x, c.circular_y, true);
        EXPECT_EQ(out.empty(), c.throw_at != 0);
        // Without this, a run that never reached the model would pass the loop below without
        // checking anything.
        ASSERT_FALSE(vae.calls.empty());
        for (const RecordingVAE::Call & call : vae.calls) {
            EXPECT_EQ(call.circular_x, c.during_x);
            EXPECT_EQ(call.circular_y, c.during_y);
        }
        // The runner's own flags must be back after the call, whether it finished or a tile threw;
        // otherwise the next use of the same runner would pad differently.
        EXPECT_EQ(vae.circular_x_enabled, c.runner_x);
        EXPECT_EQ(vae.circular_y_enabled, c.runner_y);
        if (c.throw_at != 0) {
            EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "vae decode compute failed: tile exploded" });
            // A throw ends the run early, so the tile count and last-tile checks do not apply.
            continue;
        }
        // across tiles the tiler wraps y when asked: five circular spans, the
        // last starting at 32 with rows 0 .. 7 of the latent as its second
        // half; four plain ones otherwise
        const bool wraps = c.circular_y || c.runner_y;
        // Tiles of 16 rows at half overlap advance by 8. Around a ring of 40 rows that gives
        // starts 0, 8, 16, 24 and 32; a plain axis stops at 24, where the tile already ends at row
        // 40.
        ASSERT_EQ(vae.calls.size(), wraps ? 5u : 4u);
        const dv::Tensor<float> last  = vae.calls.back().input;
        ASSERT_EQ(last.shape(), (std::vector<int64_t>{ 16, 16, 4, 1 }));
        if (wraps) {
            // The last span covers rows 32 to 47 of the ring, so its row 8 is row 40, which wraps
            // to row 0 of the latent. All four channels and the full width are compared.
            for (int64_t p = 0; p < 4; ++p) {
                for (int64_t y = 8; y < 16; ++y) {
                    for (int64_t x = 0; x < 16; ++x) {
                        ASSERT_EQ(dv_test::at2d(last, x, y, p), dv_test::at2d(latent, x, y - 8, p));
                    }
                }
            }
        } else {
            // a plain axis: the last span ends at the bottom edge
            EXPECT_EQ(dv_test::at2d(last, 0, 15, 0), dv_test::at2d(latent, 0, 39, 0));
        }
    }
}

struct FailureCase {
    const char *             name;
    // Receives a new VAE, arms the failure if the row needs one and makes the call. It has to
    // return the call's result, which must be empty.
    std::function<dv::Tensor<float>(RecordingVAE &)> run;
    // Model calls made up to and including the failing one; 0 means the input was refused before
    // any computing.
    size_t                   calls;
    std::vector<std::string> errors;
};

TEST(VaeRoad, FailuresLogTheirLinesAndReturnEmpty) {
    const dv::Tensor<float> pixels = seeded_tensor({ 64, 64, 3, 1 }, 139);
    // Only the width breaks the rule: 100 is not a multiple of 8, while 64 is.
    const dv::Tensor<float> odd    = seeded_tensor({ 100, 64, 3, 1 }, 149);
    const dv::Tensor<float> latent = seeded_tensor({ 16, 16, 4, 1 }, 151);
    // An empty tile logs two lines, one from the tile loop and one from the call around it,
    // whereas an exception logs a single line carrying its text. The lambdas hold the tensors
    // above by reference, so those must stay declared before this table.
    const std::vector<FailureCase> cases = {
        { "tiled encode of sides that are not multiples of 8",
          [&](RecordingVAE & v) { return v.encode(1, odd, tiling(true, 64, 64), false, false); }, 0,
          { "vae tiled encode needs image sides that are multiples of 8, got 100x64" } },
        { "tile sizes refused before computing",
          [&](RecordingVAE & v) { return v.encode(1, pixels, tiling(true, -1, 64), false, false); }, 0,
          { "VAE tile sizes and relative sizes must be finite and non-negative" } },
        { "a decode tile comes back empty",
          [&](RecordingVAE & v) {
              // Counts calls from 1. The expected total is also 2, which shows that no further
              // tile is computed after the failure.
              v.empty_at = 2;
              return v.decode(1, latent, tiling(true, 64, 64), false, false, false, true);
          },
          2, { "vae decode compute failed while processing a tile", "vae decode compute failed" } },
        { "an encode tile comes back empty",
          [&](RecordingVAE & v) {
              v.empty_at = 1;
              return v.encode(1, pixels, tiling(true, 32, 32), false, false);
          },
          1, { "vae encode compute failed while processing a tile", "vae encode compute failed" } },
        { "a monolithic decode fails",
          [&](RecordingVAE & v) {
              // With no tile loop in between, the same empty result logs the outer line alone.
              v.empty_at = 1;
              return v.decode(1, latent, tiling(false), false, false, false, true);
          },
          1, { "vae decode compute failed" } },
        { "a monolithic encode throws",
          [&](RecordingVAE & v) {
              v.throw_at = 1;
              return v.encode(1, pixels, tiling(false), false, false);
          },
          1, { "vae encode compute failed: tile exploded" } },
        { "a tiled encode tile throws",
          [&](RecordingVAE & v) {
              // Fails in the middle of a run with circular padding asked on both axes, so the flag
              // checks at the end cover cleanup after an exception.
              v.throw_at = 3;
              return v.encode(1, pixels, tiling(true, 32, 32), true, true);
          },
          3, { "vae encode compute failed: tile exploded" } },
        { "a rank-2 tensor for a tiled decode",
          [&](RecordingVAE & v) {
              // Without channel and batch dimensions the tensor can't be cut into tiles, so it is
              // refused by shape before the model runs.
              return v.decode(1, dv::Tensor<float>({ 16, 16 }), tiling(true, 64, 64), false, false, false, true);
          },
          0, { "vae tiled decode needs a tensor [width, height, channels, batch] or a video, got [16, 16]" } },
    };
    dv_test::CpuBackend cpu;
    for (const FailureCase & c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVAE vae(VERSION_SD1, cpu.backend);
        LogCapture   log;
        EXPECT_TRUE(c.run(vae).empty());
        EXPECT_EQ(vae.calls.size(), c.calls);
        // Compares the full list, order included, so an extra or repeated error line fails as
        // well.
        EXPECT_EQ(log.at(DV_LOG_ERROR), c.errors);
        // No row sets the runner's flags itself, so they must be off afterwards even where the
        // call asked for circular padding.
        EXPECT_FALSE(vae.circular_x_enabled);
        EXPECT_FALSE(vae.circular_y_enabled);
    }
}

} // namespace test_vae_base

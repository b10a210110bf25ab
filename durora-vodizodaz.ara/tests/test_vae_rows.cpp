// The row-streamed decode through the test-only VAE: the bands it hands over
// against the plain decode (tiling off: one band; tiling on: the bands of the
// row plan put together), the mapping of only the handed-over rows, the stop
// on a false band, and the refusals (invalid tile sizes before anything is
// decoded, the pass-through autoencoder's scale 1, which cannot stream).
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "tiling_test_util.h"
#include "vae_test_util.h"

#include "model/vae/fake_vae.h"

#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace test_vae_rows {

using dv_test::LogCapture;
using dv_test::max_abs_diff;
using dv_test::RecordingVAE;
using dv_test::seeded_tensor;
using dv_test::tiling;

// Collects the bands into one image of the decode's shape.
struct Collector {
    // Pairs of first row and row count, in hand-over order. The length doubles as the number of
    // calls so far, which fn compares with stop_after.
    std::vector<std::pair<int, int>> bands;
    // Must have the full decode's shape before the first band arrives: fn reads the image height
    // from it and copies into it without a bounds check.
    dv::Tensor<float>                image;
    // -1 never equals a band count, so by default the decode runs to its end.
    int                              stop_after = -1;
    bool                             rows_in_range = true;  // the handed-over rows lie in [0, 1]
    bool                             rest_outside  = false; // some row past them does not

    // The returned function holds a pointer to this Collector, so the Collector must stay alive
    // and in place until decode_rows returns.
    VAERowFunction fn() {
        return [this](dv::Tensor<float> & band, int first, int count) {
            bands.push_back({ first, count });
            const int64_t w = band.shape(0), bh = band.shape(1);
            // Channels and further dimensions are folded into one count of planes. bh is the
            // height of the band tensor and can exceed count when overlap rows follow the finished
            // ones.
            const int64_t planes = band.numel() / (w * bh);
            const int64_t h      = image.shape(1);
            for (int64_t p = 0; p < planes; ++p) {
                const float * rows = band.data() + p * bh * w;
                // Planes lie bh rows apart in the band but h rows apart in the image, so each is
                // copied on its own. For band { 256, 256 } of an image 1024 rows high, plane 1
                // lands at row 1024 + 256 = 1280 of the buffer.
                memcpy(image.data() + (p * h + first) * w, rows, size_t(count * w) * sizeof(float));
                for (int64_t i = 0; i < bh * w; ++i) {
                    const bool in = rows[i] >= 0.0f && rows[i] <= 1.0f;
                    // Rows before count are finished output and must lie in [0, 1]. The rows after
                    // them are not copied; they only show whether some value is still unmapped.
                    if (i < count * w) {
                        rows_in_range = rows_in_range && in;
                    } else {
                        rest_outside = rest_outside || !in;
                    }
                }
            }
            // With stop_after at 1 the first band is still copied and recorded before the false
            // goes back.
            return int(bands.size()) != stop_after;
        };
    }
};

TEST(VaeDecodeRows, TilingOffHandsOverOneBand) {
    dv_test::CpuBackend     cpu;
    RecordingVAE            vae(VERSION_SD1, cpu.backend);
    const dv::Tensor<float> latent = seeded_tensor({ 10, 7, 4, 1 }, 157, -1.5f, 1.5f);
    const dv::Tensor<float> whole  = vae.decode(1, latent, tiling(false), false, false, false, true);
    Collector               rows;
    rows.image = dv::Tensor<float>(whole.shape());
    EXPECT_TRUE(vae.decode_rows(1, latent, tiling(false), rows.fn(), false, true));
    // Seven latent rows at 8 pixels each make the 56 rows of the single band.
    EXPECT_EQ(rows.bands, (std::vector<std::pair<int, int>>{ { 0, 56 } }));
    EXPECT_EQ(max_abs_diff(rows.image, whole), 0.0f);
}

// Tile sizes are in pixels, 8 to a latent cell; the expected bands count rows of the decoded
// image.
struct BandCase {
    const char *                     name;
    std::vector<int64_t>             latent;
    int                              tile_x, tile_y;
    bool                             circular_x;
    std::vector<std::pair<int, int>> bands;
};

TEST(VaeDecodeRows, BandsPutTogetherEqualTheDecode) {
    // Tiles of 512 pixels cover 64 latent rows and advance by 32, so the tile rows span image rows
    // 0-511, 256-767 and 512-1023. A band ends where the next tile row starts, since the rows from
    // there on are still to be blended; the last tile row hands over its whole 512.
    const std::vector<BandCase> cases = {
        // latent height 128 at 64-latent tiles, overlap 0.5: rows 0-255,
        // 256-511, 512-1023
        { "height 128", { 12, 128, 2, 1 }, 64, 512, false, { { 0, 256 }, { 256, 256 }, { 512, 512 } } },
        { "circular x", { 12, 128, 2, 1 }, 64, 512, true, { { 0, 256 }, { 256, 256 }, { 512, 512 } } },
        { "one row of tiles", { 20, 6, 3, 1 }, 64, 64, false, { { 0, 48 } } },
    };
    dv_test::CpuBackend cpu;
    for (const BandCase & c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVAE            vae(VERSION_SD1, cpu.backend);
        vae.gain                       = 3.0f;  // values beyond [-1, 1], so that the mapping shows
        const dv::Tensor<float> latent = seeded_tensor(c.latent, 163, -1.0f, 1.0f);
        const auto              params = tiling(true, c.tile_x, c.tile_y, 0.5f);
        const dv::Tensor<float> whole  = vae.decode(1, latent, params, false, c.circular_x, false, true);
        Collector               rows;
        rows.image = dv::Tensor<float>(whole.shape());
        // Capturing starts after the plain decode, so the tile size line counted below can only
        // come from decode_rows.
        LogCapture log;
        EXPECT_TRUE(vae.decode_rows(1, latent, params, rows.fn(), c.circular_x, false));
        EXPECT_EQ(rows.bands, c.bands);
        EXPECT_LE(max_abs_diff(rows.image, whole), 1e-6f);
        EXPECT_TRUE(rows.rows_in_range);
        // the overlap rows kept for the next tile row are not mapped
        EXPECT_EQ(rows.rest_outside, c.bands.size() > 1);
        // The size is in latent cells and limited by the latent: 8x64 in the first two cases, 8x6
        // in the third, whose latent has only 6 rows.
        EXPECT_EQ(log.count(DV_LOG_DEBUG, dv_format("VAE Tile size: %dx%d", std::min(8, int(c.latent[0])),
                                                   std::min(c.tile_y / 8, int(c.latent[1])))),
                  1u);
    }
}

TEST(VaeDecodeRows, AFalseFirstBandEndsTheDecode) {
    dv_test::CpuBackend     cpu;
    RecordingVAE            vae(VERSION_SD1, cpu.backend);
    const dv::Tensor<float> latent = seeded_tensor({ 12, 128, 1, 1 }, 167);
    for (bool tiled : { true, false }) {
        SCOPED_TRACE(tiled ? "tiled" : "whole");
        // Both passes share one vae, so without this the tiled pass's calls would be counted again
        // in the whole one.
        vae.calls.clear();
        Collector rows;
        // No plain decode supplies the shape here, so it is worked out: 12 x 8 = 96 wide and 128 x
        // 8 = 1024 high.
        rows.image      = dv::Tensor<float>({ 96, 1024, 1, 1 });
        rows.stop_after = 1;
        LogCapture log;
        // Without tiling the refused band is also the last one, and the result is false all the
        // same.
        EXPECT_FALSE(vae.decode_rows(1, latent, tiling(tiled, 64, 512, 0.5f), rows.fn(), false, true));
        EXPECT_EQ(rows.bands.size(), 1u);
        // tiled: x 12 at 8 is two tiles; the second tile row never ran
        EXPECT_EQ(vae.calls.size(), tiled ? 2u : 1u);
        // A stop asked for by the callback leaves the same error line as a failed compute.
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "vae decode compute failed" });
    }
}

TEST(VaeDecodeRows, RefusalsHandOverNothing) {
    dv_test::CpuBackend     cpu;
    const dv::Tensor<float> latent = seeded_tensor({ 16, 16, 4, 1 }, 173);
    struct Case {
        const char *             name;
        ModelVersion             version;
        dv_tiling_params_t       params;
        size_t                   calls;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        { "negative tile_size_x", VERSION_SD1, tiling(true, -64, 64), 0,
          { "VAE tile sizes and relative sizes must be finite and non-negative" } },
        { "NaN overlap", VERSION_SD1, tiling(true, 64, 64, std::numeric_limits<float>::quiet_NaN()), 0,
          { "invalid VAE tiling dimensions or overlap" } },
        { "scale 1 does not enlarge", VERSION_CHROMA_RADIANCE, tiling(true, 8, 8), 0,
          { "tiles are streamed by row only for a decode", "vae decode compute failed" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVAE vae(c.version, cpu.backend);
        LogCapture   log;
        // The callback counts its calls and returns true, so a false result cannot be its doing.
        int          bands = 0;
        EXPECT_FALSE(vae.decode_rows(
            1, latent, c.params, [&](dv::Tensor<float> &, int, int) { return ++bands > 0; }, false, true));
        EXPECT_EQ(bands, 0);
        EXPECT_EQ(vae.calls.size(), c.calls);
        EXPECT_EQ(log.at(DV_LOG_ERROR), c.errors);
    }
    {
        SCOPED_TRACE("a throwing tile");
        RecordingVAE vae(VERSION_SD1, cpu.backend);
        vae.throw_at = 1;
        LogCapture log;
        // The exception must not leave decode_rows: it becomes a false result, with its text
        // appended to the error line.
        EXPECT_FALSE(vae.decode_rows(1, latent, tiling(true, 64, 64), [](dv::Tensor<float> &, int, int) { return true; },
                                     false, true));
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "vae decode compute failed: tile exploded" });
    }
}

} // namespace test_vae_rows

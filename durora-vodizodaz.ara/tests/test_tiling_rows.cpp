// process_tiles_2d_rows: the bands it hands over (their first rows and row
// counts worked out from the row plan), the bands put together against
// process_tiles_2d on the same tiles (plain and circular x), the refusals
// with their error lines, and the stops: a false callback before the next
// tile row is computed, an empty tile at once.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "tiling_test_util.h"

#include "runtime/tiling.h"

#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace test_tiling_rows {

using dv_test::LogCapture;
using dv_test::max_abs_diff;
using dv_test::seeded_tensor;

// Nearest x8 with a shading that depends on the position in the tile, so
// that neighbouring tiles disagree where they overlap.
dv::Tensor<float> shaded_x8(const dv::Tensor<float> & t) {
    dv::Tensor<float> out = dv_test::nearest_upsample(t, 8);
    const int64_t     w = out.shape(0), h = out.shape(1);
    // The shading repeats in each plane, because the row is taken modulo h. A tile pixel at column
    // 10, row 2 is scaled by 1 + 0.02 + 0.006 = 1.026. The same output pixel sits elsewhere in the
    // neighbouring tile and gets another factor, so a wrong blend in the overlap shows up in the
    // result.
    for (int64_t i = 0; i < out.numel(); ++i) {
        out[i] *= 1.0f + 0.002f * float(i % w) + 0.003f * float((i / w) % h);
    }
    return out;
}

// Collects what the row form hands over. The image must have its full output shape before the
// callback runs, since the callback writes into it and takes the plane height from it.
struct Bands {
    std::vector<std::pair<int, int>> calls;  // (first row, row count)
    dv::Tensor<float>                image;  // the rows put together
    // The call count starts at 1, so -1 matches no call and the callback keeps returning true.
    // With 1, the first band is refused.
    int                              stop_after = -1;

    // The lambda holds a pointer to this object, so the Bands must stay alive and in place while
    // the tiling call runs.
    TileRowFunction fn() {
        return [this](dv::Tensor<float> & band, int first, int count) {
            calls.push_back({ first, count });
            const int64_t w = band.shape(0), bh = band.shape(1);
            // Whatever lies beyond width and height counts as planes: a band of [160, 256, 2, 1]
            // has 2.
            const int64_t planes = band.numel() / (w * bh);
            const int64_t h      = image.shape(1);
            for (int64_t p = 0; p < planes; ++p) {
                // Band and image have different plane heights, so each side uses its own stride.
                // With w 160, h 1024, bh 256 and first 256, plane 1 is read from 256 * 160 = 40960
                // and written at (1024 + 256) * 160 = 204800.
                memcpy(image.data() + (p * h + first) * w, band.data() + p * bh * w, size_t(count * w) * sizeof(float));
            }
            // The answer comes after recording and copying, so a refused band still appears in
            // calls and in the image.
            return int(calls.size()) != stop_after;
        };
    }
};

// Latent and tile sizes count latent pixels, while the expected bands count output rows, 8 for
// each latent row.
struct RowsCase {
    const char *                     name;
    std::vector<int64_t>             latent;
    int                              tile_w, tile_h;
    float                            overlap;
    bool                             circular_x;
    std::vector<std::pair<int, int>> bands;
};

TEST(TilingRows, BandsCoverTheRowsAndEqualTheWholeMerge) {
    // The row counts of a case add up to 8 times its latent height: 256 + 256 + 512 = 128 * 8, and
    // 48 + 48 + 64 = 20 * 8. A latent of 16 rows under a tile of 32 gives a single band of 128.
    const std::vector<RowsCase> cases = {
        // row plan (0,0,32), (32,32,32), (64,32,0): a band of 512 rows
        { "height 128 tile 64", { 20, 128, 2, 1 }, 12, 64, 0.5f, false, { { 0, 256 }, { 256, 256 }, { 512, 512 } } },
        { "circular x", { 20, 128, 2, 1 }, 12, 64, 0.5f, true, { { 0, 256 }, { 256, 256 }, { 512, 512 } } },
        { "one tile row", { 24, 16, 3, 1 }, 8, 32, 0.5f, false, { { 0, 128 } } },
        { "no overlap asked", { 9, 20, 1, 1 }, 6, 8, 0.0f, false, { { 0, 48 }, { 48, 48 }, { 96, 64 } } },
    };
    for (const RowsCase & c : cases) {
        SCOPED_TRACE(c.name);
        const dv::Tensor<float> latent = seeded_tensor(c.latent, 41);
        const int               out_w = int(c.latent[0]) * 8, out_h = int(c.latent[1]) * 8;
        Bands                   bands;
        // Only width and height change; the remaining dimensions carry over, so the planes of
        // image and bands agree.
        std::vector<int64_t>    shape = c.latent;
        shape[0]                      = out_w;
        shape[1]                      = out_h;
        bands.image                   = dv::Tensor<float>(shape);
        ASSERT_TRUE(process_tiles_2d_rows(latent, out_w, out_h, 8, c.tile_w, c.tile_h, c.overlap, c.circular_x,
                                          shaded_x8, bands.fn(), true));
        // The comparison covers order as well as content, so a band that is repeated, missing or
        // out of turn fails here.
        EXPECT_EQ(bands.calls, c.bands);
        const dv::Tensor<float> whole = process_tiles_2d(latent, out_w, out_h, 8, c.tile_w, c.tile_h, c.overlap,
                                                         c.circular_x, false, shaded_x8, true);
        // Both forms see the same latent and tile function, leaving only rounding in the merge as
        // a permitted difference.
        EXPECT_LE(max_abs_diff(bands.image, whole), 1e-6f);
    }
}

TEST(TilingRows, AFalseFirstBandStopsBeforeTheSecondTileRow) {
    const dv::Tensor<float> latent = seeded_tensor({ 20, 128, 1, 1 }, 43);
    // x plan of 20 at tile 12, overlap 0.5: two tiles per row
    ASSERT_EQ(dv_tiling_plan_axis(20, 12, 0.5f, false).size(), 2u);
    int   tiles = 0;
    Bands bands;
    bands.image      = dv::Tensor<float>({ 160, 1024, 1, 1 });
    bands.stop_after = 1;
    LogCapture log;
    EXPECT_FALSE(process_tiles_2d_rows(
        latent, 160, 1024, 8, 12, 64, 0.5f, false,
        [&](const dv::Tensor<float> & t) {
            ++tiles;
            return shaded_x8(t);
        },
        bands.fn(), true));
    // The plan has two tiles in a row and three rows. Two calls mean the refusal was heeded before
    // any tile of the second row was computed.
    EXPECT_EQ(tiles, 2);
    EXPECT_EQ(bands.calls.size(), 1u);
    // A stop asked for by the callback returns false like a refusal does, but it is no error and
    // logs none.
    EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
}

// The third tile is the first of the second row. By then the band of row one has been handed over,
// so exactly that band is expected, and the remaining three tiles are not computed.
TEST(TilingRows, AnEmptyTileStopsAtOnce) {
    const dv::Tensor<float> latent = seeded_tensor({ 20, 128, 1, 1 }, 47);
    int                     tiles  = 0;
    Bands                   bands;
    bands.image = dv::Tensor<float>({ 160, 1024, 1, 1 });
    EXPECT_FALSE(process_tiles_2d_rows(
        latent, 160, 1024, 8, 12, 64, 0.5f, false,
        [&](const dv::Tensor<float> & t) { return ++tiles == 3 ? dv::Tensor<float>() : shaded_x8(t); }, bands.fn(),
        true));
    EXPECT_EQ(tiles, 3);
    EXPECT_EQ(bands.calls, (std::vector<std::pair<int, int>>{ { 0, 256 } }));
}

// The row form asks the stop scope before each tile as well.
TEST(TilingRows, AStopScopeStopsBeforeTheNextTile) {
    const dv::Tensor<float> latent = seeded_tensor({ 20, 128, 1, 1 }, 47);
    int                     tiles  = 0;
    Bands                   bands;
    bands.image = dv::Tensor<float>({ 160, 1024, 1, 1 });
    // The scope object has to live through the call below. Its predicate reads the counter by
    // reference and turns true once the first row's two tiles are done; the finished band is still
    // delivered.
    const TileStopScope stop([&] { return tiles == 2; });
    EXPECT_FALSE(process_tiles_2d_rows(
        latent, 160, 1024, 8, 12, 64, 0.5f, false, [&](const dv::Tensor<float> & t) { ++tiles; return shaded_x8(t); },
        bands.fn(), true));
    EXPECT_EQ(tiles, 2);
    EXPECT_EQ(bands.calls, (std::vector<std::pair<int, int>>{ { 0, 256 } }));
}

// One tile value serves both width and height, which is why the message for tile 0 reads 0x0.
struct RefusalCase {
    const char *         name;
    std::vector<int64_t> input;
    int                  out_w, out_h, scale, tile;
    float                overlap;
    TileFunction         fn;
    std::string          message;
};

TEST(TilingRows, RefusalsFailWithOneErrorLine) {
    const TileFunction x8   = shaded_x8;
    // An 8x8 tile comes back as 32x32 here instead of the 64x64 that scale 8 calls for.
    const TileFunction x4   = [](const dv::Tensor<float> & t) { return dv_test::nearest_upsample(t, 4); };
    const TileFunction pool = [](const dv::Tensor<float> & t) { return dv_test::block_average(t, 8); };
    const std::vector<RefusalCase> cases = {
        { "encoder direction", { 64, 64, 1, 1 }, 8, 8, 8, 4, 0.5f, pool, "tiles are streamed by row only for a decode" },
        { "equal sizes", { 16, 16, 1, 1 }, 16, 16, 1, 4, 0.5f, x8, "tiles are streamed by row only for a decode" },
        { "taller only", { 16, 8, 1, 1 }, 16, 64, 8, 4, 0.5f, x8, "tiles are streamed by row only for a decode" },
        { "output not the input times the scale", { 16, 16, 1, 1 }, 128, 136, 8, 8, 0.5f, x8,
          "row-streamed tiling needs the output to be the input times 8, got 16x16 and 128x136" },
        { "tile 0", { 16, 16, 1, 1 }, 128, 128, 8, 0, 0.5f, x8, "tile size must be at least 1, got 0x0" },
        { "overlap 1", { 16, 16, 1, 1 }, 128, 128, 8, 8, 1.0f, x8, "tile overlap must lie in [0, 1), got 1" },
        { "rank 2", { 16, 16 }, 128, 128, 8, 8, 0.5f, x8,
          "tiled processing needs a tensor of at least 4 dimensions, got 2" },
        { "tile of the wrong size", { 16, 16, 1, 1 }, 128, 128, 8, 8, 0.5f, x4,
          "tile function returned a [32, 32, 1, 1] tile, expected 64x64 pixels" },
    };
    for (const RefusalCase & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        int        calls = 0;
        EXPECT_FALSE(process_tiles_2d_rows(
            dv::Tensor<float>(c.input), c.out_w, c.out_h, c.scale, c.tile, c.tile, c.overlap, false, c.fn,
            [&](dv::Tensor<float> &, int, int) { return ++calls > 0; }, true));
        // No band may arrive before a refusal, even in the wrong-size case, where a tile has to be
        // computed before its size can be judged.
        EXPECT_EQ(calls, 0);
        // Comparing the whole list demands exactly one error line, with nothing logged beside it.
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.message });
    }
}

TEST(TilingRows, LogsTheTileCountUnlessSilent) {
    const dv::Tensor<float> latent = seeded_tensor({ 20, 128, 1, 1 }, 53);
    for (bool silent : { false, true }) {
        LogCapture log;
        EXPECT_TRUE(process_tiles_2d_rows(
            latent, 160, 1024, 8, 12, 64, 0.5f, false, shaded_x8, [](dv::Tensor<float> &, int, int) { return true; },
            silent));
        // Six is 2 tiles across times 3 down. The list is compared whole, so another debug line
        // would fail the test too.
        EXPECT_EQ(log.at(DV_LOG_DEBUG), silent ? std::vector<std::string>{} : std::vector<std::string>{ "processing 6 tiles" });
    }
}

} // namespace test_tiling_rows

// The model upscaler on the fixture writer's ESRGAN and MoSR sets: the
// networks against tests/reference/upscaler_reference.py (numpy, its own
// conv2d, leaky_relu, pixel_shuffle, mish, grouped conv and channel layer
// norm), half-precision weights within 1e-2 and single-precision within
// 1e-4; the old ESRGAN layout against the new; configuration detection on
// name-and-shape catalogues; the scale probe; tiling against one piece away
// from the seams; alpha; the entry points; and the refusals of files and
// inputs the upscaler cannot take.
#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"

#include "core/shape_ops.h"
#include "core/system.h"
#include "pipeline/image_api.h"
#include "runtime/tiling.h"
#include "upscaler.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace upscaler_test {

using block_test::storage;
using dv_test::LogCapture;
using dv_test::RefCase;

// One set can write several files, hence the separate file name. Weights are read at first use and
// not at load, so a Set must stay in scope for as long as an upscaler made from it computes.
struct Set {
    block_test::TempDir dir;
    explicit Set(const std::string & name) {
        std::string error;
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(dv_fixture::write_fixture_set(name, dir.path, &error)) << error;
    }
    std::string file(const std::string & name) const { return dir.path + "/" + name + ".safetensors"; }
};

// The script makes the input image from the seed and returns it beside its own output, so both
// sides work on the same pixels. The arguments end up as, for example, "run
// 'dir/mosr-x2.safetensors' 12 10 3 half". The path is quoted so that spaces in it survive.
RefCase reference(const std::string & path, int w, int h, int seed, bool half, bool rgba = false) {
    std::vector<RefCase> cases = dv_test::reference_cases(
        "upscaler_reference.py", "run '" + path + "' " + std::to_string(w) + " " + std::to_string(h) + " " +
                                     std::to_string(seed) + (half ? " half" : " full") + (rgba ? " rgba" : ""));
    EXPECT_EQ(cases.size(), 1u);
    // An empty case keeps the helper from indexing an empty vector after the failed expectation
    // above.
    return cases.empty() ? RefCase{} : cases[0];
}

double max_diff(const dv::Tensor<float> & a, const dv::Tensor<float> & b) {
    EXPECT_EQ(a.shape(), b.shape());
    if (a.shape() != b.shape()) {
        // Infinity makes the caller's tolerance check fail too, and returning here keeps the loop
        // from indexing b with the size of a.
        return INFINITY;
    }
    double worst = 0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        worst = std::max(worst, std::fabs((double) a[i] - (double) b[i]));
    }
    return worst;
}

// A failed load is recorded as a test failure, but the object is still returned, so a caller that
// needs the network asserts runner() first.
std::unique_ptr<UpscalerDADE> loaded(const std::string & path, int tile, bool keep_types = false) {
    auto u = std::make_unique<UpscalerDADE>(2, false, tile, "", "");
    if (keep_types) {
        // Has to be set between construction and load. The single-precision cases use it to be
        // held to the tighter tolerance.
        u->weight_type = DADE_TYPE_COUNT;
    }
    EXPECT_TRUE(u->load_from_file(path, 2)) << path;
    return u;
}

// -- the networks against numpy --

TEST(Upscaler, NetworksEqualNumpy) {
    // The f32 flag decides three things that must agree: whether the stored types are kept,
    // whether the reference runs as "full" or "half", and whether the tolerance is 1e-4 or 1e-2.
    struct Case {
        const char * set;
        const char * file;
        bool         f32;
        int          scale;
        const char * desc;
    };
    const Case cases[] = {
        { "esrgan-x2", "esrgan-x2", false, 2, "esrgan" },  { "esrgan-x2", "esrgan-x2-f32", true, 2, "esrgan" },
        { "esrgan-x2", "esrgan-x1", false, 1, "esrgan" },  { "esrgan-x4-old-layout", "esrgan-x4", false, 4, "esrgan" },
        { "mosr-x2", "mosr-x2", false, 2, "mosr" },        { "mosr-x2", "mosr-x2-f32", true, 2, "mosr" },
        { "mosr-x3", "mosr-x3", false, 3, "mosr" },        { "mosr-x3", "mosr-x4", false, 4, "mosr" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.file);
        Set               set(c.set);
        const std::string path = set.file(c.file);
        // The probe works from the path alone and must give the same scale as the loaded upscaler
        // reports below.
        EXPECT_EQ(get_upscaler_model_scale(path.c_str()), c.scale);
        auto u = loaded(path, 0, c.f32);
        ASSERT_NE(u->runner(), nullptr);
        EXPECT_EQ(u->runner()->get_desc(), c.desc);
        EXPECT_EQ(u->get_scale(), c.scale);
        // Width and height differ so that swapped axes show up in the shape.
        const RefCase ref = reference(path, 12, 10, 3, !c.f32);
        // The script reports which file it read and the scale it worked out on its own, so a
        // mix-up of files is caught before any pixels are compared.
        const std::vector<std::string> words = { std::string(c.file) + ".safetensors",
                                                 "scale=" + std::to_string(c.scale) };
        EXPECT_EQ(ref.words, words);
        const dv::Tensor<float> out = u->upscale_tensor(ref.tensor("input"));
        // Shapes run width, height, channels, batch: at scale 3 the 12 by 10 input becomes [36,
        // 30, 3, 1].
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 12 * c.scale, 10 * c.scale, 3, 1 }));
        EXPECT_LE(max_diff(out, ref.tensor("output")), c.f32 ? 1e-4 : 1e-2);
    }
}

TEST(Upscaler, OldEsrganLayoutLoadsEqualToTheNewOne) {
    // This set holds the same network under both naming schemes, which is what makes an exact
    // comparison possible.
    Set               set("esrgan-x4-old-layout");
    const std::string old_path = set.file("esrgan-x4-old-layout");
    EXPECT_EQ(get_upscaler_model_scale(old_path.c_str()), 4);
    auto              old_layout = loaded(old_path, 0);
    auto              new_layout = loaded(set.file("esrgan-x4"), 0);
    ASSERT_EQ(old_layout->get_scale(), 4);
    EXPECT_EQ(old_layout->esrgan_runner->config.num_block, 1);
    // [64, 48, 3, 1] at scale 4 gives [256, 192, 3, 1]
    dv::Tensor<float> x({ 64, 48, 3, 1 });
    for (int64_t i = 0; i < x.numel(); ++i) {
        // Gives 0, 0.37, 0.74, 0.10 and so on. As 37 and 101 share no factor, the pattern runs
        // through all 101 steps from 0 to 1 before repeating.
        x[i] = (float) ((i * 37) % 101) / 100.0f;
    }
    const dv::Tensor<float> a = old_layout->upscale_tensor(x);
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{ 256, 192, 3, 1 }));
    // Equality is exact, with no tolerance: once the names are mapped, both runs do the same
    // arithmetic on the same weights.
    EXPECT_TRUE(dv_test::same_tensor(a, new_layout->upscale_tensor(x)));
}

// -- configuration detection --

TensorStorageMap catalogue(const std::vector<std::pair<std::string, std::vector<int64_t>>> & entries) {
    TensorStorageMap map;
    for (const auto & [name, ne] : entries) {
        // Only names, type and shapes are filled in, which is all that detection needs. A name
        // given twice keeps the later shape.
        map[name] = storage(name, DADE_TYPE_F16, ne);
    }
    return map;
}

TEST(Upscaler, EsrganDetectionTable) {
    // Builds a catalogue with one convolution per block, indexed from 0, plus the extra names. A
    // call with 6 yields body.0 to body.5 and must be detected as 6 blocks.
    auto body = [](int blocks, std::vector<std::string> extra) {
        std::vector<std::pair<std::string, std::vector<int64_t>>> e = { { "conv_first.weight", { 3, 3, 3, 64 } } };
        for (int b = 0; b < blocks; ++b) {
            e.push_back({ "body." + std::to_string(b) + ".rdb1.conv1.weight", { 3, 3, 64, 32 } });
        }
        for (const std::string & n : extra) {
            e.push_back({ n, { 3, 3, 64, 64 } });
        }
        return catalogue(e);
    };
    struct Case {
        const char *     what;
        TensorStorageMap map;
        int              scale, num_block;
    };
    // The scale follows from which up convolutions are present: both give 4, conv_up1 alone gives
    // 2, neither gives 1. With nothing recognisable the defaults of 4 and 23 remain. In the
    // malformed-name case "body.7" must not be taken as an index, or the block count would no
    // longer be the default 23.
    const Case cases[] = {
        { "23 blocks, both up convolutions", body(23, { "conv_up1.weight", "conv_up2.weight" }), 4, 23 },
        { "one up convolution", body(23, { "conv_up1.weight" }), 2, 23 },
        { "no up convolution", body(23, {}), 1, 23 },
        { "six blocks", body(6, {}), 1, 6 },
        { "no digit after body., no dot after the number",
          catalogue({ { "conv_first.weight", { 3, 3, 3, 64 } }, { "body.x.conv.weight", { 1 } }, { "body.7", { 1 } } }),
          1, 23 },
        { "nothing recognisable", catalogue({ { "something.weight", { 1 } } }), 4, 23 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const ESRGANConfig got = ESRGANConfig::detect_from_weights(c.map, "");
        EXPECT_EQ(got.scale, c.scale);
        EXPECT_EQ(got.num_block, c.num_block);
        EXPECT_EQ(got.num_feat, 64);
        EXPECT_EQ(got.num_grow_ch, 32);
    }
    try {
        // The index still fits a 32-bit integer, so it has to be refused for its size and not
        // because parsing overflowed. The message must name the offending tensor.
        ESRGANConfig::detect_from_weights(catalogue({ { "body.2000000000.x", { 1 } } }), "");
        ADD_FAILURE() << "an index of two thousand million was taken";
    } catch (const std::runtime_error & e) {
        EXPECT_NE(std::string(e.what()).find("body.2000000000.x"), std::string::npos) << e.what();
    }
}

// The two parameters drive detection. The block count is the highest gblocks index minus 5, so 29
// gives 24 and 11 gives 6. The upsampler has 3 * scale * scale channels, so 48 gives 4. The hidden
// width is half of the 193 outputs of fc1, rounded down: 96.
std::vector<std::pair<std::string, std::vector<int64_t>>> mosr_entries(int last_index, int64_t up_channels) {
    return { { "gblocks.0.weight", { 3, 3, 3, 64 } },
             { "gblocks.1.fc1.weight", { 3, 3, 64, 193 } },
             { "gblocks.1.conv.weight", { 7, 7, 1, 64 } },
             { "gblocks." + std::to_string(last_index) + ".weight", { 1, 1, 64, 64 } },
             { "upsampler.0.weight", { 3, 3, 64, up_channels } } };
}

TEST(Upscaler, MosrDetectionTable) {
    struct Case {
        const char *                                              what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        int                                                       scale, n_block;
        bool                                                      accepted;
    };
    // Takes the entries by value and reshapes the one named, so each case starts from an unchanged
    // list. A name that is not there changes nothing, so it must match exactly.
    auto with = [](std::vector<std::pair<std::string, std::vector<int64_t>>> e, const std::string & name,
                   std::vector<int64_t> ne) {
        for (auto & [n, shape] : e) {
            if (n == name) {
                shape = ne;
            }
        }
        return e;
    };
    // Besides the arithmetic, the table fixes the borders of what is accepted. 30 channels make 10
    // after division by 3, which is no square, so the scale is 0. A conv_ch of 96 equals the
    // hidden width and passes, 97 does not. An even kernel has no centre pixel, so equal padding
    // on both sides cannot keep the image size.
    const Case cases[] = {
        { "highest index 29", mosr_entries(29, 48), 4, 24, true },
        { "highest index 11", mosr_entries(11, 48), 4, 6, true },
        { "27 channels", mosr_entries(29, 27), 3, 24, true },
        { "12 channels", mosr_entries(29, 12), 2, 24, true },
        { "3 channels", mosr_entries(29, 3), 1, 24, true },
        { "30 channels: no exact square", mosr_entries(29, 30), 0, 24, false },
        // 3 · 46341² does not fit 32 bits: the product is taken in 64
        { "a square beyond 32 bits", mosr_entries(29, 6442464843), 46341, 24, true },
        { "conv_ch above hidden", with(mosr_entries(29, 48), "gblocks.1.conv.weight", { 7, 7, 1, 97 }), 4, 24, false },
        { "conv_ch equal to hidden", with(mosr_entries(29, 48), "gblocks.1.conv.weight", { 7, 7, 1, 96 }), 4, 24, true },
        { "a rank-3 first convolution", with(mosr_entries(29, 48), "gblocks.0.weight", { 3, 3, 64 }), 4, 0, false },
        { "an even depthwise kernel", with(mosr_entries(29, 48), "gblocks.1.conv.weight", { 4, 4, 1, 64 }), 4, 24,
          false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const MoSRConfig got = MoSRConfig::detect_from_weights(catalogue(c.entries), "");
        EXPECT_EQ(got.n_block, c.n_block);
        // With a rank-3 first convolution detection reports no blocks, and the other fields are
        // then not compared.
        if (c.n_block > 0) {
            EXPECT_EQ(got.scale, c.scale);
            EXPECT_EQ(got.hidden, 96);  // 193 output channels of fc1
            EXPECT_EQ(got.dim, 64);
            EXPECT_EQ(got.in_ch, 3);
        }
        EXPECT_EQ(got.accepted(), c.accepted);
    }
    EXPECT_EQ(MoSRConfig::detect_from_weights(catalogue(mosr_entries(29, 48)), "").kernel_size, 7);
}

// -- the scale probe and the refusals of files --

std::string write_file(const std::string & path, const std::vector<dv_fixture::FixtureTensor> & tensors) {
    std::string error;
    EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, 5, &error)) << error;
    // Returning the path lets a file be written inside the initialiser of a case table.
    return path;
}

// Works on a copy, so one base list can serve several broken variants. The shape is moved into the
// match, which relies on tensor names being unique in the list.
std::vector<dv_fixture::FixtureTensor> edited(std::vector<dv_fixture::FixtureTensor> tensors, const std::string & name,
                                              std::vector<int64_t> ne) {
    for (auto & t : tensors) {
        if (t.name == name) {
            t.ne = std::move(ne);
        }
    }
    return tensors;
}

TEST(Upscaler, ScaleProbeWithoutANetwork) {
    block_test::TempDir dir;
    // Zero is the probe's answer for a null, empty or missing path as well as for a file of some
    // other model. It does not throw.
    EXPECT_EQ(get_upscaler_model_scale(nullptr), 0);
    EXPECT_EQ(get_upscaler_model_scale(""), 0);
    EXPECT_EQ(get_upscaler_model_scale((dir.path + "/missing.safetensors").c_str()), 0);
    const std::string other = write_file(dir.path + "/other.safetensors", { { "decoder.conv_in.weight", { 3, 3, 4, 8 } } });
    EXPECT_EQ(get_upscaler_model_scale(other.c_str()), 0);
    // without body.0.rdb1.conv1.weight the probe says 0, yet the file loads
    auto tensors = dv_fixture::esrgan_tensors(dv_fixture::ESRGANFixture{});
    // The trailing dot matters: the prefix takes out the tensors of conv1 itself, and the conv1x
    // name added next does not match it.
    std::erase_if(tensors, [](const auto & t) { return t.name.rfind("body.0.rdb1.conv1.", 0) == 0; });
    tensors.push_back({ "body.0.rdb1.conv1x.weight", { 1 } });
    const std::string bodyless = write_file(dir.path + "/bodyless.safetensors", tensors);
    EXPECT_EQ(get_upscaler_model_scale(bodyless.c_str()), 0);
    // Here conv_first takes 4 input channels where the usual image has 3.
    const std::string wide = write_file(dir.path + "/wide.safetensors",
                                        edited(dv_fixture::esrgan_tensors(dv_fixture::ESRGANFixture{}),
                                               "conv_first.weight", { 3, 3, 4, 64 }));
    EXPECT_EQ(get_upscaler_model_scale(wide.c_str()), 0);
}

TEST(Upscaler, FilesTheUpscalerCannotTakeFailNamingThem) {
    block_test::TempDir dir;
    Set                 mosr("mosr-x2");
    const auto          esrgan = dv_fixture::esrgan_tensors(dv_fixture::ESRGANFixture{});
    const auto          mosr2  = dv_fixture::mosr_tensors(dv_fixture::MoSRFixture{});
    // The huge index is added to an otherwise good network, so nothing else can cause the refusal.
    auto                huge   = esrgan;
    huge.push_back({ "body.2000000000.x", { 1 } });
    struct Case {
        const char * what;
        std::string  path;
        std::string  message;  // the error line begins with it
    };
    // The messages tell at which stage a file is turned away. Unreadable files fail in the loader,
    // contradictory shapes in the metadata step, and the misshapen ESRGAN convolution gets through
    // detection and fails when its tensors are registered.
    std::vector<Case> cases = {
        { "missing", dir.path + "/none.safetensors", "init model loader from file failed: '" },
        { "a misshapen convolution",
          write_file(dir.path + "/misshapen.safetensors", edited(esrgan, "conv_first.weight", { 3, 3, 4, 64 })),
          "register upscaler tensors with model manager failed: '" },
        { "upsampler of 30 channels",
          write_file(dir.path + "/thirty.safetensors", edited(mosr2, "upsampler.0.weight", { 3, 3, 8, 30 })),
          "init mosr model from metadata failed: '" },
        { "conv_ch above hidden",
          write_file(dir.path + "/wide-conv.safetensors", edited(mosr2, "gblocks.1.conv.weight", { 3, 3, 1, 9 })),
          "init mosr model from metadata failed: '" },
        { "rank-3 first convolution",
          write_file(dir.path + "/rank3.safetensors", edited(mosr2, "gblocks.0.weight", { 3, 3, 24 })),
          "init mosr model from metadata failed: '" },
        { "a block index of two thousand million", write_file(dir.path + "/huge.safetensors", huge),
          "init esrgan model from metadata failed: '" },
    };
    // truncated copies of a good file: the header, half of it, half the data
    const std::string good = mosr.file("mosr-x2");
    const auto        size = std::filesystem::file_size(good);
    // A safetensors file opens with an 8-byte header length, so 6 bytes cut into that number and
    // 40 end past it. The last size lacks a single byte of data, the smallest truncation there is.
    for (uintmax_t keep : { (uintmax_t) 6, (uintmax_t) 40, size / 2, size - 1 }) {
        const std::string cut = dir.path + "/cut-" + std::to_string(keep) + ".safetensors";
        std::filesystem::copy_file(good, cut);
        std::filesystem::resize_file(cut, keep);
        cases.push_back({ "truncated", cut, "init model loader from file failed: '" });
    }
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.path);
        // A fresh capture per case keeps one file's errors from satisfying the check of the next.
        LogCapture       log;
        upscaler_ctx_t * ctx = new_upscaler_ctx(c.path.c_str(), false, 2, 0, nullptr, nullptr);
        EXPECT_EQ(ctx, nullptr);
        // The context is null here, so this also requires that freeing null is harmless.
        free_upscaler_ctx(ctx);
        const std::vector<std::string> errors = log.at(DV_LOG_ERROR);
        // ASSERT, because back() on an empty vector would be undefined.
        ASSERT_FALSE(errors.empty());
        // Searching from position 0 makes this a prefix test: the line must begin with the stage,
        // then the quoted path, and may go on with a reason.
        EXPECT_EQ(errors.back().rfind(c.message + c.path + "'", 0), 0u) << errors.back();
    }
}

// -- tiling, alpha, the inputs refused --

// Coordinates covered by exactly one tile and at least r from its edges
// inside the image: there a tile sees everything the one-piece run sees.
std::vector<bool> away_from_seams(int size, int tile, int r) {
    const std::vector<TileSpan> plan = dv_tiling_plan_axis(size, tile, 0.25f, false);
    std::vector<bool>           away((size_t) size, false);
    for (int x = 0; x < size; ++x) {
        int covering = 0, start = 0;
        for (const TileSpan & s : plan) {
            if (x >= s.start && x < s.start + tile) {
                ++covering;
                // Holds the last covering tile's start, which is meaningful only when covering
                // ends up as 1, as the condition below demands.
                start = s.start;
            }
        }
        // The distance is not required at the image's own borders, since both runs meet the same
        // edge there. For a tile from 0 to 31 and r = 8, x = 23 passes with 31 - 23 = 8 and x = 24
        // fails with 7.
        away[(size_t) x] = covering == 1 && (start == 0 || x - start >= r) &&
                           (start + tile >= size || start + tile - 1 - x >= r);
    }
    return away;
}

TEST(Upscaler, TiledAgreesWithOnePieceAwayFromSeams) {
    Set               set("mosr-x2");
    const std::string path = set.file("mosr-x2");
    auto              whole = loaded(path, 0);
    auto              tiled = loaded(path, 32);
    const RefCase     ref   = reference(path, 100, 90, 5, true);
    // One capture spans both runs, so the order counts: the untiled run must leave the tile
    // message at 0 before the tiled run brings it to 1.
    LogCapture        log;
    const dv::Tensor<float> a = whole->upscale_tensor(ref.tensor("input"));
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "processing 16 tiles"), 0u);
    const dv::Tensor<float> b = tiled->upscale_tensor(ref.tensor("input"));
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "processing 16 tiles"), 1u);  // 4 x 4 tiles of 32 with a quarter overlap
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{ 200, 180, 3, 1 }));
    ASSERT_EQ(b.shape(), a.shape());
    // the network reads 7 input pixels around each one
    const std::vector<bool> ax = away_from_seams(100, 32, 8), ay = away_from_seams(90, 32, 8);
    size_t                  compared = 0, differ = 0;
    double                  worst = 0;
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < 180; ++y) {
            for (int64_t x = 0; x < 200; ++x) {
                // Width varies fastest, then height, then channel.
                const size_t i = (size_t) (x + 200 * (y + 180 * c));
                // The masks are in input pixels and the loop in output pixels, hence the halving
                // at scale 2: output columns 46 and 47 both look up input column 23.
                if (ax[(size_t) x / 2] && ay[(size_t) y / 2]) {
                    worst = std::max(worst, (double) std::fabs(a[i] - b[i]));
                    ++compared;
                } else {
                    differ += a[i] != b[i];
                }
            }
        }
    }
    // Of 3 * 200 * 180 = 108000 values more than 10800 must have been compared, so that an empty
    // mask cannot pass the tolerance check below.
    EXPECT_GT(compared, 3u * 200 * 180 / 10);
    EXPECT_LE(worst, 1e-5);
    EXPECT_GT(differ, 0u) << "the seams should show that tiles were used";
}

TEST(Upscaler, TileSizeAndThreadCountAreResolvedOnce) {
    const int cores = dv_get_num_physical_cores();
    struct Case {
        int tile, want;
    };
    // Sizes from 1 to 31 are raised to 32 with one warning. 32 is the first size kept, and zero
    // and negative values pass through unchanged without a warning.
    for (const Case & c : { Case{ 8, 32 }, Case{ 31, 32 }, Case{ 32, 32 }, Case{ 0, 0 }, Case{ -1, -1 } }) {
        LogCapture   log;
        // A thread count of 0 is replaced by the number of physical cores, and the executor must
        // be given the resolved number. The -3 further down is treated the same way.
        UpscalerDADE u(0, false, c.tile, "", "");
        EXPECT_EQ(u.tile_size, c.want) << c.tile;
        EXPECT_EQ(log.count(DV_LOG_WARN, "upscaler tile size " + std::to_string(c.tile) + " is below 32, using 32"),
                  c.tile > 0 && c.tile < 32 ? 1u : 0u);
        EXPECT_EQ(u.n_threads, cores);
        EXPECT_EQ(u.executor->thread_count(), cores);
    }
    Set          set("mosr-x2");
    UpscalerDADE u(-3, false, 0, "", "");
    u.set_max_graph_vram_bytes(12345);  // before the load: the new runner takes it
    ASSERT_TRUE(u.load_from_file(set.file("mosr-x2"), 0));
    // The load was asked for 0 threads, yet the manager and its loader must both hold the resolved
    // count.
    EXPECT_EQ(u.model_manager->n_threads, cores);
    EXPECT_EQ(u.model_manager->loader.n_threads, cores);
    EXPECT_EQ(u.runner()->max_graph_vram_bytes, 12345u);
    // Once a runner exists, a new limit has to reach it directly, without another load.
    u.set_max_graph_vram_bytes(777);
    EXPECT_EQ(u.runner()->max_graph_vram_bytes, 777u);
}

TEST(Upscaler, AlphaIsResizedBesideTheNetwork) {
    Set               set("mosr-x2");
    const std::string path = set.file("mosr-x2");
    auto              u    = loaded(path, 0);
    // The last argument asks the script for a fourth channel, which it resizes itself and returns
    // as "alpha".
    const RefCase     ref  = reference(path, 12, 10, 9, true, true);
    const dv::Tensor<float> out = u->upscale_tensor(ref.tensor("input"));
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 24, 20, 4, 1 }));
    // Channels 0 to 2 come from the network and get the half-precision tolerance. Alpha does not
    // pass through those weights, so it is held to 1e-6.
    EXPECT_LE(max_diff(dv::ops::slice(out, 2, 0, 3), ref.tensor("output")), 1e-2);
    EXPECT_LE(max_diff(dv::ops::slice(out, 2, 3, 4), ref.tensor("alpha")), 1e-6);
}

TEST(Upscaler, InputsThatAreNoImageAreRefused) {
    Set  set("mosr-x2");
    auto u = loaded(set.file("mosr-x2"), 0);
    // Covers 1, 2 and 5 channels, a missing batch dimension and a tensor with no shape at all.
    // Each must give an empty result and exactly one error.
    for (const std::vector<int64_t> & shape : std::vector<std::vector<int64_t>>{
             { 8, 8, 1, 1 }, { 8, 8, 2, 1 }, { 8, 8, 5, 1 }, { 8, 8, 3 }, {} }) {
        LogCapture log;
        EXPECT_TRUE(u->upscale_tensor(shape.empty() ? dv::Tensor<float>() : dv::Tensor<float>(shape)).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "upscaler expects a 4D RGB or RGBA image tensor"), 1u);
    }
}

TEST(Upscaler, OneFailingTileFailsTheUpscale) {
    Set               set("mosr-x2");
    const std::string path = set.file("mosr-x2");
    auto              u    = loaded(path, 32);
    // the weights are read at their first use: a file gone by then fails
    // the first tile
    std::filesystem::remove(path);
    LogCapture log;
    // An 80 by 40 image needs more than one tile of 32, yet the tile error may appear only once:
    // the work stops at the first failure and no partial image is returned.
    EXPECT_TRUE(u->upscale_tensor(dv::Tensor<float>({ 80, 40, 3, 1 })).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "upscaler compute failed while processing a tile"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "upscaler compute failed"), 1u);
}

// -- the entry points --

TEST(Upscaler, EntryPoints) {
    Set               set("mosr-x2");
    const std::string path = set.file("mosr-x2");
    // A null context reports a factor of 1, not an error value.
    EXPECT_EQ(get_upscale_factor(nullptr), 1);
    upscaler_ctx_t * ctx = new_upscaler_ctx(path.c_str(), false, 2, 0, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(get_upscale_factor(ctx), 2);

    std::vector<uint8_t> pixels(12 * 10 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // The product wraps at 256, so i = 37 gives 259 - 256 = 3.
        pixels[i] = (uint8_t) (i * 7);
    }
    // The image only points at the vector's bytes, so pixels has to outlive every call that takes
    // it.
    const dv_image_t in{ 12, 10, 3, pixels.data() };
    // The odd starting values of out and count make sure that the checks below see values written
    // by the call and not leftovers.
    dv_image_t *     out   = (dv_image_t *) 1;
    int32_t          count = -1;
    // the factor asked for is ignored: the model's own scale
    ASSERT_TRUE(upscale(ctx, in, 4, &out, &count));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(out->width, 24u);
    EXPECT_EQ(out->height, 20u);
    EXPECT_EQ(out->channel, 3u);
    // the same bytes as the context's own image upscale, freed without a place
    const dv_image_t again = ctx->upscaler->upscale(in, 2);
    EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + 24 * 20 * 3),
              std::vector<uint8_t>(again.data, again.data + 24 * 20 * 3));
    free(again.data);
    // The caller owns the result in two parts: the pixel data has to be freed before the struct
    // that points to it.
    free(out->data);  // what free_dv_images (the image road's library) does with a count of 1
    free(out);
    count = -1;
    // The image pointer is optional: with null the call still succeeds and reports its count.
    EXPECT_TRUE(upscale(ctx, in, 2, nullptr, &count));
    EXPECT_EQ(count, 1);

    // The pointer is set to a non-null value again to show that a failed call clears both outputs.
    out = (dv_image_t *) 1;
    EXPECT_FALSE(upscale(nullptr, in, 2, &out, &count));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(count, 0);
    const dv_image_t one_channel{ 12, 10, 1, pixels.data() };
    EXPECT_FALSE(upscale(ctx, one_channel, 2, &out, &count));
    EXPECT_EQ(out, nullptr);
    free_upscaler_ctx(ctx);
}

} // namespace upscaler_test

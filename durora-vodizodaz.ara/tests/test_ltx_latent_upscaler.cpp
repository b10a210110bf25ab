// The LTX latent upsampler: the configuration read from name-and-shape
// catalogues (the three kinds, widths, block counts), the refusals of what
// cannot be built (as sentences, never an abort), and the runner on seeded
// files of each kind against tests/reference/ltx_upsampler_reference.py
// (numpy in float64, float16 weights and convolution inputs).

#include "block_test_util.h"
#include "dv_test_support.h"
#include "fixture_run.h"

#include "model/upscaler/ltx_latent_upscaler.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace ltx_latent_upscaler_test {

using LTXVUpsampler::LatentUpsamplerConfig;
using LTXVUpsampler::LatentUpsamplerRunner;

// The prefix has no trailing dot because map_of puts the dot between prefix and name.
const std::string kPrefix = "ltx_latent_upsampler";

using Entries = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// Builds a catalogue of names and shapes in which each entry is F32, so detection has only those
// two things to go by. An empty prefix leaves the names bare, without a leading dot, and a name
// given twice keeps its last shape.
TensorStorageMap map_of(const Entries & entries, const std::string & prefix = kPrefix) {
    TensorStorageMap map;
    for (const auto & [name, ne] : entries) {
        const std::string full = prefix.empty() ? name : prefix + "." + name;
        map[full]              = block_test::storage(full, DADE_TYPE_F32, ne);
    }
    return map;
}

// The names of a whole file: widths in and mid, `blocks` blocks a stage, the
// upsample's tensors given.
Entries whole(int64_t in, int64_t mid, int blocks, const Entries & upsample) {
    // A convolution's fourth dimension is the product of its input and output widths: 128 in and
    // 32 working give { 3, 3, 3, 4096 }, or 110592 values. initial_conv.weight has to stay the
    // first entry, since StructureRefusals replaces it by index.
    Entries e = { { "initial_conv.weight", { 3, 3, 3, in * mid } }, { "initial_conv.bias", { mid } },
                  { "initial_norm.weight", { mid } },               { "initial_norm.bias", { mid } },
                  { "final_conv.weight", { 3, 3, 3, mid * in } },   { "final_conv.bias", { in } } };
    // Both stages get the same number of blocks, as the configuration has a single count for the
    // two. Each block adds eight names, a weight and a bias for two convolutions and two norms.
    for (const char * list : { "res_blocks.", "post_upsample_res_blocks." }) {
        for (int i = 0; i < blocks; ++i) {
            const std::string b = list + std::to_string(i) + ".";
            for (const char * conv : { "conv1", "conv2" }) {
                e.push_back({ b + conv + ".weight", { 3, 3, 3, mid * mid } });
                e.push_back({ b + conv + ".bias", { mid } });
            }
            for (const char * norm : { "norm1", "norm2" }) {
                e.push_back({ b + norm + ".weight", { mid } });
                e.push_back({ b + norm + ".bias", { mid } });
            }
        }
    }
    e.insert(e.end(), upsample.begin(), upsample.end());
    return e;
}

// The bias of 4 * mid is what marks the spatial kind: each working channel yields the four values
// of a 2x2 pixel block. A bias of 2 * mid is read as the temporal kind instead.
Entries spatial_up(int64_t mid) {
    return { { "upsampler.0.weight", { 3, 3, mid, 4 * mid } }, { "upsampler.0.bias", { 4 * mid } } };
}

TEST(LtxLatentUpsamplerConfig, DetectionTable) {
    struct Case {
        const char * what;
        Entries      entries;
        std::string  prefix;
        // in, mid, blocks, spatial, temporal, rational, num, den, scale, temporal factor
        int64_t      in, mid;
        // The count is the highest index under res_blocks plus one, with gaps allowed: indices 0
        // and 5 alone give 6. The post-upsample list does not raise it, so the index 8 in the
        // "block names" row changes nothing.
        int32_t      blocks;
        bool         spatial, temporal, rational;
        int32_t      num, den;
        float        scale;
        int32_t      factor;
    };
    // With 64 working channels an upsampler.0 bias of 256 means spatial, 128 means temporal and
    // 100 means neither. For the rational kind the fourth dimension over the working width must be
    // a square whose root is the numerator: 288 / 32 = 9 gives 3 (over 2, scale 1.5), and 512 / 32
    // = 16 gives 4 (over 1). What the catalogue does not tell stays at its default, as the
    // "nothing" row shows with 128, 1024 and 4 blocks.
    const std::vector<Case> cases = {
        { "spatial x2", whole(128, 64, 2, spatial_up(64)), kPrefix, 128, 64, 2, true, false, false, 2, 1, 2.0f, 1 },
        { "temporal x2", whole(128, 64, 1, { { "upsampler.0.bias", { 128 } } }), kPrefix, 128, 64, 1, false, true,
          false, 2, 1, 2.0f, 2 },
        { "rational 3/2", whole(48, 32, 1, { { "upsampler.conv.weight", { 3, 3, 32, 9 * 32 } } }), kPrefix, 48, 32, 1,
          true, false, true, 3, 2, 1.5f, 1 },
        { "rational 4", whole(128, 32, 1, { { "upsampler.conv.weight", { 3, 3, 32, 16 * 32 } } }), kPrefix, 128, 32,
          1, true, false, true, 4, 1, 4.0f, 1 },
        // not a square: the numerator keeps its default
        { "rational 5 mid", whole(128, 32, 1, { { "upsampler.conv.weight", { 3, 3, 32, 5 * 32 } } }), kPrefix, 128,
          32, 1, true, false, true, 2, 1, 2.0f, 1 },
        { "bias of another width", whole(128, 64, 1, { { "upsampler.0.bias", { 100 } } }), kPrefix, 128, 64, 1, false,
          false, false, 2, 1, 2.0f, 1 },
        { "nothing", {}, kPrefix, 128, 1024, 4, false, false, false, 2, 1, 2.0f, 1 },
        // indices 0..5 give six blocks; names that are no "<index>." are skipped
        { "block names", { { "res_blocks.5.conv1.weight", { 1 } }, { "res_blocks.0.norm1.bias", { 1 } },
                           { "res_blocks.x1.conv1.bias", { 1 } }, { "res_blocks.9", { 1 } },
                           { "res_blocks..conv1.bias", { 1 } }, { "res_blocks.99999999999.conv1.bias", { 1 } },
                           { "post_upsample_res_blocks.8.conv1.bias", { 1 } } },
          kPrefix, 128, 1024, 6, false, false, false, 2, 1, 2.0f, 1 },
        { "empty prefix", whole(128, 32, 3, spatial_up(32)), "", 128, 32, 3, true, false, false, 2, 1, 2.0f, 1 },
    };
    for (const Case & c : cases) {
        const TensorStorageMap      map = map_of(c.entries, c.prefix);
        const LatentUpsamplerConfig got = LatentUpsamplerConfig::detect_from_weights(map, c.prefix);
        EXPECT_EQ(got.in_channels, c.in) << c.what;
        EXPECT_EQ(got.mid_channels, c.mid) << c.what;
        EXPECT_EQ(got.num_blocks_per_stage, c.blocks) << c.what;
        EXPECT_EQ(got.dims, 3) << c.what;
        EXPECT_EQ(got.spatial_upsample, c.spatial) << c.what;
        EXPECT_EQ(got.temporal_upsample, c.temporal) << c.what;
        EXPECT_EQ(got.rational_resampler, c.rational) << c.what;
        EXPECT_EQ(got.spatial_num, c.num) << c.what;
        EXPECT_EQ(got.spatial_den, c.den) << c.what;
        // Exact comparison works here because 1.5, 2 and 4 have exact float representations.
        EXPECT_EQ(got.spatial_scale, c.scale) << c.what;
        EXPECT_EQ(got.temporal_up_factor, c.factor) << c.what;
        // a tree of another prefix is not this one's
        EXPECT_FALSE(LatentUpsamplerConfig::detect_from_weights(map, "other").spatial_upsample) << c.what;
    }
}

TEST(LtxLatentUpsamplerConfig, UnbuildableConfigurationsAreRefusedNotAborted) {
    LatentUpsamplerConfig c;
    EXPECT_EQ(LTXVUpsampler::config_refusal(c), "");
    // The default configuration has just passed as spatial x2, so the changed dims is the sole
    // reason for the refusal below.
    c.dims = 2;
    EXPECT_EQ(LTXVUpsampler::config_refusal(c), "unsupported LTX latent upsampler config: dims=2 spatial=1 temporal=0 "
                                                "rational=0 scale=2.000 temporal_factor=1");
    // The braces matter: with parentheses the statement would declare a new variable named c
    // instead of building an upsampler from the configuration.
    EXPECT_THROW(LTXVUpsampler::LatentUpsampler{ c }, BlockLoadError);
    const LatentUpsamplerConfig none = LatentUpsamplerConfig::detect_from_weights({}, kPrefix);
    EXPECT_EQ(LTXVUpsampler::config_refusal(none), "unsupported LTX latent upsampler config: dims=3 spatial=0 "
                                                   "temporal=0 rational=0 scale=2.000 temporal_factor=1");
    try {
        // A try block is used rather than EXPECT_THROW so that the exception's text can be
        // compared: the constructor must give the same sentence as config_refusal.
        LTXVUpsampler::LatentUpsampler up(none);
        ADD_FAILURE() << "built an upsampler that upsamples nothing";
    } catch (const BlockLoadError & e) {
        EXPECT_EQ(std::string(e.what()), LTXVUpsampler::config_refusal(none));
    }
}

TEST(LtxLatentUpsamplerConfig, StructureRefusals) {
    // The configuration is detected from the same catalogue it is then checked against, so a
    // refusal comes from entries that disagree with each other, not from a configuration chosen by
    // hand.
    auto refusal = [](const Entries & entries) {
        const TensorStorageMap map = map_of(entries);
        return LTXVUpsampler::structure_refusal(map, kPrefix,
                                                LatentUpsamplerConfig::detect_from_weights(map, kPrefix));
    };
    EXPECT_EQ(refusal(whole(128, 32, 2, spatial_up(32))), "");
    // a stray block index declares a hundred million blocks: the first
    // absent one is named at once
    Entries stray = whole(128, 32, 2, spatial_up(32));
    stray.push_back({ "res_blocks.99999999.conv1.bias", { 32 } });
    // Blocks 0 and 1 are complete, so the first absent name belongs to block 2. The declared count
    // is the stray index plus one, 99999999 + 1.
    EXPECT_EQ(refusal(stray), "the file holds no 'ltx_latent_upsampler.res_blocks.2.conv1.weight', which its latent "
                              "upsampler of 128 channels (32 working, 100000000 residual blocks a stage) needs");
    // widths that disagree: the first convolution of 64 outputs under a norm of 32
    Entries wide = whole(128, 32, 1, spatial_up(32));
    wide[0]      = { "initial_conv.weight", { 3, 3, 3, 128 * 64 } };
    // 27 * 128 * 64 = 221184 values are held and 27 * 128 * 32 = 110592 are needed. The working
    // width is still 32, so the norm's width prevails over the convolution's.
    EXPECT_EQ(refusal(wide), "'ltx_latent_upsampler.initial_conv.weight' holds 221184 values, where the latent "
                             "upsampler of 128 channels and 32 working channels needs 110592");
    Entries no_post = whole(128, 32, 1, spatial_up(32));
    // norm2.bias is the last name whole() writes for a block, so finding it gone shows that the
    // check goes through the second stage to its end.
    std::erase_if(no_post, [](const auto & e) { return e.first == "post_upsample_res_blocks.0.norm2.bias"; });
    EXPECT_EQ(refusal(no_post), "the file holds no 'ltx_latent_upsampler.post_upsample_res_blocks.0.norm2.bias', "
                                "which its latent upsampler of 128 channels (32 working, 1 residual blocks a stage) "
                                "needs");
    // A bias of 64 is twice the working width of 32, so this is detected as temporal, and that
    // kind needs a three-dimensional kernel: 27 * 32 * 64 = 55296 values. The flat kernel given
    // here has 9 * 32 * 64 = 18432.
    Entries thin = whole(128, 32, 1, { { "upsampler.0.weight", { 3, 3, 32, 64 } }, { "upsampler.0.bias", { 64 } } });
    EXPECT_EQ(refusal(thin), "'ltx_latent_upsampler.upsampler.0.weight' holds 18432 values, where the latent "
                             "upsampler of 128 channels and 32 working channels needs 55296");
}

// The fixture's `vae` member holds the upsampler's runner here; loader, manager, backend and
// temporary directory come from the base.
struct UpsamplerRun : dv_test::FixtureRun<LatentUpsamplerRunner> {
    std::vector<dv_test::RefCase> cases;

    bool build(const std::string & kind, int W, int H, int T) {
        // One run of the script both writes the weights file into the directory and returns the
        // matching input and output, so the two belong to the same weights.
        cases = dv_test::reference_cases("ltx_upsampler_reference.py", "model " + kind + " '" + dir.path + "' 5 " +
                                                                           std::to_string(W) + " " +
                                                                           std::to_string(H) + " " + std::to_string(T));
        path  = dir.path + "/ltx-up-" + kind + ".safetensors";
        // The file is read with an empty prefix while the runner looks under kPrefix, so its names
        // must already carry that prefix.
        if (cases.size() != 1 || !loader.init_from_file(path, "")) {
            return false;
        }
        // The runner takes its configuration from the catalogue, so the file must be read before
        // this line. A runner without a block stops the build before any weights are loaded.
        vae = std::make_unique<LatentUpsamplerRunner>(cpu, loader.tensor_storage_map, kPrefix, manager);
        return vae->has_block() && load_weights();
    }
};

TEST(LtxLatentUpsampler, ThreeKindsAgainstNumpy) {
    struct Case {
        const char *         kind;
        int                  W, H, T;
        std::vector<int64_t> out;
    };
    // Shapes run width, height, frames, channels. Spatial doubles 4x3 to 8x6 and keeps both
    // frames; temporal turns 3 frames into 2 * 3 - 1 = 5; rational takes 4x4 by 3/2 to 6x6.
    for (const Case & c : std::vector<Case>{ { "spatial", 4, 3, 2, { 8, 6, 2, 128 } },
                                             { "temporal", 3, 2, 3, { 3, 2, 5, 128 } },
                                             { "rational", 4, 4, 2, { 6, 6, 2, 128 } } }) {
        UpsamplerRun r;
        ASSERT_TRUE(r.build(c.kind, c.W, c.H, c.T)) << c.kind;
        const dv::Tensor<float> & x = r.cases[0].tensor("x");
        dv::Tensor<float>         y = r.vae->compute(2, x);
        r.vae->runner_end();
        dv::Tensor<float> want = r.cases[0].tensor("y");
        EXPECT_EQ(y.shape(), c.out) << c.kind;
        // Both sides round every convolution input to binary16, and a value
        // near a rounding boundary may fall either way (numpy's float64 and
        // the library's float32 sums differ by that much): the largest
        // difference is held to 2e-3 of the scale, the mean one to 1e-4; a
        // misplaced channel, pixel or frame is off by the scale itself.
        EXPECT_TRUE(block_test::close_to_scale(y, want, 2e-3)) << c.kind;
        // The mean catches a small error spread over the whole output, which the bound on the
        // largest difference would let through. The scale is the largest magnitude in the
        // reference.
        double sum = 0, scale = 0;
        // A wrong shape above does not end the test, so the loop stops at the shorter of the two
        // tensors.
        for (int64_t i = 0; i < want.numel() && i < y.numel(); ++i) {
            sum += std::fabs(double(y[i]) - double(want[i]));
            scale = std::max(scale, std::fabs(double(want[i])));
        }
        EXPECT_LE(sum / double(want.numel()), 1e-4 * scale) << c.kind;
    }
}

TEST(LtxLatentUpsampler, RunnerRefusals) {
    UpsamplerRun r;
    ASSERT_TRUE(r.build("spatial", 2, 2, 1));
    dv_test::LogCapture log;
    // Each of the three inputs breaks one rule: rank 3, a batch of 2, and 64 channels. A refusal
    // is an empty tensor and one logged error, and the runner must still work afterwards, as the
    // valid latent below shows.
    EXPECT_EQ(r.vae->compute(1, dv::Tensor<float>({ 2, 2, 128 })).numel(), 0);
    EXPECT_EQ(r.vae->compute(1, dv::Tensor<float>({ 2, 2, 1, 128, 2 })).numel(), 0);
    EXPECT_EQ(r.vae->compute(1, dv::Tensor<float>({ 2, 2, 1, 64 })).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LTX latent upsampler expects 4D or 5D video latent, got dim=3"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LTX latent upsampler currently supports batch size 1, got batch=2"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LTX latent upsampler expected 128 channels, got 64"), 1u);
    // a five-dimensional latent of batch 1 keeps its rank
    EXPECT_EQ(r.vae->compute(1, dv::Tensor<float>({ 2, 2, 1, 128, 1 })).shape(),
              (std::vector<int64_t>{ 4, 4, 1, 128, 1 }));
    r.vae->runner_end();

    // a file of no upsampler: logged, no block, every compute empty
    const TensorStorageMap none = map_of({ { "initial_conv.weight", { 3, 3, 3, 4 } } });
    // This runner borrows the backend and manager of r; being declared later, it is destroyed
    // first.
    LatentUpsamplerRunner  empty(r.cpu, none, kPrefix, r.manager);
    EXPECT_FALSE(empty.has_block());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "unsupported LTX latent upsampler config: dims=3 spatial=0 temporal=0 "
                                      "rational=0 scale=2.000 temporal_factor=1"),
              1u);
    // The latent has a valid shape, so the empty result can only come from the missing block.
    EXPECT_EQ(empty.compute(1, dv::Tensor<float>({ 2, 2, 1, 128 })).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LTX latent upsampler is not loaded"), 1u);
}

}  // namespace ltx_latent_upscaler_test

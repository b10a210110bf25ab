// The "ltx-2.5" vae stage adapter: its weight check, unheld prefixes, scale
// factor and input refusals on name-and-shape catalogues; a decode of the
// fixture writer's tiny autoencoder handed over as one band of rows equal
// to the adapter's decode (the numbers are checked against numpy over frames
// in halden_vae.py and in the autoencoder's tests); and the segments switch
// ZORV_DV_VAE_SEGMENTS, which is read once per process, so each of its
// values runs in a process of its own (LtxVaeSegments.*, registered with
// the value and the expected answer on a GPU in LTX_SEGMENTS_WANT).

#include "dv_stage_ltx_vae.h"
#include "dv_stage_weights.h"

#include "block_test_util.h"
#include "fake_gpu.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace test_dv_stage_ltx_vae {

using namespace zedudud;

const std::string kPrefix = "first_stage_model";

TensorStorageMap catalogue() {
    return block_test::catalogue_of(dv_fixture::ltx_vae_tensors(dv_fixture::ltx_vae_fixture(), kPrefix));
}

HostTensor ramp(std::vector<int64_t> shape) {
    HostTensor t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        // Values from -1 to 1 in steps of 0.02, in a scattered order: element 1 is 37 / 50 - 1 =
        // -0.26 and element 3 is 111 % 101 = 10, so -0.8. As 37 and 101 share no factor, the
        // pattern repeats only after 101 elements.
        t[i] = float((i * 37) % 101) / 50.0f - 1.0f;
    }
    return t;
}

// Works on an adapter that was not built, since the check needs nothing but names and shapes.
TEST(LtxVaeStage, WeightCheckNamesTheMissingStatistics) {
    const TensorStorageMap full = catalogue();
    TensorStorageMap       no_std, none;
    for (const auto & [name, s] : full) {
        if (name.find("std-of-means") == std::string::npos) {
            no_std[name] = s;
        }
        // This catalogue loses both statistics. Its refusal names the mean, which fixes the order
        // of the check: mean first, then deviation.
        if (name.find("per_channel_statistics") == std::string::npos) {
            none[name] = s;
        }
    }
    LtxVideoAutoencoder ae;
    std::string         error;
    EXPECT_TRUE(ae.check_weights(full, kPrefix, error));
    // Has to come before the refusals, while the string is still untouched, to show that
    // acceptance writes no error.
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(ae.check_weights(no_std, kPrefix, error));
    EXPECT_EQ(error, "the file holds no 'first_stage_model.per_channel_statistics.std-of-means', which the decode "
                     "un-normalizes the latents with");
    EXPECT_FALSE(ae.check_weights(none, kPrefix, error));
    EXPECT_EQ(error, "the file holds no 'first_stage_model.per_channel_statistics.mean-of-means', which the decode "
                     "un-normalizes the latents with");
}

TEST(LtxVaeStage, PrefixesScaleFactorAndSwitches) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        LtxVideoAutoencoder dec;
        EXPECT_EQ(dec.scale_factor(), 8);  // before build
        // The prefix "P" differs from the one the catalogue's names carry, so the names checked
        // below can only come from the argument.
        dec.build(cpu, catalogue(), "P", true, VERSION_LTXAV, std::make_shared<StageWeights>());
        EXPECT_EQ(dec.unheld_prefixes("P"), PrefixSet{ "P.encoder." });
        EXPECT_EQ(dec.scale_factor(), 32);
        // Switched off before it is switched on, so the flag read afterwards shows that the last
        // call took effect and not merely what the default was.
        EXPECT_TRUE(dec.set_conv3d_direct_enabled(false));
        EXPECT_TRUE(dec.set_conv3d_direct_enabled(true));
        EXPECT_TRUE(dec.runner().conv3d_direct_enabled);
        EXPECT_TRUE(dec.streams_rows());
        EXPECT_FALSE(dec.streams_frames());
        // the CPU leaves segments to the runner base
        EXPECT_FALSE(dec.runner().always_segment);
        ParamMap params;
        dec.get_param_tensors(params);
        // A decode-only stage must not register encoder tensors: unheld_prefixes declares them
        // absent, and the two answers have to agree.
        for (const auto & [name, t] : params) {
            EXPECT_EQ(name.find(".encoder."), std::string::npos) << name;
        }
        EXPECT_EQ(params.count("P.per_channel_statistics.std-of-means"), 1u);
    }
    {
        LtxVideoAutoencoder enc;
        // With the decode-only argument false the encoder is held too, so no prefix is left to
        // declare.
        enc.build(cpu, catalogue(), kPrefix, false, VERSION_SD1, std::make_shared<StageWeights>());
        EXPECT_TRUE(enc.unheld_prefixes(kPrefix).empty());
        EXPECT_EQ(enc.scale_factor(), 8);  // a version outside the table's
    }
    // The adapters live in the inner blocks so that they are gone before the backend they were
    // built on is freed.
    dade_backend_free(cpu);
}

TEST(LtxVaeStage, InputsTheGraphCannotTakeAreRefusedFirst) {
    struct Case {
        const char *         name;
        std::vector<int64_t> shape;
        bool                 decode;
        std::string          want;  // empty: accepted
    };
    // Sides come first, then frames for a clip, then channels and the batch. Sides are counted in
    // pixels for an encode, hence the multiples of 32 (48 leaves 16 over), and in latent cells for
    // a decode, where 2 x 2 is accepted.
    const std::vector<Case> cases = {
        { "picture", { 64, 32, 3, 1 }, false, "" },
        { "clip", { 64, 32, 9, 3, 1 }, false, "" },
        { "rank 3", { 64, 32, 3 }, false, "LTX video VAE encode takes a tensor of rank 4 or 5, got rank 3 [64, 32, 3]" },
        { "rank 6", { 1, 1, 1, 128, 1, 1 }, true,
          "LTX video VAE decode takes a tensor of rank 4 or 5, got rank 6 [1, 1, 1, 128, 1, 1]" },
        { "batch of 2", { 64, 32, 3, 2 }, false,
          "LTX video VAE encode takes one picture or clip at a time, got a batch of 2 in [64, 32, 3, 2]" },
        { "side 48", { 48, 32, 3, 1 }, false,
          "LTX video VAE encode needs sides that are positive multiples of 32, got 48x32" },
        { "latent", { 2, 2, 3, 128, 1 }, true, "" },
        { "64 channels", { 2, 2, 3, 64, 1 }, true, "LTX video VAE decode takes 128 latent channels, got 64 in [2, 2, 3, 64, 1]" },
        { "latent batch", { 2, 2, 128, 3 }, true,
          "LTX video VAE decode takes one picture or clip at a time, got a batch of 3 in [2, 2, 128, 3]" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Called on the class, so the refusal depends on the shape and the direction alone, not on
        // a built stage.
        EXPECT_EQ(LtxVideoAutoencoder::input_refusal(HostTensor(c.shape), c.decode), c.want);
    }
    // refused before the runner is touched: logged, empty, no graph
    dade_backend_t      cpu = dv_backend_cpu_init();
    LtxVideoAutoencoder ae;
    // No weights are allocated for this stage, so an input that got past the refusal would run a
    // graph on tensors without data.
    ae.build(cpu, catalogue(), kPrefix, true, VERSION_LTXAV, std::make_shared<StageWeights>());
    {
        dv_test::LogCapture log;
        EXPECT_TRUE(ae.decode(1, HostTensor({ 2, 2, 3, 64, 1 }), parse_tiling("{}", 32)).empty());
        // The callback returns true, so the false answer can only come from the refusal and not
        // from a receiver that stopped the decode.
        EXPECT_FALSE(ae.decode_rows(1, HostTensor({ 2, 2, 3, 64, 1 }), parse_tiling("{}", 32),
                                    [](const HostTensor &, int64_t, int64_t) { return true; }));
        EXPECT_TRUE(ae.encode(1, HostTensor({ 48, 32, 3, 1 }), parse_tiling("{}", 32)).empty());
        // One error for each of the three calls: a refusal is logged once and not repeated by an
        // outer layer.
        EXPECT_EQ(log.at(DV_LOG_ERROR).size(), 3u);
    }
    dade_backend_free(cpu);
}

TEST(LtxVaeStage, DecodeWithoutSpatialTilesHandsOneBand) {
    dade_backend_t                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<StageWeights>       weights = std::make_shared<StageWeights>();
    block_test::TempDir                 dir;
    std::string                         error;
    ASSERT_TRUE(dv_fixture::write_fixture_set("ltx-vae", dir.path, &error)) << error;
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.path + "/ltx-vae.safetensors", ""));
    {
        LtxVideoAutoencoder ae;
        ae.build(cpu, loader.tensor_storage_map, kPrefix, true, VERSION_LTXAV, weights);
        ParamMap params;
        ae.get_param_tensors(params);
        // Allocation comes before loading, which fills the tensors it made.
        ASSERT_TRUE(weights->allocate(params, cpu, error)) << error;
        ASSERT_TRUE(loader.load_tensors(params, {}, false));
        const HostTensor         latent = ramp({ 1, 1, 3, 128, 1 });
        // With tiling off there is one spatial piece, so decode_rows has the whole picture ready
        // at once and hands it over as a single band.
        const dv_tiling_params_t tiling = parse_tiling(R"({"vaeTiling":false})", 32);
        const HostTensor         whole  = ae.decode(2, latent, tiling);
        // A latent cell becomes 32 x 32 pixels, and 3 latent frames become 1 + (3 - 1) * 8 = 17
        // frames, the first one standing alone.
        ASSERT_EQ(whole.shape(), (std::vector<int64_t>{ 32, 32, 17, 3, 1 }));
        int  calls = 0;
        bool ok    = ae.decode_rows(2, latent, tiling, [&](const HostTensor & band, int64_t first, int64_t rows) {
            ++calls;
            EXPECT_EQ(first, 0);
            EXPECT_EQ(rows, 32);
            // A tolerance of 0.0: both roads must give equal values, not merely close ones.
            EXPECT_TRUE(block_test::close_to(band, whole, 0.0));
            return true;
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(calls, 1);
        // in [0, 1]
        float lo = 1.0f, hi = 0.0f;
        for (int64_t i = 0; i < whole.numel(); ++i) {
            lo = std::min(lo, whole[i]);
            hi = std::max(hi, whole[i]);
        }
        EXPECT_GE(lo, 0.0f);
        EXPECT_LE(hi, 1.0f);
    }
    // Gives up the test's hold on the weights while the backend that allocated them still exists;
    // the stage, the other holder, went with the block above.
    weights.reset();
    dade_backend_free(cpu);
}

// Registered once per value of ZORV_DV_VAE_SEGMENTS, each in its own
// process, with LTX_SEGMENTS_WANT the flag a GPU stage must get.
TEST(LtxVaeSegments, SwitchReadOncePerProcess) {
    const char * want = std::getenv("LTX_SEGMENTS_WANT");
    // A plain run of the test binary has no expected answer to compare with, so it skips instead
    // of failing.
    if (want == nullptr) {
        GTEST_SKIP() << "runs in the processes that set LTX_SEGMENTS_WANT";
    }
    dade_backend_t cpu = dv_backend_cpu_init();
    dade_backend_t gpu = dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), 0), nullptr);
    ASSERT_NE(gpu, nullptr);
    // If the fake device counted as a CPU, both stages below would take the same road and the
    // comparison would prove nothing.
    ASSERT_FALSE(dv_backend_is_cpu(gpu));
    {
        LtxVideoAutoencoder on_cpu, on_gpu;
        on_cpu.build(cpu, catalogue(), kPrefix, true, VERSION_LTXAV, std::make_shared<StageWeights>());
        on_gpu.build(gpu, catalogue(), kPrefix, true, VERSION_LTXAV, std::make_shared<StageWeights>());
        // The CPU stage keeps the flag off whichever value the switch has in this process.
        EXPECT_FALSE(on_cpu.runner().always_segment);
        // "1" in LTX_SEGMENTS_WANT expects segments and other text expects none. One process
        // covers one value: the switch keeps its first reading, so changing the environment here
        // would have no effect.
        EXPECT_EQ(on_gpu.runner().always_segment, std::string(want) == "1");
        EXPECT_EQ(ltx_vae_segments_switched_on(), std::string(want) == "1");
    }
    // The stages end with the block above, before either backend is freed.
    dade_backend_free(gpu);
    dade_backend_free(cpu);
}

}  // namespace test_dv_stage_ltx_vae

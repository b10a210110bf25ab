// The "minimax-h3" avae stage adapter through the family row's factory, on
// the fixture writer's full-size "minimax-h3-avae" file (DV_H3_AVAE_DIR,
// written once per test run by a CTest fixture, or written here): the
// shapes of a decode and of an encode and its decode, the encode refusals
// of a decode-only stage, the latent and request refusals with their exact
// texts, the weight check, the unheld encoder prefixes and the fixed
// numbers. The values are held to numpy in the network's own tests.

#include "dv_stage.h"
#include "dv_stage_minimax_h3_audio.h"
#include "dv_stage_weights.h"

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace test_dv_stage_minimax_h3_audio {

using namespace zedudud;

std::string avae_file() {
    const char * dir = std::getenv("DV_H3_AVAE_DIR");
    if (dir != nullptr && *dir != '\0') {
        return std::string(dir) + "/minimax-h3-avae.safetensors";
    }
    return block_test::fixture_set_file("minimax-h3-avae", "minimax-h3-avae.safetensors");
}

const StagedFamily & h3_row() {
    for (const StagedFamily & f : staged_families()) {
        if (std::string(f.name) == "minimax-h3") {
            return f;
        }
    }
    throw std::runtime_error("no minimax-h3 row");
}

// The adapter from the family row, loaded as "load_stage" loads it: the
// weight check, the build, the parameters less the unheld prefixes placed
// and filled.
struct Loaded {
    dade_backend_t                      cpu     = dv_backend_cpu_init();
    std::shared_ptr<StageWeights>       weights = std::make_shared<StageWeights>();
    ModelLoader                         loader;
    std::unique_ptr<IStagedAutoencoder> ae = h3_row().make_audio_decoder(VERSION_MINIMAX_H3);

    explicit Loaded(bool decode_only) {
        std::string error;
        EXPECT_TRUE(loader.init_from_file(avae_file(), ""));
        EXPECT_TRUE(ae->check_weights(loader.tensor_storage_map, "", error)) << error;
        ae->build(cpu, loader.tensor_storage_map, "", decode_only, VERSION_MINIMAX_H3, weights);
        ae->set_flash_attention_enabled(false);
        ParamMap params;
        ae->get_param_tensors(params);
        const PrefixSet unheld = ae->unheld_prefixes("");
        std::erase_if(params, [&](const auto & p) {
            for (const std::string & u : unheld) {
                if (p.first.rfind(u, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(weights->allocate(params, cpu, error)) << error;
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }
    ~Loaded() {
        ae.reset();
        weights.reset();
        dade_backend_free(cpu);
    }
};

HostTensor ramp(std::vector<int64_t> shape, float step) {
    HostTensor t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = 0.5f * std::sin(step * float(i));
    }
    return t;
}

// Latents [1, 2, 32] decode to [800, 2]; 800 k samples a channel encode to
// [k, 2, 32] and those decode to [800 k, 2], each sample within [-1, 1].
TEST(MiniMaxH3AudioStage, DecodeAndEncodeShapes) {
    Loaded                   s(false);
    const dv_tiling_params_t tiling{};
    const HostTensor         one = s.ae->decode(2, ramp({ 1, 2, 32 }, 0.3f), tiling);
    EXPECT_EQ(one.shape(), (std::vector<int64_t>{ 800, 2 }));
    for (int64_t k : { 1, 3 }) {
        SCOPED_TRACE(k);
        const HostTensor z = s.ae->encode_waveform(2, ramp({ 800 * k, 1, 2, 1 }, 0.01f));
        ASSERT_EQ(z.shape(), (std::vector<int64_t>{ k, 2, 32 }));
        const HostTensor w = s.ae->decode(2, z, tiling);
        ASSERT_EQ(w.shape(), (std::vector<int64_t>{ 800 * k, 2 }));
        for (int64_t i = 0; i < w.numel(); ++i) {
            ASSERT_LE(std::fabs(w[i]), 1.0f);
        }
    }
    EXPECT_TRUE(s.ae->unheld_prefixes("").empty());
}

// A decode-only stage holds no encoder: encode_waveform refuses after its
// error line, and the image autoencoder verb's encode always does.
TEST(MiniMaxH3AudioStage, EncodeRefusals) {
    Loaded              s(true);
    dv_test::LogCapture log;
    EXPECT_EQ(s.ae->encode_waveform(2, ramp({ 800, 1, 2, 1 }, 0.01f)).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "the minimax-h3 audio VAE stage was built decode-only, so its encoder does "
                                      "not exist"),
              1u);
    EXPECT_EQ(s.ae->encode(2, ramp({ 64, 64, 3, 1 }, 0.1f), dv_tiling_params_t{}).numel(), 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "the minimax-h3 audio VAE encodes sound through `avae_encode`, not `vae_encode`"),
              1u);
    EXPECT_EQ(s.ae->unheld_prefixes(""), (PrefixSet{ "encoder.", "pre_block.", "mean_proj.", "logs_proj." }));
    EXPECT_EQ(s.ae->sample_rate(), 32000);
    EXPECT_EQ(s.ae->input_sample_rate(), 32000);
    EXPECT_EQ(s.ae->hop_samples(), 800);
    EXPECT_EQ(s.ae->scale_factor(), 800);
}

// The latent shapes, the longest latent (the 640,000 samples an encode
// takes) and "chunkFrames", with the exact texts; the weight check names
// the first of its four tensors a file lacks.
TEST(MiniMaxH3AudioStage, Refusals) {
    std::unique_ptr<IStagedAutoencoder> ae = h3_row().make_audio_decoder(VERSION_MINIMAX_H3);
    const std::string                   shape = "shape must be [nSound, 2, 32]";
    struct Case {
        std::vector<int64_t> extents;
        std::string          message;
    };
    for (const Case & c : std::vector<Case>{
             { { 0, 2, 32 }, shape },
             { { 7, 2, 16 }, shape },
             { { 7, 1, 32 }, shape },
             { { 7, 2, 32, 1 }, shape },
             { { -3, 2, 32 }, shape },
             { { 801, 2, 32 },
               "nSound must be at most 800 latent frames (640000 samples, the longest clip the stage encodes), got "
               "801" },
             { { 1, 2, 32 }, "" },
             { { 800, 2, 32 }, "" } }) {
        EXPECT_EQ(ae->sound_latent_refusal(c.extents), c.message) << ::testing::PrintToString(c.extents);
    }
    for (const auto & [json, accepted] : std::vector<std::pair<std::string, bool>>{
             { "{\"chunkFrames\":4}", false }, { "{\"chunkFrames\":0}", true }, { "{}", true } }) {
        std::string error;
        EXPECT_EQ(ae->read_request(json, error), accepted) << json;
        EXPECT_EQ(error, accepted ? "" : "chunkFrames is Varozi3-Nano's chunked decode; MiniMax-H3's audio VAE "
                                         "decodes a clip in one graph");
    }
    std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::minimax_h3_audio_vae_tensors(false);
    std::string                            error;
    EXPECT_TRUE(ae->check_weights(block_test::catalogue_of(tensors), "", error)) << error;
    std::erase_if(tensors, [](const dv_fixture::FixtureTensor & t) { return t.name == "latents_std"; });
    EXPECT_FALSE(ae->check_weights(block_test::catalogue_of(tensors), "", error));
    EXPECT_EQ(error, "the file holds no 'latents_std'; MiniMax-H3's audio VAE is read by the names it is exported "
                     "with, unprefixed");
}

}  // namespace test_dv_stage_minimax_h3_audio

// The "ltx-2.5" avae stage adapter on name-and-shape catalogues of the
// fixture writer's LTX audio files: the weight check's two refusals, the
// latent shape and request refusals with their exact texts, the sample rate
// and scale factor with and without the bandwidth extension, the unheld
// encoder prefix and the family row's factory. The numbers are checked
// against numpy in the decoder's own tests.

#include "dv_stage.h"
#include "dv_stage_ltx_audio.h"
#include "dv_stage_weights.h"

#include "block_test_util.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"

#include <gtest/gtest.h>

namespace test_dv_stage_ltx_audio {

using namespace zedudud;

// The fixture's tensors, without the one named `leave_out`.
TensorStorageMap catalogue(bool bwe, const std::string & leave_out = "") {
    std::vector<dv_fixture::FixtureTensor> tensors = dv_fixture::ltx_audio_vae_tensors(bwe);
    // The match is on the whole name, so a misspelt leave_out drops nothing and hands back the
    // full set; a refusal case built on it then fails because check_weights accepts.
    std::erase_if(tensors, [&](const dv_fixture::FixtureTensor & t) { return t.name == leave_out; });
    return block_test::catalogue_of(tensors);
}

// One unbuilt adapter and one error string serve four catalogues in turn, so check_weights has to
// judge the catalogue it is given and overwrite the text of an earlier refusal, not append to it.
TEST(LtxAudioStage, WeightRefusals) {
    std::unique_ptr<IStagedAutoencoder> ae = make_ltx_audio_decoder(VERSION_LTXAV);
    std::string                         error;
    EXPECT_TRUE(ae->check_weights(catalogue(true), "", error)) << error;

    const TensorStorageMap no_post = catalogue(false, "vocoder.vocoder.conv_post.weight");
    EXPECT_FALSE(ae->check_weights(no_post, "", error));
    EXPECT_EQ(error, "the file holds no 'vocoder.vocoder.conv_post.weight'; LTX-2.5's audio VAE is read by the names "
                     "it is exported with (audio_vae.*, vocoder.*)");

    TensorStorageMap wide = catalogue(false);
    // Replaces the fixture's entry with 256 statistics. At 8 bins a channel that makes 256 / 8 =
    // 32 channels, where the DiT's 16 channels need 16 * 8 = 128.
    wide["audio_vae.per_channel_statistics.std-of-means"] =
        block_test::storage("audio_vae.per_channel_statistics.std-of-means", DADE_TYPE_F32, { 256 });
    EXPECT_FALSE(ae->check_weights(wide, "", error));
    EXPECT_EQ(error, "the audio VAE decodes [32, n, 8] latents; LTX-2.5's DiT answers [16, n, 8]");

    const TensorStorageMap five = catalogue(false, "vocoder.vocoder.ups.5.weight");
    EXPECT_FALSE(ae->check_weights(five, "", error));
    // Just the fixed phrase is compared, so the details the message carries around it may change.
    EXPECT_NE(error.find("the file cannot be decoded"), std::string::npos) << error;
}

TEST(LtxAudioStage, LatentAndRequestRefusals) {
    std::unique_ptr<IStagedAutoencoder> ae = make_ltx_audio_decoder(VERSION_LTXAV);
    struct Case {
        std::vector<int64_t> shape;
        std::string          message;
    };
    const std::string shape_message = "shape must be [16, nSound, 8]";
    // The limit is inclusive: 90000 frames pass and 90001 do not. One hour is 3600 s, so a second
    // is 90000 / 3600 = 25 latent frames. The third row has the right element count with its axes
    // swapped, which a check on the size alone would let through.
    for (const Case & c : std::vector<Case>{
             { { 16, 0, 8 }, shape_message },
             { { 16, 25, 8, 1 }, shape_message },
             { { 8, 25, 16 }, shape_message },
             { { 16, -1, 8 }, shape_message },
             { { 16, 90001, 8 }, "nSound must be at most 90000 latent frames (one hour of sound), got 90001" },
             { { 16, 25, 8 }, "" },
             { { 16, 90000, 8 }, "" } }) {
        EXPECT_EQ(ae->sound_latent_refusal(c.shape), c.message) << ::testing::PrintToString(c.shape);
    }
    struct Request {
        const char * json;
        bool         accepted;
    };
    // A chunkFrames of 0 counts as not asked for, the same as leaving it out. The error string is
    // fresh for each request, so acceptance must also leave it empty.
    for (const Request & r : { Request{ "{\"chunkFrames\":4}", false }, Request{ "{\"chunkFrames\":0}", true },
                               Request{ "{}", true } }) {
        std::string error;
        EXPECT_EQ(ae->read_request(r.json, error), r.accepted) << r.json;
        EXPECT_EQ(error, r.accepted ? "" : "chunkFrames is Varozi3-Nano's chunked decode; LTX-2.5's audio VAE decodes "
                                           "a clip in one graph");
    }
    EXPECT_EQ(ae->hop_samples(), 0);
}

TEST(LtxAudioStage, RatesAndPrefixesOfABuiltStage) {
    dade_backend_t cpu = dv_backend_cpu_init();
    for (bool bwe : { true, false }) {
        std::unique_ptr<IStagedAutoencoder> ae = make_ltx_audio_decoder(VERSION_LTXAV);
        // No weights are allocated or loaded: the answers below come from the catalogue's names
        // and shapes.
        ae->build(cpu, catalogue(bwe), "", true, VERSION_LTXAV, std::make_shared<StageWeights>());
        EXPECT_EQ(ae->sample_rate(), bwe ? 48000 : 16000);
        // Both pairs keep 25 latent frames a second: 48000 / 1920 and 16000 / 640. Changing a rate
        // without its factor would break the one-hour limit's arithmetic.
        EXPECT_EQ(ae->scale_factor(), bwe ? 1920 : 640);
        EXPECT_EQ(ae->unheld_prefixes(""), (PrefixSet{ "audio_vae.encoder." }));
        ParamMap params;
        ae->get_param_tensors(params);
        EXPECT_EQ(params.count("vocoder.mel_stft.stft_fn.forward_basis"), bwe ? 1u : 0u);
        // This stage only decodes, so encode answers with an empty tensor.
        EXPECT_TRUE(ae->encode(1, HostTensor({ 4, 2 }), dv_tiling_params_t{}).numel() == 0);
    }
    dade_backend_free(cpu);
}

TEST(LtxAudioStage, FamilyRowBuildsTheAdapter) {
    for (const StagedFamily & f : staged_families()) {
        if (std::string(f.name) == "ltx-2.5") {
            // Stops the test here on a missing factory, since the next line calls through the
            // pointer.
            ASSERT_NE(f.make_audio_decoder, nullptr);
            std::unique_ptr<IStagedAutoencoder> ae = f.make_audio_decoder(f.version);
            EXPECT_EQ(ae->sound_latent_refusal({ 16, 3, 8 }), "");
            // Leaves before the failure at the end, which is reached when no row carries the name.
            return;
        }
    }
    ADD_FAILURE() << "no ltx-2.5 row";
}

}  // namespace test_dv_stage_ltx_audio

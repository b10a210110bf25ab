// The engine's latent geometry and first-stage calls: the scale factor that
// follows the loaded autoencoder, the diffusion model's multiple and the
// image channels of every version, sequence lengths and starting latents,
// the frame conversions (round trips for n = 1 .. 500, MiniMax-H3's 17j + 5
// form, idempotent alignment), pixel-space decoding, the out-of-memory
// retry under halving tiles, the Instruct-Pix2Pix encode, circular padding
// and the LTX normalisation refusal. A recording autoencoder stands in for
// the real ones; expected tables are written out from the rules.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "graph_test_util.h"

#include "core/tensor_ops.h"
#include "model/vae/audio_vae.h"
#include "model/vae/fake_vae.h"
#include "pipeline/diffusion_engine.h"

#include "dade-backend.h"
#include "dade-cpu.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_engine_latents {

using dv::Tensor;
using dv_test::LogCapture;

// Encodes by copying, scales by 2 into the diffusion space, and fails every
// decode with the status it is given, recording the tiling of each attempt.
class RecordingVAE : public VAE {
  public:
    // The using-declarations that follow keep the base class's encode and decode overloads
    // visible; the overrides declared in this class would otherwise hide them by name.
    RecordingVAE(ModelVersion v, dade_backend * backend) : VAE(v, backend, "first_stage_model", nullptr) {}
    using VAE::decode;
    using VAE::encode;

    std::string       get_desc() override { return "recording_vae"; }
    Tensor<float>     _compute(int, const Tensor<float> & t, bool) override { return t; }
    int               get_encoder_output_channels(int c) override { return c; }
    Tensor<float>     vae_output_to_latents(const Tensor<float> & t, std::shared_ptr<RNG>) override { return t; }
    Tensor<float>     diffusion_to_vae_latents(const Tensor<float> & t) override { return t; }
    // Doubling marks a latent that went through this conversion, so a test can tell a scaled
    // encode from a raw one by its values alone.
    Tensor<float>     vae_to_diffusion_latents(const Tensor<float> & t) override {
        Tensor<float> out = t;
        out *= 2.0f;
        return out;
    }
    void get_param_tensors(std::map<std::string, dade_tensor *> &) override {}
    // Temporal tiling is offered for decoding only, and only once a test sets the flag; with the
    // default false the retries can be spatial only.
    bool supports_temporal_tiling(VAETemporalDirection d) override {
        return temporal && d == VAETemporalDirection::DECODE;
    }

    // Replaces the whole encode, so neither tiling nor a graph is involved: the pixels come back
    // unchanged and the two circular flags of the latest call are kept.
    Tensor<float> encode(int, const Tensor<float> & pixels, dv_tiling_params_t, bool cx, bool cy) override {
        seen_circular = { cx, cy };
        return pixels;
    }
    // Stores a copy of the tiling parameters per attempt, then reports failure twice over: through
    // the inherited status and through an empty tensor. The engine's choice between retrying and
    // giving up follows the status, as the tests with -2 and -1 show.
    Tensor<float> decode(int, const Tensor<float> &, dv_tiling_params_t params, bool, bool, bool, bool) override {
        attempts.push_back(params);
        status = fail_status;
        return {};
    }

    bool                            temporal    = false;
    // -2 is the status the engine answers with another, smaller attempt; a test sets -1 to get a
    // failure that ends after one.
    int32_t                         fail_status = -2;
    std::vector<dv_tiling_params_t> attempts;
    std::pair<bool, bool>           seen_circular{ false, false };
};

// Only the version is set and init is not called, so a test must attach each runner that the
// method under test uses.
std::unique_ptr<ZeziriZereduvivDADE> engine(ModelVersion v) {
    auto e     = std::make_unique<ZeziriZereduvivDADE>();
    e->version = v;
    return e;
}

// The sets hold raw version numbers, so renumbering the versions means rewriting them. The loop
// includes VERSION_COUNT itself, which checks what the fallbacks give for a number past the last
// version.
TEST(EngineGeometry, FactorsAndChannelsOfEveryVersion) {
    const std::set<int> f1  = { 20, 35, 41, 48, 53, 54 };
    const std::set<int> f16 = { 23, 28, 29, 31, 32, 34, 39, 40, 44, 45, 47, 49, 55, 56, 58, 59 };
    const std::set<int> d2  = { 21, 22, 23, 24, 25, 28, 34, 51, 52 };
    const std::set<int> d16 = { 53, 54 };
    const std::set<int> d1  = { 15, 16, 17, 18, 19, 20, 26, 27, 29, 30, 31, 32, 33, 35, 36, 37, 38, 39, 40,
                                41, 42, 43, 44, 45, 46, 47, 49, 55, 56 };
    graph_test::CpuBackend cpu;
    for (int v = 0; v <= VERSION_COUNT; ++v) {
        SCOPED_TRACE(v);
        auto e                = engine((ModelVersion) v);
        // the autoencoder's version decides the scale factor
        e->first_stage_model  = std::make_shared<FakeVAE>((ModelVersion) v, cpu.backend, nullptr);
        // The first matching case wins and 8 is the fallback. For v = 28 the set f16 gives 16; for
        // v = 33 neither set matches and the factor is 32.
        const int expect_f    = v == VERSION_PID ? 1 : f1.count(v) ? 1 : f16.count(v) ? 16 : v == 33 ? 32 : 8;
        EXPECT_EQ(e->get_vae_scale_factor(), expect_f);
        // This multiple is separate from the scale factor: v = 48 has scale factor 1 but multiple
        // 32, while v = 33 has scale factor 32 but multiple 1.
        const int expect_d = d2.count(v) ? 2 : d16.count(v) ? 16 : v == 48 ? 32 : d1.count(v) ? 1 : 8;
        EXPECT_EQ(e->get_diffusion_model_down_factor(), expect_d);
        EXPECT_EQ(e->get_image_channels(), (v == 27 || v == 28 || v == 52) ? 4 : 3);
    }
    // a Flux model paired with a Flux.2 autoencoder takes its factor 16
    auto flux               = engine(VERSION_FLUX);
    // The engine's version stays VERSION_FLUX; only the attached autoencoder differs, so a factor
    // taken from the engine's version would show up here.
    flux->first_stage_model = std::make_shared<FakeVAE>(VERSION_FLUX2, cpu.backend, nullptr);
    EXPECT_EQ(flux->get_vae_scale_factor(), 16);
}

TEST(EngineGeometry, SequenceLengthsAndStartingLatents) {
    graph_test::CpuBackend cpu;
    auto                   sd = engine(VERSION_SD1);
    sd->first_stage_model     = std::make_shared<FakeVAE>(VERSION_SD1, cpu.backend, nullptr);
    // The length is the product of the latent sides: 512 / 8 = 64 and 768 / 8 = 96, and 64 * 96 =
    // 6144. The diffusion model's own multiple does not enter.
    EXPECT_EQ(sd->get_image_seq_len(512, 768), 6144);
    // With the last argument false the frame count 5 is ignored and the shape has no frame axis.
    EXPECT_EQ(sd->generate_init_latent(512, 768, 5, false).shape(), (std::vector<int64_t>{ 64, 96, 4, 1 }));

    // No autoencoder is attached here, and the factor is still 1, so latent sides equal pixel
    // sides: 512 * 512 = 262144, with 3 channels.
    auto pid = engine(VERSION_PID);
    EXPECT_EQ(pid->get_vae_scale_factor(), 1);
    EXPECT_EQ(pid->get_image_seq_len(512, 512), 262144);
    EXPECT_EQ(pid->generate_init_latent(512, 512, 1, false).shape(), (std::vector<int64_t>{ 512, 512, 3, 1 }));

    auto wan              = engine(VERSION_WAN2);
    wan->first_stage_model = std::make_shared<FakeVAE>(VERSION_WAN2, cpu.backend, nullptr);
    const Tensor<float> v = wan->generate_init_latent(832, 480, 81, true);
    // 832 / 8 = 104, 480 / 8 = 60 and (81 - 1) / 4 + 1 = 21 latent frames, then 16 channels and a
    // batch of 1. The frame axis sits before the channels.
    EXPECT_EQ(v.shape(), (std::vector<int64_t>{ 104, 60, 21, 16, 1 }));
    // The tensor has over two million elements, so a stride of 997 samples about 2100 of them
    // across its whole length.
    for (int64_t i = 0; i < v.numel(); i += 997) {
        EXPECT_EQ(v[i], 0.0f);
    }
    EXPECT_EQ(wan->generate_init_latent(832, 480, 81, false).shape(), (std::vector<int64_t>{ 104, 60, 16, 1 }));
    // the 64-bit product saturates instead of wrapping
    EXPECT_EQ(pid->get_image_seq_len(65536, 65536), 2147483647);
}

TEST(EngineGeometry, FrameConversions) {
    const std::set<int> four  = { 21, 22, 23, 24, 25, 29 };
    for (int v = 0; v <= VERSION_COUNT; ++v) {
        SCOPED_TRACE(v);
        auto e = engine((ModelVersion) v);
        for (int n = 1; n <= 500; ++n) {
            const int a = e->align_video_frames(n);
            // Aligning an aligned count must change nothing, otherwise a count passed through
            // twice would drift.
            EXPECT_EQ(e->align_video_frames(a), a) << n;
            const int round_trip = e->latent_frames_to_video_frames(e->video_frames_to_latent_frames(n));
            if (four.count(v)) {
                // Rounds down to the form 4k + 1: for n = 80, 79 / 4 = 19 and 4 * 19 + 1 = 77. The
                // round trip through latent frames must lose exactly the same frames.
                EXPECT_EQ(a, 4 * ((n - 1) / 4) + 1) << n;
                EXPECT_EQ(round_trip, a) << n;
            } else if (v == VERSION_LTXAV) {
                EXPECT_EQ(a, 8 * ((n - 1) / 8) + 1) << n;
                EXPECT_EQ(round_trip, a) << n;
            } else if (v == VERSION_MINIMAX_H3) {
                // This family rounds up instead, to the next count that leaves 5 after division by
                // 17, and never below 5: 22 stays 22, 23 becomes 39.
                int k = std::max(n, 5);
                while (k % 17 != 5) {
                    ++k;
                }
                EXPECT_EQ(a, k) << n;
                // The round trip starts from the aligned count a, not from n as in the other
                // branches.
                EXPECT_EQ(e->latent_frames_to_video_frames(e->video_frames_to_latent_frames(a)), a) << n;
            } else {
                EXPECT_EQ(a, n);
                EXPECT_EQ(round_trip, n);
            }
        }
        // Zero and negative latent counts come back unchanged for each version, without the
        // formula's offset being applied.
        EXPECT_EQ(e->latent_frames_to_video_frames(0), 0);
        EXPECT_EQ(e->latent_frames_to_video_frames(-2), -2);
    }
    auto wan = engine(VERSION_WAN2);
    EXPECT_EQ(wan->video_frames_to_latent_frames(81), 21);
    EXPECT_EQ(wan->video_frames_to_latent_frames(80), 20);
    EXPECT_EQ(wan->align_video_frames(80), 77);
    // Integer division rounds toward zero, which accounts for both edges: (0 - 1) / 4 + 1 = 1
    // latent frame gives 1, while (-3 - 1) / 4 + 1 = 0 latent frames gives 0.
    EXPECT_EQ(wan->align_video_frames(0), 1);
    EXPECT_EQ(wan->align_video_frames(-3), 0);
    auto ltx = engine(VERSION_LTXAV);
    EXPECT_EQ(ltx->video_frames_to_latent_frames(121), 16);
    EXPECT_EQ(ltx->latent_frames_to_video_frames(16), 121);
    EXPECT_EQ(ltx->align_video_frames(120), 113);
    auto h3 = engine(VERSION_MINIMAX_H3);
    // An aligned count 17j + 5 corresponds to 5j + 2 latent frames: 5 gives 2 and 22 gives 7. The
    // reverse is not one to one, since 1 and 2 latent frames both give 5.
    EXPECT_EQ(h3->video_frames_to_latent_frames(5), 2);
    EXPECT_EQ(h3->video_frames_to_latent_frames(22), 7);
    EXPECT_EQ(h3->align_video_frames(22), 22);
    EXPECT_EQ(h3->align_video_frames(23), 39);
    EXPECT_EQ(h3->align_video_frames(1), 5);
    EXPECT_EQ(h3->latent_frames_to_video_frames(1), 5);
    EXPECT_EQ(h3->latent_frames_to_video_frames(2), 5);
    EXPECT_EQ(h3->latent_frames_to_video_frames(7), 22);
}

TEST(EngineFirstStage, PixelSpaceDecodeNeedsNoAutoencoder) {
    for (ModelVersion v : { VERSION_PID, VERSION_MINIT2I, VERSION_RIRI_3B }) {
        auto                e   = engine(v);
        // Values map by (x + 1) / 2 and are clamped to 0 .. 1: 0 becomes 0.5, and 3 would become 2
        // but ends at 1.
        const Tensor<float> out = e->decode_first_stage(Tensor<float>({ 4, 1, 1, 1 }, { -1, 0, 1, 3 }), true);
        EXPECT_EQ(out.values(), (std::vector<float>{ 0, 0.5f, 1, 1 })) << v;
    }
}

TEST(EngineFirstStage, OutOfMemoryDecodesRetryWithHalvingTiles) {
    // Declared first so that it is destroyed last, after the engine and the autoencoder built on
    // its backend.
    graph_test::CpuBackend cpu;
    auto                   e   = engine(VERSION_SD1);
    auto                   vae = std::make_shared<RecordingVAE>(VERSION_SD1, cpu.backend);
    e->first_stage_model       = vae;
    LogCapture log;
    EXPECT_TRUE(e->decode_first_stage(Tensor<float>({ 128, 128, 4, 1 }), false).empty());
    std::vector<int> tiles;
    for (const dv_tiling_params_t & t : vae->attempts) {
        // Tile sizes are in image pixels, so dividing by 8 gives latent units. The first attempt
        // is untiled and is listed as the full latent width, 128.
        tiles.push_back(t.enabled ? t.tile_size_x / 8 : 128);
    }
    EXPECT_EQ(tiles, (std::vector<int>{ 128, 64, 32, 16, 8, 4 }));
    std::vector<std::string> expect;
    // Each retry logs two warnings, the size before the retry itself. The first pair goes from
    // 1024x1024 to 512x512 pixels; the last ends at 32x32, after which the engine gives up.
    for (int from : { 128, 64, 32, 16, 8 }) {
        expect.push_back("Reducing VAE decode tiles from " + std::to_string(from * 8) + "x" + std::to_string(from * 8) +
                         " to " + std::to_string(from * 4) + "x" + std::to_string(from * 4) + " image pixels");
        expect.push_back("VAE decode ran out of memory; retrying with spatial tiling");
    }
    EXPECT_EQ(log.at(DV_LOG_WARN), expect);
    // the request's own tiling is never changed by a retry
    EXPECT_FALSE(e->vae_tiling_params.enabled);

    // any other failure is not retried
    vae->attempts.clear();
    vae->fail_status = -1;
    // A 16x16 latent is 128 pixels wide and still has room to halve, so the single attempt is due
    // to the status and not to the tile limit.
    EXPECT_TRUE(e->decode_first_stage(Tensor<float>({ 16, 16, 4, 1 }), false).empty());
    EXPECT_EQ(vae->attempts.size(), 1u);
}

TEST(EngineFirstStage, VideoDecodesTryTemporalTilingFirst) {
    graph_test::CpuBackend cpu;
    auto                   e   = engine(VERSION_WAN2);
    auto                   vae = std::make_shared<RecordingVAE>(VERSION_WAN2, cpu.backend);
    vae->temporal              = true;
    e->first_stage_model       = vae;
    {
        LogCapture log;
        EXPECT_TRUE(e->decode_first_stage(Tensor<float>({ 16, 16, 3, 4, 1 }), true).empty());
        // The order is untiled, temporal only, then temporal with 64 and 32 pixel tiles. The
        // temporal step changes no tile size, so it logs one warning and the two spatial steps log
        // two each.
        ASSERT_EQ(vae->attempts.size(), 4u);
        EXPECT_FALSE(vae->attempts[0].temporal);
        EXPECT_TRUE(vae->attempts[1].temporal);
        EXPECT_FALSE(vae->attempts[1].enabled);
        EXPECT_EQ(vae->attempts[2].tile_size_x, 64);
        EXPECT_EQ(vae->attempts[3].tile_size_x, 32);
        EXPECT_EQ(log.at(DV_LOG_WARN), (std::vector<std::string>{
                                           "VAE decode ran out of memory; retrying with temporal tiling",
                                           "Reducing VAE decode tiles from 128x128 to 64x64 image pixels",
                                           "VAE decode ran out of memory; retrying with spatial+temporal tiling",
                                           "Reducing VAE decode tiles from 64x64 to 32x32 image pixels",
                                           "VAE decode ran out of memory; retrying with spatial+temporal tiling" }));
    }
    // one latent frame, or an image latent, never turns temporal tiling on
    for (const Tensor<float> & z : { Tensor<float>({ 16, 16, 1, 4, 1 }), Tensor<float>({ 16, 16, 4, 1 }) }) {
        // The autoencoder is shared by both inputs and the earlier block, so its list must be
        // emptied. Three attempts remain: untiled, 64 and 32.
        vae->attempts.clear();
        EXPECT_TRUE(e->decode_first_stage(z, true).empty());
        ASSERT_EQ(vae->attempts.size(), 3u);
        for (const dv_tiling_params_t & t : vae->attempts) {
            EXPECT_FALSE(t.temporal);
        }
    }
}

TEST(EngineFirstStage, EncodeScalesExceptInstructPix2Pix) {
    graph_test::CpuBackend cpu;
    const Tensor<float>    x({ 2, 1, 1, 1 }, { 0.25f, 0.5f });
    for (ModelVersion v : { VERSION_SD1, VERSION_SD1_PIX2PIX, VERSION_SDXL_PIX2PIX }) {
        auto e               = engine(v);
        e->first_stage_model = std::make_shared<RecordingVAE>(v, cpu.backend);
        // Only the SD 1.x variant skips the scaling; the SDXL variant is expected to scale like a
        // plain model. The inputs are exact in binary, so comparing floats for equality holds.
        const float scale    = v == VERSION_SD1_PIX2PIX ? 1.0f : 2.0f;
        EXPECT_EQ(e->encode_first_stage(x).values(), (std::vector<float>{ 0.25f * scale, 0.5f * scale })) << v;
        EXPECT_EQ(e->encode_to_vae_latents(x).values(), x.values());
    }
}

// Supplies the overrides needed to create a runner; the test reads just the circular flags
// inherited from the base.
class FlagRunner : public DiffusionModelRunner {
  public:
    explicit FlagRunner(dade_backend * b) : DiffusionModelRunner(b, "model.diffusion_model", nullptr) {}
    std::string   get_desc() override { return "flags"; }
    Tensor<float> compute(int, const DiffusionParams &) override { return {}; }
    void          get_param_tensors(std::map<std::string, dade_tensor *> &, const std::string &) override {}
};

TEST(EngineFirstStage, CircularAxesReachTheRunners) {
    graph_test::CpuBackend cpu;
    auto                   e   = engine(VERSION_SD1);
    auto                   vae = std::make_shared<RecordingVAE>(VERSION_SD1, cpu.backend);
    e->first_stage_model       = vae;
    e->diffusion_model            = std::make_shared<FlagRunner>(cpu.backend);
    e->high_noise_diffusion_model = std::make_shared<FlagRunner>(cpu.backend);
    {
        LogCapture log;
        e->apply_circular_axes(true, false);
        EXPECT_EQ(log.at(DV_LOG_INFO),
                  std::vector<std::string>{ "Using circular padding for convolutions (x=true, y=false)" });
    }
    EXPECT_TRUE(e->circular_x);
    EXPECT_FALSE(e->circular_y);
    for (auto * r : { e->diffusion_model.get(), e->high_noise_diffusion_model.get() }) {
        EXPECT_TRUE(r->circular_x_enabled);
        EXPECT_FALSE(r->circular_y_enabled);
    }
    // The autoencoder receives the axes as arguments of each encode, so an encode has to run
    // before the recorded pair can be checked.
    e->encode_first_stage(Tensor<float>({ 1, 1, 1, 1 }));
    EXPECT_EQ(vae->seen_circular, std::make_pair(true, false));
    LogCapture log;
    // Switching both axes off logs nothing but must still clear the flags on both runners, or the
    // earlier x setting would remain.
    e->apply_circular_axes(false, false);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(e->diffusion_model->circular_x_enabled);
    EXPECT_FALSE(e->high_noise_diffusion_model->circular_x_enabled);
}

TEST(EngineFirstStage, LtxNormalisationNeedsTheLtxAutoencoder) {
    auto       e = engine(VERSION_LTXAV);
    LogCapture log;
    // The engine has no autoencoder at all here; each direction returns an empty tensor and logs
    // its own error instead of using a null pointer.
    EXPECT_TRUE(e->normalize_ltx_video_latents(Tensor<float>({ 2, 2, 2, 4, 1 })).empty());
    EXPECT_TRUE(e->un_normalize_ltx_video_latents(Tensor<float>({ 2, 2, 2, 4, 1 })).empty());
    EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ "LTX latent normalization requires LTX video VAE",
                                                               "LTX latent un-normalization requires LTX video VAE" }));
}

// Decodes to its latent plus one and records the thread count it was given.
class RecordingAudioVAE : public AudioVAERunner {
  public:
    explicit RecordingAudioVAE(dade_backend * cpu) : AudioVAERunner(cpu, nullptr) {}

    std::string get_desc() override { return "recording audio vae"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> &) override {}
    // Adding one makes decoded output differ from the latent, so a latent passed straight through
    // would be noticed.
    Tensor<float> decode(int n_threads, const Tensor<float> & latent) override {
        threads.push_back(n_threads);
        Tensor<float> out = latent;
        for (int64_t i = 0; i < out.numel(); ++i) {
            out.data()[i] += 1.0f;
        }
        return out;
    }

    std::vector<int> threads;
};

TEST(EngineFirstStage, AudioLatentsDecodeThroughAnyAudioAutoencoder) {
    auto                e = engine(VERSION_LTXAV);
    const Tensor<float> latent({ 3, 2 }, std::vector<float>{ 1, 2, 3, 4, 5, 6 });
    // Without an audio autoencoder the result is empty. Further down an empty latent also gives an
    // empty result, and the unchanged thread list shows that the decoder was not called for it.
    EXPECT_TRUE(e->decode_ltx_audio_latent(latent).empty());
    dade_backend * cpu = dade_backend_cpu_init();
    auto           audio = std::make_shared<RecordingAudioVAE>(cpu);
    e->audio_vae = audio;
    e->n_threads = 3;
    EXPECT_TRUE(e->decode_ltx_audio_latent(Tensor<float>()).empty());
    EXPECT_TRUE(audio->threads.empty());
    const Tensor<float> wave = e->decode_ltx_audio_latent(latent);
    ASSERT_EQ(wave.numel(), 6);
    EXPECT_EQ(wave.data()[0], 2.0f);
    EXPECT_EQ(wave.data()[5], 7.0f);
    // The engine's n_threads reaches the decoder, and one entry proves that just one of the calls
    // so far got that far.
    EXPECT_EQ(audio->threads, std::vector<int>{ 3 });
    // the family does not matter
    e->version = VERSION_MINIMAX_H3;
    EXPECT_EQ(e->decode_ltx_audio_latent(latent).numel(), 6);
    // The engine and the local pointer share the runner, so both must let go before the backend it
    // was built on is freed.
    e.reset();
    audio.reset();
    dade_backend_free(cpu);
}

} // namespace test_engine_latents

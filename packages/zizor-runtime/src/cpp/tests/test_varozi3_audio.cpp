// The Varozi3-Nano audio decoder on the fixture writer's decoders of channel
// base 8 and 4 (the numbers themselves are held to the numpy decoder over
// frames, halden_varozi3_audio.py): the block table the channel base
// settles, a chunked decode equal to the whole one (the receptive field
// stays inside the 12 frames of context), the windows each chunk length
// decodes, the clamp under weights scaled by 100, every refusal of the
// runner and the adapter in one table, and a chunk that answers the wrong
// count failing the whole decode.

#include "dv_stage_varozi3_audio.h"
#include "dv_stage_weights.h"
#include "varozi3/audio_decoder.h"

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"

#include "core/dade_extend_backend.h"
#include "model_loader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace test_varozi3_audio {

using namespace Varozi3;
using zedudud::HostTensor;

// A runner that records the windows it decodes and can answer a chosen
// window with one sample too few.
class RecordingRunner : public AudioDecoderRunner {
  public:
    using AudioDecoderRunner::AudioDecoderRunner;
    std::vector<int64_t> windows;
    int64_t              short_at = -1;

  protected:
    dv::Tensor<float> decode_window(int n_threads, const dv::Tensor<float> & window) override {
        windows.push_back(window.shape(0));
        dv::Tensor<float> out = AudioDecoderRunner::decode_window(n_threads, window);
        if ((int64_t) windows.size() - 1 == short_at) {
            return dv::Tensor<float>({ out.numel() - 1 }, std::vector<float>((size_t) out.numel() - 1, 0.0f));
        }
        return out;
    }
};

// The fixture writer's audio decoder of this channel base (8: the set
// "varozi3-avae"), loaded as a stage loads it (prefix "avae"), its
// convolution weights times `scale`.
struct Built {
    dade_backend_t                         cpu = dv_backend_cpu_init();
    block_test::TempDir                    dir;
    std::shared_ptr<zedudud::StageWeights> weights = std::make_shared<zedudud::StageWeights>();
    std::unique_ptr<RecordingRunner>       runner;
    bool                                   ok = false;

    explicit Built(float scale = 1.0f, int64_t base = 8) {
        std::string       error;
        const std::string path = dir.path + "/varozi3-avae.safetensors";
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::varozi3_audio_tensors(base, ""), 151, &error))
            << error;
        ModelLoader loader;
        if (!loader.init_from_file(path, "avae.")) {
            return;
        }
        runner = std::make_unique<RecordingRunner>(cpu, loader.tensor_storage_map, "avae", weights);
        std::map<std::string, dade_tensor *> params;
        runner->get_param_tensors(params);
        ok = params.size() == 5 * (4 + 3 * 8) + 5 && weights->allocate(params, cpu, error) &&
             loader.load_tensors(params, {}, false);
        EXPECT_TRUE(error.empty()) << error;
        for (auto & kv : params) {
            if (scale != 1.0f && kv.first.find("weight") != std::string::npos) {
                std::vector<float> v((size_t) dade_nelements(kv.second));
                dade_backend_tensor_get(kv.second, v.data(), 0, v.size() * 4);
                for (float & x : v) {
                    x *= scale;
                }
                dade_backend_tensor_set(kv.second, v.data(), 0, v.size() * 4);
            }
        }
    }
    ~Built() {
        runner.reset();
        weights.reset();
        dade_backend_free(cpu);
    }
};

HostTensor latents(int64_t T, float amplitude = 1.0f) {
    HostTensor t({ T, kSoundDim });
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = amplitude * (float((i * 37) % 101) / 50.0f - 1.0f);
    }
    return t;
}

double max_diff(const HostTensor & a, const HostTensor & b) {
    double m = 0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        m = std::max(m, (double) std::fabs(a[i] - b[i]));
    }
    return m;
}

TEST(Varozi3AudioDecoder, BlocksFollowTheChannelBase) {
    const std::vector<AudioBlockSpec> full = audio_blocks();
    const AudioBlockSpec want[5] = { { 5120, 2560, 8 }, { 2560, 1280, 6 }, { 1280, 640, 5 }, { 640, 320, 4 },
                                     { 320, 320, 2 } };
    ASSERT_EQ(full.size(), 5u);
    int64_t hop = 1;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(full[i].in_channels, want[i].in_channels) << i;
        EXPECT_EQ(full[i].out_channels, want[i].out_channels) << i;
        EXPECT_EQ(full[i].stride, want[i].stride) << i;
        hop *= full[i].stride;
    }
    EXPECT_EQ(hop, kAudioHop);
    // kernel, padding and output padding of the table's strides
    const int32_t geometry[5][3] = { { 16, 4, 0 }, { 12, 3, 0 }, { 10, 3, 1 }, { 8, 2, 0 }, { 4, 1, 0 } };
    for (int i = 0; i < 5; ++i) {
        const ConvTranspose1d c(1, 1, want[i].stride);
        EXPECT_EQ(c.kernel, geometry[i][0]) << i;
        EXPECT_EQ(c.padding, geometry[i][1]) << i;
        EXPECT_EQ(c.output_padding, geometry[i][2]) << i;
    }
    EXPECT_EQ(audio_blocks({ 8 }).front().in_channels, 128);
    EXPECT_EQ(audio_blocks({ 8 }).back().out_channels, 8);

    struct Case {
        const char *         name;
        std::vector<int64_t> ne;  // of decoder.conv1.weight; empty: absent
        int64_t              base;
    };
    const Case cases[] = {
        { "base 8", { 7, 64, 128 }, 8 },
        { "the published base", { 7, 64, 5120 }, 320 },
        { "absent", {}, 320 },
        { "not a multiple of 16", { 7, 64, 120 }, 320 },
        { "beyond reason", { 7, 64, int64_t(1) << 40 }, 320 },
    };
    for (const Case & c : cases) {
        TensorStorageMap stored;
        if (!c.ne.empty()) {
            TensorStorage ts;
            ts.name   = "avae.decoder.conv1.weight";
            ts.n_dims = 3;
            for (int i = 0; i < 3; ++i) {
                ts.ne[i] = c.ne[(size_t) i];
            }
            stored[ts.name] = ts;
        }
        EXPECT_EQ(audio_dims_from(stored, "avae").channel_base, c.base) << c.name;
    }
}

TEST(Varozi3AudioDecoder, ChunksEqualTheWholeDecode) {
    // base 4: the receptive field does not depend on the widths, and the
    // thirty windows of one frame cost a quarter of base 8's
    Built b(1.0f, 4);
    ASSERT_TRUE(b.ok);
    const int64_t    T     = 30;
    const HostTensor x     = latents(T);
    const HostTensor whole = b.runner->decode(2, x, 0);
    ASSERT_EQ(whole.shape(), (std::vector<int64_t>{ T * 1920, 2 }));
    ASSERT_EQ(b.runner->windows, std::vector<int64_t>{ T });
    double peak = 0;
    for (int64_t i = 0; i < whole.numel(); ++i) {
        peak = std::max(peak, (double) std::fabs(whole[i]));
    }
    EXPECT_GT(peak, 1e-3);  // a decode of zeros would pass every comparison

    struct Case {
        const char *         name;
        int64_t              chunk;
        size_t               windows;
        std::vector<int64_t> first;  // the first windows' frame counts
    };
    const Case cases[] = {
        { "seven, the last chunk shorter", 7, 5, { 19, 26, 28 } },
        { "the clip's length", T, 1, { T } },
        { "zero: whole", 0, 1, { T } },
        { "above T: whole", T + 1, 1, { T } },
        { "far above T: whole", int64_t(1) << 40, 1, { T } },
        { "one frame a chunk", 1, 30, { 13, 14, 15 } },  // last: its windows are checked below
    };
    for (const Case & c : cases) {
        b.runner->windows.clear();
        const HostTensor got = b.runner->decode(2, x, c.chunk);
        ASSERT_EQ(got.shape(), whole.shape()) << c.name;
        EXPECT_LE(max_diff(got, whole), 1e-5) << c.name;
        ASSERT_EQ(b.runner->windows.size(), c.windows) << c.name;
        for (size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_EQ(b.runner->windows[i], c.first[i]) << c.name << " window " << i;
        }
    }
    // the middle chunks of one frame decode 25 frames
    EXPECT_EQ(b.runner->windows[15], 25);
}

TEST(Varozi3AudioDecoder, SamplesStayInsideTheClamp) {
    Built b(100.0f);
    ASSERT_TRUE(b.ok);
    const HostTensor out = b.runner->decode(2, latents(4, 3.0f), 0);
    ASSERT_EQ(out.numel(), 4 * 1920 * 2);
    int64_t at_limit = 0;
    for (int64_t i = 0; i < out.numel(); ++i) {
        ASSERT_TRUE(out[i] >= -1.0f && out[i] <= 1.0f) << i << ": " << out[i];
        at_limit += std::fabs(out[i]) == 1.0f;
    }
    EXPECT_GT(at_limit, 0);  // the scaled weights reach the clamp
}

TEST(Varozi3AudioDecoder, RefusalsNameTheirReason) {
    Built b;
    ASSERT_TRUE(b.ok);
    std::unique_ptr<zedudud::IStagedAutoencoder> ae = zedudud::make_varozi3_audio_decoder(VERSION_VAROZI3_NANO);
    struct Case {
        const char *          name;
        std::function<bool()> refused;  // true when the call answered its refusal
        std::string           logged;   // the error line it logs, if any
    };
    std::string error;
    const Case  cases[] = {
        { "latents [T, 64, 1]", [&] { return b.runner->decode(1, HostTensor({ 4, 64, 1 }), 0).empty(); },
          "Varozi3 audio decoder: expects [T, 64] latents" },
        { "latents [64, T]", [&] { return b.runner->decode(1, HostTensor({ 64, 4 }), 0).empty(); },
          "Varozi3 audio decoder: expects [T, 64] latents" },
        { "latents [0, 64]", [&] { return b.runner->decode(1, HostTensor({ 0, 64 }), 0).empty(); },
          "Varozi3 audio decoder: expects [T, 64] latents" },
        { "above one hour", [&] { return b.runner->decode(1, HostTensor({ kMaxSoundFrames + 1, 64 }), 0).empty(); },
          "Varozi3 audio decoder: 90001 latent frames are more than 90000 (one hour of sound)" },
        { "sound latent [12, 64, 1]",
          [&] { return ae->sound_latent_refusal({ 12, 64, 1 }) == "shape must be [nSound, 64]"; }, "" },
        { "sound latent [64, 12]",
          [&] { return ae->sound_latent_refusal({ 64, 12 }) == "shape must be [nSound, 64]"; }, "" },
        { "sound latent [-1, 64]",
          [&] { return ae->sound_latent_refusal({ -1, 64 }) == "shape must be [nSound, 64]"; }, "" },
        { "sound latent one frame past an hour",
          [&] {
              return ae->sound_latent_refusal({ 90001, 64 }) ==
                     "nSound must be at most 90000 latent frames (one hour of sound), got 90001";
          },
          "" },
        // 2^61 frames: their samples' bytes do not fit in 64 bits
        { "sound latent whose waveform overflows",
          [&] {
              return ae->sound_latent_refusal({ int64_t(1) << 61, 64 }) ==
                     "nSound must be at most 90000 latent frames (one hour of sound), got 2305843009213693952";
          },
          "" },
        { "chunkFrames -1",
          [&] {
              return !ae->read_request(R"({"chunkFrames":-1})", error) &&
                     error == "chunkFrames must be 0 (whole) or a positive latent frame count";
          },
          "" },
        { "encode", [&] { return ae->encode(1, latents(2), {}).empty(); }, "the Varozi3 audio decoder has no encoder" },
    };
    for (const Case & c : cases) {
        dv_test::LogCapture log;
        EXPECT_TRUE(c.refused()) << c.name;
        const std::vector<std::string> want = c.logged.empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{ c.logged };
        EXPECT_EQ(log.at(DV_LOG_ERROR), want) << c.name;
    }
    // what is accepted
    EXPECT_EQ(ae->sound_latent_refusal({ 12, 64 }), "");
    EXPECT_EQ(ae->sound_latent_refusal({ kMaxSoundFrames, 64 }), "");
    EXPECT_TRUE(ae->read_request(R"({"chunkFrames":3})", error));
    EXPECT_TRUE(ae->read_request("{}", error));
    EXPECT_EQ(ae->scale_factor(), 1920);
    EXPECT_EQ(ae->sample_rate(), 48000);
    EXPECT_TRUE(ae->unheld_prefixes("avae").empty());
    EXPECT_EQ(b.runner->get_desc(), "varozi3_avae");
}

TEST(Varozi3AudioDecoder, AChunkOfTheWrongCountFailsTheDecode) {
    Built b;
    ASSERT_TRUE(b.ok);
    b.runner->short_at = 1;
    dv_test::LogCapture log;
    const HostTensor    out = b.runner->decode(1, latents(20), 5);
    EXPECT_TRUE(out.empty());  // the first chunk's samples are not answered
    EXPECT_EQ(b.runner->windows.size(), 2u);  // the decode stopped there
    EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{
                                        "Varozi3 audio decoder: a chunk returned 76799 samples for 20 latent frames" });
}

}  // namespace test_varozi3_audio

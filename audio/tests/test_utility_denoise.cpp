// The built-in audio utilities end to end: a generated noisy 44.1 kHz
// stereo WAV denoised by denoise_file under each of the seven denoiser
// names, and a 16 kHz mono WAV super-resolved by super_resolve_file, from
// seeded checkpoints under a temporary assets root (the four GTCRN
// checkpoints differ, so a name mapped to the wrong file shows). Each
// output is read back with Python's wave module (utility_wav_check.py): a
// 16-bit mono file at the model's rate, as long as the input at that rate,
// equal to what the model's own offline entry gives for the same mono
// samples.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "framework/audio/utility_api.h"
#include "framework/audio/wav.h"
#include "framework/audio/waveform.h"
#include "models/deepfilternet2/deepfilternet2_model.h"
#include "models/flashsr/flashsr_model.h"
#include "models/gtcrn/gtcrn_model.h"
#include "models/rnnoise/rnnoise_model.h"
#include "models/zipenhancer/zipenhancer_model.h"

namespace test_utility_denoise {

using namespace engine::audio;
namespace fs = std::filesystem;

namespace {

const engine::core::BackendConfig kCpu{engine::core::BackendType::cpu, 0, 2};

void write_f32(const fs::path & path, const std::vector<float> & v) {
    audio_test::write_bytes(path, std::string_view(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(float)));
}

std::vector<audio_weights::ValuedWeight> gtcrn_variant(float scale) {
    std::vector<audio_weights::ValuedWeight> g = audio_weights::gtcrn_weights();
    for (float & v : audio_weights::find_weight(g, "erb.erb_fc.weight").values) v *= scale;
    return g;
}

// Every model under one root.
void write_assets(const fs::path & root) {
    for (const char * folder : {"deepfilternet2", "rnnoise", "zipenhancer", "gtcrn", "flashsr"}) {
        fs::create_directories(root / folder);
    }
    audio_weights::write_deepfilternet2_model_dir(root / "deepfilternet2", audio_weights::deepfilternet2_weights());
    audio_weights::write_rnnoise_model(root / "rnnoise", audio_weights::rnnoise_weights());
    audio_weights::write_zipenhancer_model_dir(root / "zipenhancer", audio_weights::zipenhancer_weights());
    audio_weights::write_gtcrn_checkpoint(root / "gtcrn", "gtcrn_streaming.safetensors", gtcrn_variant(1.0f));
    audio_weights::write_gtcrn_checkpoint(root / "gtcrn", "gtcrn_dns3.safetensors", gtcrn_variant(0.6f));
    audio_weights::write_gtcrn_checkpoint(root / "gtcrn", "gtcrn_vctk.safetensors", gtcrn_variant(1.5f));
    audio_weights::write_flashsr_model_dir(root / "flashsr", audio_weights::flashsr_weights());
}

// The model's offline entry, loaded here from the file the name must use.
MonoAudioResult offline(const std::string & name, const fs::path & root, const fs::path & input) {
    if (name == "deepfilternet2") {
        return DeepFilterNet2Model::load_from_directory(root / "deepfilternet2", kCpu)
            .run_mono_48k(read_wav_f32_as_mono_linear_resampled(input, 48000));
    }
    if (name == "rnnoise") {
        RnnoiseWaveformOutput out = RnnoiseModel::load_from_safetensors(root / "rnnoise/rnnoise10Gb_15.safetensors", kCpu)
                                        .process_mono_48k(read_wav_f32_as_mono_linear_resampled(input, 48000));
        return {out.sample_rate, std::move(out.samples)};
    }
    const std::vector<float> x16 = read_wav_f32_as_mono_linear_resampled(input, 16000);
    if (name == "zipenhancer") return ZipEnhancerModel::load_from_directory(root / "zipenhancer", kCpu).denoise_mono_16k(x16);
    if (name == "flashsr") return FlashSrModel::load_from_directory(root / "flashsr", kCpu).super_resolve_mono_16k(x16);
    const char * file = name == "gtcrn_dns3" ? "gtcrn_dns3.safetensors"
                        : name == "gtcrn_vctk" ? "gtcrn_vctk.safetensors"
                                               : "gtcrn_streaming.safetensors";
    return GTCRNModel::load_from_safetensors(root / "gtcrn" / file, kCpu).denoise_mono_16k(x16);
}

struct Case {
    const char * name;
    int32_t rate;
    size_t frames;  // the input's length at the rate
};

// Runs each case's utility and its model's offline entry on generated
// inputs, then checks the outputs with Python.
void run_cases(const std::vector<Case> & cases) {
    audio_test::ScratchDir dir;
    const fs::path root = dir / "assets";
    write_assets(root);
    const AudioUtilityPaths paths{root, kCpu};

    // 0.25 s of two tones in noise, a different tone on each channel.
    const size_t frames = 11025;
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> stereo(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const float t = float(i) / 44100.0f;
        stereo[2 * i] = 0.4f * std::sin(2.0f * float(M_PI) * 440.0f * t) + noise(rng);
        stereo[2 * i + 1] = 0.3f * std::sin(2.0f * float(M_PI) * 180.0f * t) + noise(rng);
    }
    write_pcm16_wav(dir / "noisy.wav", 44100, 2, stereo);
    // 160 samples at 16 kHz for the super-resolution.
    std::vector<float> narrow(160);
    for (size_t i = 0; i < narrow.size(); ++i) narrow[i] = 0.5f * std::sin(0.3f * float(i)) + noise(rng);
    write_pcm16_wav(dir / "narrow.wav", 16000, 1, narrow);

    std::string args;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const bool sr = name == "flashsr";
        const fs::path input = dir / (sr ? "narrow.wav" : "noisy.wav");
        const fs::path out = dir / "out" / (name + ".wav");
        if (sr) {
            super_resolve_file(input, out, name, paths);
        } else {
            denoise_file(input, out, name, paths);
        }
        const MonoAudioResult want = offline(name, root, input);
        EXPECT_EQ(want.sample_rate, c.rate);
        EXPECT_EQ(want.samples.size(), c.frames);
        write_f32(dir / (name + ".f32"), want.samples);
        args += " " + out.string() + " " + (dir / (name + ".f32")).string() + " " + std::to_string(c.rate) + " " +
                std::to_string(c.frames);
    }
    const std::string report =
        audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_TESTS_DIR + "/utility_wav_check.py" + args);
    EXPECT_EQ(audio_test::split_lines(report).size(), cases.size()) << report;
}

}  // namespace

TEST(AudioUtilityEndToEnd, DenoiserNamesAndFlashSr) {
    run_cases({{"deepfilternet2", 48000, 12000},
               {"rnnoise", 48000, 12000},
               {"gtcrn", 16000, 4000},
               {"gtcrn_streaming", 16000, 4000},
               {"gtcrn_dns3", 16000, 4000},
               {"gtcrn_vctk", 16000, 4000},
               {"flashsr", 48000, 480}});
}

// ZipEnhancer pads the quarter second to its 2 s window: two full passes,
// in a process of its own so that it runs beside the other cases.
TEST(AudioUtilityEndToEnd, ZipEnhancerName) { run_cases({{"zipenhancer", 16000, 4000}}); }

}  // namespace test_utility_denoise

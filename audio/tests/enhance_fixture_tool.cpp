// The enhancement example's tool, built in the test tree and never
// installed: the command line does not offer the audio utilities, so this
// reaches denoise_file for scripts/enhance-demo. It also writes a GTCRN
// checkpoint whose mask is identity-like and a noisy WAV.
//
//   enhance-fixture gtcrn-identity ROOT
//       ROOT/gtcrn/gtcrn_streaming.safetensors: the seeded weights, with the
//       last block's normalisation giving a real mask of tanh(5) ≈ 0.9999
//       and an imaginary one of 0, and band-to-bin expansion rows that copy
//       each band's mask to its three bins
//   enhance-fixture noisy-wav PATH
//       1 s of a 440 Hz tone with white noise, 44.1 kHz stereo, 16-bit
//   enhance-fixture denoise INPUT OUTPUT MODEL ROOT
//       denoise_file on the CPU with two threads
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <string>

#include "audio_weights.h"
#include "framework/audio/utility_api.h"
#include "framework/audio/wav.h"
#include "tool_cli.h"

namespace {

namespace fs = std::filesystem;

void write_identity_gtcrn(const fs::path & root) {
    std::vector<audio_weights::ValuedWeight> w = audio_weights::gtcrn_weights();
    audio_weights::ValuedWeight & scale = audio_weights::find_weight(w, "decoder.de_convs.4.bn.__bn_scale");
    audio_weights::ValuedWeight & bias = audio_weights::find_weight(w, "decoder.de_convs.4.bn.__bn_bias");
    std::fill(scale.values.begin(), scale.values.end(), 0.0f);
    bias.values = {5.0f, 0.0f};
    audio_weights::ValuedWeight & ierb = audio_weights::find_weight(w, "erb.ierb_fc.weight");  // [192, 64]
    std::fill(ierb.values.begin(), ierb.values.end(), 0.0f);
    for (size_t bin = 0; bin < 192; ++bin) ierb.values[bin * 64 + bin / 3] = 1.0f;
    fs::create_directories(root / "gtcrn");
    audio_weights::write_gtcrn_checkpoint(root / "gtcrn", "gtcrn_streaming.safetensors", w);
}

void write_noisy_wav(const fs::path & path) {
    const size_t frames = 44100;
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> stereo(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const float tone = 0.3f * std::sin(2.0f * float(M_PI) * 440.0f * float(i) / 44100.0f);
        stereo[2 * i] = tone + noise(rng);
        stereo[2 * i + 1] = tone + noise(rng);
    }
    engine::audio::write_pcm16_wav(path, 44100, 2, stereo);
}

}  // namespace

int main(int argc, char ** argv) {
    const audio_tool::Tool tool(
        "enhance-fixture",
        "Writes an identity-like GTCRN checkpoint under ROOT/gtcrn and a noisy\n"
        "44.1 kHz stereo WAV, and runs denoise_file on the CPU with two threads.\n",
        {{"gtcrn-identity", "ROOT", 1, 1}, {"noisy-wav", "PATH", 1, 1}, {"denoise", "INPUT OUTPUT MODEL ROOT", 4, 4}});
    return tool.run(argc, argv, [](const std::string & what, const std::vector<std::string> & a) {
        if (what == "gtcrn-identity") {
            write_identity_gtcrn(a[0]);
        } else if (what == "noisy-wav") {
            audio_tool::require_output_folder(a[0]);
            write_noisy_wav(a[0]);
        } else {
            audio_tool::require_input_file(a[0]);
            audio_tool::require_output_folder(a[1]);
            const engine::audio::AudioUtilityPaths paths{a[3], {engine::core::BackendType::cpu, 0, 2}};
            engine::audio::denoise_file(a[0], a[1], a[2], paths);
        }
    });
}

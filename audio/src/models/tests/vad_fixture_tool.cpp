// Writes voice-activity fixtures for the command-line tests and the
// voice-activity example: model directories from the audio weight writer
// and float WAV files of silence with a noise burst.
//
//   vad-fixture silero DIR [seeded|energy]
//   vad-fixture marblenet DIR
//   vad-fixture burst-wav PATH RATE CHANNELS BEFORE_S BURST_S AFTER_S
//   vad-fixture signal-wav PATH RATE SECONDS
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "audio_weights.h"
#include "framework/audio/wav.h"

namespace {

void write_float_wav(const std::string & path, int32_t rate, int32_t channels, const std::vector<float> & mono) {
    std::vector<float> samples;
    samples.reserve(mono.size() * size_t(channels));
    for (float x : mono) samples.insert(samples.end(), size_t(channels), x);
    engine::audio::WavWriteOptions options;
    options.sample_format = engine::audio::WavSampleFormat::float32;
    engine::audio::write_wav(path, rate, channels, samples, options);
}

int usage() {
    std::fprintf(stderr,
                 "usage: vad-fixture silero DIR [seeded|energy] | marblenet DIR | "
                 "burst-wav PATH RATE CHANNELS BEFORE_S BURST_S AFTER_S | signal-wav PATH RATE SECONDS\n");
    return 2;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 3) return usage();
    const std::string what = argv[1];
    try {
        if (what == "silero") {
            const bool energy = argc > 3 && std::string(argv[3]) == "energy";
            audio_weights::write_silero_model_dir(argv[2], energy ? audio_weights::SileroFixture::energy
                                                                  : audio_weights::SileroFixture::seeded);
        } else if (what == "marblenet") {
            audio_weights::write_marblenet_model_dir(argv[2]);
        } else if (what == "burst-wav" && argc == 8) {
            const int32_t rate = std::atoi(argv[3]);
            const auto n = [&](const char * s) { return size_t(std::llround(std::atof(s) * rate)); };
            const size_t before = n(argv[5]), burst = n(argv[6]), after = n(argv[7]);
            std::mt19937 rng(7);
            std::uniform_real_distribution<float> d(-0.5f, 0.5f);
            std::vector<float> mono(before + burst + after, 0.0f);
            for (size_t i = before; i < before + burst; ++i) mono[i] = d(rng);
            write_float_wav(argv[2], rate, std::atoi(argv[4]), mono);
        } else if (what == "signal-wav" && argc == 5) {
            const int32_t rate = std::atoi(argv[3]);
            std::vector<float> mono(size_t(std::llround(std::atof(argv[4]) * rate)));
            std::mt19937 rng(9);
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            for (size_t i = 0; i < mono.size(); ++i) {
                const float level = (i * 3 / mono.size()) == 1 ? 0.02f : 0.5f;
                mono[i] = level * (std::sin(0.05f * float(i) * 16000.0f / float(rate)) + 0.5f * d(rng));
            }
            write_float_wav(argv[2], rate, 1, mono);
        } else {
            return usage();
        }
    } catch (const std::exception & e) {
        std::fprintf(stderr, "vad-fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}

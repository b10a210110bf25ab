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
#include <random>
#include <string>

#include "audio_weights.h"
#include "framework/audio/wav.h"
#include "tool_cli.h"

namespace {

// Takes one mono track and repeats each sample channels times in a row, which is the interleaved
// frame order: mono {a, b} with 2 channels becomes {a, a, b, b}. Every channel therefore carries
// the same signal.
void write_float_wav(const std::string & path, int32_t rate, int32_t channels, const std::vector<float> & mono) {
    std::vector<float> samples;
    samples.reserve(mono.size() * size_t(channels));
    for (float x : mono) samples.insert(samples.end(), size_t(channels), x);
    engine::audio::WavWriteOptions options;
    options.sample_format = engine::audio::WavSampleFormat::float32;
    engine::audio::write_wav(path, rate, channels, samples, options);
}

// The samples are made in memory: an hour at most, and 2^27 samples in all
// (half a gigabyte of floats).
constexpr double kMaxSeconds = 3600;
constexpr size_t kMaxSamples = size_t(1) << 27;

// Called before the output folder is checked and before the sample vector is created, so an
// oversized request ends as a usage error and not as a huge allocation. Exactly 2^27 samples still
// pass.
void require_size(size_t frames, int32_t channels) {
    if (frames * size_t(channels) > kMaxSamples) {
        throw audio_tool::UsageError("the WAV would hold " + std::to_string(frames * size_t(channels)) +
                                     " samples, more than " + std::to_string(kMaxSamples));
    }
}

int64_t rate_of(const std::string & text) {
    return audio_tool::integer("RATE", text, engine::audio::kMinWavSampleRate, engine::audio::kMaxWavSampleRate);
}

// Rounds to the nearest whole frame: 0.5 s at 16000 Hz gives 8000 frames, while 0.0001 s at 4000
// Hz is 0.4 of a frame and gives 0.
size_t frames_of(const char * what, const std::string & text, int64_t rate) {
    return size_t(std::llround(audio_tool::number(what, text, 0, kMaxSeconds) * double(rate)));
}

}  // namespace

int main(int argc, char ** argv) {
    const audio_tool::Tool tool(
        "vad-fixture",
        "Writes voice-activity fixtures: a Silero model folder (seeded weights,\n"
        "or the energy detector), a MarbleNet model folder (weights, config,\n"
        "labels), and float WAV files of silence with a noise burst or of a\n"
        "tone with a quiet middle third. RATE is 4000 to 768000 Hz, CHANNELS 1\n"
        "to 16, seconds 0 to 3600, and a WAV at most 2^27 samples.\n",
        {{"silero", "DIR [seeded|energy]", 1, 2},
         {"marblenet", "DIR", 1, 1},
         {"burst-wav", "PATH RATE CHANNELS BEFORE_S BURST_S AFTER_S", 6, 6},
         {"signal-wav", "PATH RATE SECONDS", 3, 3}});
    // The last branch serves signal-wav without testing the name, so a command added to the table
    // needs its own branch ahead of it. The fixed indexes into a rely on the argument counts in
    // that table; only silero has an optional argument and tests a.size() first.
    return tool.run(argc, argv, [](const std::string & what, const std::vector<std::string> & a) {
        if (what == "silero") {
            const bool energy = a.size() > 1 && audio_tool::choice("silero weights", a[1], {"seeded", "energy"}) == "energy";
            audio_weights::write_silero_model_dir(a[0], energy ? audio_weights::SileroFixture::energy
                                                               : audio_weights::SileroFixture::seeded);
        } else if (what == "marblenet") {
            audio_weights::write_marblenet_model_dir(a[0]);
        } else if (what == "burst-wav") {
            const int64_t rate = rate_of(a[1]);
            const auto channels = int32_t(audio_tool::integer("CHANNELS", a[2], 1, 16));
            const size_t before = frames_of("BEFORE_S", a[3], rate), burst = frames_of("BURST_S", a[4], rate),
                         after = frames_of("AFTER_S", a[5], rate);
            require_size(before + burst + after, channels);
            audio_tool::require_output_folder(a[0]);
            // The fixed seed makes every run write the same noise. Seed, range and draw order
            // match the defaults of vad_test::burst_audio, so equal frame counts give equal
            // samples; change both together.
            std::mt19937 rng(7);
            std::uniform_real_distribution<float> d(-0.5f, 0.5f);
            std::vector<float> mono(before + burst + after, 0.0f);
            for (size_t i = before; i < before + burst; ++i) mono[i] = d(rng);
            write_float_wav(a[0], int32_t(rate), channels, mono);
        } else {
            const int64_t rate = rate_of(a[1]);
            const size_t frames = frames_of("SECONDS", a[2], rate);
            require_size(frames, 1);
            audio_tool::require_output_folder(a[0]);
            std::vector<float> mono(frames);
            std::mt19937 rng(9);
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            for (size_t i = 0; i < mono.size(); ++i) {
                // Integer division picks the third: with 9 frames, i = 3, 4 and 5 give 1 and are
                // quiet. Zero frames never reach the division, because the loop body does not run.
                const float level = (i * 3 / mono.size()) == 1 ? 0.02f : 0.5f;
                // Scaling by 16000 / rate keeps the pitch the same at every rate: the step is 0.05
                // radians per sample at 16000 Hz and a third of that at 48000 Hz, about 127 Hz in
                // both. The peak stays within 0.5 * 1.5 = 0.75.
                mono[i] = level * (std::sin(0.05f * float(i) * 16000.0f / float(rate)) + 0.5f * d(rng));
            }
            write_float_wav(a[0], int32_t(rate), 1, mono);
        }
    });
}

// Whisper-style log-mel features of a mono WAV file, for the test on the
// published recogniser's front-end configuration: the extractor runs over
// the file's samples as they are and the features are written as raw
// float32 values, row-major [n_mels][frames], with the shape on stdout.
//
//   whisper-features IN.wav N_FFT HOP N_MELS OUT.f32
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "framework/audio/features.h"
#include "framework/audio/spectral.h"
#include "framework/audio/wav.h"

namespace {

int64_t positive(const char * text, const char * what) {
    char * end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > (1 << 20)) {
        throw std::runtime_error(std::string(what) + " '" + text + "': expected a whole number from 1 to 1048576");
    }
    return int64_t(v);
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: whisper-features IN.wav N_FFT HOP N_MELS OUT.f32\n");
        return 2;
    }
    try {
        const engine::audio::WavData wav = engine::audio::read_wav_f32(std::filesystem::path(argv[1]));
        if (wav.channels != 1) {
            throw std::runtime_error(std::string(argv[1]) + ": " + std::to_string(wav.channels) +
                                     " channels; the features are of one mono signal");
        }
        const engine::audio::WhisperLogMelConfig config{wav.sample_rate, positive(argv[2], "N_FFT"),
                                                        positive(argv[3], "HOP"), positive(argv[4], "N_MELS"),
                                                        int32_t(engine::audio::STFTWindowKind::HannPeriodic)};
        const engine::audio::WhisperLogMelExtractor extractor(config);
        const engine::audio::WhisperLogMelFeatures f = extractor.compute(wav.samples, 2);
        std::ofstream out(argv[5], std::ios::binary);
        out.write(reinterpret_cast<const char *>(f.data.data()), std::streamsize(f.data.size() * sizeof(float)));
        if (!out.flush()) throw std::runtime_error(std::string(argv[5]) + ": could not be written");
        std::printf("%lld %lld\n", static_cast<long long>(f.n_mels), static_cast<long long>(f.frames));
    } catch (const std::exception & e) {
        std::fprintf(stderr, "whisper-features: %s\n", e.what());
        return 1;
    }
    return 0;
}

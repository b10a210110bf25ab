// What the voice-activity tests share: generated audio, raw f32 files for
// the numpy references, running vad_reference.py, and a CPU execution
// context.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "framework/core/backend.h"

namespace vad_test {

// A sine whose loudness changes per third, with seeded noise on top: the
// probabilities vary from chunk to chunk.
inline std::vector<float> generated_audio(int64_t n, uint32_t seed, float base = 0.3f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const float level = (i * 3 / std::max<int64_t>(n, 1)) == 1 ? 0.02f : base;
        v[static_cast<size_t>(i)] =
            level * (std::sin(0.05f * static_cast<float>(i) + static_cast<float>(seed)) + 0.5f * d(rng));
    }
    return v;
}

// Silence, a noise burst at amplitude 0.5, silence.
inline std::vector<float> burst_audio(int64_t before, int64_t burst, int64_t after, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(static_cast<size_t>(before + burst + after), 0.0f);
    for (int64_t i = before; i < before + burst; ++i) v[static_cast<size_t>(i)] = d(rng);
    return v;
}

inline void write_f32(const std::filesystem::path & path, const std::vector<float> & v) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

inline void write_text(const std::filesystem::path & path, const std::string & text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string reference(const std::string & args) {
    return audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_MODELS_TESTS_DIR +
                                   "/vad_reference.py " + args);
}

// Every whitespace-separated number of the text.
inline std::vector<double> numbers(const std::string & text) {
    std::istringstream in(text);
    std::vector<double> out;
    double x;
    while (in >> x) out.push_back(x);
    return out;
}

inline engine::core::ExecutionContext & cpu_context() {
    static engine::core::ExecutionContext ctx(engine::core::BackendConfig{engine::core::BackendType::cpu, 0, 2});
    return ctx;
}

}  // namespace vad_test

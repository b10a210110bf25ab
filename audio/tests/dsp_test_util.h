// Helpers of the signal-processing tests: raw arrays to and from files, and
// running the numpy reference (dsp_reference.py) on them.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_test_util.h"

namespace dsp_test {

template <typename T>
void write_raw(const std::filesystem::path & path, const std::vector<T> & values) {
    audio_test::write_bytes(path, std::string_view(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T)));
}

template <typename T>
std::vector<T> read_raw(const std::filesystem::path & path) {
    const std::string bytes = audio_test::read_bytes(path);
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// Runs the reference with the given arguments and returns its output.
inline std::string reference(const std::string & args) {
    return audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_DSP_REFERENCE + " " + args);
}

inline std::string arg(const std::filesystem::path & p) { return "'" + p.string() + "'"; }

// Deterministic test signal: a few sines plus a small pseudo-random part.
inline std::vector<float> test_signal(size_t n, uint32_t seed = 1) {
    std::vector<float> x(n);
    uint32_t s = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        const float noise = float(s >> 8) / 16777216.0f - 0.5f;
        x[i] = 0.5f * std::sin(0.031f * float(i)) + 0.3f * std::sin(0.37f * float(i) + 1.0f) + 0.1f * noise;
    }
    return x;
}

}  // namespace dsp_test

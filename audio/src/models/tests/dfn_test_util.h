// What the DeepFilterNet2 tests share: model directories from the audio
// weight writer (seeded, or with a test's changes), one loaded seeded model
// per test process, seeded features and signals, and the numpy reference
// of dfn_reference.py (raw f32 files and number lists as the voice-activity
// tests write and read them).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "models/deepfilternet2/deepfilternet2_graph.h"
#include "vad_test_util.h"

namespace dfn_test {

using vad_test::numbers;
using vad_test::write_f32;

using audio_weights::ValuedWeight;

// A model directory; `change` edits the seeded list before it is written.
struct ModelDir {
    audio_test::ScratchDir dir;
    std::filesystem::path file;
    explicit ModelDir(const std::function<void(std::vector<ValuedWeight> &)> & change = {},
                      const std::string & architecture = "DeepFilterNet2") {
        std::vector<ValuedWeight> w = audio_weights::deepfilternet2_weights();
        if (change) change(w);
        file = audio_weights::write_deepfilternet2_model_dir(dir.path(), w, architecture);
    }
    engine::audio::DeepFilterNet2Model load() const {
        return engine::audio::DeepFilterNet2Model::load_from_directory(dir.path(),
                                                                       {engine::core::BackendType::cpu, 0, 2});
    }
};

// The seeded model, loaded once per process.
struct Seeded {
    ModelDir dir;
    engine::audio::DeepFilterNet2Model model = dir.load();
};
inline Seeded & seeded() {
    static Seeded s;
    return s;
}

inline std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) x = d(rng);
    return v;
}

// Speech-like test audio: two tones with a slow loudness change and noise.
inline std::vector<float> noisy_audio(size_t n, uint32_t seed) {
    std::vector<float> v = uniform(n, seed, -0.05f, 0.05f);
    for (size_t i = 0; i < n; ++i) {
        const float t = float(i) / 48000.0f;
        v[i] += (0.3f + 0.2f * std::sin(6.0f * t)) * std::sin(2.0f * 3.14159265f * 440.0f * t) +
                0.1f * std::sin(2.0f * 3.14159265f * 3100.0f * t);
    }
    return v;
}

inline std::string reference(const std::string & args) {
    return audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_MODELS_TESTS_DIR + "/dfn_reference.py " +
                                   args);
}

}  // namespace dfn_test

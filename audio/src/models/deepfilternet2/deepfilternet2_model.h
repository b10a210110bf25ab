// DeepFilterNet2, the 48 kHz speech enhancer: a loaded model and its entry
// points. The network computes, per 10 ms frame, gains for 32 ERB bands and
// a 5-tap complex filter over the lowest 96 bins; the waveform road around
// it (features, gains, deep filter, overlap-add) runs on the host. A model
// holds its state by shared pointer; the state keeps one compute graph for
// the last frame count, replaced inside the run calls, so calls on one
// state must not overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "framework/audio/mono_audio.h"
#include "framework/core/backend.h"

namespace engine::audio {

struct DeepFilterNet2ModelState;

// A result tensor: dims outermost first, values row-major in them.
struct DeepFilterNet2Tensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

// The network's four outputs, in its order.
struct DeepFilterNet2FeatureOutput {
    DeepFilterNet2Tensor erb_mask;         // [1, 1, T, 32]
    DeepFilterNet2Tensor df_coefficients;  // [1, T, 96, 10]: tap m, real at 2m, imaginary at 2m + 1
    DeepFilterNet2Tensor lsnr;             // [1, T, 1], in [-15, 35]
    DeepFilterNet2Tensor df_alpha;         // [1, T, 1]
};

class DeepFilterNet2Model {
public:
    DeepFilterNet2Model() = default;
    explicit DeepFilterNet2Model(std::shared_ptr<const DeepFilterNet2ModelState> state);
    DeepFilterNet2Model(DeepFilterNet2Model &&) noexcept = default;
    DeepFilterNet2Model & operator=(DeepFilterNet2Model &&) noexcept = default;
    DeepFilterNet2Model(const DeepFilterNet2Model &) = delete;
    DeepFilterNet2Model & operator=(const DeepFilterNet2Model &) = delete;

    // Reads <path>/deepfilternet2.safetensors onto the configured backend
    // (the CPU when none is given).
    static DeepFilterNet2Model load_from_directory(const std::filesystem::path & path);
    static DeepFilterNet2Model load_from_directory(const std::filesystem::path & path,
                                                   const engine::core::BackendConfig & config);

    // The network alone on caller features: ERB [1, 1, T, 32] and spectrum
    // [1, 2, T, 96] (real parts, then imaginary parts).
    DeepFilterNet2FeatureOutput run_features(const std::vector<float> & erb_values, const std::vector<int64_t> & erb_dims,
                                             const std::vector<float> & spec_values,
                                             const std::vector<int64_t> & spec_dims) const;
    // Mono 48 kHz in, the same number of enhanced samples out; inputs above
    // 2 s run in overlapping 1 s segments.
    MonoAudioResult run_mono_48k(const std::vector<float> & samples) const;

    const std::shared_ptr<const DeepFilterNet2ModelState> & state() const { return state_; }

private:
    std::shared_ptr<const DeepFilterNet2ModelState> state_;
};

// The whole signal in one graph run, without segmentation.
MonoAudioResult run_mono_48k_whole(const DeepFilterNet2ModelState & state, const std::vector<float> & samples);

// The widths, in bins, of the 32 ERB bands from the lowest up (they sum to
// 481, the bins of a 960-point real FFT).
std::vector<size_t> deepfilternet2_erb_widths();

}  // namespace engine::audio

// Values shared by the audio signal processing: the sample buffer that sinks
// write, the dense float array that spectral operations return, and the
// summation precision of mixdowns and the sinc resampler.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

// Interleaved float samples with their rate and channel count.
struct AudioBuffer {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    std::vector<float> samples;
};

// Row-major float array; shape lists dimensions outermost first.
struct AudioTensor {
    std::vector<float> data;
    std::vector<int64_t> shape;
};

enum class MonoMixAccumulation : int32_t { single_precision = 0, double_precision = 1 };

}  // namespace engine::audio

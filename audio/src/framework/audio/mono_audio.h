// The result of the offline waveform calls of the speech-enhancement and
// super-resolution models: mono samples and their rate.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

struct MonoAudioResult {
    int32_t sample_rate = 0;  // Hz
    std::vector<float> samples;
};

}  // namespace engine::audio

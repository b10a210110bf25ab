// Mixing several recordings into the shape of the first (the reference):
// each input is brought to the reference's rate, channel count and length,
// optionally gated by the activity of another recording, scaled and added;
// the sum is peak-normalised or clamped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "framework/audio/audio_types.h"
#include "framework/audio/wav.h"

namespace engine::audio {

struct AudioMixInput {
    WavData audio;
    float gain = 1.0f;
    std::optional<WavData> activity_ref;
    float activity_threshold_dbfs = -40.0f;
    double activity_window_seconds = 0.1;
    double activity_margin_seconds = 0.35;
    double activity_fade_seconds = 0.03;
};

AudioBuffer mix_audio_to_reference_shape(const std::vector<AudioMixInput> & inputs, bool normalize_peak);
AudioBuffer read_and_mix_wavs_to_reference_shape(const std::vector<std::pair<std::filesystem::path, float>> & inputs,
                                                 bool normalize_peak);

}  // namespace engine::audio

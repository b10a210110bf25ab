// Feature preparation beside the mel toolkit: Whisper-style log-mel
// features of one mono signal (log10 power, floored 8 below the largest
// value, scaled to about [-1, 1]) and the per-utterance normalisation of a
// batch of feature matrices with a valid length per utterance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/audio/audio_types.h"
#include "framework/audio/spectral.h"

namespace engine::audio {

struct WhisperLogMelConfig {
    int64_t sample_rate = 16000;
    int64_t n_fft = 400;
    int64_t hop_length = 160;
    int64_t n_mels = 80;
    int32_t window = int32_t(STFTWindowKind::HannPeriodic);
};

struct WhisperLogMelFeatures {
    std::vector<float> data;  // [n_mels][frames]
    int64_t n_mels = 0;
    int64_t frames = 0;
};

class WhisperLogMelExtractor {
public:
    explicit WhisperLogMelExtractor(WhisperLogMelConfig config);

    const WhisperLogMelConfig & config() const { return config_; }
    WhisperLogMelFeatures compute(const std::vector<float> & audio, size_t threads) const;

private:
    WhisperLogMelConfig config_;
    SparseMelFilterbank filterbank_;
};

// Any value other than None and PerFeature behaves as AllFeatures.
enum class FeatureNormalizeType : int32_t { None = 0, PerFeature = 1, AllFeatures = 2 };

struct FeatureNormalizeOutput {
    AudioTensor features;  // {batch, n_features, frames}
    AudioTensor mean;      // {batch, n_features} for PerFeature, {batch} otherwise
    AudioTensor std;       // likewise, 1e-5 included
};

class FeatureNormalizer {
public:
    FeatureNormalizeOutput compute(const std::vector<float> & features, const std::vector<int64_t> & seq_len,
                                   int64_t batch, int64_t n_features, int64_t frames,
                                   FeatureNormalizeType type) const;
};

}  // namespace engine::audio

// Whisper features are the mel power of a centred STFT with its last frame
// dropped (a 30 s input of 480,000 samples gives 3000 frames, not 3001),
// then log10 with a floor, a dynamic range of 8 decades below the largest
// value and the (x + 4) / 4 scaling. The normaliser's sums are float,
// added in order, so that results do not depend on the machine.
#include "features.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace engine::audio {

namespace {

// The bank reaches from 0 Hz to half the sample rate, so 16,000 Hz gives an upper edge of 8000 Hz.
// Slaney normalisation matches the filters Whisper models are trained with.
MelFilterbankConfig bank_config(const WhisperLogMelConfig & c) {
    MelFilterbankConfig m;
    m.sample_rate = c.sample_rate;
    m.n_fft = c.n_fft;
    m.n_mels = c.n_mels;
    m.f_min = 0.0f;
    m.f_max = float(c.sample_rate) * 0.5f;
    m.slaney_norm = true;
    return m;
}

}  // namespace

// The sparse filterbank is built once here and only read by compute, so its cost is not repeated
// for each signal. The range checks on the configuration are made in compute.
WhisperLogMelExtractor::WhisperLogMelExtractor(WhisperLogMelConfig config)
    : config_(config), filterbank_() {
    const MelFilterbank mel;
    filterbank_ = mel.prepare_sparse(mel.build(bank_config(config_)));
}

WhisperLogMelFeatures WhisperLogMelExtractor::compute(const std::vector<float> & audio, size_t threads) const {
    const WhisperLogMelConfig & c = config_;
    if (c.sample_rate < 1 || c.n_mels < 1 || c.hop_length < 1 || c.n_fft < 1) {
        throw std::runtime_error("Whisper log-mel config is invalid");
    }
    if (audio.empty()) throw std::runtime_error("Whisper log-mel input is empty");
    STFTConfig stft;
    stft.n_fft = c.n_fft;
    stft.hop_length = c.hop_length;
    // The window is as long as the transform, so no frame is padded with zeros to reach n_fft.
    stft.win_length = uint64_t(c.n_fft);
    stft.center = true;
    stft.pad_mode = uint32_t(STFTPadMode::Reflect);
    stft.window = c.window;
    const std::vector<float> & window = get_cached_stft_window(stft);
    const AudioTensor magnitude =
        STFT{}.compute_magnitude(audio, window, 1, int64_t(audio.size()), stft, threads);
    if (magnitude.shape.size() != 3) throw std::runtime_error("Whisper log-mel STFT returned unexpected rank");
    const int64_t bins = magnitude.shape[1];
    const int64_t frames_total = magnitude.shape[2];
    // One frame is dropped below, so two are the least that leave a result.
    if (frames_total < 2) throw std::runtime_error("Whisper log-mel STFT produced too few frames");
    const int64_t frames = frames_total - 1;
    // Both frame counts are passed because the magnitude rows still hold frames_total values,
    // while only the first frames of them go into the mel output.
    AudioTensor mel = MelFilterbank{}.compute_custom_sparse_from_magnitude(magnitude.data, 1, bins, frames_total,
                                                                          frames, filterbank_);
    if (mel.shape.size() != 3 || mel.shape[0] != 1 || mel.shape[1] != c.n_mels || mel.shape[2] != frames) {
        throw std::runtime_error("Whisper log-mel frontend returned unexpected shape");
    }
    float max_value = -std::numeric_limits<float>::infinity();
    for (float & v : mel.data) {
        // The lower bound keeps log10 away from zero, so no value falls below -10.
        v = std::log10(std::max(v, 1e-10f));
        max_value = std::max(max_value, v);
    }
    const float floor_value = max_value - 8.0f;
    // This needs a second pass, since the floor depends on the largest value of the whole signal.
    // With a maximum of 0.5 the floor is -7.5, so outputs run from -0.875 to 1.125, a width of at
    // most 2. Pure silence is -10 everywhere and gives -1.5.
    for (float & v : mel.data) v = (std::max(v, floor_value) + 4.0f) * 0.25f;
    WhisperLogMelFeatures out;
    out.data = std::move(mel.data);
    out.n_mels = c.n_mels;
    out.frames = frames;
    return out;
}

FeatureNormalizeOutput FeatureNormalizer::compute(const std::vector<float> & features,
                                                  const std::vector<int64_t> & seq_len, int64_t batch,
                                                  int64_t n_features, int64_t frames,
                                                  FeatureNormalizeType type) const {
    // Negative sizes are rejected first, because the casts to unsigned in the product would turn
    // them into huge numbers.
    if (batch < 0 || n_features < 0 || frames < 0 ||
        uint64_t(features.size()) != uint64_t(batch) * uint64_t(n_features) * uint64_t(frames)) {
        throw std::runtime_error("FeatureNormalizer input size mismatch");
    }
    if (seq_len.size() != size_t(batch)) throw std::runtime_error("FeatureNormalizer seq_len size mismatch");
    FeatureNormalizeOutput out;
    // The result starts as a copy, and the statistics are read from the untouched input while the
    // copy is overwritten.
    out.features.data = features;
    out.features.shape = {batch, n_features, frames};
    const size_t B = size_t(batch), F = size_t(n_features), T = size_t(frames);
    // Features pass through unchanged, frames past the valid length included. The zero mean and
    // std are placeholders here, not values that were applied.
    if (type == FeatureNormalizeType::None) {
        out.mean.data.assign(B, 0.0f);
        out.mean.shape = {batch};
        out.std.data.assign(B, 0.0f);
        out.std.shape = {batch};
        return out;
    }
    std::vector<float> & y = out.features.data;
    if (type == FeatureNormalizeType::PerFeature) {
        out.mean.data.assign(B * F, 0.0f);
        out.std.data.assign(B * F, 0.0f);
        out.mean.shape = out.std.shape = {batch, n_features};
        for (size_t b = 0; b < B; ++b) {
            // A negative length counts as 0 and one beyond the matrix as frames, so no row is read
            // past its end.
            const size_t len = size_t(std::clamp<int64_t>(seq_len[b], 0, frames));
            for (size_t j = 0; j < F; ++j) {
                const float * x = features.data() + (b * F + j) * T;
                float * row = y.data() + (b * F + j) * T;
                float sum = 0.0f;
                for (size_t t = 0; t < len; ++t) sum += x[t];
                const float mean = len >= 1 ? sum / float(len) : 0.0f;
                float sq = 0.0f;
                for (size_t t = 0; t < len; ++t) sq += (x[t] - mean) * (x[t] - mean);
                // This is the sample deviation with divisor len - 1, so a single frame has none
                // and gets only 1e-5. The added 1e-5 also keeps a constant row from dividing by
                // zero. A row 1, 2, 3 has mean 2 and deviation 1, and becomes about -1, 0, 1.
                const float sd = len > 1 ? std::sqrt(sq / float(len - 1)) + 1e-5f : 1e-5f;
                // Frames past the valid length become exactly 0, whatever the input held there.
                for (size_t t = 0; t < T; ++t) row[t] = t < len ? (x[t] - mean) / sd : 0.0f;
                out.mean.data[b * F + j] = mean;
                out.std.data[b * F + j] = sd;
            }
        }
        return out;
    }
    out.mean.data.assign(B, 0.0f);
    out.std.data.assign(B, 0.0f);
    out.mean.shape = out.std.shape = {batch};
    for (size_t b = 0; b < B; ++b) {
        const size_t len = size_t(std::clamp<int64_t>(seq_len[b], 0, frames));
        const float * x = features.data() + b * F * T;
        // One mean and one deviation serve the whole utterance, counted over valid frames of all
        // features: 2 features with 2 valid frames give n = 4 and a divisor of 3.
        const size_t n = len * F;
        float sum = 0.0f;
        for (size_t j = 0; j < F; ++j) {
            // Rows stay T values apart even when only len of them count, so the index steps by T
            // and not by len.
            for (size_t t = 0; t < len; ++t) sum += x[j * T + t];
        }
        const float mean = n > 0 ? sum / float(n) : 0.0f;
        float sq = 0.0f;
        for (size_t j = 0; j < F; ++j) {
            for (size_t t = 0; t < len; ++t) sq += (x[j * T + t] - mean) * (x[j * T + t] - mean);
        }
        const float sd = (n < 2 ? 0.0f : std::sqrt(sq / float(n - 1))) + 1e-5f;
        float * u = y.data() + b * F * T;
        // Unlike the per-feature case, frames past the valid length are shifted and scaled too, so
        // a padding value of 0 becomes -mean / sd.
        for (size_t i = 0; i < F * T; ++i) u[i] = (x[i] - mean) / sd;
        out.mean.data[b] = mean;
        out.std.data[b] = sd;
    }
    return out;
}

}  // namespace engine::audio

// Short-time Fourier transforms (complex, magnitude and inverse) with the
// process-wide Hann window cache, and Slaney mel filter banks with their
// dense and sparse products and the mel and log-mel feature extractors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/audio/audio_types.h"

namespace engine::audio {

// Configs carry this as a raw integer. The framing code tests for Reflect alone, so any other
// value pads with zeros.
enum class STFTPadMode : uint32_t { Reflect = 0, Constant = 1 };
enum class STFTWindowKind : int32_t { HannSymmetric = 0, HannPeriodic = 1 };

// The transforms require hop_length of at least 1 and a window buffer of exactly win_length
// values, and the forward ones also win_length no larger than n_fft. With center set, half of
// n_fft is padded on each side. At 16 kHz the defaults give 25 ms windows every 10 ms.
struct STFTConfig {
    int64_t n_fft = 400;
    int64_t hop_length = 160;
    uint64_t win_length = 400;
    bool center = true;
    uint32_t pad_mode = uint32_t(STFTPadMode::Reflect);
    int32_t window = int32_t(STFTWindowKind::HannPeriodic);
};

// Only win_length and window select the entry; the other fields are ignored.
const std::vector<float> & get_cached_stft_window(const STFTConfig & config);

// Input is batch rows of samples values, one after another. The complex result has shape batch,
// bins, frames, 2 with real before imaginary, and the magnitude result drops the last dimension.
class STFT {
public:
    AudioTensor compute_complex(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                                int64_t samples, const STFTConfig & config, size_t threads) const;
    AudioTensor compute_magnitude(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                                  int64_t samples, const STFTConfig & config, size_t threads) const;
};

// Takes the layout that compute_complex returns and gives batch rows of length samples. It drops
// half of n_fft at the front whatever center says, so the frames are expected to come from a
// centred transform.
class ISTFT {
public:
    AudioTensor compute(const std::vector<float> & spectrogram, const std::vector<float> & window, int64_t batch,
                        int64_t freq_bins, int64_t frames, int64_t length, const STFTConfig & config,
                        size_t threads) const;
};

struct MelFilterbankConfig {
    int64_t sample_rate = 16000;
    int64_t n_fft = 400;
    int64_t n_mels = 80;
    float f_min = 0.0f;
    float f_max = 0.0f;
    bool slaney_norm = true;
};

struct SparseMelFilterbank {
    std::vector<float> weights;
    std::vector<int64_t> shape;
    std::vector<int64_t> first_bin;
    std::vector<int64_t> end_bin;
};

class MelFilterbank {
public:
    AudioTensor build(const MelFilterbankConfig & config) const;
    SparseMelFilterbank build_sparse(const MelFilterbankConfig & config) const;
    SparseMelFilterbank prepare_sparse(const AudioTensor & filterbank) const;
    AudioTensor compute(const std::vector<float> & spec, int64_t batch, int64_t freq_bins, int64_t frames,
                        const MelFilterbankConfig & config) const;
    AudioTensor compute_custom(const std::vector<float> & spec, int64_t batch, int64_t freq_bins, int64_t frames,
                               const AudioTensor & filterbank) const;
    AudioTensor compute_custom_sparse_from_magnitude(const std::vector<float> & magnitude, int64_t batch, int64_t bins,
                                                     int64_t frames_total, int64_t frames,
                                                     const SparseMelFilterbank & filterbank) const;
};

class MelSpectrogram {
public:
    AudioTensor compute(const std::vector<float> & audio, int64_t batch, int64_t samples, int64_t sample_rate,
                        const STFTConfig & config, int64_t n_mels, size_t threads) const;
};

class LogMelSpectrogram {
public:
    AudioTensor compute(const std::vector<float> & audio, int64_t batch, int64_t samples, int64_t sample_rate,
                        const STFTConfig & config, int64_t n_mels, size_t threads) const;
    // Here the caller supplies the window and the filter bank, which replace the sample rate and
    // mel count of the other overload.
    AudioTensor compute(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                        int64_t samples, const STFTConfig & config, const AudioTensor & filterbank,
                        size_t threads) const;
};

namespace test_hooks {
// Entries in the mel filter-bank cache.
size_t mel_filterbank_cache_size();
}  // namespace test_hooks

}  // namespace engine::audio

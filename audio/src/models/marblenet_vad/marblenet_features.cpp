// MarbleNet's log-mel features as the checkpoint's featurizer computes
// them: mono at the model rate, a centred zero-padded STFT with the stored
// window, the stored mel filter bank over the power spectrum, a guarded
// natural logarithm, and zero frames up to the pad multiple. No
// pre-emphasis, dithering or normalisation. Input rates below 1000 Hz are
// refused: no recording is made at such a rate, and a corrupt header that
// declares 1 Hz would grow the signal by the model's rate when resampled.
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "framework/audio/spectral.h"
#include "framework/audio/waveform.h"
#include "framework/debug/logging.h"
#include "models/marblenet_vad/marblenet_runtime.h"

namespace engine::models::marblenet_vad {

namespace {

constexpr int32_t kMinInputSampleRate = 1000;

}  // namespace

std::vector<float> extract_runtime_audio_features(const MarbleNetWeights & weights, const runtime::AudioBuffer & audio) {
    const MarbleNetConfig & c = weights.config;
    if (audio.sample_rate < kMinInputSampleRate) {
        throw std::runtime_error("MarbleNet VAD input sample rate " + std::to_string(audio.sample_rate) +
                                 " Hz is below the minimum of " + std::to_string(kMinInputSampleRate) + " Hz");
    }
    const std::vector<float> mono = audio::convert_interleaved_audio_to_mono_linear_resampled(
        audio.samples, audio.sample_rate, audio.channels, static_cast<int32_t>(c.sample_rate));
    const auto start = std::chrono::steady_clock::now();
    if (mono.empty()) throw std::runtime_error("waveform is empty");
    if (static_cast<int64_t>(weights.window.size()) != c.window_length) {
        throw std::runtime_error("unexpected window size in checkpoint");
    }
    const int64_t bins = c.n_fft / 2 + 1;
    if (static_cast<int64_t>(weights.filterbank.size()) != bins * c.n_mels) {
        throw std::runtime_error("unexpected mel filterbank size in checkpoint");
    }
    audio::STFTConfig stft;
    stft.n_fft = c.n_fft;
    stft.hop_length = c.hop_length;
    stft.win_length = static_cast<uint64_t>(c.window_length);
    stft.center = true;
    stft.pad_mode = static_cast<uint32_t>(audio::STFTPadMode::Constant);
    const auto stft_start = std::chrono::steady_clock::now();
    const audio::AudioTensor magnitude =
        audio::STFT().compute_magnitude(mono, weights.window, 1, static_cast<int64_t>(mono.size()), stft, 0);
    debug::timing_log_scalar(
        "audio.stft_ms",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stft_start).count());
    const int64_t frames = magnitude.shape.back();
    const audio::MelFilterbank mel_bank;
    const audio::SparseMelFilterbank sparse =
        mel_bank.prepare_sparse(audio::AudioTensor{weights.filterbank, {c.n_mels, bins}});
    audio::AudioTensor mel = mel_bank.compute_custom_sparse_from_magnitude(magnitude.data, 1, bins, frames, frames, sparse);
    const float guard = 5.9604645e-8f;  // 2^-24
    for (float & x : mel.data) x = std::log(x + guard);
    if (mel.shape.size() != 3 || mel.shape[0] != 1) {
        throw std::runtime_error("expected single-batch audio feature tensor");
    }
    const int64_t mels = mel.shape[1];
    const int64_t t_count = mel.shape[2];
    int64_t padded = t_count;
    if (c.pad_to >= 2 && t_count % c.pad_to != 0) padded = (t_count / c.pad_to + 1) * c.pad_to;
    std::vector<float> features(static_cast<size_t>(padded * mels), 0.0f);
    for (int64_t m = 0; m < mels; ++m) {
        for (int64_t t = 0; t < t_count; ++t) {
            features[static_cast<size_t>(t * mels + m)] = mel.data[static_cast<size_t>(m * t_count + t)];
        }
    }
    debug::timing_log_scalar(
        "marblenet.features_ms",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return features;
}

}  // namespace engine::models::marblenet_vad

// RNNoise's signal analysis and synthesis for 480-sample frames of 48 kHz
// audio: a high-pass, a 960-point windowed FFT, 32 band energies, a pitch
// estimate (down-sampling with an LPC whitening filter, a coarse and a fine
// correlation search, then the check for period doubling) and the band
// correlation with the pitch-delayed signal give the 65 network features;
// synthesis applies a pitch filter and the network's gains to the previous
// frame's spectrum (one frame of look-ahead), transforms back and
// overlap-adds, so the output lags the input by 960 samples.
//
// Analysis and synthesis touch disjoint fields of the state: several frames
// may be analysed before they are synthesised in the same order.
#pragma once

#include <array>
#include <complex>
#include <cstdint>

namespace engine::audio {

inline constexpr int64_t kRnnoiseFrame = 480;
inline constexpr int64_t kRnnoiseWindow = 960;
inline constexpr int64_t kRnnoiseBins = 481;
inline constexpr int64_t kRnnoiseBands = 32;
inline constexpr int64_t kRnnoisePitchBuffer = 1728;
inline constexpr int64_t kRnnoiseFeatures = 65;

using RnnoiseSpectrum = std::array<std::complex<float>, kRnnoiseBins>;
using RnnoiseBandValues = std::array<float, kRnnoiseBands>;

struct RnnoiseAudioDspState {
    std::array<float, kRnnoiseFrame> analysis_memory{};
    std::array<float, kRnnoiseFrame> synthesis_memory{};
    std::array<float, kRnnoisePitchBuffer> pitch_buffer{};
    std::array<float, 2> highpass_memory{};
    RnnoiseBandValues last_gains{};
    RnnoiseSpectrum delayed_spectrum{};
    RnnoiseSpectrum delayed_pitch_spectrum{};
    RnnoiseBandValues delayed_band_energy{}, delayed_pitch_band_energy{}, delayed_band_correlation{};
    std::array<float, kRnnoiseWindow> analysis_window_buffer{}, pitch_window_buffer{}, synthesis_buffer{};
    float last_pitch_gain = 0.0f;
    int32_t last_pitch_period = 0;
};

struct RnnoiseAnalyzedAudioFrame {
    std::array<float, kRnnoiseFeatures> features{};
    RnnoiseBandValues band_energy{}, pitch_band_energy{}, band_correlation{};
    RnnoiseSpectrum spectrum{}, pitch_spectrum{};
    bool silence = false;
};

RnnoiseAnalyzedAudioFrame analyze_rnnoise_audio_frame(RnnoiseAudioDspState & state, const float * samples);
void synthesize_rnnoise_audio_frame(RnnoiseAudioDspState & state, const RnnoiseAnalyzedAudioFrame & frame,
                                    const float * gains, float * out);

// The band energies of a spectrum (triangular band weights over the 34
// band edges; bins 400 and above do not count).
RnnoiseBandValues rnnoise_band_energy(const RnnoiseSpectrum & spectrum);

}  // namespace engine::audio

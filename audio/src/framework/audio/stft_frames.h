// The shared first half of the short-time transforms: windowed frames and
// their spectra in frame-major order ([batch][frame][bin]), before the
// transpose into the spectrogram layout. The log-mel extractor works on
// this order directly.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/audio/spectral.h"

namespace engine::audio {

struct FrameSpectrum {
    int64_t frames = 0;
    int64_t bins = 0;
    std::vector<std::complex<float>> spec;  // [batch][frame][bin]
};

FrameSpectrum stft_frame_spectrum(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                                  int64_t samples, const STFTConfig & config, size_t threads);

}  // namespace engine::audio

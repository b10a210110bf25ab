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

// Cuts one windowed frame at a time out of a batch of signals, after the
// configuration and sizes have been checked.
class StftFramer {
public:
    StftFramer(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch, int64_t samples,
               const STFTConfig & config);
    int64_t frames() const { return frames_; }
    int64_t bins() const { return config_.n_fft / 2 + 1; }
    // Writes the n_fft values of frame f of signal b.
    void frame(int64_t b, int64_t f, float * dst) const;

private:
    const std::vector<float> & audio_;
    const std::vector<float> & window_;
    int64_t samples_;
    STFTConfig config_;
    int64_t pad_ = 0;
    int64_t offset_ = 0;
    int64_t frames_ = 0;
};

FrameSpectrum stft_frame_spectrum(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                                  int64_t samples, const STFTConfig & config, size_t threads);

}  // namespace engine::audio

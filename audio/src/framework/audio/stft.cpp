// Short-time transforms. All frames of a batch go to the FFT in one strided
// call. Arguments the transforms cannot serve (a hop below 1, a window
// longer than the FFT, reflect padding of a signal too short to mirror, a
// signal too short for even an empty frame set, inverse frames beyond the
// output buffer) are refused with a message instead of reading or writing
// out of bounds.
#include <cmath>
#include <complex>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "framework/audio/fft.h"
#include "framework/audio/spectral.h"
#include "framework/audio/stft_frames.h"

namespace engine::audio {
namespace {

// Length and kind are all that make_hann depends on, so configs that differ in FFT size or hop
// share a window.
struct WindowKey {
    uint64_t length;
    int32_t kind;
    bool operator==(const WindowKey & o) const { return length == o.length && kind == o.kind; }
};

struct WindowKeyHash {
    size_t operator()(const WindowKey & k) const { return size_t(k.length * 1315423911ULL + uint64_t(int64_t(k.kind))); }
};

// The periodic form divides by n and the symmetric one by n - 1. For n = 4 that gives 0, 0.5, 1,
// 0.5 against 0, 0.75, 0.75, 0. A length of 1 is answered separately because the symmetric divisor
// would be zero.
std::vector<float> make_hann(uint64_t n, int32_t kind) {
    if (n == 0) return {};
    if (n == 1) return {1.0f};
    const float d = float(kind == int32_t(STFTWindowKind::HannPeriodic) ? n : n - 1);
    const long double two_pi = 6.283185307179586476925286766559005768L;
    std::vector<float> w(n);
    for (uint64_t j = 0; j < n; ++j) {
        // The cosine is taken in long double and the result rounded to float once, at the end, so
        // the table carries no accumulated error.
        const long double c = std::cos(two_pi * (long double)float(j) / (long double)d);
        w[j] = float(0.5L - 0.5L * c);
    }
    return w;
}

void check_forward(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                   int64_t samples, const STFTConfig & c) {
    // Negative counts are rejected first, because the casts to unsigned in the same condition
    // would turn them into huge values.
    if (batch < 0 || samples < 0 || uint64_t(audio.size()) != uint64_t(batch) * uint64_t(samples) ||
        window.size() != c.win_length) {
        throw std::runtime_error("STFT input size mismatch");
    }
    if (c.n_fft < 1) throw std::runtime_error("STFT n_fft must be at least 1, got " + std::to_string(c.n_fft));
    if (c.hop_length < 1) {
        throw std::runtime_error("STFT hop_length must be at least 1, got " + std::to_string(c.hop_length));
    }
    // This has to follow the n_fft test: a negative n_fft cast to unsigned would be huge and let
    // any window length pass.
    if (c.win_length > uint64_t(c.n_fft)) {
        throw std::runtime_error("STFT win_length " + std::to_string(c.win_length) + " exceeds n_fft " +
                                 std::to_string(c.n_fft));
    }
}

}  // namespace

// The reference stays usable after the lock is released: entries are never removed or changed, and
// an unordered_map keeps references to its elements valid when it grows.
const std::vector<float> & get_cached_stft_window(const STFTConfig & config) {
    static std::mutex mutex;
    static std::unordered_map<WindowKey, std::vector<float>, WindowKeyHash> cache;
    std::lock_guard<std::mutex> lock(mutex);
    const WindowKey key{config.win_length, config.window};
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, make_hann(config.win_length, config.window)).first;
    return it->second;
}

StftFramer::StftFramer(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                       int64_t samples, const STFTConfig & c)
    : audio_(audio), window_(window), samples_(samples), config_(c) {
    check_forward(audio, window, batch, samples, c);
    const int64_t n_fft = c.n_fft;
    pad_ = c.center ? n_fft / 2 : 0;
    // With 16000 samples and the default config, pad_ is 200 and there are 1 + 16000 / 160 = 101
    // frames; without centring there are 98. The division truncates toward zero, so an uncentred
    // input of 300 samples still gives one frame with a padded tail, 200 samples give none, and 80
    // give -1, which is refused.
    frames_ = 1 + (samples + 2 * pad_ - n_fft) / c.hop_length;
    if (frames_ < 0) {
        throw std::runtime_error("STFT input of " + std::to_string(samples) + " samples is too short for n_fft " +
                                 std::to_string(n_fft));
    }
    const int64_t win = int64_t(c.win_length);
    // A window shorter than the FFT is centred in the frame; when the difference is odd, the extra
    // zero goes to the right.
    offset_ = (n_fft - win) / 2;
    // Reflect padding is only possible on two or more samples; check the
    // positions the frames actually reach.
    const bool reflect = c.pad_mode == uint32_t(STFTPadMode::Reflect);
    const int64_t first_src = -pad_ + offset_;
    const int64_t last_src = (frames_ - 1) * c.hop_length - pad_ + offset_ + win - 1;
    // With a single sample the mirroring loop in frame would switch between s and -s forever. Only
    // positions under the window count, so one sample is accepted when no frame reaches outside
    // it.
    if (frames_ > 0 && batch > 0 && reflect && samples < 2 && win > 0 && (first_src < 0 || last_src >= samples)) {
        throw std::runtime_error("STFT reflect padding requires at least 2 samples, got " + std::to_string(samples));
    }
}

// Writes exactly n_fft values to out: the windowed samples in the middle and zeros on both sides.
// Indices b and f are not checked.
void StftFramer::frame(int64_t b, int64_t f, float * out) const {
    const int64_t n_fft = config_.n_fft;
    const int64_t win = int64_t(config_.win_length);
    std::fill(out, out + offset_, 0.0f);
    std::fill(out + offset_ + win, out + n_fft, 0.0f);
    float * dst = out + offset_;
    const float * x = audio_.data() + b * samples_;
    const float * w = window_.data();
    const int64_t s0 = f * config_.hop_length - pad_ + offset_;
    // Frames that lie wholly inside the signal need no padding decision per sample. With long
    // audio nearly all frames take this path.
    if (s0 >= 0 && s0 + win <= samples_) {
        for (int64_t j = 0; j < win; ++j) dst[j] = x[s0 + j] * w[j];
        return;
    }
    const bool reflect = config_.pad_mode == uint32_t(STFTPadMode::Reflect);
    for (int64_t j = 0; j < win; ++j) {
        int64_t s = s0 + j;
        float v = 0.0f;
        if (s >= 0 && s < samples_) {
            v = x[s];
        } else if (reflect) {
            // Mirrors around the end samples without repeating them: with four samples, -2 becomes
            // 2 and 5 becomes 1. The loop is needed when the padding is longer than the signal,
            // where one reflection may land outside again: -5 becomes 5, then 1.
            while (s < 0 || s >= samples_) {
                if (s < 0) s = -s;
                if (s >= samples_) s = 2 * samples_ - 2 - s;
            }
            v = x[s];
        }
        dst[j] = v * w[j];
    }
}

FrameSpectrum stft_frame_spectrum(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                                  int64_t samples, const STFTConfig & c, size_t threads) {
    const StftFramer framer(audio, window, batch, samples, c);
    const int64_t n_fft = c.n_fft;
    const int64_t frames = framer.frames();
    const int64_t bins = framer.bins();
    FrameSpectrum out;
    out.frames = frames;
    out.bins = bins;
    // With nothing to transform the spectrum stays empty, but the frame and bin counts are set, so
    // callers can still form the right shape.
    if (frames == 0 || batch == 0) return out;
    std::vector<float> framed(size_t(batch * frames * n_fft));
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t f = 0; f < frames; ++f) framer.frame(b, f, framed.data() + (b * frames + f) * n_fft);
    }
    out.spec.resize(size_t(batch * frames * bins));
    // Strides are in bytes, 4 for a float and 8 for a complex value, and the transform runs along
    // axis 2. With n_fft 400, consecutive input frames lie 1600 bytes apart. The forward transform
    // is left unscaled.
    real_fft_forward({size_t(batch), size_t(frames), size_t(n_fft)},
                     {std::ptrdiff_t(frames * n_fft * 4), std::ptrdiff_t(n_fft * 4), 4},
                     {std::ptrdiff_t(frames * bins * 8), std::ptrdiff_t(bins * 8), 8}, 2, framed.data(), out.spec.data(),
                     1.0f, threads);
    return out;
}

// The FFT leaves the bins of one frame side by side, while the result keeps the frames of one bin
// side by side. This method reorders the values and splits each complex number into two floats.
AudioTensor STFT::compute_complex(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                                  int64_t samples, const STFTConfig & c, size_t threads) const {
    const FrameSpectrum fs = stft_frame_spectrum(audio, window, batch, samples, c, threads);
    const int64_t frames = fs.frames;
    const int64_t bins = fs.bins;
    AudioTensor out;
    out.shape = {batch, bins, frames, 2};
    out.data.assign(size_t(batch * bins * frames * 2), 0.0f);
    if (fs.spec.empty()) return out;
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t f = 0; f < frames; ++f) {
            for (int64_t k = 0; k < bins; ++k) {
                const std::complex<float> v = fs.spec[size_t((b * frames + f) * bins + k)];
                float * dst = out.data.data() + ((b * bins + k) * frames + f) * 2;
                dst[0] = v.real();
                dst[1] = v.imag();
            }
        }
    }
    return out;
}

// Built on the complex result, so both have the same checks, padding and order; each pair of
// floats becomes one magnitude.
AudioTensor STFT::compute_magnitude(const std::vector<float> & audio, const std::vector<float> & window, int64_t batch,
                                    int64_t samples, const STFTConfig & c, size_t threads) const {
    AudioTensor cplx = compute_complex(audio, window, batch, samples, c, threads);
    AudioTensor out;
    out.shape = {cplx.shape[0], cplx.shape[1], cplx.shape[2]};
    out.data.resize(cplx.data.size() / 2);
    for (size_t i = 0; i < out.data.size(); ++i) {
        const float re = cplx.data[2 * i];
        const float im = cplx.data[2 * i + 1];
        out.data[i] = std::sqrt(re * re + im * im);
    }
    return out;
}

// Restores the frame-by-frame order, inverts all frames in one call, adds the windowed frames up
// at their hop positions and divides by the summed squared window. The checks come first because
// every later index relies on them.
AudioTensor ISTFT::compute(const std::vector<float> & spectrogram, const std::vector<float> & window, int64_t batch,
                           int64_t freq_bins, int64_t frames, int64_t length, const STFTConfig & c,
                           size_t threads) const {
    if (batch < 0 || freq_bins < 0 || frames < 0 ||
        uint64_t(spectrogram.size()) != uint64_t(batch) * uint64_t(freq_bins) * uint64_t(frames) * 2 ||
        window.size() != c.win_length) {
        throw std::runtime_error("ISTFT input size mismatch");
    }
    const int64_t n_fft = c.n_fft;
    if (n_fft < 1 || freq_bins != n_fft / 2 + 1) {
        throw std::runtime_error("ISTFT freq_bins " + std::to_string(freq_bins) + " does not match n_fft " +
                                 std::to_string(n_fft));
    }
    if (c.hop_length < 1) {
        throw std::runtime_error("ISTFT hop_length must be at least 1, got " + std::to_string(c.hop_length));
    }
    if (length < 0) throw std::runtime_error("ISTFT length must not be negative, got " + std::to_string(length));
    const int64_t half = n_fft / 2;
    // Each frame contributes at most n_fft samples; window values beyond that are not read.
    const int64_t l = std::min<int64_t>(n_fft, int64_t(c.win_length));
    const int64_t buffer = length + 2 * half;
    // The buffer holds the output plus half an FFT on each side. For 16000 samples and n_fft 400
    // that is 16400: 101 frames at hop 160 end exactly there, while a 102nd would need 16560 and
    // is refused.
    if (frames > 0 && (frames - 1) * c.hop_length + l > buffer) {
        throw std::runtime_error("ISTFT frames reach beyond the output: " + std::to_string(frames) + " frames of hop " +
                                 std::to_string(c.hop_length) + " need more than " + std::to_string(length) +
                                 " samples");
    }
    AudioTensor out;
    out.shape = {batch, length};
    out.data.assign(size_t(batch * length), 0.0f);
    if (batch == 0 || frames == 0) return out;

    std::vector<std::complex<float>> spec(size_t(batch * frames * freq_bins));
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t k = 0; k < freq_bins; ++k) {
            for (int64_t f = 0; f < frames; ++f) {
                const float * src = spectrogram.data() + ((b * freq_bins + k) * frames + f) * 2;
                spec[size_t((b * frames + f) * freq_bins + k)] = {src[0], src[1]};
            }
        }
    }
    std::vector<float> y(size_t(batch * frames * n_fft));
    // The factor 1 / n_fft offsets the unscaled forward transform, so a forward and an inverse
    // pass together return the framed values.
    real_fft_inverse({size_t(batch), size_t(frames), size_t(n_fft)},
                     {std::ptrdiff_t(frames * freq_bins * 8), std::ptrdiff_t(freq_bins * 8), 8},
                     {std::ptrdiff_t(frames * n_fft * 4), std::ptrdiff_t(n_fft * 4), 4}, 2, spec.data(), y.data(),
                     1.0f / float(n_fft), threads);
    std::vector<float> acc(static_cast<size_t>(buffer));
    std::vector<float> weight(static_cast<size_t>(buffer));
    for (int64_t b = 0; b < batch; ++b) {
        // The buffers are shared by all batch entries and must be cleared, or one signal would add
        // into the next.
        std::fill(acc.begin(), acc.end(), 0.0f);
        std::fill(weight.begin(), weight.end(), 0.0f);
        for (int64_t f = 0; f < frames; ++f) {
            const float * frame = y.data() + (b * frames + f) * n_fft;
            for (int64_t j = 0; j < l; ++j) {
                acc[size_t(f * c.hop_length + j)] += frame[j] * window[size_t(j)];
                // A frame has met the window twice, once in analysis and once in the line above,
                // so the sum of squared window values is the gain to divide out.
                weight[size_t(f * c.hop_length + j)] += window[size_t(j)] * window[size_t(j)];
            }
        }
        for (int64_t t = 0; t < length; ++t) {
            // Skipping half samples removes the leading pad. Where the windows sum to almost
            // nothing the divisor becomes 1, which leaves a tiny value instead of amplifying
            // rounding noise or dividing by zero.
            const float w = weight[size_t(half + t)];
            out.data[size_t(b * length + t)] = acc[size_t(half + t)] / (w > 1e-8f ? w : 1.0f);
        }
    }
    return out;
}

}  // namespace engine::audio

// Rate conversion keeps, per phase, only the taps whose window is open
// (|t| below six crossings): outside them the Hann window is cos²(π/2),
// zero but for rounding, so the sum over the full n-tap kernel and over
// this span agree to far below single precision, and a 44.1 kHz to 16 kHz
// conversion costs about 35 products per output instead of 475. The taps
// themselves are computed exactly as the full kernel defines them.
#include "runtime/audio_resample.h"

#include "core/log.h"

#include <cmath>
#include <numeric>

namespace dv::audio {
namespace {

// Beyond these a rate pair or a clip is bad input, not work to attempt:
// 16 M kept taps (128 MB) and 2^30 output samples (4 GB).
constexpr uint64_t kMaxKeptTaps      = uint64_t(1) << 24;
constexpr uint64_t kMaxOutputSamples = uint64_t(1) << 30;

constexpr double kPi        = 3.14159265358979323846;
constexpr double kHalfWidth = 6.0;  // zero crossings on each side

struct Phase {
    int64_t             first = 0;  // tap index j of taps[0]
    std::vector<double> taps;
};

} // namespace

std::vector<float> downmix_to_mono(const float * samples, uint64_t frames, uint32_t channels) {
    if (frames == 0 || samples == nullptr || channels == 0) {
        return {};
    }
    if (frames > kMaxOutputSamples) {
        LOG_ERROR("audio downmix of %llu frames refused: more than %llu", (unsigned long long) frames,
                  (unsigned long long) kMaxOutputSamples);
        return {};
    }
    if (channels == 1) {
        return std::vector<float>(samples, samples + frames);
    }
    std::vector<float> out((size_t) frames);
    const float        scale = 1.0f / (float) channels;
    for (uint64_t f = 0; f < frames; ++f) {
        const float * frame = samples + f * channels;
        float         sum   = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) {
            sum += frame[c];
        }
        out[(size_t) f] = sum * scale;
    }
    return out;
}

std::vector<float> resample_audio(const float * samples, uint64_t count, uint32_t in_rate, uint32_t out_rate) {
    if (count == 0 || samples == nullptr || in_rate == 0 || out_rate == 0) {
        return {};
    }
    if (in_rate == out_rate) {
        if (count > kMaxOutputSamples) {
            LOG_ERROR("audio resample of %llu samples refused: more than %llu", (unsigned long long) count,
                      (unsigned long long) kMaxOutputSamples);
            return {};
        }
        return std::vector<float>(samples, samples + count);
    }
    const uint64_t g = std::gcd(in_rate, out_rate);
    const uint64_t I = in_rate / g;
    const uint64_t O = out_rate / g;

    // ceil(count · O / I) without overflow: count and O are below 2^64 and
    // 2^32, so the product fits in 128 bits.
    const unsigned __int128 wide = (unsigned __int128) count * O + (I - 1);
    const unsigned __int128 L128 = wide / I;
    if (L128 > kMaxOutputSamples) {
        LOG_ERROR("audio resample %u Hz -> %u Hz of %llu samples refused: the output would exceed %llu samples",
                  in_rate, out_rate, (unsigned long long) count, (unsigned long long) kMaxOutputSamples);
        return {};
    }
    const uint64_t L = (uint64_t) L128;

    const double  base  = (double) std::min(I, O) * 0.99;
    const int64_t width = (int64_t) std::ceil(kHalfWidth * (double) I / base);
    const int64_t n     = (int64_t) I + 2 * width;
    // Open taps per phase: |t| < 6 spans 12·I/base tap positions, plus the
    // two ends; bound the phases' total before building any.
    const double per_phase = 2.0 * kHalfWidth * (double) I / base + 3.0;
    if (per_phase * (double) O > (double) kMaxKeptTaps) {
        LOG_ERROR("audio resample %u Hz -> %u Hz refused: its filter (%llu phases of about %.0f taps) is too large",
                  in_rate, out_rate, (unsigned long long) O, per_phase);
        return {};
    }

    std::vector<Phase> phases((size_t) O);
    for (uint64_t p = 0; p < O; ++p) {
        const double centre = (double) width + (double) I * ((double) p / (double) O);
        const double reach  = (double) I * kHalfWidth / base;
        int64_t      lo     = std::max<int64_t>(0, (int64_t) std::floor(centre - reach) - 1);
        int64_t      hi     = std::min<int64_t>(n - 1, (int64_t) std::ceil(centre + reach) + 1);
        Phase &      ph     = phases[(size_t) p];
        bool         open   = false;
        for (int64_t j = lo; j <= hi; ++j) {
            double t = ((double) (j - width) / (double) I - (double) p / (double) O) * base;
            if (!(std::fabs(t) < kHalfWidth)) {
                if (open) {
                    break;  // the open taps are one run
                }
                continue;
            }
            if (!open) {
                ph.first = j;
                open     = true;
            }
            const double tau    = t * kPi;
            const double c      = std::cos(tau / kHalfWidth * 0.5);
            const double window = c * c;
            const double sinc   = tau == 0.0 ? 1.0 : std::sin(tau) / tau;
            ph.taps.push_back(window * sinc * (base / (double) I));
        }
    }

    std::vector<float> out((size_t) L, 0.0f);
    const int64_t      N      = (int64_t) count;
    const uint64_t     blocks = count / I;
    for (uint64_t b = 0; b <= blocks; ++b) {
        const int64_t origin = (int64_t) (b * I) - width;  // input index of tap j = 0
        for (uint64_t p = 0; p < O; ++p) {
            const uint64_t idx = b * O + p;
            if (idx >= L) {
                break;
            }
            const Phase & ph = phases[(size_t) p];
            const int64_t k  = (int64_t) ph.taps.size();
            // taps whose input sample lies inside [0, N)
            const int64_t s0   = origin + ph.first;
            const int64_t from = std::max<int64_t>(0, -s0);
            const int64_t to   = std::min<int64_t>(k, N - s0);
            const double * h   = ph.taps.data();
            double         acc = 0.0;
            for (int64_t i = from; i < to; ++i) {
                acc += (double) samples[s0 + i] * h[i];
            }
            out[(size_t) idx] = (float) acc;
        }
    }
    return out;
}

} // namespace dv::audio

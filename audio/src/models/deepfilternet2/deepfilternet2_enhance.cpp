// DeepFilterNet2's 48 kHz waveform road on the host: a 960-point analysis
// with a 480-sample hop and a window whose squares overlap to 1, two
// feature streams with running normalisations (ERB band powers in dB and
// the unit-normalised low spectrum), one run of the network, ERB gains on
// every bin, a 5-tap complex filter over the last five frames of the lowest
// 96 bins blended by the per-frame weight, and overlap-add synthesis with
// the analysis memory's 480-sample delay cropped. Inputs above 2 s run as
// 1 s segments with a 36,000-sample hop, cross-faded over the 12,000
// overlapping samples, so every segment uses one cached graph.
#include <cmath>
#include <complex>
#include <stdexcept>

#include "framework/audio/fft.h"
#include "models/deepfilternet2/deepfilternet2_graph.h"

namespace engine::audio {

namespace {

constexpr int32_t kSampleRate = 48000;
constexpr int64_t kFrame = 960;
constexpr int64_t kHop = 480;
constexpr int64_t kBins = 481;
constexpr int64_t kBands = 32;
constexpr int64_t kDfBins = 96;
constexpr int64_t kDfOrder = 5;
constexpr int64_t kWholeLimit = 96000;
constexpr int64_t kSegment = 48000;
constexpr int64_t kSegmentHop = 36000;
constexpr int64_t kFade = 12000;
constexpr float kAlpha = 0.99f;

const std::vector<float> & window() {
    // The table is built by the first caller and shared by reference afterwards, so analysis and
    // synthesis multiply by the same values. The static initialiser runs once even when several
    // threads arrive together.
    static const std::vector<float> w = [] {
        std::vector<float> v(kFrame);
        const double pi = 3.14159265358979323846;
        for (int64_t i = 0; i < kFrame; ++i) {
            const double s = std::sin(pi * (double(i) + 0.5) / double(kFrame));
            // With s² = sin² of the inner angle, the sample half a frame later has 1 - s², so the
            // pair becomes sin(π/2·s²) and cos(π/2·s²), whose squares sum to 1. That identity lets
            // the same window serve twice, before the forward and after the inverse transform.
            v[size_t(i)] = float(std::sin(pi / 2.0 * s * s));
        }
        return v;
    }();
    return w;
}

using Complex = std::complex<float>;

struct Features {
    std::vector<Complex> spectrum;  // frames · 481, frame-major
    int64_t frames = 0;
    Tensor4 erb;
    Tensor4 spec;
};

Features analyse(const std::vector<float> & x) {
    const int64_t n = int64_t(x.size());
    Features f;
    // Integer division gives floor(n / 480) + 2 frames: 48,000 samples make 102 and a single
    // sample makes 2. The extra frames flush the last input through the one-hop delay, so T · 480
    // exceeds n.
    f.frames = (n + kFrame) / kHop;
    const int64_t T = f.frames;
    const std::vector<float> & w = window();
    const std::shared_ptr<RealFFTPlan> plan = get_real_fft_plan(size_t(kFrame));
    f.spectrum.assign(size_t(T * kBins), Complex(0.0f, 0.0f));
    std::vector<float> memory(kHop, 0.0f), buffer(kFrame);
    // x followed by 960 zeros, and zeros beyond.
    const auto sample = [&](int64_t i) { return i < n ? x[size_t(i)] : 0.0f; };
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t i = 0; i < kHop; ++i) {
            buffer[size_t(i)] = w[size_t(i)] * memory[size_t(i)];
            buffer[size_t(kHop + i)] = w[size_t(kHop + i)] * sample(kHop * t + i);
        }
        // The memory may change only after both halves of the buffer are filled; updated earlier,
        // the frame would hold the same hop twice. It starts at zero, so frame 0 has a silent
        // first half.
        for (int64_t i = 0; i < kHop; ++i) memory[size_t(i)] = sample(kHop * t + i);
        // The strides are in bytes, 4 per float and 8 per complex value. The factor 1/960 is
        // applied here while the inverse uses 1.0, and the dB levels below depend on it, so it
        // cannot be moved to the other side alone.
        plan->forward({size_t(kFrame)}, {4}, {8}, 0, buffer.data(), f.spectrum.data() + t * kBins, 1.0f / 960.0f, 1);
    }

    const std::vector<size_t> widths = deepfilternet2_erb_widths();
    const float one_minus = 1.0f - kAlpha;
    f.erb.c = 1;
    f.erb.t = T;
    f.erb.f = kBands;
    f.erb.values.assign(size_t(T * kBands), 0.0f);
    std::vector<float> s(kBands);
    // The running means start on a line from -60 dB at band 0 to -90 dB at band 31.
    for (int64_t b = 0; b < kBands; ++b) s[size_t(b)] = -60.0f - 30.0f * float(b) / 31.0f;
    f.spec.c = 2;
    f.spec.t = T;
    f.spec.f = kDfBins;
    f.spec.values.assign(size_t(2 * T * kDfBins), 0.0f);
    std::vector<float> u(kDfBins);
    // The start values fall from 0.001 at bin 0 to about 0.0001 at bin 95. They are positive, so
    // the division by the square root below has a nonzero divisor even when the first frame is
    // silent.
    for (int64_t k = 0; k < kDfBins; ++k) u[size_t(k)] = 0.001f - 9.473684e-06f * float(k);
    for (int64_t t = 0; t < T; ++t) {
        const Complex * X = f.spectrum.data() + t * kBins;
        size_t bin = 0;
        for (int64_t b = 0; b < kBands; ++b) {
            const size_t width = widths[size_t(b)];
            float p = 0.0f;
            // The bin counter is not reset between bands: the widths cut the spectrum into
            // adjacent runs from bin 0, so their sum must not exceed 481.
            for (size_t k = 0; k < width; ++k, ++bin) {
                p += (X[bin].real() * X[bin].real() + X[bin].imag() * X[bin].imag()) / float(width);
            }
            const float e = 10.0f * std::log10(p + 1e-10f);
            // The mean is updated before it is subtracted, so a frame is part of its own
            // reference. Silence in band 0 of the first frame gives e = -100 through the 1e-10
            // floor, s = -1 - 59.4 = -60.4 and a feature of -39.6 / 40 = -0.99.
            s[size_t(b)] = e * one_minus + s[size_t(b)] * kAlpha;
            f.erb.values[size_t(t * kBands + b)] = (e - s[size_t(b)]) / 40.0f;
        }
        for (int64_t k = 0; k < kDfBins; ++k) {
            const float re = X[k].real(), im = X[k].imag();
            // The state tracks magnitude, not power, and the feature is divided by its square
            // root, so the result still scales with level.
            u[size_t(k)] = std::sqrt(re * re + im * im) * one_minus + u[size_t(k)] * kAlpha;
            const float d = std::sqrt(u[size_t(k)]);
            f.spec.values[size_t(t * kDfBins + k)] = re / d;
            // Offsetting by T frames puts the imaginary parts in the second channel plane,
            // matching the [2, T, 96] order of the tensor.
            f.spec.values[size_t((T + t) * kDfBins + k)] = im / d;
        }
    }
    return f;
}

}  // namespace

// Everything that depends on earlier audio (memory, running means, overlap) starts afresh in each
// call, so results do not depend on what was processed before. The spectrum from the analysis is
// overwritten in place, first by the gains and then by the deep filter.
MonoAudioResult run_mono_48k_whole(const DeepFilterNet2ModelState & state, const std::vector<float> & x) {
    const int64_t n = int64_t(x.size());
    Features f = analyse(x);
    const int64_t T = f.frames;
    const DeepFilterNet2GraphOutput out = cached_forward_graph(state, T).run(f.erb, f.spec);

    const Tensor4 mask = tensor4_from_values(out.mask.values, out.mask.shape, "erb_mask");
    if (out.alpha.shape != std::vector<int64_t>{1, T, 1}) dfn_fail("DeepFilterNet2 df alpha shape mismatch");
    const std::vector<size_t> widths = deepfilternet2_erb_widths();
    std::vector<Complex> & spec = f.spectrum;
    for (int64_t t = 0; t < T; ++t) {
        size_t bin = 0;
        for (int64_t b = 0; b < kBands; ++b) {
            const float g = mask.values[size_t(t * mask.f + b)];
            for (size_t k = 0; k < widths[size_t(b)]; ++k, ++bin) {
                Complex & v = spec[size_t(t * kBins) + bin];
                v = Complex(v.real() * g, v.imag() * g);
            }
        }
    }

    // The deep filter reads the masked spectrum of the five last frames.
    const std::vector<Complex> masked = spec;
    const std::vector<float> & coef = out.coefficients.values;
    for (int64_t t = 0; t < T; ++t) {
        const float a = out.alpha.values[size_t(t)];
        for (int64_t k = 0; k < kDfBins; ++k) {
            float acc_re = 0.0f, acc_im = 0.0f;
            for (int64_t m = 0; m < kDfOrder; ++m) {
                // Tap 4 is the current frame and tap 0 the one four earlier. At t = 1 taps 0 to 2
                // would fall on frames -3 to -1 and are skipped, which equals silence before the
                // start.
                const int64_t src = t - (kDfOrder - 1) + m;
                if (src < 0) continue;
                const Complex y = masked[size_t(src * kBins + k)];
                // A frame holds 960 coefficients, 96 bins of 5 real and imaginary pairs; this 960
                // is not the window length. For t = 2, k = 3, m = 1 the pair sits at 1952 and
                // 1953.
                const float c_re = coef[size_t(t * 960 + k * 10 + 2 * m)];
                const float c_im = coef[size_t(t * 960 + k * 10 + 2 * m + 1)];
                acc_re += y.real() * c_re - y.imag() * c_im;
                acc_im += y.real() * c_im + y.imag() * c_re;
            }
            const Complex y = masked[size_t(t * kBins + k)];
            // Writing to spec while reading from masked keeps later frames from filtering values
            // that were already filtered. A weight of 0 leaves the masked bin and 1 takes the
            // filter output alone; bins from 96 up keep just their gain.
            spec[size_t(t * kBins + k)] =
                Complex(y.real() * (1.0f - a) + acc_re * a, y.imag() * (1.0f - a) + acc_im * a);
        }
    }

    const std::vector<float> & w = window();
    const std::shared_ptr<RealFFTPlan> plan = get_real_fft_plan(size_t(kFrame));
    std::vector<float> overlap(kHop, 0.0f), z(kFrame), output(size_t(T * kHop + kHop), 0.0f);
    for (int64_t t = 0; t < T; ++t) {
        plan->inverse({size_t(kFrame)}, {8}, {4}, 0, spec.data() + t * kBins, z.data(), 1.0f, 1);
        for (int64_t i = 0; i < kFrame; ++i) z[size_t(i)] *= w[size_t(i)];
        for (int64_t i = 0; i < kHop; ++i) output[size_t(kHop * t + i)] = overlap[size_t(i)] + z[size_t(i)];
        for (int64_t i = 0; i < kHop; ++i) overlap[size_t(i)] = z[size_t(kHop + i)];
    }
    for (int64_t i = 0; i < kHop; ++i) output[size_t(kHop * T + i)] = overlap[size_t(i)];
    if (int64_t(output.size()) < n + kHop) dfn_fail("DeepFilterNet2 synthesis output is shorter than requested crop");
    // The second half of frame t carries input from 480·t but is emitted one hop later, so input
    // sample i lands at output i + 480. Skipping the first hop realigns the two.
    return {kSampleRate, std::vector<float>(output.begin() + kHop, output.begin() + kHop + n)};
}

MonoAudioResult DeepFilterNet2Model::run_mono_48k(const std::vector<float> & x) const {
    if (!state_) dfn_fail("DeepFilterNet2 model is not initialized");
    if (x.empty()) dfn_fail("DeepFilterNet2 waveform input is empty");
    const int64_t n = int64_t(x.size());
    if (n <= kWholeLimit) return run_mono_48k_whole(*state_, x);

    std::vector<float> padded = x;
    // Padding makes the last segment end exactly at L. For n = 100,000, r is 16,000, so 20,000
    // zeros bring L to 120,000 and segments start at 0, 36,000 and 72,000.
    const int64_t r = (n - kSegment) % kSegmentHop;
    if (r != 0) padded.resize(size_t(n + kSegmentHop - r), 0.0f);
    const int64_t L = int64_t(padded.size());
    std::vector<float> acc(size_t(L), 0.0f), wsum(size_t(L), 0.0f);
    for (int64_t off = 0; off <= L - kSegment; off += kSegmentHop) {
        const std::vector<float> segment(padded.begin() + off, padded.begin() + off + kSegment);
        const MonoAudioResult y = run_mono_48k_whole(*state_, segment);
        if (int64_t(y.samples.size()) != kSegment) dfn_fail("DeepFilterNet2 segmented output length mismatch");
        for (int64_t i = 0; i < kSegment; ++i) {
            float h = 1.0f;
            // The outer edges of the signal keep full weight because no neighbour covers them.
            // Inside, the ramps are complementary: at absolute sample 36,000 the ending segment
            // has 12,000/12,001 and the starting one 1/12,001. The two ramps of one segment do not
            // meet, as 12,000 is below 36,000.
            if (i < kFade && off > 0) h = float(i + 1) / float(kFade + 1);
            if (i >= kSegment - kFade && off < L - kSegment) h = float(kSegment - i) / float(kFade + 1);
            acc[size_t(off + i)] += y.samples[size_t(i)] * h;
            wsum[size_t(off + i)] += h;
        }
    }
    acc.resize(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        if (!(wsum[size_t(i)] > 0.0f)) dfn_fail("DeepFilterNet2 segmented synthesis produced an uncovered sample");
        // The weights already sum to 1 up to rounding; dividing by the actual sum removes what
        // rounding leaves.
        acc[size_t(i)] /= wsum[size_t(i)];
    }
    return {kSampleRate, std::move(acc)};
}

DeepFilterNet2FeatureOutput DeepFilterNet2Model::run_features(const std::vector<float> & erb_values,
                                                              const std::vector<int64_t> & erb_dims,
                                                              const std::vector<float> & spec_values,
                                                              const std::vector<int64_t> & spec_dims) const {
    if (!state_) dfn_fail("DeepFilterNet2 model is not initialized");
    const Tensor4 erb = tensor4_from_values(erb_values, erb_dims, "feat_erb");
    const Tensor4 spec = tensor4_from_values(spec_values, spec_dims, "feat_spec");
    // Both streams must describe the same number of frames, since one T sizes the graph. The test
    // for T < 1 matters because tensor4_from_values accepts a zero dimension when the value list
    // is empty.
    if (erb.c != 1 || erb.f != kBands || spec.c != 2 || spec.f != kDfBins || erb.t != spec.t || erb.t < 1) {
        dfn_fail("DeepFilterNet2 feature input shape mismatch");
    }
    DeepFilterNet2GraphOutput out = cached_forward_graph(*state_, erb.t).run(erb, spec);
    return {std::move(out.mask), std::move(out.coefficients), std::move(out.lsnr), std::move(out.alpha)};
}

}  // namespace engine::audio

// RNNoise's analysis and synthesis of one frame. The pitch estimator is the
// CELT one with two differences kept on purpose: the LPC coefficients stay
// at one eighth of their value through the whitening filter, and every
// search works on the half-rate signal, so periods are doubled at the end.
// Sums that the estimator needs exactly run in double precision; the rest
// is single precision, step by step in the order written.
#include "models/rnnoise/rnnoise_dsp.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/audio/fft.h"

namespace engine::audio {

namespace {

// Turns 480-sample frames into spectra, band energies and network features, and turns held spectra
// and band gains back into samples. Analysis high-passes a frame, transforms it together with the
// one before, then finds a pitch period and transforms a second window taken that many samples
// earlier. The period comes from a chain: downsample, pitch_search for a lag, remove_doubling for
// the final value, which also leaves period and gain in the state for the next frame. Synthesis
// works on the spectrum stored by its previous call and stores the new frame last, so frames must
// arrive in order.
constexpr int kEdges[34] = {0,  2,  4,  6,  8,  10, 12, 15, 18, 21, 24,  28,  32,  36,  41,  47,  53,
                            60, 68, 77, 87, 98, 110, 124, 140, 157, 176, 198, 223, 251, 282, 317, 356, 400};
// Indexed by the divisor k in remove_doubling, where the lag T0/k is checked together with
// kSecondCheck[k]·T0/k. From k = 3 on each entry is below k, which keeps the second lag shorter
// than T0; k = 2 has its own rule there.
constexpr int kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
// Periods in full-rate samples. The pitch buffer's 1728 samples are these 768 plus one 960-sample
// window, so a window set back by the longest period still starts inside the buffer.
constexpr int kMaxPeriod = 768;
constexpr int kMinPeriod = 60;

// The rising half of a power-complementary window: w[i]² + w[479 − i]² is 1. It is applied once in
// analysis and once in synthesis, so overlapping halves of an unchanged spectrum add up to the
// input; another shape must keep that sum.
const std::array<float, kRnnoiseFrame> & window() {
    static const std::array<float, kRnnoiseFrame> w = [] {
        std::array<float, kRnnoiseFrame> v{};
        const double pi = 3.14159265358979323846;
        for (int i = 0; i < kRnnoiseFrame; ++i) {
            const double s = std::sin(0.5 * pi * (i + 0.5) / double(kRnnoiseFrame));
            v[size_t(i)] = float(std::sin(0.5 * pi * s * s));
        }
        return v;
    }();
    return w;
}

void apply_window(std::array<float, kRnnoiseWindow> & x) {
    const auto & w = window();
    for (int i = 0; i < kRnnoiseFrame; ++i) {
        x[size_t(i)] *= w[size_t(i)];
        x[size_t(kRnnoiseWindow - 1 - i)] *= w[size_t(i)];
    }
}

// The {4} and {8} are strides in bytes, one float in and one complex float out. This direction is
// unscaled; the inverse in synthesis carries the whole factor 1/960.
void forward_fft(const std::array<float, kRnnoiseWindow> & in, RnnoiseSpectrum & out) {
    get_real_fft_plan(kRnnoiseWindow)->forward({size_t(kRnnoiseWindow)}, {4}, {8}, 0, in.data(), out.data(), 1.0f, 1);
}

// Each bin is shared between the two edges around it by distance: bin 13 lies between edges 12 and
// 15, so 2/3 of it goes to sum[6] and 1/3 to sum[7]. Without `correlation` the second spectrum
// does not affect the result.
RnnoiseBandValues band_sums(const RnnoiseSpectrum & a, const RnnoiseSpectrum & b, bool correlation) {
    float sum[34] = {};
    for (int m = 0; m < 33; ++m) {
        const int s = kEdges[m + 1] - kEdges[m];
        for (int j = 0; j < s; ++j) {
            const std::complex<float> x = a[size_t(kEdges[m] + j)], y = b[size_t(kEdges[m] + j)];
            const float p = correlation ? x.real() * y.real() + x.imag() * y.imag() : std::norm(x);
            const float f = float(j) / float(s);
            sum[m] += (1.0f - f) * p;
            sum[m + 1] += f * p;
        }
    }
    // The outermost edges have no band of their own and are folded into their neighbours. Such a
    // band then holds three half-triangles instead of two, hence the 2/3.
    sum[1] = (sum[0] + sum[1]) * 2.0f / 3.0f;
    sum[32] = (sum[32] + sum[33]) * 2.0f / 3.0f;
    RnnoiseBandValues out{};
    for (int i = 0; i < kRnnoiseBands; ++i) out[size_t(i)] = sum[i + 1];
    return out;
}

// The counterpart of band_sums: v[i] belongs to edge i + 1, with straight lines between edges and
// flat ends. Bins from 400 up stay zero, so multiplying a spectrum by the result clears them.
std::array<float, kRnnoiseBins> interpolate(const RnnoiseBandValues & v) {
    std::array<float, kRnnoiseBins> g{};
    g[0] = g[1] = v[0];
    for (int l = 1; l < kRnnoiseBands; ++l) {
        const int s = kEdges[l + 1] - kEdges[l];
        for (int j = 0; j < s; ++j) {
            const float f = float(j) / float(s);
            g[size_t(kEdges[l] + j)] = (1.0f - f) * v[size_t(l - 1)] + f * v[size_t(l)];
        }
    }
    for (int k = 356; k < 400; ++k) g[size_t(k)] = v[31];
    return g;
}

// A cosine transform over the bands. Its scale is not the orthonormal 0.25 for 32 points, so
// changing it would rescale the features handed to the network.
void cepstrum(const RnnoiseBandValues & in, float * out) {
    for (int i = 0; i < kRnnoiseBands; ++i) {
        double sum = 0.0;
        for (int j = 0; j < kRnnoiseBands; ++j) {
            float c = std::cos((float(j) + 0.5f) * float(i) * 3.14159265f / 32.0f);
            if (i == 0) c *= 0.70710677f;
            sum += double(in[size_t(j)]) * double(c);
        }
        out[i] = 0.30151135f * float(sum);
    }
}

// The two best lags of a correlation list over `length` samples of `s`.
void best_two(const std::vector<float> & xc, const float * s, int length, int lags, int best[2]) {
    float S = 1.0f;
    for (int j = 0; j < length; ++j) S += s[j] * s[j];
    float num[2] = {-1.0f, -1.0f}, den[2] = {0.0f, 0.0f};
    best[0] = 0;
    best[1] = 1;
    for (int i = 0; i < lags; ++i) {
        if (xc[size_t(i)] > 0.0f) {
            const float c = xc[size_t(i)] * 1e-12f;
            const float n = c * c;
            // Compares n/S with the stored num/den by cross-multiplying, without a division. The
            // starting pair −1 and 0 lets the first positive correlation win; if there is none,
            // lags 0 and 1 are returned.
            if (n * den[1] > num[1] * S) {
                if (n * den[0] > num[0] * S) {
                    num[1] = num[0];
                    den[1] = den[0];
                    best[1] = best[0];
                    num[0] = n;
                    den[0] = S;
                    best[0] = i;
                } else {
                    num[1] = n;
                    den[1] = S;
                    best[1] = i;
                }
            }
        }
        // Slides the energy window one sample on. This also runs after the last lag, so `s` must
        // hold length + lags samples, one more than the correlations read.
        S += s[i + length] * s[i + length] - s[i] * s[i];
        S = std::max(S, 1.0f);
    }
}

double dot(const float * a, const float * b, int n) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += double(a[j]) * double(b[j]);
    return s;
}

float dotf(const float * a, const float * b, int n) {
    float s = 0.0f;
    for (int j = 0; j < n; ++j) s += a[j] * b[j];
    return s;
}

// Down-sampled, whitened copy of the pitch buffer (864 samples).
std::vector<float> downsample(const std::array<float, kRnnoisePitchBuffer> & b) {
    constexpr int n = kRnnoisePitchBuffer / 2;
    std::vector<float> d(n);
    d[0] = 0.25f * b[1] + 0.5f * b[0];
    for (int i = 1; i < n; ++i) d[size_t(i)] = 0.25f * b[size_t(2 * i - 1)] + 0.5f * b[size_t(2 * i)] + 0.25f * b[size_t(2 * i + 1)];
    float ac[5];
    for (int k = 0; k < 5; ++k) ac[k] = float(dot(d.data(), d.data() + k, n - k));
    ac[0] *= 1.0001f;
    for (int k = 1; k < 5; ++k) ac[k] -= ac[k] * (0.008f * float(k)) * (0.008f * float(k));
    float lpc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float error = ac[0];
    // An all-zero buffer leaves the coefficients at zero, which avoids dividing by a zero error.
    if (ac[0] != 0.0f) {
        for (int i = 0; i < 4; ++i) {
            double rr = 0.0;
            for (int j = 0; j < i; ++j) rr += double(lpc[j]) * double(ac[i - j]);
            rr += 0.125 * double(ac[i + 1]);
            const float r = float(-8.0 * rr / double(error));
            lpc[i] = 0.125f * r;
            for (int j = 0; j < (i + 1) / 2; ++j) {
                // Both values are read before either is written, since the pair updates each
                // other; for odd i the middle pair is one element and gets the same value twice.
                const float t1 = lpc[j], t2 = lpc[i - 1 - j];
                lpc[j] = t1 + r * t2;
                lpc[i - 1 - j] = t2 + r * t1;
            }
            error -= r * r * error;
            if (error < 0.001f * ac[0]) break;
        }
    }
    const float powers[4] = {0.9f, 0.80999994f, 0.7289999f, 0.6560999f};
    for (int k = 0; k < 4; ++k) lpc[k] *= powers[k];
    // The product of the predictor polynomial and 1 + 0.8·z⁻¹, merged into one five-tap filter
    // over past input samples.
    const float c[5] = {lpc[0] + 0.8f, lpc[1] + 0.8f * lpc[0], lpc[2] + 0.8f * lpc[1], lpc[3] + 0.8f * lpc[2],
                        0.8f * lpc[3]};
    std::vector<float> out(n);
    for (int i = 0; i < n; ++i) {
        float v = d[size_t(i)];
        for (int k = 0; k < 5; ++k) {
            if (i - 1 - k >= 0) v += c[k] * d[size_t(i - 1 - k)];
        }
        out[size_t(i)] = v;
    }
    return out;
}

int pitch_search(const std::vector<float> & d) {
    // The newest 480 half-rate samples. An index i into `d` is a start position, not a period: the
    // period is 384 − i here, or 768 − 2i at full rate.
    const float * x = d.data() + 384;
    std::vector<float> a(240), q(387), xc(147);
    for (int j = 0; j < 240; ++j) a[size_t(j)] = x[2 * j];
    for (int j = 0; j < 387; ++j) q[size_t(j)] = d[size_t(2 * j)];
    for (int i = 0; i < 147; ++i) xc[size_t(i)] = float(dot(a.data(), q.data() + i, 240));
    int coarse[2];
    best_two(xc, q.data(), 240, 147, coarse);
    std::vector<float> xf(294, 0.0f);
    for (int i = 0; i < 294; ++i) {
        // Only lags within 2 of a doubled coarse result are computed: a coarse 50 gives 98 to 102.
        // The others stay at zero, which best_two ignores.
        if (std::abs(i - 2 * coarse[0]) > 2 && std::abs(i - 2 * coarse[1]) > 2) continue;
        xf[size_t(i)] = std::max(-1.0f, float(dot(x, d.data() + i, 480)));
    }
    int fine[2];
    best_two(xf, d.data(), 480, 294, fine);
    const int b = fine[0];
    int offset = 0;
    if (b > 0 && b < 293) {
        const float u = xf[size_t(b - 1)], m = xf[size_t(b)], w = xf[size_t(b + 1)];
        if (w - u > 0.7f * (m - u)) {
            offset = 1;
        } else if (u - w > 0.7f * (m - w)) {
            offset = -1;
        }
    }
    return 2 * b - offset;
}

// Returns the period in samples and updates the state's period and gain.
int remove_doubling(RnnoiseAudioDspState & state, const std::vector<float> & d, int T0) {
    constexpr int N = 480;
    const float * x = d.data() + 384;
    const int P = state.last_pitch_period / 2;
    const float G = state.last_pitch_gain;
    const float xx = dotf(x, x, N);
    const float xy = dotf(x, x - T0, N);
    std::vector<float> yy(385);
    yy[0] = xx;
    float acc = xx;
    for (int i = 1; i <= 384; ++i) {
        // yy[i] is the energy of the 480 samples starting i before x, updated by one sample in and
        // one out. The running sum stays unclamped; only the stored copy is held at zero or above.
        acc = acc + x[-i] * x[-i] - x[N - i] * x[N - i];
        yy[size_t(i)] = std::max(0.0f, acc);
    }
    const float g0 = xy / std::sqrt(1.0f + xx * yy[size_t(T0)]);
    float best_xy = xy, best_yy = yy[size_t(T0)], g = g0;
    int T = T0;
    for (int k = 2; k <= 15; ++k) {
        // T0/k rounded to nearest: T0 = 200 and k = 3 give 67, and the second lag 2·200/3 gives
        // 133.
        const int T1 = (2 * T0 + k) / (2 * k);
        if (T1 < 30) break;
        const int T1b = k == 2 ? (T1 + T0 > 384 ? T0 : T0 + T1) : (2 * kSecondCheck[k] * T0 + k) / (2 * k);
        const float xy1 = 0.5f * (dotf(x, x - T1, N) + dotf(x, x - T1b, N));
        const float yy1 = 0.5f * (yy[size_t(T1)] + yy[size_t(T1b)]);
        const float g1 = xy1 / std::sqrt(1.0f + xx * yy1);
        float cont = 0.0f;
        if (std::abs(T1 - P) <= 1) {
            cont = G;
        } else if (std::abs(T1 - P) == 2 && 5 * k * k < T0) {
            cont = 0.5f * G;
        }
        // The bar is lower near the previous period and higher for short lags. With g0 = 0.8 and
        // T1 = 100 it is 0.56, but 0.3 if the last gain was 0.5 and its period matches. It uses
        // g0, not the best so far, so the last passing k, the shortest lag, wins.
        const float thr = T1 >= 90 ? std::max(0.3f, 0.7f * g0 - cont) : std::max(0.4f, 0.85f * g0 - cont);
        if (g1 > thr) {
            best_xy = xy1;
            best_yy = yy1;
            T = T1;
            g = g1;
        }
    }
    const float bxy = std::max(0.0f, best_xy);
    float pg = best_yy <= bxy ? 1.0f : bxy / (best_yy + 1.0f);
    float c[3];
    // T is at most 383, so the lag T + 1 reaches back exactly to the start of `d`.
    for (int k = 0; k < 3; ++k) c[k] = float(dot(x, x - (T + k - 1), N));
    int offset = 0;
    if (c[2] - c[0] > 0.7f * (c[1] - c[0])) {
        offset = 1;
    } else if (c[0] - c[2] > 0.7f * (c[1] - c[2])) {
        offset = -1;
    }
    pg = std::min(pg, g);
    const int period = std::max(kMinPeriod, 2 * T + offset);
    state.last_pitch_period = period;
    state.last_pitch_gain = pg;
    return period;
}

}  // namespace

RnnoiseBandValues rnnoise_band_energy(const RnnoiseSpectrum & spectrum) { return band_sums(spectrum, spectrum, false); }

RnnoiseAnalyzedAudioFrame analyze_rnnoise_audio_frame(RnnoiseAudioDspState & st, const float * samples) {
    RnnoiseAnalyzedAudioFrame f;
    std::array<float, kRnnoiseFrame> y{};
    float & m0 = st.highpass_memory[0];
    float & m1 = st.highpass_memory[1];
    for (int i = 0; i < kRnnoiseFrame; ++i) {
        const float x = samples[i];
        const float v = x + m0;
        // m0 must be updated before m1, because it needs the previous m1.
        m0 = (1.99599f * v - 2.0f * x) + m1;
        m1 = x - 0.996f * v;
        y[size_t(i)] = v;
    }
    std::copy(st.analysis_memory.begin(), st.analysis_memory.end(), st.analysis_window_buffer.begin());
    std::copy(y.begin(), y.end(), st.analysis_window_buffer.begin() + kRnnoiseFrame);
    st.analysis_memory = y;
    apply_window(st.analysis_window_buffer);
    forward_fft(st.analysis_window_buffer, f.spectrum);
    f.band_energy = rnnoise_band_energy(f.spectrum);

    std::copy(st.pitch_buffer.begin() + kRnnoiseFrame, st.pitch_buffer.end(), st.pitch_buffer.begin());
    std::copy(y.begin(), y.end(), st.pitch_buffer.end() - kRnnoiseFrame);
    const std::vector<float> d = downsample(st.pitch_buffer);
    const int pitch = pitch_search(d);
    // Converts the position to a half-rate lag: 568 gives (768 − 568)/2 = 100. Position 0 would
    // give 384, so it is held at 383 to leave room for the lag T + 1 in remove_doubling.
    const int T0 = pitch > 0 ? (kMaxPeriod - pitch) / 2 : 383;
    const int period = remove_doubling(st, d, T0);

    std::copy(st.pitch_buffer.begin() + (kMaxPeriod - period),
              st.pitch_buffer.begin() + (kMaxPeriod - period) + kRnnoiseWindow, st.pitch_window_buffer.begin());
    apply_window(st.pitch_window_buffer);
    forward_fft(st.pitch_window_buffer, f.pitch_spectrum);
    f.pitch_band_energy = rnnoise_band_energy(f.pitch_spectrum);
    f.band_correlation = band_sums(f.spectrum, f.pitch_spectrum, true);
    for (int i = 0; i < kRnnoiseBands; ++i) {
        f.band_correlation[size_t(i)] /= std::sqrt(f.band_energy[size_t(i)] * f.pitch_band_energy[size_t(i)] + 0.001f);
    }
    cepstrum(f.band_correlation, f.features.data() + 32);
    f.features[64] = float(period - 300) * 0.01f;

    RnnoiseBandValues L{};
    float follow = -2.0f, top = -2.0f, E = 0.0f;
    for (int i = 0; i < kRnnoiseBands; ++i) {
        float l = std::log10(f.band_energy[size_t(i)] + 0.01f);
        // Limits how fast the log spectrum may fall, by 1.5 per band and 7 below the peak. After a
        // band at 4, two empty bands at −2 become 2.5 and 1.
        l = std::max(l, follow - 1.5f);
        l = std::max(l, top - 7.0f);
        top = std::max(top, l);
        E += f.band_energy[size_t(i)];
        follow = std::max(follow - 1.5f, l);
        L[size_t(i)] = l;
    }
    // For a silent frame the first 32 features stay zero, while the correlation and period
    // features are already filled in.
    f.silence = E < 0.04f;
    if (!f.silence) {
        cepstrum(L, f.features.data());
        f.features[0] -= 12.0f;
        f.features[1] -= 4.0f;
    }
    return f;
}

void synthesize_rnnoise_audio_frame(RnnoiseAudioDspState & st, const RnnoiseAnalyzedAudioFrame & f, const float * g,
                                    float * out) {
    // An alias, changed in place; the state's copy is replaced only after the inverse transform.
    // If the new frame is silent, the held spectrum goes through unfiltered and `g` is not read.
    RnnoiseSpectrum & X = st.delayed_spectrum;
    if (!f.silence) {
        RnnoiseBandValues r{};
        for (int i = 0; i < kRnnoiseBands; ++i) {
            const float exp = st.delayed_band_correlation[size_t(i)], gi = g[i];
            float v;
            if (exp > gi) {
                v = 1.0f;
            } else {
                // Adds more of the pitch spectrum where the gain is low and the correlation high:
                // correlation 0.5 and gain 0.8 give about 0.187, so v is about 0.43. The clamp
                // keeps the root's argument in range.
                const float ratio = ((1.0f - gi * gi) * exp * exp) / ((1.0f - exp * exp) * gi * gi + 0.001f);
                v = std::sqrt(std::clamp(ratio, 0.0f, 1.0f));
            }
            r[size_t(i)] = v * std::sqrt(st.delayed_band_energy[size_t(i)] / (st.delayed_pitch_band_energy[size_t(i)] + 1e-8f));
        }
        const std::array<float, kRnnoiseBins> rf = interpolate(r);
        for (int k = 0; k < kRnnoiseBins; ++k) X[size_t(k)] += rf[size_t(k)] * st.delayed_pitch_spectrum[size_t(k)];
        const RnnoiseBandValues newE = rnnoise_band_energy(X);
        RnnoiseBandValues norm{};
        for (int i = 0; i < kRnnoiseBands; ++i) {
            // Brings each band back to about its energy before the pitch spectrum was added, so
            // that step alters the balance within a band rather than its level.
            norm[size_t(i)] = std::sqrt(st.delayed_band_energy[size_t(i)] / (newE[size_t(i)] + 1e-8f));
        }
        const std::array<float, kRnnoiseBins> nf = interpolate(norm);
        for (int k = 0; k < kRnnoiseBins; ++k) X[size_t(k)] *= nf[size_t(k)];
        RnnoiseBandValues gf{};
        for (int i = 0; i < kRnnoiseBands; ++i) {
            // A gain may fall to no less than 0.6 of the stored one: stored 0.9 and a new 0.1 give
            // 0.54.
            gf[size_t(i)] = std::max(g[i], 0.6f * st.last_gains[size_t(i)]);
            // Rescaled by the energy change to the next spectrum, so a band that grows tenfold
            // keeps only about a tenth of this floor.
            st.last_gains[size_t(i)] = std::min(1.0f, gf[size_t(i)] * (st.delayed_band_energy[size_t(i)] + 0.001f) /
                                                           (f.band_energy[size_t(i)] + 0.001f));
        }
        const std::array<float, kRnnoiseBins> gb = interpolate(gf);
        for (int k = 0; k < kRnnoiseBins; ++k) X[size_t(k)] *= gb[size_t(k)];
    }
    get_real_fft_plan(kRnnoiseWindow)
        ->inverse({size_t(kRnnoiseWindow)}, {8}, {4}, 0, X.data(), st.synthesis_buffer.data(), 0.0010416667f, 1);
    apply_window(st.synthesis_buffer);
    // The first half completes the tail kept by the previous call; that tail must be used before
    // the next line replaces it.
    for (int n = 0; n < kRnnoiseFrame; ++n) out[n] = st.synthesis_buffer[size_t(n)] + st.synthesis_memory[size_t(n)];
    std::copy(st.synthesis_buffer.begin() + kRnnoiseFrame, st.synthesis_buffer.end(), st.synthesis_memory.begin());
    st.delayed_spectrum = f.spectrum;
    st.delayed_pitch_spectrum = f.pitch_spectrum;
    st.delayed_band_energy = f.band_energy;
    st.delayed_pitch_band_energy = f.pitch_band_energy;
    st.delayed_band_correlation = f.band_correlation;
}

}  // namespace engine::audio

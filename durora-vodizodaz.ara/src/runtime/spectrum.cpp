// The Spectrum forecaster's fit and its bookkeeping. Everything is single
// precision: the design matrix by the Chebyshev recurrence, the normal
// equations, a row-by-row Cholesky factorisation with one jitter-and-retry
// pass for a pivot that is not positive, and the two triangular solves.

#include "runtime/spectrum.h"

#include "core/log.h"
#include "core/parallel.h"

#include "dade.h"

#include <math.h>

#include <algorithm>

namespace {

// The Chebyshev values T0(t) … T(K−1)(t).
void chebyshev_row(float t, int K, float * row) {
    if (K > 0) {
        row[0] = 1.0f;
    }
    if (K > 1) {
        row[1] = t;
    }
    // Each value needs the two before it: t = 0.5 gives 1, 0.5, then 2 · 0.5 · 0.5 − 1 = −0.5.
    for (int k = 2; k < K; ++k) {
        row[k] = 2.0f * t * row[k - 1] - row[k - 2];
    }
}

int32_t trunc_to_int32(float v) {
    // Written as a negated range test so that NaN also lands here; casting it, or a value outside
    // the int32 range, would be undefined.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) {
        return 0;
    }
    return (int32_t) v;
}

} // namespace

float SpectrumState::time_of(int32_t s) {
    // The scale is fixed at 50 steps whatever the run's length: step 0 maps to −1, step 25 to 0
    // and step 50 to 1. Later steps leave [−1, 1], where the Chebyshev values grow quickly.
    const float h = (float) s / 50.0f;
    return h + h - 1.0f;
}

bool SpectrumState::configure(float w_, int32_t m_, float lam_, int32_t window_, float flex_, int32_t warmup_,
                              float stop_, int64_t steps) {
    enabled = false;
    if (m_ < 0 || m_ > kSpectrumMaxDegree) {
        LOG_WARN("Spectrum disabled: m must be between 0 and %d, got %d", kSpectrumMaxDegree, m_);
        return false;
    }
    if (!(lam_ >= 0.0f)) {
        LOG_WARN("Spectrum disabled: lam must not be negative, got %.3f", lam_);
        return false;
    }
    w              = w_;
    m              = m_;
    lam            = lam_;
    window         = window_;
    flex           = flex_;
    warmup         = warmup_;
    stop           = stop_;
    step           = 0;
    since_computed = 0;
    forecasts      = 0;
    interval       = (float) window_;
    // Room for at least as many entries as the fit has coefficients: degree 3 keeps 6, degree 8
    // keeps 9.
    capacity       = std::max(m_ + 1, 6);
    // 20 steps with a stop of 0.9 give 18, so steps 18 and 19 are computed. A product below 1
    // truncates to 0, which means no limit.
    stop_step      = steps > 0 ? trunc_to_int32((float) steps * stop_) : 0;
    history.clear();
    times.clear();
    enabled = true;
    return true;
}

bool SpectrumState::should_predict() const {
    if (!enabled || step < warmup || (stop_step > 0 && step >= stop_step) || history.size() < 2) {
        return false;
    }
    // A cycle is k − 1 forecasts followed by one computed step. An interval of 2.5 still gives k =
    // 2, one forecast per cycle, and 3.0 gives two. With k = 1 the remainder below is always 0, so
    // the step is computed; the clamp also keeps the divisor from being zero.
    int32_t k = trunc_to_int32(interval);
    if (k < 2) {
        k = 1;
    }
    return (since_computed + 1) % k != 0;
}

void SpectrumState::update(const dv::Tensor<float> & denoised) {
    // Every entry must have the element count of the forecast: a latent of
    // another size starts the history again.
    if (!history.empty() && (int64_t) history.back().size() != denoised.numel()) {
        history.clear();
        times.clear();
    }
    history.emplace_back(denoised.values());
    times.push_back(time_of(step));
    while ((int64_t) history.size() > (int64_t) std::max(capacity, 1)) {
        history.pop_front();
        times.pop_front();
    }
    // Tested before the step advances. With the default settings steps 0 to 3 are computed, 4 is
    // forecast, 5 computed (interval 2.5), 6 forecast, 7 computed (3.0), then 8 and 9 are
    // forecast.
    if (step >= warmup) {
        interval += flex;
    }
    since_computed = 0;
    ++step;
}

void cholesky_solve(const float * L, const float * b, float * x, int n) {
    if (n <= 0) {
        return;
    }
    // Forward substitution for L·y = b; both passes divide by the diagonal of L, which must not be
    // zero.
    std::vector<float> y((size_t) n);
    for (int i = 0; i < n; ++i) {
        float s = b[i];
        for (int k = 0; k < i; ++k) {
            s -= L[i * n + k] * y[(size_t) k];
        }
        y[(size_t) i] = s / L[i * n + i];
    }
    // Back substitution for Lᵀ·x = y, reading L by column, from the last unknown up.
    for (int i = n - 1; i >= 0; --i) {
        float s = y[(size_t) i];
        for (int k = i + 1; k < n; ++k) {
            s -= L[k * n + i] * x[k];
        }
        x[i] = s / L[i * n + i];
    }
}

bool spectrum_cholesky(const float * G, float * L, int n) {
    // The loops below write only the lower triangle, so the upper one must be cleared here.
    std::fill(L, L + (size_t) n * (size_t) n, 0.0f);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            float s = G[i * n + j];
            for (int k = 0; k < j; ++k) {
                s -= L[i * n + k] * L[j * n + k];
            }
            L[i * n + j] = s / L[j * n + j];
        }
        float pivot = G[i * n + i];
        for (int k = 0; k < i; ++k) {
            pivot -= L[i * n + k] * L[i * n + k];
        }
        // The negated test rejects a NaN pivot too, before the square root and the later divisions
        // by it.
        if (!(pivot > 0.0f)) {
            return false;
        }
        L[i * n + i] = sqrtf(pivot);
    }
    return true;
}

bool spectrum_weights(const std::deque<float> & times, int32_t m, float lam, float t_query, std::vector<float> & c) {
    const int K = m + 1;
    const int H = (int) times.size();
    if (K <= 0) {
        return false;
    }
    std::vector<float> X((size_t) H * (size_t) K);
    for (int h = 0; h < H; ++h) {
        chebyshev_row(times[(size_t) h], K, &X[(size_t) h * (size_t) K]);
    }
    std::vector<float> phi((size_t) K);
    chebyshev_row(t_query, K, phi.data());

    std::vector<float> G((size_t) K * (size_t) K);
    for (int i = 0; i < K; ++i) {
        for (int j = 0; j < K; ++j) {
            float s = 0.0f;
            for (int h = 0; h < H; ++h) {
                s += X[(size_t) h * K + i] * X[(size_t) h * K + j];
            }
            G[(size_t) i * K + j] = s + (i == j ? lam : 0.0f);
        }
    }
    std::vector<float> L((size_t) K * (size_t) K);
    if (!spectrum_cholesky(G.data(), L.data(), K)) {
        float trace = 0.0f;
        for (int i = 0; i < K; ++i) {
            trace += G[(size_t) i * K + i];
        }
        // Scaled to the mean of the diagonal, so it follows the matrix's magnitude: a mean of 5
        // adds 0.0005 to each diagonal entry.
        const float jitter = trace * 0.0001f / (float) K;
        for (int i = 0; i < K; ++i) {
            G[(size_t) i * K + i] += jitter;
        }
        if (!spectrum_cholesky(G.data(), L.data(), K)) {
            return false;
        }
    }
    // G is symmetric, so solving once for the query row and multiplying by X gives weights that
    // hold for every latent element, with no solve per element.
    std::vector<float> a((size_t) K);
    cholesky_solve(L.data(), phi.data(), a.data(), K);
    c.assign((size_t) H, 0.0f);
    for (int h = 0; h < H; ++h) {
        float s = 0.0f;
        for (int k = 0; k < K; ++k) {
            s += X[(size_t) h * K + k] * a[(size_t) k];
        }
        c[(size_t) h] = s;
    }
    return true;
}

bool SpectrumState::predict(dv::Tensor<float> * denoised) {
    DADE_ASSERT(denoised != nullptr);
    const size_t H = history.size();
    if (H < 2 || (int64_t) history.front().size() != denoised->numel()) {
        return false;
    }
    std::vector<float> c;
    if (!spectrum_weights(times, m, lam, time_of(step), c)) {
        // No counter has moved yet, so the caller can compute this same step and pass it to
        // update().
        LOG_WARN("Spectrum: the fit at step %d cannot be factorised; computing the step", step);
        return false;
    }
    std::vector<const float *> rows(H);
    for (size_t h = 0; h < H; ++h) {
        rows[h] = history[h].data();
    }
    const float * last = rows[H - 1];
    const float * prev = rows[H - 2];
    float * out         = denoised->data();
    const float wp      = w;
    const float wl      = 1.0f - w;
    dv::parallel_for(0, denoised->numel(), 65536, [&](int64_t b, int64_t e) {
        for (int64_t j = b; j < e; ++j) {
            float p = 0.0f;
            for (size_t h = 0; h < H; ++h) {
                p += c[h] * rows[h][j];
            }
            // Adds half the last difference, however many steps lie between the two outputs: 1
            // then 3 gives 4. With w = 0.4 and a polynomial value of 5, the result is 0.4 · 5 +
            // 0.6 · 4 = 4.4.
            const float lin = (last[j] - prev[j]) * 0.5f + last[j];
            out[j]          = p * wp + lin * wl;
        }
    });
    // The forecast is not added to the history, so consecutive forecasts share the same computed
    // outputs and differ only in the query time of the polynomial part.
    ++forecasts;
    ++step;
    ++since_computed;
    return true;
}

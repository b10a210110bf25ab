// The Spectrum step forecaster: it keeps the denoised outputs of the last
// computed steps and forecasts a skipped step's output as a blend of a
// ridge-regularised Chebyshev fit over the step index and a linear
// extrapolation of the last two computed outputs.
//
// The fit lives in coefficient space (m + 1 unknowns) and is reduced to one
// weight per history entry, so a forecast costs H multiply-adds per element
// plus the blend, H being the number of stored outputs. The sampling loop
// asks should_predict() each step and then calls predict() instead of the
// model, or update() after computing the step.
#pragma once

#include "core/tensor.h"

#include <stdint.h>

#include <deque>
#include <vector>

// Degrees above this are refused at configuration: the normal equations of
// a higher Chebyshev fit over a handful of points are hopelessly
// ill-conditioned in single precision.
constexpr int32_t kSpectrumMaxDegree = 16;

struct SpectrumState {
    float   w      = 0.4f;  // weight of the polynomial forecast; 1 − w goes to the linear one
    int32_t m      = 3;     // polynomial degree: T0 … Tm
    float   lam    = 1.0f;  // ridge term on the diagonal of the normal equations
    int32_t window = 2;     // starting value of `interval`
    float   flex   = 0.5f;  // growth of `interval` per computed step from `warmup` on
    int32_t warmup = 4;     // first step that may be forecast
    float   stop   = 0.9f;  // fraction of the run after which nothing is forecast

    int32_t step           = 0;  // steps handled so far, computed or forecast
    int32_t since_computed = 0;  // forecasts since the last computed step
    float   interval       = 2.0f;
    int32_t capacity       = 6;  // history entries kept
    int32_t stop_step      = 0;  // first step no longer forecast; ≤ 0: no limit
    int32_t forecasts      = 0;

    std::deque<std::vector<float>> history;  // oldest first
    std::deque<float>              times;

    bool enabled = false;

    // Installs the settings and derived values for a run of `steps`
    // sampling steps and enables the state. False, with one warning and the
    // state left disabled, for a degree outside 0..16 or a negative (or NaN)
    // ridge term.
    bool configure(float w, int32_t m, float lam, int32_t window, float flex, int32_t warmup, float stop,
                   int64_t steps);

    // The loop's rule: enabled, past warm-up, before the stop step, two or
    // more history entries, and not the computed step of the current cycle.
    bool should_predict() const;
    // Records a computed step; one of another element count than the
    // history's replaces the history.
    void update(const dv::Tensor<float> & denoised);
    // Overwrites `denoised` (not null, the history's element count) with the
    // forecast of the current step and advances the counters. False, with
    // nothing changed, when the normal equations cannot be factorised even
    // after the jitter pass: the caller computes the step instead.
    bool predict(dv::Tensor<float> * denoised);

    // Time coordinate of a step: 2s/50 − 1, as (s/50) + (s/50) − 1.
    static float time_of(int32_t s);
};

// Solves (L·Lᵀ) x = b for the lower-triangular n × n factor L stored row by
// row.
void cholesky_solve(const float * L, const float * b, float * x, int n);

// Row-by-row Cholesky factor of the n × n matrix G into L (row-major);
// false at the first pivot that is not positive.
bool spectrum_cholesky(const float * G, float * L, int n);

// The per-entry weights c[h] of a forecast at time t_query from the history
// times (false when the factorisation fails after the jitter). Exposed for
// tests and the forecaster itself.
bool spectrum_weights(const std::deque<float> & times, int32_t m, float lam, float t_query, std::vector<float> & c);

// The element loops the sampling methods share, and their evaluation step.
//
// A method's update is written as one loop whose body performs, per
// element, exactly the single-precision operations of its whole-tensor
// formula in their order. The library compiles without contraction, so the
// bits are those of running the formula as separate tensor operations,
// while the step reads and writes each tensor once instead of once per
// operation. The loops spread over the thread's executor in contiguous
// pieces; no body depends on another element, so the thread count changes
// no bit.
#pragma once

#include "core/parallel.h"
#include "core/tensor.h"
#include "runtime/denoiser/sampling.h"

#include <stdint.h>

#include <utility>

namespace sampler_loops {

constexpr int64_t kGrain = 65536;

// Runs fn(lo, hi) over contiguous pieces of [0, n), one per thread of the
// thread's executor, of equal length up to one element.
template <typename Fn>
inline void each_chunk(int64_t n, Fn fn) {
    dv::parallel_for(0, n, kGrain, fn);
}

// Runs body(i) for every element index, spread over the thread's executor.
template <typename Body> inline void each_element(int64_t n, Body body) {
    each_chunk(n, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            body(i);
        }
    });
}

// The denoised latent of one evaluation; empty when the step failed. A
// result shaped unlike x is refused as every tensor operation would.
inline dv::Tensor<float> denoise(const DenoiseCallback & model, const dv::Tensor<float> & x, float sigma, int step) {
    dv::guidance::GuiderOutput out = model(x, sigma, step);
    if (!out.guided.empty()) {
        dv::tensor_check_same_shape(x, out.guided);
    }
    return std::move(out.guided);
}

// The guided and the unconditional prediction of one evaluation; both
// empty unless both are there (the CFG++ methods need the two).
struct GuidedPair {
    dv::Tensor<float> guided;
    dv::Tensor<float> uncond;
    bool              empty() const { return guided.empty(); }
};

inline GuidedPair denoise_pair(const DenoiseCallback & model, const dv::Tensor<float> & x, float sigma, int step) {
    dv::guidance::GuiderOutput out = model(x, sigma, step);
    if (out.guided.empty() || out.uncond_denoised.empty()) {
        return {};
    }
    dv::tensor_check_same_shape(x, out.guided);
    dv::tensor_check_same_shape(x, out.uncond_denoised);
    return { std::move(out.guided), std::move(out.uncond_denoised) };
}

// The noise of one step, checked against the latent's shape.
inline dv::Tensor<float> draw_noise(NoiseSampler & noise, const dv::Tensor<float> & x, float sigma, float sigma_next) {
    dv::Tensor<float> n = noise((double) sigma, (double) sigma_next);
    dv::tensor_check_same_shape(x, n);
    return n;
}

// x <- q * x + (1 - q) * D
inline void mix_towards(dv::Tensor<float> & x, const dv::Tensor<float> & d, float q) {
    const float   p  = 1.0f - q;
    float *       px = x.data();
    const float * pd = d.data();
    each_element(x.numel(), [=](int64_t i) { px[i] = q * px[i] + p * pd[i]; });
}

// x <- a * x - b * D
inline void exp_update(dv::Tensor<float> & x, const dv::Tensor<float> & d, float a, float b) {
    float *       px = x.data();
    const float * pd = d.data();
    each_element(x.numel(), [=](int64_t i) { px[i] = a * px[i] - b * pd[i]; });
}

// x <- ratio * x + up * noise (a ratio of 1 leaves every x as it is)
inline void add_noise(dv::Tensor<float> & x, const dv::Tensor<float> & noise, float ratio, float up) {
    dv::tensor_check_same_shape(x, noise);
    float *       px = x.data();
    const float * pn = noise.data();
    each_element(x.numel(), [=](int64_t i) { px[i] = ratio * px[i] + up * pn[i]; });
}

// x + ((x - D) / sigma) * delta, into out (which may be x itself)
inline void euler_into(float * out, const float * px, const float * pd, int64_t n, float sigma, float delta) {
    each_element(n, [=](int64_t i) { out[i] = px[i] + ((px[i] - pd[i]) / sigma) * delta; });
}

} // namespace sampler_loops

// The step kernels of step_kernels.h over one lane policy: each form's
// source defines its policy L (in an unnamed namespace, so every form's
// instantiation stays its own) and fills its table from KernelSet<L>.
//
// L gives the lane type V and its width, a load and a store of a full
// vector, and a load and a store of the first r < width elements (the
// other lanes compute on zeros and are never stored), so a range of any
// length and any start runs whole vectors and one part at its end.
#pragma once

#include <stdint.h>

#include "runtime/denoiser/step_formulas.h"
#include "runtime/denoiser/step_kernels.h"

namespace step_kernels {

template <typename L>
struct KernelSet {
    using V = typename L::V;

    // out[k] = f(in[k]...) for k in [lo, hi); out may be one of the inputs.
    template <typename F, typename... P>
    static inline void map(float * out, int64_t lo, int64_t hi, F f, P... in) {
        int64_t k = lo;
        for (; k + L::width <= hi; k += L::width) {
            L::store(out + k, f(L::load(in + k)...));
        }
        if (k < hi) {
            const int r = (int) (hi - k);
            L::store_part(out + k, f(L::load_part(in + k, r)...), r);
        }
    }

    static void toward(float * out, const float * x, const float * d, float w, int64_t lo, int64_t hi) {
        map(
            out, lo, hi, [=](V xv, V dv) { return step_formulas::toward(xv, dv, w); }, x, d);
    }

    static void res_2s(float * x, const float * d, const float * d2, float b1, float b2, float h, Noise n, int64_t lo,
                       int64_t hi) {
        const float * cx = x;
        if (n.eps != nullptr) {
            map(
                x, lo, hi,
                [=](V xv, V dv, V d2v, V ev) {
                    return step_formulas::ancestral_noise(step_formulas::res_2s(xv, dv, d2v, b1, b2, h), ev, n.ratio,
                                                          n.up);
                },
                cx, d, d2, n.eps);
        } else {
            map(
                x, lo, hi, [=](V xv, V dv, V d2v) { return step_formulas::res_2s(xv, dv, d2v, b1, b2, h); }, cx, d, d2);
        }
    }

    static void euler_noise(float * x, const float * d, float sigma, float delta, Noise n, int64_t lo, int64_t hi) {
        const float * cx = x;
        if (n.eps != nullptr) {
            map(
                x, lo, hi,
                [=](V xv, V dv, V ev) {
                    return step_formulas::ancestral_noise(step_formulas::euler(xv, dv, sigma, delta), ev, n.ratio,
                                                          n.up);
                },
                cx, d, n.eps);
        } else {
            map(
                x, lo, hi, [=](V xv, V dv) { return step_formulas::euler(xv, dv, sigma, delta); }, cx, d);
        }
    }

    static void res_multistep(float * x, const float * d, const float * d_prev, float decay, float h, float b1,
                              float b2, Noise n, int64_t lo, int64_t hi) {
        const float * cx = x;
        if (n.eps != nullptr) {
            map(
                x, lo, hi,
                [=](V xv, V dv, V pv, V ev) {
                    return step_formulas::ancestral_noise(step_formulas::res_multistep(xv, dv, pv, decay, h, b1, b2),
                                                          ev, n.ratio, n.up);
                },
                cx, d, d_prev, n.eps);
        } else {
            map(
                x, lo, hi, [=](V xv, V dv, V pv) { return step_formulas::res_multistep(xv, dv, pv, decay, h, b1, b2); },
                cx, d, d_prev);
        }
    }

    static void dpmpp_2m_sde(float * x, const float * d, const float * d_prev, const float * eps, float a, float b,
                             float corr, float up, int64_t lo, int64_t hi) {
        using namespace step_formulas;
        const float * cx = x;
        if (d_prev != nullptr && eps != nullptr) {
            map(
                x, lo, hi,
                [=](V xv, V dv, V pv, V ev) {
                    return sde_noise(sde_correct(sde_first(xv, dv, a, b), dv, pv, corr), ev, up);
                },
                cx, d, d_prev, eps);
        } else if (d_prev != nullptr) {
            map(
                x, lo, hi, [=](V xv, V dv, V pv) { return sde_correct(sde_first(xv, dv, a, b), dv, pv, corr); }, cx, d,
                d_prev);
        } else if (eps != nullptr) {
            map(
                x, lo, hi, [=](V xv, V dv, V ev) { return sde_noise(sde_first(xv, dv, a, b), ev, up); }, cx, d, eps);
        } else {
            map(
                x, lo, hi, [=](V xv, V dv) { return sde_first(xv, dv, a, b); }, cx, d);
        }
    }

    static constexpr Kernels table() { return { toward, res_2s, euler_noise, res_multistep, dpmpp_2m_sde }; }
};

} // namespace step_kernels

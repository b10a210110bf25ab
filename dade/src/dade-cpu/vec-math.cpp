// Portable forms of the element-wise exponential, tangent and sigmoid, one
// lane at a time, and the run-time choice between them and the vector
// forms. Each lane does the vector form's steps in its order, fused where
// it fuses (fmaf), so both forms store the same bits.

#include "vec-math.h"
#include "vec-math-lanes.h"

#include "dade-cpu.h"

#include "dade-cpu/dade-cpu-kernel.h"

#include <math.h>

using namespace dade::cpu::vmath;

float dade_vmath_expf(float t) {
    const float z = fmaf(t, kLog2e, kShift);
    const float n = z - kShift; // t log2(e), rounded to an integer
    float       b = fmaf(-n, kLn2Hi, t);
    b             = fmaf(-n, kLn2Lo, b);

    const uint32_t e = dade_fp32_to_bits(z) << 23;
    const float    k = dade_fp32_from_bits(e + 0x3f800000u); // 2^n while n is in range

    const float u   = b * b;
    const float p01 = fmaf(b, kExp3, kExp2);
    const float p23 = fmaf(b, kExp5, kExp4);
    const float p45 = fmaf(b, kExp7, kExp6);
    const float q   = fmaf(u, fmaf(u, p45, p23), p01);
    const float j   = fmaf(u, q, b); // exp(b) - 1

    const float an = fabsf(n);
    if (!(an > kScaleSplit)) {
        return fmaf(k, j, k);
    }
    const uint32_t g  = (n <= 0.0f) ? 0x82000000u : 0u;
    const float    s1 = dade_fp32_from_bits(0x7f000000u + g);
    const float    s2 = dade_fp32_from_bits(e - g);
    if (an > kScaleOut) {
        return s1 * s1;
    }
    return fmaf(s2, j, s2) * s1;
}

float dade_vmath_tanhf(float x) {
    // tanh(|x|) with the sign of x (so that -0 gives -0)
    const float a = fabsf(x);
    if (a < kTanhPoly) {
        const float u = a * a;
        float       p = kTanh[6];
        for (int i = 5; i >= 0; --i) {
            p = fmaf(u, p, kTanh[i]);
        }
        return copysignf(fmaf(a * u, p, a), x);
    }
    const float e = dade_vmath_expf(2.0f * a);
    return copysignf(1.0f - 2.0f / (e + 1.0f), x);
}

float dade_vmath_sigmoidf(float x) {
    // exp(-|x|) never overflows: below 0 the quotient e / (1 + e), so that
    // results far below 1 keep their precision down to the subnormals
    const float e = dade_vmath_expf(-fabsf(x));
    return (x < 0.0f ? e : 1.0f) / (1.0f + e);
}

namespace dade::cpu::portable {

void vmath_exp_f32(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = dade_vmath_expf(x[i]);
    }
}

void vmath_tanh_f32(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = dade_vmath_tanhf(x[i]);
    }
}

void vmath_sigmoid_f32(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = dade_vmath_sigmoidf(x[i]);
    }
}

} // namespace dade::cpu::portable

void dade_vmath_exp_f32(int64_t n, float * y, const float * x) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vmath_exp_f32(n, y, x);
    } else {
        dade::cpu::portable::vmath_exp_f32(n, y, x);
    }
}

void dade_vmath_tanh_f32(int64_t n, float * y, const float * x) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vmath_tanh_f32(n, y, x);
    } else {
        dade::cpu::portable::vmath_tanh_f32(n, y, x);
    }
}

void dade_vmath_sigmoid_f32(int64_t n, float * y, const float * x) {
    if (dade_cpu_x86_avx2()) {
        dade::cpu::avx2::vmath_sigmoid_f32(n, y, x);
    } else {
        dade::cpu::portable::vmath_sigmoid_f32(n, y, x);
    }
}

// The executor's public row forms.
void dade_cpu_exp_f32(const float * x, float * y, int64_t n) { dade_vmath_exp_f32(n, y, x); }
void dade_cpu_tanh_f32(const float * x, float * y, int64_t n) { dade_vmath_tanh_f32(n, y, x); }
void dade_cpu_sigmoid_f32(const float * x, float * y, int64_t n) { dade_vmath_sigmoid_f32(n, y, x); }

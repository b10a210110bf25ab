// Element-wise exponential, hyperbolic tangent and logistic sigmoid of f32
// rows, each within about one unit in the last place of the true value
// over the whole float range, in an eight-lane AVX2/FMA form and a portable
// form that gives the same bits (one lane at a time, the same fused steps).
//
// The exponential splits x into n ln 2 + r with |r| <= ln 2 / 2 and takes
// 2^n (1 + j), j = exp(r) - 1 by its Taylor series to degree 7 (truncation
// below 0.1 units); results past the exponent range go through two scale
// factors, so overflow gives +inf and underflow the subnormals, rounded
// once more. The tangent of |x| is an odd polynomial below 0.75 and 1 - 2 /
// (exp(2|x|) + 1) above it, given the sign of x (-0 stays -0); the sigmoid
// is 1 / (1 + e) for x >= 0 and e / (1 + e) below, e = exp(-|x|), so that
// it never overflows and reaches the subnormals far below 0 (where 1 / (1
// + expf(-x)) gives 0). NaN stays NaN, exp(-inf) is 0, tanh(+-inf) +-1.
//
// Over every float against double precision: exp within 1.07 units of the
// exact value, tanh 1.08 (one step at most from the correctly rounded
// float), sigmoid 2.40 (two steps); the C library's tanhf 2.19, expf 0.50.
#pragma once

#include <stdint.h>

// One value through the lane arithmetic (the portable form; the vector
// forms give these bits).
float dade_vmath_expf(float x);
float dade_vmath_tanhf(float x);
float dade_vmath_sigmoidf(float x);

// y[i] = f(x[i]) for i < n, the form chosen at run time; y may be x.
void dade_vmath_exp_f32(int64_t n, float * y, const float * x);
void dade_vmath_tanh_f32(int64_t n, float * y, const float * x);
void dade_vmath_sigmoid_f32(int64_t n, float * y, const float * x);

namespace dade::cpu::portable {
void vmath_exp_f32(int64_t n, float * y, const float * x);
void vmath_tanh_f32(int64_t n, float * y, const float * x);
void vmath_sigmoid_f32(int64_t n, float * y, const float * x);
} // namespace dade::cpu::portable

// arch/x86/vec-math_avx2.cpp; call only when dade_cpu_x86_avx2() is true.
namespace dade::cpu::avx2 {
void vmath_exp_f32(int64_t n, float * y, const float * x);
void vmath_tanh_f32(int64_t n, float * y, const float * x);
void vmath_sigmoid_f32(int64_t n, float * y, const float * x);
} // namespace dade::cpu::avx2

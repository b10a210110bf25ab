// Leaf numeric routines of the CPU kernels on plain arrays: dot products,
// activations, soft-max rows and a centred variance.
//
// The accumulation order, the fused steps and the exponential approximation
// are fixed, so the portable and the vector forms (chosen at run time) give
// the same bits.
#pragma once

#include "dade-scalar.h"

#include <stddef.h>
#include <stdint.h>

// Dot products with the signature of the per-type vec_dot entry: one result
// of n elements at s; the strides bs, bx, by and the row count nrc are
// accepted and ignored.
void dade_vec_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void dade_vec_dot_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void dade_vec_dot_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
// x holds f16 values, y f32 values
void dade_vec_dot_f16_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
// The same product of nx weight rows at x, bx bytes apart, into s[0 .. nx):
// the bits of dade_vec_dot_f16_f32 row by row (a rows form of the matrix
// products).
void dade_vec_dot_f16_f32_rows(int n, float * s, const void * x, size_t bx, const void * y, int nx);
// How far past the start of a run of rows, row_bytes each, the rows form
// above asks for its first lines ahead (0 where it asks for none): a
// caller that asks for the run's lines before that point leaves no gap.
size_t dade_vec_dot_f16_f32_rows_lead(size_t row_bytes);
// The same for f32 weight rows: the bits of dade_vec_dot_f32 row by row.
void dade_vec_dot_f32_rows(int n, float * s, const void * x, size_t bx, const void * y, int nx);

// y[i] = x[i] * sigmoid(x[i]); y may be x
void dade_vec_silu_f32(int n, float * y, const float * x);
// y[i] = silu(x[i]) * g[i]
void dade_vec_swiglu_f32(int n, float * y, const float * x, const float * g);
// y[i] = x[i] * sigmoid(1.702 x[i])
void dade_vec_gelu_quick_f32(int n, float * y, const float * x);
// y[i] = the f32 GELU of the UNARY operator: 0 at or below -10, x at or above
// 10, the f16 GELU table's entry for x rounded to f16 between (NaN too)
void dade_vec_gelu_f32(int n, float * y, const float * x);
// y[i] = gelu_quick(x[i]) * g[i]
void dade_vec_geglu_quick_f32(int n, float * y, const float * x, const float * g);

// y[i] = exp(x[i] - max); returns the sum of the y[i]
double dade_vec_soft_max_f32(int n, float * y, const float * x, float max);
// y[i] = x[i] - max; returns log(sum of exp(x[i] - max))
double dade_vec_log_soft_max_f32(int n, float * y, const float * x, float max);
// y[i] = x[i] - mean; returns the mean of the y[i]^2 (NaN for n = 0)
double dade_vec_cvar_f32(int n, float * y, const float * x, float mean);

// The eight-lane exponential approximation of the activation and soft-max
// routines, one lane at a time (exposed for tests).
float dade_vec_expf_lane(float t);

// Portable forms, always present (exposed so that tests compare them with
// the forms chosen at run time).
namespace dade::cpu::portable {
void vec_dot_f32(int n, float * s, const float * x, const float * y);
void vec_dot_f16(int n, float * s, const dade_fp16_t * x, const dade_fp16_t * y);
void vec_dot_bf16(int n, float * s, const dade_bf16_t * x, const dade_bf16_t * y);
void vec_dot_f16_f32(int n, float * s, const dade_fp16_t * x, const float * y);
void vec_silu_f32(int n, float * y, const float * x);
void vec_swiglu_f32(int n, float * y, const float * x, const float * g);
void vec_gelu_quick_f32(int n, float * y, const float * x);
void vec_geglu_quick_f32(int n, float * y, const float * x, const float * g);
void vec_gelu_f32(int n, float * y, const float * x);
double vec_soft_max_f32(int n, float * y, const float * x, float max);
double vec_cvar_f32(int n, float * y, const float * x, float mean);
} // namespace dade::cpu::portable

// AVX2/FMA/F16C forms (arch/x86/vec_avx2.cpp); call only when
// dade_cpu_x86_avx2() is true.
namespace dade::cpu::avx2 {
void vec_dot_f32(int n, float * s, const float * x, const float * y);
void vec_dot_f16(int n, float * s, const dade_fp16_t * x, const dade_fp16_t * y);
void vec_dot_bf16(int n, float * s, const dade_bf16_t * x, const dade_bf16_t * y);
void vec_dot_f16_f32(int n, float * s, const dade_fp16_t * x, const float * y);
void vec_dot_f16_f32_rows(int n, float * s, const dade_fp16_t * x, size_t bx, const float * y, int nx);
size_t vec_dot_f16_f32_rows_lead(size_t row_bytes);
void vec_dot_f32_rows(int n, float * s, const float * x, size_t bx, const float * y, int nx);
void vec_silu_f32(int n, float * y, const float * x);
void vec_swiglu_f32(int n, float * y, const float * x, const float * g);
void vec_gelu_quick_f32(int n, float * y, const float * x);
void vec_geglu_quick_f32(int n, float * y, const float * x, const float * g);
void vec_gelu_f32(int n, float * y, const float * x);
double vec_soft_max_f32(int n, float * y, const float * x, float max);
double vec_cvar_f32(int n, float * y, const float * x, float mean);
} // namespace dade::cpu::avx2

// AVX-512 forms (arch/x86/vec_avx512.cpp) with the bits of the forms above;
// call only when dade_cpu_x86_avx512() is true. The routines that have them
// take them unless dade_cpu_quants_limit_to_avx2(true) holds them to the
// AVX2 forms.
namespace dade::cpu::avx512 {
void vec_silu_f32(int n, float * y, const float * x);
void vec_swiglu_f32(int n, float * y, const float * x, const float * g);
double vec_soft_max_f32(int n, float * y, const float * x, float max);
} // namespace dade::cpu::avx512

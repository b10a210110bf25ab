// Element-wise ADD, SUB, MUL and DIV with src1 broadcast over src0.
#pragma once

#include "dade-cpu/dade-cpu-kernel.h"

// ADD of F32, F16 and BF16 src0 (the addition dispatcher sends it these).
void dade_compute_forward_add_non_quantized(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_sub(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_mul(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_div(const struct dade_compute_params * params, struct dade_tensor * dst);

// All-f32 rows of n elements: dst[k] = a[k] op b[k]. dst may be a.
enum dade_cpu_binary_kind {
    DADE_CPU_BINARY_ADD,
    DADE_CPU_BINARY_SUB,
    DADE_CPU_BINARY_MUL,
    DADE_CPU_BINARY_DIV,
};

// Half-precision rows against an f32 row: dst[k] = f16(f32(a[k]) op b[k]),
// one rounding, as every other half-precision element; dst may be a (a
// difference added into an F16 weight in place). The portable form, which
// the vector one must match bit for bit.
void dade_cpu_binary_row_f16_f32(enum dade_cpu_binary_kind kind, int64_t n, dade_fp16_t * dst, const dade_fp16_t * a,
                                 const float * b);

namespace dade::cpu::avx2 {
// the same rows, eight at a time through F16C (ties to even, as the scalar
// conversion rounds)
void binary_row_f16_f32(enum dade_cpu_binary_kind kind, int64_t n, dade_fp16_t * dst, const dade_fp16_t * a,
                        const float * b);
void binary_row_f32(enum dade_cpu_binary_kind kind, int64_t n, float * dst, const float * a, const float * b);
// dst[k] = a[k] op b: a row against one value (a per-head scale)
void binary_row_scalar_f32(enum dade_cpu_binary_kind kind, int64_t n, float * dst, const float * a, float b);
} // namespace dade::cpu::avx2

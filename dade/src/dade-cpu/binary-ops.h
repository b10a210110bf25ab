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

// A product's sum with the one ADD that reads it, made by the product's own
// tasks: each task adds the rows it has just written while they are in its
// cache, where a unit of its own would read them from the processors that
// wrote them. The executor names the pair around the product's kernel
// (only where the pair qualifies: dade_cpu_can_fuse_mul_mat_add); the
// product's driver marks it taken and adds each block of results it
// writes. Thread-local: each task runs on one thread.
// The sum's one reader may ride along too (then): an ADD of packed F32
// tensors of the sum's shape (a residual after a bias) or an f32 GELU of it,
// made on the same elements right after the sum (the executor's
// dade_cpu_sum_reader_at says where).
struct dade_cpu_product_sum {
    const struct dade_tensor * product; // null: no sum to make
    struct dade_tensor *       sum;     // the ADD node
    bool                       taken;   // the driver adds its blocks
    struct dade_tensor *       then = nullptr; // the sum's reader made with it, or null
};
extern thread_local struct dade_cpu_product_sum dade_cpu_sum_after;

// The ADD's elements [e0, e1) of its rows [r0, r1) (rows counted over
// dimensions 1 to 3), from its operands' same elements, with the bits the
// ADD kernel gives them; then, where sum is dade_cpu_sum_after's and it has
// a reader to make, that reader's same elements with its kernel's bits.
void dade_cpu_sum_rows(struct dade_tensor * sum, int64_t e0, int64_t e1, int64_t r0, int64_t r1);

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

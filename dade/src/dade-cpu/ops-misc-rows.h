// Vector forms of the outer product's row updates and of the lightning
// indexer's scores (see ops-misc.h for the kernels).
//
// Over nothing that differs between the library's builds: the vector forms
// include this header alone and are compiled once for all of them
// (DADE_SHARED_OBJECT_SOURCES).
#pragma once

#include "arch/x86/ops-avx2.h"

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Vector forms of the outer product's row updates (ops-outer_avx2.cpp,
// ops-outer_avx512.cpp); each stores the same bits as the portable loop of
// fused multiply-adds. Call only when dade_ops_use_avx2() is true.
// ---------------------------------------------------------------------------

#if DADE_OPS_HAVE_AVX2
namespace dade::cpu::ops_misc_avx2 {

// y[k] = fma(x[k], s, y[k]) for k < n.
void axpy_f32(int64_t n, float * y, const float * x, float s);
// For r < rows (at most 3) and k < n: y_r[k] = fma(x_(m-1)[k], s_r[m-1],
// ... fma(x_0[k], s_r[0], c)), c being y_r[k], or +0 with first; the m rows
// x_j lie row_stride bytes apart from x and the m values s_r at s + r *
// s_stride. Every x row is read once for all the rows.
void axpy_rows_f32(int64_t n, int64_t m, float * const * y, int rows, const float * x, size_t row_stride,
                   const float * s, int64_t s_stride, bool first);

// The lightning indexer's scores of eight key positions: out[j] = sum over
// h < H of w[h] * max(0, q_h . k_j), q_h the D floats q_stride bytes after
// q_(h-1), the keys f32 rows (f16 when half, widened into scratch, 8 x D
// floats); D a multiple of 8 (ops-sparse_avx2.cpp).
void lightning8(int64_t D, int64_t H, const char * q, size_t q_stride, const float * w, const void * const * k,
                bool half, float * scratch, float * out);

} // namespace dade::cpu::ops_misc_avx2

namespace dade::cpu::ops_misc_avx512 {

// axpy_rows_f32 for up to six rows, with the same bits
// (ops-outer_avx512.cpp). Call only when dade_cpu_x86_avx512() is true.
void axpy_rows_f32(int64_t n, int64_t m, float * const * y, int rows, const float * x, size_t row_stride,
                   const float * s, int64_t s_stride, bool first);

// lightning8's scores of sixteen key positions, with the same bits; the
// scratch still holds 8 x D floats (ops-sparse_avx512.cpp). Call only when
// dade_cpu_x86_avx512() is true.
void lightning16(int64_t D, int64_t H, const char * q, size_t q_stride, const float * w, const void * const * k,
                 bool half, float * scratch, float * out);

} // namespace dade::cpu::ops_misc_avx512
#endif

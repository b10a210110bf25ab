// AVX2/FMA forms of the outer product's row updates. Every element is the
// same chain of single-precision fused multiply-adds as in the portable
// loops, so the bits agree; only the number of loads and stores differs.

#include "ops-misc-rows.h"

#include <immintrin.h>
#include <math.h>

namespace dade::cpu::ops_misc_avx2 {

void axpy_f32(int64_t n, float * y, const float * x, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t      k  = 0;
    for (; k + 32 <= n; k += 32) {
        for (int v = 0; v < 4; ++v) {
            const __m256 yy = _mm256_loadu_ps(y + k + 8 * v);
            _mm256_storeu_ps(y + k + 8 * v, _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 8 * v), vs, yy));
        }
    }
    for (; k < n; ++k) {
        y[k] = fmaf(x[k], s, y[k]);
    }
}

namespace {

// V vectors of eight results in each of R rows: the R x V accumulators stay
// in registers over the m source rows, each x vector loaded once for all R.
// (The loops over R and V are unrolled whole so that the accumulators are
// registers, not stack slots.)
template <int R, int V>
void rows_block(int64_t m, float * const * y, int64_t k, const char * xb, size_t row_stride, const float * s,
                int64_t s_stride, bool first) {
    __m256 acc[R][V];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            acc[r][v] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(y[r] + k + 8 * v);
        }
    }
    for (int64_t j = 0; j < m; ++j) {
        const float * xr = (const float *) (xb + (size_t) j * row_stride) + k;
        __m256        b[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            b[r] = _mm256_broadcast_ss(s + r * s_stride + j);
        }
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            const __m256 xv = _mm256_loadu_ps(xr + 8 * v);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                acc[r][v] = _mm256_fmadd_ps(xv, b[r], acc[r][v]);
            }
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            _mm256_storeu_ps(y[r] + k + 8 * v, acc[r][v]);
        }
    }
}

template <int R>
void rows_of(int64_t n, int64_t m, float * const * y, const float * x, size_t row_stride, const float * s,
             int64_t s_stride, bool first) {
    const char * xb = (const char *) x;
    int64_t      k  = 0;
    for (; k + 32 <= n; k += 32) {
        rows_block<R, 4>(m, y, k, xb, row_stride, s, s_stride, first);
    }
    for (; k + 8 <= n; k += 8) {
        rows_block<R, 1>(m, y, k, xb, row_stride, s, s_stride, first);
    }
    for (; k < n; ++k) {
        for (int r = 0; r < R; ++r) {
            float acc = first ? 0.0f : y[r][k];
            for (int64_t j = 0; j < m; ++j) {
                acc = fmaf(((const float *) (xb + (size_t) j * row_stride))[k], s[r * s_stride + j], acc);
            }
            y[r][k] = acc;
        }
    }
}

} // namespace

void axpy_rows_f32(int64_t n, int64_t m, float * const * y, int rows, const float * x, size_t row_stride,
                   const float * s, int64_t s_stride, bool first) {
    switch (rows) {
        case 3:  rows_of<3>(n, m, y, x, row_stride, s, s_stride, first); break;
        case 2:  rows_of<2>(n, m, y, x, row_stride, s, s_stride, first); break;
        default: rows_of<1>(n, m, y, x, row_stride, s, s_stride, first); break;
    }
}

} // namespace dade::cpu::ops_misc_avx2

// AVX-512 form of the outer product's row updates. Every element is the
// same chain of single-precision fused multiply-adds as in the portable
// loop, so the bits agree; only the number of loads and stores differs.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics, not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ops-misc-rows.h"

#include <immintrin.h>

namespace dade::cpu::ops_misc_avx512 {

namespace {

// V vectors of sixteen results in each of R rows: the R x V accumulators
// stay in registers over the m source rows, each x vector loaded once for
// all R. The last vector of a block is masked by last: its lanes past the
// row are neither read nor written. (The loops over R and V are unrolled
// whole so that the accumulators are registers, not stack slots.)
template <int R, int V>
void rows_block(int64_t m, float * const * y, int64_t k, const char * xb, size_t row_stride, const float * s,
                int64_t s_stride, bool first, __mmask16 last) {
    __m512 acc[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            const __mmask16 lanes = v == V - 1 ? last : (__mmask16) 0xFFFF;
            acc[r][v] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(lanes, y[r] + k + 16 * v);
        }
    }
    for (int64_t j = 0; j < m; ++j) {
        const float * xr = (const float *) (xb + (size_t) j * row_stride) + k;
        __m512        xv[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            xv[v] = v == V - 1 ? _mm512_maskz_loadu_ps(last, xr + 16 * v) : _mm512_loadu_ps(xr + 16 * v);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 b = _mm512_set1_ps(s[r * s_stride + j]);
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) {
                acc[r][v] = _mm512_fmadd_ps(xv[v], b, acc[r][v]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            const __mmask16 lanes = v == V - 1 ? last : (__mmask16) 0xFFFF;
            _mm512_mask_storeu_ps(y[r] + k + 16 * v, lanes, acc[r][v]);
        }
    }
}

template <int R>
void rows_of(int64_t n, int64_t m, float * const * y, const float * x, size_t row_stride, const float * s,
             int64_t s_stride, bool first) {
    const char *    xb  = (const char *) x;
    const __mmask16 all = (__mmask16) 0xFFFF;
    int64_t         k   = 0;
    for (; k + 64 <= n; k += 64) {
        rows_block<R, 4>(m, y, k, xb, row_stride, s, s_stride, first, all);
    }
    for (; k + 16 <= n; k += 16) {
        rows_block<R, 1>(m, y, k, xb, row_stride, s, s_stride, first, all);
    }
    if (k < n) {
        rows_block<R, 1>(m, y, k, xb, row_stride, s, s_stride, first, (__mmask16) ((1u << (n - k)) - 1u));
    }
}

} // namespace

void axpy_rows_f32(int64_t n, int64_t m, float * const * y, int rows, const float * x, size_t row_stride,
                   const float * s, int64_t s_stride, bool first) {
    switch (rows) {
        case 6:  rows_of<6>(n, m, y, x, row_stride, s, s_stride, first); break;
        case 5:  rows_of<5>(n, m, y, x, row_stride, s, s_stride, first); break;
        case 4:  rows_of<4>(n, m, y, x, row_stride, s, s_stride, first); break;
        case 3:  rows_of<3>(n, m, y, x, row_stride, s, s_stride, first); break;
        case 2:  rows_of<2>(n, m, y, x, row_stride, s, s_stride, first); break;
        default: rows_of<1>(n, m, y, x, row_stride, s, s_stride, first); break;
    }
}

} // namespace dade::cpu::ops_misc_avx512

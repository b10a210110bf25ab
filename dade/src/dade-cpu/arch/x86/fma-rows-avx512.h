// The AVX-512 register tile shared by the attention's block products and
// the outer product: up to six rows of C, each += the matching row of A
// times B, every element one chain of fused multiply-adds in increasing k
// (from the value in C, or from +0), so its bits do not depend on the
// tiling or the vector width. Include only in sources built for AVX-512.
#pragma once

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

namespace dade::cpu::x86_avx512 {

// Rows C[0..R), columns [j, j + 16 V): C[r][c] = fma(A[r][K-1], B_(K-1)[c],
// ... fma(A[r][0], B_0[c], C[r][c] or +0)), B_k the floats b_stride bytes
// after B_(k-1). The R x V accumulators stay in registers over all of K,
// each B vector loaded once for the R rows; the last vector is masked by
// last (its lanes past the row neither read nor written). The loops over R
// and V are unrolled whole so that the accumulators are registers.
template <int R, int V>
inline void fma_tile(float * const * C, const float * const * A, const char * B, size_t b_stride, int64_t K,
                     int64_t j, __mmask16 last, bool first) {
    __m512 c[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            const __mmask16 lanes = v == V - 1 ? last : (__mmask16) 0xFFFF;
            c[r][v] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(lanes, C[r] + j + 16 * v);
        }
    }
    for (int64_t k = 0; k < K; ++k) {
        const float * b = (const float *) (B + (size_t) k * b_stride) + j;
        __m512        bv[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            bv[v] = v == V - 1 ? _mm512_maskz_loadu_ps(last, b + 16 * v) : _mm512_loadu_ps(b + 16 * v);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 a = _mm512_set1_ps(A[r][k]);
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) {
                c[r][v] = _mm512_fmadd_ps(a, bv[v], c[r][v]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            const __mmask16 lanes = v == V - 1 ? last : (__mmask16) 0xFFFF;
            _mm512_mask_storeu_ps(C[r] + j + 16 * v, lanes, c[r][v]);
        }
    }
}

// All n columns of rows C[0..R): blocks of 64, then of 16, then the last
// few masked.
template <int R>
inline void fma_tile_rows(float * const * C, const float * const * A, const char * B, size_t b_stride, int64_t K,
                          int64_t n, bool first) {
    const __mmask16 all = (__mmask16) 0xFFFF;
    int64_t         j   = 0;
    for (; j + 64 <= n; j += 64) {
        fma_tile<R, 4>(C, A, B, b_stride, K, j, all, first);
    }
    for (; j + 16 <= n; j += 16) {
        fma_tile<R, 1>(C, A, B, b_stride, K, j, all, first);
    }
    if (j < n) {
        fma_tile<R, 1>(C, A, B, b_stride, K, j, (__mmask16) ((1u << (n - j)) - 1u), first);
    }
}

// Rows a tile holds: six by four vectors are 24 accumulators, the four B
// vectors and a broadcast in the 32 registers, 24 multiply-adds for ten
// loads.
constexpr int FMA_TILE_ROWS = 6;

// fma_tile_rows for rows (1 to FMA_TILE_ROWS) rows.
inline void fma_rows(int rows, float * const * C, const float * const * A, const char * B, size_t b_stride,
                     int64_t K, int64_t n, bool first) {
    switch (rows) {
        case 6:  fma_tile_rows<6>(C, A, B, b_stride, K, n, first); break;
        case 5:  fma_tile_rows<5>(C, A, B, b_stride, K, n, first); break;
        case 4:  fma_tile_rows<4>(C, A, B, b_stride, K, n, first); break;
        case 3:  fma_tile_rows<3>(C, A, B, b_stride, K, n, first); break;
        case 2:  fma_tile_rows<2>(C, A, B, b_stride, K, n, first); break;
        default: fma_tile_rows<1>(C, A, B, b_stride, K, n, first); break;
    }
}

} // namespace dade::cpu::x86_avx512

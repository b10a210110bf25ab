// AVX2/FMA/F16C form of the dot-product tiles (matmul-tiles.h): the walk of
// matmul-tiles-walk.h over 8-lane tiles, a step taking three src1 loads and
// four src0 loads for twelve fused multiply-adds.

#include "matmul-tiles-walk.h"

#include <immintrin.h>

namespace dade::cpu::avx2 {

namespace {

using x86::vec8;

struct Steps {
    // one group of four rows by one tile a call
    static constexpr int64_t PIECE = TILES_PIECE;

    static constexpr int GROUPS = 1;

    static constexpr int tiles_at_once(int) { return 1; }

    // where a tile's state keeps row r's chain against column c
    static constexpr int slot(int r, int c) { return 3 * r + c; }

    // One row's step against the tile's three columns.
    __attribute__((always_inline)) static void row(__m256 x, __m256 y0, __m256 y1, __m256 y2, __m256 & c0,
                                                   __m256 & c1, __m256 & c2) {
        c0 = _mm256_fmadd_ps(x, y0, c0);
        c1 = _mm256_fmadd_ps(x, y1, c1);
        c2 = _mm256_fmadd_ps(x, y2, c2);
    }

    // `len` steps of the tile's twelve chains: acc[r][c] += a_r[s] · b_c[s],
    // a holding the 4 rows' vectors side by side and b the 3 columns'. The
    // accumulators come from and go back to `acc` (zero where first).
    __attribute__((always_inline)) static void tile_steps(const vec8 * a, const vec8 * b, int64_t len, __m256 * acc,
                                                          bool first) {
        __m256 c00, c01, c02, c10, c11, c12, c20, c21, c22, c30, c31, c32;
        if (first) {
            c00 = c01 = c02 = c10 = c11 = c12 = c20 = c21 = c22 = c30 = c31 = c32 = _mm256_setzero_ps();
        } else {
            c00 = acc[0], c01 = acc[1], c02 = acc[2], c10 = acc[3], c11 = acc[4], c12 = acc[5];
            c20 = acc[6], c21 = acc[7], c22 = acc[8], c30 = acc[9], c31 = acc[10], c32 = acc[11];
        }
        for (int64_t s = 0; s < len; ++s, a += 4, b += 3) {
            const __m256 y0 = _mm256_load_ps(b[0].v);
            const __m256 y1 = _mm256_load_ps(b[1].v);
            const __m256 y2 = _mm256_load_ps(b[2].v);
            row(_mm256_load_ps(a[0].v), y0, y1, y2, c00, c01, c02);
            row(_mm256_load_ps(a[1].v), y0, y1, y2, c10, c11, c12);
            row(_mm256_load_ps(a[2].v), y0, y1, y2, c20, c21, c22);
            row(_mm256_load_ps(a[3].v), y0, y1, y2, c30, c31, c32);
        }
        acc[0] = c00, acc[1] = c01, acc[2] = c02, acc[3] = c10, acc[4] = c11, acc[5] = c12;
        acc[6] = c20, acc[7] = c21, acc[8] = c22, acc[9] = c30, acc[10] = c31, acc[11] = c32;
    }

    __attribute__((always_inline)) static void steps(int, int, const vec8 * a, const vec8 * b, int64_t len,
                                                     __m256 * const * acc, bool first, int ending,
                                                     __m256 * const * sum) {
        tile_steps(a, b, len, acc[0], first);
        if (ending >= 0) {
            x86::end_chain(ending, sum[0], acc[0]);
        }
    }
};

} // namespace

void dot_tiles(const struct dade_compute_params * params, const tiles_pair * pairs, int64_t n_pairs, int64_t m,
               int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc, bool f16, void * runs) {
    x86::dot_tiles_walk<Steps>(params, pairs, n_pairs, m, n, k, lda, ldb, ldc, f16, runs);
}

} // namespace dade::cpu::avx2

// AVX-512 form of the dot-product tiles (matmul-tiles.h): the walk of
// matmul-tiles-walk.h with each 512-bit register holding two rows' 8-lane
// chains for one src1 row, its halves rows 0 and 1 (or 2 and 3) of the
// tile. A step loads the four rows' vectors as two registers (they lie side
// by side in the runs) and broadcasts each src1 vector to both halves, so
// that six fused multiply-adds do the AVX2 form's twelve; up to four
// neighbouring tiles run together, 24 registers of chains. Every lane keeps
// its chain's order of sums, so the results are the AVX2 form's bits.

#include "matmul-tiles-walk.h"

#include <immintrin.h>

namespace dade::cpu::avx512 {

namespace {

using x86::vec8;

// Two 8-lane chains as the halves of one register, and back; one 8-lane
// vector in both halves. (The zero-masked spellings with every lane kept:
// the plain ones leave gcc 12 warning about their undefined pass-through
// operand.)
constexpr __mmask16 ALL16 = 0xffff;
constexpr __mmask8  ALL8  = 0xff;

inline __m512 twice(__m256 x) {
    return _mm512_maskz_broadcast_f32x8(ALL16, x);
}

inline __m512 join(__m256 lo, __m256 hi) {
    return _mm512_maskz_insertf32x8(ALL16, twice(lo), hi, 1);
}

inline void split(__m512 v, __m256 * lo, __m256 * hi) {
    *lo = _mm512_maskz_extractf32x8_ps(ALL8, v, 0);
    *hi = _mm512_maskz_extractf32x8_ps(ALL8, v, 1);
}

struct Steps {
    static constexpr int TILES = 4;

    // acc[3r + c] holds row r's chain against column c; register h[u][c]
    // holds rows 0 and 1 of tile u against column c, h[u][3 + c] rows 2 and
    // 3: six registers a tile. W neighbouring tiles of a group run together
    // (the u-th one's src1 vectors at b + 3 u len), up to 24 registers of
    // chains, so that the fused multiply-adds' latency hides behind
    // independent ones and each load of a serves every tile.
    template <int W>
    __attribute__((always_inline)) static void many_steps(const vec8 * a, const vec8 * b, int64_t len,
                                                          __m256 * const * acc, bool first) {
        __m512 h[W][6];
#pragma GCC unroll 4
        for (int u = 0; u < W; ++u) {
            if (first) {
                for (int e = 0; e < 6; ++e) {
                    h[u][e] = _mm512_setzero_ps();
                }
            } else {
                load_state(acc[u], &h[u][0], &h[u][1], &h[u][2], &h[u][3], &h[u][4], &h[u][5]);
            }
        }
        for (int64_t s = 0; s < len; ++s, a += 4, b += 3) {
            const __m512 x01 = _mm512_loadu_ps(a[0].v);
            const __m512 x23 = _mm512_loadu_ps(a[2].v);
#pragma GCC unroll 4
            for (int u = 0; u < W; ++u) {
                step(x01, x23, b + 3 * u * len, &h[u][0], &h[u][1], &h[u][2], &h[u][3], &h[u][4], &h[u][5]);
            }
        }
#pragma GCC unroll 4
        for (int u = 0; u < W; ++u) {
            store_state(acc[u], h[u][0], h[u][1], h[u][2], h[u][3], h[u][4], h[u][5]);
        }
    }

  private:
    __attribute__((always_inline)) static void step(__m512 x01, __m512 x23, const vec8 * b, __m512 * h0, __m512 * h1,
                                                    __m512 * h2, __m512 * l0, __m512 * l1, __m512 * l2) {
        const __m512 y0 = twice(_mm256_load_ps(b[0].v));
        const __m512 y1 = twice(_mm256_load_ps(b[1].v));
        const __m512 y2 = twice(_mm256_load_ps(b[2].v));
        *h0             = _mm512_fmadd_ps(x01, y0, *h0);
        *h1             = _mm512_fmadd_ps(x01, y1, *h1);
        *h2             = _mm512_fmadd_ps(x01, y2, *h2);
        *l0             = _mm512_fmadd_ps(x23, y0, *l0);
        *l1             = _mm512_fmadd_ps(x23, y1, *l1);
        *l2             = _mm512_fmadd_ps(x23, y2, *l2);
    }

    static void load_state(const __m256 * acc, __m512 * h0, __m512 * h1, __m512 * h2, __m512 * l0, __m512 * l1,
                           __m512 * l2) {
        *h0 = join(acc[0], acc[3]), *h1 = join(acc[1], acc[4]), *h2 = join(acc[2], acc[5]);
        *l0 = join(acc[6], acc[9]), *l1 = join(acc[7], acc[10]), *l2 = join(acc[8], acc[11]);
    }

    static void store_state(__m256 * acc, __m512 h0, __m512 h1, __m512 h2, __m512 l0, __m512 l1, __m512 l2) {
        split(h0, &acc[0], &acc[3]), split(h1, &acc[1], &acc[4]), split(h2, &acc[2], &acc[5]);
        split(l0, &acc[6], &acc[9]), split(l1, &acc[7], &acc[10]), split(l2, &acc[8], &acc[11]);
    }
};

} // namespace

void dot_tiles(const struct dade_compute_params * params, const tiles_pair * pairs, int64_t n_pairs, int64_t m,
               int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc, bool f16, void * runs) {
    x86::dot_tiles_walk<Steps>(params, pairs, n_pairs, m, n, k, lda, ldb, ldc, f16, runs);
}

} // namespace dade::cpu::avx512

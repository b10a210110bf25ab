// AVX-512 form of the dot-product tiles (matmul-tiles.h): the walk of
// matmul-tiles-walk.h with each 512-bit register holding two rows' 8-lane
// chains for one src1 row, its halves rows 0 and 1 (or 2 and 3) of a
// tile. A step loads each group's four rows' vectors as two registers
// (they lie side by side in the runs) and broadcasts each src1 vector to
// both halves, so that six fused multiply-adds do the AVX2 form's twelve.
// Two groups by two tiles run together (one group by up to four where a
// stripe's groups are odd), 24 registers of chains, and a tile's state
// goes to and from memory as its six registers. Every lane keeps its
// chain's order of sums, so the results are the AVX2 form's bits.

#include "matmul-tiles-walk.h"

#include <immintrin.h>

namespace dade::cpu::avx512 {

namespace {

using x86::vec8;

// One 8-lane vector in both halves of a register. (The zero-masked
// spelling with every lane kept: the plain one leaves gcc 12 warning about
// its undefined pass-through operand.)
constexpr __mmask16 ALL16 = 0xffff;

inline __m512 twice(__m256 x) {
    return _mm512_maskz_broadcast_f32x8(ALL16, x);
}

struct Steps {
    static constexpr int64_t PIECE = TILES_PIECE_AVX512;

    // Two neighbouring groups of four rows by two tiles, or one group by
    // up to four tiles: 24 registers of chains either way.
    static constexpr int GROUPS = 2;

    static constexpr int tiles_at_once(int groups) { return groups == 2 ? 2 : 4; }

    // A tile's state is kept as its six registers, so that it goes to and
    // from memory as whole 512-bit vectors: row r's chain against column c
    // is half r % 2 of register 3 (r / 2) + c.
    static constexpr int slot(int r, int c) { return 2 * (3 * (r / 2) + c) + r % 2; }

    // `len` steps of G groups by W tiles. acc[i W + u][slot(r, c)] holds row
    // r of group i against column c of tile u; register h[i][u][c] holds its
    // rows 0 and 1 against column c, h[i][u][3 + c] rows 2 and 3. Group i's
    // vectors lie at a + 4 i len, tile u's at b + 3 u len. Each src1
    // broadcast serves the G groups and each load of a the W tiles, so that
    // two groups by two tiles load ten registers a step where one group by
    // four loads fourteen, half of them from the block's slice in the
    // second-level cache; the fused multiply-adds' latency hides behind
    // independent ones.
    template <int G, int W, bool First>
    __attribute__((always_inline)) static void many_steps(const vec8 * a, const vec8 * b, int64_t len,
                                                          __m256 * const * acc, int ending, __m256 * const * sum) {
        __m512 h[G][W][6];
#pragma GCC unroll 4
        for (int i = 0; i < G; ++i) {
#pragma GCC unroll 4
            for (int u = 0; u < W; ++u) {
                if constexpr (First) {
                    for (int e = 0; e < 6; ++e) {
                        h[i][u][e] = _mm512_setzero_ps();
                    }
                } else {
                    load_state(acc[i * W + u], h[i][u]);
                }
            }
        }
        for (int64_t s = 0; s < len; ++s, a += 4, b += 3) {
            __m512 x[G][2];
#pragma GCC unroll 4
            for (int i = 0; i < G; ++i) {
                x[i][0] = _mm512_loadu_ps(a[4 * i * len].v);
                x[i][1] = _mm512_loadu_ps(a[4 * i * len + 2].v);
            }
#pragma GCC unroll 4
            for (int u = 0; u < W; ++u) {
#pragma GCC unroll 4
                for (int c = 0; c < 3; ++c) {
                    const __m512 y = twice(_mm256_load_ps(b[3 * u * len + c].v));
#pragma GCC unroll 4
                    for (int i = 0; i < G; ++i) {
                        h[i][u][c]     = _mm512_fmadd_ps(x[i][0], y, h[i][u][c]);
                        h[i][u][3 + c] = _mm512_fmadd_ps(x[i][1], y, h[i][u][3 + c]);
                    }
                }
            }
        }
#pragma GCC unroll 4
        for (int i = 0; i < G; ++i) {
#pragma GCC unroll 4
            for (int u = 0; u < W; ++u) {
                if (ending == 1) {
                    add_state(sum[i * W + u], h[i][u]);
                } else if (ending == 3) {
                    add_state_pair(sum[i * W + u], h[i][u]);
                } else {
                    store_state(acc[i * W + u], h[i][u]);
                }
            }
        }
    }

    __attribute__((always_inline)) static void steps(int groups, int w, const vec8 * a, const vec8 * b, int64_t len,
                                                     __m256 * const * acc, bool first, int ending,
                                                     __m256 * const * sum) {
        if (first) {
            steps_from<true>(groups, w, a, b, len, acc, ending, sum);
        } else {
            steps_from<false>(groups, w, a, b, len, acc, ending, sum);
        }
    }

  private:
    // Each shape and start a loop of its own, so that a first piece's
    // chains start from registers set to zero, not from zeros in memory.
    template <bool First>
    __attribute__((always_inline)) static void steps_from(int groups, int w, const vec8 * a, const vec8 * b,
                                                          int64_t len, __m256 * const * acc, int ending,
                                                          __m256 * const * sum) {
        if (groups == 2) {
            if (w == 2) {
                many_steps<2, 2, First>(a, b, len, acc, ending, sum);
            } else {
                many_steps<2, 1, First>(a, b, len, acc, ending, sum);
            }
            return;
        }
        switch (w) {
            case 4: many_steps<1, 4, First>(a, b, len, acc, ending, sum); break;
            case 3: many_steps<1, 3, First>(a, b, len, acc, ending, sum); break;
            case 2: many_steps<1, 2, First>(a, b, len, acc, ending, sum); break;
            default: many_steps<1, 1, First>(a, b, len, acc, ending, sum); break;
        }
    }

    __attribute__((always_inline)) static void load_state(const __m256 * acc, __m512 * h) {
        for (int e = 0; e < 6; ++e) {
            h[e] = _mm512_load_ps(acc + 2 * e);
        }
    }

    __attribute__((always_inline)) static void store_state(__m256 * acc, const __m512 * h) {
        for (int e = 0; e < 6; ++e) {
            _mm512_store_ps(acc + 2 * e, h[e]);
        }
    }

    // end_chain's folds straight from the registers: the second chain to
    // end added to the first one's sum, and the last one to the third's
    // state, then to the sum of the first two.
    __attribute__((always_inline)) static void add_state(__m256 * sum, const __m512 * h) {
        for (int e = 0; e < 6; ++e) {
            _mm512_store_ps(sum + 2 * e, _mm512_add_ps(_mm512_load_ps(sum + 2 * e), h[e]));
        }
    }

    __attribute__((always_inline)) static void add_state_pair(__m256 * sum, const __m512 * h) {
        for (int e = 0; e < 6; ++e) {
            const __m512 pair = _mm512_add_ps(_mm512_load_ps(sum + 12 + 2 * e), h[e]);
            _mm512_store_ps(sum + 2 * e, _mm512_add_ps(_mm512_load_ps(sum + 2 * e), pair));
        }
    }
};

} // namespace

void dot_tiles(const struct dade_compute_params * params, const tiles_pair * pairs, int64_t n_pairs, int64_t m,
               int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc, bool f16, void * runs) {
    x86::dot_tiles_walk<Steps>(params, pairs, n_pairs, m, n, k, lda, ldb, ldc, f16, runs);
}

} // namespace dade::cpu::avx512

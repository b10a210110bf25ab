// AVX-512 VNNI form of the q8_0 product tiles (matmul-q8-tiles.h).
//
// Why the bits are the dot's: its lane k of a block is the exact sum of
// four byte products, formed by sign steps (|x| as unsigned bytes times y
// with x's sign). For activation quants in -127..127 that integer is
// Σ x·y, which one byte dot product also gives from the weight bytes with
// their top bit flipped (x + 128, unsigned) started at -128·Σ y. The scale
// of a lane is dx·dy, the same single product whether the four blocks'
// scales are multiplied before or after spreading them over the lanes, and
// each fused multiply-add goes into the accumulator the dot uses for that
// block. The tail blocks and the final sum are the dot's own steps.
#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (casts, inserts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dade-common.h"
#include "dade-cpu/matmul-q8-tiles.h"
#include "q8-0-row-end-avx512.h"

#include <immintrin.h>

#include <vector>

namespace {

// Tile shape: weight rows by activation rows, 2 * R * C accumulators.
constexpr int kTileRows = 4;
constexpr int kTileCols = 3;

// One four-block step of one activation row.
struct act_step {
    __m512i y01, y23; // quants of blocks 0, 1 and 2, 3
    __m512i c01, c23; // -128 * the lane sums of those quants
    __m512  d01, d23; // the blocks' scales spread as the accumulators' lanes
};

inline __m512i pair_bytes(const block_q8_0 * a, const block_q8_0 * b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(load256(a->qs)), load256(b->qs), 1);
}

inline __m128 scales4(const block_q8_0 * b) {
    return _mm_cvtph_ps(_mm_setr_epi16((short) b[0].d, (short) b[1].d, (short) b[2].d, (short) b[3].d, 0, 0, 0, 0));
}

inline __m512 spread_lo(__m128 s) {
    return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
                                 _mm512_castps128_ps512(s));
}

inline __m512 spread_hi(__m128 s) {
    return _mm512_permutexvar_ps(_mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3),
                                 _mm512_castps128_ps512(s));
}

inline __m512i neg128_sums(__m512i y) {
    const __m512i s = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi8((char) 0x80), y);
    return _mm512_sub_epi32(_mm512_setzero_si512(), s);
}

// The steps of one activation row into st[t * stride]; false where a quant
// is -128.
bool prepare(const block_q8_0 * y, int steps, act_step * st, int stride) {
    const __m512i m128 = _mm512_set1_epi8((char) 0x80);
    __mmask64     bad  = 0;
    for (int t = 0; t < steps; ++t) {
        const block_q8_0 * b = y + 4 * t;
        act_step &         s = st[(size_t) t * stride];
        s.y01                = pair_bytes(b, b + 1);
        s.y23                = pair_bytes(b + 2, b + 3);
        bad |= _mm512_cmpeq_epi8_mask(s.y01, m128) | _mm512_cmpeq_epi8_mask(s.y23, m128);
        s.c01            = neg128_sums(s.y01);
        s.c23            = neg128_sums(s.y23);
        const __m128 dy4 = scales4(b);
        s.d01            = spread_lo(dy4);
        s.d23            = spread_hi(dy4);
    }
    return bad == 0;
}

// R weight rows by C prepared activation rows; st holds kTileCols steps a
// step, the tile's columns first.
template <int R, int C>
void tile(const block_q8_0 * const * x, const block_q8_0 * const * y, const act_step * st, int steps, int nb,
          float * const * d, int i0) {
    __m512 a01[R][C], a23[R][C];
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < C; ++j) {
            a01[i][j] = _mm512_setzero_ps();
            a23[i][j] = _mm512_setzero_ps();
        }
    }
    const __m512i flip = _mm512_set1_epi8((char) 0x80);
    for (int t = 0; t < steps; ++t) {
        const act_step * s = st + (size_t) t * kTileCols;
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
            const block_q8_0 * b   = x[i] + 4 * t;
            const __m128       dx4 = scales4(b);
            const __m512i      x01 = _mm512_xor_si512(pair_bytes(b, b + 1), flip);
            const __m512       e01 = spread_lo(dx4);
#pragma GCC unroll 3
            for (int j = 0; j < C; ++j) {
                const __m512 v = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(s[j].c01, x01, s[j].y01));
                a01[i][j]      = _mm512_fmadd_ps(_mm512_mul_ps(e01, s[j].d01), v, a01[i][j]);
            }
            const __m512i x23 = _mm512_xor_si512(pair_bytes(b + 2, b + 3), flip);
            const __m512  e23 = spread_hi(dx4);
#pragma GCC unroll 3
            for (int j = 0; j < C; ++j) {
                const __m512 v = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(s[j].c23, x23, s[j].y23));
                a23[i][j]      = _mm512_fmadd_ps(_mm512_mul_ps(e23, s[j].d23), v, a23[i][j]);
            }
        }
    }
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < C; ++j) {
            d[j][i0 + i] = q8_0_row_end(x[i], y[j], 4 * steps, nb, a01[i][j], a23[i][j]);
        }
    }
}

template <int C>
void tile_rows(int rows, const block_q8_0 * const * x, const block_q8_0 * const * y, const act_step * st, int steps,
               int nb, float * const * d, int i0) {
    switch (rows) {
        case 4: tile<4, C>(x, y, st, steps, nb, d, i0); break;
        case 3: tile<3, C>(x, y, st, steps, nb, d, i0); break;
        case 2: tile<2, C>(x, y, st, steps, nb, d, i0); break;
        default: tile<1, C>(x, y, st, steps, nb, d, i0); break;
    }
}

} // namespace

namespace dade::cpu::avx512 {

uint32_t q8_0_tiles(int n, const void * x, size_t bx, int nx, const void * const * y, float * const * d, int ny) {
    const int nb    = n / QK8_0;
    const int steps = nb / 4;
    // the prepared steps of kTileCols activation rows, side by side
    static thread_local std::vector<act_step> st;
    if (st.size() < (size_t) steps * kTileCols) {
        st.resize((size_t) steps * kTileCols);
    }
    uint32_t bad = 0;
    for (int j0 = 0; j0 < ny;) {
        // the next kTileCols rows without a -128 quant
        const block_q8_0 * cy[kTileCols];
        float *            cd[kTileCols];
        int                c = 0;
        for (; j0 < ny && c < kTileCols; ++j0) {
            const block_q8_0 * yj = (const block_q8_0 *) y[j0];
            if (!prepare(yj, steps, st.data() + c, kTileCols)) {
                bad |= 1u << j0;
                continue;
            }
            cy[c]   = yj;
            cd[c++] = d[j0];
        }
        for (int i0 = 0; i0 < nx; i0 += kTileRows) {
            const int          r = nx - i0 < kTileRows ? nx - i0 : kTileRows;
            const block_q8_0 * cx[kTileRows];
            for (int i = 0; i < r; ++i) {
                cx[i] = (const block_q8_0 *) ((const char *) x + (size_t) (i0 + i) * bx);
            }
            switch (c) {
                case 3: tile_rows<3>(r, cx, cy, st.data(), steps, nb, cd, i0); break;
                case 2: tile_rows<2>(r, cx, cy, st.data(), steps, nb, cd, i0); break;
                case 1: tile_rows<1>(r, cx, cy, st.data(), steps, nb, cd, i0); break;
                default: break;
            }
        }
    }
    return bad;
}

} // namespace dade::cpu::avx512

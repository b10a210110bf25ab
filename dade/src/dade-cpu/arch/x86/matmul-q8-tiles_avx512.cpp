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
    __m512  dy4;      // the four blocks' scales, four times over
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
        s.dy4            = _mm512_broadcast_f32x4(scales4(b));
    }
    return bad == 0;
}

// One four-block step of a tile's weight rows: their bytes with the top bit
// flipped and their blocks' scales as floats, row i's four in lanes 4i to
// 4i + 3 (spread over the accumulators' lanes where they are used: spread
// copies would double what a slab reads from the cache).
struct weight_step {
    __m512i x01[kTileRows], x23[kTileRows];
    __m512  dx;
};

// The steps of up to kTileRows weight rows into w[t].
void prepare_weights(const block_q8_0 * const * x, int rows, int steps, weight_step * w) {
    const __m512i flip = _mm512_set1_epi8((char) 0x80);
    for (int t = 0; t < steps; ++t) {
        weight_step & s  = w[t];
        __m512        dx = _mm512_setzero_ps();
        for (int i = 0; i < rows; ++i) {
            const block_q8_0 * b = x[i] + 4 * t;
            s.x01[i]             = _mm512_xor_si512(pair_bytes(b, b + 1), flip);
            s.x23[i]             = _mm512_xor_si512(pair_bytes(b + 2, b + 3), flip);
            switch (i) {
                case 0: dx = _mm512_insertf32x4(dx, scales4(b), 0); break;
                case 1: dx = _mm512_insertf32x4(dx, scales4(b), 1); break;
                case 2: dx = _mm512_insertf32x4(dx, scales4(b), 2); break;
                default: dx = _mm512_insertf32x4(dx, scales4(b), 3); break;
            }
        }
        s.dx = dx;
    }
}

// R prepared weight rows by C prepared activation rows; w holds the tile's
// steps, st kTileCols activation steps a step, the tile's columns first.
template <int R, int C>
void tile(const block_q8_0 * const * x, const block_q8_0 * const * y, const weight_step * w, const act_step * st,
          int steps, int nb, float * const * d, int i0) {
    __m512 a01[R][C], a23[R][C];
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < C; ++j) {
            a01[i][j] = _mm512_setzero_ps();
            a23[i][j] = _mm512_setzero_ps();
        }
    }
    for (int t = 0; t < steps; ++t) {
        const act_step *    s  = st + (size_t) t * kTileCols;
        const weight_step & ws = w[t];
        // every row's four blocks' scale products with column j in one
        // multiply, then spread: the same single products the dot forms lane
        // by lane, at a sixth of the multiplies the fused multiply-adds'
        // ports would otherwise take
        alignas(64) float p[C][16];
#pragma GCC unroll 3
        for (int j = 0; j < C; ++j) {
            _mm512_store_ps(p[j], _mm512_mul_ps(ws.dx, s[j].dy4));
        }
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) {
            const __m512i x01 = ws.x01[i];
            const __m512i x23 = ws.x23[i];
#pragma GCC unroll 3
            for (int j = 0; j < C; ++j) {
                const __m128 pij = _mm_load_ps(p[j] + 4 * i);
                const __m512 v01 = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(s[j].c01, x01, s[j].y01));
                a01[i][j]        = _mm512_fmadd_ps(spread_lo(pij), v01, a01[i][j]);
                const __m512 v23 = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(s[j].c23, x23, s[j].y23));
                a23[i][j]        = _mm512_fmadd_ps(spread_hi(pij), v23, a23[i][j]);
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
void tile_rows(int rows, const block_q8_0 * const * x, const block_q8_0 * const * y, const weight_step * w,
               const act_step * st, int steps, int nb, float * const * d, int i0) {
    switch (rows) {
        case 4: tile<4, C>(x, y, w, st, steps, nb, d, i0); break;
        case 3: tile<3, C>(x, y, w, st, steps, nb, d, i0); break;
        case 2: tile<2, C>(x, y, w, st, steps, nb, d, i0); break;
        default: tile<1, C>(x, y, w, st, steps, nb, d, i0); break;
    }
}

} // namespace

namespace dade::cpu::avx512 {

uint32_t q8_0_tiles(int n, const void * x, size_t bx, int nx, const void * const * y, float * const * d, int ny) {
    const int nb     = n / QK8_0;
    const int steps  = nb / 4;
    // Weight rows go in slabs whose prepared steps take about kSlabBytes
    // (whole tiles, at least one), each slab's steps read again for every
    // group of kTileCols activation rows.
    constexpr size_t kSlabBytes = 256 * 1024;
    const size_t     tile_bytes = (size_t) steps * sizeof(weight_step);
    const int        all_tiles  = (nx + kTileRows - 1) / kTileRows;
    int              slab_tiles = tile_bytes == 0 ? all_tiles : (int) (kSlabBytes / tile_bytes);
    slab_tiles                  = slab_tiles < 1 ? 1 : slab_tiles > all_tiles ? all_tiles : slab_tiles;
    // Per thread and sized by the row length alone: one group's prepared
    // activation steps, side by side, and one slab's weight steps.
    static thread_local std::vector<act_step>    st;
    static thread_local std::vector<weight_step> wst;
    if (st.size() < (size_t) steps * kTileCols) {
        st.resize((size_t) steps * kTileCols);
    }
    if (wst.size() < (size_t) steps * slab_tiles) {
        wst.resize((size_t) steps * slab_tiles);
    }
    uint32_t  bad       = 0;
    const int slab_rows = slab_tiles * kTileRows;
    for (int s0 = 0; s0 < nx; s0 += slab_rows) {
        const int s1 = nx - s0 < slab_rows ? nx : s0 + slab_rows;
        for (int i0 = s0; i0 < s1; i0 += kTileRows) {
            const int          r = s1 - i0 < kTileRows ? s1 - i0 : kTileRows;
            const block_q8_0 * cx[kTileRows];
            for (int i = 0; i < r; ++i) {
                cx[i] = (const block_q8_0 *) ((const char *) x + (size_t) (i0 + i) * bx);
            }
            prepare_weights(cx, r, steps, wst.data() + (size_t) ((i0 - s0) / kTileRows) * steps);
        }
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
            for (int i0 = s0; i0 < s1; i0 += kTileRows) {
                const int           r = s1 - i0 < kTileRows ? s1 - i0 : kTileRows;
                const weight_step * w = wst.data() + (size_t) ((i0 - s0) / kTileRows) * steps;
                const block_q8_0 *  cx[kTileRows];
                for (int i = 0; i < r; ++i) {
                    cx[i] = (const block_q8_0 *) ((const char *) x + (size_t) (i0 + i) * bx);
                }
                switch (c) {
                    case 3: tile_rows<3>(r, cx, cy, w, st.data(), steps, nb, cd, i0); break;
                    case 2: tile_rows<2>(r, cx, cy, w, st.data(), steps, nb, cd, i0); break;
                    case 1: tile_rows<1>(r, cx, cy, w, st.data(), steps, nb, cd, i0); break;
                    default: break;
                }
            }
        }
    }
    return bad;
}

} // namespace dade::cpu::avx512

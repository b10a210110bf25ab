// AVX-512 VNNI form of the q8_0 product tiles (matmul-q8-tiles.h).
//
// Why the bits are the dot's: its lane k of a block is the exact sum of
// four byte products, formed by sign steps (|x| as unsigned bytes times y
// with x's sign). For activation quants in -127..127 that integer is
// Σ x·y, which one byte dot product also gives from the weight bytes with
// their top bit flipped (x + 128, unsigned) started at -128·Σ y. The scale
// of a lane is dx·dy, the same single product whether the blocks' scales
// are multiplied before or after spreading them over the lanes, and each
// fused multiply-add goes into the accumulator the dot uses for that
// block. The tail blocks and the final sum are the dot's own steps.
//
// Why the tile is 4 weight rows by 2 activation rows: on Zen 5 the byte dot
// products, the fused multiply-adds and the scale multiplies share two
// ports, while the conversions and shuffles go to two others and loads run
// two a cycle. With 16 accumulators a tile keeps every activation row's
// correction and scale products in registers, so each product of a block
// pair costs one load (its activation bytes), one byte dot product, one
// conversion, one in-lane shuffle and one fused multiply-add; the 4 x 3
// tile before it had to reload its operands (three loads a product) and
// was bound by the loads.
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
constexpr int kTileCols = 2;

// One four-block step of one activation row.
struct act_step {
    __m512i y[2];  // quants of blocks 0, 1 and of 2, 3
    __m512i c[2];  // -128 * the lane sums of those quants
    __m512  dy[2]; // the scales of blocks 0, 1 (each over eight lanes) and of 2, 3
};

inline __m512i pair_bytes(const block_q8_0 * a, const block_q8_0 * b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(load256(a->qs)), load256(b->qs), 1);
}

inline __m128 scales4(const block_q8_0 * b) {
    return _mm_cvtph_ps(_mm_setr_epi16((short) b[0].d, (short) b[1].d, (short) b[2].d, (short) b[3].d, 0, 0, 0, 0));
}

inline __m512i neg128_sums(__m512i y) {
    const __m512i s = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi8((char) 0x80), y);
    return _mm512_sub_epi32(_mm512_setzero_si512(), s);
}

// The steps of one activation row into st[t * stride]; false where a quant
// is -128.
bool prepare(const block_q8_0 * y, int steps, act_step * st, int stride) {
    const __m512i m128 = _mm512_set1_epi8((char) 0x80);
    const __m512i lo   = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i hi   = _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    __mmask64     bad  = 0;
    for (int t = 0; t < steps; ++t) {
        const block_q8_0 * b = y + 4 * t;
        act_step &         s = st[(size_t) t * stride];
        s.y[0]               = pair_bytes(b, b + 1);
        s.y[1]               = pair_bytes(b + 2, b + 3);
        bad |= _mm512_cmpeq_epi8_mask(s.y[0], m128) | _mm512_cmpeq_epi8_mask(s.y[1], m128);
        s.c[0]          = neg128_sums(s.y[0]);
        s.c[1]          = neg128_sums(s.y[1]);
        const __m512 d4 = _mm512_castps128_ps512(scales4(b));
        s.dy[0]         = _mm512_permutexvar_ps(lo, d4);
        s.dy[1]         = _mm512_permutexvar_ps(hi, d4);
    }
    return bad == 0;
}

// One four-block step of a tile's weight rows: their bytes with the top bit
// flipped, and their blocks' scales as floats laid out so that one in-lane
// shuffle spreads a row's over an accumulator's lanes: in dx[h], 128-bit
// lane L holds the scales of block 2h + L / 2 of rows 0 to 3.
struct weight_step {
    __m512i x[2][kTileRows];
    __m512  dx[2];
};

// The steps of up to kTileRows weight rows into w[t].
void prepare_weights(const block_q8_0 * const * x, int rows, int steps, weight_step * w) {
    const __m512i flip = _mm512_set1_epi8((char) 0x80);
    // lane 4L + i of dx[h] from row i's scale of block 2h + L / 2, the rows'
    // four scales side by side in d4 (row i's from lane 4i)
    const __m512i lo = _mm512_setr_epi32(0, 4, 8, 12, 0, 4, 8, 12, 1, 5, 9, 13, 1, 5, 9, 13);
    const __m512i hi = _mm512_setr_epi32(2, 6, 10, 14, 2, 6, 10, 14, 3, 7, 11, 15, 3, 7, 11, 15);
    for (int t = 0; t < steps; ++t) {
        weight_step & s  = w[t];
        __m512        d4 = _mm512_setzero_ps();
        for (int i = 0; i < rows; ++i) {
            const block_q8_0 * b = x[i] + 4 * t;
            s.x[0][i]            = _mm512_xor_si512(pair_bytes(b, b + 1), flip);
            s.x[1][i]            = _mm512_xor_si512(pair_bytes(b + 2, b + 3), flip);
            switch (i) {
                case 0: d4 = _mm512_insertf32x4(d4, scales4(b), 0); break;
                case 1: d4 = _mm512_insertf32x4(d4, scales4(b), 1); break;
                case 2: d4 = _mm512_insertf32x4(d4, scales4(b), 2); break;
                default: d4 = _mm512_insertf32x4(d4, scales4(b), 3); break;
            }
        }
        s.dx[0] = _mm512_permutexvar_ps(lo, d4);
        s.dx[1] = _mm512_permutexvar_ps(hi, d4);
    }
}

// A tile's accumulators between blocks of steps.
struct tile_keep {
    __m512 a[2][kTileRows][kTileCols];
};

// Weight row I of a tile against its C activation rows for one half h of a
// step (blocks 2h, 2h + 1); p[j] the scale products with column j.
template <int I, int R, int C>
inline void row_step(const __m512i x, const act_step * s, int h, const __m512 * p, __m512 (&a)[2][R][C]) {
    // row I's products in every 128-bit lane, over its four lanes
    constexpr int spread = I * 0x55;
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) {
        const __m512 v = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(s[j].c[h], x, s[j].y[h]));
        a[h][I][j]     = _mm512_fmadd_ps(_mm512_permute_ps(p[j], spread), v, a[h][I][j]);
    }
}

// R prepared weight rows by C prepared activation rows over steps [t0, t1);
// w holds the tile's steps, st kTileCols activation steps a step, the
// tile's columns first. The accumulators start at zero with the row and
// otherwise come from keep; they go back there unless the row ends here.
template <int R, int C>
void tile(const block_q8_0 * const * x, const block_q8_0 * const * y, const weight_step * w, const act_step * st,
          int t0, int t1, int steps, int nb, float * const * d, int i0, tile_keep & keep) {
    __m512 a[2][R][C];
    for (int h = 0; h < 2; ++h) {
        for (int i = 0; i < R; ++i) {
            for (int j = 0; j < C; ++j) {
                a[h][i][j] = t0 == 0 ? _mm512_setzero_ps() : keep.a[h][i][j];
            }
        }
    }
    for (int t = t0; t < t1; ++t) {
        const act_step *    s  = st + (size_t) t * kTileCols;
        const weight_step & ws = w[t];
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            // every row's two blocks' scale products with column j in one
            // multiply: the same single products the dot forms lane by lane
            __m512 p[C];
#pragma GCC unroll 8
            for (int j = 0; j < C; ++j) {
                p[j] = _mm512_mul_ps(ws.dx[h], s[j].dy[h]);
            }
            row_step<0, R, C>(ws.x[h][0], s, h, p, a);
            if constexpr (R > 1) {
                row_step<1, R, C>(ws.x[h][1], s, h, p, a);
            }
            if constexpr (R > 2) {
                row_step<2, R, C>(ws.x[h][2], s, h, p, a);
            }
            if constexpr (R > 3) {
                row_step<3, R, C>(ws.x[h][3], s, h, p, a);
            }
        }
    }
    if (t1 < steps) {
        for (int h = 0; h < 2; ++h) {
            for (int i = 0; i < R; ++i) {
                for (int j = 0; j < C; ++j) {
                    keep.a[h][i][j] = a[h][i][j];
                }
            }
        }
        return;
    }
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < C; ++j) {
            d[j][i0 + i] = q8_0_row_end(x[i], y[j], 4 * steps, nb, a[0][i][j], a[1][i][j]);
        }
    }
}

template <int C>
void tile_rows(int rows, const block_q8_0 * const * x, const block_q8_0 * const * y, const weight_step * w,
               const act_step * st, int t0, int t1, int steps, int nb, float * const * d, int i0, tile_keep & keep) {
    switch (rows) {
        case 4: tile<4, C>(x, y, w, st, t0, t1, steps, nb, d, i0, keep); break;
        case 3: tile<3, C>(x, y, w, st, t0, t1, steps, nb, d, i0, keep); break;
        case 2: tile<2, C>(x, y, w, st, t0, t1, steps, nb, d, i0, keep); break;
        default: tile<1, C>(x, y, w, st, t0, t1, steps, nb, d, i0, keep); break;
    }
}

} // namespace

namespace dade::cpu::avx512 {

uint64_t q8_0_tiles(int n, const void * x, size_t bx, int nx, const void * const * y, float * const * d, int ny) {
    if (nx <= 0 || ny <= 0) {
        return 0;
    }
    const int nb    = n / QK8_0;
    const int steps = nb / 4;
    // Weight rows go in slabs whose prepared steps take about kSlabBytes of
    // the second-level cache (whole tiles, at least one), each slab's steps
    // read again for every group of kTileCols activation rows.
    constexpr size_t kSlabBytes = 512 * 1024;
    const size_t     tile_bytes = (size_t) steps * sizeof(weight_step);
    const int        all_tiles  = (nx + kTileRows - 1) / kTileRows;
    int              slab_tiles = tile_bytes == 0 ? all_tiles : (int) (kSlabBytes / tile_bytes);
    slab_tiles                  = slab_tiles < 1 ? 1 : slab_tiles > all_tiles ? all_tiles : slab_tiles;
    // Long rows go in blocks of at most kBlockSteps steps, so that a group's
    // activation steps and a tile's weight steps of one block stay in the
    // first-level cache together (rows of 9,216 values by whole rows took
    // a fifth longer than rows of 3,072); each tile's accumulators wait in
    // keep between blocks.
    constexpr int kBlockSteps = 24;
    const int     blocks      = steps <= kBlockSteps ? 1 : (steps + kBlockSteps - 1) / kBlockSteps;
    const int     block_steps = steps == 0 ? 1 : (steps + blocks - 1) / blocks;
    // Per thread and sized by the row length alone: one group's prepared
    // activation steps, side by side, one slab's weight steps and its
    // tiles' accumulators.
    static thread_local std::vector<act_step>    st;
    static thread_local std::vector<weight_step> wst;
    static thread_local std::vector<tile_keep>   keep;
    if (st.size() < (size_t) steps * kTileCols) {
        st.resize((size_t) steps * kTileCols);
    }
    if (wst.size() < (size_t) steps * slab_tiles) {
        wst.resize((size_t) steps * slab_tiles);
    }
    if (keep.size() < (size_t) slab_tiles) {
        keep.resize((size_t) slab_tiles);
    }
    // The weight rows after this call's, which a thread walking a product's
    // rows in order reads next, asked for into the second-level cache a
    // piece before each tile: the weights stream from memory, and the
    // preparation of the next call's would otherwise wait for them.
    const char * ahead       = (const char *) x + (size_t) nx * bx;
    const char * ahead_end   = ahead + (size_t) nx * bx;
    const int    tile_calls  = ((ny + kTileCols - 1) / kTileCols) * blocks * all_tiles;
    const size_t ahead_lines = ((size_t) nx * bx / 64 + (size_t) tile_calls - 1) / (size_t) tile_calls;

    uint64_t  bad       = 0;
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
                    bad |= (uint64_t) 1 << j0;
                    continue;
                }
                cy[c]   = yj;
                cd[c++] = d[j0];
            }
            if (c == 0) {
                continue;
            }
            // every row has at least one block of steps, a row without
            // four-block steps its tail alone
            for (int t0 = 0; t0 == 0 || t0 < steps; t0 += block_steps) {
                const int t1 = steps - t0 < block_steps ? steps : t0 + block_steps;
                for (int i0 = s0; i0 < s1; i0 += kTileRows) {
                    const int           tix = (i0 - s0) / kTileRows;
                    const int           r   = s1 - i0 < kTileRows ? s1 - i0 : kTileRows;
                    const weight_step * w   = wst.data() + (size_t) tix * steps;
                    const block_q8_0 *  cx[kTileRows];
                    for (int i = 0; i < r; ++i) {
                        cx[i] = (const block_q8_0 *) ((const char *) x + (size_t) (i0 + i) * bx);
                    }
                    for (size_t k = 0; k < ahead_lines && ahead < ahead_end; ++k, ahead += 64) {
                        _mm_prefetch(ahead, _MM_HINT_T1);
                    }
                    if (c == 2) {
                        tile_rows<2>(r, cx, cy, w, st.data(), t0, t1, steps, nb, cd, i0, keep[tix]);
                    } else {
                        tile_rows<1>(r, cx, cy, w, st.data(), t0, t1, steps, nb, cd, i0, keep[tix]);
                    }
                }
            }
        }
    }
    return bad;
}

} // namespace dade::cpu::avx512

// AVX-VNNI form of the tiled micro-kernel.
//
// For the types with minima or offset activations, vpdpbusd forms the exact
// sum of four byte products per 32-bit lane. With these types' value ranges
// such a sum lies within ±32,640, so the sums of two columns narrow together
// into words without saturating, and one word dot product weights both by
// the group scale into an accumulator the two columns share: three integer
// steps per column pair and chunk instead of four, and half the
// accumulators: four hold a row's eight columns without spilling. The
// minima term takes the row's minima narrowed to word pairs once per row.
// Every 32-bit lane sum is the one the pair-sum form builds
// (the same exact products, added modulo 2^32), so the results are the AVX2
// form's bit for bit. iq4_xs (products up to 127 × 128) keeps the pair-sum
// form, with its scale step fused into one word dot product.

#include "dade-cpu/arch/x86/tiled_microtile.h"

namespace {

struct dot_words {
    static __m256i step(__m256i acc, __m256i p, __m256i scale) {
        return _mm256_dpwssd_avx_epi32(acc, p, scale);
    }
};

// The sums of eight columns: accumulator p (acc0 .. acc3) holds columns 2p
// and 2p + 1 in lanes (0, 1, 4, 5) and (2, 3, 6, 7); the result holds the
// eight column sums in column order.
inline __m256i reduce_pairs(__m256i acc0, __m256i acc1, __m256i acc2, __m256i acc3) {
    const __m256i h01 = _mm256_hadd_epi32(acc0, acc1);
    const __m256i h23 = _mm256_hadd_epi32(acc2, acc3);
    return _mm256_add_epi32(_mm256_permute2x128_si256(h01, h23, 0x20), _mm256_permute2x128_si256(h01, h23, 0x31));
}

// Where pair q of the minima lands when the S 32-bit minima of a row, as
// two runs of eight, are narrowed together to words (lanes of 128 bits).
template <int S> constexpr int pair_lane(int q) {
    return S == 8 ? (q < 2 ? q : q + 2) : (q < 2 ? q : q < 4 ? q + 2 : q < 6 ? q - 2 : q);
}

// One call with NP column pairs live (4: the upper eight columns are
// padding) and CS the column stride in bytes (0: count × 256 at run time).
template <int NP, int CS, int G, bool MINS, int Z, bool BIASED>
void microtile_pairs(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count, int block,
                     float * out, int ld) {
    constexpr int S     = 256 / G;
    const int     shift = count == 1 ? 8 : 4;
    const size_t  cs    = CS != 0 ? (size_t) CS : (size_t) count * 256;
    const int8_t * y    = b.q + (size_t) (col0 * count + block) * 256;
    const __m256i zp    = _mm256_set1_epi8((char) Z);
    constexpr int Q     = MINS ? S / 2 : 1;
    __m256i       gpair[2][Q];
    if constexpr (MINS) {
        for (int h = 0; h < NP / 4; ++h) {
            minima_group_pairs<G, Q>(b, block, shift, col0 + 8 * h, gpair[h]);
        }
    }
    for (int i = 0; i < 16; ++i) {
        const int       R  = row0 + i;
        const int       pa = R * count + block;
        const uint8_t * x  = a.q + (size_t) pa * 256;
        const int32_t * sc = a.scales + pa * S;
        // the row's minima as word pairs (mins(2q), mins(2q + 1)), one
        // narrowing of the 32-bit entries (6-bit values) per eight
        alignas(32) int32_t mpk[8];
        if constexpr (MINS) {
            const int32_t * mn = a.mins + pa * S;
            const __m256i   v0 = _mm256_loadu_si256((const __m256i *) mn);
            const __m256i   v1 = S == 16 ? _mm256_loadu_si256((const __m256i *) (mn + 8)) : v0;
            _mm256_store_si256((__m256i *) mpk, _mm256_packs_epi32(v0, v1));
        }
#pragma GCC unroll 1
        for (int h = 0; h < NP / 4; ++h) {
            const int      C0 = col0 + 8 * h;
            const int8_t * yh = y + 8 * h * cs;
            __m256i        acc[4];
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) {
                acc[p] = _mm256_setzero_si256();
            }
#pragma GCC unroll 2
            for (int t = 0; t < 8; ++t) {
                __m256i w = _mm256_loadu_si256((const __m256i *) (x + 32 * t));
                if constexpr (BIASED) {
                    w = _mm256_sub_epi8(w, zp); // signed x - Z
                }
                __m256i scale;
                if constexpr (G == 16) {
                    scale = _mm256_setr_m128i(_mm_set1_epi16((int16_t) sc[2 * t]), _mm_set1_epi16((int16_t) sc[2 * t + 1]));
                } else {
                    scale = _mm256_set1_epi16((int16_t) sc[t]);
                }
                const int8_t * yt = yh + 32 * t;
#pragma GCC unroll 4
                for (int p = 0; p < 4; ++p) {
                    const __m256i y0 = _mm256_loadu_si256((const __m256i *) (yt + (2 * p) * cs));
                    const __m256i y1 = _mm256_loadu_si256((const __m256i *) (yt + (2 * p + 1) * cs));
                    __m256i       s0, s1;
                    if constexpr (MINS) {
                        s0 = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), w, y0);
                        s1 = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), w, y1);
                    } else {
                        s0 = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), y0, w); // y holds q + 128
                        s1 = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), y1, w);
                    }
                    acc[p] = _mm256_dpwssd_avx_epi32(acc[p], _mm256_packs_epi32(s0, s1), scale);
                }
            }
            __m256i isum = reduce_pairs(acc[0], acc[1], acc[2], acc[3]);
            if constexpr (BIASED) {
                isum = _mm256_sub_epi32(isum, _mm256_set1_epi32(a.mins[pa * S]));
            }
            __m256 t = _mm256_mul_ps(_mm256_set1_ps(a.d[block * 16 + R]), _mm256_cvtepi32_ps(isum));
            if constexpr (MINS) {
                __m256i msum = _mm256_setzero_si256();
#pragma GCC unroll 8
                for (int q = 0; q < Q; ++q) {
                    msum = _mm256_dpwssd_avx_epi32(msum, gpair[h][q], _mm256_set1_epi32(mpk[pair_lane<S>(q)]));
                }
                t = _mm256_fnmadd_ps(_mm256_set1_ps(a.dmin[block * 16 + R]), _mm256_cvtepi32_ps(msum), t);
            }
            float * o = out + (size_t) R * ld + C0;
            _mm256_storeu_ps(o, _mm256_fmadd_ps(_mm256_loadu_ps(b.d + block * 16 + C0), t, _mm256_loadu_ps(o)));
        }
    }
}

template <int CS, int G, bool MINS, int Z, bool BIASED>
void microtile_pairs_live(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count,
                          int block, float * out, int ld) {
    // columns are padded at the end, with scale 0: eight padding columns
    // need no work, since their accumulators are never stored
    const __m256 zero = _mm256_setzero_ps();
    const bool   lo   = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(b.d + block * 16 + col0), zero, _CMP_NEQ_UQ)) != 0;
    const bool   hi = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(b.d + block * 16 + col0 + 8), zero, _CMP_NEQ_UQ)) != 0;
    if (hi) {
        microtile_pairs<8, CS, G, MINS, Z, BIASED>(a, b, row0, col0, count, block, out, ld);
    } else if (lo) {
        microtile_pairs<4, CS, G, MINS, Z, BIASED>(a, b, row0, col0, count, block, out, ld);
    }
}

} // namespace

template <int G, bool MINS, int Z, bool BIASED>
void tiled_run_microtile_avx_vnni(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0,
                                  int count, int block, float * out, int ld) {
    if constexpr (MINS || BIASED) {
        if (count == 1) {
            microtile_pairs_live<256, G, MINS, Z, BIASED>(a, b, row0, col0, count, block, out, ld);
        } else {
            microtile_pairs_live<0, G, MINS, Z, BIASED>(a, b, row0, col0, count, block, out, ld);
        }
    } else {
        tiled_microtile_body<dot_words, G, MINS, Z, BIASED>(a, b, row0, col0, count, block, out, ld);
    }
}

#define DADE_TILED_AVX_VNNI(G, M, Z, B)                                                                              \
    template void tiled_run_microtile_avx_vnni<G, M, Z, B>(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, \
                                                           int, int, float *, int);

DADE_TILED_AVX_VNNI(16, true, 0, false)
DADE_TILED_AVX_VNNI(32, true, 0, false)
DADE_TILED_AVX_VNNI(16, false, 4, true)
DADE_TILED_AVX_VNNI(16, false, 32, true)
DADE_TILED_AVX_VNNI(32, false, 128, false)

// The column-pair form of the tiled micro-kernel, shared by the AVX-VNNI
// form and the AVX-512 VNNI form; each including file builds it with its own
// instruction set and supplies the step that forms a row's four column-pair
// accumulators over the 256 bytes of a K block (SUMS::run) and the word dot
// product of the minima term (SUMS::dot_words). Everything here has internal
// linkage: the files are built for different processors.
//
// For the types with minima or offset activations, a byte dot product forms
// the exact sum of four byte products per 32-bit lane. With these types'
// value ranges such a sum lies within ±32,640, so the sums of two columns
// narrow together into words without saturating, and one word dot product
// weights both by the group scale into an accumulator the two columns share.
// Every 32-bit lane sum is the one the pair-sum form builds (the same exact
// products, added modulo 2^32), so the results are the AVX2 form's bit for
// bit.

#pragma once

#include "dade-cpu/arch/x86/tiled_microtile.h"

namespace {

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
template <typename SUMS, int NP, int CS, int G, bool has_mins, int zero_point, bool biased_src1>
void microtile_pairs(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count, int block,
                     float * out, int ld) {
    constexpr int S     = 256 / G;
    const int     shift = count == 1 ? 8 : 4;
    const size_t  cs    = CS != 0 ? (size_t) CS : (size_t) count * 256;
    const int8_t * y    = b.q + (size_t) (col0 * count + block) * 256;
    constexpr int Q     = has_mins ? S / 2 : 1;
    __m256i       gpair[2][Q];
    if constexpr (has_mins) {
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
        if constexpr (has_mins) {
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
            SUMS::template run<G, has_mins, zero_point, biased_src1>(x, sc, yh, cs, acc);
            __m256i isum = reduce_pairs(acc[0], acc[1], acc[2], acc[3]);
            if constexpr (biased_src1) {
                isum = _mm256_sub_epi32(isum, _mm256_set1_epi32(a.mins[pa * S]));
            }
            __m256 t = _mm256_mul_ps(_mm256_set1_ps(a.d[block * 16 + R]), _mm256_cvtepi32_ps(isum));
            if constexpr (has_mins) {
                __m256i msum = _mm256_setzero_si256();
#pragma GCC unroll 8
                for (int q = 0; q < Q; ++q) {
                    msum = SUMS::dot_words(msum, gpair[h][q], _mm256_set1_epi32(mpk[pair_lane<S>(q)]));
                }
                t = _mm256_fnmadd_ps(_mm256_set1_ps(a.dmin[block * 16 + R]), _mm256_cvtepi32_ps(msum), t);
            }
            float * o = out + (size_t) R * ld + C0;
            _mm256_storeu_ps(o, _mm256_fmadd_ps(_mm256_loadu_ps(b.d + block * 16 + C0), t, _mm256_loadu_ps(o)));
        }
    }
}

template <typename SUMS, int CS, int G, bool has_mins, int zero_point, bool biased_src1>
void microtile_pairs_live(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count,
                          int block, float * out, int ld) {
    // columns are padded at the end, with scale 0: eight padding columns
    // need no work, since their accumulators are never stored
    const __m256 zero = _mm256_setzero_ps();
    const bool lo = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(b.d + block * 16 + col0), zero, _CMP_NEQ_UQ)) != 0;
    const bool hi =
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(b.d + block * 16 + col0 + 8), zero, _CMP_NEQ_UQ)) != 0;
    if (hi) {
        microtile_pairs<SUMS, 8, CS, G, has_mins, zero_point, biased_src1>(a, b, row0, col0, count, block, out, ld);
    } else if (lo) {
        microtile_pairs<SUMS, 4, CS, G, has_mins, zero_point, biased_src1>(a, b, row0, col0, count, block, out, ld);
    }
}

} // namespace

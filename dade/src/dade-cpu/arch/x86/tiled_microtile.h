// The tiled micro-kernel's body, shared by its AVX2 form and its AVX-VNNI
// form; each including file builds it with its own instruction set and names
// the step that weights the 16-bit pair sums by the group scale and adds
// them into the 32-bit accumulators. Everything here has internal linkage:
// the two files are built for different processors.
//
// Per weight row and half of eight activation columns: 32 weight bytes are
// loaded once per chunk and multiplied with each column's 32 bytes by the
// unsigned-by-signed byte multiply (pairs added with 16-bit saturation), the
// pair sums weighted by the group scale into 32-bit lanes; eight column
// accumulators are reduced to one vector of eight sums and finished with the
// same float steps as the portable form, so every form agrees bit for bit.

#pragma once

#include "dade-cpu/tiled/tiled-kernels.h"

#include <immintrin.h>

namespace {

// The eight lane sums of a[0..7] as one vector, in column order.
inline __m256i reduce8(const __m256i a[8]) {
    const __m256i h01   = _mm256_hadd_epi32(a[0], a[1]);
    const __m256i h23   = _mm256_hadd_epi32(a[2], a[3]);
    const __m256i h45   = _mm256_hadd_epi32(a[4], a[5]);
    const __m256i h67   = _mm256_hadd_epi32(a[6], a[7]);
    const __m256i h0123 = _mm256_hadd_epi32(h01, h23);
    const __m256i h4567 = _mm256_hadd_epi32(h45, h67);
    return _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20),
                            _mm256_permute2x128_si256(h0123, h4567, 0x31));
}

// The minima term's group sums depend on the column only: paired once per
// call for the eight columns from C0, 16-bit (g(2q), g(2q + 1)) in each
// column's lane (a group sum of 32 activations lies within ±4096), so that
// one word multiply-add per two groups forms a row's exact Σ mins · g.
template <int G, int Q>
inline void minima_group_pairs(const tiled_tile_src1 & b, int block, int shift, int C0, __m256i * gpair) {
    const __m256i low   = _mm256_set1_epi32(0xFFFF);
    auto          group = [&](int s) {
        if constexpr (G == 16) {
            return _mm256_loadu_si256((const __m256i *) (b.bsums + ((block * 16 + s) << shift) + C0));
        } else {
            return _mm256_add_epi32(
                _mm256_loadu_si256((const __m256i *) (b.bsums + ((block * 16 + 2 * s) << shift) + C0)),
                _mm256_loadu_si256((const __m256i *) (b.bsums + ((block * 16 + 2 * s + 1) << shift) + C0)));
        }
    };
    for (int q = 0; q < Q; ++q) {
        gpair[q] = _mm256_or_si256(_mm256_and_si256(group(2 * q), low), _mm256_slli_epi32(group(2 * q + 1), 16));
    }
}

// A row's finish over eight columns: their integer sums reduced, the bias
// taken off, weighted by the row's scale, the minima's part taken off, and
// the result weighted by the columns' scales d1 added into o.
template <int S, int Q, bool has_mins, bool biased_src1>
inline void finish_row8(const tiled_tile_src0 & a, const __m256i acc[8], const __m256i * gpair, int pa, int block,
                        int R, __m256 d1, float * o) {
    __m256i isum = reduce8(acc);
    if constexpr (biased_src1) {
        isum = _mm256_sub_epi32(isum, _mm256_set1_epi32(a.mins[pa * S]));
    }
    __m256 t = _mm256_mul_ps(_mm256_set1_ps(a.d[block * 16 + R]), _mm256_cvtepi32_ps(isum));
    if constexpr (has_mins) {
        // minima are 4- or 6-bit: (mins(2q), mins(2q + 1)) as words
        const int32_t * mn   = a.mins + pa * S;
        __m256i         msum = _mm256_setzero_si256();
        for (int q = 0; q < Q; ++q) {
            const __m256i m = _mm256_set1_epi32((int32_t) ((uint32_t) mn[2 * q] | ((uint32_t) mn[2 * q + 1] << 16)));
            msum            = _mm256_add_epi32(msum, _mm256_madd_epi16(gpair[q], m));
        }
        t = _mm256_fnmadd_ps(_mm256_set1_ps(a.dmin[block * 16 + R]), _mm256_cvtepi32_ps(msum), t);
    }
    _mm256_storeu_ps(o, _mm256_fmadd_ps(d1, t, _mm256_loadu_ps(o)));
}

// SCALED_ADD(acc, p, scale): acc + the scale-weighted pair sums of p.
template <typename SCALED_ADD, int G, bool has_mins, int zero_point, bool biased_src1>
inline void tiled_microtile_body(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count,
                              int block, float * out, int ld) {
    constexpr int S     = 256 / G;
    const int     shift = count == 1 ? 8 : 4;
    const __m256i zp    = _mm256_set1_epi8((char) zero_point);
    const __m256i flip  = _mm256_set1_epi8((char) 0x80);
    constexpr int Q = has_mins ? S / 2 : 1;
    __m256i       gpair[2][Q];
    if constexpr (has_mins) {
        for (int h = 0; h < 2; ++h) {
            minima_group_pairs<G, Q>(b, block, shift, col0 + 8 * h, gpair[h]);
        }
    }
    for (int i = 0; i < 16; ++i) {
        const int       R  = row0 + i;
        const int       pa = R * count + block;
        const uint8_t * x  = a.q + (size_t) pa * 256;
        const int32_t * sc = a.scales + pa * S;
        for (int h = 0; h < 2; ++h) {
            const int    C0 = col0 + 8 * h;
            const __m256 d1 = _mm256_loadu_ps(b.d + block * 16 + C0);
            // eight padding columns (scale 0): their accumulators are never
            // stored, so they need no work
            if (_mm256_movemask_ps(_mm256_cmp_ps(d1, _mm256_setzero_ps(), _CMP_NEQ_UQ)) == 0) {
                continue;
            }
            __m256i acc[8];
            for (int c = 0; c < 8; ++c) {
                acc[c] = _mm256_setzero_si256();
            }
#pragma GCC unroll 2
            for (int t = 0; t < 8; ++t) {
                __m256i w = _mm256_loadu_si256((const __m256i *) (x + 32 * t));
                __m256i scale;
                if constexpr (G == 16) {
                    scale =
                        _mm256_setr_m128i(_mm_set1_epi16((int16_t) sc[2 * t]), _mm_set1_epi16((int16_t) sc[2 * t + 1]));
                } else {
                    scale = _mm256_set1_epi16((int16_t) sc[t]);
                }
                __m256i wabs = w;
                if constexpr (biased_src1) {
                    w = _mm256_sub_epi8(w, zp); // signed x - zero_point
                } else if constexpr (!has_mins) {
                    w    = _mm256_xor_si256(w, flip); // the signed value
                    wabs = _mm256_abs_epi8(w);
                }
#pragma GCC unroll 8
                for (int c = 0; c < 8; ++c) {
                    const int8_t * y  = b.q + (size_t) ((C0 + c) * count + block) * 256 + 32 * t;
                    const __m256i  yv = _mm256_loadu_si256((const __m256i *) y);
                    __m256i        p;
                    if constexpr (has_mins) {
                        p = _mm256_maddubs_epi16(w, yv);
                    } else if constexpr (biased_src1) {
                        p = _mm256_maddubs_epi16(yv, w); // y holds q + 128
                    } else {
                        p = _mm256_maddubs_epi16(wabs, _mm256_sign_epi8(yv, w));
                    }
                    acc[c] = SCALED_ADD::step(acc[c], p, scale);
                }
            }
            finish_row8<S, Q, has_mins, biased_src1>(a, acc, gpair[h], pa, block, R, d1, out + (size_t) R * ld + C0);
        }
    }
}

} // namespace

// A 16 x 16 transpose of 32-bit words in sixteen AVX-512 registers, shared
// by the forms that turn rows into columns (activation columns for the tile
// unit, an attention block's keys). Include only in sources built for
// AVX-512.
#pragma once

#include <immintrin.h>

namespace dade::cpu::x86_avx512 {

// r[j] becomes column j of the 16 × 16 matrix of 32-bit words r.
// The loops are unrolled whole so that the words stay in registers.
inline void transpose16(__m512i r[16]) {
    __m512i t[16];
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        t[i]     = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // lane L of r[4a + m]: rows 4a .. 4a + 3 of column 4L + m
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
        r[i]     = _mm512_unpacklo_epi64(t[i], t[i + 2]);
        r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
        r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
        r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        const __m512i u0 = _mm512_shuffle_i32x4(r[m], r[4 + m], 0x88);
        const __m512i u1 = _mm512_shuffle_i32x4(r[m], r[4 + m], 0xDD);
        const __m512i v0 = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0x88);
        const __m512i v1 = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0xDD);
        t[m]      = _mm512_shuffle_i32x4(u0, v0, 0x88);
        t[8 + m]  = _mm512_shuffle_i32x4(u0, v0, 0xDD);
        t[4 + m]  = _mm512_shuffle_i32x4(u1, v1, 0x88);
        t[12 + m] = _mm512_shuffle_i32x4(u1, v1, 0xDD);
    }
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
        r[j] = t[j];
    }
}

} // namespace dade::cpu::x86_avx512

// The twelve packed bytes of a q4_K scale group as eight 6-bit scales and
// eight 6-bit minima: shared by the AVX2 forms that read q4_K blocks (the
// plain block's eight sub-blocks, or a repacked group's eight columns of one
// sub-block, which are packed the same way). For files built for AVX2 only.

#pragma once

#include <immintrin.h>
#include <stdint.h>

// Scales in bytes 0-7, minima in bytes 8-15. Reads 16 bytes: in both block
// forms the group is followed by more of the block.
static inline __m128i q4_K_decode(const uint8_t * b) {
    const __m128i v  = _mm_loadu_si128((const __m128i *) b);
    const __m128i x  = _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11));
    const __m128i y  = _mm_shuffle_epi8(v, _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7));
    const __m128i p1 = _mm_and_si128(x, _mm_setr_epi8(63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0));
    const __m128i p2 = _mm_and_si128(_mm_srli_epi16(x, 4),
                                     _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15));
    const __m128i p3 = _mm_srli_epi16(_mm_and_si128(y, _mm_set1_epi8((char) 0xC0)), 2);
    return _mm_or_si128(_mm_or_si128(p1, p2), p3);
}

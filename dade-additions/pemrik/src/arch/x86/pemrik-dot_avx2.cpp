// AVX2 bodies of the i8_s x i8_s and i2_s x i8_s dot products.
//
// Built with AVX2 code generation and entered only after the run-time check
// in pemrik-types.cpp, so it includes no header with C++ inline functions
// that the linker could pick for code running elsewhere.
//
// i8 x i8: |x| (unsigned) times y carrying x's sign, neighbouring products
// added into 16-bit lanes (never above 2 * 127 * 127 = 32,258, so no lane
// saturates), then widened to 32 bits. i2 x i8: the raw codes 0..2 of each
// 128-value block times the activations, 16-bit partial sums kept over at
// most eight blocks (a lane stays within 16,256) before widening.
#include "pemrik-dot.h"

#include <immintrin.h>

namespace {

inline int32_t hsum_i32(__m256i v) {
    const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128i u = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(u);
}

} // namespace

void dade_vec_dot_i8_i8_avx2(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y, int nrc) {
    const __m256i ones = _mm256_set1_epi16(1);
    const int     n32  = n & ~31;
    for (int r = 0; r < nrc; ++r) {
        const int8_t * xr  = (const int8_t *) ((const char *) x + (size_t) r * bx);
        __m256i        acc = _mm256_setzero_si256();
        for (int i = 0; i < n32; i += 32) {
            const __m256i xv = _mm256_loadu_si256((const __m256i *) (xr + i));
            const __m256i yv = _mm256_loadu_si256((const __m256i *) (y + i));
            const __m256i ax = _mm256_sign_epi8(xv, xv);
            const __m256i sy = _mm256_sign_epi8(yv, xv);
            const __m256i p  = _mm256_maddubs_epi16(ax, sy);
            acc              = _mm256_add_epi32(acc, _mm256_madd_epi16(p, ones));
        }
        int32_t sum = hsum_i32(acc);
        for (int i = n32; i < n; ++i) {
            sum += (int32_t) xr[i] * (int32_t) y[i];
        }
        s[(size_t) r * bs] = sum;
    }
}

namespace {

// Codes 0..2 of one 32-byte block times the 128 activations of the block,
// added as 16-bit pairs into acc16.
inline __m256i i2_block(__m256i acc16, __m256i v, const __m256i y[4], __m256i mask) {
    const __m256i p0 = _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v, 6), mask), y[0]);
    const __m256i p1 = _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v, 4), mask), y[1]);
    const __m256i p2 = _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v, 2), mask), y[2]);
    const __m256i p3 = _mm256_maddubs_epi16(_mm256_and_si256(v, mask), y[3]);
    return _mm256_add_epi16(acc16, _mm256_add_epi16(_mm256_add_epi16(p0, p1), _mm256_add_epi16(p2, p3)));
}

} // namespace

void dade_vec_dot_i2_i8_avx2(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y, int nrc) {
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i mask = _mm256_set1_epi8(3);
    const int     nb   = n / 128;
    int           r    = 0;
    // two rows at a time share the activation loads
    for (; r + 1 < nrc; r += 2) {
        const uint8_t * x0   = (const uint8_t *) x + (size_t) r * bx;
        const uint8_t * x1   = x0 + bx;
        __m256i         acc0 = _mm256_setzero_si256();
        __m256i         acc1 = _mm256_setzero_si256();
        for (int b0 = 0; b0 < nb; b0 += 8) {
            const int b1    = b0 + 8 < nb ? b0 + 8 : nb;
            __m256i   acc16_0 = _mm256_setzero_si256();
            __m256i   acc16_1 = _mm256_setzero_si256();
            for (int b = b0; b < b1; ++b) {
                const int8_t * yb    = y + (size_t) b * 128;
                const __m256i  yv[4] = { _mm256_loadu_si256((const __m256i *) yb),
                                         _mm256_loadu_si256((const __m256i *) (yb + 32)),
                                         _mm256_loadu_si256((const __m256i *) (yb + 64)),
                                         _mm256_loadu_si256((const __m256i *) (yb + 96)) };
                acc16_0 = i2_block(acc16_0, _mm256_loadu_si256((const __m256i *) (x0 + (size_t) b * 32)), yv, mask);
                acc16_1 = i2_block(acc16_1, _mm256_loadu_si256((const __m256i *) (x1 + (size_t) b * 32)), yv, mask);
            }
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(acc16_0, ones));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(acc16_1, ones));
        }
        s[(size_t) r * bs]       = hsum_i32(acc0);
        s[(size_t) (r + 1) * bs] = hsum_i32(acc1);
    }
    for (; r < nrc; ++r) {
        const uint8_t * xr  = (const uint8_t *) x + (size_t) r * bx;
        __m256i         acc = _mm256_setzero_si256();
        for (int b0 = 0; b0 < nb; b0 += 8) {
            const int b1    = b0 + 8 < nb ? b0 + 8 : nb;
            __m256i   acc16 = _mm256_setzero_si256();
            for (int b = b0; b < b1; ++b) {
                const int8_t * yb    = y + (size_t) b * 128;
                const __m256i  yv[4] = { _mm256_loadu_si256((const __m256i *) yb),
                                         _mm256_loadu_si256((const __m256i *) (yb + 32)),
                                         _mm256_loadu_si256((const __m256i *) (yb + 64)),
                                         _mm256_loadu_si256((const __m256i *) (yb + 96)) };
                acc16 = i2_block(acc16, _mm256_loadu_si256((const __m256i *) (xr + (size_t) b * 32)), yv, mask);
            }
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(acc16, ones));
        }
        s[(size_t) r * bs] = hsum_i32(acc);
    }
}

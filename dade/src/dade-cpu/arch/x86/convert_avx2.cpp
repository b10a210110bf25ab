// AVX2/F16C row conversions, eight values per step; the remainder goes
// through the scalar conversions, which give the same bits.

#include "../../convert.h"

#include <immintrin.h>

namespace dade::cpu::avx2 {

void fp16_to_fp32_row(const dade_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (x + i))));
    }
    for (; i < n; ++i) {
        y[i] = _cvtsh_ss(x[i]);
    }
}

void fp32_to_fp16_row(const float * x, dade_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The rounding mode is fixed in the call, so ties go to even whatever mode MXCSR holds;
        // magnitudes from 65520 up become infinity.
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128((__m128i *) (y + i), h);
    }
    for (; i < n; ++i) {
        y[i] = dade_cpu_f32_to_f16(x[i]);
    }
}

void bf16_to_fp32_row(const dade_bf16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *) (x + i)));
        // A bf16 is the upper half of a float, so the shift alone widens it exactly: 0x3f80
        // becomes 0x3f800000, which is 1.0.
        _mm256_storeu_ps(y + i, _mm256_castsi256_ps(_mm256_slli_epi32(h, 16)));
    }
    for (; i < n; ++i) {
        y[i] = dade_cpu_bf16_to_f32(x[i]);
    }
}

void fp32_to_bf16_row(const float * x, dade_bf16_t * y, int64_t n) {
    const __m256i abs_mask = _mm256_set1_epi32(0x7fffffff);
    const __m256i inf      = _mm256_set1_epi32(0x7f800000);
    const __m256i bias     = _mm256_set1_epi32(0x7fff);
    const __m256i one      = _mm256_set1_epi32(1);
    const __m256i quiet    = _mm256_set1_epi32(0x40);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i u     = _mm256_castps_si256(_mm256_loadu_ps(x + i));
        // With the sign bit cleared, the signed compare is true for NaN only; infinity equals the
        // bound and takes the rounding path.
        const __m256i isnan = _mm256_cmpgt_epi32(_mm256_and_si256(u, abs_mask), inf);
        const __m256i odd   = _mm256_and_si256(_mm256_srli_epi32(u, 16), one);
        // Rounds to nearest, ties to even, by integer carry: 0x3f808000 has an even upper half and
        // gives 0x3f80, while 0x3f818000 gives 0x3f82. A carry out of the largest finite values
        // lands on infinity.
        const __m256i r     = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(bias, odd)), 16);
        // Truncation alone would turn the NaN 0x7f800001 into infinity, 0x7f80; the quiet bit
        // keeps it a NaN, 0x7fc0.
        const __m256i q     = _mm256_or_si256(_mm256_srli_epi32(u, 16), quiet);
        const __m256i v     = _mm256_blendv_epi8(r, q, isnan);
        // pack the eight 32-bit lanes (all below 0x10000) into 16-bit values
        const __m128i lo = _mm256_castsi256_si128(v);
        const __m128i hi = _mm256_extracti128_si256(v, 1);
        // The unsigned pack matters, as a signed one would clamp negative floats' patterns such as
        // 0xbf80 to 0x7fff.
        _mm_storeu_si128((__m128i *) (y + i), _mm_packus_epi32(lo, hi));
    }
    for (; i < n; ++i) {
        y[i] = dade_cpu_f32_to_bf16(x[i]);
    }
}

} // namespace dade::cpu::avx2

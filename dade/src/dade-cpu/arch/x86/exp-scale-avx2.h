// The last step of the eight-lane exponentials: 2^n (1 + j) from the
// rounded n = x log2(e), its exponent bits e (n shifted into place) and
// j = exp(r) - 1. While |n| <= 126 in every lane that is k + k j, k = 2^n
// built in the exponent bits; lanes past 126 take two scale factors (a
// subnormal result rounded once more), lanes past 192 give 0 or +inf
// whatever j is.
#pragma once

#include <immintrin.h>

inline __m256 exp_scale_avx2(__m256 n, __m256i e, __m256 j) {
    const __m256 k   = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(0x3f800000)));
    const __m256 r   = _mm256_fmadd_ps(k, j, k);
    const __m256 an  = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), n);
    const __m256 big = _mm256_cmp_ps(an, _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    if (_mm256_movemask_ps(big) == 0) {
        return r;
    }
    const __m256i g = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                       _mm256_set1_epi32((int) 0x82000000u));
    const __m256 s1   = _mm256_castsi256_ps(_mm256_add_epi32(g, _mm256_set1_epi32(0x7f000000)));
    const __m256 s2   = _mm256_castsi256_ps(_mm256_sub_epi32(e, g));
    const __m256 huge = _mm256_cmp_ps(an, _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    const __m256 mid  = _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1);
    const __m256 out  = _mm256_blendv_ps(r, mid, big);
    return _mm256_blendv_ps(out, _mm256_mul_ps(s1, s1), huge);
}

// The eight-lane exponential of the AVX2 row routines, and its last step:
// 2^n (1 + j) from the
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

// The eight-lane exponential: n = t log2(e) rounded, j = exp(t - n ln 2) - 1
// by its fifth-degree fit, then exp_scale_avx2.
inline __m256 exp8_avx2(__m256 t) {
    const __m256 shift = _mm256_castsi256_ps(_mm256_set1_epi32(0x4b400000));
    const __m256 z     = _mm256_fmadd_ps(t, _mm256_castsi256_ps(_mm256_set1_epi32(0x3fb8aa3b)), shift);
    const __m256 n     = _mm256_sub_ps(z, shift);
    __m256       b     = _mm256_fnmadd_ps(n, _mm256_castsi256_ps(_mm256_set1_epi32(0x3f317200)), t);
    b                  = _mm256_fnmadd_ps(n, _mm256_castsi256_ps(_mm256_set1_epi32(0x35bfbe8e)), b);

    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);

    const __m256 c1 = _mm256_castsi256_ps(_mm256_set1_epi32(0x3f7ffff6));
    const __m256 c2 = _mm256_castsi256_ps(_mm256_set1_epi32(0x3efffedb));
    const __m256 c3 = _mm256_castsi256_ps(_mm256_set1_epi32(0x3e2aaf33));
    const __m256 c4 = _mm256_castsi256_ps(_mm256_set1_epi32(0x3d2b9f17));
    const __m256 c5 = _mm256_castsi256_ps(_mm256_set1_epi32(0x3c072010));

    const __m256 u = _mm256_mul_ps(b, b);
    const __m256 p = _mm256_fmadd_ps(u, _mm256_fmadd_ps(b, c5, c4), _mm256_fmadd_ps(b, c3, c2));
    const __m256 m = _mm256_mul_ps(c1, b);
    const __m256 j = _mm256_fmadd_ps(u, p, m);
    return exp_scale_avx2(n, e, j);
}

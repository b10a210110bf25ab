// The largest magnitude of a 32-value block given as four eight-value
// parts, in the one order of maxima both q8 activation converters take
// (part by part lane by lane, then the halves, pairs and the last two), so
// that a NaN in a block gives the same result in either.
#pragma once

#include <immintrin.h>

inline float q8_block_amax_avx2(__m256 v0, __m256 v1, __m256 v2, __m256 v3) {
    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    __m256       max_abs  = _mm256_andnot_ps(sign_bit, v0);
    max_abs               = _mm256_max_ps(max_abs, _mm256_andnot_ps(sign_bit, v1));
    max_abs               = _mm256_max_ps(max_abs, _mm256_andnot_ps(sign_bit, v2));
    max_abs               = _mm256_max_ps(max_abs, _mm256_andnot_ps(sign_bit, v3));
    __m128 max4           = _mm_max_ps(_mm256_extractf128_ps(max_abs, 1), _mm256_castps256_ps128(max_abs));
    max4                  = _mm_max_ps(max4, _mm_movehl_ps(max4, max4));
    max4                  = _mm_max_ss(max4, _mm_movehdup_ps(max4));
    return _mm_cvtss_f32(max4);
}

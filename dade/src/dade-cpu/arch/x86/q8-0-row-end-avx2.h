// The q8_0 dot product's AVX2 steps that the q8_0 tiles share with it: the
// horizontal sum, its final sum of four accumulators and the blocks'
// scales widened from half precision. Built into AVX2 and AVX-512 sources
// alike; the helpers have internal linkage, so no copy compiled for
// another instruction set stands in.
#pragma once

#include "dade-common.h"

#include <immintrin.h>
#include <stdint.h>

namespace {

// The AVX2 forms' horizontal sum: lanes 4..7 onto 0..3 giving t0..t3, then
// (t0 + t2) + (t1 + t3).
inline float hsum_float_8(__m256 x) {
    __m128 res = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    res        = _mm_add_ps(res, _mm_movehl_ps(res, res));
    res        = _mm_add_ss(res, _mm_movehdup_ps(res));
    return _mm_cvtss_f32(res);
}

inline __m256i load256(const void * p) {
    return _mm256_loadu_si256((const __m256i *) p);
}

inline float half_value(uint16_t h) {
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
}

// The q8_0 dot product's final sum of its four accumulators.
inline float q8_0_sum_avx2(__m256 acc0, __m256 acc1, __m256 acc2, __m256 acc3) {
    return hsum_float_8(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
}

// The scales of nb blocks as floats.
inline void widen_scales(const block_q8_0 * b, int nb, float * d) {
    for (int i = 0; i < nb; ++i) {
        d[i] = half_value(b[i].d);
    }
}

} // namespace

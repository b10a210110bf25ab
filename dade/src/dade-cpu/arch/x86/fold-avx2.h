// The fold of four 8-lane chains of fused multiply-adds into one sum, in
// dade_vec_dot_f32's order: (c0 + c2) + (c1 + c3), then lanes j and j + 4,
// then (w0 + w1) + (w2 + w3). The row routines that fuse a dot product into
// another pass end with it, so they return dade_vec_dot_f32's bits.
// Include only from sources built for AVX2/FMA.
#pragma once

#include <immintrin.h>

namespace dade::cpu::x86 {

// The lanes' part of the fold, for chains already summed into v.
inline float fold_lanes(__m256 v) {
    __m128 w = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    w        = _mm_hadd_ps(w, w);
    w        = _mm_hadd_ps(w, w);
    return _mm_cvtss_f32(w);
}

inline float fold_chains(__m256 c0, __m256 c1, __m256 c2, __m256 c3) {
    return fold_lanes(_mm256_add_ps(_mm256_add_ps(c0, c2), _mm256_add_ps(c1, c3)));
}

} // namespace dade::cpu::x86

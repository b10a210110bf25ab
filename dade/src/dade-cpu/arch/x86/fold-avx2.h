// The fold of four 8-lane chains of fused multiply-adds into one sum, in
// dade_vec_dot_f32's order: (c0 + c2) + (c1 + c3), then lanes j and j + 4,
// then (w0 + w1) + (w2 + w3). The row routines that fuse a dot product into
// another pass end with it, so they return dade_vec_dot_f32's bits; and the
// fold of max_f32's lanes, for the passes that take a row's maximum.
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

// fold_lanes of four vectors at once, the same additions in the same order
// for each: the halves of two vectors a register, then two horizontal
// adds pair lanes (0, 1), (2, 3) and then those sums, as fold_lanes does.
// The result holds the four sums in order.
inline __m128 fold_lanes4(__m256 v0, __m256 v1, __m256 v2, __m256 v3) {
    const __m256 w01 = _mm256_add_ps(_mm256_permute2f128_ps(v0, v1, 0x20), _mm256_permute2f128_ps(v0, v1, 0x31));
    const __m256 w23 = _mm256_add_ps(_mm256_permute2f128_ps(v2, v3, 0x20), _mm256_permute2f128_ps(v2, v3, 0x31));
    // 128-bit lane 0: the pair sums of v0 then v2; lane 1: of v1 then v3
    const __m256 h = _mm256_hadd_ps(w01, w23);
    // lane 0: the sums of v0, v2, v0, v2; lane 1: of v1, v3, v1, v3
    const __m256 r = _mm256_hadd_ps(h, h);
    return _mm_unpacklo_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
}

// The fold of max_f32's eight running maxima: halves, then pairs, then the
// last two (maxps keeps its second operand unless the first is larger).
inline float fold_max(__m256 m) {
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h        = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h        = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

inline float fold_chains(__m256 c0, __m256 c1, __m256 c2, __m256 c3) {
    return fold_lanes(_mm256_add_ps(_mm256_add_ps(c0, c2), _mm256_add_ps(c1, c3)));
}

} // namespace dade::cpu::x86

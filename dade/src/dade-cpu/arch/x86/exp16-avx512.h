// The exponential of the AVX2 row routines (vec_avx2.cpp's v_expf) in
// sixteen lanes: the same operations lane by lane, so the same bits in every
// lane. 2^n (1 + j) with n = x log2(e) rounded, j = exp(r) - 1 by its
// fifth-degree fit, and the two-factor scale past |n| = 126 (0 or +inf past
// 192). Included by the AVX-512 sources only.
#pragma once

#include <immintrin.h>
#include <stdint.h>

namespace dade::cpu::x86 {

// internal linkage: only AVX-512 sources include it, and no other form's
// code may take its place at link time
namespace {

inline __m512 expf16(__m512 t) {
    const auto    splat = [](uint32_t bits) { return _mm512_castsi512_ps(_mm512_set1_epi32((int) bits)); };
    const __m512  shift = splat(0x4b400000u);
    const __m512  z     = _mm512_fmadd_ps(t, splat(0x3fb8aa3bu), shift);
    const __m512  n     = _mm512_sub_ps(z, shift);
    __m512        b     = _mm512_fnmadd_ps(n, splat(0x3f317200u), t);
    b                   = _mm512_fnmadd_ps(n, splat(0x35bfbe8eu), b);
    const __m512i e     = _mm512_slli_epi32(_mm512_castps_si512(z), 23);
    const __m512  u     = _mm512_mul_ps(b, b);
    const __m512  p     = _mm512_fmadd_ps(u, _mm512_fmadd_ps(b, splat(0x3c072010u), splat(0x3d2b9f17u)),
                                          _mm512_fmadd_ps(b, splat(0x3e2aaf33u), splat(0x3efffedbu)));
    const __m512  j     = _mm512_fmadd_ps(u, p, _mm512_mul_ps(splat(0x3f7ffff6u), b));
    const __m512  k     = _mm512_castsi512_ps(_mm512_add_epi32(e, _mm512_set1_epi32(0x3f800000)));
    const __m512  r     = _mm512_fmadd_ps(k, j, k);
    const __m512  an    = _mm512_abs_ps(n);
    const __mmask16 big = _mm512_cmp_ps_mask(an, _mm512_set1_ps(126.0f), _CMP_GT_OQ);
    if (__builtin_expect(big == 0, 1)) {
        return r;
    }
    const __mmask16 low  = _mm512_cmp_ps_mask(n, _mm512_setzero_ps(), _CMP_LE_OQ);
    const __m512i   g    = _mm512_maskz_mov_epi32(low, _mm512_set1_epi32((int) 0x82000000u));
    const __m512    s1   = _mm512_castsi512_ps(_mm512_add_epi32(g, _mm512_set1_epi32(0x7f000000)));
    const __m512    s2   = _mm512_castsi512_ps(_mm512_sub_epi32(e, g));
    const __mmask16 huge = _mm512_cmp_ps_mask(an, _mm512_set1_ps(192.0f), _CMP_GT_OQ);
    const __m512    mid  = _mm512_mul_ps(_mm512_fmadd_ps(s2, j, s2), s1);
    return _mm512_mask_blend_ps(huge, _mm512_mask_blend_ps(big, r, mid), _mm512_mul_ps(s1, s1));
}

// Each eight-lane half of v summed as the AVX2 form folds a vector,
// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)): the low half's sum in
// lane 0, the high half's in lane 8 (the soft-max rows' sums).
inline __m512 halves_sums(__m512 v) {
    const __m512 a = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m512 b = _mm512_add_ps(a, _mm512_permute_ps(a, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm512_add_ps(b, _mm512_permute_ps(b, _MM_SHUFFLE(2, 3, 0, 1)));
}

} // namespace

} // namespace dade::cpu::x86

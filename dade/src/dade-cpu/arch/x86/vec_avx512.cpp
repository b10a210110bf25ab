// AVX-512 forms of the SiLU and SwiGLU rows: sixteen lanes at a time, each
// lane the eight-lane exponential's steps (arch/x86/vec_avx2.cpp), so that
// every element stores the bits of the AVX2 and portable forms. What is
// left of a row after its sixteen-lane blocks goes to the AVX2 form, whose
// block of eight and library-exponential tail then fall where they fall in
// a row of that form.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (shifts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "../../vec.h"

#include <immintrin.h>

namespace {

inline __m512 splat(uint32_t bits) { return _mm512_castsi512_ps(_mm512_set1_epi32((int) bits)); }

// The eight-lane exponential's steps over sixteen lanes: 2^n (1 + j) with
// n = x log2(e) rounded, j = exp(r) - 1 by its fifth-degree fit, and the
// two-factor scale past |n| = 126 (0 or +inf past 192).
inline __m512 v_expf(__m512 t) {
    const __m512 shift = splat(0x4b400000u);
    const __m512 z     = _mm512_fmadd_ps(t, splat(0x3fb8aa3bu), shift);
    const __m512 n     = _mm512_sub_ps(z, shift);
    __m512       b     = _mm512_fnmadd_ps(n, splat(0x3f317200u), t);
    b                  = _mm512_fnmadd_ps(n, splat(0x35bfbe8eu), b);

    const __m512i e = _mm512_slli_epi32(_mm512_castps_si512(z), 23);

    const __m512 u = _mm512_mul_ps(b, b);
    const __m512 p = _mm512_fmadd_ps(u, _mm512_fmadd_ps(b, splat(0x3c072010u), splat(0x3d2b9f17u)),
                                     _mm512_fmadd_ps(b, splat(0x3e2aaf33u), splat(0x3efffedbu)));
    const __m512 j = _mm512_fmadd_ps(u, p, _mm512_mul_ps(splat(0x3f7ffff6u), b));

    const __m512    k   = _mm512_castsi512_ps(_mm512_add_epi32(e, _mm512_set1_epi32(0x3f800000)));
    const __m512    r   = _mm512_fmadd_ps(k, j, k);
    const __m512    an  = _mm512_abs_ps(n);
    const __mmask16 big = _mm512_cmp_ps_mask(an, _mm512_set1_ps(126.0f), _CMP_GT_OQ);
    if (big == 0) {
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

// x / (1 + exp(-x)), sixteen lanes
inline __m512 silu16(__m512 v) {
    const __m512 minus = _mm512_xor_ps(v, _mm512_set1_ps(-0.0f));
    return _mm512_div_ps(v, _mm512_add_ps(_mm512_set1_ps(1.0f), v_expf(minus)));
}

} // namespace

namespace dade::cpu::avx512 {

void vec_silu_f32(int n, float * y, const float * x) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, silu16(_mm512_loadu_ps(x + i)));
    }
    if (i < n) {
        dade::cpu::avx2::vec_silu_f32(n - i, y + i, x + i);
    }
}

void vec_swiglu_f32(int n, float * y, const float * x, const float * g) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_mul_ps(silu16(_mm512_loadu_ps(x + i)), _mm512_loadu_ps(g + i)));
    }
    if (i < n) {
        dade::cpu::avx2::vec_swiglu_f32(n - i, y + i, x + i, g + i);
    }
}

} // namespace dade::cpu::avx512

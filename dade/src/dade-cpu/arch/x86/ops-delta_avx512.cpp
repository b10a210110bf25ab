// AVX-512 forms of the gated delta rule's row routines. A 16-lane chain
// holds two of the 8-lane chains of dade_vec_dot_f32 side by side (elements
// i..i+15 of a block of 32 are its chains 0 and 1, i+16..i+31 chains 2 and
// 3), so adding the two 16-lane chains and then their halves gives its
// (c0 + c2) + (c1 + c3); each element goes through the same roundings as in
// the portable loops.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (extractions), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ops-delta-avx.h"

#if DADE_OPS_HAVE_AVX2

#include <immintrin.h>
#include <math.h>

namespace dade::cpu::delta::avx512 {

namespace {

inline float fold_chains(__m512 c01, __m512 c23) {
    const __m512 t = _mm512_add_ps(c01, c23);
    const __m256 v = _mm256_add_ps(_mm512_castps512_ps256(t), _mm512_extractf32x8_ps(t, 1));
    __m128       w = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    w              = _mm_hadd_ps(w, w);
    w              = _mm_hadd_ps(w, w);
    return _mm_cvtss_f32(w);
}

inline __m512 decay16(float * w, __m512 g, const float * k, __m512 c) {
    const __m512 x = _mm512_mul_ps(_mm512_loadu_ps(w), g);
    _mm512_storeu_ps(w, x);
    return _mm512_fmadd_ps(x, _mm512_loadu_ps(k), c);
}

inline __m512 update16(float * w, __m512 d, const float * k, const float * q, __m512 c) {
    const __m512 x = _mm512_fmadd_ps(d, _mm512_loadu_ps(k), _mm512_loadu_ps(w));
    _mm512_storeu_ps(w, x);
    return _mm512_fmadd_ps(x, _mm512_loadu_ps(q), c);
}

} // namespace

float decay_dot(int64_t n, float * w, const float * gate, float gs, const float * k) {
    const int64_t nb  = n & ~(int64_t) 31;
    const __m512  vs  = _mm512_set1_ps(gs);
    __m512        c01 = _mm512_setzero_ps(), c23 = _mm512_setzero_ps();
    for (int64_t i = 0; i < nb; i += 32) {
        c01 = decay16(w + i, gate ? _mm512_loadu_ps(gate + i) : vs, k + i, c01);
        c23 = decay16(w + i + 16, gate ? _mm512_loadu_ps(gate + i + 16) : vs, k + i + 16, c23);
    }
    float sum = fold_chains(c01, c23);
    for (int64_t i = nb; i < n; ++i) {
        w[i] = w[i] * (gate ? gate[i] : gs);
        sum  = fmaf(w[i], k[i], sum);
    }
    return sum;
}

float update_dot(int64_t n, float * w, float d, const float * k, const float * q) {
    const int64_t nb  = n & ~(int64_t) 31;
    const __m512  vd  = _mm512_set1_ps(d);
    __m512        c01 = _mm512_setzero_ps(), c23 = _mm512_setzero_ps();
    for (int64_t i = 0; i < nb; i += 32) {
        c01 = update16(w + i, vd, k + i, q + i, c01);
        c23 = update16(w + i + 16, vd, k + i + 16, q + i + 16, c23);
    }
    float sum = fold_chains(c01, c23);
    for (int64_t i = nb; i < n; ++i) {
        w[i] = fmaf(d, k[i], w[i]);
        sum  = fmaf(w[i], q[i], sum);
    }
    return sum;
}

} // namespace dade::cpu::delta::avx512

#endif

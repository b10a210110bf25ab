// AVX-512 forms of the gated delta rule's row routines: sixteen lanes, the
// last partial block under a mask, each element the same single rounding as
// the portable loops.

#include "ops-delta-avx.h"

#if DADE_OPS_HAVE_AVX2

#include <immintrin.h>

namespace dade::cpu::delta::avx512 {

namespace {

inline __mmask16 tail_mask(int64_t left) {
    return (__mmask16) ((1u << left) - 1u);
}

} // namespace

void decay_row(int64_t n, float * w, const float * gate) {
    int64_t j = 0;
    for (; j + 16 <= n; j += 16) {
        _mm512_storeu_ps(w + j, _mm512_mul_ps(_mm512_loadu_ps(w + j), _mm512_loadu_ps(gate + j)));
    }
    if (j < n) {
        const __mmask16 m = tail_mask(n - j);
        const __m512    p = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, w + j), _mm512_maskz_loadu_ps(m, gate + j));
        _mm512_mask_storeu_ps(w + j, m, p);
    }
}

void update_row(int64_t n, float * w, float d, const float * k) {
    const __m512 vd = _mm512_set1_ps(d);
    int64_t      j  = 0;
    for (; j + 16 <= n; j += 16) {
        _mm512_storeu_ps(w + j, _mm512_fmadd_ps(vd, _mm512_loadu_ps(k + j), _mm512_loadu_ps(w + j)));
    }
    if (j < n) {
        const __mmask16 m = tail_mask(n - j);
        const __m512    r = _mm512_fmadd_ps(vd, _mm512_maskz_loadu_ps(m, k + j), _mm512_maskz_loadu_ps(m, w + j));
        _mm512_mask_storeu_ps(w + j, m, r);
    }
}

} // namespace dade::cpu::delta::avx512

#endif

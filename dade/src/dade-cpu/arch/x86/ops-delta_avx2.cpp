// AVX2/FMA forms of the gated delta rule's row routines: one pass over a row
// changes it and takes its dot product, eight lanes doing what the portable
// loops do element by element (a fused multiply-add is exactly rounded, so
// the lanes and fmaf agree bit for bit), the sums in dade_vec_dot_f32's
// order.

#include "ops-delta-avx.h"
#include "fold-avx2.h"

#include <immintrin.h>
#include <math.h>

namespace dade::cpu::delta::avx2 {

namespace {

using x86::fold_chains;

// w = w * gate (lanes of g), accumulated into c as w . k
inline __m256 decay8(float * w, __m256 g, const float * k, __m256 c) {
    const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(w), g);
    _mm256_storeu_ps(w, x);
    return _mm256_fmadd_ps(x, _mm256_loadu_ps(k), c);
}

inline __m256 update8(float * w, __m256 d, const float * k, const float * q, __m256 c) {
    const __m256 x = _mm256_fmadd_ps(d, _mm256_loadu_ps(k), _mm256_loadu_ps(w));
    _mm256_storeu_ps(w, x);
    return _mm256_fmadd_ps(x, _mm256_loadu_ps(q), c);
}

} // namespace

float decay_dot(int64_t n, float * w, const float * gate, float gs, const float * k) {
    const int64_t nb = n & ~(int64_t) 31;
    const __m256  vs = _mm256_set1_ps(gs);
    __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps(), c3 = _mm256_setzero_ps();
    for (int64_t i = 0; i < nb; i += 32) {
        c0 = decay8(w + i, gate ? _mm256_loadu_ps(gate + i) : vs, k + i, c0);
        c1 = decay8(w + i + 8, gate ? _mm256_loadu_ps(gate + i + 8) : vs, k + i + 8, c1);
        c2 = decay8(w + i + 16, gate ? _mm256_loadu_ps(gate + i + 16) : vs, k + i + 16, c2);
        c3 = decay8(w + i + 24, gate ? _mm256_loadu_ps(gate + i + 24) : vs, k + i + 24, c3);
    }
    float sum = fold_chains(c0, c1, c2, c3);
    for (int64_t i = nb; i < n; ++i) {
        w[i] = w[i] * (gate ? gate[i] : gs);
        sum  = fmaf(w[i], k[i], sum);
    }
    return sum;
}

float update_dot(int64_t n, float * w, float d, const float * k, const float * q) {
    const int64_t nb = n & ~(int64_t) 31;
    const __m256  vd = _mm256_set1_ps(d);
    __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps(), c3 = _mm256_setzero_ps();
    for (int64_t i = 0; i < nb; i += 32) {
        c0 = update8(w + i, vd, k + i, q + i, c0);
        c1 = update8(w + i + 8, vd, k + i + 8, q + i + 8, c1);
        c2 = update8(w + i + 16, vd, k + i + 16, q + i + 16, c2);
        c3 = update8(w + i + 24, vd, k + i + 24, q + i + 24, c3);
    }
    float sum = fold_chains(c0, c1, c2, c3);
    for (int64_t i = nb; i < n; ++i) {
        w[i] = fmaf(d, k[i], w[i]);
        sum  = fmaf(w[i], q[i], sum);
    }
    return sum;
}

} // namespace dade::cpu::delta::avx2

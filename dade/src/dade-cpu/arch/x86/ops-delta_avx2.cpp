// AVX2/FMA forms of the gated delta rule's row routines: eight lanes do what
// the portable loops do element by element (a fused multiply-add is exactly
// rounded, so the lanes and fmaf agree bit for bit).

#include "ops-delta-avx.h"

#include <immintrin.h>
#include <math.h>

namespace dade::cpu::delta::avx2 {

void decay_row(int64_t n, float * w, const float * gate) {
    int64_t j = 0;
    for (; j + 16 <= n; j += 16) {
        _mm256_storeu_ps(w + j, _mm256_mul_ps(_mm256_loadu_ps(w + j), _mm256_loadu_ps(gate + j)));
        _mm256_storeu_ps(w + j + 8, _mm256_mul_ps(_mm256_loadu_ps(w + j + 8), _mm256_loadu_ps(gate + j + 8)));
    }
    for (; j + 8 <= n; j += 8) {
        _mm256_storeu_ps(w + j, _mm256_mul_ps(_mm256_loadu_ps(w + j), _mm256_loadu_ps(gate + j)));
    }
    for (; j < n; ++j) {
        w[j] = w[j] * gate[j];
    }
}

void update_row(int64_t n, float * w, float d, const float * k) {
    const __m256 vd = _mm256_set1_ps(d);
    int64_t      j  = 0;
    for (; j + 16 <= n; j += 16) {
        _mm256_storeu_ps(w + j, _mm256_fmadd_ps(vd, _mm256_loadu_ps(k + j), _mm256_loadu_ps(w + j)));
        _mm256_storeu_ps(w + j + 8, _mm256_fmadd_ps(vd, _mm256_loadu_ps(k + j + 8), _mm256_loadu_ps(w + j + 8)));
    }
    for (; j + 8 <= n; j += 8) {
        _mm256_storeu_ps(w + j, _mm256_fmadd_ps(vd, _mm256_loadu_ps(k + j), _mm256_loadu_ps(w + j)));
    }
    for (; j < n; ++j) {
        w[j] = fmaf(d, k[j], w[j]);
    }
}

} // namespace dade::cpu::delta::avx2

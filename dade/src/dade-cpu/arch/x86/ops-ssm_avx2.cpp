// AVX2/FMA forms of the short convolution's channel loop (one fused
// multiply-add instruction per tap where the portable form calls fmaf) and
// of the scan's state row (the update and the dot product with C in one
// pass over the row, where the portable form writes the row and then calls
// dade_vec_dot_f32 over it).

#include "ops-ssm-avx.h"
#include "fold-avx2.h"

#include <immintrin.h>

namespace dade::cpu::ssm::avx2 {

void conv_channels(int64_t k0, int64_t k1, int64_t nc, const char * x, size_t x_row, const char * t, size_t t_row,
                   float * out) {
    for (int64_t k = k0; k < k1; ++k) {
        const float * w = (const float *) (x + k * x_row);
        const float * c = (const float *) (t + k * t_row);
        __m128        s = _mm_setzero_ps();
        for (int64_t j = 0; j < nc; ++j) {
            s = _mm_fmadd_ss(_mm_set_ss(w[j]), _mm_set_ss(c[j]), s);
        }
        out[k] = _mm_cvtss_f32(s);
    }
}

float scan_row(int64_t n, float dA, float x_dt, const float * prev, const float * b, const float * c, float * out) {
    const __m256 va = _mm256_set1_ps(dA);
    const __m256 vx = _mm256_set1_ps(x_dt);
    __m256       a[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int64_t i = 0; i < n; i += 32) {
        for (int j = 0; j < 4; ++j) {
            const int64_t k = i + 8 * j;
            const __m256  v = _mm256_add_ps(_mm256_mul_ps(va, _mm256_loadu_ps(prev + k)),
                                            _mm256_mul_ps(vx, _mm256_loadu_ps(b + k)));
            _mm256_storeu_ps(out + k, v);
            a[j] = _mm256_fmadd_ps(v, _mm256_loadu_ps(c + k), a[j]);
        }
    }
    return x86::fold_chains(a[0], a[1], a[2], a[3]);
}

} // namespace dade::cpu::ssm::avx2

// AVX2/FMA forms of the outer product's row updates. Every element is the
// same chain of single-precision fused multiply-adds as in the portable
// loops, so the bits agree; only the number of loads and stores differs.

#include "ops-misc-rows.h"

#include <immintrin.h>
#include <math.h>

namespace dade::cpu::ops_misc_avx2 {

void axpy_f32(int64_t n, float * y, const float * x, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t      k  = 0;
    for (; k + 32 <= n; k += 32) {
        for (int v = 0; v < 4; ++v) {
            const __m256 yy = _mm256_loadu_ps(y + k + 8 * v);
            _mm256_storeu_ps(y + k + 8 * v, _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 8 * v), vs, yy));
        }
    }
    for (; k < n; ++k) {
        y[k] = fmaf(x[k], s, y[k]);
    }
}

void axpy32_f32(int64_t n, float * y, const float * x, size_t row_stride, const float * s) {
    const char * xb = (const char *) x;
    int64_t      k  = 0;
    for (; k + 32 <= n; k += 32) {
        __m256 acc[4];
        for (int v = 0; v < 4; ++v) {
            acc[v] = _mm256_loadu_ps(y + k + 8 * v);
        }
        for (int j = 0; j < 32; ++j) {
            const float * xr = (const float *) (xb + j * row_stride) + k;
            const __m256  vs = _mm256_set1_ps(s[j]);
            for (int v = 0; v < 4; ++v) {
                acc[v] = _mm256_fmadd_ps(_mm256_loadu_ps(xr + 8 * v), vs, acc[v]);
            }
        }
        for (int v = 0; v < 4; ++v) {
            _mm256_storeu_ps(y + k + 8 * v, acc[v]);
        }
    }
    for (; k < n; ++k) {
        float acc = y[k];
        for (int j = 0; j < 32; ++j) {
            acc = fmaf(((const float *) (xb + j * row_stride))[k], s[j], acc);
        }
        y[k] = acc;
    }
}

} // namespace dade::cpu::ops_misc_avx2

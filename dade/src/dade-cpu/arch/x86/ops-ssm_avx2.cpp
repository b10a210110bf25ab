// AVX2/FMA form of the short convolution's channel loop: one fused
// multiply-add instruction per tap where the portable form calls fmaf.

#include "ops-ssm-avx.h"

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

} // namespace dade::cpu::ssm::avx2

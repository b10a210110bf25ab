// AVX2/FMA form of the stride-1 convolution's output block: four output
// channels by three vectors of eight outputs, twelve accumulators held in
// registers across the whole chain; each lane's chain is that of the
// portable form (ops-conv-avx.h).

#include "ops-conv-avx.h"

#if DADE_OPS_HAVE_AVX2

#include <immintrin.h>

namespace dade::cpu::conv_s1::avx2 {

namespace {

__m256i lanes(int64_t left) {
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const int32_t n   = left >= 8 ? 8 : left <= 0 ? 0 : (int32_t) left;
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), idx);
}

// The twelve accumulators are named values, not an array: held in an array,
// the compiler kept them on the stack and every multiply-add loaded and
// stored its accumulator (twelve accumulators, three inputs and a weight
// fill the sixteen registers exactly).
template <int KW>
void run(int64_t rows, int64_t kw_runtime, const float * strip, int64_t sw, const float * w, float * out,
         int64_t oc_stride, int64_t n_oc, int64_t px) {
    const int64_t kw  = KW > 0 ? KW : kw_runtime;
    __m256        a00 = _mm256_setzero_ps(), a01 = a00, a02 = a00;
    __m256        a10 = a00, a11 = a00, a12 = a00;
    __m256        a20 = a00, a21 = a00, a22 = a00;
    __m256        a30 = a00, a31 = a00, a32 = a00;
    for (int64_t r = 0; r < rows; ++r) {
        const float * s  = strip + r * sw;
        const float * wr = w + r * kw * 4;
        for (int64_t kx = 0; kx < kw; ++kx) {
            const __m256  x0 = _mm256_loadu_ps(s + kx);
            const __m256  x1 = _mm256_loadu_ps(s + kx + 8);
            const __m256  x2 = _mm256_loadu_ps(s + kx + 16);
            const float * wk = wr + kx * 4;
            __m256        wm = _mm256_broadcast_ss(wk + 0);
            a00              = _mm256_fmadd_ps(wm, x0, a00);
            a01              = _mm256_fmadd_ps(wm, x1, a01);
            a02              = _mm256_fmadd_ps(wm, x2, a02);
            wm               = _mm256_broadcast_ss(wk + 1);
            a10              = _mm256_fmadd_ps(wm, x0, a10);
            a11              = _mm256_fmadd_ps(wm, x1, a11);
            a12              = _mm256_fmadd_ps(wm, x2, a12);
            wm               = _mm256_broadcast_ss(wk + 2);
            a20              = _mm256_fmadd_ps(wm, x0, a20);
            a21              = _mm256_fmadd_ps(wm, x1, a21);
            a22              = _mm256_fmadd_ps(wm, x2, a22);
            wm               = _mm256_broadcast_ss(wk + 3);
            a30              = _mm256_fmadd_ps(wm, x0, a30);
            a31              = _mm256_fmadd_ps(wm, x1, a31);
            a32              = _mm256_fmadd_ps(wm, x2, a32);
        }
    }
    const __m256 a[4][3] = {
        { a00, a01, a02 },
        { a10, a11, a12 },
        { a20, a21, a22 },
        { a30, a31, a32 },
    };
    for (int m = 0; m < n_oc; ++m) {
        float * o = out + m * oc_stride;
        for (int j = 0; j < 3; ++j) {
            if (px >= 8 * (j + 1)) {
                _mm256_storeu_ps(o + 8 * j, a[m][j]);
            } else {
                _mm256_maskstore_ps(o + 8 * j, lanes(px - 8 * j), a[m][j]);
            }
        }
    }
}

} // namespace

void block(int64_t rows, int64_t kw, const float * strip, int64_t sw, const float * w, float * out,
           int64_t oc_stride, int64_t n_oc, int64_t px) {
    if (kw == 3) {
        run<3>(rows, kw, strip, sw, w, out, oc_stride, n_oc, px);
    } else {
        run<0>(rows, kw, strip, sw, w, out, oc_stride, n_oc, px);
    }
}

} // namespace dade::cpu::conv_s1::avx2

#endif

// AVX-512 form of the stride-1 convolution's output block: four output
// channels by four vectors of sixteen outputs, sixteen accumulators held in
// registers across the whole chain; each lane's chain is that of the
// portable form (ops-conv-avx.h).

#include "ops-conv-avx.h"

#if DADE_OPS_HAVE_AVX2

#include <immintrin.h>

namespace dade::cpu::conv_s1::avx512 {

namespace {

__mmask16 lanes(int64_t left) {
    return left >= 16 ? (__mmask16) 0xFFFF : left <= 0 ? (__mmask16) 0 : (__mmask16) ((1u << left) - 1u);
}

template <int KW>
void run(int64_t rows, int64_t kw_runtime, const float * strip, int64_t sw, const float * w, float * out,
         int64_t oc_stride, int64_t n_oc, int64_t px) {
    const int64_t kw = KW > 0 ? KW : kw_runtime;
    __m512        a[4][4];
    for (int m = 0; m < 4; ++m) {
        for (int j = 0; j < 4; ++j) {
            a[m][j] = _mm512_setzero_ps();
        }
    }
    for (int64_t r = 0; r < rows; ++r) {
        const float * s  = strip + r * sw;
        const float * wr = w + r * kw * 4;
        for (int64_t kx = 0; kx < kw; ++kx) {
            const __m512 x0 = _mm512_loadu_ps(s + kx);
            const __m512 x1 = _mm512_loadu_ps(s + kx + 16);
            const __m512 x2 = _mm512_loadu_ps(s + kx + 32);
            const __m512 x3 = _mm512_loadu_ps(s + kx + 48);
            for (int m = 0; m < 4; ++m) {
                const __m512 wm = _mm512_set1_ps(wr[kx * 4 + m]);
                a[m][0]         = _mm512_fmadd_ps(wm, x0, a[m][0]);
                a[m][1]         = _mm512_fmadd_ps(wm, x1, a[m][1]);
                a[m][2]         = _mm512_fmadd_ps(wm, x2, a[m][2]);
                a[m][3]         = _mm512_fmadd_ps(wm, x3, a[m][3]);
            }
        }
    }
    for (int m = 0; m < n_oc; ++m) {
        float * o = out + m * oc_stride;
        for (int j = 0; j < 4; ++j) {
            _mm512_mask_storeu_ps(o + 16 * j, lanes(px - 16 * j), a[m][j]);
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

} // namespace dade::cpu::conv_s1::avx512

#endif

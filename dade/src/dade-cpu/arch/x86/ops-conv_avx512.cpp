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

// The sixteen accumulators are named values, not an array: held in an
// array, the compiler kept them on the stack and every multiply-add loaded
// and stored its accumulator.
template <int KW>
void run(int64_t rows, int64_t kw_runtime, const float * strip, int64_t sw, const float * w, float * out,
         int64_t oc_stride, int64_t n_oc, int64_t px) {
    const int64_t kw  = KW > 0 ? KW : kw_runtime;
    __m512        a00 = _mm512_setzero_ps(), a01 = a00, a02 = a00, a03 = a00;
    __m512        a10 = a00, a11 = a00, a12 = a00, a13 = a00;
    __m512        a20 = a00, a21 = a00, a22 = a00, a23 = a00;
    __m512        a30 = a00, a31 = a00, a32 = a00, a33 = a00;
    for (int64_t r = 0; r < rows; ++r) {
        const float * s  = strip + r * sw;
        const float * wr = w + r * kw * 4;
        for (int64_t kx = 0; kx < kw; ++kx) {
            const __m512  x0 = _mm512_loadu_ps(s + kx);
            const __m512  x1 = _mm512_loadu_ps(s + kx + 16);
            const __m512  x2 = _mm512_loadu_ps(s + kx + 32);
            const __m512  x3 = _mm512_loadu_ps(s + kx + 48);
            const float * wk = wr + kx * 4;
            __m512        wm = _mm512_set1_ps(wk[0]);
            a00              = _mm512_fmadd_ps(wm, x0, a00);
            a01              = _mm512_fmadd_ps(wm, x1, a01);
            a02              = _mm512_fmadd_ps(wm, x2, a02);
            a03              = _mm512_fmadd_ps(wm, x3, a03);
            wm               = _mm512_set1_ps(wk[1]);
            a10              = _mm512_fmadd_ps(wm, x0, a10);
            a11              = _mm512_fmadd_ps(wm, x1, a11);
            a12              = _mm512_fmadd_ps(wm, x2, a12);
            a13              = _mm512_fmadd_ps(wm, x3, a13);
            wm               = _mm512_set1_ps(wk[2]);
            a20              = _mm512_fmadd_ps(wm, x0, a20);
            a21              = _mm512_fmadd_ps(wm, x1, a21);
            a22              = _mm512_fmadd_ps(wm, x2, a22);
            a23              = _mm512_fmadd_ps(wm, x3, a23);
            wm               = _mm512_set1_ps(wk[3]);
            a30              = _mm512_fmadd_ps(wm, x0, a30);
            a31              = _mm512_fmadd_ps(wm, x1, a31);
            a32              = _mm512_fmadd_ps(wm, x2, a32);
            a33              = _mm512_fmadd_ps(wm, x3, a33);
        }
    }
    const __m512 a[4][4] = {
        { a00, a01, a02, a03 },
        { a10, a11, a12, a13 },
        { a20, a21, a22, a23 },
        { a30, a31, a32, a33 },
    };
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

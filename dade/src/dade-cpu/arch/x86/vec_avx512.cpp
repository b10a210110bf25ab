// AVX-512 forms of the SiLU, SwiGLU and soft-max rows: sixteen lanes at a
// time, each lane the eight-lane exponential's steps (arch/x86/vec_avx2.cpp),
// so that every element stores the bits of the AVX2 and portable forms.
// What is left of a SiLU or SwiGLU row after its sixteen-lane blocks goes
// to the AVX2 form, whose block of eight and library-exponential tail then
// fall where they fall in a row of that form. The soft-max row keeps its
// sum running through its own block of eight and tail instead: the AVX2
// form's sum of the rest, added at once, would round differently.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (shifts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "../../vec.h"
#include "exp16-avx512.h"

#include <immintrin.h>
#include <math.h>

namespace {

using dade::cpu::x86::expf16;
using dade::cpu::x86::halves_sums;

// x / (1 + exp(-x)), sixteen lanes
inline __m512 silu16(__m512 v) {
    const __m512 minus = _mm512_xor_ps(v, _mm512_set1_ps(-0.0f));
    return _mm512_div_ps(v, _mm512_add_ps(_mm512_set1_ps(1.0f), expf16(minus)));
}

} // namespace

namespace dade::cpu::avx512 {

void vec_silu_f32(int n, float * y, const float * x) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, silu16(_mm512_loadu_ps(x + i)));
    }
    if (i < n) {
        dade::cpu::avx2::vec_silu_f32(n - i, y + i, x + i);
    }
}

void vec_swiglu_f32(int n, float * y, const float * x, const float * g) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_mul_ps(silu16(_mm512_loadu_ps(x + i)), _mm512_loadu_ps(g + i)));
    }
    if (i < n) {
        dade::cpu::avx2::vec_swiglu_f32(n - i, y + i, x + i, g + i);
    }
}

double vec_soft_max_f32(int n, float * y, const float * x, float max) {
    const __m512 vmax = _mm512_set1_ps(max);
    double       sum  = 0.0;
    int          i    = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = expf16(_mm512_sub_ps(_mm512_loadu_ps(x + i), vmax));
        _mm512_storeu_ps(y + i, v);
        // the two halves' sums in turn, as two blocks of the AVX2 form
        const __m512 h = halves_sums(v);
        sum += (double) _mm512_cvtss_f32(h);
        sum += (double) _mm512_cvtss_f32(_mm512_shuffle_f32x4(h, h, _MM_SHUFFLE(0, 0, 0, 2)));
    }
    if (i + 8 <= n) {
        const __mmask16 m = 0x00FF;
        const __m512    v = expf16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + i), vmax));
        _mm512_mask_storeu_ps(y + i, m, v);
        sum += (double) _mm512_cvtss_f32(halves_sums(v));
        i += 8;
    }
    for (; i < n; ++i) {
        const float v = expf(x[i] - max);
        y[i]          = v;
        sum += (double) v;
    }
    return sum;
}

} // namespace dade::cpu::avx512

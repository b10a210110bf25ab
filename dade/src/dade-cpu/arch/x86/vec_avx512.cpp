// AVX-512 forms of the SiLU and SwiGLU rows: sixteen lanes at a time, each
// lane the eight-lane exponential's steps (arch/x86/vec_avx2.cpp), so that
// every element stores the bits of the AVX2 and portable forms. What is
// left of a row after its sixteen-lane blocks goes to the AVX2 form, whose
// block of eight and library-exponential tail then fall where they fall in
// a row of that form.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (shifts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "../../vec.h"
#include "exp16-avx512.h"

#include <immintrin.h>

namespace {

using dade::cpu::x86::expf16;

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

} // namespace dade::cpu::avx512

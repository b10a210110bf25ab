// AVX2/FMA forms of the element-wise exponential, tangent and sigmoid:
// eight lanes at a time, the last part of a row through masked loads and
// stores, every step the portable lane's (vec-math.cpp) so that both forms
// store the same bits.

#include "../../vec-math.h"
#include "../../vec-math-lanes.h"
#include "exp-scale-avx2.h"

#include <immintrin.h>

using namespace dade::cpu::vmath;

namespace {

inline __m256 vm_set(float v) { return _mm256_set1_ps(v); }

// Splits t into n·ln 2 + b with n a whole number, approximates e^b - 1 by a polynomial in b, and
// leaves exp_scale_avx2 to apply the power of two.
inline __m256 vm_exp(__m256 t) {
    const __m256 shift = vm_set(kShift);
    const __m256 z     = _mm256_fmadd_ps(t, vm_set(kLog2e), shift);
    const __m256 n     = _mm256_sub_ps(z, shift);
    // ln 2 is taken off in two parts with fused steps, so b keeps the low bits that a single
    // rounded product would lose.
    __m256       b     = _mm256_fnmadd_ps(n, vm_set(kLn2Hi), t);
    b                  = _mm256_fnmadd_ps(n, vm_set(kLn2Lo), b);

    // Adding the shift left n in the low bits of z; moving them up by 23 puts them in the exponent
    // field.
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);

    const __m256 u   = _mm256_mul_ps(b, b);
    const __m256 p01 = _mm256_fmadd_ps(b, vm_set(kExp3), vm_set(kExp2));
    const __m256 p23 = _mm256_fmadd_ps(b, vm_set(kExp5), vm_set(kExp4));
    const __m256 p45 = _mm256_fmadd_ps(b, vm_set(kExp7), vm_set(kExp6));
    const __m256 q   = _mm256_fmadd_ps(u, _mm256_fmadd_ps(u, p45, p23), p01);
    return exp_scale_avx2(n, e, _mm256_fmadd_ps(u, q, b));
}

inline __m256 vm_tanh(__m256 x) {
    const __m256 sign = vm_set(-0.0f);
    const __m256 a    = _mm256_andnot_ps(sign, x);
    // An ordered compare is false for NaN, so NaN lanes take the exponential branch and carry
    // through it.
    const __m256 poly = _mm256_cmp_ps(a, vm_set(kTanhPoly), _CMP_LT_OQ);
    const int    mask = _mm256_movemask_ps(poly);
    __m256       p_y  = _mm256_setzero_ps();
    const __m256 x_sign = _mm256_and_ps(sign, x);
    if (mask != 0) {
        const __m256 u = _mm256_mul_ps(a, a);
        __m256       p = vm_set(kTanh[6]);
        for (int i = 5; i >= 0; --i) {
            p = _mm256_fmadd_ps(u, p, vm_set(kTanh[i]));
        }
        p_y = _mm256_fmadd_ps(_mm256_mul_ps(a, u), p, a);
        // With all eight lanes below the bound, the exponential is skipped.
        if (mask == 0xff) {
            return _mm256_or_ps(_mm256_andnot_ps(sign, p_y), x_sign);
        }
    }
    const __m256 one = vm_set(1.0f);
    const __m256 e   = vm_exp(_mm256_add_ps(a, a));
    // For a = 1, e is about 7.389, so 1 - 2 / 8.389 gives about 0.762.
    const __m256 e_y = _mm256_sub_ps(one, _mm256_div_ps(vm_set(2.0f), _mm256_add_ps(e, one)));
    // tanh(|x|) (or NaN) with the sign of x
    return _mm256_or_ps(_mm256_andnot_ps(sign, _mm256_blendv_ps(e_y, p_y, poly)), x_sign);
}

inline __m256 vm_sigmoid(__m256 x) {
    const __m256 one = vm_set(1.0f);
    // Setting the sign bit gives -|x|, so e stays at most about 1 and large inputs can't end in
    // inf / inf. For x = -2, e is about 0.135 and the result 0.135 / 1.135 = 0.119; for x = 2 it
    // is 1 / 1.135 = 0.881.
    const __m256 e   = vm_exp(_mm256_or_ps(x, vm_set(-0.0f)));
    const __m256 neg = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    return _mm256_div_ps(_mm256_blendv_ps(one, e, neg), _mm256_add_ps(one, e));
}

// Lanes below m set, for the last part of a row.
inline __m256i vm_head_mask(int64_t m) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32((int) m), lane);
}

template <__m256 (*f)(__m256)> void vm_rows(int64_t n, float * y, const float * x) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, f(_mm256_loadu_ps(x + i)));
    }
    // One to seven values remain; the masked load and store leave memory past n untouched, and the
    // unused lanes compute on zeros.
    if (i < n) {
        const __m256i m = vm_head_mask(n - i);
        _mm256_maskstore_ps(y + i, m, f(_mm256_maskload_ps(x + i, m)));
    }
}

} // namespace

namespace dade::cpu::avx2 {

void vmath_exp_f32(int64_t n, float * y, const float * x) { vm_rows<vm_exp>(n, y, x); }
void vmath_tanh_f32(int64_t n, float * y, const float * x) { vm_rows<vm_tanh>(n, y, x); }
void vmath_sigmoid_f32(int64_t n, float * y, const float * x) { vm_rows<vm_sigmoid>(n, y, x); }

} // namespace dade::cpu::avx2

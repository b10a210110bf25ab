// The Snake row in AVX2 + FMA (eight frames at a time) and AVX-512 (sixteen).
// The sine: the argument less its nearest multiple of pi/2 (pi/2 in three
// parts, each product taken off with one rounding), then the sine or cosine
// polynomial of the remainder on [-pi/4, pi/4] by the quadrant; only the
// square is wanted, so the quadrant's sign plays no part. Up to 8192 in
// magnitude the sine is within a few units in the last place of the
// library's; up to 2^20 the remainder's rounding grows to about 3e-5, under
// the rounding of y itself, whose x is then beyond 8192 / a. Where x is so
// large that the added term is under half its last place, y is x, as in
// the portable form; other arguments beyond, infinities and NaNs go to the
// library's sine. Both widths do the same
// operations lane by lane, tails included (a tail is computed in a padded
// vector), so they give the same bits.
#if defined(__x86_64__) || defined(__i386__)
// GCC 12's AVX-512 header leaves a placeholder operand unset in the masked
// forms it inlines here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "framework/modules/snake_rows.h"

namespace engine::modules::detail {

namespace {

constexpr float kTwoOverPi = 0.636619772367581343f;
constexpr float kPio2a = 1.5703125f;
constexpr float kPio2b = 4.837512969970703125e-4f;
constexpr float kPio2c = 7.54978995489188216e-8f;
constexpr float kS1 = -1.6666654611e-1f, kS2 = 8.3321608736e-3f, kS3 = -1.9515295891e-4f;
constexpr float kC1 = 4.166664568298827e-2f, kC2 = -1.388731625493765e-3f, kC3 = 2.443315711809948e-5f;
constexpr float kReduceLimit = 1048576.0f;
constexpr float kOutweighs = 67108864.0f;  // 2^26

// One lane's value when the vector cannot take it, as the portable row.
inline float scalar_lane(float x, float a, float d) {
    const float s = std::sin(x * a);
    return x + (s * s) / d;
}

__attribute__((target("avx2,fma"))) inline __m256 snake8(__m256 x, __m256 a, __m256 d) {
    const __m256 t = _mm256_mul_ps(x, a);
    const __m256 j = _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(kTwoOverPi)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(j, _mm256_set1_ps(kPio2a), t);
    r = _mm256_fnmadd_ps(j, _mm256_set1_ps(kPio2b), r);
    r = _mm256_fnmadd_ps(j, _mm256_set1_ps(kPio2c), r);
    const __m256 r2 = _mm256_mul_ps(r, r);
    __m256 ps = _mm256_fmadd_ps(_mm256_set1_ps(kS3), r2, _mm256_set1_ps(kS2));
    ps = _mm256_fmadd_ps(ps, r2, _mm256_set1_ps(kS1));
    const __m256 sinr = _mm256_fmadd_ps(_mm256_mul_ps(ps, r2), r, r);
    __m256 pc = _mm256_fmadd_ps(_mm256_set1_ps(kC3), r2, _mm256_set1_ps(kC2));
    pc = _mm256_fmadd_ps(pc, r2, _mm256_set1_ps(kC1));
    const __m256 cosr = _mm256_fmadd_ps(_mm256_mul_ps(pc, r2), r2, _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), r2, _mm256_set1_ps(1.0f)));
    const __m256i odd = _mm256_slli_epi32(_mm256_cvtps_epi32(j), 31);
    const __m256 s = _mm256_blendv_ps(sinr, cosr, _mm256_castsi256_ps(odd));
    return _mm256_add_ps(x, _mm256_div_ps(_mm256_mul_ps(s, s), d));
}

// Lanes whose x outweighs the added term: s^2 / d is at most 1 / |d|, under
// half a unit in the last place of x once |x| |d| >= 2^26, so y is x.
__attribute__((target("avx2,fma"))) inline __m256 outweighs8(__m256 x, __m256 d) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 ax = _mm256_andnot_ps(sign, x);
    return _mm256_and_ps(_mm256_cmp_ps(_mm256_mul_ps(ax, _mm256_andnot_ps(sign, d)), _mm256_set1_ps(kOutweighs), _CMP_GE_OQ),
                         _mm256_cmp_ps(ax, _mm256_set1_ps(INFINITY), _CMP_LT_OQ));
}

// Lanes whose argument the reduction cannot take (NaN compares false).
__attribute__((target("avx2,fma"))) inline __m256 beyond8(__m256 x, __m256 a) {
    const __m256 t = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_mul_ps(x, a));
    return _mm256_cmp_ps(t, _mm256_set1_ps(kReduceLimit), _CMP_NLE_UQ);
}

__attribute__((target("avx2,fma"))) inline void block8(float * y, const float * x, __m256 va, __m256 vd, float a,
                                                      float d) {
    const __m256 v = _mm256_loadu_ps(x);
    const __m256 keep = outweighs8(v, vd);
    const int far = _mm256_movemask_ps(_mm256_andnot_ps(keep, beyond8(v, va)));
    alignas(32) float out[8];
    _mm256_store_ps(out, _mm256_blendv_ps(snake8(v, va, vd), v, keep));
    if (far != 0) {
        for (int l = 0; l < 8; ++l) {
            if (far & (1 << l)) out[l] = scalar_lane(x[l], a, d);
        }
    }
    std::memcpy(y, out, sizeof(out));
}

}  // namespace

__attribute__((target("avx2,fma"))) void snake_row_avx2(float * y, const float * x, int64_t n, float a, float d) {
    const __m256 va = _mm256_set1_ps(a), vd = _mm256_set1_ps(d);
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) block8(y + k, x + k, va, vd, a, d);
    if (k < n) {
        float in[8] = {0, 0, 0, 0, 0, 0, 0, 0}, out[8];
        std::memcpy(in, x + k, size_t(n - k) * sizeof(float));
        block8(out, in, va, vd, a, d);
        std::memcpy(y + k, out, size_t(n - k) * sizeof(float));
    }
}

namespace {

__attribute__((target("avx512f"))) inline __m512 snake16(__m512 x, __m512 a, __m512 d) {
    const __m512 t = _mm512_mul_ps(x, a);
    const __m512 j = _mm512_roundscale_ps(_mm512_mul_ps(t, _mm512_set1_ps(kTwoOverPi)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(j, _mm512_set1_ps(kPio2a), t);
    r = _mm512_fnmadd_ps(j, _mm512_set1_ps(kPio2b), r);
    r = _mm512_fnmadd_ps(j, _mm512_set1_ps(kPio2c), r);
    const __m512 r2 = _mm512_mul_ps(r, r);
    __m512 ps = _mm512_fmadd_ps(_mm512_set1_ps(kS3), r2, _mm512_set1_ps(kS2));
    ps = _mm512_fmadd_ps(ps, r2, _mm512_set1_ps(kS1));
    const __m512 sinr = _mm512_fmadd_ps(_mm512_mul_ps(ps, r2), r, r);
    __m512 pc = _mm512_fmadd_ps(_mm512_set1_ps(kC3), r2, _mm512_set1_ps(kC2));
    pc = _mm512_fmadd_ps(pc, r2, _mm512_set1_ps(kC1));
    const __m512 cosr = _mm512_fmadd_ps(_mm512_mul_ps(pc, r2), r2, _mm512_fnmadd_ps(_mm512_set1_ps(0.5f), r2, _mm512_set1_ps(1.0f)));
    const __mmask16 odd = _mm512_test_epi32_mask(_mm512_cvtps_epi32(j), _mm512_set1_epi32(1));
    const __m512 s = _mm512_mask_blend_ps(odd, sinr, cosr);
    return _mm512_add_ps(x, _mm512_div_ps(_mm512_mul_ps(s, s), d));
}

}  // namespace

__attribute__((target("avx512f"))) void snake_row_avx512(float * y, const float * x, int64_t n, float a, float d) {
    const __m512 va = _mm512_set1_ps(a), vd = _mm512_set1_ps(d);
    const __m512 sign = _mm512_set1_ps(-0.0f), limit = _mm512_set1_ps(kReduceLimit);
    for (int64_t k = 0; k < n; k += 16) {
        const int64_t left = n - k;
        const __mmask16 m = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1u);
        const __m512 v = _mm512_maskz_loadu_ps(m, x + k);
        alignas(64) float in[16];
        _mm512_store_ps(in, v);  // y may be x: the far lanes read the input from here
        const __m512 t = _mm512_castsi512_ps(
            _mm512_andnot_si512(_mm512_castps_si512(sign), _mm512_castps_si512(_mm512_mul_ps(v, va))));
        const __m512 ax = _mm512_abs_ps(v);
        const __mmask16 keep = _mm512_cmp_ps_mask(_mm512_mul_ps(ax, _mm512_abs_ps(vd)), _mm512_set1_ps(kOutweighs), _CMP_GE_OQ) &
                               _mm512_cmp_ps_mask(ax, _mm512_set1_ps(INFINITY), _CMP_LT_OQ);
        const __mmask16 far = _mm512_cmp_ps_mask(t, limit, _CMP_NLE_UQ) & m & __mmask16(~keep);
        _mm512_mask_storeu_ps(y + k, m, _mm512_mask_blend_ps(keep, snake16(v, va, vd), v));
        if (far != 0) {
            for (int l = 0; l < 16; ++l) {
                if (far & (1u << l)) y[k + l] = scalar_lane(in[l], a, d);
            }
        }
    }
}

}  // namespace engine::modules::detail

#endif

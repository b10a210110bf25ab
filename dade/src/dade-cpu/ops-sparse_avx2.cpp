// AVX2/FMA/F16C form of the lightning indexer's scores, eight key positions
// at a time: f16 keys are widened once for all heads, each index head's
// query row is read once for the eight keys, and the eight dot products are
// reduced together. The heads are folded in ascending order with one fused
// multiply-add each, as in the portable loop; the dot products sum their
// terms in another order.

#include "ops-misc.h"

#include <immintrin.h>

namespace dade::cpu::ops_misc_avx2 {

namespace {

// The eight dot products of one head over the keys kf[j] (f32 rows, D a
// multiple of 8), side by side.
inline __m256 dots8(int64_t D, const float * qh, const float * const * kf) {
    const float * k0 = kf[0], * k1 = kf[1], * k2 = kf[2], * k3 = kf[3];
    const float * k4 = kf[4], * k5 = kf[5], * k6 = kf[6], * k7 = kf[7];
    __m256        a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (int64_t d = 0; d < D; d += 8) {
        const __m256 qv = _mm256_loadu_ps(qh + d);
        a0              = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k0 + d), a0);
        a1              = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k1 + d), a1);
        a2              = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k2 + d), a2);
        a3              = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k3 + d), a3);
        a4              = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k4 + d), a4);
        a5              = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k5 + d), a5);
        a6              = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k6 + d), a6);
        a7              = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k7 + d), a7);
    }
    const __m256 t0 = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    const __m256 t1 = _mm256_hadd_ps(_mm256_hadd_ps(a4, a5), _mm256_hadd_ps(a6, a7));
    return _mm256_add_ps(_mm256_permute2f128_ps(t0, t1, 0x20), _mm256_permute2f128_ps(t0, t1, 0x31));
}

}  // namespace

void lightning8(int64_t D, int64_t H, const char * q, size_t q_stride, const float * w, const void * const * k,
                bool half, float * scratch, float * out) {
    const float * kf[8];
    for (int j = 0; j < 8; ++j) {
        if (!half) {
            kf[j] = (const float *) k[j];
            continue;
        }
        float *                row = scratch + j * D;
        const uint16_t * const src = (const uint16_t *) k[j];
        for (int64_t d = 0; d < D; d += 8) {
            _mm256_storeu_ps(row + d, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (src + d))));
        }
        kf[j] = row;
    }
    const __m256 zero = _mm256_setzero_ps();
    __m256       acc  = zero;
    for (int64_t h = 0; h < H; ++h) {
        // max(dot, 0) with the dot first: a NaN dot gives 0
        const __m256 dv = _mm256_max_ps(dots8(D, (const float *) (q + h * q_stride), kf), zero);
        acc             = _mm256_fmadd_ps(dv, _mm256_set1_ps(w[h]), acc);
    }
    _mm256_storeu_ps(out, acc);
}

} // namespace dade::cpu::ops_misc_avx2

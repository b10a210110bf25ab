// AVX2/FMA/F16C form of the lightning indexer's scores, eight key positions
// at a time: f16 keys are widened once for all heads, and two index heads
// meet four keys per pass, so that each loaded key serves two heads and
// each query row four keys. The heads are folded in ascending order with one fused
// multiply-add each, as in the portable loop; the dot products sum their
// terms in another order.

#include "ops-misc-rows.h"

#include <immintrin.h>

namespace dade::cpu::ops_misc_avx2 {

namespace {

// The dot products of heads qa and qb with the four keys k[0..3] (f32 rows,
// D a multiple of 8): [a.k0, a.k1, a.k2, a.k3 | b.k0, b.k1, b.k2, b.k3].
inline __m256 dots2x4(int64_t D, const float * qa, const float * qb, const float * const * k) {
    const float * k0 = k[0], * k1 = k[1], * k2 = k[2], * k3 = k[3];
    __m256        a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (int64_t d = 0; d < D; d += 8) {
        const __m256 va = _mm256_loadu_ps(qa + d);
        const __m256 vb = _mm256_loadu_ps(qb + d);
        const __m256 x0 = _mm256_loadu_ps(k0 + d);
        const __m256 x1 = _mm256_loadu_ps(k1 + d);
        const __m256 x2 = _mm256_loadu_ps(k2 + d);
        const __m256 x3 = _mm256_loadu_ps(k3 + d);
        a0              = _mm256_fmadd_ps(va, x0, a0);
        a1              = _mm256_fmadd_ps(va, x1, a1);
        a2              = _mm256_fmadd_ps(va, x2, a2);
        a3              = _mm256_fmadd_ps(va, x3, a3);
        b0              = _mm256_fmadd_ps(vb, x0, b0);
        b1              = _mm256_fmadd_ps(vb, x1, b1);
        b2              = _mm256_fmadd_ps(vb, x2, b2);
        b3              = _mm256_fmadd_ps(vb, x3, b3);
    }
    const __m256 t0 = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    const __m256 t1 = _mm256_hadd_ps(_mm256_hadd_ps(b0, b1), _mm256_hadd_ps(b2, b3));
    return _mm256_add_ps(_mm256_permute2f128_ps(t0, t1, 0x20), _mm256_permute2f128_ps(t0, t1, 0x31));
}

// The scores of four keys over every head, heads folded in ascending order.
inline __m128 scores4(int64_t D, int64_t H, const char * q, size_t q_stride, const float * w,
                      const float * const * k) {
    const __m256 zero = _mm256_setzero_ps();
    __m128       acc  = _mm_setzero_ps();
    for (int64_t h = 0; h < H; h += 2) {
        const float * qa = (const float *) (q + h * q_stride);
        // an odd last head pairs with itself and folds once
        const float * qb = h + 1 < H ? (const float *) (q + (h + 1) * q_stride) : qa;
        // max(dot, 0) with the dot first: a NaN dot gives 0
        const __m256  r  = _mm256_max_ps(dots2x4(D, qa, qb, k), zero);
        acc              = _mm_fmadd_ps(_mm256_castps256_ps128(r), _mm_set1_ps(w[h]), acc);
        if (h + 1 < H) {
            acc = _mm_fmadd_ps(_mm256_extractf128_ps(r, 1), _mm_set1_ps(w[h + 1]), acc);
        }
    }
    return acc;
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
    _mm_storeu_ps(out, scores4(D, H, q, q_stride, w, kf));
    _mm_storeu_ps(out + 4, scores4(D, H, q, q_stride, w, kf + 4));
}

} // namespace dade::cpu::ops_misc_avx2

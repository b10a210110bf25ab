// AVX-512 form of the lightning indexer's scores, sixteen key positions at a
// time as two passes of eight. It stores the bits of the AVX2 form: a
// 16-lane register holds the 8-lane dot-product chains of two keys side by
// side (key j in the low half, key j + 4 in the high half), each chain
// summing the same terms in the same order, and the chains are folded by
// the same tree of pairwise sums as the AVX2 form's horizontal adds. What
// changes is the blocking: four register pairs of keys meet four index
// heads per pass, so that eight loads feed sixteen multiply-adds.
//
// The keys of a pass are first laid out in scratch as [chunk of 8][pair],
// f16 keys widened there once for all heads.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (shuffles, conversions), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ops-misc-rows.h"

#include <immintrin.h>

namespace dade::cpu::ops_misc_avx512 {

namespace {

// Per 128-bit block, [a0 + a1, a2 + a3, b0 + b1, b2 + b3]: _mm256_hadd_ps's
// sums, over four blocks.
inline __m512 hadd(__m512 a, __m512 b) {
    return _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The eight dots of one head from its four pair accumulators, pair p
// holding keys p and p + 4: ((c0 + c1) + (c2 + c3)) + ((c4 + c5) + (c6 + c7))
// of each chain c, keys in order.
inline __m256 fold(__m512 a0, __m512 a1, __m512 a2, __m512 a3) {
    // blocks: [k0..k3 low halves], [k0..k3 high halves], [k4..k7 low], [k4..k7 high]
    const __m512 u  = hadd(hadd(a0, a1), hadd(a2, a3));
    const __m512 lo = _mm512_shuffle_f32x4(u, u, _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 hi = _mm512_shuffle_f32x4(u, u, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_add_ps(_mm512_castps512_ps256(lo), _mm512_castps512_ps256(hi));
}

// The scores of the eight keys laid out in kp (D / 8 chunks of four pairs)
// over every head, heads folded in ascending order.
inline __m256 scores8(int64_t D, int64_t H, const char * q, size_t q_stride, const float * w, const float * kp) {
    const __m256 zero = _mm256_setzero_ps();
    __m256       acc  = _mm256_setzero_ps();
    for (int64_t h = 0; h < H; h += 4) {
        // heads past the last repeat it and are not folded
        const float * q0 = (const float *) (q + h * q_stride);
        const float * q1 = (const float *) (q + (h + 1 < H ? h + 1 : H - 1) * q_stride);
        const float * q2 = (const float *) (q + (h + 2 < H ? h + 2 : H - 1) * q_stride);
        const float * q3 = (const float *) (q + (h + 3 < H ? h + 3 : H - 1) * q_stride);
        __m512 a00 = _mm512_setzero_ps(), a01 = a00, a02 = a00, a03 = a00;
        __m512 a10 = a00, a11 = a00, a12 = a00, a13 = a00;
        __m512 a20 = a00, a21 = a00, a22 = a00, a23 = a00;
        __m512 a30 = a00, a31 = a00, a32 = a00, a33 = a00;
        const float * kc = kp;
        for (int64_t d = 0; d < D; d += 8, kc += 64) {
            const __m512 x0 = _mm512_loadu_ps(kc);
            const __m512 x1 = _mm512_loadu_ps(kc + 16);
            const __m512 x2 = _mm512_loadu_ps(kc + 32);
            const __m512 x3 = _mm512_loadu_ps(kc + 48);
            __m512       v  = _mm512_broadcast_f32x8(_mm256_loadu_ps(q0 + d));
            a00             = _mm512_fmadd_ps(v, x0, a00);
            a01             = _mm512_fmadd_ps(v, x1, a01);
            a02             = _mm512_fmadd_ps(v, x2, a02);
            a03             = _mm512_fmadd_ps(v, x3, a03);
            v               = _mm512_broadcast_f32x8(_mm256_loadu_ps(q1 + d));
            a10             = _mm512_fmadd_ps(v, x0, a10);
            a11             = _mm512_fmadd_ps(v, x1, a11);
            a12             = _mm512_fmadd_ps(v, x2, a12);
            a13             = _mm512_fmadd_ps(v, x3, a13);
            v               = _mm512_broadcast_f32x8(_mm256_loadu_ps(q2 + d));
            a20             = _mm512_fmadd_ps(v, x0, a20);
            a21             = _mm512_fmadd_ps(v, x1, a21);
            a22             = _mm512_fmadd_ps(v, x2, a22);
            a23             = _mm512_fmadd_ps(v, x3, a23);
            v               = _mm512_broadcast_f32x8(_mm256_loadu_ps(q3 + d));
            a30             = _mm512_fmadd_ps(v, x0, a30);
            a31             = _mm512_fmadd_ps(v, x1, a31);
            a32             = _mm512_fmadd_ps(v, x2, a32);
            a33             = _mm512_fmadd_ps(v, x3, a33);
        }
        // max(dot, 0) with the dot first: a NaN dot gives 0
        acc = _mm256_fmadd_ps(_mm256_max_ps(fold(a00, a01, a02, a03), zero), _mm256_set1_ps(w[h]), acc);
        if (h + 1 < H) {
            acc = _mm256_fmadd_ps(_mm256_max_ps(fold(a10, a11, a12, a13), zero), _mm256_set1_ps(w[h + 1]), acc);
        }
        if (h + 2 < H) {
            acc = _mm256_fmadd_ps(_mm256_max_ps(fold(a20, a21, a22, a23), zero), _mm256_set1_ps(w[h + 2]), acc);
        }
        if (h + 3 < H) {
            acc = _mm256_fmadd_ps(_mm256_max_ps(fold(a30, a31, a32, a33), zero), _mm256_set1_ps(w[h + 3]), acc);
        }
    }
    return acc;
}

// Keys k[0..7] into kp as [chunk][pair p: key p, key p + 4].
inline void lay_out(int64_t D, const void * const * k, bool half, float * kp) {
    for (int p = 0; p < 4; ++p) {
        float * dst = kp + 16 * p;
        if (half) {
            const uint16_t * a = (const uint16_t *) k[p];
            const uint16_t * b = (const uint16_t *) k[p + 4];
            for (int64_t d = 0; d < D; d += 8, dst += 64) {
                const __m256i h = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *) (a + d))),
                    _mm_loadu_si128((const __m128i *) (b + d)), 1);
                _mm512_storeu_ps(dst, _mm512_cvtph_ps(h));
            }
        } else {
            const float * a = (const float *) k[p];
            const float * b = (const float *) k[p + 4];
            for (int64_t d = 0; d < D; d += 8, dst += 64) {
                _mm256_storeu_ps(dst, _mm256_loadu_ps(a + d));
                _mm256_storeu_ps(dst + 8, _mm256_loadu_ps(b + d));
            }
        }
    }
}

}  // namespace

void lightning16(int64_t D, int64_t H, const char * q, size_t q_stride, const float * w, const void * const * k,
                 bool half, float * scratch, float * out) {
    for (int pass = 0; pass < 2; ++pass) {
        lay_out(D, k + 8 * pass, half, scratch);
        _mm256_storeu_ps(out + 8 * pass, scores8(D, H, q, q_stride, w, scratch));
    }
}

} // namespace dade::cpu::ops_misc_avx512

// The end of the q8_0 dot product's AVX-512 form, for the files that must
// give its bits (quants_avx512.cpp and the q8_0 tiles): a block's lanes by
// the sign steps, its tail blocks into the first accumulator and its final
// sum. Built only into AVX-512 VNNI sources; the helpers have internal
// linkage, so no copy compiled for another instruction set stands in.
#pragma once

#include "dade-common.h"
#include "q8-0-row-end-avx2.h"

#include <immintrin.h>
#include <stdint.h>

namespace {

// Eight lanes of one block, lane k the sum of four byte products: x's
// magnitude as unsigned bytes times y with x's sign, as the AVX2 form's
// sign juggling gives them.
inline __m256i q8_0_lanes(const block_q8_0 * x, const block_q8_0 * y) {
    const __m256i   qx  = load256(x->qs);
    const __m256i   qy  = load256(y->qs);
    const __mmask32 neg = _mm256_movepi8_mask(qx);
    const __m256i   sy  = _mm256_mask_sub_epi8(qy, neg, _mm256_setzero_si256(), qy);
    return _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_abs_epi8(qx), sy);
}

// The single-row form's tail blocks and final sum.
inline float q8_0_row_end(const block_q8_0 * x, const block_q8_0 * y, int ib, int nb, __m512 acc01, __m512 acc23) {
    __m256 acc0 = _mm512_castps512_ps256(acc01);
    for (; ib < nb; ++ib) {
        const __m256 d = _mm256_set1_ps(half_value(x[ib].d) * half_value(y[ib].d));
        acc0           = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(q8_0_lanes(&x[ib], &y[ib])), acc0);
    }
    return q8_0_sum_avx2(acc0, _mm512_extractf32x8_ps(acc01, 1), _mm512_castps512_ps256(acc23),
                         _mm512_extractf32x8_ps(acc23, 1));
}

} // namespace

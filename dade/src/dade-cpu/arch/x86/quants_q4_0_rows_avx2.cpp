// AVX2 form of the q4_0 rows product: several q4_0 rows against one
// activation row with the bits of the single-row form (quants_avx2.cpp),
// with less work per weight block: the activation's side of each
// eight-block step is made once per call (dade_q4_0_rows_prepare_avx2),
// and the step and the driver are quants_q4_0_rows.h's.
//
// A file of its own so that GCC may schedule it before register allocation
// too (dade/cmake/20-quants.cmake), as it does not by default on x86: the
// order it then gives the step's loads, splits and byte products keeps more
// of them in flight. Over the whole of quants_avx2.cpp the same options
// slowed the q3_K dot product by 6%.
//
// Built for AVX2, FMA and F16C, run only after the run-time check in
// dade-cpu/quants.cpp; its helpers have internal linkage, like those of
// the AVX2 file.
#include "dade-common.h"
#include "dade-cpu/arch/x86/quants_avx2.h"

#include <immintrin.h>
#include <stddef.h>

#include "quants_q4_0_rows.h"

namespace {

// The unsigned codes' byte products in 16-bit lanes: two products of each
// half of a block in one lane (at most 2 * 2 * 15 * 128), so the fold's
// four of them (at most 30720) stay in range.
struct pairs_avx2 {
    static __m256i pair(__m256i lo, __m256i hi, __m256i ylo, __m256i yhi) {
        return _mm256_add_epi16(_mm256_maddubs_epi16(lo, ylo), _mm256_maddubs_epi16(hi, yhi));
    }
    static __m256i lanes(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
        return _mm256_madd_epi16(q4_0_rows::fold16(p0, p1, p2, p3), _mm256_set1_epi16(1));
    }
};

} // namespace

void dade_vec_dot_q4_0_q8_0_rows_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) {
    q4_0_rows::drive<pairs_avx2>(n, s, vx, bx, vy, nx);
}

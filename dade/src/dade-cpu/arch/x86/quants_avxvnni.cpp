// AVX-VNNI form of the q4_0 rows product: the AVX2 form's eight-block step
// (quants_q4_0_rows.h) with each pair of blocks' byte products formed by
// two 256-bit byte dot products (vpdpbusd), the second adding the products
// of codes 16..31 onto those of codes 0..15 in the same lanes, so the fold
// takes 32-bit lanes straight to one a block; the driver (its own copy,
// the steps inlined), the activation's layout and the row end are the
// AVX2 form's, and the sums are exact integers in the same lanes, so the
// bits are too.
//
// Built for AVX2, FMA, F16C and AVX-VNNI, run only after the run-time check
// in dade-cpu/quants.cpp; its helpers have internal linkage, like those of
// the AVX2 file.
#include "dade-common.h"
#include "dade-cpu/arch/x86/quants_avx2.h"
#include "dade-cpu/arch/x86/quants_avxvnni.h"

#include <immintrin.h>

#include "quants_q4_0_rows.h"

namespace {

struct pairs_vnni {
    static __m256i pair(__m256i lo, __m256i hi, __m256i ylo, __m256i yhi) {
        return _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), lo, ylo), hi, yhi);
    }
    static __m256i lanes(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
        return q4_0_rows::fold32(p0, p1, p2, p3);
    }
};

} // namespace

void dade_vec_dot_q4_0_q8_0_rows_avxvnni(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) {
    q4_0_rows::drive<pairs_vnni>(n, s, vx, bx, vy, nx);
}

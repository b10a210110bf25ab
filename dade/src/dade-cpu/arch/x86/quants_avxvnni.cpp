// AVX-VNNI form of the q4_0 rows product: the AVX2 form's eight-block step
// (quants_q4_0_rows.h) with each lane's folded 16-bit sums widened and the
// lane's -8 · Σ y added by one 256-bit word dot product (vpdpwssd) instead
// of a multiply-add and an add; the driver, the activation's layout and the
// tails are the AVX2 form's, so the bits are too.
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

inline __m256i finish_vnni(__m256i s16, __m256i c) {
    return _mm256_dpwssd_avx_epi32(c, s16, _mm256_set1_epi16(1));
}

void steps_vnni(const void * x, const dade_q4_0_rows_act * a, int k, int fetched, float * acc) {
    q4_0_rows::steps<finish_vnni>((const block_q4_0 *) x, a, k, fetched, acc);
}

} // namespace

void dade_vec_dot_q4_0_q8_0_rows_avxvnni(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) {
    dade_q4_0_rows_drive_avx2(n, s, vx, bx, vy, nx, steps_vnni);
}

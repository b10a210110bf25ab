// AVX-512 form of the blocked float matrix multiply: the same 256-bit
// vectors and per-lane chains as the AVX2 form, but the 32 vector registers
// hold the tiles of two row groups at once, so that each B vector read from
// the second-level cache serves eight rows of A.

#include "blockmm_float_tiles.h"

void blockmm_float_gemm_avx512(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k,
                               const void * A, int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc,
                               int Atype, int Btype, blockmm_plan plan) {
    blockmm_float_run<2>(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype, plan);
}

// AVX2 form of the blocked float matrix multiply: tiles of four rows of A,
// their accumulators and B vectors filling the sixteen vector registers.

#include "blockmm_float_tiles.h"

void blockmm_float_gemm_avx2(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k,
                             const void * A, int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc,
                             int Atype, int Btype, blockmm_plan plan) {
    blockmm_float_run<1>(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype, plan);
}

// Entry of the blocked matrix multiply: the choice of kernel family and tile
// shape for one slice. The float family (f32, f16, bf16) runs where the
// processor has AVX2, FMA and F16C, the block-quantised family there too
// (with vpdpbusd where the processor has AVX-VNNI or AVX-512 VNNI, without
// it only from 4 rows of B on, 8 for q4_0); elsewhere the slice is declined and takes
// the driver's road.

#include "dade-cpu/blockmm/sgemm.h"
#include "dade-cpu/dade-cpu-impl.h"

blockmm_float_form blockmm_float_form_limit = BLOCKMM_FLOAT_AVX512;

bool blockmm_float_plan(int64_t m, int64_t n, int nth, blockmm_plan & plan) {
    if (m % 16 == 0 && m / 16 >= nth) {
        plan.bm = 4;
    } else if (m % 8 == 0) {
        plan.bm = 2;
    } else if (m % 4 == 0) {
        plan.bm = 1;
    } else {
        return false;
    }
    const int64_t q = (n + 2) / 3;
    plan.rn         = (int) ((n + q - 1) / q);
    return true;
}

bool blockmm_sgemm(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k, const void * A,
                   int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc, int Atype, int Btype, int Ctype) {
    if (n < 2 || Ctype != DADE_TYPE_F32) {
        return false;
    }
    bool pair = false, quantised = false;
    switch (Atype) {
        case DADE_TYPE_F32: pair = Btype == DADE_TYPE_F32; break;
        case DADE_TYPE_F16: pair = Btype == DADE_TYPE_F16 || Btype == DADE_TYPE_F32; break;
        case DADE_TYPE_BF16: pair = Btype == DADE_TYPE_BF16; break;
        case DADE_TYPE_Q8_0:
        case DADE_TYPE_Q4_0:
        case DADE_TYPE_Q5_0:
        case DADE_TYPE_IQ4_NL: pair = quantised = Btype == DADE_TYPE_Q8_0; break;
        default: pair = false; break;
    }
    if (!pair) {
        return false;
    }
#if defined(__x86_64__) || defined(_M_X64)
    if (!dade_cpu_x86_avx2()) {
        return false;
    }
    if (quantised) {
        blockmm_q0_form form;
        if (!blockmm_q0_best_form(form, Atype, n)) {
            return false;
        }
        blockmm_q0_gemm_avx2(params, m, n, k, A, lda, B, ldb, (float *) C, ldc, Atype, form);
        return true;
    }
    blockmm_plan plan;
    if (!blockmm_float_plan(m, n, params->nth, plan)) {
        return false;
    }
    if (blockmm_float_form_limit >= BLOCKMM_FLOAT_AVX512 && dade_cpu_x86_avx512()) {
        blockmm_float_gemm_avx512(params, m, n, k, A, lda, B, ldb, (float *) C, ldc, Atype, Btype, plan);
    } else {
        blockmm_float_gemm_avx2(params, m, n, k, A, lda, B, ldb, (float *) C, ldc, Atype, Btype, plan);
    }
    return true;
#else
    (void) params, (void) m, (void) k, (void) A, (void) lda, (void) B, (void) ldb, (void) C, (void) ldc;
    (void) quantised;
    return false;
#endif
}

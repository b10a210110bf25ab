// Blocked matrix multiply: register-tile kernels for slices C = A × Bᵀ of
// the CPU's MUL_MAT products.
//
// One idea: the output is cut into tiles of 4 rows of A by 2 or 3 rows of B
// whose partial sums stay in vector registers over the whole dot product,
// and the tiles are grouped into jobs (a stripe of A rows by a block of about
// 24 tiles) handed out through the pool's chunk counter. Each element is a
// fixed chain of eight-lane fused multiply-adds and one fixed reduction, so
// results do not depend on the thread count.
#pragma once

#include "dade-cpu/dade-cpu-impl.h"

#include <stdint.h>

// The slice C[j·ldc + i] = Σ_l A_i[l] · B_j[l] for i < m, j < n, or false
// (nothing written, no barrier entered) for a pair of types or a shape no
// kernel takes. Every compute thread calls it with the same arguments.
bool blockmm_sgemm(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k, const void * A,
                   int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc, int Atype, int Btype, int Ctype);

// Tile plan of the float kernels for an m × n slice: rows of A per job
// stripe (4·BM) and tile width RN, or false when declined.
struct blockmm_plan {
    int bm;
    int rn;
};
bool blockmm_float_plan(int64_t m, int64_t n, int nth, blockmm_plan & plan);

// The float family's kernels (AVX2, FMA and F16C), one per operand pair;
// Atype/Btype select f32 × f32, f16 × f16, f16 × f32 or bf16 × bf16.
void blockmm_float_gemm_avx2(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k,
                             const void * A, int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc,
                             int Atype, int Btype, blockmm_plan plan);

// The block-quantised family: q8_0, q4_0, q5_0 or iq4_nl weights (Atype)
// against q8_0 activations; k counts 32-value blocks. Each thread computes
// its own share of every tile shape; nothing is synchronised. vnni (only
// where the processor has AVX-VNNI) picks the vpdpbusd form, whose results
// are the same bits.
void blockmm_q0_gemm_avx2(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k, const void * A,
                          int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc, int Atype, bool vnni);

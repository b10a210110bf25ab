// Blocked matrix multiply: register-tile kernels for slices C = A × Bᵀ of
// the CPU's MUL_MAT products.
//
// One idea: the output is cut into tiles of 4 rows of A by 2 or 3 rows of B
// whose partial sums stay in vector registers over the whole dot product,
// and the tiles are grouped into jobs (a stripe of A rows by a block of about
// 24 tiles) handed out through the pool's chunk counter, or, without a pool
// (params->threadpool null), job ith, ith + nth, ... to each caller. Each
// element is a fixed chain of eight-lane fused multiply-adds and one fixed
// reduction, so results do not depend on the thread count.
#pragma once

#include "dade-cpu/dade-cpu-kernel.h"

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
// Atype/Btype select f32 × f32, f16 × f16, f16 × f32 or bf16 × bf16. The
// AVX-512 form gives the same result bits with tiles of eight rows of A.
void blockmm_float_gemm_avx2(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k,
                             const void * A, int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc,
                             int Atype, int Btype, blockmm_plan plan);
void blockmm_float_gemm_avx512(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k,
                               const void * A, int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc,
                               int Atype, int Btype, blockmm_plan plan);

// The widest float form blockmm_sgemm may use where the processor runs it
// (AVX-512 unless lowered): tests and benchmarks lower it to compare the
// forms on one machine. Set only while no product runs.
enum blockmm_float_form {
    BLOCKMM_FLOAT_AVX2,
    BLOCKMM_FLOAT_AVX512,
};
extern blockmm_float_form blockmm_float_form_limit;

// The block-quantised family: q8_0, q4_0, q5_0 or iq4_nl weights (Atype)
// against q8_0 activations; k counts 32-value blocks. The margins of the
// slice (the last m mod 4 rows of A, the last row of B when n is odd) are
// divided among the threads statically; the 4 × 2 tiles of the rest are
// handed out in groups through the pool's chunk counter, or, without a pool
// (params->threadpool null), group ith, ith + nth, ... to each caller. The
// instruction forms give the same result bits: AVX2 (16-bit multiply-adds on
// widened values in the 4 × 2 tiles, the sign trick in the margins), the
// AVX-VNNI vpdpbusd (256-bit) and, for the 4 × 2 tiles, the AVX-512 VNNI one.
enum blockmm_q0_form {
    BLOCKMM_Q0_AVX2,
    BLOCKMM_Q0_AVXVNNI,
    BLOCKMM_Q0_AVX512VNNI,
};
void blockmm_q0_gemm_avx2(const struct dade_compute_params * params, int64_t m, int64_t n, int64_t k, const void * A,
                          int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc, int Atype,
                          blockmm_q0_form form);

// The form for weights of Atype against n rows of activations: the best
// this processor runs, or false where none of them is faster than the
// driver's own loop.
bool blockmm_q0_best_form(blockmm_q0_form & form, int Atype, int64_t n);

// Test and benchmark hook: with it on, processors without a VNNI form take
// the AVX2 form for every weight type and n, so that it can be checked and
// measured where it would be declined. Set only while no product runs.
void dade_blockmm_q0_force_avx2(bool on);
// Test and benchmark hook: with it on, the form is chosen as on a processor
// without vpdpbusd (the AVX2 form, and the driver's loop below the rows of
// B from which that form is taken), even where the processor runs a VNNI
// form. Set only while no product runs.
void dade_blockmm_q0_limit_to_avx2(bool on);

// The 4 × 2 tiles whose first A rows are ii0, ii0 + 4, ... < ii1 and whose
// first B rows are jj0, jj0 + 2, ... < jj1, with AVX-512 VNNI; with
// jj1 = jj0 + 1, the 4 × 1 tiles of that one row of B.
void blockmm_q0_tiles_avx512(const void * A, int64_t lda, const void * B, int64_t ldb, float * C, int64_t ldc,
                             int64_t k, int Atype, int64_t ii0, int64_t ii1, int64_t jj0, int64_t jj1);

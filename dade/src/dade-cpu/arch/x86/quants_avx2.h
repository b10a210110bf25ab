// x86 vector bodies of the quantised kernels. Call them only when
// dade_cpu_quants_use_avx2() is true: they are built for AVX2, FMA, F16C and
// BMI2. The plain-named entries of dade-cpu/quants.h select them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define DADE_DECLARE_VEC_DOT_AVX2(name) \
    void name##_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc)

DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q4_0_q8_0);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q4_1_q8_1);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q5_0_q8_0);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q5_1_q8_1);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q8_0_q8_0);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_mxfp4_q8_0);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_nvfp4_q8_0);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q1_0_q8_0);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q2_0_q8_0);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q2_K_q8_K);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q3_K_q8_K);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q4_K_q8_K);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q5_K_q8_K);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_q6_K_q8_K);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_tq1_0_q8_K);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_tq2_0_q8_K);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_iq4_nl_q8_0);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_iq4_xs_q8_K);
DADE_DECLARE_VEC_DOT_AVX2(dade_vec_dot_f8_e4m3_f32);

#undef DADE_DECLARE_VEC_DOT_AVX2

// Rows 0 .. nx-1 of x (bx bytes apart) against one activation row y, each
// result the bits of dade_vec_dot_q8_0_q8_0_avx2 on that row.
void dade_vec_dot_q8_0_q8_0_rows_avx2(int n, float * s, const void * x, size_t bx, const void * y, int nx);
// The same for q4_0 weights, each result the bits of
// dade_vec_dot_q4_0_q8_0_avx2 on that row.
void dade_vec_dot_q4_0_q8_0_rows_avx2(int n, float * s, const void * x, size_t bx, const void * y, int nx);

// What the q4_0 rows forms take from the activation for up to 32
// eight-block steps, made once per slice of a call and read by every
// row: per step, for p = 0..3 the quants of blocks p and p + 4 side by
// side (codes 0..15 of both in lo, 16..31 in hi), and per block -8 times
// the sum of its quants (c) and its scale (dy).
struct dade_q4_0_rows_act {
    alignas(32) int8_t lo[32][4][32];
    alignas(32) int8_t hi[32][4][32];
    alignas(32) int32_t c[32][8];
    alignas(32) float dy[32][8];
};
// Lays out the activation's side of `steps` eight-block steps from y (a
// q8_0 row) for the q4_0 rows forms' driver (quants_q4_0_rows.h).
void dade_q4_0_rows_prepare_avx2(const void * y, int steps, dade_q4_0_rows_act * a);
// The end every x86 q4_0 form shares: acc holds the eight lanes of a row
// after its whole eight-block steps (lane j: blocks 8t + j), blocks ib ..
// nb - 1 (fewer than eight) go into lanes 0 .. nb - ib - 1 as a step puts
// them, and the lanes are folded to the row's sum.
float dade_q4_0_row_end_avx2(const void * x, const void * y, int ib, int nb, const float * acc);

void quantize_row_q8_0_avx2(const float * x, void * y, int64_t k);
void quantize_row_q8_1_avx2(const float * x, void * y, int64_t k);

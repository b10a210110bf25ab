// AVX-512 VNNI forms of two quantised dot products, with the bits of their
// AVX2 forms (one q4_0 row alone runs the AVX2 form itself). Call them only when dade_cpu_quants_use_avx512() is true;
// the plain-named entries of dade-cpu/quants.h select them.
#pragma once

#include <stddef.h>
#include <stdint.h>

void dade_vec_dot_q4_0_q8_0_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by,
                                   int nrc);
void dade_vec_dot_q8_0_q8_0_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by,
                                   int nrc);
// Rows 0 .. nx-1 of x (bx bytes apart) against one activation row y, each
// result the bits of dade_vec_dot_q8_0_q8_0_avx512 on that row.
void dade_vec_dot_q8_0_q8_0_rows_avx512(int n, float * s, const void * x, size_t bx, const void * y, int nx);
// Rows 0 .. nx-1 of q4_0 weights against one q8_0 activation row, each
// result the bits of dade_vec_dot_q4_0_q8_0_avx512 on that row.
void dade_vec_dot_q4_0_q8_0_rows_avx512(int n, float * s, const void * x, size_t bx, const void * y, int nx);
// The q8_0 activation converter with the bytes of quantize_row_q8_0_avx2.
void quantize_row_q8_0_avx512(const float * x, void * y, int64_t k);

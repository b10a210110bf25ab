// AVX-VNNI form of the q4_0 rows product, for processors with the 256-bit
// VEX dot-product instructions (and without AVX-512, or with it held off).
// Call it only when dade_cpu_quants_use_avx_vnni() is true; the plain-named
// entry of dade-cpu/quants.h selects it.
#pragma once

#include <stddef.h>

// Rows 0 .. nx-1 of q4_0 weights against one q8_0 activation row, each
// result the bits of dade_vec_dot_q4_0_q8_0_avx2 on that row.
void dade_vec_dot_q4_0_q8_0_rows_avxvnni(int n, float * s, const void * x, size_t bx, const void * y, int nx);

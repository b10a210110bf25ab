// The AVX2 forms of the i8_s and i2_s dot products (arch/x86/), chosen at
// run time by pemrik-types.cpp when the processor has AVX2. They give the
// same integers as the portable forms.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) || defined(__i386__)
#  define DADE_PEMRIK_DOT_X86 1
void dade_vec_dot_i8_i8_avx2(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y, int nrc);
void dade_vec_dot_i2_i8_avx2(int n, int32_t * s, size_t bs, const void * x, size_t bx, const int8_t * y, int nrc);
#else
#  define DADE_PEMRIK_DOT_X86 0
#endif

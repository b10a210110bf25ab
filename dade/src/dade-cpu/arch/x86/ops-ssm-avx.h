// AVX2/FMA forms of the short convolution's channel loop and of the scan's
// state row (arch/x86/ops-ssm_avx2.cpp): the same roundings in the same
// order as the portable loops in ops-ssm.cpp, as instructions instead of a
// library call each, so the same bits. Call only when dade_ops_use_avx2()
// is true.
#pragma once

#include "ops-avx2.h"

#include <stddef.h>
#include <stdint.h>

#if DADE_OPS_HAVE_AVX2
namespace dade::cpu::ssm::avx2 {

// out[k] = fma(x_k[nc - 1], t_k[nc - 1], ... fma(x_k[0], t_k[0], 0)) for
// channels k0..k1, x_k at x + k * x_row bytes and t_k at t + k * t_row
void conv_channels(int64_t k0, int64_t k1, int64_t nc, const char * x, size_t x_row, const char * t, size_t t_row,
                   float * out);

// One state row of the scalar-decay scan over n elements (a multiple of
// 32): out[i] = dA * prev[i] + x_dt * b[i], each product rounded and then
// the sum; returns the dot product of out and c in dade_vec_dot_f32's order
// (four 8-lane chains of fused multiply-adds, folded alike). out may be
// prev.
float scan_row(int64_t n, float dA, float x_dt, const float * prev, const float * b, const float * c, float * out);

} // namespace dade::cpu::ssm::avx2
#endif

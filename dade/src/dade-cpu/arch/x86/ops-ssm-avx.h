// AVX2/FMA form of the short convolution's channel loop
// (arch/x86/ops-ssm_avx2.cpp): the same fused multiply-adds in the same
// order as the portable loop in ops-ssm.cpp, as instructions instead of a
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

} // namespace dade::cpu::ssm::avx2
#endif

// AVX2/FMA and AVX-512 forms of the stride-1 convolution's output block
// (arch/x86/ops-conv_avx2.cpp, ops-conv_avx512.cpp), the portable form in
// ops-conv.cpp. A block is four output channels by up to `width` outputs of
// one row; output m, i is the fused multiply-add chain from +0 over the
// staged rows r < rows, then the kernel columns kx < kw, of
// w[(r·kw + kx)·4 + m] · strip[r·sw + i + kx], so every form stores the same
// bits. The strip holds at least `width` + kw - 1 readable values a row.
// Call the AVX2 form only when dade_ops_use_avx2() is true, the AVX-512
// form only when dade_cpu_x86_avx512() is true as well.
#pragma once

#include "ops-avx2.h"

#include <stdint.h>

#if DADE_OPS_HAVE_AVX2
namespace dade::cpu::conv_s1 {

// Outputs i < px (px <= the form's width) of channels m < n_oc (n_oc <= 4)
// are stored at out[m·oc_stride + i].
namespace avx2 {
constexpr int64_t width = 24;
void block(int64_t rows, int64_t kw, const float * strip, int64_t sw, const float * w, float * out,
           int64_t oc_stride, int64_t n_oc, int64_t px);
} // namespace avx2

namespace avx512 {
constexpr int64_t width = 64;
void block(int64_t rows, int64_t kw, const float * strip, int64_t sw, const float * w, float * out,
           int64_t oc_stride, int64_t n_oc, int64_t px);
} // namespace avx512

} // namespace dade::cpu::conv_s1
#endif

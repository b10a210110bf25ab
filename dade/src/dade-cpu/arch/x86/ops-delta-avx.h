// AVX2/FMA and AVX-512 forms of the gated delta rule's row routines
// (arch/x86/ops-delta_avx2.cpp, ops-delta_avx512.cpp). Each stores the same
// bits as its portable form in ops-delta.cpp: the decay is one rounded
// product per element and the rank-1 update one fused multiply-add per
// element. Call the AVX2 forms only when dade_ops_use_avx2() is true, the
// AVX-512 forms only when dade_cpu_x86_avx512() is true as well.
#pragma once

#include "ops-avx2.h"

#include <stdint.h>

#if DADE_OPS_HAVE_AVX2
namespace dade::cpu::delta::avx2 {

// w[j] = w[j] * gate[j]
void decay_row(int64_t n, float * w, const float * gate);
// w[j] = fma(d, k[j], w[j])
void update_row(int64_t n, float * w, float d, const float * k);

} // namespace dade::cpu::delta::avx2

namespace dade::cpu::delta::avx512 {

void decay_row(int64_t n, float * w, const float * gate);
void update_row(int64_t n, float * w, float d, const float * k);

} // namespace dade::cpu::delta::avx512
#endif

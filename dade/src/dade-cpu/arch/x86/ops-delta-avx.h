// AVX2/FMA and AVX-512 forms of the gated delta rule's row routines
// (arch/x86/ops-delta_avx2.cpp, ops-delta_avx512.cpp). Each stores and
// returns the same bits as its portable form in ops-delta.cpp: the decay is
// one rounded product per element, the rank-1 update one fused multiply-add
// per element, and the dot products are summed in the order of
// dade_vec_dot_f32 (four chains of eight lanes over blocks of 32, folded
// (c0 + c2) + (c1 + c3), then lanes j and j + 4, then pairs; the elements
// past the last block one by one). Call the AVX2 forms only when
// dade_ops_use_avx2() is true, the AVX-512 forms only when
// dade_cpu_x86_avx512() is true as well.
#pragma once

#include "ops-avx2.h"

#include <stdint.h>

#if DADE_OPS_HAVE_AVX2
namespace dade::cpu::delta::avx2 {

// w[j] = w[j] * gate[j] (w[j] * gs when gate is null); returns w . k
float decay_dot(int64_t n, float * w, const float * gate, float gs, const float * k);
// w[j] = fma(d, k[j], w[j]); returns w . q
float update_dot(int64_t n, float * w, float d, const float * k, const float * q);

} // namespace dade::cpu::delta::avx2

namespace dade::cpu::delta::avx512 {

float decay_dot(int64_t n, float * w, const float * gate, float gs, const float * k);
float update_dot(int64_t n, float * w, float d, const float * k, const float * q);

} // namespace dade::cpu::delta::avx512
#endif

// AVX2/FMA form of the WKV-7 recurrence's state row
// (arch/x86/ops-rwkv_avx2.cpp): the same roundings in the same order as the
// portable row in ops-rwkv.cpp, as instructions instead of a library call
// per element, so the same bits. Call only when dade_ops_use_avx2() is
// true.
#pragma once

#include "ops-avx2.h"

#include <stdint.h>

#if DADE_OPS_HAVE_AVX2
namespace dade::cpu::rwkv::avx2 {

// One row of a WKV-7 head over n values (a multiple of 32): sa = a . prev,
// then out[j] = fma(sa, b[j], fma(prev[j], w[j], v * k[j])); returns r . out.
// Both dot products in dade_vec_dot_f32's order (four 8-lane chains of
// fused multiply-adds over blocks of 32, folded alike).
float wkv7_row(int64_t n, const float * prev, float * out, const float * a, const float * w, const float * k,
               const float * b, const float * r, float v);

} // namespace dade::cpu::rwkv::avx2
#endif

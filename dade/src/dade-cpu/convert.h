// Vector forms of the row conversions (arch/x86/convert_avx2.cpp); call
// only when dade_cpu_x86_avx2() is true. They store the same bits as the
// scalar conversions of dade-cpu-impl.h.
#pragma once

#include "dade-cpu/dade-cpu-kernel.h"

namespace dade::cpu::avx2 {
void fp16_to_fp32_row(const dade_fp16_t * x, float * y, int64_t n);
void fp32_to_fp16_row(const float * x, dade_fp16_t * y, int64_t n);
void bf16_to_fp32_row(const dade_bf16_t * x, float * y, int64_t n);
void fp32_to_bf16_row(const float * x, dade_bf16_t * y, int64_t n);
} // namespace dade::cpu::avx2

// The row kernels of the f32 LoRA merge (lora_source.cpp): the portable
// form and the AVX2 forms beside it (arch/x86/), exposed so that a test can
// hold each vector form to the portable one bit for bit.
#pragma once

#include <cstdint>

namespace engine::assets::detail {

// Columns [0, columns) of one row: row[j] += a[ks[s]][j] * ws[s] for
// s = 0 .. steps - 1 in order, a's rows a_stride apart.
void lora_merge_row_f32(float * row, const float * a, int64_t a_stride, int64_t columns, const int64_t * ks,
                        const float * ws, int64_t steps);
void lora_merge_row_f32_avx2(float * row, const float * a, int64_t a_stride, int64_t columns, const int64_t * ks,
                             const float * ws, int64_t steps);
// Four rows w_stride apart whose steps are k = 0 .. steps - 1, ws holding
// each row's steps one row after the other.
void lora_merge_rows4_f32_avx2(float * w, int64_t w_stride, const float * a, int64_t a_stride, int64_t columns,
                               const float * ws, int64_t steps);
// True when the AVX2 forms may run here.
bool lora_merge_has_avx2();

}  // namespace engine::assets::detail

// Products of short f32 rows by lanes: L rows of src0 side by side, one in
// each lane of a vector, against one src1 row at a time, so that a row of
// a few dozen elements (an attention head's scores) costs a few vector
// steps per L results instead of a dot product's fold and scalar tail per
// result. Every lane goes through the steps of dade_vec_dot_f32 for its
// own element, in the same order (the 32-element blocks' four accumulators
// by fused multiply-adds, their sum (a0 + a2) + (a1 + a3), the fold of
// lanes j and j + 4, the tail by fused multiply-adds), so the results are
// the general route's bits. The general route, one dot product per result,
// is the portable form.
#pragma once

#include <stdint.h>

namespace dade::cpu {

// The longest src0 row the lane products take.
constexpr int PANEL_MAX_ROW = 256;

// panel holds L rows of n floats by lanes: element e of row r at
// panel[e * L + r]. For each of `count` src1 rows (row c at y + c *
// y_stride) the L results go to out + c * out_stride.
using panel_fn = void (*)(int n, const float * panel, const float * y, int64_t y_stride, int64_t count, float * out,
                          int64_t out_stride);

namespace avx2 {
constexpr int PANEL_LANES = 8;
void dot_panel_f32(int n, const float * panel, const float * y, int64_t y_stride, int64_t count, float * out,
                   int64_t out_stride);
} // namespace avx2

namespace avx512 {
constexpr int PANEL_LANES = 16;
void dot_panel_f32(int n, const float * panel, const float * y, int64_t y_stride, int64_t count, float * out,
                   int64_t out_stride);
} // namespace avx512

} // namespace dade::cpu

// With true, the lane products take at most their AVX2 form, so that tests
// and benchmarks can hold the AVX-512 form against it; false restores the
// best form.
void dade_mul_mat_panel_limit_to_avx2(bool on);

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

#include <stddef.h>
#include <stdint.h>

namespace dade::cpu {

// The longest src0 row the lane products take.
constexpr int PANEL_MAX_ROW = 256;

// panel holds `panels` panels one after another, each of L rows of n
// floats by lanes: element e of row r of panel p at panel[(p * n + e) * L
// + r]. For each of `count` src1 rows (row c at y + c * y_stride) the
// panels' results go to out + c * out_stride, panel p's L at p * L; with
// `stream` past the caches (for results that would not stay there until
// they are read: out and out_stride then aligned to L floats), ordered
// before the caller's next stores.
using panel_fn = void (*)(int n, const float * panel, int panels, const float * y, int64_t y_stride, int64_t count,
                          float * out, int64_t out_stride, bool stream);
// L rows of n floats (row r at rows + r * row_stride) into one panel.
using pack_fn = void (*)(int n, const float * rows, int64_t row_stride, float * panel);
// y[i] = x[i] * s, the vectors of y that lie on whole lines written past the
// caches; stream_fence() orders them before the caller's next stores.
using scale_stream_fn = void (*)(int64_t n, float * y, const float * x, float s);

namespace avx2 {
constexpr int PANEL_LANES = 8;
void dot_panel_f32(int n, const float * panel, int panels, const float * y, int64_t y_stride, int64_t count,
                   float * out, int64_t out_stride, bool stream);
void pack_panel_f32(int n, const float * rows, int64_t row_stride, float * panel);
void scale_row_stream_f32(int64_t n, float * y, const float * x, float s);
void stream_fence();
} // namespace avx2

namespace avx512 {
constexpr int PANEL_LANES = 16;
void dot_panel_f32(int n, const float * panel, int panels, const float * y, int64_t y_stride, int64_t count,
                   float * out, int64_t out_stride, bool stream);
void pack_panel_f32(int n, const float * rows, int64_t row_stride, float * panel);
void scale_row_stream_f32(int64_t n, float * y, const float * x, float s);
void stream_fence();
} // namespace avx512

} // namespace dade::cpu

// With true, the lane products take at most their AVX2 form, so that tests
// and benchmarks can hold the AVX-512 form against it; false restores the
// best form.
void dade_mul_mat_panel_limit_to_avx2(bool on);
// Results of at least `bytes` (a product's whole result) go past the caches;
// SIZE_MAX holds every product's results to stores through them, and 0
// streams every product whose rows are aligned for it, so that tests reach
// both on small shapes. Set only while no graph runs; the default is
// restored by dade_mul_mat_panel_stream_default().
void dade_mul_mat_panel_stream_from(size_t bytes);
void dade_mul_mat_panel_stream_default(void);

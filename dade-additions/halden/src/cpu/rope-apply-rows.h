// The row routines of the fused rotary application, over one source row
// with contiguous features and one position's contiguous table row (four
// floats per pair: m(0,0), m(1,0), m(0,1), m(1,1)). The portable forms are
// the reference; the AVX2 forms (arch/x86/rope-apply_avx2.cpp) give the
// same bits, each output a fused multiply-add of the first product onto the
// rounded second one (or, when rounded is set, the sum or difference of the
// two rounded products), and return how many pairs they did (the caller
// finishes the rest with the portable form from there).
#pragma once

#include <stdint.h>

// Pairs (2j, 2j+1): out[2j] = x0 m(0,0) + x1 m(1,0), out[2j+1] = x0 m(0,1) + x1 m(1,1).
void dade_rope_apply_interleaved_row(const float * x, const float * m, float * out, int64_t j0, int64_t n_pairs,
                                     bool rounded);
// Pairs (j, j + n_pairs) with c = m(0,0), s = m(0,1): out[j] = x0 c - x1 s,
// out[j + n_pairs] = x0 s + x1 c.
void dade_rope_apply_split_row(const float * x, const float * m, float * out, int64_t j0, int64_t n_pairs,
                               bool rounded);

#if defined(__x86_64__) || defined(__i386__)
#  define DADE_ROPE_APPLY_X86 1
// stream: streaming stores (out 32-byte aligned, and so is out + n_pairs for
// split halves), made visible by dade_rope_apply_stream_fence before the
// thread's work counts as done.
int64_t dade_rope_apply_interleaved_row_avx2(const float * x, const float * m, float * out, int64_t n_pairs,
                                             bool stream, bool rounded);
int64_t dade_rope_apply_split_row_avx2(const float * x, const float * m, float * out, int64_t n_pairs, bool stream,
                                       bool rounded);
void    dade_rope_apply_stream_fence();
#else
#  define DADE_ROPE_APPLY_X86 0
#endif

// AVX2/FMA forms of the operator kernels' row routines
// (arch/x86/ops-vec_avx2.cpp). Each stores the same bits as its portable
// form; call only when dade_ops_use_avx2() is true.
#pragma once

#include <stdint.h>

#if defined(__x86_64__) || defined(__i386__)
#    define DADE_OPS_HAVE_AVX2 1
#else
#    define DADE_OPS_HAVE_AVX2 0
#endif

#if DADE_OPS_HAVE_AVX2
namespace dade::cpu::ops_avx2 {

void  scale_row(int64_t n, float * y, const float * x, float s);
void  scale_bias_row(int64_t n, float * y, const float * x, float s, float b);
void  scale_mul_row(int64_t n, float * y, const float * x, float s, const float * w);
// y[i] = unary::softplus(x[i]); y may be x.
void  softplus_row(int64_t n, float * y, const float * x);
// y[i] = unary::sigmoid(x[i]); y may be x.
void  sigmoid_row(int64_t n, float * y, const float * x);
float sum_f32(int64_t n, const float * x);
// The float squares of a dense row added in double precision in an order
// of the form's own (sixteen partial sums, then the rest in index order):
// for callers that accept any order of the additions.
double sum_sq_f64_any_order(int64_t n, const float * x);

// Rotations of the rotary embedding; cs holds cos, sin of pair p at 2p, 2p+1.
// Adjacent pairs: (x[2p], x[2p+1]) for p < n_pairs.
void rope_adjacent(int64_t n_pairs, float * y, const float * x, const float * cs);
// Split pairs: (a[p], b[p]) for p < n_pairs, written to ya[p], yb[p].
void rope_split(int64_t n_pairs, float * ya, float * yb, const float * a, const float * b, const float * cs);

// One output row of a depthwise convolution where every kernel column lies
// inside the input: out[i] for i < n is the fused multiply-add chain from
// +0 over the kernel rows r < n_rows, then the columns c < kw, of
// k[r·kw + c] · src[r][i·s0 + c·d0].
void dw_row(int64_t n, float * out, const float * const * src, int64_t n_rows, const float * k, int64_t kw, int64_t s0,
            int64_t d0);

} // namespace dade::cpu::ops_avx2
#endif

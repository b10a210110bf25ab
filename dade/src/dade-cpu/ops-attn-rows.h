// Row routines of fused attention and soft-max, their portable forms and
// the constants their forms share (see ops-attn.h for the kernels).
//
// Over the storage types alone and nothing that differs between the
// library's builds: the vector forms under arch/ include this header and
// are compiled once for all of them (DADE_SHARED_OBJECT_SOURCES).
#pragma once

#include "dade-scalar.h"

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Row routines of the attention and soft-max kernels
// ---------------------------------------------------------------------------
//
// Each has a portable form and an AVX2/FMA form chosen at run time (the
// portable one when dade_ops_force_portable(true) is in effect); the decode
// routines dot_keys, exp_row, online_steps_heads, online_steps_scores and
// acc_rows_heads(_f16) and the tiled path's block product simd_gemm_rows
// and key transposes load_keys_t also have an AVX-512 form, taken where the
// processor has it.
// All forms store the same bits. The tiled path's block_steps has only
// AVX-512 and AVX2 forms, with the bits of the routines it joins.

namespace dade::cpu::attn {

// With true, the routines take at most their AVX2 forms, so that tests can
// hold the AVX-512 forms against them; false restores the best form.
void limit_to_avx2(bool on);
// Whether limit_to_avx2 holds the routines now.
bool limited_to_avx2(void);

// Rows per tile and cache positions per block of the tiled path.
constexpr int TILE_Q  = 64;
constexpr int TILE_KV = 64;

// C (M rows of N floats) += A (M rows of K floats) times B (K rows of N
// floats), every element as one chain of fused multiply-adds in increasing
// k, starting from the value already in C.
void simd_gemm(float * C, const float * A, const float * B, int K, int N, int M);
// The same over rows anywhere: row i of C (N floats) += row i of A (K
// floats) times B, with the bits of simd_gemm. With from_zero, C's rows are
// written, not read: each chain starts from +0, as over rows cleared first.
void simd_gemm_rows(float * const * C, const float * const * A, const float * B, int K, int N, int M,
                    bool from_zero = false);

// acc[i] = fma(v[i], s, acc[i]) with v f32 or f16 (widened exactly).
void acc_fma_f32(int64_t n, float * acc, const float * v, float s);
void acc_fma_f16(int64_t n, float * acc, const dade_fp16_t * v, float s);

// Largest value of x[0..n), NaN ignored; -INFINITY for n < 1 or all NaN.
float max_f32(int64_t n, const float * x);

// x[i] = fma(slope, m[i], x[i]) with m f32 or f16 (widened exactly).
void add_mask_f32(int64_t n, float * x, const float * m, float slope);
void add_mask_f16(int64_t n, float * x, const dade_fp16_t * m, float slope);

// Tile helpers of the tiled path (64 columns per tile row).
//
// mask_tile_row: out[j] = slope * m[j] (m f16, widened exactly) for j < n and
// -INFINITY for n <= j < 64; returns the columns j < n whose value is not
// -INFINITY as bits.
uint64_t mask_tile_row(int n, float * out, const dade_fp16_t * m, float slope);
// mask_row_closed: whether m[0..n) are all -INFINITY, so that mask_tile_row
// with a positive finite slope would open none of them (it reads only as far
// as the first open column).
bool mask_row_closed(int n, const dade_fp16_t * m);
// fix_scores: for the first `rows` rows of the 64 x 64 score tile, columns
// whose bit is set in `dead` become -INFINITY; with a mask tile, the other
// columns become -INFINITY where the mask is -INFINITY and score + mask
// elsewhere. Later rows are left alone.
void fix_scores(float * S, const float * M, uint64_t dead, int rows);
// block_steps: a tiled block's online soft-max steps where no cap touches
// its scores, for `rows` rows of 64 raw products at S (row t at S + 64 t),
// each with its running maximum M[t], sum L[t] and accumulator acc[t] of n
// floats. Each row is scaled by `scale`, then fixed as fix_scores fixes it
// with the columns of `dead` and, where `mask` is not null, the mask tile's
// row t mod 64 (the rows of a tile's heads share it); a row whose largest
// score (NaN ignored) is -INFINITY is flagged and left for the caller to
// clear; otherwise, where that score raises M[t], acc[t] and L[t] are
// multiplied by e^(M[t] - new) (expf), then the row becomes e^(s - M[t])
// and its sum, formed in double, is added to L[t]: the bits of
// dade_ops_scale_row, fix_scores, max_f32, that step and
// dade_vec_soft_max_f32 in turn. Returns false, doing nothing, where no
// vector form takes the steps; the caller then runs those routines.
bool block_steps(int rows, float * S, float scale, float * M, float * L, float * const * acc, int64_t n,
                 bool * flagged, const float * mask = nullptr, uint64_t dead = 0);
// The soft-max's steps over whole rows (row r at S + r * ld, n floats) of
// scores without mask or sinks: each row scaled in place, then turned in
// place into the exponentials over its maximum, sums[r] their sum; with the
// bits of dade_ops_scale_row, max_f32 and dade_vec_soft_max_f32 in turn.
// The rows go four at a time where a vector form takes them, the rest (and
// every row elsewhere) through those routines.
void soft_max_rows(int64_t rows, float * S, int64_t ld, int64_t n, float scale, double * sums);
// load_keys_t: column j of the DK x 64 tile KT receives key row j (f16
// widened exactly, or f32), or zeros where rows[j] is null.
void load_keys_t(float * KT, const void * const * rows, int64_t DK, bool f16);

// Constants of exp_row, shared by its forms.
namespace exp_consts {
constexpr float hi     = 88.7228f;    // above: +INFINITY
constexpr float lo     = -103.97f;    // below: 0
constexpr float log2e  = 1.44269504f; // n = round(x log2 e)
constexpr float round  = 12582912.0f; // 1.5 * 2^23: adding it rounds to an integer
constexpr float ln2_hi = 0.693359375f; // ln 2 in two parts, r = x - n ln 2
constexpr float ln2_lo = -2.12194440e-4f;
constexpr float p0     = 1.9875691500e-4f; // e^r = 1 + r + r^2 (p5 + r (p4 + ... r p0))
constexpr float p1     = 1.3981999507e-3f;
constexpr float p2     = 8.3334519073e-3f;
constexpr float p3     = 4.1665795894e-2f;
constexpr float p4     = 1.6666665459e-1f;
constexpr float p5     = 5.0000001201e-1f;
} // namespace exp_consts

// Decode row routines of the row kernel and the key split.
//
// dot_keys: out[j * 8 + h] = dot product of key row krows[j] (DK values, f16
// widened exactly, or f32) with query row q[h], for j < nk and h < nq (1 to
// 4): by position, eight lanes of heads each, as online_steps_heads reads
// its scores; lanes h >= nq are left alone. Each product runs two 8-lane
// chains of fused multiply-adds (chunk c of 8 values goes to chain c % 2),
// adds the chains lane by lane, sums the 8 lanes as
// ((l0+l4)+(l2+l6))+((l1+l5)+(l3+l7)) and adds the last DK % 8 terms with
// one fused multiply-add each. Every product is the same whatever the other
// rows and heads of the call.
//
// `ahead` (here and in acc_rows_heads): null, or as many rows of the same
// kind as the call reads, to be read by a later call; they are requested
// into the cache while this call computes, so that the reads of the cache
// overlap the arithmetic.
void dot_keys(int64_t DK, const void * const * krows, int nk, bool k_f16, const float * const * q, int nq,
              float * out, const void * const * ahead = NULL);
// exp_row: y[i] = e^x[i] by a degree-7 polynomial after reduction by
// multiples of ln 2 (relative error below 2e-7); +INFINITY above 88.7228,
// 0 below -103.97, NaN kept.
void exp_row(int64_t n, const float * x, float * y);
// online_steps: the online soft-max steps of n (at most 64) scores s[t] in
// turn against the running maximum M and sum S: a score above M gives
// ms[t] = e^(M - s[t]), vs[t] = 1 and becomes M; any other gives ms[t] = 1,
// vs[t] = e^(s[t] - M); then S = fma(S, ms[t], vs[t]). The exponentials are
// exp_row's.
void online_steps(int n, const float * s, float & M, float & S, float * ms, float * vs);
// online_steps_heads: online_steps for g heads (at most 8) over the same n
// positions (at most MAX_STEPS) at once: scores s[t * 8 + h], state M[h] and
// S[h], results ms[t * 8 + h] and vs[t * 8 + h]; each head gets the bits
// that online_steps gives it alone. Lanes h >= g of s are read and must hold
// numbers; their results are not defined.
constexpr int MAX_STEPS = 64;
void          online_steps_heads(int n, int g, const float * s, float * M, float * S, float * ms, float * vs);
// online_steps_scores: online_steps_heads over the scores dot[t * 8 + h] *
// scale + mask[t] (+0 without a mask), the product and the sum each
// rounded, formed as the vector forms read them rather than in a pass of
// their own. Every lane of dot is read and must hold a number.
void online_steps_scores(int n, int g, const float * dot, float scale, const float * mask, float * M, float * S,
                         float * ms, float * vs);
// acc_rows: for t = 0 .. n_rows - 1 in turn: acc is multiplied by ms[t] when
// that is not 1, then acc[i] = fma(v[t][i], vs[t], acc[i]) for i < n: the
// online soft-max's accumulator over a block of positions, element by
// element in position order.
void acc_rows(int64_t n, float * acc, const float * const * v, const float * ms, const float * vs, int n_rows);
// acc_rows_heads: acc_rows for g heads (at most 8) over the same value rows
// at once, head h accumulating into acc[h] with ms[t * 8 + h] and
// vs[t * 8 + h]; each head gets the bits that acc_rows gives it alone.
void acc_rows_heads(int64_t n, int g, float * const * acc, const float * const * v, const float * ms,
                    const float * vs, int n_rows, const void * const * ahead = NULL);
// acc_rows_heads_f16: the same over f16 value rows, widened exactly.
void acc_rows_heads_f16(int64_t n, int g, float * const * acc, const dade_fp16_t * const * v, const float * ms,
                        const float * vs, int n_rows, const void * const * ahead = NULL);
// merge_row: acc[i] = fma(rec[i], b, acc[i] * a): one partial record of the
// key split folded into the merged accumulator.
void merge_row(int64_t n, float * acc, const float * rec, float a, float b);

// Portable forms, exposed so that tests can compare the two.
namespace portable {
void  dot_keys(int64_t DK, const void * const * krows, int nk, bool k_f16, const float * const * q, int nq,
               float * out);
void  exp_row(int64_t n, const float * x, float * y);
void  online_steps(int n, const float * s, float & M, float & S, float * ms, float * vs);
void  online_steps_heads(int n, int g, const float * s, float * M, float * S, float * ms, float * vs);
void  online_steps_scores(int n, int g, const float * dot, float scale, const float * mask, float * M, float * S,
                          float * ms, float * vs);
void  acc_rows(int64_t n, float * acc, const float * const * v, const float * ms, const float * vs, int n_rows);
void  acc_rows_heads(int64_t n, int g, float * const * acc, const float * const * v, const float * ms,
                     const float * vs, int n_rows);
void  acc_rows_heads_f16(int64_t n, int g, float * const * acc, const dade_fp16_t * const * v, const float * ms,
                         const float * vs, int n_rows);
void  merge_row(int64_t n, float * acc, const float * rec, float a, float b);
uint64_t mask_tile_row(int n, float * out, const dade_fp16_t * m, float slope);
void     fix_scores(float * S, const float * M, uint64_t dead, int rows);
void     load_keys_t(float * KT, const void * const * rows, int64_t DK, bool f16);
void  simd_gemm(float * C, const float * A, const float * B, int K, int N, int M);
void  simd_gemm_rows(float * const * C, const float * const * A, const float * B, int K, int N, int M);
bool  mask_row_closed(int n, const dade_fp16_t * m);
void  acc_fma_f32(int64_t n, float * acc, const float * v, float s);
void  acc_fma_f16(int64_t n, float * acc, const dade_fp16_t * v, float s);
float max_f32(int64_t n, const float * x);
void  add_mask_f32(int64_t n, float * x, const float * m, float slope);
void  add_mask_f16(int64_t n, float * x, const dade_fp16_t * m, float slope);
} // namespace portable
} // namespace dade::cpu::attn

// AVX2/FMA/F16C forms of the attention and soft-max row routines
// (arch/x86/ops-attn_avx2.cpp). Each stores the same bits as its portable
// form in ops-attn.h; call only when dade_ops_use_avx2() is true.
#pragma once

#include "ops-avx2.h"
#include "dade-scalar.h"

#include <stdint.h>

#if DADE_OPS_HAVE_AVX2
#include "ops-attn-walk.h"

namespace dade::cpu::attn::avx2 {

void  simd_gemm_rows(float * const * C, const float * const * A, const float * B, int K, int N, int M);
void  acc_fma_f32(int64_t n, float * acc, const float * v, float s);
void  acc_fma_f16(int64_t n, float * acc, const dade_fp16_t * v, float s);
float max_f32(int64_t n, const float * x);
void  add_mask_f32(int64_t n, float * x, const float * m, float slope);
void  add_mask_f16(int64_t n, float * x, const dade_fp16_t * m, float slope);

uint64_t mask_tile_row(int n, float * out, const dade_fp16_t * m, float slope);
bool     mask_row_closed(int n, const dade_fp16_t * m);
void     fix_scores(float * S, const float * M, uint64_t dead, int rows);
void     block_steps(int rows, float * S, float scale, float * M, float * L, float * const * acc, int64_t n,
                     bool * flagged, const float * mask, uint64_t dead);
void     load_keys_t(float * KT, const void * const * rows, int64_t DK, bool f16);

void dot_keys(int64_t DK, const void * const * krows, int nk, bool k_f16, const float * const * q, int nq,
              float * out, const void * const * ahead);
void exp_row(int64_t n, const float * x, float * y);
void online_steps(int n, const float * s, float & M, float & S, float * ms, float * vs);
void online_steps_heads(int n, int g, const float * s, float * M, float * S, float * ms, float * vs);
void online_steps_scores(int n, int g, const float * dot, float scale, const float * mask, float * M, float * S,
                         float * ms, float * vs);
void acc_rows(int64_t n, float * acc, const float * const * v, const float * ms, const float * vs, int n_rows);
void acc_rows_heads(int64_t n, int g, float * const * acc, const float * const * v, const float * ms,
                    const float * vs, int n_rows, const void * const * ahead);
void acc_rows_heads_f16(int64_t n, int g, float * const * acc, const dade_fp16_t * const * v, const float * ms,
                        const float * vs, int n_rows, const void * const * ahead);
void merge_row(int64_t n, float * acc, const float * rec, float a, float b);
// The block of lone heads of lone_block (ops-attn-walk.h), vectors of eight
// lanes.
void lone_heads_block(const x86::lone_block & b);
// Its products alone into s (x86::lone_dots_floats(b.n) floats), in the
// tiles the block takes: the bits of its own.
void lone_heads_dots(const x86::lone_block & b, float * s);

} // namespace dade::cpu::attn::avx2
#endif

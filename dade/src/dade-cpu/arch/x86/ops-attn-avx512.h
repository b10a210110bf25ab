// AVX-512 forms of the row routines of fused attention
// (arch/x86/ops-attn_avx512.cpp). Each stores the same bits as its portable
// form in ops-attn.h; call only when dade_cpu_x86_avx512() is true.
#pragma once

#include "ops-avx2.h"
#include "dade-scalar.h"

#include <stdint.h>

#if DADE_OPS_HAVE_AVX2
#include "ops-attn-walk.h"

namespace dade::cpu::attn::avx512 {

// simd_gemm_rows over blocks of 64 columns (ops-attn-rows.h).
// load_keys_t in transposes of sixteen keys by sixteen dimensions.
// block_steps (the AVX2 form one row at a time)
// four rows at a time, each row's scores in registers from scaling to the
// exponentials.
void load_keys_t(float * KT, const void * const * rows, int64_t DK, bool f16);
void simd_gemm_rows(float * const * C, const float * const * A, const float * B, int K, int N, int M,
                    bool from_zero);
void block_steps(int rows, float * S, float scale, float * M, float * L, float * const * acc, int64_t n,
                 bool * flagged, const float * mask, uint64_t dead);
// soft_max_rows four rows at a time (no other form).
void soft_max_rows4(float * const * rows, int64_t n, float scale, double * sums);
void dot_keys(int64_t DK, const void * const * krows, int nk, bool k_f16, const float * const * q, int nq,
              float * out, const void * const * ahead);
void exp_row(int64_t n, const float * x, float * y);
void online_steps_heads(int n, int g, const float * s, float * M, float * S, float * ms, float * vs);
void online_steps_scores(int n, int g, const float * dot, float scale, const float * mask, float * M, float * S,
                         float * ms, float * vs);
void acc_rows_heads(int64_t n, int g, float * const * acc, const float * const * v, const float * ms,
                    const float * vs, int n_rows, const void * const * ahead);
void acc_rows_heads_f16(int64_t n, int g, float * const * acc, const dade_fp16_t * const * v, const float * ms,
                        const float * vs, int n_rows, const void * const * ahead);

// The block of lone heads of lone_block (ops-attn-walk.h), vectors of
// sixteen lanes.
void lone_heads_block(const x86::lone_block & b);
// Its products alone into s (x86::lone_dots_floats(b.n) floats), in the
// tiles the block takes: the bits of its own.
void lone_heads_dots(const x86::lone_block & b, float * s);
// The block of a group of heads of group_block (ops-attn-walk.h).
void group_heads_block(const x86::group_block & b);

} // namespace dade::cpu::attn::avx512
#endif

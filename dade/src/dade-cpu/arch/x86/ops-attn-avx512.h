// AVX-512 forms of the row routines of fused attention
// (arch/x86/ops-attn_avx512.cpp). Each stores the same bits as its portable
// form in ops-attn.h; call only when dade_cpu_x86_avx512() is true.
#pragma once

#include "ops-avx2.h"
#include "dade-scalar.h"

#include <stdint.h>

#if DADE_OPS_HAVE_AVX2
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
void acc_rows_heads(int64_t n, int g, float * const * acc, const float * const * v, const float * ms,
                    const float * vs, int n_rows, const void * const * ahead);
void acc_rows_heads_f16(int64_t n, int g, float * const * acc, const dade_fp16_t * const * v, const float * ms,
                        const float * vs, int n_rows, const void * const * ahead);

// A block of positions for up to 16 lone heads (one query head a key/value
// head) whose rows of a position lie side by side in one cache row: head
// h's key row at position t is k[t] + h * hk, its value row v[t] + h * hv.
// Each head gets the bits of dot_keys, its scores (dot * scale + the mask's
// value), online_steps_heads and acc_rows_heads(_f16) alone, position after
// position; the rows of `ahead` are requested while the block is computed.
struct lone_block {
    int64_t              DK = 0, DV = 0; // multiples of 16
    int                  H  = 0;         // heads, 1 to 16
    bool                 f16 = true;     // f16 keys and values, else f32
    int                  n  = 0;         // positions, at most MAX_STEPS
    const char * const * k  = nullptr;
    const char * const * v  = nullptr;
    size_t               hk = 0, hv = 0;
    const float * const * q = nullptr;   // the H query rows
    float                 scale = 1.0f;
    const float *         mask  = nullptr; // the shared mask's value at each position, or none
    float *               M = nullptr;     // H running maxima
    float *               S = nullptr;     // H running sums
    float * const *       acc = nullptr;   // H accumulators of DV values
    int                   na = 0;          // rows ahead: key and value rows of na positions
    const char * const *  k_ahead = nullptr;
    const char * const *  v_ahead = nullptr;
    size_t                span = 0;        // bytes of each row ahead, from its start
};
void lone_heads_block(const lone_block & b);

} // namespace dade::cpu::attn::avx512
#endif

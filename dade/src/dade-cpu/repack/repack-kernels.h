// Repacked quantised weights: the interleaved block records, the four-row
// activation quantisers and the interleaved kernels (see repack.h for the
// layout and the traits that run them).
//
// Over the block records and nothing that differs between the library's
// builds: the vector forms under arch/ include this header alone and are
// compiled once for all of them (DADE_SHARED_OBJECT_SOURCES).
#pragma once

#include "dade-common.h"

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Interleaved weight blocks (R rows of one block column; no padding)
// ---------------------------------------------------------------------------

struct block_q4_0x4 {
    dade_half d[4];
    uint8_t   qs[64]; // chunk interleave of the rows' qs, every byte XOR 0x88
};
struct block_q4_0x8 {
    dade_half d[8];
    uint8_t   qs[128];
};
struct block_iq4_nlx4 {
    dade_half d[4];
    uint8_t   qs[64];
};
struct block_iq4_nlx8 {
    dade_half d[8];
    uint8_t   qs[128];
};
struct block_mxfp4x4 {
    uint8_t e[4];
    uint8_t qs[64];
};
struct block_mxfp4x8 {
    uint8_t e[8];
    uint8_t qs[128];
};
// Also the layout of four activation rows quantised to q8_0.
struct block_q8_0x4 {
    dade_half d[4];
    int8_t    qs[128];
};
// Sixteen q8_0 rows, four bytes of a row at a time, every byte XOR 0x80: a
// weight w is stored as the unsigned byte w + 128.
struct block_q8_0x16 {
    dade_half d[16];
    uint8_t   qs[512];
};
struct block_q1_0x4 {
    dade_half d[4];
    uint8_t   qs[64]; // bit interleave, see repack-layout.cpp
};
struct block_q4_Kx8 {
    dade_half d[8];
    dade_half dmin[8];
    uint8_t   scales[96]; // group i: sub-block i of the eight rows
    uint8_t   qs[1024];
};
struct block_q5_Kx8 {
    dade_half d[8];
    dade_half dmin[8];
    uint8_t   scales[96];
    uint8_t   qh[256];
    uint8_t   qs[1024];
};
struct block_q6_Kx8 {
    dade_half d[8];
    int8_t    scales[128]; // scales[8t + r]: scale t of row r
    uint8_t   ql[1024];
    uint8_t   qh[512];
};
struct block_q2_Kx8 {
    dade_half d[8];
    dade_half dmin[8];
    uint8_t   scales[128]; // scales[16t + 2r + i]: byte 2t + i of row r
    uint8_t   qs[512];
};
// Four activation rows quantised to q8_K.
struct block_q8_Kx4 {
    float   d[4];
    int8_t  qs[1024];
    int16_t bsums[64]; // bsums[16q + 4r + s]: values 64q + 16s .. +15 of row r
};

static_assert(sizeof(block_q4_0x4) == 72, "block_q4_0x4");
static_assert(sizeof(block_q4_0x8) == 144, "block_q4_0x8");
static_assert(sizeof(block_iq4_nlx4) == 72, "block_iq4_nlx4");
static_assert(sizeof(block_iq4_nlx8) == 144, "block_iq4_nlx8");
static_assert(sizeof(block_mxfp4x4) == 68, "block_mxfp4x4");
static_assert(sizeof(block_mxfp4x8) == 136, "block_mxfp4x8");
static_assert(sizeof(block_q8_0x4) == 136, "block_q8_0x4");
static_assert(sizeof(block_q8_0x16) == 544, "block_q8_0x16");
static_assert(sizeof(block_q1_0x4) == 72, "block_q1_0x4");
static_assert(sizeof(block_q4_Kx8) == 1152, "block_q4_Kx8");
static_assert(sizeof(block_q5_Kx8) == 1408, "block_q5_Kx8");
static_assert(sizeof(block_q6_Kx8) == 1680, "block_q6_Kx8");
static_assert(sizeof(block_q2_Kx8) == 672, "block_q2_Kx8");
static_assert(sizeof(block_q8_Kx4) == 1168, "block_q8_Kx4");

// ---------------------------------------------------------------------------
// Activation quantisers: four contiguous rows of k values into interleaved
// blocks (IL 4 or 8). k is a multiple of the block size; a remainder is
// ignored.
// ---------------------------------------------------------------------------

void dade_quantize_mat_q8_0_4x4(const float * x, void * vy, int64_t k);
void dade_quantize_mat_q8_0_4x8(const float * x, void * vy, int64_t k);
void dade_quantize_mat_q8_0_4x8_generic(const float * x, void * vy, int64_t k);
void dade_quantize_mat_q8_K_4x4(const float * x, void * vy, int64_t k);
void dade_quantize_mat_q8_K_4x8(const float * x, void * vy, int64_t k);
void dade_quantize_mat_q8_K_4x8_generic(const float * x, void * vy, int64_t k);

// The AVX2 forms; callers reach them through the plain names, which test the
// processor once.
void dade_quantize_mat_q8_0_4x8_avx2(const float * x, void * vy, int64_t k);
void dade_quantize_mat_q8_K_4x8_avx2(const float * x, void * vy, int64_t k);

// The AVX2 form of the q8_K row quantiser, which writes the same bits as
// the plain one (see dade_repack_row_quantizer).
void dade_quantize_row_q8_K_avx2(const float * x, void * vy, int64_t k);

// ---------------------------------------------------------------------------
// Kernels: (n, s, bs, vx, vy, nr, nc). gemv multiplies one plain activation
// row, gemm groups of four interleaved rows; both cover nc / R weight-row
// groups and check nothing else.
// ---------------------------------------------------------------------------

typedef void (*dade_repack_kernel_t)(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc);

#define DADE_REPACK_DECLARE_KERNEL(name) \
    void name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc)

DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_0_4x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_0_4x8_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_0_8x8_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_0_8x8_q8_0_generic);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_iq4_nl_4x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_iq4_nl_8x8_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_iq4_nl_8x8_q8_0_generic);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_mxfp4_4x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_mxfp4_8x8_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_mxfp4_8x8_q8_0_generic);

DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_0_4x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_0_4x8_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_0_8x8_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_0_8x8_q8_0_generic);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_iq4_nl_4x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_iq4_nl_8x8_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_iq4_nl_8x8_q8_0_generic);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_mxfp4_4x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_mxfp4_8x8_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_mxfp4_8x8_q8_0_generic);

// The super-block layouts (eight rows) and the four-row q8_0 and q1_0 layouts.
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_K_8x4_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_K_8x8_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_K_8x8_q8_K_generic);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q5_K_8x4_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q5_K_8x8_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q6_K_8x4_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q6_K_8x8_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q2_K_8x8_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q2_K_8x8_q8_K_generic);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q8_0_4x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q8_0_4x8_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q1_0_4x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q1_0_4x8_q8_0);

DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_K_8x4_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_K_8x8_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_K_8x8_q8_K_generic);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q5_K_8x4_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q5_K_8x8_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q6_K_8x4_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q6_K_8x8_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q2_K_8x8_q8_K);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q2_K_8x8_q8_K_generic);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q8_0_4x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q8_0_4x8_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q1_0_4x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q1_0_4x8_q8_0);

// AVX2 bodies of the 8-row kernels (only called when the processor has
// AVX2, FMA and F16C).
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_0_8x8_q8_0_avx2);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_iq4_nl_8x8_q8_0_avx2);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_mxfp4_8x8_q8_0_avx2);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_0_8x8_q8_0_avx2);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_iq4_nl_8x8_q8_0_avx2);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_mxfp4_8x8_q8_0_avx2);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_K_8x8_q8_K_avx2);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_K_8x8_q8_K_avx2);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q2_K_8x8_q8_K_avx2);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q2_K_8x8_q8_K_avx2);
// AVX-512 bodies of the q4_K kernels (only called when the processor has
// AVX-512 F, BW, DQ and VL); the matrix-matrix one takes its VNNI inner loop
// where the processor has it, the _novnni form never. Each gives the bits of
// its AVX2 twin.
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_K_8x8_q8_K_avx512);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_K_8x8_q8_K_avx512);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_K_8x8_q8_K_avx512_novnni);
// VNNI bodies of the q4_0 (8x8) matrix-vector kernel, the AVX-512 one only
// called when dade_repack_x86_avx512_vnni() holds, the AVX-VNNI one when
// dade_cpu_x86_avx_vnni() does; both give the bits of their AVX2 twin. The
// AVX-512 VNNI matrix-matrix kernel likewise.
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_0_8x8_q8_0_avx512);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q4_0_8x8_q8_0_avxvnni);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q4_0_8x8_q8_0_avx512);
// The sixteen-row q8_0 layout (block_q8_0x16) against q8_0 activations:
// one plain row (gemv) or groups of four rows in block_q8_0x4 with the
// 8-byte interleave (gemm). Every output is, block by block in order,
// acc = fma(S, dw·da, acc) with S the exact sum of the block's 32 products
// and dw·da the exact product of the two scales, so the portable, AVX2 and
// AVX-512 VNNI forms give the same bits, and a row gives the same bits
// through gemv as through gemm. The activations' quants must lie within
// -127..127 (the q8_0 quantisers make no other); nc is a multiple of 16.
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q8_0_16x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q8_0_16x4_q8_0);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q8_0_16x4_q8_0_generic);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q8_0_16x4_q8_0_generic);
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q8_0_16x4_q8_0_avx2);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q8_0_16x4_q8_0_avx2);
// only called when dade_repack_x86_avx512_vnni() holds
DADE_REPACK_DECLARE_KERNEL(dade_gemv_q8_0_16x4_q8_0_avx512);
DADE_REPACK_DECLARE_KERNEL(dade_gemm_q8_0_16x4_q8_0_avx512);
// AVX-512 F, BW, DQ, VL and VNNI are all present.
bool dade_repack_x86_avx512_vnni(void);

// Test hook: while on, the q4_K, q4_0 and q8_0 kernels take their AVX2 forms even
// where the processor runs the AVX-512 or VNNI ones.
void dade_repack_limit_to_avx2(bool on);
bool dade_repack_limited_to_avx2(void);

// Where the weight rows this thread reads one after another go on to, past
// the matrix-vector call it makes next (its share of a product's rows), or
// null where its next call's rows may lie anywhere: a kernel may ask for
// lines past its call's end up to here, and no further.
extern thread_local const void * dade_repack_stream_end;

// A q8_0 activation block's values that an offset code book's matrix-vector
// kernels use for every column group: its scale, and the offset times the
// sum of its quants.
struct dade_repack_act_block {
    float   d;
    int32_t corr;
};

// Where the matrix-vector kernels keep a quantised activation's block values
// for the calls that read the same copy after the first: each kernel call of
// a product (a task's piece: about 6,000 calls a token in the 1.1B q4_0
// decode on four threads) and each product reusing the copy would otherwise
// sum every block's quants again (150-560 ticks of the 2.6 GHz counter a
// call for a row of 2,048 values, 1,170-2,520 for 5,632). The caller that
// owns the copy names it with dade_repack_keep_sums before the products'
// first call over new bytes, and with null where its calls read a copy it
// may change unseen.
void dade_repack_keep_sums(const void * copy, size_t bytes);

// The kept values of the nb blocks of the q8_0 row at row, with corr made
// with `offset`: null where that row is not in the kept copy (the caller
// then computes its own); otherwise *made tells whether they were made
// already, and if not, the caller must fill all nb before it returns.
dade_repack_act_block * dade_repack_kept_sums(const void * row, int nb, int offset, bool * made);

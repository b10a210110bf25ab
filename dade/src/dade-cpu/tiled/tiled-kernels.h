// Tiled quantised matrix multiply: the per-thread weight and activation tile
// records, the routines that fill them and the micro-kernels.
//
// The one idea: products are never formed on the stored quantised blocks.
// Each step copies a group of weight rows and a group of activation rows
// into tiles with one byte per value and the block scales spread out as plain
// integers and floats, so that a single micro-kernel shape serves every
// accepted weight type. Whatever the type, element e of the row-block in
// weight slot p (row r, block b, group s = e / G) stands for
//   d[16b + r] · scales[S·p + s] · (q[p][e] − zero_point) − dmin[16b + r] · mins[S·p + s]
// (the last term only for types with minima), exactly the plain dequantised
// value; rounding happens only in the kernels.
//
// This header holds the records and the kernels alone, over the block
// records and nothing that differs between the library's builds: the
// vector forms under arch/ include it and are compiled once for all of
// them (DADE_SHARED_OBJECT_SOURCES). The road's front is in tiled.h.
#pragma once

#include "dade-common.h"

#include <stddef.h>
#include <stdint.h>

// The most rows (weights) or columns (activations) one unpack may place.
#define TILED_TILE_ROWS 256

// Weight tile: slot s = row·count + position holds its super-block's 256
// weight bytes at q[256s]; d and dmin of row j, position i at 16i + j;
// S = 256 / sub-block length scale (and minimum) entries per slot at S·s.
struct alignas(32) tiled_tile_src0 {
    uint8_t q[256 * 256];
    float   d[256];
    float   dmin[256];
    int32_t scales[4096];
    int32_t mins[4096]; // minima, or the slot's offset compensation at S·s
};

// Activation tile: column c, position i at q[(c·count + i)·256]; group sums
// at l·256 + c (count 1) or (i·16 + l)·16 + c (count > 1); scales at 16i + c.
struct alignas(32) tiled_tile_src1 {
    int8_t  q[256 * 256];
    int32_t bsums[4096];
    float   d[256];
};

static_assert(sizeof(tiled_tile_src0) == 100352, "tiled_tile_src0");
static_assert(sizeof(tiled_tile_src1) == 82944, "tiled_tile_src1");

// Decodes block x[j·step + i] into slot j·count + i for rows j < n_rows and
// window positions i < count. n_rows above TILED_TILE_ROWS aborts; n_rows or
// count of 0 or less writes nothing.
void tiled_unpack_src0(const block_q2_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count);
void tiled_unpack_src0(const block_q3_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count);
void tiled_unpack_src0(const block_q4_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count);
void tiled_unpack_src0(const block_q5_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count);
void tiled_unpack_src0(const block_q6_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count);
void tiled_unpack_src0(const block_iq4_xs * x, long long step, int n_rows, tiled_tile_src0 * tile, int count);

// Copies blocks kb .. kb + count − 1 of activation columns 0 .. n − 1 into
// the tile; columns n .. (n rounded up to 16) − 1 get zero quants, sums and
// scales.
void tiled_unpack_src1_q8_K(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb, int count);

// The same for one block (count 1) without the quants: scales and group
// sums only, for a caller that feeds the tile unit from the columns
// themselves (tiled_rearrange_columns_amx).
void tiled_unpack_src1_q8_K_sums(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb);
// The same for blocks kb .. kb + count − 1.
void tiled_unpack_src1_q8_K_sums(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb, int count);

// The same with the scales alone, the group sums left as they were: for
// kernels that read no group sums (types without minima).
void tiled_unpack_src1_q8_K_scales(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb,
                                   int count);

// The AVX2 form of the sums fill (same results; called by it where the
// processor runs it).
void tiled_unpack_src1_q8_K_sums_avx2(const block_q8_K * const * columns, int n, tiled_tile_src1 * tile, int kb,
                                      int count);

// With shift: flips bit 7 of every quant of columns c0 .. c0 + 15, turning a
// signed quant a into the unsigned a + 128 (its own inverse).
void tiled_repack_src1(tiled_tile_src1 * tile, int c0, int count, bool shift);

// With correct: mins[S·s] = 128 · Σ_t scales[S·s + t] · Σ_k (q − bias) over
// the SUB bytes of group t, for every slot of the n_rows × count window.
template <int SUB> void tiled_repack_src0(tiled_tile_src0 * tile, int n_rows, int count, int bias, bool correct);

// Adds to out[(row0 + i)·ld + col0 + c], i, c < 16, the contribution of K
// block `block` of the weight rows and activation columns the tiles hold
// (count blocks per row; the float indices are block·16 + row). G weights
// share a scale entry; has_mins: the type has minima and dmin; zero_point: the byte that
// stands for code 0; biased_src1: the activations were offset by 128 and the
// weight tile carries the compensation at mins[S·slot].
template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count, int block,
                         float * out, int ld);

// dst[c·ld + r] = acc[r·256 + c] for r < n_rows, c < n_cols.
void tiled_store_window(const float * acc, int n_rows, int n_cols, float * dst, size_t ld);
// The AVX2 form of tiled_store_window (the same floats moved), taken by
// the road where the processor runs it.
void tiled_store_window_avx2(const float * acc, int n_rows, int n_cols, float * dst, size_t ld);
// dst_rows[c][r] = acc[r·256 + c] for r < n_rows, c < n_cols.
void tiled_store_window_scatter(const float * acc, int n_rows, int n_cols, float * const * dst_rows);
// Its AVX2 form (the same floats moved).
void tiled_store_window_scatter_avx2(const float * acc, int n_rows, int n_cols, float * const * dst_rows);

// The micro-kernel instance the road runs on this processor: the AVX2 form
// where the processor has AVX2, FMA and F16C, else null. The portable form
// above stays the reference.
using tiled_microtile_t = void (*)(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, int, int, float *, int);
template <int G, bool has_mins, int zero_point, bool biased_src1> tiled_microtile_t dade_tiled_microtile();
// The two-step AMX form where the processor runs it, else null.
using tiled_microtile_rearranged_t = void (*)(const tiled_tile_src0 &, const tiled_tile_src1 &, const int8_t *, int,
                                              int, int, int, float *, int);
template <int G, bool has_mins, int zero_point, bool biased_src1>
tiled_microtile_rearranged_t dade_tiled_microtile_rearranged();
template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile_avx2(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count,
                              int block, float * out, int ld);
// The AVX2 form in two steps, for a caller that meets one activation strip
// with many weight rows: the strip's sixteen columns (from col0) of each of
// the count blocks rearranged once into dst (count × TILED_AVX2_STRIP bytes,
// 32-byte aligned: per block, half of eight columns and byte position k of
// 64, the eight columns' bytes 4k .. 4k + 3 side by side), as the tile holds
// them (offset or not); then micro-kernels on it, ys pointing at the block's
// part. WMAX bounds |weight| as the instance reads the tile's bytes (15 for
// q4_K, 31 for q5_K, 3 for q2_K, 4 for q3_K, 32 for q6_K): tiles whose
// bytes exceed it give wrong sums. OFFSET: the tile's bytes already hold
// x − zero_point as signed bytes (tiled_unpack_q6_K_offset_avx2).
#define TILED_AVX2_STRIP 4096
void tiled_rearrange_src1_avx2(const tiled_tile_src1 & b, int col0, int count, int8_t * dst);
// The same rearrangement read straight from the q8_K columns: blocks kb ..
// kb + count − 1 of columns[0 .. n − 1] (n ≤ 16, the others zero), offset by
// 128 when biased, as tiled_repack_src1 would have left them; for a caller
// whose activation tile holds only the scales and group sums.
void tiled_rearrange_columns_avx2(const block_q8_K * const * columns, int n, int kb, int count, bool biased,
                                  int8_t * dst);
template <int G, bool has_mins, int zero_point, bool biased_src1, int WMAX, bool OFFSET = false>
void tiled_run_microtile_avx2_columns(const tiled_tile_src0 & a, const tiled_tile_src1 & b, const int8_t * ys,
                                      int row0, int col0, int count, int block, float * out, int ld);
// The same for the rows row0 .. row0 + rows − 1 (rows a multiple of 16) in
// one call, the columns' share of the minima term formed once for all.
template <int G, bool has_mins, int zero_point, bool biased_src1, int WMAX, bool OFFSET = false>
void tiled_run_microtile_avx2_column_rows(const tiled_tile_src0 & a, const tiled_tile_src1 & b, const int8_t * ys,
                                          int row0, int rows, int col0, int count, int block, float * out, int ld);
// The same with the scale step fused into one AVX-VNNI word dot product
// (exact, so the same bits), taken where the processor has it.
template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile_avx_vnni(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count,
                                  int block, float * out, int ld);

// The same on 64-byte vectors with AVX-512 VNNI, for the types with minima
// or offset activations only (instances with has_mins or biased_src1).
template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile_avx512_vnni(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0,
                                     int count, int block, float * out, int ld);
// Whether the processor runs the AVX-512 VNNI form (AVX-512 F, BW, DQ, VL
// and VNNI, enabled by the operating system).
bool dade_tiled_x86_avx512_vnni(void);
// Test and benchmark hook: while on, dade_tiled_microtile gives the AVX2
// form and dade_tiled_microtile_rearranged null, even where the processor
// runs the VNNI or AMX ones (all give the same bits). Set only while no
// product runs.
void dade_tiled_limit_to_avx2(bool on);

// The same with the byte products of each scale group summed by the AMX tile
// unit (exact, so the same bits), for the instances with has_mins or biased_src1. The
// road takes it in two steps (below), never through dade_tiled_microtile.
template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile_amx(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count,
                             int block, float * out, int ld);
// The AMX form in two steps, for a caller that meets one activation strip
// with many weight rows: the strip's sixteen columns (from col0) of each of
// the count blocks rearranged once for the tile unit into dst (count ×
// TILED_AMX_STRIP bytes, 64-byte aligned), biased as the instance's
// activations are; then micro-kernels on it, yv pointing at the block's part.
#define TILED_AMX_STRIP 4096
void tiled_rearrange_src1_amx(const tiled_tile_src1 & b, int col0, int count, bool biased, int8_t * dst);
// The same rearrangement read straight from the q8_K columns (block kb of
// columns[0 .. n − 1], n ≤ 16; the others zero), unbiased: for a caller that
// offsets nothing. One block, TILED_AMX_STRIP bytes.
void tiled_rearrange_columns_amx(const block_q8_K * const * columns, int n, int kb, int8_t * dst);
template <int G, bool has_mins, int zero_point, bool biased_src1>
void tiled_run_microtile_amx_rearranged(const tiled_tile_src0 & a, const tiled_tile_src1 & b, const int8_t * yv,
                                        int row0, int col0, int count, int block, float * out, int ld);
// The AMX form for the types whose scale · (x − zero_point) fits 16 bits (q2_K,
// q3_K, q4_K, q5_K, q6_K): the weights are prepared once per 16-row group
// and block as those products, split into low bytes (wv) and high bytes
// (wv + 4096), 256 per row; the tile unit then sums whole rows against a
// rearranged strip (tiled_rearrange_src1_amx, unbiased, or
// tiled_rearrange_columns_amx) and the two sums make the exact integer sum,
// with no per-group step. wv: TILED_AMX_PREPARED bytes, 64-byte aligned.
#define TILED_AMX_PREPARED 8192
template <int G, bool has_mins, int zero_point>
void tiled_prepare_src0_amx(const tiled_tile_src0 & a, int row0, int count, int block, int8_t * wv);
template <int G, bool has_mins, int zero_point>
void tiled_run_microtile_amx_prepared(const tiled_tile_src0 & a, const tiled_tile_src1 & b, const int8_t * wv,
                                      const int8_t * yv, int row0, int col0, int count, int block, float * out, int ld);
// Whether the processor runs the AMX form (the AVX-512 VNNI form's features,
// AMX tiles with byte products, and the tile registers granted to this
// process by the operating system).
bool dade_tiled_x86_amx(void);

// The AVX2 forms of the q4_K and q6_K window unpacks (same arguments and
// results as tiled_unpack_src0).
void tiled_unpack_q4_K_avx2(const block_q4_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count);
void tiled_unpack_q6_K_avx2(const block_q6_K * x, long long step, int n_rows, tiled_tile_src0 * tile, int count);
// The q6_K window unpack followed by tiled_repack_src0<16> with bias 32, in
// one pass (the same tile bytes).
void tiled_unpack_q6_K_compensated_avx2(const block_q6_K * x, long long step, int n_rows, tiled_tile_src0 * tile,
                                        int count);
// The same with every byte written as x − 32 (a signed byte), for the
// column form with OFFSET, which then subtracts nothing per product; the
// compensation is that of the stored bytes, as above.
void tiled_unpack_q6_K_offset_avx2(const block_q6_K * x, long long step, int n_rows, tiled_tile_src0 * tile,
                                   int count);

// The AVX2 form of the compensation pass (same results; called by
// tiled_repack_src0 where the processor runs it).
template <int SUB> void tiled_repack_src0_avx2(tiled_tile_src0 * tile, int n_rows, int count, int bias);

// Whether the road runs here at all (its vector micro-kernels exist).
bool dade_tiled_available(void);

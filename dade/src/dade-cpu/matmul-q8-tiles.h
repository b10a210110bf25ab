// Products of plain-laid q8_0 weights by several q8_0 activation rows in
// register tiles, with the bits of dade_vec_dot_q8_0_q8_0's x86 forms
// (whose AVX-512 and AVX2 forms agree bit for bit), an AVX-512 VNNI form
// and an AVX2 one, each picked where the dot runs its form: per block the same
// exact 32-bit lane sums, per four-block step the same scale products and
// fused multiply-adds into the same four accumulators, the tail blocks into
// the first and the same final sum. A tile of 4 weight rows by 2
// activation rows runs 16 such accumulators in registers. Each weight row's
// steps (flipped bytes, scales as floats) are prepared once a call, in
// slabs of about 512 KiB, into a per-thread scratch sized by the row length
// and read for every group of two activation rows; each activation group's
// steps are prepared once a slab and read for every weight row, long rows
// in blocks of steps that stay in the first-level cache. The AVX2 form runs
// tiles of 1 weight row by 2 activation rows, 8 accumulators, straight from
// the blocks, their scales widened once a call.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace dade::cpu {

// The most activation rows one call takes.
constexpr int Q8_0_TILES_MAX_COLS = 64;

// d[j][i] = dot(x_i, y[j]) for i < nx, j < ny (ny <= Q8_0_TILES_MAX_COLS),
// x_i at x + i * bx, every row n values (a multiple of 32). Activation
// rows a form leaves to the dot product come back as their bits set in the
// result, for the caller's dot product.
using q8_0_tiles_fn = uint64_t (*)(int n, const void * x, size_t bx, int nx, const void * const * y,
                                   float * const * d, int ny);

} // namespace dade::cpu

namespace dade::cpu::avx512 {

// The AVX-512 VNNI form (the bits of the dot product's AVX-512 form): it
// leaves rows holding a -128 quant, which the dot's sign steps treat apart.
uint64_t q8_0_tiles(int n, const void * x, size_t bx, int nx, const void * const * y, float * const * d, int ny);

} // namespace dade::cpu::avx512

namespace dade::cpu::avx2 {

// The AVX2 form (the bits of the dot product's AVX2 form, the same steps
// for any bytes): it leaves no row.
uint64_t q8_0_tiles(int n, const void * x, size_t bx, int nx, const void * const * y, float * const * d, int ny);

} // namespace dade::cpu::avx2

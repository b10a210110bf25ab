// Products of BF16 weights by F32 rows through register tiles, with the
// general route's bits (cpu/mul-mat-bf16-walk.h), in an AVX-512 form and an
// AVX2 one (arch/x86/mul-mat-bf16_*.cpp).
#pragma once

#include "dade-cpu/kernels.h"

#include <stddef.h>

// Whether the tiles take the node now: a 2-D BF16 weight of rows of at
// least 32 values by at least 16 F32 rows, all contiguous, on a processor
// with AVX-512 (F, BW, DQ) or AVX2 and FMA (the AVX2 form where the forms
// are held to AVX2).
bool dade_halden_bf16_tiles_take(const struct dade_tensor * node);

// The work buffer the tiles need: every src1 row rounded to bf16 and kept
// as f32 values, then each row's range of exponents.
size_t dade_halden_bf16_tiles_work_size(const struct dade_tensor * node);

// Computes the node when the tiles take it and the work buffer holds their
// rows; false (nothing written) otherwise.
bool dade_halden_bf16_tiles(const struct dade_compute_params * params, struct dade_tensor * dst);

// The AVX2 form's walk, for dade_halden_bf16_tiles once it has checked the
// node and the work buffer.
void dade_halden_bf16_tiles_avx2(const struct dade_compute_params * params, struct dade_tensor * dst);

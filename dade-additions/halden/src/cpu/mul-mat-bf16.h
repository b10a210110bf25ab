// Products of BF16 weights by F32 rows through register tiles, with the
// general route's bits (arch/x86/mul-mat-bf16_avx512.cpp).
#pragma once

#include "dade-cpu/kernels.h"

#include <stddef.h>

// Whether the tiles take the node now: a 2-D BF16 weight of rows of at
// least 32 values by F32 rows, all contiguous, on a processor with
// AVX-512 (F, BW, DQ) and the forms not held to AVX2.
bool dade_halden_bf16_tiles_take(const struct dade_tensor * node);

// The work buffer the tiles need: every src1 row rounded to bf16 and kept
// as f32 values, then each row's range of exponents.
size_t dade_halden_bf16_tiles_work_size(const struct dade_tensor * node);

// Computes the node when the tiles take it and the work buffer holds their
// rows; false (nothing written) otherwise.
bool dade_halden_bf16_tiles(const struct dade_compute_params * params, struct dade_tensor * dst);

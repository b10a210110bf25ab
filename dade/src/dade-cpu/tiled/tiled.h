// Tiled quantised matrix multiply: the road's front (switches, gates, work
// size and entries) over the tile records and kernels of tiled-kernels.h.
#pragma once

#include "dade-cpu/dade-cpu-impl.h"
#include "dade-cpu/tiled/tiled-kernels.h"

#include <stdint.h>

// ---- The road's front (switches, gates, work size, entries) -----------------

struct mmid_row_mapping;

// "DADE_CPU_TILED_MM" (on unless it reads as 0) and
// "DADE_CPU_TILED_MM_FORCE" (1 admits products of 7 or fewer rows), each
// read once per process.
bool dade_tiled_matmul_enabled(void);
bool dade_tiled_matmul_forced(void);

// Work-buffer bytes the road needs for node on n_threads threads (0 when it
// would decline the weight).
size_t dade_tiled_wdata_size(int n_threads, const struct dade_tensor * node);

// The plain product, or false with nothing touched.
bool dade_compute_forward_mul_mat_tiled(const struct dade_compute_params * params, struct dade_tensor * dst);
// One expert's n routed rows of an expert product, or false with nothing
// touched. area: the 64-byte aligned tiled area behind the caller's tables.
bool dade_compute_forward_mul_mat_id_tiled(const struct dade_compute_params * params, struct dade_tensor * dst,
                                           int expert, int64_t n, const struct mmid_row_mapping * rows, void * area);
// The frame: a plain product (row_map null) or one expert's share; false
// only for a weight type the road does not take.
bool dade_tiled_matmul_type_dispatch(const struct dade_compute_params * params, struct dade_tensor * dst,
                                     const struct mmid_row_mapping * row_map, int64_t expert, int64_t n_routed,
                                     void * area);

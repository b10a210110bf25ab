// Operator kernels of the CPU executor, second group: ranges, embeddings and
// sorting; reductions; repetition and concatenation; window set, fill,
// triangle, diagonal and sleep; custom operators; hyper-connections;
// sparse-attention selection; the Walsh-Hadamard row transform; windows and
// relative positions; the outer product.
//
// Every kernel takes the call record and the node, as all kernels of
// ops.h do, and is entered by every thread of the pool for the same node.
#pragma once

#include "ops.h"
#include "ops-misc-rows.h"

// y[k] = fma(x[k], s, y[k]) for k < n, in the vector form where the
// processor has one (the same bits either way).
void dade_ops_axpy_f32(int64_t n, float * y, const float * x, float s);

// Ranges, timestep embeddings and sorting.
void dade_compute_forward_arange(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_timestep_embedding(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_argsort(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_top_k(const struct dade_compute_params * params, struct dade_tensor * dst);

// Reductions. SUM, SUM_ROWS, MEAN and ARGMAX run on thread 0; COUNT_EQUAL
// joins the threads' counts through the work buffer and one barrier.
void dade_compute_forward_sum(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_sum_rows(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_cumsum(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_mean(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_argmax(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_count_equal(const struct dade_compute_params * params, struct dade_tensor * dst);

// Repetition and concatenation.
void dade_compute_forward_repeat(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_repeat_back(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_concat(const struct dade_compute_params * params, struct dade_tensor * dst);

// Window set (with a barrier when not in place), fill, triangle, diagonal
// and sleep (thread 0 spins on the clock while the others wait at the
// executor's barrier).
void dade_compute_forward_set(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_fill(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_tri(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_diag(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_sleep(const struct dade_compute_params * params, struct dade_tensor * dst);

// Custom operators: the node's own function, called once on every thread.
void dade_compute_forward_map_custom1(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_map_custom2(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_map_custom3(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_custom(const struct dade_compute_params * params, struct dade_tensor * dst);

// Hyper-connections: the per-token mixing matrix (Sinkhorn iterations), the
// collapse of the streams into one layer input and their widening back.
void dade_compute_forward_dsv4_hc_comb(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_dsv4_hc_pre(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_dsv4_hc_post(const struct dade_compute_params * params, struct dade_tensor * dst);

// Sparse-attention selection: index scores and the mask of a selection.
void dade_compute_forward_lightning_indexer(const struct dade_compute_params * params, struct dade_tensor * dst);
#if defined(DADE_CHECKED_OBJECT) || DADE_HAS_OP_TOP_K_MASK // (declarations: no code of theirs)
void dade_compute_forward_top_k_mask(const struct dade_compute_params * params, struct dade_tensor * dst);
#endif

// Walsh-Hadamard transform of src1's rows, normalised by 1/sqrt(n): the
// product of a MUL_MAT node hinted as a Hadamard rotation. src0 is not read.
void dade_compute_forward_fwht(const struct dade_compute_params * params, struct dade_tensor * dst);

// Windows of a grid, the grid back from its windows, relative-position
// tables and their addition to attention scores.
void dade_compute_forward_win_part(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_win_unpart(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_get_rel_pos(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_add_rel_pos(const struct dade_compute_params * params, struct dade_tensor * dst);

// Outer product: dst = transpose(src1) * src0 per slice, accumulated from a
// cleared destination in ascending source-row order.
void dade_compute_forward_out_prod(const struct dade_compute_params * params, struct dade_tensor * dst);

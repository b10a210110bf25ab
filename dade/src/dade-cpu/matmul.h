// Matrix-product drivers: MUL_MAT and the expert-routed MUL_MAT_ID.
#pragma once

#include "dade-cpu-impl.h"

// One row of an expert's group in the MUL_MAT_ID work buffer.
struct mmid_row_mapping {
    int32_t i1; // expert choice slot within the token's id row (also the output row)
    int32_t i2; // token
};

void dade_compute_forward_mul_mat(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_mul_mat_id(const struct dade_compute_params * params, struct dade_tensor * dst);

// Bytes of src1 converted to the dot product's operand type; 0 when src1
// already has that type.
size_t dade_mul_mat_src1_conversion_size(const struct dade_tensor * node);

// Work buffer bytes of the general product route at n_tasks tasks: a small
// converted src1 is made by every task for itself, so that no task waits
// for the others' share.
size_t dade_mul_mat_work_size(const struct dade_tensor * node, int n_tasks);

// Work buffer bytes of a one-token MUL_MAT_ID node's own activation
// copies at n_tasks tasks (0 for other nodes).
size_t dade_mul_mat_id_one_token_work_size(const struct dade_tensor * node, int n_tasks);

// Whether the product goes by the lane products as a batch of short f32
// rows against one src1 row per plane (same bits as one dot product each).
bool dade_mul_mat_one_row_short_rows_take(const struct dade_tensor * node);

// Whether the product is of f32 rows shorter than one block of the dot
// products by a few f32 src1 rows a plane (2 to 15): too few for the lane
// products, so each result is computed on its own and costs its loads,
// reduction and store where its terms are a few multiply-adds.
bool dade_mul_mat_short_rows_by_results(const struct dade_tensor * node);

// Whether the product and the SOFT_MAX after it (which reads nothing but its
// scores: no mask, no sinks) are computed as one node by
// dade_compute_forward_mul_mat_soft_max: where the product goes by the lane
// products. The pair writes the soft-max's rows with the bits of the two
// nodes one after the other; the product's own result is not written.
bool dade_mul_mat_soft_max_takes(const struct dade_tensor * mm, const struct dade_tensor * sm);
void dade_compute_forward_mul_mat_soft_max(const struct dade_compute_params * params, struct dade_tensor * mm,
                                           struct dade_tensor * sm);

// Whether the product's own tasks may make the ADD that reads it, each on the
// results it has just written (dade_cpu_sum_after): where the product alone
// goes by the general route's chunks of one src1 row through a rows form
// (f16 or f32 weights against one f32 row, as a decoded token's products).
bool dade_mul_mat_sum_after_takes(const struct dade_tensor * mm);

// The weights the task of place `place` among nth (2 to DADE_CPU_SHARES)
// streams first of a product that dade_mul_mat_sum_after_takes holds for:
// the first round's run of that place, which such a task takes first where
// the executor preset its counter; false for other products.
bool dade_mul_mat_share_head(const struct dade_tensor * op, int nth, int place, const char ** from, size_t * bytes);

// Whether src0's type has a dot product in this build.
bool dade_mul_mat_has_kernel(const struct dade_tensor * node);

// With true, MUL_MAT offers no product to the blocked products, so that
// tests reach the routes behind them (the dot-product tiles) with shapes
// the blocked products would take. Set only while no graph runs.
void dade_mul_mat_hold_off_blocked(bool on);

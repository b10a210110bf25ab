// The audio program's CPU kernels and how they join the shared executor.
//
// The executor reaches them through its kernel table: kernels.cpp calls
// dade_cpu_extension_fill at the end of building the table, which fills the
// added operators' kernels and filters, the planner's own rules
// (dade_pemrik_n_tasks and dade_pemrik_work_size answer first for the nodes
// whose rule differs in this build) and the copy kernel's step after a
// same-type copy (the in-band scale).
#pragma once

#include "dade-cpu/kernels.h"

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

// i8_s fused linear and normalisation operators (ops-int8.cpp).
void dade_compute_forward_mul_mat_add(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_mul_mat_add_relu(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_add_scaled(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_rms_norm_scaled(const struct dade_compute_params * params, struct dade_tensor * dst);
// MUL_MAT with i2_s weights and f32 activations.
void dade_compute_forward_mul_mat_i2_s(const struct dade_compute_params * params, struct dade_tensor * dst);

// Turns the f32 results of a kernel (src, one row stride for source and
// destination) into the i8_s destination with one scale for all of it.
// Entered by every thread of the node; scratch holds one float per thread.
void dade_i8_s_requantize(const struct dade_compute_params * params, struct dade_tensor * dst, const float * src,
                          float * scratch, int64_t stride, int64_t n_rows, int64_t col0, int64_t col1, float amax,
                          bool clamp_at_zero);

// Audio operators (ops-audio.cpp).
void dade_compute_forward_mul_mat_acc(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_im2col_fast_1d(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_im2col_asym(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_snake_1d(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_round_bf16(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_diag_mask_inf(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_diag_mask_zero(const struct dade_compute_params * params, struct dade_tensor * dst);
// The shared add-one-value kernel.
void dade_compute_forward_add1(const struct dade_compute_params * params, struct dade_tensor * dst);

// ---------------------------------------------------------------------------
// Joining the executor (pemrik-cpu-dispatch.cpp)
// ---------------------------------------------------------------------------

// Planned task count of the nodes whose rule is this build's; false for the
// others. Stops the program for the operators without a CPU kernel.
bool dade_pemrik_n_tasks(const struct dade_tensor * node, int n_threads, int * n_tasks);
// Work size of the nodes whose rule is this build's; false for the others.
bool dade_pemrik_work_size(const struct dade_tensor * node, int n_tasks, size_t * size);
// After a same-type copy into an in-band type: the destination takes the
// scale of the source's root tensor (thread 0).
void dade_pemrik_dup_in_band_scale(const struct dade_compute_params * params, struct dade_tensor * dst);

bool dade_pemrik_takes_mul_mat(const struct dade_tensor * node, bool use_ref);
bool dade_pemrik_takes_copy(const struct dade_tensor * node, bool use_ref);
bool dade_pemrik_mul_mat_route(const struct dade_compute_params * params, struct dade_tensor * dst);

constexpr void dade_cpu_extension_fill(dade_cpu_kernels & k) {
    k.plan_n_tasks                      = dade_pemrik_n_tasks;
    k.plan_work_size                    = dade_pemrik_work_size;
    k.dup_same_type                     = dade_pemrik_dup_in_band_scale;
    k.forward[DADE_OP_ADD1]             = dade_compute_forward_add1;
    k.forward[DADE_OP_MUL_MAT_PACK4]    = k.forward[DADE_OP_MUL_MAT];
    k.takes[DADE_OP_MUL_MAT]            = dade_pemrik_takes_mul_mat;
    k.takes[DADE_OP_MUL_MAT_PACK4]      = dade_pemrik_takes_mul_mat;
    k.mul_mat_own_route                 = dade_pemrik_mul_mat_route;
    k.forward[DADE_OP_DIAG_MASK_INF]    = dade_compute_forward_diag_mask_inf;
    k.forward[DADE_OP_DIAG_MASK_ZERO]   = dade_compute_forward_diag_mask_zero;
    k.forward[DADE_OP_IM2COL_FAST_1D]   = dade_compute_forward_im2col_fast_1d;
    k.forward[DADE_OP_ADD_SCALED]       = dade_compute_forward_add_scaled;
    k.forward[DADE_OP_RMS_NORM_SCALED]  = dade_compute_forward_rms_norm_scaled;
    k.forward[DADE_OP_MUL_MAT_ADD]      = dade_compute_forward_mul_mat_add;
    k.forward[DADE_OP_MUL_MAT_ADD_RELU] = dade_compute_forward_mul_mat_add_relu;
    k.forward[DADE_OP_IM2COL_ASYM]      = dade_compute_forward_im2col_asym;
    k.forward[DADE_OP_MUL_MAT_ACC]      = dade_compute_forward_mul_mat_acc;
    k.forward[DADE_OP_SNAKE_1D]         = dade_compute_forward_snake_1d;
    k.takes[DADE_OP_DUP]                = dade_pemrik_takes_copy;
    k.takes[DADE_OP_CPY]                = dade_pemrik_takes_copy;
    k.takes[DADE_OP_CONT]               = dade_pemrik_takes_copy;
    // no CPU kernel in this build (the planner stops on it)
    k.forward[DADE_OP_COL2IM_1D]        = nullptr;
}

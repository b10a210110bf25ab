// Operator kernels of the sequence, vision and training paths: state-space
// and linear-attention recurrences, the gated delta rule and the triangular
// solve, image-to-column transforms, direct and transposed convolutions,
// pooling, resampling, padding and rolling, the cross-entropy loss, the
// optimiser steps and the attention backward pass.
//
// Every kernel follows the frame of ops.h: it is entered by all threads of
// the pool for the same node and refuses input it cannot compute soundly
// (through DADE_ASSERT or the "fatal error" abort) before it writes anything.
#pragma once

#include "ops.h"

// ---------------------------------------------------------------------------
// State-space kernels
// ---------------------------------------------------------------------------

// Short causal depthwise convolution over a window that holds the previous
// d_conv - 1 inputs of every channel.
void dade_compute_forward_ssm_conv(const struct dade_compute_params * params, struct dade_tensor * dst);
// Selective scan, with K state snapshots (op_params slot 0) and per-sequence
// state slots (src6).
void dade_compute_forward_ssm_scan(const struct dade_compute_params * params, struct dade_tensor * dst);
// Whether cpy, an f32 copy of states that scan writes, may be made by the
// scan's own tasks (dade_compute_forward_ssm_scan_store).
bool dade_ssm_scan_store_pairs(const struct dade_tensor * scan, const struct dade_tensor * cpy);
// Whether such a copy takes the whole state part of a scan without
// snapshots, which the scan may then write straight into its destination.
bool dade_ssm_scan_store_takes_all(const struct dade_tensor * scan, const struct dade_tensor * cpy);
// The scan, then each task's share of the copy: the states of its heads.
// direct: the copy takes all the states and nothing else reads them, so
// that the tasks may write them into the copy's destination alone.
void dade_compute_forward_ssm_scan_store(const struct dade_compute_params * params, struct dade_tensor * scan,
                                         struct dade_tensor * cpy, bool direct);

// ---------------------------------------------------------------------------
// Linear-attention recurrences
// ---------------------------------------------------------------------------

void dade_compute_forward_rwkv_wkv6(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_gla(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_rwkv_wkv7(const struct dade_compute_params * params, struct dade_tensor * dst);

// ---------------------------------------------------------------------------
// Gated delta rule and triangular solve
// ---------------------------------------------------------------------------

void dade_compute_forward_gated_delta_net(const struct dade_compute_params * params, struct dade_tensor * dst);
// With true, the gated delta rule takes at most its AVX2 form (for tests that
// hold the AVX-512 form against it); false restores the best form. The
// portable form is taken under dade_ops_force_portable(true).
void dade_gated_delta_net_limit_to_avx2(bool on);
// True while dade_gated_delta_net_limit_to_avx2(true) holds.
bool dade_gated_delta_net_limited_to_avx2(void);
void dade_compute_forward_solve_tri(const struct dade_compute_params * params, struct dade_tensor * dst);

// ---------------------------------------------------------------------------
// Image-to-column transforms
// ---------------------------------------------------------------------------

void dade_compute_forward_im2col(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_im2col_back_f32(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_im2col_3d(const struct dade_compute_params * params, struct dade_tensor * dst);
// Work bytes of an IM2COL_3D node at n_threads: each thread's input rows of
// one output row, staged with their padding.
size_t dade_ops_im2col_3d_work(const struct dade_tensor * dst, int n_threads);
void dade_compute_forward_col2im_1d(const struct dade_compute_params * params, struct dade_tensor * dst);

// ---------------------------------------------------------------------------
// Convolutions
// ---------------------------------------------------------------------------

// CONV_2D and CONV_3D cut the output into batches of patches sized by the
// work buffer and multiply them with the kernel through MUL_MAT.
void dade_compute_forward_conv_2d(const struct dade_compute_params * params, struct dade_tensor * dst);
// Work bytes of a CONV_2D node at n_threads: the patch batches' buffer, or
// more when the stride-1 road's widened kernel and staged rows need it.
size_t dade_ops_conv_2d_work(const struct dade_tensor * dst, int n_threads);
// With true, the stride-1 road of CONV_2D takes at most its AVX2 form;
// false restores the best form.
void dade_conv_2d_limit_to_avx2(bool on);
// True while dade_conv_2d_limit_to_avx2(true) holds.
bool dade_conv_2d_limited_to_avx2(void);
void dade_compute_forward_conv_3d(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_conv_2d_dw(const struct dade_compute_params * params, struct dade_tensor * dst);

void dade_compute_forward_conv_transpose_1d(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_conv_transpose_2d(const struct dade_compute_params * params, struct dade_tensor * dst);

// ---------------------------------------------------------------------------
// Pooling, resampling, padding and rolling
// ---------------------------------------------------------------------------

void dade_compute_forward_pool_1d(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_pool_2d(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_pool_2d_back(const struct dade_compute_params * params, struct dade_tensor * dst);

void dade_compute_forward_upscale(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_pad(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_pad_reflect_1d(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_roll(const struct dade_compute_params * params, struct dade_tensor * dst);

// ---------------------------------------------------------------------------
// Loss and optimiser steps
// ---------------------------------------------------------------------------

void dade_compute_forward_cross_entropy_loss(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_cross_entropy_loss_back(const struct dade_compute_params * params,
                                                  struct dade_tensor * dst);
void dade_compute_forward_opt_step_adamw(const struct dade_compute_params * params, struct dade_tensor * dst);
void dade_compute_forward_opt_step_sgd(const struct dade_compute_params * params, struct dade_tensor * dst);

// ---------------------------------------------------------------------------
// Attention backward
// ---------------------------------------------------------------------------

// Gradients of q, k and v in one destination (three packed sections).
void dade_compute_forward_flash_attn_back(const struct dade_compute_params * params, bool masked,
                                          struct dade_tensor * dst);
// The same with the call of every other kernel: reads `masked` from op_params
// slot 0, which must hold 0 or 1.
void dade_compute_forward_flash_attn_back_node(const struct dade_compute_params * params, struct dade_tensor * dst);
// Bytes of work buffer the kernel needs on n_threads threads: two rows of
// max(D, M rounded up to 4) + 16 floats per thread, for every head size.
size_t dade_flash_attn_back_work_size(const struct dade_tensor * node, int n_threads);

// ---------------------------------------------------------------------------
// Helpers shared by these kernels
// ---------------------------------------------------------------------------

// Largest of n floats, starting from minus infinity (NaNs are passed over).
static inline float dade_ops_max_f32(int64_t n, const float * x) {
    float m = -INFINITY;
    for (int64_t i = 0; i < n; ++i) {
        m = x[i] > m ? x[i] : m;
    }
    return m;
}


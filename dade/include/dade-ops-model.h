// Operator constructors of the model-level operators: rotary position
// embedding, convolutions and im2col, pooling and resampling, generators and
// sorting, fused attention, sequence-model recurrences, the sparse-attention
// indexer and hyper-connections, custom operators, losses and optimiser steps.
//
// Every constructor checks its sources by assertion, creates its result in the
// given context and records the operator, its parameter slots and its
// sources; none touches tensor data.
#pragma once

#include "dade.h"

// ---------------------------------------------------------------------------
// Rotary position embedding
// ---------------------------------------------------------------------------

// Values of the `mode` argument. Bit 3 marks the multi-section layouts, which
// read four positions per token and the section sizes.
#define DADE_ROPE_TYPE_NORMAL 0
#define DADE_ROPE_TYPE_NEOX   2
#define DADE_ROPE_TYPE_MROPE  8
#define DADE_ROPE_TYPE_VISION 24
#define DADE_ROPE_TYPE_IMROPE 40

// b: I32 positions, one per index of a's dimension 2 (four per index in the
// multi-section modes); c: optional F32 frequency divisors.
DADE_API struct dade_tensor * dade_rope(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                        int n_dims, int mode);
DADE_API struct dade_tensor * dade_rope_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                struct dade_tensor * b, int n_dims, int mode);
DADE_API struct dade_tensor * dade_rope_ext(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                            struct dade_tensor * c, int n_dims, int mode, int n_ctx_orig,
                                            float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                            float beta_fast, float beta_slow);
DADE_API struct dade_tensor * dade_rope_ext_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                    struct dade_tensor * b, struct dade_tensor * c, int n_dims,
                                                    int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                                    float ext_factor, float attn_factor, float beta_fast,
                                                    float beta_slow);
DADE_API struct dade_tensor * dade_rope_multi(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * b, struct dade_tensor * c, int n_dims,
                                              const int sections[4], int mode, int n_ctx_orig, float freq_base,
                                              float freq_scale, float ext_factor, float attn_factor,
                                              float beta_fast, float beta_slow);
DADE_API struct dade_tensor * dade_rope_multi_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                      struct dade_tensor * b, struct dade_tensor * c, int n_dims,
                                                      const int sections[4], int mode, int n_ctx_orig,
                                                      float freq_base, float freq_scale, float ext_factor,
                                                      float attn_factor, float beta_fast, float beta_slow);
// The backward forms carry the forward node's parameters; kernels rotate by
// the negated angle.
DADE_API struct dade_tensor * dade_rope_ext_back(struct dade_context * ctx, struct dade_tensor * a,
                                                 struct dade_tensor * b, struct dade_tensor * c, int n_dims, int mode,
                                                 int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                                 float attn_factor, float beta_fast, float beta_slow);
DADE_API struct dade_tensor * dade_rope_multi_back(struct dade_context * ctx, struct dade_tensor * a,
                                                   struct dade_tensor * b, struct dade_tensor * c, int n_dims,
                                                   const int sections[4], int mode, int n_ctx_orig, float freq_base,
                                                   float freq_scale, float ext_factor, float attn_factor,
                                                   float beta_fast, float beta_slow);

// Per-node settings of ROPE and ROPE_BACK nodes.
// First rotated element of each row (0 as built); returns a.
DADE_API struct dade_tensor * dade_rope_set_offset(struct dade_tensor * a, int n_offs);
// Whether the YaRN correction range is rounded outward to whole dimensions
// (true as built); returns a.
DADE_API struct dade_tensor * dade_rope_set_truncate(struct dade_tensor * a, bool truncate);
DADE_API bool                 dade_rope_get_truncate(const struct dade_tensor * a);

// First and last dimension of the YaRN ramp, in dims[0] and dims[1].
DADE_API void dade_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, bool truncate, float freq_base,
                                       float beta_fast, float beta_slow, float dims[2]);

// ---------------------------------------------------------------------------
// Convolutions and im2col
// ---------------------------------------------------------------------------
//
// a is the kernel, b the input. 1-D: kernel [K, IC, OC], input [IL, IC, N].
// 2-D: kernel [KW, KH, IC, OC], input [IW, IH, IC, N]. 3-D: kernel
// [KW, KH, KD, IC*OC], input [IW, IH, ID, IC*N].

DADE_API struct dade_tensor * dade_im2col(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D,
                                          enum dade_type dst_type);
DADE_API struct dade_tensor * dade_im2col_back(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b, const int64_t * ne, int s0, int s1, int p0,
                                               int p1, int d0, int d1, bool is_2D);
DADE_API struct dade_tensor * dade_im2col_3d(struct dade_context * ctx, struct dade_tensor * a,
                                             struct dade_tensor * b, int64_t IC, int s0, int s1, int s2, int p0,
                                             int p1, int p2, int d0, int d1, int d2, enum dade_type dst_type);
// Folds the columns [K*OC, T_in] of a transposed convolution back into [T_out, OC].
DADE_API struct dade_tensor * dade_col2im_1d(struct dade_context * ctx, struct dade_tensor * a, int s0, int oc,
                                             int p0);

DADE_API struct dade_tensor * dade_conv_1d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                           int s0, int p0, int d0);
// half padding: p0 = a->ne[0] / 2
DADE_API struct dade_tensor * dade_conv_1d_ph(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * b, int s0, int d0);
DADE_API struct dade_tensor * dade_conv_1d_dw(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * b, int s0, int p0, int d0);
DADE_API struct dade_tensor * dade_conv_1d_dw_ph(struct dade_context * ctx, struct dade_tensor * a,
                                                 struct dade_tensor * b, int s0, int d0);
DADE_API struct dade_tensor * dade_conv_transpose_1d(struct dade_context * ctx, struct dade_tensor * a,
                                                     struct dade_tensor * b, int s0, int p0, int d0);

DADE_API struct dade_tensor * dade_conv_2d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                           int s0, int s1, int p0, int p1, int d0, int d1);
// stride = kernel size, no padding, dilation 1
DADE_API struct dade_tensor * dade_conv_2d_sk_p0(struct dade_context * ctx, struct dade_tensor * a,
                                                 struct dade_tensor * b);
// stride 1, half padding, dilation 1
DADE_API struct dade_tensor * dade_conv_2d_s1_ph(struct dade_context * ctx, struct dade_tensor * a,
                                                 struct dade_tensor * b);
DADE_API struct dade_tensor * dade_conv_2d_dw(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * b, int s0, int s1, int p0, int p1, int d0, int d1);
DADE_API struct dade_tensor * dade_conv_2d_dw_direct(struct dade_context * ctx, struct dade_tensor * a,
                                                     struct dade_tensor * b, int s0, int s1, int p0, int p1,
                                                     int d0, int d1);
DADE_API struct dade_tensor * dade_conv_2d_direct(struct dade_context * ctx, struct dade_tensor * a,
                                                  struct dade_tensor * b, int s0, int s1, int p0, int p1, int d0,
                                                  int d1);
DADE_API struct dade_tensor * dade_conv_3d(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                           int64_t IC, int s0, int s1, int s2, int p0, int p1, int p2, int d0,
                                           int d1, int d2);
DADE_API struct dade_tensor * dade_conv_3d_direct(struct dade_context * ctx, struct dade_tensor * a,
                                                  struct dade_tensor * b, int s0, int s1, int s2, int p0, int p1,
                                                  int p2, int d0, int d1, int d2, int c, int n, int oc);
DADE_API struct dade_tensor * dade_conv_transpose_2d_p0(struct dade_context * ctx, struct dade_tensor * a,
                                                        struct dade_tensor * b, int stride);

// ---------------------------------------------------------------------------
// Pooling, resampling, padding and windowing
// ---------------------------------------------------------------------------

enum dade_op_pool {
    DADE_OP_POOL_MAX = 0,
    DADE_OP_POOL_AVG = 1,
    DADE_OP_POOL_COUNT,
};

// Low byte of a resampling mode: the sampling; higher bits: flags.
enum dade_scale_mode {
    DADE_SCALE_MODE_NEAREST  = 0,
    DADE_SCALE_MODE_BILINEAR = 1,
    DADE_SCALE_MODE_BICUBIC  = 2,
    DADE_SCALE_MODE_COUNT,
};

enum dade_scale_flag {
    DADE_SCALE_FLAG_ALIGN_CORNERS = (1 << 8),
    DADE_SCALE_FLAG_ANTIALIAS     = (1 << 9), // bilinear downsampling only
};

DADE_API struct dade_tensor * dade_pool_1d(struct dade_context * ctx, struct dade_tensor * a, enum dade_op_pool op,
                                           int k0, int s0, int p0);
DADE_API struct dade_tensor * dade_pool_2d(struct dade_context * ctx, struct dade_tensor * a, enum dade_op_pool op,
                                           int k0, int k1, int s0, int s1, float p0, float p1);
// a: gradient of the pooled output; af: the pooling input
DADE_API struct dade_tensor * dade_pool_2d_back(struct dade_context * ctx, struct dade_tensor * a,
                                                struct dade_tensor * af, enum dade_op_pool op, int k0, int k1,
                                                int s0, int s1, float p0, float p1);

DADE_API struct dade_tensor * dade_upscale(struct dade_context * ctx, struct dade_tensor * a, int scale_factor,
                                           int32_t mode);
DADE_API struct dade_tensor * dade_interpolate(struct dade_context * ctx, struct dade_tensor * a, int64_t ne0,
                                               int64_t ne1, int64_t ne2, int64_t ne3, int32_t mode);

// right padding of each dimension
DADE_API struct dade_tensor * dade_pad(struct dade_context * ctx, struct dade_tensor * a, int p0, int p1, int p2,
                                       int p3);
DADE_API struct dade_tensor * dade_pad_circular(struct dade_context * ctx, struct dade_tensor * a, int p0, int p1,
                                                int p2, int p3);
// left and right padding of each dimension
DADE_API struct dade_tensor * dade_pad_ext(struct dade_context * ctx, struct dade_tensor * a, int lp0, int rp0,
                                           int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
DADE_API struct dade_tensor * dade_pad_ext_circular(struct dade_context * ctx, struct dade_tensor * a, int lp0,
                                                    int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
DADE_API struct dade_tensor * dade_pad_reflect_1d(struct dade_context * ctx, struct dade_tensor * a, int p0, int p1);

DADE_API struct dade_tensor * dade_roll(struct dade_context * ctx, struct dade_tensor * a, int shift0, int shift1,
                                       int shift2, int shift3);

DADE_API struct dade_tensor * dade_win_part(struct dade_context * ctx, struct dade_tensor * a, int w);
DADE_API struct dade_tensor * dade_win_unpart(struct dade_context * ctx, struct dade_tensor * a, int w0, int h0,
                                              int w);
DADE_API struct dade_tensor * dade_get_rel_pos(struct dade_context * ctx, struct dade_tensor * a, int qh, int kh);
DADE_API struct dade_tensor * dade_add_rel_pos(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * pw, struct dade_tensor * ph);
DADE_API struct dade_tensor * dade_add_rel_pos_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                       struct dade_tensor * pw, struct dade_tensor * ph);

// ---------------------------------------------------------------------------
// Generators, sorting and masks
// ---------------------------------------------------------------------------

enum dade_sort_order {
    DADE_SORT_ORDER_ASC  = 0,
    DADE_SORT_ORDER_DESC = 1,
};

// Which elements of each matrix a TRI node keeps (the others become 0).
enum dade_tri_type {
    DADE_TRI_TYPE_UPPER_DIAG = 0, // column >= row
    DADE_TRI_TYPE_UPPER      = 1, // column >  row
    DADE_TRI_TYPE_LOWER_DIAG = 2, // column <= row
    DADE_TRI_TYPE_LOWER      = 3, // column <  row
};

DADE_API struct dade_tensor * dade_arange(struct dade_context * ctx, float start, float stop, float step);
DADE_API struct dade_tensor * dade_timestep_embedding(struct dade_context * ctx, struct dade_tensor * timesteps,
                                                      int dim, int max_period);
DADE_API struct dade_tensor * dade_tri(struct dade_context * ctx, struct dade_tensor * a, enum dade_tri_type type);
DADE_API struct dade_tensor * dade_fill(struct dade_context * ctx, struct dade_tensor * a, float c);
DADE_API struct dade_tensor * dade_fill_inplace(struct dade_context * ctx, struct dade_tensor * a, float c);
DADE_API struct dade_tensor * dade_argsort(struct dade_context * ctx, struct dade_tensor * a,
                                           enum dade_sort_order order);
// The first k columns of a descending argsort: indices of the k largest
// values of each row, largest first.
DADE_API struct dade_tensor * dade_argsort_top_k(struct dade_context * ctx, struct dade_tensor * a, int k);
// Indices of the k largest values of each row, in no particular order.
DADE_API struct dade_tensor * dade_top_k(struct dade_context * ctx, struct dade_tensor * a, int k);

// ---------------------------------------------------------------------------
// Attention
// ---------------------------------------------------------------------------

// q [D, n_rows, n_head, n_stream], k [D, n_kv, n_head_kv, n_stream_k],
// v [D_v, n_kv, n_head_kv, n_stream_k], mask F16 [n_mask, n_rows_m, m2, m3]
// or null. Result F32 [D_v, n_head, n_rows, n_stream].
DADE_API struct dade_tensor * dade_flash_attn_ext(struct dade_context * ctx, struct dade_tensor * q,
                                                  struct dade_tensor * k, struct dade_tensor * v,
                                                  struct dade_tensor * mask, float scale, float max_bias,
                                                  float logit_softcap);
// kv_rows: I32 [n_mask, n_stream]: per stream, the rows of the shared k/v
// cache its queries attend, in mask-column order.
DADE_API struct dade_tensor * dade_flash_attn_ext_rows(struct dade_context * ctx, struct dade_tensor * q,
                                                       struct dade_tensor * k, struct dade_tensor * v,
                                                       struct dade_tensor * mask, struct dade_tensor * kv_rows,
                                                       float scale, float max_bias, float logit_softcap);
DADE_API enum dade_prec dade_flash_attn_ext_get_prec(const struct dade_tensor * a);
// Bound on the finite entries of any mask row; 0 gives none.
DADE_API void dade_flash_attn_ext_set_n_kv_max(struct dade_tensor * a, int32_t n_kv_max);
// One F32 logit per query head joins each head's soft-max; null detaches.
DADE_API void dade_flash_attn_ext_add_sinks(struct dade_tensor * a, struct dade_tensor * sinks);
// Not supported: ends the process.
DADE_API struct dade_tensor * dade_flash_attn_back(struct dade_context * ctx, struct dade_tensor * q,
                                                   struct dade_tensor * k, struct dade_tensor * v,
                                                   struct dade_tensor * d, bool masked);

// ---------------------------------------------------------------------------
// Sequence-model operators
// ---------------------------------------------------------------------------
//
// The recurrent operators return one F32 tensor holding the per-token outputs
// followed by the new state (K state snapshots for the scan and the gated
// delta net).

DADE_API struct dade_tensor * dade_ssm_conv(struct dade_context * ctx, struct dade_tensor * sx,
                                            struct dade_tensor * c);
DADE_API struct dade_tensor * dade_ssm_scan(struct dade_context * ctx, struct dade_tensor * s,
                                            struct dade_tensor * x, struct dade_tensor * dt,
                                            struct dade_tensor * A, struct dade_tensor * B,
                                            struct dade_tensor * C, struct dade_tensor * ids, int64_t K);
DADE_API struct dade_tensor * dade_rwkv_wkv6(struct dade_context * ctx, struct dade_tensor * k,
                                             struct dade_tensor * v, struct dade_tensor * r,
                                             struct dade_tensor * tf, struct dade_tensor * td,
                                             struct dade_tensor * state);
DADE_API struct dade_tensor * dade_gated_linear_attn(struct dade_context * ctx, struct dade_tensor * k,
                                                     struct dade_tensor * v, struct dade_tensor * q,
                                                     struct dade_tensor * g, struct dade_tensor * state,
                                                     float scale);
DADE_API struct dade_tensor * dade_rwkv_wkv7(struct dade_context * ctx, struct dade_tensor * r,
                                             struct dade_tensor * w, struct dade_tensor * k,
                                             struct dade_tensor * v, struct dade_tensor * a,
                                             struct dade_tensor * b, struct dade_tensor * state);
DADE_API struct dade_tensor * dade_gated_delta_net(struct dade_context * ctx, struct dade_tensor * q,
                                                   struct dade_tensor * k, struct dade_tensor * v,
                                                   struct dade_tensor * g, struct dade_tensor * beta,
                                                   struct dade_tensor * state, int64_t K);
// Solves A X = B with A = a lower triangular (left side, explicit diagonal).
DADE_API struct dade_tensor * dade_solve_tri(struct dade_context * ctx, struct dade_tensor * a,
                                             struct dade_tensor * b, bool lower, bool left, bool uni);

// ---------------------------------------------------------------------------
// Sparse-attention indexer and hyper-connections
// ---------------------------------------------------------------------------

DADE_API struct dade_tensor * dade_lightning_indexer(struct dade_context * ctx, struct dade_tensor * q,
                                                     struct dade_tensor * k, struct dade_tensor * weights,
                                                     struct dade_tensor * mask);
#if defined(DADE_CHECKED_OBJECT) || DADE_HAS_OP_TOP_K_MASK // (declarations: no code of theirs)
// score, blocks and extra may be null.
DADE_API struct dade_tensor * dade_top_k_mask(struct dade_context * ctx, struct dade_tensor * mask,
                                              struct dade_tensor * top_k, struct dade_tensor * score,
                                              struct dade_tensor * blocks, struct dade_tensor * extra);
// Block scores of a block-sparse attention's selection: q F32 [D, H, T]
// (packed rows), k F16 or F32 [D, N] (key rows), slots I32 [P] (the key row
// of each position; outside [0, N): none), mask F32 [P, T] (added; -inf
// hides a position from a token). Result F32 [P / block, H, T]: for each
// block of `block` positions, token and head, the largest q . k + mask
// over the block's positions that the token sees, -inf where it sees none.
// Positions a token does not see cost no product.
DADE_API struct dade_tensor * dade_block_scores(struct dade_context * ctx, struct dade_tensor * q,
                                                struct dade_tensor * k, struct dade_tensor * slots,
                                                struct dade_tensor * mask, int block);
#endif
DADE_API struct dade_tensor * dade_dsv4_hc_comb(struct dade_context * ctx, struct dade_tensor * mixes,
                                                struct dade_tensor * scale, struct dade_tensor * base, int n_iter,
                                                float eps);
DADE_API struct dade_tensor * dade_dsv4_hc_pre(struct dade_context * ctx, struct dade_tensor * x,
                                               struct dade_tensor * weights);
DADE_API struct dade_tensor * dade_dsv4_hc_pre_gated(struct dade_context * ctx, struct dade_tensor * x,
                                                     struct dade_tensor * weights, float scale);
// comb may be null.
DADE_API struct dade_tensor * dade_dsv4_hc_post(struct dade_context * ctx, struct dade_tensor * x,
                                                struct dade_tensor * residual, struct dade_tensor * post,
                                                struct dade_tensor * comb);

// ---------------------------------------------------------------------------
// Custom operators, sleep, losses and optimiser steps
// ---------------------------------------------------------------------------

// Called on each of up to n_tasks compute threads with the thread's index ith
// of nth; the function divides the work itself.
typedef void (*dade_custom1_op_t)(struct dade_tensor * dst, const struct dade_tensor * a, int ith, int nth,
                                  void * userdata);
typedef void (*dade_custom2_op_t)(struct dade_tensor * dst, const struct dade_tensor * a,
                                  const struct dade_tensor * b, int ith, int nth, void * userdata);
typedef void (*dade_custom3_op_t)(struct dade_tensor * dst, const struct dade_tensor * a,
                                  const struct dade_tensor * b, const struct dade_tensor * c, int ith, int nth,
                                  void * userdata);
// reads its inputs from dst->src
typedef void (*dade_custom_op_t)(struct dade_tensor * dst, int ith, int nth, void * userdata);

// n_tasks: a positive thread count, or DADE_N_TASKS_MAX for all threads.
DADE_API struct dade_tensor * dade_map_custom1(struct dade_context * ctx, struct dade_tensor * a,
                                               dade_custom1_op_t fun, int n_tasks, void * userdata);
DADE_API struct dade_tensor * dade_map_custom1_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                       dade_custom1_op_t fun, int n_tasks, void * userdata);
DADE_API struct dade_tensor * dade_map_custom2(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b, dade_custom2_op_t fun, int n_tasks,
                                               void * userdata);
DADE_API struct dade_tensor * dade_map_custom2_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                       struct dade_tensor * b, dade_custom2_op_t fun, int n_tasks,
                                                       void * userdata);
DADE_API struct dade_tensor * dade_map_custom3(struct dade_context * ctx, struct dade_tensor * a,
                                               struct dade_tensor * b, struct dade_tensor * c,
                                               dade_custom3_op_t fun, int n_tasks, void * userdata);
DADE_API struct dade_tensor * dade_map_custom3_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                       struct dade_tensor * b, struct dade_tensor * c,
                                                       dade_custom3_op_t fun, int n_tasks, void * userdata);
DADE_API struct dade_tensor * dade_custom_4d(struct dade_context * ctx, enum dade_type type, int64_t ne0,
                                             int64_t ne1, int64_t ne2, int64_t ne3, struct dade_tensor ** args,
                                             int n_args, dade_custom_op_t fun, int n_tasks, void * userdata);
DADE_API struct dade_tensor * dade_custom_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                                  struct dade_tensor ** args, int n_args, dade_custom_op_t fun,
                                                  int n_tasks, void * userdata);

// Passes a through and makes the computation wait us microseconds.
DADE_API struct dade_tensor * dade_sleep(struct dade_context * ctx, struct dade_tensor * a, int us);

// a: logits, b: targets
DADE_API struct dade_tensor * dade_cross_entropy_loss(struct dade_context * ctx, struct dade_tensor * a,
                                                      struct dade_tensor * b);
// a: gradient of the loss (one element), b: logits, c: targets
DADE_API struct dade_tensor * dade_cross_entropy_loss_back(struct dade_context * ctx, struct dade_tensor * a,
                                                           struct dade_tensor * b, struct dade_tensor * c);

// In-place steps on a trainable tensor a. adamw_params: F32 alpha, beta1,
// beta2, eps, wd, beta1h, beta2h; sgd params: F32 alpha, wd.
DADE_API struct dade_tensor * dade_opt_step_adamw(struct dade_context * ctx, struct dade_tensor * a,
                                                  struct dade_tensor * grad, struct dade_tensor * m,
                                                  struct dade_tensor * v, struct dade_tensor * adamw_params);
DADE_API struct dade_tensor * dade_opt_step_sgd(struct dade_context * ctx, struct dade_tensor * a,
                                                struct dade_tensor * grad, struct dade_tensor * params);

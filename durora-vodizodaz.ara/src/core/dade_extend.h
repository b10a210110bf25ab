// Graph helper constructors of the image worker's model code.
//
// They wrap the tensor library's operator constructors with the conventions
// the blocks need: PyTorch-style permutes, slices with negative indices,
// chunks as views, gated activations, linear layers and 1-D, 2-D and 3-D
// convolutions with a numeric-range guard (the input scaled by `scale`
// before the product and the result by 1 / scale after it, whenever scale is
// not exactly 1) and a choice between the patch-matrix and the direct
// kernel, padding with circular modes and a fallback for backends without
// the padding operator, attention with a flash path and memory-bounded
// chunking, normalisations and constants. Extents are in the library's
// order: a PyTorch tensor [N, C, H, W] is [W, H, C, N] here. Nothing is
// computed until a runner executes the graph.
#pragma once

#include "dade.h"
#include "dade-backend.h"

#include <cstdint>
#include <vector>

// The runner's one-element inputs, found by name in the graph's context:
// F32 1 and I32 0. The constant and cast helpers require them.
inline constexpr const char kBuildInOne[]     = "dade_runner_build_in_tensor:one";
inline constexpr const char kBuildInZeroInt[] = "dade_runner_build_in_tensor:zero_int";

// x itself when it is contiguous with elements of its type's size apart, else a
// contiguous copy.
dade_tensor * dade_ext_cont(dade_context * ctx, dade_tensor * x);
// Result axis i is x's axis ai (PyTorch's permute, in the library's axis
// order); the axes must be a permutation of 0-3.
dade_tensor * dade_ext_torch_permute(dade_context * ctx, dade_tensor * x, int a0, int a1, int a2, int a3);
// [start, end) along dim; negative bounds count from the end. An extent of
// 1 returns x unchanged.
dade_tensor * dade_ext_slice(dade_context * ctx, dade_tensor * x, int dim, int64_t start, int64_t end,
                             bool contiguous);
std::vector<dade_tensor *> dade_ext_chunk(dade_context * ctx, dade_tensor * x, int num, int64_t dim,
                                          bool contiguous);
// Joins the list pairwise, round by round; the list ends as the one result.
dade_tensor * dade_ext_vec_concat(dade_context * ctx, std::vector<dade_tensor *> & list, int dim);
// [3C, L, N] → {q, k, v}, each [C, L, N]; [W, H, 3C, N] → each [W, H, C, N].
std::vector<dade_tensor *> split_qkv(dade_context * ctx, dade_tensor * qkv);
std::vector<dade_tensor *> split_image_qkv(dade_context * ctx, dade_tensor * qkv);

// One half along dim 0 times SiLU of the other (the first half is the value
// unless gate_first).
dade_tensor * dade_ext_silu_act(dade_context * ctx, dade_tensor * x, bool gate_first);
dade_tensor * dade_ext_scale(dade_context * ctx, dade_tensor * x, float factor, bool inplace);
dade_tensor * dade_ext_gelu(dade_context * ctx, dade_tensor * x, bool inplace);
dade_tensor * dade_ext_gelu_quick(dade_context * ctx, dade_tensor * x, bool inplace);

dade_tensor * dade_ext_group_norm_32(dade_context * ctx, dade_tensor * x);
dade_tensor * dade_ext_layer_norm(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, float eps);
dade_tensor * dade_ext_group_norm(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, int groups,
                                  float eps);

dade_tensor * dade_ext_linear(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b,
                              bool f32_accumulation, float scale);
// Not available in this build: always throws std::runtime_error.
[[noreturn]] dade_tensor * dade_ext_linear_i8_tensorwise(dade_context * ctx, dade_tensor * x, dade_tensor * w,
                                                         dade_tensor * scales, dade_tensor * b, int32_t mode,
                                                         float scale);

// backend may be null; one that declines the padding node gets the same
// values through a pad at the end and a roll.
dade_tensor * dade_ext_pad_ext(dade_context * ctx, dade_backend_t backend, dade_tensor * x, int lp0, int rp0,
                               int lp1, int rp1, int lp2, int rp2, int lp3, int rp3, bool circular_x,
                               bool circular_y);
dade_tensor * dade_ext_pad(dade_context * ctx, dade_tensor * x, int p0, int p1, int p2, int p3, bool circular_x,
                           bool circular_y);

// x [L, C_in, N], w [K, C_in / groups, C_out].
dade_tensor * dade_ext_conv_1d(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, int s0, int p0,
                               int d0, int64_t groups, bool f32_im2col);
// x [W, H, C_in, N], w [KW, KH, C_in, C_out] (or [C_in, C_out] for 1×1).
dade_tensor * dade_ext_conv_2d(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, int s0, int s1,
                               int p0, int p1, int d0, int d1, bool direct, bool circular_x, bool circular_y,
                               float scale);
// The same convolution with an F32 patch matrix and an F32 kernel (a
// half-precision w is widened), for decoders whose products must not be
// rounded to half precision; no direct or circular form.
dade_tensor * dade_ext_conv_2d_f32(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, int s0,
                                   int s1, int p0, int p1, int d0, int d1);
// x [W, H, T, N·IC], w [KW, KH, KT, OC·IC]. On a backend without the 3-D
// patch-matrix node and with a real maximum buffer size, the output frames
// are computed in chunks whose patch matrices fit that maximum.
dade_tensor * dade_ext_conv_3d(dade_context * ctx, dade_backend_t backend, dade_tensor * x, dade_tensor * w,
                               dade_tensor * b, int64_t IC, int s0, int s1, int s2, int p0, int p1, int p2, int d0,
                               int d1, int d2, bool weight_type_im2col, bool direct, float scale);
dade_tensor * dade_ext_conv_3d_nx1x1(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, int s2,
                                     int p2, int d2);

dade_tensor * dade_ext_full(dade_context * ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
dade_tensor * dade_ext_zeros(dade_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
dade_tensor * dade_ext_ones(dade_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
dade_tensor * dade_ext_zeros_like(dade_context * ctx, dade_tensor * x);
dade_tensor * dade_ext_ones_like(dade_context * ctx, dade_tensor * x);
dade_tensor * dade_ext_cast_f32(dade_context * ctx, dade_backend_t backend, dade_tensor * x);

// q [n_head·D, L_q, N], k and v [n_kv·D, L_k, N] (with skip_reshape: q
// [D, L_q, n_head·N], k [D, L_k, n_kv·N], v [D, n_kv, L_k, N]); result
// [n_head·D, L_q, N]. The flash path is taken when asked for, the mask fits
// it and the backend (null: any) runs the node; *used_flash tells which ran.
// The regular path computes its scores in blocks of query rows whose F32
// score matrix stays within chunk_limit bytes (0: no limit).
dade_tensor * dade_ext_attention_ext(dade_context * ctx, dade_backend_t backend, dade_tensor * q, dade_tensor * k,
                                     dade_tensor * v, int64_t n_head, dade_tensor * mask, bool skip_reshape,
                                     bool flash, float kv_scale, bool sage, bool * used_flash, uint64_t chunk_limit);

dade_tensor * dade_ext_timestep_embedding(dade_context * ctx, dade_tensor * timesteps, int dim, int max_period,
                                          float time_factor);
// The n-mode product of a with the matrix b along axis mode.
dade_tensor * dade_ext_mul_n_mode(dade_context * ctx, dade_tensor * a, dade_tensor * b, int mode);
dade_tensor * dade_ext_kronecker(dade_context * ctx, dade_tensor * a, dade_tensor * b);

// The element-wise chains of the RWKV-7 time mix and channel mix, and the
// RWKV layer norms with their scale and shift, as single graph nodes. A
// decoded token's chains are a few thousand values each, so the time of a
// step went to starting and joining the threads once per operator (about
// seventy per layer), not to the arithmetic; one node per chain does the
// same arithmetic in one pass. Every node takes f32 rows of n_embd values
// (the LoRA activations: of any width), one per token ([n_embd, n_tokens],
// rows contiguous) and f32 vectors of n_embd values; each does its chain's
// operations in the chain's order, and the norms and sums add their terms
// in the order the CPU backend's operators do. The exponentials, tangents
// and sigmoids are the CPU executor's vector forms (dade_cpu_exp_f32 and
// kin, within about one unit in the last place; the backend's EXP, TANH and
// SIGMOID operators keep the C library's expf and tanhf): each result is
// its chain's with those functions to the bit, and within a few units of
// the backend operators' chain.
#pragma once

#include "dade.h"

// A layer norm of each row with its scale w and shift b: (x - mean) /
// sqrt(variance + eps) w + b.
dade_tensor * rwkv_layer_norm(dade_context * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b, float eps);

// The residual sum and its layer norm in one pass: plane 0 of the result
// [n_embd, n_tokens, 2] is x + res, plane 1 that sum normed as
// rwkv_layer_norm norms it.
dade_tensor * rwkv_add_layer_norm(dade_context * ctx, dade_tensor * x, dade_tensor * res, dade_tensor * w,
                                  dade_tensor * b, float eps);

// rwkv_add_layer_norm followed by the interpolations of its normed rows
// with x_prev (which must not depend on them): planes 0 and 1 of the
// result [n_embd, n_tokens, 2 + P] as rwkv_add_layer_norm's, plane 2 + p
// the normed rows' rwkv7_lerp_planes plane p.
dade_tensor * rwkv_add_norm_lerp(dade_context * ctx, dade_tensor * x, dade_tensor * res, dade_tensor * w,
                                 dade_tensor * b, float eps, dade_tensor * x_prev, dade_tensor * lerp);

// The token-shift interpolations: plane p of the result [n_embd, n_tokens,
// P] is cur + (x_prev - cur) * lerp[p], for lerp [n_embd, 1, 1, P].
dade_tensor * rwkv7_lerp_planes(dade_context * ctx, dade_tensor * cur, dade_tensor * x_prev, dade_tensor * lerp);

// The decay and the keys the WKV-7 recurrence reads, from the LoRA
// products before their biases, in one node [n_embd, n_tokens, 4]: plane 0
// the decay exp(-0.606531 sigmoid(w + w0)); with a' = sigmoid(a + a0) and
// kk = k k_k normalised to unit length per head of head_size values, plane
// 1 the keys k + (a' k k_a - k k_a), plane 2 -kk and plane 3 kk a'.
dade_tensor * rwkv7_wkv_inputs(dade_context * ctx, dade_tensor * w, dade_tensor * w0, dade_tensor * k, dade_tensor * a,
                               dade_tensor * a0, dade_tensor * k_k, dade_tensor * k_a, int64_t head_size);

// The value residual: v + (first - v) sigmoid(mix + v0).
dade_tensor * rwkv7_value_mix(dade_context * ctx, dade_tensor * v, dade_tensor * first, dade_tensor * mix,
                              dade_tensor * v0);

// The time mix's output before its projection, per head of head_size
// values: the WKV-7 rows y, group-normed (eps 64e-5) and scaled by ln_w and
// shifted by ln_b when both are given, plus v times the head's sum of
// k r r_k, times the gate g when given.
dade_tensor * rwkv7_output(dade_context * ctx, dade_tensor * y, dade_tensor * k, dade_tensor * r, dade_tensor * v,
                           dade_tensor * r_k, dade_tensor * ln_w, dade_tensor * ln_b, dade_tensor * g,
                           int64_t head_size);

// The LoRA activations tanh(x) and sigmoid(x), for rows of any width. As
// nodes of their own (not the backend's unary operators) they keep the up
// products after them free to share one scheduling step.
dade_tensor * rwkv7_tanh(dade_context * ctx, dade_tensor * x);
dade_tensor * rwkv7_sigmoid(dade_context * ctx, dade_tensor * x);

// The token-shift store written into the recurrent memory's rows: dst
// [n_embd, 2, n_seqs] (f32, contiguous) takes att's row of each sequence
// as its row 0 and ffn's as its row 1, where att and ffn are [n_embd, 1,
// n_seqs] f32 with contiguous rows. The result is dst, changed in place.
dade_tensor * rwkv_shift_store(dade_context * ctx, dade_tensor * dst, dade_tensor * att, dade_tensor * ffn);

// The channel mix's activation, relu(x) squared.
dade_tensor * rwkv7_relu_sq(dade_context * ctx, dade_tensor * x);

// Element-wise chains of the inkling2 decode step as single graph nodes: the
// situ activation read straight from the merged gate/up product of the
// experts, the looped variant's gate x - tanh(f) x + tanh(g) m, the
// per-token taps of a full-attention layer's key and value convolutions,
// the attention output's sigmoid gate, a single token's relative bias
// picked per head and cache cell (less its sink logit, scaled), the
// stacked normalised sources of its block mixes and their softmax-weighted
// sum, and the bounded norms of its queries, keys and relative rows.
// A decoded token's chains are a few thousand values each, so a step's
// time went to starting and joining the threads once per operator and to
// copying the gate and up halves out, not to the arithmetic. Each node does
// its chain's operations in the chain's order; its tangents and sigmoids
// are the CPU executor's vector forms (dade_cpu_tanh_f32,
// dade_cpu_sigmoid_f32: within about one unit in the last place, where the
// backend's TANH and SIGMOID operators keep the C library's tanhf and
// expf), so each result is its chain's with those two functions to the bit
// and within a few units of the backend operators' chain. Units of work
// never read another unit's output, so any split among threads gives the
// same values.
#pragma once

#include "dade.h"

// The situ activation of gu {2F, n, T}, each row's first F values the gate
// a and its last F the up b (a view's rows may be strided):
// beta tanh(a / beta) sigmoid(a) * (lin_beta tanh(b / lin_beta) when
// lin_beta > 0, else b); the unit form leaves out both outer factors beta
// and lin_beta (lin_beta must then be positive). Result {F, n, T}, f32.
dade_tensor * inkling2_situ_merged(dade_context * ctx, dade_tensor * gu, float beta, float lin_beta, bool unit);

// The looped variant's gate on a steered input: x - tanh(f) x + tanh(g) m,
// from the gain and forget projections g and f. All four {E, T} f32 with
// rows of contiguous values (views allowed).
dade_tensor * inkling2_gate_mix(dade_context * ctx, dade_tensor * x, dade_tensor * m, dade_tensor * g,
                                dade_tensor * f);

// The gated attention output: att sigmoid(g), both {E, T} f32 with rows of
// contiguous values.
dade_tensor * inkling2_sigmoid_gate(dade_context * ctx, dade_tensor * att, dade_tensor * g);

// The same gate of the attention's heads as the value product leaves
// them: att {D, H, T} f32 (rows of D contiguous values, any head and token
// strides), g {D H, T}. Result {D H, T}: value h D + d of token t is
// att(d, h, t) sigmoid(g).
dade_tensor * inkling2_sigmoid_gate_heads(dade_context * ctx, dade_tensor * att, dade_tensor * g);

// One token's relative bias per head: from kb {X + 1, H} (each head's bias
// per clipped distance) and the token's distance to every cache cell idx
// {n_kv} (i32, each below X + 1), the result {n_kv, 1, H, 1} holds
// kb[idx[c], h] at cell c of head h: the rows a gather over the index
// repeated for every head would pick. With sink {H} (f32, or none) each
// head's sink logit is subtracted first, and the result is multiplied by
// scale unless it is 1: kb - sink before the gather and a scale after it,
// as the chain computes them. With base {n_kv, 1, H, 1} (f32, rows of
// contiguous values; or none) the result is base plus that bias, as their
// addition gives it: the attention's scores with the bias added.
dade_tensor * inkling2_rel_bias_rows(dade_context * ctx, dade_tensor * kb, dade_tensor * idx, dade_tensor * sink,
                                     float scale, dade_tensor * base = nullptr);

// A key or value convolution's per-token taps added to its output y {C, T}:
// u {K - 1 + Ts, C, S} is every channel's input over time per sequence
// (the K - 1 stored steps first), proj {G K, T} the taps, tap i of group g
// at row g K + i, each multiplied by scale first (1 leaves them as they
// are). Channel c of token t gets y + sum over i of (input i steps back)
// times (tap i of group c / (C / G)), the terms added from tap 0 on.
dade_tensor * inkling2_conv_taps(dade_context * ctx, dade_tensor * y, dade_tensor * u, dade_tensor * proj, int64_t K,
                                 float scale);

// One token's stacked mix keys: the RMS-normalised x {E} (no weight,
// epsilon 1e-6, as the backend's norm computes it) put first or last
// beside the columns of prev {E, k} (or alone without prev). Result
// {E, k + 1}: the concatenation of the norm and prev.
dade_tensor * inkling2_mix_stack(dade_context * ctx, dade_tensor * prev, dade_tensor * x, bool first);

// The stacked mix keys of a residual sum, for one token: the columns of
// prev {E, k} (or none), then a + b {E} RMS-normalised (as
// inkling2_mix_stack puts x last), then a + b itself. Result {E, k + 2}:
// the sum's keys and, as their last column, the sum that the residual
// stream goes on with.
dade_tensor * inkling2_mix_stack_sum(dade_context * ctx, dade_tensor * prev, dade_tensor * a, dade_tensor * b);

// The weights of inkling2_mix_weighted as their own result {k, q}: column
// j the soft max of query j's logits lg {q, k} times scale, as the
// backend's soft max of the logits' transposed copy gives it.
dade_tensor * inkling2_mix_weights(dade_context * ctx, dade_tensor * lg, float scale);

// One token's softmax mix of its stacked sources: keys {E, k} holds the k
// normalised sources as columns, lg {q, k} each query's logits over them
// (the product of the queries by the keys); the result {E, q} holds at
// (e, j) the sum over i of keys(e, i) w_j(i), w_j the backend's soft max
// of query j's logits times scale, each result one dot product: for one
// query, as the backend's f32 product of the transposed stack {k, E} by
// the weights adds it (that product of several queries' weights adds in
// other orders).
dade_tensor * inkling2_mix_weighted(dade_context * ctx, dade_tensor * keys, dade_tensor * lg, float scale);

// inkling2_mix_weighted of a single query (lg {1, k}) followed by the
// weighted RMS norm: the mix times the backend's RMS norm factor of it
// (epsilon eps), times w {E} (f32). Result {E, 1}, as the fused norm and
// product of the backend give it.
dade_tensor * inkling2_mix_weighted_norm(dade_context * ctx, dade_tensor * keys, dade_tensor * lg, float scale,
                                         dade_tensor * w, float eps);

// One token's three attention inputs normed for their products: x0, x1,
// x2 {E, 1} (f32, contiguous values), each RMS-normed (epsilon eps) and
// multiplied by its weights w0, w1, w2 {E} (f32, contiguous; they may be
// the same), as the backend's fused norm and product. Result {E, 3},
// column j from xj: the products of a layer that read them then follow
// one node, not three norms that the executor would group with the first
// of them.
dade_tensor * inkling2_weighted_norms(dade_context * ctx, dade_tensor * x0, dade_tensor * x1, dade_tensor * x2,
                                      dade_tensor * w0, dade_tensor * w1, dade_tensor * w2, float eps);

// Each row of x {D, R1, R2} (times the weights w {D, r1, r2} repeated
// over the rows, or none) divided by its norm, at least bound, then times
// outer and times the token's factor: the product with the weights, the
// backend's L2 norm with bound as its least norm (the sum of squares in
// index order, in double precision), where outer is not 1 the scale by
// outer, and where per_token {1, 1, R2} is given the product with its
// value at the row's token (plane i2). w may be f32 or f16 (widened
// exactly, as the cast the chain would take).
dade_tensor * inkling2_clip_rows(dade_context * ctx, dade_tensor * x, dade_tensor * w, float bound, float outer,
                                 dade_tensor * per_token);

// A later-pass layer's gate inputs for one token: t {E, n} (the block
// mix's query columns; n is 1 or 3) and the messages m {E, 4}, each column
// RMS-normalised (no weight, epsilon 1e-6, as the backend's norm). Result
// {E, 7}: for j = 0, 1, 2 the normalised column j of t (its only column
// when n is 1) and then message j, so that columns 2j and 2j + 1 are gate
// j's concatenated input {2E}, and last the normalised message 3.
dade_tensor * inkling2_control_inputs(dade_context * ctx, dade_tensor * t, dade_tensor * m);

// The bounds of a layer's attention rows, kept by the model for the nodes
// that read them (a node's graph may outlive the graph build).
struct inkling2_row_bounds {
    float qk_clip  = 0;  // of the query and key norms
    float rel_clip = 0;  // of the relative rows' norms
    float eps      = 0;  // of the value norm
};

// One token's attention rows in one node, packed one after the other into
// the result {D H + 2 D Hkv + R H}: the query q {D, H} times wq,
// normalised to norm at most 1 (inkling2_clip_rows with bound qk_clip and
// outer 1); the key k {D, Hkv} bounded to norm qk_clip (bound and outer
// qk_clip); the value v {D, Hkv} RMS-normalised with eps, without weight,
// as the backend's norm; the relative row r {R, H} times wr, bounded by
// rel_clip with outer 1 (rel_unit) or rel_clip; the query and relative
// rows times ls {1, 1, 1} where one is given. wq and wr f32 or f16.
dade_tensor * inkling2_attn_rows(dade_context * ctx, dade_tensor * q, dade_tensor * wq, dade_tensor * k,
                                 dade_tensor * v, dade_tensor * r, dade_tensor * wr, dade_tensor * ls,
                                 const inkling2_row_bounds * bounds, bool rel_unit);

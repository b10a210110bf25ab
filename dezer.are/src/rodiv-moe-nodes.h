// The expert block's routing and weighted sum as single graph nodes: the
// choice of a token's experts from the gating probabilities (selection bias
// added, the k best by the same sort as the argsort operator), their
// weights (gathered, normalised by their sum, scaled) and the sum of the
// chosen experts' outputs times their weights, with or without the weights
// made in the sum's node. A decoded token's routing is
// a few values per layer, so as a chain of a dozen operators its time went
// to starting and joining the threads once per operator. Each node does its
// chain's operations in the chain's order, so each result is the separate
// operators' to the bit.
#pragma once

#include "dade.h"

// The weight sum's guard against a zero divisor.
enum class moe_weight_norm {
    none,   // weights left as gathered
    clamp,  // divided by their sum, clamped from below at 2^-14
    eps,    // divided by their sum plus eps
};

// The router's scores are the gating probabilities themselves, or (sigmoid
// true) the logits whose sigmoid they are, taken in the node as the
// backend's sigmoid operator takes it, so that a sigmoid gating needs no
// node of its own.

// The k experts each token routes to, best first: scores {E, T} f32 (rows
// of contiguous values), their probabilities plus bias {E} where one is
// given. Result {k, T} i32, the first k entries of a descending argsort of
// each row.
dade_tensor * moe_route_top_k(dade_context * ctx, dade_tensor * scores, dade_tensor * bias, int k, bool sigmoid);

// The weights of the chosen experts ids {k, T} (i32) from scores {E, T}:
// each token's probabilities at its ids, divided by their sum (`norm`),
// then times w_scale unless it is 0 or 1. Result {1, k, T} f32.
dade_tensor * moe_route_weights(dade_context * ctx, dade_tensor * scores, dade_tensor * ids, bool sigmoid,
                                moe_weight_norm norm, float eps, float w_scale);

// The chosen experts' outputs experts {n, S, T} (f32, S slots) times their
// weights, summed over the first k slots (k at most S and the ids' count)
// in slot order, the weights those of moe_route_weights made in the same
// node token by token. Result {n, T} f32.
dade_tensor * moe_routed_sum(dade_context * ctx, dade_tensor * experts, dade_tensor * scores, dade_tensor * ids,
                             bool sigmoid, moe_weight_norm norm, float eps, float w_scale, int k);

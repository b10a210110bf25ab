// The blocks of the Z-Image family of transformers (and of the families
// built on its trunk): joint self-attention with grouped key/value heads,
// per-head query/key norms and rotary positions; the SwiGLU feed-forward;
// the joint transformer block with or without timestep modulation; the
// modulated final projection to patch pixels.
//
// Shapes are innermost first: token streams are [dim, N, B], the rotary
// table [2, 2, hd/2, N]. A fused projection is split into q, k and v by
// strided views of its heads, never by copies. The precision guards (1/128
// on the feed-forward down projection and on the attention's keys and
// values, 1/16 on a quantised output projection) leave results unchanged
// up to rounding.
#pragma once

#include "model/common/dade_block.h"

#include <array>
#include <cstdint>

namespace ZImage {

class JointAttention : public DADEBlock {
  public:
    JointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, bool qk_norm,
                   bool norm_weights, bool split_projections, float qk_eps);

    // x [dim, N, B], pe [2, 2, hd/2, N], mask additive or null -> [dim, N, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask);

    // q, k and v of a fused projection t [hd, H + 2K, N, B]: views of heads
    // [0, H), [H, H + K) and [H + K, H + 2K) with t's strides.
    static std::array<dade_tensor *, 3> fused_views(dade_context * c, dade_tensor * t, int64_t num_heads,
                                                    int64_t num_kv_heads);

    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
    bool    qk_norm;
    bool    split_projections;
};

class FeedForward : public DADEBlock {
  public:
    FeedForward(int64_t dim, int64_t hidden, int64_t multiple, float multiplier);

    // The hidden width: hidden times a positive multiplier (a float product
    // truncated), rounded up to a multiple of `multiple`.
    static int64_t hidden_width(int64_t hidden, int64_t multiple, float multiplier);

    // x [dim, N, B] -> [dim, N, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t hidden_dim;
};

class JointTransformerBlock : public DADEBlock {
  public:
    // The layer index does not change the block.
    JointTransformerBlock(int64_t layer_index, int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads,
                          int64_t multiple, float multiplier, float norm_eps, bool qk_norm, bool modulation,
                          bool norm_weights, bool split_projections, float qk_eps);

    // adaln_input [min(dim, 256), B] for a modulated block, null otherwise.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask,
                          dade_tensor * adaln_input);

    int64_t dim;
    bool    modulation;
};

class FinalLayer : public DADEBlock {
  public:
    FinalLayer(int64_t hidden, int64_t patch_size, int64_t out_channels);

    // x [hidden, N, B], c [min(hidden, 256), B] -> [p·p·C, N, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c);

    int64_t hidden;
};

} // namespace ZImage

// The blocks of Chroma and Chroma Radiance.
//
// Chroma carries no per-block modulation weights: its approximator turns
// one sinusoidal row per modulation slot into the distilled tensor
// [hidden, N, M] whose rows the stream blocks and the last layer read.
// Chroma Radiance decodes pixels after the transformer: every pixel of a
// patch is embedded with its positional features, a stack of per-patch
// gated MLPs whose weights are generated from the patch's token refines
// them (all patches at once, as batched products), and a 3 x 3 convolution
// maps the reassembled features to image channels.
#pragma once

#include "model/diffusion/flux/flux_layers.h"

#include <cstdint>

namespace Flux {

class ChromaApproximator : public DADEBlock {
  public:
    static constexpr int64_t kInnerSize = 5120;
    static constexpr int64_t kLayers    = 5;

    ChromaApproximator(int64_t in_dim, int64_t out_dim);
    // x [in, ...] -> [out, ...]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t inner_size = kInnerSize;
    int64_t n_layers   = kLayers;
};

class NerfEmbedder : public DADEBlock {
  public:
    NerfEmbedder(int64_t in_channels, int64_t hidden_size, int64_t max_freqs);
    // pixels [C, P^2, B, 1], features [F^2, P^2, 1, 1] -> [X, P^2, B, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * pixels, dade_tensor * features);
};

class NerfGLUBlock : public DADEBlock {
  public:
    NerfGLUBlock(int64_t transformer_hidden, int64_t hidden_size, int64_t mlp_ratio);
    // x [X, P^2, B], s [S, B] -> [X, P^2, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * s);

    int64_t mlp_ratio;
};

class NerfFinalLayerConv : public DADEBlock {
  public:
    NerfFinalLayerConv(int64_t hidden_size, int64_t out_channels);
    // x [W, H, X, N] -> [W, H, C_out, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

} // namespace Flux

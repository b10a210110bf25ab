// PixelDiT's blocks. The patch level: the pixel-, patch- and timestep
// embedders, the gated feed-forward, the final layer, the joint text-image
// attention with rotary positions and the patch-level block. The pixel
// level and the LQ path: the pixel block (modulated per pixel from its
// patch's token, attending across patches through one compressed token per
// patch) with its rotary attention, the LQ projection with its residual
// blocks, and the sigma-aware gate that adds an LQ feature to the patch
// tokens and closes as the noise level rises.
//
// Shapes are innermost first; a rotary table is [2, 2, hd/2, rows].
// Modulation vectors [hidden, B] broadcast over the tokens, which is exact
// for one image per evaluation.
#pragma once

#include "model/common/dade_block.h"
#include "model/diffusion/pid/pid_config.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Pid {

class PixelTokenEmbedder : public DADEBlock {
  public:
    PixelTokenEmbedder(int64_t in_channels, int64_t dim);
    // image [W, H, C, N] (W and H multiples of p), table [dim, W·H, 1] ->
    // [dim, p·p, T·N], pixel (y, x) of a patch at y·p + x
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * image, int p, dade_tensor * table);
    int64_t in_channels, dim;
};

class PatchTokenEmbedder : public DADEBlock {
  public:
    PatchTokenEmbedder(int64_t in, int64_t out, bool norm, bool bias);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
    bool norm;
};

class PixelDiTTimestepEmbedder : public DADEBlock {
  public:
    // The sinusoidal embedding has a maximal period of 10: its frequencies
    // span one decade.
    PixelDiTTimestepEmbedder(int64_t hidden, int64_t frequency_size);
    // t [N] -> [hidden, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * t);
    int64_t frequency_size;
};

// w2(SiLU(w1 x) ⊙ w3 x), no biases.
class FeedForward : public DADEBlock {
  public:
    FeedForward(int64_t dim, int64_t hidden);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

// linear(norm(x)); no modulation.
class FinalLayer : public DADEBlock {
  public:
    FinalLayer(int64_t dim, int64_t out);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class MMDiTJointAttention : public DADEBlock {
  public:
    MMDiTJointAttention(int64_t dim, int64_t heads);
    // x [dim, Nx, B], y [dim, Ny, B] -> (x', y'); one attention over the
    // text tokens followed by the image tokens
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * y,
                                                    dade_tensor * x_pe, dade_tensor * y_pe);
    int64_t dim, heads;
};

class MMDiTBlockT2I : public DADEBlock {
  public:
    MMDiTBlockT2I(int64_t hidden, int64_t heads, int64_t mlp_hidden);
    // c [hidden, B] is already the SiLU of the timestep embedding
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * y,
                                                    dade_tensor * c, dade_tensor * x_pe, dade_tensor * y_pe);
    int64_t hidden;
};

class RotaryAttention : public DADEBlock {
  public:
    RotaryAttention(int64_t dim, int64_t heads);
    // x [dim, L, N], pe [2, 2, hd/2, L] -> [dim, L, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe);
    int64_t dim, heads;
};

class PiTBlock : public DADEBlock {
  public:
    PiTBlock(int64_t D, int64_t hidden, int64_t p, int64_t attn_dim, int64_t heads);
    // x [D, p·p, T·N], conditioning [hidden, T·N] -> [D, p·p, T·N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * conditioning, int64_t H_padded,
                          int64_t W_padded, dade_tensor * pe);
    int64_t D, hidden, attn_dim, heads, p;
};

class PiDResBlock : public DADEBlock {
  public:
    PiDResBlock(int64_t channels, bool replicate);
    // x [W, H, channels, N] -> the same shape
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
    bool replicate;
};

class SigmaAwareGate : public DADEBlock {
  public:
    SigmaAwareGate(int64_t dim, bool scalar);
    void init_params(dade_context * ctx, const TensorStorageMap & map, const std::string prefix) override;
    // x + feature ⊙ sigmoid(content_proj([x; feature]) − exp(log_alpha)·σ);
    // sigma holds one value
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * feature, dade_tensor * sigma);
    int64_t dim;
};

class LQProjection2D : public DADEBlock {
  public:
    explicit LQProjection2D(const PixelDiTConfig & config);
    // lq [Wl, Hl, lq_latent_channels, N] -> gate_count() features [hidden,
    // h·w, N], then the pit_head's when the model has it
    std::vector<dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * lq, int64_t h, int64_t w);
    dade_tensor * gate(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * feature, dade_tensor * sigma, int64_t k);
    PixelDiTConfig config;
};

// The edge rows and columns repeated once on every side: [W, H, …] ->
// [W + 2, H + 2, …].
dade_tensor * replicate_pad(dade_context * ctx, dade_tensor * x);

} // namespace Pid

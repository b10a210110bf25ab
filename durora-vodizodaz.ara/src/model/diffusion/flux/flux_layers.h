// The small blocks of the Flux family: the RMS norm with its `scale`, the
// query/key norm pair, the adaptive modulation with its packed form, the
// attention projections, the feed-forwards, the embedders and the last
// layer.
//
// Their tensor names and shapes are a weight-file contract shared with the
// FLUX.3 and video transformers. Modulation is packed: one projection gives
// [dim, N, multiplier], and every shift, scale and gate record is a view of
// one chunk of it, so a block costs one product per modulated stream;
// queries, keys and values are views of one projection output too.
#pragma once

#include "model/common/dade_block.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Flux {

// Shift, scale, gate: [dim, N] views, or null.
struct ModulationOut {
    dade_tensor * shift = nullptr;
    dade_tensor * scale = nullptr;
    dade_tensor * gate  = nullptr;
};

// rms_norm(x) * scale, the scale used as loaded (no weight adapter).
class RMSNorm : public UnaryBlock {
  public:
    explicit RMSNorm(int64_t hidden_size, float eps = 1e-6f) : hidden_size(hidden_size), eps(eps) {}

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t hidden_size;
    float   eps;
};

class QKNorm : public DADEBlock {
  public:
    explicit QKNorm(int64_t dim);

    dade_tensor * query_norm(DADERunnerContext * ctx, dade_tensor * x);
    dade_tensor * key_norm(DADERunnerContext * ctx, dade_tensor * x);
};

class Modulation : public DADEBlock {
  public:
    Modulation(int64_t dim, bool is_double, bool bias = true);

    // vec [dim, N] -> contiguous [dim, N, multiplier]; vec is not changed.
    dade_tensor * forward_packed(DADERunnerContext * ctx, dade_tensor * vec);
    // Two records of views of packed: chunks 0-2 and, with is_double, 3-5
    // (else three nulls). Chunk k begins at byte k * nb1 * ne1.
    static std::vector<ModulationOut> unpack(dade_context * ctx, dade_tensor * packed, bool is_double);

    bool    is_double;
    int32_t multiplier;
};

class SelfAttention : public DADEBlock {
  public:
    SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool proj_bias);

    // x [dim, L, N] -> {q, k, v}, each a [D, H, L, N] view of one product,
    // q and k normalised per head.
    std::vector<dade_tensor *> pre_attention(DADERunnerContext * ctx, dade_tensor * x);
    dade_tensor *              post_attention(DADERunnerContext * ctx, dade_tensor * x);

    int64_t num_heads;
};

// Children "0" and "2": GELU, or SiLU of the first half times the second.
class MLP : public UnaryBlock {
  public:
    MLP(int64_t hidden, int64_t mlp_hidden, bool silu_gated, bool bias);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    bool silu_gated;
};

// down(SiLU(gate(x)) * up(x)).
class YakMLP : public UnaryBlock {
  public:
    YakMLP(int64_t hidden, int64_t intermediate, bool bias);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

// out_layer(SiLU(in_layer(x))).
class MLPEmbedder : public UnaryBlock {
  public:
    MLPEmbedder(int64_t in_dim, int64_t hidden, bool bias = true);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

// The final adaptive norm and projection to patch_volume (or patch_size^2)
// times out_channels per token.
class LastLayer : public DADEBlock {
  public:
    LastLayer(int64_t hidden, int patch_size, int64_t out_channels, bool prune_mod, bool bias, int patch_volume);

    // x [hidden, L, N]; c the vector [hidden, N], or when pruned the
    // distilled tensor [hidden, N, M], whose rows M - 2 and M - 1 are read.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c);

    bool prune_mod;
};

// Helpers the stream blocks share.
// (a + a * scale) + shift, the [dim, N] vectors broadcast over the tokens.
dade_tensor * modulate(dade_context * ctx, dade_tensor * a, dade_tensor * shift, dade_tensor * scale);
// Row r of a distilled modulation tensor [dim, N, M] as a [dim, N] view.
dade_tensor * distilled_row(dade_context * ctx, dade_tensor * distilled, int64_t row);

// The child of that name cast to T (null when absent or of another class).
template <typename T> std::shared_ptr<T> child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    return it == block.blocks.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

} // namespace Flux

// PixArt: a diffusion transformer over the 2 x 2 patch tokens of a
// 4-channel latent, a fixed sine-cosine position table added to them, each
// block self-attention, cross-attention to the projected caption and an
// MLP, modulated by one shared timestep vector plus a learned table per
// block. This header holds the configuration with its detection, the host
// position table and the block tree; the runner is pixart_runner.h.
#pragma once

#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace PixArt {

// The stored tensor named prefix + "." + name, or null when the map holds
// none; the detection reads its extents.
const TensorStorage * find_stored(const TensorStorageMap & map, const std::string & prefix, const std::string & name);

struct PixArtConfig {
    int64_t in_channels         = 4;
    int64_t out_channels        = 8;
    int64_t hidden_size         = 1152;
    int64_t context_dim         = 1152;
    int64_t caption_channels    = 4096;
    int64_t num_heads           = 16;
    int64_t patch_size          = 2;
    int64_t mlp_hidden_size     = 4608;
    int64_t pos_embed_base_size = 64;
    float   interpolation_scale = 2.0f;
    int32_t depth               = 28;

    // Throws std::runtime_error naming the tensor for extents no model can
    // be built from (a zero patch, a width the heads do not divide) and for
    // a block index past the bounded parser's limit.
    static PixArtConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Reads "pixart_pos_embed_base_size" and "pixart_interpolation_scale"
    // from the model-argument text (null or empty: none); a value that does
    // not parse, a base size below 1 and a scale that is not a positive
    // finite number are warned about and the previous value kept.
    void apply_model_args(const char * model_args);
};

// The 2-D sine-cosine table [D, grid_h * grid_w] of the patch grid, token
// n = row * grid_w + column: per token sin | cos of the column position,
// then sin | cos of the row position, D / 4 frequencies each; the positions
// scaled so that base_size patches span base_size / scale.
std::vector<float> sincos_pos_table(int64_t grid_w, int64_t grid_h, int64_t D, int64_t base_size, float scale);

class PixArtTimestepEmbedding : public DADEBlock {
  public:
    PixArtTimestepEmbedding(int64_t frequency_dim, int64_t hidden);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * e);
};

class PixArtAttention : public DADEBlock {
  public:
    PixArtAttention(int64_t hidden, int64_t num_heads, int64_t kv_width, bool self_attention);
    // x [D, N, B]; kv_source [kv_width, L, B] (x itself for self-attention);
    // mask [L, 1, 1, 1] or null, added to every query's scores.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * kv_source, dade_tensor * mask);

    int64_t num_heads;
    bool    self_attention;
};

class PixArtBlock : public DADEBlock {
  public:
    PixArtBlock(int64_t hidden, int64_t num_heads, int64_t context_dim, int64_t mlp_hidden);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [D, N, B], t the six modulation rows [6 D, B], caption [context_dim,
    // L, B].
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * t, dade_tensor * caption,
                          dade_tensor * mask);

    int64_t hidden;
};

class PixArtModel : public DADEBlock {
  public:
    explicit PixArtModel(const PixArtConfig & config);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [W, H, in_channels, 1], timesteps [1], context [caption_channels,
    // L(, 1)], pos [D, N, 1], mask [L, 1, 1, 1] or null ->
    // [grid_w p, grid_h p, out_channels, 1].
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pos, dade_tensor * mask);

    PixArtConfig config;
};

} // namespace PixArt

// The SD3 transformer (MMDiT, with the MMDiT-X variant): its configuration
// as the weights show it, and the model block.
//
// No variant name is stored: SD3 medium, SD3.5 large and SD3.5 medium
// differ only in what the tensors say (the number of joint blocks, the
// width, the second-attention tensors of MMDiT-X, the query/key norms).
// The head count is the number of joint blocks.
#pragma once

#include "model/common/dade_block.h"
#include "model/diffusion/mmdit/mmdit_blocks.h"

#include <cstdint>
#include <string>
#include <vector>

struct MMDiTConfig {
    int32_t     patch_size               = 2;
    int64_t     in_channels              = 16;
    int64_t     num_mmdit_x_layers       = 0;
    int64_t     num_layers               = 24;
    float       mlp_ratio                = 4.0f;
    int64_t     adm_in_channels          = 2048;
    int64_t     out_channels             = 16;
    int64_t     pos_embed_max_size       = 192;
    int64_t     num_patches              = 192 * 192;
    int64_t     context_size             = 4096;
    int64_t     context_embedder_out_dim = 64 * 24;
    int64_t     hidden_size              = 64 * 24;
    std::string qk_norm;  // "rms", "ln" or empty

    // Every field from the names and shapes under prefix; one debug line
    // when anything was recognised. Throws std::runtime_error for a block
    // index of 4,096 or more.
    static MMDiTConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
};

class MMDiT : public DADEBlock {
  public:
    explicit MMDiT(const MMDiTConfig & config);

    void init_params(dade_context * ctx, const TensorStorageMap & map, const std::string prefix) override;

    // x [W, H, C, N], t [N], y [adm, N] or null, context [context_size, L,
    // N] -> [W, H, out_channels, N]. Blocks whose index is in skip_layers
    // pass their streams on unchanged.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * t, dade_tensor * y,
                          dade_tensor * context, const std::vector<int> & skip_layers);
    // x [hidden, T, N], c [hidden, N] -> [p·p·out_channels, T, N]
    dade_tensor * forward_core_with_concat(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c,
                                           dade_tensor * context, const std::vector<int> & skip_layers);
    // The centred crop of the position table for a latent h high and w
    // wide: [hidden, rows·cols, 1], rows = ceil(h / p), cols = ceil(w / p),
    // which must lie in 1 .. pos_embed_max_size (the runner checks first).
    dade_tensor * cropped_pos_embed(dade_context * ctx, int64_t h, int64_t w);

    MMDiTConfig config;
};

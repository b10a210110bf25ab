// The Z-Image diffusion transformer: its configuration detected from the
// weights, and its block tree over one token stream of padded text followed
// by padded image patches.
//
// The caption features pass an RMS norm and a projection and are refined by
// unmodulated context blocks; the image patches are embedded and refined by
// modulated noise blocks; both runs are padded to multiples of 32 tokens
// with learned pad tokens, joined, run through the main blocks and the
// modulated final layer. The image tokens are unpatchified, cropped back to
// the latent's size and negated (the model predicts the opposite of the
// flow the sampler integrates).
#pragma once

#include "model/diffusion/z_image/z_image_blocks.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ZImage {

struct ZImageConfig {
    int32_t              patch_size         = 2;
    int64_t              hidden_size        = 3840;
    int64_t              in_channels        = 16;
    int64_t              out_channels       = 16;
    int64_t              num_layers         = 30;
    int64_t              num_refiner_layers = 2;
    int64_t              head_dim           = 128;
    int64_t              num_heads          = 30;
    int64_t              num_kv_heads       = 30;
    int64_t              multiple_of        = 256;
    float                ffn_dim_multiplier = 8.0f / 3.0f;
    float                norm_eps           = 1e-5f;
    bool                 qk_norm            = true;
    int64_t              cap_feat_dim       = 2560;
    int32_t              theta              = 256;
    std::vector<int32_t> axes_dim           = { 32, 48, 48 };
    int64_t              axes_dim_sum       = 128;

    // Fused projection rows of layers.0 as the file stores them; 0 when
    // the file holds none. Only validate reads it.
    int64_t fused_rows = 0;

    // The sizes the weights under prefix show; logs them at debug level.
    // Throws std::runtime_error for a block index that is not below 4096.
    static ZImageConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Throws std::runtime_error naming the size and the rule a detected
    // configuration breaks (a model that could not be built or run).
    void validate() const;
};

class ZImageModel : public DADEBlock {
  public:
    explicit ZImageModel(const ZImageConfig & config);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    // x [W, H, C, 1], timesteps [1], context [cap_feat_dim, L, 1], pe the
    // table of the padded sequence -> [W, H, out_channels, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe, const std::vector<dade_tensor *> & ref_latents);
    // tokens [p·p·C, N_img, B] -> the image tokens [p·p·out_channels, N_img, B]
    dade_tensor * forward_core(DADERunnerContext * ctx, dade_tensor * tokens, dade_tensor * timesteps,
                               dade_tensor * context, dade_tensor * pe);

    ZImageConfig config;
};

} // namespace ZImage

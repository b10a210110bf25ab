// PixelDiT's configuration: a pixel-space transformer (three channels, 16 x
// 16 patches, one token per pixel in its pixel-level blocks) conditioned on
// a text context and on the latent of a reference image (the LQ latent).
//
// The weights give the depths, a few widths, the LQ path's geometry and
// the version ("1.5" when the LQ projection has its "pit_head"); every
// other width is fixed. The model takes the record as it is, so a smaller
// one builds a smaller model.
#pragma once

#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>

namespace Pid {

struct PixelDiTConfig {
    int64_t in_channels                 = 3;
    int64_t hidden_size                 = 1536;
    int64_t num_heads                   = 24;
    int64_t patch_mlp_hidden_dim        = 4096;
    int64_t pixel_dim                   = 16;
    int64_t pixel_attn_dim              = 1152;
    int64_t pixel_attn_heads            = 16;
    int64_t patch_depth                 = 14;
    int64_t pixel_depth                 = 2;
    int64_t patch_size                  = 16;
    int64_t context_dim                 = 2304;
    int64_t max_text_tokens             = 300;
    float   rope_theta                  = 10000.0f;
    int64_t lq_latent_channels          = 16;
    int64_t lq_hidden_dim               = 512;
    int64_t lq_num_res_blocks           = 4;
    int64_t lq_interval                 = 2;
    int64_t lq_scale_factor             = 4;
    int64_t lq_latent_down_factor       = 8;
    int64_t lq_latent_unpatchify_factor = 1;
    bool    lq_replicate_pad            = false;
    bool    lq_scalar_gate              = false;
    bool    has_pit_head                = false;
    int64_t rope_base_h                 = 64;
    int64_t rope_base_w                 = 64;

    // The number of LQ gates: ceil(patch_depth / lq_interval).
    int64_t gate_count() const { return (patch_depth + lq_interval - 1) / lq_interval; }

    // The record the weights under prefix describe, with one information
    // line. Throws std::runtime_error for a version-"1.5" LQ projection of
    // neither 16 nor 32 channels and for a block index of 4,096 or more.
    static PixelDiTConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
};

} // namespace Pid

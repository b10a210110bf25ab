// The architecture of a UNet checkpoint: a preset chosen by the model
// version, then corrected from the shapes of a few characteristic tensors,
// so that reduced and full-size checkpoints of one layout both load.
//
// Detection never fails: a probe that finds nothing, or finds a tensor of
// another rank, leaves the preset's value. Whether the block tree can be
// built from the result is a separate question, answered by
// unet_config_problem before anything is built.
#pragma once

#include "model_io/tensor_storage.h"
#include "pipeline/model_version.h"

#include <cstdint>
#include <string>
#include <vector>

struct UNetConfig {
    ModelVersion         version                     = VERSION_SD1;
    int32_t              in_channels                 = 4;
    int32_t              out_channels                = 4;
    int32_t              num_res_blocks              = 2;
    // downsampling factors at which a transformer follows each residual block
    std::vector<int32_t> attention_factors           = { 4, 2, 1 };
    std::vector<int32_t> channel_multipliers         = { 1, 2, 4, 4 };
    // per level; the middle block uses the last entry
    std::vector<int32_t> transformer_depths          = { 1, 1, 1, 1 };
    int32_t              time_embed_dim              = 1280;
    int32_t              num_heads                   = 8;   // -1: heads follow from num_head_channels
    int32_t              num_head_channels           = -1;  // -1: the head count is num_heads
    int32_t              context_dim                 = 768;
    bool                 linear_projection           = false;  // a starting value: the weights decide
    bool                 tiny_unet                   = false;
    int32_t              model_channels              = 320;
    int32_t              adm_in_channels             = 2816;
    bool                 has_motion_module           = false;
    bool                 motion_module_has_mid_block = false;

    // The preset of version, corrected by the tensors stored under prefix
    // (without its trailing dot; empty: bare names).
    static UNetConfig detect_from_weights(const TensorStorageMap & storage_map, const std::string & prefix,
                                          ModelVersion version);
};

// Versions "SDXL" through "SVD" carry a class-label embedding.
bool unet_has_label_embedding(ModelVersion version);

// Heads and head width of a transformer placed on width ch (the SDXS (09)
// single-head rule applies to spatial transformers of that version only).
struct UNetHeads {
    int64_t n_head;
    int64_t d_head;
};
UNetHeads unet_heads(const UNetConfig & config, int64_t ch, bool spatial_transformer);

// Empty when a block tree can be built from config; otherwise the reason,
// naming the value: a level width the 32 groups of the norms or the head
// count does not divide, a version whose layers the runtime cannot feed, or
// motion modules whose fixed widths differ from the UNet's levels.
std::string unet_config_problem(const UNetConfig & config);
// The same with motion modules of the given level widths (a test's
// miniature modules) in place of the published ones.
std::string unet_config_problem(const UNetConfig & config, const std::vector<int64_t> & motion_level_widths);

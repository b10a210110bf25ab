// The hyper-parameters of the Flux family and the stage a model instance
// holds.
//
// One transformer class serves Flux.1 and its fill, control and Flex.2
// variants, Chroma and Chroma Radiance, Flux.2 and Flux.2 klein, Ovis,
// Longcat and SeFi-Image. Which blocks exist and how wide they are is one
// record, FluxConfig: detect_from_weights starts from fixed values, applies
// the version's adjustments and then reads tensor names and the first two
// extents of the stored tensors (never their data). apply_stage merges a
// stage declaration into it: a block-range shard cannot see the model's
// totals or widths, so a stage takes them from the declaration and checks
// them against what the weights do show; an ordinary model becomes one
// stage holding everything.
//
// Weights or declarations that contradict each other are refused with a
// std::runtime_error that quotes the broken condition and the values, so
// the worker reports a failed load instead of ending.
#pragma once

#include "model_io/tensor_storage.h"
#include "pipeline/model_version.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Flux {

// Block counts above this refuse the weights: no Flux model comes near it,
// and the count sizes the block tree.
inline constexpr int32_t kMaxBlocks = 1024;

struct FluxStageSpec {
    bool    enabled             = false;  // one stage of a staged model
    int32_t depth               = 0;      // double-stream blocks of the whole model
    int32_t depth_single_blocks = 0;      // single-stream blocks of the whole model
    int32_t double_begin        = 0;      // [begin, end) held by this instance
    int32_t double_end          = 0;
    int32_t single_begin        = 0;
    int32_t single_end          = 0;
    bool    owns_embedders      = true;   // img_in / img_in_patch, txt_norm, txt_in
    bool    owns_modulation     = true;   // time, vector, guidance embedders, shared modulations
    bool    owns_head           = true;   // final_layer or the radiance pixel decoder
    int64_t hidden_size         = 0;      // declared widths
    int64_t context_in_dim      = 0;
};

// The member values are those of an empty placeholder model; detection
// starts from other values in four places (version, the two depths and
// guidance_embed).
struct FluxConfig {
    ModelVersion         version               = VERSION_FLUX;
    bool                 is_chroma             = false;
    bool                 dual_timestep         = false;
    int32_t              patch_size            = 2;
    int64_t              in_channels           = 64;
    int64_t              out_channels          = 64;
    int64_t              vector_in_dim         = 768;  // 0: no vector_in
    int64_t              context_in_dim        = 4096;
    int64_t              hidden_size           = 3072;
    float                mlp_ratio             = 4.0f;
    int32_t              num_heads             = 24;
    int32_t              depth                 = 19;
    int32_t              depth_single_blocks   = 38;
    std::vector<int32_t> axes_dim              = { 16, 56, 56 };
    int32_t              axes_dim_sum          = 128;
    int32_t              rope_theta            = 10000;
    bool                 qkv_bias              = true;
    bool                 guidance_embed        = true;
    int64_t              approximator_in_dim   = 64;
    bool                 no_linear_bias        = false;
    bool                 shared_modulation     = false;
    bool                 text_input_norm       = false;
    bool                 yak_mlp               = false;
    bool                 silu_gated_mlp        = false;
    float                ref_position_scale    = 1.0f;
    int64_t              nerf_hidden           = 64;
    int32_t              nerf_mlp_ratio        = 4;
    int32_t              nerf_block_count      = 4;
    int32_t              nerf_freq_count       = 8;
    bool                 x0_prediction         = false;
    bool                 fake_x2_patch         = false;
    bool                 pulid_enabled         = false;
    int32_t              pulid_double_interval = 2;
    int32_t              pulid_single_interval = 4;
    FluxStageSpec        stage;

    // Only names under prefix are read. Throws std::runtime_error for a
    // radiance patch kernel that fits neither the patch size nor half of it,
    // for a block number of kMaxBlocks or more, and for a width that the
    // key norms' head width does not divide.
    static FluxConfig detect_from_weights(const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                                          ModelVersion version);
};

// Merges the declaration into config (see the file comment); throws
// std::runtime_error naming the broken condition when an enabled stage
// contradicts itself or the weights. A disabled stage is never refused.
void apply_stage(FluxConfig & config, const FluxStageSpec & stage, const TensorStorageMap & tensor_storage_map,
                 const std::string & prefix);

// The decimal block number that follows marker in name, read as atoi reads
// it (no digits: 0), or -1 when the name does not hold the marker. Throws
// std::runtime_error for a number of kMaxBlocks or more.
int32_t block_number(const std::string & name, const std::string & marker);

} // namespace Flux

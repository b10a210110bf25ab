// Motion modules (the AnimateDiff scheme): after chosen UNet blocks a
// temporal transformer lets every pixel position attend to the same
// position in the other frames. The frames travel in the UNet's batch axis;
// each module sees [W, H, C, F] and attends along F with a stored table of
// frame-position vectors, so one call carries at most as many frames as the
// table has rows.
#pragma once

#include "model/common/dade_block.h"

#include <cstdint>
#include <string>
#include <vector>

namespace AnimateDiff {

struct MotionModuleConfig {
    int32_t              position_encoding_length = 32;
    int64_t              num_heads                = 8;
    int32_t              norm_groups              = 32;
    std::vector<int64_t> down_block_channels      = { 320, 640, 1280, 1280 };
    std::vector<int64_t> up_block_channels        = { 1280, 1280, 640, 320 };
    int32_t              down_layers_per_block    = 2;
    int32_t              up_layers_per_block      = 3;
    bool                 has_mid_block            = false;
    int64_t              mid_block_channels       = 1280;
};

class TemporalAttention : public DADEBlock {
  public:
    TemporalAttention(int64_t dim, int64_t num_heads, int32_t position_encoding_length);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [C, F, S]: the F frames form the sequence, the S pixels the batch
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t dim;
    int64_t num_heads;
    int32_t position_encoding_length;
};

class TemporalTransformerBlock : public DADEBlock {
  public:
    TemporalTransformerBlock(int64_t dim, int64_t num_heads, int32_t position_encoding_length);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class TemporalTransformer : public DADEBlock {
  public:
    TemporalTransformer(int64_t channels, int64_t num_heads, int32_t norm_groups, int32_t position_encoding_length);
    // x [W, H, C, F]; refuses num_frames other than F and more frames than
    // the position table holds
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t num_frames);

    int32_t position_encoding_length;
};

class MotionModule : public DADEBlock {
  public:
    MotionModule(int64_t channels, int64_t num_heads, int32_t norm_groups, int32_t position_encoding_length);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t num_frames);
};

class AnimateDiffModel : public DADEBlock {
  public:
    explicit AnimateDiffModel(const MotionModuleConfig & config);

    // The module of that name, or null.
    MotionModule * module(const std::string & name);

    MotionModuleConfig config;
};

// The module that follows UNet input block k, the middle block, or output
// block k; empty for none (the SD 1.x layout: three input blocks per level,
// the third a downsample). levels and num_res_blocks are the UNet's.
std::string down_module_name(int64_t k, size_t levels, int32_t num_res_blocks);
std::string mid_module_name();
std::string up_module_name(int64_t k, size_t levels, int32_t num_res_blocks);

}  // namespace AnimateDiff

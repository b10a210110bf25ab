// Two- and three-dimensional convolution modules over channel-first values
// [batch, channels, height, width] (Conv3d: [batch·channels, depth, height,
// width]), the causal 2-D forms built from explicit padding, a pixel-norm
// residual block, an upsampling block with a temporal crop, and the
// depthwise 2-D convolution the streaming depthwise 1-D convolution runs on.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

// Declares the settings, weight bundles and module classes for the convolutions built in
// conv2d.cpp. A module is created from its config, whose constructor throws on values it cannot
// accept, and build then takes the input and the matching weights, so one module can be built
// repeatedly with different weights. Sizes default to 0, which the constructors reject, so callers
// must set them, while strides and dilations default to a neutral 1.
struct DepthwiseConv2dConfig {
    int64_t channels = 0;
    int64_t kernel_h = 0;
    int64_t kernel_w = 0;
    int32_t stride_h = 1;
    int32_t stride_w = 1;
    int32_t padding_h = 0;
    int32_t padding_w = 0;
    int32_t dilation_h = 1;
    int32_t dilation_w = 1;
    bool use_bias = false;
};

struct Conv2dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_h = 0;
    int64_t kernel_w = 0;
    int32_t stride_h = 1;
    int32_t stride_w = 1;
    int32_t padding_h = 0;
    int32_t padding_w = 0;
    int32_t dilation_h = 1;
    int32_t dilation_w = 1;
    bool use_bias = false;
};

struct Conv3dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    // Depth, height and width match dimensions 1, 2 and 3 of the input, since batch and channels
    // share dimension 0.
    int64_t kernel_d = 0;
    int64_t kernel_h = 0;
    int64_t kernel_w = 0;
    int32_t stride_d = 1, stride_h = 1, stride_w = 1;
    int32_t padding_d = 0, padding_h = 0, padding_w = 0;
    int32_t dilation_d = 1, dilation_h = 1, dilation_w = 1;
    bool use_bias = false;
};

struct CausalConv2dConfig {
    // Its padding_h and padding_w must stay 0; the constructor throws otherwise, because padding
    // comes from the four fields below.
    Conv2dConfig conv;
    int64_t pad_left = 0;
    int64_t pad_right = 0;
    int64_t pad_top = 0;
    int64_t pad_bottom = 0;
};

struct SameWidthCausalConv2dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    // Used for both height and width, and must be odd.
    int64_t kernel_size = 0;
    bool use_bias = false;
};

struct PixelNormCausalConv2dResBlockConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    // Axis 1 is the channel axis of [batch, channels, height, width].
    int32_t pixel_norm_axis = 1;
    float pixel_norm_eps = 1e-8f;
};

struct CausalConv2dUpsampleConfig {
    int64_t channels = 0;
    int64_t kernel_size = 0;
    int64_t scale_h = 1;
    int64_t scale_w = 1;
    // Rows removed from the top and bottom after upsampling, not input rows. At least one row must
    // remain or build throws: 2 input rows with scale_h 2 allow a total crop of at most 3.
    int64_t crop_front = 0;
    int64_t crop_back = 0;
};

struct Conv2dWeights {
    TensorValue weight;
    // Must be present when the module's use_bias is true; otherwise it is not read.
    std::optional<TensorValue> bias;
};

using Conv3dWeights = Conv2dWeights;

struct PixelNormCausalConv2dResBlockWeights {
    Conv2dWeights conv1;
    Conv2dWeights conv2;
    // When absent, the input itself is added to the result, which requires equal input and output
    // channels. When present, it needs a kernel of size 1 and a bias.
    std::optional<Conv2dWeights> shortcut;
};

// Name must have a matching Name##Config declared above, and the class needs its constructor,
// build and static_schema defined in conv2d.cpp under the same prefix.
#define ENGINE_CONV_MODULE(Name, Weights)                                                                     \
    class Name##Module {                                                                                      \
    public:                                                                                                   \
        explicit Name##Module(Name##Config config);                                                           \
        const Name##Config & config() const { return config_; }                                              \
        ENGINE_MODULE_SCHEMA_ACCESSORS                                                                        \
        TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const Weights & weights) const; \
                                                                                                              \
    private:                                                                                                  \
        Name##Config config_;                                                                                 \
    };
ENGINE_CONV_MODULE(Conv2d, Conv2dWeights)
ENGINE_CONV_MODULE(Conv3d, Conv3dWeights)
ENGINE_CONV_MODULE(CausalConv2d, Conv2dWeights)
ENGINE_CONV_MODULE(SameWidthCausalConv2d, Conv2dWeights)
ENGINE_CONV_MODULE(PixelNormCausalConv2dResBlock, PixelNormCausalConv2dResBlockWeights)
ENGINE_CONV_MODULE(CausalConv2dUpsample, Conv2dWeights)
#undef ENGINE_CONV_MODULE

class DepthwiseConv2dModule {
public:
    explicit DepthwiseConv2dModule(DepthwiseConv2dConfig config);
    const DepthwiseConv2dConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const Conv2dWeights & weights) const;

private:
    DepthwiseConv2dConfig config_;
};

}  // namespace engine::modules

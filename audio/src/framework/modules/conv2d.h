// Two-dimensional convolution modules over channel-first values
// [batch, channels, height, width]. Only the depthwise form is here so far;
// the streaming depthwise 1-D convolution runs on it as a height-1 image.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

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

struct Conv2dWeights {
    TensorValue weight;
    std::optional<TensorValue> bias;
};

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

// Streaming 1-D convolution building blocks: depthwise, pointwise (as a
// kernel-1 convolution or a linear layer), edge-padded causal or explicit
// convolution, and the depthwise transposed (upsampling) convolution. They
// keep no state: causality is left padding inside each graph, and carrying
// context between chunks is the caller's business.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/core/tensor.h"
#include "framework/modules/conv1d.h"

namespace engine::modules {

enum class StreamingPaddingMode : int32_t { stride_causal = 0, full_causal = 1, explicit_padding = 2 };
enum class StreamingPadFill : int32_t { zeros = 0, replicate = 1 };

struct DepthwiseConv1dConfig {
    int64_t channels = 0;
    int64_t kernel_size = 0;
    int32_t stride = 1;
    int32_t padding = 0;
    int32_t dilation = 1;
    bool use_bias = false;
};
struct PointwiseConv1dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    bool use_bias = false;
    bool as_linear = false;
};
struct StreamingConv1dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int32_t stride = 1;
    int32_t dilation = 1;
    bool use_bias = false;
    StreamingPadFill pad_fill = StreamingPadFill::zeros;
    StreamingPaddingMode padding_mode = StreamingPaddingMode::full_causal;
    int64_t explicit_left = 0;
    int64_t explicit_right = 0;
};
struct DepthwiseConvTranspose1dConfig {
    int64_t channels = 0;
    int64_t kernel_size = 0;
    int32_t stride = 1;
};

struct DepthwiseConv1dWeights {
    TensorValue weight;
    std::optional<TensorValue> bias;
};
struct DepthwiseConvTranspose1dWeights {
    TensorValue weight;
    std::optional<TensorValue> bias;
};

class DepthwiseConv1dModule {
public:
    explicit DepthwiseConv1dModule(DepthwiseConv1dConfig config);
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const DepthwiseConv1dWeights & w) const;

private:
    DepthwiseConv1dConfig config_;
};

class PointwiseConv1dModule {
public:
    explicit PointwiseConv1dModule(PointwiseConv1dConfig config) : config_(config) {}
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const Conv1dWeights & w) const;

private:
    PointwiseConv1dConfig config_;
};

class StreamingConv1dModule {
public:
    explicit StreamingConv1dModule(StreamingConv1dConfig config);
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const Conv1dWeights & w) const;

private:
    StreamingConv1dConfig config_;
};

class DepthwiseConvTranspose1dModule {
public:
    explicit DepthwiseConvTranspose1dModule(DepthwiseConvTranspose1dConfig config);
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input,
                      const DepthwiseConvTranspose1dWeights & w) const;

private:
    DepthwiseConvTranspose1dConfig config_;
};

}  // namespace engine::modules

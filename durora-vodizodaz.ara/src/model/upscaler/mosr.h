// The MoSR super-resolution network of the upscaler: the configuration a
// weight file's names and shapes give, the rule that decides whether a
// network is built at all, the MoSRNet tree (a convolution prelude, gated
// blocks with a layer norm and a depthwise convolution, a three-convolution
// tail, a convolution shortcut) ending in a pixel shuffle, and its runner.
// The network maps [W, H, in_ch, N] to [W·scale, H·scale, in_ch, N],
// unclamped.
#pragma once

#include "core/runner.h"
#include "model/upscaler/upscaler_runner.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <map>
#include <memory>
#include <string>

struct MoSRConfig {
    int32_t scale       = 4;
    int32_t n_block     = 24;
    int32_t in_ch       = 3;
    int32_t dim         = 64;
    int32_t hidden      = 96;
    int32_t conv_ch     = 64;
    int32_t kernel_size = 7;

    // A missing key tensor (or one not of rank 4) gives n_block 0; a scale
    // that is no exact square gives scale 0. A "gblocks." index of 4,096 or
    // more throws std::runtime_error naming the tensor.
    static MoSRConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Whether a network is built: three input channels, a positive scale
    // and block count, conv_ch within hidden, and widths and an odd kernel
    // a graph can be built from. Otherwise *why (when given) says what fails.
    bool accepted(std::string * why = nullptr) const;
};

class MoSRLayerNorm2d : public UnaryBlock {
  public:
    explicit MoSRLayerNorm2d(int64_t channels) : channels(channels) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t channels;
};

class MoSRDepthwiseConv2d : public UnaryBlock {
  public:
    MoSRDepthwiseConv2d(int64_t channels, int32_t kernel_size) : channels(channels), kernel_size(kernel_size) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t channels;
    int32_t kernel_size;
};

class MoSRConvBlock : public DADEBlock {
  public:
    MoSRConvBlock(int64_t in_channels, int64_t out_channels, bool f32_convs);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class MoSRGatedCNNBlock : public DADEBlock {
  public:
    MoSRGatedCNNBlock(int32_t dim, int32_t hidden, int32_t conv_ch, int32_t kernel_size, bool f32_convs);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int32_t hidden;
    int32_t conv_ch;
};

class MoSRNet : public DADEBlock {
  public:
    MoSRNet(const MoSRConfig & config, bool f32_convs);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
    // Depth to space: input channel c·r² + j·r + i at (x, y) becomes channel
    // c at (x·r + i, y·r + j).
    static dade_tensor * pixel_shuffle(dade_context * ctx, dade_tensor * x, int r);

    MoSRConfig config;
};

class MoSR : public UpscalerNetworkRunner<MoSRNet> {
  public:
    // Without a network when the configuration is refused; `refusal` then
    // says why. Throws std::runtime_error for an out-of-range block index.
    MoSR(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
         std::shared_ptr<DeviceResidencyManager> residency);
    ~MoSR() override;

    std::string get_desc() override { return "mosr"; }

    MoSRConfig  config;
    std::string refusal;
};

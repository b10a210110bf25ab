// One-dimensional convolution modules over channel-first values
// [batch, channels, frames], lowered by the build context's backend kind:
// image-to-column on the CPU, a per-tap product chain on Metal, and a
// product plus overlap-add for transposed convolutions on GPU backends.
// The channel-fast helpers serve model graphs that keep activations as
// [channels, frames] (ne[0] = channel) between layers.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

struct Conv1dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int32_t stride = 1;
    int32_t padding = 0;
    int32_t dilation = 1;
    bool use_bias = false;
};

struct ConvTranspose1dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int32_t stride = 1;
    int32_t padding = 0;
    int32_t dilation = 1;
    bool use_bias = false;
};

struct Conv1dWeights {
    TensorValue weight;
    std::optional<TensorValue> bias;
};

struct ConvTranspose1dWeights {
    TensorValue weight;
    std::optional<TensorValue> bias;
};

class Conv1dModule {
public:
    explicit Conv1dModule(Conv1dConfig config);
    const Conv1dConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const Conv1dWeights & weights) const;

private:
    Conv1dConfig config_;
};

class ConvTranspose1dModule {
public:
    explicit ConvTranspose1dModule(ConvTranspose1dConfig config);
    const ConvTranspose1dConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const ConvTranspose1dWeights & weights) const;

private:
    ConvTranspose1dConfig config_;
};

// n_out = (n + 2p - d(k-1) - 1) / s + 1, truncating toward zero.
int64_t conv_output_size(int64_t n, int64_t kernel, int32_t stride, int32_t padding, int32_t dilation);

bool is_conv_transpose1d_col2im_fast_path_eligible(const ModuleBuildContext & ctx, const ConvTranspose1dConfig & config);

// Channel-fast input [in_channels, frames] → [out_channels, T_out].
dade_tensor * conv1d_pertap_channel_fast(ModuleBuildContext & ctx, const Conv1dWeights & weights, dade_tensor * input,
                                         const Conv1dConfig & config);
// Channel-fast input [in_channels, frames] → frame-fast [T_out, out_channels].
dade_tensor * conv_transpose1d_col2im_channel_fast(ModuleBuildContext & ctx, const ConvTranspose1dWeights & weights,
                                                   dade_tensor * input, const ConvTranspose1dConfig & config);

// Shared with the 2-D/3-D and fast convolutions: the weight contiguous in a
// type the library's convolution accepts (F32, F16; BF16 → F16; quantised
// → F32); other types throw "<label> does not support weight type ...".
TensorValue regular_conv_weight(ModuleBuildContext & ctx, const TensorValue & weight, const char * label);
// value + bias per channel (axis 1); an absent bias returns value.
TensorValue add_bias_if_needed(ModuleBuildContext & ctx, const TensorValue & value, int64_t channels,
                               const std::optional<TensorValue> & bias);

}  // namespace engine::modules

// Layer descriptions read from a tensor source's metadata alone: the
// geometry of a 1-D convolution (also a linear layer seen as a kernel-1
// convolution) and a 1-D batch norm with its four vectors. Templates over
// the caller's record type, which names its fields as below; convolution
// values are never read here. Beside them, the configuration file that
// belongs to a checkpoint ("<stem>_config.json" next to it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "framework/assets/tensor_source.h"

namespace engine::assets {

inline std::filesystem::path checkpoint_sidecar_config_path(const std::filesystem::path & path) {
    return path.parent_path() / (path.stem().string() + "_config.json");
}

template <typename Record>
Record load_conv1d_metadata(const TensorSource & source, const std::string & prefix, int64_t stride,
                            int64_t dilation, int64_t padding, int64_t groups, bool has_bias) {
    Record r;
    r.weight_name = prefix + ".weight";
    const TensorMetadata meta = source.require_metadata(r.weight_name);
    if (meta.shape.size() != 3) throw std::runtime_error("conv weight must be 3D at " + prefix);
    r.stored_dims = meta.shape;
    r.out_channels = meta.shape[0];
    r.in_channels = groups * meta.shape[1];
    r.kernel_size = meta.shape[2];
    r.stride = stride;
    r.dilation = dilation;
    r.padding = padding;
    r.groups = groups;
    r.has_bias = has_bias;
    if (has_bias) {
        r.bias_name = prefix + ".bias";
        (void)source.require_metadata(*r.bias_name);
    }
    return r;
}

template <typename Record>
Record load_linear_as_conv1d_metadata(const TensorSource & source, const std::string & prefix, bool has_bias) {
    Record r;
    r.weight_name = prefix + ".weight";
    const TensorMetadata meta = source.require_metadata(r.weight_name);
    if (meta.shape.size() != 2) throw std::runtime_error("linear weight must be 2D at " + prefix);
    r.stored_dims = meta.shape;
    r.out_channels = meta.shape[0];
    r.in_channels = meta.shape[1];
    r.kernel_size = 1;
    r.stride = 1;
    r.dilation = 1;
    r.padding = 0;
    r.groups = 1;
    r.has_bias = has_bias;
    if (has_bias) {
        r.bias_name = prefix + ".bias";
        (void)source.require_metadata(*r.bias_name);
    }
    return r;
}

template <typename Record>
Record load_batch_norm1d_metadata(const TensorSource & source, const std::string & prefix) {
    Record r;
    const TensorMetadata meta = source.require_metadata(prefix + ".weight");
    if (meta.shape.size() != 1) throw std::runtime_error("batch norm weight must be 1D at " + prefix);
    r.channels = meta.shape[0];
    const std::vector<int64_t> dims{r.channels};
    r.scale = source.require_f32(prefix + ".weight", dims);
    r.shift = source.require_f32(prefix + ".bias", dims);
    r.running_mean = source.require_f32(prefix + ".running_mean", dims);
    r.running_var = source.require_f32(prefix + ".running_var", dims);
    return r;
}

}  // namespace engine::assets

// Norm and linear weights of a module bound from a tensor-name prefix
// ("<prefix>.weight", "<prefix>.bias") through a backend weight store.
// Biases and norm weights are always F32; a linear weight takes the
// requested storage type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/assets/tensor_source.h"
#include "framework/modules/linear.h"
#include "framework/modules/normalization.h"

namespace engine::modules::binding {

template <typename Store>
NormWeights norm_weight_from_source(Store & store, const assets::TensorSourcePtr & source, std::string_view prefix,
                                    int64_t size) {
    NormWeights weights;
    weights.weight = store.load_f32_tensor(source, std::string(prefix) + ".weight", {size});
    return weights;
}

template <typename Store>
LinearWeights linear_from_source(Store & store, const assets::TensorSourcePtr & source, std::string_view prefix,
                                 assets::TensorStorageType storage, int64_t rows, int64_t columns, bool with_bias) {
    LinearWeights weights;
    weights.weight = store.load_tensor(source, std::string(prefix) + ".weight", storage, {rows, columns});
    if (with_bias) weights.bias = store.load_f32_tensor(source, std::string(prefix) + ".bias", {rows});
    return weights;
}

}  // namespace engine::modules::binding

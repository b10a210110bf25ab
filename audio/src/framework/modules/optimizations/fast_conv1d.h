// The explicit opt-in 1-D convolution: the caller names the implementation
// and the module lowers to it or fails. The one implementation is a single
// IM2COL_FAST_1D node and one product for the whole batch.
#pragma once

#include <cstdint>

#include "framework/modules/conv1d.h"

namespace engine::modules {

enum class FastConv1dKind : int32_t { im2col_fast_1d = 0 };

class FastConv1dModule {
public:
    FastConv1dModule(Conv1dConfig config, FastConv1dKind kind);
    const Conv1dConfig & config() const { return config_; }
    FastConv1dKind kind() const { return kind_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const Conv1dWeights & weights) const;

private:
    Conv1dConfig config_;
    FastConv1dKind kind_;
};

}  // namespace engine::modules

// The affine projection over the last logical dimension: every input of
// rank 1 to 4 is flattened to one matrix product, so a batch of frames
// costs one product node; hints go on that node only.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

struct LinearConfig {
    int64_t in_features = 0;
    int64_t out_features = 0;
    bool use_bias = false;
    int32_t precision = 0;
    bool use_lowering_hint = false;
};

struct LinearWeights {
    TensorValue weight;
    std::optional<TensorValue> bias;
};

class LinearModule {
public:
    explicit LinearModule(LinearConfig config);
    const LinearConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const LinearWeights & weights) const;

private:
    LinearConfig config_;
};

// Throws the shared null-context message.
void require_dade(const ModuleBuildContext & ctx);

}  // namespace engine::modules

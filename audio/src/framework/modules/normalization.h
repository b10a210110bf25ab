// Normalisation modules: layer and RMS norm over the last logical axis (and
// the Gemma form x·(1 + w)), group norm over channel-first tensors, pixel
// norm along one axis, Zipformer's bias norm, adaptive instance norm and the
// evaluation-mode batch norms with precomputed scale and bias.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

// The layer, RMS and Gemma modules below take this same config. Both use flags default to false,
// so a default config asks for no learned tensors; the tensors themselves arrive separately, in
// NormWeights, when build is called.
struct NormConfig {
    int64_t hidden_size = 0;
    float eps = 1e-5f;
    bool use_weight = false;
    bool use_bias = false;
    bool skip_layout_copy = false;
};
struct GroupNormConfig {
    int64_t channels = 0;
    int64_t groups = 0;
    float eps = 1e-5f;
    bool use_weight = false;
    bool use_bias = false;
};
// The eps default here is 1e-8, a thousand times smaller than the 1e-5 of the other configs that
// have one, so a value carried over from those changes the result for inputs near zero.
struct PixelNormConfig { int32_t axis = -1; float eps = 1e-8f; };
struct BiasNormConfig { int64_t hidden_size = 0; };
struct AdaptiveInstanceNorm1dConfig { int64_t hidden_size = 0; float eps = 1e-5f; };
struct BatchNorm1dEvalConfig { int64_t channels = 0; };
struct BatchNorm2dEvalConfig { int64_t channels = 0; };

// Both members start empty, and nothing in the type ties them to the use_weight and use_bias flags
// of the config. The caller has to keep the two in agreement.
struct NormWeights {
    std::optional<TensorValue> weight;
    std::optional<TensorValue> bias;
};
struct BiasNormWeights { TensorValue bias; float log_scale = 0.0f; };
struct AdaptiveInstanceNorm1dWeights { TensorValue gamma; TensorValue beta; };
// There is no field for a running mean or variance, and the matching config has no eps. Whatever
// the caller needs of them must already be folded into these two tensors, and neither tensor is
// optional.
struct BatchNorm1dEvalWeights { TensorValue scale; TensorValue bias; };
struct BatchNorm2dEvalWeights { TensorValue scale; TensorValue bias; };

// Declares one complete module class from a name, a config type and a weights type; the
// constructor and build still need a definition for each name. Keep line comments out of the body:
// the trailing backslashes join the lines, so one would swallow everything after it.
#define ENGINE_NORM_MODULE(Name, Config, Weights)                                                          \
    class Name##Module {                                                                                   \
    public:                                                                                                \
        explicit Name##Module(Config config);                                                              \
        const Config & config() const { return config_; }                                                 \
        ENGINE_MODULE_SCHEMA_ACCESSORS                                                                     \
        TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const Weights & w) const;  \
                                                                                                           \
    private:                                                                                               \
        Config config_;                                                                                    \
    };
// These lines carry no semicolon because the macro body already ends with the one that closes the
// class.
ENGINE_NORM_MODULE(LayerNorm, NormConfig, NormWeights)
ENGINE_NORM_MODULE(RMSNorm, NormConfig, NormWeights)
ENGINE_NORM_MODULE(GemmaRMSNorm, NormConfig, NormWeights)
ENGINE_NORM_MODULE(GroupNorm, GroupNormConfig, NormWeights)
ENGINE_NORM_MODULE(BiasNorm, BiasNormConfig, BiasNormWeights)
ENGINE_NORM_MODULE(AdaptiveInstanceNorm1d, AdaptiveInstanceNorm1dConfig, AdaptiveInstanceNorm1dWeights)
ENGINE_NORM_MODULE(BatchNorm1dEval, BatchNorm1dEvalConfig, BatchNorm1dEvalWeights)
ENGINE_NORM_MODULE(BatchNorm2dEval, BatchNorm2dEvalConfig, BatchNorm2dEvalWeights)
#undef ENGINE_NORM_MODULE

class PixelNormModule {
public:
    // Written out by hand because the macro gives build a weights parameter in every class, and
    // pixel norm has no learned tensors to pass.
    explicit PixelNormModule(PixelNormConfig config);
    const PixelNormConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input) const;

private:
    PixelNormConfig config_;
};

}  // namespace engine::modules

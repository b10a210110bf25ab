// Activation modules: element-wise non-linearities, the gated linear unit,
// the periodic Snake activations of the audio autoencoder and the alias-free
// activation (two-phase filtered upsample, SnakeBeta, filtered downsample).
// Channel-time tensors keep channels on the second-to-last logical axis.
#pragma once

#include <cstdint>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

struct LeakyReluConfig { float negative_slope = 0.01f; };
struct GeluConfig { int32_t approximation = 0; };
struct GLUConfig { bool contiguous_gate = false; };
struct Snake1dConfig { int64_t hidden_size = 0; };
// The defaults are placeholders for the caller to fill in: hidden_size starts at zero, and
// log_scale has to be set explicitly to differ from the plain interpretation of the weights.
struct SnakeBeta1dConfig { int64_t hidden_size = 0; bool log_scale = false; };
struct AliasFreeActivationConfig {
    int64_t channels = 0;
    int64_t kernel_size = 0;
    int64_t upsample_ratio = 0;
    int32_t kind = 0;
};

struct Snake1dWeights { TensorValue alpha; };
struct SnakeBeta1dWeights { TensorValue alpha; TensorValue beta; };
// The upsampling filter arrives already split into its even and odd phases, while the downsampling
// filter stays whole. The second snake parameter is held as inv_beta here, unlike the beta in
// SnakeBeta1dWeights, so the two structs' tensors are not interchangeable.
struct AliasFreeActivationWeights {
    TensorValue alpha;
    TensorValue inv_beta;
    TensorValue up_filter_even;
    TensorValue up_filter_odd;
    TensorValue down_filter;
};

// Declares a stateless module class and nothing more: each generated build still needs a
// definition in a source file, or its users fail to link. Every line but the last must end in a
// backslash, and a line comment inside the body would swallow the lines after it.
#define ENGINE_PLAIN_ACTIVATION(Name)                                                 \
    class Name##Module {                                                              \
    public:                                                                           \
        ENGINE_MODULE_SCHEMA_ACCESSORS                                                \
        TensorValue build(ModuleBuildContext & ctx, const TensorValue & input) const; \
    };
// Expands to class ReluModule. The macro body already ends in "};", so these lines take no
// semicolon.
ENGINE_PLAIN_ACTIVATION(Relu)
ENGINE_PLAIN_ACTIVATION(Sigmoid)
ENGINE_PLAIN_ACTIVATION(Tanh)
ENGINE_PLAIN_ACTIVATION(Sqrt)
ENGINE_PLAIN_ACTIVATION(Silu)
ENGINE_PLAIN_ACTIVATION(Selu)
ENGINE_PLAIN_ACTIVATION(SwooshL)
ENGINE_PLAIN_ACTIVATION(SwooshR)
ENGINE_PLAIN_ACTIVATION(Elu)
ENGINE_PLAIN_ACTIVATION(Softmax)
#undef ENGINE_PLAIN_ACTIVATION

#define ENGINE_CONFIGURED_ACTIVATION(Name, Config)                                    \
    class Name##Module {                                                              \
    public:                                                                           \
        explicit Name##Module(Config config);                                         \
        const Config & config() const { return config_; }                            \
        ENGINE_MODULE_SCHEMA_ACCESSORS                                                \
        TensorValue build(ModuleBuildContext & ctx, const TensorValue & input) const; \
                                                                                      \
    private:                                                                          \
        Config config_;                                                               \
    };
ENGINE_CONFIGURED_ACTIVATION(LeakyRelu, LeakyReluConfig)
ENGINE_CONFIGURED_ACTIVATION(Gelu, GeluConfig)
#undef ENGINE_CONFIGURED_ACTIVATION

class GLUModule {
public:
    // The default argument lets a GLUModule be created without a config, with contiguous_gate
    // false; the macro-made configured classes have no such default and must be given one.
    explicit GLUModule(GLUConfig config = {}) : config_(config) {}
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input) const;

private:
    // Held by value, with no config() accessor in this class, so code outside cannot read the
    // chosen gate layout back from a module.
    GLUConfig config_;
};

// One name is pasted into three: Snake1d needs Snake1dConfig and Snake1dWeights declared above
// with exactly that spelling, and yields Snake1dModule. The module stores only its config; weights
// are handed to each build call, so one module can be built repeatedly with different weight sets.
#define ENGINE_WEIGHTED_ACTIVATION(Name)                                                                      \
    class Name##Module {                                                                                      \
    public:                                                                                                   \
        explicit Name##Module(Name##Config config);                                                           \
        const Name##Config & config() const { return config_; }                                              \
        ENGINE_MODULE_SCHEMA_ACCESSORS                                                                        \
        TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const Name##Weights & w) const; \
                                                                                                              \
    private:                                                                                                  \
        Name##Config config_;                                                                                 \
    };
ENGINE_WEIGHTED_ACTIVATION(Snake1d)
ENGINE_WEIGHTED_ACTIVATION(SnakeBeta1d)
ENGINE_WEIGHTED_ACTIVATION(AliasFreeActivation)
#undef ENGINE_WEIGHTED_ACTIVATION

}  // namespace engine::modules

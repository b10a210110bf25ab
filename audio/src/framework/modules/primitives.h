// Primitive tensor modules over logical shapes: the batched matrix product,
// element-wise addition and multiplication (identical shapes, no
// broadcasting), the residual and scaled-bypass additions, the rotary
// rotation of split pairs, the 4-D time mask and reductions along one axis.
#pragma once

#include <cstdint>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorValue;

// Declares modules that act as graph builders: build() adds nodes through the context it is given
// and returns a value for the result, while the object itself holds no tensor. Modules without a
// config can therefore be made as temporaries, as in AddModule().build(ctx, a, b), and one object
// can serve many calls. The two reductions hold only the axis to reduce.
struct ReduceConfig {
    // Negative values count from the end, so the default is the last logical axis.
    int32_t axis = -1;
};

// Covers the modules with two inputs and no config; A and B only name the parameters of the
// declaration.
#define ENGINE_BINARY_MODULE(Name, A, B)                                                          \
    class Name##Module {                                                                          \
    public:                                                                                       \
        ENGINE_MODULE_SCHEMA_ACCESSORS                                                            \
        TensorValue build(ModuleBuildContext & ctx, const TensorValue & A, const TensorValue & B) const; \
    };

ENGINE_BINARY_MODULE(MatMul, lhs, rhs)
ENGINE_BINARY_MODULE(Add, lhs, rhs)
ENGINE_BINARY_MODULE(Mul, lhs, rhs)
ENGINE_BINARY_MODULE(ResidualAdd, input, residual)
ENGINE_BINARY_MODULE(TimeMask4d, input, time_mask)
#undef ENGINE_BINARY_MODULE

class ScaledBypassModule {
public:
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & original, const TensorValue & transformed,
                      const TensorValue & channel_scale) const;
};

class RopeInterleavedPairsModule {
public:
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & even, const TensorValue & odd,
                      const TensorValue & cos, const TensorValue & sin) const;
};

// The constructor accepts any axis. Its range depends on the input's rank, so an invalid one
// throws in build().
class ReduceMeanModule {
public:
    explicit ReduceMeanModule(ReduceConfig config) : config_(config) {}
    const ReduceConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input) const;

private:
    ReduceConfig config_;
};

// Takes the same path as ReduceMeanModule, with the same axis rules and a size of 1 left on the
// reduced axis.
class ReduceSumModule {
public:
    explicit ReduceSumModule(ReduceConfig config) : config_(config) {}
    const ReduceConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input) const;

private:
    ReduceConfig config_;
};

}  // namespace engine::modules

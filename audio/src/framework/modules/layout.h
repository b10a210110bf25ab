// Layout modules: reshape, permutation, slicing, concatenation, tiling,
// zero and reflection padding, interpolation and frame masking. Views keep
// their input's type tag; computed results are F32.
#pragma once

#include <array>
#include <cstdint>

#include "framework/core/tensor.h"
#include "framework/modules/module_schema.h"

namespace engine::modules {

using engine::core::ModuleBuildContext;
using engine::core::TensorShape;
using engine::core::TensorValue;

// These are the settings and class declarations of the layout modules. A caller fills a config,
// constructs the module from it and calls build with a context and an input, which returns the new
// value and leaves the module unchanged. Axes and shapes in the configs are logical, outermost
// first. Most defaults are deliberately unusable sizes such as 0, which the constructor or build
// refuses, so callers have to set them.
struct ReshapeConfig { TensorShape shape; };
// Output axis i takes input axis axes[i]. Only the first rank entries are read, and rank has to
// equal the input's rank.
struct TransposeConfig { std::array<int32_t, 4> axes{0, 1, 2, 3}; size_t rank = 0; };
struct SliceConfig { int32_t axis = 0; int64_t start = 0; int64_t length = 0; };
struct ConcatConfig { int32_t axis = 0; bool use_lowering_hint = false; };
struct RepeatConfig { TensorShape shape; };
// The total frame count after padding, not the number of frames to add.
struct PaddingConfig { int64_t target_frames = 0; };
struct ReflectPad1dConfig { int64_t left = 0; int64_t right = 0; };
struct Pad2dConfig { int64_t left = 0; int64_t right = 0; int64_t top = 0; int64_t bottom = 0; };
// The accepted modes are 0 and 1, and build is what checks them, not the constructor.
struct Interpolate1dConfig { int64_t output_frames = 0; int32_t mode = 0; };
struct NearestUpsample2dConfig { int64_t output_height = 0; int64_t output_width = 0; };

// Covers the modules with one input and a config. Concat takes two inputs and Masking has no
// config, so both are written out below.
#define ENGINE_LAYOUT_MODULE(Name)                                                   \
    class Name##Module {                                                             \
    public:                                                                          \
        explicit Name##Module(Name##Config config);                                  \
        const Name##Config & config() const { return config_; }                     \
        ENGINE_MODULE_SCHEMA_ACCESSORS                                               \
        TensorValue build(ModuleBuildContext & ctx, const TensorValue & input) const; \
                                                                                     \
    private:                                                                         \
        Name##Config config_;                                                        \
    };

ENGINE_LAYOUT_MODULE(Reshape)
ENGINE_LAYOUT_MODULE(Transpose)
ENGINE_LAYOUT_MODULE(Slice)
ENGINE_LAYOUT_MODULE(Repeat)
ENGINE_LAYOUT_MODULE(Padding)
ENGINE_LAYOUT_MODULE(ReflectPad1d)
ENGINE_LAYOUT_MODULE(Pad2d)
ENGINE_LAYOUT_MODULE(Interpolate1d)
ENGINE_LAYOUT_MODULE(NearestUpsample2d)
#undef ENGINE_LAYOUT_MODULE

class ConcatModule {
public:
    // Stores the axis unchecked, since its valid range depends on the rank of the inputs given to
    // build.
    explicit ConcatModule(ConcatConfig config) : config_(config) {}
    const ConcatConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & lhs, const TensorValue & rhs) const;

private:
    ConcatConfig config_;
};

class MaskingModule {
public:
    ENGINE_MODULE_SCHEMA_ACCESSORS
    TensorValue build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & mask) const;
};

}  // namespace engine::modules

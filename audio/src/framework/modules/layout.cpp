// Layout modules. A permutation is a view over the library's innermost-first
// axes: output axis i taking input axis a means library axis rank-1-a moves
// to rank-1-i. Operators that read their input as dense F32 rows (reflect
// padding, interpolation) are refused other data with a clear message
// instead of reaching a library assertion.
#include "framework/modules/layout.h"

#include <stdexcept>
#include <string>

#include "framework/modules/linear.h"

namespace engine::modules {

using namespace engine::core;

namespace {

// Each build checks the request against the logical, outermost-first shape, adds its library
// operations through ctx.dade and wraps the result with the new logical shape. Limits that need no
// input are mostly tested in the constructors, the ones that depend on the input in build. A
// module holds nothing but its config, which no method changes after construction, so one module
// can be built repeatedly with different inputs. Pad2d and the two interpolation builds first pass
// the input through ensure_backend_addressable_layout, while slicing and transposing only create
// views on it.
constexpr ModulePort kMaskingInputs[] = {{"input", false, false}, {"mask", false, false}};

// The static constexpr local gives each module one schema object that lives as long as the
// program, so callers may keep the returned reference. N is written by hand and has to equal the
// length of the Inputs array.
#define LAYOUT_SCHEMA(Name, Inputs, N, Text)                                                   \
    const ModuleSchema & Name##Module::static_schema() {                                       \
        static constexpr ModuleSchema s{#Name, "tensor.layout", Inputs, N, kOutputPorts, 1, Text}; \
        return s;                                                                              \
    }

// Looks at the library tensor's own type, not at the type tag of the TensorValue. It dereferences
// v.tensor, so the builds call it after validating the rank.
void require_f32(const TensorValue & v, const char * module) {
    if (v.tensor->type != DADE_TYPE_F32) {
        throw std::runtime_error(std::string(module) + " requires F32 input data, got " + dade_type_name(v.tensor->type));
    }
}

}  // namespace

LAYOUT_SCHEMA(Reshape, kInputPorts, 1,
              "Reinterprets a tensor with a different logical shape but the same number of elements.")
LAYOUT_SCHEMA(Transpose, kInputPorts, 1, "Permutes logical tensor axes without changing values.")
LAYOUT_SCHEMA(Slice, kInputPorts, 1, "Extracts a contiguous range along a logical axis.")
LAYOUT_SCHEMA(Concat, kBinaryPorts, 2, "Concatenates two tensors along a logical axis.")
LAYOUT_SCHEMA(Repeat, kInputPorts, 1, "Repeats a tensor into a larger target shape.")
LAYOUT_SCHEMA(Padding, kInputPorts, 1, "Pads the frame axis with zeros up to a fixed target length.")
LAYOUT_SCHEMA(ReflectPad1d, kInputPorts, 1, "Pads the last logical axis using reflected boundary values.")
LAYOUT_SCHEMA(Pad2d, kInputPorts, 1,
              "Applies asymmetric zero padding to the last two logical axes of a 4-D tensor.")
LAYOUT_SCHEMA(Interpolate1d, kInputPorts, 1,
              "Interpolates the last logical axis of channel-first tensors to a fixed frame count.")
LAYOUT_SCHEMA(NearestUpsample2d, kInputPorts, 1,
              "Upsamples the last two logical axes of a 4-D tensor with nearest-neighbor interpolation.")
LAYOUT_SCHEMA(Masking, kMaskingInputs, 2, "Applies a frame mask to zero out inactive time steps.")

// ---------------------------------------------------------------------------

ReshapeModule::ReshapeModule(ReshapeConfig config) : config_(config) {}

TensorValue ReshapeModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    // The contiguity test reads the tensor, so it runs only for a valid value with a context
    // present; in the other cases the request goes straight to reshape_tensor.
    if (input.valid() && ctx.dade != nullptr && !dade_is_contiguous(input.tensor)) {
        // A reshape reinterprets memory; over a strided view it would mix
        // elements, so the caller must make the value contiguous first.
        throw std::runtime_error("Reshape requires a contiguous input");
    }
    return reshape_tensor(ctx, input, config_.shape);
}

TransposeModule::TransposeModule(TransposeConfig config) : config_(config) {}

// Worked example: input {2, 3, 5} with axes {2, 0, 1} gives out_dims {5, 2, 3}. The loop sets
// perm[0] = 2, perm[2] = 1 and perm[1] = 0, so library sizes {5, 3, 2} become {3, 2, 5}, which is
// {5, 2, 3} read outermost first.
TensorValue TransposeModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    const size_t r = input.shape.rank;
    // Entries of axes past the rank are ignored, so the config states its rank explicitly. The
    // default rank of 0 can never match an input of rank 1 to 4.
    if (config_.rank != r) {
        throw std::runtime_error("Transpose config rank does not match input rank");
    }
    bool seen[4] = {false, false, false, false};
    std::array<int64_t, 4> out_dims{1, 1, 1, 1};
    // Starting from the identity keeps the library axes at and above the rank in place, since the
    // loop writes only the slots below r.
    int perm[4] = {0, 1, 2, 3};
    for (size_t i = 0; i < r; i++) {
        const int32_t a = config_.axes[i];
        // This test must come before seen[a], which it keeps within bounds. Once r entries are all
        // in range and none repeats, they form a permutation and each perm slot below r has been
        // written exactly once.
        if (a < 0 || (size_t) a >= r) {
            throw std::runtime_error("Transpose axis out of range");
        }
        if (seen[a]) {
            throw std::runtime_error("Transpose axes must form a permutation");
        }
        seen[a] = true;
        out_dims[i] = input.shape.dims[a];
        perm[r - 1 - a] = (int) (r - 1 - i);
    }
    // No data moves here. Unless the order is left unchanged, the strides may no longer be packed,
    // and ReshapeModule refuses such a value until it is made contiguous.
    dade_tensor * t = dade_permute(ctx.dade, input.tensor, perm[0], perm[1], perm[2], perm[3]);
    return wrap_tensor(t, TensorShape::from_dims(std::span<const int64_t>(out_dims.data(), r)), input.type);
}

SliceModule::SliceModule(SliceConfig config) : config_(config) {}

// Builds a view that shares the input's memory. For input {2, 10, 4}, axis 1, start 3 and length 5
// the result is {2, 5, 4}, and the offset is 3 * nb[1], which is 48 bytes for packed F32 rows of
// 4.
TensorValue SliceModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    const size_t r = input.shape.rank;
    if (config_.axis < 0 || (size_t) config_.axis >= r) {
        throw std::runtime_error("Slice axis is out of bounds");
    }
    // A default SliceConfig has length 0 and is refused here, so an empty view is never created.
    if (config_.length < 1) {
        throw std::runtime_error("Slice length must be positive");
    }
    // The end is exclusive: on an axis of 10, start 8 with length 2 is accepted and length 3 is
    // refused.
    if (config_.start < 0 || config_.start + config_.length > input.shape.dims[config_.axis]) {
        throw std::runtime_error("Slice range is out of bounds");
    }
    TensorShape out = input.shape;
    out.dims[config_.axis] = config_.length;
    const auto ne = to_dade_dims(out);
    const dade_tensor * t = input.tensor;
    const size_t offset = (size_t) config_.start * t->nb[r - 1 - config_.axis];
    dade_tensor * v = nullptr;
    // The outer strides stay those of the input. A shortened axis leaves skipped elements between
    // its blocks, and strides computed from the new sizes would run into them.
    switch (r) {
        case 1: v = dade_view_1d(ctx.dade, input.tensor, ne[0], offset); break;
        case 2: v = dade_view_2d(ctx.dade, input.tensor, ne[0], ne[1], t->nb[1], offset); break;
        case 3: v = dade_view_3d(ctx.dade, input.tensor, ne[0], ne[1], ne[2], t->nb[1], t->nb[2], offset); break;
        default:
            v = dade_view_4d(ctx.dade, input.tensor, ne[0], ne[1], ne[2], ne[3], t->nb[1], t->nb[2], t->nb[3], offset);
            break;
    }
    return wrap_tensor(v, out, input.type);
}

// Only the joined axis may differ between the inputs. Joining {2, 3, 4} and {2, 5, 4} on logical
// axis 1 gives {2, 8, 4}, and the library is passed axis 3 - 1 - 1 = 1.
TensorValue ConcatModule::build(ModuleBuildContext & ctx, const TensorValue & lhs, const TensorValue & rhs) const {
    require_dade(ctx);
    validate_rank_between(lhs, 1, 4, "lhs");
    const size_t r = lhs.shape.rank;
    validate_rank_between(rhs, 1, 4, "rhs");
    if (config_.axis < 0 || (size_t) config_.axis >= r) {
        throw std::runtime_error("Concat axis is out of bounds");
    }
    // The ranks must agree before the loop below, which indexes both shapes with the rank of lhs.
    if (rhs.shape.rank != r) {
        throw std::runtime_error("Concat inputs must have the same rank");
    }
    for (size_t i = 0; i < r; i++) {
        if ((int32_t) i != config_.axis && lhs.shape.dims[i] != rhs.shape.dims[i]) {
            throw std::runtime_error("Concat non-axis dimensions must match");
        }
    }
    TensorShape out = lhs.shape;
    out.dims[config_.axis] += rhs.shape.dims[config_.axis];
    dade_tensor * t = dade_concat(ctx.dade, lhs.tensor, rhs.tensor, (int) (r - 1 - config_.axis));
    // The hint is set on the concat node itself and changes neither the output shape nor the type
    // tag.
    if (config_.use_lowering_hint) {
        dade_concat_set_lowering(t, 1);
    }
    return wrap_tensor(t, out, lhs.type);
}

RepeatModule::RepeatModule(RepeatConfig config) : config_(config) {}

// The config holds the full target shape, not repeat counts: {1, 4} with target {3, 4} gives three
// copies along axis 0. The rank cannot grow here, so a caller who needs an extra axis has to
// reshape first.
TensorValue RepeatModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    if (config_.shape.rank != input.shape.rank) {
        throw std::runtime_error("Repeat output rank must match input rank");
    }
    // Each target size must be a whole number of input tiles: 4 to 8 is accepted, 4 to 10 is
    // refused.
    for (size_t i = 0; i < input.shape.rank; i++) {
        if (config_.shape.dims[i] % input.shape.dims[i] != 0) {
            throw std::runtime_error("Repeat output dimensions must be multiples of input dimensions");
        }
    }
    const auto ne = to_dade_dims(config_.shape);
    return wrap_tensor(dade_repeat_4d(ctx.dade, input.tensor, ne[0], ne[1], ne[2], ne[3]), config_.shape, input.type);
}

PaddingModule::PaddingModule(PaddingConfig config) : config_(config) {
    if (config_.target_frames < 1) {
        throw std::runtime_error("PaddingConfig.target_frames must be positive");
    }
}

// Axis 1 holds the frames. Input {2, 7, 16} with target_frames 10 pads library axis 1 by 3 and
// gives {2, 10, 16}; a target equal to the frame count adds nothing.
TensorValue PaddingModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    require_dade(ctx);
    validate_rank_between(input, 3, 3, "input");
    const int64_t frames = input.shape.dims[1];
    // This module never truncates. Without the test a longer input would produce a negative pad
    // amount.
    if (config_.target_frames < frames) {
        throw std::runtime_error("Padding target_frames must be >= input frames");
    }
    dade_tensor * t = dade_pad(ctx.dade, input.tensor, 0, (int) (config_.target_frames - frames), 0, 0);
    return wrap_tensor(t, TensorShape::from_dims({input.shape.dims[0], config_.target_frames, input.shape.dims[2]}),
                       DADE_TYPE_F32);
}

ReflectPad1dModule::ReflectPad1dModule(ReflectPad1dConfig config) : config_(config) {
    if (config_.left < 0 || config_.right < 0) {
        throw std::runtime_error("ReflectPad1d padding must be non-negative");
    }
}

TensorValue ReflectPad1dModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    const int64_t n = input.shape.last_dim();
    // Reflection does not repeat the boundary value, so n frames offer at most n - 1 values per
    // side. For a b c d the largest left padding is 3, giving d c b before a. A single frame
    // therefore accepts only zero padding.
    if (config_.left >= n || config_.right >= n) {
        throw std::runtime_error("ReflectPad1d padding must be smaller than the input frame count");
    }
    require_f32(input, "ReflectPad1d");
    dade_tensor * t = dade_pad_reflect_1d(ctx.dade, input.tensor, (int) config_.left, (int) config_.right);
    return wrap_tensor(t, input.shape.with_last_dim(n + config_.left + config_.right), DADE_TYPE_F32);
}

Pad2dModule::Pad2dModule(Pad2dConfig config) : config_(config) {
    if (config_.left < 0 || config_.right < 0 || config_.top < 0 || config_.bottom < 0) {
        throw std::runtime_error("Pad2d padding must be non-negative");
    }
}

TensorValue Pad2dModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    require_dade(ctx);
    validate_rank_between(input, 4, 4, "input");
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    // The amounts go innermost axis first: left and right belong to the last logical axis, top and
    // bottom to the one before it. Input {1, 3, 4, 5} with left 1, right 2, top 0 and bottom 1
    // becomes {1, 3, 5, 8}.
    dade_tensor * t = dade_pad_ext(ctx.dade, x.tensor, (int) config_.left, (int) config_.right, (int) config_.top,
                                   (int) config_.bottom, 0, 0, 0, 0);
    TensorShape out = input.shape;
    out.dims[2] += config_.top + config_.bottom;
    out.dims[3] += config_.left + config_.right;
    return wrap_tensor(t, out, input.type);
}

Interpolate1dModule::Interpolate1dModule(Interpolate1dConfig config) : config_(config) {
    if (config_.output_frames < 1) {
        throw std::runtime_error("Interpolate1dConfig.output_frames must be positive");
    }
}

TensorValue Interpolate1dModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    require_dade(ctx);
    validate_rank_between(input, 2, 3, "input");
    // The mode is tested while still signed, because the cast to uint32_t below would turn a
    // negative value into a large positive one.
    if (config_.mode < 0 || config_.mode >= 2) {
        throw std::runtime_error("Unsupported Interpolate1d mode");
    }
    require_f32(input, "Interpolate1d");
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    const dade_tensor * s = x.tensor;
    // Only library axis 0 gets a new size; the other three pass through from the source. Input {2,
    // 80, 100} with output_frames 250 becomes {2, 80, 250}.
    dade_tensor * t = dade_interpolate(ctx.dade, x.tensor, config_.output_frames, s->ne[1], s->ne[2], s->ne[3],
                                       (uint32_t) config_.mode);
    return wrap_tensor(t, input.shape.with_last_dim(config_.output_frames), DADE_TYPE_F32);
}

NearestUpsample2dModule::NearestUpsample2dModule(NearestUpsample2dConfig config) : config_(config) {
    if (config_.output_height < 1 || config_.output_width < 1) {
        throw std::runtime_error("NearestUpsample2dConfig output dimensions must be positive");
    }
}

TensorValue NearestUpsample2dModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    require_dade(ctx);
    validate_rank_between(input, 4, 4, "input");
    require_f32(input, "NearestUpsample2d");
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    const dade_tensor * s = x.tensor;
    // Width comes before height because the library lists the innermost axis first. Input {1, 8,
    // 10, 20} with height 20 and width 40 requests library sizes {40, 20, 8, 1}.
    dade_tensor * t = dade_interpolate(ctx.dade, x.tensor, config_.output_width, config_.output_height, s->ne[2],
                                       s->ne[3], DADE_SCALE_MODE_NEAREST);
    TensorShape out = input.shape;
    out.dims[2] = config_.output_height;
    out.dims[3] = config_.output_width;
    return wrap_tensor(t, out, DADE_TYPE_F32);
}

// The mask has one I32 value per batch entry and frame, and masking is a plain multiplication: 0
// clears a frame, 1 keeps it, and another value would scale it.
TensorValue MaskingModule::build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & mask) const {
    require_dade(ctx);
    validate_rank_between(input, 3, 3, "input");
    validate_shape(mask, TensorShape::from_dims({input.shape.dims[0], input.shape.dims[1]}), "mask");
    if (mask.type != DADE_TYPE_I32) {
        throw std::runtime_error("Masking mask must be DADE_TYPE_I32");
    }
    dade_tensor * m = dade_cast(ctx.dade, mask.tensor, DADE_TYPE_F32);
    // The mask {batch, frames} gains an innermost axis of size 1, so that the repeat below can
    // copy each frame's value across all features of that frame.
    m = dade_reshape_3d(ctx.dade, m, 1, input.shape.dims[1], input.shape.dims[0]);
    m = dade_repeat(ctx.dade, m, input.tensor);
    return wrap_tensor(dade_mul(ctx.dade, input.tensor, m), input.shape, DADE_TYPE_F32);
}

}  // namespace engine::modules

// Primitive tensor modules. Reductions act on the library's innermost axis
// only, so any other axis is swapped to the end, reduced, and swapped back
// (a swap is its own inverse); the result is therefore a permuted view.
#include "framework/modules/primitives.h"

#include <stdexcept>

#include "framework/modules/layout.h"
#include "framework/modules/linear.h"

namespace engine::modules {

using namespace engine::core;

namespace {

// Builds the graph nodes of the primitive modules and publishes their port schemas. Each build()
// checks ranks and shapes before it creates a node, then wraps the library's tensor together with
// the logical shape it stands for. Add, Mul and ResidualAdd share elementwise(), and both
// reductions share reduce(), with the library operator passed in as a function pointer. Logical
// shapes list the outermost axis first and the library's dimensions the innermost first, so
// [batch, channels, time, features] becomes (features, time, channels, batch); the reshapes here
// depend on that reversal.
constexpr ModulePort kResidualPorts[] = {{"input", false, false}, {"residual", false, false}};
// The first flag is true for channel_scale alone here, as it is for the weights and biases in the
// recurrent schemas; ports fed by activations leave it false.
constexpr ModulePort kBypassPorts[] = {
    {"original", false, false}, {"transformed", false, false}, {"channel_scale", true, false}};
constexpr ModulePort kRopePorts[] = {
    {"even", false, false}, {"odd", false, false}, {"cos", false, false}, {"sin", false, false}};
constexpr ModulePort kTimeMaskPorts[] = {{"input", false, false}, {"mask", false, false}};

// Defines Name##Module::static_schema(), with the bare name as the schema's name string. N is
// written by hand at each use and has to equal the length of the Inputs array. The schema is a
// function-local static, so the returned reference stays valid after the call.
#define PRIMITIVE_SCHEMA(Name, Category, Inputs, N, Text)                                 \
    const ModuleSchema & Name##Module::static_schema() {                                  \
        static constexpr ModuleSchema s{#Name, Category, Inputs, N, kOutputPorts, 1, Text}; \
        return s;                                                                         \
    }

// A value the element-wise operators can read: dense and not transposed.
TensorValue dense(ModuleBuildContext & ctx, const TensorValue & v) {
    if (has_backend_addressable_layout(v.tensor) && !dade_is_transposed(v.tensor)) {
        return v;
    }
    // The copy keeps the logical shape and type and changes only the memory layout, so callers
    // must go on with the returned value and not with v.
    return wrap_tensor(dade_cont(ctx.dade, v.tensor), v.shape, v.type);
}

using BinaryOp = dade_tensor * (*) (dade_context *, dade_tensor *, dade_tensor *);

// The shape of a is the reference: b must equal it exactly, and label names b in the shape check.
// The result takes a's shape and is recorded as F32.
TensorValue elementwise(ModuleBuildContext & ctx, const TensorValue & a, const TensorValue & b, const char * label,
                        BinaryOp op) {
    require_dade(ctx);
    validate_shape(b, a.shape, label);
    const TensorValue x = dense(ctx, a), y = dense(ctx, b);
    return wrap_tensor(op(ctx.dade, x.tensor, y.tensor), a.shape, DADE_TYPE_F32);
}

using ReduceOp = dade_tensor * (*) (dade_context *, dade_tensor *);

// The reduced axis stays in the shape with size 1, so the rank does not change. For example, [2,
// 3, 5] with axis -2 resolves to axis 1, is moved to [2, 5, 3], reduced to [2, 5, 1] and swapped
// back to [2, 1, 5].
TensorValue reduce(ModuleBuildContext & ctx, const TensorValue & input, int32_t axis_config, ReduceOp op) {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    const int r = (int) input.shape.rank;
    const int axis = axis_config < 0 ? axis_config + r : axis_config;
    // Tested after negative values are resolved: at rank 3 the accepted settings are -3 to 2, and
    // -4 becomes -1 and is refused.
    if (axis < 0 || axis >= r) {
        throw std::runtime_error("Reduce axis out of range");
    }
    // The last logical axis is already the library's innermost, so no swap is needed and the input
    // is copied at most for its layout.
    if (axis == r - 1) {
        const TensorValue x = ensure_backend_addressable_layout(ctx, input);
        return wrap_tensor(op(ctx.dade, x.tensor), input.shape.with_last_dim(1), DADE_TYPE_F32);
    }
    TransposeConfig swap;
    swap.rank = (size_t) r;
    // Exchanging two entries describes a single swap only because the axes start out in identity
    // order; the same config then serves for both directions.
    std::swap(swap.axes[axis], swap.axes[r - 1]);
    const TransposeModule transpose(swap);
    const TensorValue moved = transpose.build(ctx, input);
    // The swap leaves the elements out of memory order, so they are written out densely before the
    // operator runs along the new innermost axis.
    const TensorValue x = wrap_tensor(dade_cont(ctx.dade, moved.tensor), moved.shape, moved.type);
    const TensorValue reduced = wrap_tensor(op(ctx.dade, x.tensor), moved.shape.with_last_dim(1), DADE_TYPE_F32);
    return transpose.build(ctx, reduced);
}

}  // namespace

PRIMITIVE_SCHEMA(MatMul, "tensor.primitive", kBinaryPorts, 2,
                 "Performs batched matrix multiplication with logical shapes [..., M, K] x [..., K, N] -> [..., M, N].")
PRIMITIVE_SCHEMA(Add, "tensor.primitive", kBinaryPorts, 2, "Elementwise addition for tensors with the same logical shape.")
PRIMITIVE_SCHEMA(Mul, "tensor.primitive", kBinaryPorts, 2,
                 "Elementwise multiplication for tensors with the same logical shape.")
PRIMITIVE_SCHEMA(RopeInterleavedPairs, "tensor.position", kRopePorts, 4,
                 "Applies rotary position embedding to split even/odd pairs and returns interleaved pairs.")
PRIMITIVE_SCHEMA(TimeMask4d, "tensor.mask", kTimeMaskPorts, 2,
                 "Applies a [batch, time] keep mask to a [batch, channels, time, features] tensor.")
PRIMITIVE_SCHEMA(ResidualAdd, "nn.primitive", kResidualPorts, 2, "Adds a residual tensor to the main input.")
PRIMITIVE_SCHEMA(ScaledBypass, "nn.primitive", kBypassPorts, 3,
                 "Applies scaled residual bypass: original + (transformed - original) * channel_scale.")
PRIMITIVE_SCHEMA(ReduceMean, "tensor.primitive", kInputPorts, 1, "Reduces one logical axis by averaging values.")
PRIMITIVE_SCHEMA(ReduceSum, "tensor.primitive", kInputPorts, 1, "Reduces one logical axis by summing values.")

TensorValue MatMulModule::build(ModuleBuildContext & ctx, const TensorValue & lhs, const TensorValue & rhs) const {
    require_dade(ctx);
    validate_rank_between(lhs, 2, 4, "lhs");
    const size_t r = lhs.shape.rank;
    // Passing r as both bounds forces rhs to the rank of lhs.
    validate_rank_between(rhs, r, r, "rhs");
    // Batch dimensions must be equal, as nothing is broadcast. At rank 2 the loop body never runs,
    // and writing i + 2 < r avoids a subtraction on an unsigned value.
    for (size_t i = 0; i + 2 < r; i++) {
        if (lhs.shape.dims[i] != rhs.shape.dims[i]) {
            throw std::runtime_error("MatMul batch dimensions must match");
        }
    }
    if (lhs.shape.last_dim() != rhs.shape.dims[r - 2]) {
        throw std::runtime_error("MatMul inner dimensions must match");
    }
    TransposeConfig swap;
    swap.rank = r;
    std::swap(swap.axes[r - 2], swap.axes[r - 1]);
    // The library's product pairs the innermost axes of its two operands, so rhs is turned from
    // [..., K, N] to [..., N, K] to put K last on both sides.
    const TensorValue rt = dense(ctx, TransposeModule(swap).build(ctx, rhs));
    // The transposed rhs goes first, which makes N the innermost axis of the result. With lhs [2,
    // 3, 4] and rhs [2, 4, 5], rt is [2, 5, 4] and the product is [2, 3, 5].
    dade_tensor * product = dade_mul_mat(ctx.dade, rt.tensor, lhs.tensor);
    return wrap_tensor(product, lhs.shape.with_last_dim(rhs.shape.last_dim()), DADE_TYPE_F32);
}

TensorValue AddModule::build(ModuleBuildContext & ctx, const TensorValue & lhs, const TensorValue & rhs) const {
    return elementwise(ctx, lhs, rhs, "Add rhs", dade_add);
}

TensorValue MulModule::build(ModuleBuildContext & ctx, const TensorValue & lhs, const TensorValue & rhs) const {
    return elementwise(ctx, lhs, rhs, "Mul rhs", dade_mul);
}

// Yields the same nodes as AddModule; only the label in the shape check and the published schema
// differ.
TensorValue ResidualAddModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                     const TensorValue & residual) const {
    return elementwise(ctx, input, residual, "ResidualAdd residual", dade_add);
}

TensorValue ScaledBypassModule::build(ModuleBuildContext & ctx, const TensorValue & original,
                                      const TensorValue & transformed, const TensorValue & channel_scale) const {
    require_dade(ctx);
    validate_rank_between(original, 1, 4, "original");
    validate_shape(transformed, original.shape, "ScaledBypass transformed");
    validate_shape(channel_scale, TensorShape::from_dims({original.shape.last_dim()}), "channel_scale");
    const TensorValue a = dense(ctx, original), b = dense(ctx, transformed);
    // Places the channels on the innermost axis with the other three at 1. For original [2, 3, 5]
    // the scale goes from {5} to (5, 1, 1, 1) and is then repeated to (5, 3, 2, 1).
    dade_tensor * scale = dade_reshape_4d(ctx.dade, channel_scale.tensor, original.shape.last_dim(), 1, 1, 1);
    const auto ne = to_dade_dims(original.shape);
    scale = dade_repeat_4d(ctx.dade, scale, ne[0], ne[1], ne[2], ne[3]);
    // The repeat yields a four-dimensional tensor; below rank 4 it is reshaped to a's own form so
    // that both operands of the product match.
    if (original.shape.rank < 4) {
        scale = dade_reshape(ctx.dade, scale, a.tensor);
    }
    // A scale of 0 returns original and a scale of 1 returns transformed, up to rounding; values
    // between them blend the two per channel.
    dade_tensor * d = dade_sub(ctx.dade, b.tensor, a.tensor);
    dade_tensor * p = dade_mul(ctx.dade, d, scale);
    return wrap_tensor(dade_add(ctx.dade, a.tensor, p), original.shape, DADE_TYPE_F32);
}

// The cos and sin tables must already have the full shape of even, since they are not expanded
// here.
TensorValue RopeInterleavedPairsModule::build(ModuleBuildContext & ctx, const TensorValue & even,
                                              const TensorValue & odd, const TensorValue & cos,
                                              const TensorValue & sin) const {
    require_dade(ctx);
    validate_shape(odd, even.shape, "RopeInterleavedPairs");
    validate_shape(cos, even.shape, "RopeInterleavedPairs");
    validate_shape(sin, even.shape, "RopeInterleavedPairs");
    // Only the tables are tied to F32; even and odd may have another type as long as they share
    // it, and the result is recorded with that type.
    if (even.type != odd.type || cos.type != DADE_TYPE_F32 || sin.type != DADE_TYPE_F32) {
        throw std::runtime_error("RopeInterleavedPairs expects matching even/odd type and F32 cos/sin");
    }
    dade_tensor * t = dade_rope_interleaved_pairs(ctx.dade, even.tensor, odd.tensor, cos.tensor, sin.tensor);
    return wrap_tensor(t, even.shape.with_last_dim(2), even.type);
}

TensorValue TimeMask4dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                    const TensorValue & time_mask) const {
    require_dade(ctx);
    validate_rank_between(input, 4, 4, "input");
    validate_shape(time_mask, TensorShape::from_dims({input.shape.dims[0], input.shape.dims[2]}), "time_mask");
    dade_tensor * m = dade_cast(ctx.dade, time_mask.tensor, DADE_TYPE_F32);
    // Lines the mask up with the input's library dimensions. For input [2, 8, 10, 4] the mask [2,
    // 10] becomes (1, 10, 1, 2) against (4, 10, 8, 2), so the repeat copies each time value over
    // all features and channels.
    m = dade_reshape_4d(ctx.dade, m, 1, input.shape.dims[2], 1, input.shape.dims[0]);
    m = dade_repeat(ctx.dade, m, input.tensor);
    // The mask acts as a factor: 0 clears a frame, 1 keeps it, and a fractional value scales it.
    return wrap_tensor(dade_mul(ctx.dade, input.tensor, m), input.shape, DADE_TYPE_F32);
}

TensorValue ReduceMeanModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    return reduce(ctx, input, config_.axis, dade_mean);
}

TensorValue ReduceSumModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    return reduce(ctx, input, config_.axis, dade_sum_rows);
}

}  // namespace engine::modules

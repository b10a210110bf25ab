// Normalisation modules. Per-channel parameters of channel-first tensors
// are broadcast by one shared helper ({C} → {1, C, 1[, 1]} → repeated), and
// every parameter is converted to F32 first when its tag says otherwise.
#include "framework/modules/normalization.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "framework/modules/layout.h"
#include "framework/modules/linear.h"
#include "framework/modules/primitives.h"

namespace engine::modules {

using namespace engine::core;

namespace {

// Each build validates shapes against its config, brings the input into an addressable layout,
// adds the normalising operation and then applies the learned scale and shift. Layer and RMS
// normalisation share one helper that takes the operation as a function pointer, and the two batch
// variants share another that differs by rank. PixelNorm and BiasNorm have no single library
// operation here and are composed from squares, ReduceMeanModule and square roots. Parameters are
// passed to each build; the modules keep only their config.
constexpr ModulePort kNormPorts[] = {{"input", false, false}, {"weight", true, true}, {"bias", true, true}};
constexpr ModulePort kBiasNormPorts[] = {{"input", false, false}, {"bias", true, false}};
constexpr ModulePort kAdaINPorts[] = {{"input", false, false}, {"gamma", true, false}, {"beta", true, false}};
constexpr ModulePort kBatchNormPorts[] = {{"input", false, false}, {"scale", true, false}, {"bias", true, true}};

#define NORM_SCHEMA(Name, Inputs, N, Text)                                                          \
    const ModuleSchema & Name##Module::static_schema() {                                            \
        static constexpr ModuleSchema s{#Name, "nn.normalization", Inputs, N, kOutputPorts, 1, Text}; \
        return s;                                                                                   \
    }

// Returns the tensor itself when the tag already says F32, so no extra node is added in that case.
dade_tensor * as_f32(ModuleBuildContext & ctx, const TensorValue & v) {
    return v.type == DADE_TYPE_F32 ? v.tensor : dade_cast(ctx.dade, v.tensor, DADE_TYPE_F32);
}

// A {n} parameter reshaped to `rank` dimensions, n at logical axis `axis`.
dade_tensor * along_axis(ModuleBuildContext & ctx, dade_tensor * v, size_t rank, size_t axis, int64_t n) {
    // Example: n = 8, rank 4 and axis 1 give the logical shape {1, 8, 1, 1}, which is {1, 1, 8, 1}
    // in library order. The size-1 axes are what the later repeat or broadcast stretches.
    std::array<int64_t, 4> d{1, 1, 1, 1};
    d[axis] = n;
    const auto ne = to_dade_dims(TensorShape::from_dims(std::span<const int64_t>(d.data(), rank)));
    return dade_reshape_4d(ctx.dade, v, ne[0], ne[1], ne[2], ne[3]);
}

// {channels} → repeated over a channel-first target (channels at axis 1).
dade_tensor * per_channel(ModuleBuildContext & ctx, const TensorValue & param, const TensorValue & target,
                          int64_t channels, const char * label) {
    // The shape is checked before the reshape, so a parameter of the wrong length is reported
    // under its label.
    validate_shape(param, TensorShape::from_dims({channels}), label);
    dade_tensor * p = along_axis(ctx, as_f32(ctx, param), target.shape.rank, 1, channels);
    return dade_repeat(ctx.dade, p, target.tensor);
}

void check_norm_config(const NormConfig & c) {
    if (c.hidden_size < 1) throw std::runtime_error("NormConfig.hidden_size must be positive");
    // Written as a negated comparison so that NaN is refused too; eps <= 0.0f would let it
    // through.
    if (!(c.eps > 0.0f)) throw std::runtime_error("NormConfig.eps must be positive");
}

using NormOp = dade_tensor * (*) (dade_context *, dade_tensor *, float);

// Normalises each row of the last axis with op, then multiplies by the weight and adds the bias,
// in that order. Both have shape {hidden_size} and are broadcast over the outer axes by the
// library operations, so no repeat is needed.
TensorValue last_axis_norm(ModuleBuildContext & ctx, const TensorValue & input, const NormWeights & w,
                           const NormConfig & c, NormOp op) {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    validate_last_dim(input, c.hidden_size, "input");
    // With skip_layout_copy the input goes to op as it is, which makes its layout the caller's
    // responsibility.
    const TensorValue x = c.skip_layout_copy ? input : ensure_backend_addressable_layout(ctx, input);
    dade_tensor * y = op(ctx.dade, x.tensor, c.eps);
    const TensorShape row = TensorShape::from_dims({c.hidden_size});
    if (c.use_weight) {
        // A flag set in the config without the matching tensor is an error, while a tensor
        // supplied with its flag off is ignored.
        if (!w.weight) throw std::runtime_error("weight is required when NormConfig.use_weight is true");
        validate_shape(*w.weight, row, "weight");
        y = dade_mul(ctx.dade, y, as_f32(ctx, *w.weight));
    }
    if (c.use_bias) {
        if (!w.bias) throw std::runtime_error("bias is required when NormConfig.use_bias is true");
        validate_shape(*w.bias, row, "bias");
        y = dade_add(ctx.dade, y, as_f32(ctx, *w.bias));
    }
    return wrap_tensor(y, input.shape, DADE_TYPE_F32);
}

// Computes x * scale + bias per channel and nothing else: no mean or variance is taken from the
// input, so both have to be folded into scale and bias beforehand. For example, mean 2 and
// deviation 4 without a learned affine part correspond to scale 0.25 and bias -0.5.
TensorValue batch_norm(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & scale,
                       const TensorValue & bias, int64_t channels, size_t rank, const char * name) {
    require_dade(ctx);
    validate_rank_between(input, rank, rank, "input");
    if (input.shape.dims[1] != channels) {
        throw std::runtime_error(std::string(name) + " input channel count mismatch");
    }
    // The conversion to F32 comes first, so the layout step already works on the converted value.
    // The logical shape does not change, which lets x serve as the target for both repeats.
    const TensorValue x = ensure_backend_addressable_layout(
        ctx, input.type == DADE_TYPE_F32 ? input : TensorValue{as_f32(ctx, input), input.shape, DADE_TYPE_F32});
    dade_tensor * s = per_channel(ctx, scale, x, channels, "scale");
    dade_tensor * b = per_channel(ctx, bias, x, channels, "bias");
    return wrap_tensor(dade_add(ctx.dade, dade_mul(ctx.dade, x.tensor, s), b), input.shape, DADE_TYPE_F32);
}

}  // namespace

NORM_SCHEMA(LayerNorm, kNormPorts, 3, "Applies layer normalization over the last logical dimension.")
NORM_SCHEMA(RMSNorm, kNormPorts, 3, "Applies RMS normalization over the last logical dimension.")
NORM_SCHEMA(GemmaRMSNorm, kNormPorts, 3,
            "Applies Gemma RMS normalization over the last logical dimension using x * (1 + weight).")
NORM_SCHEMA(GroupNorm, kNormPorts, 3, "Applies group normalization over channel-first rank-3 or rank-4 tensors.")
NORM_SCHEMA(PixelNorm, kInputPorts, 1, "Normalizes an input by RMS energy along one logical axis.")
NORM_SCHEMA(BiasNorm, kBiasNormPorts, 2,
            "Applies Zipformer BiasNorm using bias-centered variance and the original input numerator.")
NORM_SCHEMA(AdaptiveInstanceNorm1d, kAdaINPorts, 3,
            "Applies instance normalization over the last logical dimension and then per-channel affine modulation.")
NORM_SCHEMA(BatchNorm1dEval, kBatchNormPorts, 3,
            "Applies precomputed 1D batch-normalization eval scale and bias to channel-first tensors.")
NORM_SCHEMA(BatchNorm2dEval, kBatchNormPorts, 3,
            "Applies precomputed 2D batch-normalization eval scale and bias to [batch, channels, height, width] "
            "tensors.")

LayerNormModule::LayerNormModule(NormConfig config) : config_(config) { check_norm_config(config_); }
TensorValue LayerNormModule::build(ModuleBuildContext & ctx, const TensorValue & input, const NormWeights & w) const {
    return last_axis_norm(ctx, input, w, config_, dade_norm);
}

RMSNormModule::RMSNormModule(NormConfig config) : config_(config) { check_norm_config(config_); }
TensorValue RMSNormModule::build(ModuleBuildContext & ctx, const TensorValue & input, const NormWeights & w) const {
    return last_axis_norm(ctx, input, w, config_, dade_rms_norm);
}

GemmaRMSNormModule::GemmaRMSNormModule(NormConfig config) : config_(config) {
    check_norm_config(config_);
    // Weight and bias use are fixed for this variant, so a contradictory config is refused at
    // construction and build needs no branches for them.
    if (!config_.use_weight || config_.use_bias) {
        throw std::runtime_error("GemmaRMSNormConfig requires use_weight=true and use_bias=false");
    }
}

TensorValue GemmaRMSNormModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                      const NormWeights & w) const {
    require_dade(ctx);
    if (!w.weight) throw std::runtime_error("GemmaRMSNorm weight is required");
    validate_rank_between(input, 1, 4, "input");
    validate_last_dim(input, config_.hidden_size, "input");
    validate_shape(*w.weight, TensorShape::from_dims({config_.hidden_size}), "weight");
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    dade_tensor * n = dade_rms_norm(ctx.dade, x.tensor, config_.eps);
    // Forms 1 + weight: the first factor scales, the second is added. A stored weight of 0
    // therefore leaves the normalised value unchanged, and 0.5 multiplies it by 1.5.
    dade_tensor * w1 = dade_scale_bias(ctx.dade, as_f32(ctx, *w.weight), 1.0f, 1.0f);
    return wrap_tensor(dade_mul(ctx.dade, n, w1), input.shape, DADE_TYPE_F32);
}

GroupNormModule::GroupNormModule(GroupNormConfig config) : config_(config) {
    if (config_.channels < 1) throw std::runtime_error("GroupNormConfig.channels must be positive");
    if (config_.groups < 1) throw std::runtime_error("GroupNormConfig.groups must be positive");
    // Every group must hold the same number of channels: 32 channels fit 8 groups of 4, while 30
    // channels with 8 groups are refused.
    if (config_.channels % config_.groups != 0) {
        throw std::runtime_error("GroupNormConfig.channels must be divisible by groups");
    }
    if (!(config_.eps > 0.0f)) throw std::runtime_error("GroupNormConfig.eps must be positive");
}

TensorValue GroupNormModule::build(ModuleBuildContext & ctx, const TensorValue & input, const NormWeights & w) const {
    require_dade(ctx);
    validate_rank_between(input, 3, 4, "input");
    if (input.shape.dims[1] != config_.channels) {
        throw std::runtime_error("GroupNorm input channel count mismatch");
    }
    const TensorValue x = ensure_backend_addressable_layout(
        ctx, input.type == DADE_TYPE_F32 ? input : TensorValue{as_f32(ctx, input), input.shape, DADE_TYPE_F32});
    dade_tensor * y = nullptr;
    if (input.shape.rank == 3) {
        const int64_t B = input.shape.dims[0], C = input.shape.dims[1], T = input.shape.dims[2];
        // The group operation finds channels on library axis 2, where a rank 4 input {batch,
        // channels, height, width} already has them. A rank 3 input has them on axis 1, so an axis
        // of size 1 is inserted for the operation and removed again afterwards.
        dade_tensor * x4 = dade_reshape_4d(ctx.dade, x.tensor, T, 1, C, B);
        y = dade_reshape_3d(ctx.dade, dade_group_norm(ctx.dade, x4, (int) config_.groups, config_.eps), T, C, B);
    } else {
        y = dade_group_norm(ctx.dade, x.tensor, (int) config_.groups, config_.eps);
    }
    // Serves only as the repeat target for the parameters. It keeps pointing at the unscaled
    // result while y moves on, which is fine because only its shape matters there.
    const TensorValue out = wrap_tensor(y, input.shape, DADE_TYPE_F32);
    if (config_.use_weight) {
        if (!w.weight) throw std::runtime_error("GroupNorm weight is required");
        y = dade_mul(ctx.dade, y, per_channel(ctx, *w.weight, out, config_.channels, "weight"));
    }
    if (config_.use_bias) {
        if (!w.bias) throw std::runtime_error("GroupNorm bias is required");
        y = dade_add(ctx.dade, y, per_channel(ctx, *w.bias, out, config_.channels, "bias"));
    }
    return wrap_tensor(y, input.shape, DADE_TYPE_F32);
}

PixelNormModule::PixelNormModule(PixelNormConfig config) : config_(config) {
    if (!(config_.eps > 0.0f)) throw std::runtime_error("PixelNormConfig.eps must be positive");
}

// Divides by sqrt(mean(x * x) + eps) along the configured axis. For the values 3 and 4 the mean
// square is 12.5 and the root about 3.54, which gives about 0.85 and 1.13.
TensorValue PixelNormModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    const TensorValue s = wrap_tensor(dade_sqr(ctx.dade, x.tensor), input.shape, DADE_TYPE_F32);
    const TensorValue m = ReduceMeanModule({config_.axis}).build(ctx, s);
    // The mean over an inner axis comes back as a permuted view.
    dade_tensor * d = dade_scale_bias(ctx.dade, dade_cont(ctx.dade, m.tensor), 1.0f, config_.eps);
    d = dade_sqrt(ctx.dade, d);
    // The mean has size 1 along the reduced axis; repeating it gives every element its own
    // divisor.
    d = dade_repeat(ctx.dade, d, x.tensor);
    return wrap_tensor(dade_div(ctx.dade, x.tensor, d), input.shape, DADE_TYPE_F32);
}

BiasNormModule::BiasNormModule(BiasNormConfig config) : config_(config) {
    if (config_.hidden_size < 1) throw std::runtime_error("BiasNormConfig.hidden_size must be positive");
}

// Divides the input by the root mean square of (input - bias) per row, then multiplies by
// exp(log_scale). With row {3, 1} and bias {1, 1} the differences are {2, 0}, the mean square is 2
// and the root about 1.41, giving about {2.12, 0.71} before the final scale.
TensorValue BiasNormModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                  const BiasNormWeights & w) const {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    validate_last_dim(input, config_.hidden_size, "input");
    validate_shape(w.bias, TensorShape::from_dims({config_.hidden_size}), "bias");
    const size_t r = input.shape.rank;
    TensorShape row_shape = input.shape;
    // All axes but the last become 1, giving for example {1, 1, hidden_size} at rank 3. This has
    // the input's rank and divides its sizes, as RepeatModule demands.
    for (size_t i = 0; i + 1 < r; i++) row_shape.dims[i] = 1;
    const TensorValue b{along_axis(ctx, as_f32(ctx, w.bias), r, r - 1, config_.hidden_size), row_shape,
                        DADE_TYPE_F32};
    // Used twice: to spread the bias over all rows and, further down, to spread each row's root
    // mean square over its elements.
    const RepeatModule to_input({input.shape});
    const TensorValue rb = to_input.build(ctx, b);
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    dade_tensor * d = dade_sub(ctx.dade, x.tensor, dade_cont(ctx.dade, rb.tensor));
    const TensorValue s = wrap_tensor(dade_sqr(ctx.dade, d), input.shape, DADE_TYPE_F32);
    const TensorValue m = ReduceMeanModule({(int32_t) r - 1}).build(ctx, s);
    // A row equal to its bias has a zero root mean square; flooring it at the
    // smallest normal float keeps such a row finite (zero) instead of 0/0.
    dade_tensor * rms = dade_clamp(ctx.dade, dade_sqrt(ctx.dade, m.tensor), FLT_MIN, INFINITY);
    const TensorValue rr = to_input.build(ctx, wrap_tensor(rms, m.shape, DADE_TYPE_F32));
    dade_tensor * q = dade_div(ctx.dade, input.tensor, rr.tensor);
    // The exponential is evaluated while building and enters as a constant, so a changed log_scale
    // takes effect only after a rebuild. A log_scale of 0 means a factor of 1.
    return wrap_tensor(dade_scale(ctx.dade, q, std::exp(w.log_scale)), input.shape, DADE_TYPE_F32);
}

AdaptiveInstanceNorm1dModule::AdaptiveInstanceNorm1dModule(AdaptiveInstanceNorm1dConfig config) : config_(config) {
    if (config_.hidden_size < 1) throw std::runtime_error("AdaptiveInstanceNorm1dConfig.hidden_size must be positive");
    if (!(config_.eps > 0.0f)) throw std::runtime_error("AdaptiveInstanceNorm1dConfig.eps must be positive");
}

// Normalises over the last axis, then computes n * gamma + beta. The parameters come either as
// {hidden_size} vectors, one value per channel, or as tensors with the input's full shape, one
// value per element.
TensorValue AdaptiveInstanceNorm1dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                                const AdaptiveInstanceNorm1dWeights & w) const {
    require_dade(ctx);
    validate_rank_between(input, 2, 4, "input");
    const size_t r = input.shape.rank;
    // The channels sit on the second-to-last axis, because the last one is what gets normalised;
    // for {2, 64, 100} hidden_size must be 64.
    if (input.shape.dims[r - 2] != config_.hidden_size) {
        throw std::runtime_error("AdaptiveInstanceNorm1d input hidden dimension mismatch");
    }
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    dade_tensor * n = dade_norm(ctx.dade, x.tensor, config_.eps);
    auto same = [&](const TensorValue & v) {
        if (!v.valid() || v.shape.rank != r) return false;
        for (size_t i = 0; i < r; i++) {
            if (v.shape.dims[i] != input.shape.dims[i]) return false;
        }
        return true;
    };
    dade_tensor * gamma = nullptr;
    dade_tensor * beta = nullptr;
    // The full-shape path needs both parameters in that form. If just one has it, the other branch
    // runs and validates both as {hidden_size} vectors.
    if (same(w.gamma) && same(w.beta)) {
        gamma = as_f32(ctx, w.gamma);
        beta = as_f32(ctx, w.beta);
    } else {
        validate_shape(w.gamma, TensorShape::from_dims({config_.hidden_size}), "gamma");
        validate_shape(w.beta, TensorShape::from_dims({config_.hidden_size}), "beta");
        // Puts the channels at axis r - 2 with size 1 around them, for instance {1, 64, 1} at rank
        // 3, so that the multiplication and addition broadcast over batch and frames.
        gamma = along_axis(ctx, as_f32(ctx, w.gamma), r, r - 2, config_.hidden_size);
        beta = along_axis(ctx, as_f32(ctx, w.beta), r, r - 2, config_.hidden_size);
    }
    return wrap_tensor(dade_add(ctx.dade, dade_mul(ctx.dade, n, gamma), beta), input.shape, DADE_TYPE_F32);
}

BatchNorm1dEvalModule::BatchNorm1dEvalModule(BatchNorm1dEvalConfig config) : config_(config) {
    if (config_.channels < 1) throw std::runtime_error("BatchNorm1dEvalConfig.channels must be positive");
}
TensorValue BatchNorm1dEvalModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                         const BatchNorm1dEvalWeights & w) const {
    // The 3 is the exact rank required, {batch, channels, frames}; the name is used only in the
    // channel mismatch message.
    return batch_norm(ctx, input, w.scale, w.bias, config_.channels, 3, "BatchNorm1dEval");
}

BatchNorm2dEvalModule::BatchNorm2dEvalModule(BatchNorm2dEvalConfig config) : config_(config) {
    if (config_.channels < 1) throw std::runtime_error("BatchNorm2dEvalConfig.channels must be positive");
}
TensorValue BatchNorm2dEvalModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                         const BatchNorm2dEvalWeights & w) const {
    // Same arithmetic as the 1D variant. Only the required rank of 4 differs, and the per-channel
    // parameters are repeated over height and width.
    return batch_norm(ctx, input, w.scale, w.bias, config_.channels, 4, "BatchNorm2dEval");
}

}  // namespace engine::modules

// Activation modules. The simple ones are one operator over a contiguous
// input; SELU and the Swoosh pair are built from elementary nodes with
// float32 constants written out, so every backend rounds them alike. The
// Snake pair is one host node on the CPU (snake_rows.h), elementary nodes
// elsewhere.
#include "framework/modules/activations.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "dade-ops-model.h"
#include "framework/core/backend.h"
#include "framework/modules/linear.h"
#include "framework/modules/snake_rows.h"

namespace engine::modules {

using namespace engine::core;

namespace {

// Defines Name##Module::static_schema(). The schema is a function-local constexpr object, so the
// returned reference stays valid for the whole run. The macro pastes kName##Name, so each use
// needs a constant below spelled with exactly the same token, as in GLU and kNameGLU.
#define ACTIVATION_SCHEMA(Name, Text, Inputs, N)                                                  \
    const ModuleSchema & Name##Module::static_schema() {                                          \
        static constexpr ModuleSchema s{kName##Name, "nn.activation", Inputs, N, kOutputPorts, 1, Text}; \
        return s;                                                                                 \
    }

constexpr const char * kNameRelu = "ReLU";
constexpr const char * kNameLeakyRelu = "LeakyReLU";
constexpr const char * kNameSigmoid = "Sigmoid";
constexpr const char * kNameTanh = "Tanh";
constexpr const char * kNameSqrt = "Sqrt";
constexpr const char * kNameGelu = "GELU";
constexpr const char * kNameSilu = "SiLU";
constexpr const char * kNameSelu = "SELU";
constexpr const char * kNameSwooshL = "SwooshL";
constexpr const char * kNameSwooshR = "SwooshR";
constexpr const char * kNameElu = "ELU";
constexpr const char * kNameSoftmax = "Softmax";
constexpr const char * kNameGLU = "GLU";
constexpr const char * kNameSnake1d = "Snake1d";
constexpr const char * kNameSnakeBeta1d = "SnakeBeta1d";
constexpr const char * kNameAliasFreeActivation = "AliasFreeActivation";

// The schema takes the port count as a separate number (2, 3 and 6 for these arrays), so adding a
// port means changing the count at the matching ACTIVATION_SCHEMA line as well.
constexpr ModulePort kSnakePorts[] = {{"input", false, false}, {"alpha", true, false}};
constexpr ModulePort kSnakeBetaPorts[] = {{"input", false, false}, {"alpha", true, false}, {"beta", true, false}};
constexpr ModulePort kAliasFreePorts[] = {{"input", false, false},         {"alpha", true, false},
                                          {"inv_beta", true, false},      {"up_filter_even", true, false},
                                          {"up_filter_odd", true, false}, {"down_filter", true, false}};

using UnaryOp = dade_tensor * (*) (dade_context *, dade_tensor *);

// Null context, rank 1-4, contiguous input: the prologue of every
// element-wise activation.
TensorValue prepared(ModuleBuildContext & ctx, const TensorValue & input) {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    return ensure_backend_addressable_layout(ctx, input);
}

// Shared path for operators that take a single tensor and keep its shape, which is why the result
// can reuse the input's logical shape.
TensorValue unary(ModuleBuildContext & ctx, const TensorValue & input, UnaryOp op) {
    const TensorValue x = prepared(ctx, input);
    return wrap_tensor(op(ctx.dade, x.tensor), input.shape, DADE_TYPE_F32);
}

// softplus(x - s) - 0.08 x + o
TensorValue swoosh(ModuleBuildContext & ctx, const TensorValue & input, float shift, float offset) {
    // The constant is added last, after the two x-dependent terms are summed. With shift 1 and
    // offset -0.3132617, x = 0 gives softplus(-1) = 0.3132617 and so a result of about 0.
    const TensorValue x = prepared(ctx, input);
    dade_tensor * sp = dade_softplus(ctx.dade, dade_scale_bias(ctx.dade, x.tensor, 1.0f, -shift));
    dade_tensor * lin = dade_scale(ctx.dade, x.tensor, -0.08f);
    dade_tensor * y = dade_scale_bias(ctx.dade, dade_add(ctx.dade, sp, lin), 1.0f, offset);
    return wrap_tensor(y, input.shape, DADE_TYPE_F32);
}

// Adds a cast node only when the value isn't F32 already, so F32 graphs don't grow.
dade_tensor * as_f32(ModuleBuildContext & ctx, const TensorValue & v) {
    return v.type == DADE_TYPE_F32 ? v.tensor : dade_cast(ctx.dade, v.tensor, DADE_TYPE_F32);
}

// A per-channel vector {C} laid out to broadcast over a channel-time value
// of the given rank: C on the second-to-last logical axis, 1 elsewhere.
dade_tensor * per_channel(ModuleBuildContext & ctx, dade_tensor * v, size_t rank, int64_t channels) {
    // Needs rank 2 to 4, which the callers validate; a smaller rank would wrap the unsigned index.
    // The library's axis order is the reverse of the logical one, so C lands on ne[1] for each of
    // these ranks: rank 3 with C = 64 gives dims {1, 64, 1} and ne {1, 64, 1, 1}.
    std::array<int64_t, 4> d{1, 1, 1, 1};
    d[rank - 2] = channels;
    const auto ne = to_dade_dims(TensorShape::from_dims(std::span<const int64_t>(d.data(), rank)));
    return dade_reshape_4d(ctx.dade, v, ne[0], ne[1], ne[2], ne[3]);
}

// x + sin²(x·α) / d, every operand broadcast-ready; the broadcasting
// operands go second so the library repeats them over x.
// The fused Snake node: src x (rows of frames, row r of channel r mod C),
// the per-channel a and d; rows shared out among the threads, each through
// the row kernel's best form here.
void snake_node(dade_tensor * dst, int ith, int nth, void *) {
    // The source order is that of the args array in snake(): x, alpha, divisor.
    const dade_tensor * x = dst->src[0];
    const float * a = static_cast<const float *>(dst->src[1]->data);
    const float * d = static_cast<const float *>(dst->src[2]->data);
    const int64_t T = x->ne[0], C = x->ne[1], rows = x->ne[1] * x->ne[2] * x->ne[3];
    const detail::SnakeRowFn row = detail::snake_row_fn(detail::snake_best_form());
    // Rounds the share up and clamps both ends, so the ranges cover all rows without overlap. With
    // 10 rows and 4 threads the share is 3: 0-3, 3-6, 6-9 and 9-10. With 2 rows and 4 threads the
    // last two ranges are empty.
    const int64_t per = (rows + nth - 1) / nth, r0 = std::min(rows, per * ith), r1 = std::min(rows, r0 + per);
    for (int64_t r = r0; r < r1; ++r) {
        // Row r starts r * T floats into the buffer, which holds only for contiguous data. Rows
        // count through the channels first and then the batch, hence the modulo: with C = 64, row
        // 70 is channel 6 of the second sequence.
        row(static_cast<float *>(dst->data) + r * T, static_cast<const float *>(x->data) + r * T, T, a[r % C],
            d[r % C]);
    }
}

// On the CPU the five element-wise nodes are one pass over the frames: each
// of them wrote and read back a buffer the size of the activation, and the
// sine took a quarter of a song's decoding on the library's scalar form.
bool fuses_snake(const ModuleBuildContext & ctx, const dade_tensor * x, const dade_tensor * alpha,
                 const dade_tensor * divisor) {
    const int64_t C = x->ne[1];
    const auto per_channel_f32 = [&](const dade_tensor * v) {
        // The kernel reads exactly C plain floats from each vector. The element count turns away
        // an alpha given per frame, and the ne[1] test turns away C values lying along the time
        // axis; both then take the node path.
        return v->type == DADE_TYPE_F32 && dade_is_contiguous(v) && dade_nelements(v) == C && v->ne[1] == C;
    };
    return ctx.backend_type == BackendType::cpu && x->type == DADE_TYPE_F32 && dade_is_contiguous(x) &&
           per_channel_f32(alpha) && per_channel_f32(divisor);
}

// Computes x + sin²(x·alpha) / divisor. The caller passes alpha and divisor as F32, either one
// value per channel on ne[1] or in the full shape of x; the choice between the two paths follows
// from that and from the backend.
TensorValue snake(ModuleBuildContext & ctx, const TensorValue & input, dade_tensor * x, dade_tensor * alpha,
                  dade_tensor * divisor) {
    if (fuses_snake(ctx, x, alpha, divisor)) {
        // snake_node finds these by position as src[0] to src[2], so the two must change together.
        dade_tensor * args[3] = {x, alpha, divisor};
        return wrap_tensor(dade_custom_4d(ctx.dade, DADE_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3,
                                          snake_node, DADE_N_TASKS_MAX, nullptr),
                           input.shape, DADE_TYPE_F32);
    }
    // Alpha and divisor are second operands here, so the one-value-per-channel form is repeated
    // along time. The sine is computed once and squared by multiplying it with itself.
    dade_tensor * t = dade_mul(ctx.dade, x, alpha);
    dade_tensor * s = dade_sin(ctx.dade, t);
    dade_tensor * s2 = dade_mul(ctx.dade, s, s);
    dade_tensor * d = dade_div(ctx.dade, s2, divisor);
    return wrap_tensor(dade_add(ctx.dade, x, d), input.shape, DADE_TYPE_F32);
}

// The layout is settled before the cast, so as_f32 works on an addressable tensor. After this the
// Snake modules deal in F32 whatever the input's type.
dade_tensor * channel_time_input(ModuleBuildContext & ctx, const TensorValue & input) {
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    return as_f32(ctx, x);
}

}  // namespace

ACTIVATION_SCHEMA(Relu, "Applies rectified linear activation elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(LeakyRelu, "Applies leaky rectified linear activation elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(Sigmoid, "Applies sigmoid activation elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(Tanh, "Applies tanh activation elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(Sqrt, "Applies square root elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(Gelu, "Applies GELU activation elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(Silu, "Applies SiLU activation elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(Selu, "Applies SELU activation elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(SwooshL, "Applies Zipformer SwooshL activation elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(SwooshR, "Applies Zipformer SwooshR activation elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(Elu, "Applies ELU activation elementwise.", kInputPorts, 1)
ACTIVATION_SCHEMA(Softmax, "Applies softmax over the last physical dimension.", kInputPorts, 1)
ACTIVATION_SCHEMA(GLU, "Splits the last dimension in half and applies sigmoid gating.", kInputPorts, 1)
ACTIVATION_SCHEMA(Snake1d, "Applies Snake activation over channel-time tensors using per-channel alpha.",
                  kSnakePorts, 2)
ACTIVATION_SCHEMA(SnakeBeta1d,
                  "Applies SnakeBeta activation over channel-time tensors using per-channel alpha and beta.",
                  kSnakeBetaPorts, 3)
ACTIVATION_SCHEMA(AliasFreeActivation,
                  "Applies filtered upsample, nonlinear activation, and filtered downsample to channel-time tensors.",
                  kAliasFreePorts, 6)

TensorValue ReluModule::build(ModuleBuildContext & ctx, const TensorValue & in) const { return unary(ctx, in, dade_relu); }
TensorValue SigmoidModule::build(ModuleBuildContext & ctx, const TensorValue & in) const {
    return unary(ctx, in, dade_sigmoid);
}
TensorValue TanhModule::build(ModuleBuildContext & ctx, const TensorValue & in) const { return unary(ctx, in, dade_tanh); }
TensorValue SqrtModule::build(ModuleBuildContext & ctx, const TensorValue & in) const { return unary(ctx, in, dade_sqrt); }
TensorValue SiluModule::build(ModuleBuildContext & ctx, const TensorValue & in) const { return unary(ctx, in, dade_silu); }
TensorValue EluModule::build(ModuleBuildContext & ctx, const TensorValue & in) const { return unary(ctx, in, dade_elu); }
// Not elementwise, unlike its neighbours: values along the last axis come out summing to 1. It
// shares unary because the operator has the same signature and also keeps the shape.
TensorValue SoftmaxModule::build(ModuleBuildContext & ctx, const TensorValue & in) const {
    return unary(ctx, in, dade_soft_max);
}
TensorValue SwooshLModule::build(ModuleBuildContext & ctx, const TensorValue & in) const {
    // At x = 0 this gives softplus(-4) - 0.035, about -0.0169, so the curve doesn't pass through
    // the origin.
    return swoosh(ctx, in, 4.0f, -0.035f);
}
TensorValue SwooshRModule::build(ModuleBuildContext & ctx, const TensorValue & in) const {
    // The offset cancels softplus(-1), so zero input gives zero output up to rounding.
    return swoosh(ctx, in, 1.0f, -0.3132617f);
}

// Splits SELU into a positive part, relu(x), and a negative part, alpha * expm1(min(x, 0)); at
// least one of them is zero for any finite x, so their sum needs no selection by sign. For x = 2
// the result is 1.050701 * 2 = 2.101402.
TensorValue SeluModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    const float alpha = 1.6732632f, lambda = 1.050701f;
    const TensorValue x = prepared(ctx, input);
    dade_tensor * r = dade_relu(ctx.dade, x.tensor);
    // -relu(-x) is min(x, 0). Without this clamp expm1 would overflow to infinity for large
    // positive x, for instance 100.
    dade_tensor * n = dade_scale(ctx.dade, dade_relu(ctx.dade, dade_scale(ctx.dade, x.tensor, -1.0f)), -1.0f);
    // expm1 keeps precision near zero, where exp(n) - 1 would cancel. For x = -1: expm1 gives
    // -0.63212, times alpha -1.05770, and after lambda -1.11133.
    dade_tensor * e = dade_scale(ctx.dade, dade_expm1(ctx.dade, n), alpha);
    return wrap_tensor(dade_scale(ctx.dade, dade_add(ctx.dade, r, e), lambda), input.shape, DADE_TYPE_F32);
}

LeakyReluModule::LeakyReluModule(LeakyReluConfig config) : config_(config) {}

TensorValue LeakyReluModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    const TensorValue x = prepared(ctx, input);
    return wrap_tensor(dade_leaky_relu(ctx.dade, x.tensor, config_.negative_slope, false), input.shape, DADE_TYPE_F32);
}

GeluModule::GeluModule(GeluConfig config) : config_(config) {}

TensorValue GeluModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    // The mode is resolved while the graph is built, so the graph holds only the chosen operator.
    // An unknown mode throws before any node is added.
    UnaryOp op = nullptr;
    switch (config_.approximation) {
        case 0: op = dade_gelu_erf; break;
        case 1: op = dade_gelu; break;
        case 2: op = dade_gelu_quick; break;
        default: throw std::runtime_error("Unsupported GELU approximation mode");
    }
    return unary(ctx, input, op);
}

// The first half of the last axis is the data and the second half the gate: the result is a *
// sigmoid(g), with the last dimension halved and the rank kept.
TensorValue GLUModule::build(ModuleBuildContext & ctx, const TensorValue & input) const {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    const int64_t L = input.shape.last_dim();
    if (L % 2 != 0) {
        throw std::runtime_error("GLU input last dimension must be even");
    }
    // All leading axes fold into one, so a single 2-D view handles each rank. Shape {2, 5, 6}
    // gives L = 6, h = 3 and rows = 10.
    const int64_t h = L / 2, rows = input.shape.num_elements() / L;
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    dade_tensor * flat = dade_reshape_2d(ctx.dade, x.tensor, L, rows);
    // The gate starts h elements into each row, in the input's own element
    // size, so F16 and BF16 values gate with their second half too.
    dade_tensor * a = dade_view_2d(ctx.dade, flat, h, rows, flat->nb[1], 0);
    // Both views keep the full row stride, so each row skips the other half. With h = 3 the gate
    // starts at byte 12 for F32 and at byte 6 for F16.
    dade_tensor * g = dade_view_2d(ctx.dade, flat, h, rows, flat->nb[1], (size_t) h * dade_element_size(flat));
    // The gate view has gaps between its rows; this option copies it into a dense tensor before
    // the sigmoid. Without it the sigmoid reads the strided view directly.
    if (config_.contiguous_gate) {
        g = dade_cont(ctx.dade, g);
    }
    dade_tensor * y = dade_mul(ctx.dade, a, dade_sigmoid(ctx.dade, g));
    if (y->type != DADE_TYPE_F32) {
        // Half-precision data gates in its own type; the result is F32 as
        // its tag says.
        y = dade_cast(ctx.dade, y, DADE_TYPE_F32);
    }
    // Wrapped first in the folded shape that y really has, then unfolded: {10, 3} becomes {2, 5,
    // 3} in the example above.
    const TensorValue out = wrap_tensor(y, TensorShape::from_dims({rows, h}), DADE_TYPE_F32);
    return reshape_tensor(ctx, out, input.shape.with_last_dim(h));
}

Snake1dModule::Snake1dModule(Snake1dConfig config) : config_(config) {
    // Checked once here, so build can use hidden_size as a dimension without testing it again.
    if (config_.hidden_size < 1) {
        throw std::runtime_error("Snake1dConfig.hidden_size must be positive");
    }
}

TensorValue Snake1dModule::build(ModuleBuildContext & ctx, const TensorValue & input, const Snake1dWeights & w) const {
    require_dade(ctx);
    validate_rank_between(input, 2, 4, "input");
    const size_t r = input.shape.rank;
    if (input.shape.dims[r - 2] != config_.hidden_size) {
        throw std::runtime_error("Snake1d input hidden dimension mismatch");
    }
    // Alpha may come as a vector {C} or in the exact shape of the input, say {64} or {1, 64, 100}.
    // The input has rank 2 or more, so a vector can't be taken for the full form. The loop stops
    // at the first axis that differs.
    bool full = w.alpha.valid() && w.alpha.shape.rank == r;
    for (size_t i = 0; full && i < r; i++) full = w.alpha.shape.dims[i] == input.shape.dims[i];
    // Anything that isn't the full form must be the vector, so a wrong or absent alpha is reported
    // by this check.
    if (!full) {
        validate_shape(w.alpha, TensorShape::from_dims({config_.hidden_size}), "alpha");
    }
    dade_tensor * x = channel_time_input(ctx, input);
    dade_tensor * alpha = as_f32(ctx, w.alpha);
    // A full alpha already lines up with x axis by axis and must not be reshaped.
    if (!full) alpha = per_channel(ctx, alpha, r, config_.hidden_size);
    // Alpha is passed twice because Snake divides by the same value it multiplies with: x +
    // sin²(alpha·x) / alpha.
    return snake(ctx, input, x, alpha, alpha);
}

SnakeBeta1dModule::SnakeBeta1dModule(SnakeBeta1dConfig config) : config_(config) {
    if (config_.hidden_size < 1) {
        throw std::runtime_error("SnakeBeta1dConfig.hidden_size must be positive");
    }
}

// Like Snake1d but with a separate divisor, and with alpha and beta accepted only as vectors {C}.
TensorValue SnakeBeta1dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                     const SnakeBeta1dWeights & w) const {
    require_dade(ctx);
    validate_rank_between(input, 2, 4, "input");
    const size_t r = input.shape.rank;
    if (input.shape.dims[r - 2] != config_.hidden_size) {
        throw std::runtime_error("SnakeBeta1d input hidden dimension mismatch");
    }
    validate_shape(w.alpha, TensorShape::from_dims({config_.hidden_size}), "alpha");
    validate_shape(w.beta, TensorShape::from_dims({config_.hidden_size}), "beta");
    dade_tensor * x = channel_time_input(ctx, input);
    dade_tensor * alpha = per_channel(ctx, as_f32(ctx, w.alpha), r, config_.hidden_size);
    dade_tensor * beta = per_channel(ctx, as_f32(ctx, w.beta), r, config_.hidden_size);
    // With log_scale the weights hold logarithms, so a stored 0 means a factor of 1. The exponent
    // is taken after the cast, in F32, and before the small constant is added to beta.
    if (config_.log_scale) {
        alpha = dade_exp(ctx.dade, alpha);
        beta = dade_exp(ctx.dade, beta);
    }
    // The constant keeps a beta of exactly 0 from dividing by zero. For ordinary values it
    // vanishes in rounding: 1 + 1e-9 is still 1 in float32.
    return snake(ctx, input, x, alpha, dade_scale_bias(ctx.dade, beta, 1.0f, 1e-9f));
}

AliasFreeActivationModule::AliasFreeActivationModule(AliasFreeActivationConfig config) : config_(config) {
    if (config_.channels < 1) {
        throw std::runtime_error("AliasFreeActivationConfig.channels must be positive");
    }
    if (config_.kernel_size < 1) {
        throw std::runtime_error("AliasFreeActivationConfig.kernel_size must be positive");
    }
    // The ratio's range is tested first, so the modulo can't divide by zero. Divisibility gives
    // each phase filter a whole number of taps; build then narrows the ratio to 2.
    if (config_.upsample_ratio < 1 || config_.kernel_size % config_.upsample_ratio != 0) {
        throw std::runtime_error("AliasFreeActivationConfig.upsample_ratio must divide kernel_size");
    }
}

// Doubles the frame rate with two phase filters, applies the Snake form there, then filters and
// takes every second frame. Both filters see only the current and earlier frames, and the output
// has as many frames as the input.
TensorValue AliasFreeActivationModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                             const AliasFreeActivationWeights & w) const {
    require_dade(ctx);
    validate_rank_between(input, 3, 3, "input");
    // P is the number of taps in one phase filter: kernel 12 with ratio 2 gives 6.
    const int64_t C = config_.channels, K = config_.kernel_size, R = config_.upsample_ratio, P = K / R;
    if (input.shape.dims[1] != C) {
        throw std::runtime_error("AliasFreeActivation input channel mismatch");
    }
    validate_shape(w.alpha, TensorShape::from_dims({C}), "alpha");
    validate_shape(w.inv_beta, TensorShape::from_dims({C}), "inv_beta");
    // One filter per channel. In the library's reversed axis order {C, 1, 1, P} is a kernel P wide
    // and 1 high, the form the depthwise convolutions below take.
    validate_shape(w.up_filter_even, TensorShape::from_dims({C, 1, 1, P}), "up_filter_even");
    validate_shape(w.up_filter_odd, TensorShape::from_dims({C, 1, 1, P}), "up_filter_odd");
    validate_shape(w.down_filter, TensorShape::from_dims({C, 1, 1, K}), "down_filter");
    // Two phase filters interleave into exactly twice the frames, and the
    // channel rows are laid out for one sequence: anything else would fail
    // deep inside the library's reshapes.
    if (input.shape.dims[0] != 1) {
        throw std::runtime_error("AliasFreeActivation requires batch 1, got " + std::to_string(input.shape.dims[0]));
    }
    if (R != 2) {
        throw std::runtime_error("AliasFreeActivation requires upsample_ratio 2, got " + std::to_string(R));
    }
    const int64_t T = input.shape.dims[2];
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    // Treats the sequence as an image T wide and 1 high with C channels, so a 2-D depthwise
    // convolution filters along time only.
    dade_tensor * x4 = dade_reshape_4d(ctx.dade, x.tensor, T, 1, C, 1);

    dade_tensor * phases[2];
    const TensorValue * filters[2] = {&w.up_filter_even, &w.up_filter_odd};
    for (int p = 0; p < 2; p++) {
        // Padding by P - 1 on both sides gives T + P - 1 frames; with T = 100 and P = 6 that is
        // 105.
        dade_tensor * y = dade_conv_2d_dw_direct(ctx.dade, filters[p]->tensor, x4, 1, 1, (int) (P - 1), 0, 1, 1);
        // The reshape below needs dense rows in channel order, which the convolution's result may
        // not have.
        if (!dade_is_contiguous(y)) y = dade_cont(ctx.dade, y);
        dade_tensor * y2 = dade_reshape_2d(ctx.dade, y, y->ne[0], C);
        // Keeps the first T frames, where frame t depends on inputs t - P + 1 to t. The dropped P
        // - 1 frames reach into the right-hand padding.
        y2 = dade_view_2d(ctx.dade, y2, T, C, y2->nb[1], 0);
        // The view still has the longer row stride, so it must be copied before the reshape. The
        // leading axis of 1 is where the two phases are joined next.
        phases[p] = dade_reshape_3d(ctx.dade, dade_cont(ctx.dade, y2), 1, T, C);
    }
    // Joining on the innermost axis puts the phases side by side for each frame, so reading the
    // memory as rows of 2T gives even0, odd0, even1, odd1 and so on. Swapping the two would
    // shuffle the frames.
    dade_tensor * up = dade_concat(ctx.dade, phases[0], phases[1], 0);
    up = dade_reshape_2d(ctx.dade, up, T * R, C);
    // Each phase holds only half of the taps. If the taps of the whole filter sum to 1, each phase
    // sums to about 1/2, and this factor restores the signal's level.
    up = dade_scale(ctx.dade, up, (float) R);

    // One value per channel on the second axis, repeated along the 2T frames by the
    // multiplications below.
    dade_tensor * alpha = dade_reshape_2d(ctx.dade, w.alpha.tensor, 1, C);
    dade_tensor * inv_beta = dade_reshape_2d(ctx.dade, w.inv_beta.tensor, 1, C);
    if (config_.kind != 0) {
        throw std::runtime_error("Unsupported alias-free activation kind");
    }
    // Computes up + sin²(up·alpha) * inv_beta. The weight is already the reciprocal, so it
    // multiplies here, whereas snake() divides.
    dade_tensor * s = dade_sqr(ctx.dade, dade_sin(ctx.dade, dade_mul(ctx.dade, up, alpha)));
    dade_tensor * act = dade_add(ctx.dade, up, dade_mul(ctx.dade, s, inv_beta));

    // Puts K - 1 copies of the first frame in front, so the first window of the downsampling
    // filter ends on frame 0. Repeating the frame rather than using zeros avoids a step at the
    // start. With K = 1 there is nothing to add.
    if (K >= 2) {
        dade_tensor * first = dade_view_2d(ctx.dade, act, 1, C, act->nb[1], 0);
        // Serves only as the target shape for the repeat; its contents aren't read.
        dade_tensor * pad = dade_new_tensor_2d(ctx.dade, DADE_TYPE_F32, K - 1, C);
        act = dade_concat(ctx.dade, dade_repeat(ctx.dade, first, pad), act, 0);
    }
    if (!dade_is_contiguous(act)) act = dade_cont(ctx.dade, act);
    dade_tensor * a4 = dade_reshape_4d(ctx.dade, act, act->ne[0], 1, C, 1);
    // Stride R without padding returns exactly T frames: the input has 2T + K - 1, so T = 100 and
    // K = 12 give 211, and (211 - 12) / 2 + 1 = 100 in integer division. The final reshape depends
    // on this length, so padding, stride and kernel size must change together.
    dade_tensor * down = dade_conv_2d_dw_direct(ctx.dade, w.down_filter.tensor, a4, (int) R, 1, 0, 0, 1, 1);
    if (!dade_is_contiguous(down)) down = dade_cont(ctx.dade, down);
    return wrap_tensor(dade_reshape_3d(ctx.dade, down, T, C, 1), input.shape, DADE_TYPE_F32);
}

}  // namespace engine::modules

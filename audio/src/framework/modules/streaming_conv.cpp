// Streaming convolutions. Zero padding and the zeros between upsampled
// frames are written by the library's pad operator, never derived from a
// frame times zero, so an infinite or NaN edge frame cannot leak NaN into
// them.
#include "framework/modules/streaming_conv.h"

#include <stdexcept>
#include <string>

#include "framework/modules/conv2d.h"
#include "framework/modules/layout.h"
#include "framework/modules/linear.h"

namespace engine::modules {

using namespace engine::core;

DepthwiseConv1dModule::DepthwiseConv1dModule(DepthwiseConv1dConfig config) : config_(config) {
    if (config_.channels < 1 || config_.kernel_size < 1) {
        throw std::runtime_error("DepthwiseConv1dConfig dimensions must be positive");
    }
    if (config_.stride < 1 || config_.dilation < 1) {
        throw std::runtime_error("DepthwiseConv1d stride and dilation must be positive");
    }
}

TensorValue DepthwiseConv1dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                         const DepthwiseConv1dWeights & w) const {
    const DepthwiseConv1dConfig & c = config_;
    require_dade(ctx);
    validate_rank_between(input, 3, 3, "input");
    const int64_t B = input.shape.dims[0], T = input.shape.dims[2];
    validate_shape(input, TensorShape::from_dims({B, c.channels, T}), "input");
    validate_shape(w.weight, TensorShape::from_dims({c.channels, 1, c.kernel_size}), "weight");
    TensorValue x = ensure_backend_addressable_layout(ctx, input);
    if (x.type != DADE_TYPE_F32) x = TensorValue{dade_cast(ctx.dade, x.tensor, DADE_TYPE_F32), x.shape, DADE_TYPE_F32};
    const dade_type wt = w.weight.tensor->type;
    if (wt != DADE_TYPE_F32 && wt != DADE_TYPE_F16 && wt != DADE_TYPE_BF16 && !dade_is_quantized(wt)) {
        throw std::runtime_error(std::string("DepthwiseConv1dModule does not support weight type with the current dade conv path: ") +
                                 dade_type_name(wt));
    }
    TensorValue wv = ensure_backend_addressable_layout(ctx, w.weight);
    if (wt == DADE_TYPE_BF16) wv = TensorValue{dade_cast(ctx.dade, wv.tensor, DADE_TYPE_F16), wv.shape, DADE_TYPE_F16};
    if (dade_is_quantized(wt)) wv = TensorValue{dade_cast(ctx.dade, wv.tensor, DADE_TYPE_F32), wv.shape, DADE_TYPE_F32};
    const TensorValue x4 = reshape_tensor(ctx, x, TensorShape::from_dims({B, c.channels, 1, T}));
    const TensorValue w4 = reshape_tensor(ctx, wv, TensorShape::from_dims({c.channels, 1, 1, c.kernel_size}));
    const DepthwiseConv2dModule dw({c.channels, 1, c.kernel_size, 1, c.stride, 0, c.padding, 1, c.dilation, c.use_bias});
    const TensorValue y = dw.build(ctx, x4, {w4, w.bias});
    return reshape_tensor(ctx, y, TensorShape::from_dims({B, c.channels, y.shape.dims[3]}));
}

TensorValue PointwiseConv1dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                         const Conv1dWeights & w) const {
    const PointwiseConv1dConfig & c = config_;
    if (!c.as_linear) {
        return Conv1dModule({c.in_channels, c.out_channels, 1, 1, 0, 1, c.use_bias}).build(ctx, input, w);
    }
    require_dade(ctx);
    validate_rank_between(input, 3, 3, "input");
    const int64_t B = input.shape.dims[0], T = input.shape.dims[2];
    validate_shape(input, TensorShape::from_dims({B, c.in_channels, T}), "input");
    TensorValue weight = w.weight;
    if (weight.valid() && weight.shape.rank == 3) {
        validate_shape(weight, TensorShape::from_dims({c.out_channels, c.in_channels, 1}), "weight");
        weight = reshape_tensor(ctx, weight, TensorShape::from_dims({c.out_channels, c.in_channels}));
    } else {
        validate_shape(weight, TensorShape::from_dims({c.out_channels, c.in_channels}), "weight");
    }
    const TransposeModule swap({{0, 2, 1, 3}, 3});
    const TensorValue xt = swap.build(ctx, input);
    const TensorValue y = LinearModule({c.in_channels, c.out_channels, c.use_bias, 0, false}).build(ctx, xt, {weight, w.bias});
    return swap.build(ctx, y);
}

StreamingConv1dModule::StreamingConv1dModule(StreamingConv1dConfig config) : config_(config) {
    if (config_.in_channels < 1 || config_.out_channels < 1 || config_.kernel_size < 1) {
        throw std::runtime_error("StreamingConv1dConfig dimensions must be positive");
    }
    if (config_.stride < 1 || config_.dilation < 1) {
        throw std::runtime_error("StreamingConv1d stride and dilation must be positive");
    }
    if (config_.explicit_left < 0 || config_.explicit_right < 0) {
        throw std::runtime_error("StreamingConv1d explicit padding must be non-negative");
    }
}

TensorValue StreamingConv1dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                         const Conv1dWeights & w) const {
    const StreamingConv1dConfig & c = config_;
    const int64_t span = (c.kernel_size - 1) * c.dilation;
    int64_t left = 0, right = 0;
    switch (c.padding_mode) {
        case StreamingPaddingMode::stride_causal: left = span + 1 - c.stride; break;
        case StreamingPaddingMode::full_causal: left = span; break;
        case StreamingPaddingMode::explicit_padding:
            left = c.explicit_left;
            right = c.explicit_right;
            break;
        default: throw std::runtime_error("StreamingConv1dModule unknown padding mode");
    }
    if (left < 0 || right < 0) {
        throw std::runtime_error("StreamingConv1dModule computed negative padding");
    }
    require_dade(ctx);
    validate_rank_between(input, 3, 3, "input");
    const int64_t T = input.shape.dims[2];
    if (T < 1) {
        throw std::runtime_error("StreamingConv1dModule input must have frames");
    }
    TensorValue x = input;
    if (left > 0 || right > 0) {
        if (c.pad_fill == StreamingPadFill::replicate) {
            const ConcatModule join({2, false});
            auto edge = [&](int64_t frame, int64_t n) {
                const TensorValue one = SliceModule({2, frame, 1}).build(ctx, input);
                TensorShape to = input.shape;
                to.dims[2] = n;
                return RepeatModule({to}).build(ctx, one);
            };
            if (left > 0) x = join.build(ctx, edge(0, left), x);
            if (right > 0) x = join.build(ctx, x, edge(T - 1, right));
        } else {
            const TensorValue xc = ensure_backend_addressable_layout(ctx, input);
            TensorShape padded = input.shape;
            padded.dims[2] += left + right;
            x = wrap_tensor(dade_pad_ext(ctx.dade, xc.tensor, (int) left, (int) right, 0, 0, 0, 0, 0, 0), padded,
                            input.type);
        }
    }
    return Conv1dModule({c.in_channels, c.out_channels, c.kernel_size, c.stride, 0, c.dilation, c.use_bias})
        .build(ctx, x, w);
}

DepthwiseConvTranspose1dModule::DepthwiseConvTranspose1dModule(DepthwiseConvTranspose1dConfig config)
    : config_(config) {
    if (config_.channels < 1 || config_.kernel_size < 1) {
        throw std::runtime_error("DepthwiseConvTranspose1dConfig dimensions must be positive");
    }
    if (config_.stride < 1) {
        throw std::runtime_error("DepthwiseConvTranspose1d stride must be positive");
    }
}

TensorValue DepthwiseConvTranspose1dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                                  const DepthwiseConvTranspose1dWeights & w) const {
    const DepthwiseConvTranspose1dConfig & c = config_;
    require_dade(ctx);
    validate_rank_between(input, 2, 3, "input");
    const size_t r = input.shape.rank;
    const int64_t T = input.shape.dims[r - 1];
    validate_shape(input, r == 2 ? TensorShape::from_dims({c.channels, T}) : TensorShape::from_dims({1, c.channels, T}),
                   "input");
    validate_shape(w.weight, TensorShape::from_dims({c.channels, 1, 1, c.kernel_size}), "weight");
    const int64_t t_out = (T - 1) * c.stride + c.kernel_size, stuffed = (T - 1) * c.stride + 1;
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    dade_tensor * u = dade_reshape_3d(ctx.dade, x.tensor, 1, T, c.channels);
    if (c.stride > 1) {
        // Each frame followed by stride − 1 written zeros.
        u = dade_pad(ctx.dade, u, c.stride - 1, 0, 0, 0);
    }
    u = dade_reshape_2d(ctx.dade, u, c.stride * T, c.channels);
    u = dade_cont(ctx.dade, dade_view_2d(ctx.dade, u, stuffed, c.channels, u->nb[1], 0));
    u = dade_reshape_4d(ctx.dade, u, stuffed, 1, c.channels, 1);
    dade_tensor * y = dade_conv_2d_dw_direct(ctx.dade, w.weight.tensor, u, 1, 1, (int) c.kernel_size - 1, 0, 1, 1);
    if (!dade_is_contiguous(y)) y = dade_cont(ctx.dade, y);
    const TensorShape out_shape =
        r == 2 ? TensorShape::from_dims({c.channels, t_out}) : TensorShape::from_dims({1, c.channels, t_out});
    const TensorValue out = reshape_tensor(ctx, wrap_tensor(y, TensorShape::from_dims({1, c.channels, 1, t_out}),
                                                            DADE_TYPE_F32),
                                           out_shape);
    if (!w.bias) return out;
    validate_shape(*w.bias, TensorShape::from_dims({c.channels}), "bias");
    dade_tensor * b = dade_reshape_2d(ctx.dade, w.bias->tensor, 1, c.channels);
    return wrap_tensor(dade_add(ctx.dade, out.tensor, dade_repeat(ctx.dade, b, out.tensor)), out_shape, DADE_TYPE_F32);
}

}  // namespace engine::modules

// 2-D and 3-D convolutions. Width is the library's first axis, so every
// (height, width) pair is passed to the operators as (width, height). The
// causal forms pad explicitly and convolve without padding; composite
// modules build their inner modules on each call. The depthwise operator
// reads F32 filters, so other float or quantised weights are converted.
#include "framework/modules/conv2d.h"

#include <stdexcept>
#include <string>

#include "framework/modules/activations.h"
#include "framework/modules/conv1d.h"
#include "framework/modules/layout.h"
#include "framework/modules/linear.h"
#include "framework/modules/normalization.h"
#include "framework/modules/primitives.h"

namespace engine::modules {

using namespace engine::core;

namespace {
// Checks shapes, brings weights and input into a form the operators accept, and adds convolution
// operators to the build context. Conv2dModule, Conv3dModule and DepthwiseConv2dModule call a
// library operator directly and wrap its result in a shape worked out beforehand with
// conv_output_size. The other modules are layered: the residual block and the upsampling block use
// SameWidthCausalConv2dModule, which goes through CausalConv2dModule to an explicit pad and then
// Conv2dModule, so a change low in that chain reaches all of them. Modules hold nothing but their
// config; weights are passed to build on each call.
constexpr ModulePort kPorts[] = {{"input", false, false}, {"weight", true, false}, {"bias", true, true}};
constexpr ModuleSchema kDepthwiseSchema{
    "DepthwiseConv2d", "nn.conv", kPorts, 3, kOutputPorts, 1,
    "Applies a depthwise 2D convolution to channel-first inputs [batch, channels, height, width]."};
// The conv biases have their last flag false here, unlike bias in kPorts, because the block builds
// both convolutions with use_bias set and a missing bias throws. The shortcut ports have it true
// because build accepts weights without a shortcut.
constexpr ModulePort kResBlockPorts[] = {{"input", false, false},        {"conv1.weight", true, false},
                                         {"conv1.bias", true, false},     {"conv2.weight", true, false},
                                         {"conv2.bias", true, false},     {"shortcut.weight", true, true},
                                         {"shortcut.bias", true, true}};

// Defines static_schema for one module, using the macro argument both as the class prefix and, as
// text, for the schema name. N is written by hand and must equal the number of entries in the port
// array: 3 for kPorts, 7 for kResBlockPorts.
#define CONV_SCHEMA(Name, Inputs, N, Text)                                                   \
    const ModuleSchema & Name##Module::static_schema() {                                     \
        static constexpr ModuleSchema s{#Name, "nn.conv", Inputs, N, kOutputPorts, 1, Text}; \
        return s;                                                                            \
    }

// Settles the layout before the type, so the cast works on the tensor that the layout step
// returned. Input that is already F32 leaves early and gets no cast; the shape is the same on both
// paths.
TensorValue f32_input(ModuleBuildContext & ctx, const TensorValue & input) {
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    if (x.type == DADE_TYPE_F32) return x;
    return TensorValue{dade_cast(ctx.dade, x.tensor, DADE_TYPE_F32), x.shape, DADE_TYPE_F32};
}

// Adds a {channels} bias along a channel axis of a 4-D result.
TensorValue add_channel_bias(ModuleBuildContext & ctx, const TensorValue & out, const TensorValue & bias,
                             int64_t channels, bool first_axis) {
    // The length is checked before the reshape, so a bias of the wrong size is reported as a shape
    // error under the name "bias".
    validate_shape(bias, TensorShape::from_dims({channels}), "bias");
    const TensorValue y = ensure_backend_addressable_layout(ctx, out);
    // Library axes run in the reverse of the shape's order, so [batch, channels, height, width]
    // has its channels on the third library axis. A bias of 8 values becomes (1, 1, 8, 1) and is
    // then repeated over width, height and batch to match the result.
    dade_tensor * b = first_axis ? dade_reshape_4d(ctx.dade, bias.tensor, 1, 1, 1, channels)
                                 : dade_reshape_4d(ctx.dade, bias.tensor, 1, 1, channels, 1);
    return wrap_tensor(dade_add(ctx.dade, y.tensor, dade_repeat(ctx.dade, b, y.tensor)), out.shape, DADE_TYPE_F32);
}

// Fills the nested config by position, so the order of fields in CausalConv2dConfig and
// Conv2dConfig matters here. K - 1 columns are split between left and right, and K - 1 rows all go
// on top, which keeps height and width unchanged at stride 1. For K = 3 the pads are left 1, right
// 1, top 2, bottom 0: a height of 10 becomes 12 and the convolution returns 12 - 2 = 10. Output
// row t then depends on input rows t - 2 to t and on no later row.
CausalConv2dConfig same_width(const SameWidthCausalConv2dConfig & c) {
    const int64_t K = c.kernel_size;
    return {{c.in_channels, c.out_channels, K, K, 1, 1, 0, 0, 1, 1, c.use_bias}, (K - 1) / 2, K - 1 - (K - 1) / 2, K - 1, 0};
}

}  // namespace

CONV_SCHEMA(Conv2d, kPorts, 3, "Applies a 2D convolution to channel-first inputs [batch, channels, height, width].")
CONV_SCHEMA(Conv3d, kPorts, 3,
            "Applies a 3D convolution to dade-flattened channel-first inputs [batch * channels, depth, height, width].")
CONV_SCHEMA(CausalConv2d, kPorts, 3, "Applies explicit asymmetric 2D padding followed by Conv2d.")
CONV_SCHEMA(SameWidthCausalConv2d, kPorts, 3, "Applies causal-height and same-width 2D padding followed by Conv2d.")
CONV_SCHEMA(PixelNormCausalConv2dResBlock, kResBlockPorts, 7, "Applies a PixelNorm/Silu causal Conv2d residual block.")
CONV_SCHEMA(CausalConv2dUpsample, kPorts, 3,
            "Applies nearest 2D upsampling followed by causal Conv2d and temporal crop.")

const ModuleSchema & DepthwiseConv2dModule::static_schema() { return kDepthwiseSchema; }

Conv2dModule::Conv2dModule(Conv2dConfig config) : config_(config) {
    if (config_.in_channels < 1 || config_.out_channels < 1 || config_.kernel_h < 1 || config_.kernel_w < 1) {
        throw std::runtime_error("Conv2dConfig dimensions must be positive");
    }
    // conv_output_size divides by the stride, so a zero must be stopped here, before build can
    // run.
    if (config_.stride_h < 1 || config_.stride_w < 1 || config_.dilation_h < 1 || config_.dilation_w < 1) {
        throw std::runtime_error("Conv2d stride and dilation must be positive");
    }
}

TensorValue Conv2dModule::build(ModuleBuildContext & ctx, const TensorValue & input, const Conv2dWeights & w) const {
    const Conv2dConfig & c = config_;
    require_dade(ctx);
    // The rank check has to come first because the next line reads dims[2] and dims[3].
    validate_rank_between(input, 4, 4, "input");
    const int64_t B = input.shape.dims[0], H = input.shape.dims[2], W = input.shape.dims[3];
    // Batch, height and width are copied from the input itself, so the channel count is what this
    // comparison really tests.
    validate_shape(input, TensorShape::from_dims({B, c.in_channels, H, W}), "input");
    validate_shape(w.weight, TensorShape::from_dims({c.out_channels, c.in_channels, c.kernel_h, c.kernel_w}), "weight");
    // The shape is computed here rather than read back from the operator, so it must agree with
    // the operator's own rounding. Height 10 with kernel 3, stride 2, padding 1 and dilation 1
    // gives (10 + 2 - 2 - 1) / 2 + 1 = 5.
    const TensorShape out_shape = TensorShape::from_dims(
        {B, c.out_channels, conv_output_size(H, c.kernel_h, c.stride_h, c.padding_h, c.dilation_h),
         conv_output_size(W, c.kernel_w, c.stride_w, c.padding_w, c.dilation_w)});
    const TensorValue wv = regular_conv_weight(ctx, w.weight, "Conv2dModule");
    // The config decides whether a bias is applied: a missing one throws when use_bias is set, and
    // a supplied one is ignored when it is not.
    if (c.use_bias && !w.bias) throw std::runtime_error("bias is required when Conv2dConfig.use_bias is true");
    const TensorValue x = f32_input(ctx, input);
    dade_tensor * y = dade_conv_2d(ctx.dade, wv.tensor, x.tensor, c.stride_w, c.stride_h, c.padding_w, c.padding_h,
                                   c.dilation_w, c.dilation_h);
    const TensorValue out = wrap_tensor(y, out_shape, DADE_TYPE_F32);
    return c.use_bias ? add_channel_bias(ctx, out, *w.bias, c.out_channels, false) : out;
}

Conv3dModule::Conv3dModule(Conv3dConfig config) : config_(config) {
    const Conv3dConfig & c = config_;
    if (c.in_channels < 1 || c.out_channels < 1 || c.kernel_d < 1 || c.kernel_h < 1 || c.kernel_w < 1) {
        throw std::runtime_error("Conv3dConfig dimensions must be positive");
    }
    if (c.stride_d < 1 || c.stride_h < 1 || c.stride_w < 1 || c.dilation_d < 1 || c.dilation_h < 1 ||
        c.dilation_w < 1) {
        throw std::runtime_error("Conv3d stride and dilation must be positive");
    }
}

TensorValue Conv3dModule::build(ModuleBuildContext & ctx, const TensorValue & input, const Conv3dWeights & w) const {
    const Conv3dConfig & c = config_;
    require_dade(ctx);
    validate_rank_between(input, 4, 4, "input");
    // Batch and channels share the first dimension, so the batch size is recovered by division.
    // With in_channels 3, a first dimension of 6 means a batch of 2, while 7 throws here instead
    // of being rounded down.
    if (input.shape.dims[0] % c.in_channels != 0) {
        throw std::runtime_error("Conv3dModule input first dimension must be batch * in_channels");
    }
    const int64_t B = input.shape.dims[0] / c.in_channels;
    const int64_t D = input.shape.dims[1], H = input.shape.dims[2], W = input.shape.dims[3];
    // The filters are flattened the same way as the input: input and output channels are
    // multiplied into the first dimension, so 3 inputs and 4 outputs need 12 entries there.
    validate_shape(w.weight, TensorShape::from_dims({c.in_channels * c.out_channels, c.kernel_d, c.kernel_h, c.kernel_w}),
                   "weight");
    const TensorShape out_shape = TensorShape::from_dims(
        {B * c.out_channels, conv_output_size(D, c.kernel_d, c.stride_d, c.padding_d, c.dilation_d),
         conv_output_size(H, c.kernel_h, c.stride_h, c.padding_h, c.dilation_h),
         conv_output_size(W, c.kernel_w, c.stride_w, c.padding_w, c.dilation_w)});
    const TensorValue wv = regular_conv_weight(ctx, w.weight, "Conv3dModule");
    if (c.use_bias && !w.bias) throw std::runtime_error("bias is required when Conv3dConfig.use_bias is true");
    const TensorValue x = f32_input(ctx, input);
    // in_channels is passed along because the flattened first dimension alone does not tell the
    // operator where one batch item ends and the next begins.
    dade_tensor * y = dade_conv_3d(ctx.dade, wv.tensor, x.tensor, c.in_channels, c.stride_w, c.stride_h, c.stride_d,
                                   c.padding_w, c.padding_h, c.padding_d, c.dilation_w, c.dilation_h, c.dilation_d);
    const TensorValue out = wrap_tensor(y, out_shape, DADE_TYPE_F32);
    if (!c.use_bias) return out;
    // Rows b·out + o take bias o: a {out, 1, 1, 1} bias repeated B times
    // along the first axis.
    validate_shape(*w.bias, TensorShape::from_dims({c.out_channels}), "bias");
    const TensorValue yc = ensure_backend_addressable_layout(ctx, out);
    // With 4 output channels and a batch of 2 there are 8 rows, and row 5 = 1 * 4 + 1 takes bias
    // 1. The repeat fits because the row count is a multiple of out_channels by construction.
    dade_tensor * b = dade_reshape_4d(ctx.dade, w.bias->tensor, 1, 1, 1, c.out_channels);
    return wrap_tensor(dade_add(ctx.dade, yc.tensor, dade_repeat(ctx.dade, b, yc.tensor)), out_shape, DADE_TYPE_F32);
}

CausalConv2dModule::CausalConv2dModule(CausalConv2dConfig config) : config_(config) {
    if (config_.pad_left < 0 || config_.pad_right < 0 || config_.pad_top < 0 || config_.pad_bottom < 0) {
        throw std::runtime_error("CausalConv2d padding must be non-negative");
    }
    // Padding in the inner convolution applies to both sides of an axis, so it would add rows
    // below the input as well as above and undo the one-sided padding chosen here.
    if (config_.conv.padding_h != 0 || config_.conv.padding_w != 0) {
        throw std::runtime_error("CausalConv2d uses explicit Pad2d padding; Conv2dConfig padding must be zero");
    }
}

TensorValue CausalConv2dModule::build(ModuleBuildContext & ctx, const TensorValue & input, const Conv2dWeights & w) const {
    // The inner config's sizes, strides and dilations are checked by this constructor, so a bad
    // value surfaces in build and not when the causal module is created. Constructing it before
    // the pad means the error comes before any operator is added.
    const Conv2dModule conv(config_.conv);
    const TensorValue padded =
        Pad2dModule({config_.pad_left, config_.pad_right, config_.pad_top, config_.pad_bottom}).build(ctx, input);
    // Conv2dModule sees the padded tensor as its input, so its output shape already accounts for
    // the added rows and columns.
    return conv.build(ctx, padded, w);
}

SameWidthCausalConv2dModule::SameWidthCausalConv2dModule(SameWidthCausalConv2dConfig config) : config_(config) {
    if (config_.in_channels < 1 || config_.out_channels < 1 || config_.kernel_size < 1) {
        throw std::runtime_error("SameWidthCausalConv2dConfig dimensions must be positive");
    }
    // An odd kernel makes K - 1 even, so left and right padding are equal. A kernel of 4 would
    // split 3 columns into 1 and 2 and shift the result sideways.
    if (config_.kernel_size % 2 == 0) {
        throw std::runtime_error("SameWidthCausalConv2dConfig.kernel_size must be odd");
    }
}

TensorValue SameWidthCausalConv2dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                               const Conv2dWeights & w) const {
    return CausalConv2dModule(same_width(config_)).build(ctx, input, w);
}

PixelNormCausalConv2dResBlockModule::PixelNormCausalConv2dResBlockModule(PixelNormCausalConv2dResBlockConfig config)
    : config_(config) {
    if (config_.in_channels < 1 || config_.out_channels < 1 || config_.kernel_size < 1) {
        throw std::runtime_error("PixelNormCausalConv2dResBlockConfig dimensions must be positive");
    }
    if (config_.kernel_size % 2 == 0) {
        throw std::runtime_error("PixelNormCausalConv2dResBlockConfig.kernel_size must be odd");
    }
    // Written as a negated comparison so that NaN is rejected too; a plain test for <= 0 would let
    // it through.
    if (!(config_.pixel_norm_eps > 0.0f)) {
        throw std::runtime_error("PixelNormCausalConv2dResBlockConfig.pixel_norm_eps must be positive");
    }
}

TensorValue PixelNormCausalConv2dResBlockModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                                       const PixelNormCausalConv2dResBlockWeights & w) const {
    const PixelNormCausalConv2dResBlockConfig & c = config_;
    // The norm has no weights, so one instance serves both halves of the block.
    const PixelNormModule norm({c.pixel_norm_axis, c.pixel_norm_eps});
    TensorValue h = SiluModule().build(ctx, norm.build(ctx, input));
    // The first convolution carries the change from in_channels to out_channels; the second keeps
    // out_channels. Both keep height and width, which is what lets the sum at the end line up with
    // the input.
    h = SameWidthCausalConv2dModule({c.in_channels, c.out_channels, c.kernel_size, true}).build(ctx, h, w.conv1);
    h = SiluModule().build(ctx, norm.build(ctx, h));
    h = SameWidthCausalConv2dModule({c.out_channels, c.out_channels, c.kernel_size, true}).build(ctx, h, w.conv2);
    // The residual path starts from the raw input, before normalisation and activation. Without a
    // shortcut it keeps in_channels, so the caller must supply one whenever in_channels and
    // out_channels differ.
    TensorValue r = ensure_backend_addressable_layout(ctx, input);
    if (w.shortcut) {
        // Kernel size 1 makes all four pads zero, so this is a plain per-position projection
        // between channel counts.
        r = SameWidthCausalConv2dModule({c.in_channels, c.out_channels, 1, true}).build(ctx, r, *w.shortcut);
    }
    return AddModule().build(ctx, r, h);
}

CausalConv2dUpsampleModule::CausalConv2dUpsampleModule(CausalConv2dUpsampleConfig config) : config_(config) {
    const CausalConv2dUpsampleConfig & c = config_;
    if (c.channels < 1 || c.kernel_size < 1 || c.scale_h < 1 || c.scale_w < 1) {
        throw std::runtime_error("CausalConv2dUpsampleConfig dimensions must be positive");
    }
    if (c.kernel_size % 2 == 0) throw std::runtime_error("CausalConv2dUpsampleConfig.kernel_size must be odd");
    if (c.crop_front < 0 || c.crop_back < 0) {
        throw std::runtime_error("CausalConv2dUpsampleConfig crop must be non-negative");
    }
}

TensorValue CausalConv2dUpsampleModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                              const Conv2dWeights & w) const {
    const CausalConv2dUpsampleConfig & c = config_;
    require_dade(ctx);
    validate_rank_between(input, 4, 4, "input");
    // These are the sizes after upsampling, and the crop below is counted in the same enlarged
    // rows.
    const int64_t H = input.shape.dims[2] * c.scale_h, W = input.shape.dims[3] * c.scale_w;
    const TensorValue up = NearestUpsample2dModule({H, W}).build(ctx, input);
    const TensorValue y = SameWidthCausalConv2dModule({c.channels, c.channels, c.kernel_size, true}).build(ctx, up, w);
    // The convolution keeps the height, so H is still its row count. An input of 5 rows with
    // scale_h 2 and crop_front 1 gives 10 - 1 - 0 = 9 rows, starting at row 1.
    const int64_t rows = H - c.crop_front - c.crop_back;
    if (rows < 1) throw std::runtime_error("CausalConv2dUpsample crop removes all rows");
    const TensorValue cut = SliceModule({2, c.crop_front, rows}).build(ctx, y);
    // The slice is made contiguous before it is returned, so callers receive the kept rows without
    // the cropped ones between them.
    return wrap_tensor(dade_cont(ctx.dade, cut.tensor), cut.shape, DADE_TYPE_F32);
}

DepthwiseConv2dModule::DepthwiseConv2dModule(DepthwiseConv2dConfig config) : config_(config) {
    if (config_.channels < 1 || config_.kernel_h < 1 || config_.kernel_w < 1) {
        throw std::runtime_error("DepthwiseConv2dConfig dimensions must be positive");
    }
    if (config_.stride_h < 1 || config_.stride_w < 1 || config_.dilation_h < 1 || config_.dilation_w < 1) {
        throw std::runtime_error("DepthwiseConv2d stride and dilation must be positive");
    }
}

TensorValue DepthwiseConv2dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                         const Conv2dWeights & weights) const {
    const DepthwiseConv2dConfig & c = config_;
    require_dade(ctx);
    validate_rank_between(input, 4, 4, "input");
    const int64_t B = input.shape.dims[0], H = input.shape.dims[2], W = input.shape.dims[3];
    validate_shape(input, TensorShape::from_dims({B, c.channels, H, W}), "input");
    // One single-input filter per channel: the second dimension is 1, and output channels equal
    // input channels.
    validate_shape(weights.weight, TensorShape::from_dims({c.channels, 1, c.kernel_h, c.kernel_w}), "weight");
    const TensorShape out_shape = TensorShape::from_dims(
        {B, c.channels, conv_output_size(H, c.kernel_h, c.stride_h, c.padding_h, c.dilation_h),
         conv_output_size(W, c.kernel_w, c.stride_w, c.padding_w, c.dilation_w)});
    const dade_type wt = weights.weight.tensor->type;
    // Types outside this list, such as integers, are refused before any operator is added, with
    // the type's name in the message.
    if (wt != DADE_TYPE_F32 && wt != DADE_TYPE_F16 && wt != DADE_TYPE_BF16 && !dade_is_quantized(wt)) {
        throw std::runtime_error(
            std::string("DepthwiseConv2dModule does not support weight type with the current dade depthwise conv path: ") +
            dade_type_name(wt));
    }
    if (c.use_bias && !weights.bias) {
        throw std::runtime_error("bias is required when DepthwiseConv2dConfig.use_bias is true");
    }
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    dade_tensor * xf = x.type == DADE_TYPE_F32 ? x.tensor : dade_cast(ctx.dade, x.tensor, DADE_TYPE_F32);
    // Layout comes before the cast, as in f32_input; a weight that is already F32 skips the cast.
    dade_tensor * w = ensure_backend_addressable_layout(ctx, weights.weight).tensor;
    if (wt != DADE_TYPE_F32) w = dade_cast(ctx.dade, w, DADE_TYPE_F32);
    dade_tensor * y = dade_conv_2d_dw_direct(ctx.dade, w, xf, c.stride_w, c.stride_h, c.padding_w, c.padding_h,
                                             c.dilation_w, c.dilation_h);
    const TensorValue out = wrap_tensor(y, out_shape, DADE_TYPE_F32);
    if (!c.use_bias) return out;
    validate_shape(*weights.bias, TensorShape::from_dims({c.channels}), "bias");
    const TensorValue yc = ensure_backend_addressable_layout(ctx, out);
    // The bias lands on the third library axis, which holds the channels, and is repeated over
    // width, height and batch.
    dade_tensor * b = dade_reshape_4d(ctx.dade, weights.bias->tensor, 1, 1, c.channels, 1);
    return wrap_tensor(dade_add(ctx.dade, yc.tensor, dade_repeat(ctx.dade, b, yc.tensor)), out_shape, DADE_TYPE_F32);
}

}  // namespace engine::modules

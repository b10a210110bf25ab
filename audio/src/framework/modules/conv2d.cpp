// Depthwise 2-D convolution through the library's direct depthwise
// operator: one filter per channel, no image-to-column expansion. The
// operator reads F32 filters, so every other float or quantised weight is
// converted first.
#include "framework/modules/conv2d.h"

#include <stdexcept>
#include <string>

#include "framework/modules/conv1d.h"
#include "framework/modules/linear.h"

namespace engine::modules {

using namespace engine::core;

namespace {
constexpr ModulePort kPorts[] = {{"input", false, false}, {"weight", true, false}, {"bias", true, true}};
constexpr ModuleSchema kDepthwiseSchema{
    "DepthwiseConv2d", "nn.conv", kPorts, 3, kOutputPorts, 1,
    "Applies a depthwise 2D convolution to channel-first inputs [batch, channels, height, width]."};
}  // namespace

const ModuleSchema & DepthwiseConv2dModule::static_schema() { return kDepthwiseSchema; }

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
    validate_shape(weights.weight, TensorShape::from_dims({c.channels, 1, c.kernel_h, c.kernel_w}), "weight");
    const TensorShape out_shape = TensorShape::from_dims(
        {B, c.channels, conv_output_size(H, c.kernel_h, c.stride_h, c.padding_h, c.dilation_h),
         conv_output_size(W, c.kernel_w, c.stride_w, c.padding_w, c.dilation_w)});
    const dade_type wt = weights.weight.tensor->type;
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
    dade_tensor * w = ensure_backend_addressable_layout(ctx, weights.weight).tensor;
    if (wt != DADE_TYPE_F32) w = dade_cast(ctx.dade, w, DADE_TYPE_F32);
    dade_tensor * y = dade_conv_2d_dw_direct(ctx.dade, w, xf, c.stride_w, c.stride_h, c.padding_w, c.padding_h,
                                             c.dilation_w, c.dilation_h);
    const TensorValue out = wrap_tensor(y, out_shape, DADE_TYPE_F32);
    if (!c.use_bias) return out;
    validate_shape(*weights.bias, TensorShape::from_dims({c.channels}), "bias");
    const TensorValue yc = ensure_backend_addressable_layout(ctx, out);
    dade_tensor * b = dade_reshape_4d(ctx.dade, weights.bias->tensor, 1, 1, c.channels, 1);
    return wrap_tensor(dade_add(ctx.dade, yc.tensor, dade_repeat(ctx.dade, b, yc.tensor)), out_shape, DADE_TYPE_F32);
}

}  // namespace engine::modules

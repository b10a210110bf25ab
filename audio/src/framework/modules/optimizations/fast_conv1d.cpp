// FastConv1d: no per-batch splitting and no backend-dependent path; the
// image-to-column node takes the weight's element type, so quantised
// weights are refused rather than silently expanded to F32.
#include "framework/modules/optimizations/fast_conv1d.h"

#include <stdexcept>
#include <string>

#include "framework/modules/linear.h"

namespace engine::modules {

using namespace engine::core;

namespace {
// The order and the flags describe what build takes; the last flag sets bias apart as the one port
// that can be left out. The count of 3 in the schema below must follow the length of this array.
constexpr ModulePort kPorts[] = {{"input", false, false}, {"weight", true, false}, {"bias", true, true}};
constexpr ModuleSchema kSchema{
    "FastConv1d", "nn.conv.fast", kPorts, 3, kOutputPorts, 1,
    "Applies an explicit opt-in optimized 1D convolution to channel-first inputs [batch, channels, frames]."};
}  // namespace

const ModuleSchema & FastConv1dModule::static_schema() { return kSchema; }

// Zero is refused along with negative values. The kind is only stored here; an unhandled one shows
// up when build runs.
FastConv1dModule::FastConv1dModule(Conv1dConfig config, FastConv1dKind kind) : config_(config), kind_(kind) {
    if (config_.in_channels < 1 || config_.out_channels < 1 || config_.kernel_size < 1) {
        throw std::runtime_error("FastConv1dModule dimensions must be positive");
    }
    if (config_.stride < 1 || config_.dilation < 1) {
        throw std::runtime_error("FastConv1dModule stride and dilation must be positive");
    }
}

TensorValue FastConv1dModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                    const Conv1dWeights & weights) const {
    const Conv1dConfig & c = config_;
    require_dade(ctx);
    validate_rank_between(input, 3, 3, "input");
    // The rank check has to come first, because dims[2] is read here. B and T are taken from the
    // input itself, so the shape check that follows really tests the channel count alone.
    const int64_t B = input.shape.dims[0], T = input.shape.dims[2];
    validate_shape(input, TensorShape::from_dims({B, c.in_channels, T}), "input");
    validate_shape(weights.weight, TensorShape::from_dims({c.out_channels, c.in_channels, c.kernel_size}), "weight");
    // The length is worked out from the config, not read back from the operator, and is attached
    // to the result at the end, so the two must agree. By the usual convolution arithmetic, 100
    // frames with kernel 3, stride 2, padding 1 and dilation 1 give (100 + 2 - 2 - 1) / 2 + 1 =
    // 50.
    const TensorShape out_shape =
        TensorShape::from_dims({B, c.out_channels, conv_output_size(T, c.kernel_size, c.stride, c.padding, c.dilation)});
    const dade_type wt = weights.weight.tensor->type;
    if (wt != DADE_TYPE_F32 && wt != DADE_TYPE_F16 && wt != DADE_TYPE_BF16) {
        throw std::runtime_error(std::string("FastConv1dModule does not support weight type with the current dade conv path: ") +
                                 dade_type_name(wt));
    }
    if (c.use_bias && !weights.bias) {
        throw std::runtime_error("bias is required when Conv1dConfig.use_bias is true");
    }
    TensorValue x = ensure_backend_addressable_layout(ctx, input);
    dade_tensor * xf = x.type == DADE_TYPE_F32 ? x.tensor : dade_cast(ctx.dade, x.tensor, DADE_TYPE_F32);
    dade_tensor * w = ensure_backend_addressable_layout(ctx, weights.weight).tensor;
    // After this cast the operator sees only F32 or F16 weights. F16 keeps more fraction bits than
    // BF16 but has a far smaller range, so a weight beyond about 65504 in magnitude does not
    // survive it.
    if (wt == DADE_TYPE_BF16) w = dade_cast(ctx.dade, w, DADE_TYPE_F16);
    // The pointer stays null unless a branch below claims the kind, which turns an unhandled enum
    // value into an exception. A new kind needs its own branch here.
    dade_tensor * y = nullptr;
    if (kind_ == FastConv1dKind::im2col_fast_1d) {
        y = dade_conv_1d_fast_1d_im2col(ctx.dade, w, xf, c.stride, c.padding, c.dilation);
    }
    if (y == nullptr) {
        throw std::runtime_error("FastConv1dModule failed to select an implementation");
    }
    const TensorValue out = wrap_tensor(y, out_shape, DADE_TYPE_F32);
    return add_bias_if_needed(ctx, out, c.out_channels, weights.bias);
}

}  // namespace engine::modules

// Convolution and normalisation layers of the block tree.
//
// Their parameters have fixed shapes; the 2-D and 3-D convolution weights
// are half precision (their products go through F16 patch matrices) unless
// a 2-D one is switched to F32, the 1-D one keeps the weight files' type. The run-time switches
// (direct convolution, circular padding) and the weight adapter come from
// the runner context of each graph.
#include "model/common/dade_block.h"

#include "core/dade_extend.h"

namespace {

// The stored tensor through the context's weight adapter, when it has one.
dade_tensor * patched(DADERunnerContext * ctx, dade_tensor * t, const std::string & name) {
    // Null passes straight through, so callers can hand over an absent bias without testing for
    // it; without an adapter the stored tensor itself is returned.
    if (t == nullptr || !ctx->weight_adapter) {
        return t;
    }
    // The result goes back to the caller and is not written into params, so every forward starts
    // again from the stored tensor. The name must be the full one, the block's prefix followed by
    // the local name, which is why the blocks calling this keep their prefix at init.
    return ctx->weight_adapter->patch_weight(ctx->dade_ctx, ctx->backend, t, name);
}

} // namespace

// -- Conv1d --

Conv1d::Conv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding, int dilation,
               bool bias, int64_t groups, bool f32_im2col) :
    in_channels(in_channels),
    out_channels(out_channels),
    groups(groups),
    kernel_size(kernel_size),
    stride(stride),
    padding(padding),
    dilation(dilation),
    bias(bias),
    f32_im2col(f32_im2col) {}

// The prefix must already end in its dot, since local names are appended directly.
void Conv1d::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    // The test for groups >= 1 comes first so that a zero never reaches the remainder, where it
    // would be a division by zero.
    if (!(groups >= 1 && in_channels % groups == 0)) {
        throw BlockLoadError(prefix + "weight: groups >= 1 && in_channels % groups == 0 does not hold (" +
                             std::to_string(in_channels) + " input channels, " + std::to_string(groups) + " groups)");
    }
    const dade_type wtype = block_storage_type(storage_map, prefix + "weight", DADE_TYPE_F16);
    // Each output channel sees only the inputs of its own group, so the middle extent shrinks with
    // grouping: 64 input channels in 64 groups give [kernel_size, 1, out_channels], in one group
    // [kernel_size, 64, out_channels].
    params["weight"]      = dade_new_tensor_3d(ctx, wtype, kernel_size, in_channels / groups, out_channels);
    if (bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
    }
}

dade_tensor * Conv1d::forward(DADERunnerContext * ctx, dade_tensor * x) {
    DADE_ASSERT(x->ne[1] == in_channels);
    // The flag is tested before the lookup because operator[] on the map would insert a null
    // "bias" entry when init created none. The other layers guard their optional parameters in the
    // same way.
    dade_tensor * b = bias ? params["bias"] : nullptr;
    return dade_ext_conv_1d(ctx->dade_ctx, x, params["weight"], b, stride, padding, dilation, groups, f32_im2col);
}

// -- Conv2d --

Conv2d::Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride,
               std::pair<int, int> padding, std::pair<int, int> dilation, bool bias) :
    in_channels(in_channels),
    out_channels(out_channels),
    kernel_size(kernel_size),
    stride(stride),
    padding(padding),
    dilation(dilation),
    bias(bias) {}

void Conv2d::init_params(dade_context * ctx, const TensorStorageMap &, const std::string prefix) {
    this->prefix     = prefix;
    // Tensor extents run width first while the pairs are (height, width), hence second before
    // first: a kernel of {3, 5} gives [5, 3, in_channels, out_channels]. The element type is fixed
    // here, so changing f32 after init would leave a weight of the other type.
    params["weight"] = dade_new_tensor_4d(ctx, f32 ? DADE_TYPE_F32 : DADE_TYPE_F16, kernel_size.second,
                                          kernel_size.first, in_channels, out_channels);
    if (bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
    }
}

dade_tensor * conv2d_adapted(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b,
                             std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation,
                             float scale, const std::string & prefix) {
    // Both branches take the same geometry and switches, so an option added to one has to be added
    // to the other as well.
    if (!ctx->weight_adapter) {
        return dade_ext_conv_2d(ctx->dade_ctx, x, w, b, stride.second, stride.first, padding.second, padding.first,
                                dilation.second, dilation.first, ctx->conv2d_direct_enabled, ctx->circular_x_enabled,
                                ctx->circular_y_enabled, scale);
    }
    WeightAdapter::ForwardParams p;
    p.op_type               = WeightAdapter::ForwardParams::OP_CONV2D;
    // The linear fields are given neutral values; for this operation the scale travels in
    // conv2d.scale.
    p.linear.force_prec_f32 = false;
    p.linear.scale          = 1.0f;
    // Index 0 is the width direction and 1 the height, so a stride of {2, 1} becomes s0 = 1 and s1
    // = 2. Swapping them would go unnoticed with square geometry.
    p.conv2d.s0             = stride.second;
    p.conv2d.s1             = stride.first;
    p.conv2d.p0             = padding.second;
    p.conv2d.p1             = padding.first;
    p.conv2d.d0             = dilation.second;
    p.conv2d.d1             = dilation.first;
    p.conv2d.direct         = ctx->conv2d_direct_enabled;
    p.conv2d.circular_x     = ctx->circular_x_enabled;
    p.conv2d.circular_y     = ctx->circular_y_enabled;
    p.conv2d.scale          = scale;
    // The adapter receives the bare prefix, not a full tensor name as patch_weight does, because
    // weight and bias go in together.
    return ctx->weight_adapter->forward_with_lora(ctx->dade_ctx, ctx->backend, x, w, b, prefix, p);
}

dade_tensor * Conv2d::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * w = params["weight"];
    dade_tensor * b = bias ? params["bias"] : nullptr;
    if (f32) {
        // an adapter's weights patched in, as the 3-D convolution takes them
        w = patched(ctx, w, prefix + "weight");
        b = patched(ctx, b, prefix + "bias");
        // The scale member is not passed on this path; it only affects the half-precision one
        // below.
        return dade_ext_conv_2d_f32(ctx->dade_ctx, x, w, b, stride.second, stride.first, padding.second,
                                    padding.first, dilation.second, dilation.first);
    }
    return conv2d_adapted(ctx, x, w, b, stride, padding, dilation, scale, prefix);
}

// -- Conv3d --

Conv3d::Conv3d(int64_t in_channels, int64_t out_channels, Triple kernel_size, Triple stride, Triple padding,
               Triple dilation, bool bias, bool weight_type_im2col) :
    in_channels(in_channels),
    out_channels(out_channels),
    kernel_size(kernel_size),
    stride(stride),
    padding(padding),
    dilation(dilation),
    bias(bias),
    weight_type_im2col(weight_type_im2col) {}

void Conv3d::init_params(dade_context * ctx, const TensorStorageMap &, const std::string prefix) {
    this->prefix = prefix;
    const auto [kt, kh, kw] = kernel_size;
    // The kernel already takes three of the four extents, so input and output channels share the
    // last: 4 inputs and 8 outputs give 32 slices.
    params["weight"] = dade_new_tensor_4d(ctx, DADE_TYPE_F16, kw, kh, kt, in_channels * out_channels);
    if (bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
    }
}

dade_tensor * Conv3d::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * w = patched(ctx, params["weight"], prefix + "weight");
    // Patching may return a tensor of another type, while the convolution is built around the F16
    // weight that init creates. Without an adapter the weight is that very tensor, so no cast is
    // needed.
    if (ctx->weight_adapter && w->type != DADE_TYPE_F16) {
        w = dade_cast(ctx->dade_ctx, w, DADE_TYPE_F16);
    }
    dade_tensor * b          = patched(ctx, bias ? params["bias"] : nullptr, prefix + "bias");
    const auto [st, sh, sw]  = stride;
    const auto [pt, ph, pw]  = padding;
    const auto [dt, dh, dw]  = dilation;
    // in_channels is passed explicitly because the last extents of x and w are products that
    // cannot be split without it: with 4 input channels, an x whose last extent is 8 is a batch of
    // 2. Geometry is handed over as width, height, time, the reverse of the triples.
    return dade_ext_conv_3d(ctx->dade_ctx, ctx->backend, x, w, b, in_channels, sw, sh, st, pw, ph, pt, dw, dh, dt,
                            weight_type_im2col, ctx->conv3d_direct_enabled, 1.0f);
}

// -- norms --

LayerNorm::LayerNorm(int64_t normalized_shape, float eps, bool elementwise_affine, bool bias) :
    normalized_shape(normalized_shape),
    eps(eps),
    elementwise_affine(elementwise_affine),
    bias(bias) {}

void LayerNorm::init_params(dade_context * ctx, const TensorStorageMap &, const std::string prefix) {
    this->prefix = prefix;
    if (elementwise_affine) {
        params["weight"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, normalized_shape);
        // A bias exists only beside a weight: with elementwise_affine off, the bias flag has no
        // effect, and forward nests its tests the same way.
        if (bias) {
            params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, normalized_shape);
        }
    }
}

dade_tensor * LayerNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * w = nullptr;
    dade_tensor * b = nullptr;
    if (elementwise_affine) {
        w = patched(ctx, params["weight"], prefix + "weight");
        if (bias) {
            b = patched(ctx, params["bias"], prefix + "bias");
        }
    }
    // Null w and b stand for a norm without learned parameters.
    return dade_ext_layer_norm(ctx->dade_ctx, x, w, b, eps);
}

RMSNorm::RMSNorm(int64_t hidden_size, float eps, bool elementwise_affine) :
    hidden_size(hidden_size),
    eps(eps),
    elementwise_affine(elementwise_affine) {}

void RMSNorm::init_params(dade_context * ctx, const TensorStorageMap &, const std::string prefix) {
    this->prefix = prefix;
    if (elementwise_affine) {
        params["weight"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, hidden_size);
    }
}

dade_tensor * RMSNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * y = dade_rms_norm(ctx->dade_ctx, x, eps);
    // Returning here keeps the lookup below from inserting a null weight into params.
    if (!elementwise_affine) {
        return y;
    }
    dade_tensor * w = patched(ctx, params["weight"], prefix + "weight");
    // The product overwrites y, the norm's result, which nothing else here uses afterwards.
    return dade_mul_inplace(ctx->dade_ctx, y, w);
}

GroupNorm::GroupNorm(int64_t num_groups, int64_t num_channels, float eps, bool affine) :
    num_groups(num_groups),
    num_channels(num_channels),
    eps(eps),
    affine(affine) {}

void GroupNorm::init_params(dade_context * ctx, const TensorStorageMap &, const std::string prefix) {
    this->prefix = prefix;
    // One flag governs both tensors, unlike LayerNorm, which can have a weight without a bias.
    if (affine) {
        params["weight"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, num_channels);
        params["bias"]   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, num_channels);
    }
}

dade_tensor * GroupNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * w = nullptr;
    dade_tensor * b = nullptr;
    if (affine) {
        w = patched(ctx, params["weight"], prefix + "weight");
        b = patched(ctx, params["bias"], prefix + "bias");
    }
    return dade_ext_group_norm(ctx->dade_ctx, x, w, b, int(num_groups), eps);
}

// The shared autoencoder and UNet blocks.
//
// The temporal blocks work on the clip layout [P, T, C, B]: a group norm
// over it groups the C axis as it does for an image, and a convolution
// along T runs as the library's 3-D convolution over the same memory viewed
// as [P, 1, T, C·B] (no copy), with a kernel of extent 1 in W and H. The
// only copies are the rearrangements into and out of the clip layout.
#include "model/common/block.h"

#include "core/dade_extend.h"

#include <cmath>

// Builds the residual, sampling and attention layers as graph operations. Constructors register
// children in `blocks` under string keys, and the forward methods fetch them by the same keys, so
// the two must change together. The video layers turn a batch of images into one clip with
// to_clip, convolve over its frames through temporal_conv and restore the images with from_clip.
// Shortcut children exist only where the width changes, and forward tests for them by key. For
// dims 3, conv_nd uses only the first element of the kernel and padding pairs.
std::shared_ptr<UnaryBlock> conv_nd(int dims, int64_t in_channels, int64_t out_channels,
                                    std::pair<int, int> kernel_size, std::pair<int, int> padding) {
    DADE_ASSERT(dims == 2 || dims == 3);
    if (dims == 2) {
        return std::make_shared<Conv2d>(in_channels, out_channels, kernel_size, std::pair<int, int>{ 1, 1 }, padding);
    }
    return std::make_shared<Conv3d>(in_channels, out_channels, Conv3d::Triple{ kernel_size.first, 1, 1 },
                                    Conv3d::Triple{ 1, 1, 1 }, Conv3d::Triple{ padding.first, 0, 0 });
}

namespace {

// A clip [P, T, C, B] through a convolution along T: viewed as
// [P, 1, T, C·B] for the 3-D convolution, the result [P, 1, T, O·B] viewed
// back as [P, T, O, B].
dade_tensor * temporal_conv(DADERunnerContext * ctx, UnaryBlock & conv, int64_t out_channels, dade_tensor * x) {
    const int64_t P = x->ne[0], T = x->ne[1], C = x->ne[2], B = x->ne[3];
    // The reshapes reinterpret memory in place, so x has to be contiguous first. Channels and
    // clips are multiplied into the last axis: P = 1024, T = 8, C = 64, B = 1 becomes [1024, 1, 8,
    // 64].
    x               = dade_ext_cont(ctx->dade_ctx, x);
    dade_tensor * v = dade_reshape_4d(ctx->dade_ctx, x, P, 1, T, C * B);
    dade_tensor * y = conv.forward(ctx, v);
    // The element count fits only if the convolution kept the frame count, which an odd kernel k
    // with padding k / 2 does.
    return dade_reshape_4d(ctx->dade_ctx, y, P, T, out_channels, B);
}

// [W, H, C, T] -> the clip [W·H, T, C, 1], contiguous.
dade_tensor * to_clip(dade_context * ctx, dade_tensor * x) {
    // Every image of the batch becomes a frame of one single clip, so the batch must not hold
    // several clips. With W = 4, H = 2, C = 3, T = 5 the shape goes to [8, 3, 5, 1] and then to
    // [8, 5, 3, 1].
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    x = dade_reshape_4d(ctx, dade_ext_cont(ctx, x), W * H, C, T, 1);
    return dade_cont(ctx, dade_permute(ctx, x, 0, 2, 1, 3));
}

// The clip [W·H, T, C, 1] back to [W, H, C, T].
dade_tensor * from_clip(dade_context * ctx, dade_tensor * x, int64_t W, int64_t H) {
    // The product W·H cannot be split again, so the caller passes the sizes it had before to_clip.
    // Swapping axes 1 and 2 is its own inverse, hence the same permutation in both directions.
    const int64_t T = x->ne[1], C = x->ne[2];
    x = dade_cont(ctx, dade_permute(ctx, x, 0, 2, 1, 3));  // [W·H, C, T, 1]
    return dade_reshape_4d(ctx, x, W, H, C, T);
}

dade_tensor * group_norm(DADERunnerContext * ctx, DADEBlock & parent, const std::string & key, dade_tensor * x) {
    // The cast is unchecked: key must name a group norm that the parent's constructor registered.
    auto norm = std::static_pointer_cast<GroupNorm>(parent.blocks[key]);
    return norm->forward(ctx, x);
}

dade_tensor * unary(DADERunnerContext * ctx, DADEBlock & parent, const std::string & key, dade_tensor * x) {
    auto block = std::static_pointer_cast<UnaryBlock>(parent.blocks[key]);
    return block->forward(ctx, x);
}

} // namespace

// -- ResBlock --

ResBlock::ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                   int dims, bool swap_emb_dims, bool skip_t_emb) :
    channels(channels),
    emb_channels(emb_channels),
    out_channels(out_channels),
    kernel_size(kernel_size),
    dims(dims),
    skip_t_emb(skip_t_emb),
    swap_emb_dims(swap_emb_dims) {
    // Half the kernel, rounded down, keeps the size for odd kernels (3 gives 1, 1 gives 0). The
    // final addition in forward relies on that, since the shortcut path does not change W, H or T.
    const std::pair<int, int> padding = { kernel_size.first / 2, kernel_size.second / 2 };
    blocks["in_layers.0"]             = std::make_shared<GroupNorm32>(channels);
    blocks["in_layers.2"]             = conv_nd(dims, channels, out_channels, kernel_size, padding);
    // Without an embedding the child is not created at all, so no weights are expected for it and
    // emb_channels is unused.
    if (!skip_t_emb) {
        blocks["emb_layers.1"] = std::make_shared<Linear>(emb_channels, out_channels);
    }
    blocks["out_layers.0"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["out_layers.3"] = conv_nd(dims, out_channels, out_channels, kernel_size, padding);
    // The input can be added to the output directly only when the widths agree; otherwise a
    // convolution of extent 1 maps channels to out_channels.
    if (out_channels != channels) {
        blocks["skip_connection"] = conv_nd(dims, channels, out_channels, { 1, 1 }, { 0, 0 });
    }
}

dade_tensor * ResBlock::conv(DADERunnerContext * ctx, const std::string & key, dade_tensor * x) {
    auto & block = *std::static_pointer_cast<UnaryBlock>(blocks[key]);
    if (dims == 2) {
        return block.forward(ctx, x);
    }
    // Passing out_channels is right for each convolution child, the shortcut included, because
    // they all end at that width.
    return temporal_conv(ctx, block, out_channels, x);
}

dade_tensor * ResBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * emb) {
    if (emb == nullptr) {
        // A block built with an embedding layer must receive an embedding; a block built without
        // one ignores whatever is passed.
        DADE_ASSERT(skip_t_emb);
    }
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = group_norm(ctx, *this, "in_layers.0", x);
    // Working in place is possible because h is the norm's result. The input x must survive, as
    // the shortcut reads it again at the end.
    h                = dade_silu_inplace(c, h);
    h                = conv(ctx, "in_layers.2", h);
    if (!skip_t_emb && emb != nullptr) {
        // The activation is not done in place here: emb belongs to the caller, who may feed the
        // same tensor to further blocks.
        dade_tensor * e = unary(ctx, *this, "emb_layers.1", dade_silu(c, emb));
        if (dims == 2) {
            // [out, N] becomes [1, 1, out, N], so each image gets one offset per channel,
            // broadcast over all its pixels.
            e = dade_reshape_4d(c, e, 1, 1, e->ne[0], e->ne[1]);
        } else {
            // [out, d1, d2] becomes [1, out, d1, d2]. The swap turns it into [1, d1, out, d2],
            // which lines up with a clip [P, T, C, B] when d1 is the frame count and d2 the clip
            // count.
            e = dade_reshape_4d(c, e, 1, e->ne[0], e->ne[1], e->ne[2]);
            if (swap_emb_dims) {
                e = dade_cont(c, dade_permute(c, e, 0, 2, 1, 3));
            }
        }
        h = dade_add(c, h, e);
    }
    h = group_norm(ctx, *this, "out_layers.0", h);
    h = dade_silu_inplace(c, h);
    h = conv(ctx, "out_layers.3", h);
    // The presence of the child decides, which matches the width test in the constructor. The
    // shortcut takes the untouched x, not the normalised h.
    dade_tensor * s = blocks.count("skip_connection") != 0 ? conv(ctx, "skip_connection", x) : x;
    return dade_add(c, h, s);
}

// -- ResnetBlock --

ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels) :
    in_channels(in_channels),
    out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<GroupNorm32>(in_channels);
    blocks["conv1"] = std::make_shared<Conv2d>(in_channels, out_channels, std::pair<int, int>{ 3, 3 },
                                               std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
    blocks["norm2"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["conv2"] = std::make_shared<Conv2d>(out_channels, out_channels, std::pair<int, int>{ 3, 3 },
                                               std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
    // As in ResBlock, the 1×1 shortcut is registered only if the widths differ, and forward looks
    // for the key.
    if (out_channels != in_channels) {
        blocks["nin_shortcut"] = std::make_shared<Conv2d>(in_channels, out_channels, std::pair<int, int>{ 1, 1 });
    }
}

dade_tensor * ResnetBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = dade_silu_inplace(c, group_norm(ctx, *this, "norm1", x));
    h                = unary(ctx, *this, "conv1", h);
    h                = dade_silu_inplace(c, group_norm(ctx, *this, "norm2", h));
    h                = unary(ctx, *this, "conv2", h);
    dade_tensor * s  = blocks.count("nin_shortcut") != 0 ? unary(ctx, *this, "nin_shortcut", x) : x;
    return dade_add(c, h, s);
}

// -- the blend factor --

dade_tensor * blend_alpha(DADERunnerContext * ctx, dade_tensor * mix_factor) {
    // VideoResnetBlock may keep the factor in the type it was stored in, so it is cast before the
    // sigmoid. The result lies between 0 and 1; a stored 0 gives 0.5.
    dade_tensor * m = dade_ext_cast_f32(ctx->dade_ctx, ctx->backend, mix_factor);
    return dade_sigmoid(ctx->dade_ctx, m);
}

void AlphaBlender::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // The type is fixed to f32 whatever the weight files hold, unlike VideoResnetBlock, which asks
    // for the stored type.
    params["mix_factor"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
}

dade_tensor * AlphaBlender::get_alpha(DADERunnerContext * ctx) {
    return blend_alpha(ctx, params["mix_factor"]);
}

// -- VideoResnetBlock --

VideoResnetBlock::VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size) :
    ResnetBlock(in_channels, out_channels) {
    // The trailing arguments are dims 3, swap_emb_dims false and skip_t_emb true; the two flags
    // are easily exchanged. Equal input and output widths mean this stack has no shortcut
    // convolution, and video_kernel_size should be odd so that the frame count survives.
    blocks["time_stack"] = std::make_shared<ResBlock>(out_channels, 0, out_channels,
                                                      std::pair<int, int>{ video_kernel_size, 1 }, 3, false, true);
}

void VideoResnetBlock::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    const dade_type type = block_storage_type(storage_map, prefix + "mix_factor", DADE_TYPE_F32);
    params["mix_factor"] = dade_new_tensor_1d(ctx, type, 1);
}

dade_tensor * VideoResnetBlock::get_alpha(DADERunnerContext * ctx) {
    return blend_alpha(ctx, params["mix_factor"]);
}

dade_tensor * VideoResnetBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c     = ctx->dade_ctx;
    // The spatial part treats the frames as independent images of a batch; frames influence each
    // other only in the time stack below.
    x                    = ResnetBlock::forward(ctx, x);
    const int64_t W      = x->ne[0];
    const int64_t H      = x->ne[1];
    dade_tensor *  x_mix = to_clip(c, x);
    auto           stack = std::static_pointer_cast<ResBlock>(blocks["time_stack"]);
    // The null embedding is accepted because the constructor set skip_t_emb. x_mix is read again
    // for the blend, so the stack must leave it unmodified.
    dade_tensor *  x_t   = stack->forward(ctx, x_mix, nullptr);
    dade_tensor *  alpha = get_alpha(ctx);
    // Linear blend from the spatial to the temporal result: alpha 0 would keep x_mix and 1 would
    // give x_t. With x_mix = 2, x_t = 6 and alpha = 0.25 the value is 2 + 4 · 0.25 = 3.
    x                    = dade_add(c, x_mix, dade_mul(c, dade_sub(c, x_t, x_mix), alpha));
    return from_clip(c, x, W, H);
}

// -- AE3DConv --

AE3DConv::AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int video_kernel_size,
                   std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation, bool bias) :
    Conv2d(in_channels, out_channels, kernel_size, stride, padding, dilation, bias) {
    // The temporal convolution is a child next to the inherited 2-D convolution's own parameters.
    // Its width is out_channels on both sides because it runs on the 2-D result.
    blocks["time_mix_conv"] = std::make_shared<Conv3d>(out_channels, out_channels,
                                                       Conv3d::Triple{ video_kernel_size, 1, 1 },
                                                       Conv3d::Triple{ 1, 1, 1 },
                                                       Conv3d::Triple{ video_kernel_size / 2, 0, 0 });
}

dade_tensor * AE3DConv::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  y = Conv2d::forward(ctx, x);
    // The sizes come from the convolved tensor, since stride, padding and dilation may have
    // changed W and H.
    const int64_t  W = y->ne[0];
    const int64_t  H = y->ne[1];
    y                = to_clip(c, y);
    // There is no blend or residual here: the temporal result replaces the spatial one.
    y = temporal_conv(ctx, *std::static_pointer_cast<UnaryBlock>(blocks["time_mix_conv"]), out_channels, y);
    return from_clip(c, y, W, H);
}

// -- sampling --

UpSampleBlock::UpSampleBlock(int channels, int out_channels) : channels(channels), out_channels(out_channels) {
    blocks["conv"] = std::make_shared<Conv2d>(channels, out_channels, std::pair<int, int>{ 3, 3 },
                                              std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
}

dade_tensor * UpSampleBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    // Only W and H double; the padded 3×3 convolution then keeps that size, so 32×32 leaves as
    // 64×64.
    x = dade_upscale(ctx->dade_ctx, x, 2, DADE_SCALE_MODE_NEAREST);
    return unary(ctx, *this, "conv", x);
}

DownSampleBlock::DownSampleBlock(int channels, int out_channels, bool asymmetric_pad) :
    channels(channels),
    out_channels(out_channels),
    asymmetric_pad(asymmetric_pad) {
    // The key differs as well as the padding, so the flag also selects which weight names the
    // block binds to. Both forms halve even sizes, but 7 becomes 3 with asymmetric padding and 4
    // with symmetric padding.
    if (asymmetric_pad) {
        blocks["conv"] = std::make_shared<Conv2d>(channels, out_channels, std::pair<int, int>{ 3, 3 },
                                                  std::pair<int, int>{ 2, 2 }, std::pair<int, int>{ 0, 0 });
    } else {
        blocks["op"] = std::make_shared<Conv2d>(channels, out_channels, std::pair<int, int>{ 3, 3 },
                                                std::pair<int, int>{ 2, 2 }, std::pair<int, int>{ 1, 1 });
    }
}

dade_tensor * DownSampleBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    if (!asymmetric_pad) {
        return unary(ctx, *this, "op", x);
    }
    // The convolution itself has no padding in this form, so the extra column and row must be
    // added first: W = 8 grows to 9, and (9 - 3) / 2 + 1 = 4.
    x = dade_ext_pad_ext(ctx->dade_ctx, ctx->backend, x, 0, 1, 0, 1, 0, 0, 0, 0, ctx->circular_x_enabled,
                         ctx->circular_y_enabled);
    return unary(ctx, *this, "conv", x);
}

// -- AttnBlock --

AttnBlock::AttnBlock(int64_t in_channels, bool linear_projection) :
    in_channels(in_channels),
    linear_projection(linear_projection) {
    blocks["norm"] = std::make_shared<GroupNorm32>(in_channels);
    make_projections();
}

void AttnBlock::make_projections() {
    // Assigning to an existing key replaces the child, so a second call switches all four
    // projections to the other kind together.
    for (const char * key : { "q", "k", "v", "proj_out" }) {
        if (linear_projection) {
            blocks[key] = std::make_shared<Linear>(in_channels, in_channels);
        } else {
            blocks[key] = std::make_shared<Conv2d>(in_channels, in_channels, std::pair<int, int>{ 1, 1 });
        }
    }
}

void AttnBlock::init_params(dade_context *, const TensorStorageMap & storage_map, const std::string prefix) {
    // DADEBlock::init runs init_params before it walks the children, so projections swapped here
    // are the ones that get their tensors. Without this entry the constructor's choice stands.
    const auto it = storage_map.find(prefix + "proj_out.weight");
    if (it == storage_map.end()) {
        return;
    }
    const int n_dims = it->second.n_dims;
    if (n_dims == 2 && !linear_projection) {
        linear_projection = true;
        make_projections();
    } else if (n_dims == 4 && linear_projection) {
        linear_projection = false;
        make_projections();
    }
}

dade_tensor * AttnBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    dade_tensor *  h = group_norm(ctx, *this, "norm", x);
    // [W, H, C, N] -> [C, W·H, N]
    auto tokens = [&](dade_tensor * t) {
        // The permutation moves the channels to the front, as attention works on one vector of C
        // values per pixel. W stays the faster of the two pixel axes, so pixel (w, h) becomes
        // token w + W · h.
        t = dade_cont(c, dade_permute(c, t, 1, 2, 0, 3));  // [C, W, H, N]
        return dade_reshape_3d(c, t, C, W * H, N);
    };
    dade_tensor *q, *k, *v;
    // Linear layers act on the first axis and need tokens before projecting; the 1×1 convolutions
    // need the image layout and are rearranged afterwards. The output projection below mirrors
    // this.
    if (linear_projection) {
        dade_tensor * t = tokens(h);
        q               = unary(ctx, *this, "q", t);
        k               = unary(ctx, *this, "k", t);
        v               = unary(ctx, *this, "v", t);
    } else {
        q = tokens(unary(ctx, *this, "q", h));
        k = tokens(unary(ctx, *this, "k", h));
        v = tokens(unary(ctx, *this, "v", h));
    }
    dade_tensor * a = dade_ext_attention_ext(ctx, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled, 1.0f, nullptr);
    // [C, W·H, N] -> [W, H, C, N]
    auto image = [&](dade_tensor * t) {
        // This undoes tokens: with the pixel axis in front again, the reshape can split it into W
        // and H in the same order.
        t = dade_cont(c, dade_permute(c, t, 1, 0, 2, 3));  // [W·H, C, N]
        return dade_reshape_4d(c, t, W, H, C, N);
    };
    if (linear_projection) {
        a = image(unary(ctx, *this, "proj_out", a));
    } else {
        a = unary(ctx, *this, "proj_out", image(a));
    }
    return dade_add(c, a, x);
}

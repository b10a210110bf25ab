// The MiniMax-H3 video autoencoder's blocks, its rotary grid, the chunk
// helpers and the runner. The chunk walk itself is a template in the
// header; here are the pieces it calls and the runner's two roads (one
// latent frame decodes whole, more walk in chunks).

#include "model/vae/minimax_h3_vae/minimax_h3_vae.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/common/rope.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/minimax_h3/minimax_h3_layers.h"
#include "model/vae/ltx_vae.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace MiniMaxH3VAE {
namespace {

// The cast is unchecked, so B must be the type the parent's constructor stored under this key. The
// blocks here therefore keep constructor and forward in step, key by key.
template <typename B> B & child(DADEBlock & parent, const std::string & key) {
    return *std::static_pointer_cast<B>(parent.blocks.at(key));
}

// The n-th slice of extent dim of x, one wide.
dade_tensor * one_slice(dade_context * c, dade_tensor * x, int dim, int64_t at) {
    // The range is half open, at to at + 1, so the extent stays in the shape with length one. The
    // callers here wrap the result in dade_cont before using it.
    return dade_ext_slice(c, x, dim, at, at + 1, false);
}

// A one-pixel reflection pad on both sides of extent dim (0 or 1).
dade_tensor * reflect_once(dade_context * c, dade_tensor * x, int dim) {
    // The mirror leaves out the edge itself, so it needs a second row or column. Columns 0 1 2 3 4
    // become 1 0 1 2 3 4 3: index 1 goes in front and index ne - 2 = 3 goes behind.
    DADE_ASSERT(x->ne[dim] > 1 && "value->ne[dim] > 1");
    dade_tensor * before = dade_cont(c, one_slice(c, x, dim, 1));
    dade_tensor * after  = dade_cont(c, one_slice(c, x, dim, x->ne[dim] - 2));
    return dade_concat(c, dade_concat(c, before, x, dim), after, dim);
}

}  // namespace

// ---- widths ---------------------------------------------------------------------------

Dims settle_dims(const TensorStorageMap & storage_map, const std::string & prefix) {
    // Starts from the defaults in Dims and replaces a width only where the stored tensors give a
    // usable one, so an absent or odd tensor leaves its default standing.
    Dims              d;
    const std::string p = prefix.empty() ? "" : prefix + ".";
    constexpr int64_t kMax = int64_t(1) << 16;
    // Zero means "no usable size": the tensor is absent, has too few dimensions, or its extent
    // lies outside 1 to 65,536. The callers below test for zero and then keep the default.
    auto extent = [&](const std::string & name, int i) -> int64_t {
        const auto it = storage_map.find(p + name);
        if (it == storage_map.end() || i >= it->second.n_dims) {
            return 0;
        }
        const int64_t n = it->second.ne[i];
        return n > 0 && n <= kMax ? n : 0;
    };
    if (const int64_t base = extent("encoder.conv_in.bias", 0)) {
        // 32 groups cannot divide fewer than 32 channels, so a narrow encoder gets one group per
        // base channel: a base of 16 gives 16 groups, a base of 128 gives 32.
        d.base_channels = base;
        d.norm_groups   = base < 32 ? base : 32;
    }
    // The width must split into whole heads. Zero passes the modulo test, so the second condition
    // is what rejects a missing tensor. With heads of 64, a width of 1,024 gives 16 heads.
    if (const int64_t hidden = extent("decoder.x_embedder.bias", 0); hidden % kHeadDim == 0 && hidden > 0) {
        d.hidden = hidden;
        d.heads  = hidden / kHeadDim;
    }
    // Extent 0 of w2 is its input width, which is ffn itself. The w1 layer would give twice that,
    // since it produces gate and value together.
    if (const int64_t ffn = extent("decoder.transformer_blocks.0.ff.w2.weight", 0)) {
        d.ffn = ffn;
    }
    // The tokens are stored as [hidden, registers], so the count is extent 1.
    if (const int64_t r = extent("decoder.register_tokens", 1)) {
        d.registers = r;
    }
    int blocks = 0;
    // Counts blocks upwards from 0 and stops at the first index without a to_qkv weight, so a gap
    // in the numbering ends the count there. The bound of 4,096 keeps the loop finite.
    while (blocks < 4096 && storage_map.find(p + "decoder.transformer_blocks." + std::to_string(blocks) +
                                             ".attn.to_qkv.weight") != storage_map.end()) {
        ++blocks;
    }
    if (blocks > 0) {
        d.blocks = blocks;
    }
    return d;
}

// ---- encoder blocks -----------------------------------------------------------------------

CausalConv3d::CausalConv3d(int64_t in, int64_t out, Triple kernel, Triple stride, int causal_time_pad,
                           int reflect_pad_h, int reflect_pad_w) :
    Conv3d(in, out, kernel, stride, { 0, 0, 0 }, { 1, 1, 1 }, true),
    causal_time_pad(causal_time_pad),
    reflect_pad_h(reflect_pad_h),
    reflect_pad_w(reflect_pad_w) {}

// The base convolution is built with zero padding, so all padding happens here: mirrored in width
// and height, and on one side only in time.
dade_tensor * CausalConv3d::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // Each round pads the tensor the round before has already widened. The blocks here ask for 0
    // or 1 rounds.
    for (int i = 0; i < reflect_pad_w; ++i) {
        x = reflect_once(c, x, 0);
    }
    for (int i = 0; i < reflect_pad_h; ++i) {
        x = reflect_once(c, x, 1);
    }
    if (causal_time_pad > 0) {
        // Both sides' share of time padding goes in front, which makes the convolution causal.
        // With a kernel of 3 and a pad of 1, two frames are put before the first, so output frame
        // t depends on frames t - 2 to t and T frames stay T at stride 1.
        x = dade_ext_pad_ext(c, ctx->backend, x, 0, 0, 0, 0, 2 * causal_time_pad, 0, 0, 0, false, false);
    }
    return Conv3d::forward(ctx, x);
}

// Normalises frame by frame, so a frame's mean and variance never depend on later frames;
// statistics over the whole clip would break the causality the convolutions keep. The graph gains
// several nodes per frame, so its size grows with T.
dade_tensor * TemporalGroupNorm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c   = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1], T = x->ne[2], CB = x->ne[3];
    dade_tensor *  out = nullptr;
    for (int64_t t = 0; t < T; ++t) {
        dade_tensor * frame = dade_cont(c, one_slice(c, x, 2, t));
        DADE_ASSERT(frame->ne[3] % num_channels == 0 && "frame->ne[3] % num_channels == 0");
        // Channels and batch share extent 3 in the video layout. GroupNorm expects them apart, so
        // the frame becomes [W, H, C, B] for the call and goes back to [W, H, 1, C * B] to be
        // joined along time.
        frame = dade_reshape_4d(c, frame, W, H, num_channels, CB / num_channels);
        frame = GroupNorm::forward(ctx, frame);
        frame = dade_reshape_4d(c, frame, W, H, 1, CB);
        out   = out == nullptr ? frame : dade_concat(c, out, frame, 2);
    }
    return out;
}

ResnetBlock3D::ResnetBlock3D(int64_t in, int64_t out, int64_t groups) : in(in), out(out) {
    blocks["norm1"] = std::make_shared<TemporalGroupNorm>(groups, in);
    blocks["norm2"] = std::make_shared<TemporalGroupNorm>(groups, out);
    // A kernel of 3 with one mirrored pixel per side and two leading frames keeps width, height
    // and length, so the result can be added to the skip path.
    blocks["conv1"] = std::make_shared<CausalConv3d>(in, out, Conv3d::Triple{ 3, 3, 3 }, Conv3d::Triple{ 1, 1, 1 }, 1,
                                                     1, 1);
    blocks["conv2"] = std::make_shared<CausalConv3d>(out, out, Conv3d::Triple{ 3, 3, 3 }, Conv3d::Triple{ 1, 1, 1 }, 1,
                                                     1, 1);
    // Only a change of width needs a projected skip. The forward tests the same condition, so the
    // two must change together or the lookup fails.
    if (in != out) {
        blocks["nin_shortcut"] = std::make_shared<CausalConv3d>(in, out, Conv3d::Triple{ 1, 1, 1 },
                                                                Conv3d::Triple{ 1, 1, 1 }, 0, 0, 0);
    }
}

dade_tensor * ResnetBlock3D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // Normalisation and activation come before each convolution, and the skip takes x before
    // either of them.
    dade_tensor *  h = dade_silu(c, child<TemporalGroupNorm>(*this, "norm1").forward(ctx, x));
    h                = child<CausalConv3d>(*this, "conv1").forward(ctx, h);
    h                = dade_silu(c, child<TemporalGroupNorm>(*this, "norm2").forward(ctx, h));
    h                = child<CausalConv3d>(*this, "conv2").forward(ctx, h);
    dade_tensor * skip = in != out ? child<CausalConv3d>(*this, "nin_shortcut").forward(ctx, x) : x;
    return dade_add(c, h, skip);
}

Downsample3D::Downsample3D(int64_t in, int64_t out, int temporal, int spatial) : spatial(spatial) {
    // No mirrored padding is requested here, because forward adds its own on one side. Time still
    // gets two leading frames: with a temporal stride of 2, 17 frames give (17 + 2 - 3) / 2 + 1 =
    // 9.
    blocks["conv"] = std::make_shared<CausalConv3d>(in, out, Conv3d::Triple{ 3, 3, 3 },
                                                    Conv3d::Triple{ temporal, spatial, spatial }, 1, 0, 0);
}

dade_tensor * Downsample3D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // One mirrored column on the right and one mirrored row at the bottom make an even side halve
    // exactly: 256 becomes 257, then (257 - 3) / 2 + 1 = 128. Unpadded it would give 127.
    if (spatial == 2) {
        DADE_ASSERT(x->ne[0] > 1 && x->ne[1] > 1 && "x->ne[0] > 1 && x->ne[1] > 1");
        x = dade_concat(c, x, dade_cont(c, one_slice(c, x, 0, x->ne[0] - 2)), 0);
        // This works on the already widened x, so the new row also covers the added corner.
        x = dade_concat(c, x, dade_cont(c, one_slice(c, x, 1, x->ne[1] - 2)), 1);
    }
    return child<CausalConv3d>(*this, "conv").forward(ctx, x);
}

Encoder::Encoder(const Dims & d) : levels(int(d.multipliers.size())) {
    const int64_t g = d.norm_groups;
    blocks["conv_in"] = std::make_shared<CausalConv3d>(3, d.base_channels, Conv3d::Triple{ 3, 3, 3 },
                                                       Conv3d::Triple{ 1, 1, 1 }, 1, 1, 1);
    int64_t ch = d.base_channels;
    for (int i = 0; i < levels; ++i) {
        const int64_t     out = d.base_channels * d.multipliers[i];
        const std::string key = "down." + std::to_string(i);
        // The first block of a level changes the width from ch to out and the second keeps it,
        // which is why ch moves on only at the end of the loop.
        blocks[key + ".block.0"] = std::make_shared<ResnetBlock3D>(ch, out, g);
        blocks[key + ".block.1"] = std::make_shared<ResnetBlock3D>(out, out, g);
        // The stride tables are read for the first six levels only; deeper levels keep their size.
        const int s = i < 6 ? kSpatialDown[i] : 1, t = i < 6 ? kTemporalDown[i] : 1;
        // A level with both strides at 1 gets no downsample child, and forward takes the child's
        // presence as its switch.
        if (s * t > 1) {
            blocks[key + ".downsample"] = std::make_shared<Downsample3D>(out, out, t, s);
        }
        ch = out;
    }
    blocks["norm_out"] = std::make_shared<TemporalGroupNorm>(g, ch);
    // The output is twice the latent width; MiniMaxH3VideoVAE::encode later keeps the first half.
    blocks["conv_out"] = std::make_shared<CausalConv3d>(ch, 2 * d.latent_channels, Conv3d::Triple{ 3, 3, 3 },
                                                        Conv3d::Triple{ 1, 1, 1 }, 1, 1, 1);
}

dade_tensor * Encoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    x = child<CausalConv3d>(*this, "conv_in").forward(ctx, x);
    for (int i = 0; i < levels; ++i) {
        const std::string key = "down." + std::to_string(i);
        x = child<ResnetBlock3D>(*this, key + ".block.0").forward(ctx, x);
        x = child<ResnetBlock3D>(*this, key + ".block.1").forward(ctx, x);
        if (blocks.count(key + ".downsample")) {
            x = child<Downsample3D>(*this, key + ".downsample").forward(ctx, x);
        }
    }
    x = dade_silu(ctx->dade_ctx, child<TemporalGroupNorm>(*this, "norm_out").forward(ctx, x));
    return child<CausalConv3d>(*this, "conv_out").forward(ctx, x);
}

// ---- decoder blocks -------------------------------------------------------------------------

DecoderAttention::DecoderAttention(int64_t hidden, int64_t heads) : heads(heads) {
    blocks["to_qkv"] = std::make_shared<Linear>(hidden, 3 * hidden, true);
    blocks["to_out"] = std::make_shared<Linear>(hidden, hidden, true);
}

bool DecoderAttention::no_qkv_views() {
    static std::once_flag once;
    static bool           off = false;
    // The environment is read once per process, on the first call, so setting the variable later
    // changes nothing. Its presence alone counts, even with an empty value. call_once makes a
    // first call from several threads sound.
    std::call_once(once, [] { off = std::getenv("ZORV_VAE_NO_QKV_VIEWS") != nullptr; });
    return off;
}

dade_tensor * DecoderAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope) {
    dade_context * c   = ctx->dade_ctx;
    const int64_t  L   = x->ne[1];
    const int64_t  B   = x->ne[2];
    dade_tensor *  qkv = child<Linear>(*this, "to_qkv").forward(ctx, x);
    // The split is by head first and by q, k and v inside each head. With heads of 64, features 0
    // to 63 are q of head 0, 64 to 127 its k, 128 to 191 its v, and 192 starts q of head 1.
    // Cutting the row into three hidden-wide parts would mix heads.
    qkv                = dade_reshape_4d(c, qkv, 3 * kHeadDim, heads, L, B);
    const bool views   = !no_qkv_views() && view_backend(ctx->backend);
    auto part = [&](int i) {
        // The view starts i heads' width into the row but keeps the row strides of qkv, so it has
        // gaps. Where views are off or the backend does not take them, it is packed into a tensor
        // of its own.
        dade_tensor * v = dade_view_4d(c, qkv, kHeadDim, heads, L, B, qkv->nb[1], qkv->nb[2], qkv->nb[3],
                                       size_t(i) * kHeadDim * qkv->nb[0]);
        return views ? v : dade_cont(c, v);
    };
    // Queries and keys are normalised over the features of a single head, without learned weights,
    // which bounds their dot products. Values are left as they are.
    dade_tensor * q = dade_rms_norm(c, part(0), 1e-5f);
    dade_tensor * k = dade_rms_norm(c, part(1), 1e-5f);
    dade_tensor * v = part(2);
    // q and k leave the normalisation as new packed tensors, but v has no such step, so a view is
    // packed here. Without views, part has already done it.
    if (views) {
        v = dade_cont(c, v);
    }
    q               = apply_partial_rope(ctx, q, rope);  // [64, L, heads * B]
    k               = apply_partial_rope(ctx, k, rope);
    // q and k arrive with the heads folded into the batch extent, while v still has the layout
    // [64, heads, L, B].
    dade_tensor * a = dade_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f,
                                             nullptr);
    return child<Linear>(*this, "to_out").forward(ctx, a);
}

DecoderFeedForward::DecoderFeedForward(int64_t hidden, int64_t ffn) {
    blocks["w1"] = std::make_shared<Linear>(hidden, 2 * ffn, true);
    blocks["w2"] = std::make_shared<Linear>(ffn, hidden, true);
}

dade_tensor * DecoderFeedForward::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = child<Linear>(*this, "w1").forward(ctx, x);
    // The fused gate is tried only when the row splits evenly and is contiguous. The node must be
    // built before the backend can be asked about it; if the answer is no, g simply stays out of
    // the graph, since nothing leads to it.
    if (!MiniMaxH3::MLP::no_glu() && view_backend(ctx->backend) && h->ne[0] % 2 == 0 && dade_is_contiguous_1(h)) {
        dade_tensor * g = dade_swiglu(c, h);
        if (dade_backend_supports_op(ctx->backend, g)) {
            return child<Linear>(*this, "w2").forward(ctx, g);
        }
    }
    // The same arithmetic in separate nodes: the first half passes through SiLU and multiplies the
    // second. Swapping the halves would change the result.
    const std::vector<dade_tensor *> halves = dade_ext_chunk(c, h, 2, 0, true);
    return child<Linear>(*this, "w2").forward(ctx, dade_mul(c, dade_silu(c, halves[0]), halves[1]));
}

DecoderBlock::DecoderBlock(int64_t hidden, int64_t heads, int64_t ffn) : hidden(hidden) {
    blocks["norm1"] = std::make_shared<RMSNorm>(hidden, 1e-5f);
    blocks["norm2"] = std::make_shared<RMSNorm>(hidden, 1e-5f);
    blocks["attn"]  = std::make_shared<DecoderAttention>(hidden, heads);
    blocks["ff"]    = std::make_shared<DecoderFeedForward>(hidden, ffn);
}

void DecoderBlock::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // One learned factor per feature for each of the two residual branches, broadcast over all
    // tokens. The names must match the stored tensors.
    params["scale1"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, hidden);
    params["scale2"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, hidden);
}

dade_tensor * DecoderBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  a = child<DecoderAttention>(*this, "attn").forward(ctx, child<RMSNorm>(*this, "norm1").forward(ctx, x),
                                                                      rope);
    // Each branch is scaled before it is added, so a factor of 0 would switch that feature's
    // branch off and pass x through. The feed-forward then reads the sum h, not x.
    dade_tensor *  h = dade_add(c, x, dade_mul(c, a, params["scale1"]));
    dade_tensor *  f = child<DecoderFeedForward>(*this, "ff").forward(ctx, child<RMSNorm>(*this, "norm2").forward(ctx, h));
    return dade_add(c, h, dade_mul(c, f, params["scale2"]));
}

Decoder::Decoder(const Dims & d) : dims(d) {
    blocks["x_embedder"] = std::make_shared<Linear>(d.latent_channels, d.hidden, true);
    for (int i = 0; i < d.blocks; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<DecoderBlock>(d.hidden, d.heads, d.ffn);
    }
    blocks["norm_out"] = std::make_shared<LayerNorm>(d.hidden, 1e-5f);
    // A token yields 3 * 4 * 16 * 16 = 3,072 numbers: three colours for four frames of 16 by 16
    // pixels.
    blocks["proj_out"] = std::make_shared<Linear>(d.hidden, 3 * 4 * 16 * 16, true, true);
}

void Decoder::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["register_tokens"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, dims.hidden, dims.registers);
    params["mask_token"]      = dade_new_tensor_1d(ctx, DADE_TYPE_F32, dims.hidden);
}

dade_tensor * Decoder::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  w = x->ne[0], h = x->ne[1], t = x->ne[2];
    // Channels and batch share extent 3, so equality with the latent width means exactly one item.
    DADE_ASSERT(x->ne[3] == dims.latent_channels && "batch_size == 1");
    const int64_t N = w * h * t;
    // [w, h, t, C] becomes [C, w * h * t] with w running fastest, then h, then t. build_rope lists
    // its positions in the same order; changing one alone would give tokens the wrong positions.
    x = dade_reshape_2d(c, dade_cont(c, dade_permute(c, x, 1, 2, 3, 0)), dims.latent_channels, N);
    x = child<Linear>(*this, "x_embedder").forward(ctx, x);
    // The registers go behind the picture tokens, so the picture tokens stay at 0 to N - 1 and can
    // be cut out from the front at the end.
    x = dade_concat(c, x, params["register_tokens"], 1);
    // Appends one all-zero token, made by scaling the first token by 0 so that it needs no input
    // of its own. The sequence is now N + registers + 1 long and must match the N + 5 positions of
    // build_rope, which holds for four registers.
    x = dade_concat(c, x, dade_scale(c, dade_cont(c, one_slice(c, x, 1, 0)), 0.0f), 1);
    x = dade_reshape_3d(c, x, dims.hidden, x->ne[1], 1);
    for (int i = 0; i < dims.blocks; ++i) {
        x = child<DecoderBlock>(*this, "transformer_blocks." + std::to_string(i)).forward(ctx, x, rope);
        dv::dade_graph_cut::mark_graph_cut(x, "minimax_h3_vae.decoder.blocks." + std::to_string(i), "hidden_states");
    }
    x = child<Linear>(*this, "proj_out").forward(ctx, child<LayerNorm>(*this, "norm_out").forward(ctx, x));
    // Keeps the first N rows and drops the registers and the zero token, which have served only
    // inside the attention.
    x = dade_cont(c, dade_view_3d(c, x, x->ne[0], N, 1, x->nb[1], size_t(N) * x->nb[1], 0));
    // Every latent cell opens into 4 frames of 16 by 16 pixels: a latent of 16 x 16 x 5 becomes
    // 256 x 256 and 20 frames.
    return DiT::unpatchify_3d(c, x, t, h, w, 4, 16, 16, true);
}

MiniMaxH3VideoVAE::MiniMaxH3VideoVAE(bool decode_only, const Dims & d) : decode_only(decode_only), dims(d) {
    // A decode-only network has neither of these children, so encode must not be called on it; the
    // runner checks this before building a graph.
    if (!decode_only) {
        blocks["encoder"]    = std::make_shared<Encoder>(d);
        blocks["quant_conv"] = std::make_shared<Conv3d>(2 * d.latent_channels, 2 * d.latent_channels,
                                                        Conv3d::Triple{ 1, 1, 1 });
    }
    blocks["post_quant_conv"] = std::make_shared<Conv3d>(d.latent_channels, d.latent_channels, Conv3d::Triple{ 1, 1, 1 });
    blocks["decoder"]         = std::make_shared<Decoder>(d);
}

dade_tensor * MiniMaxH3VideoVAE::encode(DADERunnerContext * ctx, dade_tensor * pixels, dade_tensor * image_mean,
                                        dade_tensor * image_std) {
    dade_context * c = ctx->dade_ctx;
    // The mean and deviation are [1, 1, 1, 3] and broadcast over the colour axis. A red value of
    // 0.5 becomes (0.5 - 0.485) / 0.229, about 0.066.
    dade_tensor *  x = dade_div(c, dade_sub(c, pixels, image_mean), image_std);
    x                = child<Encoder>(*this, "encoder").forward(ctx, x);
    x                = child<Conv3d>(*this, "quant_conv").forward(ctx, x);
    // Only the first half of the doubled channels is the latent, 24 of 48 for a latent width of
    // 24; the second half is dropped, so encoding draws no random numbers here.
    return dade_ext_slice(c, x, 3, 0, dims.latent_channels, true);
}

dade_tensor * MiniMaxH3VideoVAE::decode(DADERunnerContext * ctx, dade_tensor * latents, dade_tensor * rope,
                                        dade_tensor * image_mean, dade_tensor * image_std) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  x = child<Conv3d>(*this, "post_quant_conv").forward(ctx, latents);
    x                = child<Decoder>(*this, "decoder").forward(ctx, x, rope);
    // Undoes the encoder's normalisation in reverse order, first times the deviation, then plus
    // the mean. The clamp must follow: a red output of 2.5 gives about 1.06 and is cut to 1.
    x                = dade_add(c, dade_mul(c, x, image_std), image_mean);
    return dade_clamp(c, x, 0.0f, 1.0f);
}

// ---- rotary grid ----------------------------------------------------------------------------

const dv::Tensor<float> & RopeGridCache::get(
    const std::array<int64_t, 3> & k, const std::function<dv::Tensor<float>(int64_t, int64_t, int64_t)> & builder) {
    // Holds one grid, the latest. The test for an empty table covers the first call, when key has
    // not been set by a build. The returned reference shows new contents once another size is
    // asked for.
    if (table.empty() || k != key) {
        table = builder(k[0], k[1], k[2]);
        key   = k;
        ++builds;
    }
    return table;
}

dv::Tensor<float> MiniMaxH3VideoVAERunner::build_rope(int64_t W, int64_t H, int64_t T) {
    auto centre = [](int64_t i, int64_t n) {
        // Positions are cell centres scaled to the range -2π to 2π, whatever the extent. With n =
        // 4, index 0 gives (0.125 * 2 - 1) * 2π, about -4.71; with n = 1 the only position is 0.
        // The extent therefore sets the spacing, not the range.
        return ((float(i) + 0.5f) / float(n) * 2.0f - 1.0f) * 6.2831855f;
    };
    Rope::Ids ids;
    ids.reserve(size_t(W * H * T + 5));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t w = 0; w < W; ++w) {
                ids.push_back({ centre(t, T), centre(h, H), centre(w, W) });
            }
        }
    }
    // Five positions for the tokens the decoder appends. At position 0 all angles are 0, so the
    // rotation leaves those tokens unchanged.
    for (int i = 0; i < 5; ++i) {
        ids.push_back({ 0.0f, 0.0f, 0.0f });
    }
    const int64_t      L = int64_t(ids.size());
    // Three axes of 16 features make 48, hence 24 pairs with a 2 x 2 rotation each. That is fewer
    // than the 64 features of a head, so the rotation is a partial one.
    std::vector<float> pe = Rope::embed_nd(ids, 1, 100.0f, { 16, 16, 16 });
    return dv::Tensor<float>({ 2, 2, 24, L }, std::move(pe));
}

// ---- latent statistics ------------------------------------------------------------------------

const float kLatentMean[24] = { 0.85809034f,  -0.96065915f, 1.066164f,    -0.50903255f, -0.2727582f,  -1.3675414f,
                                -0.2553255f,  -0.26907554f, -0.5376841f,  -0.04640973f, 0.66573703f,  0.19690128f,
                                -0.5460608f,  -0.4035342f,  -0.23683025f, 0.25928453f,  -0.30133945f, 0.21134199f,
                                -1.1206849f,  0.35819334f,  -0.042251438f, 0.260483f,   0.22864093f,  0.7056032f };
// Entries pair by index with kLatentMean, one per latent channel. through_statistics divides by
// them, so none may be 0.
const float kLatentStd[24]  = { 1.2223774f,  1.2767264f, 1.6831775f, 1.7549455f, 1.5636216f, 2.1941435f,
                                0.9653138f,  1.0569886f, 0.8419489f, 0.7729953f, 1.8955938f, 0.94684184f,
                                0.79968095f, 0.449889f,  0.71974f,   0.6936293f, 2.961095f,  2.76942f,
                                3.0496185f,  2.1088054f, 3.2762263f, 3.1627357f, 2.2816813f, 2.6127844f };

// ---- chunk helpers --------------------------------------------------------------------------

dv::Tensor<float> MiniMaxH3VideoVAERunner::ensure_video_shape(const dv::Tensor<float> & tensor) {
    DADE_ASSERT((tensor.dim() == 4 || tensor.dim() == 5) && "tensor.dim() == 4");
    if (tensor.dim() == 5) {
        return tensor;
    }
    // A rank of 4 is read as a picture [W, H, C, N] and gets a time extent of 1. The reshape acts
    // on the copy, so the caller's tensor keeps its shape.
    dv::Tensor<float> out = tensor;
    out.reshape_({ tensor.shape(0), tensor.shape(1), 1, tensor.shape(2), tensor.shape(3) });
    return out;
}

dv::Tensor<float> MiniMaxH3VideoVAERunner::repeat_last_frame(const dv::Tensor<float> & x, int64_t n) {
    if (n <= 0) {
        return x;
    }
    const std::vector<int64_t> & s = x.shape();
    // Time lies inside the channel axis in memory, so each of the C * N channels has its own run
    // of T frames and has to be extended separately; appending at the end of the buffer would
    // touch only the last channel.
    const int64_t plane = s[0] * s[1], T = s[2], outer = s[3] * s[4];
    dv::Tensor<float> out({ s[0], s[1], T + n, s[3], s[4] });
    for (int64_t o = 0; o < outer; ++o) {
        const float * src = x.data() + o * T * plane;
        float *       dst = out.data() + o * (T + n) * plane;
        std::memcpy(dst, src, size_t(T * plane) * sizeof(float));
        for (int64_t k = 0; k < n; ++k) {
            // Needs at least one frame to repeat. The encoder gets that from refusal, which turns
            // away inputs without elements.
            std::memcpy(dst + (T + k) * plane, src + (T - 1) * plane, size_t(plane) * sizeof(float));
        }
    }
    return out;
}

dv::Tensor<float> MiniMaxH3VideoVAERunner::blend_temporal(const dv::Tensor<float> & previous,
                                                          const dv::Tensor<float> & current, int64_t overlap) {
    dv::Tensor<float> out = current;
    blend_temporal_in_place(previous, out, overlap);
    return out;
}

dv::Tensor<float> MiniMaxH3VideoVAERunner::keep_frames(dv::Tensor<float> video,
                                                       const std::vector<std::pair<int64_t, int64_t>> & ranges) {
    DADE_ASSERT(video.dim() == 5 && "video.dim() == 5");
    const int64_t T    = video.shape(2);
    int64_t       kept = 0, last_end = 0;
    for (const auto & [first, end] : ranges) {
        // The ranges must ascend without overlap. The in-place move below depends on it, because a
        // range reaching back could read frames that were already overwritten.
        DADE_ASSERT(last_end <= first && first <= end && end <= T && "ranges ascending, apart and inside the video");
        kept += end - first;
        last_end = end;
    }
    const int64_t plane = video.shape(0) * video.shape(1), outer = video.shape(3) * video.shape(4);
    float *       data  = video.data();
    // every frame moves to a place no later than its own, so in this order
    // nothing is overwritten before it is moved
    float * dst = data;
    for (int64_t o = 0; o < outer; ++o) {
        for (const auto & [first, end] : ranges) {
            const size_t n = size_t((end - first) * plane);
            // With T = 5 and ranges 1 to 2 and 3 to 5, channel 0 keeps frames 1, 3 and 4 in places
            // 0 to 2, and channel 1 follows directly at place 3. Source and target may overlap
            // when the shift is shorter than the range, hence memmove.
            std::memmove(dst, data + (o * T + first) * plane, n * sizeof(float));
            dst += n;
        }
    }
    std::vector<int64_t> shape = video.shape();
    shape[2]                   = kept;
    // Takes over the buffer and shortens it instead of allocating a second video. The pointer data
    // must not be used to reach the old tensor after this.
    std::vector<float> values  = std::move(video.values());
    values.resize(size_t(dv::tensor_numel(shape)));
    return dv::Tensor<float>(std::move(shape), std::move(values));
}

void MiniMaxH3VideoVAERunner::blend_temporal_in_place(const dv::Tensor<float> & previous, dv::Tensor<float> & out,
                                                      int64_t overlap) {
    // An alias of out under the other name, so the shape checks read the same tensor that is
    // written below.
    const dv::Tensor<float> & current = out;
    DADE_ASSERT(previous.dim() == 5 && current.dim() == 5 && "previous.dim() == 5 && current.dim() == 5");
    DADE_ASSERT(previous.shape()[0] == current.shape()[0] && previous.shape()[1] == current.shape()[1] &&
                previous.shape()[3] == current.shape()[3] && previous.shape()[4] == current.shape()[4] &&
                "previous.shape()[0] == current.shape()[0] && previous.shape()[1] == current.shape()[1] && "
                "previous.shape()[3] == current.shape()[3] && previous.shape()[4] == current.shape()[4]");
    const int64_t Tp = previous.shape(2), Tc = current.shape(2);
    // The overlap is cut to the frames both sides really have. If nothing remains, out stays as it
    // came.
    const int64_t K  = std::min({ overlap, Tp, Tc });
    const int64_t plane = current.shape(0) * current.shape(1), outer = current.shape(3) * current.shape(4);
    if (K <= 0 || plane <= 0 || outer <= 0) {
        return;
    }
    for (int64_t o = 0; o < outer; ++o) {
        for (int64_t k = 0; k < K; ++k) {
            // The weight runs from 0 up to just below 1. With K = 4 it is 0, 0.25, 0.5, 0.75: the
            // first frame is wholly the previous chunk's, and frame 4, untouched, is wholly the
            // current one's.
            const float   w   = float(k) / float(K);
            // Pairs the last K frames of previous with the first K of out. The two may differ in
            // length, so each offset uses its own T.
            const float * p   = previous.data() + (o * Tp + Tp - K + k) * plane;
            float *       dst = out.data() + (o * Tc + k) * plane;
            for (int64_t i = 0; i < plane; ++i) {
                dst[i] = p[i] * (1.0f - w) + dst[i] * w;
            }
        }
    }
}

int64_t MiniMaxH3VideoVAERunner::frame_cap(int64_t a) {
    // Whole groups of five beyond the first two count 17 each, plus 5: a = 2 gives 5, a = 7 gives
    // 22, a = 12 gives 39. The division truncates towards zero, so a = 1 also gives 5; the lower
    // bound of 1 catches negative results.
    return std::max<int64_t>(1, 17 * ((a - 2) / 5) + 5);
}

bool MiniMaxH3VideoVAERunner::no_async_frames() {
    static std::once_flag once;
    static bool           off = false;
    std::call_once(once, [] { off = std::getenv("ZORV_VAE_NO_ASYNC_FRAMES") != nullptr; });
    return off;
}

// ---- runner -------------------------------------------------------------------------------

namespace {

// A picture's result in the picture's own rank: [W, H, 1, C, N] -> [W, H, C, N].
dv::Tensor<float> drop_time_axis(dv::Tensor<float> t) {
    // A result with more than one frame, or an empty one from a failed run, passes through
    // unchanged.
    if (t.dim() == 5 && t.shape(2) == 1) {
        t.reshape_({ t.shape(0), t.shape(1), t.shape(3), t.shape(4) });
    }
    return t;
}

dv::Tensor<float> channel_table(const float * values, int64_t n) {
    // The shape puts the values on the channel axis, so they broadcast over width, height and
    // time.
    return dv::Tensor<float>({ 1, 1, 1, n }, std::vector<float>(values, values + n));
}

}  // namespace

MiniMaxH3VideoVAERunner::MiniMaxH3VideoVAERunner(dade_backend * backend, const TensorStorageMap & storage_map,
                                                 const std::string & prefix,
                                                 std::shared_ptr<DeviceResidencyManager> residency_manager,
                                                 bool decode_only) :
    VAE(VERSION_MINIMAX_H3, backend, prefix, std::move(residency_manager)),
    decode_only(decode_only),
    network(decode_only, settle_dims(storage_map, prefix)) {
    // The graph itself converts between pixels of 0 to 1 and normalised values, so a further
    // change of range would shift the colours.
    scale_pixel_range = false;
    static const float kImageMean[3] = { 0.485f, 0.456f, 0.406f };
    static const float kImageStd[3]  = { 0.229f, 0.224f, 0.225f };
    image_mean   = channel_table(kImageMean, 3);
    image_std    = channel_table(kImageStd, 3);
    latents_mean = channel_table(kLatentMean, 24);
    latents_std  = channel_table(kLatentStd, 24);
    network.init(params_ctx, storage_map, prefix);
}

std::string MiniMaxH3VideoVAERunner::refusal(const dv::Tensor<float> & input, bool decode_graph) const {
    const std::string d = "minimax_h3_video_vae: ";
    // An empty string means accepted. The rank has to be checked first, since the lines below
    // index the shape from its end, where channels and batch sit in both layouts.
    if (input.dim() != 4 && input.dim() != 5) {
        return d + "an input of rank " + std::to_string(input.dim()) + " " +
               dv::tensor_shape_to_string(input.shape()) + "; pictures are [W, H, C, N] and videos [W, H, T, C, N]";
    }
    const int64_t batch    = input.shape(input.dim() - 1);
    const int64_t channels = input.shape(input.dim() - 2);
    if (batch != 1) {
        return d + "a batch of " + std::to_string(batch) + " in " + dv::tensor_shape_to_string(input.shape()) +
               "; one picture or video at a time";
    }
    const int64_t want = decode_graph ? network.dims.latent_channels : 3;
    if (channels != want) {
        return d + std::string(decode_graph ? "latents" : "pixels") + " of " + std::to_string(channels) +
               " channels; this autoencoder takes " + std::to_string(want);
    }
    if (!decode_graph && (input.shape(0) < 32 || input.shape(1) < 32)) {
        return d + "a " + std::to_string(input.shape(0)) + "x" + std::to_string(input.shape(1)) +
               " picture is too small to encode; both sides must be at least 32 pixels";
    }
    // Catches a zero extent that the earlier checks let through, such as a video of no frames, so
    // the code after it can count on at least one frame.
    if (input.numel() == 0) {
        return d + "an input without elements " + dv::tensor_shape_to_string(input.shape());
    }
    return {};
}

dv_tiling_params_t MiniMaxH3VideoVAERunner::resolve_tiling_params(dv_tiling_params_t tiling) {
    // With tiling switched off by the caller, its overlap is not used and a quarter is set
    // instead. The network still always runs in tiles.
    if (!tiling.enabled) {
        tiling.target_overlap = 0.25f;
    }
    // The default of 256 applies only when neither an absolute nor a relative size was given, and
    // separately for each axis.
    if (tiling.tile_size_x == 0 && tiling.rel_size_x == 0.0f) {
        tiling.tile_size_x = 256;
    }
    if (tiling.tile_size_y == 0 && tiling.rel_size_y == 0.0f) {
        tiling.tile_size_y = 256;
    }
    tiling.enabled  = true;
    // Time is split by the runner itself, in encode and in decode_chunked.
    tiling.temporal = false;
    return tiling;
}

dv::Tensor<float> MiniMaxH3VideoVAERunner::_compute(int n_threads, const dv::Tensor<float> & input, bool decode_graph) {
    const std::string refused = refusal(input, decode_graph);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    if (!decode_graph && decode_only) {
        LOG_ERROR("the MiniMax-H3 video VAE was built decode-only, so its encoder does not exist");
        return {};
    }
    const dv::Tensor<float> x = ensure_video_shape(input);
    const dv::Tensor<float> * rope = nullptr;
    if (decode_graph) {
        // The key is the size of this input, so tiles of equal size share one table. The pointer
        // leads into the cache and must stay valid while the build below runs, so nothing may
        // request another grid in between.
        rope = &rope_cache.get({ x.shape(0), x.shape(1), x.shape(2) }, build_rope);
    }
    auto build = [&]() -> dade_cgraph * {
        // Room for many nodes: the encoder's normalisation adds several per frame and layer.
        dade_cgraph *     gf   = new_graph_custom(262144);
        dade_tensor *     in   = make_optional_input(x);
        dade_tensor *     mean = make_optional_input(image_mean);
        dade_tensor *     std  = make_optional_input(image_std);
        DADERunnerContext ctx  = get_context(gf);
        dade_tensor *     out  = decode_graph ? network.decode(&ctx, in, make_optional_input(*rope), mean, std)
                                              : network.encode(&ctx, in, mean, std);
        dade_build_forward_expand(gf, out);
        return gf;
    };
    // Graph tensors have four extents, so the batch of 1 is restored here to give the five that
    // the callers slice and join.
    return restore_trailing_singleton_dims(compute(build, n_threads, false), 5);
}

dv::Tensor<float> MiniMaxH3VideoVAERunner::encode(int n_threads, const dv::Tensor<float> & pixels,
                                                  dv_tiling_params_t tiling, bool a, bool b) {
    if (decode_only) {
        LOG_ERROR("the MiniMax-H3 video VAE was built decode-only, so its encoder does not exist");
        return {};
    }
    const std::string refused = refusal(pixels, false);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    dv::Tensor<float> x = ensure_video_shape(pixels);
    tiling              = resolve_tiling_params(tiling);
    const int64_t T     = x.shape(2);
    if (T == 1) {
        dv::Tensor<float> out = VAE::encode(n_threads, x, tiling, a, b, true);
        // A single picture needs one latent frame; if more come back, the last is kept.
        if (!out.empty() && out.dim() == 5 && out.shape(2) >= 2) {
            out = dv::ops::slice(out, 2, out.shape(2) - 1, out.shape(2));
        }
        return pixels.dim() == 4 ? drop_time_axis(std::move(out)) : out;
    }
    // Fills the last group of 17 with copies of the final frame: 20 frames leave 3 over, so 14 are
    // added and two full groups of 17 result.
    if (const int64_t r = T % 17; r > 0) {
        x = repeat_last_frame(x, 17 - r);
    }
    const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(x.shape(2), { 17, 0 });
    dv::Tensor<float>         out  = process_vae_temporal_tiles(x, plan, [&](const dv::Tensor<float> & tile,
                                                                            const VAETemporalTile &) {
        // The last argument is false here, unlike the picture road, and runner_end follows once
        // after all groups are through.
        return VAE::encode(n_threads, tile, tiling, a, b, false);
    });
    runner_end();
    if (out.empty()) {
        return out;
    }
    // The last three latent frames are cut off, ten becoming seven. With fewer than four nothing
    // is cut, so the result never becomes empty.
    if (out.shape(2) >= 4) {
        out = dv::ops::slice(out, 2, 0, out.shape(2) - 3);
    }
    return out;
}

bool MiniMaxH3VideoVAERunner::decode_chunked(int n_threads, const dv::Tensor<float> & z, dv_tiling_params_t tiling,
                                             const Sink & sink, bool b, bool c, bool d) {
    auto decode_chunk = [&](const dv::Tensor<float> & chunk) {
        return VAE::decode(n_threads, chunk, tiling, true, b, c, d, false);
    };
    bool ok = false;
    // runner_end has to run on both roads out, also when the sink or a chunk's decode throws; the
    // exception then goes on to the caller.
    try {
        ok = walk_chunks(z, decode_chunk, sink);
    } catch (...) {
        runner_end();
        throw;
    }
    runner_end();
    return ok;
}

dv::Tensor<float> MiniMaxH3VideoVAERunner::decode(int n_threads, const dv::Tensor<float> & latents,
                                                  dv_tiling_params_t tiling, bool a, bool b, bool c, bool d) {
    const std::string refused = refusal(latents, true);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    const dv::Tensor<float> z = ensure_video_shape(latents);
    tiling                    = resolve_tiling_params(tiling);
    if (z.shape(2) == 1) {
        dv::Tensor<float> out = VAE::decode(n_threads, z, tiling, a, b, c, d, true);
        // One latent frame decodes to four pixel frames, of which the last is the picture.
        if (!out.empty() && out.dim() == 5 && out.shape(2) >= 2) {
            out = dv::ops::slice(out, 2, out.shape(2) - 1, out.shape(2));
        }
        return latents.dim() == 4 ? drop_time_axis(std::move(out)) : out;
    }
    // The collector holds the whole video from the first piece on, so each
    // piece is copied once into its place.
    dv::Tensor<float> video;
    auto collect = [&](const dv::Tensor<float> & piece, int64_t first, int64_t total) {
        const std::vector<int64_t> & s = piece.shape();
        // The total given with the first piece fixes the length of the whole video, so later
        // pieces must fit inside it.
        if (video.empty()) {
            video = dv::Tensor<float>({ s[0], s[1], total, s[3], s[4] });
        }
        dv::ops::slice_assign(&video, 2, first, first + s[2], piece);
        return true;
    };
    // On failure the pieces collected so far are dropped, and the caller gets an empty tensor
    // rather than a partly filled video.
    if (!decode_chunked(n_threads, z, tiling, collect, b, c, d)) {
        return {};
    }
    return video;  // moved, not copied: the video is the largest thing the decode holds
}

bool MiniMaxH3VideoVAERunner::decode_frames(int n_threads, const dv::Tensor<float> & latents,
                                            dv_tiling_params_t tiling, const Sink & sink, bool b, bool c, bool d) {
    const std::string refused = refusal(latents, true);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return false;
    }
    const dv::Tensor<float> z = ensure_video_shape(latents);
    if (z.shape(2) == 1) {
        // z already has five extents, so decode returns five as well and the sink sees the same
        // layout for a picture as for a video.
        const dv::Tensor<float> out = decode(n_threads, z, tiling, true, b, c, d);
        if (out.empty()) {
            return false;
        }
        return sink(out, 0, out.shape(2));
    }
    tiling = resolve_tiling_params(tiling);
    // The sink gets the pieces as they are decoded, so the whole video is not collected here;
    // pieces handed over before a failure stay with the sink.
    return decode_chunked(n_threads, z, tiling, sink, b, c, d);
}

namespace {

// Each channel plane of a picture or video latent through the channel's
// statistics: to the autoencoder's latent (times std plus mean) or back.
// Another rank passes unchanged, for the decode to refuse.
dv::Tensor<float> through_statistics(const dv::Tensor<float> & latents, bool to_vae) {
    if (latents.dim() != 4 && latents.dim() != 5) {
        return latents;
    }
    dv::Tensor<float>            out   = MiniMaxH3VideoVAERunner::ensure_video_shape(latents);
    const std::vector<int64_t> & s     = out.shape();
    // One channel's values over all its frames, since time lies inside the channel axis.
    const int64_t                plane = s[0] * s[1] * s[2];
    for (int64_t ch = 0; ch < s[3] * s[4]; ++ch) {
        // The modulo starts the table again for the next batch item when a latent has 24 channels.
        const float m = kLatentMean[ch % 24], sd = kLatentStd[ch % 24];
        float *     p = out.data() + ch * plane;
        for (int64_t i = 0; i < plane; ++i) {
            // In channel 0 a value of 1 becomes 1 * 1.2223774 + 0.85809034, about 2.08, and the
            // other branch brings it back to 1 within float rounding.
            p[i] = to_vae ? p[i] * sd + m : (p[i] - m) / sd;
        }
    }
    if (latents.dim() == 4) {
        out.reshape_(latents.shape());
    }
    return out;
}

}  // namespace

dv::Tensor<float> MiniMaxH3VideoVAERunner::diffusion_to_vae_latents(const dv::Tensor<float> & latents) {
    return through_statistics(latents, true);
}

dv::Tensor<float> MiniMaxH3VideoVAERunner::vae_to_diffusion_latents(const dv::Tensor<float> & latents) {
    return through_statistics(latents, false);
}

void MiniMaxH3VideoVAERunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    network.get_param_tensors(tensors, prefix);
}

}  // namespace MiniMaxH3VAE

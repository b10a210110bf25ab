// The MageVAE's blocks, its model and its runner.
//
// The zero inputs (the noisy image, the encoder's zero latent, the
// timesteps) are made inside the graph from the runner's ones tensor, so
// they need no upload; the patch position table is computed once and bound
// as an input of every decode graph.
#include "model/vae/mage_vae.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "core/rng.h"
#include "core/shape_ops.h"
#include "core/tensor_ops.h"
#include "model/diffusion/dit/dit.h"
#include "model/vae/tae.h"

#include <cmath>
#include <string>

namespace MageVAE {

namespace {

// Channel width shared by both DiCo trunks, the latent decoder and the timestep embedding.
// DiCoBlock's modulation layer takes a condition as wide as its own channels, so the embedder and
// the trunks must keep the same width.
constexpr int64_t kWidth    = 384;
constexpr int     kTrunk    = 21;
constexpr int64_t kPixels   = 256;  // per 16 x 16 cell
constexpr int     kWindow   = 32;

// The cast is unchecked: B must be the type the parent's constructor stored under this key. A
// missing key throws std::out_of_range from at().
template <typename B> B & child(DADEBlock & parent, const std::string & key) {
    return *std::static_pointer_cast<B>(parent.blocks.at(key));
}

// Square kernel, dilation 1. Padding defaults to 0, which keeps the size for 1 x 1 kernels; the 3
// x 3 callers pass pad = 1 for the same reason.
std::shared_ptr<Conv2d> conv(int64_t in, int64_t out, int k, int stride = 1, int pad = 0, bool bias = true) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{ k, k }, std::pair<int, int>{ stride, stride },
                                    std::pair<int, int>{ pad, pad }, std::pair<int, int>{ 1, 1 }, bias);
}

// Works just for children that derive from UnaryBlock, again by an unchecked cast. Blocks whose
// forward takes a condition, such as DiCoBlock, have to be reached through child().
dade_tensor * apply(DADERunnerContext * ctx, DADEBlock & parent, const std::string & key, dade_tensor * x) {
    return static_cast<UnaryBlock &>(*parent.blocks.at(key)).forward(ctx, x);
}

// h · sigmoid(ca.1(mean of h over the pixels)), per channel and item.
dade_tensor * channel_attention(DADERunnerContext * ctx, DADEBlock & block, dade_tensor * h) {
    // The mean runs over the first axis, so the pixels are flattened into it first. The result is
    // a 1 x 1 map per channel, which the 1 x 1 convolution mixes across channels and the final
    // multiplication broadcasts back over W x H.
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = h->ne[0], H = h->ne[1], C = h->ne[2], N = h->ne[3];
    dade_tensor *  a = dade_reshape_3d(c, dade_ext_cont(c, h), W * H, C, N);
    a                = dade_reshape_4d(c, dade_mean(c, a), 1, 1, C, N);
    a                = dade_sigmoid(c, apply(ctx, block, "ca.1", a));
    return dade_mul(c, h, a);
}

// [C, N] -> [1, 1, C, N]
dade_tensor * per_channel(dade_context * c, dade_tensor * v) {
    // Shapes a modulation vector so that it broadcasts over the pixels of a [W, H, C, N] map. The
    // chunk it comes from may be a view, hence the contiguous copy before the reshape.
    return dade_reshape_4d(c, dade_ext_cont(c, v), 1, 1, v->ne[0], v->ne[1]);
}

// Reshaped to rank 1 so that the embedder sees one timestep per batch item.
dade_tensor * zeros_1d(dade_context * c, int64_t n) {
    return dade_reshape_1d(c, dade_ext_zeros(c, n, 1, 1, 1), n);
}

} // namespace

// -- LayerNorm2d, DiCo blocks, timestep embedder --

void LayerNorm2d::init_params(dade_context * ctx, const TensorStorageMap &, const std::string prefix) {
    // Kept because forward needs the full tensor names to look up adapter patches. The names are
    // joined without a separator, so the prefix has to bring its own.
    this->prefix = prefix;
    // Without affine no tensors are registered, and forward then hands null weight and bias to the
    // normalisation.
    if (affine) {
        params["weight"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
        params["bias"]   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, channels);
    }
}

dade_tensor * LayerNorm2d::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  w = nullptr;
    dade_tensor *  b = nullptr;
    if (affine) {
        w = params["weight"];
        b = params["bias"];
        // Patching happens while the graph is built: the adapter returns the tensor to use in
        // place of the stored one, which itself stays registered under its name.
        if (ctx->weight_adapter) {
            w = ctx->weight_adapter->patch_weight(c, ctx->backend, w, prefix + "weight");
            b = ctx->weight_adapter->patch_weight(c, ctx->backend, b, prefix + "bias");
        }
    }
    // Layer normalisation works on the first axis, so channels move there and each pixel is
    // normalised over its own channels. The second permutation is the exact inverse and restores
    // [W, H, C, N].
    dade_tensor * y = dade_cont(c, dade_permute(c, x, 1, 2, 0, 3));  // [C, W, H, N]
    y               = dade_ext_layer_norm(c, y, w, b, 1e-6f);
    return dade_cont(c, dade_permute(c, y, 2, 0, 1, 3));
}

// The unconditioned form of the DiCo block: its norms carry learned weights, as no modulation
// supplies scale and shift. conv2 has one group per channel, so it mixes neighbours within a
// channel and the 1 x 1 convolutions mix channels.
EncoderDiCoBlock::EncoderDiCoBlock(int64_t C) {
    blocks["norm1"] = std::make_shared<LayerNorm2d>(C, true);
    blocks["norm2"] = std::make_shared<LayerNorm2d>(C, true);
    blocks["conv1"] = conv(C, C, 1);
    blocks["conv2"] = std::make_shared<Conv2d_grouped>(C, C, int32_t(C), std::pair<int, int>{ 3, 3 },
                                                       std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
    blocks["ca.1"]  = conv(C, C, 1);
    blocks["conv3"] = conv(C, C, 1);
    blocks["conv4"] = conv(C, 4 * C, 1);
    blocks["conv5"] = conv(4 * C, C, 1);
}

// Two residual branches run in sequence: the second normalises the sum left by the first, not the
// original x. Width and grid stay unchanged, as both additions require.
dade_tensor * EncoderDiCoBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = apply(ctx, *this, "norm1", x);
    h                = apply(ctx, *this, "conv2", apply(ctx, *this, "conv1", h));
    h                = dade_gelu(c, h);
    h                = apply(ctx, *this, "conv3", channel_attention(ctx, *this, h));
    x                = dade_add(c, x, h);
    h                = apply(ctx, *this, "conv4", apply(ctx, *this, "norm2", x));
    h                = apply(ctx, *this, "conv5", dade_gelu(c, h));
    return dade_add(c, x, h);
}

TimestepEmbedder::TimestepEmbedder() {
    blocks["mlp.0"] = std::make_shared<Linear>(256, kWidth);
    blocks["mlp.2"] = std::make_shared<Linear>(kWidth, kWidth);
}

// Sinusoidal features of width 256 go through two linear layers to kWidth. The in-place SiLU
// overwrites the output of mlp.0, which nothing else reads.
dade_tensor * TimestepEmbedder::forward(DADERunnerContext * ctx, dade_tensor * t) {
    dade_tensor * e = dade_ext_timestep_embedding(ctx->dade_ctx, t, 256, 10000, 1.0f);
    e               = dade_silu_inplace(ctx->dade_ctx, apply(ctx, *this, "mlp.0", e));
    return apply(ctx, *this, "mlp.2", e);
}

// The norms have no weights of their own because the condition provides scale and shift. The 6 * C
// outputs are shift, scale and gate for the first branch, then the same three for the second.
DiCoBlock::DiCoBlock(int64_t C) : channels(C) {
    blocks["norm1"] = std::make_shared<LayerNorm2d>(C, false);
    blocks["norm2"] = std::make_shared<LayerNorm2d>(C, false);
    blocks["conv1"] = conv(C, C, 1);
    blocks["conv2"] = std::make_shared<Conv2d_grouped>(C, C, int32_t(C), std::pair<int, int>{ 3, 3 },
                                                       std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 });
    blocks["ca.1"]  = conv(C, C, 1);
    blocks["conv3"] = conv(C, C, 1);
    blocks["conv4"] = conv(C, 4 * C, 1);
    blocks["conv5"] = conv(4 * C, C, 1);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(C, 6 * C);
}

dade_tensor * DiCoBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cond) {
    dade_context *             c   = ctx->dade_ctx;
    // SiLU is not done in place here: cond is one tensor shared by the whole trunk, and
    // overwriting it would change the condition of the following blocks.
    dade_tensor *              m   = apply(ctx, *this, "adaLN_modulation.1", dade_silu(c, cond));
    std::vector<dade_tensor *> mod = dade_ext_chunk(c, m, 6, 0, true);
    dade_tensor *              one = dade_ext_ones(c, 1, 1, 1, 1);
    // k is the index of the branch's shift, with its scale right after it: 0 for the first branch,
    // 3 for the second. The 1 is added to the scale so that a zero modulation leaves h as it is.
    auto modulate = [&](dade_tensor * h, int k) {
        dade_tensor * scale = dade_add(c, per_channel(c, mod[size_t(k) + 1]), one);
        return dade_add(c, dade_mul(c, h, scale), per_channel(c, mod[size_t(k)]));
    };
    dade_tensor * h = modulate(apply(ctx, *this, "norm1", x), 0);
    h               = dade_gelu(c, apply(ctx, *this, "conv2", apply(ctx, *this, "conv1", h)));
    h               = apply(ctx, *this, "conv3", channel_attention(ctx, *this, h));
    // mod[2] gates this branch and mod[5] the next. A gate of zero turns the branch off and passes
    // x through.
    x               = dade_add(c, x, dade_mul(c, h, per_channel(c, mod[2])));
    h               = apply(ctx, *this, "conv4", modulate(apply(ctx, *this, "norm2", x), 3));
    h               = apply(ctx, *this, "conv5", dade_gelu(c, h));
    return dade_add(c, x, dade_mul(c, h, per_channel(c, mod[5])));
}

// -- encoder --

DConvEncoder::DConvEncoder() {
    // Kernel and stride are both 16 without padding, so each output position covers one separate
    // cell and an incomplete cell at the edge is not read: a width of 40 gives (40 - 16) / 16 + 1
    // = 2 columns.
    blocks["patch_cond_embed"] = conv(3, 768, 16, 16, 0);
    blocks["head_blocks.0"]    = std::make_shared<EncoderDiCoBlock>(768);
    blocks["head_blocks.1"]    = std::make_shared<EncoderDiCoBlock>(768);
    blocks["proj_down"]        = conv(768, kWidth, 1);
    blocks["z_proj"]           = conv(128, kWidth, 1);
    // Takes 768 channels because the kWidth outputs of proj_down and z_proj are concatenated: 384
    // + 384.
    blocks["fuse_proj"]        = conv(768, kWidth, 1);
    blocks["t_embedder"]       = std::make_shared<TimestepEmbedder>();
    for (int i = 0; i < kTrunk; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(kWidth);
    }
    blocks["norm_out"] = std::make_shared<LayerNorm2d>(kWidth, true);
    // 256 channels are 128 means followed by 128 log-variances, the halves that
    // vae_output_to_latents splits on the channel axis.
    blocks["proj_out"] = conv(kWidth, 256, 1);
}

dade_tensor * DConvEncoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  e = apply(ctx, *this, "patch_cond_embed", x);
    e                = apply(ctx, *this, "head_blocks.0", e);
    e                = apply(ctx, *this, "head_blocks.1", e);
    e                = apply(ctx, *this, "proj_down", e);
    // The zero latent has the grid of e so that both can be joined on the channel axis. It cannot
    // simply be dropped: z_proj has a bias, so zeros still give a constant per channel that
    // fuse_proj reads.
    dade_tensor * l  = dade_ext_zeros(c, e->ne[0], e->ne[1], 128, e->ne[3]);
    l                = apply(ctx, *this, "z_proj", l);
    e                = apply(ctx, *this, "fuse_proj", dade_concat(c, e, l, 2));
    // Computed once, with one zero timestep per batch item, and reused by each trunk block.
    dade_tensor * cond = child<TimestepEmbedder>(*this, "t_embedder").forward(ctx, zeros_1d(c, e->ne[3]));
    for (int i = 0; i < kTrunk; ++i) {
        e = child<DiCoBlock>(*this, "blocks." + std::to_string(i)).forward(ctx, e, cond);
    }
    return apply(ctx, *this, "proj_out", apply(ctx, *this, "norm_out", e));
}

// -- decoder --

MageResnetBlock::MageResnetBlock(int64_t C) {
    blocks["norm1"] = std::make_shared<GroupNorm32>(C);
    blocks["conv1"] = conv(C, C, 3, 1, 1);
    blocks["norm2"] = std::make_shared<GroupNorm32>(C);
    blocks["conv2"] = conv(C, C, 3, 1, 1);
}

// SiLU overwrites the normalised tensors, not x, which is still needed for the closing sum. The 3
// x 3 convolutions pad by 1, so the shapes match there.
dade_tensor * MageResnetBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  h = dade_silu_inplace(c, child<GroupNorm32>(*this, "norm1").forward(ctx, x));
    h                = apply(ctx, *this, "conv1", h);
    h                = dade_silu_inplace(c, child<GroupNorm32>(*this, "norm2").forward(ctx, h));
    return dade_add(c, x, apply(ctx, *this, "conv2", h));
}

// Repeats the last column, then the last row. The row is cut from the already widened x, so the
// new corner is filled with the old corner value. The like tensors give dade_repeat its target
// shape and hold no data that is read. With both pads 0, x itself is returned.
dade_tensor * replicate_pad_right_bottom(dade_context * c, dade_tensor * x, int32_t pad_w, int32_t pad_h) {
    if (pad_w > 0) {
        const int64_t W    = x->ne[0];
        dade_tensor * col  = dade_ext_slice(c, x, 0, W - 1, W, true);
        dade_tensor * like = dade_new_tensor_4d(c, DADE_TYPE_F32, pad_w, x->ne[1], x->ne[2], x->ne[3]);
        x                  = dade_concat(c, x, dade_repeat(c, col, like), 0);
    }
    if (pad_h > 0) {
        const int64_t H    = x->ne[1];
        dade_tensor * row  = dade_ext_slice(c, x, 1, H - 1, H, true);
        dade_tensor * like = dade_new_tensor_4d(c, DADE_TYPE_F32, x->ne[0], pad_h, x->ne[2], x->ne[3]);
        x                  = dade_concat(c, x, dade_repeat(c, row, like), 1);
    }
    return x;
}

MageAttnBlock::MageAttnBlock(int64_t C, int32_t window) : channels(C), window(window) {
    blocks["norm"] = std::make_shared<GroupNorm32>(C);
    for (const char * key : { "q", "k", "v", "proj_out" }) {
        blocks[key] = conv(C, C, 1);
    }
}

dade_tensor * MageAttnBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  s = window, W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    // The outer modulo turns a full extra window into none: W = 64 gives (32 - 0) % 32 = 0, while
    // W = 40 gives (32 - 8) % 32 = 24 and so nw = 64 / 32 = 2.
    const int32_t  pad_w = int32_t((s - W % s) % s), pad_h = int32_t((s - H % s) % s);
    const int64_t  nw = (W + pad_w) / s, nh = (H + pad_h) / s;
    dade_tensor *  n = child<GroupNorm32>(*this, "norm").forward(ctx, x);
    // Projects n, pads it and cuts it into s x s windows. After patchify the pixel index runs
    // fastest within a token, so the token is split as [s * s, C] and transposed to put channels
    // first. Windows and items are folded into the batch axis, so attention never crosses a window
    // border. Padded positions enter like real ones.
    auto windows = [&](const char * key) {
        dade_tensor * t = replicate_pad_right_bottom(c, apply(ctx, *this, key, n), pad_w, pad_h);
        t               = DiT::patchify(c, t, int(s), int(s), true);  // [C·s·s, nw·nh, N]
        t               = dade_reshape_4d(c, t, s * s, C, nw * nh, N);
        t               = dade_cont(c, dade_permute(c, t, 1, 0, 2, 3));
        return dade_reshape_3d(c, t, C, s * s, nw * nh * N);
    };
    dade_tensor * q = windows("q");
    dade_tensor * k = windows("k");
    dade_tensor * v = windows("v");
    dade_tensor * a = dade_ext_attention_ext(ctx, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled, 1.0f, nullptr);
    // Undoes the steps of windows in reverse order, back to a padded map. The layout has to mirror
    // the one above: leaving out the transpose would mix pixels with channels without any shape
    // error.
    a               = dade_reshape_4d(c, a, C, s * s, nw * nh, N);
    a               = dade_cont(c, dade_permute(c, a, 1, 0, 2, 3));
    a               = dade_reshape_3d(c, a, s * s * C, nw * nh, N);
    a               = DiT::unpatchify(c, a, nh, nw, int(s), int(s), true);
    // Padding was added on the right and bottom, so keeping the first H rows and W columns
    // restores the size of x for the residual sum.
    if (pad_h > 0) {
        a = dade_ext_slice(c, a, 1, 0, H, true);
    }
    if (pad_w > 0) {
        a = dade_ext_slice(c, a, 0, 0, W, true);
    }
    return dade_add(c, x, apply(ctx, *this, "proj_out", a));
}

// Turns 128 latent channels into kWidth features on the same grid; nothing here upsamples. The
// growth to pixels happens in DConvDenoiser, which expands each position into a 16 x 16 cell.
Decoder::Decoder() {
    blocks["conv_in"]  = conv(128, kWidth, 3, 1, 1);
    blocks["block.0"]  = std::make_shared<MageResnetBlock>(kWidth);
    blocks["block.1"]  = std::make_shared<MageAttnBlock>(kWidth, kWindow);
    blocks["block.2"]  = std::make_shared<MageResnetBlock>(kWidth);
    blocks["block.3"]  = std::make_shared<MageAttnBlock>(kWidth, kWindow);
    blocks["block.4"]  = std::make_shared<MageResnetBlock>(kWidth);
    blocks["norm_out"] = std::make_shared<GroupNorm32>(kWidth);
    blocks["conv_out"] = conv(kWidth, kWidth, 3, 1, 1);
}

dade_tensor * Decoder::forward(DADERunnerContext * ctx, dade_tensor * z) {
    dade_tensor * y = apply(ctx, *this, "conv_in", z);
    for (int i = 0; i < 5; ++i) {
        y = apply(ctx, *this, "block." + std::to_string(i), y);
    }
    y = dade_silu_inplace(ctx->dade_ctx, child<GroupNorm32>(*this, "norm_out").forward(ctx, y));
    return apply(ctx, *this, "conv_out", y);
}

// Works on 32 features per pixel; the 96 modulation outputs are shift, scale and gate of 32 each.
MLPResBlock::MLPResBlock() {
    blocks["in_ln"]              = std::make_shared<LayerNorm>(32, 1e-6f, true, true);
    blocks["mlp.0"]              = std::make_shared<Linear>(32, 32);
    blocks["mlp.2"]              = std::make_shared<Linear>(32, 32);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(32, 96);
}

// y has the same [32, pixels, cells] layout as x, so the modulation differs from pixel to pixel
// and needs no reshape to broadcast. y is shared by the three residual blocks, so its SiLU makes a
// new tensor.
dade_tensor * MLPResBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * y) {
    dade_context *             c   = ctx->dade_ctx;
    dade_tensor *              m   = apply(ctx, *this, "adaLN_modulation.1", dade_silu(c, y));
    std::vector<dade_tensor *> mod = dade_ext_chunk(c, m, 3, 0, true);
    dade_tensor *              one = dade_ext_ones(c, 1, 1, 1, 1);
    dade_tensor * h = apply(ctx, *this, "in_ln", x);
    h               = dade_add(c, dade_mul(c, h, dade_add(c, mod[1], one)), mod[0]);
    h               = apply(ctx, *this, "mlp.2", dade_silu_inplace(c, apply(ctx, *this, "mlp.0", h)));
    return dade_add(c, x, dade_mul(c, mod[2], h));
}

DConvDenoiser::DConvDenoiser() {
    blocks["y_embedder.decoder"] = std::make_shared<Decoder>();
    blocks["t_embedder"]         = std::make_shared<TimestepEmbedder>();
    // No bias, so the zero image passed in forward stays zero after this convolution and fills 128
    // of the 512 channels that proj2 reads; the other 384 come from the latent decoder.
    blocks["s_embedder.proj1"]   = conv(3, 128, 16, 16, 0, false);
    blocks["s_embedder.proj2"]   = conv(512, kWidth, 1);
    for (int i = 0; i < kTrunk; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(kWidth);
    }
    // 8192 = 32 features x 256 pixels of a cell. dec_net.cond_embed has the same size but orders
    // its outputs differently, see forward.
    blocks["y_embedder_x"]          = conv(kWidth, 8192, 1);
    // 99 = 3 image channels + 32 latent features + 64 position values, concatenated in that order
    // in forward.
    blocks["x_embedder.embedder.0"] = std::make_shared<Linear>(99, 32);
    blocks["dec_net.input_proj"]    = std::make_shared<Linear>(32, 32);
    blocks["dec_net.cond_embed"]    = std::make_shared<Linear>(kWidth, 8192);
    for (int j = 0; j < 3; ++j) {
        blocks["dec_net.res_blocks." + std::to_string(j)] = std::make_shared<MLPResBlock>();
    }
    blocks["final_layer.norm"]   = std::make_shared<RMSNorm>(32, 1e-6f);
    blocks["final_layer.linear"] = std::make_shared<Linear>(32, 3);
}

dade_tensor * DConvDenoiser::forward(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * pos) {
    dade_context * c = ctx->dade_ctx;
    // T counts the cells of the whole batch: from here on the pixel network treats cells of
    // different items alike, and N is split off again just before the output.
    const int64_t  w = z->ne[0], h = z->ne[1], N = z->ne[3], T = w * h * N, P = kPixels;
    dade_tensor *  y = apply(ctx, *this, "y_embedder.decoder", z);
    dade_tensor *  r = dade_ext_zeros(c, 16 * w, 16 * h, 3, N);
    dade_tensor *  cond = child<TimestepEmbedder>(*this, "t_embedder").forward(ctx, zeros_1d(c, N));
    r                   = apply(ctx, *this, "s_embedder.proj1", r);
    dade_tensor * g     = apply(ctx, *this, "s_embedder.proj2", dade_concat(c, r, y, 2));
    for (int i = 0; i < kTrunk; ++i) {
        g = child<DiCoBlock>(*this, "blocks." + std::to_string(i)).forward(ctx, g, cond);
    }
    // One token of kWidth channels per cell, in the same order (w fastest, then h, then item) as
    // the per-pixel features below, so that each cell meets its own condition.
    dade_tensor * tok = dade_reshape_2d(c, dade_cont(c, dade_permute(c, g, 1, 2, 0, 3)), kWidth, T);

    dade_tensor * f = apply(ctx, *this, "y_embedder_x", y);
    // The pixel index runs fastest in these 8192 channels: channel 300 = 1 * 256 + 44 is feature 1
    // of pixel 44. The permutation brings the feature to the front, giving [32, P, cells].
    f               = dade_reshape_4d(c, dade_ext_cont(c, f), w * h, P, 32, N);
    f               = dade_cont(c, dade_permute(c, f, 2, 1, 0, 3));
    f               = dade_reshape_3d(c, f, 32, P, T);
    dade_tensor * like = dade_new_tensor_3d(c, DADE_TYPE_F32, 64, P, T);
    // The three zero channels stand in the place of the noisy pixel values. Their position in
    // front is fixed by the weights of x_embedder.embedder.0.
    dade_tensor * u    = dade_concat(c, dade_ext_zeros(c, 3, P, T, 1), f, 0);
    // The table holds one cell's positions and is repeated over the T cells; like only supplies
    // the shape.
    u                  = dade_concat(c, u, dade_repeat(c, dade_reshape_3d(c, pos, 64, P, 1), like), 0);

    dade_tensor * a = apply(ctx, *this, "dec_net.input_proj", apply(ctx, *this, "x_embedder.embedder.0", u));
    // Here the feature runs fastest, so a plain reshape is enough: output 300 = 9 * 32 + 12 is
    // feature 12 of pixel 9. Using the layout of y_embedder_x here would keep the shapes but
    // scramble the values.
    dade_tensor * b = dade_reshape_3d(c, apply(ctx, *this, "dec_net.cond_embed", tok), 32, P, T);
    for (int j = 0; j < 3; ++j) {
        a = child<MLPResBlock>(*this, "dec_net.res_blocks." + std::to_string(j)).forward(ctx, a, b);
    }
    a = apply(ctx, *this, "final_layer.linear", apply(ctx, *this, "final_layer.norm", a));
    // Splits cells from items again and puts the pixel index before the colour channel, the token
    // order that unpatchify is also given in MageAttnBlock. The result is [16 * w, 16 * h, 3, N].
    a = dade_reshape_4d(c, dade_ext_cont(c, a), 3, P, w * h, N);
    a = dade_cont(c, dade_permute(c, a, 1, 0, 2, 3));
    a = dade_reshape_3d(c, a, 3 * P, w * h, N);
    return DiT::unpatchify(c, a, h, w, 16, 16, true);
}

// The keys are part of the weight names, so renaming one breaks the match with the stored tensors.
MageVAEModel::MageVAEModel() {
    blocks["student.dconv_encoder"] = std::make_shared<DConvEncoder>();
    blocks["pipeline"]              = std::make_shared<DConvDenoiser>();
}

dade_tensor * MageVAEModel::encode(DADERunnerContext * ctx, dade_tensor * x) {
    return child<DConvEncoder>(*this, "student.dconv_encoder").forward(ctx, x);
}

dade_tensor * MageVAEModel::decode(DADERunnerContext * ctx, dade_tensor * z, dade_tensor * pos) {
    return child<DConvDenoiser>(*this, "pipeline").forward(ctx, z, pos);
}

// -- runner --

std::vector<float> patch_position_table() {
    // 16 x 16 pixels times 64 values. Pixel (i, j) owns the 64 floats from 64 * (16 * i + j), the
    // order in which the decode graph reads them as [64, 256].
    std::vector<float> table(16384);
    const float        pi = 3.1415927f;
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            float * row = table.data() + 64 * (16 * i + j);
            for (int a = 0; a < 8; ++a) {
                for (int b = 0; b < 8; ++b) {
                    // Frequencies run from 0 to 8 in 8 steps, and the product of the two is
                    // damped: a = b = 0 gives weight 1, a = b = 7 gives 1 / (1 + 64). Note the
                    // crossing: b, the fast index, goes with i and a goes with j. Swapping them
                    // would permute the 64 inputs the embedder's weights expect.
                    const float fa = 8.0f * float(a) / 7.0f, fb = 8.0f * float(b) / 7.0f;
                    const float w  = 1.0f / (1.0f + fa * fb);
                    row[8 * a + b] = std::cos((float(i) / 15.0f * fb) * pi) * std::cos((float(j) / 15.0f * fa) * pi) * w;
                }
            }
        }
    }
    return table;
}

MageVAERunner::MageVAERunner(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                             std::shared_ptr<DeviceResidencyManager> residency_manager) :
    VAE(VERSION_MAGE_FLOW, backend, prefix, std::move(residency_manager)),
    patch_table(patch_position_table()) {
    model.init(params_ctx, storage_map, prefix);
}

// Returns the reason an input cannot be used, or an empty string when it can. The rank is tested
// first since the later checks index the shape. Inputs of rank 1 or 2 count as one channel and so
// are refused in both directions.
std::string MageVAERunner::refusal(const dv::Tensor<float> & x, bool decode_graph) const {
    const std::string d = "mage_vae: ";
    if (x.dim() <= 0 || x.dim() > 5) {
        return d + "input of rank " + std::to_string(x.dim()) + ", expected 1 to 5 dimensions";
    }
    const std::string shape = dv::tensor_shape_to_string(x.shape());
    for (int64_t e : x.shape()) {
        if (e <= 0) {
            return d + "empty input " + shape;
        }
    }
    const int64_t channels = x.dim() > 2 ? x.shape(2) : 1;
    const int64_t want     = decode_graph ? 128 : 3;
    if (channels != want) {
        return d + (decode_graph ? "latent" : "image") + " of " + std::to_string(channels) + " channels in " + shape +
               ", this model " + (decode_graph ? "decodes " : "encodes ") + std::to_string(want);
    }
    // A smaller image would not fill one kernel of the unpadded patch convolution. Latents need no
    // such minimum, as one latent position already decodes to a full cell.
    if (!decode_graph && (x.shape(0) < 16 || (x.dim() > 1 ? x.shape(1) : 1) < 16)) {
        return d + "image " + shape + " is smaller than one 16 x 16 cell";
    }
    return {};
}

// Refusing before compute keeps bad shapes out of the graph builder; the caller sees an empty
// tensor. The closing call brings the result back to the rank of x where trailing dimensions of
// size 1 were lost.
dv::Tensor<float> MageVAERunner::_compute(int n_threads, const dv::Tensor<float> & x, bool decode_graph) {
    const std::string refused = refusal(x, decode_graph);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    auto result = compute([&]() { return build_graph(x, decode_graph); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(x.dim()));
}

dade_cgraph * MageVAERunner::build_graph(const dv::Tensor<float> & x, bool decode_graph) {
    dade_cgraph *                gf    = new_graph_custom(327680);
    const std::vector<int64_t> & s     = x.shape();
    int64_t                      ne[4] = { 1, 1, 1, 1 };
    for (size_t i = 0; i < s.size(); ++i) {
        // Dimensions past the third are multiplied into the batch axis, so a latent of [w, h, 128,
        // 2, 3] runs as 6 items. Lower ranks leave the remaining entries at 1.
        ne[std::min<size_t>(i, 3)] *= s[i];
    }
    dade_tensor * in = dade_new_tensor(compute_ctx, DADE_TYPE_F32, int(std::min<size_t>(s.size(), 4)), ne);
    set_backend_tensor_data(in, x.data());
    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = nullptr;
    if (decode_graph) {
        dade_tensor * pos = dade_new_tensor_3d(compute_ctx, DADE_TYPE_F32, 64, 256, 1);
        // The graph is given a pointer into the runner's own table, which is a member and thus
        // outlives the call.
        set_backend_tensor_data(pos, patch_table.data());
        out = model.decode(&ctx, in, pos);
    } else {
        out = model.encode(&ctx, in);
    }
    dade_build_forward_expand(gf, out);
    return gf;
}

dv::Tensor<float> MageVAERunner::vae_output_to_latents(const dv::Tensor<float> & moments, std::shared_ptr<RNG> rng) {
    // The rank test has to come before shape(2) is read. Zero is tested on its own because it
    // passes the parity check.
    if (moments.dim() < 3 || moments.shape(2) % 2 != 0 || moments.shape(2) == 0) {
        LOG_ERROR("mage_vae: moments %s cannot be split into mean and log-variance on the channel axis",
                  dv::tensor_shape_to_string(moments.shape()).c_str());
        return {};
    }
    if (rng == nullptr) {
        LOG_ERROR("mage_vae: sampling a latent needs a random generator");
        return {};
    }
    std::vector<dv::Tensor<float>> halves = dv::ops::chunk(moments, 2, 2);
    dv::Tensor<float>              mean   = halves[0];
    // Bounds the standard deviation to between exp(-10), about 0.000045, and exp(5), about 148, so
    // extreme encoder outputs cannot overflow the exponential.
    dv::Tensor<float>              logvar = dv::ops::clamp(halves[1], -20.0f, 10.0f);
    dv::Tensor<float>              sd     = logvar;
    for (float & v : sd.values()) {
        // Half the log-variance in the exponent gives the standard deviation: 0 becomes 1, and -2
        // becomes about 0.37.
        v = std::exp(0.5f * v);
    }
    // The noise comes from the caller's generator, so the same moments give a different latent as
    // the generator advances.
    dv::Tensor<float> noise = dv::randn_like(mean, rng);
    return mean + sd * noise;
}

void MageVAERunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, prefix);
}

} // namespace MageVAE

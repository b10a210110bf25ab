// PixelDiT's blocks' graphs.
#include "model/diffusion/pid/pid_blocks.h"

#include "core/dade_extend.h"
#include "model/common/rope.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/mmdit/mmdit_blocks.h"

#include <memory>
#include <string>

namespace Pid {

namespace {

// Builds the graph pieces of a transformer that works on patch tokens and on the pixels inside
// each patch. Constructors register child blocks under string names, and the forward methods fetch
// them by the same names through this lookup, which asserts that the name exists and casts without
// checking the type, so name and type must agree in both places. Pixels and patches are embedded
// into tokens, text and image tokens pass through joint attention, and pixel blocks take their
// modulation from one conditioning vector per patch. A separate convolutional path turns a latent
// into features on the patch grid, which sigma-dependent gates add to the tokens.
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    const auto it = block.blocks.find(name);
    DADE_ASSERT(it != block.blocks.end());
    return static_cast<T *>(it->second.get());
}

constexpr float kEps           = 1e-6f;
constexpr float kPixelKVScale  = 1.0f / 128.0f;

// [hidden, B] as [hidden, 1, B] over a token stream.
dade_tensor * per_token(dade_context * c, dade_tensor * v) {
    // The batch size is recovered from the element count: [1536, 2] holds 3072 values, and 3072 /
    // 1536 = 2 gives [1536, 1, 2]. The middle axis of length 1 is what lets one vector broadcast
    // over all tokens of its image.
    return dade_reshape_3d(c, v, v->ne[0], 1, dade_nelements(v) / v->ne[0]);
}

// z ⊙ (1 + scale) + shift, written z + z ⊙ scale + shift.
dade_tensor * modulate(dade_context * c, dade_tensor * z, dade_tensor * shift, dade_tensor * scale) {
    // Because the scale is added to an implicit 1, a zero shift and a zero scale leave z
    // unchanged. Both operands must broadcast to z's shape, either through per_token's length-1
    // axis or by matching z in full as in PiTBlock.
    return dade_add(c, dade_add(c, z, dade_mul(c, z, scale)), shift);
}

// q, k, v of a fused projection [3·dim, L, N], each [hd, heads, L, N].
std::vector<dade_tensor *> heads_of(dade_context * c, dade_tensor * qkv, int64_t heads) {
    std::vector<dade_tensor *> t = split_qkv(c, qkv);
    for (dade_tensor *& x : t) {
        // The width is split before the token axis, so a 1536-wide stream with 24 heads becomes
        // [64, 24, L, N]. The division is exact only when heads divides dim, and the query and key
        // norms of the callers are sized for that same quotient.
        x = dade_reshape_4d(c, x, x->ne[0] / heads, heads, x->ne[1], x->ne[2]);
    }
    return t;
}

} // namespace

// -- embedders, feed-forward, final layer --

PixelTokenEmbedder::PixelTokenEmbedder(int64_t in, int64_t d) : in_channels(in), dim(d) {
    blocks["proj"] = std::make_shared<Linear>(in, d, true);
}

// Projects each pixel's channels to dim and adds its position while the pixels are still in raster
// order, then regroups them patch by patch. The table therefore has one row per pixel of the whole
// image, not per place within a patch.
dade_tensor * PixelTokenEmbedder::forward(DADERunnerContext * ctx, dade_tensor * image, int p, dade_tensor * table) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = image->ne[0], H = image->ne[1], N = image->ne[3];
    // Linear acts on the innermost axis, so channels must move there first. The cont makes the
    // permuted view contiguous, which the following reshape requires.
    dade_tensor *  x = dade_cont(c, dade_permute(c, image, 1, 2, 0, 3));  // [C, W, H, N]
    x                = dade_reshape_3d(c, x, in_channels, W * H, N);
    x                = dade_add(c, child<Linear>(*this, "proj")->forward(ctx, x), table);  // [dim, W·H, N]
    x                = dade_reshape_4d(c, x, dim, W, H, N);
    // Patchify takes a [W, H, channels, N] layout, so the embedded width goes back to the third
    // axis before the image is cut.
    x                = dade_cont(c, dade_permute(c, x, 2, 0, 1, 3));  // [W, H, dim, N]
    x                = DiT::patchify(c, x, p, p, false);               // [dim·p·p, T, N]
    // Patches and images are folded into one outer axis: with dim 16, p 16 and a 64 x 64 image,
    // [4096, 16, 1] becomes [16, 256, 16], one group of 256 pixels for each of 16 patches.
    return dade_reshape_3d(c, x, dim, int64_t(p) * p, x->ne[1] * x->ne[2]);
}

PatchTokenEmbedder::PatchTokenEmbedder(int64_t in, int64_t out, bool norm_in, bool bias) : norm(norm_in) {
    blocks["proj"] = std::make_shared<Linear>(in, out, bias);
    // The norm's weights exist only when the flag is set, and forward tests the same member, so
    // changing it after construction would make the lookup assert or skip a loaded norm.
    if (norm) {
        blocks["norm"] = std::make_shared<RMSNorm>(out, kEps);
    }
}

dade_tensor * PatchTokenEmbedder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * y = child<Linear>(*this, "proj")->forward(ctx, x);
    return norm ? child<RMSNorm>(*this, "norm")->forward(ctx, y) : y;
}

PixelDiTTimestepEmbedder::PixelDiTTimestepEmbedder(int64_t hidden, int64_t f) : frequency_size(f) {
    blocks["mlp.0"] = std::make_shared<Linear>(f, hidden, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true, true);
}

// Embeds the timestep as sinusoids, then applies two linear layers with a SiLU between them. The
// result leaves without a final SiLU, which matters to MMDiTBlockT2I because it expects its
// conditioning to be activated already.
dade_tensor * PixelDiTTimestepEmbedder::forward(DADERunnerContext * ctx, dade_tensor * t) {
    dade_tensor * e = dade_ext_timestep_embedding(ctx->dade_ctx, t, int(frequency_size), 10, 1.0f);
    e               = dade_silu_inplace(ctx->dade_ctx, child<Linear>(*this, "mlp.0")->forward(ctx, e));
    return child<Linear>(*this, "mlp.2")->forward(ctx, e);
}

FeedForward::FeedForward(int64_t dim, int64_t hidden) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
}

dade_tensor * FeedForward::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // The in-place operations overwrite only the fresh output of w1; x itself stays intact because
    // w3 reads it on the next line.
    dade_tensor *  a = dade_silu_inplace(c, child<Linear>(*this, "w1")->forward(ctx, x));
    a                = dade_mul_inplace(c, a, child<Linear>(*this, "w3")->forward(ctx, x));
    return child<Linear>(*this, "w2")->forward(ctx, a);
}

FinalLayer::FinalLayer(int64_t dim, int64_t out) {
    blocks["norm"]   = std::make_shared<RMSNorm>(dim, kEps);
    blocks["linear"] = std::make_shared<Linear>(dim, out, true);
}

dade_tensor * FinalLayer::forward(DADERunnerContext * ctx, dade_tensor * x) {
    return child<Linear>(*this, "linear")->forward(ctx, child<RMSNorm>(*this, "norm")->forward(ctx, x));
}

// -- the patch level --

MMDiTJointAttention::MMDiTJointAttention(int64_t d, int64_t h) : dim(d), heads(h) {
    for (const char * s : { "x", "y" }) {
        const std::string t(s);
        blocks["qkv_" + t]    = std::make_shared<Linear>(d, 3 * d, false);
        blocks["q_norm_" + t] = std::make_shared<RMSNorm>(d / h, kEps);
        blocks["k_norm_" + t] = std::make_shared<RMSNorm>(d / h, kEps);
        blocks["proj_" + t]   = std::make_shared<Linear>(d, d, true);
    }
}

std::pair<dade_tensor *, dade_tensor *> MMDiTJointAttention::forward(DADERunnerContext * ctx, dade_tensor * x,
                                                                     dade_tensor * y, dade_tensor * x_pe,
                                                                     dade_tensor * y_pe) {
    dade_context * c  = ctx->dade_ctx;
    auto stream = [&](dade_tensor * s, const std::string & t) {
        auto qkv = heads_of(c, child<Linear>(*this, "qkv_" + t)->forward(ctx, s), heads);
        qkv[0]   = child<RMSNorm>(*this, "q_norm_" + t)->forward(ctx, qkv[0]);
        qkv[1]   = child<RMSNorm>(*this, "k_norm_" + t)->forward(ctx, qkv[1]);
        return qkv;
    };
    const auto    ix = stream(x, "x");
    const auto    iy = stream(y, "y");
    // Axis 2 is the token axis after heads_of. Queries, keys, values and the rotary rows below
    // must all be joined in this order, or tokens would be rotated by another token's position and
    // the slices at the end would return the wrong stream.
    dade_tensor * q  = dade_concat(c, iy[0], ix[0], 2);  // text first
    dade_tensor * k  = dade_concat(c, iy[1], ix[1], 2);
    dade_tensor * v  = dade_concat(c, iy[2], ix[2], 2);
    dade_tensor * pe = dade_concat(c, y_pe, x_pe, 3);
    q                = Rope::apply_rope(ctx, q, pe, true);
    k                = Rope::apply_rope(ctx, k, pe, true);
    dade_tensor * a  = dade_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f,
                                              nullptr);  // [dim, Ny + Nx, B]
    // The joint result is cut at the text length: with 300 text and 4096 image tokens, text is
    // rows 0 to 299 and image rows 300 to 4395. Note that the returned pair has the image first,
    // the reverse of the order inside the attention.
    const int64_t Ny = y->ne[1];
    dade_tensor * ay = dade_ext_slice(c, a, 1, 0, Ny, true);
    dade_tensor * ax = dade_ext_slice(c, a, 1, Ny, Ny + x->ne[1], true);
    return { child<Linear>(*this, "proj_x")->forward(ctx, ax), child<Linear>(*this, "proj_y")->forward(ctx, ay) };
}

MMDiTBlockT2I::MMDiTBlockT2I(int64_t h, int64_t heads, int64_t mlp_hidden) : hidden(h) {
    for (const char * n : { "norm_x1", "norm_y1", "norm_x2", "norm_y2" }) {
        blocks[n] = std::make_shared<RMSNorm>(h, kEps);
    }
    blocks["attn"]                   = std::make_shared<MMDiTJointAttention>(h, heads);
    blocks["mlp_x"]                  = std::make_shared<FeedForward>(h, mlp_hidden);
    blocks["mlp_y"]                  = std::make_shared<FeedForward>(h, mlp_hidden);
    blocks["adaLN_modulation_img.0"] = std::make_shared<Linear>(h, 6 * h, true);
    blocks["adaLN_modulation_txt.0"] = std::make_shared<Linear>(h, 6 * h, true);
}

std::pair<dade_tensor *, dade_tensor *> MMDiTBlockT2I::forward(DADERunnerContext * ctx, dade_tensor * x,
                                                               dade_tensor * y, dade_tensor * cond,
                                                               dade_tensor * x_pe, dade_tensor * y_pe) {
    dade_context * c = ctx->dade_ctx;
    auto chunks = [&](const char * name) {
        // The 6 · hidden outputs split along the innermost axis into shift, scale and gate for the
        // attention, then shift, scale and gate for the feed-forward. With hidden 1536, 9216
        // values give six vectors of 1536, and the indices used below depend on that order.
        auto m = dade_ext_chunk(c, child<Linear>(*this, name)->forward(ctx, cond), 6, 0, true);
        for (dade_tensor *& t : m) {
            t = per_token(c, t);
        }
        return m;
    };
    const auto mx = chunks("adaLN_modulation_img.0");
    const auto my = chunks("adaLN_modulation_txt.0");
    dade_tensor * xin = modulate(c, child<RMSNorm>(*this, "norm_x1")->forward(ctx, x), mx[0], mx[1]);
    dade_tensor * yin = modulate(c, child<RMSNorm>(*this, "norm_y1")->forward(ctx, y), my[0], my[1]);
    auto [ax, ay]     = child<MMDiTJointAttention>(*this, "attn")->forward(ctx, xin, yin, x_pe, y_pe);
    // The gate multiplies only the branch, so a gate of zero passes the stream through unchanged.
    // The second norms must read these updated streams, which is why both sums come before the
    // feed-forward half.
    x = dade_add(c, x, dade_mul(c, ax, mx[2]));
    y = dade_add(c, y, dade_mul(c, ay, my[2]));
    dade_tensor * zx = modulate(c, child<RMSNorm>(*this, "norm_x2")->forward(ctx, x), mx[3], mx[4]);
    dade_tensor * zy = modulate(c, child<RMSNorm>(*this, "norm_y2")->forward(ctx, y), my[3], my[4]);
    x = dade_add(c, x, dade_mul(c, child<FeedForward>(*this, "mlp_x")->forward(ctx, zx), mx[5]));
    y = dade_add(c, y, dade_mul(c, child<FeedForward>(*this, "mlp_y")->forward(ctx, zy), my[5]));
    return { x, y };
}

// -- the pixel level --

RotaryAttention::RotaryAttention(int64_t d, int64_t h) : dim(d), heads(h) {
    blocks["qkv"]    = std::make_shared<Linear>(d, 3 * d, false);
    blocks["q_norm"] = std::make_shared<RMSNorm>(d / h, kEps);
    blocks["k_norm"] = std::make_shared<RMSNorm>(d / h, kEps);
    blocks["proj"]   = std::make_shared<Linear>(d, d, true);
}

// Self-attention over one token stream. Queries and keys are normalized per head before the
// rotation, values are left unrotated, and pe needs one row for each token of x.
dade_tensor * RotaryAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe) {
    dade_context * c   = ctx->dade_ctx;
    auto           qkv = heads_of(c, child<Linear>(*this, "qkv")->forward(ctx, x), heads);
    dade_tensor *  q   = Rope::apply_rope(ctx, child<RMSNorm>(*this, "q_norm")->forward(ctx, qkv[0]), pe, true);
    dade_tensor *  k   = Rope::apply_rope(ctx, child<RMSNorm>(*this, "k_norm")->forward(ctx, qkv[1]), pe, true);
    dade_tensor *  a   = dade_ext_attention_ext(ctx, q, k, qkv[2], heads, nullptr, true, ctx->flash_attn_enabled,
                                                kPixelKVScale, nullptr);
    return child<Linear>(*this, "proj")->forward(ctx, a);
}

PiTBlock::PiTBlock(int64_t d, int64_t h, int64_t p_in, int64_t attn, int64_t hd) :
    D(d), hidden(h), attn_dim(attn), heads(hd), p(p_in) {
    // The whole patch is flattened for attention: with p 16 and D 16, 16 · 16 · 16 = 4096 values
    // are squeezed to attn and expanded back afterwards. The norms and the MLP, in contrast, work
    // on single pixels of width D.
    blocks["compress_to_attn"]   = std::make_shared<Linear>(p * p * D, attn, true);
    blocks["expand_from_attn"]   = std::make_shared<Linear>(attn, p * p * D, true);
    blocks["norm1"]              = std::make_shared<RMSNorm>(D, kEps);
    blocks["attn"]               = std::make_shared<RotaryAttention>(attn, heads);
    blocks["norm2"]              = std::make_shared<RMSNorm>(D, kEps);
    blocks["mlp"]                = std::make_shared<SD3::Mlp>(D, 4 * D, D, true);
    blocks["adaLN_modulation.0"] = std::make_shared<Linear>(hidden, 6 * p * p * D, true);
}

// Runs attention between patches and an MLP within each pixel, both as gated residual branches.
// H_padded and W_padded must be the size from which x was cut, because the number of patches per
// image is computed from them and not from x.
dade_tensor * PiTBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * conditioning,
                                int64_t H_padded, int64_t W_padded, dade_tensor * pe) {
    dade_context * c  = ctx->dade_ctx;
    const int64_t  T  = (H_padded / p) * (W_padded / p);
    const int64_t  TN = x->ne[2];
    // The outer axis mixes patches and images, so the image count is recovered by division: a 64 x
    // 64 image with p 16 has T = 16, and TN = 32 means two images.
    const int64_t  N  = TN / T;
    const int64_t  pp = p * p;
    dade_tensor *  m  = child<Linear>(*this, "adaLN_modulation.0")->forward(ctx, conditioning);  // [6·pp·D, TN]
    // One patch token yields separate modulation for each of its pixels. The reshape puts 6 · D
    // values next to each pixel, so the chunk below gives six tensors of x's own shape and no
    // broadcasting is needed.
    m                 = dade_reshape_3d(c, m, 6 * D, pp, TN);
    const auto     k  = dade_ext_chunk(c, m, 6, 0, true);  // each [D, pp, TN]
    dade_tensor *  z  = child<RMSNorm>(*this, "norm1")->forward(ctx, x);
    dade_tensor *  a  = modulate(c, z, k[0], k[1]);
    a = child<Linear>(*this, "compress_to_attn")->forward(ctx, dade_reshape_2d(c, a, pp * D, TN));
    // Here T and N are separated again, so that patches attend only to patches of the same image.
    // Attention costs T tokens per image instead of T · pp pixels.
    a = child<RotaryAttention>(*this, "attn")->forward(ctx, dade_reshape_3d(c, a, attn_dim, T, N), pe);
    a = child<Linear>(*this, "expand_from_attn")->forward(ctx, dade_reshape_2d(c, a, attn_dim, TN));
    a = dade_reshape_3d(c, a, D, pp, TN);
    x = dade_add(c, x, dade_mul(c, a, k[2]));
    z = child<RMSNorm>(*this, "norm2")->forward(ctx, x);
    return dade_add(c, x, dade_mul(c, child<SD3::Mlp>(*this, "mlp")->forward(ctx, modulate(c, z, k[3], k[4])), k[5]));
}

// -- the LQ path --

dade_tensor * replicate_pad(dade_context * c, dade_tensor * x) {
    const int64_t W = x->ne[0];
    // Slices keep their axis at length 1, so they can be joined directly. A row a b c becomes a a
    // b c c, and with a width of 1 the first and last column are the same one.
    dade_tensor * first = dade_ext_slice(c, x, 0, 0, 1, true);
    dade_tensor * last  = dade_ext_slice(c, x, 0, W - 1, W, true);
    x                   = dade_concat(c, dade_concat(c, first, x, 0), last, 0);
    // The rows are taken from the already widened tensor, so the corner pixels are repeated as
    // well. Slicing the original instead would give rows two columns too short to join.
    const int64_t H     = x->ne[1];
    first               = dade_ext_slice(c, x, 1, 0, 1, true);
    last                = dade_ext_slice(c, x, 1, H - 1, H, true);
    return dade_concat(c, dade_concat(c, first, x, 1), last, 1);
}

namespace {

std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out, bool replicate) {
    // Either way a 3 x 3 convolution keeps the image size: padding 1 adds the border itself, while
    // padding 0 relies on the caller passing its input through padded with the same flag. Mixing
    // the two flags would change the size by 2 on each axis.
    const int pad = replicate ? 0 : 1;
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{ 3, 3 }, std::pair<int, int>{ 1, 1 },
                                    std::pair<int, int>{ pad, pad });
}

dade_tensor * padded(dade_context * c, dade_tensor * x, bool replicate) {
    return replicate ? replicate_pad(c, x) : x;
}

} // namespace

PiDResBlock::PiDResBlock(int64_t ch, bool rep) : replicate(rep) {
    // The indices skip 1 and 4, where forward applies the SiLU, which has no weights. The 4
    // normalization groups require ch to be a multiple of 4.
    blocks["block.0"] = std::make_shared<GroupNorm>(4, ch, 1e-5f, true);
    blocks["block.2"] = conv3x3(ch, ch, rep);
    blocks["block.3"] = std::make_shared<GroupNorm>(4, ch, 1e-5f, true);
    blocks["block.5"] = conv3x3(ch, ch, rep);
}

dade_tensor * PiDResBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // The activation overwrites the norm's output, not x, which is still needed for the residual
    // sum at the end.
    dade_tensor *  h = dade_silu_inplace(c, child<GroupNorm>(*this, "block.0")->forward(ctx, x));
    h                = child<Conv2d>(*this, "block.2")->forward(ctx, padded(c, h, replicate));
    h                = dade_silu_inplace(c, child<GroupNorm>(*this, "block.3")->forward(ctx, h));
    h                = child<Conv2d>(*this, "block.5")->forward(ctx, padded(c, h, replicate));
    return dade_add(c, x, h);
}

SigmaAwareGate::SigmaAwareGate(int64_t d, bool scalar) : dim(d) {
    // The input is token and feature side by side, hence 2 · d. In scalar form one gate value
    // broadcasts over all d channels of a token; otherwise each channel has its own.
    blocks["content_proj"] = std::make_shared<Linear>(2 * d, scalar ? 1 : d, true);
}

void SigmaAwareGate::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["log_alpha"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
}

dade_tensor * SigmaAwareGate::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * feature,
                                      dade_tensor * sigma) {
    dade_context * c     = ctx->dade_ctx;
    dade_tensor *  g     = child<Linear>(*this, "content_proj")->forward(ctx, dade_concat(c, x, feature, 0));
    // The exponential keeps alpha positive for any stored value, so a larger sigma can only lower
    // the gate. With log_alpha 0 and a content score of 0, sigma 0 gives a gate of 0.5 and sigma 1
    // gives about 0.27.
    dade_tensor *  alpha = dade_exp(c, params["log_alpha"]);
    dade_tensor *  shift = dade_mul(c, alpha, dade_reshape_1d(c, sigma, 1));
    dade_tensor *  gate  = dade_sigmoid(c, dade_sub(c, g, shift));
    return dade_add(c, x, dade_mul(c, feature, gate));
}

LQProjection2D::LQProjection2D(const PixelDiTConfig & c) : config(c) {
    const int64_t u    = c.lq_latent_unpatchify_factor;
    const int64_t area = u * u;
    // Unpatchifying moves u · u channels into space, so the count must divide evenly: 128 channels
    // with u = 2 leave 32 for the first convolution.
    DADE_ASSERT(config.lq_latent_channels % area == 0);
    const int64_t C0 = c.lq_latent_channels / area;
    const int64_t Ch = c.lq_hidden_dim;
    blocks["latent_proj.0"] = conv3x3(C0, Ch, c.lq_replicate_pad);
    blocks["latent_proj.2"] = conv3x3(Ch, Ch, c.lq_replicate_pad);
    for (int64_t i = 0; i < c.lq_num_res_blocks; ++i) {
        // Index 1 belongs to the weightless SiLU and 0 and 2 to the convolutions, so four residual
        // blocks take the names latent_proj.3 to latent_proj.6.
        blocks["latent_proj." + std::to_string(3 + i)] = std::make_shared<PiDResBlock>(Ch, c.lq_replicate_pad);
    }
    for (int64_t i = 0; i < c.gate_count(); ++i) {
        blocks["output_heads." + std::to_string(i)] = std::make_shared<Linear>(Ch, c.hidden_size, true);
        blocks["gate_modules." + std::to_string(i)] = std::make_shared<SigmaAwareGate>(c.hidden_size, c.lq_scalar_gate);
    }
    if (c.has_pit_head) {
        blocks["pit_head"] = std::make_shared<Linear>(Ch, c.hidden_size, true);
    }
}

// Brings the latent to the h x w patch grid, runs one shared convolutional trunk and projects its
// output once per gate. Feature k belongs to gate k, and the optional extra head is at index
// gate_count().
std::vector<dade_tensor *> LQProjection2D::forward(DADERunnerContext * ctx, dade_tensor * z, int64_t h, int64_t w) {
    dade_context * c = ctx->dade_ctx;
    const int      u = int(config.lq_latent_unpatchify_factor);
    if (u >= 2) {
        const int64_t Wl = z->ne[0], Hl = z->ne[1], Cz = z->ne[2], N = z->ne[3];
        // Channels go innermost so that each latent position is a token to unfold: a 64 x 64
        // latent with 128 channels and u = 2 becomes 128 x 128 with 32 channels.
        z = dade_cont(c, dade_permute(c, z, 1, 2, 0, 3));  // [Cz, Wl, Hl, N]
        z = dade_reshape_3d(c, z, Cz, Wl * Hl, N);
        z = DiT::unpatchify(c, z, Hl, Wl, u, u, true);  // [Wl·u, Hl·u, Cz / (u·u), N]
    }
    // The ratio is the number of patches one unfolded latent cell spans along an axis. Down factor
    // 8, u 1, scale 4 and patch size 16 give 8 · 4 / 16 = 2; values below 1 stop at the assertion.
    const float ratio = float((config.lq_latent_down_factor / u) * config.lq_scale_factor) / float(config.patch_size);
    DADE_ASSERT(ratio >= 1.0f && "z_to_patch_ratio >= 1.0f");
    if (z->ne[0] != w || z->ne[1] != h) {
        z = dade_interpolate(c, z, w, h, z->ne[2], z->ne[3], 0);
    }
    const bool rep = config.lq_replicate_pad;
    z = dade_silu_inplace(c, child<Conv2d>(*this, "latent_proj.0")->forward(ctx, padded(c, z, rep)));
    z = child<Conv2d>(*this, "latent_proj.2")->forward(ctx, padded(c, z, rep));
    for (int64_t i = 0; i < config.lq_num_res_blocks; ++i) {
        z = child<PiDResBlock>(*this, "latent_proj." + std::to_string(3 + i))->forward(ctx, z);
    }
    const int64_t Ch = z->ne[2], N = z->ne[3];
    // Flattening with width running fastest gives h · w tokens in row order, one for each cell of
    // the patch grid.
    dade_tensor * tokens = dade_cont(c, dade_permute(c, z, 1, 2, 0, 3));  // [Ch, w, h, N]
    tokens               = dade_reshape_3d(c, tokens, Ch, h * w, N);
    std::vector<dade_tensor *> out;
    for (int64_t i = 0; i < config.gate_count(); ++i) {
        out.push_back(child<Linear>(*this, "output_heads." + std::to_string(i))->forward(ctx, tokens));
    }
    if (config.has_pit_head) {
        out.push_back(child<Linear>(*this, "pit_head")->forward(ctx, tokens));
    }
    return out;
}

// Applies gate k to the patch tokens x; k must be below gate_count(), as the lookup asserts on
// other indices, and feature should be the entry forward returned at the same index.
dade_tensor * LQProjection2D::gate(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * feature,
                                   dade_tensor * sigma, int64_t k) {
    return child<SigmaAwareGate>(*this, "gate_modules." + std::to_string(k))->forward(ctx, x, feature, sigma);
}

} // namespace Pid

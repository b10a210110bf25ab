// Z-Image L2P's configuration detection, its local decoder and its model's
// graph. The trunk is Z-Image's (the same blocks, pad tokens and position
// table); what differs is the patch embedding of raw pixels without
// spatial padding and the convolutional decoder that replaces the final
// layer.
#include "model/diffusion/z_image_l2p/z_image_l2p.h"
#include "model/diffusion/z_image_l2p/token_runs.h"

#include "core/graph_cut.h"
#include "core/log.h"
#include "core/util.h"
#include "model/diffusion/dit/dit.h"
#include "model/diffusion/dit/timestep_embedder.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace ZImageL2P {

using dv::dade_graph_cut::mark_graph_cut;
using ZImage::JointTransformerBlock;
using dv::token_runs::child;
using dv::token_runs::padded;
using dv::token_runs::pe_rows;
using dv::token_runs::tokens_of;

namespace {

constexpr int64_t kPixelChannels = 3;
// the local decoder's four 2x poolings
constexpr int32_t kDecoderReduction = 16;

// Stride 1 with padding k / 2 keeps width and height for an odd k (3 pads by 1, 1 by 0). An even k
// would not: k = 2 pads by 1 and grows each side by one, which would break the skip connections.
std::shared_ptr<Conv2d> conv(int64_t in, int64_t out, int k) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{ k, k }, std::pair<int, int>{ 1, 1 },
                                    std::pair<int, int>{ k / 2, k / 2 });
}

} // namespace

// -- configuration --

ZImageL2PConfig ZImageL2PConfig::detect_from_weights(const TensorStorageMap & map, const std::string & prefix) {
    ZImageL2PConfig c;
    // The cast lets the base detection fill just the inherited part. It has to run first, since
    // the lines below overwrite three of its results.
    static_cast<ZImage::ZImageConfig &>(c) = ZImage::ZImageConfig::detect_from_weights(map, prefix);
    c.in_channels  = kPixelChannels;
    c.out_channels = kPixelChannels;
    c.patch_size   = kDecoderReduction;
    const auto embedder = map.find(prefix + ".x_embedder.weight");
    if (embedder != map.end()) {
        c.x_embedder_in = embedder->second.ne[0];
        // A width of 768 gives 768 / 3 = 256 and a patch size of 16. The integer division and the
        // rounding hide a width that fits no square patch: 800 also yields 16, which is why
        // validate multiplies back.
        c.patch_size    = int32_t(std::lround(std::sqrt(double(c.x_embedder_in / kPixelChannels))));
    }
    LOG_DEBUG("z_image_l2p: patch_size = %d, in_channels = %lld, num_heads = %lld, num_kv_heads = %lld", c.patch_size,
              (long long) c.in_channels, (long long) c.num_heads, (long long) c.num_kv_heads);
    return c;
}

void ZImageL2PConfig::validate() const {
    auto fail = [](const std::string & what) { throw std::runtime_error("z_image_l2p: " + what); };
    // 16 * 16 * 3 = 768 exposes the 800 of such a file. A width of 0 or less skips the test.
    if (x_embedder_in > 0 && int64_t(patch_size) * patch_size * kPixelChannels != x_embedder_in) {
        fail("x_embedder.weight takes " + std::to_string(x_embedder_in) +
             " inputs, which are not the 3 channels of a square patch");
    }
    // The token grid must have the size of the decoder's innermost map. For a side of 512 the
    // poolings leave 32; a patch size of 8 would give 64 tokens a side, and the two could not be
    // joined.
    if (patch_size != kDecoderReduction) {
        fail("patch_size " + std::to_string(patch_size) + " is not 16: the local decoder reduces the image by 16");
    }
    ZImage::ZImageConfig::validate();
}

// -- the local decoder --

LocalDecoder::LocalDecoder(int64_t in_channels_in, int64_t hidden_size_in) :
    in_channels(in_channels_in),
    hidden_size(hidden_size_in) {
    int64_t width = in_channels;
    // width carries the channel count from one convolution to the next, through the encoder, the
    // bottleneck and the way up, so the order of these statements sets the sizes.
    for (size_t i = 0; i < CHANNELS.size(); ++i) {
        blocks["enc" + std::to_string(i + 1) + ".0"] = conv(width, CHANNELS[i], 3);
        width                                        = CHANNELS[i];
    }
    // Takes the deepest encoder map and the transformer's hidden features together, and reduces
    // them to the encoder's width.
    blocks["bottleneck.0"] = conv(width + hidden_size, width, 1);
    // j counts down to 1 and never reaches the body as 0, where the unsigned index j - 1 would
    // wrap.
    for (size_t j = CHANNELS.size(); j >= 1; --j) {
        // Each step hands over the channel count of the next shallower level; the last one has
        // none below it and stays at CHANNELS[0], which out_conv expects.
        const int64_t out = j >= 2 ? CHANNELS[j - 2] : CHANNELS[0];
        // The convolution runs after a nearest-neighbour upscale that forward applies itself, as
        // that step has no weights.
        blocks["up" + std::to_string(j) + ".1"]  = conv(width, width, 3);
        blocks["dec" + std::to_string(j) + ".0"] = conv(width + CHANNELS[j - 1], out, 3);
        width                                    = out;
    }
    blocks["out_conv"] = conv(CHANNELS[0], in_channels, 1);
}

dade_tensor * LocalDecoder::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cond) {
    dade_context * c = ctx->dade_ctx;
    auto run = [&](const std::string & name, dade_tensor * h) { return child<Conv2d>(*this, name)->forward(ctx, h); };
    std::array<dade_tensor *, CHANNELS.size()> skips{};
    dade_tensor * h = x;
    for (size_t i = 0; i < CHANNELS.size(); ++i) {
        h        = dade_silu(c, run("enc" + std::to_string(i + 1) + ".0", h));
        // The skip is taken before the pooling, so it has the size the upscaled map will have on
        // the way back. This holds only for sides that are multiples of 16: a side of 24 shrinks
        // to 12, 6, 3 and 1, and 1 doubles to 2, not 3.
        skips[i] = h;
        h        = dade_pool_2d(c, h, DADE_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
    }
    // Dimension 2 holds the channels; width, height and batch of h and cond must agree.
    h = dade_silu(c, run("bottleneck.0", dade_concat(c, h, cond, 2)));
    for (size_t j = CHANNELS.size(); j >= 1; --j) {
        h = run("up" + std::to_string(j) + ".1", dade_upscale(c, h, 2, DADE_SCALE_MODE_NEAREST));
        // The skips are used in reverse, the deepest first, to match the current resolution.
        h = dade_silu(c, run("dec" + std::to_string(j) + ".0", dade_concat(c, h, skips[j - 1], 2)));
    }
    // No activation follows, so the output can take either sign.
    return run("out_conv", h);
}

// -- the model --

ZImageL2PModel::ZImageL2PModel(const ZImageL2PConfig & config_in) : config(config_in) {
    const ZImageL2PConfig & c = config;
    const int64_t           p = c.patch_size;
    blocks["x_embedder"]     = std::make_shared<Linear>(p * p * kPixelChannels, c.hidden_size, true);
    // Its output is the adaln_input of the modulated blocks, which expect min(dim, 256) values per
    // batch entry.
    blocks["t_embedder"]     = std::make_shared<TimestepEmbedder>(std::min<int64_t>(c.hidden_size, 1024), 256, 256);
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps, true);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(c.cap_feat_dim, c.hidden_size, true);
    // The trailing arguments fix what the families on this trunk may vary: norms with weights, one
    // fused qkv projection, and 1e-5 for the query/key norms.
    auto block = [&](int64_t i, bool modulated) {
        return std::make_shared<JointTransformerBlock>(i, c.hidden_size, c.head_dim, c.num_heads, c.num_kv_heads,
                                                       c.multiple_of, c.ffn_dim_multiplier, c.norm_eps, c.qk_norm,
                                                       modulated, true, false, 1e-5f);
    };
    for (int64_t i = 0; i < c.num_refiner_layers; ++i) {
        // Both refiners have the same depth, but only the noise blocks are modulated; forward must
        // pass t_emb to those and null to the context blocks, or their assertions fail.
        blocks["noise_refiner." + std::to_string(i)]   = block(i, true);
        blocks["context_refiner." + std::to_string(i)] = block(i, false);
    }
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = block(i, true);
    }
    blocks["local_decoder"] = std::make_shared<LocalDecoder>(kPixelChannels, c.hidden_size);
}

void ZImageL2PModel::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // The pad tokens belong to no child block, so they are created here. They are one hidden
    // vector each and f32 whatever the weight map says, as it is not consulted.
    params["cap_pad_token"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, config.hidden_size);
    params["x_pad_token"]   = dade_new_tensor_1d(ctx, DADE_TYPE_F32, config.hidden_size);
}

dade_tensor * ZImageL2PModel::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                      dade_tensor * context, dade_tensor * pe) {
    dade_context * c  = ctx->dade_ctx;
    const int      p  = config.patch_size;
    // Whole patches only: the divisions truncate, so the sides should be multiples of p. An image
    // of 512 x 512 gives 32 x 32 = 1024 tokens.
    const int64_t  pw = x->ne[0] / p, ph = x->ne[1] / p, B = x->ne[3];
    const int64_t  D  = config.hidden_size;

    dade_tensor * img   = child<Linear>(*this, "x_embedder")->forward(ctx, DiT::patchify(c, x, p, p, false));
    dade_tensor * txt   = child<RMSNorm>(*this, "cap_embedder.0")->forward(ctx, context);
    txt                 = child<Linear>(*this, "cap_embedder.1")->forward(ctx, txt);
    // The batch size comes from the image, and a reshape keeps the element count, so the caption
    // must bring the same number of batch entries.
    txt                 = dade_reshape_3d(c, txt, D, txt->ne[1], B);
    dade_tensor * t_emb = child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, timesteps);
    mark_graph_cut(txt, "z_image_l2p.prelude", "txt");
    mark_graph_cut(img, "z_image_l2p.prelude", "img");
    mark_graph_cut(t_emb, "z_image_l2p.prelude", "t_emb");

    // Each run is padded by itself, before the refiners: 77 caption tokens become 96, while 1024
    // image tokens need none.
    txt = padded(c, txt, params["cap_pad_token"]);
    img = padded(c, img, params["x_pad_token"]);
    // The row slices below trust these lengths; a table made for another caption length or image
    // size is stopped here before a view can run past its end.
    DADE_ASSERT(txt->ne[1] + img->ne[1] == pe->ne[3]);
    const int64_t Lt     = txt->ne[1];
    dade_tensor * txt_pe = pe_rows(c, pe, 0, Lt);
    dade_tensor * img_pe = pe_rows(c, pe, Lt, img->ne[1]);

    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string n = "context_refiner." + std::to_string(i);
        txt = child<JointTransformerBlock>(*this, n)->forward(ctx, txt, txt_pe, nullptr, nullptr);
        mark_graph_cut(txt, "z_image_l2p." + n, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string n = "noise_refiner." + std::to_string(i);
        img = child<JointTransformerBlock>(*this, n)->forward(ctx, img, img_pe, nullptr, t_emb);
        mark_graph_cut(img, "z_image_l2p." + n, "img");
    }
    // Text first, as in the table, so the main blocks can use pe whole.
    dade_tensor * u = dade_concat(c, txt, img, 1);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string n = "layers." + std::to_string(i);
        u = child<JointTransformerBlock>(*this, n)->forward(ctx, u, pe, nullptr, t_emb);
        mark_graph_cut(u, "z_image_l2p." + n, "txt_img");
    }
    // the image tokens as a feature map [pw, ph, D, B]
    dade_tensor * f    = dade_cont(c, tokens_of(c, u, Lt, pw * ph));
    // The slice started at Lt and took pw * ph tokens, so the caption and any image padding behind
    // the patches are gone. Width is the faster running dimension, as the tokens lie row by row.
    f                  = dade_reshape_4d(c, f, D, pw, ph, B);
    // Moves the features from the innermost place to the channel place; the cont then lays the
    // permuted data out in that order.
    dade_tensor * cond = dade_cont(c, dade_permute(c, f, 2, 0, 1, 3));
    // The decoder also gets the raw pixels x, so fine detail reaches the output through its skips
    // and not only through the tokens.
    dade_tensor * out  = child<LocalDecoder>(*this, "local_decoder")->forward(ctx, x, cond);
    return dade_scale(c, out, -1.0f);
}

} // namespace ZImageL2P

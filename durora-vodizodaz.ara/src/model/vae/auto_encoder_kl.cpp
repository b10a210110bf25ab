// The KL autoencoder's block tree, its runner and the latent conversions.
//
// The runner sizes the tree from the weight file (decoder width, attention
// projection form) and builds one encode or decode graph per call; inputs
// the graph cannot take (a rank outside 1-5, an encode without encoder,
// sides or channels the 32-channel fold cannot take) are refused with an
// error line and an empty result before any graph exists, since the base
// turns an empty result into its own failure line.
#include "model/vae/auto_encoder_kl.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "core/rng.h"
#include "core/shape_ops.h"
#include "core/tensor_ops.h"

#include <cmath>

// This test gates the fold, the statistics and the 128-channel checks alike, so a family added
// here switches to all of them together and its scale and shift then act beside the per-channel
// statistics. Versions not listed fall through to false.
bool kl_is_32_channel(ModelVersion version) {
    switch (version) {
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_ERNIE_IMAGE:
        case VERSION_RUZA:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_LLADA_IMAGE:
        case VERSION_FLUX3_IMAGE_KLEIN:
        case VERSION_MOSS_IMAGE:
        case VERSION_FIBO2_EDIT:
        case VERSION_IDOL:
            return true;
        default:
            return false;
    }
}

bool kl_is_16_channel(ModelVersion version) {
    // Asking the 32-channel list first keeps the two answers exclusive: a version listed there
    // stays 32-channel even if its enumerator falls inside the range below.
    if (kl_is_32_channel(version)) {
        return false;
    }
    // The range goes by the numeric order of the enumerators and includes both ends, so an
    // enumerator inserted between these two becomes a 16-channel family without any edit here.
    if (version >= VERSION_SD3 && version <= VERSION_ANIMA) {
        return true;
    }
    // Versions outside that range have to be named one by one. One that is missing here gets
    // false, and the model then keeps its defaults of 4 latent channels with quant convolutions.
    switch (version) {
        case VERSION_LTXAV:
        case VERSION_MINIMAX_H3:
        case VERSION_HIDREAM_O1:
        case VERSION_Z_IMAGE:
        case VERSION_DAROZ_IMAGE:
        case VERSION_OVIS_IMAGE:
        case VERSION_MINIT2I:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_PID:
        case VERSION_KREA2:
        case VERSION_MAGE_FLOW:
        case VERSION_SENSENOVA_U1_5:
        case VERSION_MING_IMAGE:
        case VERSION_Z_IMAGE_L2P:
        case VERSION_RIRI_3B:
            return true;
        default:
            return false;
    }
}

// The index is the folded channel, so each run of four values belongs to one latent channel in the
// order kl_fold_2x2 writes them. Entry 6 (0.0142), for example, is channel 1 at dy = 1, dx = 0, as
// 4·1 + 2·1 + 0 = 6. Changing the fold order would pair the values with the wrong channels.
const float kKLLatentMean[128] = {
    -0.0676f, -0.0715f, -0.0753f, -0.0745f, 0.0223f, 0.018f, 0.0142f, 0.0184f,
    -0.0001f, -0.0063f, -0.0002f, -0.0031f, -0.0272f, -0.0281f, -0.0276f, -0.029f,
    -0.0769f, -0.0672f, -0.0902f, -0.0892f, 0.0168f, 0.0152f, 0.0079f, 0.0086f,
    0.0083f, 0.0015f, 0.0003f, -0.0043f, -0.0439f, -0.0419f, -0.0438f, -0.0431f,
    -0.0102f, -0.0132f, -0.0066f, -0.0048f, -0.0311f, -0.0306f, -0.0279f, -0.018f,
    0.003f, 0.0015f, 0.0126f, 0.0145f, 0.0347f, 0.0338f, 0.0337f, 0.0283f,
    0.002f, 0.0047f, 0.0047f, 0.005f, 0.0123f, 0.0081f, 0.0081f, 0.0146f,
    0.0681f, 0.0679f, 0.0767f, 0.0732f, -0.0462f, -0.0474f, -0.0392f, -0.0511f,
    -0.0528f, -0.0477f, -0.047f, -0.0517f, -0.0317f, -0.0316f, -0.0345f, -0.0283f,
    0.051f, 0.0445f, 0.0578f, 0.0458f, -0.0412f, -0.0458f, -0.0487f, -0.0467f,
    -0.0088f, -0.0106f, -0.0088f, -0.0046f, -0.0376f, -0.0432f, -0.0436f, -0.0499f,
    0.0118f, 0.0166f, 0.0203f, 0.0279f, 0.0113f, 0.0129f, 0.0016f, 0.0072f,
    -0.0118f, -0.0018f, -0.0141f, -0.0054f, -0.0091f, -0.0138f, -0.0145f, -0.0187f,
    0.0323f, 0.0305f, 0.0259f, 0.03f, 0.054f, 0.0614f, 0.0495f, 0.059f,
    -0.0511f, -0.0603f, -0.0478f, -0.0524f, -0.0227f, -0.0274f, -0.0154f, -0.0255f,
    -0.0572f, -0.0565f, -0.0518f, -0.0496f, 0.0116f, 0.0054f, 0.0163f, 0.0104f,
};

// Same indexing as the means. The values multiply on the way to the autoencoder and divide on the
// way back; each is above 1.7, so the division never meets a zero.
const float kKLLatentStd[128] = {
    1.8029f, 1.7786f, 1.7868f, 1.7837f, 1.7717f, 1.759f, 1.761f, 1.7479f,
    1.7336f, 1.7373f, 1.734f, 1.7343f, 1.8626f, 1.8527f, 1.8629f, 1.8589f,
    1.7593f, 1.7526f, 1.7556f, 1.7583f, 1.7363f, 1.74f, 1.7355f, 1.7394f,
    1.7342f, 1.7246f, 1.7392f, 1.7304f, 1.7551f, 1.7513f, 1.7559f, 1.7488f,
    1.8449f, 1.8454f, 1.855f, 1.8535f, 1.824f, 1.7813f, 1.7854f, 1.7945f,
    1.8047f, 1.7876f, 1.7695f, 1.7676f, 1.7782f, 1.7667f, 1.7925f, 1.7848f,
    1.7579f, 1.7407f, 1.7483f, 1.7368f, 1.7961f, 1.7998f, 1.792f, 1.7925f,
    1.778f, 1.7747f, 1.7727f, 1.7749f, 1.7526f, 1.7447f, 1.7657f, 1.7495f,
    1.7775f, 1.772f, 1.7813f, 1.7813f, 1.8162f, 1.8013f, 1.8023f, 1.8033f,
    1.7527f, 1.7331f, 1.7563f, 1.7482f, 1.761f, 1.7507f, 1.7681f, 1.7613f,
    1.7665f, 1.7545f, 1.7828f, 1.7726f, 1.7896f, 1.7999f, 1.7864f, 1.776f,
    1.7613f, 1.7625f, 1.756f, 1.7577f, 1.7783f, 1.7671f, 1.781f, 1.7799f,
    1.7201f, 1.7068f, 1.7265f, 1.7091f, 1.7793f, 1.7578f, 1.7502f, 1.7455f,
    1.7587f, 1.75f, 1.7525f, 1.7362f, 1.7616f, 1.7572f, 1.7444f, 1.743f,
    1.7509f, 1.761f, 1.7634f, 1.7612f, 1.7254f, 1.7135f, 1.7321f, 1.7226f,
    1.7664f, 1.7624f, 1.7718f, 1.7664f, 1.7457f, 1.7441f, 1.7569f, 1.753f,
};

namespace {

// Stride 1 with padding 1 around a 3×3 kernel keeps the width and height (W + 2 - 3 + 1 = W), so
// the size of the image changes only in the down- and upsampling blocks.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{ 3, 3 }, std::pair<int, int>{ 1, 1 },
                                    std::pair<int, int>{ 1, 1 });
}

// The key must be one that the parent's constructor registered, and the block behind it must
// derive from UnaryBlock, because the static cast checks neither. The keys built in the forward
// methods therefore have to match the constructors' strings exactly.
dade_tensor * unary(DADERunnerContext * ctx, DADEBlock & parent, const std::string & key, dade_tensor * x) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks[key])->forward(ctx, x);
}

// The activation may overwrite its input because that input is the fresh result of the
// normalisation, which nothing else reads. The children are registered as GroupNorm32 and reached
// here through GroupNorm.
dade_tensor * norm_silu(DADERunnerContext * ctx, DADEBlock & parent, const std::string & key, dade_tensor * x) {
    return dade_silu_inplace(ctx->dade_ctx, std::static_pointer_cast<GroupNorm>(parent.blocks[key])->forward(ctx, x));
}

} // namespace

// -- Encoder --

KLEncoder::KLEncoder(int ch, std::vector<int> ch_mult, int num_res_blocks, int in_channels, int z_channels,
                     bool double_z, bool linear_projection) :
    ch(ch),
    ch_mult(std::move(ch_mult)),
    num_res_blocks(num_res_blocks),
    in_channels(in_channels),
    z_channels(z_channels),
    double_z(double_z) {
    // The parameter of the same name was moved from in the initialiser list, so the body has to
    // read the member through this->. The list must not be empty, since back() is taken further
    // down.
    const int levels = int(this->ch_mult.size());
    blocks["conv_in"] = conv3x3(in_channels, ch);
    for (int i = 0; i < levels; ++i) {
        // The first level starts from the width conv_in produced, each later one from the width of
        // the level before. With ch = 128 and multipliers 1, 2, 4, 4 the levels go 128 to 128, 128
        // to 256, 256 to 512 and 512 to 512.
        const int64_t block_in  = int64_t(ch) * (i == 0 ? 1 : this->ch_mult[size_t(i - 1)]);
        const int64_t block_out = int64_t(ch) * this->ch_mult[size_t(i)];
        for (int j = 0; j < num_res_blocks; ++j) {
            const std::string name = "down." + std::to_string(i) + ".block." + std::to_string(j);
            // The first block of a level does the change of width; the others keep it.
            blocks[name]           = std::make_shared<ResnetBlock>(j == 0 ? block_in : block_out, block_out);
        }
        // The last level keeps its resolution, so four levels halve the sides three times: 512
        // pixels become 64.
        if (i != levels - 1) {
            blocks["down." + std::to_string(i) + ".downsample"] =
                std::make_shared<DownSampleBlock>(int(block_out), int(block_out), true);
        }
    }
    const int64_t w       = int64_t(ch) * this->ch_mult.back();
    blocks["mid.block_1"] = std::make_shared<ResnetBlock>(w, w);
    blocks["mid.attn_1"]  = std::make_shared<AttnBlock>(w, linear_projection);
    blocks["mid.block_2"] = std::make_shared<ResnetBlock>(w, w);
    blocks["norm_out"]    = std::make_shared<GroupNorm32>(w);
    // With double_z the output holds the mean in the first half of the channels and the
    // log-variance in the second, so 4 latent channels give 8, 16 give 32 and 32 give 64. The
    // slices in encode and gaussian_latent_sample rely on this order.
    blocks["conv_out"]    = conv3x3(w, double_z ? 2 * z_channels : z_channels);
}

// Repeats the constructor's loops with the same bounds and names, so a change to the layout must
// be made in both places.
dade_tensor * KLEncoder::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h      = unary(ctx, *this, "conv_in", x);
    const int     levels = int(ch_mult.size());
    for (int i = 0; i < levels; ++i) {
        for (int j = 0; j < num_res_blocks; ++j) {
            h = unary(ctx, *this, "down." + std::to_string(i) + ".block." + std::to_string(j), h);
        }
        if (i != levels - 1) {
            // Fetched under its own type, since unary would cast it to UnaryBlock.
            auto down = std::static_pointer_cast<DownSampleBlock>(blocks["down." + std::to_string(i) + ".downsample"]);
            h         = down->forward(ctx, h);
        }
    }
    h = unary(ctx, *this, "mid.block_1", h);
    h = unary(ctx, *this, "mid.attn_1", h);
    h = unary(ctx, *this, "mid.block_2", h);
    h = norm_silu(ctx, *this, "norm_out", h);
    return unary(ctx, *this, "conv_out", h);
}

// -- Decoder --

KLDecoder::KLDecoder(int ch, int out_ch, std::vector<int> ch_mult, int num_res_blocks, int z_channels,
                     bool linear_projection, bool video_decoder, int video_kernel_size) :
    ch(ch),
    out_ch(out_ch),
    ch_mult(std::move(ch_mult)),
    num_res_blocks(num_res_blocks),
    z_channels(z_channels),
    video_decoder(video_decoder),
    video_kernel_size(video_kernel_size) {
    const int     levels  = int(this->ch_mult.size());
    // The decoder starts at its widest level, 512 channels for ch = 128 and a last multiplier of
    // 4. This product is the output width of conv_in that detect_decoder_ch divides back into ch.
    const int64_t w       = int64_t(ch) * this->ch_mult.back();
    blocks["conv_in"]     = conv3x3(z_channels, w);
    // The factory is virtual, but a call from a constructor reaches this class's version and not
    // an override in a derived class. It reads video_decoder and video_kernel_size, which the
    // initialiser list has already set.
    blocks["mid.block_1"] = get_resnet_block(w, w);
    blocks["mid.attn_1"]  = std::make_shared<AttnBlock>(w, linear_projection);
    blocks["mid.block_2"] = get_resnet_block(w, w);
    int64_t block_in      = w;
    // Levels are built from the deepest to the first but keep their encoder index in the name, so
    // up.3 runs first and up.0 last. With the default multipliers the widths go 512 to 512, 512 to
    // 512, 512 to 256 and 256 to 128.
    for (int i = levels - 1; i >= 0; --i) {
        const int64_t block_out = int64_t(ch) * this->ch_mult[size_t(i)];
        // The bound is inclusive, giving each level one block more than in the encoder: three for
        // num_res_blocks = 2. The loop in forward has the same bound.
        for (int j = 0; j <= num_res_blocks; ++j) {
            const std::string name = "up." + std::to_string(i) + ".block." + std::to_string(j);
            blocks[name]           = get_resnet_block(j == 0 ? block_in : block_out, block_out);
        }
        // Level 0 already works at full size, so four levels double the sides three times and undo
        // the encoder's three halvings.
        if (i != 0) {
            blocks["up." + std::to_string(i) + ".upsample"] =
                std::make_shared<UpSampleBlock>(int(block_out), int(block_out));
        }
        block_in = block_out;
    }
    const int64_t first = int64_t(ch) * this->ch_mult.front();
    blocks["norm_out"]  = std::make_shared<GroupNorm32>(first);
    blocks["conv_out"]  = get_conv_out(first, out_ch, { 3, 3 }, { 1, 1 }, { 1, 1 });
}

std::shared_ptr<UnaryBlock> KLDecoder::get_conv_out(int64_t in_channels, int64_t out_channels,
                                                    std::pair<int, int> kernel_size, std::pair<int, int> stride,
                                                    std::pair<int, int> padding) {
    // The video form takes one more argument, the video kernel size, between the image kernel and
    // the stride; the image kernel, stride and padding stay as they are for still images.
    if (video_decoder) {
        return std::make_shared<AE3DConv>(in_channels, out_channels, kernel_size, video_kernel_size, stride, padding);
    }
    return std::make_shared<Conv2d>(in_channels, out_channels, kernel_size, stride, padding);
}

std::shared_ptr<UnaryBlock> KLDecoder::get_resnet_block(int64_t in_channels, int64_t out_channels) {
    if (video_decoder) {
        return std::make_shared<VideoResnetBlock>(in_channels, out_channels, video_kernel_size);
    }
    return std::make_shared<ResnetBlock>(in_channels, out_channels);
}

// The level loop must count down as the constructor's does, because each level's first block
// expects the width that the level above it put out.
dade_tensor * KLDecoder::forward(DADERunnerContext * ctx, dade_tensor * z) {
    dade_tensor * h = unary(ctx, *this, "conv_in", z);
    h               = unary(ctx, *this, "mid.block_1", h);
    h               = unary(ctx, *this, "mid.attn_1", h);
    h               = unary(ctx, *this, "mid.block_2", h);
    for (int i = int(ch_mult.size()) - 1; i >= 0; --i) {
        for (int j = 0; j <= num_res_blocks; ++j) {
            h = unary(ctx, *this, "up." + std::to_string(i) + ".block." + std::to_string(j), h);
        }
        if (i != 0) {
            h = std::static_pointer_cast<UpSampleBlock>(blocks["up." + std::to_string(i) + ".upsample"])
                    ->forward(ctx, h);
        }
    }
    h = norm_silu(ctx, *this, "norm_out", h);
    return unary(ctx, *this, "conv_out", h);
}

// -- the model --

AutoEncoderKLModel::AutoEncoderKLModel(ModelVersion version, bool decode_only, bool linear_projection,
                                       bool video_decoder, const TensorStorageMap & storage_map,
                                       const std::string & prefix) :
    version(version),
    decode_only(decode_only),
    video_decoder(video_decoder) {
    // Three configurations come out of this: 32 channels with quant convolutions, 16 without them,
    // and otherwise the header defaults of 4 with them.
    if (kl_is_32_channel(version)) {
        latent_channels = 32;
        embed_channels  = 32;
    } else if (kl_is_16_channel(version)) {
        // The embedding width stays at 4 here, which has no effect because it is read only when
        // quant convolutions are built.
        use_quant_convs = false;
        latent_channels = 16;
    }
    if (video_decoder) {
        use_quant_convs = false;
    }
    // Has to run before the decoder is built, as it may replace the default width of 128 that the
    // next line uses. The encoder does not follow it and is built from base_channels.
    detect_decoder_ch(storage_map, prefix, decoder_channels);
    blocks["decoder"] = std::make_shared<KLDecoder>(decoder_channels, out_channels, channel_multipliers,
                                                    num_res_blocks, latent_channels, linear_projection,
                                                    video_decoder, 3);
    if (use_quant_convs) {
        blocks["post_quant_conv"] =
            std::make_shared<Conv2d>(latent_channels, embed_channels, std::pair<int, int>{ 1, 1 });
    }
    // A decode-only model has no encoder child at all, which is why the runner must refuse an
    // encode before a graph is built.
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<KLEncoder>(base_channels, channel_multipliers, num_res_blocks,
                                                        in_channels, latent_channels, double_latent,
                                                        linear_projection);
        if (use_quant_convs) {
            // The convolution works on the encoder's raw output, where mean and log-variance lie
            // side by side, so both of its widths double: 8 to 8 for 4 latent channels, 64 to 64
            // for 32.
            const int factor      = double_latent ? 2 : 1;
            blocks["quant_conv"] = std::make_shared<Conv2d>(factor * embed_channels, factor * latent_channels,
                                                            std::pair<int, int>{ 1, 1 });
        }
    }
}

// An empty prefix gives the bare name, since a leading dot would make the lookup in the storage
// map miss.
std::string AutoEncoderKLModel::get_tensor_name(const std::string & prefix, const std::string & name) {
    return prefix.empty() ? name : prefix + "." + name;
}

void AutoEncoderKLModel::detect_decoder_ch(const TensorStorageMap & storage_map, const std::string & prefix,
                                           int & ch) {
    const std::string name = get_tensor_name(prefix, "decoder.conv_in.weight");
    const auto        it   = storage_map.find(name);
    // Without a four-dimensional weight of that name there is nothing to measure, and the width
    // passed in stays as it was, without a log line.
    if (it == storage_map.end() || it->second.n_dims < 4) {
        return;
    }
    // The output channels are the last of the four dimensions. With a last multiplier of 4, a
    // count of 512 gives ch = 128 and 384 gives 96; 510 does not divide evenly, so it is reported
    // and the default stays.
    const int64_t c = it->second.ne[3];
    const int     d = channel_multipliers.back();
    if (c <= 0) {
        return;
    }
    if (d > 0 && c % d == 0) {
        ch = int(c / d);
        LOG_INFO("vae decoder: ch = %d", ch);
    } else {
        LOG_WARN("vae decoder: failed to infer ch from %s (%lld / %d)", name.c_str(), (long long) c, d);
    }
}

// Works by regrouping axes, with the first axis varying fastest in memory. For example x = 3, y =
// 2 in channel 1 splits into w = 1, dx = 1 and h = 1, dy = 0, and lands at [1, 1] in channel 4·1 +
// 2·0 + 1 = 5.
dade_tensor * kl_fold_2x2(dade_context * ctx, dade_tensor * x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    // [dx, w, dy, (h c n)] -> [w, dx, dy, (h c n)]
    x = dade_reshape_4d(ctx, dade_ext_cont(ctx, x), 2, W / 2, 2, (H / 2) * C * N);
    // The permuted order has to be written out before the next reshape, which regroups elements as
    // they lie in memory. After it dx varies faster than dy, which makes the position in the block
    // 2·dy + dx.
    x = dade_cont(ctx, dade_permute(ctx, x, 1, 0, 2, 3));
    // [w, (dx dy), h, (c n)] -> [w, h, (dx dy), (c n)]
    x = dade_reshape_4d(ctx, x, W / 2, 4, H / 2, C * N);
    x = dade_cont(ctx, dade_permute(ctx, x, 0, 2, 1, 3));
    // The block position now varies faster than the channel, so merging the two axes gives 4c +
    // 2·dy + dx.
    return dade_reshape_4d(ctx, x, W / 2, H / 2, 4 * C, N);
}

// Runs the steps of the fold backwards, so [32, 32, 128, 1] becomes [64, 64, 32, 1]. The two
// functions must change together, or the decoder receives shuffled pixels.
dade_tensor * kl_unfold_2x2(dade_context * ctx, dade_tensor * x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2] / 4, N = x->ne[3];
    // [w, h, (dx dy), (c n)] -> [w, (dx dy), h, (c n)]
    x = dade_reshape_4d(ctx, dade_ext_cont(ctx, x), W, H, 4, C * N);
    x = dade_cont(ctx, dade_permute(ctx, x, 0, 2, 1, 3));
    // [w, dx, (dy h c n)] -> [dx, w, (dy h c n)]
    x = dade_reshape_4d(ctx, x, W, 2, 2 * H * C * N, 1);
    // Puts dx ahead of w, so that the final reshape reads x as 2w + dx and y as 2h + dy.
    x = dade_cont(ctx, dade_permute(ctx, x, 1, 0, 2, 3));
    return dade_reshape_4d(ctx, x, 2 * W, 2 * H, C, N);
}

dade_tensor * AutoEncoderKLModel::encode(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * h = std::static_pointer_cast<KLEncoder>(blocks["encoder"])->forward(ctx, x);
    // The convolution was built for the full moments, so it has to run before the log-variance is
    // cut off below.
    if (use_quant_convs) {
        h = unary(ctx, *this, "quant_conv", h);
    }
    if (kl_is_32_channel(version)) {
        // The first half of the channels is the mean; the log-variance is dropped, so these
        // families get no sampling. A 512×512 image gives 64×64 with 64 channels, then 32 after
        // the slice, then 32×32 with 128 after the fold.
        dade_tensor * mean = dade_ext_slice(ctx->dade_ctx, h, 2, 0, h->ne[2] / 2, true);
        h                  = kl_fold_2x2(ctx->dade_ctx, mean);
    }
    return h;
}

dade_tensor * AutoEncoderKLModel::decode(DADERunnerContext * ctx, dade_tensor * z) {
    if (kl_is_32_channel(version)) {
        // Comes first because the quant convolution and the decoder were both built for 32
        // channels, not for the folded 128.
        z = kl_unfold_2x2(ctx->dade_ctx, z);
    }
    if (use_quant_convs) {
        z = unary(ctx, *this, "post_quant_conv", z);
    }
    // The two names enclose the decoder alone; the unfold and the quant convolution lie before the
    // first.
    dade_set_name(z, "bench-start");
    dade_tensor * out = std::static_pointer_cast<KLDecoder>(blocks["decoder"])->forward(ctx, z);
    dade_set_name(out, "bench-end");
    return out;
}

// -- the runner --

namespace {

// Writes only for the versions it knows. For the rest the caller's values stand, which are the
// member defaults of 1 and 0 and leave a latent unchanged.
void version_scale_shift(ModelVersion version, float & scale, float & shift) {
    // Here too the ranges follow the order of the enumerators and include both ends.
    if (version >= VERSION_SD1 && version <= VERSION_SDXS_09) {
        scale = 0.18215f;
    } else if ((version >= VERSION_SDXL && version <= VERSION_SDXL_SSD1B) || version == VERSION_PIXART) {
        scale = 0.13025f;
    } else if (version == VERSION_SD3) {
        scale = 1.5305f;
        shift = 0.0609f;
    } else {
        switch (version) {
            case VERSION_FLUX:
            case VERSION_FLUX_FILL:
            case VERSION_FLUX_CONTROL:
            case VERSION_FLEX_2:
            case VERSION_CHROMA_RADIANCE:
            case VERSION_Z_IMAGE:
            case VERSION_DAROZ_IMAGE:
            case VERSION_OVIS_IMAGE:
            case VERSION_LONGCAT_IMAGE:
                // The shift is subtracted before the scale is applied on the way to the diffusion
                // model, so an autoencoder value of 1.1159 becomes 1 · 0.3611 = 0.3611.
                scale = 0.3611f;
                shift = 0.1159f;
                break;
            default:
                break;
        }
    }
}

// The first "...attn_1.proj_out.weight" under the prefix, in file order.
bool linear_projection_of(const TensorStorageMap & storage_map, const std::string & prefix) {
    // The first match answers for the whole tree: a two-dimensional weight means a linear layer,
    // other ranks a convolution, and no match at all also means a convolution.
    static const std::string suffix = "attn_1.proj_out.weight";
    for (const auto & [name, storage] : storage_map) {
        // The length test has to come first, because the subtraction further on is unsigned and
        // would wrap for a name shorter than the suffix.
        if (name.size() >= suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return storage.n_dims == 2;
        }
    }
    return false;
}

constexpr size_t kKLGraphSize = 10240;

} // namespace

AutoEncoderKL::AutoEncoderKL(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                             bool decode_only, bool video_decoder, ModelVersion version,
                             std::shared_ptr<DeviceResidencyManager> residency_manager) :
    VAE(version, backend, prefix, std::move(residency_manager)),
    decode_only(decode_only),
    model(version, decode_only, linear_projection_of(storage_map, prefix), video_decoder, storage_map, prefix) {
    // The members already hold their defaults at this point, so a version without an entry keeps
    // them.
    version_scale_shift(version, scale_factor, shift_factor);
    // The block widths and the projection form were settled while the model was constructed, from
    // the same map and prefix that init now receives.
    model.init(params_ctx, storage_map, prefix);
}

dv::Tensor<float> AutoEncoderKL::_compute(int n_threads, const dv::Tensor<float> & tensor, bool decode_graph) {
    if (decode_only && !decode_graph) {
        LOG_ERROR("%s: cannot encode: this autoencoder was loaded for decoding only", get_desc().c_str());
        return {};
    }
    if (tensor.dim() <= 0 || tensor.dim() > 5) {
        LOG_ERROR("%s: input of rank %lld, expected 1 to 5 dimensions", get_desc().c_str(), (long long) tensor.dim());
        return {};
    }
    if (kl_is_32_channel(version)) {
        // Axes the tensor does not have count as 1, so a decode input of rank 1 or 2 fails the
        // channel test below instead of reading past its shape.
        const int64_t w = tensor.shape(0);
        const int64_t h = tensor.dim() > 1 ? tensor.shape(1) : 1;
        const int64_t c = tensor.dim() > 2 ? tensor.shape(2) : 1;
        if (decode_graph && c != 128) {
            LOG_ERROR("%s: decode input of %lld channels, expected 128", get_desc().c_str(), (long long) c);
            return {};
        }
        // The encoder halves the sides three times and the fold once more, hence 8 · 2 = 16. A
        // width of 520 would reach the fold as 65, which cannot be split into pairs.
        if (!decode_graph && (w % 16 != 0 || h % 16 != 0)) {
            LOG_ERROR("%s: encode input of %lldx%lld pixels, sides must be multiples of 16", get_desc().c_str(),
                      (long long) w, (long long) h);
            return {};
        }
    }
    auto result = compute([&]() { return build_graph(tensor, decode_graph); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(tensor.dim()));
}

// The context is a local passed by pointer, so the blocks may use it only while the graph is being
// built. Expanding from the output brings in the operations it depends on, so no other node needs
// adding by hand.
dade_cgraph * AutoEncoderKL::build_graph(const dv::Tensor<float> & tensor, bool decode_graph) {
    dade_cgraph *     gf    = new_graph_custom(kKLGraphSize);
    dade_tensor *     input = make_optional_input(tensor);
    DADERunnerContext ctx   = get_context(nullptr);
    dade_tensor *     out   = decode_graph ? model.decode(&ctx, input) : model.encode(&ctx, input);
    dade_build_forward_expand(gf, out);
    return gf;
}

int AutoEncoderKL::get_encoder_output_channels(int) {
    // The folded families return just the mean, 4 · 32 = 128 channels. The others return mean and
    // log-variance together, 8 channels for a latent of 4 and 32 for one of 16. The argument plays
    // no part.
    return kl_is_32_channel(version) ? 128 : 2 * model.latent_channels;
}

dv::Tensor<float> AutoEncoderKL::vae_output_to_latents(const dv::Tensor<float> & moments, std::shared_ptr<RNG> rng) {
    // The encode graph has already reduced these to the folded mean, so there is no log-variance
    // left to sample from and the generator goes unused.
    if (kl_is_32_channel(version)) {
        return moments;
    }
    if (version == VERSION_SD1_PIX2PIX) {
        if (moments.dim() < 3) {
            LOG_ERROR("%s: moments of rank %lld have no channel axis", get_desc().c_str(), (long long) moments.dim());
            return {};
        }
        // This version takes the mean itself and draws no noise, so the same image gives the same
        // latent whatever the seed.
        return dv::ops::slice(moments, 2, 0, moments.shape(2) / 2);
    }
    return gaussian_latent_sample(moments, std::move(rng));
}

dv::Tensor<float> AutoEncoderKL::gaussian_latent_sample(const dv::Tensor<float> & moments, std::shared_ptr<RNG> rng) {
    if (moments.dim() < 3 || moments.shape(2) % 2 != 0) {
        LOG_ERROR("%s: moments %s do not hold a mean and a log-variance along the channels", get_desc().c_str(),
                  dv::tensor_shape_to_string(moments.shape()).c_str());
        return {};
    }
    const int64_t     half   = moments.shape(2) / 2;
    dv::Tensor<float> mean   = dv::ops::slice(moments, 2, 0, half);
    // The clamp bounds the deviation computed below: a log-variance of 40 is cut to 20 and gives
    // exp(10), about 22026, while the lower end gives exp(-15), about 3e-7.
    dv::Tensor<float> logvar = dv::ops::clamp(dv::ops::slice(moments, 2, half, 2 * half), -30.0f, 20.0f);
    // Half the logarithm of the variance is the logarithm of the standard deviation, so a
    // log-variance of 0 gives a deviation of 1.
    logvar *= 0.5f;
    dv::Tensor<float> std   = dv::ops::exp(logvar);
    dv::Tensor<float> noise = dv::Tensor<float>::randn_like(mean, rng);
    return mean + std * noise;
}

bool AutoEncoderKL::get_latents_mean_std(const dv::Tensor<float> & latents, int channel_dim, dv::Tensor<float> & mean,
                                         dv::Tensor<float> & std) {
    // The negative case must be ruled out before the index is cast to size_t below, where it would
    // turn into a huge value. On each refusal mean and std are left untouched.
    if (channel_dim < 0 || channel_dim >= latents.dim()) {
        LOG_ERROR("%s: channel axis %d outside a latent of rank %lld", get_desc().c_str(), channel_dim,
                  (long long) latents.dim());
        return false;
    }
    if (!kl_is_32_channel(version)) {
        LOG_ERROR("%s: no latent statistics for version %d", get_desc().c_str(), int(version));
        return false;
    }
    if (latents.shape(size_t(channel_dim)) != 128) {
        LOG_ERROR("%s: latent %s has %lld channels, expected 128", get_desc().c_str(),
                  dv::tensor_shape_to_string(latents.shape()).c_str(), (long long) latents.shape(size_t(channel_dim)));
        return false;
    }
    // Every axis but the channel one has size 1, so rank 4 with channel axis 2 gives [1, 1, 128,
    // 1] and each channel's value applies to all its pixels and images.
    std::vector<int64_t> shape(size_t(latents.dim()), 1);
    shape[size_t(channel_dim)] = 128;
    mean = dv::Tensor<float>(shape, std::vector<float>(kKLLatentMean, kKLLatentMean + 128));
    std  = dv::Tensor<float>(shape, std::vector<float>(kKLLatentStd, kKLLatentStd + 128));
    return true;
}

dv::Tensor<float> AutoEncoderKL::diffusion_to_vae_latents(const dv::Tensor<float> & latents) {
    dv::Tensor<float> x = latents;
    if (version == VERSION_SEFI_IMAGE) {
        if (x.dim() < 3 || x.shape(2) < 144) {
            LOG_ERROR("%s: a SeFi-Image latent needs 144 channels, got %s", get_desc().c_str(),
                      dv::tensor_shape_to_string(x.shape()).c_str());
            return {};
        }
        // Drops the first 16 channels and keeps 16 to 143, exactly the 128 that the statistics
        // check below insists on, so the cut must come before it.
        x = dv::ops::slice(x, 2, 16, 144);
    }
    if (kl_is_32_channel(version)) {
        dv::Tensor<float> mean, std;
        if (!get_latents_mean_std(x, 2, mean, std)) {
            return {};
        }
        // The mean is added last, undoing vae_to_diffusion_latents step by step. At a scale of 1,
        // a value of 1 in channel 0 becomes 1 · 1.8029 - 0.0676 = 1.7353.
        x = x * std;
        x /= scale_factor;
        return x + mean;
    }
    // Dividing before adding the shift is what makes this the inverse of the other direction: with
    // 0.3611 and 0.1159, a value of 0.3611 returns to 1 + 0.1159 = 1.1159.
    x /= scale_factor;
    x += shift_factor;
    return x;
}

dv::Tensor<float> AutoEncoderKL::vae_to_diffusion_latents(const dv::Tensor<float> & latents) {
    dv::Tensor<float> x = latents;
    if (kl_is_32_channel(version)) {
        dv::Tensor<float> mean, std;
        if (!get_latents_mean_std(x, 2, mean, std)) {
            return {};
        }
        // The mean goes first and the deviation last, so 1.7353 in channel 0 gives 1.8029 / 1.8029
        // = 1 at a scale of 1. Any change of order here needs the matching change in
        // diffusion_to_vae_latents.
        x = x - mean;
        x *= scale_factor;
        return x / std;
    }
    x -= shift_factor;
    x *= scale_factor;
    return x;
}

void AutoEncoderKL::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    // Uses the prefix the weights were loaded under, so the names agree with those in the storage
    // map.
    model.get_param_tensors(tensors, prefix);
}

void AutoEncoderKL::set_conv2d_scale(float scale) {
    std::vector<DADEBlock *> all;
    model.get_all_blocks(all);
    for (DADEBlock * block : all) {
        // The description string stands in for a type check, as the static cast does none: a block
        // that reports this name must really be a Conv2d. Blocks with another description keep
        // their settings.
        if (block->get_desc() == "Conv2d") {
            static_cast<Conv2d *>(block)->scale = scale;
        }
    }
}

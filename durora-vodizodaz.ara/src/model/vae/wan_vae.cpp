// The WAN autoencoder's encoder, decoder and model, and its runner with the
// stateful temporal tiling and the latent conversions.
//
// encode and decode build every chunk into one graph with the feature cache
// linking them; decode_tiled_chunk builds one tile's chunks with the cache
// the runner loaded from the previous tile's graph, and the runner hands
// the filled slots back to the runner cache for the next tile. Inputs the
// graph cannot take are refused with an error line and an empty result
// before any graph exists.
#include "model/vae/wan_vae.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "core/shape_ops.h"
#include "core/tensor_ops.h"

#include <stdint.h>

#include <algorithm>

namespace WAN {

namespace {

using detail::child;

// The first or last convolution of the encoder or decoder: cached in 3-D
// mode, frame-wise in 2-D mode.
dade_tensor * end_conv(DADERunnerContext * ctx, DADEBlock & parent, const std::string & key, dade_tensor * x,
                       bool conv_2d_mode, FeatCache & feat_cache, int & feat_idx) {
    // The 2-D branch neither receives the cache nor advances feat_idx, so the end convolutions
    // take up slots in 3-D mode only. wan_vae_config adds 2 to its computed slot counts for
    // exactly that case.
    if (conv_2d_mode) {
        return child<Conv2dBut3d>(parent, key).forward(ctx, x);
    }
    return cached_conv(ctx, child<CausalConv3d>(parent, key), x, feat_cache, feat_idx);
}

// An index past the end reads as false. The temporal lists have one entry per resampler, one fewer
// than the stages, while the 2.2 layout asks for each stage: with five stages and four entries,
// stage 4 gets false instead of an out-of-range read.
bool flag(const std::vector<bool> & list, size_t i) {
    return i < list.size() && list[i];
}

} // namespace

// -- Encoder3d, Decoder3d --

Encoder3d::Encoder3d(int64_t dim, int64_t z_out, int64_t in_channels, std::vector<int> dim_mult, int num_res_blocks,
                     std::vector<bool> temporal_downsample, bool wan22_layout, bool conv_2d_mode) :
    num_res_blocks(num_res_blocks),
    wan22_layout(wan22_layout),
    conv_2d_mode(conv_2d_mode) {
    // dims has one entry more than dim_mult, so stage i leads from dims[i] to dims[i + 1].
    // Multipliers { 1, 2, 4, 8, 8 } give { dim, dim, 2 dim, 4 dim, 8 dim, 8 dim }.
    dims = { dim };
    for (int m : dim_mult) {
        dims.push_back(dim * m);
    }
    const size_t stages = dim_mult.size();
    blocks["conv1"]     = conv_block(in_channels, dims[0], 3, conv_2d_mode);
    // k runs on across the stages without gaps. The resulting key is both the name the weights are
    // loaded under and the order forward() walks, so a block inserted in between renames all later
    // ones.
    int k               = 0;
    for (size_t i = 0; i + 1 < dims.size(); ++i) {
        // In this layout one block stands for a whole stage, its residual blocks and resampler
        // inside, so k ends equal to the number of stages. The other layout numbers each residual
        // block and resampler separately.
        if (wan22_layout) {
            blocks["downsamples." + std::to_string(k++)] = std::make_shared<Down_ResidualBlock>(
                dims[i], dims[i + 1], num_res_blocks, flag(temporal_downsample, i), i != stages - 1, conv_2d_mode);
            continue;
        }
        // Only the first residual block of a stage changes the width; the following ones keep
        // dims[i + 1].
        for (int j = 0; j < num_res_blocks; ++j) {
            blocks["downsamples." + std::to_string(k++)] =
                std::make_shared<ResidualBlock>(j == 0 ? dims[i] : dims[i + 1], dims[i + 1], conv_2d_mode);
        }
        // The last stage has no resampler, so n stages resample n - 1 times. Four stages of two
        // residual blocks give 4 x 2 + 3 = 11 blocks, keys 0 to 10.
        if (i != stages - 1) {
            blocks["downsamples." + std::to_string(k++)] = std::make_shared<Resample>(
                dims[i + 1], flag(temporal_downsample, i) ? "downsample3d" : "downsample2d", false, false);
        }
    }
    stage_blocks          = k;
    const int64_t last    = dims.back();
    blocks["middle.0"]    = std::make_shared<ResidualBlock>(last, last, conv_2d_mode);
    blocks["middle.1"]    = std::make_shared<AttentionBlock>(last);
    blocks["middle.2"]    = std::make_shared<ResidualBlock>(last, last, conv_2d_mode);
    blocks["head.0"]      = std::make_shared<RMS_norm>(last);
    blocks["head.2"]      = conv_block(last, z_out, 3, conv_2d_mode);
}

// Builds the graph for one chunk of frames. A cache slot is known only by its position: the blocks
// advance feat_idx as they run, so they have to run in the same order for each chunk, or a
// convolution would pick up the features of another one.
dade_tensor * Encoder3d::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache,
                                 int & feat_idx, int chunk_idx) {
    DADE_ASSERT(b == 1);
    x = end_conv(ctx, *this, "conv1", x, conv_2d_mode, feat_cache, feat_idx);
    for (int k = 0; k < stage_blocks; ++k) {
        const std::string key   = "downsamples." + std::to_string(k);
        DADEBlock *       block = blocks.at(key).get();
        if (auto * down = dynamic_cast<Down_ResidualBlock *>(block)) {
            x = down->forward(ctx, x, b, feat_cache, feat_idx, chunk_idx);
        } else if (auto * res = dynamic_cast<ResidualBlock *>(block)) {
            x = res->forward(ctx, x, b, feat_cache, feat_idx);
        } else {
            // The constructor puts just three block types under "downsamples.", so what is neither
            // of the two above is a Resample and the static cast holds. A fourth type would need
            // its own branch here.
            x = static_cast<Resample *>(block)->forward(ctx, x, b, feat_cache, feat_idx, chunk_idx);
        }
    }
    x = child<ResidualBlock>(*this, "middle.0").forward(ctx, x, b, feat_cache, feat_idx);
    x = child<AttentionBlock>(*this, "middle.1").forward(ctx, x, b);
    x = child<ResidualBlock>(*this, "middle.2").forward(ctx, x, b, feat_cache, feat_idx);
    x = dade_silu(ctx->dade_ctx, child<RMS_norm>(*this, "head.0").forward(ctx, x));
    return end_conv(ctx, *this, "head.2", x, conv_2d_mode, feat_cache, feat_idx);
}

Decoder3d::Decoder3d(int64_t dim, int64_t z_dim, int64_t out_channels, std::vector<int> dim_mult, int num_res_blocks,
                     std::vector<bool> temporal_upsample, bool wan22_layout, bool conv_2d_mode) :
    wan22_layout(wan22_layout),
    conv_2d_mode(conv_2d_mode) {
    const size_t stages = dim_mult.size();
    // The decoder's widths run from wide to narrow, with the widest entered twice: once for conv1
    // and the middle blocks, once as the first stage's output. With dim 144 and multipliers { 1,
    // 2, 4, 8, 8 } dims is { 1152, 1152, 1152, 576, 288, 144 }.
    dims                = { dim * dim_mult.back() };
    // The test reads i before the decrement, so the body sees stages - 1 down to 0 and the
    // unsigned index is never used after wrapping.
    for (size_t i = stages; i-- > 0;) {
        dims.push_back(dim * dim_mult[i]);
    }
    blocks["conv1"]    = conv_block(z_dim, dims[0], 3, conv_2d_mode);
    blocks["middle.0"] = std::make_shared<ResidualBlock>(dims[0], dims[0], conv_2d_mode);
    blocks["middle.1"] = std::make_shared<AttentionBlock>(dims[0]);
    blocks["middle.2"] = std::make_shared<ResidualBlock>(dims[0], dims[0], conv_2d_mode);
    int k              = 0;
    for (size_t i = 0; i + 1 < dims.size(); ++i) {
        if (wan22_layout) {
            // A decoder stage has one residual block more than an encoder stage, here through the
            // + 1 and in the other layout through the j <= num_res_blocks loop.
            blocks["upsamples." + std::to_string(k++)] = std::make_shared<Up_ResidualBlock>(
                dims[i], dims[i + 1], num_res_blocks + 1, flag(temporal_upsample, i), i != stages - 1, conv_2d_mode);
            continue;
        }
        // the resampler of the stage before outputs half its width
        int64_t in = (i >= 1 && i <= 3) ? dims[i] / 2 : dims[i];
        // The halved input width counts for the first block only. With multipliers { 1, 2, 4, 4 }
        // dims is { 4d, 4d, 4d, 2d, d }: stage 1 receives 2d channels from the resampler, its
        // first block brings them to 4d, and the others stay there.
        for (int j = 0; j <= num_res_blocks; ++j) {
            blocks["upsamples." + std::to_string(k++)] = std::make_shared<ResidualBlock>(in, dims[i + 1], conv_2d_mode);
            in                                         = dims[i + 1];
        }
        if (i != stages - 1) {
            blocks["upsamples." + std::to_string(k++)] = std::make_shared<Resample>(
                dims[i + 1], flag(temporal_upsample, i) ? "upsample3d" : "upsample2d", false, false);
        }
    }
    stage_blocks     = k;
    blocks["head.0"] = std::make_shared<RMS_norm>(dims.back());
    blocks["head.2"] = conv_block(dims.back(), out_channels, 3, conv_2d_mode);
}

// Builds the graph for one latent frame. The middle blocks run before the stages, the reverse of
// the encoder, and the same rule holds for the cache: the order of the calls decides which slot
// belongs to which convolution.
dade_tensor * Decoder3d::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache,
                                 int & feat_idx, int chunk_idx) {
    DADE_ASSERT(b == 1);
    x = end_conv(ctx, *this, "conv1", x, conv_2d_mode, feat_cache, feat_idx);
    x = child<ResidualBlock>(*this, "middle.0").forward(ctx, x, b, feat_cache, feat_idx);
    x = child<AttentionBlock>(*this, "middle.1").forward(ctx, x, b);
    x = child<ResidualBlock>(*this, "middle.2").forward(ctx, x, b, feat_cache, feat_idx);
    for (int k = 0; k < stage_blocks; ++k) {
        const std::string key   = "upsamples." + std::to_string(k);
        DADEBlock *       block = blocks.at(key).get();
        if (auto * up = dynamic_cast<Up_ResidualBlock *>(block)) {
            x = up->forward(ctx, x, b, feat_cache, feat_idx, chunk_idx);
        } else if (auto * res = dynamic_cast<ResidualBlock *>(block)) {
            x = res->forward(ctx, x, b, feat_cache, feat_idx);
        } else {
            // As in the encoder, the constructor leaves only Resample for this branch. The chunk
            // index goes to the blocks that can hold a resampler; a plain residual block has no
            // use for it.
            x = static_cast<Resample *>(block)->forward(ctx, x, b, feat_cache, feat_idx, chunk_idx);
        }
    }
    x = dade_silu(ctx->dade_ctx, child<RMS_norm>(*this, "head.0").forward(ctx, x));
    return end_conv(ctx, *this, "head.2", x, conv_2d_mode, feat_cache, feat_idx);
}

// -- configuration --

WanVAEConfig wan_vae_config(ModelVersion version, bool conv_2d_mode, int64_t dim, int64_t dec_dim) {
    // The order of the steps below matters: version settings first, then the 2-D mode's reset of
    // the temporal lists, then the Qwen Image 2.1 settings that replace those lists, and last the
    // widths given by the caller, which win over all of them.
    WanVAEConfig c;
    c.conv_2d_mode = conv_2d_mode;
    if (version == VERSION_QWEN_IMAGE_LAYERED || version == VERSION_MING_IMAGE) {
        c.image_channels = 4;
    } else if (version == VERSION_WAN2_2_TI2V) {
        // The 12 image channels are 3 colour channels times the 2 x 2 pixels of a patch, which
        // patchify folds into the channel axis; image_channels and patch_size have to change
        // together.
        c.wan22_layout    = true;
        c.image_channels  = 12;
        c.patch_size      = 2;
        c.dim             = 160;
        c.dec_dim         = 256;
        c.z_dim           = 48;
        c.dec_cache_slots = 34;
        c.enc_cache_slots = 26;
    }
    // Frame-wise convolutions go with frame-wise resampling, so no stage changes the frame count.
    // decode_tiled_chunk makes up for it by repeating frames.
    if (conv_2d_mode) {
        c.temporal_upsample.assign(c.dim_mult.size() - 1, false);
        c.temporal_downsample.assign(c.dim_mult.size() - 1, false);
    }
    // This branch comes after the 2-D reset and sets the temporal lists whatever the mode, so a
    // 2-D model of this version still has temporal resamplers. refusal() turns such a model down
    // before a graph is built.
    if (version == VERSION_QWEN_IMAGE_2_1) {
        c.wan22_layout        = true;
        c.image_channels      = 4;
        c.dec_dim             = 144;
        c.z_dim               = 64;
        c.dim_mult            = { 1, 2, 4, 8, 8 };
        c.temporal_upsample   = { true, true, true, false };
        c.temporal_downsample = { false, true, true, true };
        const int stages      = int(c.dim_mult.size());
        // The slots have to cover each feat_idx the blocks reach, so the count follows the block
        // layout. In 3-D mode with num_res_blocks = 2 and five stages the decoder gets 6 x 5 + 7 +
        // 2 = 39 slots and the encoder 4 x 5 + 7 + 2 = 29.
        c.dec_cache_slots     = (2 * c.num_res_blocks + 2) * stages + 7 + (conv_2d_mode ? 0 : 2);
        c.enc_cache_slots     = 2 * c.num_res_blocks * stages + 7 + (conv_2d_mode ? 0 : 2);
        c.conv_scale          = true;
    }
    // Zero or less means the width is not known and keeps the version's value, which is how
    // detect_widths reports a width it could not read.
    if (dim > 0) {
        c.dim = dim;
    }
    if (dec_dim > 0) {
        c.dec_dim = dec_dim;
    }
    return c;
}

// -- WanVAE --

WanVAE::WanVAE(bool decode_only, ModelVersion version, bool conv_2d_mode) :
    WanVAE(decode_only, wan_vae_config(version, conv_2d_mode)) {}

// Creates the blocks from a finished configuration. The widths and the convolution mode are fixed
// from here on, since they decide the shapes of the weights that are loaded afterwards.
WanVAE::WanVAE(bool decode_only, const WanVAEConfig & config) :
    config(config),
    wan22_layout(config.wan22_layout),
    decode_only(decode_only),
    image_channels(config.image_channels),
    patch_size(config.patch_size),
    dim(config.dim),
    dec_dim(config.dec_dim),
    z_dim(config.z_dim),
    conv_2d_mode(config.conv_2d_mode),
    dec_cache_slots(config.dec_cache_slots),
    enc_cache_slots(config.enc_cache_slots) {
    const bool m = conv_2d_mode;
    // A decode-only model has neither the encoder nor its conv1, which saves their weights;
    // encode() asserts on this and the runner refuses the request earlier.
    if (!decode_only) {
        // The encoder puts out twice z_dim channels and conv1 keeps that number; encode() cuts the
        // result to the first z_dim.
        blocks["encoder"] = std::make_shared<Encoder3d>(dim, 2 * z_dim, image_channels, config.dim_mult,
                                                        config.num_res_blocks, config.temporal_downsample,
                                                        wan22_layout, m);
        blocks["conv1"]   = conv_block(2 * z_dim, 2 * z_dim, 1, m);
    }
    blocks["decoder"] = std::make_shared<Decoder3d>(dec_dim, z_dim, image_channels, config.dim_mult,
                                                    config.num_res_blocks, config.temporal_upsample, wan22_layout, m);
    blocks["conv2"]   = conv_block(z_dim, z_dim, 1, m);
    if (config.conv_scale) {
        // The walk has to come after the last block is created, or later convolutions would miss
        // the factor. 0.0078125 is 1/128.
        std::vector<DADEBlock *> all;
        get_all_blocks(all);
        for (DADEBlock * block : all) {
            if (auto * c2 = dynamic_cast<Conv2d *>(block)) {
                c2->scale = 0.0078125f;
            } else if (auto * c3 = dynamic_cast<CausalConv3d *>(block)) {
                c3->scale = 0.0078125f;
            }
        }
    }
    clear_cache();
}

// assign() sets both the length and the contents, so each slot is null afterwards whatever was in
// it. The slots are bare pointers to tensors of one graph; left over from an earlier graph they
// would link the next one to tensors that are not part of it.
void WanVAE::clear_cache() {
    dec_feat_idx = 0;
    dec_feat_cache.assign(size_t(dec_cache_slots), nullptr);
    enc_feat_idx = 0;
    enc_feat_cache.assign(size_t(enc_cache_slots), nullptr);
}

// A kernel of size 1 looks at no neighbouring frame, so it needs no cache slot and can take all
// frames in one call, outside the chunk loops.
dade_tensor * WanVAE::one_by_one(DADERunnerContext * ctx, const std::string & key, dade_tensor * x) {
    if (conv_2d_mode) {
        return child<Conv2dBut3d>(*this, key).forward(ctx, x);
    }
    return child<CausalConv3d>(*this, key).forward(ctx, x, nullptr);
}

// Moves each p x p pixel patch into the channel axis, leaving the frames alone. With p = 2 an
// input of 8 x 6 x 1 x 3 goes through [2, 4, 6, 3], [4, 6, 2, 3], [4, 2, 3, 6] and [4, 3, 2, 6] to
// 4 x 3 x 1 x 12. W and H must be multiples of p, or the element counts of the reshapes disagree.
dade_tensor * WanVAE::patchify(dade_context * ctx, dade_tensor * x, int64_t p, int64_t b) {
    if (p == 1) {
        return x;
    }
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    (void) b;  // folded into C
    // [kw, w, kh, (h t), c] -> [w, kh, (h t), kw, c] -> [w, (h t), kh, kw, c]
    x = dade_reshape_4d(ctx, dade_ext_cont(ctx, x), p, W / p, H * T, C);
    x = dade_cont(ctx, dade_ext_torch_permute(ctx, x, 1, 2, 0, 3));
    // Within the joined height and frame axis the row inside a patch varies fastest, so it can be
    // split off as the inner axis, while the patch rows and the frames stay together as one outer
    // axis.
    x = dade_reshape_4d(ctx, x, W / p, p, (H / p) * T, p * C);
    x = dade_cont(ctx, dade_permute(ctx, x, 0, 2, 1, 3));
    return dade_reshape_4d(ctx, x, W / p, H / p, T, p * p * C);
}

// The exact inverse of patchify, so it has to read the channels in the same order: row in the
// patch fastest, then column, then colour channel. With p = 2, 4 x 3 x 1 x 12 becomes 8 x 6 x 1 x
// 3. The channel count must be a multiple of p x p.
dade_tensor * WanVAE::unpatchify(dade_context * ctx, dade_tensor * x, int64_t p, int64_t b) {
    if (p == 1) {
        return x;
    }
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3] / (p * p);
    (void) b;
    x = dade_reshape_4d(ctx, dade_ext_cont(ctx, x), W, H * T, p, p * C);
    x = dade_cont(ctx, dade_permute(ctx, x, 0, 2, 1, 3));  // [w, kh, (h t), (kw c)]
    x = dade_reshape_4d(ctx, x, W, p * H * T, p, C);
    x = dade_cont(ctx, dade_ext_torch_permute(ctx, x, 2, 0, 1, 3));  // [kw, w, (kh h t), c]
    return dade_reshape_4d(ctx, x, p * W, p * H, T, C);
}

// Encodes the first frame alone and then groups of four, each chunk seeing the ones before it
// through the cache. Nine frames make the chunks [0, 1), [1, 5) and [5, 9). With ten frames (10 -
// 1) / 4 is still 2, so the tenth is not encoded.
dade_tensor * WanVAE::encode(DADERunnerContext * ctx, dade_tensor * x, int64_t b) {
    DADE_ASSERT(b == 1);
    DADE_ASSERT(decode_only == false);
    dade_context * c = ctx->dade_ctx;
    if (x->ne[2] > 1 && conv_2d_mode) {
        LOG_WARN("Using 2D VAE to encode video, expect poor results");
    }
    // Starts from null slots, so the first chunk has no past. The second clear at the end drops
    // the pointers into this graph once the chunks are linked.
    clear_cache();
    x               = patchify(c, x, patch_size, 1);
    const int64_t T = x->ne[2];
    auto &        encoder = child<Encoder3d>(*this, "encoder");
    enc_feat_idx          = 0;
    dade_tensor * out     = encoder.forward(ctx, dade_ext_slice(c, x, 2, 0, 1, true), 1, enc_feat_cache, enc_feat_idx, 0);
    for (int64_t i = 1; i <= (T - 1) / 4; ++i) {
        // Each chunk counts its slots from 0 again, so each convolution finds what it stored
        // itself in the chunk before.
        enc_feat_idx        = 0;
        // Group i starts at frame 4i - 3: 1, 5, 9 and so on. In 2-D mode only the first frame of
        // the group is encoded, because nothing there would merge four frames into one.
        const int64_t first = 4 * i - 3;
        dade_tensor * chunk = dade_ext_slice(c, x, 2, first, conv_2d_mode ? first + 1 : first + 4, true);
        out = dade_concat(c, out, encoder.forward(ctx, chunk, 1, enc_feat_cache, enc_feat_idx, int(i)), 2);
    }
    out = one_by_one(ctx, "conv1", out);
    // Keeps the first half of the 2 x z_dim channels as the latent, with no random sampling, so
    // the same input gives the same latent.
    out = dade_ext_slice(c, out, 3, 0, z_dim, true);
    clear_cache();
    return out;
}

dade_tensor * WanVAE::decode(DADERunnerContext * ctx, dade_tensor * z, int64_t b) {
    DADE_ASSERT(b == 1);
    if (z->ne[2] > 1 && conv_2d_mode) {
        LOG_WARN("Using 2D VAE to decode video, expect poor results");
    }
    // A whole decode is one tile that starts at latent frame 0 with null slots. The clearing
    // belongs here and not in decode_tiled_chunk, which must be able to start from slots its
    // caller has filled.
    clear_cache();
    dade_tensor * out = decode_tiled_chunk(ctx, z, 0, b);
    clear_cache();
    return out;
}

// Decodes the latent frames one by one and joins them. The feature cache is used as found and left
// filled, so the caller decides whether a tile starts fresh or goes on from the previous one.
dade_tensor * WanVAE::decode_tiled_chunk(DADERunnerContext * ctx, dade_tensor * z, int64_t chunk_start, int64_t b) {
    DADE_ASSERT(b == 1);
    dade_context * c       = ctx->dade_ctx;
    dade_tensor *  x       = one_by_one(ctx, "conv2", z);
    auto &         decoder = child<Decoder3d>(*this, "decoder");
    dade_tensor *  out     = nullptr;
    for (int64_t i = 0; i < x->ne[2]; ++i) {
        dec_feat_idx    = 0;
        // The chunk index counts from the start of the clip, not of the tile. A tile that starts
        // at latent frame 4 passes 4, 5 and so on, so its first frame is not treated as the
        // beginning of the video.
        dade_tensor * y = decoder.forward(ctx, dade_ext_slice(c, x, 2, i, i + 1, true), 1, dec_feat_cache,
                                          dec_feat_idx, int(chunk_start + i));
        // In 2-D mode a latent frame decodes to a single frame. Each one after the clip's first is
        // repeated four times to keep the length of a 3-D decode: 3 latent frames give 1 + 4 + 4 =
        // 9 frames.
        if (conv_2d_mode && chunk_start + i > 0) {
            y = dade_concat(c, dade_concat(c, y, y, 2), dade_concat(c, y, y, 2), 2);
        }
        out = out == nullptr ? y : dade_concat(c, out, y, 2);
    }
    // Undone once on the joined frames, which works because unpatchify does not mix frames.
    return unpatchify(c, out, patch_size, 1);
}

// -- the runner --

const float kWanLatentMean16[16] = { -0.7571f, -0.7089f, -0.9113f, 0.1075f, -0.1745f, 0.9653f,  -0.1517f, 1.5508f,
                                     0.4134f,  -0.0715f, 0.5517f,  -0.3632f, -0.1922f, -0.9497f, 0.2503f,  -0.2921f };
// One entry per latent channel, in channel order, paired by index with the mean table of the same
// length. get_latents_mean_std copies as many entries as the latent has channels, so a table must
// not be shorter than the channel count that selects it.
const float kWanLatentStd16[16]  = { 2.8184f, 1.4541f, 2.3275f, 2.6558f, 1.2196f, 1.7708f, 2.6052f, 2.0743f,
                                     3.2687f, 2.1526f, 2.8652f, 1.5579f, 1.6382f, 1.1253f, 2.8251f, 1.916f };
const float kWanLatentMean48[48] = {
    -0.2289f, -0.0052f, -0.1323f, -0.2339f, -0.2799f, 0.0174f,  0.1838f,  0.1557f,  -0.1382f, 0.0542f,
    0.2813f,  0.0891f,  0.157f,   -0.0098f, 0.0375f,  -0.1825f, -0.2246f, -0.1207f, -0.0698f, 0.5109f,
    0.2665f,  -0.2108f, -0.2158f, 0.2502f,  -0.2055f, -0.0322f, 0.1109f,  0.1567f,  -0.0729f, 0.0899f,
    -0.2799f, -0.123f,  -0.0313f, -0.1649f, 0.0117f,  0.0723f,  -0.2839f, -0.2083f, -0.052f,  0.3748f,
    0.0152f,  0.1957f,  0.1433f,  -0.2944f, 0.3573f,  -0.0548f, -0.1681f, -0.0667f,
};
const float kWanLatentStd48[48] = {
    0.4765f, 1.0364f, 0.4514f, 1.1677f, 0.5313f, 0.499f,  0.4818f, 0.5013f, 0.8158f, 1.0344f, 0.5894f, 1.0901f,
    0.6885f, 0.6165f, 0.8454f, 0.4978f, 0.5759f, 0.3523f, 0.7135f, 0.6804f, 0.5833f, 1.4146f, 0.8986f, 0.5659f,
    0.7069f, 0.5338f, 0.4889f, 0.4917f, 0.4069f, 0.4999f, 0.6866f, 0.4093f, 0.5709f, 0.6065f, 0.6415f, 0.4944f,
    0.5726f, 1.2042f, 0.5458f, 1.6887f, 0.3971f, 1.06f,   0.3943f, 0.5537f, 0.5444f, 0.4089f, 0.7468f, 0.7744f,
};
const float kWanLatentMean64[64] = {
    0.5126f,  0.7721f,  -0.0631f, 1.3506f,  -0.7855f, -2.1025f, -0.3458f, 1.3722f,  1.8873f,  -1.7177f, -0.651f,
    0.2732f,  0.7562f,  -0.6163f, -1.0277f, 3.8363f,  2.021f,   0.0472f,  0.932f,   2.0087f,  2.4954f,  -0.1391f,
    -1.4249f, 1.8464f,  -0.5236f, 1.2826f,  3.7046f,  -1.3035f, 2.7286f,  -1.4518f, -1.9036f, -1.9955f, -0.0342f,
    -1.0265f, -0.7636f, 3.0555f,  0.0746f,  -3.0751f, -0.1076f, 1.7376f,  -1.0914f, -1.9435f, -0.2784f, -1.368f,
    0.4809f,  -0.4433f, 0.3764f,  0.5729f,  -2.0595f, 1.096f,   -1.326f,  -2.0211f, -5.0179f, 0.5275f,  4.0162f,
    1.8505f,  0.3026f,  1.9373f,  1.4937f,  0.2632f,  0.5547f,  -1.7121f, -0.1562f, 0.0304f,
};
const float kWanLatentStd64[64] = {
    3.2001f, 3.2936f, 3.4321f, 3.0091f, 3.1061f, 4.0379f, 4.0705f, 3.791f,  3.0785f, 3.65f,   3.9308f,
    3.0904f, 2.8778f, 3.7675f, 3.732f,  5.0756f, 3.2864f, 4.0397f, 3.1317f, 4.0443f, 2.9249f, 3.9454f,
    3.0988f, 4.2489f, 3.4896f, 3.8513f, 3.9323f, 3.4719f, 3.7498f, 4.283f,  3.5694f, 4.2467f, 3.9037f,
    3.2947f, 5.077f,  3.5075f, 3.27f,   3.4767f, 2.8063f, 5.1125f, 3.5327f, 4.7833f, 3.1286f, 4.1819f,
    3.8527f, 3.8312f, 3.5605f, 4.3875f, 3.9624f, 4.0168f, 3.5643f, 4.055f,  5.5614f, 4.2963f, 4.408f,
    3.4959f, 3.8747f, 3.7608f, 3.5735f, 3.149f,  3.7662f, 3.6746f, 3.4563f, 3.8161f,
};

namespace {

// Graph nodes reserved per frame of the input. A decode of 128 latent frames reserves 128 x 10240
// = 1310720 nodes. An encode also multiplies by its input frames, although it runs the encoder
// only about once per four of them.
constexpr size_t kNodesPerFrame = 10240;
// A graph repeats the decoder once per latent frame (the encoder once per
// chunk of frames), and the graph and its tensors share the runner's
// context: 161 latent frames were measured to decode in it and 193 not, 193
// frames to encode and 209 not. These leave room for the graph's other
// tensors.
constexpr int64_t kMaxDecodeLatentFrames = 128;
// 161 is 1 + 4 x 40, so the longest accepted clip fills its last group of four and runs the
// encoder 41 times.
constexpr int64_t kMaxEncodeFrames       = 161;
constexpr float  kMingScale     = 8.0064f;

// Names a decoder slot in the runner cache. One tile's graph stores under this name and the next
// one reads it, so both sides have to build it here.
std::string cache_name(size_t slot) {
    return "feat_idx:" + std::to_string(slot);
}

} // namespace

// Tells the two kernel kinds apart by the third dimension of the decoder's first weight: a 3-D
// kernel has its extent of 3 frames there, a 2-D kernel its input channels, z_dim of them. Without
// that tensor the answer is 3-D.
bool WanVAERunner::detect_conv_2d_mode(const TensorStorageMap & storage_map, const std::string & prefix) {
    const std::string name = prefix.empty() ? "decoder.conv1.weight" : prefix + ".decoder.conv1.weight";
    const auto        it   = storage_map.find(name);
    return it != storage_map.end() && it->second.ne[2] >= 4;
}

// Reads the base widths from the stored tensors, so a model of another width loads without a
// version of its own. A 0 in the result means not detected, and wan_vae_config then keeps the
// version's width.
WanVAEWidths WanVAERunner::detect_widths(const TensorStorageMap & storage_map, const std::string & prefix,
                                         const WanVAEConfig & config) {
    const std::string p = prefix.empty() ? "" : prefix + ".";
    // Far above every real width (the widest stage has 1152 channels), and
    // low enough that no declared shape can overflow: a file that claims
    // more keeps the version's widths, and its loading then names the
    // tensors whose shapes disagree.
    constexpr int64_t kMaxWidth = int64_t(1) << 16;
    // the stored size over the multiplier, when it is a positive multiple of it
    auto width = [&](const std::string & name, int64_t mult) -> int64_t {
        const auto it = storage_map.find(p + name);
        // A multiplier of 0 comes from an empty dim_mult; leaving here keeps it out of the modulo
        // and division below.
        if (it == storage_map.end() || mult <= 0) {
            return 0;
        }
        const int64_t n = it->second.nelements();
        return n > 0 && n % mult == 0 && n / mult <= kMaxWidth ? n / mult : 0;
    };
    WanVAEWidths w;
    // The bias has one element per output channel of the encoder's first convolution, which is dim
    // itself. The decoder's last norm has dec_dim x dim_mult[0] elements, hence the division: 256
    // elements with multiplier 1 mean a dec_dim of 256.
    w.dim     = width("encoder.conv1.bias", 1);
    w.dec_dim = width("decoder.head.0.gamma", config.dim_mult.empty() ? 0 : config.dim_mult.front());
    return w;
}

WanVAERunner::WanVAERunner(dade_backend * backend, const TensorStorageMap & storage_map, const std::string & prefix,
                           bool decode_only, ModelVersion version,
                           std::shared_ptr<DeviceResidencyManager> residency_manager) :
    VAE(version, backend, prefix, std::move(residency_manager)),
    decode_only(decode_only),
    ae(decode_only, [&] {
        // The configuration is worked out inside the initialiser because the model creates its
        // blocks in its constructor. It is built twice: first for the multipliers detect_widths
        // needs, then with the detected widths.
        const bool two_d = detect_conv_2d_mode(storage_map, prefix);
        LOG_DEBUG("Wan VAE convolution type: %s", two_d ? "2D" : "3D");
        const WanVAEWidths widths = detect_widths(storage_map, prefix, wan_vae_config(version, two_d));
        return wan_vae_config(version, two_d, widths.dim, widths.dec_dim);
    }()) {
    ae.init(params_ctx, storage_map, prefix);
}

// Returns the reason an input cannot run, or an empty string when it can. Both the plain and the
// tiled path ask before building anything, so that bad input ends in an error line and not in one
// of the model's asserts.
std::string WanVAERunner::refusal(const dv::Tensor<float> & tensor, bool decode_graph) const {
    const std::string d = "wan_vae: ";
    if (!decode_graph && decode_only) {
        return d + "cannot encode: this autoencoder was loaded for decoding only";
    }
    if (tensor.dim() <= 0 || tensor.dim() > 5) {
        return d + "input of rank " + std::to_string(tensor.dim()) + ", expected 1 to 5 dimensions";
    }
    // Where the batch sits depends on the rank: the last axis of a [width, height, channels,
    // batch] image or of a five-dimensional video. Lower ranks have no batch axis and count as
    // one.
    const int64_t batch = tensor.dim() == 5 ? tensor.shape(4) : tensor.dim() == 4 ? tensor.shape(3) : 1;
    if (batch != 1) {
        return d + "batch of " + std::to_string(batch) + " in " + dv::tensor_shape_to_string(tensor.shape()) +
               ", one image or video at a time";
    }
    if (version == VERSION_QWEN_IMAGE_2_1 && ae.conv_2d_mode) {
        return d + "Qwen Image 2.1 with 2-D convolutions has temporal resamplers it cannot run";
    }
    const int64_t frames = tensor.dim() == 5 ? tensor.shape(2) : 1;
    if (version == VERSION_QWEN_IMAGE_2_1 && !decode_graph && frames > 1) {
        return d + "Qwen Image 2.1 encodes single images only, got " + std::to_string(frames) + " frames";
    }
    // The limit itself is accepted: 128 latent frames pass and 129 are refused.
    if (decode_graph && frames > kMaxDecodeLatentFrames) {
        return d + "decodes at most " + std::to_string(kMaxDecodeLatentFrames) + " latent frames in one graph, got " +
               std::to_string(frames);
    }
    if (!decode_graph && frames > kMaxEncodeFrames) {
        return d + "encodes at most " + std::to_string(kMaxEncodeFrames) + " frames in one graph, got " +
               std::to_string(frames);
    }
    return {};
}

int64_t WanVAERunner::max_graph_decode_latent_frames() const {
    return kMaxDecodeLatentFrames;
}

int64_t WanVAERunner::max_graph_encode_frames() const {
    return kMaxEncodeFrames;
}

// The decoder's last level runs at the output size (over the patches of a
// 2.2 layout) with dec_dim x dim_mult[0] channels, over the four frames a
// latent frame after the first becomes; a convolution's input and output
// are held side by side.
uint64_t WanVAERunner::decode_activation_bytes(int64_t out_w, int64_t out_h, int64_t latent_frames) const {
    // Estimates the two largest tensors held at once. An output of 1024 x 1024 with patch 2, 256
    // channels and several latent frames gives 8 x 512 x 512 x 256 x 4 bytes, which is 2 GiB. The
    // length of the clip beyond one latent frame does not change the result.
    const WanVAEConfig & c        = ae.config;
    const int64_t        patch    = std::max(c.patch_size, 1);
    const int64_t        channels = c.dec_dim * (c.dim_mult.empty() ? 1 : c.dim_mult[0]);
    const int64_t        frames   = latent_frames > 1 ? 4 : 1;
    uint64_t             bytes    = 2 * sizeof(float);
    for (int64_t f : { out_w / patch, out_h / patch, channels, frames }) {
        if (f <= 0) {
            return 0;
        }
        // Tests by division before multiplying, so an overflow sticks at UINT64_MAX instead of
        // wrapping to a small number that would look affordable. bytes cannot be 0 here, because a
        // factor of 0 or less has already returned.
        bytes = (uint64_t) f > UINT64_MAX / bytes ? UINT64_MAX : bytes * (uint64_t) f;
    }
    return bytes;
}

// Graph tensors have four dimensions, so all axes from the fourth on are multiplied into ne[3]. A
// video of { 64, 64, 5, 16, 1 } becomes { 64, 64, 5, 16 }; with the batch held to 1 by refusal()
// the last axis is just the channels.
dade_tensor * WanVAERunner::input_tensor(const dv::Tensor<float> & tensor) {
    const std::vector<int64_t> & s = tensor.shape();
    int64_t                      ne[4] = { 1, 1, 1, 1 };
    for (size_t i = 0; i < s.size(); ++i) {
        ne[std::min<size_t>(i, 3)] *= s[i];
    }
    dade_tensor * t = dade_new_tensor(compute_ctx, DADE_TYPE_F32, int(std::min<size_t>(s.size(), 4)), ne);
    set_backend_tensor_data(t, tensor.data());
    return t;
}

dv::Tensor<float> WanVAERunner::_compute(int n_threads, const dv::Tensor<float> & tensor, bool decode_graph) {
    const std::string refused = refusal(tensor, decode_graph);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    dv::Tensor<float> work = tensor;
    const bool        image = tensor.dim() == 4;
    // An image has no frame axis, so one of length 1 is inserted before the channels and the model
    // sees a one-frame video. work is a separate tensor, so the caller's shape stays as it was.
    if (image) {
        work.reshape_({ tensor.shape(0), tensor.shape(1), 1, tensor.shape(2), tensor.shape(3) });
    }
    auto result = compute([&]() { return build_graph(work, decode_graph); }, n_threads, false, false);
    // The graph's result can come back without its trailing axes of length 1, such as the batch.
    // They are put back first because the reshape below reads shape(4).
    dv::Tensor<float> out = restore_trailing_singleton_dims(std::move(result), size_t(work.dim()));
    // One frame in gives one frame out in both directions, so axis 2 can be dropped without losing
    // elements. An empty result stays empty and is not reshaped.
    if (image && !out.empty()) {
        out.reshape_({ out.shape(0), out.shape(1), out.shape(3), out.shape(4) });
    }
    return out;
}

dade_cgraph * WanVAERunner::build_graph(const dv::Tensor<float> & tensor, bool decode_graph) {
    const int64_t     frames = tensor.dim() > 2 ? tensor.shape(2) : 1;
    // The node room has to be set before the graph is filled, and it grows with the frames because
    // the model is repeated for them inside this one graph.
    dade_cgraph *     gf     = new_graph_custom(size_t(frames) * kNodesPerFrame);
    dade_tensor *     input  = input_tensor(tensor);
    DADERunnerContext ctx    = get_context(gf);
    dade_tensor *     out    = decode_graph ? ae.decode(&ctx, input, 1) : ae.encode(&ctx, input, 1);
    dade_build_forward_expand(gf, out);
    return gf;
}

bool WanVAERunner::supports_temporal_tiling(VAETemporalDirection direction) {
    return direction == VAETemporalDirection::DECODE;
}

// The video frames a latent frame stands for, the clip's first one excepted: 5 latent frames
// decode to (5 - 1) x 4 + 1 = 17.
int WanVAERunner::get_temporal_tile_output_scale(VAETemporalDirection) {
    return 4;
}

// Decodes a long clip as one graph per tile. The decoder's features pass from tile to tile through
// the runner cache, so the tiles continue each other and are simply joined, without overlap or
// fading.
dv::Tensor<float> WanVAERunner::_compute_temporal_tiled(int n_threads, const dv::Tensor<float> & z,
                                                        VAETemporalDirection direction,
                                                        const VAETemporalTilingConfig & config) {
    if (direction != VAETemporalDirection::DECODE) {
        LOG_ERROR("wan_vae: temporal tiling decodes only, an encode runs whole");
        return {};
    }
    const std::string refused = refusal(z, true);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return {};
    }
    if (z.dim() < 3) {
        return _compute(n_threads, z, true);
    }
    // The configured overlap is replaced by 0: the cache already carries the past, and shared
    // frames would appear twice in the joined output. Tiles [0, 4), [4, 8) and [8, 10) give 13 +
    // 16 + 8 = 37 frames, the same as (10 - 1) x 4 + 1.
    const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(z.shape(2), { config.tile_frames, 0 });
    const int                 count = int(plan.tiles.size());
    LOG_DEBUG("Wan VAE stateful temporal tiling: tile_frames=%d, total latent frames=%lld, tiles=%d",
              plan.tile_frames, (long long) z.shape(2), count);
    // Features left from an earlier decode would be read by the first tile as its past, so the
    // runner cache and the model's slots are both emptied before the first graph.
    free_cache_ctx_and_buffer();
    ae.clear_cache();
    dv::Tensor<float> out = process_vae_temporal_tiles(z, plan, [&](const dv::Tensor<float> & tile_z,
                                                                    const VAETemporalTile & tile) {
        LOG_DEBUG("Wan VAE temporal tile %d/%d: latent frames [%lld, %lld)", tile.index + 1, count,
                  (long long) tile.start, (long long) tile.end);
        // The tiles have to run in plan order, one after the other, since each graph starts from
        // the features the one before stored. tile.start becomes the chunk index of the tile's
        // first latent frame.
        auto result = compute([&]() { return build_temporal_tile_graph(tile_z, tile.start); }, n_threads, false, false);
        return restore_trailing_singleton_dims(std::move(result), size_t(z.dim()));
    });
    // Reached after a failed tile as well, since the processor returns an empty tensor instead of
    // leaving this function. The carried features are thus released in either case.
    free_cache_ctx_and_buffer();
    ae.clear_cache();
    return out;
}

dade_cgraph * WanVAERunner::build_temporal_tile_graph(const dv::Tensor<float> & z_tile, int64_t chunk_start) {
    const size_t      frames = size_t(z_tile.dim() > 2 ? z_tile.shape(2) : 1);
    // One or two frames both get 20480 nodes, so a one-frame tile has twice the per-frame room;
    // from three frames on the room is frames x 10240, 30720 for three.
    const size_t      room   = frames * kNodesPerFrame < 22528 ? 20480 : frames * kNodesPerFrame;
    dade_cgraph *     gf     = new_graph_custom(room);
    // The slots still point to the previous tile's graph. They are emptied and then filled from
    // the runner cache, before decode_tiled_chunk reads them.
    ae.clear_cache();
    for (size_t i = 0; i < ae.dec_feat_cache.size(); ++i) {
        ae.dec_feat_cache[i] = runner_cache.get(cache_name(i));
    }
    dade_tensor *     input = input_tensor(z_tile);
    DADERunnerContext ctx   = get_context(gf);
    dade_tensor *     out   = ae.decode_tiled_chunk(&ctx, input, chunk_start, 1);
    // After the decode each used slot holds the features left by the tile's last latent frame.
    // They are stored under the name they were loaded from, which replaces the past this tile
    // started with. Slots no block has filled stay null and are passed over.
    for (size_t i = 0; i < ae.dec_feat_cache.size(); ++i) {
        if (ae.dec_feat_cache[i] != nullptr) {
            ctx.cache_tensor(cache_name(i), ae.dec_feat_cache[i]);
        }
    }
    dade_build_forward_expand(gf, out);
    return gf;
}

// z_dim and not twice that, because encode() has already cut the encoder's output to the latent
// half.
int WanVAERunner::get_encoder_output_channels(int) {
    return int(ae.z_dim);
}

// encode() returns the latent itself and not a distribution to draw from, so nothing is left to do
// and the random generator is not used.
dv::Tensor<float> WanVAERunner::vae_output_to_latents(const dv::Tensor<float> & tensor, std::shared_ptr<RNG>) {
    return tensor;
}

// Picks the tables by channel count and shapes them to broadcast over the latents. On an unknown
// count it returns false after an error line and leaves mean and std untouched.
bool WanVAERunner::get_latents_mean_std(const dv::Tensor<float> & latents, dv::Tensor<float> & mean,
                                        dv::Tensor<float> & std) {
    // The channels are axis 3 of a video and axis 2 of an image. A tensor without that axis gives
    // c = 0, which matches no table and ends in the error branch.
    const int     axis = latents.dim() == 5 ? 3 : 2;
    const int64_t c    = latents.dim() > axis ? latents.shape(size_t(axis)) : 0;
    const float * m    = nullptr;
    const float * s    = nullptr;
    if (c == 48) {
        m = kWanLatentMean48, s = kWanLatentStd48;
    } else if (c == 16) {
        // The 16 and 48 channel tables serve any version with that count, while 64 channels also
        // need the version to match.
        m = kWanLatentMean16, s = kWanLatentStd16;
    } else if (c == 64 && version == VERSION_QWEN_IMAGE_2_1) {
        m = kWanLatentMean64, s = kWanLatentStd64;
    } else {
        LOG_ERROR("unexpected latent channel dimension %lld for version %d", (long long) c, int(version));
        return false;
    }
    // All axes but the channels have length 1, for example { 1, 1, 1, 16, 1 }, so the arithmetic
    // applies one value to a whole channel.
    std::vector<int64_t> shape(size_t(latents.dim()), 1);
    shape[size_t(axis)] = c;
    mean = dv::Tensor<float>(shape, std::vector<float>(m, m + c));
    std  = dv::Tensor<float>(shape, std::vector<float>(s, s + c));
    return true;
}

// Undoes vae_to_diffusion_latents step by step in reverse order. With a scale_factor of 1, a value
// of 1 in channel 0 of 16 becomes 1 x 2.8184 - 0.7571 = 2.0613. Unknown channel counts give the
// empty tensor.
dv::Tensor<float> WanVAERunner::diffusion_to_vae_latents(const dv::Tensor<float> & latents) {
    dv::Tensor<float> x = latents;
    // This version uses one factor for all channels and returns before the tables and
    // scale_factor; the other direction multiplies by the same constant, so the two must stay
    // paired.
    if (version == VERSION_MING_IMAGE) {
        x /= kMingScale;
        return x;
    }
    dv::Tensor<float> mean, std;
    if (!get_latents_mean_std(x, mean, std)) {
        return {};
    }
    x = x * std;
    x /= scale_factor;
    return x + mean;
}

dv::Tensor<float> WanVAERunner::vae_to_diffusion_latents(const dv::Tensor<float> & latents) {
    dv::Tensor<float> x = latents;
    if (version == VERSION_MING_IMAGE) {
        x *= kMingScale;
        return x;
    }
    dv::Tensor<float> mean, std;
    if (!get_latents_mean_std(x, mean, std)) {
        return {};
    }
    // Mean first, then scale, then deviation, the reverse of diffusion_to_vae_latents: 2.0613 in
    // channel 0 of 16 goes back to (2.0613 + 0.7571) / 2.8184 = 1. A change to one function needs
    // the matching change in the other.
    x = x - mean;
    x *= scale_factor;
    return x / std;
}

void WanVAERunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    ae.get_param_tensors(tensors, prefix);
}

} // namespace WAN

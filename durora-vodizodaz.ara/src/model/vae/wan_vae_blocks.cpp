// The WAN autoencoder's blocks: the causal convolution with its frame
// cache, the frame-wise 2-D convolution of 2-D mode, the channel RMS norm,
// the residual, attention and resampling blocks, and the two shortcuts of
// the WAN 2.2 stages.
//
// Activations are [W, H, T, C]. The expanded-channel reshuffles (frame
// interleave of the up resampler, the shortcuts' space-and-time-to-depth
// and back) are reshapes and axis reorders: each splits one axis into two
// with a view and moves the inner part with a permute, so that the index
// formulas hold without kernels of their own.
#include "model/vae/wan_vae.h"

#include "core/dade_extend.h"

#include <stdexcept>

namespace WAN {

namespace {

// Slices the time axis to the half-open range start to end, so frames(ctx, x, 1, 4) holds frames
// 1, 2 and 3.
dade_tensor * frames(dade_context * ctx, dade_tensor * x, int64_t start, int64_t end) {
    return dade_ext_slice(ctx, x, 2, start, end, true);
}

// The last n frames (all of x when it has fewer).
dade_tensor * last_frames(dade_context * ctx, dade_tensor * x, int64_t n) {
    const int64_t t = x->ne[2];
    // A chunk with too few frames comes back as x itself, so callers that need exactly n must test
    // ne[2] and fill up from an older slot.
    return t <= n ? x : frames(ctx, x, t - n, t);
}

// Exchanges axes 2 and 3, turning [W, H, T, C] into [W, H, C, T], where a 2-D convolution takes
// the frames as its batch. The swap is its own inverse. The copy into contiguous memory lets
// callers reshape the result at once.
dade_tensor * swap_time_channels(dade_context * ctx, dade_tensor * x) {
    return dade_cont(ctx, dade_permute(ctx, x, 0, 1, 3, 2));
}

using detail::child;

// Decides by the class the child was really built as rather than by a flag, so it has to run
// before any child<> cast, which is unchecked. A key that is absent throws from at().
bool is_2d(DADEBlock & parent, const std::string & key) {
    return dynamic_cast<Conv2dBut3d *>(parent.blocks.at(key).get()) != nullptr;
}

// A convolution child without cache, frame-wise or causal.
dade_tensor * plain_conv(DADERunnerContext * ctx, DADEBlock & parent, const std::string & key, dade_tensor * x) {
    if (is_2d(parent, key)) {
        return child<Conv2dBut3d>(parent, key).forward(ctx, x);
    }
    // The null cache loses nothing for the 1×1×1 shortcut, which has no time padding and so never
    // looks at earlier frames.
    return child<CausalConv3d>(parent, key).forward(ctx, x, nullptr);
}

} // namespace

std::shared_ptr<DADEBlock> conv_block(int64_t in, int64_t out, int k, bool conv_2d_mode) {
    // Half the kernel keeps width and height for odd k: k = 3 gives p = 1, and k = 1 gives p = 0.
    // An even k would change the size.
    const int p = k / 2;
    if (conv_2d_mode) {
        return std::make_shared<Conv2dBut3d>(in, out, std::pair<int, int>{ k, k }, std::pair<int, int>{ 1, 1 },
                                             std::pair<int, int>{ p, p });
    }
    return std::make_shared<CausalConv3d>(in, out, CausalConv3d::Triple{ k, k, k }, CausalConv3d::Triple{ 1, 1, 1 },
                                          CausalConv3d::Triple{ p, p, p });
}

// -- CausalConv3d --

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, Triple kernel_size, Triple stride,
                           Triple padding, Triple dilation, bool bias) :
    in_channels(in_channels),
    out_channels(out_channels),
    kernel_size(kernel_size),
    stride(stride),
    padding(padding),
    dilation(dilation),
    bias(bias) {}

// Runs before any forward, because it may rewrite kernel_size and padding to suit the stored
// weight, and forward reads the padding left here.
void CausalConv3d::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    const auto it = storage_map.find(prefix + "weight");
    // The fourth axis must hold in·out as well, since that is this class's weight layout [kw, kh,
    // kt, in·out]. With a match, the time padding goes to 0 along with the kernel; otherwise
    // forward would put two extra frames in front and return more frames than it was given.
    if (it != storage_map.end() && it->second.ne[2] == 1 && it->second.ne[3] == in_channels * out_channels) {
        std::get<0>(kernel_size) = 1;
        std::get<0>(padding)     = 0;
    }
    const auto [kt, kh, kw] = kernel_size;
    params["weight"] = dade_new_tensor_4d(ctx, DADE_TYPE_F16, kw, kh, kt, in_channels * out_channels);
    if (bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_channels);
    }
}

dade_tensor * CausalConv3d::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cache_x) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  w = params["weight"];
    dade_tensor *  b = bias ? params["bias"] : nullptr;
    const auto [pt, ph, pw] = padding;
    // A centred convolution would pad pt frames on both sides; here all 2·pt go in front, so no
    // output frame depends on a later one.
    int left                = 2 * pt;
    // Cached frames replace front zeros one for one. With pt = 1, a chunk of 4 frames and 2 cached
    // ones gives 6 frames and left = 0, and a time kernel of 3 returns 4. With a single cached
    // frame, one zero frame remains in front. The cache may hold at most 2·pt frames, or left
    // turns negative. With pt = 0 the cache is ignored.
    if (cache_x != nullptr && pt > 0) {
        x = dade_concat(c, cache_x, x, 2);
        left -= int(cache_x->ne[2]);
    }
    // All padding is applied here, which is why both convolutions below get padding 0. It also
    // gives the circular modes one place to wrap width and height.
    x = dade_ext_pad_ext(c, ctx->backend, x, pw, pw, ph, ph, left, 0, 0, 0, ctx->circular_x_enabled,
                         ctx->circular_y_enabled);
    const auto [st, sh, sw] = stride;
    const auto [dt, dh, dw] = dilation;
    // One frame under a time kernel of 1 is an ordinary 2-D convolution. The test comes after
    // padding, so x->ne[2] counts cached and zero frames too. With kt = 1 the weight [kw, kh, 1,
    // in·out] has the same elements as [kw, kh, in, out], and a reshape is enough.
    if (w->ne[2] == 1 && x->ne[2] == 1 && x->ne[3] == in_channels) {
        x                 = dade_reshape_4d(c, dade_ext_cont(c, x), x->ne[0], x->ne[1], in_channels, 1);
        dade_tensor * w2d = dade_reshape_4d(c, w, w->ne[0], w->ne[1], in_channels, out_channels);
        dade_tensor * y   = dade_ext_conv_2d(c, x, w2d, b, sw, sh, 0, 0, dw, dh, ctx->conv2d_direct_enabled, false,
                                             false, scale);
        return dade_reshape_4d(c, y, y->ne[0], y->ne[1], 1, out_channels);
    }
    return dade_ext_conv_3d(c, ctx->backend, x, w, b, in_channels, sw, sh, st, 0, 0, 0, dw, dh, dt, false,
                            ctx->conv3d_direct_enabled, scale);
}

// Works in a strict order: build the new slot from the input x, run the convolution against the
// old slot, then overwrite the slot. Storing first would make the convolution see its own input as
// its past.
dade_tensor * cached_conv(DADERunnerContext * ctx, CausalConv3d & conv, dade_tensor * x, FeatCache & feat_cache,
                          int & feat_idx) {
    dade_context * c   = ctx->dade_ctx;
    const int      idx = feat_idx;
    // The slot vector must have an entry for each cached step of a chunk; a cursor that was not
    // reset before the next chunk ends up here.
    DADE_ASSERT(idx >= 0 && size_t(idx) < feat_cache.size());
    dade_tensor * cache_x = last_frames(c, x, CACHE_T);
    // A one-frame chunk alone cannot fill a slot, so the newest old frame is put before it: after
    // frame 5, frame 6 leaves the slot holding 5 and 6. On the very first chunk there is no old
    // frame, the slot holds one, and the convolution pads the rest with zeros.
    if (cache_x->ne[2] < CACHE_T && feat_cache[size_t(idx)] != nullptr) {
        cache_x = dade_concat(c, last_frames(c, feat_cache[size_t(idx)], 1), cache_x, 2);
    }
    dade_tensor * y        = conv.forward(ctx, x, feat_cache[size_t(idx)]);
    feat_cache[size_t(idx)] = cache_x;
    feat_idx += 1;
    return y;
}

// -- Conv2dBut3d, RMS_norm --

dade_tensor * Conv2dBut3d::forward(DADERunnerContext * ctx, dade_tensor * x) {
    x = Conv2d::forward(ctx, swap_time_channels(ctx->dade_ctx, x));
    return swap_time_channels(ctx->dade_ctx, x);
}

void RMS_norm::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    // the file's own layout ([dim], [dim, 1, 1] or [dim, 1, 1, 1]) when it
    // holds dim values; any other gamma is refused by the load's shape check
    const auto it = storage_map.find(prefix + "gamma");
    if (it != storage_map.end() && it->second.n_dims >= 1 && it->second.n_dims <= 4 &&
        it->second.nelements() == dim) {
        // Keeping the stored rank lets the same model load any of these layouts; forward flattens
        // gamma before use, so the rank has no effect there.
        params["gamma"] = dade_new_tensor(ctx, DADE_TYPE_F32, it->second.n_dims, it->second.ne);
    } else {
        params["gamma"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, dim);
    }
}

dade_tensor * RMS_norm::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c     = ctx->dade_ctx;
    dade_tensor *  gamma = params["gamma"];
    gamma                = dade_reshape_1d(c, gamma, dade_nelements(gamma));
    // The norm works along the first axis, so the channels are moved there, where the flat gamma
    // of dim values also broadcasts over every position and frame. The permute at the return is
    // the exact inverse.
    x                    = dade_cont(c, dade_permute(c, x, 1, 2, 3, 0));  // [C, W, H, T]
    x                    = dade_mul(c, dade_rms_norm(c, x, 1e-12f), gamma);
    return dade_cont(c, dade_permute(c, x, 3, 0, 1, 2));
}

// -- ResidualBlock, AttentionBlock --

ResidualBlock::ResidualBlock(int64_t in_dim, int64_t out_dim, bool conv_2d_mode) :
    in_dim(in_dim),
    out_dim(out_dim),
    conv_2d_mode(conv_2d_mode) {
    blocks["residual.0"] = std::make_shared<RMS_norm>(in_dim);
    blocks["residual.2"] = conv_block(in_dim, out_dim, 3, conv_2d_mode);
    blocks["residual.3"] = std::make_shared<RMS_norm>(out_dim);
    blocks["residual.6"] = conv_block(out_dim, out_dim, 3, conv_2d_mode);
    // forward tests the same condition before it asks for this child; the two must stay alike, or
    // the lookup throws.
    if (in_dim != out_dim) {
        blocks["shortcut"] = conv_block(in_dim, out_dim, 1, conv_2d_mode);
    }
}

dade_tensor * ResidualBlock::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache,
                                     int & feat_idx) {
    DADE_ASSERT(b == 1);
    dade_context * c = ctx->dade_ctx;
    // The shortcut branch is taken from x before the loop reassigns it, and it uses no cache slot.
    // A residual block therefore always advances feat_idx by two, whatever its widths.
    dade_tensor *  h = in_dim == out_dim ? x : plain_conv(ctx, *this, "shortcut", x);
    for (const char * key : { "residual.2", "residual.6" }) {
        // Character 9 is the digit after "residual.", which pairs each convolution with the norm
        // that runs before it.
        const std::string norm = key[9] == '2' ? "residual.0" : "residual.3";
        x                      = dade_silu(c, child<RMS_norm>(*this, norm).forward(ctx, x));
        if (conv_2d_mode) {
            // the slots keep their order in 2-D mode, though nothing reads them
            const int idx     = feat_idx;
            // Taken from the normalised, activated x that enters the convolution, as cached_conv
            // does, so both modes fill a slot with the same kind of content.
            dade_tensor * cx  = last_frames(c, x, CACHE_T);
            if (cx->ne[2] < CACHE_T && feat_cache[size_t(idx)] != nullptr) {
                cx = dade_concat(c, last_frames(c, feat_cache[size_t(idx)], 1), cx, 2);
            }
            x                       = child<Conv2dBut3d>(*this, key).forward(ctx, x);
            feat_cache[size_t(idx)] = cx;
            feat_idx += 1;
        } else {
            x = cached_conv(ctx, child<CausalConv3d>(*this, key), x, feat_cache, feat_idx);
        }
    }
    return dade_add(c, x, h);
}

AttentionBlock::AttentionBlock(int64_t dim) : dim(dim) {
    blocks["norm"]   = std::make_shared<RMS_norm>(dim);
    blocks["to_qkv"] = std::make_shared<Conv2d>(dim, 3 * dim, std::pair<int, int>{ 1, 1 });
    blocks["proj"]   = std::make_shared<Conv2d>(dim, dim, std::pair<int, int>{ 1, 1 });
}

// Needs no cache slot, because the frames sit on the batch axis and a position attends only to
// positions of its own frame.
dade_tensor * AttentionBlock::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b) {
    DADE_ASSERT(b == 1);
    dade_context * c        = ctx->dade_ctx;
    dade_tensor *  identity = x;
    x = swap_time_channels(c, child<RMS_norm>(*this, "norm").forward(ctx, x));  // [W, H, C, T]
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    std::vector<dade_tensor *> qkv = split_image_qkv(c, child<Conv2d>(*this, "to_qkv").forward(ctx, x));
    // Turns [W, H, C, T] into [C, W·H, T], one token of C values for each position. The value
    // tensor below reaches the same layout by a reshape and a transpose.
    auto channels_first = [&](dade_tensor * t) {
        return dade_reshape_3d(c, dade_cont(c, dade_permute(c, t, 1, 2, 0, 3)), C, W * H, T);
    };
    dade_tensor * q = channels_first(qkv[0]);
    dade_tensor * k = channels_first(qkv[1]);
    dade_tensor * v = dade_reshape_3d(c, dade_ext_cont(c, qkv[2]), W * H, C, T);
    v               = dade_cont(c, dade_transpose(c, v));
    dade_tensor * a = dade_ext_attention_ext(ctx, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled, 1.0f, nullptr);
    // Undoes the token layout: [C, W·H, T] is transposed to [W·H, C, T], made contiguous, and only
    // then split back into W and H.
    a               = dade_reshape_4d(c, dade_cont(c, dade_transpose(c, a)), W, H, C, T);
    a               = swap_time_channels(c, child<Conv2d>(*this, "proj").forward(ctx, a));
    return dade_add(c, a, identity);
}

// -- Resample --

Resample::Resample(int64_t dim, const std::string & mode, bool wan22_layout, bool conv_2d_mode) :
    dim(dim),
    mode(mode) {
    using P = std::pair<int, int>;
    if (mode == "upsample2d" || mode == "upsample3d") {
        // The WAN 2.2 layout keeps the width here and leaves the change to the residual blocks;
        // the other layout halves it, for example 384 to 192.
        blocks["resample.1"] = std::make_shared<Conv2d>(dim, wan22_layout ? dim : dim / 2, P{ 3, 3 }, P{ 1, 1 },
                                                        P{ 1, 1 });
    } else if (mode == "downsample2d" || mode == "downsample3d") {
        // No padding of its own, as forward adds one row and one column first.
        blocks["resample.1"] = std::make_shared<Conv2d>(dim, dim, P{ 3, 3 }, P{ 2, 2 }, P{ 0, 0 });
    } else if (mode != "none") {
        throw std::invalid_argument("invalid mode '" + mode + "' for a WAN resampler");
    }
    if (mode == "upsample3d" || mode == "downsample3d") {
        const bool    up  = mode == "upsample3d";
        // Upsampling asks for twice the channels because forward turns the two halves into two
        // successive frames.
        const int64_t out = up ? 2 * dim : dim;
        if (conv_2d_mode) {
            blocks["time_conv"] = std::make_shared<Conv2dBut3d>(dim, out, P{ 1, 1 });
        } else {
            // Upsampling keeps the frame count through stride 1 and causal padding. Downsampling
            // has stride 2 and no time padding, so forward must supply the earlier frame itself.
            blocks["time_conv"] = std::make_shared<CausalConv3d>(
                dim, out, CausalConv3d::Triple{ 3, 1, 1 }, CausalConv3d::Triple{ up ? 1 : 2, 1, 1 },
                CausalConv3d::Triple{ up ? 1 : 0, 0, 0 });
        }
    }
}

dade_tensor * Resample::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache,
                                int & feat_idx, int chunk_idx) {
    DADE_ASSERT(b == 1);
    dade_context * c = ctx->dade_ctx;
    if (mode == "upsample3d") {
        const int idx = feat_idx;
        // The slot is counted even on chunk 0, which leaves it empty; skipping it would shift the
        // slots of all later convolutions between chunks.
        feat_idx += 1;
        // Chunk 0 is not doubled in time, so the first latent frame gives one frame. With two such
        // stages, 3 latent frames give 1 + 4 + 4 = 9.
        if (chunk_idx > 0) {
            const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
            dade_tensor * cache_x = last_frames(c, x, CACHE_T);
            if (cache_x->ne[2] < CACHE_T && feat_cache[size_t(idx)] != nullptr) {
                cache_x = dade_concat(c, last_frames(c, feat_cache[size_t(idx)], 1), cache_x, 2);
            }
            // the runner refuses the one configuration with 2-D time convolutions
            DADE_ASSERT(!is_2d(*this, "time_conv"));
            auto & time_conv = child<CausalConv3d>(*this, "time_conv");
            // On chunk 1 the slot is still empty, so the convolution pads with zeros. If the chunk
            // has one frame, a zero frame is stored before it, so that chunk 2 sees zero, frame 1,
            // frame 2, just as a convolution running on from chunk 1 would.
            if (chunk_idx == 1) {
                if (cache_x->ne[2] <= 1) {
                    const int n = int(cache_x->ne[2]);
                    cache_x = dade_ext_pad_ext(c, ctx->backend, cache_x, 0, 0, 0, 0, n, 0, 0, 0, false, false);
                }
                x = time_conv.forward(ctx, x, nullptr);
            } else {
                x = time_conv.forward(ctx, x, feat_cache[size_t(idx)]);
            }
            feat_cache[size_t(idx)] = cache_x;
            // channel k·C + c of frame t -> channel c of frame 2t + k
            x = dade_reshape_4d(c, dade_ext_cont(c, x), W * H, T, C, 2);
            // [W·H, T, C, 2] becomes [W·H, 2, T, C]. The half index k now runs faster than t, so
            // merging the two axes gives 2t + k: frame 1 yields frames 2 and 3.
            x = dade_cont(c, dade_permute(c, x, 0, 2, 3, 1));
            x = dade_reshape_4d(c, x, W, H, 2 * T, C);
        }
    }
    if (mode != "none") {
        x = swap_time_channels(c, x);
        if (mode == "upsample2d" || mode == "upsample3d") {
            x = dade_upscale(c, x, 2, DADE_SCALE_MODE_NEAREST);
        } else {
            // One extra column and row make the unpadded stride-2 kernel of 3 halve an even size:
            // 8 becomes 9, and (9 - 3) / 2 + 1 = 4.
            x = dade_ext_pad(c, x, 1, 1, 0, 0, ctx->circular_x_enabled, ctx->circular_y_enabled);
        }
        x = swap_time_channels(c, child<Conv2d>(*this, "resample.1").forward(ctx, x));
    }
    if (mode == "downsample3d") {
        const int idx = feat_idx;
        // An empty slot, not chunk_idx, marks the first chunk, so the cache has to be cleared
        // before a new video. The first frame skips the time convolution and is only remembered.
        if (feat_cache[size_t(idx)] == nullptr) {
            feat_cache[size_t(idx)] = x;
            feat_idx += 1;
            return x;
        }
        DADE_ASSERT(!is_2d(*this, "time_conv"));
        dade_tensor * cache_x = last_frames(c, x, 1);
        // One remembered frame goes in front: 4 frames become 5, and kernel 3 with stride 2 gives
        // 2. A second such stage turns 2 + 1 into 1. The new slot is taken above, before x is
        // replaced.
        x = dade_concat(c, last_frames(c, feat_cache[size_t(idx)], 1), x, 2);
        x = child<CausalConv3d>(*this, "time_conv").forward(ctx, x, nullptr);
        feat_cache[size_t(idx)] = cache_x;
        feat_idx += 1;
    }
    return x;
}

// -- the shortcuts --

AvgDown3D::AvgDown3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s) :
    in_channels(in_channels),
    out_channels(out_channels),
    factor_t(factor_t),
    factor_s(factor_s),
    factor(factor_t * factor_s * factor_s) {
    // The expanded channels must divide evenly into the outputs. For 4 channels in, 8 out and
    // factors 2 and 2, the factor is 8 and each output averages 32 / 8 = 4 expanded channels.
    DADE_ASSERT(in_channels * factor % out_channels == 0);
    group_size = in_channels * factor / out_channels;
}

dade_tensor * AvgDown3D::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t B) {
    DADE_ASSERT(B == 1);
    dade_context * c   = ctx->dade_ctx;
    // The outer modulo turns a full factor_t into 0: with factor_t = 2, T = 1 pads 1 and T = 4
    // pads 0. The zeros go in front, so a lone first frame still gives one output frame. Width and
    // height are not padded and must be multiples of factor_s.
    const int      pad = int((factor_t - x->ne[2] % factor_t) % factor_t);
    x = dade_ext_pad_ext(c, ctx->backend, x, 0, 0, 0, 0, pad, 0, 0, 0, false, false);
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    const int64_t ft = factor_t, fs = factor_s, T2 = T / ft, H2 = H / fs, W2 = W / fs;
    // Since axis 0 runs fastest, splitting T into (ft, T2) reads frame t as ft·t2 + kt. The same
    // split is then made for height and width, and each inner index joins the channel axis as its
    // fastest part, giving expanded channel kw + fs·(kh + fs·(kt + ft·c)).
    x = dade_reshape_4d(c, dade_ext_cont(c, x), W * H, ft, T2, C);
    x = dade_cont(c, dade_permute(c, x, 0, 2, 1, 3));                      // [W·H, T2, kt, C]
    x = dade_reshape_4d(c, x, W, fs, H2 * T2, C * ft);
    x = dade_cont(c, dade_permute(c, x, 0, 2, 1, 3));                      // [W, H2·T2, kh, (kt c)]
    x = dade_reshape_4d(c, x, fs, W2, H2 * T2, C * ft * fs);
    x = dade_cont(c, dade_ext_torch_permute(c, x, 1, 2, 0, 3));            // [W2, H2·T2, kw, (kh kt c)]
    x = dade_reshape_3d(c, x, W2 * H2 * T2, group_size, out_channels);
    // The mean is taken along the first axis, so each run of group_size neighbouring expanded
    // channels is moved there.
    x = dade_cont(c, dade_permute(c, x, 1, 0, 2, 3));                      // [group, positions, out]
    x = dade_mean(c, x);
    return dade_reshape_4d(c, x, W2, H2, T2, out_channels);
}

DupUp3D::DupUp3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s) :
    in_channels(in_channels),
    out_channels(out_channels),
    factor_t(factor_t),
    factor_s(factor_s),
    factor(factor_t * factor_s * factor_s) {
    DADE_ASSERT(out_channels * factor % in_channels == 0);
    // For 8 channels in, 4 out and factors 2 and 2, each channel is repeated 4 · 8 / 8 = 4 times.
    repeats = out_channels * factor / in_channels;
}

dade_tensor * DupUp3D::forward(DADERunnerContext * ctx, dade_tensor * x, bool first_chunk, int64_t B) {
    DADE_ASSERT(B == 1);
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1], T = x->ne[2];
    const int64_t  ft = factor_t, fs = factor_s;
    // [W, H, T, r, C] read as [W, H, T, r·C]: expanded channel c·r + j is channel c
    x                 = dade_ext_cont(c, x);
    dade_tensor * rep = x;
    // Joining along time puts the copies of a channel next to each other in memory, which is
    // already the order of the expanded channels, so no permute is needed before the reshape.
    for (int64_t j = 1; j < repeats; ++j) {
        rep = dade_concat(c, rep, x, 2);
    }
    const int64_t E = repeats * in_channels;
    // Peels the sub-positions off the expanded channel in the order AvgDown3D packs them: kw
    // first, then kh, then kt. Each is moved in front of its own axis, so that column fs·w + kw,
    // row fs·h + kh and frame ft·t + kt come out of plain reshapes.
    x = dade_reshape_3d(c, dade_cont(c, rep), W * H * T, fs, E / fs);
    x = dade_cont(c, dade_permute(c, x, 1, 0, 2, 3));                      // [kw, W·H·T, rest]
    x = dade_reshape_4d(c, x, fs * W, H * T, fs, E / (fs * fs));
    x = dade_cont(c, dade_permute(c, x, 0, 2, 1, 3));                      // [W', kh, H·T, rest]
    x = dade_reshape_4d(c, x, fs * W * fs * H, T, ft, out_channels);
    x = dade_cont(c, dade_permute(c, x, 0, 2, 1, 3));                      // [W'·H', kt, T, out]
    x = dade_reshape_4d(c, x, fs * W, fs * H, ft * T, out_channels);
    // The resampler does not double chunk 0, so the shortcut drops its leading ft - 1 frames to
    // match: one frame repeated to two keeps only the second.
    if (first_chunk && ft > 1) {
        x = frames(c, x, ft - 1, ft * T);
    }
    return x;
}

// -- the WAN 2.2 stages --

Down_ResidualBlock::Down_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_down, bool down_flag,
                                       bool conv_2d_mode) :
    mult(mult),
    down_flag(down_flag) {
    // The shortcut shrinks by the same factors as the resampler, or the final add would meet
    // unequal shapes. temporal_down therefore has to come with down_flag, since nothing else in
    // the main path shortens time.
    blocks["avg_shortcut"]  = std::make_shared<AvgDown3D>(in_dim, out_dim, temporal_down ? 2 : 1, down_flag ? 2 : 1);
    blocks["downsamples.0"] = std::make_shared<ResidualBlock>(in_dim, out_dim, conv_2d_mode);
    for (int i = 1; i < mult; ++i) {
        blocks["downsamples." + std::to_string(i)] = std::make_shared<ResidualBlock>(out_dim, out_dim, conv_2d_mode);
    }
    if (down_flag) {
        blocks["downsamples." + std::to_string(mult)] =
            std::make_shared<Resample>(out_dim, temporal_down ? "downsample3d" : "downsample2d", true, conv_2d_mode);
    }
}

dade_tensor * Down_ResidualBlock::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache,
                                          int & feat_idx, int chunk_idx) {
    DADE_ASSERT(b == 1);
    dade_tensor * x_in = x;
    for (int i = 0; i < mult; ++i) {
        x = child<ResidualBlock>(*this, "downsamples." + std::to_string(i)).forward(ctx, x, b, feat_cache, feat_idx);
    }
    if (down_flag) {
        x = child<Resample>(*this, "downsamples." + std::to_string(mult))
                .forward(ctx, x, b, feat_cache, feat_idx, chunk_idx);
    }
    // The shortcut reads the block's input, not the processed x, and touches no slot. Frame counts
    // agree on every chunk: 1 stays 1 by front padding, and 4 becomes 2 on both paths.
    return dade_add(ctx->dade_ctx, x, child<AvgDown3D>(*this, "avg_shortcut").forward(ctx, x_in, b));
}

Up_ResidualBlock::Up_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_up, bool up_flag,
                                   bool conv_2d_mode) :
    mult(mult),
    up_flag(up_flag) {
    // Without upsampling there is no shortcut at all, and forward returns before looking it up.
    if (up_flag) {
        blocks["avg_shortcut"] = std::make_shared<DupUp3D>(in_dim, out_dim, temporal_up ? 2 : 1, 2);
    }
    blocks["upsamples.0"] = std::make_shared<ResidualBlock>(in_dim, out_dim, conv_2d_mode);
    for (int i = 1; i < mult; ++i) {
        blocks["upsamples." + std::to_string(i)] = std::make_shared<ResidualBlock>(out_dim, out_dim, conv_2d_mode);
    }
    if (up_flag) {
        blocks["upsamples." + std::to_string(mult)] =
            std::make_shared<Resample>(out_dim, temporal_up ? "upsample3d" : "upsample2d", true, conv_2d_mode);
    }
}

dade_tensor * Up_ResidualBlock::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t b, FeatCache & feat_cache,
                                        int & feat_idx, int chunk_idx) {
    DADE_ASSERT(b == 1);
    dade_tensor * x_in = x;
    for (int i = 0; i < mult; ++i) {
        x = child<ResidualBlock>(*this, "upsamples." + std::to_string(i)).forward(ctx, x, b, feat_cache, feat_idx);
    }
    if (!up_flag) {
        return x;
    }
    x = child<Resample>(*this, "upsamples." + std::to_string(mult)).forward(ctx, x, b, feat_cache, feat_idx, chunk_idx);
    // chunk_idx == 0 has to reach the shortcut, because on that chunk the main path keeps its
    // frame count, while a temporal stage doubles it on later ones.
    return dade_add(ctx->dade_ctx, x, child<DupUp3D>(*this, "avg_shortcut").forward(ctx, x_in, chunk_idx == 0, b));
}

} // namespace WAN

// The LTX video autoencoder's blocks: the edge-padded convolution (plain and
// with the streamed decode's slots), the pixel norm, the residual block with
// its timestep modulation, the mid block and its time embedder, the two
// resampling blocks, and the per-channel latent statistics.
//
// The cached forwards build the same operators in the same order as the
// plain ones; they differ only where the streamed decode needs it: the
// front padding comes from the slot the previous tile filled, the first
// frame of a temporal upsample is dropped only in the tile that starts the
// clip, and no cut points are marked.
#include "model/vae/ltx_video_vae.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "model/diffusion/ltxv/ltxv_model.h"
#include "model/vae/wan_vae.h"

#include <algorithm>

namespace LTXVAE {

namespace {

using WAN::detail::child;

// Builds the convolution, normalization and resampling graphs of the video autoencoder on tensors
// laid out as [W, H, T, C]. In a streamed decode one TileState travels through the blocks: each
// convolution takes the next slot number from it, reads the frames the previous tile left there
// and stores its own for the tile to come. That pairing rests on call order alone, so the
// convolutions have to run in the same sequence for every tile. The resampling blocks change the
// frame count, and their handling of the first frame keeps clips of 1 + n · stride frames
// consistent.
dade_tensor * frames(dade_context * ctx, dade_tensor * x, int64_t start, int64_t end) {
    return dade_ext_slice(ctx, x, 2, start, end, true);
}

// n copies of the one-frame tensor f joined along time.
dade_tensor * repeat_frame(dade_context * ctx, dade_tensor * f, int n) {
    // For n of 1 or less f itself is returned, without a new node.
    dade_tensor * out = f;
    for (int i = 1; i < n; ++i) {
        out = dade_concat(ctx, out, f, 2);
    }
    return out;
}

// A contiguous x, copied only when needed. The library counts a tensor of
// width 1 as contiguous whatever its element stride, which the element-wise
// kernels then refuse, so the stride is checked too.
dade_tensor * dense(dade_context * ctx, dade_tensor * x) {
    return dade_is_contiguous(x) && x->nb[0] == dade_type_size(x->type) ? x : dade_cont(ctx, x);
}

dade_tensor * modulate(dade_context * ctx, dade_tensor * h, dade_tensor * shift, dade_tensor * scale) {
    // Computes h · (1 + scale) + shift; writing it as h + h · scale avoids a tensor of ones. A
    // zero scale and shift leave h unchanged.
    return dade_add(ctx, dade_add(ctx, h, dade_mul(ctx, h, scale)), shift);
}

} // namespace

std::string temporal_slot_name(int i) {
    return "ltx_vae_temporal_feat:" + std::to_string(i);
}

// -- the edge-padded convolution --

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel_size, Triple stride,
                           int time_dilation, bool bias, bool f32_accumulation) :
    time_kernel_size(kernel_size),
    in_channels(in_channels),
    out_channels(out_channels) {
    // The convolution pads only width and height. Its time padding is 0 because both forwards
    // attach real or repeated frames themselves; padding in both places would lengthen the clip.
    const int p = kernel_size / 2;
    blocks["conv"] = std::make_shared<Conv3d>(in_channels, out_channels, Conv3d::Triple{ kernel_size, kernel_size, kernel_size },
                                              stride, Conv3d::Triple{ 0, p, p }, Conv3d::Triple{ time_dilation, 1, 1 },
                                              bias, f32_accumulation);
}

dade_tensor * CausalConv3d::forward(DADERunnerContext * ctx, dade_tensor * x, bool causal) {
    dade_context * c     = ctx->dade_ctx;
    dade_tensor *  first = frames(c, x, 0, 1);
    if (causal) {
        // All the padding goes in front, so an output frame depends on no later input frame.
        // Kernel 3 puts two copies of the first frame ahead: T frames become T + 2 and leave the
        // convolution as T.
        x = dade_concat(c, repeat_frame(c, first, std::max(time_kernel_size - 1, 1)), x, 2);
    } else {
        // Without causality the padding is split over both ends, one copy on each side for kernel
        // 3, and each output frame sees one neighbour on either side.
        const int     p    = std::max((time_kernel_size - 1) / 2, 1);
        const int64_t T    = x->ne[2];
        dade_tensor * last = frames(c, x, T - 1, T);
        x = dade_concat(c, dade_concat(c, repeat_frame(c, first, p), x, 2), repeat_frame(c, last, p), 2);
    }
    return child<Conv3d>(*this, "conv").forward(ctx, x);
}

dade_tensor * CausalConv3d::forward(DADERunnerContext * ctx, dade_tensor * x, TileState & tile, bool causal) {
    dade_context * c        = ctx->dade_ctx;
    const int      i        = tile.count;
    // Read before the slot is overwritten below: the same entry first holds the previous tile's
    // frames and then this tile's.
    dade_tensor *  previous = i < kTemporalSlots ? tile.slots[size_t(i)] : nullptr;
    const int64_t  T        = x->ne[2];
    const int      temporal_pad = tile.trim;
    // tile.trim is compared with x's own frame count, so it has to count frames at this block's
    // time resolution. The check keeps e below from turning negative.
    DADE_ASSERT(x->ne[2] >= temporal_pad);
    const int p = causal ? time_kernel_size - 1 : (time_kernel_size - 1) / 2;
    if (i < kTemporalSlots) {
        // the unpadded input frames just before the next tile's first one
        const int64_t e = T - tile.trim;
        const int64_t s = std::max<int64_t>(e - p, 0);
        // nothing to save leaves no slot: a tensor of the previous tile's
        // graph is not staged again
        tile.slots[size_t(i)] = s < e ? frames(c, x, s, e) : nullptr;
    }
    // The count advances even when the slots have run out, so later convolutions still get their
    // own numbers. Those past kTemporalSlots find no history and repeat their first frame instead.
    tile.count = i + 1;
    if (p >= 1) {
        // The first tile has no history and falls back to copies of its first frame, the same
        // padding the plain forward uses.
        dade_tensor * front = previous != nullptr ? previous : repeat_frame(c, frames(c, x, 0, 1), p);
        x                   = dade_concat(c, front, x, 2);
        if (!causal) {
            // n is taken after the front was joined, so it points at the true last frame. The back
            // is always made of copies, since the next tile's frames are not known yet.
            const int64_t n = x->ne[2];
            x = dade_concat(c, x, repeat_frame(c, frames(c, x, n - 1, n), p), 2);
        }
    }
    return child<Conv3d>(*this, "conv").forward(ctx, x);
}

// -- norm and time embedding --

dade_tensor * PixelNorm3D::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    // The RMS norm works along ne0, so the channels are moved there and each pixel of each frame
    // is normalized over its own channels. The permute at the end is the exact inverse of this
    // one.
    dade_tensor *  h = dense(c, dade_permute(c, x, 1, 2, 3, 0));  // [C, W, H, T]
    h                = dade_rms_norm(c, h, eps);
    return dense(c, dade_permute(c, h, 3, 0, 1, 2));
}

PixArtAlphaCombinedTimestepSizeEmbeddings::PixArtAlphaCombinedTimestepSizeEmbeddings(int64_t width) : width(width) {
    blocks["timestep_embedder"] = std::make_shared<LTXV::TimestepEmbedder>(width, 256);
}

dade_tensor * PixArtAlphaCombinedTimestepSizeEmbeddings::forward(DADERunnerContext * ctx, dade_tensor * timestep) {
    return child<LTXV::TimestepEmbedder>(*this, "timestep_embedder").forward(ctx, timestep);
}

// -- residual and mid blocks --

ResnetBlock3D::ResnetBlock3D(int64_t channels, float eps, bool timestep_conditioning) :
    channels(channels),
    timestep_conditioning(timestep_conditioning) {
    // Input and output widths are equal throughout, which lets body add x to the result without a
    // projection.
    blocks["norm1"] = std::make_shared<PixelNorm3D>(eps);
    blocks["conv1"] = std::make_shared<CausalConv3d>(channels, channels, 3);
    blocks["norm2"] = std::make_shared<PixelNorm3D>(eps);
    blocks["conv2"] = std::make_shared<CausalConv3d>(channels, channels, 3);
}

void ResnetBlock3D::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (timestep_conditioning) {
        params["scale_shift_table"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, channels, 4);
    }
}

// Both forwards share this body and differ only in the conv callback. It must be called for conv1
// before conv2, because the tile variant hands out its slots in call order.
template <typename Conv>
dade_tensor * ResnetBlock3D::body(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb, Conv && conv) {
    dade_context *             c = ctx->dade_ctx;
    std::vector<dade_tensor *> ada;
    if (timestep_conditioning) {
        DADE_ASSERT(temb != nullptr);
        // The embedding must hold 4 · channels values. The rows of the sum are the shift and scale
        // of the first half, then the shift and scale of the second.
        dade_tensor * sum = dade_add(c, params["scale_shift_table"], dade_reshape_2d(c, temb, channels, 4));
        for (dade_tensor * row : dade_ext_chunk(c, sum, 4, 1, true)) {
            ada.push_back(dade_reshape_4d(c, row, 1, 1, 1, channels));
        }
    }
    dade_tensor * h = child<PixelNorm3D>(*this, "norm1").forward(ctx, x);
    if (timestep_conditioning) {
        h = modulate(c, h, ada[0], ada[1]);
    }
    // Working in place is possible because h is a result of the norm or the modulation; x itself
    // stays untouched for the residual sum at the end.
    h = dade_silu_inplace(c, h);
    h = conv("conv1", h);
    h = child<PixelNorm3D>(*this, "norm2").forward(ctx, h);
    if (timestep_conditioning) {
        h = modulate(c, h, ada[2], ada[3]);
    }
    h = dade_silu_inplace(c, h);
    h = conv("conv2", h);
    return dade_add(c, h, x);
}

dade_tensor * ResnetBlock3D::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb, bool causal) {
    return body(ctx, x, temb, [&](const char * key, dade_tensor * h) {
        return child<CausalConv3d>(*this, key).forward(ctx, h, causal);
    });
}

dade_tensor * ResnetBlock3D::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb, bool causal,
                                     TileState & tile) {
    return body(ctx, x, temb, [&](const char * key, dade_tensor * h) {
        return child<CausalConv3d>(*this, key).forward(ctx, h, tile, causal);
    });
}

UNetMidBlock3D::UNetMidBlock3D(int64_t channels, int num_layers, bool timestep_conditioning) :
    channels(channels),
    num_layers(num_layers),
    timestep_conditioning(timestep_conditioning) {
    if (timestep_conditioning) {
        // The width of 4 · channels matches the four modulation rows that each residual block cuts
        // from the embedding.
        blocks["time_embedder"] = std::make_shared<PixArtAlphaCombinedTimestepSizeEmbeddings>(4 * channels);
    }
    for (int j = 0; j < num_layers; ++j) {
        blocks["res_blocks." + std::to_string(j)] = std::make_shared<ResnetBlock3D>(channels, 1e-6f, timestep_conditioning);
    }
}

dade_tensor * UNetMidBlock3D::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timestep, bool causal,
                                      const std::string & group) {
    dade_tensor * temb = nullptr;
    if (timestep_conditioning) {
        DADE_ASSERT(timestep != nullptr);
        // The embedding is computed once and shared; the blocks differ only through their own
        // scale_shift_table.
        temb = child<PixArtAlphaCombinedTimestepSizeEmbeddings>(*this, "time_embedder").forward(ctx, timestep);
    }
    for (int j = 0; j < num_layers; ++j) {
        x = child<ResnetBlock3D>(*this, "res_blocks." + std::to_string(j)).forward(ctx, x, temb, causal);
        // An empty group name turns the marking off; otherwise each block's output gets a cut
        // point named after its index.
        if (!group.empty()) {
            dv::dade_graph_cut::mark_graph_cut(x, group + ".res." + std::to_string(j), "x");
        }
    }
    return x;
}

dade_tensor * UNetMidBlock3D::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timestep, bool causal,
                                      TileState & tile) {
    dade_tensor * temb = nullptr;
    if (timestep_conditioning) {
        DADE_ASSERT(timestep != nullptr);
        temb = child<PixArtAlphaCombinedTimestepSizeEmbeddings>(*this, "time_embedder").forward(ctx, timestep);
    }
    for (int j = 0; j < num_layers; ++j) {
        // Each block uses up two slot numbers, one per convolution, so num_layers = 5 advances
        // tile.count by 10.
        x = child<ResnetBlock3D>(*this, "res_blocks." + std::to_string(j)).forward(ctx, x, temb, causal, tile);
    }
    return x;
}

// -- resampling --

SpaceToDepthDownsample::SpaceToDepthDownsample(int64_t in_channels, int64_t out_channels, int time_stride,
                                               int space_stride, bool f32_accumulation) :
    in_channels(in_channels),
    out_channels(out_channels),
    time_stride(time_stride),
    space_stride(space_stride) {
    // The number of input positions folded into one output position: strides of 2 in time and
    // space give 8. The convolution produces out_channels / 8 channels and the rearrangement
    // brings them back to out_channels, hence the divisibility check.
    const int64_t factor = int64_t(time_stride) * space_stride * space_stride;
    DADE_ASSERT(out_channels % factor == 0);
    blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, out_channels / factor, 3, CausalConv3d::Triple{ 1, 1, 1 },
                                                    1, true, f32_accumulation);
    blocks["skip_downsample"] = std::make_shared<WAN::AvgDown3D>(in_channels, out_channels, time_stride, space_stride);
    blocks["conv_downsample"] =
        std::make_shared<WAN::AvgDown3D>(out_channels / factor, out_channels, time_stride, space_stride);
}

dade_tensor * SpaceToDepthDownsample::forward(DADERunnerContext * ctx, dade_tensor * x, bool causal) {
    dade_context * c = ctx->dade_ctx;
    // Copies of the first frame fill the clip up to a multiple of the stride: 9 frames at stride 2
    // become 10. An empty clip has no first frame to copy and is left alone.
    if (time_stride > 1 && x->ne[2] >= 1) {
        x = dade_concat(c, repeat_frame(c, frames(c, x, 0, 1), time_stride - 1), x, 2);
    }
    // Skip and main path both start from the extended x and use the same strides, which keeps
    // their shapes equal for the sum.
    dade_tensor * skip = child<WAN::AvgDown3D>(*this, "skip_downsample").forward(ctx, x, 1);
    dade_tensor * h    = child<CausalConv3d>(*this, "conv").forward(ctx, x, causal);
    h                  = child<WAN::AvgDown3D>(*this, "conv_downsample").forward(ctx, h, 1);
    return dade_add(c, h, skip);
}

DepthToSpaceUpsample::DepthToSpaceUpsample(int64_t in_channels, int time_stride, int space_stride, int reduction,
                                           bool residual) :
    in_channels(in_channels),
    time_stride(time_stride),
    space_stride(space_stride),
    reduction(reduction),
    residual(residual) {
    const int64_t factor = int64_t(time_stride) * space_stride * space_stride;
    // Sized so that the rearrangement leaves in_channels / reduction channels: 512 inputs with
    // factor 8 and reduction 2 need 2048 convolution outputs and end at 256.
    blocks["conv"]       = std::make_shared<CausalConv3d>(in_channels, in_channels * factor / reduction, 3);
}

dade_tensor * DepthToSpaceUpsample::rearrange(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * h, bool drop) {
    dade_context * c      = ctx->dade_ctx;
    const int64_t  factor = int64_t(time_stride) * space_stride * space_stride;
    h                     = depth_to_space_3d(c, h, in_channels / reduction, time_stride, space_stride, drop);
    if (residual) {
        // The shortcut rearranges x directly, which leaves too few channels: 512 / 8 = 64. They
        // are repeated factor / reduction = 4 times to reach the 256 of h. The same drop flag goes
        // to both calls, or the frame counts would differ.
        dade_tensor * x_in = depth_to_space_3d(c, x, in_channels / factor, time_stride, space_stride, drop);
        const int64_t m    = factor / reduction;
        dade_tensor * rep  = x_in;
        for (int64_t i = 1; i < m; ++i) {
            rep = dade_concat(c, rep, x_in, 3);
        }
        h = dade_add(c, h, rep);
    }
    return h;
}

dade_tensor * DepthToSpaceUpsample::forward(DADERunnerContext * ctx, dade_tensor * x, bool causal) {
    dade_tensor * h = child<CausalConv3d>(*this, "conv").forward(ctx, x, causal);
    // Dropping one frame undoes the copy added when downsampling at stride 2: 5 latent frames give
    // 10 and then 9.
    return rearrange(ctx, x, h, time_stride > 1);
}

dade_tensor * DepthToSpaceUpsample::forward(DADERunnerContext * ctx, dade_tensor * x, bool causal, TileState & tile) {
    dade_tensor * h = child<CausalConv3d>(*this, "conv").forward(ctx, x, tile, causal);
    // Only the tile at the start of the clip holds the surplus frame. In later tiles the first
    // frame belongs to the picture sequence, so 5 frames stay 10.
    return rearrange(ctx, x, h, tile.start == 0 && time_stride > 1);
}

// Each channel index encodes pw + ss · (ph + ss · (pt + st · o)); with both strides 2, channel 13
// is pw 1, ph 0, pt 1, o 1. Tensors have only four dimensions, so the parts are split off and
// merged into their axis one at a time. x must have channels · st · ss · ss channels for the
// reshapes to fit.
dade_tensor * depth_to_space_3d(dade_context * ctx, dade_tensor * x, int64_t channels, int time_stride,
                                int space_stride, bool drop_first_frame) {
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    const int64_t st = time_stride, ss = space_stride, c = channels;
    // [W, H, T, (pw, ph, pt, o)] -> [W, H, (pw, ph, pt, o), T]
    dade_tensor * h = dense(ctx, dade_permute(ctx, x, 0, 1, 3, 2));
    h               = dade_reshape_4d(ctx, h, W, H, ss, c * st * ss * T);
    h               = dense(ctx, dade_permute(ctx, h, 1, 2, 0, 3));  // [pw, W, H, (ph, pt, o, T)]
    // With pw ahead of W, the merged column is w · ss + pw: w = 3 and pw = 1 land in column 7.
    h               = dade_reshape_4d(ctx, h, W * ss, H, ss, c * st * T);
    h               = dense(ctx, dade_permute(ctx, h, 0, 2, 1, 3));  // [(pw W), ph, H, (pt, o, T)]
    h               = dade_reshape_4d(ctx, h, W * ss * H * ss, st, c, T);
    h               = dense(ctx, dade_permute(ctx, h, 0, 1, 3, 2));  // [(pw W ph H), pt, T, o]
    // pt lies inside T here, so the merge puts the st frames of one input frame next to each
    // other, as t · st + pt.
    h               = dade_reshape_4d(ctx, h, W * ss, H * ss, T * st, c);
    // Without a time stride there is no surplus frame, so the flag is ignored for st = 1.
    if (drop_first_frame && st >= 2 && h->ne[2] >= 1) {
        h = frames(ctx, h, 1, h->ne[2]);
    }
    return h;
}

// -- latent statistics --

void PerChannelStatistics::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    params["std-of-means"]  = dade_new_tensor_1d(ctx, DADE_TYPE_F32, kChannels);
    params["mean-of-means"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, kChannels);
}

// One mean and one deviation per channel, shaped to broadcast over width, height and time; x needs
// kChannels on ne[3].
dade_tensor * PerChannelStatistics::normalize(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c    = ctx->dade_ctx;
    dade_tensor *  mean = dade_reshape_4d(c, params["mean-of-means"], 1, 1, 1, kChannels);
    dade_tensor *  std  = dade_reshape_4d(c, params["std-of-means"], 1, 1, 1, kChannels);
    return dade_div(c, dade_sub(c, x, mean), std);
}

dade_tensor * PerChannelStatistics::un_normalize(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c    = ctx->dade_ctx;
    dade_tensor *  mean = dade_reshape_4d(c, params["mean-of-means"], 1, 1, 1, kChannels);
    dade_tensor *  std  = dade_reshape_4d(c, params["std-of-means"], 1, 1, 1, kChannels);
    // Exact inverse order of normalize: scale first, then shift. With mean 0.5 and deviation 2,
    // 4.5 normalizes to 2 and comes back as 4.5.
    return dade_add(c, dade_mul(c, x, std), mean);
}

} // namespace LTXVAE

// Video residual block and spatial video transformer. A video batch
// [W, H, C, T·B] is viewed as clips [W·H, T, C, B] for the temporal
// residual block, and the token sequences [inner, S, T·B] as [inner, T, S·B]
// for the temporal transformer blocks; the library's permute names each
// source axis's destination.
#include "model/diffusion/unet/unet_video.h"

#include "core/dade_extend.h"
#include "core/log.h"

namespace {

// temporal + (spatial - temporal) * alpha
dade_tensor * blend(dade_context * c, dade_tensor * spatial, dade_tensor * temporal, dade_tensor * alpha) {
    // alpha is the share of the spatial result: spatial 4, temporal 2 and alpha 0.75 give 2 + 2 *
    // 0.75 = 3.5, and an alpha of 1 drops the temporal result.
    return dade_add(c, temporal, dade_mul(c, dade_sub(c, spatial, temporal), alpha));
}

}  // namespace

VideoResBlock::VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
                             std::pair<int, int> kernel_size, int64_t, int dims) :
    ResBlock(channels, emb_channels, out_channels, kernel_size, dims, false, false) {
    // The temporal block runs on the base block's output, so it takes and returns out_channels.
    blocks["time_stack"] = std::make_shared<ResBlock>(out_channels, emb_channels, out_channels, kernel_size, 3, true,
                                                      false);
    blocks["time_mixer"] = std::make_shared<AlphaBlender>();
}

dade_tensor * VideoResBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * emb,
                                     int64_t num_video_frames) {
    // The test for less than 1 comes first and keeps the modulo from dividing by 0. A batch of 15
    // with 14 frames is refused because it would leave a partial clip.
    if (num_video_frames < 1 || x->ne[3] % num_video_frames != 0) {
        throw UNetGraphError(dv_format("video residual block: a batch of %lld is not a multiple of %lld frames",
                                       (long long) x->ne[3], (long long) num_video_frames));
    }
    dade_context * c = ctx->dade_ctx;
    // The base pass treats each frame as a separate batch entry. x is replaced, so the sizes read
    // next are those of the output, whose channel count may differ from the input's.
    x                = ResBlock::forward(ctx, x, emb);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = num_video_frames, B = x->ne[3] / T;
    // Frames are the faster part of the batch axis, so the frames of one video must be adjacent:
    // 28 entries with T = 14 make B = 2. The permute swaps C and T.
    dade_tensor * x_mix = dade_cont(c, dade_permute(c, dade_reshape_4d(c, x, W * H, C, T, B), 0, 2, 1, 3));
    // emb holds one vector per frame and is split the same way, so each frame keeps its own.
    dade_tensor * e     = dade_reshape_4d(c, emb, emb->ne[0], T, B, emb->ne[3]);
    dade_tensor * h     = child<ResBlock>(this, "time_stack")->forward(ctx, x_mix, e);
    dade_tensor * out   = blend(c, x_mix, h, child<AlphaBlender>(this, "time_mixer")->get_alpha(ctx));
    // Swapping axes 1 and 2 is its own inverse, so the same permute restores the channel order.
    out                 = dade_cont(c, dade_permute(c, out, 0, 2, 1, 3));
    return dade_reshape_4d(c, out, W, H, C, T * B);
}

SpatialVideoTransformer::SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                                 int64_t context_dim, bool use_linear, int64_t time_depth,
                                                 int32_t max_time_embed_period) :
    SpatialTransformer(in_channels, n_head, d_head, depth, context_dim, use_linear),
    max_time_embed_period(max_time_embed_period) {
    // forward runs one temporal block after each spatial block in a single loop, so the two stacks
    // need equal depth.
    if (depth != time_depth) {
        throw BlockLoadError(dv_format("spatial video transformer: depth == time_depth failed (%lld, %lld)",
                                       (long long) depth, (long long) time_depth));
    }
    // The temporal blocks and the frame embedding are in_channels wide but meet tokens of width
    // inner.
    if (in_channels != n_head * d_head) {
        throw BlockLoadError(dv_format("spatial video transformer: in_channels == inner_dim failed (%lld, %lld)",
                                       (long long) in_channels, (long long) (n_head * d_head)));
    }
    for (int64_t i = 0; i < depth; ++i) {
        blocks["time_stack." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(in_channels, n_head, d_head, context_dim, true);
    }
    blocks["time_pos_embed.0"] = std::make_shared<Linear>(in_channels, 4 * in_channels, true);
    blocks["time_pos_embed.2"] = std::make_shared<Linear>(4 * in_channels, in_channels, true);
    blocks["time_mixer"]       = std::make_shared<AlphaBlender>();
}

dade_tensor * SpatialVideoTransformer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                               int64_t timesteps) {
    // With the batch equal to T, B in the loop below is 1, and a time context of S entries is
    // enough.
    if (x->ne[3] != timesteps) {
        throw UNetGraphError(dv_format("spatial video transformer: n == timesteps failed (%lld, %lld)",
                                       (long long) x->ne[3], (long long) timesteps));
    }
    dade_context * c = ctx->dade_ctx;
    const int64_t  W = x->ne[0], H = x->ne[1], N = x->ne[3], S = W * H, T = timesteps;
    const int64_t  inner = n_head * d_head;

    // The view covers batch entry 0 alone. It is repeated once per pixel because the temporal
    // blocks carry the pixels in the batch axis, and their context needs as many entries.
    dade_tensor * first = dade_view_3d(c, context, context->ne[0], context->ne[1], 1, context->nb[1], context->nb[2], 0);
    dade_tensor * time_context =
        dade_repeat(c, first, dade_new_tensor_3d(c, DADE_TYPE_F32, context->ne[0], context->ne[1], S));

    dade_tensor * h = project_in(ctx, x);

    dade_tensor * t = dade_arange(c, 0.0f, float(T), 1.0f);
    dade_tensor * e = dade_ext_timestep_embedding(c, t, int(in_channels), max_time_embed_period, 1.0f);
    e               = child<Linear>(this, "time_pos_embed.0")->forward(ctx, e);
    e               = dade_silu_inplace(c, e);
    e               = child<Linear>(this, "time_pos_embed.2")->forward(ctx, e);
    // The axis of length 1 spreads each frame's vector over all S tokens of that frame.
    e               = dade_reshape_3d(c, e, in_channels, 1, T);

    for (int64_t i = 0; i < depth; ++i) {
        const std::string n = std::to_string(i);
        dade_tensor *     s = child<BasicTransformerBlock>(this, "transformer_blocks." + n)->forward(ctx, h, context);
        // The frame embedding goes into the temporal input only; the blend below uses the plain s.
        dade_tensor *     m = dade_add(c, s, e);
        const int64_t     B = m->ne[2] / T;
        // Attention runs along the second axis, so the swap makes each pixel a sequence of T
        // tokens. The second permute undoes it before the blend.
        m = dade_reshape_3d(c, dade_cont(c, dade_permute(c, dade_reshape_4d(c, m, inner, S, T, B), 0, 2, 1, 3)), inner,
                            T, S * B);
        m = child<BasicTransformerBlock>(this, "time_stack." + n)->forward(ctx, m, time_context);
        m = dade_reshape_3d(c, dade_cont(c, dade_permute(c, dade_reshape_4d(c, m, inner, T, S, B), 0, 2, 1, 3)), inner,
                            S, T * B);
        // time_mixer is a single child, so all depths share one alpha. The blended h feeds the
        // next spatial block.
        h = blend(c, s, m, child<AlphaBlender>(this, "time_mixer")->get_alpha(ctx));
    }
    h = project_out(ctx, h, W, H, N);
    return dade_add(c, h, x);
}

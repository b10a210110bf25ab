// The video blocks of Stable Video Diffusion: the frames of one video travel
// in the batch axis, and each per-frame block is followed by a temporal one
// across the frames, the two results blended by sigmoid("mix_factor").
#pragma once

#include "model/common/block.h"
#include "model/diffusion/unet/unet_transformer.h"

#include <cstdint>

// The UNet residual block per frame, then a temporal residual block across
// the T frames of every video.
class VideoResBlock : public ResBlock {
  public:
    VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size = { 3, 3 },
                  int64_t video_kernel_size = 3, int dims = 2);

    using ResBlock::forward;
    // x [W, H, C, N] with N a multiple of num_video_frames; emb [E, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * emb, int64_t num_video_frames);
};

// The spatial transformer per frame, each block followed by a transformer
// block along the frames of every pixel that sees the first frame's
// context. One video per call: the batch equals the frame count.
class SpatialVideoTransformer : public SpatialTransformer {
  public:
    SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim,
                            bool use_linear, int64_t time_depth = 1, int32_t max_time_embed_period = 10000);

    using SpatialTransformer::forward;
    // x [W, H, in_channels, T], context [context_dim, L, T]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context, int64_t timesteps);

    int32_t max_time_embed_period;
};

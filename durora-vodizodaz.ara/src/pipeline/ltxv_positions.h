// The positions of LTX video tokens: for every token the span of time
// (seconds), height and width (pixels) it covers in the decoded video.
//
// The tensor is [2, 3, tokens, 1] (extent 0 fastest): start and end of one
// axis side by side, the axes time, height, width, then the next token.
// Tokens go frame by frame, row by row, column fastest: first the target
// frames, then the keyframe frames appended behind them. With the causal
// fix the first latent frame covers pixel frame 0 alone, latent frame m >= 1
// the pixel frames 1 + (m - 1) · temporal_scale .. m · temporal_scale.
#pragma once

#include "core/tensor.h"

#include <cstdint>

namespace dv::pipeline {

// Aborts unless width, height, target_latent_frames, keyframe_latent_frames
// and fps are positive.
dv::Tensor<float> build_ltxv_video_positions(int64_t width, int64_t height, int64_t target_latent_frames,
                                             int64_t keyframe_latent_frames, int32_t keyframe_start_frame,
                                             int32_t keyframe_pixel_frames, int32_t fps, int32_t spatial_scale,
                                             int32_t temporal_scale, bool causal_fix);
// Writes the six values of one token; an offset outside the tensor throws
// the container's out-of-range error.
void set_ltxv_video_position(dv::Tensor<float> & positions, int64_t token, float time_start, float time_end,
                             float height_start, float height_end, float width_start, float width_end);

} // namespace dv::pipeline

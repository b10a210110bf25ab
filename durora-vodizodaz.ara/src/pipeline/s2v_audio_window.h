// The speech-to-video audio window: per-layer speech features [D, N, L]
// (N audio frames at 50 a second, L encoder layers) resampled in time and
// cut into one feature vector per layer for every video frame, over as many
// whole clips as the speech needs, and the first clip laid out as the
// window [D, F, L] that the conditioning carries.
#pragma once

#include "core/tensor.h"

#include <stdint.h>

#include <vector>

namespace dv::wan_audio {

struct BucketPlan {
    int num_audio_frames   = 0;  // M, after resampling
    int frames_per_clip    = 0;  // F
    int audio_fps          = 0;
    int video_fps          = 0;
    int num_clips          = 0;  // U
    int total_video_frames = 0;  // U·F
    int total_audio_frames = 0;  // ceil(U·F / video_fps × audio_fps)
};

// U·F·L·D values, video frame by frame, each frame layer by layer (zero
// where the frame's audio frame is past the speech); empty on bad input,
// and then the plan is left as it was.
std::vector<float> build_audio_buckets(const float * features, int layers, int audio_frames, int feature_size,
                                       int video_frames, BucketPlan * plan, int source_rate, int audio_fps,
                                       int video_fps);

} // namespace dv::wan_audio

namespace dv::pipeline {

// [D, F, L] from features [D, N, L] at 50 frames a second (resampled to 30,
// for video at 16); empty for features of another rank or no elements, or
// F of 0 or less.
dv::Tensor<float> build_s2v_audio_window(const dv::Tensor<float> & features, int64_t video_frames);

} // namespace dv::pipeline

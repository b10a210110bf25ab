// LTX video token positions: target frames with the optional causal fix,
// then the keyframe frames at their pixel frame.
#include "pipeline/ltxv_positions.h"

#include "dade.h"

#include <algorithm>
#include <stdexcept>

namespace dv::pipeline {

// Builds the table of time, height and width spans that tells where each LTX video token lies.
// build_ltxv_video_positions sizes the tensor for target plus keyframe frames, works out one time
// span per latent frame, and lets its frame lambda write every grid cell through
// set_ltxv_video_position. Times are computed in pixel frames and divided by fps only when handed
// over.
void set_ltxv_video_position(dv::Tensor<float> & positions, int64_t token, float time_start, float time_end,
                             float height_start, float height_end, float width_start, float width_end) {
    const float values[6] = { time_start, time_end, height_start, height_end, width_start, width_end };
    for (int64_t a = 0; a < 3; ++a) {
        for (int64_t e = 0; e < 2; ++e) {
            // Token 2, axis 1 (height), end 1 gives (2 * 3 + 1) * 2 + 1 = 15.
            const int64_t at = (token * 3 + a) * 2 + e;
            if (token < 0 || at >= positions.numel()) {
                throw std::out_of_range("ltxv position " + std::to_string(token) + " is outside the tensor");
            }
            positions.values().at(size_t(at)) = values[a * 2 + e];
        }
    }
}

dv::Tensor<float> build_ltxv_video_positions(int64_t width, int64_t height, int64_t target_latent_frames,
                                             int64_t keyframe_latent_frames, int32_t keyframe_start_frame,
                                             int32_t keyframe_pixel_frames, int32_t fps, int32_t spatial_scale,
                                             int32_t temporal_scale, bool causal_fix) {
    DADE_ASSERT(width > 0 && height > 0 && target_latent_frames > 0);
    DADE_ASSERT(keyframe_latent_frames > 0);
    DADE_ASSERT(fps > 0);
    const int64_t     per_frame = width * height;
    dv::Tensor<float> out({ 2, 3, (target_latent_frames + keyframe_latent_frames) * per_frame, 1 });
    const float       f  = float(fps);
    const float       ts = float(temporal_scale);
    const float       ss = float(spatial_scale);
    auto frame = [&](int64_t first_token, float t0, float t1) {
        for (int64_t r = 0; r < height; ++r) {
            for (int64_t c = 0; c < width; ++c) {
                set_ltxv_video_position(out, first_token + r * width + c, t0, t1, float(r) * ss, float(r + 1) * ss,
                                        float(c) * ss, float(c + 1) * ss);
            }
        }
    };
    for (int64_t m = 0; m < target_latent_frames; ++m) {
        float t0 = float(m) * ts, t1 = float(m + 1) * ts;
        if (causal_fix) {
            // Shifts the span back by ts - 1 frames and clamps it at 0. With ts = 8, latent frame
            // 0 goes from 0..8 to 0..1 and latent frame 1 from 8..16 to 1..9, so the spans still
            // join without a gap.
            t0 = std::max(t0 + 1.0f - ts, 0.0f);
            t1 = std::max(t1 + 1.0f - ts, 0.0f);
        }
        frame(m * per_frame, t0 / f, t1 / f);
    }
    for (int64_t o = 0; o < keyframe_latent_frames; ++o) {
        // Keyframes do not get the causal shift. With start frame 24 and ts = 8, keyframe latent
        // frame 0 covers 24..32, or 24..25 when the keyframe is a single pixel frame.
        const float t0 = float(o) * ts + float(keyframe_start_frame);
        const float t1 = keyframe_pixel_frames == 1 ? t0 + 1.0f : float(o + 1) * ts + float(keyframe_start_frame);
        frame((target_latent_frames + o) * per_frame, t0 / f, t1 / f);
    }
    return out;
}

} // namespace dv::pipeline

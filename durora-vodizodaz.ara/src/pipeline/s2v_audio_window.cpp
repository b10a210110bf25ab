// The speech-to-video audio window. Sizes are bounded before anything is
// allocated: a bucket vector or window whose element count would not fit
// the index types is refused as bad input.
#include "pipeline/s2v_audio_window.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace dv::wan_audio {

namespace {

// A float takes four bytes, so a quarter of INT64_MAX elements is the most whose byte count still
// fits an int64_t.
constexpr int64_t kMaxElements = INT64_MAX / 4;

} // namespace

std::vector<float> build_audio_buckets(const float * features, int L, int N, int D, int F, BucketPlan * plan,
                                       int source_rate, int audio_fps, int video_fps) {
    if (features == nullptr || L <= 0 || N <= 0 || D <= 0 || F <= 0 || source_rate <= 0 || audio_fps <= 0 ||
        video_fps <= 0) {
        return {};
    }
    // Length of the speech at the new rate, rounded down: 100 frames at 50 a second become 60 at
    // 30. A single such frame gives 0.6, hence 0, and is refused below.
    const double m_real = std::trunc((double) N / source_rate * audio_fps);
    if (!(m_real > 0.0) || m_real > INT_MAX) {
        return {};
    }
    const int64_t M = (int64_t) m_real;
    // Resampled frames of every layer: [D, M, L].
    if ((double) D * (double) M * (double) L > (double) kMaxElements) {
        return {};
    }
    // The products are compared as doubles above, before this integer multiplication could
    // overflow.
    std::vector<float> resampled((size_t) (D * M * L));
    // The step maps the first output frame to input 0 and the last to input N - 1. One output
    // frame has no interval, so its step is 0 instead of a division by zero.
    const double       step = M == 1 ? 0.0 : (double) (N - 1) / (double) (M - 1);
    for (int64_t j = 0; j < M; ++j) {
        const double  p  = (double) j * step;
        const int64_t i0 = (int64_t) std::trunc(p);
        // The right neighbour is held at the last frame, where the weight would otherwise reach
        // past the layer into the next one.
        const int64_t i1 = std::min<int64_t>(i0 + 1, N - 1);
        const float   w  = (float) (p - (double) i0);
        for (int64_t l = 0; l < L; ++l) {
            const float * a   = features + (size_t) D * ((size_t) i0 + (size_t) N * l);
            const float * b   = features + (size_t) D * ((size_t) i1 + (size_t) N * l);
            float *       out = resampled.data() + (size_t) D * ((size_t) j + (size_t) M * l);
            for (int64_t k = 0; k < D; ++k) {
                out[k] = a[k] * (1.0f - w) + b[k] * w;
            }
        }
    }
    const double ratio = (double) audio_fps / (double) video_fps;
    // Whole clips, plus one even on an exact fit: 60 audio frames with F = 16 at 30 and 16 a
    // second give 60 / 30 = 2, so 3 clips and 48 video frames.
    const double u     = std::trunc((double) M / ((double) F * ratio)) + 1.0;
    const double v     = u * (double) F;
    if (v > INT_MAX || v * (double) L * (double) D > (double) kMaxElements) {
        return {};
    }
    const int64_t U = (int64_t) u, V = (int64_t) v;
    if (plan != nullptr) {
        plan->num_audio_frames   = (int) M;
        plan->frames_per_clip    = F;
        plan->audio_fps          = audio_fps;
        plan->video_fps          = video_fps;
        plan->num_clips          = (int) U;
        plan->total_video_frames = (int) V;
        plan->total_audio_frames = (int) std::ceil((double) V / video_fps * audio_fps);
    }
    std::vector<float> buckets((size_t) (V * L * D), 0.0f);
    for (int64_t f = 0; f < V; ++f) {
        // the default rounding mode: halves to even
        const double  a = std::nearbyint((double) f * audio_fps / video_fps);
        // Frames past the speech keep the zeros of the allocation. In the example above, frame 32
        // maps to audio frame 60, so the third clip is all zeros.
        if (a >= (double) M) {
            continue;
        }
        const int64_t src = (int64_t) a;
        for (int64_t l = 0; l < L; ++l) {
            const float * in  = resampled.data() + (size_t) D * ((size_t) src + (size_t) M * l);
            float *       out = buckets.data() + (size_t) D * ((size_t) l + (size_t) L * f);
            std::copy(in, in + D, out);
        }
    }
    return buckets;
}

} // namespace dv::wan_audio

namespace dv::pipeline {

dv::Tensor<float> build_s2v_audio_window(const dv::Tensor<float> & features, int64_t F) {
    // The upper bounds here and below keep the casts to int from changing a value.
    if (features.dim() != 3 || F <= 0 || F > INT_MAX) {
        return {};
    }
    const int64_t D = features.shape(0), N = features.shape(1), L = features.shape(2);
    if (D <= 0 || N <= 0 || L <= 0 || D > INT_MAX || N > INT_MAX || L > INT_MAX) {
        return {};
    }
    wan_audio::BucketPlan    plan;
    const std::vector<float> buckets =
        wan_audio::build_audio_buckets(features.data(), (int) L, (int) N, (int) D, (int) F, &plan, 50, 30, 16);
    if (buckets.empty() || plan.total_video_frames < F) {
        return {};
    }
    dv::Tensor<float> window({ D, F, L });
    float *           out = window.data();
    // There is at least one clip, so frames 0 to F - 1 exist. The copy swaps the outer axes:
    // buckets run layer by layer within a frame, the window frame by frame within a layer.
    for (int64_t v = 0; v < F; ++v) {
        for (int64_t l = 0; l < L; ++l) {
            const float * in = buckets.data() + (size_t) D * ((size_t) l + (size_t) L * v);
            std::copy(in, in + D, out + (size_t) D * ((size_t) v + (size_t) F * l));
        }
    }
    return window;
}

} // namespace dv::pipeline

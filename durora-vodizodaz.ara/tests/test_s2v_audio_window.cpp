// The speech-to-video audio window: features whose value tells frame,
// layer and component apart (v(k, j, l) = j + 1000 l + k / 10), so that
// every window row shows which resampled audio frame it took and that the
// layout is [D, F, L]; the frame map of two seconds of speech, the plan,
// the ties, a one-frame resampling, a second clip, and the refusals.
#include "pipeline/s2v_audio_window.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using dv::wan_audio::BucketPlan;

constexpr int64_t kD = 3, kL = 2;

dv::Tensor<float> features(int64_t n) {
    dv::Tensor<float> t({ kD, n, kL });
    for (int64_t l = 0; l < kL; ++l) {
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t k = 0; k < kD; ++k) {
                t[k + kD * (j + n * l)] = (float) j + 1000.0f * (float) l + 0.1f * (float) k;
            }
        }
    }
    return t;
}

// The resampled position of audio frame a (M frames from N) in the units of
// the input frames: a linear ramp stays linear under the resampling.
double resampled(int64_t a, int64_t n, int64_t m) {
    return m == 1 ? 0.0 : (double) a * (double) (n - 1) / (double) (m - 1);
}

// Row v of layer l at component k, or NAN when the row must be zero.
void expect_row(const dv::Tensor<float> & w, int64_t f, int64_t v, int64_t frame, int64_t n, int64_t m) {
    for (int64_t l = 0; l < kL; ++l) {
        for (int64_t k = 0; k < kD; ++k) {
            const float got = w[k + kD * (v + f * l)];
            if (frame < 0) {
                EXPECT_EQ(got, 0.0f) << "v " << v << " l " << l << " k " << k;
            } else {
                EXPECT_NEAR(got, resampled(frame, n, m) + 1000.0 * l + 0.1 * k, 2e-3)
                    << "v " << v << " l " << l << " k " << k;
            }
        }
    }
}

TEST(S2VAudioWindow, TwoSecondsOfSpeechForOneClip) {
    const dv::Tensor<float> x = features(100);
    BucketPlan              plan;
    const std::vector<float> buckets =
        dv::wan_audio::build_audio_buckets(x.data(), (int) kL, 100, (int) kD, 33, &plan, 50, 30, 16);
    EXPECT_EQ(plan.num_audio_frames, 60);
    EXPECT_EQ(plan.frames_per_clip, 33);
    EXPECT_EQ(plan.audio_fps, 30);
    EXPECT_EQ(plan.video_fps, 16);
    EXPECT_EQ(plan.num_clips, 1);
    EXPECT_EQ(plan.total_video_frames, 33);
    EXPECT_EQ(plan.total_audio_frames, 62);  // ceil(33 / 16 × 30)
    EXPECT_EQ(buckets.size(), (size_t) (33 * kL * kD));

    const dv::Tensor<float> w = dv::pipeline::build_s2v_audio_window(x, 33);
    ASSERT_EQ(w.shape(), (std::vector<int64_t>{ kD, 33, kL }));
    // nearbyint(v × 1.875): 7.5 (v = 4) rounds to 8, 22.5 (v = 12) to 22
    const struct {
        int64_t v, frame;
    } rows[] = { { 0, 0 }, { 1, 2 }, { 2, 4 }, { 3, 6 }, { 4, 8 }, { 5, 9 }, { 6, 11 }, { 12, 22 }, { 31, 58 }, { 32, -1 } };
    for (const auto & r : rows) {
        expect_row(w, 33, r.v, r.frame, 100, 60);
    }
    // the window is the buckets' first clip, re-laid out
    for (int64_t v = 0; v < 33; ++v) {
        for (int64_t l = 0; l < kL; ++l) {
            for (int64_t k = 0; k < kD; ++k) {
                ASSERT_EQ(w[k + kD * (v + 33 * l)], buckets[(size_t) (k + kD * (l + kL * v))]);
            }
        }
    }
}

TEST(S2VAudioWindow, LongerSpeechFillsTheFirstClipOnly) {
    const dv::Tensor<float> x = features(200);  // 120 frames after resampling
    BucketPlan              plan;
    EXPECT_EQ(dv::wan_audio::build_audio_buckets(x.data(), (int) kL, 200, (int) kD, 33, &plan, 50, 30, 16).size(),
              (size_t) (66 * kL * kD));
    EXPECT_EQ(plan.num_clips, 2);
    EXPECT_EQ(plan.total_video_frames, 66);
    const dv::Tensor<float> w = dv::pipeline::build_s2v_audio_window(x, 33);
    ASSERT_EQ(w.shape(), (std::vector<int64_t>{ kD, 33, kL }));
    expect_row(w, 33, 32, 60, 200, 120);  // no longer past the speech
}

TEST(S2VAudioWindow, OneResampledFrameServesOnlyTheFirstVideoFrame) {
    const dv::Tensor<float> x = features(2);  // trunc(2 / 50 × 30) = 1
    BucketPlan              plan;
    dv::wan_audio::build_audio_buckets(x.data(), (int) kL, 2, (int) kD, 4, &plan, 50, 30, 16);
    EXPECT_EQ(plan.num_audio_frames, 1);
    const dv::Tensor<float> w = dv::pipeline::build_s2v_audio_window(x, 4);
    ASSERT_EQ(w.shape(), (std::vector<int64_t>{ kD, 4, kL }));
    expect_row(w, 4, 0, 0, 2, 1);
    for (int64_t v = 1; v < 4; ++v) {
        expect_row(w, 4, v, -1, 2, 1);
    }
}

TEST(S2VAudioWindow, NothingToCutIsRefused) {
    const dv::Tensor<float> x = features(100);
    BucketPlan              plan;
    plan.num_clips = 77;
    // one feature frame resamples to none; the plan is left as it was
    const dv::Tensor<float> one = features(1);
    EXPECT_TRUE(dv::wan_audio::build_audio_buckets(one.data(), (int) kL, 1, (int) kD, 33, &plan, 50, 30, 16).empty());
    EXPECT_EQ(plan.num_clips, 77);
    EXPECT_TRUE(dv::pipeline::build_s2v_audio_window(one, 33).empty());
    struct Case {
        const float * data;
        int           l, n, d, f;
    } cases[] = { { nullptr, 2, 100, 3, 33 }, { x.data(), 0, 100, 3, 33 }, { x.data(), 2, 0, 3, 33 },
                  { x.data(), 2, 100, -3, 33 }, { x.data(), 2, 100, 3, 0 } };
    for (const Case & c : cases) {
        EXPECT_TRUE(dv::wan_audio::build_audio_buckets(c.data, c.l, c.n, c.d, c.f, &plan, 50, 30, 16).empty());
    }
    EXPECT_EQ(plan.num_clips, 77);
    EXPECT_TRUE(dv::pipeline::build_s2v_audio_window(x, 0).empty());
    EXPECT_TRUE(dv::pipeline::build_s2v_audio_window(x, -5).empty());
    EXPECT_TRUE(dv::pipeline::build_s2v_audio_window(dv::Tensor<float>({ kD, 100 }), 33).empty());
    EXPECT_TRUE(dv::pipeline::build_s2v_audio_window(dv::Tensor<float>(), 33).empty());
}

} // namespace

// The host tensor fills and the audio-video latent packing against plain
// loops over the layout (value (x, y, t, c) at x + W·(y + H·(t + T·c))):
// fill_slice's runs, reshape's copy, the pack's planes and zero tail, the
// unpack of both families and its refusals, the LTXAV audio length and
// resize, the packed denoise mask and the shape invariants.
#include <gtest/gtest.h>

#include "core/tensor_fill.h"
#include "pipeline/av_latent_packing.h"

#include <vector>

namespace {

using dv::Tensor;
using namespace dv::pipeline;

// The values run from, from + 1, from + 2 and so on in storage order, so a value copied to the
// wrong place shows up as a mismatch. The numbers used here are whole and far below 2^24, which
// float holds exactly, so the tests can compare for equality.
Tensor<float> counting(std::vector<int64_t> shape, float from = 1.0f) {
    Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = from + (float) i;
    }
    return t;
}

TEST(TensorFill, FillSliceWritesOneRunPerOuterIndex) {
    struct Case {
        std::vector<int64_t> shape;
        size_t               dim;
        int64_t              start, end;
    };
    // The fourth case has start equal to end and must write nothing. The fifth counts its start
    // from the back: -1 on an extent of 4 becomes 3, so the slice is [3, 4).
    for (const Case & c : { Case{ { 4, 4, 5, 1, 1 }, 2, 4, 5 }, Case{ { 2, 2, 3, 4, 1 }, 2, 0, 1 },
                            Case{ { 3, 2, 4 }, 0, 1, 3 }, Case{ { 2, 2, 3, 4, 1 }, 3, 2, 2 },
                            Case{ { 2, 3, 4 }, 2, -1, 4 } }) {
        Tensor<float> t = dv::zeros<float>(c.shape);
        dv::ops::fill_slice(&t, c.dim, c.start, c.end, 1.0f);
        const int64_t s = c.start < 0 ? c.start + c.shape[c.dim] : c.start;
        int64_t       set = 0;
        for (int64_t i = 0; i < t.numel(); ++i) {
            // Dividing the flat index by the extents below dim and taking the remainder by the
            // extent of dim gives the position along it. With shape { 2, 3, 4 }, dim 2 and i = 18:
            // 18 / 2 = 9, 9 / 3 = 3, 3 % 4 = 3, which lies in the slice.
            int64_t rest = i;
            for (size_t d = 0; d < c.dim; ++d) {
                rest /= c.shape[d];
            }
            const int64_t k = rest % c.shape[c.dim];
            EXPECT_EQ(t[i], (k >= s && k < c.end) ? 1.0f : 0.0f) << i;
            set += t[i] == 1.0f;
        }
        int64_t expected = (c.end - s);
        for (size_t d = 0; d < c.shape.size(); ++d) {
            expected *= d == c.dim ? 1 : c.shape[d];
        }
        EXPECT_EQ(set, expected);
    }
    EXPECT_THROW(dv::ops::fill_slice<float>(nullptr, 0, 0, 1, 1.0f), std::invalid_argument);
    Tensor<float> t({ 2, 2 });
    EXPECT_THROW(dv::ops::fill_slice(&t, 1, 0, 3, 1.0f), std::invalid_argument);
}

TEST(TensorFill, ZerosFullAndReshape) {
    EXPECT_TRUE(dv::zeros<float>({ 3, 0, 2 }).empty());
    const Tensor<float> f = dv::full<float>({ 2, 3 }, 0.5f);
    for (int64_t i = 0; i < 6; ++i) {
        EXPECT_EQ(f[i], 0.5f);
    }
    const Tensor<float> image = counting({ 4, 3, 2, 1 });
    const Tensor<float> frame = dv::reshape(image, { 4, 3, 1, 2, 1 });
    EXPECT_EQ(frame.shape(), (std::vector<int64_t>{ 4, 3, 1, 2, 1 }));
    EXPECT_EQ(frame.values(), image.values());
    EXPECT_EQ(image.shape(), (std::vector<int64_t>{ 4, 3, 2, 1 }));
    EXPECT_THROW(dv::reshape(image, { 5, 5 }), std::invalid_argument);
}

TEST(AvLatentPacking, PackAndUnpackBothFamilies) {
    const Tensor<float> video = counting({ 24, 16, 4, 128 });
    // 16 · 25 · 8 = 3200 values from -5000 to -1801. None is zero or positive, so audio cannot be
    // mistaken for video values or for the zero tail.
    const Tensor<float> audio = counting({ 16, 25, 8 }, -5000.0f);
    const Tensor<float> packed = pack_ltxav_audio_and_video_latents(video, audio);
    // One channel plane holds 24 · 16 · 4 = 1536 values, so 3200 audio values need three whole
    // planes behind the 128 video channels.
    ASSERT_EQ(packed.shape(), (std::vector<int64_t>{ 24, 16, 4, 131 }));
    const int64_t S = 24 * 16 * 4;
    for (int64_t i = 0; i < packed.numel(); ++i) {
        const float want = i < video.numel() ? video[i] : i < video.numel() + 3200 ? audio[i - video.numel()] : 0.0f;
        ASSERT_EQ(packed[i], want) << i;
    }
    // the last 1,408 values of channel 130 are the zero tail
    EXPECT_EQ(3 * S - 3200, 1408);

    const Tensor<float> back = unpack_ltxav_audio_latent(packed, 25, 128);
    ASSERT_EQ(back.shape(), (std::vector<int64_t>{ 16, 25, 8, 1 }));
    EXPECT_EQ(back.values(), audio.values());
    EXPECT_TRUE(unpack_ltxav_audio_latent(packed, 40, 128).empty());  // 4,608 < 5,120
    EXPECT_TRUE(unpack_ltxav_audio_latent(packed, 0, 128).empty());
    EXPECT_TRUE(unpack_ltxav_audio_latent(video, 1, 128).empty());
    EXPECT_TRUE(unpack_minimax_h3_audio_latent(video, 1, 128).empty());

    const Tensor<float> h3 = counting({ 7, 2, 32, 1 }, 9.0f);
    const Tensor<float> h3_packed = pack_ltxav_audio_and_video_latents(counting({ 4, 4, 2, 3, 1 }), h3);
    // A plane is 4 · 4 · 2 = 32 values and the audio 7 · 2 · 32 = 448, exactly 14 planes with no
    // tail. The five-axis video keeps its trailing axis of 1. A length of 8 below would need 512
    // values and gets an empty tensor.
    ASSERT_EQ(h3_packed.shape(), (std::vector<int64_t>{ 4, 4, 2, 3 + 14, 1 }));
    const Tensor<float> h3_back = unpack_minimax_h3_audio_latent(h3_packed, 7, 3);
    ASSERT_EQ(h3_back.shape(), (std::vector<int64_t>{ 7, 2, 32, 1 }));
    EXPECT_EQ(h3_back.values(), h3.values());
    EXPECT_TRUE(unpack_minimax_h3_audio_latent(h3_packed, 8, 3).empty());
    // without audio the pack is a copy
    EXPECT_EQ(pack_ltxav_audio_and_video_latents(video, Tensor<float>()).values(), video.values());
}

TEST(AvLatentPacking, AudioLengthAndResize) {
    // All three agree with 25 latents per second of video, rounded up: 121 / 24 · 25 is about
    // 126.04 and gives 127, 97 frames at 25 fps give exactly 97, one frame at 30 fps gives 0.83
    // and so 1.
    EXPECT_EQ(get_ltxav_num_audio_latents(121, 24), 127);
    EXPECT_EQ(get_ltxav_num_audio_latents(97, 25), 97);
    EXPECT_EQ(get_ltxav_num_audio_latents(1, 30), 1);
    EXPECT_DEATH(get_ltxav_num_audio_latents(0, 24), "frames > 0");
    EXPECT_DEATH(get_ltxav_num_audio_latents(5, 0), "fps > 0");

    const Tensor<float> a = counting({ 16, 127, 8, 1 });
    for (int n : { 121, 130 }) {
        const Tensor<float> r = resize_ltxav_audio_latent(a, n);
        ASSERT_EQ(r.shape(), (std::vector<int64_t>{ 16, n, 8, 1 }));
        for (int64_t c = 0; c < 8; ++c) {
            for (int64_t j = 0; j < n; ++j) {
                for (int64_t k = 0; k < 16; ++k) {
                    // Source and result step by different lengths, 127 and n, so the 8 channels
                    // have to be moved one by one; a flat copy of the buffer would shift the later
                    // channels. n = 121 drops the last six steps, n = 130 adds three of zeros.
                    const float want = j < 127 ? a[k + 16 * (j + 127 * c)] : 0.0f;
                    ASSERT_EQ(r[k + 16 * (j + n * c)], want) << n << " " << c << " " << j;
                }
            }
        }
    }
    EXPECT_TRUE(resize_ltxav_audio_latent(a, 0).empty());
    EXPECT_EQ(resize_ltxav_audio_latent(Tensor<float>(), 3).shape(), (std::vector<int64_t>{ 16, 3, 8, 1 }));
}

TEST(AvLatentPacking, DenoiseMaskBroadcastsAndAppendsOnes) {
    const Tensor<float> video = Tensor<float>({ 24, 16, 4, 128 });
    const Tensor<float> audio = Tensor<float>({ 16, 25, 8 });
    const Tensor<float> mask  = counting({ 24, 16, 4, 1 });
    const Tensor<float> out   = pack_ltxav_audio_and_video_denoise_mask(mask, video, audio);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 24, 16, 4, 131 }));
    const int64_t S = 24 * 16 * 4;
    for (int64_t c = 0; c < 131; ++c) {
        for (int64_t i = 0; i < S; ++i) {
            ASSERT_EQ(out[i + S * c], c < 128 ? mask[i] : 1.0f) << c << " " << i;
        }
    }
    // A mask that already has all 131 channels comes back as it is, so packing twice changes
    // nothing. Without audio the one-channel mask is returned without being widened to 128.
    EXPECT_EQ(pack_ltxav_audio_and_video_denoise_mask(out, video, audio).values(), out.values());
    EXPECT_EQ(pack_ltxav_audio_and_video_denoise_mask(mask, video, Tensor<float>()).values(), mask.values());
    // Five channels are neither one to broadcast nor the 128 of the video. The expected text is a
    // regular expression, so the bars of the assertion are escaped.
    EXPECT_DEATH(pack_ltxav_audio_and_video_denoise_mask(Tensor<float>({ 24, 16, 4, 5 }), video, audio),
                 "mask_ch == 1 \\|\\| mask_ch == video_ch");
    EXPECT_DEATH(pack_ltxav_audio_and_video_latents(Tensor<float>({ 2, 2, 2 }), audio),
                 "video_latent.dim\\(\\) == 4 \\|\\| video_latent.dim\\(\\) == 5");
    EXPECT_DEATH(pack_ltxav_audio_and_video_latents(video, Tensor<float>({ 16, 2, 8, 2 })),
                 "audio_latent.shape\\(\\)\\[3\\] == 1");
}

} // namespace

// Images between byte records and float tensors. Every byte value survives
// image -> tensor -> image; the byte rounding, frame selection, resampling
// targets, the tensor-library forms and the mask blend are checked on small
// cases with known results; clip_preprocess is compared bit for bit with
// tests/reference/support_ref.py (numpy, from the resample, crop and
// normalisation formulas) on a landscape, a portrait and an upscaled image
// whose values reach outside [0, 1].
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "core/image_convert.h"
#include "core/tensor.h"
#include "core/tensor_util.h"

#include "dade.h"

#include "test_util.h"

#include <math.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace test_image_convert {

// Initialised at namespace scope, so the set-up for death tests is done before main starts any
// test.
const bool death_tests = test_util::configure_death_tests();

using test_util::assert_re;

// Takes over the pixel buffer of the image it is given and releases it with free, so the buffer
// has to come from malloc. Copying is deleted because two owners would free the same block twice.
struct OwnedImage {
    dv_image_t image{};
    explicit OwnedImage(dv_image_t i) : image(i) {}
    ~OwnedImage() { free(image.data); }
    OwnedImage(const OwnedImage &)             = delete;
    OwnedImage & operator=(const OwnedImage &) = delete;
    std::vector<uint8_t> bytes() const {
        // Widened to size_t at the first factor so that the product is not limited to 32 bits. The
        // result is a copy and may outlive the image.
        return std::vector<uint8_t>(image.data, image.data + (size_t) image.width * image.height * image.channel);
    }
};

// The record borrows the vector's storage: the vector must outlive it and must not be resized
// meanwhile. Nothing compares w * h * c with its size, so the caller has to supply enough bytes.
dv_image_t view(std::vector<uint8_t> & bytes, uint32_t w, uint32_t h, uint32_t c) {
    return { w, h, c, bytes.data() };
}

// A context of 1 << 20, that is 1048576 bytes, for the few small tensors of one test. The tests
// use the tensors only while this object lives and free none of them singly.
struct HostCtx {
    dade_context * ctx;
    HostCtx() {
        dade_init_params p = { 1 << 20, nullptr, false };
        ctx                = dade_init(p);
    }
    ~HostCtx() { dade_free(ctx); }
    // Lets the object be passed directly wherever the library expects its context pointer.
    operator dade_context *() const { return ctx; }
};

TEST(ImageConvert, EveryByteSurvivesTheRoundTrip) {
    // 256 pixels of three channels: channel k of pixel i holds (i + 85k) mod 256
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 256; ++i) {
        for (int k = 0; k < 3; ++k) {
            // Pixel 200 gets 200, 285 mod 256 = 29 and 370 mod 256 = 114. Each channel runs
            // through all 256 values once, and since the three differ within every pixel, swapped
            // channels would be noticed.
            bytes.push_back((uint8_t) ((i + 85 * k) % 256));
        }
    }
    // All three shapes hold 256 pixels, so the same bytes fit each. The single row and the single
    // column would expose width and height being exchanged.
    for (const auto & [w, h] : { std::pair<uint32_t, uint32_t>{ 16, 16 }, { 256, 1 }, { 1, 256 } }) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // The two -1 ask for no resampling, and true divides by 255. The way back multiplies
        // again, so the result is equal only if the rounding returns each byte to itself.
        const dv::Tensor<float> t = dv_image_to_tensor(view(bytes, w, h, 3), -1, -1, true);
        EXPECT_EQ(t.shape(), (std::vector<int64_t>{ w, h, 3, 1 }));
        OwnedImage back(tensor_to_dv_image(t, 0));
        EXPECT_EQ(back.image.width, w);
        EXPECT_EQ(back.image.height, h);
        EXPECT_EQ(back.image.channel, 3u);
        EXPECT_EQ(back.bytes(), bytes);
    }
}

TEST(ImageConvert, PlanarLayoutAndScaling) {
    std::vector<uint8_t> bytes = { 0, 128, 255, 255, 0, 0 };  // 2 x 1 RGB
    const dv::Tensor<float> on  = dv_image_to_tensor(view(bytes, 2, 1, 3), -1, -1, true);
    const dv::Tensor<float> off = dv_image_to_tensor(view(bytes, 2, 1, 3), -1, -1, false);
    EXPECT_EQ(on.shape(), (std::vector<int64_t>{ 2, 1, 3, 1 }));
    // The pixels are (0, 128, 255) and (255, 0, 0). The tensor holds one plane per channel: red 0,
    // 1, then green 128 / 255 = 0.50196, 0, then blue 1, 0.
    EXPECT_EQ(on.values(), (std::vector<float>{ 0.0f, 1.0f, 0.50196081f, 0.0f, 1.0f, 0.0f }));
    // The same plane order with scaling off: the bytes appear as plain floats from 0 to 255.
    EXPECT_EQ(off.values(), (std::vector<float>{ 0, 255, 128, 0, 255, 0 }));
    OwnedImage back(tensor_to_dv_image(on, 0));
    EXPECT_EQ(back.bytes(), bytes);
}

TEST(ImageConvert, ByteRounding) {
    struct Case {
        float   v;
        uint8_t byte;
    };
    const Case cases[] = {
        { -0.2f, 0 }, { 0.2f, 51 }, { 1.3f, 255 }, { 0.0f, 0 }, { 1.0f, 255 },
        { 0.5f, 128 },                   // 127.5 rounds up
        { 0.49803922f, 127 },            // 127 / 255
        { 1.0f / 510.0f, 1 },            // half a step rounds up
        { NAN, 0 }, { -INFINITY, 0 }, { INFINITY, 255 },
    };
    std::vector<float> values;
    for (const Case & c : cases) {
        values.push_back(c.v);
    }
    // All the values go in as one row of a single channel, so output byte i belongs to case i.
    const dv::Tensor<float> t({ (int64_t) values.size(), 1, 1, 1 }, values);
    std::vector<uint8_t>    out(values.size());
    // This form writes into the caller's buffer, which must already hold width x height x channels
    // bytes, here one for each case.
    preprocessing_tensor_frame_to_dv_image(t, 0, out.data());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(out[i], cases[i].byte) << cases[i].v;
    }
}

TEST(ImageConvert, FramesOfImageBatchesAndVideos) {
    // rank 5 [4, 4, 3 frames, 3 channels, 1]: value = frame * 0.25 + channel * 0.05
    dv::Tensor<float> video({ 4, 4, 3, 3, 1 });
    for (int64_t k = 0; k < 3; ++k) {
        for (int64_t t = 0; t < 3; ++t) {
            for (int64_t i = 0; i < 16; ++i) {
                // Within a plane i runs fastest, then the frame, then the channel. Frame 2 of
                // channel 1 starts at 16 * (2 + 3 * 1) = 80, so the planes of one frame are not
                // adjacent and have to be gathered.
                video[i + 16 * (t + 3 * k)] = (float) t * 0.25f + (float) k * 0.05f + (float) i * 0.001f;
            }
        }
    }
    OwnedImage frame(tensor_to_dv_image(video, 2));
    // Must hold before the loop, which reads three bytes per pixel.
    ASSERT_EQ(frame.image.channel, 3u);
    for (int64_t i = 0; i < 16; ++i) {
        for (int64_t k = 0; k < 3; ++k) {
            const float v = 0.5f + (float) k * 0.05f + (float) i * 0.001f;
            // The bytes are interleaved, three per pixel. For the last pixel and channel v is
            // 0.615, and 156.825 + 0.5 truncates to 157.
            EXPECT_EQ(frame.image.data[i * 3 + k], (uint8_t) (v * 255.0f + 0.5f)) << i << " " << k;
        }
    }
    // rank 4 batch [2, 1, 1, 3]: image n
    const dv::Tensor<float> batch({ 2, 1, 1, 3 }, { 0, 0, 0.2f, 0.2f, 1, 1 });
    // Each image of this batch has two values, so image 1 is the middle pair, and 0.2 * 255 gives
    // 51 twice.
    OwnedImage second(tensor_to_dv_image(batch, 1));
    EXPECT_EQ(second.bytes(), (std::vector<uint8_t>{ 51, 51 }));
    // an empty frame still gives a buffer the caller can free
    OwnedImage empty(tensor_to_dv_image(dv::Tensor<float>({ 0, 4, 3, 1 }), 0));
    EXPECT_NE(empty.image.data, nullptr);
    EXPECT_EQ(empty.image.width, 0u);
}

TEST(ImageConvertDeath, FrameAndRankChecks) {
    const dv::Tensor<float> video({ 4, 4, 3, 3, 1 });
    // The video has three frames, so 3 is the first index out of range. For rank 5 the limit is
    // shape[2], for rank 4 below it is shape[3]. The expected text repeats the asserted condition
    // and must change along with it.
    EXPECT_DEATH(tensor_to_dv_image(video, 3), assert_re("frame_index >= 0 && frame_index < shape[2]"));
    EXPECT_DEATH(tensor_to_dv_image(dv::Tensor<float>({ 2, 2, 3, 2 }), 2),
                 assert_re("frame_index >= 0 && frame_index < shape[3]"));
    EXPECT_DEATH(tensor_to_dv_image(dv::Tensor<float>({ 2, 2, 3 }), 0), assert_re("shape.size() == 4 || shape.size() == 5"));
    EXPECT_DEATH(preprocessing_tensor_frame_to_dv_image(video, 0, nullptr), assert_re("image_data != nullptr"));
}

TEST(ImageConvert, ResampleTargets) {
    std::vector<uint8_t> bytes(6 * 4);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The value is ten times the position, up to 230, so it fits a byte and shows which source
        // pixel was taken.
        bytes[i] = (uint8_t) (i * 10);
    }
    const dv_image_t img = view(bytes, 6, 4, 1);
    const dv::Tensor<float> same = dv_image_to_tensor(img, -1, -1, false);
    // A -1 on either side alone is enough to turn resampling off; the 512 on the other side is
    // then ignored.
    EXPECT_EQ(dv_image_to_tensor(img, -1, 512, false).shape(), same.shape());
    EXPECT_EQ(dv_image_to_tensor(img, 512, -1, false).shape(), same.shape());
    EXPECT_TRUE(dv_test::same_tensor(dv_image_to_tensor(img, 6, 4, false), same));
    // nearest neighbour to 3 x 2: source (2x, 2y)
    const dv::Tensor<float> half = dv_image_to_tensor(img, 3, 2, false);
    EXPECT_EQ(half.shape(), (std::vector<int64_t>{ 3, 2, 1, 1 }));
    // Output pixel (1, 1) comes from source (2, 2), at position 2 + 6 * 2 = 14, and so holds 140.
    EXPECT_EQ(half.values(), (std::vector<float>{ 0, 20, 40, 120, 140, 160 }));
    EXPECT_THROW(
        {
            testing::internal::CaptureStderr();
            try {
                // A width of 0 is neither -1, which means no resampling, nor a usable size, so it
                // has to throw and not yield an empty tensor.
                dv_image_to_tensor(img, 0, 4, false);
            } catch (...) {
                // The capture has to be ended on the throwing path as well, since only one may be
                // active at a time. The exception is then passed on so that EXPECT_THROW can see
                // it.
                testing::internal::GetCapturedStderr();
                throw;
            }
            testing::internal::GetCapturedStderr();
        },
        std::invalid_argument);
}

// The synthetic image of support_ref.py: ((7x + 13y + 29k) mod 300) / 255 - 0.1.
dv::Tensor<float> synthetic_image(int64_t w, int64_t h) {
    dv::Tensor<float> t({ w, h, 3, 1 });
    for (int64_t k = 0; k < 3; ++k) {
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                // Must stay the same formula, in single precision, as in the script, because the
                // outputs are compared exactly. The remainder runs from 0 to 299, so values reach
                // from -0.1 to about 1.07, past both ends of [0, 1].
                t[x + w * (y + h * k)] = (float) ((7 * x + 13 * y + 29 * k) % 300) / 255.0f - 0.1f;
            }
        }
    }
    return t;
}

TEST(ClipPreprocess, MatchesNumpyReference) {
    struct Case {
        int         w, h, tw, th;
        const char * geometry;  // resized width and height, crop offsets x and y
    };
    // The larger of the two ratios is used, so the resized image covers the target, and fractions
    // are cut off. For 640 x 480 it is 224 / 480: the width becomes 298.67, so 298, and the crop
    // starts at (298 - 224) / 2 = 37. For 50 x 40 it is 64 / 50, an enlargement to 64 x 51.
    const Case cases[] = {
        { 640, 480, 224, 224, "298 224 37 0" },
        { 300, 500, 224, 224, "224 373 0 74" },
        { 50, 40, 64, 48, "64 51 0 1" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::vector<dv_test::RefCase> ref = dv_test::reference_cases(
            "support_ref.py", "clip " + std::to_string(c.w) + " " + std::to_string(c.h) + " " + std::to_string(c.tw) +
                                  " " + std::to_string(c.th));
        // One case is asked for, and ref[0] is read right after, so a script that gave nothing
        // must stop the test here.
        ASSERT_EQ(ref.size(), 1u);
        std::string words;
        for (const std::string & w : ref[0].words) {
            words += (words.empty() ? "" : " ") + w;
        }
        // Checks the geometry the script reports, which pins the reference itself; clip_preprocess
        // is then held to the tensor made with it.
        EXPECT_EQ(words, c.geometry);
        const dv::Tensor<float> got = clip_preprocess(synthetic_image(c.w, c.h), c.tw, c.th);
        EXPECT_TRUE(dv_test::same_tensor(got, ref[0].tensor("out")));
    }
}

TEST(ClipPreprocessDeath, Preconditions) {
    EXPECT_DEATH(clip_preprocess(dv::Tensor<float>({ 8, 8, 1, 1 }), 4, 4), assert_re("image.shape()[2] == 3"));
    EXPECT_DEATH(clip_preprocess(dv::Tensor<float>({ 8, 8, 3, 2 }), 4, 4), assert_re("image.shape()[3] == 1"));
    // The shape has only three entries here, so the rank has to be checked before shape()[3] is
    // looked at.
    EXPECT_DEATH(clip_preprocess(dv::Tensor<float>({ 8, 8, 3 }), 4, 4), assert_re("image.dim() == 4"));
    EXPECT_DEATH(clip_preprocess(dv::Tensor<float>({ 8, 8, 3, 1 }), 0, 4),
                 assert_re("target_width > 0 && target_height > 0"));
}

TEST(ImageConvert, TensorLibraryForms) {
    HostCtx              ctx;
    std::vector<uint8_t> bytes = { 0, 128, 255, 255, 0, 0 };
    dade_tensor *        t     = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 1, 3, 1);
    dv_image_to_dade_tensor(view(bytes, 2, 1, 3), t, true);
    // The indices are x, y, channel and batch, so this is the green value of the first pixel.
    EXPECT_EQ(dade_ext_tensor_get_f32(t, 0, 0, 1, 0), 128.0f / 255.0f);
    EXPECT_EQ(dade_ext_tensor_get_f32(t, 1, 0, 0, 0), 1.0f);
    // truncation: 128 / 255 * 255 lands just below 128 in single precision
    // or on it; either way the byte is what truncation of the product gives
    uint8_t * out = dade_tensor_to_dv_image(t, nullptr);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Byte i belongs to pixel (i / 3) % 2 and channel i % 3: byte 4 is the green of the second
        // pixel.
        const float v = dade_ext_tensor_get_f32(t, (int64_t) (i / 3) % 2, 0, (int64_t) (i % 3), 0);
        EXPECT_EQ(out[i], (uint8_t) (v * 255.0f)) << i;
    }
    free(out);
    // values outside [0, 1] saturate
    dade_tensor * wide = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 4, 1, 1, 1);
    const float   w[4] = { -0.5f, 0.5f, 2.0f, NAN };
    memcpy(wide->data, w, sizeof(w));
    uint8_t four[4];
    // With a buffer given, that same pointer comes back and nothing is to be freed.
    EXPECT_EQ(dade_tensor_to_dv_image(wide, four), four);
    // 0.5 * 255 is 127.5 and is cut to 127, whereas tensor_to_dv_image rounds the same value up to
    // 128. The two conversions are not interchangeable. NaN gives 0 in both.
    EXPECT_EQ(std::vector<uint8_t>(four, four + 4), (std::vector<uint8_t>{ 0, 127, 255, 0 }));

    // image idx of a batch [1, 1, 3, 2] and frame idx of a video [1, 1, 2, 3]
    dade_tensor * batch = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 1, 1, 3, 2);
    const float   bv[6] = { 0.1f, 0.2f, 0.3f, 0.6f, 0.7f, 0.8f };
    memcpy(batch->data, bv, sizeof(bv));
    // Image 1 takes the second group of three values, 0.6, 0.7 and 0.8, since the batch index runs
    // slowest.
    uint8_t * img1 = dade_tensor_to_dv_image(batch, 1, false);
    EXPECT_EQ(std::vector<uint8_t>(img1, img1 + 3),
              (std::vector<uint8_t>{ (uint8_t) (0.6f * 255.0f), (uint8_t) (0.7f * 255.0f), (uint8_t) (0.8f * 255.0f) }));
    free(img1);
    dade_tensor * video = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 1, 1, 2, 3);
    memcpy(video->data, bv, sizeof(bv));  // (frame t, channel k) at t + 2k
    // With the video flag the index counts along the third dimension, so frame 1 gathers positions
    // 1, 3 and 5: 0.2, 0.6 and 0.8.
    uint8_t * frame1 = dade_tensor_to_dv_image(video, 1, true);
    EXPECT_EQ(std::vector<uint8_t>(frame1, frame1 + 3),
              (std::vector<uint8_t>{ (uint8_t) (0.2f * 255.0f), (uint8_t) (0.6f * 255.0f), (uint8_t) (0.8f * 255.0f) }));
    free(frame1);
}

TEST(ImageConvertDeath, TensorLibraryPreconditions) {
    HostCtx              ctx;
    std::vector<uint8_t> bytes(2 * 2 * 3);
    // Each of these tensors departs from a fitting 2 x 2 x 3 x 1 float tensor in one respect: the
    // width, the element type or the batch size. So each call can be tied to one condition.
    dade_tensor *        wrong_w = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 3, 2, 3, 1);
    dade_tensor *        f16     = dade_new_tensor_4d(ctx, DADE_TYPE_F16, 2, 2, 3, 1);
    dade_tensor *        batch   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 3, 2);
    EXPECT_DEATH(dv_image_to_dade_tensor(view(bytes, 2, 2, 3), wrong_w, true), assert_re("image.width == tensor->ne[0]"));
    EXPECT_DEATH(dv_image_to_dade_tensor(view(bytes, 2, 2, 3), f16, true), assert_re("tensor->type == DADE_TYPE_F32"));
    EXPECT_DEATH(dv_image_to_dade_tensor(view(bytes, 2, 2, 3), batch, true), assert_re("1 == tensor->ne[3]"));
    EXPECT_DEATH(dade_tensor_to_dv_image(f16, nullptr), assert_re("input->type == DADE_TYPE_F32"));
    EXPECT_DEATH(dade_tensor_to_dv_image(f16, 0, false), assert_re("channels == 3 && input->type == DADE_TYPE_F32"));
    // The batch holds two images, so index 2 is the first one past the end.
    EXPECT_DEATH(dade_tensor_to_dv_image(batch, 2, false),
                 assert_re("idx >= 0 && idx < (video ? input->ne[2] : input->ne[3])"));
    EXPECT_DEATH(dade_ext_tensor_apply_mask(batch, batch, f16, 0.5f), assert_re("output->type == DADE_TYPE_F32"));
}

TEST(ImageConvert, MaskAtHalfResolution) {
    HostCtx       ctx;
    const int64_t W = 4, H = 4, C = 2;
    dade_tensor * image  = dade_new_tensor_4d(ctx, DADE_TYPE_F32, W, H, C, 1);
    dade_tensor * output = dade_new_tensor_4d(ctx, DADE_TYPE_F32, W, H, C, 1);
    // The mask has half the image's width and height, so each of its cells decides a block of 2 x
    // 2 pixels in both channels.
    dade_tensor * mask   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 2, 2, 1, 1);
    float *       iv     = (float *) image->data;
    for (int64_t i = 0; i < W * H * C; ++i) {
        iv[i] = (float) i / 100.0f;
    }
    // (0,0) 0.5 rounds to 1, (1,0) 0.49 to 0, (0,1) 1 stays, (1,1) 0.2 to 0
    const float mv[4] = { 0.5f, 0.49f, 1.0f, 0.2f };
    memcpy(mask->data, mv, sizeof(mv));
    const float masked = 0.25f;
    // A cell that rounds to 1 puts the constant 0.25 into the output; a cell that rounds to 0 lets
    // the image through.
    dade_ext_tensor_apply_mask(image, mask, output, masked);
    const float * ov = (const float *) output->data;
    for (int64_t k = 0; k < C; ++k) {
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) {
                const int64_t i = x + W * (y + H * k);
                // Integer division maps a pixel to its mask cell: (3, 1) falls in cell (1, 0),
                // which rounds to 0 and keeps the image. Both cells that are 1 lie in the left
                // column, so columns 0 and 1 are replaced in every row.
                const bool    m = (x / 2 == 0 && y / 2 == 0) || (x / 2 == 0 && y / 2 == 1);
                EXPECT_FLOAT_EQ(ov[i], m ? masked : iv[i]) << x << " " << y << " " << k;
            }
        }
    }
    // The rounding is written back into the mask itself, so a caller who needs the soft values
    // afterwards has to keep a copy.
    EXPECT_EQ(std::vector<float>((float *) mask->data, (float *) mask->data + 4),
              (std::vector<float>{ 1.0f, 0.0f, 1.0f, 0.0f }));
}

} // namespace test_image_convert

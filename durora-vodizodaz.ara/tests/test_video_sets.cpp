// The video road over fixture writer sets loaded as a caller loads them:
// the "sd1-animatediff" set (the SD 1.x checkpoint and miniature motion
// modules built at their sizes through support/fixture_size_factories.h)
// through new_dv_ctx_with_factories and the library's generate_video. The
// AnimateDiff dispatch: 8 frames come back as 8 pictures, frame 0 of them
// seeing the other frames through the motion modules; 40 are capped to 32
// with the warning; 0 fails with the error after the frame rate was
// written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "pipeline/image_api.h"
#include "pipeline/image_api_context.h"
#include "support/fixture_size_factories.h"
#include "support/set_picture.h"

namespace test_video_sets {

using dv_test::LogCapture;

// One generate_video call on a context: the outputs, freed with the
// library's functions.
struct Clip {
    bool                              ok    = false;
    int32_t                           count = -1, fps = -1;
    dv_audio_t *                      audio = nullptr;
    std::vector<std::vector<uint8_t>> frames;  // each frame's bytes
    std::vector<uint32_t>             sizes;   // width, height, channels of frame 0

    Clip(dv_ctx_t * ctx, int video_frames, int fps_in) {
        dv_vid_gen_params_t p;
        dv_vid_gen_params_init(&p);
        p.prompt                     = "a red ball rolls";
        p.width                      = 64;
        p.height                     = 64;
        p.video_frames               = video_frames;
        p.fps                        = fps_in;
        p.seed                       = 42;
        p.sample_params.sample_steps = 2;
        dv_image_t * images          = nullptr;
        ok                           = generate_video(ctx, &p, &images, &count, &audio, &fps);
        for (int32_t i = 0; images != nullptr && i < count; ++i) {
            const dv_image_t & im = images[i];
            frames.emplace_back(im.data, im.data + size_t(im.width) * im.height * im.channel);
            if (i == 0) {
                sizes = {im.width, im.height, im.channel};
            }
        }
        free_dv_images(images, count);
        free_dv_audio(audio);
    }
};

// The "sd1-animatediff" set written into a folder of its own and the
// context parameters that name its checkpoint and its motion modules.
struct AnimateDiffSet {
    block_test::TempDir dir;
    std::string         checkpoint = dir.path + "/sd1.safetensors";
    std::string         motion     = dir.path + "/sd1-motion-module.safetensors";
    dv_ctx_params_t     cp;

    AnimateDiffSet() {
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_set("sd1-animatediff", dir.path, &error)) << error;
        dv_ctx_params_init(&cp);
        cp.model_path         = checkpoint.c_str();
        cp.motion_module_path = motion.c_str();
        cp.n_threads          = 3;
    }
};

TEST(VideoSets, AnimateDiffOnTheSd1SetWithMiniatureMotionModules) {
    const AnimateDiffSet set;
    dv_ctx_t *           ctx = nullptr;
    {
        LogCapture log;
        ctx = new_dv_ctx_with_factories(&set.cp, &dv_test::fixture_size_factories());
        ASSERT_NE(ctx, nullptr) << (log.at(DV_LOG_ERROR).empty() ? std::string() : log.at(DV_LOG_ERROR).back());
    }
    EXPECT_STREQ(dv_get_model_version_name(ctx), "SD 1.x");
    EXPECT_TRUE(dv_ctx_supports_video_generation(ctx));

    {
        LogCapture log;
        const Clip eight(ctx, 8, 16);
        ASSERT_TRUE(eight.ok);
        EXPECT_EQ(log.count(DV_LOG_INFO, "AnimateDiff dispatch: 8 frames, 64x64"), 1u);
        EXPECT_EQ(eight.count, 8);
        EXPECT_EQ(eight.fps, 16);
        EXPECT_EQ(eight.audio, nullptr);
        ASSERT_EQ(eight.frames.size(), 8u);
        EXPECT_EQ(eight.sizes, (std::vector<uint32_t>{64, 64, 3}));
        for (size_t i = 1; i < eight.frames.size(); ++i) {
            EXPECT_GT(dv_test::mean_change(eight.frames[i], eight.frames[0]), 0.5)
                << "frame " << i << " repeats frame 0";
        }
        // frame 0's noise is the first of the clip's, as a single frame's
        // is; the UNet takes the frames of the batch apart, so only the
        // motion modules (which a one-frame call skips) make it differ
        const Clip one(ctx, 1, 16);
        ASSERT_TRUE(one.ok);
        ASSERT_EQ(one.frames.size(), 1u);
        EXPECT_GT(dv_test::mean_change(eight.frames[0], one.frames[0]), 0.5);
    }
    {
        LogCapture log;
        const Clip capped(ctx, 40, 8);
        ASSERT_TRUE(capped.ok);
        EXPECT_EQ(log.count(DV_LOG_WARN,
                            "AnimateDiff motion modules have a 32-frame positional-encoding context; capping to 32"),
                  1u);
        EXPECT_EQ(log.count(DV_LOG_INFO, "AnimateDiff dispatch: 40 frames, 64x64"), 1u);
        EXPECT_EQ(capped.count, 32);
        EXPECT_EQ(capped.frames.size(), 32u);
        EXPECT_EQ(capped.fps, 8);
    }
    {
        LogCapture log;
        const Clip none(ctx, 0, 12);
        EXPECT_FALSE(none.ok);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "AnimateDiff: video_frames must be >= 1"), 1u);
        EXPECT_EQ(none.fps, 12);  // written before the refusal
        EXPECT_EQ(none.count, 0);
        EXPECT_TRUE(none.frames.empty());
    }
    free_dv_ctx(ctx);
}

// The published sizes stay the default: the same set through new_dv_ctx
// is refused by the UNet with the motion modules' level widths named.
TEST(VideoSets, PublishedMotionModuleWidthsRefuseTheMiniature) {
    const AnimateDiffSet set;
    LogCapture           log;
    EXPECT_EQ(new_dv_ctx(&set.cp), nullptr);
    EXPECT_EQ(log.count(DV_LOG_ERROR,
                        "failed to build model runners: unet: motion modules need level widths 320, 640, 1280, 1280; "
                        "the UNet has model_channels = 32 over 4 levels"),
              1u);
}

}  // namespace test_video_sets

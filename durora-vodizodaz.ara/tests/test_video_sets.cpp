// The video road over fixture writer sets loaded as a caller loads them:
// the "sd1-animatediff" set (the SD 1.x checkpoint and miniature motion
// modules built at their sizes through support/fixture_size_factories.h)
// through new_dv_ctx_with_factories and the library's generate_video. The
// AnimateDiff dispatch: 8 frames come back as 8 pictures, frame 0 of them
// seeing the other frames through the motion modules; 40 are capped to 32
// with the warning; 0 fails with the error after the frame rate was
// written. On the "wan-t2v" set: requests past what the road holds (4096
// frames, 16384 x 16384, no step) refused before any work, hostile fields
// answered without stopping the process, the context serving on.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "proc_status.h"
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

    Clip(dv_ctx_t * ctx, int video_frames, int fps_in, int width = 64, int height = 64, int steps = 2) {
        dv_vid_gen_params_t p;
        dv_vid_gen_params_init(&p);
        p.prompt                     = "a red ball rolls";
        p.width                      = width;
        p.height                     = height;
        p.video_frames               = video_frames;
        p.fps                        = fps_in;
        p.seed                       = 42;
        p.sample_params.sample_steps = steps;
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

// The "wan-t2v" set (the miniature WAN transformer at its own sizes, a
// tiny UMT5, the WAN autoencoder) loaded as a caller loads it.
struct WanSet {
    block_test::TempDir dir;
    std::string         dit  = dir.path + "/wan-t2v-diffusion-model.safetensors";
    std::string         te   = dir.path + "/wan-t2v-umt5.safetensors";
    std::string         vae  = dir.path + "/wan-t2v-vae.safetensors";
    dv_ctx_params_t     cp;

    WanSet() {
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_set("wan-t2v", dir.path, &error)) << error;
        dv_ctx_params_init(&cp);
        cp.diffusion_model_path = dit.c_str();
        cp.t5xxl_path           = te.c_str();
        cp.vae_path             = vae.c_str();
        cp.n_threads            = 2;
    }
};

// The process's mapped address space (its VmSize).
uint64_t mapped_bytes() {
    const long long bytes = proc_status_bytes("VmSize");
    EXPECT_GE(bytes, 0) << "/proc/self/status gives no VmSize";
    return bytes < 0 ? 0 : (uint64_t) bytes;
}

// Whether the log holds a line beginning with prefix.
bool logged(const LogCapture & log, const std::string & prefix) {
    for (const auto & l : log.lines) {
        if (l.text.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Requests past what the road holds, on the real engine: 4096 frames at
// 32 x 32 (1024 latent frames, which stopped the process in the
// autoencoder's graph context after sampling), 16384 x 16384 x 5 frames
// under an address space 4 GiB above what the process maps (which ended in
// an uncaught std::bad_alloc from the rotary table), and no step at all:
// each refused with one error before the prompt is encoded. The same
// context then makes its clip.
TEST(VideoSets, WanRequestsPastWhatTheRoadHoldsAreRefusedBeforeWork) {
    const WanSet set;
    dv_ctx_t *   ctx = new_dv_ctx_with_factories(&set.cp, &dv_test::fixture_size_factories());
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(dv_get_model_version_name(ctx), "Wan 2.x");
    {
        LogCapture log;
        const Clip c(ctx, 4096, 16, 32, 32, 1);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  std::vector<std::string>{ "generate_video: 4093 frames make 1024 latent frames: wan_vae decodes at "
                                            "most 128 latent frames in one graph, and the clip has 1024; decode it in "
                                            "temporal tiles (vae_tiling_params.temporal) or ask for fewer frames" });
        EXPECT_FALSE(logged(log, "get_learned_condition completed"));
    }
    {
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
        struct rlimit capped = saved;
        capped.rlim_cur      = mapped_bytes() + (uint64_t(4) << 30);
        LogCapture log;
        ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
        const Clip c(ctx, 5, 16, 16384, 16384, 1);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
        EXPECT_FALSE(c.ok);
        const std::vector<std::string> errors = log.at(DV_LOG_ERROR);
        ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
        EXPECT_EQ(errors[0].rfind("generate_video: a 16384x16384 clip of 5 frames needs at least 86272.00 MB of host "
                                  "memory (frames 19200.00 MB, latents 1536.00 MB, autoencoder activations 65536.00 MB) "
                                  "and the machine can give at most 40",
                                  0),
                  0u)
            << errors[0];
        EXPECT_FALSE(logged(log, "get_learned_condition completed"));
    }
    for (int steps : { 0, -1 }) {
        LogCapture log;
        const Clip c(ctx, 5, 16, 64, 64, steps);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "generation request: sample_steps must be between 1 "
                                                                  "and 10000, got " + std::to_string(steps) });
    }
    const Clip five(ctx, 5, 16, 64, 64, 2);
    EXPECT_TRUE(five.ok);
    EXPECT_EQ(five.count, 5);
    EXPECT_EQ(five.sizes, (std::vector<uint32_t>{ 64, 64, 3 }));
    free_dv_ctx(ctx);
}

// One field of a video request at a hostile value at a time on the Wan
// set: every call comes back (true, or false with an error line), none
// stops the process, and the context then makes its clip.
TEST(VideoSets, WanHostileFieldsAreAnswered) {
    const WanSet set;
    dv_ctx_t *   ctx = new_dv_ctx_with_factories(&set.cp, &dv_test::fixture_size_factories());
    ASSERT_NE(ctx, nullptr);
    const float nan = NAN;
    using Set       = std::function<void(dv_vid_gen_params_t &)>;
    const std::vector<std::pair<const char *, Set>> cases = {
        { "fps 2^31 - 1", [](dv_vid_gen_params_t & p) { p.fps = 2147483647; } },
        { "fps -5", [](dv_vid_gen_params_t & p) { p.fps = -5; } },
        { "video_frames -100", [](dv_vid_gen_params_t & p) { p.video_frames = -100; } },
        { "an unaligned size", [](dv_vid_gen_params_t & p) { p.width = 17, p.height = 3; } },
        { "high-noise boundary NaN", [&](dv_vid_gen_params_t & p) { p.high_noise_boundary = nan; } },
        { "high-noise steps 2^31 - 1", [](dv_vid_gen_params_t & p) { p.high_noise_sample_params.sample_steps = 2147483647; } },
        { "strength NaN", [&](dv_vid_gen_params_t & p) { p.strength = nan; } },
        { "txt_cfg NaN", [&](dv_vid_gen_params_t & p) { p.sample_params.guidance.txt_cfg = nan; } },
        { "clip_skip 2^31 - 1", [](dv_vid_gen_params_t & p) { p.clip_skip = 2147483647; } },
        { "temporal tiles of 0 frames", [](dv_vid_gen_params_t & p) {
              p.vae_tiling_params.temporal          = true;
              p.vae_tiling_params.extra_tiling_args = "temporal_tile_frames=0;temporal_tile_overlap=-3";
          } },
        { "hires on a Wan model", [](dv_vid_gen_params_t & p) {
              p.hires.enabled  = true;
              p.hires.upscaler = DV_HIRES_UPSCALER_MODEL;
          } },
    };
    for (const auto & [name, set_field] : cases) {
        SCOPED_TRACE(name);
        dv_vid_gen_params_t p;
        dv_vid_gen_params_init(&p);
        p.prompt                     = "a red ball rolls";
        p.width                      = 32;
        p.height                     = 32;
        p.video_frames               = 5;
        p.seed                       = 42;
        p.sample_params.sample_steps = 1;
        set_field(p);
        LogCapture   log;
        dv_image_t * images = nullptr;
        int32_t      count = 0, fps = 0;
        dv_audio_t * audio = nullptr;
        const bool   ok    = generate_video(ctx, &p, &images, &count, &audio, &fps);
        if (!ok) {
            EXPECT_FALSE(log.at(DV_LOG_ERROR).empty());
            EXPECT_EQ(images, nullptr);
        }
        free_dv_images(images, count);
        free_dv_audio(audio);
    }
    const Clip five(ctx, 5, 16, 64, 64, 2);
    EXPECT_TRUE(five.ok);
    EXPECT_EQ(five.count, 5);
    free_dv_ctx(ctx);
}

}  // namespace test_video_sets

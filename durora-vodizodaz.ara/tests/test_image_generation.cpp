// The image road against the recording fake engine (decode = each latent
// cell repeated over 8 x 8 pixels, sampling returns its starting latent):
// the seeds of a batch and of the hires pass, cancel modes 1 and 0 while
// sampling and while decoding, the latent and pixel upscalers, layered and
// AnimateDiff outputs, the phase lines, the conditioning requests, and the
// axis guard's flags as the decoder sees them.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "support/fake_generation_engine.h"

#include "pipeline/image_generation.h"

#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace test_image_generation {

using dv::Tensor;
using dv::pipeline::GenerationRequest;
using dv_test::FakeGenerationEngine;
using dv_test::LogCapture;

// One image request together with the engine it runs on and the pictures it gets back. The struct
// owns images: run() and the destructor free it, so a Road is handed around by reference, as the
// setups in Failures do, since a copy would hold the same pointer and free it twice.
struct Road {
    FakeGenerationEngine engine;
    dv_img_gen_params_t  params;
    dv_image_t *         images = nullptr;
    int32_t              count  = 0;

    // At the engine's 8 pixels per latent cell, the default 32 x 16 picture makes a latent of 4 x
    // 2 cells; the unequal sides let a swapped axis show. Seed 100 gives image i of a batch the
    // seed 100 + i. Two steps keep sampling short, and tiling is off so that the axis guard acts
    // only where a test turns it on.
    explicit Road(ModelVersion v, int width = 32, int height = 16) : engine(v) {
        dv_img_gen_params_init(&params);
        params.width                   = width;
        params.height                  = height;
        params.prompt                  = "a red fox";
        params.negative_prompt         = "blur";
        params.seed                    = 100;
        params.sample_params.sample_steps = 2;
        params.vae_tiling_params.enabled  = false;
    }
    ~Road() { free_dv_images(images, count); }

    // Can be called again on the same Road: the earlier result is freed first, and on the first
    // call that is null with a count of 0. Clearing both before the call means a failed run cannot
    // leave freed pictures behind, and lets the failure tests check for null and 0.
    bool run() {
        free_dv_images(images, count);
        images = nullptr;
        count  = 0;
        return dv::pipeline::generate_image(&engine, &params, &images, &count);
    }
};

// Counts lines by how they start, for messages that end in an elapsed time and so cannot be
// compared whole. Messages with a fixed text use log.count instead.
size_t count_prefix(const LogCapture & log, dv_log_level_t level, const std::string & prefix) {
    size_t n = 0;
    for (const auto & l : log.lines) {
        // rfind with position 0 can match only at the start of the text, which makes this a
        // starts-with test. The comparison's bool adds 0 or 1 to n.
        n += l.level == (int) level && l.text.rfind(prefix, 0) == 0;
    }
    return n;
}

// The refusal has to come before any sampling and leave the outputs untouched, and the error must
// carry the version's own display name so the user sees which model was meant.
TEST(ImageRoad, VideoOnlyVersionIsRefusedByName) {
    LogCapture log;
    Road       r(VERSION_WAN2_2_TI2V);
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.images, nullptr);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, std::string(model_version_to_str[VERSION_WAN2_2_TI2V]) +
                                          " cannot be run with generate_image(); use generate_video() or --mode "
                                          "vid_gen in the CLI"),
              1u);
    EXPECT_TRUE(r.engine.sample_calls.empty());
}

// Follows three images through a first pass and a hires pass. The road finishes every first pass
// before it starts the hires ones, so calls 0 to 2 are the small latents and calls 3 to 5 are the
// enlarged ones, in the same image order.
TEST(ImageRoad, BatchSeedsAndHiresReseeding) {
    LogCapture log;
    Road       r(VERSION_SD1);
    r.params.batch_count          = 3;
    r.params.hires.enabled        = true;
    // A latent upscaler enlarges the sampled latent directly, without a trip through pixels, so
    // the hires log lines give sizes in cells: 32 x 16 pixels are 4 x 2 cells and 64 x 32 are 8 x
    // 4.
    r.params.hires.upscaler       = DV_HIRES_UPSCALER_LATENT_NEAREST;
    r.params.hires.target_width   = 64;
    r.params.hires.target_height  = 32;
    r.params.hires.denoising_strength = 0.5f;
    ASSERT_TRUE(r.run());
    ASSERT_EQ(r.count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log.count(DV_LOG_INFO, "generating image: " + std::to_string(i + 1) + "/3 - seed " +
                                             std::to_string(100 + i)),
                  1u);
        EXPECT_EQ(r.images[i].width, 64u);
        EXPECT_EQ(r.images[i].height, 32u);
    }
    // the request seed, three batch seeds, then the hires pass reseeds per image
    EXPECT_EQ(r.engine.seeds, (std::vector<int64_t>{ 100, 100, 101, 102, 100, 101, 102 }));
    // Three images times two passes.
    ASSERT_EQ(r.engine.sample_calls.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto & c = r.engine.sample_calls[i];
        // The fake's noise carries the seed in force when it was drawn. Call 4 is the hires pass
        // of the second image, so it must show 100 + 4 % 3 = 101; drawing the noise for the whole
        // batch in advance would break this.
        EXPECT_EQ(c.noise[0], (float) (100 + i % 3));  // noise drawn after its own reseed
        EXPECT_TRUE(c.inverse_noise_scaling);
        // Asked for in the first pass only; the hires calls go without it.
        EXPECT_EQ(c.final_step_preview, i < 3);
        // Latent width in cells: 32 / 8 = 4 in the first pass and 64 / 8 = 8 after the upscale.
        EXPECT_EQ(c.init_latent.shape(0), i < 3 ? 4 : 8);
        EXPECT_EQ(c.vace_strength, 1.0f);
    }
    EXPECT_EQ(log.count(DV_LOG_INFO, "hires fix: upscaling to 64x32"), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "hires Latent (nearest) upscale 4x2 -> 8x4"), 3u);
    // Images are numbered from 1 in the log, so this is the line of the middle one.
    EXPECT_EQ(count_prefix(log, DV_LOG_INFO, "hires sampling 2/3 completed, taking "), 1u);
}

// A plain text-to-image run with guidance, checking that each phase reports its end once and that
// the request's values reach the conditioner and the sampler unchanged.
TEST(ImageRoad, PhaseLinesAndConditioning) {
    LogCapture log;
    Road       r(VERSION_SD1);
    // Guidance is set here rather than left to the default because the test needs the negative
    // prompt conditioned too, which makes the second conditioning call.
    r.params.sample_params.guidance.txt_cfg = 5.0f;
    r.params.clip_skip                      = 2;
    ASSERT_TRUE(r.run());
    EXPECT_EQ(count_prefix(log, DV_LOG_INFO, "get_learned_condition completed, taking "), 1u);
    EXPECT_EQ(count_prefix(log, DV_LOG_INFO, "sampling completed, taking "), 1u);
    EXPECT_EQ(count_prefix(log, DV_LOG_INFO, "decode_first_stage completed, taking "), 1u);
    EXPECT_EQ(count_prefix(log, DV_LOG_INFO, "generate_image completed in "), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "generate_image 32x16"), 1u);
    EXPECT_EQ(r.engine.lora_stats, 1);  // the run-time LoRAs report once, after the picture
    // The prompt comes first and the negative prompt second; other tests rely on this order when
    // they index condition_calls or pick the call that should fail.
    ASSERT_EQ(r.engine.condition_calls.size(), 2u);
    EXPECT_EQ(r.engine.condition_calls[0].text, "a red fox");
    EXPECT_EQ(r.engine.condition_calls[0].clip_skip, 2);
    EXPECT_EQ(r.engine.condition_calls[0].width, 32);
    EXPECT_EQ(r.engine.condition_calls[1].text, "blur");
    EXPECT_FALSE(r.engine.condition_calls[1].zero_masked);
    const auto & c = r.engine.sample_calls.at(0);
    // The fake marks its results by call, 1 for the prompt and 2 for the negative prompt, so a
    // swap of cond and uncond on the way to the sampler would show here.
    EXPECT_EQ(c.cond.c_crossattn[0], 1.0f);
    EXPECT_EQ(c.uncond.c_crossattn[0], 2.0f);
    EXPECT_EQ(c.guidance.txt_cfg, 5.0f);
    // A schedule holds one sigma more than it has steps, since each step goes from one value to
    // the next: 2 steps need 3 sigmas.
    EXPECT_EQ(c.sigmas.size(), 3u);
}

// The image-prompt tokens are asked for once per request, before its
// conditioning, with the request's image and strength.
TEST(ImageRoad, ImagePromptTokensBeforeConditioning) {
    Road                 r(VERSION_SD1);
    std::vector<uint8_t> pixels(8 * 8 * 3, 128);
    // The request borrows the pixel buffer, so the vector must live until run() returns. The
    // destructor of r frees the output images and leaves this buffer to the vector.
    r.params.ip_adapter_image    = { 8, 8, 3, pixels.data() };
    r.params.ip_adapter_strength = 0.7f;
    ASSERT_TRUE(r.run());
    ASSERT_EQ(r.engine.ip_adapter_calls.size(), 1u);
    EXPECT_TRUE(r.engine.ip_adapter_calls[0].first);
    EXPECT_EQ(r.engine.ip_adapter_calls[0].second, 0.7f);
}

// An init image adds the encoding phase to the three that a text-only run reports. The picture has
// the request's own 32 x 16 size and must be encoded exactly once.
TEST(ImageRoad, ImageToImageLogsAllFourPhaseEnds) {
    LogCapture           log;
    Road                 r(VERSION_SD1);
    std::vector<uint8_t> pixels(32 * 16 * 3, 128);
    r.params.init_image = { 32, 16, 3, pixels.data() };
    r.params.strength   = 0.5f;
    ASSERT_TRUE(r.run());
    for (const char * phase : { "encode_first_stage completed, taking ", "get_learned_condition completed, taking ",
                                "sampling completed, taking ", "decode_first_stage completed, taking " }) {
        EXPECT_EQ(count_prefix(log, DV_LOG_INFO, phase), 1u) << phase;
    }
    EXPECT_EQ(r.engine.encode_inputs.size(), 1u);
}

TEST(ImageRoad, SdxlEmptyNegativeAsksForZeroedUncond) {
    Road r(VERSION_SDXL);
    r.params.negative_prompt                = "";
    r.params.sample_params.guidance.txt_cfg = 5.0f;
    ASSERT_TRUE(r.run());
    // Call 0 is the prompt and call 1 the negative prompt. Only the second may be zeroed; zeroing
    // the first would throw away what the user asked for.
    ASSERT_EQ(r.engine.condition_calls.size(), 2u);
    EXPECT_FALSE(r.engine.condition_calls[0].zero_masked);
    EXPECT_TRUE(r.engine.condition_calls[1].zero_masked);
}

// A LLaDA-Image edit conditions its negative prompt on the text alone: the
// reference images (from which its conditioner makes the SigVQ tokens) go
// to the positive prompt only. Another editing family shown its references
// keeps them for both prompts.
TEST(ImageRoad, LladaImageNegativePromptWithoutReferences) {
    // The two versions get the same request and differ only in whether the second conditioning
    // call still sees the reference image.
    struct Case {
        ModelVersion version;
        bool         negative_refs;
    };
    for (const Case & c : { Case{ VERSION_LLADA_IMAGE, false }, Case{ VERSION_QWEN_IMAGE, true } }) {
        SCOPED_TRACE((int) c.version);
        Road                 r(c.version);
        std::vector<uint8_t> pixels(32 * 16 * 3, 128);
        dv_image_t           ref{ 32, 16, 3, pixels.data() };
        // ref_images points at a local and ref at the pixel vector, so both have to outlive run().
        // The count must match, because the pointer alone does not tell how many images there are.
        r.params.ref_images                     = &ref;
        r.params.ref_images_count               = 1;
        r.params.sample_params.guidance.txt_cfg = 4.0f;
        ASSERT_TRUE(r.run());
        ASSERT_EQ(r.engine.condition_calls.size(), 2u);
        EXPECT_EQ(r.engine.condition_calls[0].text, "a red fox");
        EXPECT_TRUE(r.engine.condition_calls[0].has_ref_images);
        EXPECT_EQ(r.engine.condition_calls[1].text, "blur");
        EXPECT_EQ(r.engine.condition_calls[1].has_ref_images, c.negative_refs);
    }
}

// Whatever step fails, the caller must get false, a null image pointer and a count of 0. Each case
// breaks one step of an otherwise valid request.
TEST(ImageRoad, Failures) {
    struct Case {
        const char *                          name;
        // Runs after the Road is built and before run(), so it can change both the request and the
        // engine's behaviour.
        std::function<void(Road &)>           setup;
        dv_log_level_t                        level;
        std::string                           message;
    };
    // The fail_..._at values count calls from 0 while the messages count from 1, so fail_decode_at
    // = 0 is reported as latent 1. To fail the negative prompt, guidance has to be on; without a
    // second conditioning call, index 1 would not be reached.
    const std::vector<Case> cases = {
        { "prompt", [](Road & r) { r.engine.fail_condition_at = 0; }, DV_LOG_ERROR, "failed to encode prompt" },
        { "negative", [](Road & r) { r.params.sample_params.guidance.txt_cfg = 5.0f; r.engine.fail_condition_at = 1; },
          DV_LOG_ERROR, "failed to encode negative prompt" },
        { "cancel 0 before the batch", [](Road & r) { r.engine.cancel_during_sample = true; r.params.batch_count = 2; },
          DV_LOG_ERROR, "cancelling generation" },
        { "decode", [](Road & r) { r.engine.fail_decode_at = 0; }, DV_LOG_ERROR, "decode_first_stage failed for latent 1" },
        { "loras", [](Road & r) { r.engine.fail_loras = true; }, DV_LOG_ERROR, "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Road       r(VERSION_SD1);
        c.setup(r);
        EXPECT_FALSE(r.run());
        EXPECT_EQ(r.images, nullptr);
        EXPECT_EQ(r.count, 0);
        // The LoRA report belongs after a finished picture, as PhaseLinesAndConditioning checks,
        // so a failed request must not produce it.
        EXPECT_EQ(r.engine.lora_stats, 0);
        if (!c.message.empty()) {
            EXPECT_EQ(log.count(c.level, c.message), 1u);
        }
    }
    {
        // Kept apart from the table because this message ends in an elapsed time and can be
        // matched only by its start.
        LogCapture log;
        Road       r(VERSION_SD1);
        r.engine.fail_sample = true;
        EXPECT_FALSE(r.run());
        EXPECT_EQ(count_prefix(log, DV_LOG_ERROR, "sampling for image 1/1 failed after "), 1u);
    }
    {
        // batch 0 is refused by resolution before anything samples
        Road r(VERSION_SD1);
        r.params.batch_count = 0;
        EXPECT_FALSE(r.run());
        EXPECT_TRUE(r.engine.sample_calls.empty());
    }
    // no step, or a negative count, once went on to a one-sigma schedule
    // and stopped the process in the sampler; refused before any work
    for (int steps : { 0, -1, -2147483647 - 1 }) {
        SCOPED_TRACE(steps);
        LogCapture log;
        Road       r(VERSION_SD1);
        // The last value is the smallest 32-bit int. It has no positive counterpart, so the range
        // check must compare it as it is and not negate it first.
        r.params.sample_params.sample_steps = steps;
        EXPECT_FALSE(r.run());
        // Compares the whole list of error lines, so a second error after the refusal would fail
        // the test as well.
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "generation request: sample_steps must be between 1 "
                                                                  "and 10000, got " + std::to_string(steps) });
        EXPECT_TRUE(r.engine.sample_calls.empty());
        EXPECT_TRUE(r.engine.condition_calls.empty());
        // An accepted request seeds the engine before its first image, so an empty list shows that
        // the refusal came even before that.
        EXPECT_TRUE(r.engine.seeds.empty());
    }
}

// The same batch of four is cancelled during its second sampling call, once in each mode. The mode
// decides whether finished latents are still decoded or the whole request fails.
TEST(ImageRoad, CancelWhileSampling) {
    {
        LogCapture log;
        Road       r(VERSION_SD1);
        r.params.batch_count          = 4;
        r.engine.cancel_during_sample = true;
        // Counted from 0, so this is the second image. In this mode the latent being sampled is
        // completed and kept: 2 of 4 latents go on to decoding and images 3 and 4 are not started.
        r.engine.cancel_at_sample     = 1;
        r.engine.cancel_to            = DV_CANCEL_NEW_LATENTS;
        ASSERT_TRUE(r.run());
        EXPECT_EQ(r.count, 2);
        EXPECT_EQ(r.engine.sample_calls.size(), 2u);
        EXPECT_EQ(log.count(DV_LOG_INFO, "cancelling new latent generation, returning 2/4 completed latents"), 1u);
        EXPECT_EQ(log.count(DV_LOG_INFO, "decoding 2/4 latents"), 1u);
    }
    {
        LogCapture log;
        Road       r(VERSION_SD1);
        r.params.batch_count          = 4;
        r.engine.cancel_during_sample = true;
        r.engine.cancel_at_sample     = 1;
        r.engine.cancel_to            = DV_CANCEL_ALL;
        EXPECT_FALSE(r.run());
        EXPECT_EQ(r.images, nullptr);
        // The second call had already been recorded when the cancellation arrived; what matters is
        // that no third one follows.
        EXPECT_EQ(r.engine.sample_calls.size(), 2u);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "cancelling generation"), 1u);
    }
}

TEST(ImageRoad, CancelWhileDecodingReturnsWhatIsDecoded) {
    LogCapture log;
    Road       r(VERSION_SD1);
    r.params.batch_count      = 4;
    // Counted from 0, so the cancellation arrives during the third decode. That image is kept and
    // the fourth is skipped, which gives 3 images and a successful result, although the log line
    // is at error level.
    r.engine.cancel_at_decode = 2;
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.engine.decode_flags.size(), 3u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "cancelling latent decodings"), 1u);
    // a cancellation before the first decode leaves nothing
    LogCapture log2;
    Road       r2(VERSION_SD1);
    r2.engine.cancel_during_sample = true;
    r2.engine.cancel_to            = DV_CANCEL_ALL;
    // With a single image there is no later turn of the batch at which to notice the cancellation,
    // so it has to be noticed between the end of sampling and the result.
    r2.params.batch_count          = 1;
    EXPECT_FALSE(r2.run());
}

TEST(ImageRoad, WithoutAPlaceTheImagesAreFreed) {
    Road r(VERSION_SD1);
    // Null output pointers are accepted: the picture is still sampled and decoded, and the call
    // succeeds. The caller never gets a pointer to free, so the road must release the images
    // itself.
    EXPECT_TRUE(dv::pipeline::generate_image(&r.engine, &r.params, nullptr, nullptr));
    EXPECT_EQ(r.engine.decode_flags.size(), 1u);
}

TEST(ImageRoad, AxisGuardClearsAWholeTileAxisAndRestores) {
    // Wrap-around is wanted on both axes here. With tiling on, a tile that spans a whole axis
    // changes how that axis is decoded, so the flag must be cleared for the decode and set again
    // afterwards.
    struct Case {
        bool tiling;
        bool sizes_ok;
        int  tile_w, tile_h;
        // The x and y flags expected during the decode. An axis is cleared when tiling is on,
        // sizes_ok holds and the tile is at least as long as the latent. On 4 x 2 cells, a 4 x 1
        // tile clears x (4 >= 4) and keeps y (1 < 2); a 3 x 2 tile does the reverse.
        std::pair<bool, bool> at_decode;
    };
    // latent 4 x 2 cells
    const std::vector<Case> cases = {
        { false, true, 4, 1, { true, true } },
        { true, true, 4, 1, { false, true } },
        { true, true, 3, 2, { true, false } },
        { true, true, 8, 8, { false, false } },
        { true, false, 8, 8, { true, true } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.tiling << c.sizes_ok << c.tile_w << c.tile_h);
        Road r(VERSION_SD1);
        r.params.circular_x               = true;
        r.params.circular_y               = true;
        r.params.vae_tiling_params.enabled = c.tiling;
        r.engine.tile_sizes_ok            = c.sizes_ok;
        r.engine.tile_w                   = c.tile_w;
        r.engine.tile_h                   = c.tile_h;
        ASSERT_TRUE(r.run());
        ASSERT_EQ(r.engine.decode_flags.size(), 1u);
        EXPECT_EQ(r.engine.decode_flags[0], c.at_decode);
        // The engine outlives the request, so a flag left cleared would change how the next
        // picture is made.
        EXPECT_TRUE(r.engine.circular_x);
        EXPECT_TRUE(r.engine.circular_y);
    }
    // restored on a failure too
    Road r(VERSION_SD1);
    r.params.circular_x                = true;
    r.params.vae_tiling_params.enabled = true;
    // 8 cells cover the 4-cell width, so the guard has cleared x by the time the decode fails; the
    // restore has to happen on that way out too.
    r.engine.tile_w                    = 8;
    r.engine.fail_decode_at            = 0;
    EXPECT_FALSE(r.run());
    EXPECT_TRUE(r.engine.circular_x);
}

// [w, h, c, 1] with values v(x, y, c) = x + 10 y + 100 c
Tensor<float> ramp(int64_t w, int64_t h, int64_t c) {
    Tensor<float> t({ w, h, c, 1 });
    for (int64_t k = 0; k < c; ++k) {
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                // The first dimension runs fastest, so cell (x, y, k) sits at (k * h + y) * w + x.
                // In a 4 x 4 ramp, cell (1, 2, 3) is at index (3 * 4 + 2) * 4 + 1 = 57 and holds 1
                // + 20 + 300 = 321.
                t[(k * h + y) * w + x] = (float) (x + 10 * y + 100 * k);
            }
        }
    }
    return t;
}

// Builds just the part of a request that the hires upscaler tests need. The target is in pixels;
// divided by the scale factor of 8 it gives the latent size, so 1024 becomes 128 cells and 64
// becomes 8.
GenerationRequest hires_request(dv_hires_upscaler_t up, int tw, int th) {
    GenerationRequest req;
    req.vae_scale_factor   = 8;
    req.batch_count        = 1;
    req.hires.enabled      = true;
    req.hires.upscaler     = up;
    req.hires.target_width = tw;
    req.hires.target_height = th;
    return req;
}

TEST(HiresUpscale, LatentUpscalers) {
    const char * names[6] = { "Latent", "Latent (nearest)", "Latent (nearest-exact)", "Latent (antialiased)",
                              "Latent (bicubic)", "Latent (bicubic antialiased)" };
    // Relies on the latent upscalers having the enum values 1 to 6 in the order of names;
    // renumbering the enum means changing this table.
    for (int u = 1; u <= 6; ++u) {
        SCOPED_TRACE(u);
        LogCapture           log;
        FakeGenerationEngine engine(VERSION_SD1);
        Tensor<float>        latent = ramp(64, 64, 4);
        Tensor<float>        out    = dv::pipeline::upscale_hires_latent(
            &engine, latent, hires_request((dv_hires_upscaler_t) u, 1024, 1024));
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 128, 128, 4, 1 }));
        EXPECT_EQ(log.count(DV_LOG_INFO, std::string("hires ") + names[u - 1] + " upscale 64x64 -> 128x128"), 1u);
        if (u == 2) {
            // nearest: output cell (x, y) takes input cell (x / 2, y / 2)
            for (int64_t k = 0; k < 4; ++k) {
                for (int64_t y = 0; y < 128; ++y) {
                    for (int64_t x = 0; x < 128; ++x) {
                        // Output cell (7, 5) of channel 0 takes input cell (3, 2), which is 3 + 20
                        // = 23. ASSERT stops at the first wrong cell instead of reporting
                        // thousands.
                        ASSERT_EQ(out[(k * 128 + y) * 128 + x], (float) (x / 2 + 10 * (y / 2) + 100 * k));
                    }
                }
            }
        }
        if (u == 1) {
            // bilinear, half-pixel centres: output x samples input (x + 0.5) / 2 - 0.5
            const float v = out[(0 * 128 + 5) * 128 + 7];
            // For x = 7 and y = 5 the sample point is (3.25, 2.25), giving 3.25 + 22.5 = 25.75.
            // The ramp is linear, so bilinear interpolation reproduces it up to rounding, and the
            // point lies far enough inside that no edge handling takes part.
            EXPECT_NEAR(v, (7 + 0.5f) / 2 - 0.5f + 10 * ((5 + 0.5f) / 2 - 0.5f), 1e-4f);
        }
    }
    LogCapture           log;
    FakeGenerationEngine engine(VERSION_SD1);
    // A one-dimensional tensor has no width and height to scale. Failure is reported as a tensor
    // without elements, so callers have to check numel().
    EXPECT_EQ(dv::pipeline::upscale_hires_latent(&engine, Tensor<float>({ 5 }),
                                                 hires_request(DV_HIRES_UPSCALER_LATENT, 64, 64))
                  .numel(),
              0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "latent has invalid shape for hires upscale"), 1u);
}

TEST(HiresUpscale, PixelUpscalersAndRefusals) {
    {
        // Lanczos overshoots on a step; the result is clamped before encoding
        LogCapture           log;
        FakeGenerationEngine engine(VERSION_SD1);
        Tensor<float>        latent({ 4, 4, 1, 1 });
        for (int64_t i = 0; i < 16; ++i) {
            // The two left columns are 0 and the two right ones 1, a sharp vertical edge on which
            // the Lanczos filter goes below 0 and above 1.
            latent[i] = (i % 4) < 2 ? 0.0f : 1.0f;
        }
        Tensor<float> out = dv::pipeline::upscale_hires_latent(&engine, latent,
                                                               hires_request(DV_HIRES_UPSCALER_LANCZOS, 64, 64));
        // A pixel upscaler decodes, resizes and encodes again: 4 x 4 cells become 32 x 32 pixels,
        // then 64 x 64, then 8 x 8 cells. The recorded encoder input is therefore the picture
        // after the clamp.
        ASSERT_EQ(engine.encode_inputs.size(), 1u);
        const Tensor<float> & img = engine.encode_inputs[0];
        EXPECT_EQ(img.shape(), (std::vector<int64_t>{ 64, 64, 1, 1 }));
        // Started at the opposite ends of the range, so that both values must come from the
        // picture itself.
        float lo = 1, hi = 0;
        for (int64_t i = 0; i < img.numel(); ++i) {
            lo = std::min(lo, img[i]);
            hi = std::max(hi, img[i]);
        }
        // Exact comparison works because clamped values land on the limits themselves; without the
        // clamp, lo would be below 0 and hi above 1.
        EXPECT_EQ(lo, 0.0f);
        EXPECT_EQ(hi, 1.0f);
        EXPECT_EQ(out.shape(), (std::vector<int64_t>{ 8, 8, 1, 1 }));
        EXPECT_EQ(log.count(DV_LOG_INFO, "hires Lanczos image upscale 32x32 -> 64x64"), 1u);
    }
    struct Case {
        dv_hires_upscaler_t up;
        std::string         message;
    };
    // Each refusal logs one error and returns an empty tensor. The last two messages differ only
    // in letter case, None for the named enum value and NONE for the number 12, so the comparison
    // has to be case-sensitive.
    for (const Case & c : std::vector<Case>{
             { DV_HIRES_UPSCALER_MODEL, "hires model upscaler context is null" },
             { DV_HIRES_UPSCALER_NONE, "unsupported hires upscaler 'None'" },
             { (dv_hires_upscaler_t) 12, "unsupported hires upscaler 'NONE'" },
         }) {
        LogCapture           log;
        FakeGenerationEngine engine(VERSION_SD1);
        EXPECT_EQ(dv::pipeline::upscale_hires_latent(&engine, ramp(4, 4, 4), hires_request(c.up, 64, 64)).numel(), 0);
        EXPECT_EQ(log.count(DV_LOG_ERROR, c.message), 1u);
    }
    LogCapture           log;
    FakeGenerationEngine engine(VERSION_SD1);
    // Set before the call, with a valid latent and upscaler, so the cancellation alone can be what
    // stops the work.
    engine.cancel_mode = DV_CANCEL_ALL;
    EXPECT_EQ(dv::pipeline::upscale_hires_latent(&engine, ramp(4, 4, 4),
                                                 hires_request(DV_HIRES_UPSCALER_LATENT, 64, 64))
                  .numel(),
              0);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "cancelling hires latent upscale"), 1u);
}

// One latent can give several pictures: one per layer for the layered model, one per frame with
// AnimateDiff. The returned count, not the batch size, is what the caller must free.
TEST(DecodeOutputs, LayeredAndAnimateDiff) {
    {
        FakeGenerationEngine engine(VERSION_QWEN_IMAGE_LAYERED);
        GenerationRequest    req;
        req.batch_count       = 1;
        req.qwen_image_layers = 3;
        // 2 x 2 cells, 4 layers, 3 channels, batch of 1. A request for 3 layers needs 4 in the
        // latent, one more than asked for, and all 4 come back as images.
        Tensor<float> latent({ 2, 2, 4, 3, 1 });
        for (int64_t i = 0; i < latent.numel(); ++i) {
            // A layer's plane has 4 cells, so i / 4 counts planes and % 4 starts over with each
            // channel. Index 9 is in plane 2 and gets 0.5.
            latent[i] = (float) ((i / 4) % 4) / 4.0f;  // layer k holds k / 4
        }
        int32_t      n   = 0;
        dv_image_t * out = dv::pipeline::decode_image_outputs(&engine, req, { latent }, &n);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(n, 4);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(out[k].width, 16u);
            // Pins the rounding to bytes: layer 1 is 63.75 and becomes 64, and layer 2 is 127.5
            // and becomes 128, because lroundf rounds halves away from zero. Truncation would give
            // 63 and 127.
            EXPECT_EQ(out[k].data[0], (uint8_t) lroundf(k / 4.0f * 255.0f)) << k;
        }
        free_dv_images(out, n);
        LogCapture log;
        // Four layers would need 5 in the latent, which has 4. The dim=5 in the message is the
        // tensor's number of dimensions, not its layer count.
        req.qwen_image_layers = 4;
        EXPECT_EQ(dv::pipeline::decode_image_outputs(&engine, req, { latent }, &n), nullptr);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "qwen image layered expected at least 5 latent layers, got shape dim=5"), 1u);
    }
    for (int frames : { 16, 1 }) {
        SCOPED_TRACE(frames);
        FakeGenerationEngine engine(VERSION_SD1);
        engine.animatediff_frames = frames;
        GenerationRequest req;
        req.batch_count = 1;
        int32_t      n   = 0;
        // The last dimension of 16 is the same in both turns; the engine's animatediff_frames
        // decides whether it is read as 16 frames, giving 16 images, or yields a single one.
        dv_image_t * out = dv::pipeline::decode_image_outputs(&engine, req, { Tensor<float>({ 2, 2, 4, 16 }) }, &n);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(n, frames == 16 ? 16 : 1);
        free_dv_images(out, n);
    }
    LogCapture           log;
    FakeGenerationEngine engine(VERSION_SD1);
    GenerationRequest    req;
    req.batch_count = 1;
    int32_t n       = 0;
    // The list must hold at least one latent and no more than batch_count; both refusals return
    // null and log their own error.
    EXPECT_EQ(dv::pipeline::decode_image_outputs(&engine, req, {}, &n), nullptr);
    EXPECT_EQ(dv::pipeline::decode_image_outputs(&engine, req, { ramp(2, 2, 4), ramp(2, 2, 4) }, &n), nullptr);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "no latent images to decode"), 1u);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "expected at most 1 latents, got 2"), 1u);
}

} // namespace test_image_generation

// The video road on the recording fake engine: the arguments and sigmas
// each sampling stage receives (the high-noise split, the negative
// conditions, the family inputs of the conditions), the audio decoded and
// interleaved, the trimming of the appended keyframe and the VACE
// reference frame, the speech-to-video audio hand-back and its truncation,
// the cancel checkpoints, the LTXAV latent spatial upscale (sample,
// upscale, refine with their lines, the sound made as long as the new clip,
// the appended keyframe moved behind the frames of a temporal upsampler,
// the refusals), the AnimateDiff dispatch; and the frame and audio outputs
// on their own.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "support/fake_video_engine.h"

#include "core/shape_ops.h"
#include "core/tensor_fill.h"
#include "model_manager.h"
#include "pipeline/av_latent_packing.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/ltxv_positions.h"
#include "pipeline/video_generation.h"

#include <math.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_video_generation {

using dv::Tensor;
using dv::pipeline::GenerationRequest;
using dv_test::FakeVideoEngine;
using dv_test::LogCapture;
using dv_test::Picture;
using dv_test::video_params;
using Shape = std::vector<int64_t>;

// One generate_video call's outputs, freed with the library's functions.
struct VideoRun {
    bool         ok     = false;
    dv_image_t * frames = nullptr;
    int32_t      count  = -1;
    dv_audio_t * audio  = nullptr;
    int32_t      fps    = -1;
    VideoRun(FakeVideoEngine & engine, const dv_vid_gen_params_t & p) {
        ok = dv::pipeline::generate_video(&engine, &engine, &p, &frames, &count, &audio, &fps);
    }
    ~VideoRun() {
        free_dv_images(frames, count);
        free_dv_audio(audio);
    }
};

std::shared_ptr<DiffusionModelRunner> runner_tag(intptr_t n) {
    // a distinct non-null handle that is never called
    return std::shared_ptr<DiffusionModelRunner>(reinterpret_cast<DiffusionModelRunner *>(n),
                                                 [](DiffusionModelRunner *) {});
}

TEST(VideoGeneration, TheHighNoiseStageTakesTheFirstKSigmas) {
    FakeVideoEngine engine(VERSION_WAN2_2_I2V);
    engine.desc              = "Wan2.1-T2V-1.3B";
    engine.high_noise        = true;
    engine.runner            = runner_tag(1);
    engine.high_noise_runner = runner_tag(2);
    dv_vid_gen_params_t p    = video_params(32, 32, 9);
    p.sample_params.sample_steps                = 6;
    p.sample_params.guidance.txt_cfg            = 5.0f;
    p.high_noise_sample_params.sample_steps     = 3;
    p.high_noise_sample_params.guidance.txt_cfg = 1.0f;
    VideoRun r(engine, p);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(engine.sample_calls.size(), 2u);
    const auto & high = engine.sample_calls[0];
    const auto & main = engine.sample_calls[1];
    EXPECT_EQ(high.runner, engine.high_noise_runner);
    EXPECT_EQ(main.runner, engine.runner);
    EXPECT_FALSE(high.inverse_noise_scaling);
    EXPECT_TRUE(main.inverse_noise_scaling);
    // 9 steps, 10 sigmas: 0..3 and 3..9, sharing the sigma at index 3
    ASSERT_EQ(high.sigmas.size(), 4u);
    ASSERT_EQ(main.sigmas.size(), 7u);
    EXPECT_EQ(high.sigmas.back(), main.sigmas.front());
    EXPECT_GT(high.sigmas[0], high.sigmas[3]);
    // one noise draw; the main stage continues without new noise
    EXPECT_TRUE(dv_test::same_tensor(high.noise, dv::full<float>({ 4, 4, 3, 4, 1 }, 42.0f)));
    EXPECT_TRUE(main.noise.empty());
    EXPECT_TRUE(high.final_step_preview);
    EXPECT_FALSE(main.final_step_preview);
    // the negative prompt for the main stage only (the high-noise guidance
    // is 1)
    EXPECT_TRUE(high.uncond.empty());
    EXPECT_FALSE(main.uncond.empty());
    ASSERT_EQ(engine.condition_calls.size(), 2u);
    EXPECT_EQ(engine.condition_calls[0].text, "a clip");
    EXPECT_EQ(engine.condition_calls[1].text, "still");
    EXPECT_TRUE(engine.condition_calls[0].zero_masked);
    EXPECT_EQ(engine.conditioner_ends, 1);
    EXPECT_EQ(engine.extension_resets, 1);
    EXPECT_EQ(engine.seeds, (std::vector<int64_t>{ 42 }));
    EXPECT_EQ(r.count, 9);
    EXPECT_EQ(r.fps, 16);
}

TEST(VideoGeneration, WithoutAHighNoiseStageTheMainStageTakesEverything) {
    FakeVideoEngine engine(VERSION_WAN2);
    engine.desc           = "Wan2.1-I2V-14B";
    const Picture       init(32, 32, 3, 200);
    dv_vid_gen_params_t p            = video_params(32, 32, 9);
    p.init_image                     = init.image;
    p.fps                            = 0;
    p.sample_params.guidance.txt_cfg = 1.0f;
    VideoRun r(engine, p);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(engine.sample_calls.size(), 1u);
    const auto & main = engine.sample_calls[0];
    EXPECT_EQ(main.sigmas.size(), 5u);
    EXPECT_FALSE(main.noise.empty());
    EXPECT_TRUE(main.final_step_preview);
    EXPECT_TRUE(main.uncond.empty());  // guidance 1: no negative pass
    // the I2V conditioning reaches the condition
    EXPECT_EQ(main.cond.c_concat.shape(), (Shape{ 4, 4, 3, 8, 1 }));
    EXPECT_EQ(main.cond.c_vector.shape(), (Shape{ 8, 257 }));
    EXPECT_EQ(r.fps, 1);  // an fps of 0 resolves to 1
    ASSERT_EQ(r.count, 9);
    for (int i = 0; i < r.count; ++i) {
        EXPECT_EQ(r.frames[i].width, 32u);
        EXPECT_EQ(r.frames[i].channel, 3u);
    }
}

// Requests the road cannot serve: each refused with one error line before
// any work (nothing encoded, conditioned, seeded or sampled). Steps of 0 or
// below once reached the sampler with a one-sigma schedule; an image-to-
// video model without its image sampled from zeroed conditioning; a clip
// past what the autoencoder decodes in one graph, or past the machine's
// memory, failed only after sampling, or stopped the process.
TEST(VideoGeneration, RequestsTheRoadCannotServeAreRefusedBeforeWork) {
    static const float sigmas[] = { 1.0f };
    const Picture      end(32, 32, 3, 100);
    struct Case {
        const char *                           name;
        const char *                           desc;
        std::function<void(dv_vid_gen_params_t &, FakeVideoEngine &)> set;
        std::string                            message;
    };
    const std::vector<Case> cases = {
        { "steps 0", "Wan2.1-T2V-1.3B", [](dv_vid_gen_params_t & p, FakeVideoEngine &) { p.sample_params.sample_steps = 0; },
          "generation request: sample_steps must be between 1 and 10000, got 0" },
        { "steps -1", "Wan2.1-T2V-1.3B", [](dv_vid_gen_params_t & p, FakeVideoEngine &) { p.sample_params.sample_steps = -1; },
          "generation request: sample_steps must be between 1 and 10000, got -1" },
        { "one custom sigma", "Wan2.1-T2V-1.3B",
          [](dv_vid_gen_params_t & p, FakeVideoEngine &) {
              p.sample_params.custom_sigmas       = sigmas;
              p.sample_params.custom_sigmas_count = 1;
          },
          "generation request: custom_sigmas_count must be at least 2 (one step), got 1" },
        { "vace strength NaN", "Wan2.1-VACE-1.3B",
          [](dv_vid_gen_params_t & p, FakeVideoEngine &) { p.vace_strength = NAN; },
          "generation request: vace_strength must be a finite number, got nan" },
        { "Wan 2.1 I2V without an image", "Wan2.1-I2V-14B", [](dv_vid_gen_params_t &, FakeVideoEngine &) {},
          "generate_video: Wan2.1-I2V-14B makes a video from an image, and the request has no init_image" },
        { "Wan 2.1 I2V 1.3B without an image", "Wan2.1-I2V-1.3B", [](dv_vid_gen_params_t &, FakeVideoEngine &) {},
          "generate_video: Wan2.1-I2V-1.3B makes a video from an image, and the request has no init_image" },
        { "Wan 2.2 I2V without an image", "Wan2.2-I2V-14B", [](dv_vid_gen_params_t &, FakeVideoEngine &) {},
          "generate_video: Wan2.2-I2V-14B makes a video from an image, and the request has no init_image" },
        { "first/last frame with the last only", "Wan2.1-FLF2V-14B",
          [&](dv_vid_gen_params_t & p, FakeVideoEngine &) { p.end_image = end.image; },
          "generate_video: Wan2.1-FLF2V-14B makes a video from an image, and the request has no init_image" },
        { "a clip past one decode graph", "Wan2.1-T2V-1.3B",
          [](dv_vid_gen_params_t &, FakeVideoEngine & e) { e.decode_need.refusal = "it holds 2"; },
          "generate_video: 9 frames make 3 latent frames: it holds 2" },
        { "activations past the machine", "Wan2.1-T2V-1.3B",
          [](dv_vid_gen_params_t &, FakeVideoEngine & e) { e.decode_need.activation_bytes = uint64_t(1) << 62; },
          "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        FakeVideoEngine engine(VERSION_WAN2);
        engine.desc           = c.desc;
        dv_vid_gen_params_t p = video_params(32, 32, 9);
        c.set(p, engine);
        LogCapture log;
        VideoRun   r(engine, p);
        EXPECT_FALSE(r.ok);
        const std::vector<std::string> errors = log.at(DV_LOG_ERROR);
        ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
        if (c.message.empty()) {
            EXPECT_EQ(errors[0].rfind("generate_video: a 32x32 clip of 9 frames needs at least 4398046511104.", 0), 0u)
                << errors[0];
        } else {
            EXPECT_EQ(errors[0], c.message);
        }
        EXPECT_TRUE(engine.sample_calls.empty());
        EXPECT_TRUE(engine.condition_calls.empty());
        EXPECT_TRUE(engine.encode_inputs.empty());
        EXPECT_TRUE(engine.clip_calls.empty());
        EXPECT_TRUE(engine.seeds.empty());
        EXPECT_EQ(r.frames, nullptr);
    }
}

// The footprint against what the machine gives, at the byte: 32 x 32 x 9
// frames decode to 9216 pixels of three floats and three bytes (138,240
// bytes); the 4 x 4 x 3 latent of 4 channels is held three times (2,304);
// the autoencoder answers 1 MiB. The autoencoder is asked with the latent
// and pixel sizes.
TEST(VideoGeneration, TheFootprintIsWeighedAtTheByte) {
    FakeVideoEngine engine(VERSION_WAN2);
    engine.desc                         = "Wan2.1-T2V-1.3B";
    engine.decode_need.activation_bytes = 1 << 20;
    const dv_vid_gen_params_t p         = video_params(32, 32, 9);
    GenerationRequest         request(&engine, p);
    ASSERT_TRUE(request.valid);
    const uint64_t need = 138240 + 2304 + (1 << 20);
    {
        LogCapture log;
        EXPECT_TRUE(dv::pipeline::video_request_fits(&engine, &engine, request, need));
        EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
    }
    LogCapture log;
    EXPECT_FALSE(dv::pipeline::video_request_fits(&engine, &engine, request, need - 1));
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              std::vector<std::string>{ "generate_video: a 32x32 clip of 9 frames needs at least 1.13 MB of host memory "
                                        "(frames 0.13 MB, latents 0.00 MB, autoencoder activations 1.00 MB) and the "
                                        "machine can give at most 1.13 MB" });
    EXPECT_EQ(engine.decode_need_asked,
              (std::vector<std::vector<int64_t>>{ { 4, 4, 3, 32, 32, 0 }, { 4, 4, 3, 32, 32, 0 } }));
    // the image-to-video and VACE models encode their clip whole first
    for (const char * desc : { "Wan2.1-I2V-14B", "Wan2.1-VACE-1.3B" }) {
        engine.desc = desc;
        engine.decode_need_asked.clear();
        EXPECT_TRUE(dv::pipeline::video_request_fits(&engine, &engine, request, need));
        EXPECT_EQ(engine.decode_need_asked, (std::vector<std::vector<int64_t>>{ { 4, 4, 3, 32, 32, 9 } })) << desc;
    }
}

TEST(VideoGeneration, SpeechToVideoConditionsAndAudio) {
    struct Case {
        uint64_t samples;
        uint64_t kept;
    };
    for (const Case & c : { Case{ 300000, 81000 }, Case{ 50000, 50000 } }) {
        SCOPED_TRACE(c.samples);
        std::vector<float> speech(c.samples);
        for (size_t i = 0; i < speech.size(); ++i) {
            speech[i] = (float) (i % 1000) / 1000.0f;
        }
        dv_audio_t      clip{ 16000, 1, speech.size(), speech.data() };
        FakeVideoEngine engine(VERSION_WAN2_2_S2V);
        engine.desc          = "Wan2.2-S2V-14B";
        engine.audio_encoder = true;
        engine.embedding     = dv::full<float>({ 4, 100, 2 }, 0.5f);
        dv_vid_gen_params_t p = video_params(16, 16, 81);
        p.fps                 = 24;
        p.audio_clips         = &clip;
        p.audio_clips_count   = 1;
        p.sample_params.guidance.txt_cfg = 4.0f;
        VideoRun r(engine, p);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.fps, 16);
        EXPECT_EQ(r.count, 81);
        ASSERT_NE(r.audio, nullptr);
        EXPECT_EQ(r.audio->sample_rate, 16000u);
        EXPECT_EQ(r.audio->channels, 1u);
        EXPECT_EQ(r.audio->sample_count, c.kept);
        EXPECT_EQ(r.audio->data[c.kept - 1], speech[c.kept - 1]);
        ASSERT_EQ(engine.sample_calls.size(), 1u);
        const auto & call = engine.sample_calls[0];
        ASSERT_EQ(call.cond.c_extra_tensors.size(), 1u);
        EXPECT_EQ(call.cond.c_extra_tensors[0].shape(), (Shape{ 4, 84, 2 }));
        ASSERT_EQ(call.uncond.c_extra_tensors.size(), 1u);
        EXPECT_TRUE(dv_test::same_tensor(call.uncond.c_extra_tensors[0], Tensor<float>({ 4, 84, 2 })));
    }
}

TEST(VideoGeneration, ASpeechClipTooLargeToCopyLeavesTheVideoSilent) {
    // channels x samples overflows: the copy is skipped with a warning and
    // the clip still comes back, without sound (the samples are never read)
    float           one = 0.5f;
    dv_audio_t      clip{ 16000, 4, UINT64_MAX / 2, &one };
    FakeVideoEngine engine(VERSION_WAN2_2_S2V);
    engine.desc           = "Wan2.2-S2V-14B";
    engine.audio_encoder  = true;
    engine.embedding      = dv::full<float>({ 4, 100, 2 }, 0.5f);
    dv_vid_gen_params_t p = video_params(16, 16, 9);
    p.audio_clips         = &clip;
    p.audio_clips_count   = 1;
    LogCapture log;
    VideoRun   r(engine, p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.count, 9);
    EXPECT_EQ(r.audio, nullptr);
    size_t warned = 0;
    for (const auto & line : log.lines) {
        warned += line.level == DV_LOG_WARN && line.text.find("s2v output audio copy skipped") != std::string::npos;
    }
    EXPECT_EQ(warned, 1u);
}

TEST(VideoGeneration, LtxavDecodesItsSoundAndDropsTheKeyframe) {
    Picture         init(32, 32, 3, 255), end(32, 32, 3, 0);
    FakeVideoEngine engine(VERSION_LTXAV, 8);
    engine.audio_vae      = true;
    engine.audio_out_rate = 48000;
    engine.waveform       = Tensor<float>({ 6, 2 });
    for (int64_t i = 0; i < 12; ++i) {
        engine.waveform[i] = (float) i;  // left 0..5, right 6..11
    }
    dv_vid_gen_params_t p = video_params(32, 32, 121);
    p.fps                 = 24;
    p.init_image          = init.image;
    p.end_image           = end.image;
    VideoRun r(engine, p);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(engine.sample_calls.size(), 1u);
    EXPECT_EQ(engine.sample_calls[0].num_audio_latents, 127);
    EXPECT_EQ(engine.sample_calls[0].frame_rate, 24.0f);
    EXPECT_FALSE(engine.sample_calls[0].extra_av_tensor.empty());  // the keyframe positions
    ASSERT_EQ(engine.audio_decodes.size(), 1u);
    EXPECT_EQ(engine.audio_decodes[0].shape(), (Shape{ 16, 127, 8, 1 }));
    // the keyframe is cut and the audio planes dropped before decoding
    ASSERT_EQ(engine.decode_inputs.size(), 1u);
    EXPECT_EQ(engine.decode_inputs[0].shape(), (Shape{ 4, 4, 16, 4, 1 }));
    EXPECT_EQ(r.count, 121);
    ASSERT_NE(r.audio, nullptr);
    EXPECT_EQ(r.audio->sample_rate, 48000u);
    EXPECT_EQ(r.audio->channels, 2u);
    EXPECT_EQ(r.audio->sample_count, 6u);
    const std::vector<float> interleaved(r.audio->data, r.audio->data + 12);
    EXPECT_EQ(interleaved, (std::vector<float>{ 0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11 }));

    // a failed audio decode leaves a silent video
    LogCapture      log;
    FakeVideoEngine silent(VERSION_LTXAV, 8);
    silent.audio_vae = true;
    VideoRun quiet(silent, p);
    ASSERT_TRUE(quiet.ok);
    EXPECT_EQ(quiet.audio, nullptr);
    EXPECT_EQ(log.count(DV_LOG_WARN, "audio latent decode failed; continuing with silent video output"), 1u);
}

TEST(VideoGeneration, MiniMaxH3ConditionsCarryTheReferences) {
    Picture         init(32, 32, 3, 10), end(32, 32, 3, 20);
    FakeVideoEngine engine(VERSION_MINIMAX_H3, 1);
    dv_vid_gen_params_t p            = video_params(32, 32, 22);
    p.init_image                     = init.image;
    p.end_image                      = end.image;
    p.sample_params.guidance.txt_cfg = 3.0f;
    VideoRun r(engine, p);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(engine.sample_calls.size(), 1u);
    const auto & call = engine.sample_calls[0];
    for (const DiffusionCondition * c : { &call.cond, &call.uncond }) {
        EXPECT_EQ(c->c_ref_latents.size(), 2u);
        ASSERT_EQ(c->c_ids_d.numel(), 2);
        EXPECT_EQ(c->c_ids_d[0], 0);
        EXPECT_EQ(c->c_ids_d[1], 21);
    }
    EXPECT_TRUE(engine.condition_calls[0].has_ref_images);
    EXPECT_EQ(call.num_audio_latents, 37);  // lround(22 · 40 / 24)
}

TEST(VideoGeneration, CancelCheckpoints) {
    std::vector<float> speech(32000, 0.5f);
    dv_audio_t         clip{ 16000, 1, speech.size(), speech.data() };
    struct Case {
        const char *     name;
        dv_cancel_mode_t mode;
        bool             ok;
    };
    for (const Case & c : { Case{ "mode 0 after sampling", DV_CANCEL_ALL, false },
                            Case{ "mode 1 does not stop", DV_CANCEL_NEW_LATENTS, true } }) {
        SCOPED_TRACE(c.name);
        LogCapture      log;
        FakeVideoEngine engine(VERSION_WAN2_2_S2V);
        engine.desc                 = "Wan2.2-S2V-14B";
        engine.audio_encoder        = true;
        engine.embedding            = dv::full<float>({ 4, 100, 2 }, 0.5f);
        engine.cancel_during_sample = true;
        engine.cancel_to            = c.mode;
        dv_vid_gen_params_t p       = video_params(16, 16, 9);
        p.audio_clips               = &clip;
        p.audio_clips_count         = 1;
        VideoRun r(engine, p);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(engine.decode_inputs.size(), c.ok ? 1u : 0u);
        if (!c.ok) {
            // the driving audio copied for the clip is freed, nothing handed out
            EXPECT_EQ(log.count(DV_LOG_ERROR, "cancelling generation before video decode"), 1u);
            EXPECT_EQ(r.audio, nullptr);
            EXPECT_EQ(r.frames, nullptr);
            EXPECT_EQ(r.fps, 16);  // written before the failure
        } else {
            EXPECT_NE(r.audio, nullptr);
        }
    }
    // mode 0 before the first stage
    LogCapture      log;
    FakeVideoEngine engine(VERSION_LTXAV, 8);
    engine.audio_vae            = true;
    engine.cancel_during_sample = true;
    dv_vid_gen_params_t p       = video_params(32, 32, 9);
    VideoRun r(engine, p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "cancelling generation before audio decode"), 1u);
}

// The index of the first log line holding `text` at `level`, or the
// number of lines when none does.
size_t line_of(const LogCapture & log, dv_log_level_t level, const std::string & text) {
    for (size_t i = 0; i < log.lines.size(); ++i) {
        if (log.lines[i].level == (int) level && log.lines[i].text.find(text) != std::string::npos) {
            return i;
        }
    }
    return log.lines.size();
}

dv_vid_gen_params_t upscale_params(int frames, int fps) {
    dv_vid_gen_params_t p = video_params(32, 32, frames);
    p.fps                 = fps;
    p.hires.enabled       = true;
    p.hires.upscaler      = DV_HIRES_UPSCALER_MODEL;
    p.hires.model_path    = "up.safetensors";
    p.hires.scale         = 2.0f;
    p.sample_params.guidance.txt_cfg = 3.0f;
    return p;
}

TEST(VideoGeneration, LatentSpatialUpscaleSamplesUpscalesAndRefines) {
    struct Case {
        const char *       name;
        std::vector<float> custom;  // the hires pass's own sigmas
        int                steps;   // scheduler steps in the log
        size_t             sigmas;
    };
    // four steps at strength 0.7: the tail of a 5-step schedule, 5 sigmas
    const Case cases[] = { { "derived schedule", {}, 5, 5 }, { "custom sigmas", { 0.9f, 0.4f, 0.0f }, 2, 3 } };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Picture         init(32, 32, 3, 255), end(32, 32, 3, 0);
        FakeVideoEngine engine(VERSION_LTXAV, 8);
        engine.audio_vae      = true;
        engine.waveform       = dv::full<float>({ 4, 2 }, 0.25f);
        dv_vid_gen_params_t p = upscale_params(121, 24);
        p.init_image          = init.image;
        p.end_image           = end.image;
        if (!c.custom.empty()) {
            p.hires.custom_sigmas       = c.custom.data();
            p.hires.custom_sigmas_count = (int) c.custom.size();
        }
        LogCapture log;
        VideoRun   r(engine, p);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(engine.sample_calls.size(), 2u);
        ASSERT_EQ(engine.upscale_calls.size(), 1u);
        const auto & main   = engine.sample_calls[0];
        const auto & refine = engine.sample_calls[1];
        const auto & up     = engine.upscale_calls[0];
        // the sampled latent (the fake's pass hands back its start) goes
        // to the upsampler with its audio frame count
        EXPECT_EQ(up.path, "up.safetensors");
        EXPECT_TRUE(dv_test::same_tensor(up.latent, main.init_latent));
        EXPECT_EQ(up.audio_frames, 127);
        // 16 video frames and the keyframe at 8 x 8 cells, the 127 audio
        // frames packed in ceil(16,256 / 1,088) = 15 planes
        EXPECT_EQ(refine.init_latent.shape(), (Shape{ 8, 8, 17, 4 + 15, 1 }));
        EXPECT_EQ(refine.denoise_mask.shape(), (Shape{ 8, 8, 17, 4 + 15, 1 }));
        // both images written again at full strength
        for (int64_t f : { 0, 16 }) {
            const Tensor<float> frame = dv::ops::slice(dv::ops::slice(refine.denoise_mask, 2, f, f + 1), 3, 0, 4);
            EXPECT_TRUE(dv_test::same_tensor(frame, Tensor<float>({ 8, 8, 1, 4, 1 }))) << f;
        }
        EXPECT_EQ(refine.denoise_mask[8 * 8 * 5], 1.0f);  // frame 5 is generated
        EXPECT_EQ(refine.init_latent[0], 1.0f);           // the white init frame
        EXPECT_TRUE(dv_test::same_tensor(
            refine.extra_av_tensor, dv::pipeline::build_ltxv_video_positions(8, 8, 16, 1, 120, 1, 24, 8, 8, true)));
        EXPECT_TRUE(refine.inverse_noise_scaling);
        EXPECT_FALSE(refine.noise.empty());
        EXPECT_FALSE(refine.uncond.empty());
        EXPECT_TRUE(refine.vace_context.empty());
        EXPECT_FALSE(refine.final_step_preview);
        EXPECT_TRUE(main.final_step_preview);
        EXPECT_EQ(refine.num_audio_latents, 127);
        EXPECT_EQ(refine.frame_rate, 24.0f);
        EXPECT_EQ(refine.method, main.method);
        ASSERT_EQ(refine.sigmas.size(), c.sigmas);
        if (!c.custom.empty()) {
            EXPECT_EQ(refine.sigmas, c.custom);
        }
        for (size_t i = 1; i < refine.sigmas.size(); ++i) {
            EXPECT_LT(refine.sigmas[i], refine.sigmas[i - 1]);
        }
        // the keyframe counts no pixel frames: the clip keeps 121 and its
        // sound 127 audio frames
        EXPECT_EQ(log.count(DV_LOG_INFO, "LTX latent upsampler output latent frames 17, frames 121 -> 129"), 0u);
        ASSERT_EQ(engine.audio_decodes.size(), 1u);
        EXPECT_EQ(engine.audio_decodes[0].shape(), (Shape{ 16, 127, 8, 1 }));
        ASSERT_EQ(engine.decode_inputs.size(), 1u);
        EXPECT_EQ(engine.decode_inputs[0].shape(), (Shape{ 8, 8, 16, 4, 1 }));
        ASSERT_EQ(r.count, 121);
        EXPECT_EQ(r.frames[0].width, 64u);
        EXPECT_EQ(r.frames[0].height, 64u);
        // the stages in order, with their lines
        char refine_line[256];
        snprintf(refine_line, sizeof(refine_line),
                 "LTX latent spatial upscale refine: scheduler_steps=%d, denoising_strength=0.70, sampler=%s, "
                 "sigma_sched_size=%zu%s",
                 c.steps, sampling_methods_str[refine.method], c.sigmas, c.custom.empty() ? "" : ", custom_sigmas=true");
        const std::vector<std::pair<dv_log_level_t, std::string>> order = {
            { DV_LOG_INFO, "generate_video 32x32x121 -> LTX latent spatial upscale" },
            { DV_LOG_INFO, "sampling completed, taking " },
            { DV_LOG_INFO, "LTX latent spatial upscale completed, taking " },
            { DV_LOG_INFO, "LTXV refine image conditioning applied at 64x64" },
            { DV_LOG_DEBUG, "sample(latent upscale) 8x8x17" },
            { DV_LOG_INFO, refine_line },
            { DV_LOG_INFO, "sampling(latent upscale) completed, taking " },
            { DV_LOG_INFO, "generating latent video completed, taking " },
        };
        size_t last = 0;
        for (const auto & [level, text] : order) {
            const size_t at = line_of(log, level, text);
            ASSERT_LT(at, log.lines.size()) << text;
            EXPECT_GE(at, last) << text;
            last = at;
        }
        EXPECT_EQ(log.count(DV_LOG_INFO, refine_line), 1u);
    }
}

TEST(VideoGeneration, LatentUpscaleAdjustsTheAudioLength) {
    // 9 frames at 24 fps: 2 latent frames and ceil(9 / 24 · 25) = 10 audio
    // frames; an upsampler giving 3 latent frames makes the clip 17 frames
    // and its sound ceil(17 / 24 · 25) = 18 audio frames
    FakeVideoEngine engine(VERSION_LTXAV, 8);
    engine.audio_vae      = true;
    engine.upscale_frames = 3;
    engine.waveform       = dv::full<float>({ 4, 1 }, 0.5f);
    dv_vid_gen_params_t p = upscale_params(9, 24);
    p.hires.target_width  = 96;
    p.hires.target_height = 96;
    LogCapture log;
    VideoRun   r(engine, p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(log.count(DV_LOG_INFO, "LTX latent upsampler output latent frames 3, frames 9 -> 17"), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "LTX audio latent length adjusted for latent upscale: 10 -> 18"), 1u);
    EXPECT_EQ(log.count(DV_LOG_WARN, "LTX latent spatial upsampler output is 64x64; ignoring hires target 96x96"), 1u);
    ASSERT_EQ(engine.sample_calls.size(), 2u);
    EXPECT_EQ(engine.sample_calls[0].num_audio_latents, 10);
    const auto & refine = engine.sample_calls[1];
    EXPECT_EQ(refine.num_audio_latents, 18);
    // 8 · 8 · 3 cells a plane: ceil(2,304 / 192) = 12 audio planes, and the
    // sound unpacks again at its new length
    ASSERT_EQ(refine.init_latent.shape(), (Shape{ 8, 8, 3, 4 + 12, 1 }));
    EXPECT_EQ(dv::pipeline::unpack_ltxav_audio_latent(refine.init_latent, 18, 4).shape(), (Shape{ 16, 18, 8, 1 }));
    EXPECT_TRUE(refine.denoise_mask.empty());  // no images: nothing kept
    EXPECT_TRUE(refine.extra_av_tensor.empty());
    ASSERT_EQ(engine.audio_decodes.size(), 1u);
    EXPECT_EQ(engine.audio_decodes[0].shape(), (Shape{ 16, 18, 8, 1 }));
    EXPECT_EQ(r.count, 17);
    EXPECT_EQ(r.frames[0].width, 64u);
}

// A temporal x2 upsampler on a first/last-frame request: the 16 video
// latent frames become 31 and the appended keyframe two frames, cut back
// to one. The last image is written again behind the 31 video frames (not
// at frame 16, where the first stage's record points), its positions start
// at the new clip's last frame 240, the clip has 241 frames and
// ceil(241 / 24 · 25) = 252 audio frames, and the cut before decoding
// keeps the 31 video frames.
TEST(VideoGeneration, TemporalUpscaleMovesTheAppendedKeyframe) {
    Picture         init(32, 32, 3, 255), end(32, 32, 3, 128);
    FakeVideoEngine engine(VERSION_LTXAV, 8);
    engine.audio_vae        = true;
    engine.waveform         = dv::full<float>({ 4, 2 }, 0.25f);
    engine.upscale_factor   = 1;  // the temporal kind keeps width and height
    engine.temporal_upscale = true;
    dv_vid_gen_params_t p   = upscale_params(121, 24);
    p.init_image            = init.image;
    p.end_image             = end.image;
    LogCapture log;
    VideoRun   r(engine, p);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(engine.upscale_calls.size(), 1u);
    EXPECT_EQ(engine.upscale_calls[0].latent.shape(2), 17);
    ASSERT_EQ(engine.sample_calls.size(), 2u);
    const auto & main        = engine.sample_calls[0];
    const auto & refine      = engine.sample_calls[1];
    auto         video_frame = [](const Tensor<float> & t, int64_t f) {
        return dv::ops::slice(dv::ops::slice(t, 2, f, f + 1), 3, 0, 4);
    };
    const Tensor<float> zero({ 4, 4, 1, 4, 1 });
    const Tensor<float> one = dv::full<float>({ 4, 4, 1, 4, 1 }, 1.0f);
    ASSERT_EQ(refine.init_latent.shape(2), 32);
    EXPECT_EQ(refine.num_audio_latents, 252);
    EXPECT_EQ(dv::pipeline::unpack_ltxav_audio_latent(refine.init_latent, 252, 4).shape(), (Shape{ 16, 252, 8, 1 }));
    // kept: the first frame and the keyframe behind the video; generated:
    // every frame between, frame 16 among them
    EXPECT_TRUE(dv_test::same_tensor(video_frame(refine.denoise_mask, 0), zero));
    EXPECT_TRUE(dv_test::same_tensor(video_frame(refine.denoise_mask, 31), zero));
    for (int64_t f : { 1, 16, 30 }) {
        EXPECT_TRUE(dv_test::same_tensor(video_frame(refine.denoise_mask, f), one)) << f;
    }
    // the last image (as the first stage encoded it, at the same size) at
    // frame 31, the upsampled video in front of it
    EXPECT_TRUE(dv_test::same_tensor(video_frame(refine.init_latent, 31), video_frame(main.init_latent, 16)));
    EXPECT_FALSE(dv_test::same_tensor(video_frame(main.init_latent, 16), zero));
    EXPECT_TRUE(dv_test::same_tensor(video_frame(refine.init_latent, 16), zero));
    EXPECT_TRUE(dv_test::same_tensor(video_frame(refine.init_latent, 0), one));
    EXPECT_TRUE(dv_test::same_tensor(refine.extra_av_tensor,
                                     dv::pipeline::build_ltxv_video_positions(4, 4, 31, 1, 240, 1, 24, 8, 8, true)));
    EXPECT_EQ(log.count(DV_LOG_INFO, "LTX latent upsampler output latent frames 31, frames 121 -> 241"), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "LTX audio latent length adjusted for latent upscale: 127 -> 252"), 1u);
    // the keyframe goes before decoding: 31 frames, the last of them video
    ASSERT_EQ(engine.decode_inputs.size(), 1u);
    EXPECT_EQ(engine.decode_inputs[0].shape(), (Shape{ 4, 4, 31, 4, 1 }));
    EXPECT_TRUE(dv_test::same_tensor(dv::ops::slice(engine.decode_inputs[0], 2, 30, 31), zero));
    ASSERT_EQ(engine.audio_decodes.size(), 1u);
    EXPECT_EQ(engine.audio_decodes[0].shape(), (Shape{ 16, 252, 8, 1 }));
    EXPECT_EQ(r.count, 241);
}

// An upsampler whose frame count fits neither kind (all frames kept, or
// 2T - 1) leaves no place for the appended keyframe: the road fails before
// the refine.
TEST(VideoGeneration, AnUnknownFrameMapCannotPlaceTheKeyframe) {
    Picture         end(32, 32, 3, 128);
    FakeVideoEngine engine(VERSION_LTXAV, 8);
    engine.audio_vae      = true;
    engine.upscale_frames = 20;
    dv_vid_gen_params_t p = upscale_params(121, 24);
    p.end_image           = end.image;
    LogCapture log;
    VideoRun   r(engine, p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(log.count(DV_LOG_ERROR,
                        "LTX latent upsampler output has 20 latent frames for 17; the appended keyframe "
                        "behind 16 video latent frames cannot be placed in it"),
              1u);
    EXPECT_EQ(engine.sample_calls.size(), 1u);
    EXPECT_TRUE(engine.decode_inputs.empty());
}

TEST(VideoGeneration, LatentSpatialUpscaleRefusals) {
    struct Case {
        const char *        name;
        ModelVersion        version;
        dv_hires_upscaler_t upscaler;
        const char *        path;
        bool                fail_upscale;
        const char *        error;
        size_t              samples;  // sampling passes before the failure
    };
    const Case cases[] = {
        { "Wan", VERSION_WAN2, DV_HIRES_UPSCALER_MODEL, "up.safetensors", false,
          "LTX latent spatial upscale is only supported for LTX video models", 0 },
        // the family is checked before the upscaler
        { "Wan with a latent upscaler", VERSION_WAN2, DV_HIRES_UPSCALER_LATENT, nullptr, false,
          "LTX latent spatial upscale is only supported for LTX video models", 0 },
        { "another upscaler", VERSION_LTXAV, DV_HIRES_UPSCALER_LATENT, "up.safetensors", false,
          "LTX latent spatial upscale currently requires hires upscaler MODEL", 0 },
        // a "Model" pass without its file is refused when the request is
        // resolved, before the road's own check
        { "empty path", VERSION_LTXAV, DV_HIRES_UPSCALER_MODEL, "", false,
          "hires model upscaler requires a model path: hires model_path is empty", 0 },
        { "null path", VERSION_LTXAV, DV_HIRES_UPSCALER_MODEL, nullptr, false,
          "hires model upscaler requires a model path: hires model_path is null", 0 },
        // the upsampler's own failure ends the road after the main stage
        { "upsampler fails", VERSION_LTXAV, DV_HIRES_UPSCALER_MODEL, "up.safetensors", true, nullptr, 1 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture      log;
        FakeVideoEngine engine(c.version, c.version == VERSION_LTXAV ? 8 : 4);
        engine.fail_upscale   = c.fail_upscale;
        dv_vid_gen_params_t p = video_params(32, 32, 9);
        p.hires.enabled       = true;
        p.hires.upscaler      = c.upscaler;
        p.hires.model_path    = c.path;
        p.hires.scale         = 2.0f;
        VideoRun r(engine, p);
        EXPECT_FALSE(r.ok);
        if (c.error != nullptr) {
            EXPECT_EQ(log.count(DV_LOG_ERROR, c.error), 1u);
            EXPECT_TRUE(engine.condition_calls.empty());
        }
        EXPECT_EQ(engine.sample_calls.size(), c.samples);
        EXPECT_EQ(engine.upscale_calls.size(), c.fail_upscale ? 1u : 0u);
        EXPECT_TRUE(engine.decode_inputs.empty());
    }
}

TEST(VideoGeneration, LatentUpscaleCancelCheckpoints) {
    // mode 0 set during the main stage stops the road before the upsampler,
    // set during the refine it fails that stage; mode 1 lets the clip finish
    // (at -1: during the upsampler)
    struct Case {
        int              at;
        dv_cancel_mode_t mode;
        bool             ok;
        size_t           samples;
        const char *     error;
    };
    for (const Case & c : { Case{ 0, DV_CANCEL_ALL, false, 1, "cancelling generation before latent upscale" },
                            Case{ -1, DV_CANCEL_ALL, false, 1, "cancelling generation before latent upscale refine" },
                            Case{ 1, DV_CANCEL_ALL, false, 2, "cancelling generation before audio decode" },
                            Case{ 0, DV_CANCEL_NEW_LATENTS, true, 2, nullptr } }) {
        SCOPED_TRACE(c.at);
        LogCapture      log;
        FakeVideoEngine engine(VERSION_LTXAV, 8);
        engine.audio_vae             = true;
        engine.cancel_during_sample  = c.at >= 0;
        engine.cancel_at_sample      = c.at;
        engine.cancel_to             = c.mode;
        engine.cancel_during_upscale = c.at < 0;
        VideoRun r(engine, upscale_params(9, 24));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(engine.sample_calls.size(), c.samples);
        EXPECT_EQ(engine.upscale_calls.size(), c.at == 0 && !c.ok ? 0u : 1u);
        if (c.error != nullptr) {
            EXPECT_EQ(log.count(DV_LOG_ERROR, c.error), 1u);
        }
    }
}

// The loaded engine's seam: the upsampler is never reached without an
// engine's manager, a latent or a path (the last one logged).
TEST(VideoEngineSeam, LatentUpscaleNeedsAManagerALatentAndAPath) {
    ZeziriZereduvivDADE                              engine;
    const std::unique_ptr<dv::pipeline::VideoEngine> seam   = dv::pipeline::make_video_engine(&engine);
    const Tensor<float>                              latent = dv::full<float>({ 2, 2, 1, 128, 1 }, 0.5f);
    LogCapture                                       log;
    EXPECT_TRUE(seam->upscale_ltx_spatial_latent("up.safetensors", latent, 0).empty());  // no manager
    engine.model_manager = std::make_shared<ModelManager>();
    EXPECT_TRUE(seam->upscale_ltx_spatial_latent("up.safetensors", Tensor<float>(), 0).empty());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(seam->upscale_ltx_spatial_latent(nullptr, latent, 0).empty());
    EXPECT_TRUE(seam->upscale_ltx_spatial_latent("", latent, 0).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LTX latent spatial upscale requires a model path"), 2u);
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST(VideoGeneration, AnimateDiffGoesToTheImageRoad) {
    struct Case {
        int  frames, fps;
        bool ok;
        int  set, fps_out;
    };
    for (const Case & c : { Case{ 40, 8, true, 32, 8 }, Case{ 0, 1, false, -1, 1 }, Case{ 8, 0, true, 8, 1 } }) {
        SCOPED_TRACE(c.frames);
        LogCapture      log;
        FakeVideoEngine engine(VERSION_SD1, 1);
        engine.motion_module  = true;
        dv_vid_gen_params_t p = video_params(32, 32, c.frames);
        p.fps                 = c.fps;
        VideoRun r(engine, p);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.fps, c.fps_out);
        EXPECT_EQ(log.count(DV_LOG_WARN,
                            "AnimateDiff motion modules have a 32-frame positional-encoding context; capping to 32"),
                  c.frames > 32 ? 1u : 0u);
        if (c.ok) {
            EXPECT_EQ(engine.animatediff_sets, (std::vector<int>{ c.set, 0 }));
            EXPECT_EQ(r.count, c.set);
            EXPECT_EQ(r.audio, nullptr);
        } else {
            EXPECT_EQ(log.count(DV_LOG_ERROR, "AnimateDiff: video_frames must be >= 1"), 1u);
            EXPECT_TRUE(engine.animatediff_sets.empty());
        }
    }
}

TEST(VideoOutputs, FramesAreCutToTheRequestAndOwnTheirPixels) {
    FakeVideoEngine   engine(VERSION_WAN2);
    Tensor<float>     latent({ 1, 1, 25, 4, 1 });
    for (int64_t t = 0; t < 25; ++t) {
        latent[t] = (float) t / 25.0f;  // channel 0 of latent frame t
    }
    GenerationRequest request;
    for (int frames : { 96, 0 }) {
        SCOPED_TRACE(frames);
        request.frames   = frames;
        int32_t      n   = -1;
        dv_image_t * out = dv::pipeline::decode_video_outputs(&engine, &engine, request, latent, &n);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(n, frames == 96 ? 96 : 97);
        for (int i = 0; i < n; ++i) {
            ASSERT_NE(out[i].data, nullptr);
            if (i > 0) {
                EXPECT_NE(out[i].data, out[i - 1].data);
            }
            // pixel frame i shows latent frame (i + 3) / 4, by the byte rule
            const float v = (float) ((i + 3) / 4) / 25.0f;
            EXPECT_EQ(out[i].data[0], (uint8_t) (v * 255.0f + 0.5f)) << i;
        }
        free_dv_images(out, n);
    }
    LogCapture log;
    int32_t    n = -1;
    EXPECT_EQ(dv::pipeline::decode_video_outputs(&engine, &engine, request, Tensor<float>(), &n), nullptr);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "no latent video to decode"), 1u);
    engine.cancel_mode = DV_CANCEL_ALL;
    EXPECT_EQ(dv::pipeline::decode_video_outputs(&engine, &engine, request, latent, &n), nullptr);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "cancelling video decode"), 1u);
    engine.cancel_mode    = DV_CANCEL_NONE;
    engine.fail_decode_at = (int) engine.decode_flags.size();
    EXPECT_EQ(dv::pipeline::decode_video_outputs(&engine, &engine, request, latent, &n), nullptr);
    EXPECT_EQ(log.count(DV_LOG_ERROR, "decode_first_stage failed for video"), 1u);
    EXPECT_EQ(n, -1);
}

TEST(VideoOutputs, PackedLatentsLoseTheirAudioPlanes) {
    FakeVideoEngine engine(VERSION_LTXAV, 8, 1);
    engine.latent_channels = 128;
    GenerationRequest request;
    request.frames = 0;
    int32_t      n   = 0;
    dv_image_t * out =
        dv::pipeline::decode_video_outputs(&engine, &engine, request, Tensor<float>({ 24, 16, 13, 131, 1 }), &n);
    ASSERT_NE(out, nullptr);
    free_dv_images(out, n);
    ASSERT_EQ(engine.decode_inputs.size(), 1u);
    EXPECT_EQ(engine.decode_inputs[0].shape(), (Shape{ 24, 16, 13, 128, 1 }));
}

TEST(VideoOutputs, WaveformsInterleave) {
    FakeVideoEngine engine(VERSION_MINIMAX_H3);
    engine.audio_vae      = true;
    Tensor<float> stereo({ 48000, 2 });
    for (int64_t i = 0; i < 48000; ++i) {
        stereo[i]         = (float) i;
        stereo[i + 48000] = -(float) i;
    }
    dv_audio_t * a = dv::pipeline::waveform_to_dv_audio(&engine, stereo);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sample_rate, 32000u);
    EXPECT_EQ(a->channels, 2u);
    EXPECT_EQ(a->sample_count, 48000u);
    for (int64_t i = 0; i < 48000; i += 997) {
        EXPECT_EQ(a->data[2 * i], (float) i);
        EXPECT_EQ(a->data[2 * i + 1], -(float) i);
    }
    free_dv_audio(a);
    engine.audio_vae = false;  // no decoder: rate 0
    dv_audio_t * mono = dv::pipeline::waveform_to_dv_audio(&engine, dv::full<float>({ 1000 }, 0.25f));
    ASSERT_NE(mono, nullptr);
    EXPECT_EQ(mono->sample_rate, 0u);
    EXPECT_EQ(mono->channels, 1u);
    EXPECT_EQ(mono->sample_count, 1000u);
    EXPECT_EQ(mono->data[999], 0.25f);
    free_dv_audio(mono);
    EXPECT_EQ(dv::pipeline::waveform_to_dv_audio(&engine, Tensor<float>()), nullptr);
    EXPECT_EQ(dv::pipeline::waveform_to_dv_audio(nullptr, stereo), nullptr);
}

} // namespace test_video_generation

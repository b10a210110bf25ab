// The decisive branch table of the video latent preparation on the
// recording fake engine (tests/support/fake_video_engine.h): for each model
// version and WAN description, with and without an init image, an end
// image, control frames and driving audio, which latent fields are set,
// their shapes and values, what was encoded and asked of CLIP vision; the
// VACE reference frame, the LTXAV keyframe and strengths, the MiniMax-H3
// sizes, orders, padded audio and perturbation; and every refusal. The
// LTXAV latent-index writes, keyframe append, packing and the refine
// conditioning of an upscaled latent are held to numpy
// (reference/ltxav_conditioning_reference.py).
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "support/fake_video_engine.h"

#include "pipeline/av_latent_packing.h"
#include "pipeline/ltxv_positions.h"
#include "pipeline/video_generation.h"

#include <math.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_video_latents {

using dv::Tensor;
using dv::pipeline::GenerationRequest;
using dv::pipeline::VideoGenerationLatents;
using dv_test::FakeVideoEngine;
using dv_test::LogCapture;
using dv_test::Picture;
using dv_test::video_params;

// Holds the outcome and the request side by side, since both are asserted on. An empty latents is
// a refusal. The request matters because its frame count can end up differing from the params, as
// when 81 frames become 85 for a VACE reference.
struct Prepared {
    std::optional<VideoGenerationLatents> latents;
    GenerationRequest                     request;
};

// The one fake is passed for both engine arguments, so whichever of them the preparation calls,
// the call is recorded on the same object. The request has to be built from the engine and the
// params before the preparation runs on it.
Prepared prepare(FakeVideoEngine & engine, const dv_vid_gen_params_t & p) {
    Prepared out;
    out.request = GenerationRequest(&engine, p);
    out.latents = dv::pipeline::prepare_video_generation_latents(&engine, &engine, p, out.request);
    return out;
}

// Element (x, y, t, c) of a [W, H, T, C(, 1)] tensor.
float at(const Tensor<float> & t, int64_t x, int64_t y, int64_t f, int64_t c) {
    // x runs fastest, then y, frame and channel; a trailing dimension of 1 adds nothing to the
    // offset. In a [4, 4, 3, 4, 1] latent, element (1, 2, 1, 2) is at 1 + 4 * (2 + 4 * (1 + 3 *
    // 2)) = 121. Callers must stay inside the shape, as the formula would otherwise land in
    // another row or frame.
    return t[x + t.shape(0) * (y + t.shape(1) * (f + t.shape(2) * c))];
}

// Every element of frame f, channels [c0, c1), equals v.
bool frame_is(const Tensor<float> & t, int64_t f, int64_t c0, int64_t c1, float v) {
    // The channel range is half open and the first mismatch ends the search. A range that visits
    // no element gives true, which is why many tests assert the shape before they look at values.
    for (int64_t c = c0; c < c1; ++c) {
        for (int64_t y = 0; y < t.shape(1); ++y) {
            for (int64_t x = 0; x < t.shape(0); ++x) {
                if (fabsf(at(t, x, y, f, c) - v) > 1e-6f) {
                    return false;
                }
            }
        }
    }
    return true;
}

bool all_are(const Tensor<float> & t, float v) {
    for (int64_t i = 0; i < t.numel(); ++i) {
        if (fabsf(t[i] - v) > 1e-6f) {
            return false;
        }
    }
    // An empty tensor gives false, so a field that was never set cannot pass as being uniformly
    // zero.
    return !t.empty();
}

using Shape = std::vector<int64_t>;

// 32 x 32 pixels, 9 frames: latent [4, 4, 3, 4, 1] under the WAN rule.
struct WanCase {
    // One row of the table: the name goes into the failure trace, the next two fields pick the
    // branch, the flags say which images are attached, and check does the assertions for that row.
    const char * name;
    ModelVersion version;
    // Copied into engine.desc. It separates rows that share a version: three VERSION_WAN2 rows
    // differ in this text and expect quite different fields.
    const char * desc;
    bool         init, end;
    // Called only after the latents are known to exist and the init latent's shape has been
    // compared. It returns void, which ASSERT macros need; a failed ASSERT inside it leaves the
    // lambda, and the loop goes on to the next row.
    std::function<void(const VideoGenerationLatents &, const FakeVideoEngine &)> check;
};

TEST(VideoLatents, WanLingBotAndHunyuanBranches) {
    // About 0.784 and 0.392. They differ from each other and from the fill values 0, 0.5 and 1, so
    // a latent frame that carries one of them shows which image it came from. The lambdas capture
    // them by reference, which holds because the table lives in the same scope.
    const float init_v = 200.0f / 255.0f, end_v = 100.0f / 255.0f;
    const std::vector<WanCase> cases = {
        { "t2v", VERSION_WAN2, "Wan2.1-T2V-1.3B", false, false,
          [](const VideoGenerationLatents & l, const FakeVideoEngine & e) {
              EXPECT_EQ(l.init_latent.shape(), (Shape{ 4, 4, 3, 4, 1 }));
              EXPECT_TRUE(all_are(l.init_latent, 0.0f));
              EXPECT_TRUE(l.concat_latent.empty() && l.denoise_mask.empty() && l.clip_vision_output.empty());
              EXPECT_TRUE(e.encode_inputs.empty() && e.clip_calls.empty());
          } },
        { "i2v-14b with init", VERSION_WAN2, "Wan2.1-I2V-14B", true, false,
          [&](const VideoGenerationLatents & l, const FakeVideoEngine & e) {
              // The size is asserted before element 0 is read; an empty vector would otherwise be
              // indexed out of range.
              ASSERT_EQ(e.clip_calls.size(), 1u);
              EXPECT_FALSE(e.clip_calls[0].zero_out);
              EXPECT_TRUE(all_are(l.clip_vision_output, init_v));
              EXPECT_TRUE(frame_is(e.encode_inputs[0], 0, 0, 3, init_v));
              // The frames after the given image are filled with mid grey, 0.5, before encoding,
              // not with black.
              EXPECT_TRUE(frame_is(e.encode_inputs[0], 1, 0, 3, 0.5f));
              // In this layout channels 0 to 3 are the mask and 4 to 7 the encoded video. The mask
              // is 1 where a frame is given, so latent frame 0 reads 1 and latent frame 1 reads 0.
              EXPECT_TRUE(frame_is(l.concat_latent, 0, 0, 4, 1.0f));
              EXPECT_TRUE(frame_is(l.concat_latent, 1, 0, 4, 0.0f));
              EXPECT_TRUE(frame_is(l.concat_latent, 0, 4, 8, init_v));
          } },
        { "wan2.2 i2v", VERSION_WAN2_2_I2V, "Wan2.2-I2V-14B", true, false,
          [](const VideoGenerationLatents & l, const FakeVideoEngine & e) {
              // This version takes its image through the concat latent alone: 8 channels, 4 of
              // mask and 4 of latent, with CLIP vision never asked.
              EXPECT_TRUE(e.clip_calls.empty());
              EXPECT_TRUE(l.clip_vision_output.empty());
              EXPECT_EQ(l.concat_latent.shape(), (Shape{ 4, 4, 3, 8, 1 }));
          } },
        { "flf2v", VERSION_WAN2, "Wan2.1-FLF2V-14B", true, true,
          [&](const VideoGenerationLatents & l, const FakeVideoEngine & e) {
              ASSERT_EQ(e.clip_calls.size(), 2u);
              // Both images' vision outputs are joined along the second dimension, 2 * 257 = 514.
              // The second image therefore starts at flat index 8 * 257 = 2056, and finding the
              // end value there proves the order init, then end.
              ASSERT_EQ(l.clip_vision_output.shape(), (Shape{ 8, 514 }));
              EXPECT_NEAR(l.clip_vision_output[0], init_v, 1e-6f);
              EXPECT_NEAR(l.clip_vision_output[8 * 257], end_v, 1e-6f);
              EXPECT_TRUE(frame_is(e.encode_inputs[0], 8, 0, 3, end_v));
              EXPECT_TRUE(frame_is(l.concat_latent, 0, 0, 4, 1.0f));
              EXPECT_TRUE(frame_is(l.concat_latent, 1, 0, 4, 0.0f));
              // Latent frame 2 stands for pixel frames 5 to 8, and its four mask channels for one
              // pixel frame each. Only frame 8 is given, so channels 0 to 2 are 0 and channel 3 is
              // 1.
              EXPECT_TRUE(frame_is(l.concat_latent, 2, 0, 3, 0.0f));
              EXPECT_TRUE(frame_is(l.concat_latent, 2, 3, 4, 1.0f));
          } },
        { "ti2v end only", VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B", false, true,
          [](const VideoGenerationLatents & l, const FakeVideoEngine & e) {
              // An end image without an init image is left out altogether here: it is not even
              // encoded, and the result matches plain text to video.
              EXPECT_TRUE(e.encode_inputs.empty());
              EXPECT_TRUE(all_are(l.init_latent, 0.0f));
              EXPECT_TRUE(l.denoise_mask.empty());
          } },
        { "ti2v init and end", VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B", true, true,
          [&](const VideoGenerationLatents & l, const FakeVideoEngine & e) {
              ASSERT_EQ(e.encode_inputs.size(), 2u);
              // Each image is encoded by itself as a one-frame clip and written into the init
              // latent, unlike the concat branches, which encode one full-length video.
              EXPECT_EQ(e.encode_inputs[0].shape(), (Shape{ 32, 32, 1, 3, 1 }));
              EXPECT_TRUE(frame_is(l.init_latent, 0, 0, 4, init_v));
              EXPECT_TRUE(frame_is(l.init_latent, 1, 0, 4, 0.0f));
              EXPECT_TRUE(frame_is(l.init_latent, 2, 0, 4, end_v));
              ASSERT_EQ(l.denoise_mask.shape(), (Shape{ 4, 4, 3, 1, 1 }));
              // The denoise mask runs opposite to the concat mask: 0 keeps the given latent and 1
              // leaves the frame to be generated. So the first and last frames are 0 and the
              // middle one is 1.
              EXPECT_TRUE(frame_is(l.denoise_mask, 0, 0, 1, 0.0f));
              EXPECT_TRUE(frame_is(l.denoise_mask, 1, 0, 1, 1.0f));
              EXPECT_TRUE(frame_is(l.denoise_mask, 2, 0, 1, 0.0f));
          } },
        { "lingbot ignores the end image", VERSION_LINGBOT_VIDEO, "", true, true,
          [&](const VideoGenerationLatents & l, const FakeVideoEngine & e) {
              EXPECT_EQ(e.encode_inputs.size(), 1u);
              ASSERT_EQ(l.condition_images.size(), 1u);
              EXPECT_EQ(l.condition_images[0].shape(), (Shape{ 32, 32, 3, 1 }));
              // The last frame stays free and zero even though an end image was supplied; had it
              // been used, this mask would read 0 as in the row above.
              EXPECT_TRUE(frame_is(l.denoise_mask, 2, 0, 1, 1.0f));
              EXPECT_TRUE(frame_is(l.init_latent, 2, 0, 4, 0.0f));
          } },
        { "lingbot end only", VERSION_LINGBOT_VIDEO, "", false, true,
          [](const VideoGenerationLatents & l, const FakeVideoEngine & e) {
              EXPECT_TRUE(e.encode_inputs.empty());
              EXPECT_TRUE(l.condition_images.empty() && l.denoise_mask.empty());
          } },
        { "hunyuan end only", VERSION_HUNYUAN_VIDEO, "", false, true,
          [&](const VideoGenerationLatents & l, const FakeVideoEngine &) {
              // Five channels: the latent comes first, in 0 to 3, and a single mask channel last,
              // in 4. That is the reverse of the WAN concat order, and 1 again marks the given
              // frame.
              ASSERT_EQ(l.concat_latent.shape(), (Shape{ 4, 4, 3, 5, 1 }));
              EXPECT_TRUE(frame_is(l.concat_latent, 0, 4, 5, 0.0f));
              EXPECT_TRUE(frame_is(l.concat_latent, 2, 4, 5, 1.0f));
              EXPECT_TRUE(frame_is(l.concat_latent, 2, 0, 4, end_v));
              EXPECT_TRUE(frame_is(l.concat_latent, 0, 0, 4, 0.0f));
              EXPECT_TRUE(all_are(l.init_latent, 0.0f));
          } },
        { "hunyuan without images", VERSION_HUNYUAN_VIDEO, "", false, false,
          [](const VideoGenerationLatents & l, const FakeVideoEngine & e) {
              EXPECT_TRUE(e.encode_inputs.empty() && l.concat_latent.empty());
          } },
    };
    // Each picture is filled with one byte value, so expected latents can be written as a single
    // number per frame.
    Picture init(32, 32, 3, 200), end(32, 32, 3, 100);
    for (const WanCase & c : cases) {
        SCOPED_TRACE(c.name);
        FakeVideoEngine engine(c.version);
        engine.desc           = c.desc;
        dv_vid_gen_params_t p = video_params(32, 32, 9);
        if (c.init) {
            p.init_image = init.image;
        }
        if (c.end) {
            p.end_image = end.image;
        }
        Prepared r = prepare(engine, p);
        // Must stop the test here, since the next lines dereference the optional.
        ASSERT_TRUE(r.latents.has_value());
        EXPECT_EQ(r.latents->init_latent.shape(), (Shape{ 4, 4, 3, 4, 1 }));
        c.check(*r.latents, engine);
    }
}

// The image-to-video variants without their first image: refused naming
// it, before CLIP vision or the autoencoder is asked anything (they once
// sampled from an all-zero vision output and an all-zero mask). The end
// image alone does not stand in for it.
TEST(VideoLatents, ImageToVideoWithoutItsImageIsRefused) {
    Picture end(32, 32, 3, 100);
    for (const char * desc : { "Wan2.1-I2V-14B", "Wan2.2-I2V-14B", "Wan2.1-I2V-1.3B", "Wan2.1-FLF2V-14B" }) {
        for (bool with_end : { false, true }) {
            SCOPED_TRACE(std::string(desc) + (with_end ? " with an end image" : ""));
            // The version stays VERSION_WAN2 for all four descriptions, including the Wan2.2 one,
            // so it is the description that triggers the refusal.
            FakeVideoEngine engine(VERSION_WAN2);
            engine.desc           = desc;
            dv_vid_gen_params_t p = video_params(32, 32, 9);
            if (with_end) {
                p.end_image = end.image;
            }
            // A fresh capture for each combination. The comparison below is against the whole list
            // of errors, so a second error line would fail the test as surely as a missing one.
            LogCapture log;
            EXPECT_FALSE(prepare(engine, p).latents.has_value());
            EXPECT_EQ(log.at(DV_LOG_ERROR),
                      std::vector<std::string>{ std::string("generate_video: ") + desc +
                                                " makes a video from an image, and the request has no init_image" });
            // Together with the next line this fixes the order: the missing image is noticed
            // before either model is asked for anything.
            EXPECT_TRUE(engine.clip_calls.empty());
            EXPECT_TRUE(engine.encode_inputs.empty());
        }
    }
}

TEST(VideoLatents, GreyAndRgbaImagesAreMadeRgb) {
    Picture grey(32, 32, 1, 51), rgba(32, 32, 4, 102);
    for (const Picture * pic : { &grey, &rgba }) {
        SCOPED_TRACE(pic->image.channel);
        // The picture is uniform, so its first byte gives the expected value of all three
        // channels: 51 / 255 = 0.2 for grey and 102 / 255 = 0.4 for RGBA.
        const float     v = (float) pic->bytes[0] / 255.0f;
        FakeVideoEngine engine(VERSION_WAN2_2_I2V);
        engine.desc           = "Wan2.2-I2V-14B";
        dv_vid_gen_params_t p = video_params(32, 32, 9);
        p.init_image          = pic->image;
        ASSERT_TRUE(prepare(engine, p).latents.has_value());
        ASSERT_EQ(engine.encode_inputs.size(), 1u);
        EXPECT_TRUE(frame_is(engine.encode_inputs[0], 0, 0, 3, v));
        // a MiniMax-H3 reference image likewise
        FakeVideoEngine h3(VERSION_MINIMAX_H3, 1);
        dv_vid_gen_params_t q = video_params(32, 32, 22);
        // A single picture serves as an array of length one; the params hold a pointer to it, so
        // the picture has to outlive the call.
        q.ref_images          = &pic->image;
        q.ref_images_count    = 1;
        ASSERT_TRUE(prepare(h3, q).latents.has_value());
        ASSERT_EQ(h3.encode_inputs.size(), 1u);
        EXPECT_EQ(h3.encode_inputs[0].shape(), (Shape{ 32, 32, 1, 3, 1 }));
        EXPECT_TRUE(frame_is(h3.encode_inputs[0], 0, 0, 3, v));
    }
}

TEST(VideoLatents, VaceReferenceFrameAndControlVideo) {
    Picture init(16, 16, 3, 60);
    // Every byte of the picture called red is 255, so after scaling all three channels read 1.0,
    // not just the first.
    Picture red(16, 16, 3, 255), grey(16, 16, 1, 51);
    FakeVideoEngine engine(VERSION_WAN2);
    engine.desc           = "Wan2.1-VACE-1.3B";
    dv_vid_gen_params_t p = video_params(16, 16, 81);
    p.init_image          = init.image;
    const dv_image_t controls[] = { red.image, grey.image, red.image };
    p.control_frames       = controls;
    p.control_frames_count = 3;
    LogCapture log;
    Prepared   r = prepare(engine, p);
    // A request that the preparation accepts in full must not produce a warning either; each such
    // line is reported with its text.
    for (const auto & line : log.lines) {
        if (line.level >= DV_LOG_WARN) {
            ADD_FAILURE() << line.text;
        }
    }
    ASSERT_TRUE(r.latents.has_value());
    const VideoGenerationLatents & l = *r.latents;
    // The reference takes one latent frame, which is worth four pixel frames: 81 + 4 = 85. In
    // latents that is 21 + 1 = 22.
    EXPECT_EQ(r.request.frames, 85);
    EXPECT_EQ(l.vace_ref_latent_frames, 1);
    // 72 channels: 4 for the inactive latent, 4 for the reactive one, and 64 for the mask, one for
    // each pixel of the 8 x 8 block behind a latent cell.
    ASSERT_EQ(l.vace_context.shape(), (Shape{ 2, 2, 22, 2 * 4 + 64, 1 }));
    EXPECT_TRUE(frame_is(l.vace_context, 0, 0, 4, 60.0f / 255.0f));  // the reference latent
    EXPECT_TRUE(frame_is(l.vace_context, 0, 4, 8, 0.0f));            // and its zero half
    EXPECT_TRUE(frame_is(l.vace_context, 0, 8, 72, 0.0f));           // masked out
    for (int f = 1; f < 22; ++f) {
        EXPECT_TRUE(frame_is(l.vace_context, f, 8, 72, 1.0f)) << f;
    }
    // the generated latent gets a leading frame for the reference
    EXPECT_EQ(l.init_latent.shape(), (Shape{ 2, 2, 22, 4, 1 }));
    // encodes: the reference, the inactive video, the reactive video
    ASSERT_EQ(engine.encode_inputs.size(), 3u);
    // No mask was given, so the whole picture area counts as reactive and the inactive video is
    // grey throughout.
    EXPECT_TRUE(all_are(engine.encode_inputs[1], 0.5f));
    const Tensor<float> & reactive = engine.encode_inputs[2];
    ASSERT_EQ(reactive.shape(), (Shape{ 16, 16, 81, 3, 1 }));
    EXPECT_TRUE(frame_is(reactive, 0, 0, 3, 1.0f));
    // a grey control frame is made RGB, not refused
    EXPECT_TRUE(frame_is(reactive, 1, 0, 3, 51.0f / 255.0f));
    EXPECT_TRUE(frame_is(reactive, 2, 0, 3, 1.0f));
    // Three control frames cover 0 to 2; the remaining 78 of the 81 are padded with grey instead
    // of repeating the last one.
    for (int f = 3; f < 81; ++f) {
        ASSERT_TRUE(frame_is(reactive, f, 0, 3, 0.5f)) << f;
    }
    // inactive context frames follow the inactive video, reactive the control
    EXPECT_TRUE(frame_is(l.vace_context, 1, 0, 4, 0.5f));
    // Context frame 0 belongs to the reference, so context frame 1 is the first frame of the
    // control video, and its reactive half carries that frame's 1.0.
    EXPECT_TRUE(frame_is(l.vace_context, 1, 4, 8, 1.0f));

    // without a reference the frame count stays and no frame is masked out
    FakeVideoEngine plain(VERSION_WAN2);
    plain.desc             = "Wan2.x-VACE-14B";
    dv_vid_gen_params_t q  = video_params(16, 16, 81);
    // Neither a reference nor control frames are given, yet a full VACE context is still built, 21
    // frames long.
    Prepared            r2 = prepare(plain, q);
    ASSERT_TRUE(r2.latents.has_value());
    EXPECT_EQ(r2.request.frames, 81);
    EXPECT_EQ(r2.latents->vace_ref_latent_frames, 0);
    EXPECT_EQ(r2.latents->vace_context.shape(), (Shape{ 2, 2, 21, 72, 1 }));
}

TEST(VideoLatents, SpeechToVideo) {
    Picture    init(32, 32, 3, 90), end(32, 32, 3, 10);
    std::vector<float> speech(16000, 0.1f);
    // One second at 16 kHz. The clip borrows the speech buffer, which therefore has to live until
    // the last case has run.
    dv_audio_t clip{ 16000, 1, speech.size(), speech.data() };
    struct Case {
        const char * name;
        int          clips;
        bool         init, end, encoder;
        const char * error;  // null: prepared
    };
    const Case cases[] = {
        { "two clips", 2, false, false, true, "Wan2.2 S2V supports a single driving audio track" },
        { "no clip", 0, true, true, false, nullptr },
        { "no speech encoder", 1, false, false, false, "S2V audio conditioning requires audio_encoder_path (wav2vec2)" },
        { "clip and reference", 1, true, false, true, nullptr },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture      log;
        FakeVideoEngine engine(VERSION_WAN2_2_S2V);
        engine.desc          = "Wan2.2-S2V-14B";
        engine.audio_encoder = c.encoder;
        // Numbered 0 upwards, so no two elements are alike. The last dimension is the two layers
        // that reappear in the audio window's shape.
        engine.embedding     = Tensor<float>({ 4, 100, 2 });
        for (int64_t i = 0; i < engine.embedding.numel(); ++i) {
            engine.embedding[i] = (float) i;
        }
        dv_vid_gen_params_t p = video_params(32, 32, 9);
        const dv_audio_t clips[] = { clip, clip };
        p.audio_clips            = clips;
        // The count alone says how many clips there are: the array pointer is set even in the case
        // with none.
        p.audio_clips_count      = c.clips;
        if (c.init) {
            p.init_image = init.image;
        }
        if (c.end) {
            p.end_image = end.image;
        }
        Prepared r = prepare(engine, p);
        if (c.error != nullptr) {
            EXPECT_FALSE(r.latents.has_value());
            EXPECT_EQ(log.count(DV_LOG_ERROR, c.error), 1u);
            continue;
        }
        ASSERT_TRUE(r.latents.has_value());
        const VideoGenerationLatents & l = *r.latents;
        // The end image is dropped with a warning, not refused. The case that sets it must still
        // succeed, and the others must not log the warning.
        EXPECT_EQ(log.count(DV_LOG_WARN, "Wan2.2 S2V ignores end_image"), c.end ? 1u : 0u);
        ASSERT_EQ(l.ref_latents.size(), c.init ? 1u : 0u);
        if (c.init) {
            // Reference latents have four dimensions, one frame long, without the trailing 1 that
            // the init latent has.
            EXPECT_EQ(l.ref_latents[0].shape(), (Shape{ 4, 4, 1, 4 }));
            EXPECT_TRUE(all_are(l.ref_latents[0], 90.0f / 255.0f));
        }
        if (c.clips == 0) {
            EXPECT_TRUE(l.s2v_audio_window.empty());
        } else {
            // 4 x 3 latent frames of window over the embedding's two layers
            EXPECT_EQ(l.s2v_audio_window.shape(), (Shape{ 4, 12, 2 }));
            EXPECT_EQ(engine.embedded_samples, (std::vector<uint64_t>{ 16000 }));
        }
    }
}

TEST(VideoLatents, LtxavKeyframeAndStrengths) {
    Picture init(32, 32, 3, 255), end(32, 32, 3, 0);
    struct Case {
        float strength;
        float mask;
    };
    // The mask at a conditioned frame is 1 - strength, with strength held to 0..1. So 0.75 leaves
    // 0.25, 1.5 counts as 1 and leaves 0, and -1 counts as 0 and leaves 1, which means the frame
    // is generated freely.
    for (const Case & c : { Case{ 0.75f, 0.25f }, Case{ 1.5f, 0.0f }, Case{ -1.0f, 1.0f } }) {
        SCOPED_TRACE(c.strength);
        FakeVideoEngine engine(VERSION_LTXAV, 8);
        dv_vid_gen_params_t p = video_params(32, 32, 121);
        p.fps                 = 24;
        p.strength            = c.strength;
        p.init_image          = init.image;
        p.end_image           = end.image;
        Prepared r            = prepare(engine, p);
        ASSERT_TRUE(r.latents.has_value());
        const VideoGenerationLatents & l = *r.latents;
        EXPECT_EQ(l.num_audio_latents, 127);
        EXPECT_EQ(l.audio_latent.shape(), (Shape{ 16, 127, 8, 1 }));
        // 121 pixel frames give (121 - 1) / 8 + 1 = 16 latent frames. The keyframe is counted
        // apart from them, so the real clip length can still be told after the append makes the
        // tensor 17 frames long.
        EXPECT_EQ(l.base_latent_frames, 16);
        EXPECT_EQ(l.keyframe_latent_frames, 1);
        // 16 video latent frames, the appended keyframe, then the audio
        // planes: ceil(16,256 / (4·4·17)) = 60 of them
        ASSERT_EQ(l.init_latent.shape(), (Shape{ 4, 4, 17, 64, 1 }));
        EXPECT_TRUE(frame_is(l.init_latent, 0, 0, 4, 1.0f));
        EXPECT_TRUE(frame_is(l.init_latent, 16, 0, 4, 0.0f));
        ASSERT_EQ(l.denoise_mask.shape(), (Shape{ 4, 4, 17, 64, 1 }));
        EXPECT_TRUE(frame_is(l.denoise_mask, 0, 0, 4, c.mask));
        EXPECT_TRUE(frame_is(l.denoise_mask, 16, 0, 4, c.strength < 0 ? 1.0f : c.mask));
        // Frame 0 and the appended frame 16 are the conditioned ones; everything between them must
        // stay fully denoised.
        for (int f = 1; f < 16; ++f) {
            ASSERT_TRUE(frame_is(l.denoise_mask, f, 0, 4, 1.0f)) << f;
        }
        // Channels 4 and up hold the packed audio, which no image conditions, so its mask stays 1.
        EXPECT_TRUE(frame_is(l.denoise_mask, 5, 4, 64, 1.0f));
        // [2, 3, tokens]: the 16 target frames' 16 cells, then the keyframe's
        EXPECT_EQ(l.keyframe_positions.numel(), 6 * 16 * 17);
    }
    // text to audio and video: the zero latent packed with the audio
    FakeVideoEngine t2v(VERSION_LTXAV, 8);
    dv_vid_gen_params_t p = video_params(32, 32, 121);
    p.fps                 = 24;
    Prepared r            = prepare(t2v, p);
    ASSERT_TRUE(r.latents.has_value());
    // Without a keyframe each plane holds 4 * 4 * 16 = 256 values, so the 16,256 audio values need
    // 63.5, rounded up to 64 planes, against 60 when there are 17 frames.
    EXPECT_EQ(r.latents->init_latent.shape(), (Shape{ 4, 4, 16, 4 + 64, 1 }));
    EXPECT_TRUE(r.latents->denoise_mask.empty());
    // control frames are refused
    LogCapture          log;
    Picture             frame(32, 32, 3, 1);
    // The params that just succeeded are used again with one field added, so the control frame
    // must be the cause of the refusal.
    p.control_frames       = &frame.image;
    p.control_frames_count = 1;
    EXPECT_FALSE(prepare(t2v, p).latents.has_value());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "LTXAV control_frames are not implemented"), 1u);
}

// A byte image from a host [W, H, 3] tensor of byte values.
struct ByteImage {
    // The pixel storage that image points into, so image may be used only while this object is
    // alive.
    std::vector<uint8_t> bytes;
    dv_image_t           image{};
    // The values must already lie in 0..255, as they are cast to bytes without rounding or
    // clamping.
    explicit ByteImage(const Tensor<float> & t) {
        const int64_t W = t.shape(0), H = t.shape(1), C = t.shape(2);
        bytes.resize((size_t) (W * H * C));
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) {
                for (int64_t c = 0; c < C; ++c) {
                    // Turns planar order into interleaved order. In a 2 x 2 x 3 image, pixel (1,
                    // 0) of channel 2 is read from 1 + 2 * (0 + 2 * 2) = 9 and written to (0 * 2 +
                    // 1) * 3 + 2 = 5.
                    bytes[(size_t) ((y * W + x) * C + c)] = (uint8_t) t[x + W * (y + H * c)];
                }
            }
        }
        image = { (uint32_t) W, (uint32_t) H, (uint32_t) C, bytes.data() };
    }
};

::testing::AssertionResult near_tensor(const Tensor<float> & got, const Tensor<float> & want, float tol = 1e-6f) {
    // Shapes come first, so the element loop cannot read past the shorter tensor and a wrong
    // layout is reported as such.
    if (got.shape() != want.shape()) {
        return ::testing::AssertionFailure() << "shape " << dv::tensor_shape_to_string(got.shape()) << " vs "
                                             << dv::tensor_shape_to_string(want.shape());
    }
    for (int64_t i = 0; i < got.numel(); ++i) {
        // Written as a negation so that a NaN fails too: every comparison with NaN is false, and a
        // plain greater-than test would let it through.
        if (!(fabsf(got[i] - want[i]) <= tol)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// The reference cases carry different sets of tensors, so optional ones are looked up by label
// before they are fetched.
bool has_tensor(const dv_test::RefCase & c, const std::string & label) {
    return std::find(c.labels.begin(), c.labels.end(), label) != c.labels.end();
}

TEST(VideoLatents, LtxavConditioningMatchesNumpy) {
    const auto cases = dv_test::reference_cases("ltxav_conditioning_reference.py", "5");
    // Counted per kind and compared at the end; without that, a reference that yields no cases
    // would run no loop body and pass.
    int        first = 0, refine = 0;
    for (const dv_test::RefCase & c : cases) {
        std::string trace = c.kind;
        for (const std::string & w : c.words) {
            trace += " " + w;
        }
        SCOPED_TRACE(trace);
        const int frames = std::stoi(c.words[0]), fps = std::stoi(c.words[1]);
        // Null stands for an image the case does not have. The params later borrow the pixel
        // buffer, so both pointers are declared outside the branches that fill them.
        std::unique_ptr<ByteImage> init, end;
        if (has_tensor(c, "init")) {
            init = std::make_unique<ByteImage>(c.tensor("init"));
        }
        if (has_tensor(c, "end")) {
            end = std::make_unique<ByteImage>(c.tensor("end"));
        }
        FakeVideoEngine     engine(VERSION_LTXAV, 8);
        dv_vid_gen_params_t p = video_params(32, 32, frames);
        p.fps                 = fps;
        if (init) {
            p.init_image = init->image;
        }
        if (end) {
            p.end_image = end->image;
        }
        // Two kinds of case share the setup above. This one runs the whole preparation; any other
        // kind is taken as a refine case and starts from a latent that is already upscaled.
        if (c.kind == "first") {
            ++first;
            // The third word depends on the kind: here it is the strength, in a refine case it is
            // the number of base latent frames.
            p.strength                 = std::stof(c.words[2]);
            Prepared r                 = prepare(engine, p);
            ASSERT_TRUE(r.latents.has_value());
            const VideoGenerationLatents & l = *r.latents;
            const Tensor<float> & counts     = c.tensor("frames");
            // The reference passes its counts as a float tensor, in the order base frames,
            // keyframes, audio latents.
            EXPECT_EQ(l.base_latent_frames, (int64_t) counts[0]);
            EXPECT_EQ(l.keyframe_latent_frames, (int64_t) counts[1]);
            EXPECT_EQ(l.num_audio_latents, (int) counts[2]);
            EXPECT_TRUE(near_tensor(l.init_latent, c.tensor("latent")));
            // A missing mask is an expectation in itself: the field must then be empty, not filled
            // with ones.
            if (has_tensor(c, "mask")) {
                EXPECT_TRUE(near_tensor(l.denoise_mask, c.tensor("mask")));
            } else {
                EXPECT_TRUE(l.denoise_mask.empty());
            }
            if (l.keyframe_latent_frames > 0) {
                // the keyframe sits at the clip's last pixel frame
                EXPECT_TRUE(dv_test::same_tensor(
                    l.keyframe_positions, dv::pipeline::build_ltxv_video_positions(4, 4, l.base_latent_frames, 1,
                                                                                   frames - 1, 1, fps, 8, 8, true)));
            } else {
                EXPECT_TRUE(l.keyframe_positions.empty());
            }
            continue;
        }
        ++refine;
        const int64_t     base = std::stoll(c.words[2]);
        const int         n    = std::stoi(c.words[3]);
        // Filled by hand because the refine step is called directly, without a first stage that
        // would have produced the request and the latent records.
        GenerationRequest request;
        request.frames           = frames;
        request.fps              = fps;
        request.vae_scale_factor = 8;
        VideoGenerationLatents latents;
        // A one-frame clip has no room for a separate keyframe, so its record is zero; longer
        // clips carry one appended keyframe after base frames.
        latents.base_latent_frames     = frames != 1 ? base : 0;
        latents.keyframe_latent_frames = frames != 1 ? 1 : 0;
        latents.num_audio_latents      = n;
        Tensor<float> latent = c.tensor("latent"), mask;
        // A recognisable value with a shape no real positions have. It shows whether the refine
        // step wrote new positions or left the caller's alone.
        const Tensor<float> sentinel  = dv::full<float>({ 3 }, 7.0f);
        Tensor<float>       positions = sentinel;
        LogCapture          log;
        ASSERT_TRUE(dv::pipeline::apply_ltxv_refine_image_conditioning(&engine, &engine, p, request, latents, &latent,
                                                                       &mask, &positions));
        EXPECT_TRUE(near_tensor(latent, c.tensor("out_latent")));
        EXPECT_TRUE(near_tensor(mask, c.tensor("out_mask")));
        // the images are encoded at the upscaled size
        for (const Tensor<float> & x : engine.encode_inputs) {
            // The params still say 32 x 32, so the size must come from the upscaled latent: 8 x 6
            // cells times the scale factor 8 gives 64 x 48.
            EXPECT_EQ(x.shape(), (Shape{ 64, 48, 1, 3, 1 }));
        }
        EXPECT_EQ(log.count(DV_LOG_INFO, "LTXV refine image conditioning applied at 64x48"), 1u);
        // Positions are rebuilt only where an end image becomes an appended keyframe. The grid is
        // then the upscaled 8 x 6, while the keyframe's time, frames - 1, does not change with the
        // size.
        if (end && frames != 1) {
            EXPECT_TRUE(dv_test::same_tensor(
                positions, dv::pipeline::build_ltxv_video_positions(8, 6, base, 1, frames - 1, 1, fps, 8, 8, true)));
        } else {
            EXPECT_TRUE(dv_test::same_tensor(positions, sentinel));
        }
    }
    // Adding a case to the reference script means raising one of these two counts.
    EXPECT_EQ(first, 7);
    EXPECT_EQ(refine, 5);
}

TEST(VideoLatents, LtxavConditioningRefusals) {
    Picture small(32, 32, 3, 200), large(64, 64, 3, 100);
    // the first stage: an end image whose latent the clip cannot take
    for (int frames : { 1, 17 }) {
        SCOPED_TRACE(frames);
        LogCapture      log;
        FakeVideoEngine engine(VERSION_LTXAV, 8);
        // The video latent has 4 channels, so an encoded image with 5 cannot be written into it or
        // appended to it.
        engine.encode_channels = 5;
        dv_vid_gen_params_t p  = video_params(32, 32, frames);
        p.fps                  = 24;
        p.end_image            = small.image;
        EXPECT_FALSE(prepare(engine, p).latents.has_value());
        // The message tells the two paths apart: a one-frame clip takes the end image in place, a
        // longer one appends it as a keyframe.
        EXPECT_EQ(log.count(DV_LOG_ERROR, frames == 1 ? "invalid LTXAV end condition latent shape"
                                                      : "invalid LTXAV end keyframe latent shape"),
                  1u);
    }
    // the refine stage over an upscaled [8, 8, 3, 4 + k] latent with 10
    // audio frames
    struct Case {
        const char * name;
        bool         init, end;
        int          frames;
        // What the first stage would have recorded: base is where the keyframe starts in the
        // latent, keyframes how many frames it takes.
        int64_t      base, keyframes;
        int          audio_frames;
        // Zero-based index of the encode that fails, or -1 for none. Index 0 must hit the init
        // image and 1 the end image, which also fixes the order of encoding.
        int          fail_encode_at;
        const char * error;  // null: succeeds
    };
    // Two rows in numbers. A base of 3 puts the keyframe at index 3 of a latent whose frames are 0
    // to 2. And 60 audio frames need 16 * 60 * 8 = 7,680 values, while the 10 packed ones (1,280
    // values at 192 a plane) fill 7 planes, room for 1,344.
    const Case cases[] = {
        { "no images: untouched", false, false, 17, 2, 1, 10, -1, nullptr },
        { "no keyframe record", false, true, 17, 0, 0, 10, -1,
          "LTXV FLF2V refine conditioning requires low-resolution keyframe conditioning metadata" },
        { "keyframe past the latent", false, true, 17, 3, 1, 10, -1,
          "invalid LTXAV end image latent range: start=3, length=1, latent_frames=3" },
        { "more audio than the planes hold", true, false, 17, 2, 1, 60, -1,
          "failed to unpack LTXAV audio latent before image-to-video inplace conditioning" },
        { "init encode fails", true, true, 17, 2, 1, 10, 0, "failed to encode LTXAV init image" },
        { "end encode fails", true, true, 17, 2, 1, 10, 1, "failed to encode LTXAV end image" },
    };
    // Each element holds its own index, so a frame written to the wrong place would show in the
    // comparison with the packed latent.
    Tensor<float> video({ 8, 8, 3, 4, 1 });
    for (int64_t i = 0; i < video.numel(); ++i) {
        video[i] = (float) i;
    }
    const Tensor<float> packed = dv::pipeline::pack_ltxav_audio_and_video_latents(
        video, dv::full<float>({ 16, 10, 8, 1 }, 0.5f));
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture      log;
        FakeVideoEngine engine(VERSION_LTXAV, 8);
        engine.fail_encode_at = c.fail_encode_at;
        dv_vid_gen_params_t p = video_params(64, 64, c.frames);
        if (c.init) {
            p.init_image = large.image;
        }
        if (c.end) {
            p.end_image = large.image;
        }
        GenerationRequest request;
        request.frames           = c.frames;
        request.fps              = 24;
        request.vae_scale_factor = 8;
        VideoGenerationLatents latents;
        latents.base_latent_frames     = c.base;
        latents.keyframe_latent_frames = c.keyframes;
        latents.num_audio_latents      = c.audio_frames;
        // All three in-out tensors start with known contents so that any write to them can be seen
        // afterwards.
        Tensor<float>       latent = packed, mask = dv::full<float>({ 2 }, 3.0f), positions = dv::full<float>({ 1 }, 5.0f);
        const bool ok = dv::pipeline::apply_ltxv_refine_image_conditioning(&engine, &engine, p, request, latents,
                                                                           &latent, &mask, &positions);
        EXPECT_EQ(ok, c.error == nullptr);
        if (c.error != nullptr) {
            EXPECT_EQ(log.count(DV_LOG_ERROR, c.error), 1u);
        }
        // a refusal, like a request without images, changes nothing
        EXPECT_TRUE(dv_test::same_tensor(latent, packed));
        // The strictest row is the failing end encode: by then the init image has been encoded
        // successfully, and still nothing of it may show. Results may reach the caller's tensors
        // only after the last step that can fail.
        EXPECT_TRUE(dv_test::same_tensor(mask, dv::full<float>({ 2 }, 3.0f)));
        EXPECT_TRUE(dv_test::same_tensor(positions, dv::full<float>({ 1 }, 5.0f)));
    }
}

TEST(VideoLatents, MiniMaxH3ReferenceVideoSizes) {
    struct Case {
        uint32_t w, h;
        int64_t  out_w, out_h;
    };
    // Both sides end on multiples of 32: 720 becomes 736 = 23 * 32 and 240 becomes 256 = 8 * 32,
    // while 1920 x 1080 is also scaled down, to 42 * 32 by 24 * 32. The request's own 32 x 32 does
    // not limit any of them.
    for (const Case & c : { Case{ 1920, 1080, 1344, 768 }, Case{ 1280, 720, 1280, 736 }, Case{ 320, 240, 320, 256 } }) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Picture         frame(c.w, c.h, 3, 128);
        const dv_image_t frames[] = { frame.image, frame.image, frame.image, frame.image, frame.image };
        // Five frames at 24 fps is the least that is accepted. The empty braces mean no
        // soundtrack, so the video is the one thing to encode.
        dv_ref_video_t  video{ frames, 5, 24, {} };
        FakeVideoEngine engine(VERSION_MINIMAX_H3, 1);
        dv_vid_gen_params_t p = video_params(32, 32, 22);
        p.ref_videos          = &video;
        p.ref_videos_count    = 1;
        Prepared r            = prepare(engine, p);
        ASSERT_TRUE(r.latents.has_value());
        ASSERT_EQ(engine.encode_inputs.size(), 1u);
        EXPECT_EQ(engine.encode_inputs[0].shape(), (Shape{ c.out_w, c.out_h, 5, 3, 1 }));
    }
}

TEST(VideoLatents, MiniMaxH3ReferencesInOrder) {
    // 48 frames at 12 fps for a 124-frame request: 96 frames at 24 fps,
    // k = 90; frame t reads source frame t / 2
    std::vector<Picture>    pictures;
    std::vector<dv_image_t> frames;
    for (int i = 0; i < 48; ++i) {
        // Each source frame gets its own brightness, which later identifies it. The largest, 47 *
        // 5 = 235, still fits a byte.
        pictures.emplace_back(32, 32, 3, (uint8_t) (i * 5));
    }
    // The descriptors are collected in a second loop, once the vector has stopped growing, because
    // growth relocates the Picture objects.
    for (const Picture & pic : pictures) {
        frames.push_back(pic.image);
    }
    // Half a second of stereo: 24,000 samples for each of two channels at 48 kHz.
    std::vector<float> stereo(2 * 24000, 0.25f);
    dv_ref_video_t     video{ frames.data(), 48, 12, { 48000, 2, 24000, stereo.data() } };
    Picture            image(64, 64, 3, 77);
    // A ramp, not a constant, so that the resampling check below can tell a wrong position from a
    // right one.
    std::vector<float> mono(16000);
    for (size_t i = 0; i < mono.size(); ++i) {
        mono[i] = (float) i / 16000.0f;
    }
    dv_audio_t      clip{ 16000, 1, mono.size(), mono.data() };
    FakeVideoEngine engine(VERSION_MINIMAX_H3, 1);
    engine.audio_vae      = true;
    engine.audio_in_rate  = 44100;
    dv_vid_gen_params_t p = video_params(32, 32, 124);
    p.ref_images          = &image.image;
    p.ref_images_count    = 1;
    p.ref_videos          = &video;
    p.ref_videos_count    = 1;
    p.audio_clips         = &clip;
    p.audio_clips_count   = 1;
    Prepared r            = prepare(engine, p);
    ASSERT_TRUE(r.latents.has_value());
    const VideoGenerationLatents & l = *r.latents;
    EXPECT_EQ(l.num_audio_latents, 207);
    EXPECT_EQ(l.audio_latent.shape(), (Shape{ 207, 2, 32, 1 }));
    // Two visual latents, the image and the video, and two audio latents, the video's soundtrack
    // and the separate clip, are described by three blocks because the video and its soundtrack
    // share one.
    ASSERT_EQ(l.ref_latents.size(), 2u);
    ASSERT_EQ(l.ref_audio_latents.size(), 2u);
    ASSERT_EQ(l.reference_blocks.size(), 3u);
    // Each row is kind, index into ref_latents, index into ref_audio_latents, with -1 for none.
    // The middle row joins latent 1 with audio 0, and the clip takes audio 1, so the soundtrack
    // comes before the clip.
    const int want_blocks[3][3] = { { 0, 0, -1 }, { 3, 1, 0 }, { 2, -1, 1 } };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(l.reference_blocks[i].kind, want_blocks[i][0]) << i;
        EXPECT_EQ(l.reference_blocks[i].video, want_blocks[i][1]) << i;
        EXPECT_EQ(l.reference_blocks[i].audio, want_blocks[i][2]) << i;
    }
    ASSERT_EQ(l.presentation_items.size(), 4u);
    // Four items for three blocks: here the soundtrack counts separately, and an item of the audio
    // kind stands on either side of the video at index 2.
    const int kinds[] = { 0, 2, 1, 2 };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(l.presentation_items[i].kind, kinds[i]) << i;
    }
    // the reference image is smaller than the request's area: kept, in
    // multiples of 32
    EXPECT_EQ(l.presentation_items[0].tensors.at(0).shape(), (Shape{ 32, 32, 3, 1 }));
    // The video is shown as one still every half second. Its 90 frames at 24 fps last 3.75 s, so
    // the times run from 0 to 3.5, eight in all. Half a second is six source frames at 12 fps, so
    // still 7 is source frame 42 with byte 210.
    const auto & shown = l.presentation_items[2];
    ASSERT_EQ(shown.tensors.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(shown.values[i], 0.5f * (float) i);
        EXPECT_FLOAT_EQ(shown.tensors[i][0], (float) (6 * i * 5) / 255.0f) << i;
    }
    ASSERT_EQ(engine.encode_inputs.size(), 2u);
    const Tensor<float> & clip_video = engine.encode_inputs[1];
    ASSERT_EQ(clip_video.shape(), (Shape{ 32, 32, 90, 3, 1 }));
    // The integer division comes first and repeats each source frame: t = 4 and t = 5 both read
    // frame 2, byte 10. The 90 frames kept of 96 are the largest count of the form 17n + 5 that
    // fits, the form that 5, 22 and 124 in these tests also have.
    for (int t = 0; t < 90; ++t) {
        ASSERT_NEAR(at(clip_video, 0, 0, t, 0), (float) (t / 2 * 5) / 255.0f, 1e-6f) << t;
    }
    // the clip: 16,000 samples at 16 kHz for a 44.1 kHz runner, d = 44,100,
    // padded with silence to 44,800; both channels interpolate the mono clip
    ASSERT_EQ(engine.audio_encodes.size(), 2u);
    const Tensor<float> & wave = engine.audio_encodes[1];
    ASSERT_EQ(wave.shape(), (Shape{ 44800, 1, 2, 1 }));
    // A sparse walk keeps the check quick. The rate ratio is 160 / 441 and 97 shares no factor
    // with 441, so the samples fall on many different fractions between two source samples.
    for (int64_t i = 0; i < 44800; i += 97) {
        // The channels lie one after the other, so the right one starts a whole padded length,
        // 44,800, after the left.
        const float left = wave[i], right = wave[i + 44800];
        EXPECT_EQ(left, right) << i;
        if (i >= 44100) {
            EXPECT_EQ(left, 0.0f) << i;
        } else {
            // Linear interpolation at the same moment in the source. Output sample 97 falls at
            // 35.19, between source samples 35 and 36.
            const double pos  = (double) i * 16000.0 / 44100.0;
            // Both neighbours are held to the last source sample. Output 44,099 falls at
            // 15,999.64, where the upper neighbour would be 16,000, one past the end, so the last
            // value is repeated.
            const size_t lo   = std::min<size_t>((size_t) pos, 15999), hi = std::min<size_t>(lo + 1, 15999);
            const double want = mono[lo] + (mono[hi] - mono[lo]) * (pos - (double) lo);
            EXPECT_NEAR(left, want, 1e-6) << i;
        }
    }
    // the video's own stereo: 24,000 samples at 48 kHz -> 22,050, 22,400 padded
    EXPECT_EQ(engine.audio_encodes[0].shape(), (Shape{ 22400, 1, 2, 1 }));
}

TEST(VideoLatents, MiniMaxH3PerturbationAndKeyframes) {
    Picture         a(32, 32, 3, 120);
    // The same picture twice, so any difference between the two latents could come only from the
    // noise.
    const dv_image_t two[] = { a.image, a.image };
    FakeVideoEngine engine(VERSION_MINIMAX_H3, 1);
    dv_vid_gen_params_t p = video_params(32, 32, 22);
    p.ref_images          = two;
    p.ref_images_count    = 2;
    Prepared r            = prepare(engine, p);
    ASSERT_TRUE(r.latents.has_value());
    const auto & refs = r.latents->ref_latents;
    ASSERT_EQ(refs.size(), 2u);
    // equal shapes draw equal noise: the generator starts afresh per latent
    EXPECT_EQ(refs[0].values(), refs[1].values());
    const float clean = 120.0f / 255.0f;
    float       moved = 0.0f;
    for (int64_t i = 0; i < refs[0].numel(); ++i) {
        // The latent is expected to be 0.999 of the encoded value plus a little noise. The bound
        // of 0.01 keeps the noise small, and the maximum kept here shows that something moved at
        // all.
        moved = std::max(moved, fabsf(refs[0][i] - 0.999f * clean));
        EXPECT_LT(fabsf(refs[0][i] - 0.999f * clean), 0.01f);
    }
    EXPECT_GT(moved, 0.0f);

    // keyframes: the init and end images at frames 0 and frames - 1
    Picture         end(32, 32, 3, 30);
    FakeVideoEngine kf(VERSION_MINIMAX_H3, 1);
    dv_vid_gen_params_t q = video_params(32, 32, 22);
    q.init_image          = a.image;
    q.end_image           = end.image;
    Prepared k            = prepare(kf, q);
    ASSERT_TRUE(k.latents.has_value());
    // The end image sits on the last pixel frame, 22 - 1 = 21; the indices count pixel frames, not
    // latent ones.
    EXPECT_EQ(k.latents->keyframe_indices, (std::vector<int32_t>{ 0, 21 }));
    EXPECT_EQ(k.latents->condition_images.size(), 2u);
    EXPECT_EQ(k.latents->ref_latents.size(), 2u);
    // Keyframes use condition_images and ref_latents, but leave the block and presentation lists
    // to reference requests.
    EXPECT_TRUE(k.latents->reference_blocks.empty() && k.latents->presentation_items.empty());
}

TEST(VideoLatents, MiniMaxH3Refusals) {
    Picture            image(32, 32, 3, 1);
    std::vector<float> samples(16, 0.5f);
    const dv_image_t   four[] = { image.image, image.image, image.image, image.image };
    // One frame short of the minimum of five; no resampling can add one, as the clip is already at
    // 24 fps.
    dv_ref_video_t     short_video{ four, 4, 24, {} };
    struct Case {
        const char * name;
        // Changes the otherwise valid default params into the one bad request of the case.
        std::function<void(dv_vid_gen_params_t &)> set;
        // Whether the fake has an audio autoencoder. It is false in a single row, where that
        // absence is the thing refused.
        bool         vae;
        const char * error;
    };
    const Case cases[] = {
        { "negative count", [](dv_vid_gen_params_t & p) { p.ref_images_count = -1; }, true,
          "invalid MiniMax-H3 Ref2VA input arrays" },
        { "null array", [](dv_vid_gen_params_t & p) { p.ref_videos_count = 1; }, true,
          "invalid MiniMax-H3 Ref2VA input arrays" },
        { "references and keyframes", [&](dv_vid_gen_params_t & p) {
              p.ref_images = &image.image; p.ref_images_count = 1; p.init_image = image.image; }, true,
          "MiniMax-H3 keyframes and Ref2VA references cannot be used together" },
        { "control frames", [&](dv_vid_gen_params_t & p) { p.control_frames = &image.image; p.control_frames_count = 1; },
          true, "MiniMax-H3 control_frames are not implemented" },
        { "four frames", [&](dv_vid_gen_params_t & p) { p.ref_videos = &short_video; p.ref_videos_count = 1; }, true,
          "MiniMax-H3 reference video 1 needs at least 5 frames at 24 fps" },
        { "audio without its autoencoder", [&](dv_vid_gen_params_t & p) {
              // Static because the params keep a pointer to the clip after this lambda has
              // returned; a plain local would be gone by the time the preparation reads it.
              static dv_audio_t clip; clip = { 16000, 1, samples.size(), samples.data() };
              p.audio_clips = &clip; p.audio_clips_count = 1; }, false,
          "MiniMax-H3 Ref2VA audio requires audio_vae_path with encoder weights" },
        { "audio without a rate", [&](dv_vid_gen_params_t & p) {
              static dv_audio_t clip; clip = { 0, 1, samples.size(), samples.data() };
              p.audio_clips = &clip; p.audio_clips_count = 1; }, true, "invalid MiniMax-H3 reference audio" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture          log;
        FakeVideoEngine     engine(VERSION_MINIMAX_H3, 1);
        engine.audio_vae      = c.vae;
        dv_vid_gen_params_t p = video_params(32, 32, 22);
        c.set(p);
        EXPECT_FALSE(prepare(engine, p).latents.has_value());
        // Exactly one such line, so the reason is neither missing nor reported twice.
        EXPECT_EQ(log.count(DV_LOG_ERROR, c.error), 1u);
    }
    // a clip claiming one sample a second asks for no more than the
    // request lasts: 22 frames at 24 fps of a 44.1 kHz runner
    FakeVideoEngine engine(VERSION_MINIMAX_H3, 1);
    engine.audio_vae      = true;
    // At one sample a second these 16 samples claim 16 seconds, which at 44.1 kHz would be 705,600
    // samples to encode.
    dv_audio_t slow{ 1, 1, samples.size(), samples.data() };
    dv_vid_gen_params_t p = video_params(32, 32, 22);
    p.audio_clips         = &slow;
    p.audio_clips_count   = 1;
    ASSERT_TRUE(prepare(engine, p).latents.has_value());
    ASSERT_EQ(engine.audio_encodes.size(), 1u);
    // The 40,425 samples are padded to the next multiple of 800, 51 * 800 = 40,800. The other
    // lengths in these tests fit the same step: 44,100 goes to 56 * 800 = 44,800 and 22,050 to 28
    // * 800 = 22,400.
    EXPECT_EQ(engine.audio_encodes[0].shape(0), 40800);  // ceil(22 · 44,100 / 24) = 40,425
}

} // namespace test_video_latents

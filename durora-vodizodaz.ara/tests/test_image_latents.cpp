// Image latent preparation against the recording fake engine (encode = the
// mean of each 8 x 8 pixel cell): the image-to-image cut of the schedule,
// masks rounded and max-pooled to latent size, the starting latent
// (AnimateDiff, Qwen Image Layered), reference latents and their sizing,
// every failure message, and the extra channels of the inpainting, Flux
// Fill, Flex.2, instruct-pix2pix and Flux Control models compared with the
// numpy port in reference/latents_reference.py; plus channel conversion,
// rounding and max pooling with its six refusals.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "support/fake_generation_engine.h"

#include "pipeline/image_latents.h"
#include "runtime/denoiser/denoiser.h"

#include <math.h>

#include <memory>
#include <string>
#include <vector>

namespace test_image_latents {

using dv::Tensor;
using dv::pipeline::GenerationRequest;
using dv::pipeline::ImageGenerationLatents;
using dv::pipeline::SamplePlan;
using dv_test::FakeGenerationEngine;
using dv_test::LogCapture;

// An interleaved byte image; the tensor of byte values [W, H, C, 1].
struct ByteImage {
    // The record below points into this buffer, so a ByteImage has to outlive every parameter
    // struct its image is copied into; the copy carries the pointer, not the pixels.
    std::vector<uint8_t> bytes;
    dv_image_t           image{};

    // Turns planar tensor order into interleaved bytes. With W * H = 4 and C = 3, the value of
    // channel 2 at pixel 1 is read from index 2 * 4 + 1 = 9 and written to byte 1 * 3 + 2 = 5. The
    // cast drops any fraction, so the tensor has to hold whole values from 0 to 255; a fourth
    // dimension beyond 1 would be ignored.
    explicit ByteImage(const Tensor<float> & values) {
        const int64_t W = values.shape(0), H = values.shape(1), C = values.shape(2);
        bytes.resize((size_t) (W * H * C));
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t i = 0; i < W * H; ++i) {
                bytes[(size_t) (i * C + c)] = (uint8_t) values[c * W * H + i];
            }
        }
        // Taken only after the resize, because resizing may move the buffer.
        image = { (uint32_t) W, (uint32_t) H, (uint32_t) C, bytes.data() };
    }
    // Every channel of every pixel gets the same byte, so the fake encoder's cell mean equals the
    // fill value divided by 255 and the tests can state it directly.
    ByteImage(int w, int h, int c, uint8_t fill) : bytes((size_t) (w * h * c), fill) {
        image = { (uint32_t) w, (uint32_t) h, (uint32_t) c, bytes.data() };
    }
};

// One generation setup per test. The engine comes first because request and plan are built from
// it, and params only borrows the images a test assigns, so those must live until the preparation
// has run.
struct Prep {
    FakeGenerationEngine engine;
    dv_img_gen_params_t  params;
    GenerationRequest    request;
    SamplePlan           plan;

    // The default 32 x 24 request gives a 4 x 3 latent at 8 pixels per cell, small and not square,
    // so swapped width and height would show up in the shapes. A strength of 1 keeps the whole
    // schedule unless a test lowers it.
    explicit Prep(ModelVersion v, int width = 32, int height = 24) : engine(v) {
        dv_img_gen_params_init(&params);
        params.width  = width;
        params.height = height;
        params.seed   = 1;
        params.strength = 1.0f;
    }
    // Resolves the request and plan as the road does, then prepares.
    std::optional<ImageGenerationLatents> run(const char * ref_args = "") {
        // Both are rebuilt on every run because the preparation writes to them: it cuts the plan's
        // sigmas and can change the request's guidance. That lets a test change params and call
        // run again on the same object. The plan reads the request, so the request is made first.
        request = GenerationRequest(&engine, params);
        plan    = SamplePlan(&engine, params, request);
        return dv::pipeline::prepare_image_generation_latents(&engine, params, request, plan,
                                                              engine.resolve_ref_image_params(ref_args));
    }
};

::testing::AssertionResult near(const Tensor<float> & a, const Tensor<float> & b, float tol = 1e-6f) {
    // Shapes are compared first; the loop indexes b by a's element count and would otherwise read
    // past a shorter b.
    if (a.shape() != b.shape()) {
        return ::testing::AssertionFailure() << dv::tensor_shape_to_string(a.shape()) << " vs "
                                             << dv::tensor_shape_to_string(b.shape());
    }
    for (int64_t i = 0; i < a.numel(); ++i) {
        // Written as a negated <= so that a NaN on either side fails: every comparison with NaN is
        // false, and a plain > tol would let it pass.
        if (!(fabsf(a[i] - b[i]) <= tol)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Each case from the script is either a pooling case, checked directly against max_pool_2d, or a
// latent case, which builds a full request and compares the concatenated channels within 1e-6.
TEST(ImageLatents, ExtraChannelsMatchTheNumpyPort) {
    const auto cases = dv_test::reference_cases("latents_reference.py", "3");
    // Counted so that the checks after the loop notice a script that returned too few cases; an
    // empty list would otherwise pass silently.
    int        latents = 0, pools = 0;
    for (const dv_test::RefCase & c : cases) {
        if (c.kind == "pool") {
            ++pools;
            std::vector<int64_t> w;
            for (const std::string & s : c.words) {
                // A pooling case carries six numbers in the order kernel, stride, padding, two of
                // each, which the call below splits into pairs.
                w.push_back(std::stoll(s));
            }
            SCOPED_TRACE("pool " + dv::tensor_shape_to_string(c.tensor("in").shape()) + " k " +
                         dv::tensor_shape_to_string(w));
            EXPECT_TRUE(dv_test::same_tensor(
                dv::ops::max_pool_2d(c.tensor("in"), { w[0], w[1] }, { w[2], w[3] }, { w[4], w[5] }),
                c.tensor("out")));
            // Pooling cases have no model version or input pictures, so they must not reach the
            // latent code below.
            continue;
        }
        ++latents;
        // The script names the model by its enumerator value, so renumbering ModelVersion would
        // silently point these cases at other models.
        const ModelVersion v = (ModelVersion) std::stoi(c.words[0]);
        SCOPED_TRACE("version " + c.words[0] + " init " + c.words[1] + " mask " + c.words[2] + " control " +
                     c.words[3] + " refs " + c.words[4]);
        Prep     s(v);
        // All four pictures are built for every case, even when the flag words leave some unused,
        // so each latent case has to supply all four tensors. They live to the end of the
        // iteration, which covers the run.
        ByteImage init(c.tensor("init")), mask(c.tensor("mask")), control(c.tensor("control")), ref(c.tensor("ref0"));
        if (c.words[1] == "1") {
            s.params.init_image = init.image;
        }
        if (c.words[2] == "1") {
            s.params.mask_image = mask.image;
        }
        if (c.words[3] == "1") {
            s.params.control_image = control.image;
        }
        if (c.words[4] == "1") {
            // The request takes an array; a single picture is passed as the address of its record
            // with a count of 1.
            s.params.ref_images       = &ref.image;
            s.params.ref_images_count = 1;
        }
        const auto out = s.run();
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(near(out->concat_latent, c.tensor("concat")));
        EXPECT_TRUE(near(out->uncond_concat_latent, c.tensor("uncond")));
        EXPECT_TRUE(dv_test::same_tensor(out->denoise_mask, c.tensor("denoise")));
    }
    // The latent count is exact and the pool count a lower bound, so pooling cases can be added to
    // the script freely while a new latent case needs this number updated.
    EXPECT_EQ(latents, 11);
    EXPECT_GT(pools, 15);
}

// For strength 0.75 and 20 steps the plan has 21 sigmas; 20 * 0.75 gives 15 encoding steps, so the
// first 4 sigmas go, 17 stay and 16 steps are run. Strength 0 still leaves two sigmas and one
// step, and 0.999 keeps the same schedule as 1.
TEST(ImageLatents, ImageToImageCutsTheSchedule) {
    struct Case {
        float strength;
        int   steps;
        size_t first, count;
        int   sample_steps;
    };
    for (const Case & c : { Case{ 0.75f, 20, 4, 17, 16 }, Case{ 0.999f, 10, 0, 11, 10 }, Case{ 1.0f, 10, 0, 11, 10 },
                            Case{ 0.0f, 10, 9, 2, 1 } }) {
        SCOPED_TRACE(c.strength);
        Prep     s(VERSION_SD1);
        ByteImage init(32, 24, 3, 100);
        s.params.init_image                 = init.image;
        s.params.strength                   = c.strength;
        s.params.sample_params.sample_steps = c.steps;
        // Built by hand instead of through run, because the full schedule has to be read between
        // planning and the preparation that cuts it.
        s.request                           = GenerationRequest(&s.engine, s.params);
        s.plan                              = SamplePlan(&s.engine, s.params, s.request);
        // A copy, since the preparation shortens the plan's own vector in place.
        const std::vector<float> full       = s.plan.sigmas;
        LogCapture log;
        auto out = dv::pipeline::prepare_image_generation_latents(&s.engine, s.params, s.request, s.plan, {});
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(s.plan.sigmas, std::vector<float>(full.begin() + (ptrdiff_t) c.first, full.end()));
        // Pins the planned length as well: the tail comparison above would also hold if planning
        // had produced more or fewer than steps + 1 sigmas.
        EXPECT_EQ(s.plan.sigmas.size(), c.count);
        EXPECT_EQ(s.plan.sample_steps, c.sample_steps);
        // The step count is logged only below strength 1. The 0.999 and 1.0 cases end with equal
        // schedules, so this message is what tells the two paths apart.
        EXPECT_EQ(log.count(DV_LOG_INFO, "target t_enc is " + std::to_string(c.count - 2) + " steps"),
                  c.strength < 1.0f ? 1u : 0u);
        // the starting latent is the encoded image
        EXPECT_EQ(out->init_latent.shape(), (std::vector<int64_t>{ 4, 3, 3, 1 }));
        // A uniform picture has the same mean in every cell, so the expected value is simply the
        // byte 100 scaled to 0..1. The latent has 3 channels here because the fake encoder keeps
        // the picture's.
        EXPECT_NEAR(out->init_latent[0], 100.0f / 255.0f, 1e-6);
    }
}

// With strength_as_noise_level the cut depends on the sigma values and not on a share of the
// steps; force_first_sigma then puts the exact target at the head of the schedule. Both switches
// are given in different spellings of true.
TEST(ImageLatents, StrengthAsNoiseLevel) {
    Prep     s(VERSION_FLUX);
    ByteImage init(32, 24, 3, 10);
    s.params.init_image                      = init.image;
    s.params.strength                        = 0.5f;
    s.params.sample_params.extra_sample_args = "strength_as_noise_level=yes, force_first_sigma=on";
    // Must be replaced before the plan is made and before the target is computed, so that the
    // preparation and the test convert the noise level with the same denoiser.
    s.engine.denoiser                        = std::make_shared<DiscreteFlowDenoiser>();
    s.request                                = GenerationRequest(&s.engine, s.params);
    s.plan                                   = SamplePlan(&s.engine, s.params, s.request);
    // A known falling schedule replaces the planned one. The step count is set with it, because
    // seven sigmas mean six steps.
    s.plan.sigmas                            = { 1.0f, 0.9f, 0.7f, 0.5f, 0.3f, 0.1f, 0.0f };
    s.plan.sample_steps                      = 6;
    const float target                       = s.engine.denoiser->noise_level_to_sigma(0.5f);
    // the first index whose sigma is not above the target, as a plain loop
    int j = 0;
    // If the target were 0.5, the loop would stop at index 3, giving 6 - 1 - 3 = 2 encoding steps,
    // four sigmas left and three steps to run.
    for (int i = 0; i < 7; ++i) {
        if (s.plan.sigmas[(size_t) i] <= target) {
            j = i;
            break;
        }
    }
    // The limit of 5 keeps the result from going negative, so at least two sigmas, which is one
    // step, remain even for a target near zero.
    const int  t_enc = 6 - 1 - std::min(j, 5);
    LogCapture log;
    ASSERT_TRUE(dv::pipeline::prepare_image_generation_latents(&s.engine, s.params, s.request, s.plan, {}));
    ASSERT_EQ(s.plan.sigmas.size(), (size_t) t_enc + 2);
    // Exact equality, because the target itself replaces the first kept sigma, which may lie below
    // it.
    EXPECT_EQ(s.plan.sigmas[0], target);
    EXPECT_EQ(s.plan.sample_steps, t_enc + 1);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "Interpreting denoise strength as relative noise level"), 1u);

    // An unreadable value is skipped with a warning and the preparation still succeeds. The plan
    // was already cut by the first call, so only the message is checked here, not the schedule.
    s.params.sample_params.extra_sample_args = "force_first_sigma=maybe";
    LogCapture bad;
    ASSERT_TRUE(dv::pipeline::prepare_image_generation_latents(&s.engine, s.params, s.request, s.plan, {}));
    EXPECT_EQ(bad.at(DV_LOG_WARN), std::vector<std::string>{ "ignoring invalid img2img sample arg 'force_first_sigma=maybe'" });
}

TEST(ImageLatents, MasksAndStartingLatents) {
    {
        // no mask: all ones at latent size, no dilation outside inpainting
        Prep s(VERSION_SD1);
        auto  out = s.run();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->denoise_mask.shape(), (std::vector<int64_t>{ 4, 3, 1, 1 }));
        for (int64_t i = 0; i < 12; ++i) {
            EXPECT_EQ(out->denoise_mask[i], 1.0f);
        }
        // With nothing to encode the starting latent has the model's 4 channels, while an encoded
        // picture gives 3 in this fake engine.
        EXPECT_EQ(out->init_latent.shape(), (std::vector<int64_t>{ 4, 3, 4, 1 }));
        EXPECT_TRUE(out->concat_latent.empty());
    }
    {
        // a mask whose one set pixel sits in cell (2, 1): max-area pooling
        // keeps the cell; a byte of 127 rounds to 0, 128 to 1
        Prep     s(VERSION_SD1);
        ByteImage mask(32, 24, 1, 127);
        // Pixel x = 20, y = 9 falls in cell 20 / 8 = 2 across and 9 / 8 = 1 down. It is the only
        // one of the cell's 64 pixels that rounds to 1, so averaging would give 1/64 where the
        // maximum gives 1.
        mask.bytes[(size_t) (9 * 32 + 20)] = 128;
        s.params.mask_image                 = mask.image;
        auto out = s.run();
        ASSERT_TRUE(out);
        for (int64_t i = 0; i < 12; ++i) {
            // Cell (2, 1) in a row of 4 is element 1 * 4 + 2 = 6; the other eleven must stay 0.
            EXPECT_EQ(out->denoise_mask[i], i == 1 * 4 + 2 ? 1.0f : 0.0f) << i;
        }
    }
    {
        Prep s(VERSION_QWEN_IMAGE_LAYERED);
        s.params.qwen_image_layers = 2;
        auto out                   = s.run();
        ASSERT_TRUE(out);
        // Two layers make the third dimension 3, one more than the layer count, and the channels
        // move to the fourth.
        EXPECT_EQ(out->init_latent.shape(), (std::vector<int64_t>{ 4, 3, 3, 4, 1 }));
    }
    {
        // AnimateDiff: the encoded image in every frame, zeros without one
        Prep     s(VERSION_SD1);
        ByteImage init(32, 24, 3, 51);
        // The frame count appears as the last dimension of the starting latent. The same setup is
        // run twice, first without and then with the picture.
        s.engine.animatediff_frames = 3;
        auto empty                  = s.run();
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->init_latent.shape(), (std::vector<int64_t>{ 4, 3, 4, 3 }));
        s.params.init_image = init.image;
        auto clip           = s.run();
        ASSERT_TRUE(clip);
        ASSERT_EQ(clip->init_latent.shape(), (std::vector<int64_t>{ 4, 3, 3, 3 }));
        for (int64_t i = 0; i < clip->init_latent.numel(); ++i) {
            // 51 / 255 is 0.2, and the loop covers all three frames, so a picture placed only in
            // the first one would fail.
            EXPECT_NEAR(clip->init_latent[i], 0.2f, 1e-6) << i;
        }
    }
}

// Sizing follows the request's area and the picture's own ratio: for 3 : 1 and 1024 x 1024 the
// ideal is about 1774 x 591, and 1776 x 592 are nearby multiples of 16. Dividing by 8 gives the
// 222 x 74 latent.
TEST(ImageLatents, ReferenceLatents) {
    ByteImage wide(3000, 1000, 3, 200);
    {
        // 1776 x 592 for a 1024 x 1024 request outside the Qwen models
        Prep s(VERSION_FLUX, 1024, 1024);
        s.params.ref_images       = &wide.image;
        s.params.ref_images_count = 1;
        LogCapture log;
        auto       out = s.run("pass_to_dit=false");
        ASSERT_TRUE(out);
        ASSERT_EQ(out->ref_latents.size(), 1u);  // encoded whatever pass_to_dit says
        EXPECT_EQ(out->ref_latents[0].shape(), (std::vector<int64_t>{ 222, 74, 3, 1 }));
        // The conditioner gets the picture at its original size here; only the copy to be encoded
        // was resized.
        EXPECT_EQ(out->condition_images[0].shape(), (std::vector<int64_t>{ 3000, 1000, 3, 1 }));
        // The message writes height before width, the reverse of the shapes in this test.
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "resize vae ref image 0 from 1000x3000 to 592x1776"), 1u);
        EXPECT_EQ(log.count(DV_LOG_INFO, "EDIT mode"), 1u);
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "auto resize ref images"), 1u);
    }
    {
        // Qwen Image 2.1 hands the resized picture to the conditioner
        Prep     s(VERSION_QWEN_IMAGE_2_1, 1536, 1536);
        ByteImage ref(1000, 600, 3, 9);
        s.params.ref_images       = &ref.image;
        s.params.ref_images_count = 1;
        s.engine.image_channels   = 4;
        auto out                  = s.run();
        ASSERT_TRUE(out);
        // The picture is enlarged to roughly the area of 1536 x 1536, and the fourth channel comes
        // from image_channels.
        EXPECT_EQ(out->condition_images[0].shape(), (std::vector<int64_t>{ 1984, 1184, 4, 1 }));
        // Planes are stored one after another, so this index is the first value of the fourth
        // plane.
        EXPECT_EQ(out->condition_images[0][3 * 1984 * 1184], 1.0f);  // an opaque alpha was added
    }
    struct Own {
        ModelVersion version;
        size_t       latents;
    };
    // Anima (no resize before encoding) and PiD keep the picture's own size;
    // HiDream O1 encodes none
    for (const Own & o : { Own{ VERSION_ANIMA, 1 }, Own{ VERSION_PID, 1 }, Own{ VERSION_HIDREAM_O1, 0 } }) {
        SCOPED_TRACE(o.version);
        Prep     s(o.version, 64, 64);
        ByteImage ref(40, 24, 3, 9);
        s.params.ref_images       = &ref.image;
        s.params.ref_images_count = 1;
        auto out                  = s.run();
        ASSERT_TRUE(out);
        ASSERT_EQ(out->ref_latents.size(), o.latents);
        // Guards the call to back, which is undefined on an empty list: a model that encodes no
        // reference may leave none behind.
        if (o.latents == 1) {
            EXPECT_EQ(s.engine.encode_inputs.back().shape(), (std::vector<int64_t>{ 40, 24, 3, 1 }));
        }
    }
    {
        // a grey reference on a 4-channel model: equal colours, alpha 1
        Prep     s(VERSION_QWEN_IMAGE_LAYERED);
        // A plane holds 16 * 16 = 256 values, so elements 0, 256, 512 and 768 are the first
        // pixel's red, green, blue and alpha.
        ByteImage grey(16, 16, 1, 51);
        s.engine.image_channels   = 4;
        s.params.ref_images       = &grey.image;
        s.params.ref_images_count = 1;
        auto out                  = s.run();
        ASSERT_TRUE(out);
        const Tensor<float> & g = out->condition_images[0];
        ASSERT_EQ(g.shape(), (std::vector<int64_t>{ 16, 16, 4, 1 }));
        EXPECT_NEAR(g[0], 0.2f, 1e-6);
        EXPECT_EQ(g[0], g[256]);
        EXPECT_EQ(g[0], g[512]);
        EXPECT_EQ(g[768], 1.0f);
    }
}

// Without a reference the model still runs, on an all-zero reference latent. Separate image
// guidance then has no meaning, so the image scale is raised from 2 to the text scale of 6 and the
// extra pass is dropped from the request.
TEST(ImageLatents, InstructPix2PixWithoutReference) {
    Prep s(VERSION_SDXL_PIX2PIX);
    s.params.sample_params.guidance.txt_cfg = 6;
    s.params.sample_params.guidance.img_cfg = 2;
    s.request = GenerationRequest(&s.engine, s.params);
    s.plan    = SamplePlan(&s.engine, s.params, s.request);
    // Checked before the preparation to show that the flag was on and that it is the preparation
    // that clears it.
    EXPECT_TRUE(s.request.use_img_uncond);
    LogCapture log;
    auto out = dv::pipeline::prepare_image_generation_latents(&s.engine, s.params, s.request, s.plan, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(log.at(DV_LOG_WARN),
              std::vector<std::string>{ "This model needs at least one reference image; using an empty reference" });
    EXPECT_EQ(log.count(DV_LOG_INFO, "EDIT mode"), 0u);
    EXPECT_EQ(s.request.guidance.img_cfg, 6.0f);
    EXPECT_FALSE(s.request.use_img_uncond);
    ASSERT_EQ(out->concat_latent.shape(), (std::vector<int64_t>{ 4, 3, 4, 1 }));
    for (int64_t i = 0; i < out->concat_latent.numel(); ++i) {
        EXPECT_EQ(out->concat_latent[i], 0.0f);
    }
}

// Each failing case has to return nothing and log exactly one error naming the picture concerned.
TEST(ImageLatents, Failures) {
    ByteImage image(32, 24, 3, 1), mask(32, 24, 1, 255);
    struct Case {
        const char * name;
        ModelVersion version;
        // Counted from 0 in the order the preparation encodes. The control and masked init cases
        // use 1 because call 0 encodes the plain init image; -1 lets every call succeed.
        int          fail_at;  // encode call that fails
        bool         init, control, ref;
        std::string  error;
    };
    const std::vector<Case> cases = {
        { "init", VERSION_SD1, 0, true, false, false, "failed to encode init image" },
        { "control", VERSION_SD1, 1, true, true, false, "failed to encode control image" },
        { "reference", VERSION_FLUX, 0, false, false, true, "failed to encode reference image 0" },
        { "masked init", VERSION_SD1_INPAINT, 1, true, false, false, "failed to encode masked init image" },
        { "PiD without a reference", VERSION_PID, -1, false, false, false, "PiD requires a reference image" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Prep s(c.version);
        s.engine.fail_encode_at = c.fail_at;
        // The mask always comes with the init image, since the inpainting case reaches its second
        // encode only when both are set.
        if (c.init) {
            s.params.init_image = image.image;
            s.params.mask_image = mask.image;
        }
        if (c.control) {
            s.params.control_image = image.image;
        }
        if (c.ref) {
            s.params.ref_images       = &image.image;
            s.params.ref_images_count = 1;
        }
        LogCapture log;
        EXPECT_FALSE(s.run().has_value());
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.error });
    }
    Prep      s(VERSION_SDXL_INPAINT);
    LogCapture log;
    // Missing pictures are not an error for an inpainting model: it warns and still prepares
    // latents.
    ASSERT_TRUE(s.run());
    EXPECT_EQ(log.count(DV_LOG_WARN, "inpainting model requires both an init image and a mask image."), 1u);
}

TEST(ImageLatents, ChannelConversions) {
    // Two pixels wide, so the expected list shows the planar layout: the grey plane three times
    // over, then a plane of ones for alpha.
    Tensor<float> grey({ 2, 1, 1, 1 }, { 0.25f, 0.5f });
    EXPECT_EQ(dv::pipeline::ensure_image_tensor_channels(grey, 4).values(),
              (std::vector<float>{ 0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f, 1, 1 }));
    Tensor<float> rgb({ 1, 1, 3, 1 }, { 0.1f, 0.2f, 0.3f });
    EXPECT_EQ(dv::pipeline::ensure_image_tensor_channels(rgb, 4).values(), (std::vector<float>{ 0.1f, 0.2f, 0.3f, 1 }));
    Tensor<float> rgba({ 1, 1, 4, 1 }, { 0.1f, 0.2f, 0.3f, 0.4f });
    // Dropping alpha leaves the colours as they are; they are not blended with the 0.4.
    EXPECT_EQ(dv::pipeline::ensure_image_tensor_channels(rgba, 3).values(), (std::vector<float>{ 0.1f, 0.2f, 0.3f }));
    EXPECT_TRUE(dv::pipeline::ensure_image_tensor_channels(rgb, 3) .values() == rgb.values());
    EXPECT_TRUE(dv::pipeline::ensure_image_tensor_channels(Tensor<float>(), 3).empty());
    LogCapture log;
    // A refused conversion returns an empty tensor, the same result as for empty input, so the
    // logged error is what separates the two. Grey widens to 4 channels but not to 3.
    EXPECT_TRUE(dv::pipeline::ensure_image_tensor_channels(grey, 3).empty());
    EXPECT_TRUE(dv::pipeline::ensure_image_tensor_channels(Tensor<float>({ 1, 1, 2, 1 }), 4).empty());
    // The rank is checked as well: three dimensions are refused even though the last one is a
    // channel count that could be converted.
    EXPECT_TRUE(dv::pipeline::ensure_image_tensor_channels(Tensor<float>({ 2, 2, 3 }), 4).empty());
    EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ "cannot convert image tensor from 1 to 3 channels",
                                                               "cannot convert image tensor from 2 to 4 channels",
                                                               "cannot convert image tensor of shape [2, 2, 3] to 4 "
                                                               "channels" }));
}

TEST(ImageLatents, RoundAndMaxPool) {
    // Halves go away from zero: -2.5 becomes -3 and 0.5 becomes 1, where rounding halves to even
    // would give -2 and 0.
    const Tensor<float> r = dv::ops::round(Tensor<float>({ 6 }, { -2.5f, -0.4f, 0.5f, 1.5f, 2.49f, 0.0f }));
    EXPECT_EQ(r.values(), (std::vector<float>{ -3, -0.0f, 1, 2, 2, 0 }));
    // Needed because -0.0f compares equal to 0.0f, so the list comparison above cannot see a lost
    // sign.
    EXPECT_TRUE(signbit(r[1]));

    // 2 x 2 with a 3 x 3 kernel and stride 2: (-1) / 2 truncates to 0, one cell
    const Tensor<float> one = dv::ops::max_pool_2d(Tensor<float>({ 2, 2 }, { 1, 4, 2, 3 }), { 3, 3 }, { 2, 2 }, { 0, 0 });
    EXPECT_EQ(one.shape(), (std::vector<int64_t>{ 1, 1 }));
    EXPECT_EQ(one[0], 4.0f);
    // kernel 3, stride 1, padding 1 keeps the size
    EXPECT_EQ(dv::ops::max_pool_2d(Tensor<float>({ 5, 4, 2 }), { 3, 3 }, { 1, 1 }, { 1, 1 }).shape(),
              (std::vector<int64_t>{ 5, 4, 2 }));
    // a window wholly in the padding gives 0, not the lowest float
    const Tensor<float> pad = dv::ops::max_pool_2d(Tensor<float>({ 1, 1 }, { -5 }), { 1, 1 }, { 1, 1 }, { 1, 1 });
    // The output side is (1 + 2 * 1 - 1) / 1 + 1 = 3. Only the middle one of the nine windows
    // covers the input, and its -5 has to survive although the padding around it gives 0.
    EXPECT_EQ(pad.values(), (std::vector<float>{ 0, 0, 0, 0, -5, 0, 0, 0, 0 }));

    const Tensor<float> t({ 4, 4 });
    // Each call breaks one rule. In the last one the arguments are valid by themselves, but a
    // kernel of 7 on a side of 4 gives (4 - 7) / 1 + 1 = -2, while the other side gives (4 - 2) /
    // 1 + 1 = 3.
    dv_test::expect_tensor_errors({
        { "rank 1", [&] { dv::ops::max_pool_2d(Tensor<float>({ 4 }), { 1, 1 }, { 1, 1 }, { 0, 0 }); },
          "Tensor max_pool_2d requires input_dim >= 2: input_dim=1, input_shape=[4]" },
        { "lengths", [&] { dv::ops::max_pool_2d(t, { 1 }, { 1, 1 }, { 0, 0 }); },
          "Tensor max_pool_2d requires kernel_size, stride, and padding to have length 2" },
        { "kernel", [&] { dv::ops::max_pool_2d(t, { 0, 2 }, { 1, 1 }, { 0, 0 }); },
          "Tensor max_pool_2d kernel_size must be positive: kernel_size=[0, 2]" },
        { "stride", [&] { dv::ops::max_pool_2d(t, { 2, 2 }, { 1, -1 }, { 0, 0 }); },
          "Tensor max_pool_2d stride must be positive: stride=[1, -1]" },
        { "padding", [&] { dv::ops::max_pool_2d(t, { 2, 2 }, { 1, 1 }, { -1, 0 }); },
          "Tensor max_pool_2d padding must be non-negative: padding=[-1, 0]" },
        { "output", [&] { dv::ops::max_pool_2d(t, { 7, 2 }, { 1, 1 }, { 0, 0 }); },
          "max_pool_2d results in invalid output dimensions: -2x3" },
    });
}

} // namespace test_image_latents

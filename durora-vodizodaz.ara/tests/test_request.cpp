// Request resolution against a recording fake engine (and the real engine
// for the video frame rules): size alignment, guidance flags and their
// warnings, the high-resolution settings, seeds, limits, the per-version
// default sampler, scheduler and eta, and the sampling plans of both passes
// with the schedule arguments a recording denoiser sees. Expected values are
// written out from the rules, not computed by the code under test.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "support/fake_generation_engine.h"

#include "pipeline/diffusion_engine.h"
#include "pipeline/request.h"

#include <math.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace test_request {

using dv::pipeline::GenerationRequest;
using dv::pipeline::SamplePlan;
using dv_test::FakeGenerationEngine;
using dv_test::LogCapture;

// Stands for a guidance or eta value that was not set. Resolution has to replace it with the
// default of the model or sampler, while finite values count as explicit choices.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Records the schedule requests and answers n + 1 falling values 10 .. 0.
class RecordingDenoiser : public CompVisDenoiser {
  public:
    // One get_sigmas call as it was received. extra is held as a std::string, so the record stays
    // readable after the caller's buffer is gone.
    struct Call {
        uint32_t     n;
        int          seq_len;
        scheduler_t  scheduler;
        ModelVersion version;
        std::string  extra;
    };
    // Mutable because the overridden get_sigmas is const and still has to append its record.
    mutable std::vector<Call> calls;

    std::vector<float> get_sigmas(uint32_t n, int seq_len, scheduler_t scheduler, ModelVersion version,
                                  const char * extra) const override {
        // A null extra is stored as an empty string, since a std::string must not be built from a
        // null pointer. A test therefore can't tell null from empty here.
        calls.push_back({ n, seq_len, scheduler, version, extra != nullptr ? extra : "" });
        std::vector<float> s;
        // Gives 10 * (n - i) / n for i from 0 to n: with n = 10 the values are 10, 9, ..., 0, with
        // n = 20 they fall by 0.5. For n = 0 the single value is 0, which avoids dividing by zero.
        // The boundary and hires tests depend on exactly these numbers.
        for (uint32_t i = 0; i <= n; ++i) {
            s.push_back(n == 0 ? 0.0f : 10.0f * (float) (n - i) / (float) n);
        }
        return s;
    }
};

// Library defaults with a fixed seed. A non-negative seed is kept as given, so a test that doesn't
// look at seeds resolves the same request on every run.
dv_img_gen_params_t image_params() {
    dv_img_gen_params_t p;
    dv_img_gen_params_init(&p);
    p.seed = 42;
    return p;
}

// Tests compare this list as a whole, so a missing, extra or reordered warning fails them, and an
// empty expected list demands silence.
std::vector<std::string> warnings(const LogCapture & log) {
    return log.at(DV_LOG_WARN);
}

// Walks every enum value by number. The ranges and numbers below are positions in ModelVersion, so
// inserting a version in the middle shifts them and the expectations have to be moved along with
// it.
TEST(RequestResolution, DefaultSamplerAndSchedulerOfEveryVersion) {
    // versions 15 to 49 and 51 to 56 are flow-era models sampled with Euler
    for (int v = 0; v < VERSION_COUNT; ++v) {
        // A new engine for each version, because the end of the loop body replaces the denoiser
        // and that must not carry over to the next version.
        FakeGenerationEngine e((ModelVersion) v);
        sample_method_t expect = ((v >= 15 && v <= 49) || (v >= 51 && v <= 56)) ? SAMPLE_METHOD_EULER
                                                                                  : SAMPLE_METHOD_EULER_A;
        // Comes after the range rule so that it wins whatever that rule gave for this version.
        if (v == VERSION_PID) {
            expect = SAMPLE_METHOD_LCM;
        }
        EXPECT_EQ(dv::pipeline::default_sample_method(&e), expect) << v;

        // Starts from the discrete schedule and is overwritten for the exceptions. The version
        // numbers named in the steps below don't overlap, so the order of these steps does not
        // matter.
        scheduler_t sched = SCHEDULER_DISCRETE;
        for (int f : { 16, 17, 18, 19, 20, 28, 38 }) {
            sched = v == f ? SCHEDULER_FLUX : sched;
        }
        sched = (v == 31 || v == 32) ? SCHEDULER_FLUX2 : sched;
        sched = v == 33 ? SCHEDULER_LTX2 : v == 44 ? SCHEDULER_LOGIT_NORMAL : v == 49 ? SCHEDULER_LLADA_IMAGE : sched;
        // Euler brings no schedule of its own, so this call shows the choice made by the version
        // alone.
        EXPECT_EQ(dv::pipeline::default_scheduler(&e, SAMPLE_METHOD_EULER), sched) << v;
        // the sampler's own schedules come first, the EDM-v denoiser before all
        EXPECT_EQ(dv::pipeline::default_scheduler(&e, SAMPLE_METHOD_LCM), SCHEDULER_LCM) << v;
        EXPECT_EQ(dv::pipeline::default_scheduler(&e, SAMPLE_METHOD_TCD), SCHEDULER_LCM) << v;
        EXPECT_EQ(dv::pipeline::default_scheduler(&e, SAMPLE_METHOD_DDIM_TRAILING), SCHEDULER_SIMPLE) << v;
        // Has to stay the last step of the loop body: with this denoiser set, even LCM, which got
        // its own schedule a few lines earlier, resolves to the exponential one.
        e.denoiser = std::make_shared<EDMVDenoiser>();
        EXPECT_EQ(dv::pipeline::default_scheduler(&e, SAMPLE_METHOD_LCM), SCHEDULER_EXPONENTIAL) << v;
    }
    // A null engine is accepted and gets the general defaults. The sampler's own schedule still
    // applies without an engine, as the TCD case shows.
    EXPECT_EQ(dv::pipeline::default_sample_method(nullptr), SAMPLE_METHOD_EULER_A);
    EXPECT_EQ(dv::pipeline::default_scheduler(nullptr, SAMPLE_METHOD_EULER), SCHEDULER_DISCRETE);
    EXPECT_EQ(dv::pipeline::default_scheduler(nullptr, SAMPLE_METHOD_TCD), SCHEDULER_LCM);
}

// Three rules in order of strength: an explicit eta is kept, otherwise the HiDream version gives 8
// for every sampler, and otherwise the sampler decides between 1 and 0.
TEST(RequestResolution, EtaPerSamplerAndModel) {
    FakeGenerationEngine sd(VERSION_SD1), hidream(VERSION_HIDREAM_O1);
    for (int m = 0; m < SAMPLE_METHOD_COUNT; ++m) {
        // Positions in sample_method_t of the samplers whose unset eta becomes 1. Reordering that
        // enum or inserting into it means revising this list.
        const bool ancestral = m == 1 || m == 4 || m == 14 || m == 16 || m == 18 || m == 19;
        EXPECT_EQ(dv::pipeline::resolve_eta(&sd, kInf, (sample_method_t) m), ancestral ? 1.0f : 0.0f) << m;
        EXPECT_EQ(dv::pipeline::resolve_eta(&hidream, kInf, (sample_method_t) m), 8.0f) << m;
        EXPECT_EQ(dv::pipeline::resolve_eta(&hidream, 0.25f, (sample_method_t) m), 0.25f) << m;
    }
}

// Each row changes a few fields of a default request and states what resolution must make of them.
// All rows describe settings that are kept, corrected or switched off, never a request that is
// refused.
TEST(RequestResolution, EdgeCases) {
    struct Case {
        const char *             name;
        ModelVersion             version;
        // Handed to the fake engine after the fixed 8. With a value of 2 the sizes align to
        // multiples of 8 * 2 = 16, as the warnings in those rows say.
        int                      down;
        // Runs before the request is built, so a pointer it stores has to stay valid after it
        // returns. That is why the rows keep their reference image and single sigma in static
        // locals.
        std::function<void(dv_img_gen_params_t &)> edit;
        std::function<void(const GenerationRequest &)> check;
        // The complete list in order; an empty one means that the setting is accepted or changed
        // without a word.
        std::vector<std::string> warns;
    };
    // Shared by the two rows where an explicit img_cfg of 2 can't be used: a plain text-to-image
    // model, and an edit model that got no reference image. An infinite img_cfg also becomes 1,
    // but silently, because the caller asked for nothing.
    const std::string three = "3-conditioning CFG is not supported with this model, disabling it for better performance";
    // Sizes go up to the next multiple: 1000 / 16 = 62.5 gives 63 * 16 = 1008, and 600 / 16 = 37.5
    // gives 38 * 16 = 608. Hires scales each side, so 512x768 at 1.5 becomes 768x1152, and a
    // single target side of 1000 is completed to 1000x1000 before aligning. A hires scale of
    // 0.0001 leaves less than one pixel and turns hires off; a width of 16384 doubled is 32768,
    // above the side limit, with the same outcome.
    const std::vector<Case> cases = {
        { "1000x600 aligns up to the multiple 16", VERSION_SD1, 2,
          [](auto & p) { p.width = 1000; p.height = 600; },
          [](auto & r) { EXPECT_EQ(r.width, 1008); EXPECT_EQ(r.height, 608); },
          { "align generation request up 1000x600 to 1008x608 (multiple=16)" } },
        { "unset img_cfg on SDXL becomes 1 silently", VERSION_SDXL, 1,
          [](auto & p) { p.sample_params.guidance.txt_cfg = 7; p.sample_params.guidance.img_cfg = kInf; },
          [](auto & r) { EXPECT_EQ(r.guidance.img_cfg, 1.0f); EXPECT_TRUE(r.use_uncond); EXPECT_FALSE(r.use_img_uncond); },
          {} },
        { "img_cfg 2 on a text-to-image model is disabled", VERSION_SD1, 1,
          [](auto & p) { p.sample_params.guidance.img_cfg = 2.0f; },
          [](auto & r) { EXPECT_EQ(r.guidance.img_cfg, 1.0f); EXPECT_FALSE(r.use_img_uncond); }, { three } },
        { "img_cfg equal to txt_cfg on instruct-pix2pix", VERSION_SD1_PIX2PIX, 1,
          [](auto & p) { p.sample_params.guidance.txt_cfg = 5; p.sample_params.guidance.img_cfg = 5; },
          [](auto & r) { EXPECT_FALSE(r.use_uncond); EXPECT_TRUE(r.use_img_uncond); EXPECT_EQ(r.guidance.img_cfg, 5.0f); },
          {} },
        { "an edit model keeps img_cfg with a reference image", VERSION_QWEN_IMAGE, 1,
          [](auto & p) { static dv_image_t ref{}; p.ref_images = &ref; p.ref_images_count = 1; p.sample_params.guidance.img_cfg = 2; },
          [](auto & r) { EXPECT_TRUE(r.has_ref_images); EXPECT_EQ(r.guidance.img_cfg, 2.0f); EXPECT_TRUE(r.use_img_uncond); },
          {} },
        { "an edit model without a reference drops img_cfg", VERSION_QWEN_IMAGE, 1,
          [](auto & p) { p.sample_params.guidance.img_cfg = 2; },
          [](auto & r) { EXPECT_EQ(r.guidance.img_cfg, 1.0f); }, { three } },
        { "txt_cfg 0", VERSION_FLUX, 1, [](auto & p) { p.sample_params.guidance.txt_cfg = 0; },
          [](auto & r) { EXPECT_EQ(r.guidance.txt_cfg, 0.0f); EXPECT_TRUE(r.use_uncond); },
          { "unconditioned mode, images won't follow the prompt (use cfg-scale=1 for distilled models)" } },
        { "txt_cfg 0.5", VERSION_FLUX, 1, [](auto & p) { p.sample_params.guidance.txt_cfg = 0.5f; },
          [](auto & r) { EXPECT_EQ(r.guidance.txt_cfg, 0.5f); },
          { "cfg value out of expected range may produce unexpected results" } },
        { "hires scale 1.5 on 512x768", VERSION_SD1, 1,
          [](auto & p) { p.width = 512; p.height = 768; p.hires.enabled = true; p.hires.scale = 1.5f; },
          [](auto & r) { EXPECT_TRUE(r.hires.enabled); EXPECT_EQ(r.hires.target_width, 768); EXPECT_EQ(r.hires.target_height, 1152); },
          {} },
        { "hires target width only, multiple 16", VERSION_SD1, 2,
          [](auto & p) { p.hires.enabled = true; p.hires.target_width = 1000; },
          [](auto & r) { EXPECT_EQ(r.hires.target_width, 1008); EXPECT_EQ(r.hires.target_height, 1008); },
          { "align hires target up 1000x1000 to 1008x1008 (multiple=16)" } },
        { "hires target height only", VERSION_SD1, 1,
          [](auto & p) { p.hires.enabled = true; p.hires.target_height = 640; },
          [](auto & r) { EXPECT_EQ(r.hires.target_width, 640); EXPECT_EQ(r.hires.target_height, 640); }, {} },
        { "hires upscaler none disables silently", VERSION_SD1, 1,
          [](auto & p) { p.hires.enabled = true; p.hires.upscaler = DV_HIRES_UPSCALER_NONE; },
          [](auto & r) { EXPECT_FALSE(r.hires.enabled); }, {} },
        { "hires upscaler out of range", VERSION_SD1, 1,
          [](auto & p) { p.hires.enabled = true; p.hires.upscaler = (dv_hires_upscaler_t) 12; },
          [](auto & r) { EXPECT_FALSE(r.hires.enabled); }, { "hires upscaler '12' is invalid, disabling hires" } },
        { "hires without scale or target", VERSION_SD1, 1,
          [](auto & p) { p.hires.enabled = true; p.hires.scale = 0; },
          [](auto & r) { EXPECT_FALSE(r.hires.enabled); },
          { "hires scale must be positive when no target size is set, disabling hires" } },
        { "hires target rounds to nothing", VERSION_SD1, 1,
          [](auto & p) { p.hires.enabled = true; p.hires.scale = 0.0001f; },
          [](auto & r) { EXPECT_FALSE(r.hires.enabled); }, { "hires target size is not positive, disabling hires" } },
        { "hires target beyond the side limit", VERSION_SD1, 1,
          [](auto & p) { p.width = 16384; p.hires.enabled = true; p.hires.scale = 2.0f; },
          [](auto & r) { EXPECT_FALSE(r.hires.enabled); },
          { "hires target 32768x1024 exceeds 16384 pixels a side, disabling hires" } },
        { "hires custom sigmas: negative count, strength and steps clamped", VERSION_SD1, 1,
          [](auto & p) { p.hires.enabled = true; p.hires.custom_sigmas_count = -2; p.hires.denoising_strength = 3; p.hires.steps = -4; },
          [](auto & r) { EXPECT_EQ(r.hires.custom_sigmas_count, 0); EXPECT_EQ(r.hires.denoising_strength, 1.0f); EXPECT_EQ(r.hires.steps, 0); },
          { "hires custom sigmas count is negative, ignoring custom sigmas" } },
        { "hires custom sigmas: positive count without values", VERSION_SD1, 1,
          [](auto & p) { p.hires.enabled = true; p.hires.custom_sigmas_count = 3; p.hires.denoising_strength = 0; },
          [](auto & r) { EXPECT_EQ(r.hires.custom_sigmas_count, 0); EXPECT_EQ(r.hires.denoising_strength, 0.0001f); },
          { "hires custom sigmas count is positive but custom sigmas are null, ignoring custom sigmas" } },
        { "hires custom sigmas: a single value", VERSION_SD1, 1,
          [](auto & p) { static const float one = 1; p.hires.enabled = true; p.hires.custom_sigmas = &one; p.hires.custom_sigmas_count = 1; },
          [](auto & r) { EXPECT_EQ(r.hires.custom_sigmas_count, 0); EXPECT_EQ(r.hires.custom_sigmas, nullptr); },
          { "hires custom sigmas requires at least two values, ignoring custom sigmas" } },
        { "shifted timestep outside SDXL", VERSION_SD1, 1, [](auto & p) { p.sample_params.shifted_timestep = 500; },
          [](auto & r) { EXPECT_EQ(r.shifted_timestep, 0); }, { "timestep shifting is only supported for SDXL models!" } },
        { "shifted timestep on SDXL", VERSION_SDXL_VEGA, 1, [](auto & p) { p.sample_params.shifted_timestep = 500; },
          [](auto & r) { EXPECT_EQ(r.shifted_timestep, 500); }, {} },
        { "negative qwen layers and a strength above 1", VERSION_QWEN_IMAGE_LAYERED, 1,
          [](auto & p) { p.qwen_image_layers = -3; p.strength = 1.5f; },
          [](auto & r) { EXPECT_EQ(r.qwen_image_layers, 0); EXPECT_EQ(r.strength, 1.0f); },
          { "image strength 1.500000 is outside [0, 1], using 1.000000" } },
        { "a negative strength", VERSION_SD1, 1, [](auto & p) { p.strength = -0.25f; },
          [](auto & r) { EXPECT_EQ(r.strength, 0.0f); }, { "image strength -0.250000 is outside [0, 1], using 0.000000" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        FakeGenerationEngine e(c.version, 8, c.down);
        dv_img_gen_params_t  p = image_params();
        c.edit(p);
        // Created right before the request so that the list holds what resolution logs and nothing
        // from the setup.
        LogCapture log;
        GenerationRequest r(&e, p);
        // Checked for every row: a hires or guidance setting that can't be used is dropped, and
        // the rest of the request has to remain usable.
        EXPECT_TRUE(r.valid);
        c.check(r);
        EXPECT_EQ(warnings(log), c.warns);
    }
}

// The ordinary guidance is in range and must log nothing, so the one expected warning can only
// come from the high-noise settings, and its prefix tells the user which of the two to change.
TEST(RequestResolution, HighNoiseGuidanceUsesItsPrefix) {
    FakeGenerationEngine e(VERSION_WAN2);
    // Set before the request is built, because resolution looks at the engine while it runs.
    e.high_noise = true;
    dv_vid_gen_params_t p;
    dv_vid_gen_params_init(&p);
    p.sample_params.guidance.txt_cfg            = 5;
    p.high_noise_sample_params.guidance.txt_cfg = 0;
    LogCapture log;
    GenerationRequest r(&e, p);
    // A txt_cfg of 0 still needs the unconditioned pass, by the same rule as for the ordinary
    // guidance.
    EXPECT_TRUE(r.high_noise_use_uncond);
    EXPECT_EQ(warnings(log), (std::vector<std::string>{
                                 "high noise: unconditioned mode, images won't follow the prompt (use cfg-scale=1 "
                                 "for distilled models)" }));
}

TEST(RequestResolution, SeedsAndBatchSeeds) {
    FakeGenerationEngine e(VERSION_SD1);
    dv_img_gen_params_t  p = image_params();
    p.seed                 = 7;
    EXPECT_EQ(GenerationRequest(&e, p).seed, 7);
    p.seed = -1;
    // Seed -1 asks for a seed to be chosen, so the value can't be predicted. Only its range, 0 to
    // 2147483647, is checked, and repeatedly, since a single value could fall inside it by luck.
    for (int i = 0; i < 20; ++i) {
        const int64_t s = GenerationRequest(&e, p).seed;
        EXPECT_GE(s, 0);
        EXPECT_LE(s, 2147483647);
    }
    EXPECT_EQ(dv::pipeline::batch_seed(5, 3), 8);
    // The sum wraps from the largest value to the smallest. Plain signed addition would be
    // undefined behaviour in C++ here, so batch_seed has to keep this result defined when it is
    // changed.
    EXPECT_EQ(dv::pipeline::batch_seed(std::numeric_limits<int64_t>::max(), 1), std::numeric_limits<int64_t>::min());
}

// A refusal shows as valid being false plus one error line; the constructor itself returns
// normally, so callers have to look at valid before using the request.
TEST(RequestResolution, SizesAndCountsOutOfRangeAreRefused) {
    struct Case {
        int         width, height, batch;
        std::string message;
    };
    // Both limits are inclusive: 16385 and 65 are the first values above them, while 16384 and 64
    // are accepted at the end of this test.
    const std::vector<Case> cases = {
        { 0, 512, 1, "generation request: width must be between 1 and 16384, got 0" },
        { 512, -8, 1, "generation request: height must be between 1 and 16384, got -8" },
        { 16385, 512, 1, "generation request: width must be between 1 and 16384, got 16385" },
        { 512, 512, 0, "generation request: batch_count must be between 1 and 64, got 0" },
        { 512, 512, 65, "generation request: batch_count must be between 1 and 64, got 65" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.message);
        FakeGenerationEngine e(VERSION_SD1);
        dv_img_gen_params_t  p = image_params();
        p.width                = c.width;
        p.height               = c.height;
        p.batch_count          = c.batch;
        LogCapture log;
        EXPECT_FALSE(GenerationRequest(&e, p).valid);
        // The comparison is with a list of exactly one entry, so a refused request must not log
        // follow-up errors for the same fault.
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.message });
    }
    // steps: the pass needs one at least, and custom sigmas count them
    static const float one_sigma[] = { 1.0f }, two_sigmas[] = { 1.0f, 0.0f };
    // sigmas and sigma_count are set independently, so a row can pair a count with a null pointer.
    struct Steps {
        int32_t       steps;
        const float * sigmas;
        int32_t       sigma_count;
        std::string   message;  // empty: accepted
    };
    // With n custom sigmas the pass has n - 1 steps, and this count replaces sample_steps in both
    // directions: 20 valid steps don't rescue a single sigma (0 steps), and two sigmas (1 step)
    // make up for sample_steps of 0. Without sigmas the bounds 1 and 10000 are themselves
    // accepted.
    const std::vector<Steps> steps = {
        { 10001, nullptr, 0, "generation request: sample_steps must be between 1 and 10000, got 10001" },
        { 0, nullptr, 0, "generation request: sample_steps must be between 1 and 10000, got 0" },
        { -1, nullptr, 0, "generation request: sample_steps must be between 1 and 10000, got -1" },
        { 1, nullptr, 0, "" },
        { 10000, nullptr, 0, "" },
        { 20, one_sigma, 1, "generation request: custom_sigmas_count must be at least 2 (one step), got 1" },
        // two custom sigmas are one step, whatever sample_steps says
        { 0, two_sigmas, 2, "" },
        // a count without values is ignored with a warning: the steps rule
        { 0, nullptr, 2, "generation request: sample_steps must be between 1 and 10000, got 0" },
    };
    for (const Steps & c : steps) {
        SCOPED_TRACE(std::to_string(c.steps) + " steps, " + std::to_string(c.sigma_count) + " sigmas");
        FakeGenerationEngine e(VERSION_SD1);
        dv_img_gen_params_t  p                = image_params();
        p.sample_params.sample_steps        = c.steps;
        p.sample_params.custom_sigmas       = c.sigmas;
        p.sample_params.custom_sigmas_count = c.sigma_count;
        LogCapture log;
        // An empty message stands for acceptance, so the one field drives both the validity check
        // and the expected log.
        EXPECT_EQ(GenerationRequest(&e, p).valid, c.message.empty());
        EXPECT_EQ(log.at(DV_LOG_ERROR), c.message.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{ c.message });
    }
    {
        // no high-noise pass (0) and a switch found by the boundary (-1)
        // stay valid
        for (int32_t high : { 0, -1 }) {
            FakeGenerationEngine e(VERSION_WAN2);
            dv_vid_gen_params_t  v;
            dv_vid_gen_params_init(&v);
            v.high_noise_sample_params.sample_steps = high;
            // Both values carry a meaning for the high-noise pass, unlike sample_steps of the main
            // pass, where 0 and -1 are refused.
            EXPECT_TRUE(GenerationRequest(&e, v).valid) << high;
        }
    }
    {
        FakeGenerationEngine e(VERSION_WAN2);
        dv_vid_gen_params_t  v;
        dv_vid_gen_params_init(&v);
        // Only an upper limit exists for this count, hence the wording "at most" in place of a
        // range.
        v.high_noise_sample_params.sample_steps = 20000;
        LogCapture log;
        EXPECT_FALSE(GenerationRequest(&e, v).valid);
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{
                                            "generation request: high_noise_sample_steps must be at most 10000, got 20000" });
    }
    // a "Model" pass without its file: the request fails instead of
    // silently giving the first pass's size
    for (const char * path : { (const char *) nullptr, "" }) {
        // Hires is fully enabled in both rounds, and only the kind of missing path differs. The
        // message has to say whether it was null or empty.
        FakeGenerationEngine e(VERSION_SD1);
        dv_img_gen_params_t  p = image_params();
        p.hires.enabled        = true;
        p.hires.upscaler       = DV_HIRES_UPSCALER_MODEL;
        p.hires.model_path     = path;
        LogCapture log;
        // Differs from the other unusable hires settings, which switch hires off with a warning
        // and leave the request valid.
        EXPECT_FALSE(GenerationRequest(&e, p).valid);
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  std::vector<std::string>{ std::string("hires model upscaler requires a model path: hires model_path is ") +
                                            (path == nullptr ? "null" : "empty") });
    }
    // the largest side and batch pass
    FakeGenerationEngine e(VERSION_SD1);
    dv_img_gen_params_t  p = image_params();
    p.width                = 16384;
    p.batch_count          = 64;
    EXPECT_TRUE(GenerationRequest(&e, p).valid);
}

// A record's array with entries behind a null pointer: refused naming it
// (the roads would read the entries at address 0); no entries, or entries
// where the pointer shows, pass.
TEST(RequestResolution, ArraysBehindANullPointerAreRefused) {
    const dv_image_t     picture{};
    // The first video is complete and the second claims 5 frames without a pointer, so the error
    // has to carry index 1. A check that stopped after the first entry would miss it.
    const dv_ref_video_t videos[2] = { { &picture, 1, 24, {} }, { nullptr, 5, 24, {} } };
    // Claims 16000 samples but has no data, so the array of clips is fine and only the pointer
    // inside the clip is missing.
    const dv_audio_t     silent    = { 16000, 1, 16000, nullptr };
    // An empty image or video function means that the array does not belong to that kind of
    // request, and the loop skips that half.
    struct Case {
        const char *                               name;
        std::function<void(dv_img_gen_params_t &)> image;
        std::function<void(dv_vid_gen_params_t &)> video;
        std::string                                message;
    };
    // Arrays found in both records are set in both, and the two requests must give the same
    // message. The messages use the full field path, such as pm_params.id_images or
    // ref_videos[1].frames, so the caller can find the entry.
    const std::vector<Case> cases = {
        { "loras", [](dv_img_gen_params_t & p) { p.lora_count = 2; }, [](dv_vid_gen_params_t & p) { p.lora_count = 2; },
          "generation request: loras holds 2 entries at a null pointer" },
        { "ref_images", [](dv_img_gen_params_t & p) { p.ref_images_count = 1; },
          [](dv_vid_gen_params_t & p) { p.ref_images_count = 1; },
          "generation request: ref_images holds 1 entries at a null pointer" },
        { "id images", [](dv_img_gen_params_t & p) { p.pm_params.id_images_count = 3; }, nullptr,
          "generation request: pm_params.id_images holds 3 entries at a null pointer" },
        { "ref_videos", nullptr, [](dv_vid_gen_params_t & p) { p.ref_videos_count = 1; },
          "generation request: ref_videos holds 1 entries at a null pointer" },
        { "audio_clips", nullptr, [](dv_vid_gen_params_t & p) { p.audio_clips_count = 1; },
          "generation request: audio_clips holds 1 entries at a null pointer" },
        { "control_frames", nullptr, [](dv_vid_gen_params_t & p) { p.control_frames_count = 81; },
          "generation request: control_frames holds 81 entries at a null pointer" },
        { "a reference video's frames", nullptr,
          [&](dv_vid_gen_params_t & p) {
              // Captured by reference from the test body, so both local arrays have to stay in
              // scope until the loop has finished.
              p.ref_videos       = videos;
              p.ref_videos_count = 2;
          },
          "generation request: ref_videos[1].frames holds 5 entries at a null pointer" },
        { "an audio clip's samples", nullptr,
          [&](dv_vid_gen_params_t & p) {
              p.audio_clips       = &silent;
              p.audio_clips_count = 1;
          },
          "generation request: audio_clips[0].data holds 16000 entries at a null pointer" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        FakeGenerationEngine e(VERSION_WAN2);
        // A std::function built from nullptr converts to false, and calling it would throw, so the
        // test comes first.
        if (c.image) {
            dv_img_gen_params_t p = image_params();
            c.image(p);
            LogCapture log;
            EXPECT_FALSE(GenerationRequest(&e, p).valid);
            EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.message });
        }
        if (c.video) {
            dv_vid_gen_params_t v;
            dv_vid_gen_params_init(&v);
            c.video(v);
            LogCapture log;
            EXPECT_FALSE(GenerationRequest(&e, v).valid);
            EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ c.message });
        }
    }
    // The counterpart to the refusals: the same count of one passes as soon as the pointer is
    // there, which shows that the pointer and not the count is what gets refused.
    dv_img_gen_params_t p = image_params();
    p.ref_images          = &picture;
    p.ref_images_count    = 1;
    FakeGenerationEngine e(VERSION_FLUX);
    EXPECT_TRUE(GenerationRequest(&e, p).valid);
    p.ref_images_count = -1;  // read as none
    EXPECT_TRUE(GenerationRequest(&e, p).valid);
}

TEST(RequestResolution, VideoFramesAndFps) {
    // Sets nothing but the version on the real engine, so the frame and fps rules tested here have
    // to work before a model is loaded.
    auto engine = [](ModelVersion v) {
        auto e     = std::make_unique<ZeziriZereduvivDADE>();
        e->version = v;
        return e;
    };
    // One record is reused by all the blocks, so values carry over: each block sets what it
    // depends on, and a reordered or inserted block inherits the frames and fps of the one before.
    dv_vid_gen_params_t p;
    dv_vid_gen_params_init(&p);
    {
        auto       e = engine(VERSION_WAN2);
        LogCapture log;
        p.video_frames = 80;
        // Frame counts for this version have the form 4k + 1 and are rounded down: (80 - 1) / 4
        // gives 19 in whole numbers, and 4 * 19 + 1 = 77. The original count stays available in
        // requested_frames.
        GenerationRequest r(e.get(), p);
        EXPECT_EQ(r.requested_frames, 80);
        EXPECT_EQ(r.frames, 77);
        EXPECT_EQ(warnings(log), std::vector<std::string>{ "align video frames from 80 to 77 for Wan 2.x" });
        // Zero frames are raised to one, and the request keeps that raised number as the requested
        // count. The warnings were compared before this request, so its log output is left open.
        p.video_frames = 0;
        GenerationRequest zero(e.get(), p);
        EXPECT_EQ(zero.requested_frames, 1);
        EXPECT_EQ(zero.frames, 1);
    }
    {
        // 22 frames stay 22 here, although they are not of the form 4k + 1, so that rounding is
        // not applied to every version. The frame rate is fixed and the caller's value is
        // overridden with a warning.
        auto       e = engine(VERSION_MINIMAX_H3);
        LogCapture log;
        p.video_frames = 22;
        p.fps          = 30;
        GenerationRequest r(e.get(), p);
        EXPECT_EQ(r.fps, 24);
        EXPECT_EQ(r.frames, 22);
        EXPECT_EQ(warnings(log), std::vector<std::string>{ "MiniMax-H3 uses 24 fps; overriding requested fps 30" });
    }
    {
        auto       e = engine(VERSION_WAN2_2_S2V);
        LogCapture log;
        // 81 is 4 * 20 + 1, so no alignment warning can mix with the fps warning under test.
        p.video_frames = 81;
        p.fps          = 0;
        GenerationRequest r(e.get(), p);
        EXPECT_EQ(r.fps, 16);
        // fps 0 is raised to 1 first, which is what the warning names
        EXPECT_EQ(warnings(log), std::vector<std::string>{ "Wan2.2 S2V uses 16 fps; overriding requested fps 1" });
    }
    {
        auto       e = engine(VERSION_WAN2);
        LogCapture log;
        // 4097 is 4 * 1024 + 1 and needs no alignment, so the frame limit is what refuses it.
        p.video_frames = 4097;
        EXPECT_FALSE(GenerationRequest(e.get(), p).valid);
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  std::vector<std::string>{ "generation request: video_frames must be at most 4096, got 4097" });
    }
}

TEST(SamplePlanResolution, ScheduleArgumentsAndEta) {
    // The test keeps its own shared pointer, so it can read the recorded calls after the engine
    // has been given the denoiser.
    auto den = std::make_shared<RecordingDenoiser>();
    FakeGenerationEngine e(VERSION_FLUX, 8, 2);
    e.denoiser            = den;
    dv_img_gen_params_t p = image_params();
    p.width               = 1024;
    p.height              = 768;
    p.sample_params.extra_sample_args = "shift=3";
    // The request comes first and the plan is built from it together with the same parameters; the
    // plan relies on the resolved sizes.
    GenerationRequest r(&e, p);
    // Begins after the request was resolved, so the log holds the plan's messages only.
    LogCapture        log;
    SamplePlan        plan(&e, p, r);
    EXPECT_EQ(plan.sample_method, SAMPLE_METHOD_EULER);
    EXPECT_EQ(plan.eta, 0.0f);
    EXPECT_EQ(plan.total_steps, 20);
    // One plan for one pass must ask for the schedule exactly once; the checks of the arguments
    // read that single call.
    ASSERT_EQ(den->calls.size(), 1u);
    EXPECT_EQ(den->calls[0].n, 20u);
    // Width and height are divided by 8 and multiplied: 1024 / 8 = 128 and 768 / 8 = 96, so 12288.
    // The engine's second factor of 2 has no part in this length.
    EXPECT_EQ(den->calls[0].seq_len, 128 * 96);
    EXPECT_EQ(den->calls[0].scheduler, SCHEDULER_FLUX);
    EXPECT_EQ(den->calls[0].version, VERSION_FLUX);
    EXPECT_EQ(den->calls[0].extra, "shift=3");
    // A schedule has one value more than it has steps: 20 steps lie between 21 sigmas.
    EXPECT_EQ(plan.sigmas.size(), 21u);
    // The enum's count value marks that there is no high-noise pass, so it must not be used as a
    // sampler.
    EXPECT_EQ(plan.high_noise_sample_method, SAMPLE_METHOD_COUNT);
    EXPECT_EQ(log.at(DV_LOG_INFO), std::vector<std::string>{ "sampling using Euler method" });

    // an explicit scheduler and eta are kept
    p.sample_params.scheduler     = SCHEDULER_KARRAS;
    p.sample_params.sample_method = SAMPLE_METHOD_EULER_A;
    // Uses the request resolved before the sampler was changed. The new sampler and scheduler
    // still take effect, because the plan reads them from the parameters and not from the request.
    SamplePlan ancestral(&e, p, r);
    EXPECT_EQ(den->calls.back().scheduler, SCHEDULER_KARRAS);
    EXPECT_EQ(ancestral.eta, 1.0f);
    // Euler ancestral gave an eta of 1 while the field was unset; an explicit value replaces that
    // default.
    p.sample_params.eta = 0.5f;
    EXPECT_EQ(SamplePlan(&e, p, r).eta, 0.5f);
}

// The sequence length of a video also counts latent frames, so it depends on the version's rule
// for turning 121 frames into latent ones. The factor 64 * 64 is the default 512x512 picture
// divided by 8 on each side.
TEST(SamplePlanResolution, VideoSequenceLengths) {
    for (ModelVersion v : { VERSION_LTXAV, VERSION_MINIMAX_H3 }) {
        auto den = std::make_shared<RecordingDenoiser>();
        FakeGenerationEngine e(v);
        e.denoiser = den;
        dv_vid_gen_params_t p;
        dv_vid_gen_params_init(&p);
        p.video_frames = 121;
        GenerationRequest r(&e, p);
        SamplePlan        plan(&e, p, r);
        ASSERT_EQ(den->calls.size(), 1u);
        // LTXAV counts (121 - 1) / 8 + 1 = 16 latent frames; the fake's own
        // conversion is the identity
        EXPECT_EQ(den->calls[0].seq_len, 64 * 64 * (v == VERSION_LTXAV ? 16 : 121)) << v;
    }
}

TEST(SamplePlanResolution, CustomSigmas) {
    // Eleven values, 10 down to 0, describe ten steps. The parameters only point at this vector,
    // so it has to outlive the plans built from it.
    std::vector<float> sig(11);
    for (int i = 0; i < 11; ++i) {
        sig[(size_t) i] = (float) (10 - i);
    }
    FakeGenerationEngine e(VERSION_SD1);
    dv_img_gen_params_t  p = image_params();
    p.sample_params.custom_sigmas       = sig.data();
    p.sample_params.custom_sigmas_count = 11;
    GenerationRequest r(&e, p);
    LogCapture        log;
    SamplePlan        plan(&e, p, r);
    // The sigma count wins over the default of 20 steps: 11 - 1 = 10. Total and sample steps are
    // both corrected, each with its own warning.
    EXPECT_EQ(plan.total_steps, 10);
    EXPECT_EQ(plan.sample_steps, 10);
    EXPECT_EQ(plan.sigmas, sig);
    EXPECT_EQ(warnings(log), (std::vector<std::string>{ "total_steps != custom_sigmas_count - 1, set total_steps to 10",
                                                        "total_steps != custom_sigmas_count - 1, set sample_steps to 10" }));

    // with a high-noise phase the remainder goes to the high-noise model
    FakeGenerationEngine wan(VERSION_WAN2);
    wan.high_noise = true;
    dv_vid_gen_params_t v;
    dv_vid_gen_params_init(&v);
    v.sample_params.custom_sigmas            = sig.data();
    v.sample_params.custom_sigmas_count      = 11;
    // The steps asked for are 4 + 10 = 14, but the sigmas allow 10. The ordinary pass keeps its 4
    // and the high-noise pass is cut to 10 - 4 = 6, so the two parts still add up to the schedule.
    v.sample_params.sample_steps             = 4;
    v.high_noise_sample_params.sample_steps  = 10;
    GenerationRequest vr(&wan, v);
    LogCapture        vlog;
    SamplePlan        vp(&wan, v, vr);
    EXPECT_EQ(vp.total_steps, 10);
    EXPECT_EQ(vp.sample_steps, 4);
    EXPECT_EQ(vp.high_noise_sample_steps, 6);
    EXPECT_EQ(warnings(vlog),
              (std::vector<std::string>{ "total_steps != custom_sigmas_count - 1, set total_steps to 10",
                                         "total_steps != custom_sigmas_count - 1, set high_noise_sample_steps to 6" }));
    // With a high-noise model the second sampler is resolved as well, here to the version's
    // default, and its unset eta follows from that sampler.
    EXPECT_EQ(vp.high_noise_sample_method, SAMPLE_METHOD_EULER);
    EXPECT_EQ(vp.high_noise_eta, 0.0f);

    // a count without values is no custom schedule
    p.sample_params.custom_sigmas = nullptr;
    LogCapture nlog;
    SamplePlan none(&e, p, r);
    EXPECT_EQ(none.sigmas.size(), 21u);
    EXPECT_EQ(warnings(nlog), std::vector<std::string>{
                                  "custom sigmas count is positive but custom sigmas are null, ignoring custom sigmas" });
}

TEST(SamplePlanResolution, HighNoiseSwitchByBoundary) {
    auto den = std::make_shared<RecordingDenoiser>();
    FakeGenerationEngine e(VERSION_WAN2_2_I2V);
    e.denoiser   = den;
    e.high_noise = true;
    dv_vid_gen_params_t p;
    dv_vid_gen_params_init(&p);
    p.sample_params.sample_steps            = 10;
    // -1 leaves the switch to the boundary. It is not added to the step total, which stays at the
    // 10 steps of the ordinary settings.
    p.high_noise_sample_params.sample_steps = -1;
    // Lies between two sigmas, so the test doesn't depend on how an exact tie is treated. The
    // values at indexes 0 to 3 are 10, 9, 8 and 7, and the switch falls on index 4.
    p.high_noise_boundary                   = 6.5f;  // sigmas 10, 9, ..., 0 over 10 steps
    GenerationRequest r(&e, p);
    LogCapture        log;
    SamplePlan        plan(&e, p, r);
    EXPECT_EQ(plan.total_steps, 10);
    EXPECT_EQ(plan.high_noise_sample_steps, 4);  // 6 is the first sigma below 6.5
    // The switch is reported once, at debug level, and names the same step that the plan stores.
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "switching from high noise model at step 4"), 1u);
    EXPECT_EQ(log.at(DV_LOG_INFO), (std::vector<std::string>{ "sampling using Euler method",
                                                              "sampling(high noise) using Euler method" }));
}

TEST(SamplePlanResolution, HiresSchedule) {
    auto den = std::make_shared<RecordingDenoiser>();
    FakeGenerationEngine e(VERSION_SD1);
    e.denoiser = den;
    dv_hires_params_t h;
    dv_hires_params_init(&h);
    h.denoising_strength = 0.5f;
    dv_sample_params_t s;
    dv_sample_params_init(&s);
    // Starts at an impossible value so that the function has to write the step count itself.
    int steps = -1;
    // At strength 0.5 the 20 steps are stretched to 20 / 0.5 = 40, which yields 41 sigmas. The
    // part from index 19 on is kept, 41 - 19 = 22 values, beginning at 10 * 21 / 40 = 5.25: the
    // second pass starts from a partly noised picture and not from full noise.
    std::vector<float> sig = dv::pipeline::make_hires_sigma_schedule(&e, h, s, SAMPLE_METHOD_EULER_A, 20, 4096, &steps);
    EXPECT_EQ(steps, 40);
    ASSERT_EQ(sig.size(), 22u);
    EXPECT_EQ(den->calls.back().n, 40u);
    EXPECT_EQ(den->calls.back().seq_len, 4096);
    EXPECT_EQ(den->calls.back().scheduler, SCHEDULER_DISCRETE);
    // the tail of the 41-value schedule from index 19
    EXPECT_FLOAT_EQ(sig[0], 10.0f * 21.0f / 40.0f);
    EXPECT_EQ(sig.back(), 0.0f);

    // full strength keeps all but the first value; hires steps win
    h.denoising_strength = 1.0f;
    // A positive hires step count takes the place of the first pass's 20, which is still passed in
    // the call.
    h.steps              = 8;
    sig                  = dv::pipeline::make_hires_sigma_schedule(&e, h, s, SAMPLE_METHOD_EULER_A, 20, 16, &steps);
    EXPECT_EQ(steps, 8);
    EXPECT_EQ(sig.size(), 9u);

    const float custom[3] = { 3, 1, 0 };
    h.custom_sigmas       = custom;
    h.custom_sigmas_count = 3;
    // Custom sigmas override everything left over from the steps above, both the 8 hires steps and
    // the strength: the three values come back unchanged and count as 3 - 1 = 2 steps.
    sig                   = dv::pipeline::make_hires_sigma_schedule(&e, h, s, SAMPLE_METHOD_EULER_A, 20, 16, &steps);
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(sig, (std::vector<float>{ 3, 1, 0 }));
}

// EXPECT_DEATH runs each call in a child process, so the abort doesn't end the test run. gtest
// runs suites whose name ends in DeathTest ahead of the others, which is why this test has a suite
// of its own.
TEST(RequestResolutionDeathTest, NullGuidancePlacesAreProgrammingErrors) {
    FakeGenerationEngine e(VERSION_SD1);
    // Valid places for the arguments not under test, so each call leaves out just one of the
    // three. The expected text names the failed condition, which proves that the abort came from
    // that argument and not from the null passed last in all the calls.
    bool                 a = false, b = false;
    dv_guidance_params_t g{};
    EXPECT_DEATH(GenerationRequest::resolve_guidance(&e, nullptr, &a, &b, false, nullptr), "guidance != nullptr");
    EXPECT_DEATH(GenerationRequest::resolve_guidance(&e, &g, nullptr, &b, false, nullptr), "use_uncond != nullptr");
    EXPECT_DEATH(GenerationRequest::resolve_guidance(&e, &g, &a, nullptr, false, nullptr), "use_img_uncond != nullptr");
}

} // namespace test_request

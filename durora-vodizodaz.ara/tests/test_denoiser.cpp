// The three flow denoisers and the schedule selection.
//
// The denoisers' values are the defining examples (known values) and plain
// loops over the formulas; noise mixing is checked element by element
// against a loop in double precision rounded once. get_sigmas is checked by
// number: every scheduler value logs its line and returns what the schedule
// it names returns over the denoiser's own range and mapping; n = 0, 1 and 2
// of every schedule are finite and end as their convention says.

#include "dv_test_support.h"
#include "dv_test_support.h"

#include "runtime/denoiser/denoiser.h"
#include "runtime/denoiser/schedulers.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <string>
#include <vector>

namespace test_denoiser {

namespace {

// The initializer calls configure_death_tests while the program's statics are set up, so it has
// run before any test body here starts. The bool only gives the call a place to happen at
// namespace scope.
const bool death_setup = test_util::configure_death_tests();

// The three makers start from a default denoiser and change nothing but shift, so every other
// field keeps the value its type gives it.
DiscreteFlowDenoiser discrete_flow(float shift) {
    DiscreteFlowDenoiser d;
    d.shift = shift;
    return d;
}

FluxFlowDenoiser flux_flow(float shift) {
    FluxFlowDenoiser d;
    d.shift = shift;
    return d;
}

Flux3FlowDenoiser flux3_flow(float shift) {
    Flux3FlowDenoiser d;
    d.shift = shift;
    return d;
}

// Fills by flat index, whatever the shape: ramp({ 3, 2 }, -1, 0.375) holds -1, -0.625, -0.25,
// 0.125, 0.5, 0.875. Distinct values let a swapped or repeated element show up in a comparison.
dv::Tensor<float> ramp(std::vector<int64_t> shape, float start, float step) {
    dv::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = start + step * (float) i;
    }
    return t;
}

} // namespace

TEST(FlowDenoisers, KnownValues) {
    struct Case {
        const char *     name;
        const Denoiser * d;
        float            t;     // timestep, or -1 for sigma_min / -2 for sigma_max
        double           want;
        double           tol;   // 0: exact
    };
    // The denoisers are named locals because the table below stores their addresses; they have to
    // outlive the loop over it.
    const DiscreteFlowDenoiser d1  = discrete_flow(1.0f);
    const DiscreteFlowDenoiser d3  = discrete_flow(3.0f);
    const FluxFlowDenoiser     f   = flux_flow(1.15f);
    const Flux3FlowDenoiser    f3  = flux3_flow(3.0f);
    const Flux3FlowDenoiser    f31 = flux3_flow(1.0f);
    // Step t stands for x = (t + 1) / 1000, so t=499 gives 0.5. With shift 3 that is 3 · 0.5 / (1
    // + 2 · 0.5) = 0.75. Flux takes e = exp(1.15) = 3.158 and gets e / (1 / 0.5 - 1 + e) = 3.158 /
    // 4.158 = 0.7595.
    const Case cases[] = {
        { "discrete shift 1 sigma_min", &d1, -1, 0.001f, 0 },
        { "discrete shift 1 sigma_max", &d1, -2, 1.0, 0 },
        { "discrete shift 1 t=499", &d1, 499, 0.5, 0 },
        { "discrete shift 3 sigma_min", &d3, -1, 0.0029940, 5e-8 },
        { "discrete shift 3 sigma_max", &d3, -2, 1.0, 0 },
        { "discrete shift 3 t=499", &d3, 499, 0.75, 0 },
        { "flux 1.15 t=999", &f, 999, 1.0, 0 },
        { "flux 1.15 t=0", &f, 0, 0.0031514, 5e-8 },
        { "flux 1.15 t=499", &f, 499, 0.75951, 5e-6 },
        { "flux 1.15 sigma_min", &f, -1, 0.0031514, 5e-8 },
        { "flux 1.15 sigma_max", &f, -2, 1.0, 0 },
        { "flux3 shift 3 t=499", &f3, 499, 0.75, 0 },
        { "flux3 shift 3 sigma_min", &f3, -1, 0.0029940, 5e-8 },
        // no special case at shift 1: 1·x / (0·x + 1) is x again
        { "flux3 shift 1 t=499", &f31, 499, 0.5, 0 },
    };
    for (const Case & c : cases) {
        // The sentinels -1 and -2 are exact floats and real timesteps start at 0, so comparing
        // with == cannot confuse the two. A new case must not use a negative t for anything else.
        const float got = c.t == -1 ? c.d->sigma_min() : c.t == -2 ? c.d->sigma_max() : c.d->t_to_sigma(c.t);
        if (c.tol == 0) {
            // The expected double is rounded to float before the exact comparison. Without the
            // cast a value such as 0.001f would only match if it had been written as a float
            // literal.
            EXPECT_EQ(got, (float) c.want) << c.name;
        } else {
            EXPECT_NEAR(got, c.want, c.tol) << c.name;
        }
    }
    // sigma_to_t does not undo the shift: at shift 3 a sigma of 0.5 becomes 500, although
    // t_to_sigma(499) is 0.75. The discrete denoiser scales by 1000, while the two Flux ones hand
    // the sigma back unchanged.
    EXPECT_EQ(d3.sigma_to_t(0.5f), 500.0f);
    EXPECT_EQ(f.sigma_to_t(0.5f), 0.5f);
    EXPECT_EQ(f3.sigma_to_t(0.5f), 0.5f);
    // The casts are needed because a braced list in a range-for must have one element type, and
    // the three addresses have three.
    for (const Denoiser * d : { (const Denoiser *) &d3, (const Denoiser *) &f, (const Denoiser *) &f3 }) {
        EXPECT_EQ(d->get_scalings(0.25f), std::vector<float>({ 1.0f, -0.25f, 1.0f }));
        EXPECT_EQ(d->noise_level_to_sigma(0.37f), 0.37f);
    }
}

// Each mapping over the whole axis against its formula written as a loop.
TEST(FlowDenoisers, MappingsOverTheWholeAxis) {
    // A shift of 0.5 makes shift - 1 negative, yet the denominator stays at or above 0.5 because x
    // never exceeds 1. A shift of 1 cancels the term, so sigma equals x for the discrete and Flux3
    // mappings.
    for (float shift : { 0.5f, 1.0f, 3.0f, 6.93f }) {
        const DiscreteFlowDenoiser d  = discrete_flow(shift);
        const FluxFlowDenoiser     f  = flux_flow(shift);
        const Flux3FlowDenoiser    f3 = flux3_flow(shift);
        for (int t = 0; t < 1000; ++t) {
            // x runs from 0.001 to 1 and never reaches 0, which keeps the 1 / x in the Flux
            // formula finite. The reference is worked out in double, and the tolerance of 2e-7
            // leaves room for a few float rounding steps near 1.
            const double x = (t + 1) / 1000.0;
            const double e = exp((double) shift);
            EXPECT_NEAR(d.t_to_sigma((float) t), shift * x / (1 + (shift - 1) * x), 2e-7) << shift << " " << t;
            EXPECT_NEAR(f.t_to_sigma((float) t), e / (1 / x - 1 + e), 2e-7) << shift << " " << t;
            EXPECT_NEAR(f3.t_to_sigma((float) t), shift * x / ((shift - 1) * x + 1), 2e-7) << shift << " " << t;
        }
    }
}

TEST(FlowDenoisers, NoiseScalingMixesElementByElement) {
    const DiscreteFlowDenoiser d      = discrete_flow(3.0f);
    const dv::Tensor<float>    noise  = ramp({ 3, 2 }, -1.0f, 0.375f);
    const dv::Tensor<float>    latent = ramp({ 3, 2 }, 2.0f, -0.625f);
    // At the two ends one weight is exactly 0 and the other exactly 1, so the result must equal
    // one input bit for bit in value, with no tolerance.
    EXPECT_EQ(d.noise_scaling(0.0f, noise, latent).values(), latent.values());
    EXPECT_EQ(d.noise_scaling(1.0f, noise, latent).values(), noise.values());
    for (float sigma : { 0.25f, 0.7f }) {
        const dv::Tensor<float> mixed = d.noise_scaling(sigma, noise, latent);
        ASSERT_EQ(mixed.shape(), latent.shape());
        for (int64_t i = 0; i < mixed.numel(); ++i) {
            // Operands and comparison are both float and exact, so regrouping the arithmetic in
            // noise_scaling can fail this even when the maths is the same. For sigma 0.25 and
            // element 1: 0.25 · -0.625 + 0.75 · 1.375 = 0.875.
            const float want = sigma * noise[i] + (1.0f - sigma) * latent[i];
            EXPECT_EQ(mixed[i], want) << "sigma " << sigma << " element " << i;
        }
        // The input is the plain latent, not the mixed tensor: the inverse only rescales by 1 / (1
        // - sigma) and has no noise to subtract. A sigma of 1 would divide by zero, so the loop
        // stays below it.
        const dv::Tensor<float> back = d.inverse_noise_scaling(sigma, latent);
        ASSERT_EQ(back.shape(), latent.shape());
        for (int64_t i = 0; i < back.numel(); ++i) {
            // The expected value multiplies by the reciprocal instead of dividing, since the two
            // can round differently and the comparison is exact.
            EXPECT_EQ(back[i], latent[i] * (1.0f / (1.0f - sigma))) << "sigma " << sigma << " element " << i;
        }
    }
    // equal counts in shapes that would broadcast: still element by element,
    // in the latent's shape
    const dv::Tensor<float> column = ramp({ 4, 1 }, 1.0f, 1.0f);
    const dv::Tensor<float> row    = ramp({ 1, 4 }, 10.0f, 10.0f);
    // Broadcasting { 4, 1 } against { 1, 4 } would give 16 values. Pairing by flat index gives
    // four, the first being 0.5 · 1 + 0.5 · 10 = 5.5.
    const dv::Tensor<float> mixed  = d.noise_scaling(0.5f, column, row);
    EXPECT_EQ(mixed.shape(), row.shape());
    EXPECT_EQ(mixed.values(), std::vector<float>({ 5.5f, 11.0f, 16.5f, 22.0f }));
    // the inputs are not touched
    EXPECT_EQ(column.values(), std::vector<float>({ 1.0f, 2.0f, 3.0f, 4.0f }));
}

TEST(FlowDenoisersDeathTest, NoiseScalingRefusesUnequalElementCounts) {
    const DiscreteFlowDenoiser d = discrete_flow(3.0f);
    const dv::Tensor<float>    noise({ 4 });
    const dv::Tensor<float>    latent({ 5 });
    // The pattern is built from the text of the asserted expression, so renaming the parameters or
    // turning the condition around in noise_scaling breaks this test even if the check itself
    // still works.
    EXPECT_DEATH(d.noise_scaling(0.5f, noise, latent), test_util::assert_re("noise.numel() == latent.numel()"));
}

TEST(FlowDenoisers, LatentPassThroughDefaults) {
    const FluxFlowDenoiser  f      = flux_flow(1.15f);
    const dv::Tensor<float> latent = ramp({ 2, 2, 1 }, 0.5f, 1.0f);
    const dv::Tensor<float> in     = f.process_latent_in(latent);
    // The default process_latent_in answers with an empty tensor of no dimensions, not with a copy
    // of its argument, so its result cannot be used as a latent. process_latent_out does return
    // the same shape and values.
    EXPECT_EQ(in.numel(), 0);
    EXPECT_EQ(in.dim(), 0);
    const dv::Tensor<float> out = f.process_latent_out(latent);
    EXPECT_EQ(out.shape(), latent.shape());
    EXPECT_EQ(out.values(), latent.values());
}

TEST(FlowDenoisers, Flux3DiscreteScheduleIsTheShiftedTime) {
    const Flux3FlowDenoiser d = flux3_flow(6.93f);
    dv_test::LogCapture     log;
    const std::vector<float> two = d.get_sigmas(2, 4096, SCHEDULER_DISCRETE, VERSION_FLUX3_IMAGE_KLEIN, nullptr);
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[0], 1.0f);
    // Two steps put the times at 1, 0.5 and 0. The middle one is shifted to 3.465 / 3.965 =
    // 0.8739, written here in float in the same form as the mapping so that it can be compared
    // exactly.
    EXPECT_EQ(two[1], 6.93f * 0.5f / (5.93f * 0.5f + 1.0f));
    EXPECT_NEAR(two[1], 0.87390, 5e-6);
    EXPECT_EQ(two[2], 0.0f);
    // Zero steps give an empty vector, not a lone closing 0. The log check that follows has to
    // stay ahead of the Karras call, which writes a line of its own.
    EXPECT_TRUE(d.get_sigmas(0, 4096, SCHEDULER_DISCRETE, VERSION_FLUX3_IMAGE_KLEIN, nullptr).empty());
    EXPECT_TRUE(log.lines.empty()) << "its own path logs nothing";

    // every other schedule is the base selection over Flux3's own mapping
    const std::vector<float> karras = d.get_sigmas(5, 4096, SCHEDULER_KARRAS, VERSION_FLUX3_IMAGE_KLEIN, nullptr);
    EXPECT_EQ(log.count(DV_LOG_INFO, "get_sigmas with Karras scheduler"), 1u);
    // Karras is handed only the two ends of the range, t=0 and t=999, and no mapping. Equality
    // therefore shows that its values depend on the bounds alone.
    EXPECT_EQ(karras, KarrasScheduler().get_sigmas(5, d.t_to_sigma(0), d.t_to_sigma(999), nullptr));
    const std::vector<float> simple = d.get_sigmas(5, 4096, SCHEDULER_SIMPLE, VERSION_FLUX3_IMAGE_KLEIN, nullptr);
    ASSERT_EQ(simple.size(), 6u);
    // Five steps over 1000 timesteps move 200 at a time from 999, so the second value is taken at
    // t=799.
    EXPECT_EQ(simple[1], d.t_to_sigma(799.0f));
}

// ---------------------------------------------------------------------------
// Schedule selection
// ---------------------------------------------------------------------------

namespace {

struct Selection {
    // A plain integer, so that the table can also hold numbers that name no schedule, such as -1
    // and 1000.
    int32_t      id;
    const char * line;
    // the schedule the number names, set up as the selection must set it up
    std::function<std::vector<float>(const Denoiser &, uint32_t)> direct;
};

// Runs a scheduler through its base type with the denoiser's own bounds and mapping, giving the
// reference that get_sigmas is compared with. The rvalue reference takes both temporaries and
// moved locals, and the mapping borrows d for the call.
std::vector<float> over(SigmaScheduler && s, const Denoiser & d, uint32_t n) {
    return s.get_sigmas(n, d.sigma_min(), d.sigma_max(), [&d](float t) { return d.t_to_sigma(t); });
}

// Shared by the reference schedulers and the get_sigmas call under test; if the two used different
// counts, the schedules that depend on it would no longer agree. It also differs from the 4096
// that LTX2 falls back to, so a dropped count is noticed.
const int kSeqLen = 2500;

std::vector<Selection> selections() {
    // Turns a maker into a function that builds a new scheduler on every call, so nothing a
    // scheduler keeps from one step count reaches the next.
    auto plain = [](auto make) {
        return [make](const Denoiser & d, uint32_t n) {
            auto s = make();
            return over(std::move(s), d, n);
        };
    };
    // Numbers 0 to 16 each have a line of their own. The last four rows lie outside that range and
    // must give the discrete schedule under the "(default)" line, which tells a fallback apart
    // from a real choice of 0. The Align-Your-Steps row is built for VERSION_SDXL, the version the
    // test passes.
    return {
        { 0, "get_sigmas with discrete scheduler", plain([] { return DiscreteScheduler(); }) },
        { 1, "get_sigmas with Karras scheduler", plain([] { return KarrasScheduler(); }) },
        { 2, "get_sigmas exponential scheduler", plain([] { return ExponentialScheduler(); }) },
        { 3, "get_sigmas with Align-Your-Steps scheduler", plain([] { return AYSScheduler(VERSION_SDXL); }) },
        { 4, "get_sigmas with GITS scheduler", plain([] { return GITSScheduler(); }) },
        { 5, "get_sigmas with SGM Uniform scheduler", plain([] { return SGMUniformScheduler(); }) },
        { 6, "get_sigmas with Simple scheduler", plain([] { return SimpleScheduler(); }) },
        { 7, "get_sigmas with SmoothStep scheduler", plain([] { return SmoothStepScheduler(); }) },
        { 8, "get_sigmas with KL Optimal scheduler", plain([] { return KLOptimalScheduler(); }) },
        { 9, "get_sigmas with LCM scheduler", plain([] { return LCMScheduler(); }) },
        { 10, "get_sigmas with bong_tangent scheduler", plain([] { return BongTangentScheduler(); }) },
        { 11, "get_sigmas with LTX2 scheduler", plain([] {
              LTX2Scheduler s;
              s.tokens = kSeqLen;
              return s;
          }) },
        { 12, "get_sigmas with Logit-Normal scheduler", plain([] {
              LogitNormalScheduler s;
              s.parse_extra_sample_args(kSeqLen, nullptr);
              s.set_sigma_bounds();
              return s;
          }) },
        { 13, "get_sigmas with Flux2 scheduler", plain([] { return Flux2Scheduler(kSeqLen); }) },
        { 14, "get_sigmas with Flux scheduler", plain([] { return FluxScheduler(kSeqLen); }) },
        { 15, "get_sigmas with Beta scheduler", plain([] { return BetaScheduler(); }) },
        { 16, "get_sigmas with LLaDA-Image scheduler", plain([] { return LLaDAImageScheduler(); }) },
        { 17, "get_sigmas with discrete scheduler (default)", plain([] { return DiscreteScheduler(); }) },
        { 18, "get_sigmas with discrete scheduler (default)", plain([] { return DiscreteScheduler(); }) },
        { 1000, "get_sigmas with discrete scheduler (default)", plain([] { return DiscreteScheduler(); }) },
        { -1, "get_sigmas with discrete scheduler (default)", plain([] { return DiscreteScheduler(); }) },
    };
}

} // namespace

TEST(ScheduleSelection, EachNumberLogsItsLineAndReturnsItsSchedule) {
    const DiscreteFlowDenoiser d = discrete_flow(3.0f);
    for (const Selection & s : selections()) {
        for (uint32_t n : { 7u, 12u }) {
            SCOPED_TRACE(std::string(s.line) + " n=" + std::to_string(n) + " id=" + std::to_string(s.id));
            dv_test::LogCapture      log;
            const std::vector<float> got = d.get_sigmas(n, kSeqLen, (scheduler_t) s.id, VERSION_SDXL, "");
            // The selection line must come first among the info lines, before anything the chosen
            // schedule logs itself, and must appear once. The reference runs only after these
            // checks, so its own logging cannot disturb the counts.
            EXPECT_EQ(log.at(DV_LOG_INFO).at(0), s.line);
            EXPECT_EQ(log.count(DV_LOG_INFO, s.line), 1u);
            EXPECT_EQ(got, s.direct(d, n));
        }
    }
}

// LTX2 takes 4096 tokens when the image's count is unknown; Beta logs its
// parameters at debug level after its arguments.
TEST(ScheduleSelection, SetUpOfTheArgumentSchedules) {
    const FluxFlowDenoiser d = flux_flow(1.15f);
    LTX2Scheduler          ltx2;
    // Zero and negative counts must both match a scheduler whose tokens field was left at its
    // default.
    EXPECT_EQ(d.get_sigmas(6, 0, SCHEDULER_LTX2, VERSION_LTXAV, nullptr), over(std::move(ltx2), d, 6));
    LTX2Scheduler          ltx2_negative;
    EXPECT_EQ(d.get_sigmas(6, -5, SCHEDULER_LTX2, VERSION_LTXAV, nullptr), over(std::move(ltx2_negative), d, 6));

    dv_test::LogCapture log;
    // Arguments come as key=value pairs parted by semicolons, and the debug line shows the values
    // in force after parsing. With null in the later call, both parameters show 0.6.
    d.get_sigmas(6, 0, SCHEDULER_BETA, VERSION_SD1, "alpha=2;beta=0.5");
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "Beta scheduler: alpha=2.0000, beta=0.5000"), 1u);
    // One capture serves the whole sequence, so it is emptied before each call; otherwise a count
    // could include a line from an earlier one.
    log.lines.clear();
    d.get_sigmas(6, 0, SCHEDULER_BETA, VERSION_SD1, nullptr);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "Beta scheduler: alpha=0.6000, beta=0.6000"), 1u);
    log.lines.clear();
    d.get_sigmas(6, 4096, SCHEDULER_LOGIT_NORMAL, VERSION_SD1, "std=1");
    EXPECT_EQ(log.count(DV_LOG_INFO,
                        "LOGIT_NORMAL_SCHEDULER using mean=0.6931, std=1.0000, logsnr_min=-15.0000, "
                        "logsnr_max=18.0000"),
              1u);
    log.lines.clear();
    // A terminal of 2 is out of range and is held at 0.99, as the logged value shows; the token
    // count and shift are unaffected.
    d.get_sigmas(4, 4096, SCHEDULER_LTX2, VERSION_SD1, "terminal=2");
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "LTX2 scheduler: tokens=4096, shift=2.0500, stretch=1, terminal=0.9900"), 1u);
    log.lines.clear();
    d.get_sigmas(4, 4096, SCHEDULER_FLUX, VERSION_SD1, nullptr);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "Flux scheduler: image_seq_len=4096, steps=4, mu=1.150, shift_terminal=0.000"),
              1u);
    log.lines.clear();
    d.get_sigmas(50, 8192, SCHEDULER_FLUX2, VERSION_SD1, nullptr);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "Flux2 scheduler: image_seq_len=8192, steps=50, mu=1.843"), 1u);
}

// n = 0, 1 and 2 of all seventeen schedules over two denoisers: finite
// values; n + 1 of them ending in 0, except where the schedule's convention
// gives another value at n = 0.
TEST(ScheduleSelection, SmallStepCountsAreFinite) {
    struct AtZero {
        scheduler_t        id;
        std::vector<float> values;
    };
    // Three conventions for n = 0: an empty vector, a single 0, or a single 1. The braces { 0 }
    // make a vector with one element of value 0, not a vector of size zero.
    const AtZero at_zero[] = {
        { SCHEDULER_DISCRETE, {} },        { SCHEDULER_KARRAS, { 0 } },       { SCHEDULER_EXPONENTIAL, { 0 } },
        { SCHEDULER_AYS, { 0 } },          { SCHEDULER_GITS, { 0 } },         { SCHEDULER_SGM_UNIFORM, { 0 } },
        { SCHEDULER_SIMPLE, {} },          { SCHEDULER_SMOOTHSTEP, {} },      { SCHEDULER_KL_OPTIMAL, {} },
        { SCHEDULER_LCM, { 0 } },          { SCHEDULER_BONG_TANGENT, {} },    { SCHEDULER_LTX2, { 0 } },
        { SCHEDULER_LOGIT_NORMAL, { 0 } }, { SCHEDULER_FLUX2, { 1 } },        { SCHEDULER_FLUX, { 1 } },
        { SCHEDULER_BETA, {} },            { SCHEDULER_LLADA_IMAGE, { 1 } },
    };
    const DiscreteFlowDenoiser dflow = discrete_flow(3.0f);
    const FluxFlowDenoiser     fflow = flux_flow(1.15f);
    for (const Denoiser * d : { (const Denoiser *) &dflow, (const Denoiser *) &fflow }) {
        for (const AtZero & z : at_zero) {
            const char * name = dv_scheduler_name(z.id);
            EXPECT_EQ(d->get_sigmas(0, 1024, z.id, VERSION_SD1, nullptr), z.values) << name;
            for (uint32_t n : { 1u, 2u }) {
                const std::vector<float> v = d->get_sigmas(n, 1024, z.id, VERSION_SD1, nullptr);
                // This has to be an ASSERT: front() and back() below are undefined on an empty
                // vector, so the test must stop here if the size is wrong.
                ASSERT_EQ(v.size(), n + 1) << name << " n=" << n;
                for (float x : v) {
                    EXPECT_TRUE(std::isfinite(x)) << name << " n=" << n;
                }
                EXPECT_EQ(v.back(), 0.0f) << name << " n=" << n;
                // A first value above 0 rules out an all-zero schedule, which would pass the
                // finiteness and ending checks while removing no noise.
                EXPECT_GT(v.front(), 0.0f) << name << " n=" << n;
            }
        }
    }
}

// Align-Your-Steps for a version without reference levels walks the
// discrete schedule instead of returning zeros (undenoised noise).
TEST(ScheduleSelection, AlignYourStepsWithoutReferenceLevelsFallsBackToDiscrete) {
    struct Case {
        ModelVersion   version;
        dv_log_level_t level;
        const char *   line;
    };
    // Both groups end up on the discrete schedule and differ only in how loudly they say so: an
    // error for the incompatible versions, a warning for the SD2 family.
    const Case cases[] = {
        { VERSION_FLUX, DV_LOG_ERROR, "Version not compatible with AYS_SCHEDULER scheduler" },
        { VERSION_SD3, DV_LOG_ERROR, "Version not compatible with AYS_SCHEDULER scheduler" },
        { VERSION_IDOL, DV_LOG_ERROR, "Version not compatible with AYS_SCHEDULER scheduler" },
        { VERSION_COUNT, DV_LOG_ERROR, "Version not compatible with AYS_SCHEDULER scheduler" },
        { VERSION_SD2, DV_LOG_WARN, "AYS_SCHEDULER not designed for SD2.X models" },
        { VERSION_SD2_INPAINT, DV_LOG_WARN, "AYS_SCHEDULER not designed for SD2.X models" },
        { VERSION_SD2_TINY_UNET, DV_LOG_WARN, "AYS_SCHEDULER not designed for SD2.X models" },
        { VERSION_SDXS_09, DV_LOG_WARN, "AYS_SCHEDULER not designed for SD2.X models" },
    };
    const DiscreteFlowDenoiser d = discrete_flow(3.0f);
    for (const Case & c : cases) {
        for (uint32_t n : { 1u, 4u, 10u }) {
            dv_test::LogCapture      log;
            const std::vector<float> got = d.get_sigmas(n, 0, SCHEDULER_AYS, c.version, nullptr);
            EXPECT_EQ(log.count(c.level, c.line), 1u) << c.version;
            // The reference is built outside the selection, so the match covers the mapping and
            // both ends as well as the step count.
            EXPECT_EQ(got, over(DiscreteScheduler(), d, n)) << c.version << " n=" << n;
            EXPECT_GT(got.at(0), 0.0f);
        }
    }
    struct Levels {
        ModelVersion version;
        const char * line;
        float        first;
    };
    // These versions do have reference levels, and their first values, 14.6 and 700, lie far above
    // this denoiser's sigma_max of 1. The levels are thus taken as they stand and not fitted to
    // the denoiser's range.
    const Levels tabled[] = {
        { VERSION_SD1_TINY_UNET, "AYS_SCHEDULER using SD1.5 noise levels", 14.614641f },
        { VERSION_SDXS_512_DS, "AYS_SCHEDULER using SD1.5 noise levels", 14.614641f },
        { VERSION_SDXL_SSD1B, "AYS_SCHEDULER using SDXL noise levels", 14.614641f },
        { VERSION_SVD, "AYS_SCHEDULER using SVD noise levels", 700.0f },
    };
    for (const Levels & l : tabled) {
        dv_test::LogCapture      log;
        const std::vector<float> got = d.get_sigmas(10, 0, SCHEDULER_AYS, l.version, nullptr);
        EXPECT_EQ(log.count(DV_LOG_INFO, l.line), 1u) << l.version;
        // Ten steps must give eleven values; the ASSERT keeps got[10] within bounds.
        ASSERT_EQ(got.size(), 11u);
        EXPECT_EQ(got[0], l.first);
        EXPECT_EQ(got[10], 0.0f);
    }
}

} // namespace test_denoiser

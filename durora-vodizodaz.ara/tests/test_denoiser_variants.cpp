// The discrete-time, EDM and flow-variant denoisers. The alpha tables are
// checked against a plain double-precision loop of their definition and the
// known end values; the table lookups by round trips over all 1000 entries
// and by interpolation in log sigma; scalings, noise mixing and the flow
// variants' schedules by their defining examples (known values) and plain
// loops, as tables of cases.

#include "dv_test_support.h"

#include "runtime/denoiser/denoiser.h"
#include "runtime/denoiser/schedulers.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <string>
#include <vector>

namespace test_denoiser_variants {

using dv::Tensor;
using Shape = std::vector<int64_t>;

namespace {

// Being a namespace-scope initializer, this call runs before main, so it has taken effect by the
// time the first test, death tests included, starts.
const bool death_setup = test_util::configure_death_tests();

// Builds a default D and fills its tables from a scaled-linear schedule. The array lives on this
// stack frame, so D must have derived its own sigmas and log_sigmas by the time set_alphas_cumprod
// returns; the tests read those tables from the returned object.
template <typename D> D scaled_linear() {
    D d;
    float ac[TIMESTEPS];
    calculate_alphas_cumprod(ac, 0.00085f, 0.012f, TIMESTEPS);
    d.set_alphas_cumprod(ac);
    return d;
}

// Fills by flat index, so shape { 3, 2 } from -1 with step 0.5 holds -1, -0.5, 0, 0.5, 1, 1.5.
// With a nonzero step neighbouring entries differ, and an element taken from the wrong place shows
// up as a wrong value.
Tensor<float> ramp(Shape shape, float start, float step) {
    Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = start + step * (float) i;
    }
    return t;
}

// Tolerance is absolute, and callers pass 0 where the values have to agree exactly.
void expect_floats(const std::vector<float> & got, const std::vector<float> & want, float tol) {
    // The size check must come first because the loop indexes want by the length of got. A fatal
    // failure leaves only this helper; the calling test carries on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Alpha tables
// ---------------------------------------------------------------------------

TEST(AlphaTables, MatchTheirDefinitionAndKnownEnds) {
    // sigma_first follows from the first beta alone: sqrt(0.00085 / 0.99915) = 0.02917 for the
    // scaled form, sqrt(0.0001 / 0.9999) = 0.0100 for the linear one. tol_last is wider for the
    // linear row because its last sigma is about ten times larger.
    struct Case {
        const char * name;
        bool         scaled;
        float        start, end;
        double       sigma_first, sigma_last, tol_last;
    };
    const Case cases[] = {
        { "scaled-linear", true, 0.00085f, 0.012f, 0.029168, 14.6147, 0.001 },
        { "linear", false, 0.0001f, 0.02f, 0.0100, 157.4, 0.05 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        float ac[TIMESTEPS + 1];
        // The marker is negative, which no cumulative product of factors between 0 and 1 can be,
        // so a stray write cannot leave the same value behind.
        ac[TIMESTEPS] = -7.0f;  // nothing is written past the table
        (c.scaled ? calculate_alphas_cumprod : calculate_alphas_cumprod_linear_beta)(ac, c.start, c.end, TIMESTEPS);
        EXPECT_EQ(ac[TIMESTEPS], -7.0f);
        double product = 1.0;
        for (int i = 0; i < TIMESTEPS; ++i) {
            // Dividing by 999 makes f run from 0 to exactly 1, so the last beta is the end value
            // itself. The literal relies on TIMESTEPS being 1000.
            const double f = (double) i / 999.0;
            // The scaled form interpolates the square roots of the betas and squares the result.
            // At f = 0.5 that gives ((0.02915 + 0.10954) / 2)^2 = 0.00481, where the linear form
            // between the same ends would give 0.00643.
            double beta = c.scaled ? f * (sqrt((double) c.end) - sqrt((double) c.start)) + sqrt((double) c.start)
                                   : f * ((double) c.end - c.start) + c.start;
            beta = c.scaled ? beta * beta : beta;
            product *= 1.0 - beta;
            // Tolerance is relative because the products shrink far below 1: about 0.0047 at the
            // end of the scaled table and about 0.00004 at the end of the linear one, where a
            // fixed 1e-4 would accept a zero.
            EXPECT_NEAR(ac[i], product, product * 1e-4) << i;
            // A zero entry would turn sqrt((1 - a) / a) into an infinite sigma.
            EXPECT_GT(ac[i], 0.0f);
            if (i > 0) {
                // Strictly falling products mean strictly rising sigmas. That is why entry 0 can
                // serve as sigma_min and entry 999 as sigma_max, and why a sigma has a single
                // place in the table.
                EXPECT_LT(ac[i], ac[i - 1]) << i;
            }
        }
        CompVisDenoiser d;
        d.set_alphas_cumprod(ac);
        EXPECT_NEAR(d.sigma_min(), c.sigma_first, 1e-4);
        EXPECT_NEAR(d.sigma_max(), c.sigma_last, c.tol_last);
        EXPECT_EQ(d.sigma_min(), d.sigmas[0]);
        EXPECT_EQ(d.sigma_max(), d.sigmas[999]);
        // Exact equality holds only if the log table is taken from the stored float sigma, not
        // from a more precise intermediate value.
        EXPECT_EQ(d.log_sigmas[500], logf(d.sigmas[500]));
    }
    float ac[TIMESTEPS];
    calculate_alphas_cumprod(ac, 0.00085f, 0.012f, TIMESTEPS);
    EXPECT_NEAR(ac[0], 0.99915f, 1e-7f);
    EXPECT_NEAR(ac[999], 0.00466f, 1e-5f);

    // a one-step table holds 1 - linear_start in both forms; none writes nothing
    float one[2] = { -1.0f, -1.0f };
    // With one step, a fraction i / (steps - 1) would be 0 / 0. The expected entry shows that the
    // first beta is then the start value, and one[1] guards the place after the table.
    calculate_alphas_cumprod(one, 0.00085f, 0.012f, 1);
    EXPECT_EQ(one[0], 1.0f - 0.00085f);
    EXPECT_EQ(one[1], -1.0f);
    calculate_alphas_cumprod_linear_beta(one, 0.0001f, 0.02f, 1);
    EXPECT_EQ(one[0], 1.0f - 0.0001f);
    float none[1] = { -1.0f };
    // Counts of zero and below zero must both leave the array untouched; a negative count must not
    // turn into a huge unsigned one.
    calculate_alphas_cumprod(none, 0.00085f, 0.012f, 0);
    calculate_alphas_cumprod_linear_beta(none, 0.00085f, 0.012f, -3);
    EXPECT_EQ(none[0], -1.0f);
}

// ---------------------------------------------------------------------------
// CompVis lookups, scalings and mixing
// ---------------------------------------------------------------------------

TEST(CompVisDenoiser, SigmaToTimestepRoundTripsEveryEntry) {
    const CompVisDenoiser d = scaled_linear<CompVisDenoiser>();
    for (int k = 0; k < TIMESTEPS; ++k) {
        // Tolerance is in timesteps: two thousandths of a step, which leaves room for float
        // rounding in the logarithms but not for landing on a neighbouring entry.
        EXPECT_NEAR(d.sigma_to_t(d.sigmas[k]), (float) k, 2e-3f) << k;
    }
    // Sigmas beyond either end give the end timestep exactly, with no extrapolation. Sigma 0 is
    // the hard case, since its logarithm is minus infinity and the answer still has to be 0, not
    // NaN.
    EXPECT_EQ(d.sigma_to_t(d.sigmas[999] * 1.01f), 999.0f);
    EXPECT_EQ(d.sigma_to_t(d.sigmas[0] * 0.99f), 0.0f);
    EXPECT_EQ(d.sigma_to_t(1e9f), 999.0f);
    EXPECT_EQ(d.sigma_to_t(0.0f), 0.0f);
    // halfway in log sigma between entries 10 and 11
    const float mid = expf(0.5f * (d.log_sigmas[10] + d.log_sigmas[11]));
    // Interpolating in plain sigma would put this geometric mean near 10.495, outside the
    // tolerance, so the check tells the two kinds of interpolation apart.
    EXPECT_NEAR(d.sigma_to_t(mid), 10.5f, 1e-3f);
}

TEST(CompVisDenoiser, TimestepToSigmaInterpolatesInLogSigmaAndClamps) {
    const CompVisDenoiser d = scaled_linear<CompVisDenoiser>();
    for (int k : { 0, 1, 2, 500, 998, 999 }) {
        // Expected value is expf of the log entry, not sigmas[k], because taking the logarithm and
        // the exponential again can change the last bit.
        EXPECT_EQ(d.t_to_sigma((float) k), expf(d.log_sigmas[k])) << k;
    }
    EXPECT_NEAR(d.t_to_sigma(2.5f), sqrtf(d.sigmas[2] * d.sigmas[3]), 1e-6f);  // geometric mean
    // The fraction weights the upper entry: 700.25 takes 0.25 of entry 701 and 0.75 of entry 700.
    EXPECT_NEAR(d.t_to_sigma(700.25f), expf(0.25f * d.log_sigmas[701] + 0.75f * d.log_sigmas[700]), 1e-5f);

    // outside [0, 999] the end entries hold; NaN answers NaN with an error
    dv_test::LogCapture log;
    // 999.5 lies above the last entry and would need an entry 1000 to interpolate with. The
    // infinities have to be clamped before any conversion to an integer index, which is undefined
    // for them.
    const struct { float t; int entry; } clamped[] = { { -1.0f, 0 }, { -1e30f, 0 }, { 999.5f, 999 },
                                                       { 1000.0f, 999 }, { INFINITY, 999 }, { -INFINITY, 0 } };
    for (const auto & c : clamped) {
        EXPECT_EQ(d.t_to_sigma(c.t), expf(d.log_sigmas[c.entry])) << c.t;
    }
    // Clamping is silent. This has to be checked before the NaN call below, which logs an error
    // into the same capture.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(isnan(d.t_to_sigma(NAN)));
    EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "t_to_sigma: timestep is NaN; expected a value in [0, 999]" });
}

TEST(CompVisDenoiser, ScalingsOfEachPrediction) {
    const CompVisDenoiser  eps = scaled_linear<CompVisDenoiser>();
    const CompVisVDenoiser v   = scaled_linear<CompVisVDenoiser>();
    const EDMVDenoiser     edm;
    // The three wanted factors come in the order get_scalings returns them; the engine uses the
    // first as c_skip and the second as c_out.
    struct Case {
        const char *       name;
        const Denoiser *   d;
        float              sigma;
        std::vector<float> want;
    };
    // With s for sigma, the eps rows are { 1, -s, 1 / sqrt(s^2 + 1) } and the v rows { 1 / (s^2 +
    // 1), -s / sqrt(s^2 + 1), 1 / sqrt(s^2 + 1) }. At s = 3 the v row starts with 1 / 10 = 0.1.
    // EDM shares the v formulas and differs in its range and time maps.
    const Case cases[] = {
        { "eps at 0", &eps, 0.0f, { 1.0f, 0.0f, 1.0f } },
        { "eps at 2", &eps, 2.0f, { 1.0f, -2.0f, 1.0f / sqrtf(5.0f) } },
        { "v at 0", &v, 0.0f, { 1.0f, 0.0f, 1.0f } },
        { "v at 1", &v, 1.0f, { 0.5f, -0.70710677f, 0.70710677f } },
        { "v at 3", &v, 3.0f, { 0.1f, -3.0f / sqrtf(10.0f), 1.0f / sqrtf(10.0f) } },
        { "edm at 1", &edm, 1.0f, { 0.5f, -0.70710677f, 0.70710677f } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        expect_floats(c.d->get_scalings(c.sigma), c.want, 1e-7f);
    }
    // sigma_data enters both forms
    CompVisVDenoiser v2 = v;
    v2.sigma_data = 0.5f;
    // With sigma and sigma_data both 0.5 the sum of squares is 0.5, so the first factor is 0.25 /
    // 0.5 = 0.5 and the second is -(0.5 * 0.5) / sqrt(0.5). A form that assumed sigma_data = 1
    // would give 0.8 first.
    expect_floats(v2.get_scalings(0.5f), { 0.5f, -0.25f / sqrtf(0.5f), 1.0f / sqrtf(0.5f) }, 1e-6f);
}

TEST(CompVisDenoiser, NoiseMixingAndNoiseLevels) {
    const CompVisDenoiser d = scaled_linear<CompVisDenoiser>();
    const Tensor<float> latent = ramp({ 3, 2 }, -1.0f, 0.5f);
    // Shape { 6 } differs from the latent's { 3, 2 } on purpose: only the element counts have to
    // match, and the result takes the shape of the latent.
    const Tensor<float> noise  = ramp({ 6 }, 2.0f, -0.75f);
    const Tensor<float> noise_before = noise, latent_before = latent;
    for (float sigma : { 0.0f, 0.5f, 14.6f }) {
        const Tensor<float> out = d.noise_scaling(sigma, noise, latent);
        EXPECT_EQ(out.shape(), latent.shape());
        for (int64_t i = 0; i < out.numel(); ++i) {
            // Mixing is latent + noise * sigma by flat index. For sigma 0.5 and i = 1 that is -0.5
            // + 1.25 * 0.5 = 0.125.
            EXPECT_EQ(out[i], latent[i] + noise[i] * sigma) << sigma << " " << i;
        }
    }
    EXPECT_TRUE(dv_test::same_tensor(d.noise_scaling(0.0f, noise, latent), latent));
    EXPECT_TRUE(dv_test::same_tensor(noise, noise_before));
    EXPECT_TRUE(dv_test::same_tensor(latent, latent_before));
    // Even at sigma 3 the latent comes back unchanged, as noise_scaling adds noise without scaling
    // the latent down.
    EXPECT_TRUE(dv_test::same_tensor(d.inverse_noise_scaling(3.0f, latent), latent));
    // Level n maps to n / (1 - n), so 0.5 gives 1 and 0.75 gives 3.
    EXPECT_EQ(d.noise_level_to_sigma(0.5f), 1.0f);
    EXPECT_EQ(d.noise_level_to_sigma(0.0f), 0.0f);
    EXPECT_EQ(d.noise_level_to_sigma(0.75f), 3.0f);
    // An empty tensor is the answer for "no change to the latent", not an error; the flow variant
    // below uses the same convention.
    EXPECT_TRUE(d.process_latent_in(latent).empty());
}

TEST(CompVisDenoiserDeathTest, NoiseScalingRefusesUnequalElementCounts) {
    const CompVisDenoiser d;
    // Four against five elements break the precondition of the element-wise mix. EXPECT_DEATH runs
    // the call in a child process, so the abort does not end the test run.
    EXPECT_DEATH(d.noise_scaling(0.5f, Tensor<float>({ 4 }), Tensor<float>({ 5 })),
                 test_util::assert_re("noise.numel() == latent.numel()"));
}

TEST(EdmVDenoiser, RangeAndTimeMaps) {
    const EDMVDenoiser d;
    EXPECT_EQ(d.sigma_min(), 0.002f);
    EXPECT_EQ(d.sigma_max(), 120.0f);
    // The two maps use different time units. sigma_to_t gives log(sigma) / 4, so e^2 maps to 0.5,
    // while t_to_sigma takes a step on a scale of 1000 and gives exp(4 * t / 1000), so 250 maps to
    // e^1. Feeding one into the other does not round trip.
    EXPECT_EQ(d.sigma_to_t(1.0f), 0.0f);
    EXPECT_EQ(d.t_to_sigma(0.0f), 1.0f);
    EXPECT_EQ(d.sigma_to_t(expf(2.0f)), logf(expf(2.0f)) * 0.25f);
    EXPECT_EQ(d.t_to_sigma(1000.0f), expf(4.0f));
    EXPECT_EQ(d.t_to_sigma(250.0f), expf(1.0f));
    // its schedules run over its own range
    const std::vector<float> k = d.get_sigmas(4, 0, SCHEDULER_KARRAS, VERSION_SD1, nullptr);
    // Four steps give five values: k[0] is the top of the range, k[3] the bottom, and the last
    // entry ends the schedule.
    ASSERT_EQ(k.size(), 5u);
    EXPECT_NEAR(k[0], 120.0f, 1e-3f);
    EXPECT_NEAR(k[3], 0.002f, 1e-6f);
}

// ---------------------------------------------------------------------------
// Flow variants
// ---------------------------------------------------------------------------

TEST(H3AVFlowDenoiser, ScalesOnlyTheAudioChannels) {
    // in_factor is shift / audio_shift, here 12 / 3 = 4, and the output uses its inverse. Zero is
    // a marker of this table for latents that have to pass unchanged.
    struct Case {
        const char * name;
        float        shift, audio_shift;
        Shape        shape;
        float        in_factor;  // 0: no scaling
    };
    const Case cases[] = {
        { "audio channels on 12/3", 12.0f, 3.0f, { 2, 1, 3, 5, 1 }, 4.0f },
        { "no audio channels", 12.0f, 3.0f, { 2, 1, 3, 3, 1 }, 0.0f },
        { "equal shifts", 3.0f, 3.0f, { 2, 1, 3, 5, 1 }, 0.0f },
        { "three dimensions", 12.0f, 3.0f, { 2, 3, 8 }, 0.0f },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the number of video channels. With 3 of them, a latent with 5
        // channels on axis 3 has two audio channels, one with 3 has none, and a three-dimensional
        // latent has no axis 3 at all.
        const H3AVFlowDenoiser d(c.shift, 3, c.audio_shift);
        const Tensor<float> latent = ramp(c.shape, 1.0f, 1.0f);
        const Tensor<float> in = d.process_latent_in(latent);
        const Tensor<float> out = d.process_latent_out(latent);
        if (c.in_factor == 0.0f) {
            // The two directions signal "unchanged" differently: process_latent_in returns an
            // empty tensor, process_latent_out the latent itself.
            EXPECT_TRUE(in.empty());
            EXPECT_TRUE(dv_test::same_tensor(out, latent));
            continue;
        }
        ASSERT_EQ(in.shape(), latent.shape());
        ASSERT_EQ(out.shape(), latent.shape());
        for (int64_t i = 0; i < latent.numel(); ++i) {
            // Axis 3 is the channel axis. In shape { 2, 1, 3, 5, 1 } each channel covers 6
            // entries, so flat index 18 is the first audio entry: its value 19 becomes 76 on the
            // way in and 4.75 on the way out.
            const int64_t channel = dv::tensor_unravel_index(i, latent.shape())[3];
            const float   f_in = channel < 3 ? 1.0f : c.in_factor;
            const float   f_out = channel < 3 ? 1.0f : 1.0f / c.in_factor;
            EXPECT_EQ(in[i], latent[i] * f_in) << i;
            EXPECT_EQ(out[i], latent[i] * f_out) << i;
        }
    }
    // the base flow behaviour is inherited
    const H3AVFlowDenoiser d(3.0f, 16);
    EXPECT_EQ(d.audio_shift, 3.0f);
    // Timestep 499 stands for (499 + 1) / 1000 = 0.5, and shift 3 bends that to 1.5 / 2 = 0.75.
    EXPECT_EQ(d.t_to_sigma(499.0f), 3.0f * 0.5f / (2.0f * 0.5f + 1.0f));
}

TEST(H3AVFlowDenoiserDeathTest, RefusesNonPositiveSettings) {
    // A single assertion covers all three settings, so one text serves the three cases, each of
    // which breaks a different term.
    const char * re = "shift > 0.f && audio_shift > 0.f && video_channels > 0";
    EXPECT_DEATH(H3AVFlowDenoiser(0.0f, 16), test_util::assert_re(re));
    EXPECT_DEATH(H3AVFlowDenoiser(3.0f, 0), test_util::assert_re(re));
    EXPECT_DEATH(H3AVFlowDenoiser(3.0f, 16, -1.0f), test_util::assert_re(re));
}

TEST(MingImageFlowDenoiser, DynamicShiftFromTheTokenCount) {
    MingImageFlowDenoiser d;
    // Comparing bits pins the initial value to the last place, which a tolerance would not.
    EXPECT_EQ(dv_test::float_bits(d.dynamic_shift), 0x4076E010u);
    // Infinity marks the shift as not configured; while it stands, t_to_sigma works with
    // dynamic_shift instead.
    EXPECT_TRUE(isinf(d.shift));
    EXPECT_EQ(d.sigma_min(), 0.0f);
    EXPECT_EQ(d.sigma_max(), 1.0f);
    // q is seq / 4. From q = 256 to 4096 mu rises on a line from 0.5 to 1.15, and from 4096 on it
    // jumps to 1.35. At q = 4095 the line gives 0.5 + 0.65 * 3839 / 3840 = 1.1498.
    const struct { int seq; float mu_lo, mu_hi; } cases[] = {
        { 1024, 0.5f, 0.5f },       // q = 256
        { 16384, 1.35f, 1.35f },    // q = 4096: the cap, not the line's 1.15
        { 16380, 1.1495f, 1.15f },  // q = 4095: just under the line's end
        { 100000, 1.35f, 1.35f },
    };
    for (const auto & c : cases) {
        (void) d.get_sigmas(4, c.seq, SCHEDULER_DISCRETE, VERSION_MING_IMAGE, nullptr);
        // get_sigmas stores exp(mu) in dynamic_shift as a side effect, so the logarithm recovers
        // mu. The one denoiser serves all rows, and each call has to overwrite the value of the
        // call before.
        EXPECT_GE(logf(d.dynamic_shift), c.mu_lo - 1e-6f) << c.seq;
        EXPECT_LE(logf(d.dynamic_shift), c.mu_hi + 1e-6f) << c.seq;
        if (c.seq == 16380) {
            EXPECT_LT(logf(d.dynamic_shift), 1.15f);
        }
        const float k = d.dynamic_shift, s = 500.0f / 1000.0f;
        // t_to_sigma must follow the shift the last get_sigmas call stored. For mu = 0.5, k is
        // 1.6487 and the result 0.8244 / 1.3244 = 0.6225.
        EXPECT_EQ(d.t_to_sigma(499.0f), k * s / ((k - 1.0f) * s + 1.0f));
    }
}

TEST(MingImageFlowDenoiser, DiscreteScheduleAndOtherSchedulers) {
    MingImageFlowDenoiser d;
    d.shift = 1.0f;  // a configured shift wins over the dynamic one
    // With shift 1 the values stay evenly spaced from 1 down to and including 0, and a final 0 is
    // appended, which is why zero appears twice.
    expect_floats(d.get_sigmas(4, 1024, SCHEDULER_DISCRETE, VERSION_MING_IMAGE, nullptr),
                  { 1.0f, 0.6666666f, 0.3333333f, 0.0f, 0.0f }, 1e-6f);
    // One step is a case of its own, because a spacing of 1 / (steps - 1) would divide by zero.
    // Zero steps give an empty schedule here, whereas some flow variants below return one entry.
    expect_floats(d.get_sigmas(1, 1024, SCHEDULER_DISCRETE, VERSION_MING_IMAGE, nullptr), { 1.0f, 0.0f }, 0.0f);
    EXPECT_TRUE(d.get_sigmas(0, 1024, SCHEDULER_DISCRETE, VERSION_MING_IMAGE, nullptr).empty());
    EXPECT_EQ(d.t_to_sigma(499.0f), 0.5f);

    d.shift = 2.0f;
    // The token count is far above the cap, yet the expected values use only the configured shift
    // of 2: the middle entry is 2 * 0.5 / 1.5 = 0.6667.
    const std::vector<float> shifted = d.get_sigmas(3, 99999, SCHEDULER_DISCRETE, VERSION_MING_IMAGE, nullptr);
    std::vector<float> want;
    for (float c : { 1.0f, 0.5f, 0.0f }) {
        want.push_back(2.0f * c / (c * 1.0f + 1.0f));
    }
    want.push_back(0.0f);
    expect_floats(shifted, want, 1e-7f);

    // another scheduler walks this denoiser's range and mapping, after the
    // dynamic shift was updated
    MingImageFlowDenoiser dyn;
    const std::vector<float> simple = dyn.get_sigmas(5, 1024, SCHEDULER_SIMPLE, VERSION_MING_IMAGE, nullptr);
    EXPECT_NEAR(logf(dyn.dynamic_shift), 0.5f, 1e-6f);
    // The lambda reads dyn after its call, so it already sees the updated shift. Exact equality
    // therefore holds only if get_sigmas set dynamic_shift before it ran the scheduler.
    const std::vector<float> want_simple =
        SimpleScheduler().get_sigmas(5, 0.0f, 1.0f, [&](float t) { return dyn.t_to_sigma(t); });
    EXPECT_EQ(simple, want_simple);
}

TEST(SefiFlowDenoiser, DualScheduleOfTenSteps) {
    SefiFlowDenoiser d;
    EXPECT_EQ(d.shift, 3.0f);
    dv_test::LogCapture log;
    // The returned schedule is the lag stream; both streams stay in the object for later use.
    // Asking for Karras makes no difference to the expected values, which come from the dual
    // schedule.
    const std::vector<float> lag = d.get_sigmas(10, 0, SCHEDULER_KARRAS, VERSION_SEFI_IMAGE, nullptr);
    ASSERT_EQ(d.lead_sigmas.size(), 11u);
    ASSERT_EQ(d.lag_sigmas.size(), 11u);
    EXPECT_EQ(lag, d.lag_sigmas);
    // With d = i / 10, the lead index is int(min(1, 1.1 * d) * 999) and the lag index int(max(0,
    // 1.1 * d - 0.1) * 999), each subtracted from 1000. At i = 1 these are int(109.89) = 109 and
    // int(9.99) = 9. The streams end at 1, not 0.
    const struct { size_t i; float lead_t, lag_t; } entries[] = {
        { 0, 1000, 1000 }, { 1, 1000 - 109, 1000 - 9 }, { 5, 1000 - 549, 1000 - 449 },
        { 9, 1000 - 989, 1000 - 889 }, { 10, 1, 1 },
    };
    for (const auto & e : entries) {
        EXPECT_EQ(d.lead_timesteps[e.i], e.lead_t) << e.i;
        EXPECT_EQ(d.lag_timesteps[e.i], e.lag_t) << e.i;
        EXPECT_EQ(d.lead_sigmas[e.i], e.lead_t / 1000.0f) << e.i;
        EXPECT_EQ(d.lag_sigmas[e.i], e.lag_t / 1000.0f) << e.i;
    }
    EXPECT_NEAR(d.lead_sigmas[1], 0.891f, 1e-6f);
    EXPECT_NEAR(d.lag_sigmas[1], 0.991f, 1e-6f);
    EXPECT_NEAR(d.lag_sigmas[10], 0.001f, 1e-7f);
    // the lag stream stays at 1 while d <= delta_t / (1 + delta_t), the lead
    // stream is at its end once d >= 1 / (1 + delta_t)
    const std::vector<float> twenty = d.get_sigmas(20, 0, SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, nullptr);
    // With 20 steps d is 0.05 at entry 1, below 0.1 / 1.1 = 0.0909, so lag has not started; at
    // entry 2 it is 0.1 and lag has moved. For lead, d = 0.95 at entry 19 is past 0.909, while 0.9
    // at entry 18 is not.
    EXPECT_EQ(twenty[1], 1.0f);
    EXPECT_LT(twenty[2], 1.0f);
    EXPECT_EQ(d.lead_sigmas[19], 0.001f);
    EXPECT_GT(d.lead_sigmas[18], 0.001f);
    // The capture began before the ten-step call, so its message comes first. It also shows the
    // default alpha and delta_t.
    EXPECT_EQ(log.at(DV_LOG_DEBUG).front(), "SefiFlowDenoiser: built 10-step dual schedule (alpha=1.00 delta_t=0.10)");

    const std::vector<float> zero = d.get_sigmas(0, 0, SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, nullptr);
    // Zero steps leave only the starting point, timestep 1000, in both streams.
    EXPECT_EQ(zero, std::vector<float>{ 1.0f });
    EXPECT_EQ(d.lead_timesteps, std::vector<float>{ 1000.0f });
    EXPECT_EQ(d.lag_timesteps, std::vector<float>{ 1000.0f });
}

TEST(SefiFlowDenoiser, ArgumentsStayAndBadValuesAreIgnored) {
    SefiFlowDenoiser d;
    dv_test::LogCapture log;
    (void) d.get_sigmas(10, 0, SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, "sefi_alpha=2; sefi_delta_t=0.2");
    // Parsed arguments are written to the object and outlast the call, so later calls without them
    // keep these values.
    EXPECT_EQ(d.alpha, 2.0f);
    EXPECT_EQ(d.delta_t, 0.2f);
    // alpha bends d: at i = 5, d = 0.5 * 2 / (0.5 + 1)
    const float bent = 0.5f * 2.0f / (1.0f * 0.5f + 1.0f);
    // bent is 1 / 1.5 = 0.6667, then 1.2 * 0.6667 = 0.8, and 0.8 * 999 = 799.2 truncates to 799,
    // which leaves timestep 201.
    EXPECT_EQ(d.lead_timesteps[5], (float) (1000 - (int) (std::min(1.0f, 1.2f * bent) * 999.0f)));

    (void) d.get_sigmas(10, 0, SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, "sefi_alpha=abc,sefi_delta_t=0.1x");
    // A value has to be a number to its last character, so 0.1x is refused as well as abc. The
    // earlier 2 and 0.2 stay in place, not the defaults.
    EXPECT_EQ(d.alpha, 2.0f);
    EXPECT_EQ(d.delta_t, 0.2f);
    EXPECT_EQ(d.lag_sigmas.size(), 11u);  // the schedule is still built
    EXPECT_EQ(log.at(DV_LOG_WARN), (std::vector<std::string>{ "ignoring invalid sefi scheduler arg 'sefi_alpha=abc'",
                                                               "ignoring invalid sefi scheduler arg 'sefi_delta_t=0.1x'" }));
    (void) d.get_sigmas(10, 0, SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, "");
    EXPECT_EQ(d.alpha, 2.0f);

    // values that would make the time index undefined clamp to the table
    (void) d.get_sigmas(4, 0, SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, "sefi_alpha=inf");
    // Infinite alpha makes alpha * d / ((alpha - 1) * d + 1) a NaN, and converting NaN to an
    // integer is undefined. The bounds 1 and 1000 are the ends of the timestep table.
    for (size_t i = 0; i < d.lead_timesteps.size(); ++i) {
        EXPECT_GE(d.lead_timesteps[i], 1.0f);
        EXPECT_LE(d.lead_timesteps[i], 1000.0f);
    }
}

TEST(MiniT2IFlowDenoiser, ReversedTimeAndCleanPrediction) {
    const MiniT2IFlowDenoiser d;
    // Sigma falls as 1 - i / steps and reaches 0 at the last entry, whatever scheduler is asked
    // for. With zero steps only that final 0 remains.
    expect_floats(d.get_sigmas(3, 4096, SCHEDULER_KARRAS, VERSION_MINIT2I, nullptr),
                  { 1.0f, 0.6666666f, 0.3333333f, 0.0f }, 1e-6f);
    EXPECT_EQ(d.get_sigmas(0, 0, SCHEDULER_DISCRETE, VERSION_MINIT2I, nullptr), std::vector<float>{ 0.0f });
    // Time runs against sigma: both maps are 1 - x, so each undoes the other.
    EXPECT_EQ(d.sigma_to_t(0.25f), 0.75f);
    EXPECT_EQ(d.t_to_sigma(0.25f), 0.75f);
    // A first factor of 0 and a second of 1 drop the noisy input and take the model's output as
    // the clean prediction as it stands.
    EXPECT_EQ(d.get_scalings(0.3f), (std::vector<float>{ 0.0f, 1.0f, 1.0f }));
    EXPECT_EQ(d.noise_level_to_sigma(0.2f), 1.0f);
    EXPECT_EQ(d.sigma_min(), 0.0f);
    EXPECT_EQ(d.sigma_max(), 1.0f);
    const Tensor<float> noise = ramp({ 2, 2 }, -1.0f, 0.75f);
    const Tensor<float> latent = ramp({ 2, 2 }, 5.0f, 1.0f);
    for (float sigma : { 0.0f, 0.5f, 1.0f }) {
        const Tensor<float> out = d.noise_scaling(sigma, noise, latent);
        for (int64_t i = 0; i < 4; ++i) {
            // Result is the noise doubled, independent of sigma and latent. The latent starts at
            // 5, so any share of it mixed in would show.
            EXPECT_EQ(out[i], noise[i] * 2.0f);
        }
    }
    EXPECT_TRUE(dv_test::same_tensor(d.inverse_noise_scaling(0.5f, latent), latent));
}

TEST(SenseNovaU1FlowDenoiser, ShiftedReversedTimeAndAreaNoiseFactor) {
    SenseNovaU1FlowDenoiser d;
    d.shift = 3.0f;
    // At the middle step u = 0.5, and shift 3 gives 1.5 / 2 = 0.75, which floats hold exactly, so
    // the tolerance can be 0.
    expect_floats(d.get_sigmas(2, 0, SCHEDULER_DISCRETE, VERSION_SENSENOVA_U1_5, nullptr), { 1.0f, 0.75f, 0.0f }, 0.0f);
    EXPECT_EQ(d.get_sigmas(0, 0, SCHEDULER_DISCRETE, VERSION_SENSENOVA_U1_5, nullptr), std::vector<float>{ 0.0f });
    d.shift = 1.0f;
    EXPECT_EQ(d.t_to_sigma(0.25f), 0.75f);  // no special case: the formula gives u
    EXPECT_EQ(d.sigma_to_t(0.25f), 0.75f);
    // The second factor is plus sigma, the opposite sign to the eps denoiser's.
    EXPECT_EQ(d.get_scalings(0.4f), (std::vector<float>{ 1.0f, 0.4f, 1.0f }));
    EXPECT_EQ(d.noise_level_to_sigma(0.3f), 1.0f);
    // The factor is sqrt(w * h) / 256, capped at 16. 128 x 32 covers the same area as 64 x 64 and
    // so gets the same 0.25, which a rule based on one side would not give.
    const struct { int64_t w, h; float factor; } cases[] = {
        { 64, 64, 0.25f }, { 512, 512, 2.0f }, { 4100, 4100, 16.0f }, { 128, 32, 0.25f },  // 4100: 16.02 capped
    };
    for (const auto & c : cases) {
        Tensor<float> noise({ c.w, c.h, 1, 1 });
        noise.fill_(1.5f);
        const Tensor<float> out = d.noise_scaling(0.7f, noise, noise);
        // The same tensor serves as noise and latent, so adding the latent in would change the
        // result. For 64 x 64 the expected entry is 1.5 * 0.25 = 0.375.
        EXPECT_EQ(out[0], 1.5f * c.factor) << c.w << "x" << c.h;
        EXPECT_EQ(out[out.numel() - 1], 1.5f * c.factor);
    }
}

TEST(SenseNovaU1FlowDenoiserDeathTest, NoiseNeedsTwoDimensions) {
    const SenseNovaU1FlowDenoiser d;
    // The factor needs a width and a height from the first two axes, which a one-dimensional
    // tensor cannot supply.
    EXPECT_DEATH(d.noise_scaling(0.5f, Tensor<float>({ 4 }), Tensor<float>({ 4 })),
                 test_util::assert_re("noise.dim() >= 2"));
}

} // namespace test_denoiser_variants

// The seventeen noise schedules against known values and an independent
// reference.
//
// Known values: the schedules' defining examples, one table; timesteps of the
// time-axis schedules through an identity mapping are exact, the rest agree
// within 1e-5 relative (or half a unit of the last digit given, when the
// value is given to fewer digits). Reference: reference/schedule_reference.py
// computes every schedule from its formulas in float32 with correctly rounded
// transcendentals, the Beta quantile from scipy.stats.beta.ppf and the normal
// quantile from scipy.stats.norm.ppf, for step counts 0 to 33; the schedules
// without transcendentals must match it bit for bit. The Beta quantile and
// Acklam's inverse normal are checked against scipy directly.

#include "dv_test_support.h"
#include "dv_test_support.h"

#include "runtime/denoiser/denoiser.h"
#include "runtime/denoiser/schedulers.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_schedulers {

namespace {

const float kSigmaMin = 0.0291675f;
const float kSigmaMax = 14.614642f;

// Stands in for the timestep-to-sigma mapping, so a time-axis schedule hands back its raw
// timesteps. That is why "simple n=4" can be compared with 999, 749, 499, 249 directly.
float identity(float t) { return t; }

using Run = std::function<std::vector<float>()>;

// A schedule over the identity mapping and the reference sigma range.
Run on_range(std::function<SigmaScheduler *()> make, uint32_t n) {
    // The factory and step count are captured by value because the returned closure outlives this
    // call. Each run builds a new scheduler, so no field changed by one run reaches the next, and
    // the unique_ptr takes ownership of the raw pointer the factory returns.
    return [make, n]() {
        std::unique_ptr<SigmaScheduler> s(make());
        return s->get_sigmas(n, kSigmaMin, kSigmaMax, identity);
    };
}

template <typename S> std::function<SigmaScheduler *()> maker() {
    return []() -> SigmaScheduler * { return new S(); };
}

// The caller owns the result. The token count is not touched here, so a case that needs another
// one sets `tokens` on the returned object, as "ltx2_1500_nostretch" does. Null text stands for
// the default arguments.
SigmaScheduler * ltx2_with(const char * args) {
    auto * s = new LTX2Scheduler();
    s->parse_extra_sample_args(args);
    return s;
}

// The token count goes in through the parser, and set_sigma_bounds runs after it on the fields
// parsing has left. The count moves the result: at four steps the middle level is 0.5 for 0 tokens
// and 0.666667 for 4096, a shift of ln 2 on the logit scale.
SigmaScheduler * logit_normal_with(int seq_len) {
    auto * s = new LogitNormalScheduler();
    s->parse_extra_sample_args(seq_len, nullptr);
    s->set_sigma_bounds();
    return s;
}

SigmaScheduler * llada_with(const char * args) {
    auto * s = new LLaDAImageScheduler();
    s->parse_extra_sample_args(args);
    return s;
}

// mu of a flux-style schedule, recovered from its value at t = 0.5, where
// e / (1/t - 1 + e) = e / (1 + e).
Run shift_at_half(std::function<SigmaScheduler *()> make, uint32_t n) {
    // Needs an even n: the levels sit at t = 1 - i/n, so index n/2 is t = 0.5 for n = 4 or 50, but
    // t = 2/3 for n = 3.
    return [make, n]() {
        std::unique_ptr<SigmaScheduler> s(make());
        const std::vector<float>        v    = s->get_sigmas(n, kSigmaMin, kSigmaMax, identity);
        const double                    half = v.at(n / 2);
        // With half = e / (1 + e), half / (1 - half) is e again, and its logarithm is mu. For flux
        // at 4096 tokens half is 0.759511, the ratio is 3.1582 and mu is 1.15.
        return std::vector<float>{ (float) log(half / (1.0 - half)) };
    };
}

// Decimal places written in a value's text.
int decimals(const std::string & text) {
    // Counts the characters after the point: "14.6146" gives 4 and "999" gives 0. Values compared
    // with a tolerance must be written in plain decimal notation, since the characters of an
    // exponent would be counted as decimals.
    const size_t dot = text.find('.');
    return dot == std::string::npos ? 0 : (int) (text.size() - dot - 1);
}

// Expected values are kept as text because the number of digits written takes part in the
// tolerance. Parsing them up front would lose that.
struct Known {
    const char *             name;
    Run                      run;
    bool                     exact;
    std::vector<std::string> expected;
};

// A fatal assertion leaves just this function, so a row with the wrong length stops there while
// the caller's loop goes on to the next row. The trace puts the row's name into each failure
// message.
void check_known(const Known & k) {
    SCOPED_TRACE(k.name);
    const std::vector<float> got = k.run();
    // Must stay fatal and come before the loop, which indexes `expected` by positions of `got`.
    ASSERT_EQ(got.size(), k.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const double want = strtod(k.expected[i].c_str(), nullptr);
        if (k.exact) {
            // The text is rounded to float before comparing, so "14.614641" stands for the nearest
            // float and not for the decimal itself. A NaN result fails, as it equals nothing.
            EXPECT_EQ(got[i], (float) want) << "index " << i;
        } else {
            // The larger of the two bounds wins. "14.6146" gets 1.46e-4 from the relative part,
            // against 5e-5 from its four decimals; "0.1" gets 0.05 from its single decimal,
            // against 1e-6. Writing more digits therefore tightens a short value.
            const double tol = std::max(1e-5 * fabs(want), 0.5 * pow(10.0, -decimals(k.expected[i])));
            EXPECT_NEAR(got[i], want, tol) << "index " << i;
        }
    }
}

} // namespace

TEST(Schedules, KnownValues) {
    // Eleven levels, one for each point of a ten-step schedule, so the n=10 row needs no
    // interpolation and is compared exactly. The n=5 row takes every second level. The n=4 row
    // falls between levels: position 2.5 gives sqrt(3.8636746 * 2.6946151) = 3.22663, a geometric
    // mean.
    const std::vector<float> sd15 = { 14.614641f, 6.474576f,  3.8636746f,  2.6946151f,  1.8841921f, 1.3943805f,
                                      0.9642584f, 0.6523686f, 0.39774564f, 0.15152326f, 0.0f };
    std::vector<std::string> sd15_text;
    for (float v : sd15) {
        char buf[32];
        // Nine significant digits are enough to bring a float back unchanged, so these strings
        // survive the trip through strtod and the cast in check_known bit for bit.
        snprintf(buf, sizeof(buf), "%.9g", v);
        sd15_text.push_back(buf);
    }
    // Two layers: the outer lambda takes the parameter and the inner one is the factory on_range
    // expects. The parameter is captured by value because it no longer exists when the factory
    // runs.
    auto ays = [](ModelVersion v) { return [v]() -> SigmaScheduler * { return new AYSScheduler(v); }; };
    auto flux2 = [](int L) { return [L]() -> SigmaScheduler * { return new Flux2Scheduler(L); }; };
    auto flux = [](int L) {
        return [L]() -> SigmaScheduler * {
            auto * s = new FluxScheduler(L);
            // Passing null here runs the parser without arguments, while the flux factory in
            // reference_runs skips the call. Both routes have to produce the default shifts.
            s->parse_extra_sample_args(nullptr);
            return s;
        };
    };

    // Zero steps is not uniform across schedules: discrete returns nothing, sgm_uniform a lone 0
    // and flux a lone 1. Rounding also differs. Smoothstep at t = 0.75 gives 0.84375 * 999 =
    // 842.9, expected as 843, whereas simple with n=3 lands on whole numbers. Discrete n=4 reaches
    // 0 on its last step and still appends the closing 0, hence the two zeros.
    const std::vector<Known> table = {
        { "discrete n=4", on_range(maker<DiscreteScheduler>(), 4), true, { "999", "666", "333", "0", "0" } },
        { "discrete n=1", on_range(maker<DiscreteScheduler>(), 1), true, { "999", "0" } },
        { "discrete n=0", on_range(maker<DiscreteScheduler>(), 0), true, {} },
        { "simple n=4", on_range(maker<SimpleScheduler>(), 4), true, { "999", "749", "499", "249", "0" } },
        { "simple n=3", on_range(maker<SimpleScheduler>(), 3), true, { "999", "666", "333", "0" } },
        { "sgm_uniform n=4", on_range(maker<SGMUniformScheduler>(), 4), true,
          { "999", "749.25", "499.5", "249.75", "0" } },
        { "sgm_uniform n=0", on_range(maker<SGMUniformScheduler>(), 0), true, { "0" } },
        { "smoothstep n=4", on_range(maker<SmoothStepScheduler>(), 4), true, { "999", "843", "500", "156", "0" } },
        { "lcm n=4", on_range(maker<LCMScheduler>(), 4), true, { "999", "759", "499", "259", "0" } },
        { "lcm n=8", on_range(maker<LCMScheduler>(), 8), true,
          { "999", "879", "759", "639", "499", "379", "259", "139", "0" } },
        { "beta n=4", on_range(maker<BetaScheduler>(), 4), true, { "999", "823", "500", "176", "0" } },
        { "beta n=10", on_range(maker<BetaScheduler>(), 10), true,
          { "999", "959", "876", "765", "637", "500", "362", "234", "123", "40", "0" } },
        { "karras n=4", on_range(maker<KarrasScheduler>(), 4), false,
          { "14.6146", "3.16861", "0.446920", "0.0291675", "0" } },
        { "exponential n=4", on_range(maker<ExponentialScheduler>(), 4), false,
          { "14.6146", "1.84003", "0.231666", "0.0291675", "0" } },
        { "kl_optimal n=4", on_range(maker<KLOptimalScheduler>(), 4), false,
          { "14.6146", "1.59707", "0.572915", "0.0291675", "0" } },
        { "bong_tangent n=1", on_range(maker<BongTangentScheduler>(), 1), false, { "7.32190", "0" } },
        { "bong_tangent n=2", on_range(maker<BongTangentScheduler>(), 2), false, { "14.6146", "7.32190", "0" } },
        { "bong_tangent n=4", on_range(maker<BongTangentScheduler>(), 4), false,
          { "14.6146", "12.5323", "7.32190", "1.74239", "0" } },
        { "ays sd1 n=10", on_range(ays(VERSION_SD1), 10), true, sd15_text },
        { "ays sd1 n=5", on_range(ays(VERSION_SD1), 5), false,
          { "14.6146", "3.86367", "1.88419", "0.964258", "0.397746", "0" } },
        { "ays sd1 n=4", on_range(ays(VERSION_SD1), 4), false,
          { "14.6146", "3.22663", "1.39438", "0.509389", "0" } },
        { "gits n=4", on_range(maker<GITSScheduler>(), 4), true,
          { "14.614641", "2.3632607", "0.9219232", "0.36617002", "0" } },
        { "ltx2 4096 n=4", on_range([] { return ltx2_with(nullptr); }, 4), false,
          { "1.0", "0.867083", "0.631569", "0.1", "0" } },
        { "ltx2 4096 n=1", on_range([] { return ltx2_with(nullptr); }, 1), true, { "1", "0" } },
        { "ltx2 4096 n=4 no stretch", on_range([] { return ltx2_with("stretch=false"); }, 4), false,
          { "1.0", "0.958854", "0.885948", "0.721394", "0" } },
        { "logit_normal 0 tokens n=4", on_range([] { return logit_normal_with(0); }, 4), false,
          { "0.999877", "0.765012", "0.5", "0.234988", "0" } },
        { "logit_normal 4096 tokens n=4", on_range([] { return logit_normal_with(4096); }, 4), false,
          { "0.999877", "0.866863", "0.666667", "0.380551", "0" } },
        { "flux 4096 n=4", on_range(flux(4096), 4), false, { "1", "0.904531", "0.759511", "0.512844", "0" } },
        { "flux n=0", on_range(flux(4096), 0), true, { "1" } },
        { "flux 1024 mu", shift_at_half(flux(1024), 4), false, { "0.630000" } },
        { "flux 4096 mu", shift_at_half(flux(4096), 4), false, { "1.150000" } },
        { "flux2 4096 n=4 mu", shift_at_half(flux2(4096), 4), false, { "2.29118" } },
        { "flux2 4096 n=50 mu", shift_at_half(flux2(4096), 50), false, { "2.02335" } },
        { "flux2 8192 n=4 mu", shift_at_half(flux2(8192), 4), false, { "1.84333" } },
        { "flux2 8192 n=50 mu", shift_at_half(flux2(8192), 50), false, { "1.84333" } },
        { "llada n=4", on_range([] { return llada_with(nullptr); }, 4), false,
          { "0.999892", "0.864971", "0.659448", "0.395153", "0" } },
        { "llada uniform n=4", on_range([] { return llada_with("uniform=true"); }, 4), true,
          { "1", "0.75", "0.5", "0.25", "0" } },
    };
    for (const Known & k : table) {
        check_known(k);
    }
}

// Row 20 stretched to 26 levels: its ends, and the levels next to them.
TEST(Schedules, GitsBeyondItsTableStretchesRowTwenty) {
    GITSScheduler            gits;
    // Asking for 25 steps means 26 levels, the closing 0 included. The checks look at both ends
    // because an error in mapping positions onto the shorter row shows up next to them.
    const std::vector<float> v = gits.get_sigmas(25, kSigmaMin, kSigmaMax, identity);
    ASSERT_EQ(v.size(), 26u);
    EXPECT_NEAR(v[0], 14.6146, 1.5e-4);
    // The allowance adds half a unit of the fifth decimal, 5e-6, to a relative part of 5e-6 *
    // 8.56138, about 4.8e-5 together. The small levels near the end use the half unit alone.
    EXPECT_NEAR(v[1], 8.56138, 5e-6 * 8.56138 + 5e-6);
    EXPECT_NEAR(v[2], 5.63028, 5e-6 * 5.63028 + 5e-6);
    EXPECT_NEAR(v[23], 0.12042, 5e-6);
    EXPECT_NEAR(v[24], 0.07706, 5e-6);
    EXPECT_EQ(v[25], 0.0f);
    // A top sigma of zero or less gives an empty vector instead of n + 1 levels, so code using
    // this schedule must not index the result without checking its size.
    EXPECT_TRUE(gits.get_sigmas(4, kSigmaMin, 0.0f, identity).empty());
    EXPECT_TRUE(gits.get_sigmas(4, kSigmaMin, -1.0f, identity).empty());
}

// With alpha = beta the quantiles are symmetric about 0.5, so timesteps i and
// n - i add up to 999.
TEST(Schedules, SymmetricBetaGivesMirroredTimesteps) {
    for (double ab : { 0.6, 1.5, 3.0 }) {
        // One even and one odd step count: 10 has a middle timestep that pairs with itself, and 17
        // has none.
        for (uint32_t n : { 10u, 17u }) {
            BetaScheduler s;
            // The fields are set directly, which bypasses the argument parser and keeps the
            // doubles as written.
            s.alpha                    = ab;
            s.beta                     = ab;
            const std::vector<float> v = s.get_sigmas(n, kSigmaMin, kSigmaMax, identity);
            ASSERT_EQ(v.size(), n + 1) << "alpha=beta=" << ab << " n=" << n;
            // The bound 2 * i < n leaves out the middle of an even count. For n = 10, index 5 is
            // 499.5 rounded to 500, and paired with itself it would give 1000. The other pairs do
            // add up, for example 959 + 40 and 876 + 123 with alpha = beta = 0.6.
            for (uint32_t i = 1; 2 * i < n; ++i) {
                EXPECT_EQ(v[i] + v[n - i], 999.0f) << "alpha=beta=" << ab << " n=" << n << " i=" << i;
            }
        }
    }
}

namespace {

// What a reference line is checked with: the run that produces the levels, and how closely they
// must agree. `exact` asks for equality with the parsed float.
struct Named {
    Run  run;
    bool exact;
    // Tolerance relative to the first (largest) value: the bong-tangent
    // ramps subtract arctangents of nearby arguments, so one unit in the
    // last place of atanf moves a value near the ramp's end by far more
    // than its own last place.
    bool relative_to_top = false;
};

// Every schedule the reference prints, by its name there.
std::map<std::string, std::function<Named(uint32_t)>> reference_runs() {
    // Values are functions of the step count, so one entry serves all the counts the reference
    // prints for that name.
    std::map<std::string, std::function<Named(uint32_t)>> m;
    // Describes one schedule twice: `make` builds it directly, while `id` and `args` reach it
    // through the denoiser. The two must carry the same parameters, or one of the two names built
    // from a row will disagree with the reference.
    struct TimeAxis {
        const char *                       name;
        std::function<SigmaScheduler *()>  make;
        scheduler_t                        id;
        const char *                       args;
        bool                               exact;
    };
    auto beta_with = [](double a, double b) {
        return [a, b]() -> SigmaScheduler * {
            auto * s  = new BetaScheduler();
            s->alpha  = a;
            s->beta   = b;
            return s;
        };
    };
    // The two rows with arguments use different separators, a comma and a semicolon, so both are
    // exercised. Parsing stores 0.9 as 0.899999976, slightly off the double given to beta_with,
    // yet both routes are still compared exactly.
    const std::vector<TimeAxis> time_axis = {
        { "discrete", maker<DiscreteScheduler>(), SCHEDULER_DISCRETE, nullptr, true },
        { "karras", maker<KarrasScheduler>(), SCHEDULER_KARRAS, nullptr, false },
        { "exponential", maker<ExponentialScheduler>(), SCHEDULER_EXPONENTIAL, nullptr, false },
        { "sgm_uniform", maker<SGMUniformScheduler>(), SCHEDULER_SGM_UNIFORM, nullptr, true },
        { "simple", maker<SimpleScheduler>(), SCHEDULER_SIMPLE, nullptr, true },
        { "smoothstep", maker<SmoothStepScheduler>(), SCHEDULER_SMOOTHSTEP, nullptr, true },
        { "kl_optimal", maker<KLOptimalScheduler>(), SCHEDULER_KL_OPTIMAL, nullptr, false },
        { "lcm", maker<LCMScheduler>(), SCHEDULER_LCM, nullptr, true },
        { "beta", beta_with(0.6, 0.6), SCHEDULER_BETA, nullptr, true },
        { "beta_2_0.9", beta_with(2.0, 0.9), SCHEDULER_BETA, "alpha=2, beta=0.9", true },
        // Newton alone leaves the axis at this shape (its 0.99 quantile)
        { "beta_3.5_2", beta_with(3.5, 2.0), SCHEDULER_BETA, "alpha=3.5;beta=2", true },
        { "bong_tangent", maker<BongTangentScheduler>(), SCHEDULER_BONG_TANGENT, nullptr, false },
    };
    for (const TimeAxis & t : time_axis) {
        const bool top = std::string(t.name) == "bong_tangent";
        // The row is copied into the closure. `time_axis` is local and gone by the time the
        // returned map is used, so a reference to `t` would dangle.
        m[t.name]      = [t, top](uint32_t n) { return Named{ on_range(t.make, n), t.exact, top }; };
        // Through a flow denoiser's schedule selection: its range and mapping.
        m[std::string("flow3_") + t.name] = [t, top](uint32_t n) {
            // The inner run again copies the row and n, as it is called after the outer lambda has
            // returned. `args` is just a pointer, which is fine because it points at a string
            // literal. A new denoiser is made for each run, with no tokens and a shift of 3.
            return Named{ [t, n]() {
                             DiscreteFlowDenoiser d;
                             d.shift = 3.0f;
                             return d.get_sigmas(n, 0, t.id, VERSION_SD1, t.args);
                         },
                          t.exact, top };
        };
    }
    auto ays = [](ModelVersion v) { return [v]() -> SigmaScheduler * { return new AYSScheduler(v); }; };
    auto flux2 = [](int L) { return [L]() -> SigmaScheduler * { return new Flux2Scheduler(L); }; };
    auto flux = [](int L) { return [L]() -> SigmaScheduler * { return new FluxScheduler(L); }; };
    // These run over the plain range only and get no "flow3_" twin. The fixed token counts are
    // part of the names, so a name and its factory's argument have to be changed together.
    const std::vector<std::pair<const char *, std::function<SigmaScheduler *()>>> flow = {
        { "ays_sd15", ays(VERSION_SD1) },
        { "ays_sdxl", ays(VERSION_SDXL) },
        { "ays_svd", ays(VERSION_SVD) },
        { "gits", maker<GITSScheduler>() },
        { "ltx2_4096", [] { return ltx2_with(nullptr); } },
        { "ltx2_1500_nostretch",
          [] {
              // The downcast is valid because ltx2_with creates exactly this type behind the base
              // pointer. Tokens are set after parsing and before get_sigmas is called.
              auto * s   = static_cast<LTX2Scheduler *>(ltx2_with("stretch=off"));
              s->tokens  = 1500;
              return (SigmaScheduler *) s;
          } },
        { "ltx2_4096_terminal0.3", [] { return ltx2_with("terminal=0.3"); } },
        { "logit_normal_0", [] { return logit_normal_with(0); } },
        { "logit_normal_4096", [] { return logit_normal_with(4096); } },
        { "flux2_1024", flux2(1024) },
        { "flux2_4096", flux2(4096) },
        { "flux2_8192", flux2(8192) },
        { "flux_1024", flux(1024) },
        { "flux_4096", flux(4096) },
        { "llada", [] { return llada_with(nullptr); } },
        { "llada_uniform", [] { return llada_with("uniform=1"); } },
    };
    for (const auto & [name, make] : flow) {
        // The uniform variant's levels are plain fractions such as 0.75 and 0.5, so it can be held
        // to equality. The others here get the relative tolerance.
        const bool exact = std::string(name) == "llada_uniform";
        // A structured binding cannot be captured by its plain name before C++20, hence `make =
        // make`, which also copies the factory out of the local vector. relative_to_top keeps its
        // default of false.
        m[name]          = [make = make, exact](uint32_t n) { return Named{ on_range(make, n), exact }; };
    }
    return m;
}

} // namespace

TEST(Schedules, EqualTheReferenceForStepCountsZeroToThirtyThree) {
    const auto lines = dv_test::run_reference("schedule_reference.py", "schedules");
    const auto runs  = reference_runs();
    // Guards against a reference run that printed little or nothing, in which case the loop below
    // would pass without comparing anything.
    ASSERT_GT(lines.size(), 400u);
    size_t checked = 0;
    for (const auto & words : lines) {
        // A line holds the schedule's name, the step count, the number of levels and then the
        // levels. Three words is a valid line: discrete at zero steps has no levels.
        ASSERT_GE(words.size(), 3u);
        const std::string name = words[0];
        const uint32_t    n    = (uint32_t) strtoul(words[1].c_str(), nullptr, 10);
        const size_t      len  = strtoul(words[2].c_str(), nullptr, 10);
        SCOPED_TRACE(name + " n=" + words[1]);
        const auto it = runs.find(name);
        // The lookup goes one way. A printed name without an entry fails here, and a new entry is
        // checked once the reference prints its name.
        ASSERT_NE(it, runs.end());
        const Named              named = it->second(n);
        const std::vector<float> got   = named.run();
        // Both length checks come before the loop: this one compares the schedule with the
        // announced count, the next one makes sure the line really carries that many values, so
        // that words[3 + i] exists.
        ASSERT_EQ(got.size(), len);
        ASSERT_EQ(words.size(), 3 + len);
        // The first level is read only when there is one, because words[3] is past the end on an
        // empty schedule.
        const double top = len > 0 ? fabs(strtod(words[3].c_str(), nullptr)) : 0.0;
        for (size_t i = 0; i < len; ++i) {
            // Parsed straight to float. Going through double would round twice, which could miss
            // the last bit in an exact comparison.
            const float want = strtof(words[3 + i].c_str(), nullptr);
            if (named.exact) {
                EXPECT_EQ(got[i], want) << "index " << i;
            } else {
                const double scale = named.relative_to_top ? top : fabs(want);
                // The absolute 1e-9 leaves room at a closing 0, where a relative bound would
                // shrink to nothing. At karras's first level of 14.6146 the relative part allows
                // about 1.5e-5.
                EXPECT_NEAR(got[i], want, 1e-6 * scale + 1e-9) << "index " << i;
            }
        }
        ++checked;
    }
    EXPECT_EQ(checked, lines.size());
}

TEST(Schedules, BetaQuantileEqualsScipy) {
    const auto lines = dv_test::run_reference("schedule_reference.py", "beta_ppf");
    // The exact count makes a shortened or extended reference grid fail instead of quietly
    // changing what is covered.
    ASSERT_EQ(lines.size(), 4u * 4u * 11u);
    for (const auto & w : lines) {
        ASSERT_EQ(w.size(), 4u);
        // The reference prints alpha, beta, u and the quantile in that order, while beta_ppf takes
        // u first.
        const double a = strtod(w[0].c_str(), nullptr), b = strtod(w[1].c_str(), nullptr);
        const double u = strtod(w[2].c_str(), nullptr), want = strtod(w[3].c_str(), nullptr);
        EXPECT_NEAR(BetaScheduler::beta_ppf(u, a, b, 30), want, 1e-7) << "a=" << a << " b=" << b << " u=" << u;
    }
}

// The cases mix closed forms with the ends of the range. For x = 0.2, a = 1, b = 3 the value is 1
// - 0.8^3 = 0.488. At x = 0 and at x = -1 the result has to be 0, and at x = 1 it has to be 1.
TEST(Schedules, IncompleteBetaKnownValues) {
    struct Case {
        double x, a, b, want;
    };
    // I_x(1, 1) = x; I_x(2, 1) = x^2; I_x(1, 3) = 1 - (1 - x)^3; I_0.5(a, a) = 1/2.
    const Case cases[] = {
        { 0.3, 1.0, 1.0, 0.3 }, { 0.3, 2.0, 1.0, 0.09 }, { 0.2, 1.0, 3.0, 1.0 - 0.512 }, { 0.5, 0.6, 0.6, 0.5 },
        { 0.5, 4.0, 4.0, 0.5 }, { 0.0, 2.0, 2.0, 0.0 },  { -1.0, 2.0, 2.0, 0.0 },        { 1.0, 2.0, 2.0, 1.0 },
    };
    for (const Case & c : cases) {
        // the continued fraction stops once its last factor is within 3e-7 of 1
        EXPECT_NEAR(BetaScheduler::incbeta(c.x, c.a, c.b), c.want, 1e-7) << "x=" << c.x << " a=" << c.a << " b=" << c.b;
    }
    // With a last argument of 0 the search makes no progress and 0.5 comes back, although the true
    // quantile is near 0.363. The scipy comparison passes 30.
    EXPECT_EQ(BetaScheduler::beta_ppf(0.3, 2.0, 2.0, 0), 0.5);
}

TEST(Schedules, InverseNormalEqualsScipyAcrossBothBreakpoints) {
    const auto lines = dv_test::run_reference("schedule_reference.py", "norm_ppf");
    ASSERT_GT(lines.size(), 30u);
    // Count the samples that land in each region. Both breakpoints, 0.02425 and 1 - 0.02425 =
    // 0.97575, belong to the central one, and each comparison adds 0 or 1.
    int below = 0, central = 0, above = 0;
    for (const auto & w : lines) {
        ASSERT_EQ(w.size(), 2u);
        const double u = strtod(w[0].c_str(), nullptr), want = strtod(w[1].c_str(), nullptr);
        below += u < 0.02425;
        central += u >= 0.02425 && u <= 0.97575;
        above += u > 0.97575;
        // The bound is purely relative, so a sample whose expected value is 0 must match exactly.
        EXPECT_NEAR(LogitNormalScheduler::normal_ppf(u), want, 1.15e-9 * fabs(want)) << "u=" << u;
    }
    // Without these minimums, a reference list that missed a tail would still pass and leave that
    // region's formula unchecked.
    EXPECT_GE(below, 5);
    EXPECT_GE(central, 5);
    EXPECT_GE(above, 5);
    EXPECT_EQ(LogitNormalScheduler::normal_ppf(0.5), 0.0);
    // The ends of the range and a value below it give infinities. They need EXPECT_EQ, since
    // EXPECT_NEAR would subtract infinity from infinity and get NaN.
    EXPECT_EQ(LogitNormalScheduler::normal_ppf(0.0), -INFINITY);
    EXPECT_EQ(LogitNormalScheduler::normal_ppf(-0.5), -INFINITY);
    EXPECT_EQ(LogitNormalScheduler::normal_ppf(1.0), INFINITY);
}

// Karras and exponential at one step divide by n - 1 = 0 in their ramps; the
// one value is the top of the range.
TEST(Schedules, KarrasAndExponentialAtOneStepStartAtTheTop) {
    // Raising to 1/7 and back to 7 in float need not return kSigmaMax itself. The exact check
    // therefore repeats the same two steps, and a separate one bounds the distance to kSigmaMax.
    // The exponential case does the same with logf and expf.
    const float a = powf(kSigmaMax, 1.0f / 7.0f);
    const std::vector<float> karras = KarrasScheduler().get_sigmas(1, kSigmaMin, kSigmaMax, identity);
    ASSERT_EQ(karras.size(), 2u);
    EXPECT_EQ(karras[0], powf(a, 7.0f));
    EXPECT_NEAR(karras[0], kSigmaMax, 1e-5);
    EXPECT_EQ(karras[1], 0.0f);
    const std::vector<float> expo = ExponentialScheduler().get_sigmas(1, kSigmaMin, kSigmaMax, identity);
    ASSERT_EQ(expo.size(), 2u);
    EXPECT_EQ(expo[0], expf(logf(kSigmaMax)));
    EXPECT_EQ(expo[1], 0.0f);
    // a smallest sigma of 0: Karras and KL optimal floor it, exponential's
    // first value stays exp(ln sigma_max)
    for (uint32_t n : { 1u, 2u, 5u }) {
        // logf(0) is minus infinity, and multiplying that by 0 gives NaN, so one step combined
        // with a zero bound is the hardest of these cases.
        for (SigmaScheduler * s : std::initializer_list<SigmaScheduler *>{
                 new KarrasScheduler(), new ExponentialScheduler(), new KLOptimalScheduler() }) {
            // Takes ownership as the first thing in the body, so each scheduler allocated in the
            // list is deleted after its turn.
            std::unique_ptr<SigmaScheduler> owned(s);
            for (float v : s->get_sigmas(n, 0.0f, kSigmaMax, identity)) {
                EXPECT_TRUE(std::isfinite(v)) << "n=" << n;
            }
        }
    }
}

TEST(Schedules, LinearInterpolationHelpers) {
    // ys on [0, 1, 2] = [0, 10, 40]; ends clamp into the range
    const std::vector<double> r = linear_interp({ -1.0f, 0.5f, 1.0f, 1.25f, 3.0f }, { 0.0f, 1.0f, 2.0f },
                                                { 0.0f, 10.0f, 40.0f });
    ASSERT_EQ(r.size(), 5u);
    EXPECT_DOUBLE_EQ(r[0], 0.0);
    EXPECT_DOUBLE_EQ(r[1], 5.0);
    EXPECT_DOUBLE_EQ(r[2], 10.0);
    // At 1.25, a quarter of the way from 10 to 40, the result is 10 + 0.25 * 30 = 17.5. The query
    // at 3 lies past the last point and gives that point's 40.
    EXPECT_DOUBLE_EQ(r[3], 17.5);
    EXPECT_DOUBLE_EQ(r[4], 40.0);

    // Declared before the call so that its error is captured.
    dv_test::LogCapture       log;
    const std::vector<double> bad = linear_interp({ 0.1f, 0.2f }, { 0.0f, 1.0f }, { 1.0f });
    // Mismatched tables still return one value per query, here two zeros, so a caller sees the
    // usual length and learns of the failure from the log.
    EXPECT_EQ(bad, std::vector<double>({ 0.0, 0.0 }));
    EXPECT_EQ(log.count(DV_LOG_ERROR, "Linear Interpolation Failed: length mismatch"), 1u);

    // geometric levels stay geometric; the ends stay the ends
    const std::vector<float> g = log_linear_interpolation({ 16.0f, 1.0f }, 5);
    ASSERT_EQ(g.size(), 5u);
    // Equal steps in the logarithm: ln 16 split over four intervals is ln 2 each, so every level
    // is half the one before it.
    const float want[] = { 16.0f, 8.0f, 4.0f, 2.0f, 1.0f };
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(g[i], want[i], 2e-6f * want[i]) << i;
    }
    // When one level is asked for, the last one is returned, not the first.
    EXPECT_EQ(log_linear_interpolation({ 16.0f, 1.0f }, 1), std::vector<float>({ 1.0f }));
}

// ---------------------------------------------------------------------------
// Extra arguments
// ---------------------------------------------------------------------------

namespace {

// One parser case: the text given, the warnings it must cause and the state it must leave.
// Comparing the state as text lets one checker serve schedulers with different fields.
struct ArgCase {
    const char *             name;
    const char *             text;
    std::vector<std::string> warnings;  // level 3, in order
    // the schedule's fields afterwards, as text
    std::string fields;
};

// The output shows how values are stored: the default 0.6 prints as 0.6, so the fields are
// doubles, while a parsed 0.9 prints as 0.899999976, so the text passes through a float on its way
// in.
std::string beta_fields(const char * text) {
    BetaScheduler s;
    s.parse_extra_sample_args(text);
    return dv_format("alpha=%.9g beta=%.9g", s.alpha, s.beta);
}

// Nine digits show the stored float rather than the number it was written as, so a max_shift of
// 2.05 appears as 2.04999995 in the expected strings.
std::string ltx2_fields(const char * text) {
    LTX2Scheduler s;
    s.parse_extra_sample_args(text);
    return dv_format("max_shift=%.9g base_shift=%.9g stretch=%d terminal=%.9g", (double) s.max_shift,
                     (double) s.base_shift, s.stretch ? 1 : 0, (double) s.terminal);
}

// Parses with 0 tokens and reads the fields straight afterwards, without set_sigma_bounds, so the
// text reflects the parser alone.
std::string logit_fields(const char * text) {
    LogitNormalScheduler s;
    s.parse_extra_sample_args(0, text);
    return dv_format("mean=%.9g std=%.9g logsnr_min=%.9g logsnr_max=%.9g resolution_aware=%d", (double) s.mean,
                     (double) s.std, (double) s.logsnr_min, (double) s.logsnr_max, s.resolution_aware ? 1 : 0);
}

std::string flux_fields(const char * text) {
    FluxScheduler s(4096);
    s.parse_extra_sample_args(text);
    return dv_format("base_shift=%.9g max_shift=%.9g", (double) s.base_shift, (double) s.max_shift);
}

std::string llada_fields(const char * text) {
    LLaDAImageScheduler s;
    s.parse_extra_sample_args(text);
    return dv_format("uniform=%d", s.uniform ? 1 : 0);
}

void check_args(const ArgCase & c, const std::function<std::string(const char *)> & parse) {
    SCOPED_TRACE(c.name);
    dv_test::LogCapture log;
    // This is where parsing happens, so it has to come after the capture is set up and before the
    // log is read.
    EXPECT_EQ(parse(c.text), c.fields);
    EXPECT_EQ(log.at(DV_LOG_WARN), c.warnings);
    // Compares the total across levels with the number of warnings, so an extra info or error line
    // from the parser also fails.
    EXPECT_EQ(log.lines.size(), c.warnings.size()) << "no other line";
}

} // namespace

TEST(ScheduleArguments, InvalidValuesAreWarnedAboutAndIgnored) {
    const std::string beta_default = "alpha=0.6 beta=0.6";
    // Beta parameters must be finite and above zero. Unknown keys pass without a warning, but an
    // item with no equals sign does not. In "alpha=2,alpha=3,alpha=0" the 2 is stored, then
    // replaced by 3, and the 0 is refused with a warning, leaving 3.
    const ArgCase beta[] = {
        { "zero", "alpha=0", { "ignoring invalid beta scheduler arg 'alpha=0'" }, beta_default },
        { "negative", "beta=-1", { "ignoring invalid beta scheduler arg 'beta=-1'" }, beta_default },
        { "not a number", "alpha=abc", { "ignoring invalid beta scheduler arg 'alpha=abc'" }, beta_default },
        { "nan", "alpha=nan", { "ignoring invalid beta scheduler arg 'alpha=nan'" }, beta_default },
        { "inf", "beta=inf", { "ignoring invalid beta scheduler arg 'beta=inf'" }, beta_default },
        { "unknown key", "gamma=2", {}, beta_default },
        { "key case matters", "Alpha=2", {}, beta_default },
        { "valid", " alpha = 2 ; beta=0.9", {}, "alpha=2 beta=0.899999976" },
        { "later wins, invalid keeps the earlier", "alpha=2,alpha=3,alpha=0",
          { "ignoring invalid beta scheduler arg 'alpha=0'" }, "alpha=3 beta=0.6" },
        { "malformed item", "alpha", { "ignoring malformed beta scheduler arg 'alpha'" }, beta_default },
        { "null text", nullptr, {}, beta_default },
    };
    for (const ArgCase & c : beta) {
        check_args(c, beta_fields);
    }

    const std::string ltx2_default = "max_shift=2.04999995 base_shift=0.949999988 stretch=1 terminal=0.100000001";
    // Here numbers need only be finite: 0 is accepted, unlike for beta, and a terminal of 5 is
    // stored as given. Code that uses these fields cannot rely on the parser for a range.
    const ArgCase ltx2[] = {
        { "not a number", "max_shift=abc", { "ignoring invalid ltx2 scheduler arg 'max_shift=abc'" }, ltx2_default },
        { "nan", "max_shift=nan", { "ignoring invalid ltx2 scheduler arg 'max_shift=nan'" }, ltx2_default },
        { "inf", "base_shift=-inf", { "ignoring invalid ltx2 scheduler arg 'base_shift=-inf'" }, ltx2_default },
        { "infinity", "terminal=infinity", { "ignoring invalid ltx2 scheduler arg 'terminal=infinity'" },
          ltx2_default },
        { "bad boolean", "stretch=maybe", { "ignoring invalid ltx2 scheduler arg 'stretch=maybe'" }, ltx2_default },
        { "zero is allowed", "max_shift=0", {}, "max_shift=0 base_shift=0.949999988 stretch=1 terminal=0.100000001" },
        { "out-of-range terminal is kept", "terminal=5,stretch=no", {},
          "max_shift=2.04999995 base_shift=0.949999988 stretch=0 terminal=5" },
    };
    for (const ArgCase & c : ltx2) {
        check_args(c, ltx2_fields);
    }

    const std::string logit_default = "mean=0 std=1.75 logsnr_min=-15 logsnr_max=18 resolution_aware=1";
    // In the last case "mean=1" is an unknown key and is skipped silently, so the mean comes from
    // "mu=0.5". A boolean given as 2 is refused instead of being read as true.
    const ArgCase logit[] = {
        { "nan", "mu=nan", { "ignoring invalid logit-normal scheduler arg 'mu=nan'" }, logit_default },
        { "inf", "std=inf", { "ignoring invalid logit-normal scheduler arg 'std=inf'" }, logit_default },
        { "not a number", "logsnr_min=x", { "ignoring invalid logit-normal scheduler arg 'logsnr_min=x'" },
          logit_default },
        { "bad boolean", "resolution_aware=2", { "ignoring invalid logit-normal scheduler arg 'resolution_aware=2'" },
          logit_default },
        { "the mean is keyed mu", "mean=1,mu=0.5,logsnr_max=10,resolution_aware=false", {},
          "mean=0.5 std=1.75 logsnr_min=-15 logsnr_max=10 resolution_aware=0" },
    };
    for (const ArgCase & c : logit) {
        check_args(c, logit_fields);
    }

    const std::string flux_default = "base_shift=0.5 max_shift=1.14999998";
    // A number must use up its whole text, so "1.5x" is refused and not cut to 1.5. The warning
    // repeats the value in the caller's own spelling, as in "NaN".
    const ArgCase flux[] = {
        { "nan", "max_shift=NaN", { "ignoring invalid flux scheduler arg 'max_shift=NaN'" }, flux_default },
        { "inf", "base_shift=inf", { "ignoring invalid flux scheduler arg 'base_shift=inf'" }, flux_default },
        { "not a number", "base_shift=1.5x", { "ignoring invalid flux scheduler arg 'base_shift=1.5x'" },
          flux_default },
        { "shift_terminal is no argument", "shift_terminal=0.5,base_shift=0.25", {},
          "base_shift=0.25 max_shift=1.14999998" },
    };
    for (const ArgCase & c : flux) {
        check_args(c, flux_fields);
    }

    // Boolean words are matched regardless of case, as "YES" shows, whereas the "Alpha" case above
    // shows that beta's keys are case-sensitive.
    const ArgCase llada[] = {
        { "bad boolean", "uniform=2", { "ignoring invalid llada_image scheduler arg 'uniform=2'" }, "uniform=0" },
        { "valid", "uniform=YES", {}, "uniform=1" },
    };
    for (const ArgCase & c : llada) {
        check_args(c, llada_fields);
    }
}

// What an ignored argument must guard against: with the default in its place,
// no value is NaN.
TEST(ScheduleArguments, NonFiniteValuesNeverReachTheSigmas) {
    DiscreteFlowDenoiser d;
    struct Case {
        scheduler_t  id;
        const char * args;
    };
    // A row may contain nothing but refused values. One valid argument would change the schedule,
    // and it could no longer equal the default one.
    const Case cases[] = {
        { SCHEDULER_LTX2, "max_shift=nan" },        { SCHEDULER_LTX2, "base_shift=inf,terminal=nan" },
        { SCHEDULER_LOGIT_NORMAL, "mu=inf" },       { SCHEDULER_LOGIT_NORMAL, "std=nan,logsnr_max=inf" },
        { SCHEDULER_FLUX, "max_shift=inf" },        { SCHEDULER_FLUX, "base_shift=-nan" },
        { SCHEDULER_BETA, "alpha=inf,beta=nan" },
    };
    for (const Case & c : cases) {
        dv_test::LogCapture      log;
        const std::vector<float> got  = d.get_sigmas(8, 4096, c.id, VERSION_FLUX, c.args);
        const std::vector<float> want = d.get_sigmas(8, 4096, c.id, VERSION_FLUX, nullptr);
        // Equality also rules out NaN, because a vector holding one does not even equal a copy of
        // itself.
        EXPECT_EQ(got, want) << c.args;
        // Shows that the argument was recognised and refused. A misspelt key would also leave the
        // default schedule, but without a warning.
        EXPECT_FALSE(log.at(DV_LOG_WARN).empty()) << c.args;
    }
}

// A time shift too large for a float (finite arguments, or a huge token
// count) tends to 1, not to inf/inf.
TEST(ScheduleArguments, OverflowingShiftsStayFinite) {
    DiscreteFlowDenoiser d;
    // A float exponential overflows a little above 88, so a shift of 200 gives infinity, and
    // dividing infinity by itself gives NaN. The token count of 2000000 pushes a shift derived
    // from it far beyond the usual range in the same way.
    for (scheduler_t id : { SCHEDULER_LTX2, SCHEDULER_FLUX, SCHEDULER_FLUX2 }) {
        for (uint32_t n : { 1u, 2u, 6u }) {
            const std::vector<float> v = d.get_sigmas(n, 2000000, id, VERSION_FLUX, "max_shift=200");
            ASSERT_EQ(v.size(), n + 1) << dv_scheduler_name(id);
            for (float x : v) {
                EXPECT_TRUE(std::isfinite(x)) << dv_scheduler_name(id) << " n=" << n;
            }
            // Even when the shift overflows, the schedule must start at exactly 1 and end at
            // exactly 0. With n = 1 these two are the whole schedule, and larger counts add levels
            // in between that must be finite.
            EXPECT_EQ(v[0], 1.0f) << dv_scheduler_name(id);
            EXPECT_EQ(v[n], 0.0f) << dv_scheduler_name(id);
        }
    }
}

} // namespace test_schedulers

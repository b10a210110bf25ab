// The sampling driver and its 21 methods, as a family (the edge cases of
// the methods from "ipndm" to "lms" are in test_sampling_methods.cpp).
//
// The reference is the analytic Gaussian denoiser of data N(0, s^2) in its
// variance-exploding and flow forms (reference/sampler_reference.py), whose
// probability-flow solution is known in closed form: the observed order of
// convergence of each method at 10, 20 and 40 steps, the final variance of
// the ancestral methods with independent noise, and a numpy port of every
// method that must agree step by step given the noise the C++ drew. Beside
// it: the call sequences (sigma and signed step number) as tables, the
// noise-sampler choice and its messages, the empty-result rule, the
// dual-schedule loop against a plain per-channel loop, and the methods'
// edge cases.

#include "runtime/denoiser/sampling.h"
#include "runtime/denoiser/random_generators.h"

#include "core/tensor_ops.h"
#include "core/util.h"

#include "dv_test_support.h"
#include "sampling_test_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_sampling {

using dv::Tensor;
using Shape = std::vector<int64_t>;


// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

TEST(SamplingDriver, FewerThanTwoSigmasReturnTheStartWithoutACall) {
    const Tensor<float> x = values({ 1.5f, -2.0f, 0.25f });
    for (sample_method_t m : all_methods()) {
        for (bool flow : { false, true }) {
            // Neither schedule contains an interval to step over, so the driver must hand back x
            // itself. The single sigma of 3.0 matters because a driver that evaluated before
            // looking at the next sigma would show up here as one recorded call.
            for (const std::vector<float> & sigmas : { std::vector<float>{}, std::vector<float>{ 3.0f } }) {
                Gaussian g;
                const Tensor<float> out = sample_k_diffusion(m, g.callback(), x, sigmas, philox(1), 1.0f, flow,
                                                             "noise_sampler=brownian_tree", nullptr);
                EXPECT_TRUE(dv_test::same_tensor(out, x)) << m;
                EXPECT_TRUE(g.calls.empty()) << m;
            }
        }
    }
}

// Each row builds a noise sampler directly through make_noise_sampler, then identifies what came
// back by dynamic_cast and compares the whole info and warning logs. Comparing whole lists means
// that an extra message fails as surely as a missing one.
TEST(SamplingDriver, NoiseSamplerChoiceAndItsMessages) {
    const Tensor<float> x = values({ 1.0f, 2.0f });
    const std::vector<float> sched = { 14.6f, 3.0f, 0.03f, 0.0f };
    // One row: the method and its argument text go in, and the sampler type, tree generator and
    // log lines are expected out. A null args is a valid input and must parse to no settings.
    struct Case {
        const char *             name;
        sample_method_t          method;
        const char *             args;
        std::vector<float>       sigmas;
        const char *             tree;  // nullptr: independent noise; else the tree generator's kind
        std::vector<std::string> info, warn;
    };
    const std::string bt_cpu = "setting noise sampler to Brownian tree (cpu RNG)";
    const std::string iid = "setting noise sampler to independent and identically distributed (iid)";
    // The rows separate a default from a request. Method 19 uses the tree without a message when
    // nothing is said, but logs iid when its schedule has no usable range. Equal positive sigmas
    // such as 2, 2, 0 also give no range, yet method 18's kind of fallback from an explicit tree
    // request logs nothing in the euler_a row.
    const Case cases[] = {
        { "default", SAMPLE_METHOD_EULER, "", sched, nullptr, {}, {} },
        { "method 19 is silent on the tree", SAMPLE_METHOD_DPMPP2M_SDE_BT, nullptr, sched, "mt", {}, {} },
        { "method 19 told iid", SAMPLE_METHOD_DPMPP2M_SDE_BT, "noise_sampler=iid", sched, nullptr, { iid }, {} },
        { "method 18 told brownian_tree", SAMPLE_METHOD_DPMPP2M_SDE, "noise_sampler=brownian_tree", sched, "mt",
          { bt_cpu }, {} },
        { "the later item wins, trimmed", SAMPLE_METHOD_EULER_A, " noise_sampler = iid ; noise_sampler= brownian_tree ",
          sched, "mt", { bt_cpu }, {} },
        { "unknown value keeps the setting", SAMPLE_METHOD_DPMPP2M_SDE_BT, "noise_sampler=gaussian", sched, "mt", {},
          { "unknown noise_sampler value 'gaussian'; using default" } },
        { "upper-case CPU refused", SAMPLE_METHOD_EULER_A, "noise_sampler=brownian_tree,brownian_tree_rng=CPU", sched,
          "mt", { bt_cpu },
          { "ignoring invalid brownian_tree_rng value 'CPU'; expected cpu, cuda, std_default or sampler_rng" } },
        { "cuda tree", SAMPLE_METHOD_EULER_A, "brownian_tree_rng=cuda,noise_sampler=brownian_tree", sched, "philox",
          { "setting noise sampler to Brownian tree (cuda RNG)" }, {} },
        { "std_default tree", SAMPLE_METHOD_EULER_A, "noise_sampler=brownian_tree;brownian_tree_rng=std_default",
          sched, "std", { "setting noise sampler to Brownian tree (std_default RNG)" }, {} },
        { "a tree generator without the tree", SAMPLE_METHOD_EULER_A, "brownian_tree_rng=cuda", sched, nullptr, {},
          {} },
        { "equal positive sigmas fall back", SAMPLE_METHOD_EULER_A, "noise_sampler=brownian_tree",
          { 2.0f, 2.0f, 0.0f }, nullptr, {}, {} },
        { "no positive sigma, method 19", SAMPLE_METHOD_DPMPP2M_SDE_BT, nullptr, { 0.0f, 0.0f }, nullptr, { iid },
          {} },
        { "empty schedule, method 19", SAMPLE_METHOD_DPMPP2M_SDE_BT, nullptr, {}, nullptr, { iid }, {} },
        { "a deterministic method builds it too", SAMPLE_METHOD_EULER, "noise_sampler=brownian_tree", sched, "mt",
          { bt_cpu }, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is created anew for each row, so messages of earlier rows cannot leak into
        // the comparison at the end of the loop.
        dv_test::LogCapture log;
        auto rng = philox(9);
        const auto noise = make_noise_sampler(c.method, x, c.sigmas, rng, parse_key_value_args(c.args));
        const auto * tree = dynamic_cast<const BrownianTreeNoiseSampler *>(noise.get());
        if (c.tree == nullptr) {
            const auto * iid_sampler = dynamic_cast<const IIDGaussianNoiseSampler *>(noise.get());
            ASSERT_NE(iid_sampler, nullptr);
            // The sampler must share the caller's generator, not a copy, so that its draws
            // continue the same random stream.
            EXPECT_EQ(iid_sampler->rng, rng);
        } else {
            ASSERT_NE(tree, nullptr);
            EXPECT_EQ(tree->rng, rng);
            // Exactly one of the three casts below may succeed. Each expectation compares the
            // cast's outcome with the row's kind, so the two wrong generator types are ruled out
            // as well.
            const std::string kind = c.tree;
            EXPECT_EQ(dynamic_cast<MT19937RNG *>(tree->tree_rng.get()) != nullptr, kind == "mt");
            EXPECT_EQ(dynamic_cast<PhiloxRNG *>(tree->tree_rng.get()) != nullptr, kind == "philox");
            EXPECT_EQ(dynamic_cast<STDDefaultRNG *>(tree->tree_rng.get()) != nullptr, kind == "std");
            // The tree spans the smallest positive sigma to the largest: of 14.6, 3, 0.03, 0 the
            // trailing 0 is left out and t0 is 0.03. The expected values are float literals
            // widened to double, since 0.03f and the double 0.03 differ.
            EXPECT_EQ(tree->t0, (double) 0.03f);
            EXPECT_EQ(tree->t1, (double) 14.6f);
            // Building the sampler must not draw from the generator yet; the tree is set up on
            // first use. This is what lets a method that asks for no noise leave the generator
            // untouched.
            EXPECT_FALSE(tree->initialised);
        }
        EXPECT_EQ(log.at(DV_LOG_INFO), c.info);
        EXPECT_EQ(log.at(DV_LOG_WARN), c.warn);
    }

    // "sampler_rng" clones the sampler's generator without advancing it
    auto rng = philox(5);
    (void) rng->randn(3);
    // The generator has made one call before the clone is taken. Had it been fresh, a clone at the
    // right position and a newly seeded generator would both stand at offset 0 and could not be
    // told apart.
    const auto noise = make_noise_sampler(SAMPLE_METHOD_EULER_A, x, sched, rng,
                                          parse_key_value_args("noise_sampler=brownian_tree,brownian_tree_rng=sampler_rng"));
    const auto * tree = dynamic_cast<const BrownianTreeNoiseSampler *>(noise.get());
    ASSERT_NE(tree, nullptr);
    const auto * clone = dynamic_cast<const PhiloxRNG *>(tree->tree_rng.get());
    ASSERT_NE(clone, nullptr);
    // The clone must be a separate object, otherwise draws by the tree would advance the sampler's
    // own stream.
    EXPECT_NE((const RNG *) clone, rng.get());
    // The offset counts calls, not values: three values were drawn in one call, so both the clone
    // and the original stand at 1.
    EXPECT_EQ(clone->offset, 1u);
    EXPECT_EQ(std::static_pointer_cast<PhiloxRNG>(rng)->offset, 1u);
}

// The Philox offset serves as a counter of generator calls, which shows how often the driver
// touched the caller's generator without looking at the noise itself.
TEST(SamplingDriver, TheTreeDrawsTwoValuesOnceAndIidDrawsEveryStep) {
    // Four steps, of which 4 to 2, 2 to 1 and 1 to 0.5 end above zero and need noise. The step to
    // 0 draws none, which gives the 3 expected for independent noise below.
    const std::vector<float> sigmas = { 4.0f, 2.0f, 1.0f, 0.5f, 0.0f };
    const Tensor<float> x = values({ 1.0f, -1.0f, 0.5f, 2.0f });
    {
        Gaussian g;
        auto rng = philox(3);
        (void) sample_k_diffusion(SAMPLE_METHOD_EULER_A, g.callback(), x, sigmas, rng, 1.0f, false,
                                  "noise_sampler=brownian_tree", nullptr);
        EXPECT_EQ(std::static_pointer_cast<PhiloxRNG>(rng)->offset, 1u);  // one call of two values
    }
    {
        Gaussian g;
        auto rng = philox(3);
        (void) sample_k_diffusion(SAMPLE_METHOD_EULER_A, g.callback(), x, sigmas, rng, 1.0f, false, nullptr, nullptr);
        EXPECT_EQ(std::static_pointer_cast<PhiloxRNG>(rng)->offset, 3u);  // the three steps above 0
    }
    {
        // a deterministic method leaves the generator untouched, tree or not
        Gaussian g;
        auto rng = philox(3);
        (void) sample_k_diffusion(SAMPLE_METHOD_HEUN, g.callback(), x, sigmas, rng, 1.0f, false,
                                  "noise_sampler=brownian_tree", nullptr);
        EXPECT_EQ(std::static_pointer_cast<PhiloxRNG>(rng)->offset, 0u);
    }
}

// Covers both ends of the dispatch: a value that names no method, and then every method in the
// table compared with a direct call to its own sampler.
TEST(SamplingDriver, EveryMethodRunsAndAnUnknownOneReturnsEmpty) {
    const Tensor<float> x = values({ 1.0f, 2.0f });
    const std::vector<float> sigmas = { 2.0f, 1.0f, 0.0f };
    {
        dv_test::LogCapture log;
        Gaussian g;
        // The schedule is long enough to step on, so the empty result can only come from the
        // unknown method and not from the rule for short schedules. The stray item is reported
        // trimmed, without its leading space.
        const Tensor<float> out = sample_k_diffusion((sample_method_t) 21, g.callback(), x, sigmas, philox(1), 1.0f,
                                                     false, "noise_sampler=brownian_tree, junk", nullptr);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(g.calls.empty());
        // the sampler was built (its message) and the arguments split (the
        // malformed item), nothing else
        EXPECT_EQ(log.at(DV_LOG_INFO), std::vector<std::string>{ "setting noise sampler to Brownian tree (cpu RNG)" });
        EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ "ignoring malformed extra sample arg 'junk'" });
        EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
    }
    // every method the name table has runs: the driver's dispatch gives the
    // method's own sampler with the same noise, and logs no error
    for (sample_method_t m : all_methods()) {
        SCOPED_TRACE(dv_sample_method_name(m));
        for (bool flow : { false, true }) {
            // The flow form needs sigmas of at most 1, because its signal part is 1 - sigma; the
            // other form has no such bound. Both schedules have three steps and end at 0.
            const std::vector<float> sched = flow ? std::vector<float>{ 0.9f, 0.6f, 0.3f, 0.0f }
                                                  : std::vector<float>{ 4.0f, 2.0f, 1.0f, 0.0f };
            dv_test::LogCapture log;
            // Two denoisers keep the records of the two runs apart: g serves the driver and h the
            // direct call.
            Gaussian g, h;
            const Tensor<float> out = sample_k_diffusion(m, g.callback(false), x, sched, philox(1), 0.6f, flow,
                                                         "noise_sampler=iid", nullptr);
            ASSERT_EQ(out.numel(), x.numel());
            // Three steps need at least three evaluations; methods with two stages per step make
            // more, so only the lower bound is common to all.
            EXPECT_GE(g.calls.size(), 3u);
            EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
            // A fresh generator with the same seed repeats the noise stream the driver used.
            // Reusing one generator for both runs would hand the second run different noise and
            // break the comparison.
            IIDGaussianNoiseSampler noise(x, philox(1));
            EXPECT_TRUE(dv_test::same_tensor(out, run_method(m, h.callback(false), x, sched, noise, 0.6f, flow)));
        }
    }
}

// An empty tensor from the denoiser is the signal to stop. The tests check both that the result is
// empty and that the call count stays at the failing call, so no method goes on with a tensor that
// has no elements.
TEST(SamplingDriver, AnEmptyEvaluationStopsEveryMethodAtOnce) {
    const std::vector<float> ve = { 8.0f, 4.0f, 2.0f, 1.0f, 0.5f, 0.0f };
    const std::vector<float> flow = { 0.9f, 0.7f, 0.5f, 0.3f, 0.1f, 0.0f };
    for (sample_method_t m : all_methods()) {
        for (bool is_flow : { false, true }) {
            SCOPED_TRACE(std::string(dv_sample_method_name(m)) + (is_flow ? " flow" : " ve"));
            Gaussian g;
            g.flow = is_flow;
            // The third evaluation fails. With five steps in each schedule every method gets that
            // far, and for two-stage methods the failure lands in the first stage of a later step,
            // so some state from earlier steps already exists.
            g.fail_at = 3;
            const Tensor<float> out = sample_k_diffusion(m, g.callback(false), values({ 1.0f, 2.0f, 3.0f }),
                                                         is_flow ? flow : ve, philox(2), 1.0f, is_flow, nullptr, nullptr);
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(g.calls.size(), 3u);
        }
    }
    // the second evaluation of a Heun step: the next step never starts
    Gaussian g;
    // On the step from 8 to 4 Heun evaluates at 8 and then again at 4. Failing the second call
    // therefore tests the correction stage rather than the start of a step.
    g.fail_at = 2;
    EXPECT_TRUE(sample_heun(g.callback(false), values({ 1.0f }), ve).empty());
    EXPECT_EQ(g.calls.size(), 2u);
    // and no noise is drawn after it
    Gaussian a;
    a.fail_at = 2;
    RecordingNoise noise(values({ 1.0f }), philox(1));
    EXPECT_TRUE(sample_euler_ancestral(a.callback(false), values({ 1.0f }), ve, noise, false, 1.0f).empty());
    // The one request belongs to the completed step from 8 to 4. The evaluation at 4 comes back
    // empty, and the method must return before asking for the noise of the step from 4 to 2.
    EXPECT_EQ(noise.requests.size(), 1u);
}

// ---------------------------------------------------------------------------
// Dual schedule
// ---------------------------------------------------------------------------

TEST(DualSchedule, LeadAndLagChannelsMoveOnTheirOwnSchedules) {
    // get_sigmas is called for its side effect here: it fills lag_sigmas and lead_sigmas, which
    // the driver and the reference loop below both read. Its return value is not needed.
    auto sefi = std::make_shared<SefiFlowDenoiser>();
    (void) sefi->get_sigmas(4, 0, SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, nullptr);
    // The layout puts channels in dimension 2, with a further dimension of 2 behind it. Elements
    // of one channel are thus not one flat block, which exercises the index arithmetic of the
    // driver's loop.
    const Shape shape = { 2, 1, 150, 2 };  // six channels past the 144 that move
    Tensor<float> x(shape);
    for (int64_t i = 0; i < x.numel(); ++i) {
        // The values run from 0.5 to 1.46 and are never 0. A zero would stay zero under the linear
        // update and would also spoil the ratios taken at the end.
        x[i] = 0.5f + 0.01f * (float) (i % 97);
    }
    Gaussian g;
    g.flow = true;
    dv_test::LogCapture log;
    // method, schedule, generator and arguments play no part on this path
    const Tensor<float> out = sample_k_diffusion((sample_method_t) 99, g.callback(), x, { 1.0f }, nullptr, 1.0f,
                                                 false, "not=split, junk", sefi);
    // The malformed item would be warned about if the arguments were parsed, so an empty log shows
    // that this path leaves before parsing. The null generator and the single sigma would likewise
    // matter on the ordinary path.
    EXPECT_TRUE(log.lines.empty());
    const std::vector<float> & T = sefi->lag_sigmas;
    const std::vector<float> & L = sefi->lead_sigmas;
    // the plain loop: per step, per element, by its channel
    Tensor<float> want = x;
    size_t calls = 0;
    for (size_t i = 1; i < T.size(); ++i) {
        // The derivative divides by the lag sigma, so a step that starts at zero lag has no
        // defined direction and is left out, evaluation included.
        if (T[i - 1] <= 1e-9f) {
            continue;
        }
        ASSERT_LT(calls, g.calls.size());
        EXPECT_EQ(g.calls[calls].sigma, T[i - 1]);
        // The step number is the position in the schedule, counted from 1. Skipped steps keep
        // their number, so it can differ from the count of calls.
        EXPECT_EQ(g.calls[calls].step, (int) i);
        ++calls;
        // The denoiser is linear in x, with D = coef(sigma) * x. One factor per step is enough for
        // all channels because the model is evaluated at the lag sigma only.
        const float c = g.coef(T[i - 1]);
        for (int64_t k = 0; k < want.numel(); ++k) {
            const int64_t ch = dv::tensor_unravel_index(k, shape)[2];
            // Both groups take the derivative with respect to the lag sigma; they differ only in
            // the sigma difference it is multiplied by below. The order of operations matches the
            // driver's, as the results are compared with same_tensor and not within a tolerance.
            const float d = (want[k] - want[k] * c) / T[i - 1];
            // Channels 0 to 15 follow the lead schedule and 16 to 143 the lag schedule. Channels
            // from 144 on match neither branch and keep their starting value.
            if (ch < 16) {
                want[k] = want[k] + d * (L[i] - L[i - 1]);
            } else if (ch < 144) {
                want[k] = want[k] + d * (T[i] - T[i - 1]);
            }
        }
    }
    // The loop above proves that no expected call is missing or out of order; this line proves
    // that the driver made no further ones.
    EXPECT_EQ(calls, g.calls.size());
    EXPECT_TRUE(dv_test::same_tensor(out, want));
    // the groups really differ: lead, lag and untouched channels (the
    // dynamics are linear in x, so each group scales by its own factor)
    const int64_t lead_at = x.offset_of({ 0, 0, 3, 0 }), lag_at = x.offset_of({ 0, 0, 20, 0 });
    EXPECT_GT(fabsf(out[lead_at] / x[lead_at] - out[lag_at] / x[lag_at]), 0.01f);
    // Channels 147 and 143 lie on either side of the limit at 144. The first must be unchanged to
    // the bit and the second must have moved, which would catch a limit that is off by one or
    // ignored.
    EXPECT_EQ(out[x.offset_of({ 1, 0, 147, 1 })], x[x.offset_of({ 1, 0, 147, 1 })]);
    EXPECT_NE(out[x.offset_of({ 1, 0, 143, 1 })], x[x.offset_of({ 1, 0, 143, 1 })]);
}

TEST(DualSchedule, ZeroLagStepsAreSkippedAndNarrowLatentsRefused) {
    auto sefi = std::make_shared<SefiFlowDenoiser>();
    // Written by hand so that the lag reaches 0 after one step while the lead still has two to go.
    // Steps 2 and 3 start at lag 0 and are skipped, so the lead stops at 0.5 and does not follow
    // its remaining sigmas.
    sefi->lag_sigmas  = { 1.0f, 0.0f, 0.0f, 0.0f };
    sefi->lead_sigmas = { 1.0f, 0.5f, 0.25f, 0.0f };
    // Exactly 144 channels, the smallest width that is accepted, with one element per channel. A
    // flat index is therefore also the channel number in the checks below.
    Tensor<float> x({ 1, 1, 144, 1 });
    x.fill_(1.0f);
    Gaussian g;
    g.flow = true;
    const Tensor<float> out = sample_k_diffusion(SAMPLE_METHOD_EULER, g.callback(), x, {}, nullptr, 0.0f, false,
                                                 nullptr, sefi);
    ASSERT_EQ(g.calls.size(), 1u);
    EXPECT_EQ(g.calls[0].step, 1);
    // D = 0 at sigma 1 in the flow form: d = x, the lead moves by -0.5, the lag by -1
    EXPECT_EQ(out[0], 0.5f);
    // Element 16 is the first lag channel: 1 + 1 * (0 - 1) = 0. Element 0 is a lead channel: 1 + 1
    // * (0.5 - 1) = 0.5.
    EXPECT_EQ(out[16], 0.0f);

    // The three shapes fail in different ways: one channel too few, a dimension 2 that exists but
    // holds 16, and no dimension 2 at all. The last must be refused before that dimension is read.
    const struct { const char * name; Shape shape; } narrow[] = {
        { "143 channels", { 2, 2, 143, 1 } }, { "three dimensions", { 2, 2, 16 } }, { "two dimensions", { 4, 4 } },
    };
    for (const auto & n : narrow) {
        SCOPED_TRACE(n.name);
        dv_test::LogCapture log;
        Gaussian h;
        const Tensor<float> none = sample_k_diffusion(SAMPLE_METHOD_EULER, h.callback(), Tensor<float>(n.shape), {},
                                                      nullptr, 0.0f, false, nullptr, sefi);
        EXPECT_TRUE(none.empty());
        // The shape is checked before the first evaluation, so a refused latent costs no model
        // call.
        EXPECT_TRUE(h.calls.empty());
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  std::vector<std::string>{ "dual-schedule sampling needs at least 144 channels along dimension 2, got shape " +
                                            dv::tensor_shape_to_string(n.shape) });
    }
    // an empty evaluation ends the loop with an empty result
    auto full = std::make_shared<SefiFlowDenoiser>();
    (void) full->get_sigmas(6, 0, SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, nullptr);
    Gaussian f;
    // x still has its 144 channels and passes the shape check, so the empty result can come only
    // from the failed second evaluation.
    f.fail_at = 2;
    EXPECT_TRUE(sample_k_diffusion(SAMPLE_METHOD_EULER, f.callback(false), x, {}, nullptr, 0.0f, false, nullptr, full)
                    .empty());
    EXPECT_EQ(f.calls.size(), 2u);
}

// ---------------------------------------------------------------------------
// Call sequences and edge cases
// ---------------------------------------------------------------------------

TEST(SamplingMethods, CallSequencesWithSignedStepNumbers) {
    using Seq = std::vector<std::pair<float, int>>;
    using Draws = std::vector<std::pair<double, double>>;
    // Neighbouring sigmas differ by a factor of 4, which makes the logarithmic midpoints easy to
    // read: sqrt(4 * 1) = 2 and sqrt(1 * 0.25) = 0.5 are the second evaluations of dpm2.
    const std::vector<float> ve = { 4.0f, 1.0f, 0.25f, 0.0f };
    const std::vector<float> fl = { 1.0f, 0.8f, 0.5f, 0.0f };
    struct Case {
        const char *       name;
        sample_method_t    method;
        bool               flow;
        float              eta;
        std::vector<float> sigmas;
        // The expected evaluations as sigma and step number. A negative number marks the first of
        // two evaluations of a step and the positive one completes it; a final step to 0 in a
        // two-stage method keeps the negative number although no second evaluation follows.
        Seq                calls;
        // The expected noise requests as pairs of the step's sigma and the next sigma, in order.
        // An empty list means that the method must not ask at all.
        Draws              draws;
    };
    // The flow midpoint for the step from 0.8 to 0.5 with eta 1, whose deterministic part ends at
    // 0.3125. The ratio (1 - sigma) / sigma is 0.25 at 0.8 and 2.2 at 0.3125; its geometric mean
    // sqrt(0.55) = 0.7416 gives 1 / 1.7416 = 0.5742.
    const float sigma_s = 1.0f / (sqrtf(0.25f * (0.6875f / 0.3125f)) + 1.0f);  // 0.5742
    // For dpm++2s_a the midpoint lies between sigma and the deterministic end of the step, not the
    // next sigma. From 4 to 1 with eta 1 that end is 0.25, so the second evaluation is at sqrt(4 *
    // 0.25) = 1. With eta 10 the end is 0 and only one evaluation remains, yet the noise is still
    // drawn. In the flow form the step from sigma 1 has a single evaluation with a positive
    // number.
    const Case cases[] = {
        { "euler", SAMPLE_METHOD_EULER, false, 1.0f, ve, { { 4, 1 }, { 1, 2 }, { 0.25f, 3 } }, {} },
        { "heun", SAMPLE_METHOD_HEUN, false, 1.0f, ve, { { 4, -1 }, { 1, 1 }, { 1, -2 }, { 0.25f, 2 }, { 0.25f, -3 } }, {} },
        { "dpm2", SAMPLE_METHOD_DPM2, false, 1.0f, ve, { { 4, -1 }, { 2, 1 }, { 1, -2 }, { 0.5f, 2 }, { 0.25f, -3 } }, {} },
        { "euler_a", SAMPLE_METHOD_EULER_A, false, 1.0f, ve, { { 4, 1 }, { 1, 2 }, { 0.25f, 3 } }, { { 4, 1 }, { 1, 0.25 } } },
        { "euler_a eta 0", SAMPLE_METHOD_EULER_A, false, 0.0f, ve, { { 4, 1 }, { 1, 2 }, { 0.25f, 3 } }, {} },
        { "euler_a flow", SAMPLE_METHOD_EULER_A, true, 1.0f, fl, { { 1, 1 }, { 0.8f, 2 }, { 0.5f, 3 } },
          { { 1, 0.8f }, { 0.8f, 0.5 } } },
        { "dpm++2s_a eta 0", SAMPLE_METHOD_DPMPP2S_A, false, 0.0f, ve,
          { { 4, -1 }, { 2, 1 }, { 1, -2 }, { 0.5f, 2 }, { 0.25f, -3 } }, { { 4, 1 }, { 1, 0.25 } } },
        { "dpm++2s_a eta 1", SAMPLE_METHOD_DPMPP2S_A, false, 1.0f, ve,
          { { 4, -1 }, { 1, 1 }, { 1, -2 }, { 0.25f, 2 }, { 0.25f, -3 } }, { { 4, 1 }, { 1, 0.25 } } },
        { "dpm++2s_a sigma_down 0", SAMPLE_METHOD_DPMPP2S_A, false, 10.0f, { 4.0f, 1.0f, 0.0f },
          { { 4, -1 }, { 1, -2 } }, { { 4, 1 } } },
        { "dpm++2s_a flow", SAMPLE_METHOD_DPMPP2S_A, true, 1.0f, fl, { { 1, 1 }, { 0.8f, -2 }, { sigma_s, 2 }, { 0.5f, -3 } },
          { { 1, 0.8f }, { 0.8f, 0.5 } } },
        { "dpm++2m", SAMPLE_METHOD_DPMPP2M, false, 1.0f, ve, { { 4, 1 }, { 1, 2 }, { 0.25f, 3 } }, {} },
        { "dpm++2mv2", SAMPLE_METHOD_DPMPP2MV2, false, 1.0f, ve, { { 4, 1 }, { 1, 2 }, { 0.25f, 3 } }, {} },
        { "euler skips an equal step", SAMPLE_METHOD_EULER, false, 1.0f, { 1.0f, 1.0f, 0.0f }, { { 1, 2 } }, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Gaussian g;
        g.flow = c.flow;
        // The recorder notes every interval the method asks for. A new one per case keeps the list
        // free of requests from earlier rows.
        RecordingNoise noise(values({ 1.0f, 2.0f }), philox(4));
        (void) run_method(c.method, g.callback(false), values({ 1.0f, 2.0f }), c.sigmas, noise, c.eta, c.flow);
        // The sizes are asserted before the loop so that a short record stops the test instead of
        // being indexed past its end.
        ASSERT_EQ(g.calls.size(), c.calls.size());
        for (size_t i = 0; i < c.calls.size(); ++i) {
            // The midpoints pass through roots or logarithms and may differ in the last bits,
            // hence the tolerance; step numbers are exact.
            EXPECT_NEAR(g.calls[i].sigma, c.calls[i].first, 2e-6f) << i;
            EXPECT_EQ(g.calls[i].step, c.calls[i].second) << i;
        }
        ASSERT_EQ(noise.requests.size(), c.draws.size());
        for (size_t i = 0; i < c.draws.size(); ++i) {
            // Going through float first makes table entries written as 0.8f and as plain doubles
            // comparable with requests that come from a float schedule.
            EXPECT_EQ(noise.requests[i].first, (double) (float) c.draws[i].first) << i;
            EXPECT_EQ(noise.requests[i].second, (double) (float) c.draws[i].second) << i;
        }
    }
    // Ties the formula for the flow midpoint to a number worked out separately, so that a slip in
    // the expected expression itself is noticed.
    EXPECT_NEAR(sigma_s, 0.5742f, 1e-4f);
}

// Checks how a step is divided into a deterministic part down to sigma_down and noise of size
// sigma_up. In the variance-exploding form the squares add up: from 1 to 0.5 with eta 1, 0.25^2 +
// 0.4330127^2 = 0.5^2.
TEST(SamplingMethods, AncestralSplits) {
    struct Case {
        const char * name;
        bool         flow;
        float        sigma, next, eta;
        // ratio is the factor applied to the signal when the noise is added. It is 1 in the
        // variance-exploding form; in the flow form it is (1 - next) / (1 - down). A negative up
        // means that this value is not checked for the row.
        float        down, up, ratio;
    };
    // The flow rows follow from down = next * (1 + (next / sigma - 1) * eta). With sigma 1, next
    // 0.5 and eta 0.5 this gives 0.375, the ratio is 0.5 / 0.625 = 0.8, and up is sqrt(0.25 -
    // (0.375 * 0.8)^2) = 0.4. An eta of 3 gives the same row as eta 1, so the flow form limits it
    // there.
    const Case cases[] = {
        { "ve", false, 1.0f, 0.5f, 1.0f, 0.25f, 0.4330127f, 1.0f },
        { "ve eta 0", false, 1.0f, 0.5f, 0.0f, 0.5f, 0.0f, 1.0f },
        { "ve eta below 0", false, 1.0f, 0.5f, -1.0f, 0.5f, 0.0f, 1.0f },
        { "ve large eta caps at next", false, 4.0f, 1.0f, 10.0f, 0.0f, 1.0f, 1.0f },
        { "ve to 0", false, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f },
        { "flow", true, 1.0f, 0.5f, 1.0f, 0.25f, 0.4714045f, 0.6666667f },
        { "flow eta 3 is eta 1", true, 1.0f, 0.5f, 3.0f, 0.25f, 0.4714045f, 0.6666667f },
        { "flow eta 0.5", true, 1.0f, 0.5f, 0.5f, 0.375f, 0.4f, 0.8f },
        { "flow sigma 0.8", true, 0.8f, 0.5f, 1.0f, 0.3125f, -1.0f, 0.5f / 0.6875f },
        { "flow eta 0", true, 1.0f, 0.5f, 0.0f, 0.5f, 0.0f, 1.0f },
        { "flow to 0", true, 0.5f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const AncestralStep s = c.flow ? ancestral_step_flow(c.sigma, c.next, c.eta) : ancestral_step(c.sigma, c.next, c.eta);
        EXPECT_NEAR(s.sigma_down, c.down, 1e-6f);
        if (c.up >= 0.0f) {
            EXPECT_NEAR(s.sigma_up, c.up, 1e-6f);
        }
        EXPECT_NEAR(s.alpha_ratio, c.ratio, 1e-6f);
    }
}

TEST(SamplingMethods, EdgeCasesOfTheUpdates) {
    // Shared by several blocks below, none of which may draw from it. Its single element would not
    // even match the two-element x of the first block.
    RecordingNoise noise(values({ 0.0f }), philox(1));
    // a step to 0 gives D: exactly where the update is D itself, within
    // rounding where it is x + ((x - D) / sigma) * (0 - sigma)
    for (sample_method_t m : { SAMPLE_METHOD_HEUN, SAMPLE_METHOD_DPM2, SAMPLE_METHOD_DPMPP2M, SAMPLE_METHOD_DPMPP2MV2,
                               SAMPLE_METHOD_EULER_A, SAMPLE_METHOD_DPMPP2S_A }) {
        for (bool flow : { false, true }) {
            Gaussian g;
            g.flow = flow;
            const Tensor<float> x = values({ 3.0f, -1.25f });
            const Tensor<float> out = run_method(m, g.callback(false), x, { 0.7f, 0.0f }, noise, 1.0f, flow);
            // Heun and DPM2 reach D through the derivative and its division by sigma, which
            // rounds. The other methods in the list must return D itself, so they are held to
            // equality.
            const bool exact = m != SAMPLE_METHOD_HEUN && m != SAMPLE_METHOD_DPM2;
            for (int64_t i = 0; i < 2; ++i) {
                if (exact) {
                    EXPECT_EQ(out[i], x[i] * g.coef(0.7f)) << m;
                } else {
                    EXPECT_NEAR(out[i], x[i] * g.coef(0.7f), 1e-6f) << m;
                }
            }
            // A second stage at sigma 0 would mean a division by 0, so the two-stage methods too
            // must stop after one evaluation.
            EXPECT_EQ(g.calls.size(), 1u);
            EXPECT_EQ(g.calls[0].step, (m == SAMPLE_METHOD_HEUN || m == SAMPLE_METHOD_DPM2 || (m == SAMPLE_METHOD_DPMPP2S_A))
                                           ? -1 : 1) << m;
        }
    }
    EXPECT_TRUE(noise.requests.empty());  // the last step draws nothing

    // heun on a repeated sigma evaluates twice and leaves x as it was
    {
        Gaussian g;
        const Tensor<float> out = sample_heun(g.callback(false), values({ 2.0f }), { 3.0f, 3.0f });
        // There is no shortcut for equal sigmas in Heun: the predictor moves by 0, the second
        // evaluation happens at the same sigma, and the averaged derivative is again multiplied by
        // 0.
        EXPECT_EQ(g.calls.size(), 2u);
        EXPECT_EQ(out[0], 2.0f);
    }
    // the first DPM++ 2M step: sigma 1 -> 0.5 gives 0.5 x + 0.5 D
    for (sample_method_t m : { SAMPLE_METHOD_DPMPP2M, SAMPLE_METHOD_DPMPP2MV2 }) {
        Gaussian g;
        const Tensor<float> out = run_method(m, g.callback(false), values({ 4.0f }), { 1.0f, 0.5f }, noise, 1.0f, false);
        // With no earlier D to extrapolate from, the first step is first order: next / sigma = 0.5
        // weighs x and 1 - 0.5 weighs D. Both variants must agree on it.
        EXPECT_NEAR(out[0], 0.5f * 4.0f + 0.5f * 4.0f * g.coef(1.0f), 1e-6f);
    }
    // log-uniform: both forms agree (r = 1, c = 0.5)
    {
        Gaussian a, b;
        // Each sigma is half the one before, so every step has the same length ln 2 in log sigma.
        // Only then do the two ways of weighting the previous D coincide.
        const std::vector<float> s = { 8.0f, 4.0f, 2.0f, 1.0f };
        EXPECT_TRUE(dv_test::same_tensor(sample_dpmpp_2m(a.callback(false), values({ 1.0f, 2.0f }), s),
                                         sample_dpmpp_2m_v2(b.callback(false), values({ 1.0f, 2.0f }), s)));
    }
    // a repeated sigma after the first step: 2M stays, 2Mv2 moves by (1 - exp(-h_last / 2)) D
    {
        Gaussian a, b;
        const std::vector<float> s = { 2.0f, 1.0f, 1.0f };
        Gaussian first;
        // A run that stops after the first step gives the state on which the repeated sigma then
        // acts, which isolates the effect of the second step.
        const Tensor<float> after_one = sample_dpmpp_2m(first.callback(false), values({ 1.0f }), { 2.0f, 1.0f });
        const Tensor<float> m  = sample_dpmpp_2m(a.callback(false), values({ 1.0f }), s);
        const Tensor<float> v2 = sample_dpmpp_2m_v2(b.callback(false), values({ 1.0f }), s);
        EXPECT_EQ(m[0], after_one[0]);
        // The length of the step before the repeated one, ln 2. The expected extra move is
        // therefore 1 - exp(-ln 2 / 2) = 0.2929 times D, although the step itself has length 0.
        const float h_last = logf(2.0f) - logf(1.0f);
        EXPECT_NEAR(v2[0], after_one[0] + (1.0f - expf(-h_last / 2.0f)) * after_one[0] * a.coef(1.0f), 1e-6f);
    }
    // dpm++2s_a with eta 0 draws on every step above 0 and adds nothing:
    // noise of any size leaves the same result
    {
        // A noise source that counts requests and returns a huge value, so that any weight other
        // than exactly 0 would be visible. The value is finite on purpose: infinity times 0 would
        // be NaN, and the comparison would fail even with a zero weight.
        struct Loud : NoiseSampler {
            int draws = 0;
            Tensor<float> operator()(double, double) override {
                ++draws;
                Tensor<float> t({ 2 });
                t.fill_(1e30f);
                return t;
            }
        };
        // The schedule ends at 1 and not at 0, so both steps qualify for noise and two draws are
        // expected.
        const std::vector<float> s = { 4.0f, 2.0f, 1.0f };
        Gaussian g, h, e;
        RecordingNoise drawn(values({ 1.0f, 1.0f }), philox(8));
        Loud loud;
        const Tensor<float> quiet = sample_dpmpp_2s_ancestral(g.callback(false), values({ 1.0f, -2.0f }), s, drawn, 0.0f);
        const Tensor<float> noisy = sample_dpmpp_2s_ancestral(h.callback(false), values({ 1.0f, -2.0f }), s, loud, 0.0f);
        EXPECT_EQ(drawn.requests.size(), 2u);
        EXPECT_EQ(loud.draws, 2);
        EXPECT_TRUE(dv_test::same_tensor(quiet, noisy));
        // euler_a with eta 0 never asks
        Loud none;
        (void) sample_euler_ancestral(e.callback(false), values({ 1.0f, -2.0f }), s, none, false, 0.0f);
        // Unlike dpm++2s_a, this method tests whether there is noise to add before asking for it.
        // The difference matters because each request can advance the generator.
        EXPECT_EQ(none.draws, 0);
    }
}

// Runs the same sampling once as usual and once with a pool of four threads, and demands equal
// tensors. This holds only if splitting a loop changes neither the order of a floating-point sum
// nor the order in which noise is drawn.
TEST(SamplingMethods, ThreadCountChangesNoBit) {
    // 2^18 elements: four grains, so an executor of four threads splits every loop
    Tensor<float> x({ 64, 64, 16, 4 });
    for (int64_t i = 0; i < x.numel(); ++i) {
        x[i] = sinf(0.001f * (float) i) * 3.0f;
    }
    const std::vector<float> sigmas = { 6.0f, 3.0f, 1.5f, 0.7f, 0.0f };
    // Created once and outside the loop, so it outlives every scope that installs it.
    dv::ParallelExecutor pool(4);
    for (sample_method_t m : all_methods()) {
        Gaussian a, b;
        // (lcm's clip sums over the whole noise tensor)
        const char *        args   = "noise_clip_std=1.5,gamma=1.5,lms_shift=0";
        const Tensor<float> serial = sample_k_diffusion(m, a.callback(false), x, sigmas, philox(6), 0.8f, false,
                                                        args, nullptr);
        Tensor<float> threaded;
        {
            // The pool is in force only inside this block. Leaving the block before the comparison
            // also ensures that the serial run of the next method does not use it.
            dv_test::ExecutorScope scope(&pool);
            threaded = sample_k_diffusion(m, b.callback(false), x, sigmas, philox(6), 0.8f, false, args, nullptr);
        }
        EXPECT_TRUE(dv_test::same_tensor(serial, threaded)) << m;
    }
    auto sefi = std::make_shared<SefiFlowDenoiser>();
    (void) sefi->get_sigmas(5, 0, SCHEDULER_DISCRETE, VERSION_SEFI_IMAGE, nullptr);
    // 32 * 32 * 150 * 2 = 307200 elements, slightly more than the tensor above, so the
    // dual-schedule loop is split too. The 150 channels include the lead, lag and untouched
    // groups.
    Tensor<float> wide({ 32, 32, 150, 2 });
    for (int64_t i = 0; i < wide.numel(); ++i) {
        wide[i] = cosf(0.01f * (float) i);
    }
    Gaussian a, b;
    a.flow = b.flow = true;
    const Tensor<float> serial = sample_k_diffusion(SAMPLE_METHOD_EULER, a.callback(false), wide, {}, nullptr, 0.0f,
                                                    true, nullptr, sefi);
    // Installed only after the serial result has been computed. It is declared after the pool and
    // so is destroyed before it.
    dv_test::ExecutorScope scope(&pool);
    EXPECT_TRUE(dv_test::same_tensor(serial, sample_k_diffusion(SAMPLE_METHOD_EULER, b.callback(false), wide, {},
                                                                nullptr, 0.0f, true, nullptr, sefi)));
}

// ---------------------------------------------------------------------------
// Against the analytic Gaussian denoiser
// ---------------------------------------------------------------------------

TEST(SamplingMethods, OrderOfConvergenceOnTheGaussianDenoiser) {
    // s is the standard deviation of the data, and hi and lo bound the sigma range. Both ranges
    // end above 0, as a geometric schedule cannot reach 0 and the error has to be measured before
    // the final jump to D.
    struct Form {
        const char * name;
        bool         flow;
        float        s;
        double       hi, lo;
    };
    const Form forms[] = { { "ve", false, 0.5f, 10.0, 0.5 }, { "flow", true, 0.3f, 0.9, 0.3 } };
    // eta 0 makes the ancestral and SDE methods deterministic; the CFG++
    // methods are read with U = D. The multistep methods start with an
    // Euler step, whose local error alone keeps them second order overall;
    // below the asymptotic range their higher-order steps show as an order
    // between 2 and 4. ER-SDE without noise is no solver of the
    // probability-flow equation, LCM and TCD no convergent ones, and LMS's
    // default shift pairs two weights with one derivative (first order at
    // best): its textbook pairing (shift 0) is the one held to an order.
    struct Method {
        sample_method_t m;
        // Halving the step divides the error of a method of order p by about 2^p, so these bounds
        // apply to log2 of the quotient of two errors.
        double          lo, hi;  // the observed order's bounds
        const char *    args;
        int             base;  // steps of the coarsest run (then twice and four times)
    };
    const Method methods[] = {
        { SAMPLE_METHOD_EULER, 0.75, 1.25, nullptr, 10 },         { SAMPLE_METHOD_HEUN, 1.75, 2.25, nullptr, 10 },
        { SAMPLE_METHOD_DPM2, 1.75, 2.25, nullptr, 10 },          { SAMPLE_METHOD_DPMPP2M, 1.75, 2.25, nullptr, 10 },
        { SAMPLE_METHOD_DPMPP2MV2, 1.75, 2.25, nullptr, 10 },     { SAMPLE_METHOD_IPNDM, 1.6, 2.5, nullptr, 10 },
        { SAMPLE_METHOD_IPNDM_V, 1.6, 2.5, nullptr, 10 },         { SAMPLE_METHOD_LMS, 1.9, 3.8, "lms_shift=0", 10 },
        { SAMPLE_METHOD_DDIM_TRAILING, 0.75, 1.25, nullptr, 10 }, { SAMPLE_METHOD_RES_MULTISTEP, 1.75, 2.4, nullptr, 10 },
        { SAMPLE_METHOD_RES_2S, 1.75, 2.25, nullptr, 10 },        { SAMPLE_METHOD_EULER_CFG_PP, 0.75, 1.25, nullptr, 10 },
        { SAMPLE_METHOD_EULER_A_CFG_PP, 0.75, 1.25, nullptr, 10 }, { SAMPLE_METHOD_EULER_GE, 0.75, 1.25, nullptr, 40 },
        { SAMPLE_METHOD_DPMPP2M_SDE, 1.75, 2.25, nullptr, 10 },   { SAMPLE_METHOD_DPMPP2M_SDE_BT, 1.75, 2.25, nullptr, 10 },
    };
    const Tensor<float> x0 = values({ 1.0f, -0.5f, 2.0f });
    for (const Form & f : forms) {
        // Supplies the end points for the reference. They are taken from the rounded float
        // schedule, not from hi and lo, so that the exact solution belongs to the very sigmas the
        // methods see.
        const std::vector<float> s10 = geometric(10, f.hi, f.lo);
        char args[128];
        // Nine significant digits are enough to reproduce a float exactly when the text is read
        // back.
        snprintf(args, sizeof(args), "closed %s %.9g %.9g %.9g", f.name, f.s, s10.front(), s10.back());
        const auto lines = dv_test::run_reference("sampler_reference.py", args);
        ASSERT_EQ(lines.size(), 1u);
        // For zero-mean Gaussian data the exact solution is linear in x, so one factor describes
        // it for every element and method of this form.
        const double ratio = std::stod(lines[0][0]);
        for (const Method & m : methods) {
            SCOPED_TRACE(std::string(f.name) + " " + dv_sample_method_name(m.m) + " " + (m.args ? m.args : ""));
            double err[3];
            for (int k = 0; k < 3; ++k) {
                // The shift gives 10, 20 and 40 steps, or 40, 80 and 160 for a base of 40.
                const std::vector<float> sigmas = geometric(m.base << k, f.hi, f.lo);
                // The exact factor was computed for this end point; if a finer schedule ended one
                // rounding step away, the difference could hide the small errors of the finest
                // runs.
                ASSERT_EQ(sigmas.back(), s10.back());
                Gaussian g;
                g.flow = f.flow;
                g.s = f.s;
                g.uncond_scale = 1.0f;
                const Tensor<float> out = sample_k_diffusion(m.m, g.callback(false), x0, sigmas, philox(1), 0.0f,
                                                             f.flow, m.args, nullptr);
                err[k] = 0;
                for (int64_t i = 0; i < 3; ++i) {
                    // The largest error over the elements, relative to the largest exact result:
                    // 2.0 is the greatest magnitude in x0, and ratio scales it to the end of the
                    // run.
                    err[k] = fmax(err[k], fabs(out[i] - ratio * x0[i]) / (2.0 * ratio));
                }
            }
            for (int k = 0; k < 2; ++k) {
                // An error falling from 0.04 to 0.01 when the step is halved gives log2(4) = 2.
                // Both halvings are checked, so a method cannot pass on one favourable pair.
                const double order = log2(err[k] / err[k + 1]);
                EXPECT_GE(order, m.lo) << err[k] << " " << err[k + 1];
                EXPECT_LE(order, m.hi) << err[k] << " " << err[k + 1];
            }
        }
    }
}

// Starts from many independent samples with the variance that belongs to the first sigma and
// checks that the noise each step adds replaces just what its deterministic part removed. An error
// in sigma_up or the flow ratio would build up over the steps into a wrong variance.
TEST(SamplingMethods, AncestralMethodsEndAtTheDataVariance) {
    // Karras' schedule over the discrete models' range for the
    // variance-exploding form, evenly spaced time for the flow form; the
    // ancestral Euler method is first order in its variance, so it takes
    // more steps to come within 2%.
    const int64_t n = 1 << 16;
    const struct { sample_method_t m; bool flow; int steps; } cases[] = {
        { SAMPLE_METHOD_EULER_A, false, 800 }, { SAMPLE_METHOD_EULER_A, true, 800 },
        { SAMPLE_METHOD_DPMPP2S_A, false, 120 }, { SAMPLE_METHOD_DPMPP2S_A, true, 120 },
    };
    const float s = 1.0f;
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(dv_sample_method_name(c.m)) + (c.flow ? " flow" : " ve"));
        const std::vector<float> sigmas = c.flow ? linear_schedule(c.steps) : karras_schedule(c.steps);
        // The seed is fixed, so the statistical check gives the same answer each run. The same
        // generator later supplies the step noise; it continues after the starting draw, which
        // keeps the two independent.
        auto rng = std::make_shared<MT19937RNG>();
        rng->manual_seed(31);
        Tensor<float> x = Tensor<float>::randn({ n }, rng);
        // In the variance-exploding form the noisy sample has the data variance plus the noise
        // variance, s^2 + sigma^2, so unit noise is scaled by its root.
        const float start = c.flow ? 1.0f : sqrtf(s * s + sigmas[0] * sigmas[0]);  // flow starts from pure noise
        x *= start;
        Gaussian g;
        g.flow = c.flow;
        g.s = s;
        const Tensor<float> out = sample_k_diffusion(c.m, g.callback(false), x, sigmas, rng, 1.0f, c.flow, nullptr,
                                                     nullptr);
        double sum = 0, sq = 0;
        for (int64_t i = 0; i < n; ++i) {
            sum += out[i];
            sq += (double) out[i] * out[i];
        }
        // The mean of the squares less the square of the mean, summed in double so that 65536
        // small additions lose no precision that matters at 2%.
        const double var = sq / n - (sum / n) * (sum / n);
        EXPECT_NEAR(var, s * s, 0.02 * s * s);
    }
}

// Works in three passes: run each variant and record its evaluations and noise, send schedules,
// starts and noise to the reference in one command, then walk through the returned lines against
// the records. Step-by-step comparison shows the first evaluation that departs, where a final
// value would only show that something did.
TEST(SamplingMethods, EachMethodEqualsItsNumpyPortStepByStep) {
    const std::vector<float> ve = { 14.6f, 6.0f, 2.5f, 1.0f, 0.4f, 0.1f, 0.0f };
    const std::vector<float> fl = { 1.0f, 0.85f, 0.6f, 0.4f, 0.2f, 0.05f, 0.0f };
    // a schedule that repeats a sigma: LMS's coincident nodes, the RES and
    // DPM++ 2M SDE guards against a step of length 0
    const std::vector<float> repeat = { 8.0f, 3.0f, 3.0f, 1.0f, 0.3f, 0.0f };
    const Tensor<float> x0 = values({ 1.25f, -0.75f, 0.5f, 2.0f, -1.5f });
    // One configuration to compare. repeated selects the schedule with the doubled sigma and
    // restricts the variant to the variance-exploding form.
    struct Variant {
        sample_method_t method;
        const char *    args;  // nullptr: none
        float           eta;
        bool            repeated;
    };
    std::vector<Variant> variants;
    for (sample_method_t m : all_methods()) {
        variants.push_back({ m, nullptr, m == SAMPLE_METHOD_DPMPP2S_A ? 0.7f : 1.0f, false });
    }
    // Adds what the default pass over the methods does not reach: eta at 0 and in between, the
    // arguments of lcm, lms and euler_ge, and the repeated sigma. A new argument text must contain
    // no spaces, since it becomes one field of a space-separated command.
    const Variant extra[] = {
        { SAMPLE_METHOD_LCM, "noise_scale_start=0.5,noise_scale_end=1.5,noise_clip_std=0.8", 1.0f, false },
        { SAMPLE_METHOD_TCD, nullptr, 0.3f, false },
        { SAMPLE_METHOD_TCD, nullptr, 0.0f, false },
        { SAMPLE_METHOD_RES_MULTISTEP, nullptr, 0.0f, false },
        { SAMPLE_METHOD_RES_2S, nullptr, 0.5f, false },
        { SAMPLE_METHOD_ER_SDE, nullptr, 0.0f, false },
        { SAMPLE_METHOD_EULER_A_CFG_PP, nullptr, 0.0f, false },
        { SAMPLE_METHOD_EULER_GE, "gamma=1.5", 0.4f, false },
        { SAMPLE_METHOD_DPMPP2M_SDE, nullptr, 0.0f, false },
        { SAMPLE_METHOD_LMS, "lms_shift=0", 1.0f, false },
        { SAMPLE_METHOD_LMS, "lms_max_order=3,lms_divisions=37,lms_shift=2", 1.0f, false },
        { SAMPLE_METHOD_LMS, "lms_divisions=0", 1.0f, false },
        { SAMPLE_METHOD_LMS, "lms_shift=0", 1.0f, true },
        { SAMPLE_METHOD_RES_MULTISTEP, nullptr, 0.0f, true },
        { SAMPLE_METHOD_DPMPP2M_SDE, nullptr, 0.0f, true },
        { SAMPLE_METHOD_IPNDM_V, nullptr, 1.0f, true },
    };
    variants.insert(variants.end(), std::begin(extra), std::end(extra));
    // Keeps all that the later comparison needs. The runs are stored in the order in which their
    // cases are sent, and that order is the only link between a reference case and its record.
    struct Run {
        std::string                     name;
        Gaussian                        g;
        std::unique_ptr<RecordingNoise> noise;
        Tensor<float>                   out;
    };
    // every variant in both forms first, then one reference run for all
    std::vector<Run> runs;
    std::string args = "port";
    for (const Variant & v : variants) {
        for (bool flow : { false, true }) {
            // The repeated schedule starts at 8, which lies outside the flow form's range of 0 to
            // 1.
            if (v.repeated && flow) {
                continue;
            }
            const std::vector<float> & sigmas = v.repeated ? repeat : flow ? fl : ve;
            Run r;
            r.name = std::string(dv_sample_method_name(v.method)) + (flow ? " flow" : " ve") + " " +
                     (v.args ? v.args : "") + " eta " + std::to_string(v.eta) + (v.repeated ? " repeated" : "");
            r.g.flow = flow;
            r.g.s = 0.8f;
            r.noise = std::make_unique<RecordingNoise>(x0, philox(17));
            Tensor<float> start = x0;
            // Brings the start to the scale of the first sigma: 1.25 becomes 18.25 at sigma 14.6
            // and stays 1.25 at the flow form's sigma 1.
            start *= sigmas[0];
            r.out = run_method(v.method, r.g.callback(), start, sigmas, *r.noise, v.eta, flow, v.args);
            // Pointers into the recorder's list, collected after the run has ended. They are used
            // up in building the command below, before r is moved away.
            std::vector<const Tensor<float> *> drawn;
            for (const Tensor<float> & t : r.noise->drawn) {
                drawn.push_back(&t);
            }
            char head[160];
            // The dash stands for no arguments. An empty field would vanish between the spaces and
            // shift every field behind it.
            snprintf(head, sizeof(head), " %s %s 0.8 %.9g %s ", dv_sample_method_name(v.method), flow ? "flow" : "ve",
                     v.eta, v.args ? v.args : "-");
            args += head + float_list(sigmas) + " " + hex_list({ &start }) + " " + hex_list(drawn);
            runs.push_back(std::move(r));
        }
    }
    const auto lines = dv_test::run_reference("sampler_reference.py", args);
    // k counts the cases opened so far, so the current run is runs[k - 1]. call and draw are
    // positions in that run's records and start again at 0 with each case.
    size_t k = 0, call = 0, draw = 0;
    // Catches records the reference did not reach. More reference lines than records are stopped
    // by the bounds checks below; fewer would pass unnoticed without this comparison at the end of
    // a case.
    auto finish = [&](size_t at) {
        EXPECT_EQ(call, runs[at].g.calls.size()) << runs[at].name;
        EXPECT_EQ(draw, runs[at].noise->requests.size()) << runs[at].name;
    };
    for (const auto & w : lines) {
        ASSERT_FALSE(w.empty());
        // A case line closes the run before it and opens the next. The first one has nothing to
        // close, hence the test of k.
        if (w[0] == "case") {
            if (k > 0) {
                finish(k - 1);
            }
            ASSERT_LT(k, runs.size());
            ++k;
            call = draw = 0;
            continue;
        }
        // Guards the index below: a data line ahead of the first case would make k - 1 wrap
        // around.
        ASSERT_GT(k, 0u);
        Run & r = runs[k - 1];
        SCOPED_TRACE(r.name);
        if (w[0] == "call") {
            ASSERT_LT(call, r.g.calls.size());
            // The position advances here, so the messages that follow number the calls from 1.
            const Call & c = r.g.calls[call++];
            EXPECT_TRUE(close(c.sigma, std::stof(w[1]))) << "call " << call;
            EXPECT_EQ(c.step, std::stoi(w[2])) << "call " << call;
            // A call line holds its kind, the sigma and the step number, then the elements of the
            // x given to the denoiser from index 3 on. The length is asserted before they are
            // read.
            ASSERT_EQ(w.size(), 3 + (size_t) c.x.numel());
            for (int64_t i = 0; i < c.x.numel(); ++i) {
                EXPECT_TRUE(close(c.x[i], std::stof(w[3 + i])))
                    << "call " << call << " element " << i << ": " << c.x[i] << " vs " << w[3 + i];
            }
        } else if (w[0] == "noise") {
            ASSERT_LT(draw, r.noise->requests.size());
            // Only the requested interval is compared. The values of the noise need no check, as
            // the reference was given the very tensors drawn here.
            EXPECT_TRUE(close((float) r.noise->requests[draw].first, std::stof(w[1])));
            EXPECT_TRUE(close((float) r.noise->requests[draw].second, std::stof(w[2])));
            ++draw;
        } else {
            // The one kind of line left is the result. Asserting it keeps an unexpected line, such
            // as an error text, from being read as numbers.
            ASSERT_EQ(w[0], "final");
            ASSERT_EQ(w.size(), 1 + (size_t) r.out.numel());
            for (int64_t i = 0; i < r.out.numel(); ++i) {
                EXPECT_TRUE(close(r.out[i], std::stof(w[1 + i]))) << "final " << i << ": " << r.out[i] << " vs " << w[1 + i];
            }
        }
    }
    // Every run must have been answered. The last case has no following case line to close it, so
    // it is finished here by hand, and the assertion has to come first because k - 1 is used as an
    // index.
    ASSERT_EQ(k, runs.size());
    finish(k - 1);
}

} // namespace test_sampling

// The sampling methods from "ipndm" to "lms": the identities between them,
// their edge cases as one table, the exact marginal's variance that the
// stochastic ones keep, and the bounds a request cannot pass.
//
// The reference is the analytic Gaussian denoiser (sampling_test_util.h):
// its posterior mean makes the final variance of a stochastic run s^2 (the
// data's), and each method's update on a step of known sigmas, D and noise
// is written out here in the method's own single-precision order. The numpy
// ports of every method are compared step by step in test_sampling.cpp.

#include "runtime/denoiser/random_generators.h"
#include "runtime/denoiser/sampling.h"

#include "core/util.h"

#include "dv_test_support.h"
#include "sampling_test_util.h"

#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_sampling_methods {

using namespace test_sampling;
using dv::Tensor;

namespace {

// The starting latent of the short runs. Its six values are exact in binary floating point and mix
// signs and sizes. Loops up to kX.numel() also index the fixed noise, so both tensors must keep
// the same length.
const Tensor<float> kX = values({ 1.25f, -0.75f, 0.5f, 2.0f, -1.5f, 0.125f });

// A noise sampler that hands out fixed values, so a step's result can be
// written out; it records the requests.
struct FixedNoise : NoiseSampler {
    // The noise returned on each request, whatever the sigmas, so a run of several steps adds the
    // same six values each time and a step can be predicted without knowing its position.
    Tensor<float>                          value;
    // The sigma pairs in the order the method asked for them. Tests read it to prove which steps
    // drew noise, and an empty list proves that a run was deterministic.
    std::vector<std::pair<double, double>> requests;
    explicit FixedNoise(Tensor<float> v) : value(std::move(v)) {}
    Tensor<float> operator()(double sigma, double sigma_next) override {
        requests.emplace_back(sigma, sigma_next);
        return value;
    }
};

// The mean is -0.25 / 6, about -0.042, and the population deviation about 1.661, so clipping at
// half a deviation cuts four of the six values and leaves 0.5 and -0.25 alone. The clipping case
// depends on having values on both sides of the limit.
Tensor<float> fixed_noise() { return values({ 0.5f, -1.0f, 1.5f, -0.25f, 2.0f, -3.0f }); }

// Callers compare the whole list with the expected lines, so an additional debug message from a
// method fails the test just as a missing one does.
std::vector<std::string> debug_lines(const dv_test::LogCapture & log) { return log.at(DV_LOG_DEBUG); }

// Infinity fails as well as NaN. An empty tensor also counts as a failure, because a sampler that
// gives up returns one and the loop alone would let it through.
bool all_finite(const Tensor<float> & t) {
    for (int64_t i = 0; i < t.numel(); ++i) {
        if (!isfinite(t[i])) {
            return false;
        }
    }
    return !t.empty();
}

} // namespace

// ---------------------------------------------------------------------------
// Identities
// ---------------------------------------------------------------------------

TEST(SamplingIdentities, DdimTrailingIsEulerAncestralBitForBit) {
    for (bool flow : { false, true }) {
        // At eta 1 and 0.5 the two methods must also agree on how the noise is split and scaled,
        // while eta 0 leaves only the deterministic move to compare.
        for (float eta : { 1.0f, 0.5f, 0.0f }) {
            SCOPED_TRACE(std::string(flow ? "flow" : "ve") + " eta " + std::to_string(eta));
            const std::vector<float> sigmas = flow ? std::vector<float>{ 1.0f, 0.8f, 0.5f, 0.2f, 0.0f }
                                                   : std::vector<float>{ 9.0f, 3.0f, 1.0f, 0.3f, 0.0f };
            Gaussian a, b;
            a.flow = b.flow = flow;
            // Both runs start from a fresh philox(5), so they see the same random stream. One
            // additional draw, or a draw in another order, in either method would shift the stream
            // and break the equality.
            const Tensor<float> ddim = sample_k_diffusion(SAMPLE_METHOD_DDIM_TRAILING, a.callback(false), kX, sigmas,
                                                          philox(5), eta, flow, nullptr, nullptr);
            const Tensor<float> ea   = sample_k_diffusion(SAMPLE_METHOD_EULER_A, b.callback(false), kX, sigmas,
                                                          philox(5), eta, flow, nullptr, nullptr);
            EXPECT_TRUE(dv_test::same_tensor(ddim, ea));
        }
    }
}

TEST(SamplingIdentities, TheTwoDpmpp2mSdeMethodsAreOneSampler) {
    const std::vector<float> sigmas = { 12.0f, 4.0f, 1.5f, 0.5f, 0.1f, 0.0f };
    // One comparison: args18 goes to SAMPLE_METHOD_DPMPP2M_SDE and args19 to
    // SAMPLE_METHOD_DPMPP2M_SDE_BT. A null means the method's own default, so the first two rows
    // also pin the defaults: independent noise for the former, the Brownian tree for the latter.
    struct Pair {
        const char * name;
        const char * args18;
        const char * args19;
    };
    // the same kind of noise sampler in the same state: identical latents
    const Pair pairs[] = {
        { "both on the tree", "noise_sampler=brownian_tree", nullptr },
        { "both independent", nullptr, "noise_sampler=iid" },
        { "both on a Philox tree", "noise_sampler=brownian_tree,brownian_tree_rng=cuda", "brownian_tree_rng=cuda" },
    };
    for (const Pair & p : pairs) {
        SCOPED_TRACE(p.name);
        Gaussian a, b;
        const Tensor<float> m18 = sample_k_diffusion(SAMPLE_METHOD_DPMPP2M_SDE, a.callback(false), kX, sigmas,
                                                     philox(8), 1.0f, false, p.args18, nullptr);
        const Tensor<float> m19 = sample_k_diffusion(SAMPLE_METHOD_DPMPP2M_SDE_BT, b.callback(false), kX, sigmas,
                                                     philox(8), 1.0f, false, p.args19, nullptr);
        EXPECT_TRUE(dv_test::same_tensor(m18, m19));
    }
    // and their defaults differ only in the noise
    Gaussian a, b;
    // This guards the table above: if noise_sampler were ignored and both methods drew the same
    // noise, the equalities would hold for the wrong reason. With no arguments the latents have to
    // differ.
    EXPECT_FALSE(dv_test::same_tensor(
        sample_k_diffusion(SAMPLE_METHOD_DPMPP2M_SDE, a.callback(false), kX, sigmas, philox(8), 1.0f, false, nullptr,
                           nullptr),
        sample_k_diffusion(SAMPLE_METHOD_DPMPP2M_SDE_BT, b.callback(false), kX, sigmas, philox(8), 1.0f, false,
                           nullptr, nullptr)));
}

TEST(SamplingIdentities, EulerCfgPpWithUEqualDIsEulerAndLandsOnD) {
    for (bool flow : { false, true }) {
        SCOPED_TRACE(flow ? "flow" : "ve");
        const std::vector<float> sigmas = flow ? std::vector<float>{ 0.95f, 0.7f, 0.4f, 0.15f, 0.0f }
                                               : std::vector<float>{ 7.0f, 2.5f, 0.9f, 0.2f, 0.0f };
        // Separate denoisers keep the recorded calls of the two runs apart, so evaluation k of one
        // can be set against evaluation k of the other.
        Gaussian a, b;
        a.flow = b.flow = flow;
        a.uncond_scale = 1.0f;  // U = D bit for bit
        const Tensor<float> pp = sample_euler_cfg_pp(a.callback(), kX, sigmas);
        const Tensor<float> eu = sample_euler(b.callback(), kX, sigmas);
        ASSERT_EQ(a.calls.size(), b.calls.size());
        // D + ((x - D) / sigma) * sigma_next against x + ((x - D) / sigma) *
        // (sigma_next - sigma): the same step, rounded differently
        for (size_t k = 0; k < a.calls.size(); ++k) {
            for (int64_t i = 0; i < kX.numel(); ++i) {
                EXPECT_TRUE(close(a.calls[k].x[i], b.calls[k].x[i], 2e-6f)) << k << " " << i;
            }
        }
        // the last step to 0 is D itself
        const Call &  last = a.calls.back();
        // With sigma_next 0 the CFG++ form is D + ((x - D) / sigma) * 0, which is D exactly, hence
        // EXPECT_EQ. Euler reaches the same point as x + ((x - D) / sigma) * -sigma, which rounds
        // on the way, hence the tolerance.
        for (int64_t i = 0; i < kX.numel(); ++i) {
            EXPECT_EQ(pp[i], last.x[i] * a.coef(last.sigma));
            EXPECT_TRUE(close(pp[i], eu[i], 2e-6f));
        }
    }
    // with a U that differs from D, the move follows U and lands on D
    Gaussian g;
    // A single step from 2 to 0.5 with the denoiser's default unconditional scale. The direction
    // (x - u) / 2 comes from U and is multiplied by the new sigma 0.5, while the point it starts
    // from is D. Swapping the two predictions would change every element here.
    const Tensor<float> one = sample_euler_cfg_pp(g.callback(), kX, { 2.0f, 0.5f });
    for (int64_t i = 0; i < kX.numel(); ++i) {
        const float d = kX[i] * g.coef(2.0f), u = kX[i] * g.uncond_coef(2.0f);
        EXPECT_EQ(one[i], d + ((kX[i] - u) / 2.0f) * 0.5f);
    }
}

TEST(SamplingIdentities, EulerGeWithGammaOneIsEulerAncestral) {
    for (bool flow : { false, true }) {
        SCOPED_TRACE(flow ? "flow" : "ve");
        const std::vector<float> sigmas = flow ? std::vector<float>{ 1.0f, 0.75f, 0.5f, 0.25f, 0.0f }
                                               : std::vector<float>{ 8.0f, 3.0f, 1.0f, 0.4f, 0.0f };
        dv_test::LogCapture log;
        Gaussian a, b;
        a.flow = b.flow = flow;
        // Two noise sources with the same seed, one per run, so that neither consumes the other's
        // stream. Their request lists are compared below, which shows that both methods draw for
        // the same sigma intervals.
        RecordingNoise na(kX, philox(12)), nb(kX, philox(12));
        const Tensor<float> ge = run_method(SAMPLE_METHOD_EULER_GE, a.callback(), kX, sigmas, na, 1.0f, flow,
                                            "gamma=1");
        const Tensor<float> ea = run_method(SAMPLE_METHOD_EULER_A, b.callback(), kX, sigmas, nb, 1.0f, flow);
        // The capture spans both runs, so this single line also shows that SAMPLE_METHOD_EULER_A
        // logs nothing at debug level. The gamma is printed with two decimals.
        EXPECT_EQ(debug_lines(log), std::vector<std::string>{ "setting euler_ge gamma to 1.00" });
        EXPECT_EQ(na.requests, nb.requests);
        ASSERT_EQ(a.calls.size(), b.calls.size());
        for (size_t k = 0; k < a.calls.size(); ++k) {
            for (int64_t i = 0; i < kX.numel(); ++i) {
                // A tolerance is used because gamma 1 removes the extrapolation only
                // algebraically: the two methods reach the same x through different operations and
                // may differ in the last bits.
                EXPECT_TRUE(close(a.calls[k].x[i], b.calls[k].x[i], 4e-6f)) << k << " " << i;
            }
        }
        for (int64_t i = 0; i < kX.numel(); ++i) {
            EXPECT_TRUE(close(ge[i], ea[i], 4e-6f)) << i;  // both end on the last D
        }
    }
    // the default gamma 2 extrapolates: the second step differs
    Gaussian a, b;
    RecordingNoise na(kX, philox(12)), nb(kX, philox(12));
    (void) run_method(SAMPLE_METHOD_EULER_GE, a.callback(), kX, { 8.0f, 3.0f, 1.0f, 0.0f }, na, 0.0f, false);
    (void) run_method(SAMPLE_METHOD_EULER_A, b.callback(), kX, { 8.0f, 3.0f, 1.0f, 0.0f }, nb, 0.0f, false);
    // calls[2].x is the latent after two steps. The first step has no earlier derivative to
    // extrapolate from, so the second is the earliest that can differ. With eta 0 and a denoiser
    // that scales x, each latent stays proportional to kX, and element 3, the largest at 2.0,
    // shows the gap best.
    EXPECT_GT(fabsf(a.calls[2].x[3] - b.calls[2].x[3]), 1e-3f);
}

TEST(SamplingIdentities, IpndmVIsIpndmOnEqualSigmaSteps) {
    // steps of exactly 1.5: rho is 1 and the second-order rows agree
    const std::vector<float> equal = { 9.0f, 7.5f, 6.0f, 4.5f, 3.0f, 1.5f, 0.0f };
    // The sigmas and their differences are exact in single precision, so the step ratio is exactly
    // 1 and the results can be compared for equality. Sigmas such as 0.1 and 0.2 would bring in
    // rounding that has nothing to do with the methods.
    Gaussian a, b;
    EXPECT_TRUE(dv_test::same_tensor(sample_ipndm(a.callback(false), kX, equal),
                                     sample_ipndm_v(b.callback(false), kX, equal)));
    Gaussian c, d;
    // The steps are 6, 1, 1 and 1 long, so the variable-step weights see a ratio other than 1 at
    // the second step and the two methods must part. Without this check, a sample_ipndm_v that
    // ignored the step lengths would pass.
    const std::vector<float> unequal = { 9.0f, 3.0f, 2.0f, 1.0f, 0.0f };
    EXPECT_FALSE(dv_test::same_tensor(sample_ipndm(c.callback(false), kX, unequal),
                                      sample_ipndm_v(d.callback(false), kX, unequal)));
}

// ---------------------------------------------------------------------------
// Edge cases
// ---------------------------------------------------------------------------

TEST(SamplingMethodEdges, OneTableOfEdgeCases) {
    // One row of the table. The checks are void lambdas, so a failing ASSERT inside one leaves
    // only that lambda and the loop goes on to the next row. They capture by reference, so eps,
    // table and the helpers must be declared before the table and outlive it.
    struct Case {
        const char *          name;
        std::function<void()> check;
    };
    const Tensor<float> eps = fixed_noise();
    // one LCM run with fixed noise; the x of every evaluation is returned
    auto lcm_run = [&](const std::vector<float> & sigmas, const char * args, bool flow, Gaussian & g) {
        FixedNoise n(eps);
        // The flag is set on the caller's denoiser because lcm_step reads g.flow and g.coef after
        // the run. The function returns only the final latent; the intermediate ones are found in
        // g.calls.
        g.flow = flow;
        return run_method(SAMPLE_METHOD_LCM, g.callback(), kX, sigmas, n, 1.0f, flow, args);
    };
    // x after an LCM step: D (times 1 - sigma_next in the flow form) + eps * scale
    auto lcm_step = [&](const Gaussian & g, const Tensor<float> & x, float sigma, float sigma_next, float scale,
                        int64_t i) {
        // The order of the operations matters: scale * sigma_next is formed before it multiplies
        // the noise, and D is scaled before the sum. The callers compare with EXPECT_EQ, so an
        // algebraically equal rearrangement could fail in the last bit.
        const float d = x[i] * g.coef(sigma);
        return (g.flow ? d * (1.0f - sigma_next) : d) + eps[i] * (scale * sigma_next);
    };
    const TcdTable table = tcd_table();
    const Case cases[] = {
        { "lcm: only noise_scale_start 0.5 scales every step by 0.5",
          [&] {
              Gaussian g;
              const std::vector<float> s = { 4.0f, 2.0f, 1.0f, 0.5f };
              const Tensor<float>      out = lcm_run(s, "noise_scale_start=0.5", false, g);
              // The x of evaluation k is the result of step k - 1, so the records check each step
              // but the last, whose result is only in out. At scale 0.5 the noise factors are 0.5
              // * 2 = 1, then 0.5, then 0.25.
              for (size_t k = 1; k < g.calls.size(); ++k) {
                  for (int64_t i = 0; i < kX.numel(); ++i) {
                      EXPECT_EQ(g.calls[k].x[i], lcm_step(g, g.calls[k - 1].x, s[k - 1], s[k], 0.5f, i));
                  }
              }
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  EXPECT_EQ(out[i], lcm_step(g, g.calls.back().x, 1.0f, 0.5f, 0.5f, i));
              }
          } },
        { "lcm: only noise_scale_end 0 falls from 1 at step 0 to 0 at step n - 2",
          [&] {
              Gaussian g;
              const std::vector<float> s = { 4.0f, 2.0f, 1.0f, 0.5f };  // n = 4: scales 1, 0.5, 0
              const Tensor<float>      out = lcm_run(s, "noise_scale_end=0", false, g);
              // The scale runs linearly over the steps 0 to n - 2, here 1 - k / 2 for k = 0, 1, 2.
              // Step k's scale is applied to its own sigma_next, so the noise factors are 1 * 2,
              // 0.5 * 1 and 0 * 0.5.
              const float              scale[] = { 1.0f, 0.5f, 0.0f };
              for (size_t k = 1; k < g.calls.size(); ++k) {
                  for (int64_t i = 0; i < kX.numel(); ++i) {
                      EXPECT_EQ(g.calls[k].x[i], lcm_step(g, g.calls[k - 1].x, s[k - 1], s[k], scale[k - 1], i));
                  }
              }
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  EXPECT_EQ(out[i], g.calls.back().x[i] * g.coef(1.0f));  // the end scale adds nothing
              }
          } },
        { "lcm: a bad noise_clip_std is warned and ignored",
          [&] {
              dv_test::LogCapture log;
              Gaussian g, h;
              const Tensor<float> bad = lcm_run({ 3.0f, 1.0f, 0.2f }, "noise_clip_std=wide", false, g);
              // The warning quotes the whole key=value pair. It is checked before the reference
              // run below, which has no arguments and shows that the refused value left the noise
              // unclipped.
              EXPECT_EQ(log.at(DV_LOG_WARN),
                        std::vector<std::string>{ "ignoring invalid lcm extra sample arg 'noise_clip_std=wide'" });
              EXPECT_TRUE(dv_test::same_tensor(bad, lcm_run({ 3.0f, 1.0f, 0.2f }, nullptr, false, h)));
          } },
        { "lcm: noise_clip_std clamps the noise at that many deviations",
          [&] {
              Gaussian g;
              const Tensor<float> out = lcm_run({ 3.0f, 1.0f }, "noise_clip_std=0.5", false, g);
              double mean = 0, sq = 0;
              for (int64_t i = 0; i < eps.numel(); ++i) {
                  mean += eps[i];
              }
              // The deviation is taken about the mean of the noise itself and divided by the
              // element count, not by the count less one. With six elements that choice moves the
              // limit by about ten percent, so the exact comparison below would notice it.
              mean /= (double) eps.numel();
              for (int64_t i = 0; i < eps.numel(); ++i) {
                  sq += (eps[i] - mean) * (eps[i] - mean);
              }
              // The root is taken in double and narrowed to float before the multiplication, which
              // decides the last bit. For this noise it gives about 1.661 * 0.5 = 0.830, so -3
              // becomes -0.830 and 2 becomes 0.830. The clamp is centred on 0, not on the mean.
              const float limit = (float) sqrt(sq / (double) eps.numel()) * 0.5f;
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  const float e = eps[i] < -limit ? -limit : eps[i] > limit ? limit : eps[i];
                  EXPECT_EQ(out[i], kX[i] * g.coef(3.0f) + e * (1.0f * 1.0f));
              }
          } },
        { "lcm: the flow form keeps (1 - sigma_next) D",
          [&] {
              Gaussian g;
              // From 0.9 to 0.4 the result is 0.6 D + 0.4 eps. Without the factor 1 - sigma_next
              // the latent would carry the full D and no longer match the flow marginal at sigma
              // 0.4.
              const Tensor<float> out = lcm_run({ 0.9f, 0.4f }, nullptr, true, g);
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  EXPECT_EQ(out[i], lcm_step(g, kX, 0.9f, 0.4f, 1.0f, i));
              }
          } },
        { "lcm: a two-entry schedule uses the start scale",
          [&] {
              Gaussian g;
              // With n = 2 the only step is both step 0 and step n - 2, so a ramp from start to
              // end has a span of 0 to divide by. The start value 0.25 must win; the end value 4
              // is far enough away to show up at once.
              const Tensor<float> out = lcm_run({ 2.0f, 1.0f }, "noise_scale_start=0.25,noise_scale_end=4", false, g);
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  EXPECT_EQ(out[i], lcm_step(g, kX, 2.0f, 1.0f, 0.25f, i));
              }
          } },
        { "tcd: the table's ends",
          [&] {
              // The first two checks tie the columns together: sigma is sqrt((1 - abar) / abar),
              // and sqrt(0.00085 / 0.99915) is about 0.029167.
              EXPECT_NEAR(table.alphas_cumprod[0], 0.9991500000334593, 1e-15);
              EXPECT_NEAR(table.sigmas[0], 0.029167, 1e-6);
              EXPECT_NEAR(table.sigmas[999], 14.6146, 1e-4);
              // A sigma outside the table maps to the nearest end, 0 to step 0 and 20 to step 999,
              // instead of an index out of range. The check on step 500 shows that narrowing a
              // table sigma to float does not move it to a neighbouring step.
              EXPECT_EQ(tcd_nearest_step(table, 0.0f), 0);
              EXPECT_EQ(tcd_nearest_step(table, 20.0f), 999);
              EXPECT_EQ(tcd_nearest_step(table, (float) table.sigmas[500]), 500);
          } },
        { "tcd: sigma_next 0 gives sqrt(abar_0) D + sqrt(1 - abar_0) eps_hat, no noise",
          [&] {
              Gaussian   g;
              FixedNoise n(eps);
              const Tensor<float> out = run_method(SAMPLE_METHOD_TCD, g.callback(), kX, { 1.5f, 0.0f }, n, 0.3f, false);
              // At sigma_next 0 the target's abar is 1 / (0 + 1) = 1, which is the divisor written
              // out below. The jump still lands on table step 0, so the result is about 0.99957 D
              // + 0.02915 eps_hat and not D itself. Eta 0.3 would normally draw noise, but a final
              // step does not.
              const float a0 = (float) table.alphas_cumprod[0];
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  const float d = kX[i] * g.coef(1.5f);
                  EXPECT_EQ(out[i], d * sqrtf(a0 / 1.0f) + ((kX[i] - d) / 1.5f) * sqrtf((1.0f - a0) / 1.0f));
                  EXPECT_NE(out[i], d);
              }
              EXPECT_TRUE(n.requests.empty());
          } },
        { "tcd: eta 0 adds no noise and uses s = t_n",
          [&] {
              Gaussian   g;
              FixedNoise n(eps);
              const Tensor<float> out = run_method(SAMPLE_METHOD_TCD, g.callback(), kX, { 5.0f, 1.0f }, n, 0.0f, false);
              EXPECT_TRUE(n.requests.empty());
              // The target uses two abar values: a_s comes from the nearest table step and a_n = 1
              // / (1 + 1) = 0.5 from sigma_next itself. Dividing by sqrt(a_n) returns the latent
              // to the D + sigma * eps scale. If the two were equal, this would be D + 1 *
              // eps_hat, the plain deterministic step to sigma 1.
              const float a_s = (float) table.alphas_cumprod[(size_t) tcd_nearest_step(table, 1.0f)];
              const float a_n = 1.0f / (1.0f * 1.0f + 1.0f);
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  const float d = kX[i] * g.coef(5.0f);
                  EXPECT_EQ(out[i], d * sqrtf(a_s / a_n) + ((kX[i] - d) / 5.0f) * sqrtf((1.0f - a_s) / a_n));
              }
          } },
        { "tcd: a sigma_next above the table's last sigma maps to step 999",
          [&] {
              Gaussian   g;
              FixedNoise n(eps);
              const Tensor<float> out = run_method(SAMPLE_METHOD_TCD, g.callback(), kX, { 30.0f, 20.0f }, n, 0.0f, false);
              // Here the two values are far apart. Step 999 has a sigma of about 14.61, so a_s is
              // about 1 / 214.6, while a_n is 1 / 401. D is therefore multiplied by about 1.37 and
              // eps_hat by about 19.98, not by 1 and 20.
              const float a_s = (float) table.alphas_cumprod[999];
              const float a_n = 1.0f / (20.0f * 20.0f + 1.0f);
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  const float d = kX[i] * g.coef(30.0f);
                  EXPECT_EQ(out[i], d * sqrtf(a_s / a_n) + ((kX[i] - d) / 30.0f) * sqrtf((1.0f - a_s) / a_n));
              }
          } },
        { "tcd: an eta outside [0, 1] clamps its training step into the table, with a warning",
          [&] {
              // sigma_next 10 is step ~970: eta -0.5 asks for step ~1455,
              // eta 2 for ~-970
              const int t_n = tcd_nearest_step(table, 10.0f);
              // The training step asked for is (1 - eta) * t_n. This precondition makes sure that
              // eta -0.5 really lands past the last entry, so that a changed table or sigma cannot
              // turn the clamping case into an ordinary one.
              ASSERT_GT(t_n * 1.5, 999);
              for (float eta : { -0.5f, 2.0f }) {
                  dv_test::LogCapture log;
                  Gaussian            g;
                  FixedNoise          n(eps);
                  const Tensor<float> out = run_method(SAMPLE_METHOD_TCD, g.callback(), kX, { 14.0f, 10.0f }, n, eta, false);
                  char want[96];
                  snprintf(want, sizeof(want), "tcd eta %g is outside [0, 1]; its training steps are clamped into 0..999",
                           (double) eta);
                  EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ want });
                  // The negative eta clamps to the noisiest entry and the eta of 2 to the
                  // cleanest. Without the clamp both would index outside the table.
                  const float a_s = (float) table.alphas_cumprod[eta < 0 ? 999 : 0];
                  const float a_n = 1.0f / (10.0f * 10.0f + 1.0f);
                  for (int64_t i = 0; i < kX.numel(); ++i) {
                      const float d = kX[i] * g.coef(14.0f);
                      float       v = d * sqrtf(a_s / a_n) + ((kX[i] - d) / 14.0f) * sqrtf((1.0f - a_s) / a_n);
                      // Only a positive eta noises the jump target again. The eps_hat part then
                      // has variance 1 / a_s - 1 and the new noise 1 / a_n - 1 / a_s, which sum to
                      // 1 / a_n - 1 = sigma_next squared. For eta 2 that is about 0.00085 +
                      // 99.99915 = 100, so the latent sits at sigma 10 again.
                      if (eta > 0) {
                          v = v * sqrtf(a_n / a_s) + eps[i] * sqrtf(fmaxf(0.0f, 1.0f / a_n - 1.0f / a_s));
                      }
                      EXPECT_EQ(out[i], v) << eta;
                  }
              }
          } },
        { "tcd: a sigma_next below the table's first sigma re-noises by nothing instead of NaN",
          [&] {
              Gaussian   g;
              FixedNoise n(eps);
              const Tensor<float> out = run_method(SAMPLE_METHOD_TCD, g.callback(), kX, { 0.5f, 0.01f }, n, 0.5f, false);
              EXPECT_TRUE(all_finite(out));
              const float a0 = (float) table.alphas_cumprod[0];
              // A sigma_next of 0.01 gives a_n of about 0.9999, above the table's largest abar,
              // 0.99915. The noise variance 1 / a_n - 1 / a_0 is then 1.0001 - 1.00085, which is
              // negative, and its root would be NaN. Held at 0, it leaves the eps * 0 term below,
              // while the rescaling by sqrt(a_n / a_0) stays.
              const float a_n = 1.0f / (0.01f * 0.01f + 1.0f);
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  const float d = kX[i] * g.coef(0.5f);
                  const float v = d * sqrtf(a0 / a_n) + ((kX[i] - d) / 0.5f) * sqrtf((1.0f - a0) / a_n);
                  EXPECT_EQ(out[i], v * sqrtf(a_n / a0) + eps[i] * 0.0f);
              }
          } },
        { "res_2s: step numbers -1, 1, -2, 2, ... and only -(n - 1) on the last step to 0",
          [&] {
              for (bool flow : { false, true }) {
                  Gaussian g;
                  g.flow = flow;
                  RecordingNoise n(kX, philox(2));
                  const std::vector<float> s = flow ? std::vector<float>{ 0.9f, 0.6f, 0.3f, 0.0f }
                                                    : std::vector<float>{ 6.0f, 2.0f, 0.5f, 0.0f };
                  (void) run_method(SAMPLE_METHOD_RES_2S, g.callback(false), kX, s, n, 0.0f, flow);
                  // Each step to a positive sigma evaluates the denoiser twice, first with the
                  // negative number and then, at the intermediate stage, with the positive one.
                  // The step to 0 needs a single evaluation, so three steps make five calls. Code
                  // that tells the stages apart by sign relies on this order.
                  std::vector<int> steps;
                  for (const Call & c : g.calls) {
                      steps.push_back(c.step);
                  }
                  EXPECT_EQ(steps, (std::vector<int>{ -1, 1, -2, 2, -3 })) << flow;
                  EXPECT_TRUE(n.requests.empty());
              }
          } },
        { "res: |h| below 1e-6 takes the series and stays finite",
          [&] {
              // The direct forms are phi1 = (1 - exp(-h)) / h and phi2 = (1 - phi1) / h. In single
              // precision exp(-1e-7) rounds to 1 - 1.19e-7, so phi1 would come out near 1.19 and
              // phi2 near -1.9 million. The series gives the limits 1 and 0.5, and h = 0 must give
              // them exactly.
              const ResPhi small = res_phi(1e-7f);
              EXPECT_NEAR(small.phi1, 1.0f, 1e-6f);
              EXPECT_NEAR(small.phi2, 0.5f, 1e-6f);
              EXPECT_EQ(res_phi(0.0f).phi1, 1.0f);
              EXPECT_EQ(res_phi(0.0f).phi2, 0.5f);
              const ResPhi big = res_phi(1.0f);
              EXPECT_NEAR(big.phi1, 1.0 - exp(-1.0), 1e-6);
              EXPECT_NEAR(big.phi2, (1.0 - (1.0 - exp(-1.0))) / 1.0, 1e-6);
              // The sigma 0.99999994 is the float just below 1, so the middle step has an h of
              // about 6e-8 and takes the series. The step after it then has an almost zero
              // previous step, which is the harder case for the method that uses history.
              for (sample_method_t m : { SAMPLE_METHOD_RES_MULTISTEP, SAMPLE_METHOD_RES_2S }) {
                  Gaussian       g;
                  RecordingNoise n(kX, philox(2));
                  // the second step is shorter than 1e-6 in ln sigma
                  const Tensor<float> out =
                      run_method(m, g.callback(false), kX, { 2.0f, 1.0f, 0.99999994f, 0.5f }, n, 0.0f, false);
                  EXPECT_TRUE(all_finite(out)) << m;
              }
          } },
        { "res_multistep: a repeated sigma before a step keeps the first-order exponential move",
          [&] {
              Gaussian       g, h;
              RecordingNoise n(kX, philox(2));
              const Tensor<float> out =
                  run_method(SAMPLE_METHOD_RES_MULTISTEP, g.callback(), kX, { 4.0f, 2.0f, 2.0f, 1.0f }, n, 0.0f, false);
              // the last step: c2 = 0 after the repeated 2, so b2 = 0, b1 = phi1
              const Call & c   = g.calls.back();
              // With h = ln 2 the factor on x is exp(-h) = 0.5 and h * phi1 = 1 - exp(-h) = 0.5,
              // so the step is about 0.5 x + 0.5 D. The zero product below stands in the place of
              // the second-order term and keeps the method's order of operations.
              const float  h1  = logf(2.0f) - logf(1.0f);
              const ResPhi phi = res_phi(h1);
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  EXPECT_EQ(out[i], expf(-h1) * c.x[i] + h1 * (phi.phi1 * (c.x[i] * g.coef(2.0f)) + 0.0f * 0.0f));
              }
          } },
        { "er_sde: the first step is the first-order move alone",
          [&] {
              for (bool flow : { false, true }) {
                  Gaussian   g;
                  g.flow = flow;
                  FixedNoise n(eps);
                  const float s = flow ? 0.8f : 3.0f, t = flow ? 0.5f : 1.0f;
                  const Tensor<float> out = run_method(SAMPLE_METHOD_ER_SDE, g.callback(), kX, { s, t }, n, 0.0f, flow);
                  // The method works in a noise-to-signal ratio: sigma itself in the plain form,
                  // sigma / (1 - sigma) in the flow form, where 0.8 becomes 4 and 0.5 becomes 1.
                  auto lam = [&](float v) { return flow ? v / (1.0f - v) : v; };
                  auto phi = [](float l) { return l * (expf(powf(l, 0.3f)) + 10.0f); };
                  // The ratio r says how much of x survives. From 3 to 1 it is 12.72 / 42.05,
                  // about 0.302, so the result is 0.302 x + 0.698 D. In the flow case r is about
                  // 0.218 and the signal scales are 0.2 and 0.5, which gives 0.546 x + 0.391 D.
                  const float r = phi(lam(t)) / phi(lam(s));
                  const float as = flow ? 1.0f - s : 1.0f, at = flow ? 1.0f - t : 1.0f;
                  for (int64_t i = 0; i < kX.numel(); ++i) {
                      EXPECT_EQ(out[i], ((at / as) * r) * kX[i] + (at * (1.0f - r)) * (kX[i] * g.coef(s))) << flow;
                  }
              }
          } },
        { "er_sde: corrections are differences of predictions: a constant D makes every step first order",
          [&] {
              const Tensor<float> d = values({ 0.5f, 0.25f, -1.0f, 2.0f, 0.0f, 1.5f });
              int                 calls = 0;
              // The callback ignores x and sigma, so successive predictions are identical and
              // their differences are 0. A correction that weighted the predictions themselves
              // would still add something and move the result away from the first-order recursion
              // below.
              DenoiseCallback cb = [&](const Tensor<float> &, float, int) {
                  ++calls;
                  dv::guidance::GuiderOutput o;
                  o.guided = d;
                  return o;
              };
              const std::vector<float> s = { 8.0f, 4.0f, 2.0f, 1.0f, 0.5f };
              FixedNoise               n(eps);
              const Tensor<float>      out = sample_er_sde(cb, kX, s, n, false, 0.0f);
              Tensor<float>            want = kX;
              auto phi = [](float l) { return l * (expf(powf(l, 0.3f)) + 10.0f); };
              for (size_t k = 0; k + 1 < s.size(); ++k) {
                  const float r = phi(s[k + 1]) / phi(s[k]);
                  for (int64_t i = 0; i < kX.numel(); ++i) {
                      want[i] = (1.0f * r) * want[i] + (1.0f * (1.0f - r)) * d[i];
                  }
              }
              // Four steps and four evaluations: the higher orders reuse earlier predictions and
              // make no calls of their own.
              EXPECT_EQ(calls, 4);
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  EXPECT_NEAR(out[i], want[i], 1e-6f);
              }
          } },
        { "er_sde: the flow form keeps a starting 1.0 but computes with 0.9999, and takes 0.9999 above 1",
          [&] {
              for (float start : { 1.0f, 1.5f }) {
                  Gaussian   g;
                  g.flow = true;
                  FixedNoise n(eps);
                  const Tensor<float> out =
                      run_method(SAMPLE_METHOD_ER_SDE, g.callback(), kX, { start, 0.5f }, n, 0.0f, true);
                  // The denoiser sees 1.0 unchanged when the schedule starts there, and 0.9999
                  // only when the start lies above 1. The step's arithmetic uses 0.9999 in both
                  // cases, so the expected value takes D at the recorded sigma but r and the
                  // signal scale at 0.9999.
                  EXPECT_EQ(g.calls[0].sigma, start > 1.0f ? 0.9999f : 1.0f);
                  // At exactly 1 the signal scale 1 - c would be 0 and the ratio c / (1 - c)
                  // infinite. With 0.9999 they are about 0.0001 and 10,000, and the factor at / as
                  // is a finite value near 5,000.
                  const float c = 0.9999f, l = c / (1.0f - c);
                  auto phi = [](float v) { return v * (expf(powf(v, 0.3f)) + 10.0f); };
                  const float r = phi(0.5f / (1.0f - 0.5f)) / phi(l);
                  const float as = 1.0f - c, at = 0.5f;
                  for (int64_t i = 0; i < kX.numel(); ++i) {
                      EXPECT_EQ(out[i], ((at / as) * r) * kX[i] + (at * (1.0f - r)) * (kX[i] * g.coef(g.calls[0].sigma)));
                  }
              }
          } },
        { "er_sde: any positive eta gives the noise of eta 1",
          [&] {
              Gaussian   a, b;
              FixedNoise na(eps), nb(eps);
              const std::vector<float> s = { 6.0f, 2.0f, 0.7f, 0.2f };
              EXPECT_TRUE(dv_test::same_tensor(run_method(SAMPLE_METHOD_ER_SDE, a.callback(false), kX, s, na, 0.1f, false),
                                               run_method(SAMPLE_METHOD_ER_SDE, b.callback(false), kX, s, nb, 1.0f, false)));
              // One request for each of the three steps, since the schedule ends at 0.2 and not at
              // 0. It also rules out that the two results match because neither run drew noise.
              EXPECT_EQ(na.requests.size(), 3u);
          } },
        { "dpm++2m_sde: eta 1 from 2 to 1 is 0.25 x + 0.75 D plus noise times sqrt(0.75)",
          [&] {
              Gaussian   g;
              FixedNoise n(eps);
              // With h = ln 2 the factor on x is (1 / 2) * exp(-h) = 0.25, the one on D is 1 -
              // exp(-2h) = 0.75, and the noise is sigma_next * sqrt(1 - exp(-2h)) = sqrt(0.75). A
              // single step has no earlier D, so no second-order term enters.
              const Tensor<float> out =
                  run_method(SAMPLE_METHOD_DPMPP2M_SDE, g.callback(), kX, { 2.0f, 1.0f }, n, 1.0f, false);
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  const float d = kX[i] * g.coef(2.0f);
                  EXPECT_NEAR(out[i], 0.25f * kX[i] + 0.75f * d + eps[i] * sqrtf(0.75f), 1e-6f);
              }
              EXPECT_EQ(n.requests, (std::vector<std::pair<double, double>>{ { 2.0, 1.0 } }));
          } },
        { "dpm++2m_sde: the last step to 0 returns its D; eta 0 never asks for noise",
          [&] {
              Gaussian   g;
              FixedNoise n(eps);
              const Tensor<float> out =
                  run_method(SAMPLE_METHOD_DPMPP2M_SDE, g.callback(), kX, { 5.0f, 2.0f, 0.6f, 0.0f }, n, 0.0f, false);
              EXPECT_TRUE(n.requests.empty());
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  EXPECT_EQ(out[i], g.calls.back().x[i] * g.coef(0.6f));
              }
          } },
        { "dpm++2m_sde: a repeated sigma does not turn the next step NaN",
          [&] {
              Gaussian   g;
              FixedNoise n(eps);
              // The step from 5 to 5 has length 0 in ln sigma. The following step is second order
              // and relates its length to the previous one, where dividing by that 0 would give
              // infinity and, times a zero difference of predictions, NaN.
              EXPECT_TRUE(all_finite(
                  run_method(SAMPLE_METHOD_DPMPP2M_SDE, g.callback(false), kX, { 5.0f, 5.0f, 2.0f, 1.0f }, n, 0.5f, false)));
          } },
        { "dpm++2m and dpm++2mv2: the step after a repeated sigma is never NaN; in dpm++2m it is first-order",
          [&] {
              for (sample_method_t m : { SAMPLE_METHOD_DPMPP2M, SAMPLE_METHOD_DPMPP2MV2 }) {
                  // The second schedule holds 2 three times, so a step of length 0 follows another
                  // of length 0 and a ratio of the two lengths would be 0 / 0. The first covers a
                  // normal step after a repeated sigma, then the step to 0.
                  for (const std::vector<float> & s : { std::vector<float>{ 5.0f, 2.0f, 2.0f, 1.0f, 0.0f },
                                                        std::vector<float>{ 5.0f, 2.0f, 2.0f, 2.0f, 1.0f } }) {
                      Gaussian   g;
                      FixedNoise n(eps);
                      EXPECT_TRUE(all_finite(run_method(m, g.callback(false), kX, s, n, 0.0f, false))) << m;
                  }
              }
              // the step from 2 to 1 after the repeated 2: the exponential move alone
              Gaussian            h;
              FixedNoise          k(eps);
              const Tensor<float> out =
                  run_method(SAMPLE_METHOD_DPMPP2M, h.callback(), kX, { 5.0f, 2.0f, 2.0f, 1.0f }, k, 0.0f, false);
              const Call & c = h.calls.back();
              // This is exp(-h) - 1 with h = ln 2, about -0.5, so subtracting b * D adds half of
              // D: the step is 0.5 x + 0.5 D. A remaining second-order term would bring in the
              // previous prediction and break the equality.
              const float  b = expf(-(logf(2.0f) - logf(1.0f))) - 1.0f;
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  EXPECT_EQ(out[i], 0.5f * c.x[i] - b * (c.x[i] * h.coef(2.0f)));
              }
          } },
        { "lms: the settings line reads M = 4, shift 1, divisions 1000 on 20 steps and M = 2 on 2",
          [&] {
              for (int steps : { 20, 2 }) {
                  dv_test::LogCapture log;
                  Gaussian            g;
                  FixedNoise          n(eps);
                  (void) run_method(SAMPLE_METHOD_LMS, g.callback(false), kX, geometric(steps, 10.0, 0.1), n, 0.0f, false);
                  const std::string m = steps == 20 ? "4" : "2";
                  EXPECT_EQ(debug_lines(log), std::vector<std::string>{ "linear multi-step sampler: lms_max_order = " + m +
                                                                        ", lms_shift = 1, lms_divisions = 1000" });
              }
          } },
        { "lms: a fractional lms_max_order is refused and the order stays 4",
          [&] {
              dv_test::LogCapture log;
              Gaussian            g;
              FixedNoise          n(eps);
              (void) run_method(SAMPLE_METHOD_LMS, g.callback(false), kX, geometric(6, 10.0, 0.1), n, 0.0f, false,
                                "lms_max_order=4.5");
              // The order in the settings line would read 4 even if 4.5 had been truncated, so the
              // warning is what shows that the value was refused.
              EXPECT_EQ(log.at(DV_LOG_WARN),
                        std::vector<std::string>{ "ignoring invalid lms extra sample arg 'lms_max_order=4.5'" });
              EXPECT_EQ(debug_lines(log), std::vector<std::string>{
                                              "linear multi-step sampler: lms_max_order = 4, lms_shift = 1, lms_divisions = 1000" });
          } },
        { "lms: the order and the divisions are capped, a negative shift is 0",
          [&] {
              dv_test::LogCapture log;
              Gaussian            g;
              FixedNoise          n(eps);
              (void) run_method(SAMPLE_METHOD_LMS, g.callback(false), kX, geometric(8, 10.0, 0.1), n, 0.0f, false,
                                "lms_max_order=1000000;lms_divisions=2000000000;lms_shift=-3");
              // Values above the limits are lowered with a warning each, while the negative shift
              // becomes 0 silently: the list must hold exactly these two lines. The arguments are
              // separated by semicolons here and by commas in the LCM case, and both forms are
              // accepted.
              EXPECT_EQ(log.at(DV_LOG_WARN), (std::vector<std::string>{ "lms_max_order 1000000 is above 4; using 4",
                                                                        "lms_divisions 2000000000 is above 100000; using 100000" }));
              EXPECT_EQ(debug_lines(log), std::vector<std::string>{
                                              "linear multi-step sampler: lms_max_order = 4, lms_shift = 0, lms_divisions = 100000" });
          } },
        { "lms: the first step is an Euler step; order 1 makes every step one",
          [&] {
              const std::vector<float> s = { 6.0f, 2.5f, 1.0f, 0.3f };
              // The cast gives the braced list a single element type; a bare nullptr next to
              // string literals would not deduce one. The order -7 has to behave like order 1, and
              // the null entry runs the default order.
              for (const char * args : { (const char *) nullptr, "lms_max_order=1", "lms_max_order=-7" }) {
                  Gaussian   g, e;
                  FixedNoise n(eps);
                  const Tensor<float> out = run_method(SAMPLE_METHOD_LMS, g.callback(), kX, s, n, 0.0f, false, args);
                  const Tensor<float> eu  = sample_euler(e.callback(), kX, s);
                  for (int64_t i = 0; i < kX.numel(); ++i) {
                      // The first step has one derivative to work with whatever the order, so it
                      // must match Euler for the three settings. The weights come from a numerical
                      // integration, hence a tolerance. The final latents are compared only where
                      // the order is held at 1.
                      EXPECT_NEAR(g.calls[1].x[i], e.calls[1].x[i], 1e-5f);
                      if (args != nullptr) {
                          EXPECT_NEAR(out[i], eu[i], 2e-5f);
                      }
                  }
              }
          } },
        { "lms: divisions 0 makes every weight the step, negative divisions leave x alone",
          [&] {
              Gaussian   g, h;
              FixedNoise n(eps);
              const std::vector<float> s = { 4.0f, 2.0f, 1.0f };
              const Tensor<float> zero = run_method(SAMPLE_METHOD_LMS, g.callback(), kX, s, n, 0.0f, false, "lms_divisions=0");
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  const float d0 = (kX[i] - kX[i] * g.coef(4.0f)) / 4.0f;
                  // The weight is the step itself, 2 - 4 = -2, so the first step is exactly
                  // Euler's.
                  const float x1 = kX[i] + d0 * -2.0f;
                  EXPECT_EQ(g.calls[1].x[i], x1);
                  const float d1 = (x1 - x1 * g.coef(2.0f)) / 2.0f;
                  // Both weights are the full step 1 - 2 = -1 and are not shared out between the
                  // derivatives, so d1 and d0 are each applied once in full. The parentheses keep
                  // the method's order, newest derivative first, which the exact comparison needs.
                  EXPECT_EQ(zero[i], (x1 + d1 * -1.0f) + d0 * -1.0f);  // shift 1: c_1 pairs with the last step's d
              }
              // With -1 divisions the weights are 0, so both steps leave the latent bit for bit as
              // it came in.
              EXPECT_TRUE(dv_test::same_tensor(
                  run_method(SAMPLE_METHOD_LMS, h.callback(false), kX, s, n, 0.0f, false, "lms_divisions=-1"), kX));
          } },
        { "lms: coincident sigma nodes lower the order instead of writing NaN",
          [&] {
              Gaussian   g, e;
              FixedNoise n(eps);
              const std::vector<float> s = { 4.0f, 2.0f, 2.0f, 1.0f, 0.5f };
              // The interpolation weights divide by differences between sigma nodes, and the
              // repeated 2 makes one of them 0. A shift of 0 is set explicitly, so the case does
              // not run on the default of 1.
              const Tensor<float> out = run_method(SAMPLE_METHOD_LMS, g.callback(), kX, s, n, 0.0f, false, "lms_shift=0");
              EXPECT_TRUE(all_finite(out));
              // the step after the repeated 2: an Euler step, its two newest nodes coincide
              for (int64_t i = 0; i < kX.numel(); ++i) {
                  // Evaluation 2 is the one at the second 2, and evaluation 3 holds the latent
                  // after the step from there to 1. The expected move is one derivative times 1 -
                  // 2 = -1, which shows that the order fell to 1 for this step.
                  const Call & c = g.calls[2];
                  const float  d = (c.x[i] - c.x[i] * g.coef(2.0f)) / 2.0f;
                  EXPECT_NEAR(g.calls[3].x[i], c.x[i] + d * -1.0f, 1e-6f);
              }
          } },
        { "cfg++: a result without the unconditional prediction ends the run",
          [&] {
              for (sample_method_t m : { SAMPLE_METHOD_EULER_CFG_PP, SAMPLE_METHOD_EULER_A_CFG_PP }) {
                  Gaussian   g;
                  g.with_uncond = false;
                  FixedNoise n(eps);
                  // An empty tensor is how the sampler reports the failure. The run stops at the
                  // first evaluation, before any noise is requested, so the caller's noise source
                  // has not moved.
                  EXPECT_TRUE(run_method(m, g.callback(false), kX, { 4.0f, 1.0f, 0.0f }, n, 1.0f, false).empty());
                  EXPECT_EQ(g.calls.size(), 1u);
                  EXPECT_TRUE(n.requests.empty());
              }
          } },
        { "euler_a_cfg_pp: eta 0 still draws on every step to a positive sigma",
          [&] {
              Gaussian   g;
              FixedNoise n(eps);
              (void) run_method(SAMPLE_METHOD_EULER_A_CFG_PP, g.callback(false), kX, { 4.0f, 1.0f, 0.5f, 0.0f }, n, 0.0f,
                                false);
              // Two requests for three steps: the step to 0 draws nothing. Skipping the draws at
              // eta 0 would leave the noise stream at a different position for whatever reads it
              // next.
              EXPECT_EQ(n.requests, (std::vector<std::pair<double, double>>{ { 4.0, 1.0 }, { 1.0, 0.5 } }));
          } },
        { "euler_ge: a bad gamma is warned and 2 is used",
          [&] {
              dv_test::LogCapture log;
              Gaussian            a, b;
              FixedNoise          n(eps);
              const std::vector<float> s = { 4.0f, 2.0f, 1.0f, 0.0f };
              const Tensor<float> bad = run_method(SAMPLE_METHOD_EULER_GE, a.callback(false), kX, s, n, 0.0f, false, "gamma=x");
              EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ "ignoring invalid euler_ge extra sample arg 'gamma=x'" });
              // The setting is logged only when a gamma is accepted. This has to be checked before
              // the reference run, whose valid gamma=2 writes to the same capture.
              EXPECT_TRUE(debug_lines(log).empty());
              EXPECT_TRUE(dv_test::same_tensor(
                  bad, run_method(SAMPLE_METHOD_EULER_GE, b.callback(false), kX, s, n, 0.0f, false, "gamma=2")));
              EXPECT_TRUE(n.requests.empty());  // eta 0: deterministic
          } },
        { "ipndm: a two-sigma schedule is one Euler step; later steps use order 4",
          [&] {
              for (sample_method_t m : { SAMPLE_METHOD_IPNDM, SAMPLE_METHOD_IPNDM_V }) {
                  Gaussian   g;
                  FixedNoise n(eps);
                  const Tensor<float> out = run_method(m, g.callback(false), kX, { 3.0f, 1.0f }, n, 0.0f, false);
                  for (int64_t i = 0; i < kX.numel(); ++i) {
                      // With one derivative and no history the step is x + (1 - 3) * (x - D) / 3.
                      // Multiplying by the step length after the division is the order the exact
                      // comparison relies on.
                      EXPECT_EQ(out[i], kX[i] + -2.0f * ((kX[i] - kX[i] * g.coef(3.0f)) / 3.0f));
                  }
              }
              // the last step to 0 is an ordinary multistep update, not D
              Gaussian g;
              // Six sigmas give five steps, so the last one has enough earlier derivatives for
              // order 4. Their weighted sum is not the newest derivative alone, so the latent does
              // not land on D as an Euler step to 0 would.
              const Tensor<float> out = sample_ipndm(g.callback(), kX, { 8.0f, 4.0f, 2.0f, 1.0f, 0.5f, 0.0f });
              EXPECT_NE(out[0], g.calls.back().x[0] * g.coef(0.5f));
          } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// ---------------------------------------------------------------------------
// The exact marginal's variance
// ---------------------------------------------------------------------------

TEST(SamplingMethodVariance, StochasticMethodsEndAtTheDataVarianceOver4000Seeds) {
    // Each seed samples one 16-element latent from the prior through the
    // whole schedule with independent noise from that seed; the 64,000 end
    // values estimate the variance within 0.6% (one standard error), so 2%
    // separates a method that keeps the marginal from one that does not.
    // LCM re-noises its jump target, which a distilled model makes the end
    // of the probability-flow path (a posterior mean would lose the data's
    // spread on every jump): it runs on the consistency function.
    const struct {
        sample_method_t m;
        bool            flow;
        int             steps;
    } cases[] = {
        { SAMPLE_METHOD_ER_SDE, false, 40 },        { SAMPLE_METHOD_ER_SDE, true, 40 },
        { SAMPLE_METHOD_DPMPP2M_SDE, false, 100 },  { SAMPLE_METHOD_RES_MULTISTEP, false, 150 },
        { SAMPLE_METHOD_RES_MULTISTEP, true, 150 }, { SAMPLE_METHOD_RES_2S, false, 20 },
        { SAMPLE_METHOD_RES_2S, true, 20 },         { SAMPLE_METHOD_LCM, false, 8 },
        { SAMPLE_METHOD_LCM, true, 8 },
    };
    // The relative standard error of a variance from N normal values is sqrt(2 / N). For 4000 * 16
    // = 64,000 values that is about 0.56%, so the 2% bound is about 3.6 errors wide. Fewer seeds
    // would need a wider bound. The seeds are fixed, so a given build repeats its result.
    constexpr int     kSeeds = 4000;
    constexpr int64_t kWidth = 16;
    const float       s      = 1.0f;
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(dv_sample_method_name(c.m)) + (c.flow ? " flow" : " ve"));
        const std::vector<float> sigmas = c.flow ? linear_schedule(c.steps) : karras_schedule(c.steps);
        double                   sum = 0, sq = 0;
        for (int seed = 0; seed < kSeeds; ++seed) {
            auto rng = std::make_shared<MT19937RNG>();
            // The same generator supplies the starting latent and then the noise of the steps,
            // continuing its stream. A second generator with this seed for the steps would repeat
            // the values that made x, and the correlation would spoil the variance.
            rng->manual_seed((uint64_t) seed);
            Tensor<float> x     = Tensor<float>::randn({ kWidth }, rng);
            // The run must start from the marginal at its first sigma. In the plain form that has
            // variance s^2 + sigma^2; in the flow form at sigma 1 the data's share is 0 and the
            // deviation is 1. A wrong start would be carried into the end variance and blamed on
            // the method.
            const float   start = c.flow ? 1.0f : sqrtf(s * s + sigmas[0] * sigmas[0]);
            x *= start;
            Gaussian g;
            g.flow        = c.flow;
            // The denoiser's data deviation has to be the same s that the final check expects,
            // since its posterior mean is what pulls the samples to that spread.
            g.s           = s;
            g.consistency = c.m == SAMPLE_METHOD_LCM;
            const Tensor<float> out = sample_k_diffusion(c.m, g.callback(false), x, sigmas, rng, 1.0f, c.flow, nullptr,
                                                         nullptr);
            // A run that gave up would return an empty tensor, and reading 16 values from it would
            // be out of bounds. The assertion sits in the test body, so a failure also skips the
            // remaining methods.
            ASSERT_EQ(out.numel(), kWidth);
            for (int64_t i = 0; i < kWidth; ++i) {
                sum += out[i];
                // The cast makes the product double before it is summed. In single precision,
                // rounding would build up over 64,000 terms.
                sq += (double) out[i] * out[i];
            }
        }
        const double n   = (double) kSeeds * kWidth;
        // The mean is subtracted, so a shift common to the samples does not count as variance.
        // With s = 1 the accepted range is 0.98 to 1.02.
        const double var = sq / n - (sum / n) * (sum / n);
        EXPECT_NEAR(var, s * s, 0.02 * s * s);
    }
}

} // namespace test_sampling_methods

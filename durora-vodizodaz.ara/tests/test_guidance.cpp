// The three guiders.
//
// Classifier-free guidance is checked bit for bit against
// reference/guidance_reference.py, which runs every row of the guider's
// table in float32 in the guider's operation order; adaptive projected
// guidance against the same script's float32 version with float64
// reductions, over every (uncond, img_uncond, g = 1 or not) row with
// momentum, norm limit and re-weighting on and off, on a guider that keeps
// its momentum over three calls whose last changes the latent's shape. The
// norm factor's defining values, the momentum reset, the reduction to
// classifier-free guidance, the enable test and the skip-layer window and
// failure results are known values.

#include "dv_test_support.h"

#include "core/parallel.h"
#include "core/tensor_ops.h"
#include "runtime/guidance.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <type_traits>
#include <vector>

namespace test_guidance {

namespace {

using dv::Tensor;
using dv::guidance::AdaptiveProjectedGuidance;
using dv::guidance::AdaptiveProjectedGuidanceParams;
using dv::guidance::ClassifierFreeGuidance;
using dv::guidance::GuidanceInput;
using dv::guidance::GuiderOutput;
using dv::guidance::SkipLayerGuidance;

// The list is built on the first call and then kept, so both reference tests read one set of
// cases, and the references and tensor addresses they take from it stay valid for the whole run.
// Each test picks its own rows by `kind`.
const std::vector<dv_test::RefCase> & reference() {
    static const std::vector<dv_test::RefCase> all = dv_test::reference_cases("guidance_reference.py", "5");
    return all;
}

// Plain linear search over the labels. The momentum test asks this before it fetches a tensor by
// name, so a row with too few calls fails with a clear assertion.
bool has_label(const dv_test::RefCase & c, const std::string & label) {
    for (const std::string & l : c.labels) {
        if (l == label) {
            return true;
        }
    }
    return false;
}

// Stores the addresses it is given, so the tensors must outlive the returned input. A null pointer
// stands for a pass that was not run. No skip-layer evaluator is set here; the test that needs one
// adds it afterwards.
GuidanceInput input_of(const Tensor<float> * c, const Tensor<float> * u, const Tensor<float> * i, int step = 1,
                       uint64_t sigma_count = 21) {
    GuidanceInput in;
    in.step        = step;
    in.sigma_count = sigma_count;
    in.cond        = c;
    in.uncond      = u;
    in.img_uncond  = i;
    return in;
}

// Each element is computed from its index and not by repeated addition, so rounding does not build
// up along the tensor and a test can recompute any single element, as the thread-pool test does
// for element 7. Indices up to 300001 convert to float exactly.
Tensor<float> filled(std::vector<int64_t> shape, float start, float step) {
    Tensor<float> t(std::move(shape));
    for (int64_t k = 0; k < t.numel(); ++k) {
        t[k] = start + step * (float) k;
    }
    return t;
}

// |a − b| ≤ 4 ulp of the larger magnitude (plus a floor near zero).
::testing::AssertionResult close_tensor(const Tensor<float> & a, const Tensor<float> & b, float rel = 2.5e-7f * 4) {
    // The shape check comes first because the loop below indexes both tensors with a's element
    // count.
    if (a.shape() != b.shape()) {
        return ::testing::AssertionFailure() << "shape " << dv::tensor_shape_to_string(a.shape()) << " vs "
                                             << dv::tensor_shape_to_string(b.shape());
    }
    for (int64_t k = 0; k < a.numel(); ++k) {
        // The 1.0 floor turns the tolerance into an absolute one for small values: with the
        // default `rel` of 1e-6, elements of 0.01 may differ by 1e-6, elements near 8 by 8e-6.
        const float tol = rel * std::max(1.0f, std::max(fabsf(a[k]), fabsf(b[k])));
        // Written as a negated ≤ so that a NaN on either side fails: every comparison with NaN is
        // false, and a plain > would let it pass.
        if (!(fabsf(a[k] - b[k]) <= tol)) {
            return ::testing::AssertionFailure() << "element " << k << ": " << a[k] << " vs " << b[k];
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// The result record is moved, never copied.
static_assert(!std::is_copy_constructible_v<GuiderOutput> && std::is_nothrow_move_constructible_v<GuiderOutput>);

TEST(ClassifierFreeGuidance, EveryRowMatchesFloat32Reference) {
    // Counts the rows really compared. Without the check at the end, a reference list with no
    // matching rows would pass with nothing tested.
    int n = 0;
    for (const dv_test::RefCase & rc : reference()) {
        if (rc.kind != "cfg") {
            continue;
        }
        // Row layout: words 0 and 1 say whether the uncond and img_uncond passes exist, word 2 is
        // the guidance scale, word 3 the image scale.
        const bool hu  = rc.words[0] == "1";
        const bool hi  = rc.words[1] == "1";
        const float g  = std::stof(rc.words[2]);
        const float gi = std::stof(rc.words[3]);
        SCOPED_TRACE("u=" + rc.words[0] + " i=" + rc.words[1] + " g=" + rc.words[2]);
        const Tensor<float> & c = rc.tensor("c");
        const Tensor<float> * u = hu ? &rc.tensor("u") : nullptr;
        const Tensor<float> * i = hi ? &rc.tensor("i") : nullptr;
        // the scale from the constructor, and the same scale as the call's
        // override of a different constructor value
        const ClassifierFreeGuidance direct(g, gi);
        // The constructor scale is 3 too high on purpose: for g = 5 it holds 8, so a guider that
        // ignored the call's scale would miss the reference in rows where the scale matters.
        const ClassifierFreeGuidance overridden(g + 3.0f, gi);
        EXPECT_TRUE(dv_test::same_tensor(direct.forward(input_of(&c, u, i), GuiderOutput()).guided, rc.tensor("out")));
        EXPECT_TRUE(
            dv_test::same_tensor(overridden.forward(input_of(&c, u, i), GuiderOutput(), g).guided, rc.tensor("out")));
        ++n;
    }
    EXPECT_EQ(n, 12);
}

TEST(ClassifierFreeGuidance, SameResultOnAThreadPool) {
    // Large enough to be cut into chunks: the fused loop must give the
    // single-thread result on any thread count.
    const Tensor<float> c = filled({ 300000 }, -1.0f, 1e-5f);
    const Tensor<float> u = filled({ 300000 }, 0.5f, -3e-6f);
    const Tensor<float> i = filled({ 300000 }, 0.25f, 2e-6f);
    const ClassifierFreeGuidance cfg(6.0f, 1.5f);
    // Must be computed before the executor scope below is opened, as it is the single-thread
    // result the pooled one is compared with.
    const Tensor<float> alone = cfg.forward(input_of(&c, &u, &i), GuiderOutput()).guided;
    dv::ParallelExecutor pool(4);
    // Declared after the pool, so it is destroyed first and the pool outlives the scope that
    // points to it.
    dv_test::ExecutorScope scope(&pool);
    EXPECT_TRUE(dv_test::same_tensor(cfg.forward(input_of(&c, &u, &i), GuiderOutput()).guided, alone));
    // Element 7 worked by hand as i + (u − i)·1.5 + (c − u)·6, about 0.250014 + 0.374948 −
    // 8.999454 = −8.374492. The comparison is exact, so the terms must stay in the guider's
    // operation order; regrouping them can change the last bit.
    EXPECT_EQ(alone[7], (0.25f + 2e-6f * 7) + (((0.5f - 3e-6f * 7) - (0.25f + 2e-6f * 7)) * 1.5f) +
                            ((-1.0f + 1e-5f * 7) - (0.5f - 3e-6f * 7)) * 6.0f);
}

TEST(ClassifierFreeGuidance, OnlyCondGivesACopyAndNoCondGivesNothing) {
    Tensor<float> c = filled({ 3, 2 }, 1.0f, 0.5f);
    const ClassifierFreeGuidance cfg(7.0f, 2.0f);
    GuiderOutput out = cfg.forward(input_of(&c, nullptr, nullptr), GuiderOutput());
    EXPECT_TRUE(dv_test::same_tensor(out.guided, c));
    // The result must own its storage: if it shared the cond pass's buffer, a later in-place
    // change to the result would also alter the input.
    EXPECT_NE(out.guided.data(), c.data());
    EXPECT_TRUE(out.uncond_denoised.empty());
    EXPECT_TRUE(out.skip_layer.empty());

    const Tensor<float> empty;
    // an empty pass counts as absent, in both guiders
    EXPECT_TRUE(dv_test::same_tensor(cfg.forward(input_of(&c, &empty, &empty), GuiderOutput()).guided, c));
    // None of these settings is neutral, yet with no usable uncond pass there is no difference to
    // shape and the result is still c.
    const AdaptiveProjectedGuidance apg(7.0f, 2.0f, AdaptiveProjectedGuidanceParams{ 0.5f, 0.5f, 1.0f, 0.0f });
    EXPECT_TRUE(dv_test::same_tensor(apg.forward(input_of(&c, &empty, nullptr), GuiderOutput()).guided, c));
    // An uncond pass alone is not passed through as a substitute: without cond, null or empty, the
    // guided tensor is empty, which is how a caller sees the failure.
    EXPECT_TRUE(cfg.forward(input_of(nullptr, &c, nullptr), GuiderOutput()).guided.empty());
    EXPECT_TRUE(cfg.forward(input_of(&empty, &c, nullptr), GuiderOutput()).guided.empty());
}

TEST(ClassifierFreeGuidance, BroadcastsAPassOfAnotherShape) {
    // What the element-wise operators would do: a [3] pass repeats over [3, 2].
    const Tensor<float> c = filled({ 3, 2 }, 1.0f, 1.0f);
    const Tensor<float> u = filled({ 3 }, 0.0f, 0.5f);
    const ClassifierFreeGuidance cfg(2.0f, 1.0f);
    const Tensor<float> got = cfg.forward(input_of(&c, &u, nullptr), GuiderOutput()).guided;
    // Builds u + (c − u)·2 step by step with the tensor operators, in the guider's order, so that
    // the comparison can be exact.
    Tensor<float> want = (c - u);
    want *= 2.0f;
    // The sum starts from a zero tensor of c's shape, so the smaller u is repeated to the full
    // shape before the scaled difference is added.
    want = Tensor<float>(c.shape()) + u + want;
    EXPECT_TRUE(dv_test::same_tensor(got, want));
}

TEST(AdaptiveProjectedGuidance, EveryRowMatchesReferenceOverThreeCalls) {
    int n = 0;
    for (const dv_test::RefCase & rc : reference()) {
        if (rc.kind != "apg") {
            continue;
        }
        const bool hu = rc.words[0] == "1";
        const bool hi = rc.words[1] == "1";
        AdaptiveProjectedGuidanceParams p;
        // Words 4 to 7 hold the projection settings and word 8 the number of consecutive calls;
        // words 0 to 3 mean the same as in the classifier-free rows.
        p.eta                      = std::stof(rc.words[4]);
        p.momentum                 = std::stof(rc.words[5]);
        p.norm_threshold           = std::stof(rc.words[6]);
        p.norm_threshold_smoothing = std::stof(rc.words[7]);
        const int calls            = std::stoi(rc.words[8]);
        SCOPED_TRACE("u=" + rc.words[0] + " i=" + rc.words[1] + " g=" + rc.words[2] + " eta=" + rc.words[4] +
                     " momentum=" + rc.words[5] + " threshold=" + rc.words[6] + " smoothing=" + rc.words[7]);
        // Built once per row, outside the call loop, because the running momentum lives in the
        // guider even though `forward` is const. A new guider per call would drop it and miss the
        // reference from the second call on in the momentum rows.
        const AdaptiveProjectedGuidance apg(std::stof(rc.words[2]), std::stof(rc.words[3]), p);
        for (int k = 0; k < calls; ++k) {
            SCOPED_TRACE("call " + std::to_string(k));
            const std::string s = std::to_string(k);
            // An ASSERT and not an EXPECT: it leaves the test before the lookups below ask for a
            // tensor the row does not have.
            ASSERT_TRUE(has_label(rc, "c" + s));
            const Tensor<float> & c = rc.tensor("c" + s);
            const Tensor<float> * u = hu ? &rc.tensor("u" + s) : nullptr;
            const Tensor<float> * i = hi ? &rc.tensor("i" + s) : nullptr;
            // Compared within a tolerance and not bit for bit, unlike the classifier-free rows.
            EXPECT_TRUE(close_tensor(apg.forward(input_of(&c, u, i), GuiderOutput()).guided, rc.tensor("out" + s)));
        }
        ++n;
    }
    // 42 rows; change this together with the table in the reference script.
    EXPECT_EQ(n, 3 * 2 * 7);
}

TEST(AdaptiveProjectedGuidance, SameResultOnAThreadPool) {
    // The reductions run over fixed blocks: the pool must not change a bit,
    // momentum included over two calls.
    const Tensor<float> c = filled({ 300001 }, -1.0f, 7e-6f);
    const Tensor<float> u = filled({ 300001 }, 0.5f, -3e-6f);
    const Tensor<float> i = filled({ 300001 }, 0.25f, 2e-6f);
    const AdaptiveProjectedGuidanceParams p{ 0.4f, 0.3f, 50.0f, 0.5f };
    const AdaptiveProjectedGuidance alone(4.0f, 1.5f, p);
    // A second guider with equal settings, because calls leave momentum behind: running the pooled
    // calls on `alone` would start them from its state after two calls.
    const AdaptiveProjectedGuidance pooled(4.0f, 1.5f, p);
    const Tensor<float> a1 = alone.forward(input_of(&c, &u, &i), GuiderOutput()).guided;
    // Swapping c and u gives the second call a different difference from the first, so the
    // momentum carried over has a visible effect.
    const Tensor<float> a2 = alone.forward(input_of(&u, &c, &i), GuiderOutput()).guided;
    dv::ParallelExecutor pool(3);
    dv_test::ExecutorScope scope(&pool);
    // The pooled calls must come in the same order as a1 and a2, since the second result depends
    // on the first.
    EXPECT_TRUE(dv_test::same_tensor(pooled.forward(input_of(&c, &u, &i), GuiderOutput()).guided, a1));
    EXPECT_TRUE(dv_test::same_tensor(pooled.forward(input_of(&u, &c, &i), GuiderOutput()).guided, a2));
}

TEST(AdaptiveProjectedGuidance, NormLimitFactorKnownValues) {
    // δ = c − u = 1/64 on each of 4 elements: ν = √(4/64²)·256/√4 = 4, so a
    // threshold of 1 gives x = 0.25: hard limit 0.25, smoothing 1 gives
    // 0.25 / (0.25 + 1) = 0.2. At g = 2 the result is c + f·δ.
    const Tensor<float> c = Tensor<float>({ 4 }, { 1.0f, 1.0f, 1.0f, 1.0f });
    // 1 − 1/64 is exact in float, so the difference is exactly 1/64 and adds no rounding of its
    // own.
    const Tensor<float> u = Tensor<float>({ 4 }, std::vector<float>(4, 1.0f - 1.0f / 64.0f));
    struct Case {
        const char * name;
        float        smoothing;
        float        factor;
    };
    const Case cases[] = { { "hard", 0.0f, 0.25f }, { "smooth", 1.0f, 0.2f } };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // Fields not set here keep their defaults, which leave momentum and re-weighting off, so
        // the norm factor is the only thing that changes the difference.
        AdaptiveProjectedGuidanceParams p;
        p.norm_threshold           = 1.0f;
        p.norm_threshold_smoothing = k.smoothing;
        const AdaptiveProjectedGuidance apg(2.0f, 1.0f, p);
        const Tensor<float> out = apg.forward(input_of(&c, &u, nullptr), GuiderOutput()).guided;
        for (int64_t e = 0; e < 4; ++e) {
            // Expected 1 + 0.25/64 = 1.00390625 for the hard limit and 1 + 0.2/64 = 1.003125 for
            // the smooth one; with no limit it would be 1.015625. Floats just above 1 lie about
            // 1.2e-7 apart, so this tolerance in effect demands the same float.
            EXPECT_NEAR(out[e], 1.0f + k.factor / 64.0f, 1e-7f);
        }
    }
}

TEST(AdaptiveProjectedGuidance, ZeroDifferenceAndZeroCondLeaveTheResultAlone) {
    // δ = 0: the norm factor stays 1 (no division by ν = 0); c = 0: the
    // re-weighting is skipped (q = 0). Both must stay finite.
    const Tensor<float> same = filled({ 5 }, 0.5f, 0.25f);
    const Tensor<float> zero({ 5 });
    const Tensor<float> u = filled({ 5 }, -1.0f, 0.5f);
    AdaptiveProjectedGuidanceParams p;
    p.norm_threshold = 2.0f;
    // An eta other than 1 switches the re-weighting on, so the zero cond below really reaches the
    // step that would divide by its squared length.
    p.eta            = 0.0f;
    const AdaptiveProjectedGuidance apg(3.0f, 1.0f, p);
    EXPECT_TRUE(dv_test::same_tensor(apg.forward(input_of(&same, &same, nullptr), GuiderOutput()).guided, same));
    const Tensor<float> out = apg.forward(input_of(&zero, &u, nullptr), GuiderOutput()).guided;
    // c + 2·f·(c − u) with f = min(2 / ν, 1)
    double s = 0;
    for (int64_t e = 0; e < 5; ++e) {
        s += (double) u[e] * u[e];
    }
    // With u = −1, −0.5, 0, 0.5, 1 the squares sum to 2.5, so ν = √2.5·256/√5 ≈ 181.02 and f =
    // 2/181.02 ≈ 0.01105. Element 0 then comes out as 2·1·0.01105 ≈ 0.0221.
    const float nu = sqrtf((float) s) * 256.0f / sqrtf(5.0f);
    const float f  = std::min(2.0f / nu, 1.0f);
    for (int64_t e = 0; e < 5; ++e) {
        // As c is 0, c − u is −u. The whole difference is kept despite eta = 0, because there is
        // no cond direction to split it along.
        EXPECT_NEAR(out[e], 2.0f * (-u[e] * f), 1e-6f);
    }
}

TEST(AdaptiveProjectedGuidance, MomentumRestartsOnAShapeChange) {
    AdaptiveProjectedGuidanceParams p;
    p.momentum = 0.75f;
    // One guider serves all four calls on `apg`, and their order matters: same shape twice, a new
    // shape, then the first shape again.
    const AdaptiveProjectedGuidance apg(4.0f, 1.0f, p);
    const Tensor<float> c1 = filled({ 6 }, 0.1f, 0.3f);
    const Tensor<float> u1 = filled({ 6 }, -0.4f, 0.2f);
    const Tensor<float> c2 = filled({ 3, 3 }, 1.0f, -0.1f);
    const Tensor<float> u2 = filled({ 3, 3 }, 0.2f, 0.05f);
    const Tensor<float> first = apg.forward(input_of(&c1, &u1, nullptr), GuiderOutput()).guided;
    // The same inputs again: the running momentum now adds 0.75·δ.
    const Tensor<float> again = apg.forward(input_of(&c1, &u1, nullptr), GuiderOutput()).guided;
    for (int64_t e = 0; e < 6; ++e) {
        const float d = c1[e] - u1[e];
        // The result is c + (g − 1)·δ, here with factor 3. For element 0, δ = 0.1 + 0.4 = 0.5: the
        // first call gives 0.1 + 1.5 = 1.6, the second 0.1 + (0.5 + 0.375)·3 = 2.725.
        EXPECT_EQ(first[e], c1[e] + d * 3.0f);
        EXPECT_EQ(again[e], c1[e] + (d + d * 0.75f) * 3.0f);
    }
    // A new shape starts from zero momentum, as a fresh guider would, and so
    // does the return to the first shape.
    const AdaptiveProjectedGuidance fresh(4.0f, 1.0f, p);
    EXPECT_TRUE(dv_test::same_tensor(apg.forward(input_of(&c2, &u2, nullptr), GuiderOutput()).guided,
                                     fresh.forward(input_of(&c2, &u2, nullptr), GuiderOutput()).guided));
    // Only the latest shape's momentum survives: had the state for the first shape been kept, this
    // call would differ from `first`.
    EXPECT_TRUE(dv_test::same_tensor(apg.forward(input_of(&c1, &u1, nullptr), GuiderOutput()).guided, first));
}

TEST(AdaptiveProjectedGuidance, NeutralSettingsReproduceClassifierFree) {
    const Tensor<float> c = filled({ 4, 3 }, 0.7f, -0.11f);
    const Tensor<float> u = filled({ 4, 3 }, -0.3f, 0.07f);
    const Tensor<float> i = filled({ 4, 3 }, 0.2f, 0.05f);
    struct Row {
        const char *          name;
        const Tensor<float> * u;
        const Tensor<float> * i;
    };
    const Row rows[] = { { "u and i", &u, &i }, { "u", &u, nullptr }, { "i", nullptr, &i }, { "none", nullptr, nullptr } };
    AdaptiveProjectedGuidanceParams neutral;
    // A threshold of 0 or below means no norm limit, so together with the default eta and momentum
    // nothing alters the difference.
    neutral.norm_threshold = -1.0f;
    for (const Row & r : rows) {
        for (float g : { 1.0f, 5.0f, -2.0f }) {
            SCOPED_TRACE(std::string(r.name) + " g=" + std::to_string(g));
            const ClassifierFreeGuidance cfg(g, 2.5f);
            const AdaptiveProjectedGuidance apg(g, 2.5f, neutral);
            // The two guiders reach the same value by different sums, u + g·δ against c + (g −
            // 1)·δ, so they agree only up to rounding, hence the wider tolerance. For c = 0.7, u =
            // −0.3, g = 5: −0.3 + 5 = 4.7 and 0.7 + 4 = 4.7.
            EXPECT_TRUE(close_tensor(apg.forward(input_of(&c, r.u, r.i), GuiderOutput()).guided,
                                     cfg.forward(input_of(&c, r.u, r.i), GuiderOutput()).guided, 4e-6f));
        }
    }
}

TEST(AdaptiveProjectedGuidance, CondAndUncondAtScaleOneGiveCond) {
    const Tensor<float> c = filled({ 8 }, 0.7f, -0.11f);
    const Tensor<float> u = filled({ 8 }, -0.3f, 0.07f);
    AdaptiveProjectedGuidanceParams p{ 0.2f, 0.5f, 3.0f, 1.0f };
    const AdaptiveProjectedGuidance apg(1.0f, 2.0f, p);
    // At g = 1 the factor g − 1 is 0, so c must come back bit for bit even with momentum, norm
    // limit and re-weighting all active. The image scale of 2 plays no part without an img_uncond
    // pass.
    EXPECT_TRUE(dv_test::same_tensor(apg.forward(input_of(&c, &u, nullptr), GuiderOutput()).guided, c));
    EXPECT_TRUE(apg.forward(input_of(nullptr, &u, nullptr), GuiderOutput()).guided.empty());
}

TEST(AdaptiveProjectedGuidance, EnableTest) {
    const float nan = NAN;
    struct Case {
        const char *                    name;
        AdaptiveProjectedGuidanceParams p;
        bool                            enabled;
    };
    // The values are eta, momentum, threshold, smoothing. Enabled means eta ≠ 1, momentum ≠ 0 or
    // threshold > 0; smoothing only shapes the norm limit and enables nothing alone. The NaN rows
    // follow from that: NaN ≠ x is true, while NaN > 0 is false. Negative momentum counts as on, a
    // negative threshold as off.
    const Case cases[] = {
        { "defaults", { 1.0f, 0.0f, 0.0f, 0.0f }, false },
        { "threshold 0.5", { 1.0f, 0.0f, 0.5f, 0.0f }, true },
        { "threshold -1", { 1.0f, 0.0f, -1.0f, 0.0f }, false },
        { "smoothing alone", { 1.0f, 0.0f, 0.0f, 3.0f }, false },
        { "eta 0.9", { 0.9f, 0.0f, 0.0f, 0.0f }, true },
        { "momentum", { 1.0f, -0.1f, 0.0f, 0.0f }, true },
        { "NaN eta", { nan, 0.0f, 0.0f, 0.0f }, true },
        { "NaN momentum", { 1.0f, nan, 0.0f, 0.0f }, true },
        { "NaN threshold", { 1.0f, 0.0f, nan, 0.0f }, false },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dv::guidance::is_adaptive_projected_guidance_enabled(c.p), c.enabled) << c.name;
    }
}

TEST(SkipLayerGuidance, WindowIsStrictOnBothSides) {
    // 0.01·21 = 0.21 → 0 and 21·0.2 = 4.2 → 4: steps 1, 2, 3.
    const SkipLayerGuidance slg({ 7, 8, 9 }, 3.0f, 0.01f, 0.2f);
    const Tensor<float> c({ 1 });
    // Runs past both ends of the window, including a negative step, so that the excluded bounds 0
    // and 4 are both hit.
    for (int step = -1; step <= 6; ++step) {
        EXPECT_EQ(slg.is_enabled_for_step(input_of(&c, nullptr, nullptr, step, 21)), step >= 1 && step <= 3) << step;
    }
    // With no sigmas both bounds become 0, and no step lies strictly between them.
    EXPECT_FALSE(slg.is_enabled_for_step(input_of(&c, nullptr, nullptr, 2, 0)));
    // Step 2 is inside the window, so the missing layer list alone must turn the guider off.
    const SkipLayerGuidance no_layers({}, 3.0f, 0.01f, 0.2f);
    EXPECT_FALSE(no_layers.is_enabled_for_step(input_of(&c, nullptr, nullptr, 2, 21)));
    EXPECT_EQ(slg.layers(), (std::vector<int32_t>{ 7, 8, 9 }));
}

TEST(SkipLayerGuidance, ForwardCases) {
    const Tensor<float> c    = filled({ 4 }, 1.0f, 1.0f);
    const Tensor<float> skip = filled({ 4 }, 0.5f, 0.25f);
    const Tensor<float> prev = filled({ 4 }, -2.0f, 0.5f);
    const Tensor<float> nothing;
    int calls = 0;
    // Builds an evaluator that counts its runs and returns a copy of t. Both captures are
    // references, so `calls` and the tensor passed in must outlive the evaluator.
    auto eval_of = [&calls](const Tensor<float> & t) {
        return [&calls, &t]() {
            ++calls;
            return t;
        };
    };
    // Makes a fresh result for each case, because the record can only be moved and `forward` takes
    // it over. The two-element uncond_denoised is there to show that fields the guider does not
    // touch survive.
    auto previous = [&prev]() {
        GuiderOutput p;
        p.guided          = prev;
        p.uncond_denoised = Tensor<float>({ 2 }, { 9.0f, 9.0f });
        return p;
    };
    struct Case {
        const char * name;
        float        scale;
        int          step;
        bool         with_eval;
        const Tensor<float> * eval_result;
        bool         empty_previous;
        const char * want;  // "previous", "empty" or "guided"
    };
    // Step 2 lies inside the window of steps 1 to 3 that 21 sigmas give, step 4 just outside. Each
    // row after the first changes one condition of the first.
    const Case cases[] = {
        { "applies", 2.0f, 2, true, &skip, false, "guided" },
        { "scale 0", 0.0f, 2, true, &skip, false, "previous" },
        { "outside the window", 2.0f, 4, true, &skip, false, "previous" },
        { "no evaluator", 2.0f, 2, false, &skip, false, "previous" },
        { "empty skip-layer result", 2.0f, 2, true, &nothing, false, "empty" },
        { "empty incoming result", 2.0f, 2, true, &skip, true, "empty" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        calls = 0;
        const SkipLayerGuidance slg({ 3 }, k.scale, 0.01f, 0.2f);
        GuidanceInput in = input_of(&c, nullptr, nullptr, k.step, 21);
        if (k.with_eval) {
            in.skip_layer_eval = eval_of(*k.eval_result);
        }
        GuiderOutput p = k.empty_previous ? GuiderOutput() : previous();
        GuiderOutput out = slg.forward(in, std::move(p), 100.0f);  // the scale argument is ignored
        const std::string want = k.want;
        if (want == "previous") {
            EXPECT_TRUE(dv_test::same_tensor(out.guided, prev));
            EXPECT_TRUE(out.skip_layer.empty());
            // When the guidance does not apply, the skip-layer pass must not be run at all, not
            // merely have its result dropped.
            EXPECT_EQ(calls, 0);
        } else if (want == "empty") {
            // Either empty tensor makes the guided result empty instead of passing the previous
            // one on. The number of evaluator runs is left open here.
            EXPECT_TRUE(out.guided.empty());
        } else {
            EXPECT_EQ(calls, 1);
            EXPECT_TRUE(dv_test::same_tensor(out.skip_layer, skip));
            EXPECT_EQ(out.uncond_denoised.numel(), 2);  // the rest of the result is kept
            for (int64_t e = 0; e < 4; ++e) {
                // Element 0: −2 + (1 − 0.5)·2 = −1; element 1: −1.5 + (2 − 0.75)·2 = 1. All values
                // are exact in float, so equality is fair. Had the argument 100 been used as the
                // scale, element 0 would be 48.
                EXPECT_EQ(out.guided[e], prev[e] + (c[e] - skip[e]) * 2.0f);
            }
        }
    }
}

} // namespace test_guidance

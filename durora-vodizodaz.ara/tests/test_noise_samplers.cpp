// The noise samplers. The independent sampler is the generator's own values
// in shape order. The Brownian tree is checked by what makes it a Brownian
// path: the same values for any query order and for two trees built alike,
// zero increments for equal sigmas, clamping into [t0, t1], the generator
// accounting (two values at the first request, none after), and on 2^16
// elements the statistics of its normalised increments (variance 1,
// uncorrelated when disjoint) and their additivity over adjacent intervals.
// The bisection itself is checked against a plain loop of its definition.

#include "runtime/denoiser/noise_samplers.h"
#include "runtime/denoiser/random_generators.h"

#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <utility>
#include <vector>

namespace test_noise_samplers {

using dv::Tensor;
using Shape = std::vector<int64_t>;

namespace {

std::shared_ptr<RNG> seeded_std(unsigned long long seed) {
    auto g = std::make_shared<STDDefaultRNG>();
    g->manual_seed(seed);
    return g;
}

std::unique_ptr<BrownianTreeNoiseSampler> tree(const Shape & shape, double t0, double t1,
                                               std::shared_ptr<RNG> rng) {
    return std::make_unique<BrownianTreeNoiseSampler>(Tensor<float>(shape), t0, t1, std::move(rng),
                                                      std::make_shared<MT19937RNG>());
}

bool all_zero(const Tensor<float> & t) {
    for (int64_t i = 0; i < t.numel(); ++i) {
        if (t[i] != 0.0f) {
            return false;
        }
    }
    return true;
}

double variance(const Tensor<float> & t) {
    double s = 0, ss = 0;
    for (int64_t i = 0; i < t.numel(); ++i) {
        s += t[i];
        ss += (double) t[i] * t[i];
    }
    const double n = (double) t.numel();
    return ss / n - (s / n) * (s / n);
}

double correlation(const Tensor<float> & a, const Tensor<float> & b) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    const double n = (double) a.numel();
    for (int64_t i = 0; i < a.numel(); ++i) {
        sa += a[i];
        sb += b[i];
        saa += (double) a[i] * a[i];
        sbb += (double) b[i] * b[i];
        sab += (double) a[i] * b[i];
    }
    const double cov = sab / n - sa / n * sb / n;
    return cov / sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
}

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// W(t) of a tree from its definition: root seed and first value from the
// two sampler values, then midpoint bisection by seeded draws.
std::vector<float> plain_path_value(const std::vector<float> & two, double t0, double t1, double t, size_t n) {
    uint32_t lo, hi;
    memcpy(&lo, &two[0], 4);
    memcpy(&hi, &two[1], 4);
    const uint64_t raw = (uint64_t) lo | ((uint64_t) hi << 32);
    MT19937RNG g;
    g.manual_seed(mix(raw + 0xbf58476d1ce4e5b9ull));
    std::vector<float> wb = g.randn((unsigned) n);
    const float s = sqrtf((float) (t1 - t0));
    for (float & v : wb) {
        v = v * s;
    }
    std::vector<float> wa(n, 0.0f);
    double a = t0, b = t1;
    uint64_t seed = mix(raw + 0x9e3779b97f4a7c15ull);
    for (int depth = 24; depth > 0 && b - a >= 1e-9; --depth) {
        g.manual_seed(seed);
        std::vector<float> z = g.randn((unsigned) n);
        const double m = (a + b) * 0.5;
        const float sd = (float) sqrt((m - a) * (b - m) / (b - a));
        std::vector<float> wm(n);
        for (size_t i = 0; i < n; ++i) {
            wm[i] = (wa[i] + wb[i]) * 0.5f + z[i] * sd;
        }
        if (t == m) {
            return wm;
        }
        if (t < m) {
            b = m;
            wb = wm;
            seed = mix(seed + 1);
        } else {
            a = m;
            wa = wm;
            seed = mix(seed + 2);
        }
    }
    const float f = b > a ? (float) ((t - a) / (b - a)) : 0.5f;
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = wa[i] * (1.0f - f) + wb[i] * f;
    }
    return out;
}

} // namespace

TEST(IidNoiseSampler, DrawsTheGeneratorsValuesInShapeOrderEveryCall) {
    auto rng = seeded_std(5);
    IIDGaussianNoiseSampler s(Tensor<float>({ 3, 2, 2 }), rng);
    STDDefaultRNG ref;
    ref.manual_seed(5);
    const Tensor<float> a = s(14.0, 1.0);
    const Tensor<float> b = s(1.0, 1.0);  // sigmas play no part
    EXPECT_EQ(a.shape(), (Shape{ 3, 2, 2 }));
    EXPECT_EQ(a.values(), ref.randn(12));
    EXPECT_EQ(b.values(), ref.randn(12));
    EXPECT_EQ(rng->randn(4), ref.randn(4));

    IIDGaussianNoiseSampler none(Tensor<float>({ 2 }), nullptr);
    dv_test::expect_tensor_error([&] { (void) none(1.0, 0.5); }, "Tensor randn requires a valid RNG");
}

TEST(BrownianTree, SameValuesForAnyOrderSwappedSigmasAndTreesBuiltAlike) {
    const Shape shape = { 4, 3, 2 };
    const double sig[] = { 14.6, 7.0, 3.1, 1.2, 0.4, 0.03 };
    auto forward = tree(shape, 0.03, 14.6, seeded_std(77));
    auto backward = tree(shape, 0.03, 14.6, seeded_std(77));
    std::vector<Tensor<float>> f, b(5);
    for (int i = 0; i < 5; ++i) {
        f.push_back((*forward)(sig[i], sig[i + 1]));
    }
    for (int i = 4; i >= 0; --i) {
        b[(size_t) i] = (*backward)(sig[i + 1], sig[i]);  // swapped as well
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(dv_test::same_tensor(f[(size_t) i], b[(size_t) i])) << i;
        EXPECT_FALSE(all_zero(f[(size_t) i]));
    }
    // asked again: the same tensor, and a copy the caller may change
    Tensor<float> again = (*forward)(sig[2], sig[3]);
    EXPECT_TRUE(dv_test::same_tensor(again, f[2]));
    again[0] = 1e9f;
    EXPECT_TRUE(dv_test::same_tensor((*forward)(sig[2], sig[3]), f[2]));
    // another seed of the sampler generator, another path
    auto other = tree(shape, 0.03, 14.6, seeded_std(78));
    EXPECT_FALSE(dv_test::same_tensor((*other)(sig[0], sig[1]), f[0]));
}

TEST(BrownianTree, EqualSigmasClampingAndThePathEnds) {
    const Shape shape = { 8, 2 };
    auto t = tree(shape, 0.5, 4.0, seeded_std(3));
    EXPECT_TRUE(all_zero((*t)(2.0, 2.0)));
    EXPECT_TRUE(all_zero((*t)(5.0, 9.0)));  // both above t1: clamped to t1
    EXPECT_TRUE(all_zero((*t)(0.1, 0.2)));  // both below t0
    // the path is 0 at t0 and w_t1 at t1
    EXPECT_TRUE(all_zero(t->w(0.5)));
    EXPECT_TRUE(dv_test::same_tensor(t->w(4.0), t->w_t1));
    // sigma_next = 0 uses W(t0) = 0 with the full distance in the normaliser
    const Tensor<float> last = (*t)(1.5, 0.0);
    const Tensor<float> w15 = t->w(1.5);
    const float k = 1.0f / sqrtf(1.5f);
    for (int64_t i = 0; i < last.numel(); ++i) {
        EXPECT_EQ(last[i], (w15[i] - 0.0f) * k);
    }
    // a query above t1 against one inside: clamped to [inside, t1]
    const Tensor<float> above = (*t)(6.0, 2.0);
    const Tensor<float> w1 = t->w(4.0), w2 = t->w(2.0);
    const float k4 = 1.0f / sqrtf(4.0f);
    for (int64_t i = 0; i < above.numel(); ++i) {
        EXPECT_EQ(above[i], (w1[i] - w2[i]) * k4);
    }
}

TEST(BrownianTree, TakesTwoValuesFromTheSamplerGeneratorOnlyAtTheFirstRequest) {
    auto rng = seeded_std(1234);
    STDDefaultRNG after_two;
    after_two.manual_seed(1234);
    const std::vector<float> two = after_two.randn(2);
    auto t = tree({ 5, 3 }, 0.1, 2.0, rng);
    EXPECT_EQ(std::static_pointer_cast<STDDefaultRNG>(rng)->state(), 1234u);  // construction draws nothing
    (void) (*t)(2.0, 1.0);
    EXPECT_EQ(std::static_pointer_cast<STDDefaultRNG>(rng)->state(), after_two.state());
    (void) (*t)(1.0, 0.5);
    (void) (*t)(0.5, 0.0);
    EXPECT_EQ(std::static_pointer_cast<STDDefaultRNG>(rng)->state(), after_two.state());

    // and the path is the definition's: seeds from those two values
    const Tensor<float> w = t->w(0.7);
    const std::vector<float> ref = plain_path_value(two, 0.1, 2.0, 0.7, 15);
    EXPECT_EQ(w.values(), ref);
    const std::vector<float> mid = plain_path_value(two, 0.1, 2.0, 1.05, 15);  // the root midpoint
    EXPECT_EQ(t->w(1.05).values(), mid);
}

TEST(BrownianTree, IncrementsAreStandardNormalIndependentAndAdditive) {
    const Shape shape = { 256, 256 };
    auto t = tree(shape, 0.1, 10.0, seeded_std(2024));
    const double a = 10.0, b = 4.0, c = 1.5, d = 0.1;
    const Tensor<float> ab = (*t)(a, b), bc = (*t)(b, c), cd = (*t)(c, d), ac = (*t)(a, c);
    for (const Tensor<float> * n : { &ab, &bc, &cd, &ac }) {
        EXPECT_NEAR(variance(*n), 1.0, 0.03);
    }
    EXPECT_LT(fabs(correlation(ab, bc)), 0.02);
    EXPECT_LT(fabs(correlation(bc, cd)), 0.02);
    EXPECT_LT(fabs(correlation(ab, cd)), 0.02);
    // overlapping intervals correlate as Brownian increments do:
    // corr(W(a)-W(b), W(a)-W(c)) = sqrt((a-b)/(a-c))
    EXPECT_NEAR(correlation(ab, ac), sqrt((a - b) / (a - c)), 0.01);

    // W itself is exact in the cache; each increment rounds once in its
    // difference and once in its scale, a few ulp of values up to ~4 sqrt(10)
    double worst = 0;
    for (int64_t i = 0; i < ab.numel(); ++i) {
        const double whole = ac[i] * sqrt(a - c);
        const double sum = ab[i] * sqrt(a - b) + bc[i] * sqrt(b - c);
        worst = fmax(worst, fabs(sum - whole) / fmax(1.0, fabs(whole)));
    }
    EXPECT_LT(worst, 1e-6);
}

} // namespace test_noise_samplers

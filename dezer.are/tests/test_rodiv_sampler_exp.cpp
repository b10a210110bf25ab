// The dist sampler's single-precision exponential against std::exp in double
// over a dense sweep of its whole finite range (relative error, with the
// absolute floor of the subnormal results), its edge values (0 exactly 1,
// the overflow and underflow limits, infinities, NaN), and the vector form
// against the portable form bit for bit.
#include "rodiv-sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr float HI = 88.7228f, LO = -103.97f;

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// n points from a to b, with the range ends included
std::vector<float> sweep(float a, float b, size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = float(double(a) + (double(b) - a) * double(i) / double(n - 1));
    }
    return x;
}

// The largest relative error over x, with errors below half the smallest
// subnormal step forgiven (where the result itself is subnormal).
double max_rel_error(const std::vector<float> & x, const std::vector<float> & y, size_t * worst) {
    double m = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(double(x[i]));
        const double err  = std::fabs(double(y[i]) - want);
        if (err <= std::ldexp(1.0, -150)) {
            continue;
        }
        const double rel = err / want;
        if (rel > m) {
            m      = rel;
            *worst = i;
        }
    }
    return m;
}

TEST(DistExp, DenseSweepAgainstDoublePrecision) {
    struct Range {
        const char * name;
        float        a, b;
        double       bound;
    };
    // Normal results: within 1.2e-7, one ulp at the top of a binade (the
    // polynomial stays near 0.7 ulp). Subnormal results keep fewer bits and
    // are checked below against an absolute step instead.
    const Range ranges[] = {
        {"around_zero", -1.0f, 1.0f, 1.2e-7},
        {"negative_normal", -87.3f, 0.0f, 1.2e-7},
        {"positive_up_to_overflow", 0.0f, HI, 1.2e-7},
    };
    for (const auto & r : ranges) {
        const std::vector<float> x = sweep(r.a, r.b, size_t(1) << 22);
        std::vector<float>       y = x;
        rodiv_sampler_dist_exp(y.data(), y.size());
        size_t       worst = 0;
        const double e     = max_rel_error(x, y, &worst);
        EXPECT_LT(e, r.bound) << r.name << " worst at x = " << x[worst];
    }
    // subnormal results: absolute error within one step of 2^-149
    const std::vector<float> x = sweep(-103.9f, -87.4f, size_t(1) << 20);
    std::vector<float>       y = x;
    rodiv_sampler_dist_exp(y.data(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_LE(std::fabs(double(y[i]) - std::exp(double(x[i]))), std::ldexp(1.0, -149)) << x[i];
    }
}

TEST(DistExp, EdgeValues) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char * name;
        float        x;
        float        want;  // compared bit for bit
    };
    const Case cases[] = {
        {"zero_is_exactly_one", 0.0f, 1.0f},
        {"negative_zero_is_exactly_one", -0.0f, 1.0f},
        {"just_above_the_overflow_limit", std::nextafter(HI, inf), inf},
        {"large", 1000.0f, inf},
        {"plus_infinity", inf, inf},
        {"just_below_the_underflow_limit", std::nextafter(LO, -inf), 0.0f},
        {"minus_infinity", -inf, 0.0f},
        {"lowest", std::numeric_limits<float>::lowest(), 0.0f},
    };
    for (const auto & c : cases) {
        float y = c.x;
        rodiv_sampler_dist_exp(&y, 1);
        EXPECT_EQ(bits(y), bits(c.want)) << c.name;
        float v = c.x;
        if (rodiv_sampler_dist_exp_avx2(&v, 1)) {
            EXPECT_EQ(bits(v), bits(c.want)) << c.name << " (vector form)";
        }
    }
    // the largest finite input stays finite and close to e^88.7228
    float top = HI;
    rodiv_sampler_dist_exp(&top, 1);
    EXPECT_TRUE(std::isfinite(top));
    EXPECT_NEAR(double(top) / std::exp(double(HI)), 1.0, 2e-7);
    // the smallest accepted input gives a subnormal, not a wrong zero
    float bottom = LO;
    rodiv_sampler_dist_exp(&bottom, 1);
    EXPECT_NEAR(double(bottom), std::exp(double(LO)), std::ldexp(1.0, -149));
    // NaN stays NaN
    float nan = std::numeric_limits<float>::quiet_NaN();
    rodiv_sampler_dist_exp(&nan, 1);
    EXPECT_TRUE(std::isnan(nan));
    float vnan = std::numeric_limits<float>::quiet_NaN();
    if (rodiv_sampler_dist_exp_avx2(&vnan, 1)) {
        EXPECT_TRUE(std::isnan(vnan));
    }
}

TEST(DistExp, VectorFormGivesThePortableBits) {
    // the whole accepted range and past both ends, 13 values short of a
    // multiple of 8 so that the tail is covered too
    std::vector<float> x = sweep(-110.0f, 95.0f, (size_t(1) << 22) - 13);
    x.push_back(std::numeric_limits<float>::quiet_NaN());
    x.push_back(-0.0f);
    std::vector<float> p = x, v = x;
    rodiv_sampler_dist_exp(p.data(), p.size());
    if (!rodiv_sampler_dist_exp_avx2(v.data(), v.size())) {
        GTEST_SKIP() << "no AVX2 and FMA on this CPU";
    }
    size_t n_diff = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (bits(p[i]) != bits(v[i]) && !(std::isnan(p[i]) && std::isnan(v[i]))) {
            if (n_diff++ < 5) {
                ADD_FAILURE() << "x = " << x[i] << ": portable " << p[i] << ", vector " << v[i];
            }
        }
    }
    EXPECT_EQ(n_diff, 0u);
}

}  // namespace

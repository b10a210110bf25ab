// The dist sampler's single-precision exponential against std::exp in double
// over a dense sweep of its whole finite range (relative error, with the
// absolute floor of the subnormal results), its edge values (0 exactly 1,
// the overflow and underflow limits, infinities, NaN), and the vector form
// against the portable form bit for bit. Then the whole host draw against a
// plain loop over that exponential: every probability bit for bit, the
// candidates untouched otherwise, and the selected index.
#include "rodiv-sampler.h"
#include "rodiv-sampler-dist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

namespace test_rodiv_sampler_exp {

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

TEST(DistExp, VectorFormsGiveThePortableBits) {
    // the whole accepted range and past both ends, 13 values short of a
    // multiple of 16 so that the tails are covered too, with the special
    // values mixed into otherwise ordinary groups
    std::vector<float> x = sweep(-110.0f, 95.0f, (size_t(1) << 22) - 13);
    const float        specials[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f,
                                     std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                     HI, LO, std::nextafter(HI, 100.0f), std::nextafter(LO, -200.0f)};
    for (size_t k = 0; k < std::size(specials); ++k) {
        // alone among in-range values, at the start and inside a group
        x[(size_t(1) << 20) + 64 * k]      = specials[k];
        x[(size_t(1) << 20) + 64 * k + 41] = specials[k];
        x.push_back(specials[k]);
    }
    std::vector<float> p = x;
    rodiv_sampler_dist_exp(p.data(), p.size());
    int n_forms = 0;
    for (int width : {8, 16}) {
        std::vector<float> v = x;
        if (!rodiv_dist_exp_vector(width, v.data(), v.size())) {
            continue;
        }
        ++n_forms;
        size_t n_diff = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            if (bits(p[i]) != bits(v[i]) && !(std::isnan(p[i]) && std::isnan(v[i]))) {
                if (n_diff++ < 5) {
                    ADD_FAILURE() << "width " << width << " x = " << x[i] << ": portable " << p[i] << ", vector "
                                  << v[i];
                }
            }
        }
        EXPECT_EQ(n_diff, 0u) << "width " << width;
    }
    if (n_forms == 0) {
        GTEST_SKIP() << "no AVX2 and FMA on this CPU";
    }
}

// One canonical draw from a 32-bit Mersenne Twister.
double draw_of(std::mt19937 & rng) {
    const double r0 = double(rng()), r1 = double(rng());
    return (r0 + r1 * 4294967296.0) * 0x1p-64;
}

// The host draw as plain loops: the maximum (the first logit of a sorted
// row), the exponentials, their in-order total and the first candidate whose
// running sum reaches draw * total. p gets the unnormalised values.
int64_t plain_draw(const std::vector<rodiv_token_data> & in, bool sorted, double draw, std::vector<float> & p,
                   double & total) {
    const size_t n  = in.size();
    float        mx = in[0].logit;
    if (!sorted) {
        for (const auto & c : in) {
            mx = std::max(mx, c.logit);
        }
    }
    p.assign(n, 0.0f);
    total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        p[i] = in[i].logit - mx;
        rodiv_sampler_dist_exp(&p[i], 1);
        total += double(p[i]);
    }
    const double target  = draw * total;
    double       running = 0.0;
    for (size_t i = 0; i < n; ++i) {
        running += double(p[i]);
        if (running >= target) {
            return int64_t(i);
        }
    }
    return int64_t(n) - 1;
}

// Row lengths around the vector groups of 8 and the blocks of 256 running
// totals, with removed candidates mixed in.
TEST(DistApply, ProbabilitiesAndSelectionEqualThePlainLoop) {
    for (size_t n : {size_t(2), size_t(7), size_t(8), size_t(13), size_t(255), size_t(256), size_t(257),
                     size_t(1013), size_t(5000)}) {
        std::mt19937                    g{uint32_t(n)};
        std::normal_distribution<float> nd(0.0f, 3.0f);
        std::vector<rodiv_token_data>   row(n);
        for (size_t i = 0; i < n; ++i) {
            const bool removed = i % 7 == 3 && i != 0;
            row[i]             = {rodiv_token(i * 3 + 1), removed ? -std::numeric_limits<float>::infinity() : nd(g), 0.5f};
        }
        const std::vector<rodiv_token_data> in = row;

        const uint32_t  seed = 77;
        rodiv_sampler * dist = rodiv_sampler_init_dist(seed);
        for (int step = 0; step < 3; ++step) {
            row = in;
            rodiv_token_data_array a = {row.data(), row.size(), -1, false};
            rodiv_sampler_apply(dist, &a);

            // the plain loop, with its own stream
            static std::mt19937 rng;
            if (step == 0) {
                rng.seed(seed);
            }
            std::vector<float> p;
            double             total = 0.0;
            const int64_t      want  = plain_draw(in, false, draw_of(rng), p, total);
            EXPECT_EQ(a.selected, want) << "n " << n << " step " << step;
            for (size_t i = 0; i < n; ++i) {
                EXPECT_EQ(row[i].id, in[i].id) << n << " " << i;
                EXPECT_EQ(bits(row[i].logit), bits(in[i].logit)) << n << " " << i;
                ASSERT_EQ(bits(row[i].p), bits(float(double(p[i]) / total))) << "n " << n << " i " << i;
            }
        }
        rodiv_sampler_free(dist);
    }
}

// Rows whose maximum is not the plain case: a row flagged sorted takes its
// first logit as the maximum even where a later one is larger (just past
// the exponential's overflow limit above it, where only the upper range
// check gives infinity), and NaN logits among ordinary ones.
TEST(DistApply, FirstLogitOfSortedRowsAndNaNFollowThePlainLoop) {
    struct Case {
        const char *                 name;
        std::vector<rodiv_token_data> row;
        bool                         sorted;
    };
    auto flat = [](size_t n, float v) {
        std::vector<rodiv_token_data> r(n);
        for (size_t i = 0; i < n; ++i) {
            r[i] = {rodiv_token(i), v - 0.01f * float(i % 50), 0.0f};
        }
        return r;
    };
    std::vector<Case> cases;
    {
        auto r = flat(100, 0.0f);
        std::sort(r.begin(), r.end(), [](auto & a, auto & b) { return a.logit > b.logit; });
        cases.push_back({"sorted", r, true});
    }
    for (float over : {std::nextafter(HI, INFINITY), 88.72282f, 88.72283f, 100.0f}) {
        auto r      = flat(96, 0.0f);
        r[0].logit  = 0.0f;
        r[40].logit = over;
        cases.push_back({"sorted_flag_with_larger_logit", r, true});
    }
    {
        auto r      = flat(200, 1.0f);
        r[70].logit = std::numeric_limits<float>::quiet_NaN();
        cases.push_back({"nan", r, false});
        r[0].logit = std::numeric_limits<float>::quiet_NaN();
        r[70].logit = 0.5f;
        cases.push_back({"nan_first_of_sorted", r, true});
    }
    for (const auto & c : cases) {
        rodiv_sampler *               dist = rodiv_sampler_init_dist(11);
        std::vector<rodiv_token_data> row  = c.row;
        rodiv_token_data_array        a    = {row.data(), row.size(), -1, c.sorted};
        rodiv_sampler_apply(dist, &a);
        rodiv_sampler_free(dist);

        std::mt19937       rng(11);
        std::vector<float> p;
        double             total = 0.0;
        const int64_t      want  = plain_draw(c.row, c.sorted, draw_of(rng), p, total);
        // a NaN maximum spoils every sum: no running sum reaches the draw
        // and the last candidate is taken, as the plain loop does
        EXPECT_EQ(a.selected, want) << c.name;
        for (size_t i = 0; i < row.size(); ++i) {
            const float ref = float(double(p[i]) / total);
            if (std::isnan(ref)) {
                ASSERT_TRUE(std::isnan(row[i].p)) << c.name << " i " << i;
                continue;
            }
            ASSERT_EQ(bits(row[i].p), bits(ref)) << c.name << " i " << i;
        }
    }
}

}  // namespace

}  // namespace test_rodiv_sampler_exp

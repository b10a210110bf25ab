// The dist sampler's vector total and normalisation against the plain loops
// they must equal bit for bit: the total as `s += (double) x` in array order,
// the probabilities as (float) ((double) p / total). The inputs are the ones
// where a shortcut would show: exact rounding ties against the running
// total (with both parities of the total before them), sums that cross
// powers of two, a total that is 0 for a while, subnormal values, NaN and
// infinity; quotients within a few double ulps of a rounding midpoint
// between two floats (also at the totals and quotients where the
// single-precision form hands over), totals that are powers of two, and
// subnormal results.
#include "rodiv-sampler-dist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace test_rodiv_sampler_dist_math {

namespace {

uint64_t bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

double plain_total(const std::vector<float> & x) {
    double s = 0.0;
    for (float v : x) {
        s += (double) v;
    }
    return s;
}

// Values drawn from a small alphabet: after a first 1.0 the running total
// sits in [1, 2) with grid 2^-52, so 2^-53 and 3 * 2^-53 are exact ties,
// 2^-52 flips the total's parity and 5 * 2^-54 rounds to it; the others
// keep it (2^-60 rounds to nothing). The total stays in that binade.
std::vector<float> tie_row(std::mt19937 & g, size_t n) {
    const float alphabet[] = {0x1p-53f, 3 * 0x1p-53f, 5 * 0x1p-54f, 0x1p-52f, 0x1p-60f, 0.0f, 0x1p-30f, 0x1p-20f};
    std::vector<float> x(n);
    x[0] = 1.0f;
    for (size_t i = 1; i < n; ++i) {
        x[i] = alphabet[g() % 8];
    }
    return x;
}

// Values over a wide range of magnitudes with random mantissas: ties of
// every depth below the total's grid, and many binade crossings early on.
std::vector<float> wide_row(std::mt19937 & g, size_t n, int lo_exp) {
    std::uniform_real_distribution<float> m(1.0f, 2.0f);
    std::vector<float>                    x(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = std::ldexp(m(g), lo_exp + int(g() % unsigned(1 - lo_exp)));
    }
    return x;
}

// e^(logit - max) of normal logits, as the sampler makes them.
std::vector<float> softmax_row(std::mt19937 & g, size_t n, float sigma) {
    std::normal_distribution<float> nd(0.0f, sigma);
    std::vector<float>              x(n);
    float                           mx = -INFINITY;
    for (auto & v : x) {
        v  = nd(g);
        mx = std::max(mx, v);
    }
    for (auto & v : x) {
        v -= mx;
    }
    rodiv_sampler_dist_exp(x.data(), n);
    return x;
}

TEST(DistTotal, VectorFormEqualsTheInOrderLoop) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string        name;
        std::vector<float> x;
    };
    std::mt19937      g(2024);
    std::vector<Case> cases;
    for (size_t n : {size_t(1), size_t(7), size_t(64), size_t(65), size_t(200), size_t(5000)}) {
        cases.push_back({"ties_" + std::to_string(n), tie_row(g, n)});
    }
    for (int rep = 0; rep < 20; ++rep) {
        cases.push_back({"ties_long_" + std::to_string(rep), tie_row(g, 3000)});
    }
    // the tie rows moved to other binades (the lowest and highest where the
    // grid and its half are floats, and beyond), with values just above
    // 2^23 grid steps, odd in units of the grid, and twice that, even
    for (int e : {-96, -97, -30, 60, 127}) {
        std::vector<float> x = tie_row(g, 3000);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = std::ldexp(x[i], e);
            if (i % 17 == 5) {
                x[i] = std::ldexp(1.0f + 0x1p-23f, e - 29);
            } else if (i % 23 == 7) {
                x[i] = std::ldexp(1.0f + 0x1p-23f, e - 28);
            }
        }
        cases.push_back({"ties_at_2^" + std::to_string(e), x});
    }
    {
        // ties among ordinary values: after a first 1.0, values too large to
        // round (at least 2^-28, even in units of the grid 2^-52) with a
        // few tie-alphabet values and odd values just above 2^-29 in each
        // block, from none to sixteen of them, so that blocks with few and
        // with many such values both occur
        std::uniform_real_distribution<float> m(1.0f, 2.0f);
        std::vector<float>                    x(64 * 60);
        x[0] = 1.0f;
        for (size_t b = 0; b < 60; ++b) {
            for (size_t i = 64 * b + (b == 0); i < 64 * (b + 1); ++i) {
                x[i] = std::ldexp(m(g), -14 - int(g() % 10));
            }
            const std::vector<float> few = tie_row(g, 17);
            for (size_t k = 1; k <= b % 17; ++k) {
                x[64 * b + 1 + g() % 63] = k % 3 == 0 ? std::ldexp(1.0f + float(2 * (g() % 100) + 1) * 0x1p-23f, -29)
                                                      : few[k];
            }
        }
        cases.push_back({"few_ties_per_block", x});
    }
    for (int lo : {-40, -100, -149}) {
        cases.push_back({"wide_" + std::to_string(lo), wide_row(g, 4000, lo)});
    }
    for (float sigma : {1.0f, 3.0f, 10.0f}) {
        cases.push_back({"softmax_sigma_" + std::to_string(int(sigma)), softmax_row(g, 32000, sigma)});
    }
    {
        // the total is 0 for a whole block, then grows from a subnormal
        std::vector<float> x(300, 0.0f);
        for (size_t i = 100; i < 300; ++i) {
            x[i] = std::ldexp(float(i), -149 + int(i % 5));
        }
        cases.push_back({"zeros_then_subnormals", x});
    }
    {
        // totals that land exactly on powers of two, block after block
        std::vector<float> x(512, 0.5f);
        cases.push_back({"halves", x});
        std::vector<float> y(512, 0.75f);
        cases.push_back({"three_quarters", y});
    }
    {
        std::vector<float> x = softmax_row(g, 1000, 3.0f);
        x[500]               = nan;
        cases.push_back({"nan_in_the_middle", x});
        std::vector<float> y = softmax_row(g, 1000, 3.0f);
        y[70]                = inf;
        cases.push_back({"infinity", y});
    }
    int n_forms = 0;
    for (int width : {8, 16}) {
        double probe;
        if (!rodiv_dist_total_vector(width, nullptr, 0, &probe)) {
            continue;
        }
        ++n_forms;
        for (const auto & c : cases) {
            double              got = -1.0;
            std::vector<double> sums((c.x.size() + rodiv_dist_block - 1) / rodiv_dist_block, -1.0);
            ASSERT_TRUE(rodiv_dist_total_vector(width, c.x.data(), c.x.size(), &got, sums.data()));
            const double want = plain_total(c.x);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << c.name << " width " << width;
                continue;
            }
            EXPECT_EQ(bits(got), bits(want)) << c.name << " width " << width << ": " << got << " vs " << want;
            // the running totals the selection scan starts from
            double s = 0.0;
            for (size_t i = 0; i < c.x.size(); ++i) {
                s += (double) c.x[i];
                if ((i + 1) % rodiv_dist_block == 0 || i + 1 == c.x.size()) {
                    ASSERT_EQ(bits(sums[i / rodiv_dist_block]), bits(s))
                        << c.name << " width " << width << " block " << i / rodiv_dist_block;
                }
            }
        }
    }
    if (n_forms == 0) {
        GTEST_SKIP() << "no vector form on this CPU";
    }
}

// The tie rows must really exercise both tie directions: a total that
// rounds each tie to even on its own terms differs from the in-order one.
TEST(DistTotal, TieRowsDependOnTheParityOfTheTotal) {
    std::mt19937             g(7);
    const std::vector<float> x = tie_row(g, 3000);
    // summed as if every tie went down (the grid rounding alone)
    double s = 0.0, naive = 1.0;
    for (float v : x) {
        s += (double) v;
    }
    for (size_t i = 1; i < x.size(); ++i) {
        naive += std::nearbyint(double(x[i]) * 0x1p52) * 0x1p-52;
    }
    EXPECT_NE(bits(s), bits(naive)) << "the fixture has no parity-dependent ties";
}

struct NormCase {
    std::string                   name;
    std::vector<rodiv_token_data> d;
    std::vector<float>            p;
    double                        total;
};

NormCase norm_case(std::string name, std::vector<float> p, double total) {
    NormCase c{std::move(name), std::vector<rodiv_token_data>(p.size()), std::move(p), total};
    for (size_t i = 0; i < c.d.size(); ++i) {
        c.d[i] = {rodiv_token(i * 7 + 3), float(i) - 0.5f, -1.0f};
    }
    return c;
}

TEST(DistNormalise, VectorFormEqualsTheDivision) {
    std::mt19937                          g(99);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<NormCase>                 cases;
    // quotients within about an ulp of a midpoint between two floats: for a
    // float p and a midpoint q0, the total p / q0 puts p / total right there
    size_t n_hard = 0;
    for (int rep = 0; rep < 400; ++rep) {
        const float  p  = std::max(u(g), 0x1p-20f);
        const double q0 = std::ldexp(double(((g() | 1u) & 0x1FFFFFFu) | (1u << 24)), -25 - int(g() % 20));
        if (q0 >= p) {
            continue;
        }
        const double total = double(p) / q0;
        // 19 copies (a whole vector group and a tail) among other values
        std::vector<float> v(19, p);
        v[3]  = 0.0f;
        v[11] = u(g);
        n_hard += float(double(p) * (1.0 / total)) != float(double(p) / total);
        cases.push_back(norm_case("near_midpoint_" + std::to_string(rep), v, total));
    }
    EXPECT_GT(n_hard, 0u) << "no case where the plain reciprocal product rounds differently";
    // the same near the edges of the single-precision form: totals around
    // 2^-100 and 2^100, where it hands over to the double form, and
    // quotients around 2^-90, below which it divides
    struct Scale {
        int p_exp, q_exp; // p in [2^-20, 1) 2^p_exp, q0 in [2^-45, 2^-25) 2^-q_exp
    };
    for (const Scale sc : {Scale{-100, 0}, Scale{-106, 0}, Scale{-126, 0}, Scale{10, 60}, Scale{10, 80},
                           Scale{20, 70}}) {
        for (int rep = 0; rep < 60; ++rep) {
            const float  p  = std::ldexp(std::max(u(g), 0x1p-20f), sc.p_exp);
            const double q0 = std::ldexp(double(((g() | 1u) & 0x1FFFFFFu) | (1u << 24)),
                                         -25 - int(g() % 20) - sc.q_exp);
            std::vector<float> v(19, p);
            v[5] = std::ldexp(u(g), sc.p_exp);
            cases.push_back(norm_case("edge_" + std::to_string(sc.p_exp) + "_" + std::to_string(sc.q_exp) + "_" +
                                          std::to_string(rep),
                                      v, double(p) / q0));
        }
    }
    for (double total : {1.0, 2.0, 1024.0, 0x1p-3}) {
        std::vector<float> v(37);
        for (auto & x : v) {
            x = u(g);
        }
        cases.push_back(norm_case("power_of_two_total_" + std::to_string(total), v, total));
    }
    {
        // subnormal and zero quotients, and one that is exactly the smallest
        // normal float
        std::vector<float> v = {0x1p-149f, 0x1p-140f, 0x1p-127f, 0.0f, 0x1p-126f, 3e-39f, 1.0f, 0x1p-125f,
                                0x1p-130f, 0x1p-149f, 0.0f,      0.5f, 0x1p-126f, 1e-38f, 0x1p-100f, 2e-45f, 0.25f};
        cases.push_back(norm_case("subnormal_results", v, 7.0));
        cases.push_back(norm_case("subnormal_results_unit_total", v, 1.0));
    }
    for (double total : {11.825726873315862, 1.0000000000000002, 31999.5, 3.0}) {
        std::vector<float> v = softmax_row(g, 1000, 3.0f);
        cases.push_back(norm_case("softmax_" + std::to_string(total), v, total));
    }
    {
        std::vector<float> v(20, 0.5f);
        v[4] = std::numeric_limits<float>::quiet_NaN();
        cases.push_back(norm_case("nan_value", v, 4.0));
        cases.push_back(norm_case("infinite_total", std::vector<float>(20, 0.5f), INFINITY));
        cases.push_back(norm_case("zero_total", std::vector<float>(20, 0.5f), 0.0));
    }
    int n_forms = 0;
    for (int width : {8, 16}) {
        if (!rodiv_dist_normalise_vector(width, nullptr, nullptr, 0, 1.0)) {
            continue;
        }
        ++n_forms;
        for (auto & c : cases) {
            std::vector<rodiv_token_data> got = c.d;
            ASSERT_TRUE(rodiv_dist_normalise_vector(width, got.data(), c.p.data(), c.p.size(), c.total));
            for (size_t i = 0; i < c.p.size(); ++i) {
                const float want = (float) ((double) c.p[i] / c.total);
                ASSERT_EQ(got[i].id, c.d[i].id) << c.name << " " << i;
                ASSERT_EQ(bits(got[i].logit), bits(c.d[i].logit)) << c.name << " " << i;
                if (std::isnan(want)) {
                    ASSERT_TRUE(std::isnan(got[i].p)) << c.name << " " << i;
                } else {
                    ASSERT_EQ(bits(got[i].p), bits(want))
                        << c.name << " width " << width << " " << i << ": " << got[i].p << " vs " << want;
                }
            }
        }
    }
    if (n_forms == 0) {
        GTEST_SKIP() << "no vector form on this CPU";
    }
}

}  // namespace

}  // namespace test_rodiv_sampler_dist_math

// The executor's element-wise exponential, tangent and sigmoid against a
// plain double-precision loop (the C library's exp and tanh in double):
// over every 1021st float pattern and the neighbourhoods of each function's
// edges (the tangent's change of form, the exponential's overflow,
// subnormal and zero thresholds and its two-factor scaling bounds), each
// result lies within one step (the sigmoid two) of the correctly rounded
// value, the double result rounded to float, and its largest error against
// the exact value is printed; NaN, infinities and signed zeros come out as
// the C library's single-precision functions give them; and the vector form
// stores the portable form's bits at every length from 0 to 40, in place
// and from an odd offset. DISABLED_EveryPattern walks all 2^32 patterns
// (about a minute): run it with --gtest_also_run_disabled_tests.

#include "dade-cpu/vec-math.h"
#include "dade-cpu.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace test_cpu_vec_math {

namespace {

using test_util::bits;
using test_util::from_bits;

// Floats in the order of their values as integers: adjacent floats differ
// by 1, +0 and -0 are both 0, +inf follows the largest finite value.
int64_t ordered(float x) {
    const uint32_t b = bits(x);
    return (b & 0x80000000u) ? -int64_t(b & 0x7fffffffu) : int64_t(b);
}

// The error of y against the exact value r in units in the last place of
// the float format at r (subnormal spacing below the normal range).
double ulp_error(float y, double r) {
    int e = 0;
    std::frexp(std::fabs(r), &e);
    const int ex = std::min(std::max(e - 1, -126), 127);
    if (std::isinf(y)) {
        return float(r) == y ? 0.0 : 1e9;
    }
    return std::fabs(double(y) - r) / std::ldexp(1.0, ex - 23);
}

struct Func {
    const char * name;
    void (*row)(int64_t, float *, const float *);      // the form chosen at run time
    void (*portable)(int64_t, float *, const float *);
    float (*lane)(float);
    double (*ref)(double);
    int64_t max_steps;   // from the correctly rounded value
    double  max_ulp;     // against the exact value
};

const Func k_funcs[] = {
    { "exp", dade_vmath_exp_f32, dade::cpu::portable::vmath_exp_f32, dade_vmath_expf, [](double x) { return std::exp(x); }, 1, 1.1 },
    { "tanh", dade_vmath_tanh_f32, dade::cpu::portable::vmath_tanh_f32, dade_vmath_tanhf, [](double x) { return std::tanh(x); }, 1, 1.1 },
    { "sigmoid", dade_vmath_sigmoid_f32, dade::cpu::portable::vmath_sigmoid_f32, dade_vmath_sigmoidf, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, 2,
      2.5 },
};

struct Worst {
    double   ulp   = 0.0;
    int64_t  steps = 0;
    uint32_t at    = 0;
};

// Checks f over the given inputs; returns the worst case.
Worst check(const Func & f, const std::vector<float> & x) {
    std::vector<float> y(x.size());
    f.row((int64_t) x.size(), y.data(), x.data());
    Worst w;
    int   bad = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double r = f.ref(double(x[i]));
        if (std::isnan(x[i])) {
            if (!std::isnan(y[i]) && bad++ < 5) {
                ADD_FAILURE() << f.name << " of NaN gave " << y[i];
            }
            continue;
        }
        const int64_t steps = std::llabs(ordered(y[i]) - ordered(float(r)));
        const double  ulp   = ulp_error(y[i], r);
        if (steps > f.max_steps && bad++ < 5) {
            ADD_FAILURE() << f.name << "(" << std::hexfloat << x[i] << ") = " << y[i] << ", correctly rounded "
                          << float(r) << std::defaultfloat << ": " << steps << " steps";
        }
        if (ulp > w.ulp) {
            w = { ulp, steps, bits(x[i]) };
        }
    }
    EXPECT_LE(w.ulp, f.max_ulp) << f.name << " at " << std::hexfloat << from_bits(w.at);
    return w;
}

void report(const Func & f, const Worst & w, size_t n) {
    std::printf("%-8s %zu values: max %.3f ulp (%lld steps) at %a\n", f.name, n, w.ulp, (long long) w.steps,
                double(from_bits(w.at)));
}

// Every stride-th pattern from start, and 2048 patterns on each side of
// every edge, both signs.
std::vector<float> sweep_inputs(uint64_t stride) {
    std::vector<float> x;
    for (uint64_t b = 0; b < (uint64_t(1) << 32); b += stride) {
        x.push_back(from_bits(uint32_t(b)));
    }
    const float edges[] = {
        0.75f,        // the tangent's polynomial ends
        0x1.62e43p6f, // exp overflows past about 88.72
        -0x1.5d58ap6f, // exp's results turn subnormal below about -87.34
        -0x1.9fe368p6f, // and round to 0 below about -103.97
        126.0f * 0.6931472f, 127.0f * 0.6931472f, 192.0f * 0.6931472f, // the scale factors' bounds
        9.01f,        // tanh rounds to 1
        0x1p-12f, 0x1p-126f, 0.0f,
    };
    for (float e : edges) {
        for (float s : { e, -e }) {
            const int64_t c = ordered(s);
            for (int64_t d = -2048; d <= 2048; ++d) {
                const int64_t o = c + d;
                const uint32_t b = o < 0 ? uint32_t(-o) | 0x80000000u : uint32_t(o);
                x.push_back(from_bits(b));
            }
        }
    }
    return x;
}

}  // namespace

TEST(CpuVecMath, WithinOneStepOfTheCorrectlyRoundedValue) {
    const std::vector<float> x = sweep_inputs(1021);
    for (const Func & f : k_funcs) {
        report(f, check(f, x), x.size());
    }
}

TEST(CpuVecMath, DISABLED_EveryPattern) {
    for (const Func & f : k_funcs) {
        Worst  all;
        size_t n = 0;
        for (uint64_t start = 0; start < (uint64_t(1) << 32); start += uint64_t(1) << 26) {
            std::vector<float> x;
            for (uint64_t b = start; b < start + (uint64_t(1) << 26); ++b) {
                x.push_back(from_bits(uint32_t(b)));
            }
            const Worst w = check(f, x);
            n += x.size();
            if (w.ulp > all.ulp) {
                all = w;
            }
        }
        report(f, all, n);
    }
}

// The special values as the C library's functions give them: NaN, both
// infinities, both zeros, overflow to +inf, underflow to +0 and the
// subnormal results on the way there.
TEST(CpuVecMath, SpecialValuesAsTheCLibraryGivesThem) {
    struct Case {
        const char * name;
        float        x;
        float        exp_want, tanh_want, sigmoid_want;
    };
    const Case cases[] = {
        { "+0", 0.0f, 1.0f, 0.0f, 0.5f },
        { "-0", -0.0f, 1.0f, -0.0f, 0.5f },
        { "+inf", INFINITY, INFINITY, 1.0f, 1.0f },
        { "-inf", -INFINITY, 0.0f, -1.0f, 0.0f },
        { "overflow", 89.0f, INFINITY, 1.0f, 1.0f },
        { "huge", 1e30f, INFINITY, 1.0f, 1.0f },
        { "underflow", -104.0f, 0.0f, -1.0f, 0.0f },
        { "-huge", -1e30f, 0.0f, -1.0f, 0.0f },
        { "smallest subnormal", 0x1p-149f, 1.0f, 0x1p-149f, 0.5f },
        { "-smallest subnormal", -0x1p-149f, 1.0f, -0x1p-149f, 0.5f },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bits(dade_vmath_expf(c.x)), bits(c.exp_want));
        EXPECT_EQ(bits(dade_vmath_tanhf(c.x)), bits(c.tanh_want));
        EXPECT_EQ(bits(dade_vmath_sigmoidf(c.x)), bits(c.sigmoid_want));
        // and what the C library gives
        EXPECT_EQ(bits(std::exp(c.x)), bits(c.exp_want));
        EXPECT_EQ(bits(std::tanh(c.x)), bits(c.tanh_want));
    }
    for (float n : { NAN, -NAN, from_bits(0x7f800001u) }) {
        EXPECT_TRUE(std::isnan(dade_vmath_expf(n)));
        EXPECT_TRUE(std::isnan(dade_vmath_tanhf(n)));
        EXPECT_TRUE(std::isnan(dade_vmath_sigmoidf(n)));
    }
    // subnormal results: exp(-100) and exp(-103) are subnormal, within a step
    for (float x : { -88.0f, -100.0f, -103.0f }) {
        const float want = float(std::exp(double(x)));
        EXPECT_LT(bits(want), 0x00800000u);
        EXPECT_LE(std::llabs(ordered(dade_vmath_expf(x)) - ordered(want)), 1) << x;
    }
}

// The vector form stores the portable form's bits, lane by lane, at every
// length (whole blocks of eight and every tail), from an odd offset and in
// place; nothing past n is written.
TEST(CpuVecMath, VectorFormIsThePortableLaneAtEveryLength) {
    std::mt19937                          rng(5);
    std::uniform_real_distribution<float> d(-12.0f, 12.0f);
    std::vector<float>                    src(64);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = i % 11 == 3 ? d(rng) * 9.0f : d(rng);
    }
    src[5]  = NAN;
    src[17] = -INFINITY;
    src[30] = 0.74999994f;
    src[31] = 0.75f;
    for (const Func & f : k_funcs) {
        for (int64_t n = 0; n <= 40; ++n) {
            SCOPED_TRACE(std::string(f.name) + ", n " + std::to_string(n));
            std::vector<float> y(48, 7.0f);
            f.row(n, y.data() + 1, src.data() + 3);
            std::vector<float> p(48, 7.0f);
            f.portable(n, p.data() + 1, src.data() + 3);
            for (size_t i = 0; i < y.size(); ++i) {
                ASSERT_TRUE(bits(y[i]) == bits(p[i]) || (std::isnan(y[i]) && std::isnan(p[i]))) << "at " << i;
            }
            for (int64_t i = 0; i < n; ++i) {
                const float l = f.lane(src[size_t(i + 3)]);
                ASSERT_TRUE(bits(l) == bits(p[size_t(i + 1)]) || std::isnan(l)) << "lane " << i;
            }
            std::vector<float> in(src.begin() + 3, src.begin() + 3 + n);
            f.row(n, in.data(), in.data());
            for (int64_t i = 0; i < n; ++i) {
                ASSERT_TRUE(bits(in[size_t(i)]) == bits(p[size_t(i + 1)]) || std::isnan(in[size_t(i)])) << "in place " << i;
            }
        }
    }
    // the public row forms are these
    std::vector<float> a(19), b(19);
    dade_cpu_tanh_f32(src.data(), a.data(), 19);
    dade_vmath_tanh_f32(19, b.data(), src.data());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * 19));
}

}  // namespace test_cpu_vec_math

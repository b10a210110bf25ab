// The Snake row kernel's vector forms against its portable form (which
// rounds as the element-wise graph did): lengths around both vector widths
// (tails of every size, odd lengths, a long row), in place and out of
// place, arguments small, large and beyond the vector reduction, values so
// large that y is x, infinities and NaNs; the two vector forms give the same
// bits as each other. The fused node on four threads gives, row for row, the
// bits of the chosen form's row, and with the forms limited to the portable
// one the bits of the plain loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "framework/core/tensor_io.h"
#include "framework/modules/activations.h"
#include "framework/modules/snake_rows.h"
#include "runtime_test_util.h"

namespace test_modules_snake_rows {

using namespace engine::modules;
using namespace engine::modules::detail;
using namespace engine::core;

namespace {

std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) x = d(rng);
    return v;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

}  // namespace

TEST(SnakeRows, VectorFormsAgainstPortable) {
    struct Case {
        const char * name;
        float lo, hi;   // the inputs' range
        double slack;   // the sine's error allowed, before the division by d
    };
    // Up to 8192 in argument the vector sine is within a few units in the
    // last place; to 2^20 its remainder's rounding grows to about 3e-5.
    const Case cases[] = {{"activations within 4", -4.0f, 4.0f, 1.5e-6},
                          {"arguments to about 8000", -1200.0f, 1200.0f, 1.5e-6},
                          {"arguments to about 6.5e5", -1e5f, 1e5f, 1e-4}};
    const int64_t lengths[] = {1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 1003};
    const float as[] = {0.37f, 1.0f, 6.5f}, ds[] = {0.2f, 1.0f, 3.0f};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        for (SnakeForm form : {SnakeForm::avx2, SnakeForm::avx512}) {
            if (!snake_form_available(form)) continue;
            SCOPED_TRACE(form == SnakeForm::avx2 ? "AVX2" : "AVX-512");
            for (int64_t n : lengths) {
                for (float a : as) {
                    for (float d : ds) {
                        const std::vector<float> x = uniform(size_t(n), c.lo, c.hi, uint32_t(n * 7 + 1));
                        std::vector<float> want(x.size()), got(x.size()), in_place = x;
                        snake_row(want.data(), x.data(), n, a, d);
                        snake_row_fn(form)(got.data(), x.data(), n, a, d);
                        snake_row_fn(form)(in_place.data(), in_place.data(), n, a, d);
                        for (int64_t k = 0; k < n; ++k) {
                            const double tol = c.slack / d + 1.2e-7 * std::fabs(double(want[size_t(k)]));
                            ASSERT_NEAR(got[size_t(k)], want[size_t(k)], tol) << "n " << n << " k " << k << " a " << a << " d " << d;
                            ASSERT_TRUE(same_bits(got[size_t(k)], in_place[size_t(k)])) << "in place, n " << n << " k " << k;
                        }
                    }
                }
            }
        }
    }
}

TEST(SnakeRows, HugeValuesInfinitiesAndNaNsAsPortable) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // beyond the reduction and outweighing the term; beyond it but not
    // outweighing (d tiny); infinities; NaN; among ordinary values
    const std::vector<float> x = {0.5f, 3.0e9f, -7.5e12f, 2.0e6f, inf, -inf, nan, -1.25f, 9.0e7f,
                                  1.0e30f, -0.0f, 4.0e6f, 1.0f, -2.0f, 3.0f, 8.0e20f, 5.0e6f};
    for (SnakeForm form : {SnakeForm::avx2, SnakeForm::avx512}) {
        if (!snake_form_available(form)) continue;
        for (float d : {1.0f, 1e-9f}) {
            std::vector<float> want(x.size()), got(x.size());
            snake_row(want.data(), x.data(), int64_t(x.size()), 1.0f, d);
            snake_row_fn(form)(got.data(), x.data(), int64_t(x.size()), 1.0f, d);
            for (size_t k = 0; k < x.size(); ++k) {
                if (std::isnan(want[k])) {
                    EXPECT_TRUE(std::isnan(got[k])) << k;
                } else if (std::fabs(x[k]) > 1048576.0f) {
                    EXPECT_TRUE(same_bits(got[k], want[k])) << "k " << k << " d " << d << ": " << got[k] << " vs " << want[k];
                } else {
                    EXPECT_NEAR(got[k], want[k], 1.5e-6 / d + 1.2e-7 * std::fabs(want[k])) << "k " << k << " d " << d;
                }
            }
        }
    }
}

TEST(SnakeRows, TheTwoVectorFormsGiveTheSameBits) {
    if (!snake_form_available(SnakeForm::avx512)) GTEST_SKIP() << "no AVX-512 here";
    for (int64_t n : {1, 5, 8, 13, 16, 23, 32, 47, 4099}) {
        const std::vector<float> x = uniform(size_t(n), -3000.0f, 3000.0f, uint32_t(n));
        std::vector<float> a(x.size()), b(x.size());
        snake_row_avx2(a.data(), x.data(), n, 0.8f, 1.7f);
        snake_row_avx512(b.data(), x.data(), n, 0.8f, 1.7f);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "n " << n;
    }
}

TEST(SnakeRows, FusedNodeOnFourThreadsRowByRow) {
    const int64_t B = 1, C = 7, T = 1001;
    for (SnakeForm limit : {SnakeForm::avx512, SnakeForm::portable}) {
        set_snake_form_limit(limit);
        runtime_test::CpuTensors t(8 << 20, 4);
        const TensorValue x = make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({B, C, T}));
        const TensorValue alpha = make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({C}));
        const TensorValue beta = make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({C}));
        const TensorValue y = SnakeBeta1dModule({C, false}).build(t.build, x, {alpha, beta});
        dade_cgraph * g = dade_new_graph(t.ctx);
        dade_build_forward_expand(g, y.tensor);
        t.alloc();
        const std::vector<float> xv = uniform(size_t(B * C * T), -5.0f, 5.0f, 3), av = uniform(size_t(C), 0.3f, 2.0f, 4),
                                 bv = uniform(size_t(C), 0.4f, 1.5f, 5);
        write_tensor_f32(x, xv);
        write_tensor_f32(alpha, av);
        write_tensor_f32(beta, bv);
        ASSERT_EQ(dade_backend_graph_compute(t.exec.backend(), g), DADE_STATUS_SUCCESS);
        const std::vector<float> got = read_tensor_f32(y.tensor);
        std::vector<float> want(got.size());
        for (int64_t c = 0; c < C; ++c) {
            const float d = bv[size_t(c)] + 1e-9f;
            if (limit == SnakeForm::portable) {
                // the element-wise graph's order: product, sine, square, quotient, sum
                for (int64_t k = 0; k < T; ++k) {
                    const float xk = xv[size_t(c * T + k)];
                    const float s = std::sin(xk * av[size_t(c)]);
                    const float s2 = s * s;
                    want[size_t(c * T + k)] = xk + s2 / d;
                }
            } else {
                snake_row_fn(snake_best_form())(want.data() + c * T, xv.data() + c * T, T, av[size_t(c)], d);
            }
        }
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
            << (limit == SnakeForm::portable ? "portable" : "best form");
    }
    set_snake_form_limit(SnakeForm::avx512);
}

}  // namespace test_modules_snake_rows

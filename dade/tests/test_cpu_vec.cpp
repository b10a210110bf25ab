// Vector helpers: the dot products follow their fixed accumulation order,
// the portable and vector forms store the same bits, and the exponential,
// activation, soft-max and variance routines meet their edge cases.

#include "dade-cpu/vec.h"
#include "dade-cpu.h"
#include "dade-cpu/dade-cpu-impl.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace test_cpu_vec {

namespace {

using test_util::bits;
using test_util::from_bits;

// Same bits, or both NaN.
bool same(float a, float b) {
    return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

// Values with a wide spread of magnitudes and signs, so that summation
// order changes the result.
std::vector<float> spread(std::mt19937 & rng, int n) {
    test_util::uniform_float u(-1.0f, 1.0f);
    std::uniform_int_distribution<int>    e(-12, 12);
    std::vector<float> v((size_t) n);
    for (auto & x : v) {
        x = std::ldexp(u(rng), e(rng));
    }
    return v;
}

std::vector<dade_fp16_t> to_f16(const std::vector<float> & v) {
    std::vector<dade_fp16_t> r(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        r[i] = dade_fp32_to_fp16(v[i]);
    }
    return r;
}

std::vector<dade_bf16_t> to_bf16(const std::vector<float> & v) {
    std::vector<dade_bf16_t> r(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        r[i] = dade_fp32_to_bf16(v[i]);
    }
    return r;
}

// The documented order, written out plainly: lanes, accumulators, combine,
// fold, tail. kind: 0 f32 (fused, fold P, single tail), 1 f16 (fused, fold
// P, double tail), 2 bf16 (unfused, fold Q, double tail).
float model_dot(int kind, const std::vector<float> & x, const std::vector<float> & y) {
    const int n  = (int) x.size();
    const int nb = n / 32 * 32;
    float A[4][8] = {};
    for (int i = 0; i < nb; i += 32) {
        for (int k = 0; k < 4; ++k) {
            for (int j = 0; j < 8; ++j) {
                const float a = x[i + 8 * k + j], b = y[i + 8 * k + j];
                if (kind == 2) {
                    const float p = a * b;
                    A[k][j] = A[k][j] + p;
                } else {
                    A[k][j] = std::fma(a, b, A[k][j]);
                }
            }
        }
    }
    float S[8], w[4];
    for (int j = 0; j < 8; ++j) {
        S[j] = (A[0][j] + A[2][j]) + (A[1][j] + A[3][j]);
    }
    for (int j = 0; j < 4; ++j) {
        w[j] = S[j] + S[j + 4];
    }
    const float folded = kind == 2 ? (w[0] + w[2]) + (w[1] + w[3]) : (w[0] + w[1]) + (w[2] + w[3]);
    if (kind == 0) {
        float s = folded;
        for (int i = nb; i < n; ++i) {
            s = std::fma(x[i], y[i], s);
        }
        return s;
    }
    double d = folded;
    for (int i = nb; i < n; ++i) {
        const float p = x[i] * y[i];
        d += (double) p;
    }
    return (float) d;
}

// f16 x f32: 32-blocks, then 8-blocks into A0, combine (A0+A1)+(A2+A3), Q.
float model_dot_f16_f32(const std::vector<float> & x, const std::vector<float> & y) {
    const int n = (int) x.size();
    int nb = n / 32 * 32;
    float A[4][8] = {};
    for (int i = 0; i < nb; i += 32) {
        for (int k = 0; k < 4; ++k) {
            for (int j = 0; j < 8; ++j) {
                A[k][j] = std::fma(x[i + 8 * k + j], y[i + 8 * k + j], A[k][j]);
            }
        }
    }
    for (; nb + 8 <= n; nb += 8) {
        for (int j = 0; j < 8; ++j) {
            A[0][j] = std::fma(x[nb + j], y[nb + j], A[0][j]);
        }
    }
    float S[8], w[4];
    for (int j = 0; j < 8; ++j) {
        S[j] = (A[0][j] + A[1][j]) + (A[2][j] + A[3][j]);
    }
    for (int j = 0; j < 4; ++j) {
        w[j] = S[j] + S[j + 4];
    }
    double d = (w[0] + w[2]) + (w[1] + w[3]);
    for (int i = nb; i < n; ++i) {
        const float p = x[i] * y[i];
        d += (double) p;
    }
    return (float) d;
}

const int kLengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 40, 45, 63, 64, 65, 100, 257, 1000};

TEST(CpuVecDot, F32FollowsTheDocumentedOrderInEveryForm) {
    std::mt19937 rng(1);
    for (int n : kLengths) {
        const auto x = spread(rng, n), y = spread(rng, n);
        const float want = model_dot(0, x, y);
        float got = -1, port = -1;
        dade_vec_dot_f32(n, &got, 0, x.data(), 0, y.data(), 0, 1);
        dade::cpu::portable::vec_dot_f32(n, &port, x.data(), y.data());
        EXPECT_EQ(bits(want), bits(got)) << "n=" << n;
        EXPECT_EQ(bits(want), bits(port)) << "n=" << n;
        if (dade_cpu_x86_avx2()) {
            float v = -1;
            dade::cpu::avx2::vec_dot_f32(n, &v, x.data(), y.data());
            EXPECT_EQ(bits(want), bits(v)) << "n=" << n;
        }
    }
}

// The exported row update y = fma(x, s, y): a plain loop of fmaf at every
// length around the vector form's 32-value blocks and its tails, starting
// from rows that hold signed zeros (zero products added to some of them).
// A few such updates from +0 give a short f32 dot product's bits, which a
// fused node relies on: checked too.
TEST(CpuVecDot, ExportedAxpyIsTheFusedStepAtEveryLength) {
    std::mt19937 rng(5);
    for (int n : kLengths) {
        auto               x = spread(rng, n);
        const auto         y0 = spread(rng, n);
        std::vector<float> y = y0, want = y0;
        for (int i = 0; i < n; i += 3) {
            y[(size_t) i] = want[(size_t) i] = i % 2 ? 0.0f : -0.0f;
            x[(size_t) i] = i % 4 ? 0.0f : x[(size_t) i];
        }
        const float s = n % 2 ? -0.75f : 1.5f;
        for (int i = 0; i < n; ++i) {
            want[(size_t) i] = fmaf(x[(size_t) i], s, want[(size_t) i]);
        }
        dade_cpu_axpy_f32(x.data(), s, y.data(), n);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(bits(want[(size_t) i]), bits(y[(size_t) i])) << "n=" << n << " i=" << i;
        }
    }
    for (int n : { 1, 2, 5, 31 }) {
        const auto a = spread(rng, n), b = spread(rng, n);
        float      dot = -1, acc = 0.0f;
        dade_vec_dot_f32(n, &dot, 0, a.data(), 0, b.data(), 0, 1);
        for (int i = 0; i < n; ++i) {
            dade_cpu_axpy_f32(&a[(size_t) i], b[(size_t) i], &acc, 1);
        }
        EXPECT_EQ(bits(dot), bits(acc)) << "n=" << n;
    }
}

TEST(CpuVecDot, F16AndBf16FollowTheDocumentedOrderInEveryForm) {
    std::mt19937 rng(2);
    for (int n : kLengths) {
        const auto x = spread(rng, n), y = spread(rng, n);
        const auto xh = to_f16(x), yh = to_f16(y);
        const auto xb = to_bf16(x), yb = to_bf16(y);
        std::vector<float> xhf(x.size()), yhf(y.size()), xbf(x.size()), ybf(y.size());
        for (size_t i = 0; i < x.size(); ++i) {
            xhf[i] = dade_fp16_to_fp32(xh[i]);
            yhf[i] = dade_fp16_to_fp32(yh[i]);
            xbf[i] = dade_bf16_to_fp32(xb[i]);
            ybf[i] = dade_bf16_to_fp32(yb[i]);
        }

        float got = -1;
        dade_vec_dot_f16(n, &got, 0, xh.data(), 0, yh.data(), 0, 1);
        EXPECT_EQ(bits(model_dot(1, xhf, yhf)), bits(got)) << "f16 n=" << n;

        dade_vec_dot_bf16(n, &got, 0, xb.data(), 0, yb.data(), 0, 1);
        EXPECT_EQ(bits(model_dot(2, xbf, ybf)), bits(got)) << "bf16 n=" << n;

        dade_vec_dot_f16_f32(n, &got, 0, xh.data(), 0, y.data(), 0, 1);
        EXPECT_EQ(bits(model_dot_f16_f32(xhf, y)), bits(got)) << "f16*f32 n=" << n;

        float p1, p2, p3;
        dade::cpu::portable::vec_dot_f16(n, &p1, xh.data(), yh.data());
        dade::cpu::portable::vec_dot_bf16(n, &p2, xb.data(), yb.data());
        dade::cpu::portable::vec_dot_f16_f32(n, &p3, xh.data(), y.data());
        EXPECT_EQ(bits(model_dot(1, xhf, yhf)), bits(p1)) << n;
        EXPECT_EQ(bits(model_dot(2, xbf, ybf)), bits(p2)) << n;
        EXPECT_EQ(bits(model_dot_f16_f32(xhf, y)), bits(p3)) << n;
    }
}

// The rows forms (f16 and f32 weights) give each row the single-row form's
// bits, for odd and even row counts, rows spaced wider than they are long (a
// strided view), and lengths whose tails are eights and single elements.
// Each row gets other values, so that results written to the wrong slot or
// read from the wrong row show.
TEST(CpuVecDot, RowsFormsGiveEachRowTheSingleRowBits) {
    std::mt19937 rng(9);
    for (int n : kLengths) {
        for (int nx : {1, 2, 3, 6}) {
            for (int pad : {0, 40}) {
                const size_t                 stride = (size_t) n + (size_t) pad; // elements
                std::vector<dade_fp16_t>     w(stride * (size_t) nx + 1);
                const std::vector<float>     y = spread(rng, n);
                const std::vector<dade_fp16_t> rows = to_f16(spread(rng, (int) w.size()));
                std::copy(rows.begin(), rows.end(), w.begin());
                std::vector<float> got((size_t) nx + 1, -7.0f), got32((size_t) nx + 1, -7.0f);
                dade_vec_dot_f16_f32_rows(n, got.data(), w.data(), stride * sizeof(dade_fp16_t), y.data(), nx);
                // the same weights widened, as f32 rows
                std::vector<float> w32(w.size());
                for (size_t i = 0; i < w.size(); ++i) {
                    w32[i] = dade_fp16_to_fp32(w[i]);
                }
                dade_vec_dot_f32_rows(n, got32.data(), w32.data(), stride * sizeof(float), y.data(), nx);
                for (int r = 0; r < nx; ++r) {
                    const dade_fp16_t *      row = w.data() + (size_t) r * stride;
                    std::vector<float>       rf((size_t) n);
                    for (int i = 0; i < n; ++i) {
                        rf[(size_t) i] = dade_fp16_to_fp32(row[i]);
                    }
                    float one = -1;
                    dade_vec_dot_f16_f32(n, &one, 0, row, 0, y.data(), 0, 1);
                    EXPECT_EQ(bits(model_dot_f16_f32(rf, y)), bits(got[(size_t) r]))
                        << "n=" << n << " rows=" << nx << " pad=" << pad << " row " << r;
                    EXPECT_EQ(bits(one), bits(got[(size_t) r])) << "n=" << n << " row " << r;
                    float one32 = -1;
                    dade_vec_dot_f32(n, &one32, 0, rf.data(), 0, y.data(), 0, 1);
                    EXPECT_EQ(bits(model_dot(0, rf, y)), bits(got32[(size_t) r]))
                        << "f32 n=" << n << " rows=" << nx << " pad=" << pad << " row " << r;
                    EXPECT_EQ(bits(one32), bits(got32[(size_t) r])) << "f32 n=" << n << " row " << r;
                }
                EXPECT_EQ(got[(size_t) nx], -7.0f) << "written past the last row, n=" << n;
                EXPECT_EQ(got32[(size_t) nx], -7.0f) << "f32 written past the last row, n=" << n;
            }
        }
    }
}

TEST(CpuVecDot, EdgeValues) {
    float s = -1.0f;
    dade_vec_dot_f32(0, &s, 0, nullptr, 0, nullptr, 0, 1);
    EXPECT_EQ(bits(s), 0u); // +0

    std::vector<dade_bf16_t> ones(32, dade_fp32_to_bf16(1.0f));
    // strides and row count are ignored
    dade_vec_dot_bf16(32, &s, 123, ones.data(), 77, ones.data(), 5, 9);
    EXPECT_EQ(s, 32.0f);

    // a large cancelling pair inside one lane, a small value in another: the
    // result depends on the lane grouping
    std::vector<float> x(33, 0.0f), y(33, 1.0f);
    x[0]  = 1e8f;
    x[8]  = 1.0f;  // accumulator 1, lane 0
    x[16] = -1e8f; // accumulator 2, lane 0
    x[32] = 0.5f;  // tail
    dade_vec_dot_f32(33, &s, 0, x.data(), 0, y.data(), 0, 1);
    // (A0 + A2) cancels exactly, then + A1 = 1, then the fused tail adds 0.5
    EXPECT_EQ(s, 1.5f);
}

TEST(CpuVecExp, LaneEdgeCases) {
    EXPECT_EQ(dade_vec_expf_lane(0.0f), 1.0f);
    EXPECT_EQ(bits(dade_vec_expf_lane(-200.0f)), 0u);
    EXPECT_EQ(bits(dade_vec_expf_lane(-INFINITY)), 0u);
    EXPECT_EQ(dade_vec_expf_lane(100.0f), INFINITY);
    EXPECT_EQ(dade_vec_expf_lane(INFINITY), INFINITY);
    EXPECT_TRUE(std::isnan(dade_vec_expf_lane(NAN)));

    // below the normal range: a correctly scaled subnormal
    const float e100 = dade_vec_expf_lane(-100.0f);
    EXPECT_LT(e100, 1.1754944e-38f);
    EXPECT_GT(e100, 0.0f);
    // within one subnormal unit (2^-149) of the true value
    EXPECT_NEAR((double) e100, std::exp(-100.0), std::ldexp(1.0, -149));

    // accuracy over the range where exp is finite and normal
    for (float t = -87.0f; t < 88.5f; t += 0.0137f) {
        const double want = std::exp((double) t);
        EXPECT_NEAR(dade_vec_expf_lane(t) / want, 1.0, 4e-7) << t;
    }
}

// The vector forms keep every lane equal to the one-lane exponential, also
// when a block mixes lanes in and out of range.
TEST(CpuVecExp, ActivationsMatchTheirScalarModel) {
    std::vector<float> x = {0.0f, -100.0f, 3.5f, -0.25f, 90.0f, -90.0f, 150.0f, -INFINITY,
                            1e-3f, -7.0f, 12.0f, -12.0f, 0.5f, 2.0f, -2.0f, 40.0f, 1.0f};
    const int n = (int) x.size(); // two blocks of eight and one remaining
    std::vector<float> g(x.size());
    for (int i = 0; i < n; ++i) {
        g[i] = 0.5f + 0.125f * (float) i;
    }
    const float c = from_bits(0xbfd9db23u);

    std::vector<float> y(x.size());
    dade_vec_silu_f32(n, y.data(), x.data());
    for (int i = 0; i < n; ++i) {
        const float e = i < 16 ? dade_vec_expf_lane(-x[i]) : std::exp(-x[i]);
        EXPECT_TRUE(same(y[i], x[i] / (1.0f + e))) << i;
    }
    dade_vec_swiglu_f32(n, y.data(), x.data(), g.data());
    for (int i = 0; i < n; ++i) {
        const float e = i < 16 ? dade_vec_expf_lane(-x[i]) : std::exp(-x[i]);
        EXPECT_TRUE(same(y[i], (x[i] / (1.0f + e)) * g[i])) << i;
    }
    dade_vec_gelu_quick_f32(n, y.data(), x.data());
    for (int i = 0; i < n; ++i) {
        const float t = x[i] * c;
        const float want = i < 16 ? x[i] / (1.0f + dade_vec_expf_lane(t)) : x[i] * (1.0f / (1.0f + std::exp(t)));
        EXPECT_TRUE(same(y[i], want)) << i;
    }
    dade_vec_geglu_quick_f32(n, y.data(), x.data(), g.data());
    for (int i = 0; i < n; ++i) {
        const float t = x[i] * c;
        const float want = i < 16 ? (x[i] / (1.0f + dade_vec_expf_lane(t))) * g[i]
                                  : ((1.0f / (1.0f + std::exp(t))) * x[i]) * g[i];
        EXPECT_TRUE(same(y[i], want)) << i;
    }

    // the documented values
    EXPECT_EQ(y.size(), x.size());
    dade_vec_silu_f32(8, y.data(), x.data());
    EXPECT_EQ(bits(y[0]), 0u);
    EXPECT_EQ(bits(y[1]), 0x80000000u); // -0
    EXPECT_TRUE(std::isnan(y[7]));      // -inf
}

TEST(CpuVecExp, ShortRowsUseTheLibraryExponential) {
    std::vector<float> x = {0.3f, -1.7f, 2.9f, -4.1f, 5.5f, -6.25f, 0.01f};
    std::vector<float> y(7);
    dade_vec_silu_f32(7, y.data(), x.data());
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(bits(y[i]), bits(x[i] / (1.0f + std::exp(-x[i])))) << i;
    }
}

TEST(CpuVecForms, PortableAndVectorFormsAgree) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no vector forms on this processor";
    }
    std::mt19937 rng(3);
    test_util::uniform_float u(-95.0f, 95.0f);
    for (int n : kLengths) {
        std::vector<float> x((size_t) n), g((size_t) n);
        for (int i = 0; i < n; ++i) {
            x[i] = u(rng);
            g[i] = u(rng) / 50.0f;
        }
        std::vector<float> a((size_t) n), b((size_t) n);
        namespace P = dade::cpu::portable;
        namespace V = dade::cpu::avx2;

        P::vec_silu_f32(n, a.data(), x.data());
        V::vec_silu_f32(n, b.data(), x.data());
        for (int i = 0; i < n; ++i) EXPECT_TRUE(same(a[i], b[i])) << "silu " << n << " " << i;
        P::vec_swiglu_f32(n, a.data(), x.data(), g.data());
        V::vec_swiglu_f32(n, b.data(), x.data(), g.data());
        for (int i = 0; i < n; ++i) EXPECT_TRUE(same(a[i], b[i])) << "swiglu " << n << " " << i;
        P::vec_gelu_quick_f32(n, a.data(), x.data());
        V::vec_gelu_quick_f32(n, b.data(), x.data());
        for (int i = 0; i < n; ++i) EXPECT_TRUE(same(a[i], b[i])) << "gelu_quick " << n << " " << i;
        P::vec_geglu_quick_f32(n, a.data(), x.data(), g.data());
        V::vec_geglu_quick_f32(n, b.data(), x.data(), g.data());
        for (int i = 0; i < n; ++i) EXPECT_TRUE(same(a[i], b[i])) << "geglu_quick " << n << " " << i;

        const double s1 = P::vec_soft_max_f32(n, a.data(), x.data(), 10.0f);
        const double s2 = V::vec_soft_max_f32(n, b.data(), x.data(), 10.0f);
        EXPECT_EQ(s1, s2);
        for (int i = 0; i < n; ++i) EXPECT_TRUE(same(a[i], b[i])) << "soft_max " << n << " " << i;

        const double v1 = P::vec_cvar_f32(n, a.data(), x.data(), 0.75f);
        const double v2 = V::vec_cvar_f32(n, b.data(), x.data(), 0.75f);
        EXPECT_TRUE(v1 == v2 || (std::isnan(v1) && std::isnan(v2))) << n;
        for (int i = 0; i < n; ++i) EXPECT_TRUE(same(a[i], b[i])) << "cvar " << n << " " << i;
    }
}

// The sixteen-lane SiLU and SwiGLU against the portable form, bit for bit:
// every length of the table and every start offset within a vector (the
// blocks of sixteen, the AVX2 form's block of eight after them and the
// library tail), over values that take every road of the exponential: the
// polynomial's range, past |n| = 126 (subnormal results), past 192 (0 and
// infinity), infinities, NaN, signed zeros and subnormals, with a gate of
// either sign and magnitude.
TEST(CpuVecForms, SixteenLaneFormsGiveThePortableBits) {
    if (!dade_cpu_x86_avx512()) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
    const float special[] = { 0.0f,   -0.0f,  1e-40f,  -1e-40f, 1.0f,    -1.0f,   20.0f,   -20.0f,
                              87.5f,  -87.5f, 88.8f,   -88.8f,  95.0f,   -95.0f,  103.9f,  -103.9f,
                              133.5f, -133.5f, 200.0f, -200.0f, 1e30f,   -1e30f,  INFINITY, -INFINITY,
                              NAN,    -NAN,   3.4e38f, -3.4e38f, 1e-3f,  -1e-3f,  0.5f,    -0.5f };
    std::mt19937             rng(11);
    test_util::uniform_float u(-110.0f, 110.0f);
    std::vector<float>       x(1100), g(1100);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = i % 3 == 0 ? special[(i / 3) % std::size(special)] : u(rng);
        g[i] = i % 7 == 0 ? special[(i / 7 + 5) % std::size(special)] : u(rng) / 40.0f;
    }
    namespace P = dade::cpu::portable;
    namespace W = dade::cpu::avx512;
    for (int n : kLengths) {
        for (int off : { 0, 3, 8, 15 }) {
            std::vector<float> a((size_t) n), b((size_t) n);
            P::vec_silu_f32(n, a.data(), x.data() + off);
            W::vec_silu_f32(n, b.data(), x.data() + off);
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(same(a[i], b[i])) << "silu " << n << "+" << off << " at " << i << ": " << x[off + i];
            }
            P::vec_swiglu_f32(n, a.data(), x.data() + off, g.data() + off);
            W::vec_swiglu_f32(n, b.data(), x.data() + off, g.data() + off);
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(same(a[i], b[i])) << "swiglu " << n << "+" << off << " at " << i << ": " << x[off + i];
            }
        }
    }
}

// The f32 GELU's vector form (f16 rounding by the processor, gathered table
// entries) against the portable form and the operator's scalar function:
// every f16 pattern widened (NaN, infinities, subnormals), values halfway
// between neighbouring f16 values (ties to even), the limits and their
// neighbours, at every length and at an odd offset.
TEST(CpuVecForms, GeluTableFormEqualsTheScalarForm) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no vector forms on this processor";
    }
    std::vector<float> x;
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = dade_fp16_to_fp32((dade_fp16_t) h);
        x.push_back(f);
        if (std::isfinite(f) && h != 0x7bffu && h != 0xfbffu) {
            // halfway to the next pattern away from zero: a tie
            x.push_back((float) (0.5 * ((double) f + (double) dade_fp16_to_fp32((dade_fp16_t) (h + 1)))));
        }
    }
    for (float v : { -10.0f, 10.0f, std::nextafter(-10.0f, 0.0f), std::nextafter(10.0f, 0.0f),
                     std::nextafter(-10.0f, -20.0f), std::nextafter(10.0f, 20.0f), -0.0f, 1e-8f, -3e-6f }) {
        x.push_back(v);
    }
    std::vector<float> a(x.size()), b(x.size());
    namespace P = dade::cpu::portable;
    namespace V = dade::cpu::avx2;
    P::vec_gelu_f32((int) x.size(), a.data(), x.data());
    V::vec_gelu_f32((int) x.size(), b.data(), x.data());
    int64_t differ = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        differ += !same(a[i], b[i]);
        ASSERT_TRUE(same(a[i], dade_cpu_gelu_f32(x[i]))) << i;
    }
    EXPECT_EQ(differ, 0);
    for (int n : kLengths) {
        // unaligned, from the largest finite values over infinity into NaN
        const float *      from = x.data() + 63483;
        std::vector<float> c((size_t) n + 1, -1.0f), d((size_t) n + 1, -1.0f);
        P::vec_gelu_f32(n, c.data(), from);
        V::vec_gelu_f32(n, d.data(), from);
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(same(c[i], d[i])) << "gelu " << n << " " << i;
        }
        EXPECT_EQ(d[(size_t) n], -1.0f) << "gelu wrote past " << n;
    }
}

TEST(CpuVecRows, SoftMaxLogSoftMaxAndVariance) {
    std::vector<float> y(16, -1.0f);
    EXPECT_EQ(dade_vec_soft_max_f32(0, y.data(), nullptr, 0.0f), 0.0);
    EXPECT_EQ(y[0], -1.0f); // nothing written

    std::vector<float> x(11, 2.5f);
    EXPECT_EQ(dade_vec_soft_max_f32(11, y.data(), x.data(), 2.5f), 11.0);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(y[i], 1.0f);
    }

    // a masked position adds nothing
    std::vector<float> m = {0.0f, -INFINITY, 0.0f};
    EXPECT_EQ(dade_vec_soft_max_f32(3, y.data(), m.data(), 0.0f), 2.0);
    EXPECT_EQ(y[1], 0.0f);

    EXPECT_EQ(dade_vec_log_soft_max_f32(0, y.data(), nullptr, 0.0f), -INFINITY);
    EXPECT_EQ(dade_vec_log_soft_max_f32(11, y.data(), x.data(), 2.5f), (double) std::log(11.0f));
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(y[i], 0.0f);
    }

    EXPECT_TRUE(std::isnan(dade_vec_cvar_f32(0, y.data(), nullptr, 0.0f)));
    std::vector<float> r = {1, 2, 3, 4};
    EXPECT_EQ(dade_vec_cvar_f32(4, y.data(), r.data(), 2.5f), 1.25);
    EXPECT_EQ(y[0], -1.5f);
    EXPECT_EQ(y[1], -0.5f);
    EXPECT_EQ(y[2], 0.5f);
    EXPECT_EQ(y[3], 1.5f);
}

} // namespace

}  // namespace test_cpu_vec

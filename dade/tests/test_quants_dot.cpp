// Dot-product kernels: the portable forms against a double-precision dot of
// the dequantised rows, the vector forms against the portable forms, the
// AVX-512 forms against the AVX2 forms bit for bit, and the documented
// special cases.
#include "test_quants_common.h"

#if defined(__x86_64__) || defined(__i386__)
#    include "dade-cpu/arch/x86/quants_avx2.h"
#    include "dade-cpu/arch/x86/quants_avx512.h"
#    include "dade-cpu/arch/x86/quants_avxvnni.h"
#    include "dade-cpu/dade-cpu-kernel.h"
#endif

#include <algorithm>

namespace test_quants_dot {

using namespace qtest;

namespace {

::testing::Environment * const cpu_env = ::testing::AddGlobalTestEnvironment(new CpuTables);

struct Kernel {
    enum dade_type weight;
    enum dade_type act;
    dade_vec_dot_t vec;
    dade_vec_dot_t generic;
};

const Kernel kKernels[] = {
    { DADE_TYPE_Q4_0, DADE_TYPE_Q8_0, dade_vec_dot_q4_0_q8_0, dade_vec_dot_q4_0_q8_0_generic },
    { DADE_TYPE_Q4_1, DADE_TYPE_Q8_1, dade_vec_dot_q4_1_q8_1, dade_vec_dot_q4_1_q8_1_generic },
    { DADE_TYPE_Q5_0, DADE_TYPE_Q8_0, dade_vec_dot_q5_0_q8_0, dade_vec_dot_q5_0_q8_0_generic },
    { DADE_TYPE_Q5_1, DADE_TYPE_Q8_1, dade_vec_dot_q5_1_q8_1, dade_vec_dot_q5_1_q8_1_generic },
    { DADE_TYPE_Q8_0, DADE_TYPE_Q8_0, dade_vec_dot_q8_0_q8_0, dade_vec_dot_q8_0_q8_0_generic },
    { DADE_TYPE_MXFP4, DADE_TYPE_Q8_0, dade_vec_dot_mxfp4_q8_0, dade_vec_dot_mxfp4_q8_0_generic },
    { DADE_TYPE_NVFP4, DADE_TYPE_Q8_0, dade_vec_dot_nvfp4_q8_0, dade_vec_dot_nvfp4_q8_0_generic },
    { DADE_TYPE_Q1_0, DADE_TYPE_Q8_0, dade_vec_dot_q1_0_q8_0, dade_vec_dot_q1_0_q8_0_generic },
    { DADE_TYPE_Q2_0, DADE_TYPE_Q8_0, dade_vec_dot_q2_0_q8_0, dade_vec_dot_q2_0_q8_0_generic },
    { DADE_TYPE_Q2_K, DADE_TYPE_Q8_K, dade_vec_dot_q2_K_q8_K, dade_vec_dot_q2_K_q8_K_generic },
    { DADE_TYPE_Q3_K, DADE_TYPE_Q8_K, dade_vec_dot_q3_K_q8_K, dade_vec_dot_q3_K_q8_K_generic },
    { DADE_TYPE_Q4_K, DADE_TYPE_Q8_K, dade_vec_dot_q4_K_q8_K, dade_vec_dot_q4_K_q8_K_generic },
    { DADE_TYPE_Q5_K, DADE_TYPE_Q8_K, dade_vec_dot_q5_K_q8_K, dade_vec_dot_q5_K_q8_K_generic },
    { DADE_TYPE_Q6_K, DADE_TYPE_Q8_K, dade_vec_dot_q6_K_q8_K, dade_vec_dot_q6_K_q8_K_generic },
    { DADE_TYPE_TQ1_0, DADE_TYPE_Q8_K, dade_vec_dot_tq1_0_q8_K, dade_vec_dot_tq1_0_q8_K_generic },
    { DADE_TYPE_TQ2_0, DADE_TYPE_Q8_K, dade_vec_dot_tq2_0_q8_K, dade_vec_dot_tq2_0_q8_K_generic },
    { DADE_TYPE_IQ4_NL, DADE_TYPE_Q8_0, dade_vec_dot_iq4_nl_q8_0, dade_vec_dot_iq4_nl_q8_0_generic },
    { DADE_TYPE_IQ4_XS, DADE_TYPE_Q8_K, dade_vec_dot_iq4_xs_q8_K, dade_vec_dot_iq4_xs_q8_K_generic },
};

// Activation blocks back to floats.
std::vector<float> dequantize_act(enum dade_type act, const std::vector<uint8_t> & q, int64_t n) {
    std::vector<float> y((size_t) n);
    switch (act) {
        case DADE_TYPE_Q8_0: dequantize_row_q8_0(q.data(), y.data(), n); break;
        case DADE_TYPE_Q8_K: dequantize_row_q8_K(q.data(), y.data(), n); break;
        case DADE_TYPE_Q8_1: {
            const block_q8_1 * b = (const block_q8_1 *) q.data();
            for (int64_t i = 0; i < n; ++i) y[i] = half_value(b[i / 32].d) * (float) b[i / 32].qs[i % 32];
            break;
        }
        default: ADD_FAILURE() << "unexpected activation type";
    }
    return y;
}

std::vector<uint8_t> convert_act(enum dade_type act, const std::vector<float> & y) {
    std::vector<uint8_t> q(dade_row_size(act, (int64_t) y.size()));
    dade_get_type_traits_cpu(act)->from_float(y.data(), q.data(), (int64_t) y.size());
    return q;
}

struct DotCase {
    double ref;       // double dot of the dequantised rows
    double magnitude; // sum of |products|
    float  generic;
    float  vec;
};

// Double-precision dot of the dequantised rows. q8_1 activations carry the
// sum of each block as s = d * sum rounded to binary16, and the q4_1 / q5_1
// kernels take their offset terms m * s from it: those terms are added as
// such.
void reference_dot(const Kernel & k, const std::vector<uint8_t> & wq, const std::vector<uint8_t> & aq, int64_t n,
                   double * ref, double * magnitude) {
    const auto ay = dequantize_act(k.act, aq, n);
    *ref = *magnitude = 0;
    if (k.act == DADE_TYPE_Q8_1) {
        std::vector<uint8_t> w0 = wq;
        const size_t         ts = dade_type_size(k.weight);
        const block_q8_1 *   a  = (const block_q8_1 *) aq.data();
        for (int64_t b = 0; b < n / 32; ++b) {
            dade_half m;
            memcpy(&m, w0.data() + b * ts + 2, 2); // m follows d in q4_1 and q5_1
            memset(w0.data() + b * ts + 2, 0, 2);
            const double t = (double) half_value(m) * half_value(a[b].s);
            *ref += t;
            *magnitude += std::fabs(t);
        }
        const auto wx = dequantize(k.weight, w0, n);
        for (int64_t i = 0; i < n; ++i) {
            *ref += (double) wx[i] * ay[i];
            *magnitude += std::fabs((double) wx[i] * ay[i]);
        }
        return;
    }
    const auto wx = dequantize(k.weight, wq, n);
    for (int64_t i = 0; i < n; ++i) {
        *ref += (double) wx[i] * ay[i];
        *magnitude += std::fabs((double) wx[i] * ay[i]);
    }
}

DotCase run(const Kernel & k, const std::vector<float> & x, const std::vector<float> & y) {
    const int64_t n  = (int64_t) x.size();
    const auto    wq = quantize_ref(k.weight, x);
    const auto    aq = convert_act(k.act, y);
    DotCase c{};
    reference_dot(k, wq, aq, n, &c.ref, &c.magnitude);
    c.generic = c.vec = -12345.0f;
    k.generic((int) n, &c.generic, 0, wq.data(), 0, aq.data(), 0, 1);
    k.vec((int) n, &c.vec, 0, wq.data(), 0, aq.data(), 0, 1);
    return c;
}

// Float rounding of the per-block products and of the running sum: a few
// units in the last place per block of the magnitude of the products.
double tolerance(const DotCase & c, int64_t nblocks) {
    return (double) (nblocks + 4) * 2.4e-7 * c.magnitude + 1e-30;
}

TEST(QuantsDot, GenericMatchesDequantisedDot) {
    for (const Kernel & k : kKernels) {
        SCOPED_TRACE(dade_type_name(k.weight));
        const int64_t bs = std::max<int64_t>(dade_blck_size(k.weight), dade_blck_size(k.act));
        for (int64_t nb : { 1, 3, 16, 37 }) {
            const int64_t n = nb * bs;
            const auto    x = gaussian((size_t) n, 100 + (uint32_t) nb);
            const auto    y = gaussian((size_t) n, 200 + (uint32_t) nb);
            const DotCase c = run(k, x, y);
            EXPECT_NEAR(c.generic, c.ref, tolerance(c, nb)) << "n = " << n;
        }
    }
}

TEST(QuantsDot, VectorFormMatchesGeneric) {
    if (!dade_cpu_quants_use_avx2()) {
        GTEST_SKIP() << "no AVX2 on this processor: the plain names run the portable forms";
    }
    for (const Kernel & k : kKernels) {
        SCOPED_TRACE(dade_type_name(k.weight));
        const int64_t bs = std::max<int64_t>(dade_blck_size(k.weight), dade_blck_size(k.act));
        for (int64_t nb : { 1, 2, 3, 16, 37 }) {
            const int64_t n = nb * bs;
            const auto    x = gaussian((size_t) n, 300 + (uint32_t) nb);
            const auto    y = gaussian((size_t) n, 400 + (uint32_t) nb, 3.0f);
            const DotCase c = run(k, x, y);
            EXPECT_NEAR(c.vec, c.generic, tolerance(c, nb)) << "n = " << n;
            EXPECT_NEAR(c.vec, c.ref, tolerance(c, nb)) << "n = " << n;
        }
    }
}

// Rows with extreme codes: every code value and the largest activations.
TEST(QuantsDot, VectorFormOnRandomBlockBytes) {
    if (!dade_cpu_quants_use_avx2()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    std::mt19937 rng(5);
    for (const Kernel & k : kKernels) {
        SCOPED_TRACE(dade_type_name(k.weight));
        const int64_t bs = std::max<int64_t>(dade_blck_size(k.weight), dade_blck_size(k.act));
        const int64_t n  = 5 * bs;
        std::vector<uint8_t> wq(dade_row_size(k.weight, n));
        for (auto & b : wq) b = (uint8_t) rng();
        // Keep the binary16 / exponent factors finite and moderate.
        const size_t tsz = dade_type_size(k.weight);
        for (size_t off = 0; off < wq.size(); off += tsz) {
            uint8_t * blk = wq.data() + off;
            auto set_half = [&](size_t o) {
                const uint16_t h = half_bits(std::ldexp(1.0f + (float) (rng() % 1000) / 1000.0f, (int) (rng() % 8) - 4));
                memcpy(blk + o, &h, 2);
            };
            switch (k.weight) {
                case DADE_TYPE_Q2_K: set_half(80); set_half(82); break;
                case DADE_TYPE_Q3_K: set_half(108); break;
                case DADE_TYPE_Q6_K: set_half(208); break;
                case DADE_TYPE_TQ1_0: set_half(52); break;
                case DADE_TYPE_TQ2_0: set_half(64); break;
                case DADE_TYPE_Q4_1: case DADE_TYPE_Q5_1: case DADE_TYPE_Q4_K: case DADE_TYPE_Q5_K:
                    set_half(0); set_half(2); break;
                case DADE_TYPE_MXFP4: blk[0] = (uint8_t) (120 + rng() % 16); break;
                case DADE_TYPE_NVFP4: for (int j = 0; j < 4; ++j) blk[j] = (uint8_t) (rng() % 0x7F); break;
                default: set_half(0); break;
            }
        }
        std::vector<float> y = uniform((size_t) n, 9, -1.0f, 1.0f);
        y[3] = 1.0f; // codes +-127
        const auto aq = convert_act(k.act, y);
        float g = 0, v = 0;
        k.generic((int) n, &g, 0, wq.data(), 0, aq.data(), 0, 1);
        k.vec((int) n, &v, 0, wq.data(), 0, aq.data(), 0, 1);
        double ref = 0, mag = 0;
        reference_dot(k, wq, aq, n, &ref, &mag);
        EXPECT_NEAR(g, ref, 9 * 2.4e-7 * mag);
        EXPECT_NEAR(v, g, 9 * 2.4e-7 * mag);
    }
}

// A processor without AVX2 takes the portable forms under the plain names.
TEST(QuantsDot, PortableFallbackUnderPlainNames) {
    dade_cpu_quants_force_generic(true);
    EXPECT_FALSE(dade_cpu_quants_use_avx2());
    for (const Kernel & k : kKernels) {
        const int64_t bs = std::max<int64_t>(dade_blck_size(k.weight), dade_blck_size(k.act));
        const int64_t n  = 7 * bs;
        const auto    x  = gaussian((size_t) n, 500);
        const auto    y  = gaussian((size_t) n, 501);
        const DotCase c  = run(k, x, y);
        EXPECT_EQ(bits(c.vec), bits(c.generic)) << dade_type_name(k.weight);
    }
    const auto y = gaussian(256, 502);
    std::vector<uint8_t> a(dade_row_size(DADE_TYPE_Q8_0, 256)), b(a.size());
    quantize_row_q8_0(y.data(), a.data(), 256);
    quantize_row_q8_0_ref(y.data(), b.data(), 256);
    EXPECT_EQ(a, b);
    std::vector<uint8_t> c(dade_row_size(DADE_TYPE_Q8_1, 256)), d(c.size());
    quantize_row_q8_1(y.data(), c.data(), 256);
    quantize_row_q8_1_ref(y.data(), d.data(), 256);
    EXPECT_EQ(c, d);
    dade_cpu_quants_force_generic(false);
}

// The vector q8_0 / q8_1 converters: multiplier 127 / amax, ties to even.
TEST(QuantsDot, VectorActivationConverters) {
    if (!dade_cpu_quants_use_avx2()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    const auto y = gaussian(32 * 64, 503, 2.0f);
    std::vector<block_q8_0> a(64);
    std::vector<block_q8_1> b(64);
    quantize_row_q8_0(y.data(), a.data(), (int64_t) y.size());
    quantize_row_q8_1(y.data(), b.data(), (int64_t) y.size());
    for (int i = 0; i < 64; ++i) {
        float amax = 0;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(y[32 * i + j]));
        const float d = amax / 127.0f, mul = 127.0f / amax;
        ASSERT_EQ(a[i].d, half_bits(d));
        ASSERT_EQ(b[i].d, half_bits(d));
        int sum = 0;
        for (int j = 0; j < 32; ++j) {
            const int q = (int) std::nearbyint(y[32 * i + j] * mul);
            ASSERT_EQ(a[i].qs[j], q);
            ASSERT_EQ(b[i].qs[j], q);
            sum += q;
        }
        ASSERT_EQ(b[i].s, half_bits(d * (float) sum));
    }
}

TEST(QuantsDot, ShortRowsGiveZero) {
    for (const Kernel & k : kKernels) {
        SCOPED_TRACE(dade_type_name(k.weight));
        const int64_t bs = std::max<int64_t>(dade_blck_size(k.weight), dade_blck_size(k.act));
        std::vector<uint8_t> w(dade_type_size(k.weight) * 4, 0x33), a(dade_type_size(k.act) * 8, 0x11);
        for (int n : { 0, -5, (int) bs - 1 }) {
            float s = 7.0f, g = 7.0f;
            k.vec(n, &s, 0, w.data(), 0, a.data(), 0, 1);
            k.generic(n, &g, 0, w.data(), 0, a.data(), 0, 1);
            EXPECT_EQ(s, 0.0f) << n;
            EXPECT_EQ(g, 0.0f) << n;
        }
    }
    // q1_0 with 96 values uses no block at all.
    std::vector<uint8_t> w(sizeof(block_q1_0), 0xFF), a(4 * sizeof(block_q8_0), 0x11);
    float s = 7.0f;
    dade_vec_dot_q1_0_q8_0(96, &s, 0, w.data(), 0, a.data(), 0, 1);
    EXPECT_EQ(s, 0.0f);
}

// Trailing values of a row that is not a whole number of blocks are ignored.
TEST(QuantsDot, TrailingValuesIgnored) {
    for (const Kernel & k : kKernels) {
        const int64_t bs = std::max<int64_t>(dade_blck_size(k.weight), dade_blck_size(k.act));
        const auto    x  = gaussian((size_t) (2 * bs), 600);
        const auto    y  = gaussian((size_t) (2 * bs), 601);
        const auto    wq = quantize_ref(k.weight, x);
        const auto    aq = convert_act(k.act, y);
        float full = 0, partial = 0;
        k.vec((int) bs, &full, 0, wq.data(), 0, aq.data(), 0, 1);
        k.vec((int) (bs + bs / 2), &partial, 0, wq.data(), 0, aq.data(), 0, 1);
        EXPECT_EQ(full, partial) << dade_type_name(k.weight);
    }
}

// Both forms agree on the documented single-block cases.
void expect_both(const Kernel & k, int n, const void * w, const void * a, float want, float tol = 0.0f) {
    float s = -1.0f, g = -1.0f;
    k.vec(n, &s, 0, w, 0, a, 0, 1);
    k.generic(n, &g, 0, w, 0, a, 0, 1);
    EXPECT_NEAR(s, want, tol) << dade_type_name(k.weight) << " vector";
    EXPECT_NEAR(g, want, tol) << dade_type_name(k.weight) << " portable";
}

const Kernel & kernel(enum dade_type w) {
    for (const Kernel & k : kKernels) {
        if (k.weight == w) return k;
    }
    return kKernels[0];
}

std::vector<block_q8_0> q8_0_blocks(int nb, uint32_t seed) {
    const auto y = gaussian((size_t) nb * 32, seed);
    std::vector<block_q8_0> a(nb);
    quantize_row_q8_0_ref(y.data(), a.data(), (int64_t) y.size());
    return a;
}

std::vector<block_q8_K> q8_K_blocks(int nb, uint32_t seed) {
    const auto y = gaussian((size_t) nb * 256, seed);
    std::vector<block_q8_K> a(nb);
    quantize_row_q8_K_ref(y.data(), a.data(), (int64_t) y.size());
    return a;
}

TEST(QuantsDotCases, Nvfp4ZeroScaleSubBlocksContributeNothing) {
    std::mt19937 rng(1);
    block_nvfp4 w, w0;
    for (auto & b : w.qs) b = (uint8_t) rng();
    const uint8_t d[4] = { 0x7F, 0x38, 0x00, 0x40 };
    memcpy(w.d, d, 4);
    w0 = w;
    memset(w0.qs, 0x00, 8);      // sub-block 0 codes
    memset(w0.qs + 16, 0x00, 8); // sub-block 2 codes
    const auto a = q8_0_blocks(2, 2);
    float s0 = 0;
    dade_vec_dot_nvfp4_q8_0_generic(64, &s0, 0, &w0, 0, a.data(), 0, 1);
    EXPECT_NE(s0, 0.0f);
    expect_both(kernel(DADE_TYPE_NVFP4), 64, &w, a.data(), s0, 1e-6f * std::fabs(s0));
}

TEST(QuantsDotCases, Q2_0CodeThree) {
    block_q2_0 w;
    memset(w.qs, 0x55, sizeof(w.qs)); // all code 1 (zero)
    w.qs[0] = 0x57;                   // value 0: code 3
    w.d     = half_bits(0.5f);
    const auto a = q8_0_blocks(2, 3);
    expect_both(kernel(DADE_TYPE_Q2_0), 64, &w, a.data(), 2.0f * 0.5f * half_value(a[0].d) * (float) a[0].qs[0], 1e-6f);
}

TEST(QuantsDotCases, Q1_0ZeroScale) {
    block_q1_0 w;
    w.d = 0;
    for (int i = 0; i < 16; ++i) w.qs[i] = (uint8_t) (i * 37);
    const auto a = q8_0_blocks(4, 4);
    expect_both(kernel(DADE_TYPE_Q1_0), 128, &w, a.data(), 0.0f);
}

TEST(QuantsDotCases, Q4_1ZeroCodesGiveMinTerms) {
    std::vector<block_q4_1> w(3);
    const float mins[3] = { 0.5f, -1.25f, 2.0f };
    for (int i = 0; i < 3; ++i) {
        w[i].d = half_bits(0.3f);
        w[i].m = half_bits(mins[i]);
        memset(w[i].qs, 0, 16);
    }
    const auto y = gaussian(96, 5);
    std::vector<block_q8_1> a(3);
    quantize_row_q8_1_ref(y.data(), a.data(), 96);
    double want = 0;
    for (int i = 0; i < 3; ++i) want += (double) mins[i] * half_value(a[i].s);
    expect_both(kernel(DADE_TYPE_Q4_1), 96, w.data(), a.data(), (float) want, 1e-5f);
}

TEST(QuantsDotCases, TernaryConstantCodes) {
    const auto a = q8_K_blocks(1, 6);
    int sumq = 0;
    for (int8_t v : a[0].qs) sumq += v;
    block_tq2_0 w;
    w.d = half_bits(0.75f);
    memset(w.qs, 0x55, sizeof(w.qs));
    expect_both(kernel(DADE_TYPE_TQ2_0), 256, &w, a.data(), 0.0f);
    memset(w.qs, 0xAA, sizeof(w.qs));
    expect_both(kernel(DADE_TYPE_TQ2_0), 256, &w, a.data(), 0.75f * a[0].d * (float) sumq,
                1e-6f * std::fabs(0.75f * a[0].d * (float) sumq));
}

TEST(QuantsDotCases, Q3_KAllMinusFour) {
    block_q3_K w;
    memset(&w, 0, sizeof(w));
    w.d = half_bits(0.125f);
    // Every S_j = 33: low nibbles 1, top bits 2.
    for (int j = 0; j < 8; ++j) w.scales[j] = 0x11;
    for (int j = 8; j < 12; ++j) w.scales[j] = 0xAA;
    const auto a = q8_K_blocks(2, 7);
    std::vector<block_q3_K> ws(2, w);
    double want = 0;
    for (const auto & b : a) {
        int sumq = 0;
        for (int8_t v : b.qs) sumq += v;
        want += -4.0 * 0.125 * sumq * b.d;
    }
    expect_both(kernel(DADE_TYPE_Q3_K), 512, ws.data(), a.data(), (float) want, 1e-5f * (float) std::fabs(want));
}

TEST(QuantsDotCases, Q6_KMostNegativeScales) {
    block_q6_K w;
    memset(&w, 0, sizeof(w));
    w.d = half_bits(1.0f / 1024);
    memset(w.scales, 0x80, sizeof(w.scales));
    const auto a = q8_K_blocks(1, 8);
    int sumq = 0;
    for (int8_t v : a[0].qs) sumq += v;
    const double want = 4096.0 / 1024 * a[0].d * sumq;
    expect_both(kernel(DADE_TYPE_Q6_K), 256, &w, a.data(), (float) want, 1e-6f * (float) std::fabs(want));
}

// An all-zero activation block contributes nothing, also to the kernels
// that read its bsums.
TEST(QuantsDotCases, ZeroActivationBlock) {
    std::vector<float> y = gaussian(512, 9);
    std::fill(y.begin(), y.begin() + 256, 0.0f);
    std::vector<block_q8_K> a(2);
    memset(a.data(), 0x7B, sizeof(block_q8_K) * 2);
    quantize_row_q8_K(y.data(), a.data(), 512);
    const auto x = gaussian(512, 10);
    for (const Kernel & k : kKernels) {
        if (k.act != DADE_TYPE_Q8_K) continue;
        const auto wq = quantize_ref(k.weight, x);
        float both = 0, second = 0;
        k.vec(512, &both, 0, wq.data(), 0, a.data(), 0, 1);
        k.vec(256, &second, 0, wq.data() + dade_type_size(k.weight), 0, a.data() + 1, 0, 1);
        EXPECT_EQ(both, second) << dade_type_name(k.weight);
        k.generic(512, &both, 0, wq.data(), 0, a.data(), 0, 1);
        k.generic(256, &second, 0, wq.data() + dade_type_size(k.weight), 0, a.data() + 1, 0, 1);
        EXPECT_EQ(both, second) << dade_type_name(k.weight);
    }
}

// Two blocks: the result adds both contributions in block order.
TEST(QuantsDotCases, TwoBlocksAdd) {
    for (const Kernel & k : kKernels) {
        const int64_t bs = std::max<int64_t>(dade_blck_size(k.weight), dade_blck_size(k.act));
        const auto    x  = gaussian((size_t) (2 * bs), 700);
        const auto    y  = gaussian((size_t) (2 * bs), 701);
        const auto    wq = quantize_ref(k.weight, x);
        const auto    aq = convert_act(k.act, y);
        const size_t  wb = dade_row_size(k.weight, bs), ab = dade_row_size(k.act, bs);
        float s01 = 0, s0 = 0, s1 = 0;
        k.generic((int) (2 * bs), &s01, 0, wq.data(), 0, aq.data(), 0, 1);
        k.generic((int) bs, &s0, 0, wq.data(), 0, aq.data(), 0, 1);
        k.generic((int) bs, &s1, 0, wq.data() + wb, 0, aq.data() + ab, 0, 1);
        EXPECT_NEAR(s01, s0 + s1, 1e-6f * (std::fabs(s0) + std::fabs(s1))) << dade_type_name(k.weight);
    }
}

// ---------------------------------------------------------------------------
// f8_e4m3 x f32
// ---------------------------------------------------------------------------

TEST(QuantsDotF8, MatchesDoubleAndIsIdenticalInBothForms) {
    for (int n : { 0, 5, 32, 37, 1000, 4096 }) {
        const auto x = gaussian((size_t) n, 800 + n, 4.0f);
        const auto y = gaussian((size_t) n, 900 + n);
        std::vector<uint8_t> q((size_t) n);
        quantize_row_f8_e4m3(x.data(), q.data(), n);
        double ref = 0, mag = 0;
        for (int i = 0; i < n; ++i) {
            const double w = dade_fp8_e4m3_to_fp32(q[i]);
            ref += w * y[i];
            mag += std::fabs(w * y[i]);
        }
        float v = -1, g = -1;
        dade_vec_dot_f8_e4m3_f32(n, &v, 0, q.data(), 0, y.data(), 0, 1);
        dade_cpu_quants_force_generic(true);
        dade_vec_dot_f8_e4m3_f32(n, &g, 0, q.data(), 0, y.data(), 0, 1);
        dade_cpu_quants_force_generic(false);
        EXPECT_EQ(bits(v), bits(g)) << n;
        EXPECT_NEAR(v, ref, 1e-6 * mag + 1e-30) << n;
    }
}

TEST(QuantsDotF8, NaNPropagates) {
    std::vector<uint8_t> q(40, 0x38);
    std::vector<float>   y(40, 1.0f);
    for (size_t pos : { size_t(3), size_t(38) }) {
        std::vector<uint8_t> qq(q);
        qq[pos] = 0xFF;
        float s = 0;
        dade_vec_dot_f8_e4m3_f32(40, &s, 0, qq.data(), 0, y.data(), 0, 1);
        EXPECT_TRUE(std::isnan(s)) << pos;
    }
    float s = 0;
    dade_vec_dot_f8_e4m3_f32(40, &s, 0, q.data(), 0, y.data(), 0, 1);
    EXPECT_EQ(s, 40.0f);
}

// The AVX-512 VNNI forms of the q4_0 and q8_0 products against their AVX2
// forms, bit for bit: every row length up to 41 blocks (so every tail of
// the eight-, four- and one-block steps), weight blocks of random bytes
// (every q4_0 code, q8_0 codes down to -128) and activations of every
// code from -127 to 127, with scales spread over four octaves.
#if defined(__x86_64__) || defined(__i386__)
TEST(QuantsDot, Avx512FormsGiveTheAvx2FormsBits) {
    if (!dade_cpu_quants_use_avx512()) {
        GTEST_SKIP() << "no AVX-512 with VNNI on this processor";
    }
    struct Form {
        enum dade_type weight;
        dade_vec_dot_t avx2, avx512, plain;
    };
    const Form forms[] = {
        { DADE_TYPE_Q4_0, dade_vec_dot_q4_0_q8_0_avx2, dade_vec_dot_q4_0_q8_0_avx512, dade_vec_dot_q4_0_q8_0 },
        { DADE_TYPE_Q8_0, dade_vec_dot_q8_0_q8_0_avx2, dade_vec_dot_q8_0_q8_0_avx512, dade_vec_dot_q8_0_q8_0 },
    };
    std::mt19937 rng(11);
    auto random_blocks = [&](enum dade_type t, int64_t n) {
        std::vector<uint8_t> q(dade_row_size(t, n));
        for (auto & b : q) b = (uint8_t) rng();
        for (size_t off = 0; off < q.size(); off += dade_type_size(t)) {
            const uint16_t h = half_bits(std::ldexp(1.0f + (float) (rng() % 1000) / 1000.0f, (int) (rng() % 4) - 2));
            memcpy(q.data() + off, &h, 2);
        }
        return q;
    };
    for (const Form & f : forms) {
        SCOPED_TRACE(dade_type_name(f.weight));
        for (int64_t nb = 1; nb <= 41; ++nb) {
            const int64_t        n  = nb * 32;
            std::vector<uint8_t> wq = random_blocks(f.weight, n);
            std::vector<uint8_t> aq = random_blocks(DADE_TYPE_Q8_0, n);
            for (size_t off = 0; off < aq.size(); off += sizeof(block_q8_0)) {
                for (int j = 0; j < 32; ++j) {
                    aq[off + 2 + (size_t) j] = (uint8_t) (int8_t) ((int) (rng() % 255) - 127);
                }
            }
            float a = 0, b = 0, p = 0;
            f.avx2((int) n, &a, 0, wq.data(), 0, aq.data(), 0, 1);
            f.avx512((int) n, &b, 0, wq.data(), 0, aq.data(), 0, 1);
            f.plain((int) n, &p, 0, wq.data(), 0, aq.data(), 0, 1);
            EXPECT_EQ(0, memcmp(&a, &b, sizeof(float))) << nb << " blocks: " << a << " against " << b;
            EXPECT_EQ(0, memcmp(&b, &p, sizeof(float))) << nb << " blocks: the plain name";
            double ref = 0, mag = 0;
            reference_dot(Kernel{ f.weight, DADE_TYPE_Q8_0, f.plain, nullptr }, wq, aq, n, &ref, &mag);
            EXPECT_NEAR(b, ref, (double) (nb + 4) * 2.4e-7 * mag) << nb << " blocks";
        }
    }
    // limited to AVX2, the plain names take the AVX2 forms
    dade_cpu_quants_limit_to_avx2(true);
    EXPECT_FALSE(dade_cpu_quants_use_avx512());
    dade_cpu_quants_limit_to_avx2(false);
    EXPECT_TRUE(dade_cpu_quants_use_avx512());
}

// The AVX-512 q8_0 activation converter against the AVX2 one, byte for
// byte: rows of 1 to 40 blocks (and a part block past them, which neither
// reads), blocks of spread magnitudes, all zeros, one value only, ties
// halfway between codes, subnormals, the largest floats, infinities and
// NaNs in every position of a block.
TEST(QuantsDot, Avx512ActivationConverterGivesTheAvx2Bytes) {
    if (!dade_cpu_quants_use_avx512()) {
        GTEST_SKIP() << "no AVX-512 with VNNI on this processor";
    }
    const float special[] = { 0.0f, -0.0f, 1e-40f, -3e-39f, 3.4e38f, -3.4e38f, INFINITY, -INFINITY, NAN, -NAN };
    std::mt19937 rng(21);
    for (int64_t nb = 1; nb <= 40; ++nb) {
        std::vector<float> x = gaussian((size_t) (nb * 32 + 5), 600 + (int) nb, 3.0f);
        for (int64_t b = 0; b < nb; ++b) {
            float * blk = x.data() + b * 32;
            switch (b % 6) {
                case 0: break;
                case 1: std::fill(blk, blk + 32, 0.0f); break;
                case 2:
                    std::fill(blk, blk + 32, 0.0f);
                    blk[rng() % 32] = -2.5f;
                    break;
                case 3:
                    // amax 127: every value k + 0.5 is a tie
                    for (int j = 0; j < 32; ++j) blk[j] = (float) ((int) (rng() % 254) - 127) + 0.5f;
                    blk[rng() % 32] = 127.0f;
                    break;
                default: blk[rng() % 32] = special[rng() % std::size(special)]; break;
            }
        }
        std::vector<uint8_t> a(dade_row_size(DADE_TYPE_Q8_0, nb * 32)), b(a.size(), 0xa5), c(a.size());
        memset(a.data(), 0xa5, a.size());
        quantize_row_q8_0_avx2(x.data(), a.data(), nb * 32 + 5);
        quantize_row_q8_0_avx512(x.data(), b.data(), nb * 32 + 5);
        quantize_row_q8_0(x.data(), c.data(), nb * 32 + 5);
        ASSERT_EQ(a, b) << nb << " blocks";
        ASSERT_EQ(b, c) << nb << " blocks: the plain name";
    }
    // limited to AVX2, the plain name takes the AVX2 converter
    dade_cpu_quants_limit_to_avx2(true);
    EXPECT_FALSE(dade_cpu_quants_use_avx512());
    dade_cpu_quants_limit_to_avx2(false);
}

// The rows forms (several weight rows against one activation row, as a
// decode's product calls them) against the single-row form of the same
// instruction set, bit for bit: every row count of a pass and its
// remainder, every row length up to 41 blocks (each tail of the four- and
// eight-block steps) and rows long enough that the activation is taken in
// several slices (beyond 256 blocks, with groups of sixteen rows and a
// rest), rows further apart than their length, weight blocks of random
// bytes and activations of every code, -128 among them (which the q8_0
// rows form leaves to the single-row form). q8_0 weights: codes down to
// -128, one row of -128 throughout; q4_0 weights: every code, one row of
// code 0 (-8) throughout and one of code 15.
struct RowsForm {
    const char *        name;
    bool                runs;
    dade_vec_dot_rows_t rows;
    dade_vec_dot_t      one;
};

void check_rows_forms(enum dade_type weight, const RowsForm * forms, size_t n_forms,
                      const std::vector<int> & long_lengths) {
    const size_t block = dade_type_size(weight);
    std::mt19937 rng(23);
    for (size_t fi = 0; fi < n_forms; ++fi) {
        const RowsForm & f = forms[fi];
        if (!f.runs) {
            continue;
        }
        SCOPED_TRACE(f.name);
        std::vector<int> lengths;
        for (int nb = 1; nb <= 41; ++nb) lengths.push_back(nb);
        lengths.insert(lengths.end(), long_lengths.begin(), long_lengths.end());
        for (const int nb : lengths) {
            const int    n  = nb * 32;
            const size_t bx = (size_t) (nb + 3) * block; // rows apart by more than their length
            for (const int nx : { 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33 }) {
                std::vector<uint8_t> w(bx * (size_t) nx);
                for (auto & b : w) b = (uint8_t) rng();
                std::vector<block_q8_0> a((size_t) nb);
                for (int r = 0; r < nx; ++r) {
                    uint8_t * row = w.data() + (size_t) r * bx;
                    for (int b = 0; b < nb; ++b) {
                        uint8_t *      blk = row + (size_t) b * block;
                        const float    d   = std::ldexp(1.0f + (float) (rng() % 1000) / 1000.0f, (int) (rng() % 4) - 2);
                        const uint16_t h   = half_bits(d);
                        memcpy(blk, &h, 2); // both blocks start with their scale
                        if (r == 0) {
                            memset(blk + 2, weight == DADE_TYPE_Q8_0 ? 0x80 : 0x00, block - 2);
                        } else if (r == 1 && weight == DADE_TYPE_Q4_0) {
                            memset(blk + 2, 0xFF, block - 2);
                        }
                    }
                }
                for (auto & blk : a) {
                    const uint16_t h = half_bits(std::ldexp(1.0f + (float) (rng() % 1000) / 1000.0f, (int) (rng() % 4) - 2));
                    memcpy(&blk.d, &h, 2);
                    for (auto & q : blk.qs) {
                        q = (int8_t) rng();
                    }
                }
                a[0].qs[0] = 127;
                a[0].qs[1] = -128;
                std::vector<float> got((size_t) nx + 1, -1.0f);
                f.rows(n, got.data(), w.data(), bx, a.data(), nx);
                ASSERT_EQ(got[(size_t) nx], -1.0f) << "wrote past row " << nx;
                for (int r = 0; r < nx; ++r) {
                    float want = 0;
                    f.one(n, &want, 0, w.data() + (size_t) r * bx, 0, a.data(), 0, 1);
                    ASSERT_EQ(0, memcmp(&want, &got[(size_t) r], sizeof(float)))
                        << nb << " blocks, " << nx << " rows, row " << r << ": " << got[(size_t) r] << " against "
                        << want;
                }
            }
        }
    }
}

TEST(QuantsDot, Q8_0RowsFormsGiveTheSingleRowBits) {
    const RowsForm forms[] = {
        { "avx512", dade_cpu_quants_use_avx512(), dade_vec_dot_q8_0_q8_0_rows_avx512, dade_vec_dot_q8_0_q8_0_avx512 },
        { "avx2", dade_cpu_quants_use_avx2(), dade_vec_dot_q8_0_q8_0_rows_avx2, dade_vec_dot_q8_0_q8_0_avx2 },
        { "plain name", true, dade_vec_dot_q8_0_q8_0_rows, dade_vec_dot_q8_0_q8_0 },
    };
    check_rows_forms(DADE_TYPE_Q8_0, forms, std::size(forms), { 256, 259, 260, 263, 523 });
}

// The q4_0 forms' slices: 32 eight-block steps (256 blocks) in every form,
// so 264 and 272 blocks cross them on a step's edge, 523 over three. The
// AVX-VNNI form runs wherever the processor has AVX-VNNI, whatever it
// picks.
TEST(QuantsDot, Q4_0RowsFormsGiveTheSingleRowBits) {
    const bool     vnni    = dade_cpu_x86_avx_vnni() && dade_cpu_quants_use_avx2();
    const RowsForm forms[] = {
        { "avx512", dade_cpu_quants_use_avx512(), dade_vec_dot_q4_0_q8_0_rows_avx512, dade_vec_dot_q4_0_q8_0_avx512 },
        { "avxvnni", vnni, dade_vec_dot_q4_0_q8_0_rows_avxvnni, dade_vec_dot_q4_0_q8_0_avx2 },
        { "avx2", dade_cpu_quants_use_avx2(), dade_vec_dot_q4_0_q8_0_rows_avx2, dade_vec_dot_q4_0_q8_0_avx2 },
        { "plain name", true, dade_vec_dot_q4_0_q8_0_rows, dade_vec_dot_q4_0_q8_0 },
    };
    check_rows_forms(DADE_TYPE_Q4_0, forms, std::size(forms), { 256, 259, 263, 264, 272, 523 });
}

// The q8_0 rows forms with one activation code of -128 against a negative
// weight in every row, where the sign steps of the single-row form give
// another integer than the exact product: in a row of one slice, in the
// first, second or last slice of a long row (with groups of rows summed
// before the slice that holds it) and in the tail blocks past the last
// four-block step; every row against the single-row form of the same
// instruction set, bit for bit.
TEST(QuantsDot, Q8_0RowsFormsTakeMinus128Anywhere) {
    const RowsForm forms[] = {
        { "avx512", dade_cpu_quants_use_avx512(), dade_vec_dot_q8_0_q8_0_rows_avx512, dade_vec_dot_q8_0_q8_0_avx512 },
        { "avx2", dade_cpu_quants_use_avx2(), dade_vec_dot_q8_0_q8_0_rows_avx2, dade_vec_dot_q8_0_q8_0_avx2 },
        { "plain name", true, dade_vec_dot_q8_0_q8_0_rows, dade_vec_dot_q8_0_q8_0 },
    };
    struct Case {
        const char * name;
        int          nb;    // blocks a row
        int          block; // the block of the -128
    };
    const Case cases[] = {
        { "one slice", 40, 5 },   { "first slice", 523, 0 }, { "second slice", 523, 300 },
        { "last slice", 523, 515 }, { "tail", 523, 521 },      { "tail of one slice", 41, 40 },
    };
    const int    nx = 33; // two groups of sixteen and one row
    std::mt19937 rng(29);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const size_t            bx = (size_t) c.nb * sizeof(block_q8_0);
        std::vector<block_q8_0> w((size_t) c.nb * nx), a((size_t) c.nb);
        for (auto * v : { &w, &a }) {
            for (auto & blk : *v) {
                blk.d = half_bits(std::ldexp(1.0f + (float) (rng() % 1000) / 1000.0f, (int) (rng() % 4) - 2));
                for (auto & q : blk.qs) q = (int8_t) ((int) (rng() % 255) - 127);
            }
        }
        a[(size_t) c.block].qs[7] = -128;
        for (int r = 0; r < nx; ++r) w[(size_t) r * c.nb + (size_t) c.block].qs[7] = (int8_t) (-1 - r % 5);
        for (const RowsForm & f : forms) {
            if (!f.runs) continue;
            SCOPED_TRACE(f.name);
            std::vector<float> got((size_t) nx, -1.0f);
            f.rows(c.nb * 32, got.data(), w.data(), bx, a.data(), nx);
            for (int r = 0; r < nx; ++r) {
                float want = 0;
                f.one(c.nb * 32, &want, 0, w.data() + (size_t) r * c.nb, 0, a.data(), 0, 1);
                ASSERT_EQ(0, memcmp(&want, &got[(size_t) r], sizeof(float)))
                    << "row " << r << ": " << got[(size_t) r] << " against " << want;
            }
        }
    }
}

// Every x86 q4_0 form, single-row and rows, against a plain loop of the
// order they share, bit for bit: lane j of eight takes block 8t + j's exact
// integer sum times dx · dy (rounded) by a fused multiply-add, the blocks
// past the last whole eight-block step go into lanes 0, 1, ... the same
// way, and the lanes fold as ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 +
// l7)). Rows of 1 to 41 blocks (every tail) and of 256 to 523 (the rows
// forms' slices), weight bytes of every code, activations of every code
// (-128 among them), scales of both signs over six octaves, so that lanes
// cancel and any other order of the float sums shows.
float q4_0_order_reference(const block_q4_0 * x, const block_q8_0 * y, int nb) {
    float lane[8] = {};
    for (int b = 0; b < nb; ++b) {
        int32_t sumi = 0;
        for (int j = 0; j < 16; ++j) {
            sumi += ((x[b].qs[j] & 0x0F) - 8) * y[b].qs[j] + ((x[b].qs[j] >> 4) - 8) * y[b].qs[j + 16];
        }
        const float d = half_value(x[b].d) * half_value(y[b].d);
        lane[b % 8]   = std::fma(d, (float) sumi, lane[b % 8]);
    }
    const float t0 = lane[0] + lane[4], t1 = lane[1] + lane[5], t2 = lane[2] + lane[6], t3 = lane[3] + lane[7];
    return (t0 + t2) + (t1 + t3);
}

TEST(QuantsDot, Q4_0FormsSumInTheirSharedOrder) {
    if (!dade_cpu_quants_use_avx2()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    struct One {
        const char *   name;
        bool           runs;
        dade_vec_dot_t dot;
    };
    const One ones[] = {
        { "avx2", true, dade_vec_dot_q4_0_q8_0_avx2 },
        { "avx512", dade_cpu_quants_use_avx512(), dade_vec_dot_q4_0_q8_0_avx512 },
        { "plain name", true, dade_vec_dot_q4_0_q8_0 },
    };
    const RowsForm rows[] = {
        { "avx2 rows", true, dade_vec_dot_q4_0_q8_0_rows_avx2, nullptr },
        { "avxvnni rows", dade_cpu_x86_avx_vnni(), dade_vec_dot_q4_0_q8_0_rows_avxvnni, nullptr },
        { "avx512 rows", dade_cpu_quants_use_avx512(), dade_vec_dot_q4_0_q8_0_rows_avx512, nullptr },
        { "plain name rows", true, dade_vec_dot_q4_0_q8_0_rows, nullptr },
    };
    std::mt19937     rng(31);
    std::vector<int> lengths;
    for (int nb = 1; nb <= 41; ++nb) lengths.push_back(nb);
    for (int nb : { 256, 263, 264, 523 }) lengths.push_back(nb);
    auto scale = [&] {
        const float m = std::ldexp(1.0f + (float) (rng() % 1000) / 1000.0f, (int) (rng() % 6) - 3);
        return half_bits(rng() % 2 ? m : -m);
    };
    for (const int nb : lengths) {
        std::vector<block_q4_0> x((size_t) nb);
        std::vector<block_q8_0> y((size_t) nb);
        for (auto & b : x) {
            b.d = scale();
            for (auto & q : b.qs) q = (uint8_t) rng();
        }
        for (auto & b : y) {
            b.d = scale();
            for (auto & q : b.qs) q = (int8_t) rng();
        }
        const float want = q4_0_order_reference(x.data(), y.data(), nb);
        for (const One & f : ones) {
            if (!f.runs) continue;
            float got = -1.0f;
            f.dot(nb * 32, &got, 0, x.data(), 0, y.data(), 0, 1);
            ASSERT_EQ(0, memcmp(&want, &got, sizeof(float))) << f.name << ", " << nb << " blocks: " << got
                                                             << " against " << want;
        }
        for (const RowsForm & f : rows) {
            if (!f.runs) continue;
            float got = -1.0f;
            f.rows(nb * 32, &got, x.data(), 0, y.data(), 1);
            ASSERT_EQ(0, memcmp(&want, &got, sizeof(float))) << f.name << ", " << nb << " blocks: " << got
                                                             << " against " << want;
        }
    }
}

// Which q4_0 rows form the plain name takes: AVX-512 VNNI where the
// processor has it, AVX-VNNI with AVX-512 held off (or absent), AVX2 with
// both held off; each switch undone leaves the pick as it was.
TEST(QuantsDot, Q4_0RowsFormPick) {
    if (!dade_cpu_quants_use_avx2()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    const bool avx512 = dade_cpu_quants_use_avx512();
    const bool vnni   = dade_cpu_x86_avx_vnni();
    EXPECT_EQ(dade_cpu_quants_use_avx_vnni(), vnni && !avx512);
    dade_cpu_quants_limit_to_avx_vnni(true);
    EXPECT_FALSE(dade_cpu_quants_use_avx512());
    EXPECT_EQ(dade_cpu_quants_use_avx_vnni(), vnni);
    dade_cpu_quants_limit_to_avx2(true);
    EXPECT_FALSE(dade_cpu_quants_use_avx512());
    EXPECT_FALSE(dade_cpu_quants_use_avx_vnni());
    dade_cpu_quants_limit_to_avx2(false);
    dade_cpu_quants_limit_to_avx_vnni(false);
    EXPECT_EQ(dade_cpu_quants_use_avx512(), avx512);
    EXPECT_EQ(dade_cpu_quants_use_avx_vnni(), vnni && !avx512);
}
#endif

} // namespace

}  // namespace test_quants_dot

// Kernels of the super-block layouts (q4_K, q5_K, q6_K, q2_K over eight rows).
//
// Reference: a double-precision dot product of the plain dequantised weights
// (the type table's to_float) with activation values d·q, the activations
// built directly as q8_K rows (quants, scale and group sums) and interleaved
// into four-row groups by their data model here, so the reference shares
// nothing with the quantisers or the kernels.

#include "test_repack_util.h"

#include "dade-cpu/repack/repack.h"

namespace test_repack_kernels_k {

using namespace repack_test;
namespace rp = dade::cpu::repack;

namespace {

using repack_fn = int (*)(struct dade_tensor *, const void *, size_t);

struct kcase {
    const char *         name;
    enum dade_type       type;
    int                  IL;
    repack_fn            repack;
    dade_repack_kernel_t gemv;
    dade_repack_kernel_t gemm;
    dade_repack_kernel_t gemv_generic; // the portable twin of a vector form, or null
    dade_repack_kernel_t gemm_generic;
};

const kcase cases[] = {
    {"q4_K_8x4", DADE_TYPE_Q4_K, 4, rp::repack<block_q4_K, 4, 8>, dade_gemv_q4_K_8x4_q8_K, dade_gemm_q4_K_8x4_q8_K,
     nullptr, nullptr},
    {"q4_K_8x8", DADE_TYPE_Q4_K, 8, rp::repack<block_q4_K, 8, 8>, dade_gemv_q4_K_8x8_q8_K, dade_gemm_q4_K_8x8_q8_K,
     dade_gemv_q4_K_8x8_q8_K_generic, dade_gemm_q4_K_8x8_q8_K_generic},
    {"q5_K_8x4", DADE_TYPE_Q5_K, 4, rp::repack<block_q5_K, 4, 8>, dade_gemv_q5_K_8x4_q8_K, dade_gemm_q5_K_8x4_q8_K,
     nullptr, nullptr},
    {"q5_K_8x8", DADE_TYPE_Q5_K, 8, rp::repack<block_q5_K, 8, 8>, dade_gemv_q5_K_8x8_q8_K, dade_gemm_q5_K_8x8_q8_K,
     nullptr, nullptr},
    {"q6_K_8x4", DADE_TYPE_Q6_K, 4, rp::repack<block_q6_K, 4, 8>, dade_gemv_q6_K_8x4_q8_K, dade_gemm_q6_K_8x4_q8_K,
     nullptr, nullptr},
    {"q6_K_8x8", DADE_TYPE_Q6_K, 8, rp::repack<block_q6_K, 8, 8>, dade_gemv_q6_K_8x8_q8_K, dade_gemm_q6_K_8x8_q8_K,
     nullptr, nullptr},
    {"q2_K_8x8", DADE_TYPE_Q2_K, 8, rp::repack<block_q2_K, 8, 8>, dade_gemv_q2_K_8x8_q8_K, dade_gemm_q2_K_8x8_q8_K,
     dade_gemv_q2_K_8x8_q8_K_generic, dade_gemm_q2_K_8x8_q8_K_generic},
};

void PrintTo(const kcase & c, std::ostream * os) {
    *os << c.name;
}

dade_repack_kernel_t portable_gemv(const kcase & c) {
    return c.gemv_generic ? c.gemv_generic : c.gemv;
}
dade_repack_kernel_t portable_gemm(const kcase & c) {
    return c.gemm_generic ? c.gemm_generic : c.gemm;
}

// A weight of nc rows of n values, plain and re-laid.
struct weight {
    std::vector<uint8_t> plain;
    std::vector<float>   values;
    Context              ctx;
    dade_tensor *        t;

    weight(const kcase & c, int n, int nc, std::vector<uint8_t> bytes)
        : plain(std::move(bytes)), ctx(dade_row_size(c.type, n) * nc + 4096, false) {
        t      = dade_new_tensor_2d(ctx, c.type, n, nc);
        values = dequantize(c.type, plain.data(), n, nc);
        EXPECT_EQ(c.repack(t, plain.data(), plain.size()), 0);
    }
    weight(const kcase & c, int n, int nc, std::mt19937 & rng) : weight(c, n, nc, random_rows(c.type, n, nc, rng)) {}
    const void * data() const { return t->data; }
};

// nr activation rows of n values as plain q8_K rows (gemv) and as four-row
// groups interleaved by IL (gemm).
struct activations {
    int                       n, nr;
    std::vector<float>        values;
    std::vector<block_q8_K>   rows;
    std::vector<block_q8_Kx4> groups;

    // q(r, e) gives the quant of row r, element e; d(r, l) the scale of
    // super-block l of row r.
    template <typename Q, typename D>
    activations(int n_, int nr_, int IL, Q q, D d) : n(n_), nr(nr_), values((size_t) n_ * nr_) {
        const int nb = n / QK_K;
        rows.resize((size_t) nr * nb);
        groups.resize((size_t) (nr / 4) * nb);
        for (int r = 0; r < nr; ++r) {
            for (int l = 0; l < nb; ++l) {
                block_q8_K & b = rows[(size_t) r * nb + l];
                b.d            = d(r, l);
                for (int e = 0; e < QK_K; ++e) {
                    b.qs[e]                                = (int8_t) q(r, QK_K * l + e);
                    values[(size_t) r * n + QK_K * l + e] = b.d * (float) b.qs[e];
                }
                for (int g = 0; g < QK_K / 16; ++g) {
                    int s = 0;
                    for (int e = 0; e < 16; ++e) {
                        s += b.qs[16 * g + e];
                    }
                    b.bsums[g] = (int16_t) s;
                }
                if (r < nr / 4 * 4) {
                    block_q8_Kx4 & G = groups[(size_t) (r / 4) * nb + l];
                    const int      m = r % 4;
                    G.d[m]           = b.d;
                    for (int e = 0; e < QK_K; ++e) {
                        G.qs[4 * IL * (e / IL) + IL * m + e % IL] = b.qs[e];
                    }
                    for (int g = 0; g < QK_K / 16; ++g) {
                        G.bsums[16 * (g / 4) + 4 * m + g % 4] = b.bsums[g];
                    }
                }
            }
        }
    }
    static activations random(int n, int nr, int IL, std::mt19937 & rng) {
        std::uniform_int_distribution<int>    q(-128, 127);
        test_util::uniform_float d(0.001f, 0.02f);
        return activations(
            n, nr, IL, [&](int, int) { return q(rng); }, [&](int, int) { return d(rng); });
    }
    const block_q8_K * row(int r) const { return &rows[(size_t) r * (n / QK_K)]; }
};

void reference(const weight & w, const activations & a, int c, int r, double & sum, double & mag) {
    sum = mag = 0.0;
    for (int e = 0; e < a.n / QK_K * QK_K; ++e) {
        const double p = (double) w.values[(size_t) c * a.n + e] * (double) a.values[(size_t) r * a.n + e];
        sum += p;
        mag += fabs(p);
    }
}

class RepackKernelK : public ::testing::TestWithParam<kcase> {};

// Every form (portable and, where one exists, vector) against the double
// product, over random shapes.
TEST_P(RepackKernelK, KernelsMatchTheDoubleProduct) {
    const kcase & c = GetParam();
    std::mt19937  rng(3);
    for (auto shape : {std::make_tuple(256, 8, 4), std::make_tuple(768, 24, 8), std::make_tuple(1024, 16, 12)}) {
        const auto [n, nc, nr] = shape;
        weight      w(c, n, nc, rng);
        activations a = activations::random(n, nr, c.IL, rng);
        for (auto pair : {std::make_pair(c.gemv, c.gemm), std::make_pair(portable_gemv(c), portable_gemm(c))}) {
            std::vector<float> out(nc), mm((size_t) nr * nc);
            pair.second(n, mm.data(), nc, w.data(), a.groups.data(), nr, nc);
            for (int r = 0; r < nr; ++r) {
                pair.first(n, out.data(), 0, w.data(), a.row(r), 1, nc);
                for (int col = 0; col < nc; ++col) {
                    double sum, mag;
                    reference(w, a, col, r, sum, mag);
                    ASSERT_NEAR(out[col], sum, 1e-6 * mag + 1e-30) << "gemv n " << n << " row " << r << " col " << col;
                    ASSERT_NEAR(mm[(size_t) r * nc + col], sum, 1e-6 * mag + 1e-30)
                        << "gemm n " << n << " row " << r << " col " << col;
                }
            }
        }
    }
}

// The portable matrix-matrix kernel gives each row the very bits of the
// matrix-vector kernel.
TEST_P(RepackKernelK, PortableGemmRowEqualsGemvBitForBit) {
    const kcase & c = GetParam();
    std::mt19937  rng(7);
    const int     n = 512, nc = 16, nr = 8;
    weight        w(c, n, nc, rng);
    activations   a = activations::random(n, nr, c.IL, rng);
    std::vector<float> out(nc), mm((size_t) nr * nc);
    portable_gemm(c)(n, mm.data(), nc, w.data(), a.groups.data(), nr, nc);
    for (int r = 0; r < nr; ++r) {
        portable_gemv(c)(n, out.data(), 0, w.data(), a.row(r), 1, nc);
        for (int col = 0; col < nc; ++col) {
            ASSERT_EQ(bits(mm[(size_t) r * nc + col]), bits(out[col])) << "row " << r << " col " << col;
        }
    }
}

// A vector form is within rounding of its portable twin; its 16-row pass
// gives each row the bits the 4-row pass gives it alone.
class RepackVectorKernelK : public ::testing::TestWithParam<kcase> {};

TEST_P(RepackVectorKernelK, AgreeWithTheirPortableTwins) {
    const kcase & c = GetParam();
    std::mt19937       rng(9);
    const int          n = 4096, nc = 16, nr = 20;
    weight             w(c, n, nc, rng);
    activations        a = activations::random(n, nr, c.IL, rng);
    std::vector<float> v1(nc), v2(nc), m1((size_t) nr * nc), m2((size_t) nr * nc), quad((size_t) 4 * nc);
    c.gemm(n, m1.data(), nc, w.data(), a.groups.data(), nr, nc);
    c.gemm_generic(n, m2.data(), nc, w.data(), a.groups.data(), nr, nc);
    for (int r = 0; r < nr; ++r) {
        c.gemv(n, v1.data(), 0, w.data(), a.row(r), 1, nc);
        c.gemv_generic(n, v2.data(), 0, w.data(), a.row(r), 1, nc);
        for (int col = 0; col < nc; ++col) {
            double sum, mag;
            reference(w, a, col, r, sum, mag);
            // some tens of roundings per super-block, each at most half an
            // ulp of a partial sum bounded by Σ|w·a|
            const double tol = (n / QK_K) * 40 * ldexp(mag, -24);
            ASSERT_NEAR(v1[col], v2[col], tol) << "gemv row " << r << " col " << col;
            ASSERT_NEAR(m1[(size_t) r * nc + col], m2[(size_t) r * nc + col], tol) << "gemm row " << r;
        }
    }
    for (int y = 0; y < nr / 4; ++y) {
        c.gemm(n, quad.data(), nc, w.data(), &a.groups[(size_t) y * (n / QK_K)], 4, nc);
        for (int i = 0; i < 4 * nc; ++i) {
            ASSERT_EQ(bits(m1[(size_t) 4 * y * nc + i]), bits(quad[i])) << "quad " << y << " at " << i;
        }
    }
}

// Only rows 0 .. 4·⌊nr/4⌋ − 1 and columns 0 .. 8·⌊nc/8⌋ − 1 are written;
// everything else up to the row stride keeps its sentinel.
TEST_P(RepackKernelK, WritesOnlyTheCoveredWindow) {
    const kcase & c = GetParam();
    std::mt19937  rng(17);
    const int     n = 256, nc_alloc = 16, rows_alloc = 24;
    const size_t  bs = nc_alloc + 5;
    weight        w(c, n, nc_alloc, rng);
    activations   a = activations::random(n, rows_alloc, c.IL, rng);
    for (auto pair : {std::make_pair(c.gemv, c.gemm), std::make_pair(portable_gemv(c), portable_gemm(c))}) {
        for (int nr : {22, 20, 6, 3}) {
            for (int nc : {16, 12, 7}) {
                std::vector<float> s(bs * rows_alloc, -7.0f);
                pair.second(n, s.data(), bs, w.data(), a.groups.data(), nr, nc);
                const int rows = nr / 4 * 4, cols = nc / 8 * 8;
                for (size_t r = 0; r < (size_t) rows_alloc; ++r) {
                    for (size_t col = 0; col < bs; ++col) {
                        const bool written = (int) r < rows && (int) col < cols;
                        ASSERT_EQ(s[r * bs + col] == -7.0f, !written)
                            << "nr " << nr << " nc " << nc << " row " << r << " col " << col;
                    }
                }
                std::vector<float> v(bs, -7.0f);
                pair.first(n, v.data(), 0, w.data(), a.row(0), 1, nc);
                for (size_t col = 0; col < bs; ++col) {
                    ASSERT_EQ(v[col] == -7.0f, (int) col >= cols) << "gemv nc " << nc << " col " << col;
                }
            }
        }
    }
}

// n below one super-block: +0 in every covered output; n = 300 counts only
// the first 256 values.
TEST_P(RepackKernelK, ShortAndRaggedRows) {
    const kcase & c = GetParam();
    std::mt19937  rng(19);
    weight        w(c, 256, 8, rng);
    activations   a = activations::random(256, 4, c.IL, rng);
    for (auto pair : {std::make_pair(c.gemv, c.gemm), std::make_pair(portable_gemv(c), portable_gemm(c))}) {
        std::vector<float> v(8, -7.0f), m(32, -7.0f);
        pair.first(200, v.data(), 0, w.data(), a.row(0), 1, 8);
        pair.second(200, m.data(), 8, w.data(), a.groups.data(), 4, 8);
        for (float f : v) {
            ASSERT_EQ(bits(f), 0u);
        }
        for (float f : m) {
            ASSERT_EQ(bits(f), 0u);
        }
        std::vector<float> v300(8), v256(8);
        pair.first(300, v300.data(), 0, w.data(), a.row(0), 1, 8);
        pair.first(256, v256.data(), 0, w.data(), a.row(0), 1, 8);
        ASSERT_EQ(memcmp(v300.data(), v256.data(), sizeof(float) * 8), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RepackKernelK, ::testing::ValuesIn(cases),
                         [](const auto & info) { return std::string(info.param.name); });
// the layouts whose plain names are vector forms
INSTANTIATE_TEST_SUITE_P(VectorLayouts, RepackVectorKernelK, ::testing::Values(cases[1], cases[6]),
                         [](const auto & info) { return std::string(info.param.name); });

const kcase & find_case(const char * name) {
    for (const auto & c : cases) {
        if (strcmp(c.name, name) == 0) {
            return c;
        }
    }
    abort();
}

// The same weights in the 4-byte and the 8-byte layout agree within
// rounding.
TEST(RepackKernelKWidths, FourAndEightByteLayoutsAgree) {
    std::mt19937 rng(11);
    const int    n = 1024, nc = 16, nr = 4;
    for (const char * t : {"q4_K", "q5_K", "q6_K"}) {
        const kcase & c4 = find_case((std::string(t) + "_8x4").c_str());
        const kcase & c8 = find_case((std::string(t) + "_8x8").c_str());
        const auto    plain = random_rows(c4.type, n, nc, rng);
        weight        w4(c4, n, nc, plain), w8(c8, n, nc, plain);
        activations   a = activations::random(n, nr, 4, rng);
        std::vector<float> o4(nc), o8(nc);
        for (int r = 0; r < nr; ++r) {
            portable_gemv(c4)(n, o4.data(), 0, w4.data(), a.row(r), 1, nc);
            portable_gemv(c8)(n, o8.data(), 0, w8.data(), a.row(r), 1, nc);
            for (int col = 0; col < nc; ++col) {
                double sum, mag;
                reference(w4, a, col, r, sum, mag);
                ASSERT_NEAR(o4[col], o8[col], (n / QK_K) * 40 * ldexp(mag, -24)) << t << " row " << r << " col " << col;
            }
        }
    }
}

// ---- Worked values -------------------------------------------------------------------

// One interleaved q4_K super-block whose eight sub-block groups all carry
// the twelve scale bytes `sb`, every nibble 1, against activations of 1:
// with d = 1, dmin = 0 column c gives 256·sc(c); with d = 0, dmin = 1 it
// gives −256·mn(c).
TEST(RepackKernelKValues, Q4KScaleAndMinDecode) {
    struct {
        uint8_t sb[12];
        int     sc[8], mn[8];
    } table[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {63, 63, 63, 63, 63, 63, 63, 63},
         {63, 63, 63, 63, 63, 63, 63, 63}},
        {{0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0, 0, 0, 0},
         {0, 0, 0, 0, 48, 48, 48, 48},
         {0, 0, 0, 0, 48, 48, 48, 48}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 0x9A, 0xBC, 0xDE, 0xF0},
         {1, 2, 3, 4, 10, 12, 14, 0},
         {5, 6, 7, 8, 9, 11, 13, 15}},
    };
    for (int IL : {4, 8}) {
        const kcase &      c = find_case(IL == 4 ? "q4_K_8x4" : "q4_K_8x8");
        activations        a(256, 4, IL, [](int, int) { return 1; }, [](int, int) { return 1.0f; });
        for (const auto & e : table) {
            for (bool mins : {false, true}) {
                block_q4_Kx8 b;
                for (int col = 0; col < 8; ++col) {
                    b.d[col]    = dade_fp32_to_fp16(mins ? 0.0f : 1.0f);
                    b.dmin[col] = dade_fp32_to_fp16(mins ? 1.0f : 0.0f);
                }
                for (int s = 0; s < 8; ++s) {
                    memcpy(b.scales + 12 * s, e.sb, 12);
                }
                memset(b.qs, 0x11, sizeof(b.qs));
                for (auto k : {c.gemv, portable_gemv(c)}) {
                    float out[8];
                    k(256, out, 0, &b, a.row(0), 1, 8);
                    for (int col = 0; col < 8; ++col) {
                        EXPECT_EQ(out[col], mins ? -256.0f * e.mn[col] : 256.0f * e.sc[col])
                            << c.name << " col " << col << (mins ? " min" : " scale");
                    }
                }
            }
        }
    }
}

// Extreme inputs: the integer sums must not saturate or wrap. Every output is
// then an integer that the float sums reach exactly, equal to an int64
// reference over the plain values.
TEST(RepackKernelKValues, ExtremeInputsGiveExactIntegerSums) {
    // q4_K: nibbles 15, scale and min bytes 0xFF (63), d = dmin = 1,
    // activations −128.
    block_q4_K q4;
    q4.d    = dade_fp32_to_fp16(1.0f);
    q4.dmin = dade_fp32_to_fp16(1.0f);
    memset(q4.scales, 0xFF, sizeof(q4.scales));
    memset(q4.qs, 0xFF, sizeof(q4.qs));
    // q2_K: values 3, scales and mins 15, d = dmin = 1, activations −128: a
    // step sum of 32·3·(−128)·15 = −184,320
    block_q2_K q2;
    q2.d    = dade_fp32_to_fp16(1.0f);
    q2.dmin = dade_fp32_to_fp16(1.0f);
    memset(q2.scales, 0xFF, sizeof(q2.scales));
    memset(q2.qs, 0xFF, sizeof(q2.qs));

    struct {
        const char * layout;
        const void * block;
        size_t       size;
        int64_t      per_value; // the plain value's integer: d·sc·q − dmin·mn
    } table[] = {
        {"q4_K_8x4", &q4, sizeof(q4), 63 * 15 - 63},
        {"q4_K_8x8", &q4, sizeof(q4), 63 * 15 - 63},
        {"q2_K_8x8", &q2, sizeof(q2), 15 * 3 - 15},
    };
    for (const auto & e : table) {
        const kcase &        c = find_case(e.layout);
        std::vector<uint8_t> plain;
        for (int r = 0; r < 8 * 2; ++r) { // 8 rows of 2 super-blocks
            plain.insert(plain.end(), (const uint8_t *) e.block, (const uint8_t *) e.block + e.size);
        }
        weight      w(c, 512, 8, plain);
        activations a(512, 16, c.IL, [](int, int) { return -128; }, [](int, int) { return 1.0f; });
        int64_t     want = 0;
        for (int v = 0; v < 512; ++v) {
            want += e.per_value * -128;
            ASSERT_EQ(w.values[v], (float) e.per_value);
        }
        for (auto pair : {std::make_pair(c.gemv, c.gemm), std::make_pair(portable_gemv(c), portable_gemm(c))}) {
            std::vector<float> out(8), mm(16 * 8);
            pair.first(512, out.data(), 0, w.data(), a.row(0), 1, 8);
            pair.second(512, mm.data(), 8, w.data(), a.groups.data(), 16, 8);
            for (int col = 0; col < 8; ++col) {
                ASSERT_EQ((int64_t) out[col], want) << e.layout << " gemv col " << col;
                for (int r = 0; r < 16; ++r) {
                    ASSERT_EQ((int64_t) mm[r * 8 + col], want) << e.layout << " gemm row " << r << " col " << col;
                }
            }
        }
    }
}

// q6_K with zero low and high bits stands for −32 everywhere: with d = 1 and
// activation scale 1 each output is the exact integer −32·Σ sc·(group sum).
TEST(RepackKernelKValues, Q6KZeroBitsReadMinusThirtyTwo) {
    std::mt19937 rng(23);
    for (const char * name : {"q6_K_8x4", "q6_K_8x8"}) {
        const kcase &        c = find_case(name);
        std::vector<uint8_t> plain(sizeof(block_q6_K) * 8);
        std::vector<int8_t>  sc(8 * 16);
        for (int r = 0; r < 8; ++r) {
            block_q6_K b = {};
            b.d          = dade_fp32_to_fp16(1.0f);
            for (int t = 0; t < 16; ++t) {
                b.scales[t] = sc[r * 16 + t] = (int8_t) (rng() % 256 - 128);
            }
            memcpy(&plain[r * sizeof(b)], &b, sizeof(b));
        }
        weight                             w(c, 256, 8, plain);
        std::uniform_int_distribution<int> q(-128, 127);
        activations a(256, 4, c.IL, [&](int, int) { return q(rng); }, [](int, int) { return 1.0f; });
        for (auto k : {c.gemv, c.gemm}) {
            float out[4 * 8];
            k(256, out, 8, w.data(), k == c.gemv ? (const void *) a.row(0) : a.groups.data(), 4, 8);
            for (int r = 0; r < (k == c.gemv ? 1 : 4); ++r) {
                for (int col = 0; col < 8; ++col) {
                    int64_t want = 0;
                    for (int t = 0; t < 16; ++t) {
                        want += -32 * sc[col * 16 + t] * a.rows[r].bsums[t];
                    }
                    ASSERT_EQ((int64_t) out[r * 8 + col], want) << name << " row " << r << " col " << col;
                    ASSERT_EQ(out[r * 8 + col], (float) want);
                }
            }
        }
    }
}

#if defined(__x86_64__) || defined(_M_X64)
// The AVX-512 forms of the q4_K kernels (matrix-matrix with and without the
// VNNI inner loop, and matrix-vector) give their AVX2 twins' bits: the same
// exact integer sums and the same fused multiply-adds per output. The shapes take both passes, an odd
// last column group (a 512-bit vector holds two), partial windows whose
// sentinels must survive, and nothing-to-do sizes; the data are random and
// extreme (nibbles 15, scales 63, activations -128, where a 16-bit lane sum
// is largest).
TEST(RepackKernelKAvx512, Q4KFormsGiveTheAvx2Bits) {
    if (!dade_cpu_x86_avx512()) {
        GTEST_SKIP() << "the processor runs no AVX-512 form";
    }
    const kcase & c = find_case("q4_K_8x8");
    const struct {
        const char *         name;
        dade_repack_kernel_t gemm;
    } forms[] = {{"avx512", dade_gemm_q4_K_8x8_q8_K_avx512}, {"avx512 without vnni", dade_gemm_q4_K_8x8_q8_K_avx512_novnni}};
    const struct {
        int n, nr, nc;
    } shapes[] = {{256, 4, 8}, {1024, 36, 40}, {512, 20, 24}, {768, 22, 12}, {512, 6, 23}, {512, 3, 16}, {512, 16, 7},
                  {200, 16, 16}};
    const int    nc_alloc = 40, nr_alloc = 36;
    const size_t bs       = nc_alloc + 3;
    std::mt19937 rng(47);
    block_q4_K   full;
    full.d    = dade_fp32_to_fp16(1.0f);
    full.dmin = dade_fp32_to_fp16(0.5f);
    memset(full.scales, 0xFF, sizeof(full.scales));
    memset(full.qs, 0xFF, sizeof(full.qs));
    std::vector<uint8_t> extreme;
    for (int r = 0; r < nc_alloc * 4; ++r) {
        extreme.insert(extreme.end(), (const uint8_t *) &full, (const uint8_t *) (&full + 1));
    }
    const weight      random_w(c, 1024, nc_alloc, rng), extreme_w(c, 1024, nc_alloc, extreme);
    const activations random_a = activations::random(1024, nr_alloc, c.IL, rng);
    const activations extreme_a(1024, nr_alloc, c.IL, [](int, int) { return -128; }, [](int, int) { return 1.0f; });
    const struct {
        const char *        name;
        const weight &      w;
        const activations & a;
    } data[] = {{"random", random_w, random_a}, {"extreme", extreme_w, extreme_a}, {"extreme weights", extreme_w, random_a}};
    for (const auto & d : data) {
        for (const auto & sh : shapes) {
            std::vector<float> want(bs * nr_alloc, -7.0f);
            dade_gemm_q4_K_8x8_q8_K_avx2(sh.n, want.data(), bs, d.w.data(), d.a.groups.data(), sh.nr, sh.nc);
            for (const auto & f : forms) {
                std::vector<float> got(bs * nr_alloc, -7.0f);
                f.gemm(sh.n, got.data(), bs, d.w.data(), d.a.groups.data(), sh.nr, sh.nc);
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(bits(got[i]), bits(want[i])) << f.name << ", " << d.name << " data, n " << sh.n << " nr "
                                                           << sh.nr << " nc " << sh.nc << ": row " << i / bs << " col "
                                                           << i % bs;
                }
            }
            for (int r = 0; r < 3; ++r) {
                std::vector<float> v_want(bs, -7.0f), v_got(bs, -7.0f);
                dade_gemv_q4_K_8x8_q8_K_avx2(sh.n, v_want.data(), 0, d.w.data(), d.a.row(r), 1, sh.nc);
                dade_gemv_q4_K_8x8_q8_K_avx512(sh.n, v_got.data(), 0, d.w.data(), d.a.row(r), 1, sh.nc);
                for (size_t i = 0; i < bs; ++i) {
                    ASSERT_EQ(bits(v_got[i]), bits(v_want[i]))
                        << "gemv, " << d.name << " data, n " << sh.n << " nc " << sh.nc << ": row " << r << " col " << i;
                }
            }
        }
    }
}
#endif

} // namespace

}  // namespace test_repack_kernels_k

// Four-row activation quantisers of the repacked products.
//
// Reference: a plain loop per row (largest magnitude, scale, rounding) that
// places each quant by the data model's chunk rule (byte c·IL + i holds value
// (c div 4)·IL + i of row c mod 4) and sums the bsums from the row's own
// quants. The AVX2 4x8 forms must equal the portable ones except where the
// documented tie and sign cases differ; those cases are pinned in a table.

#include "test_repack_util.h"

#include "dade-cpu/repack/repack.h"
#include "dade-quants.h"

#include <functional>

namespace test_repack_quant {

using namespace repack_test;

namespace {

using quant_fn = void (*)(const float *, void *, int64_t);

// Position of value v of row r in an interleaved block of four rows.
int chunk_index(int r, int v, int IL) {
    return ((v / IL) * 4 + r) * IL + v % IL;
}

std::vector<float> random_matrix(std::mt19937 & rng, int64_t k, float lo = -3.0f, float hi = 3.0f) {
    test_util::uniform_float u(lo, hi);
    std::vector<float>                    x(4 * k);
    for (auto & v : x) {
        v = u(rng);
    }
    return x;
}

// q8_0 portable reference: d = amax/127, quants round(v / d), halfway away
// from zero.
void check_q8_0(const std::vector<float> & x, int64_t k, int IL, const block_q8_0x4 * y) {
    for (int64_t b = 0; b < k / 32; ++b) {
        for (int r = 0; r < 4; ++r) {
            const float * v    = x.data() + r * k + b * 32;
            float         amax = 0.0f;
            for (int i = 0; i < 32; ++i) {
                amax = std::max(amax, fabsf(v[i]));
            }
            const float d = amax / 127.0f;
            ASSERT_EQ(y[b].d[r], dade_fp32_to_fp16(d));
            for (int i = 0; i < 32; ++i) {
                const float want = d != 0.0f ? roundf(v[i] * (1.0f / d)) : 0.0f;
                ASSERT_EQ(y[b].qs[chunk_index(r, i, IL)], (int8_t) want) << "block " << b << " row " << r << " value " << i;
            }
        }
    }
}

// q8_K portable reference: the first value of largest magnitude fixes the
// sign; quants nearest (ties even) of v·(-127/max); bsums[16q + 4r + s].
void check_q8_K(const std::vector<float> & x, int64_t k, int IL, const block_q8_Kx4 * y) {
    for (int64_t b = 0; b < k / 256; ++b) {
        for (int r = 0; r < 4; ++r) {
            const float * v    = x.data() + r * k + b * 256;
            float         max  = 0.0f;
            for (int i = 0; i < 256; ++i) {
                if (fabsf(v[i]) > fabsf(max)) {
                    max = v[i];
                }
            }
            const float iscale = max != 0.0f ? -127.0f / max : 0.0f;
            ASSERT_EQ(bits(y[b].d[r]), bits(max != 0.0f ? 1.0f / iscale : 0.0f));
            int sums[16] = {};
            for (int i = 0; i < 256; ++i) {
                const int8_t q = y[b].qs[chunk_index(r, i, IL)];
                ASSERT_EQ(q, (int8_t) nearbyintf(v[i] * iscale)) << "row " << r << " value " << i;
                sums[i / 16] += q;
            }
            for (int t = 0; t < 16; ++t) {
                ASSERT_EQ(y[b].bsums[16 * (t / 4) + 4 * r + t % 4], sums[t]) << "row " << r << " group " << t;
            }
        }
    }
}

struct portable_case {
    const char * name;
    quant_fn     fn;
    int          IL;
    bool         q8_K;
};

TEST(RepackQuant, PortableQuantisersFollowTheChunkRule) {
    const portable_case cases[] = {
        {"q8_0_4x4", dade_quantize_mat_q8_0_4x4, 4, false},
        {"q8_0_4x8", dade_quantize_mat_q8_0_4x8_generic, 8, false},
        {"q8_K_4x4", dade_quantize_mat_q8_K_4x4, 4, true},
        {"q8_K_4x8", dade_quantize_mat_q8_K_4x8_generic, 8, true},
    };
    std::mt19937 rng(7);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t k = 512;
        const auto    x = random_matrix(rng, k);
        if (c.q8_K) {
            std::vector<block_q8_Kx4> y(k / 256);
            c.fn(x.data(), y.data(), k);
            check_q8_K(x, k, c.IL, y.data());
        } else {
            std::vector<block_q8_0x4> y(k / 32);
            c.fn(x.data(), y.data(), k);
            check_q8_0(x, k, c.IL, y.data());
        }
    }
}

TEST(RepackQuant, Avx2MatchesPortableOnRandomRows) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no AVX2";
    }
    std::mt19937 rng(11);
    for (int rep = 0; rep < 20; ++rep) {
        const int64_t k = 768;
        const auto    x = random_matrix(rng, k, -50.0f, 50.0f);

        std::vector<block_q8_Kx4> a(k / 256), g(k / 256);
        dade_quantize_mat_q8_K_4x8_avx2(x.data(), a.data(), k);
        dade_quantize_mat_q8_K_4x8_generic(x.data(), g.data(), k);
        ASSERT_EQ(memcmp(a.data(), g.data(), a.size() * sizeof(block_q8_Kx4)), 0);

        std::vector<block_q8_0x4> a0(k / 32), g0(k / 32);
        dade_quantize_mat_q8_0_4x8_avx2(x.data(), a0.data(), k);
        dade_quantize_mat_q8_0_4x8_generic(x.data(), g0.data(), k);
        for (size_t b = 0; b < a0.size(); ++b) {
            ASSERT_EQ(memcmp(a0[b].d, g0[b].d, sizeof(a0[b].d)), 0);
            for (int j = 0; j < 128; ++j) {
                // 127/amax and 1/(amax/127) may differ in the last bit: only a
                // product next to a halfway point may move, by one
                if (a0[b].qs[j] != g0[b].qs[j]) {
                    const int   r     = (j / 8) % 4;
                    const int   v     = (j / 32) * 8 + j % 8;
                    const float d     = half_to_f32(g0[b].d[r]);
                    const float t     = x[r * k + b * 32 + v] / (d != 0.0f ? d : 1.0f);
                    const float frac  = fabsf(t - truncf(t));
                    EXPECT_NEAR(frac, 0.5f, 1e-3f) << "block " << b << " byte " << j;
                    EXPECT_EQ(abs(a0[b].qs[j] - g0[b].qs[j]), 1);
                }
            }
        }
    }
}

// ---- The documented cases as one table ---------------------------------------------

struct edge_case {
    const char *                            name;
    int64_t                                 k;
    std::function<void(std::vector<float> &)> fill;
    std::function<void(const void * generic, const void * avx2)> check;
};

template <typename B> const B & blk(const void * p) {
    return *(const B *) p;
}

TEST(RepackQuant, DocumentedEdgeCases) {
    const edge_case cases[] = {
        {"q8_0 ties: portable away from zero, AVX2 to even", 32,
         [](std::vector<float> & x) {
             x[0] = 127.0f; // amax 127: d = 1, scale exactly 1
             x[1] = 2.5f;
             x[2] = -0.5f;
         },
         [](const void * g, const void * a) {
             const auto & G = blk<block_q8_0x4>(g);
             EXPECT_EQ(G.d[0], 0x3C00);
             EXPECT_EQ(G.qs[1], 3);
             EXPECT_EQ(G.qs[2], -1);
             if (a) {
                 const auto & A = blk<block_q8_0x4>(a);
                 EXPECT_EQ(A.d[0], 0x3C00);
                 EXPECT_EQ(A.qs[1], 2);
                 EXPECT_EQ(A.qs[2], 0);
             }
         }},
        {"q8_0 k 32: byte 8 is row 1's value 0", 32,
         [](std::vector<float> & x) {
             for (int r = 0; r < 4; ++r) {
                 x[r * 32] = (float) (r + 1) * 10.0f;
                 x[r * 32 + 1] = -127.0f;
             }
         },
         [](const void * g, const void *) {
             const auto & G = blk<block_q8_0x4>(g);
             EXPECT_EQ(G.qs[8], 20);
             EXPECT_EQ(G.qs[9], -127);
         }},
        {"q8_K sign: first largest magnitude negative, +amax later", 256,
         [](std::vector<float> & x) {
             x[3] = -3.0f;
             x[7] = 3.0f;
             x[9] = 1.0f;
         },
         [](const void * g, const void * a) {
             const auto & G = blk<block_q8_Kx4>(g);
             EXPECT_EQ(bits(G.d[0]), bits(1.0f / (127.0f / 3.0f)));
             EXPECT_EQ(G.qs[3], -127);
             EXPECT_EQ(G.qs[7], 127);
             if (a) {
                 const auto & A = blk<block_q8_Kx4>(a);
                 EXPECT_EQ(bits(A.d[0]), bits(-G.d[0]));
                 for (int j = 0; j < 1024; ++j) {
                     ASSERT_EQ(A.qs[j], -G.qs[j]) << j;
                 }
                 for (int j = 0; j < 64; ++j) {
                     ASSERT_EQ(A.bsums[j], -G.bsums[j]) << j;
                 }
             }
         }},
        {"q8_K single 1.0", 256,
         [](std::vector<float> & x) { x[2 * 256 + 40] = 1.0f; }, // row 2, value 40
         [](const void * g, const void * a) {
             for (const void * p : {g, a}) {
                 if (!p) {
                     continue;
                 }
                 const auto & B = blk<block_q8_Kx4>(p);
                 EXPECT_EQ(bits(B.d[2]), bits(-1.0f / 127.0f));
                 EXPECT_EQ(B.qs[chunk_index(2, 40, 8)], -127);
                 // value 40 is in group 2 of row 2: bsums[0 + 8 + 2]
                 EXPECT_EQ(B.bsums[10], -127);
                 EXPECT_EQ(B.d[0], 0.0f);
             }
         }},
        {"q8_K all zero rows", 256, [](std::vector<float> &) {},
         [](const void * g, const void * a) {
             for (const void * p : {g, a}) {
                 if (!p) {
                     continue;
                 }
                 const auto & B = blk<block_q8_Kx4>(p);
                 for (float d : B.d) {
                     EXPECT_EQ(bits(d), 0u);
                 }
                 for (int8_t q : B.qs) {
                     ASSERT_EQ(q, 0);
                 }
                 for (int16_t s : B.bsums) {
                     ASSERT_EQ(s, 0);
                 }
             }
         }},
        {"q8_0 all zero rows", 32, [](std::vector<float> &) {},
         [](const void * g, const void * a) {
             for (const void * p : {g, a}) {
                 if (!p) {
                     continue;
                 }
                 const auto & B = blk<block_q8_0x4>(p);
                 for (int r = 0; r < 4; ++r) {
                     EXPECT_EQ(B.d[r], 0);
                 }
                 for (int8_t q : B.qs) {
                     ASSERT_EQ(q, 0);
                 }
             }
         }},
    };
    const bool avx2 = dade_cpu_x86_avx2();
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x(4 * c.k, 0.0f);
        c.fill(x);
        std::vector<uint8_t> g(sizeof(block_q8_Kx4) * 2), a(sizeof(block_q8_Kx4) * 2);
        if (c.k == 32) {
            dade_quantize_mat_q8_0_4x8_generic(x.data(), g.data(), c.k);
            if (avx2) {
                dade_quantize_mat_q8_0_4x8_avx2(x.data(), a.data(), c.k);
            }
        } else {
            dade_quantize_mat_q8_K_4x8_generic(x.data(), g.data(), c.k);
            if (avx2) {
                dade_quantize_mat_q8_K_4x8_avx2(x.data(), a.data(), c.k);
            }
        }
        c.check(g.data(), avx2 ? a.data() : nullptr);
    }
}

// The single-row quantiser of the repacked products must write exactly what
// the plain q8_K quantiser writes: the plain road and the executor's other
// users read rows quantised either way.
TEST(RepackQuant, RowQuantiserEqualsThePlainQ8K) {
    const dade_from_float_t row = dade_repack_row_quantizer(DADE_TYPE_Q8_K);
    ASSERT_NE(row, nullptr);
    struct row_case {
        const char *                              name;
        std::function<void(std::vector<float> &)> fill;
    };
    const row_case cases[] = {
        {"all zero", [](std::vector<float> &) {}},
        {"single 1.0", [](std::vector<float> & x) { x[100] = 1.0f; }},
        {"negative largest first, +amax later", [](std::vector<float> & x) { x[3] = -3.0f; x[200] = 3.0f; x[9] = 1.0f; }},
        {"positive largest first, -amax later", [](std::vector<float> & x) { x[250] = 3.0f; x[255] = -3.0f; }},
        {"largest in the last lane of the last vector", [](std::vector<float> & x) { x[255] = -9.0f; x[0] = 8.0f; }},
        // amax 127 gives the scale -1: the halfway products round to even
        {"halfway products", [](std::vector<float> & x) { x[0] = 127.0f; x[1] = 2.5f; x[2] = -0.5f; x[3] = 3.5f; }},
        {"every value at -amax", [](std::vector<float> & x) { std::fill(x.begin(), x.end(), -0.75f); }},
        {"negative zeros only", [](std::vector<float> & x) { std::fill(x.begin(), x.end(), -0.0f); }},
        {"tiny values", [](std::vector<float> & x) { x[17] = 1e-38f; x[18] = -3e-39f; }},
    };
    for (const auto & c : cases) {
        std::vector<float> x(256, 0.0f);
        c.fill(x);
        block_q8_K got, want;
        memset(&got, 0xAB, sizeof(got));
        row(x.data(), &got, 256);
        quantize_row_q8_K_ref(x.data(), &want, 256);
        EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0) << c.name;
    }
    std::mt19937 rng(5);
    for (float range : {1e-3f, 1.0f, 300.0f}) {
        const int64_t      k = 4096;
        std::vector<float> x(k);
        test_util::uniform_float u(-range, range);
        for (auto & v : x) {
            v = u(rng);
        }
        std::vector<block_q8_K> got(k / 256), want(k / 256);
        row(x.data(), got.data(), k);
        quantize_row_q8_K_ref(x.data(), want.data(), k);
        EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(block_q8_K)), 0) << "range " << range;
    }
}

TEST(RepackQuant, KBelowTheBlockSizeWritesNothing) {
    const quant_fn fns[] = {dade_quantize_mat_q8_0_4x4, dade_quantize_mat_q8_0_4x8, dade_quantize_mat_q8_K_4x4,
                            dade_quantize_mat_q8_K_4x8, dade_repack_row_quantizer(DADE_TYPE_Q8_K)};
    for (quant_fn fn : fns) {
        std::vector<float>   x(4 * 255, 1.0f);
        std::vector<uint8_t> y(sizeof(block_q8_Kx4), 0xAB);
        fn(x.data(), y.data(), fn == dade_quantize_mat_q8_0_4x4 || fn == dade_quantize_mat_q8_0_4x8 ? 31 : 255);
        for (uint8_t b : y) {
            ASSERT_EQ(b, 0xAB);
        }
    }
}

} // namespace

}  // namespace test_repack_quant

// Unpacking of weight super-blocks and q8_K activations into the tiles of the
// tiled matrix multiply.
//
// Reference: the tile's value contract, d · scale · (byte − Z) − dmin · min
// evaluated exactly in double, must give the plain dequantised value (the
// type table's to_float) of every element, for single-block windows of up to
// 256 rows and three-block windows of 16 rows. Activation tiles must hold the
// source quants, sums and scales at their documented places, with zero
// padding. The repack steps are checked against their formulas.

#include "test_tiled_util.h"

#include "dade-cpu/repack/repack.h"
#include "dade-quants.h"

namespace test_tiled_unpack {

using namespace tiled_test;

namespace {

const bool death_setup = configure_death_tests();

struct type_case {
    const char *   name;
    enum dade_type type;
    unpack_fn      unpack;
    int            sub;  // weights per scale entry
    int            zero; // the byte that stands for code 0
    bool           mins;
};

const type_case types[] = {
    {"q2_K", DADE_TYPE_Q2_K, unpacker<block_q2_K>(), 16, 0, true},
    {"q3_K", DADE_TYPE_Q3_K, unpacker<block_q3_K>(), 16, 4, false},
    {"q4_K", DADE_TYPE_Q4_K, unpacker<block_q4_K>(), 32, 0, true},
    {"q5_K", DADE_TYPE_Q5_K, unpacker<block_q5_K>(), 32, 0, true},
    {"q6_K", DADE_TYPE_Q6_K, unpacker<block_q6_K>(), 16, 32, false},
    {"iq4_xs", DADE_TYPE_IQ4_XS, unpacker<block_iq4_xs>(), 32, 128, false},
};

void PrintTo(const type_case & c, std::ostream * os) {
    *os << c.name;
}

std::unique_ptr<tiled_tile_src0> fresh_tile0() {
    std::unique_ptr<tiled_tile_src0> t(new tiled_tile_src0);
    memset(t.get(), 0xA5, sizeof(*t));
    return t;
}

class TiledUnpack : public ::testing::TestWithParam<type_case> {};

// Window shapes the frame uses: one block of many rows, three blocks of 16.
TEST_P(TiledUnpack, ValueContractGivesThePlainValues) {
    const type_case & tc = GetParam();
    struct {
        int rows, count, first_block;
    } windows[] = {{20, 1, 1}, {256, 1, 0}, {16, 3, 1}};
    std::mt19937 rng(71);
    for (const auto & w : windows) {
        SCOPED_TRACE(testing::Message() << w.rows << " rows x " << w.count);
        const int  nb    = 4; // blocks per weight row
        const auto plain = random_rows(tc.type, 256 * nb, w.rows, rng);
        const auto vals  = dequantize(tc.type, plain.data(), 256 * nb, w.rows);
        auto       tile  = fresh_tile0();
        const size_t bsz = dade_type_size(tc.type);
        tc.unpack(plain.data() + w.first_block * bsz, nb, w.rows, tile.get(), w.count);
        const int S = 256 / tc.sub;
        for (int j = 0; j < w.rows; ++j) {
            for (int i = 0; i < w.count; ++i) {
                const int s = j * w.count + i;
                for (int e = 0; e < 256; ++e) {
                    const int t = e / tc.sub;
                    double    v = (double) tile->d[16 * i + j] * tile->scales[S * s + t] *
                               ((int) tile->q[256 * s + e] - tc.zero);
                    if (tc.mins) {
                        v -= (double) tile->dmin[16 * i + j] * tile->mins[S * s + t];
                    }
                    const float want = vals[(size_t) j * 256 * nb + (w.first_block + i) * 256 + e];
                    ASSERT_EQ(bits((float) v), bits(want)) << "row " << j << " position " << i << " element " << e;
                }
            }
        }
    }
}

TEST_P(TiledUnpack, MoreRowsThanATileAbort) {
    const type_case &    tc = GetParam();
    std::vector<uint8_t> blocks(dade_type_size(tc.type) * 257);
    auto                 tile = fresh_tile0();
    EXPECT_DEATH(tc.unpack(blocks.data(), 1, 257, tile.get(), 1), assert_re("n_rows <= TILED_TILE_ROWS"));
}

TEST_P(TiledUnpack, EmptyWindowsWriteNothing) {
    const type_case &    tc = GetParam();
    std::vector<uint8_t> blocks(dade_type_size(tc.type) * 4);
    auto                 tile = fresh_tile0();
    tc.unpack(blocks.data(), 1, 0, tile.get(), 1);
    tc.unpack(blocks.data(), 1, 4, tile.get(), 0);
    const uint8_t * p = (const uint8_t *) tile.get();
    for (size_t i = 0; i < sizeof(tiled_tile_src0); ++i) {
        ASSERT_EQ(p[i], 0xA5) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, TiledUnpack, ::testing::ValuesIn(types),
                         [](const auto & info) { return std::string(info.param.name); });

// ---- Fixed blocks ------------------------------------------------------------------

TEST(TiledUnpackFixed, EdgeBlocks) {
    auto tile = fresh_tile0();
    {
        block_q3_K b = {};
        b.d          = 0x3C00;
        memset(b.scales, 0, 12);
        b.scales[0] = 0x0F; // scale 0: low 4 bits 15
        b.scales[8] = 0x03; //          high 2 bits 3 -> 63
        tiled_unpack_src0(&b, 1, 1, tile.get(), 1);
        EXPECT_EQ(tile->scales[0], 31);
        EXPECT_EQ(tile->scales[1], -32);
        for (int e = 0; e < 256; ++e) {
            ASSERT_EQ(tile->q[e], 0) << e; // code -4
        }
    }
    {
        block_q6_K b = {};
        b.d          = 0x3C00;
        b.scales[3]  = (int8_t) 0x80;
        tiled_unpack_src0(&b, 1, 1, tile.get(), 1);
        EXPECT_EQ(tile->scales[3], -128);
        for (int e = 0; e < 256; ++e) {
            ASSERT_EQ(tile->q[e], 0) << e; // code -32
        }
    }
    {
        block_q4_K b = {};
        memset(b.scales, 0xFF, 12);
        tiled_unpack_src0(&b, 1, 1, tile.get(), 1);
        for (int t = 0; t < 8; ++t) {
            EXPECT_EQ(tile->scales[t], 63) << t;
            EXPECT_EQ(tile->mins[t], 63) << t;
        }
    }
    {
        block_iq4_xs b = {};
        b.scales_h     = 0xFFFF;
        memset(b.scales_l, 0xFF, 4);
        b.qs[0] = 0x80; // nibble 0 low, 8 high
        tiled_unpack_src0(&b, 1, 1, tile.get(), 1);
        EXPECT_EQ(tile->q[0], 1);
        EXPECT_EQ(tile->q[16], 129);
        for (int t = 0; t < 8; ++t) {
            EXPECT_EQ(tile->scales[t], 31) << t;
        }
    }
    {
        block_q2_K b = {};
        b.scales[5]  = 0x5A;
        tiled_unpack_src0(&b, 1, 1, tile.get(), 1);
        EXPECT_EQ(tile->scales[5], 10);
        EXPECT_EQ(tile->mins[5], 5);
    }
}

// ---- Activations ----------------------------------------------------------------------

TEST(TiledUnpackSrc1, CopiesQuantsSumsAndScalesAndPadsToSixteen) {
    struct {
        int n, count, kb;
    } table[] = {{20, 1, 2}, {256, 1, 0}, {16, 3, 1}, {5, 2, 0}};
    std::mt19937 rng(73);
    for (const auto & c : table) {
        SCOPED_TRACE(testing::Message() << c.n << " columns x " << c.count);
        std::vector<std::vector<block_q8_K>> cols;
        std::vector<const block_q8_K *>      ptrs;
        for (int i = 0; i < c.n; ++i) {
            cols.push_back(random_q8_K(4, rng));
        }
        for (auto & col : cols) {
            ptrs.push_back(col.data());
        }
        std::unique_ptr<tiled_tile_src1> tile(new tiled_tile_src1);
        memset(tile.get(), 0x5A, sizeof(*tile));
        // the scales-only fill writes the same scales (padding zeroed) and
        // nothing else
        std::unique_ptr<tiled_tile_src1> scales(new tiled_tile_src1);
        memset(scales.get(), 0x5A, sizeof(*scales));
        tiled_unpack_src1_q8_K_scales(ptrs.data(), c.n, scales.get(), c.kb, c.count);
        tiled_unpack_src1_q8_K(ptrs.data(), c.n, tile.get(), c.kb, c.count);
        std::unique_ptr<tiled_tile_src1> want(new tiled_tile_src1);
        memset(want.get(), 0x5A, sizeof(*want));
        memcpy(want->d, tile->d, sizeof(want->d));
        ASSERT_EQ(memcmp(scales.get(), want.get(), sizeof(*want)), 0);
        const int padded = (c.n + 15) / 16 * 16;
        for (int col = 0; col < padded; ++col) {
            for (int i = 0; i < c.count; ++i) {
                const int8_t * q = tile->q + (size_t) (col * c.count + i) * 256;
                const float    d = tile->d[16 * i + col];
                for (int l = 0; l < 16; ++l) {
                    const int idx = c.count == 1 ? l * 256 + col : (i * 16 + l) * 16 + col;
                    ASSERT_EQ(tile->bsums[idx], col < c.n ? cols[col][c.kb + i].bsums[l] : 0) << col << "," << l;
                }
                if (col >= c.n) {
                    ASSERT_EQ(bits(d), 0u);
                    for (int e = 0; e < 256; ++e) {
                        ASSERT_EQ(q[e], 0);
                    }
                    continue;
                }
                const block_q8_K & src = cols[col][c.kb + i];
                ASSERT_EQ(bits(d), bits(src.d));
                for (int e = 0; e < 256; ++e) {
                    ASSERT_EQ(bits(d * (float) q[e]), bits(src.d * (float) src.qs[e]));
                }
            }
        }
    }
    std::vector<const block_q8_K *> many(257, nullptr);
    std::unique_ptr<tiled_tile_src1> tile(new tiled_tile_src1);
    EXPECT_DEATH(tiled_unpack_src1_q8_K(many.data(), 257, tile.get(), 0, 1), assert_re("n_rows <= TILED_TILE_ROWS"));
}

// The road converts its f32 activations with the row quantiser the repacked
// products use (a vector form where there is one); it must write the plain
// quantiser's bytes, or the road's results would drift from the plain road's
// activations. Cases that reach the rounding and sign corners.
TEST(TiledUnpackSrc1, ActivationRowQuantiserWritesThePlainBytes) {
    struct {
        const char * name;
        std::function<void(std::vector<float> &, std::mt19937 &)> fill;
    } table[] = {
        {"random", [](std::vector<float> & x, std::mt19937 & rng) {
             test_util::uniform_float u(-3.0f, 3.0f);
             for (auto & v : x) v = u(rng);
         }},
        {"halfway quants: round to even", [](std::vector<float> & x, std::mt19937 &) {
             for (size_t i = 0; i < x.size(); ++i) x[i] = (float) ((int) (i % 255) - 127) * 0.5f;
             for (size_t b = 0; b < x.size(); b += 256) x[b] = -127.0f; // scale -1: iscale exactly 1
         }},
        {"largest magnitude first negative, then positive", [](std::vector<float> & x, std::mt19937 & rng) {
             test_util::uniform_float u(-1.0f, 1.0f);
             for (auto & v : x) v = u(rng);
             for (size_t b = 0; b < x.size(); b += 256) {
                 x[b + 7]   = -2.0f;
                 x[b + 200] = 2.0f;
             }
         }},
        {"all zero blocks between others", [](std::vector<float> & x, std::mt19937 & rng) {
             test_util::uniform_float u(-1.0f, 1.0f);
             for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 256) % 2 == 0 ? 0.0f : u(rng);
         }},
        {"tiny values: the inverse scale overflows", [](std::vector<float> & x, std::mt19937 & rng) {
             test_util::uniform_float u(-1.0f, 1.0f);
             for (auto & v : x) v = u(rng) * 1e-39f;
         }},
        {"huge values", [](std::vector<float> & x, std::mt19937 & rng) {
             test_util::uniform_float u(-1.0f, 1.0f);
             for (auto & v : x) v = u(rng) * 3e38f;
         }},
    };
    const dade_from_float_t road = dade_repack_row_quantizer(DADE_TYPE_Q8_K);
    std::mt19937            rng(83);
    for (const auto & c : table) {
        SCOPED_TRACE(c.name);
        std::vector<float> x(4 * 256);
        c.fill(x, rng);
        std::vector<block_q8_K> a(4), p(4);
        memset(a.data(), 0x5A, a.size() * sizeof(block_q8_K));
        memset(p.data(), 0xA5, p.size() * sizeof(block_q8_K));
        road(x.data(), a.data(), (int64_t) x.size());
        quantize_row_q8_K_ref(x.data(), p.data(), (int64_t) x.size());
        ASSERT_EQ(memcmp(a.data(), p.data(), a.size() * sizeof(block_q8_K)), 0);
    }
}

TEST(TiledRepack, ActivationOffsetIsItsOwnInverseAndOnlyTouchesItsStrip) {
    std::mt19937                     rng(79);
    std::unique_ptr<tiled_tile_src1> tile(new tiled_tile_src1);
    for (auto & q : tile->q) {
        q = (int8_t) rng();
    }
    std::vector<int8_t> before(tile->q, tile->q + sizeof(tile->q));
    tiled_repack_src1(tile.get(), 16, 2, false);
    ASSERT_EQ(memcmp(before.data(), tile->q, before.size()), 0);
    tiled_repack_src1(tile.get(), 16, 2, true);
    for (size_t i = 0; i < before.size(); ++i) {
        const bool strip = i >= 16 * 2 * 256 && i < 32 * 2 * 256;
        ASSERT_EQ((uint8_t) tile->q[i], strip ? (uint8_t) (before[i] + 128) : (uint8_t) before[i]) << i;
    }
    tiled_repack_src1(tile.get(), 16, 2, true);
    ASSERT_EQ(memcmp(before.data(), tile->q, before.size()), 0);
}

// The road fills q6_K weight tiles in one pass that also writes the
// compensation: the tile must equal the unpack followed by the compensation
// pass, byte for byte, for random block bytes (every scale byte, bits in
// every position) and the window shapes the frame uses. The column form's
// fill writes the same tile with every quant byte offset by −32.
TEST(TiledRepack, OnePassQ6KFillEqualsUnpackThenCompensation) {
#if defined(__x86_64__) || defined(_M_X64)
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no AVX2 form on this processor";
    }
    struct {
        int rows, count;
    } windows[] = {{1, 1}, {17, 1}, {256, 1}, {16, 2}, {5, 3}, {16, 16}};
    std::mt19937 rng(89);
    for (const auto & w : windows) {
        SCOPED_TRACE(testing::Message() << w.rows << " rows x " << w.count);
        const int               nb = w.count + 1;
        std::vector<block_q6_K> blocks((size_t) w.rows * nb);
        for (auto & b : blocks) {
            uint8_t * p = (uint8_t *) &b;
            for (size_t i = 0; i < sizeof(b); ++i) {
                p[i] = (uint8_t) rng();
            }
            b.d = dade_fp32_to_fp16((float) (rng() % 1000) / 999.0f);
        }
        // all-extreme blocks: bytes 63 and scales -128, then bytes 0
        block_q6_K & hi = blocks[1];
        block_q6_K & lo = blocks[1 + (size_t) (w.rows - 1) * nb + (w.count - 1)];
        memset(hi.ql, 0xFF, sizeof(hi.ql));
        memset(hi.qh, 0xFF, sizeof(hi.qh));
        memset(hi.scales, 0x80, sizeof(hi.scales));
        memset(lo.ql, 0, sizeof(lo.ql));
        memset(lo.qh, 0, sizeof(lo.qh));
        memset(lo.scales, 0x7F, sizeof(lo.scales));
        auto two = fresh_tile0(), one = fresh_tile0();
        tiled_unpack_src0(blocks.data() + 1, nb, w.rows, two.get(), w.count);
        tiled_repack_src0<16>(two.get(), w.rows, w.count, 32, true);
        tiled_unpack_q6_K_compensated_avx2(blocks.data() + 1, nb, w.rows, one.get(), w.count);
        ASSERT_EQ(memcmp(two.get(), one.get(), sizeof(tiled_tile_src0)), 0);
        auto off = fresh_tile0();
        tiled_unpack_q6_K_offset_avx2(blocks.data() + 1, nb, w.rows, off.get(), w.count);
        for (int i = 0; i < 256 * w.rows * w.count; ++i) {
            two->q[i] = (uint8_t) (two->q[i] - 32);
        }
        ASSERT_EQ(memcmp(two.get(), off.get(), sizeof(tiled_tile_src0)), 0);
    }
#else
    GTEST_SKIP() << "no vector form on this processor";
#endif
}

// The one-pass fill adds the byte-times-scale pair sums of two 32-byte runs
// in 16 bits before widening them: a pair sum lies within [2 · 63 · −128,
// 2 · 63 · 127] = [−16,128, 16,002], two within [−32,256, 32,004]. Blocks of
// one byte value and one scale at the ends of both ranges (and a mixed one
// whose runs alternate ends) must give the compensation of the formula,
// 128 · Σ scale · (byte − 32), exactly.
TEST(TiledRepack, OnePassQ6KCompensationAtItsSixteenBitBound) {
#if defined(__x86_64__) || defined(_M_X64)
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no AVX2 form on this processor";
    }
    struct extreme_case {
        const char * name;
        int          byte, scale;
    } cases[] = {
        {"lowest sums", 63, -128}, {"highest sums", 63, 127}, {"zero bytes, low scale", 0, -128},
        {"zero bytes, high scale", 0, 127}, {"mixed", -1, 0}, // runs alternate 63/0 and scales -128/127
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        block_q6_K b;
        memset(&b, 0, sizeof(b));
        b.d = dade_fp32_to_fp16(1.0f);
        int want_bytes[256], want_scales[16];
        for (int e = 0; e < 256; ++e) {
            // element e: 64-element half h, quarter j (run 4h + j), position l
            const int h = e / 128, j = e % 128 / 32, l = e % 32;
            const int x = c.byte >= 0 ? c.byte : (j % 2 == 0 ? 63 : 0);
            want_bytes[e] = x;
            uint8_t & lo = b.ql[64 * h + 32 * (j % 2) + l];
            lo          = (uint8_t) (j < 2 ? (lo & 0xF0) | (x & 0xF) : (lo & 0x0F) | ((x & 0xF) << 4));
            b.qh[32 * h + l] |= (uint8_t) ((x >> 4) << (2 * j));
        }
        for (int t = 0; t < 16; ++t) {
            want_scales[t] = c.byte >= 0 ? c.scale : (t % 2 == 0 ? -128 : 127);
            b.scales[t]    = (int8_t) want_scales[t];
        }
        int64_t want = 0;
        for (int e = 0; e < 256; ++e) {
            want += 128LL * want_scales[e / 16] * (want_bytes[e] - 32);
        }
        auto one = fresh_tile0();
        tiled_unpack_q6_K_compensated_avx2(&b, 1, 1, one.get(), 1);
        for (int e = 0; e < 256; ++e) {
            ASSERT_EQ(one->q[e], want_bytes[e]) << "element " << e;
        }
        EXPECT_EQ(one->mins[0], want);
    }
#else
    GTEST_SKIP() << "no vector form on this processor";
#endif
}

TEST(TiledRepack, WeightCompensationFollowsItsFormula) {
    std::mt19937 rng(83);
    auto         tile = fresh_tile0();
    for (auto & q : tile->q) {
        q = (uint8_t) (rng() % 64);
    }
    for (auto & s : tile->scales) {
        s = (int32_t) (rng() % 256) - 128;
    }
    tiled_repack_src0<16>(tile.get(), 16, 3, 32, true);
    for (int s = 0; s < 48; ++s) {
        int64_t comp = 0;
        for (int t = 0; t < 16; ++t) {
            int64_t sum = 0;
            for (int k = 0; k < 16; ++k) {
                sum += (int) tile->q[256 * s + 16 * t + k] - 32;
            }
            comp += tile->scales[16 * s + t] * sum * 128;
        }
        ASSERT_EQ(tile->mins[16 * s], comp) << s;
    }
    // an all-zero signed group stored around 128 compensates nothing
    auto zero = fresh_tile0();
    memset(zero->q, 128, sizeof(zero->q));
    for (auto & s : zero->scales) {
        s = 7;
    }
    tiled_repack_src0<32>(zero.get(), 4, 1, 128, true);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(zero->mins[8 * s], 0);
    }
    // disabled: nothing changes
    const int32_t keep = zero->mins[8 * 5];
    tiled_repack_src0<32>(zero.get(), 8, 1, 0, false);
    EXPECT_EQ(zero->mins[8 * 5], keep);
}

} // namespace

}  // namespace test_tiled_unpack

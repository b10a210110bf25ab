// Re-layout of plain quantised weights into interleaved blocks.
//
// Reference: every one of the 19 layouts is decoded back to values with the
// reading rules the kernels use (which byte, nibble or bit of an interleaved
// block holds which element of which row, written here from the kernels' own
// data models) and compared bit for bit with the plain dequantisation of the
// source rows. A few fixed fixtures pin single bytes, and the shape and size
// refusals are checked.

#include "test_repack_util.h"

#include "dade-cpu/repack/repack.h"

namespace test_repack_layout {

using namespace repack_test;
namespace rp = dade::cpu::repack;

namespace {

const bool death_setup = configure_death_tests();

int64_t values_per_block(enum dade_type type) {
    return dade_blck_size(type);
}

uint16_t rd16(const uint8_t * p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// ---- Kernel reading rules ------------------------------------------------------

// Decodes element e of row j of one interleaved block at blk.
using element_reader = float (*)(const uint8_t * blk, int j, int e, int IL, int R);

int signed_nibble(int c) {
    return c < 8 ? c : c - 16;
}

// 4-bit 32-element layouts: byte k·R·IL + j·IL + i, low nibble element
// k·IL + i, high nibble element 16 + k·IL + i.
int nibble_of(const uint8_t * qs, int j, int e, int IL, int R) {
    const int ee = e % 16;
    const int b  = qs[(ee / IL) * R * IL + j * IL + ee % IL];
    return e < 16 ? (b & 0x0F) : (b >> 4);
}
float read_q4_0(const uint8_t * blk, int j, int e, int IL, int R) {
    return (float) signed_nibble(nibble_of(blk + 2 * R, j, e, IL, R)) * half_to_f32(rd16(blk + 2 * j));
}
float read_iq4_nl(const uint8_t * blk, int j, int e, int IL, int R) {
    return half_to_f32(rd16(blk + 2 * j)) * (float) iq4nl_values[nibble_of(blk + 2 * R, j, e, IL, R)];
}
float read_mxfp4(const uint8_t * blk, int j, int e, int IL, int R) {
    return (float) fp4_values[nibble_of(blk + R, j, e, IL, R)] * ldexpf(1.0f, (int) blk[j] - 128);
}
// q8_0: value k·IL + i of row j at qs[k·4·IL + j·IL + i].
float read_q8_0(const uint8_t * blk, int j, int e, int IL, int) {
    const int8_t q = (int8_t) blk[8 + (e / IL) * 4 * IL + j * IL + e % IL];
    return half_to_f32(rd16(blk + 2 * j)) * (float) q;
}
// q8_0 over sixteen rows: value e of row j at qs[64·(e div 4) + 4·j + e mod 4],
// stored + 128 (XOR 0x80), after the 16 scales.
float read_q8_0_16(const uint8_t * blk, int j, int e, int, int) {
    const int q = (int) blk[32 + 64 * (e / 4) + 4 * j + e % 4] - 128;
    return half_to_f32(rd16(blk + 2 * j)) * (float) q;
}
// q1_0: 8-value interleave: bit e mod 8 of byte 4·(e div 8) + j; 4-value:
// nibble n = 4·(e div 4) + j, bit 4·(n mod 2) + e mod 4 of byte n div 2.
float read_q1_0(const uint8_t * blk, int j, int e, int IL, int) {
    const uint8_t * qs = blk + 8;
    int             bit;
    if (IL == 8) {
        bit = (qs[4 * (e / 8) + j] >> (e % 8)) & 1;
    } else {
        const int n = 4 * (e / 4) + j;
        bit         = (qs[n / 2] >> (4 * (n % 2) + e % 4)) & 1;
    }
    const float d = half_to_f32(rd16(blk + 2 * j));
    return bit ? d : -d;
}

// q4_K / q5_K: scale and min of sub-block s, column c.
void kx8_scale_min(const uint8_t * scales, int s, int c, int & sc, int & mn) {
    const uint8_t * b = scales + 12 * s;
    if (c < 4) {
        sc = b[c] & 63;
        mn = b[c + 4] & 63;
    } else {
        sc = (b[c + 4] & 15) + 16 * (b[c - 4] >> 6);
        mn = (b[c + 4] >> 4) + 16 * (b[c] >> 6);
    }
}
// The low 4 bits of element e of column c: step k, byte i at 8B·k + B·c + i;
// low nibble element 64p + o + i, high 64p + 32 + o + i (p = kB div 32,
// o = kB mod 32).
int kx8_low4(const uint8_t * qs, int c, int e, int B) {
    const int p    = e / 64;
    const int w    = e % 64;
    const int high = w >= 32;
    const int oi   = w % 32; // o + i
    const int k    = (64 * p / 2 + oi) / B; // kB = 32p + o
    const int i    = oi % B;
    const int b    = qs[8 * B * k + B * c + i];
    return high ? (b >> 4) : (b & 0x0F);
}
float read_kx8_value(const uint8_t * blk, int c, int e, int q, size_t scales_off) {
    int sc, mn;
    kx8_scale_min(blk + scales_off, e / 32, c, sc, mn);
    const float d    = half_to_f32(rd16(blk + 2 * c));
    const float dmin = half_to_f32(rd16(blk + 16 + 2 * c));
    return d * (float) sc * (float) q - dmin * (float) mn;
}
float read_q4_K(const uint8_t * blk, int c, int e, int B, int) {
    const block_q4_Kx8 * x = (const block_q4_Kx8 *) blk;
    return read_kx8_value(blk, c, e, kx8_low4(x->qs, c, e, B), offsetof(block_q4_Kx8, scales));
}
// q5_K fifth bit: position l byte at 8B·(l div B) + B·c + l mod B, bit u for
// element 32u + l.
float read_q5_K(const uint8_t * blk, int c, int e, int B, int) {
    const block_q5_Kx8 * x  = (const block_q5_Kx8 *) blk;
    const int            l  = e % 32;
    const int            u  = e / 32;
    const int            hb = (x->qh[8 * B * (l / B) + B * c + l % B] >> u) & 1;
    return read_kx8_value(blk, c, e, kx8_low4(x->qs, c, e, B) | (hb << 4), offsetof(block_q5_Kx8, scales));
}
// q6_K: ql step k, byte 8B·k + B·c + i: low nibble element 128h + r + i,
// high + 64 (h = kB div 64, r = kB mod 64); qh position q at
// 8B·(q div B) + B·c + q mod B; element 128h + 32j + l takes bits 2j, 2j+1
// of position 32h + l.
float read_q6_K(const uint8_t * blk, int c, int e, int B, int) {
    const block_q6_Kx8 * x    = (const block_q6_Kx8 *) blk;
    const int            h    = e / 128;
    const int            w    = e % 128;
    const int            high = w >= 64;
    const int            ri   = w % 64; // r + i
    const int            k    = (64 * h + ri) / B;
    const int            i    = ri % B;
    const int            lb   = x->ql[8 * B * k + B * c + i];
    const int            low4 = high ? (lb >> 4) : (lb & 0x0F);
    const int            jj   = (e % 128) / 32;
    const int            l    = e % 32;
    const int            pos  = 32 * h + l;
    const int            hb   = (x->qh[8 * B * (pos / B) + B * c + pos % B] >> (2 * jj)) & 3;
    const float          d    = half_to_f32(x->d[c]);
    return d * (float) x->scales[8 * (e / 16) + c] * (float) ((low4 | (hb << 4)) - 32);
}
// q2_K: scales byte 16·(t div 2) + 2c + t mod 2 (low: scale, high: min); qs
// step k byte i at 64k + 8c + i, bits 2g, 2g+1 element
// 128·(k div 4) + 32g + 8·(k mod 4) + i.
float read_q2_K(const uint8_t * blk, int c, int e, int, int) {
    const block_q2_Kx8 * x  = (const block_q2_Kx8 *) blk;
    const int            t  = e / 16;
    const uint8_t        sb = x->scales[16 * (t / 2) + 2 * c + t % 2];
    const int            hh = e / 128;
    const int            g  = (e % 128) / 32;
    const int            k  = 4 * hh + (e % 32) / 8;
    const int            i  = e % 8;
    const int            q  = (x->qs[64 * k + 8 * c + i] >> (2 * g)) & 3;
    const float          d  = half_to_f32(x->d[c]);
    const float          dm = half_to_f32(x->dmin[c]);
    return d * (float) (sb & 15) * (float) q - dm * (float) (sb >> 4);
}

using repack_fn = int (*)(struct dade_tensor *, const void *, size_t);

struct layout_case {
    const char *   name;
    enum dade_type type;
    int            R;
    int            IL;
    repack_fn      repack;
    element_reader read;
};

const layout_case cases[] = {
    {"q1_0_4x4", DADE_TYPE_Q1_0, 4, 4, rp::repack<block_q1_0, 4, 4>, read_q1_0},
    {"q1_0_4x8", DADE_TYPE_Q1_0, 4, 8, rp::repack<block_q1_0, 8, 4>, read_q1_0},
    {"q4_0_4x4", DADE_TYPE_Q4_0, 4, 4, rp::repack<block_q4_0, 4, 4>, read_q4_0},
    {"q4_0_4x8", DADE_TYPE_Q4_0, 4, 8, rp::repack<block_q4_0, 8, 4>, read_q4_0},
    {"q4_0_8x8", DADE_TYPE_Q4_0, 8, 8, rp::repack<block_q4_0, 8, 8>, read_q4_0},
    {"q4_K_8x4", DADE_TYPE_Q4_K, 8, 4, rp::repack<block_q4_K, 4, 8>, read_q4_K},
    {"q4_K_8x8", DADE_TYPE_Q4_K, 8, 8, rp::repack<block_q4_K, 8, 8>, read_q4_K},
    {"q5_K_8x4", DADE_TYPE_Q5_K, 8, 4, rp::repack<block_q5_K, 4, 8>, read_q5_K},
    {"q5_K_8x8", DADE_TYPE_Q5_K, 8, 8, rp::repack<block_q5_K, 8, 8>, read_q5_K},
    {"q6_K_8x4", DADE_TYPE_Q6_K, 8, 4, rp::repack<block_q6_K, 4, 8>, read_q6_K},
    {"q6_K_8x8", DADE_TYPE_Q6_K, 8, 8, rp::repack<block_q6_K, 8, 8>, read_q6_K},
    {"q2_K_8x8", DADE_TYPE_Q2_K, 8, 8, rp::repack<block_q2_K, 8, 8>, read_q2_K},
    {"iq4_nl_4x4", DADE_TYPE_IQ4_NL, 4, 4, rp::repack<block_iq4_nl, 4, 4>, read_iq4_nl},
    {"iq4_nl_8x8", DADE_TYPE_IQ4_NL, 8, 8, rp::repack<block_iq4_nl, 8, 8>, read_iq4_nl},
    {"mxfp4_4x4", DADE_TYPE_MXFP4, 4, 4, rp::repack<block_mxfp4, 4, 4>, read_mxfp4},
    {"mxfp4_8x8", DADE_TYPE_MXFP4, 8, 8, rp::repack<block_mxfp4, 8, 8>, read_mxfp4},
    {"q8_0_4x4", DADE_TYPE_Q8_0, 4, 4, rp::repack<block_q8_0, 4, 4>, read_q8_0},
    {"q8_0_4x8", DADE_TYPE_Q8_0, 4, 8, rp::repack<block_q8_0, 8, 4>, read_q8_0},
    {"q8_0_16x4", DADE_TYPE_Q8_0, 16, 4, rp::repack<block_q8_0, 4, 16>, read_q8_0_16},
};

void PrintTo(const layout_case & c, std::ostream * os) {
    *os << c.name;
}

class RepackLayout : public ::testing::TestWithParam<layout_case> {};

// Three block columns and two row groups in two planes: block order, group
// order and the planes all show in the decoded rows.
TEST_P(RepackLayout, DecodesToThePlainValues) {
    const layout_case & lc = GetParam();
    std::mt19937        rng(1234);
    const int64_t       qk   = values_per_block(lc.type);
    const int64_t       ne0  = 3 * qk;
    const int64_t       ne1  = 2 * lc.R;
    const int64_t       ne2  = 2;
    const int64_t       rows = ne1 * ne2;

    Context       ctx(dade_row_size(lc.type, ne0) * rows + 4096, false);
    dade_tensor * t    = dade_new_tensor_3d(ctx, lc.type, ne0, ne1, ne2);
    const auto    data = random_rows(lc.type, ne0, rows, rng);
    ASSERT_EQ(lc.repack(t, data.data(), data.size()), 0);

    const auto      plain = dequantize(lc.type, data.data(), ne0, rows);
    const int64_t   nb    = ne0 / qk;
    const size_t    bsize = dade_type_size(lc.type) * lc.R;
    const uint8_t * base  = (const uint8_t *) t->data;
    for (int64_t row = 0; row < rows; ++row) {
        const int64_t g = row / lc.R;
        const int     j = (int) (row % lc.R);
        for (int64_t e = 0; e < ne0; ++e) {
            const uint8_t * blk = base + (g * nb + e / qk) * bsize;
            const float     v   = lc.read(blk, j, (int) (e % qk), lc.IL, lc.R);
            ASSERT_EQ(bits(v), bits(plain[row * ne0 + e])) << lc.name << " row " << row << " element " << e;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, RepackLayout, ::testing::ValuesIn(cases),
                         [](const auto & info) { return std::string(info.param.name); });

// ---- Fixed bytes -------------------------------------------------------------------

TEST(RepackLayoutBytes, Q4_0FourByFourInterleavesRowsAndFlipsTheTopBits) {
    // 8 rows of 64 values: blocks 0, 1 belong to rows 0..3, blocks 2, 3 to rows 4..7
    Context       ctx(1 << 16, false);
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_0, 64, 8);
    std::vector<block_q4_0> src(16);
    for (int r = 0; r < 8; ++r) {
        for (int b = 0; b < 2; ++b) {
            block_q4_0 & blk = src[r * 2 + b];
            blk.d            = (uint16_t) (0x3C00 + 16 * r + b);
            for (int i = 0; i < 16; ++i) {
                blk.qs[i] = (uint8_t) (r * 32 + b * 16 + i);
            }
        }
    }
    ASSERT_EQ((rp::repack<block_q4_0, 4, 4>(t, src.data(), src.size() * sizeof(block_q4_0))), 0);
    const block_q4_0x4 * out = (const block_q4_0x4 *) t->data;
    for (int blk = 0; blk < 4; ++blk) {
        const int g = blk / 2, b = blk % 2;
        for (int r = 0; r < 4; ++r) {
            EXPECT_EQ(out[blk].d[r], src[(4 * g + r) * 2 + b].d);
        }
        for (int c = 0; c < 16; ++c) { // chunk c: 4 bytes of row c mod 4
            for (int i = 0; i < 4; ++i) {
                const uint8_t want = src[(4 * g + c % 4) * 2 + b].qs[(c / 4) * 4 + i] ^ 0x88;
                EXPECT_EQ(out[blk].qs[4 * c + i], want) << "block " << blk << " chunk " << c;
            }
        }
    }
}

TEST(RepackLayoutBytes, Q8_0SixteenRowsStoreUnsignedBytes) {
    // 16 rows of one block: row r's scale at d[r]; its quants 0..3 in bytes
    // 4r..4r+3, quants 4..7 in bytes 64 + 4r.., each + 128
    std::vector<block_q8_0> rows(16);
    for (int r = 0; r < 16; ++r) {
        rows[r].d = (dade_half) (0x3C00 + r);
        for (int e = 0; e < 32; ++e) {
            rows[r].qs[e] = (int8_t) (r + e);
        }
    }
    rows[3].qs[5]  = -128;
    rows[3].qs[6]  = 127;
    rows[3].qs[7]  = 0;
    Context       ctx(sizeof(block_q8_0) * 16 + 4096, false);
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_Q8_0, 32, 16);
    ASSERT_EQ((rp::repack<block_q8_0, 4, 16>(t, rows.data(), rows.size() * sizeof(block_q8_0))), 0);
    const block_q8_0x16 & b = *(const block_q8_0x16 *) t->data;
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(b.d[r], 0x3C00 + r);
    }
    EXPECT_EQ(b.qs[0], 128);          // row 0 value 0
    EXPECT_EQ(b.qs[4 * 5 + 2], 135);  // row 5 value 2: 7 + 128
    EXPECT_EQ(b.qs[64 + 12 + 1], 0);  // row 3 value 5: -128
    EXPECT_EQ(b.qs[64 + 12 + 2], 255); // row 3 value 6: 127
    EXPECT_EQ(b.qs[64 + 12 + 3], 128); // row 3 value 7: 0
    EXPECT_EQ(b.qs[448 + 60 + 3], 15 + 31 + 128); // row 15 value 31, the last byte
}

TEST(RepackLayoutBytes, Q4_0NibbleEncoding) {
    struct {
        uint8_t in, out;
    } table[] = {{0x00, 0x88}, {0x88, 0x00}, {0xFF, 0x77}, {0x8F, 0x07}};
    for (const auto & c : table) {
        Context                 ctx(1 << 14, false);
        dade_tensor *           t = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_0, 32, 8);
        std::vector<block_q4_0> src(8);
        for (auto & b : src) {
            b.d = 0x3C00;
            memset(b.qs, c.in, 16);
        }
        ASSERT_EQ((rp::repack<block_q4_0, 8, 8>(t, src.data(), src.size() * sizeof(block_q4_0))), 0);
        EXPECT_EQ(((const block_q4_0x8 *) t->data)->qs[0], c.out) << (int) c.in;
    }
}

TEST(RepackLayoutBytes, Q1_0FourValueInterleave) {
    Context                 ctx(1 << 14, false);
    dade_tensor *           t = dade_new_tensor_2d(ctx, DADE_TYPE_Q1_0, 128, 4);
    std::vector<block_q1_0> src(4);
    memset(src.data(), 0, src.size() * sizeof(block_q1_0));
    src[1].qs[0] = 0x0F;
    ASSERT_EQ((rp::repack<block_q1_0, 4, 4>(t, src.data(), src.size() * sizeof(block_q1_0))), 0);
    const block_q1_0x4 * out = (const block_q1_0x4 *) t->data;
    EXPECT_EQ(out->qs[0], 0xF0);
    for (int i = 1; i < 64; ++i) {
        EXPECT_EQ(out->qs[i], 0) << i;
    }
}

TEST(RepackLayoutBytes, Q4_KScaleOfRowFiveSplitsOverTwoBytes) {
    Context                 ctx(1 << 16, false);
    dade_tensor *           t = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_K, 256, 8);
    std::vector<block_q4_K> src(8);
    memset(src.data(), 0, src.size() * sizeof(block_q4_K));
    src[5].scales[0] = 0x3F; // scale of sub-block 0
    ASSERT_EQ((rp::repack<block_q4_K, 8, 8>(t, src.data(), src.size() * sizeof(block_q4_K))), 0);
    const block_q4_Kx8 * out = (const block_q4_Kx8 *) t->data;
    for (int i = 0; i < 96; ++i) {
        const uint8_t want = i == 1 ? 0xC0 : i == 9 ? 0x0F : 0;
        EXPECT_EQ(out->scales[i], want) << i;
    }
}

// ---- Shapes and sizes ---------------------------------------------------------------

TEST(RepackLayoutShape, OnlyNe1DecidesWhetherTheLayoutFits) {
    struct {
        int64_t ne1, ne2;
        int     R;
        int     result;
    } table[] = {{6, 1, 4, -1}, {4, 1, 8, -1}, {12, 2, 8, -1}, {8, 3, 8, 0}, {0, 1, 8, 0}, {8, 0, 8, 0}};
    for (const auto & c : table) {
        Context       ctx(1 << 16, false);
        dade_tensor * t = dade_new_tensor_3d(ctx, DADE_TYPE_Q4_0, 32, c.ne1, c.ne2);
        std::vector<uint8_t> data(dade_nbytes(t), 0x5A);
        memset(t->data, 0xEE, dade_nbytes(t));
        const int got = c.R == 4 ? rp::repack<block_q4_0, 4, 4>(t, data.data(), data.size())
                                 : rp::repack<block_q4_0, 8, 8>(t, data.data(), data.size());
        EXPECT_EQ(got, c.result) << c.ne1 << "x" << c.ne2 << " R " << c.R;
        if (got != 0) {
            for (size_t i = 0; i < dade_nbytes(t); ++i) {
                ASSERT_EQ(((uint8_t *) t->data)[i], 0xEE) << "refused layout wrote byte " << i;
            }
        }
    }
}

TEST(RepackLayoutDeath, ShortDataAbortsBeforeTheShapeTest) {
    Context       ctx(1 << 14, false);
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_0, 32, 6); // also the wrong shape for R 8
    std::vector<uint8_t> data(dade_nbytes(t));
    EXPECT_DEATH((rp::repack<block_q4_0, 8, 8>(t, data.data(), data.size() - 1)),
                 assert_re("data_size == nrow * nblocks * sizeof(block_q4_0)"));
}

TEST(RepackLayoutDeath, WrongTypeAborts) {
    Context       ctx(1 << 14, false);
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_Q8_0, 32, 8);
    std::vector<uint8_t> data(dade_nbytes(t));
    EXPECT_DEATH((rp::repack<block_iq4_nl, 8, 8>(t, data.data(), data.size())),
                 assert_re("t->type == DADE_TYPE_IQ4_NL"));
}

} // namespace

}  // namespace test_repack_layout

// Row validation: sizes, non-finite values and block scales, and the exact
// messages on standard error.
#include "test_quants_common.h"

#include "dade-quantize.h"

#include <cfloat>
#include <cmath>

namespace test_quants_validate {

using namespace qtest;

namespace {

// Pairs the return value with everything written to standard error during the call, so a test can
// check both the verdict and the exact wording. Tests that expect silence on success compare err
// with an empty string.
struct Result {
    bool        ok;
    std::string err;
};

// Capture has to start before the call and is ended by GetCapturedStderr, which also hands back
// the text. Each call therefore sees only its own message, and a test can call this repeatedly.
// Any extra output on standard error during the call lands in err and breaks the exact
// comparisons.
Result validate(enum dade_type type, const void * data, size_t nbytes) {
    ::testing::internal::CaptureStderr();
    const bool ok = dade_validate_row_data(type, data, nbytes);
    return { ok, ::testing::internal::GetCapturedStderr() };
}

// Writes the low byte first, so 0x7C00 is stored as 00 7C. There is no bounds check: off + 1 must
// lie inside v.
void put_u16(std::vector<uint8_t> & v, size_t off, uint16_t h) {
    v[off]     = (uint8_t) h;
    v[off + 1] = (uint8_t) (h >> 8);
}

TEST(QuantsValidate, EmptyRowsPassForEveryValidType) {
    for (int t = 0; t < DADE_TYPE_COUNT; ++t) {
        // Three kinds of id are skipped: those with no type size, Q8_1, which has a size but is
        // refused as a row type, and the grid types, which GridIquantsRefused covers.
        if (dade_type_size((enum dade_type) t) == 0 || t == DADE_TYPE_Q8_1 ||
            dade_quants_type_is_grid_iquant((enum dade_type) t)) {
            continue;
        }
        // A null pointer is acceptable here because zero bytes leave nothing to read.
        const Result r = validate((enum dade_type) t, nullptr, 0);
        EXPECT_TRUE(r.ok) << dade_type_name((enum dade_type) t);
        EXPECT_EQ(r.err, "");
    }
}

TEST(QuantsValidate, InvalidTypes) {
    for (int t : { 4, 5, 31, 32, 33, 36, 37, 38, 44, 1000, -1 }) {
        const Result r = validate((enum dade_type) t, nullptr, 0);
        EXPECT_FALSE(r.ok) << t;
        EXPECT_EQ(r.err, "dade_validate_row_data: invalid type " + std::to_string(t) + "\n");
    }
    // 72 bytes is a whole number of Q8_1 blocks, so the size is not what gets refused. With 37
    // bytes BadSizes expects the size message for the same type, which fixes the order: size
    // first, then type.
    std::vector<uint8_t> q8_1(72, 0);
    const Result r = validate(DADE_TYPE_Q8_1, q8_1.data(), q8_1.size());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "dade_validate_row_data: invalid type 9\n");
}

TEST(QuantsValidate, BadSizes) {
    std::vector<uint8_t> buf(512, 0);
    // One byte more than a single 34-byte block. The buffer is larger than any size passed in this
    // test, so the sizes are wrong only on paper.
    const Result r = validate(DADE_TYPE_Q8_0, buf.data(), 35);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "dade_validate_row_data: invalid size 35 for type q8_0 (type size = 34)\n");
    struct Case {
        enum dade_type type;
        size_t         nbytes;
    };
    // Each size leaves a partial element or block: 6 bytes is one and a half F32 values, 12 is one
    // and a half I64 values, and 18 is one 17-byte MXFP4 block plus a byte. The Q8_1 entry shows
    // that the size is checked before that type is refused.
    const Case cases[] = { { DADE_TYPE_F32, 6 },     { DADE_TYPE_F16, 3 },   { DADE_TYPE_Q4_K, 145 },
                           { DADE_TYPE_NVFP4, 35 },  { DADE_TYPE_I64, 12 },  { DADE_TYPE_Q8_1, 37 },
                           { DADE_TYPE_MXFP4, 18 },  { DADE_TYPE_TQ1_0, 53 } };
    for (const Case & c : cases) {
        const Result rc = validate(c.type, buf.data(), c.nbytes);
        EXPECT_FALSE(rc.ok) << dade_type_name(c.type);
        EXPECT_NE(rc.err.find("invalid size " + std::to_string(c.nbytes)), std::string::npos) << rc.err;
    }
}

TEST(QuantsValidate, PlainFloatElements) {
    std::vector<float> f(5, 1.0f);
    EXPECT_TRUE(validate(DADE_TYPE_F32, f.data(), 20).ok);
    f[3] = INFINITY;
    Result r = validate(DADE_TYPE_F32, f.data(), 20);
    EXPECT_FALSE(r.ok);
    // For plain element types the block number in the message is the element index.
    EXPECT_EQ(r.err, "dade_validate_row_data: found inf value at block 3\n");
    f[3] = 1.0f;
    f[4] = -NAN;
    r = validate(DADE_TYPE_F32, f.data(), 20);
    EXPECT_EQ(r.err, "dade_validate_row_data: found nan value at block 4\n");

    // 0x0001 is a subnormal half and must pass, so the first report is for the infinity at index
    // 2. In binary16 an all-ones exponent means infinity when the mantissa is zero (0x7C00) and
    // NaN otherwise (0xFE01).
    std::vector<uint16_t> h = { 0x3C00, 0x0001, 0x7C00, 0x3C00 };
    r = validate(DADE_TYPE_F16, h.data(), 8);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "dade_validate_row_data: found inf value at block 2\n");
    h[2] = 0xFE01;
    r = validate(DADE_TYPE_F16, h.data(), 8);
    EXPECT_EQ(r.err, "dade_validate_row_data: found nan value at block 2\n");
    h[2] = 0xFC00; // negative infinity
    EXPECT_NE(validate(DADE_TYPE_F16, h.data(), 8).err.find("inf value at block 2"), std::string::npos);
    // The largest finite half, one step below infinity.
    h[2] = 0x7BFF;
    EXPECT_TRUE(validate(DADE_TYPE_F16, h.data(), 8).ok);

    // 1e300 is finite as a double but would overflow a float, so this passes only if the elements
    // are tested at full width.
    std::vector<double> d = { 1e300, -1e300, 0.0 };
    EXPECT_TRUE(validate(DADE_TYPE_F64, d.data(), 24).ok);
    d[1] = -INFINITY;
    r = validate(DADE_TYPE_F64, d.data(), 24);
    EXPECT_EQ(r.err, "dade_validate_row_data: found inf value at block 1\n");
}

TEST(QuantsValidate, Bf16CountsNaNsFirst) {
    // Two NaNs of opposite sign with an infinity between them. The message gives a total for the
    // row instead of the first position, and the infinity is left out of it while any NaN is
    // present.
    std::vector<uint16_t> b = { 0x3F80, 0x7FC1, 0x7F80, 0xFF81, 0x0000 };
    Result r = validate(DADE_TYPE_BF16, b.data(), 10);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "dade_validate_row_data: found 2 NaNs in row of 5 BF16 values\n");
    b[1] = 0x3F80;
    b[3] = 0xFF80;
    r = validate(DADE_TYPE_BF16, b.data(), 10);
    EXPECT_EQ(r.err, "dade_validate_row_data: found 2 infinities in row of 5 BF16 values\n");
    b[2] = b[3] = 0x7F7F;
    EXPECT_TRUE(validate(DADE_TYPE_BF16, b.data(), 10).ok);
}

// The binary16 block scales of every type sit where the layouts put them.
TEST(QuantsValidate, BlockScales) {
    struct Case {
        enum dade_type type;
        size_t         first;
        int            second; // -1: one field only
    };
    const Case cases[] = {
        { DADE_TYPE_Q4_0, 0, -1 },   { DADE_TYPE_Q5_0, 0, -1 },   { DADE_TYPE_Q8_0, 0, -1 },
        { DADE_TYPE_Q1_0, 0, -1 },   { DADE_TYPE_Q2_0, 0, -1 },   { DADE_TYPE_IQ4_NL, 0, -1 },
        { DADE_TYPE_IQ4_XS, 0, -1 }, { DADE_TYPE_Q4_1, 0, 2 },    { DADE_TYPE_Q5_1, 0, 2 },
        { DADE_TYPE_Q4_K, 0, 2 },    { DADE_TYPE_Q5_K, 0, 2 },    { DADE_TYPE_Q2_K, 80, 82 },
        { DADE_TYPE_Q3_K, 108, -1 }, { DADE_TYPE_Q6_K, 208, -1 }, { DADE_TYPE_TQ1_0, 52, -1 },
        { DADE_TYPE_TQ2_0, 64, -1 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(dade_type_name(c.type));
        const size_t ts = dade_type_size(c.type);
        std::vector<uint8_t> row(3 * ts, 0);
        // Finite factors everywhere; other bytes hold patterns that would be
        // non-finite if they were read as factors.
        for (size_t i = 0; i < row.size(); ++i) row[i] = 0xFF;
        // Runs after the 0xFF fill, since 0xFFFF read as binary16 is a NaN. Only the listed
        // offsets become 1.0, so a validator reading a scale from any other offset would reject
        // the row.
        for (size_t b = 0; b < 3; ++b) {
            put_u16(row, b * ts + c.first, 0x3C00);
            if (c.second >= 0) put_u16(row, b * ts + (size_t) c.second, 0x3C00);
        }
        EXPECT_TRUE(validate(c.type, row.data(), row.size()).ok);

        std::vector<uint8_t> bad = row;
        // Only the last of the three blocks is bad, so the stride matters as well as the offset:
        // for Q8_0 the scale is at 2 * 34 + 0 = 68.
        put_u16(bad, 2 * ts + c.first, 0x7C00);
        Result r = validate(c.type, bad.data(), bad.size());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "dade_validate_row_data: found inf value at block 2\n");

        bad = row;
        put_u16(bad, 1 * ts + c.first, 0x7E00);
        r = validate(c.type, bad.data(), bad.size());
        EXPECT_EQ(r.err, "dade_validate_row_data: found nan value at block 1\n");

        if (c.second >= 0) {
            bad = row;
            put_u16(bad, 0 * ts + (size_t) c.second, 0xFC00);
            r = validate(c.type, bad.data(), bad.size());
            EXPECT_EQ(r.err, "dade_validate_row_data: found inf value at block 0\n");
            // A NaN first field is reported before the second is looked at.
            put_u16(bad, 0 * ts + c.first, 0x7D00);
            r = validate(c.type, bad.data(), bad.size());
            EXPECT_EQ(r.err, "dade_validate_row_data: found nan value at block 0\n");
        }
    }
}

TEST(QuantsValidate, Q8_KFloatScale) {
    std::vector<block_q8_K> b(2);
    memset(b.data(), 0, sizeof(block_q8_K) * 2);
    b[0].d = 1.0f;
    // A negative scale is valid; only non-finite values are refused.
    b[1].d = -2.0f;
    EXPECT_TRUE(validate(DADE_TYPE_Q8_K, b.data(), sizeof(block_q8_K) * 2).ok);
    b[1].d = -INFINITY;
    EXPECT_EQ(validate(DADE_TYPE_Q8_K, b.data(), sizeof(block_q8_K) * 2).err,
              "dade_validate_row_data: found inf value at block 1\n");
    b[1].d = NAN;
    EXPECT_EQ(validate(DADE_TYPE_Q8_K, b.data(), sizeof(block_q8_K) * 2).err,
              "dade_validate_row_data: found nan value at block 1\n");
}

TEST(QuantsValidate, Mxfp4Exponent) {
    std::vector<block_mxfp4> b(3);
    memset(b.data(), 0x3B, sizeof(block_mxfp4) * 3); // codes 11 and 3: magnitude 3, finite below e = 255
    // Must follow the memset, which also filled e with 0x3B. At e = 254 the magnitude is 3 x
    // 2^126, below the overflow point of 2^128.
    for (auto & x : b) x.e = 0xFE;
    EXPECT_TRUE(validate(DADE_TYPE_MXFP4, b.data(), sizeof(block_mxfp4) * 3).ok);
    b[2].e = 0xFF;
    const Result r = validate(DADE_TYPE_MXFP4, b.data(), sizeof(block_mxfp4) * 3);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "dade_validate_row_data: found invalid e value 255 at block 2\n");
}

// Every exponent with every code: a block passes exactly when e is not 0xFF
// and the value the code stands for, 2 x E2M1(code) x 2^(e - 128) computed
// here in double, is below the float overflow threshold; the dequantised row
// of a passing block is finite.
TEST(QuantsValidate, Mxfp4EveryExponentAndCode) {
    const double e2m1[16] = { 0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6 };
    int rejected_finite_e = 0;
    for (int e = 0; e < 256; ++e) {
        for (int code = 0; code < 16; ++code) {
            // the code in one position only, zeros elsewhere; the position moves with e
            block_mxfp4 b;
            memset(&b, 0, sizeof(b));
            b.e = (uint8_t) e;
            // Positions 0 to 15 use the low nibbles of qs and 16 to 31 the high ones. With e = 10
            // and code 12, pos is 22, so the code goes to the high nibble of qs[6].
            const int pos = (e + code) % QK_MXFP4;
            b.qs[pos % 16] = (uint8_t) (pos < 16 ? code : code << 4);

            // The product is formed in double because it can pass the float range. For e = 253 and
            // code 6 it is 8 x 2^125 = 2^128, just too large, while code 5 gives 6 x 2^125 and
            // fits. At e = 252 even magnitude 12 fits.
            const double value   = std::ldexp(2.0 * e2m1[code], e - 128);
            const bool   finite  = std::fabs(value) <= (double) FLT_MAX;
            const Result r       = validate(DADE_TYPE_MXFP4, &b, sizeof(b));
            SCOPED_TRACE("e " + std::to_string(e) + " code " + std::to_string(code));
            // 0xFF is refused whatever the codes are, even for an all-zero block, and with its own
            // message, so it stays out of the count below.
            if (e == 0xFF) {
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.err, "dade_validate_row_data: found invalid e value 255 at block 0\n");
                continue;
            }
            EXPECT_EQ(r.ok, finite);
            if (!finite) {
                ++rejected_finite_e;
                EXPECT_EQ(r.err, "dade_validate_row_data: found e value " + std::to_string(e) + " with code " +
                                     std::to_string(code) + " at block 0: the value is not finite\n");
                continue;
            }
            EXPECT_EQ(r.err, "");
            float y[QK_MXFP4];
            dade_get_type_traits(DADE_TYPE_MXFP4)->to_float(&b, y, QK_MXFP4);
            for (int j = 0; j < QK_MXFP4; ++j) {
                ASSERT_TRUE(std::isfinite(y[j])) << j;
            }
            // Exact equality is right because small multiples of powers of two, down to 2^-128
            // here, are exact in float. The comparison does not tell -0.0 from 0.0.
            EXPECT_EQ((double) y[pos], value);
        }
    }
    // e = 253 refuses the codes of magnitude 8 and 12, e = 254 those of 4 to 12: 4 + 8 in all
    EXPECT_EQ(rejected_finite_e, 12);
}

// The first bad block of a row is named, after good blocks at the same exponent.
TEST(QuantsValidate, Mxfp4OverflowInALaterBlock) {
    std::vector<block_mxfp4> b(4);
    memset(b.data(), 0, sizeof(block_mxfp4) * 4);
    for (auto & x : b) {
        x.e = 0xFD;
        memset(x.qs, 0x55, sizeof(x.qs)); // code 5, magnitude 6: finite at 0xFD
    }
    EXPECT_TRUE(validate(DADE_TYPE_MXFP4, b.data(), sizeof(block_mxfp4) * 4).ok);
    // The low nibble stays at code 5, so only the high one overflows: 12 x 2^125 is 1.5 x 2^128.
    b[2].qs[15] = 0x75; // high nibble 7, magnitude 12: the last value of the block
    const Result r = validate(DADE_TYPE_MXFP4, b.data(), sizeof(block_mxfp4) * 4);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "dade_validate_row_data: found e value 253 with code 7 at block 2: the value is not finite\n");
}

TEST(QuantsValidate, Nvfp4AndIntegersOnlyCheckSize) {
    std::vector<uint8_t> b(72, 0x7F);
    EXPECT_TRUE(validate(DADE_TYPE_NVFP4, b.data(), 72).ok);
    // 64 bytes is a whole number of elements at each of the four widths, and every bit pattern is
    // a valid integer.
    std::vector<uint8_t> ones(64, 0xFF);
    for (enum dade_type t : { DADE_TYPE_I8, DADE_TYPE_I16, DADE_TYPE_I32, DADE_TYPE_I64 }) {
        EXPECT_TRUE(validate(t, ones.data(), 64).ok) << dade_type_name(t);
    }
}

TEST(QuantsValidate, F8E4M3NaNBytes) {
    // The largest finite values of both signs and both zeros. This format has no infinities, and
    // its only NaNs are 0x7F and 0xFF, one step above the first two.
    const uint8_t good[4] = { 0x7E, 0xFE, 0x00, 0x80 };
    EXPECT_TRUE(validate(DADE_TYPE_F8_E4M3, good, 4).ok);
    for (uint8_t nan : { (uint8_t) 0x7F, (uint8_t) 0xFF }) {
        const uint8_t row[5] = { 0x38, 0x38, 0x38, nan, 0x38 };
        const Result  r      = validate(DADE_TYPE_F8_E4M3, row, 5);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "dade_validate_row_data: found NaN at index 3 in row of 5 F8_E4M3 values\n");
    }
}

// The grid i-quant types cannot be used by this build: their rows are refused
// with a message naming the type.
TEST(QuantsValidate, GridIquantsRefused) {
    for (enum dade_type t : { DADE_TYPE_IQ2_XXS, DADE_TYPE_IQ2_XS, DADE_TYPE_IQ2_S, DADE_TYPE_IQ3_XXS,
                              DADE_TYPE_IQ3_S, DADE_TYPE_IQ1_S, DADE_TYPE_IQ1_M }) {
        // Two whole blocks give a valid size, so the refusal can only be about the type.
        std::vector<uint8_t> row(2 * dade_type_size(t), 0);
        const Result r = validate(t, row.data(), row.size());
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.err.find(std::string("type ") + dade_type_name(t) + " is not supported"), std::string::npos)
            << r.err;
    }
}

// Quantiser output always validates.
TEST(QuantsValidate, QuantisedRowsPass) {
    // Ties the quantisers to the validator: a non-finite scale written by one, or a scale read
    // from the wrong offset by the other, would fail here.
    const auto x = gaussian(1024, 3);
    for (const auto & r : storable_types()) {
        const auto q = quantize_ref(r.type, x);
        EXPECT_TRUE(validate(r.type, q.data(), q.size()).ok) << dade_type_name(r.type);
    }
}

} // namespace

}  // namespace test_quants_validate

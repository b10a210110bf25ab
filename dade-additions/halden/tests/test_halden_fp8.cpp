// The 8-bit float decoders of the image worker's build: every byte of
// f8_e4m3 and f8_e5m2 against the numpy reference (reference/fp8_reference.py:
// e4m3 from its bit layout, e5m2 through numpy's float16), bit for bit, for
// the scalar decoders and the row converters; the defining codes as known
// values; the row decoder's unrolled body and tail against the scalar one;
// the fractional type size; and the quantiser's refusal of f8_e5m2.

#include <gtest/gtest.h>

#include "dade-halden-fp8.h"
#include "python_scripts.h"
#include "dade-quantize.h"
#include "test_util.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

namespace test_halden_fp8 {

namespace {

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// Bit patterns compare as hex text, so that a failure reads as the pattern.
std::string hex(uint32_t u, int digits = 8) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%0*X", digits, u);
    return buf;
}

struct Expected { uint32_t e4m3, e5m2; };

// The reference's decoded bit patterns of bytes 0..255.
std::vector<Expected> reference_codes() {
    std::vector<Expected> out;
    const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + HALDEN_FP8_REFERENCE + "'";
    // (a process forked from the program's script server)
    const python_scripts::Run r = python_scripts::run_command(cmd);
    EXPECT_NE(r.status, -1) << cmd;
    if (r.status == -1) {
        return out;
    }
    unsigned           code = 0, a = 0, b = 0;
    std::istringstream lines(r.out);
    while (lines >> std::hex >> code >> a >> b) {
        EXPECT_EQ(code, out.size()) << "reference line out of order";
        out.push_back({ a, b });
    }
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_EQ(out.size(), 256u) << cmd;
    return out;
}

TEST(HaldenFp8, EveryByteDecodesAsTheReference) {
    const std::vector<Expected> ref = reference_codes();
    ASSERT_EQ(ref.size(), 256u);

    uint8_t all[256];
    for (int i = 0; i < 256; ++i) {
        all[i] = (uint8_t) i;
    }
    std::vector<float> row4(256), row5(256);
    const dade_to_float_t e4m3_row = dade_get_type_traits(DADE_TYPE_F8_E4M3)->to_float;
    ASSERT_NE(e4m3_row, nullptr);
    e4m3_row(all, row4.data(), 256);
    dequantize_row_f8_e5m2(all, row5.data(), 256);

    for (int i = 0; i < 256; ++i) {
        const uint8_t b = (uint8_t) i;
        EXPECT_EQ(hex(bits(dade_fp8_e4m3_to_fp32(b))), hex(ref[i].e4m3)) << "e4m3 byte " << hex(b, 2);
        EXPECT_EQ(hex(bits(row4[i])), hex(ref[i].e4m3)) << "e4m3 row converter, byte " << hex(b, 2);
        EXPECT_EQ(hex(bits(dade_fp8_e5m2_to_fp32(b))), hex(ref[i].e5m2)) << "e5m2 byte " << hex(b, 2);
        EXPECT_EQ(hex(bits(row5[i])), hex(ref[i].e5m2)) << "e5m2 row decoder, byte " << hex(b, 2);
    }
}

TEST(HaldenFp8, DefiningCodes) {
    struct Case { const char * name; bool e5m2; uint8_t code; float value; bool nan; };
    const Case cases[] = {
        { "e4m3 +0", false, 0x00, 0.0f, false },
        { "e4m3 -0", false, 0x80, -0.0f, false },
        { "e4m3 smallest subnormal", false, 0x01, 0x1p-9f, false },
        { "e4m3 largest subnormal", false, 0x07, 7 * 0x1p-9f, false },
        { "e4m3 smallest normal", false, 0x08, 0x1p-6f, false },
        { "e4m3 one", false, 0x38, 1.0f, false },
        { "e4m3 largest finite", false, 0x7E, 448.0f, false },
        { "e4m3 negative largest finite", false, 0xFE, -448.0f, false },
        { "e4m3 exponent 15 below NaN", false, 0x78, 256.0f, false },
        { "e5m2 -0", true, 0x80, -0.0f, false },
        { "e5m2 smallest subnormal", true, 0x01, 0x1p-16f, false },
        { "e5m2 largest subnormal", true, 0x03, 3 * 0x1p-16f, false },
        { "e5m2 smallest normal", true, 0x04, 0x1p-14f, false },
        { "e5m2 one", true, 0x3C, 1.0f, false },
        { "e5m2 largest finite", true, 0x7B, 57344.0f, false },
        { "e5m2 negative largest finite", true, 0xFB, -57344.0f, false },
        { "e5m2 +infinity", true, 0x7C, INFINITY, false },
        { "e5m2 -infinity", true, 0xFC, -INFINITY, false },
        { "e5m2 NaN", true, 0x7D, 0.0f, true },
        { "e5m2 negative NaN", true, 0xFF, -0.0f, true },
    };
    for (const Case & c : cases) {
        const float got = c.e5m2 ? dade_fp8_e5m2_to_fp32(c.code) : dade_fp8_e4m3_to_fp32(c.code);
        if (c.nan) {
            EXPECT_TRUE(isnan(got)) << c.name << ": " << got;
            EXPECT_EQ(signbit(got), signbit(c.value)) << c.name;
        } else {
            EXPECT_EQ(hex(bits(got)), hex(bits(c.value))) << c.name << ": " << got;
        }
    }
    // the two e4m3 NaN bytes give the quiet NaN of their sign
    EXPECT_EQ(hex(bits(dade_fp8_e4m3_to_fp32(0x7F))), hex(0x7FC00000u));
    EXPECT_EQ(hex(bits(dade_fp8_e4m3_to_fp32(0xFF))), hex(0xFFC00000u));
}

TEST(HaldenFp8, RowDecoderAtShortLengths) {
    // specials and ordinary codes, read from an odd address
    const uint8_t src[] = { 0x00, 0x7D, 0x01, 0xFC, 0x3C, 0x83, 0x7B, 0xFF, 0x04, 0x7C, 0x55 };
    const float   sentinel = -12345.0f;
    for (int64_t k = 0; k <= 9; ++k) {
        std::vector<float> y(12, sentinel);
        dequantize_row_f8_e5m2(src + 1, y.data(), k);
        for (int64_t i = 0; i < (int64_t) y.size(); ++i) {
            const uint32_t want = i < k ? bits(dade_fp8_e5m2_to_fp32(src[1 + i])) : bits(sentinel);
            EXPECT_EQ(hex(bits(y[i])), hex(want)) << "k " << k << " element " << i;
        }
    }
    std::vector<float> y(2, sentinel);
    dequantize_row_f8_e5m2(src, y.data(), -3);
    EXPECT_EQ(y[0], sentinel) << "a negative count writes nothing";
}

TEST(HaldenTypeSize, BytesPerElement) {
    struct Case { dade_type type; double sizef; };
    const Case cases[] = {
        { DADE_TYPE_F32, 4.0 },
        { DADE_TYPE_F16, 2.0 },
        { DADE_TYPE_Q4_0, 0.5625 },  // 18 bytes per 32
        { DADE_TYPE_Q4_K, 0.5625 },  // 144 bytes per 256
        { DADE_TYPE_Q6_K, 0.8203125 }, // 210 bytes per 256
        { DADE_TYPE_F8_E4M3, 1.0 },
        { DADE_TYPE_F8_E5M2, 1.0 },
        { (dade_type) 4, 0.0 },      // removed id: no row
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dade_type_sizef(c.type), c.sizef) << dade_type_name(c.type) << " (id " << (int) c.type << ")";
    }
}

// Nothing writes the 8-bit float types: the chunk quantiser refuses
// f8_e5m2 by name, as it does f8_e4m3 (the shared quantiser test).
TEST(HaldenFp8DeathTest, QuantiserRefusesF8E5M2ByName) {
    test_util::configure_death_tests();
    const float x[8] = {};
    uint8_t     q[8];
    EXPECT_DEATH(dade_quantize_chunk(DADE_TYPE_F8_E5M2, x, q, 0, 1, 8, nullptr),
                 "dade_quantize_chunk: type f8_e5m2 has no quantiser in this build");
}

} // namespace

} // namespace test_halden_fp8

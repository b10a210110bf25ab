// Block layouts, encodings and the worked examples of the quantised formats,
// checked byte for byte.
#include "test_quants_common.h"

#include "dade-cpu/dade-cpu-impl.h"
#include "dade-quants-impl.h"

#include <cfloat>

namespace test_quants_formats {

using namespace qtest;

namespace {

::testing::Environment * const cpu_env = ::testing::AddGlobalTestEnvironment(new CpuTables);

// Reads block i straight out of a quantised byte vector. There is no bounds check, and the
// reference points into q's storage, so it must be fetched again once q is reassigned; the tests
// that reuse q call this anew after each quantisation.
template <typename Block>
const Block & as_block(const std::vector<uint8_t> & q, size_t i = 0) {
    return *reinterpret_cast<const Block *>(q.data() + i * sizeof(Block));
}

// ---------------------------------------------------------------------------
// Records and the type table
// ---------------------------------------------------------------------------

TEST(QuantsLayout, BlockRecordsMatchTypeTable) {
    // One expected row of the type table: the record's size comes from sizeof, so padding added to
    // a block struct shows up as a mismatch with the size the library reports.
    struct Row {
        enum dade_type type;
        size_t         size;
        int64_t        values;
    };
    const Row rows[] = {
        { DADE_TYPE_Q4_0, sizeof(block_q4_0), QK4_0 },       { DADE_TYPE_Q4_1, sizeof(block_q4_1), QK4_1 },
        { DADE_TYPE_Q5_0, sizeof(block_q5_0), QK5_0 },       { DADE_TYPE_Q5_1, sizeof(block_q5_1), QK5_1 },
        { DADE_TYPE_Q8_0, sizeof(block_q8_0), QK8_0 },       { DADE_TYPE_Q8_1, sizeof(block_q8_1), QK8_1 },
        { DADE_TYPE_Q2_K, sizeof(block_q2_K), QK_K },        { DADE_TYPE_Q3_K, sizeof(block_q3_K), QK_K },
        { DADE_TYPE_Q4_K, sizeof(block_q4_K), QK_K },        { DADE_TYPE_Q5_K, sizeof(block_q5_K), QK_K },
        { DADE_TYPE_Q6_K, sizeof(block_q6_K), QK_K },        { DADE_TYPE_Q8_K, sizeof(block_q8_K), QK_K },
        { DADE_TYPE_IQ2_XXS, sizeof(block_iq2_xxs), QK_K },  { DADE_TYPE_IQ2_XS, sizeof(block_iq2_xs), QK_K },
        { DADE_TYPE_IQ3_XXS, sizeof(block_iq3_xxs), QK_K },  { DADE_TYPE_IQ1_S, sizeof(block_iq1_s), QK_K },
        { DADE_TYPE_IQ4_NL, sizeof(block_iq4_nl), QK4_NL },  { DADE_TYPE_IQ3_S, sizeof(block_iq3_s), QK_K },
        { DADE_TYPE_IQ2_S, sizeof(block_iq2_s), QK_K },      { DADE_TYPE_IQ4_XS, sizeof(block_iq4_xs), QK_K },
        { DADE_TYPE_IQ1_M, sizeof(block_iq1_m), QK_K },      { DADE_TYPE_TQ1_0, sizeof(block_tq1_0), QK_K },
        { DADE_TYPE_TQ2_0, sizeof(block_tq2_0), QK_K },      { DADE_TYPE_MXFP4, sizeof(block_mxfp4), QK_MXFP4 },
        { DADE_TYPE_NVFP4, sizeof(block_nvfp4), QK_NVFP4 },  { DADE_TYPE_Q1_0, sizeof(block_q1_0), QK1_0 },
        { DADE_TYPE_Q2_0, sizeof(block_q2_0), QK2_0 },       { DADE_TYPE_F8_E4M3, sizeof(dade_fp8_e4m3_t), 1 },
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(dade_type_name(r.type));
        EXPECT_EQ(dade_type_size(r.type), r.size);
        EXPECT_EQ(dade_blck_size(r.type), r.values);
    }
}

// The core's type table names the row routines of every quantised type.
TEST(QuantsLayout, TypeTableRoutines) {
    for (const auto & r : storable_types()) {
        SCOPED_TRACE(dade_type_name(r.type));
        EXPECT_EQ(dade_get_type_traits(r.type)->to_float, r.dequantize);
        EXPECT_EQ(dade_get_type_traits(r.type)->from_float_ref, r.quantize_ref);
    }
    // The two intermediate types are checked by hand: both lack to_float, and Q8_K has no
    // from_float_ref either, although the row functions themselves exist and are called directly
    // further down.
    EXPECT_EQ(dade_get_type_traits(DADE_TYPE_Q8_1)->to_float, nullptr);
    EXPECT_EQ(dade_get_type_traits(DADE_TYPE_Q8_1)->from_float_ref, quantize_row_q8_1_ref);
    EXPECT_EQ(dade_get_type_traits(DADE_TYPE_Q8_K)->to_float, nullptr);
    EXPECT_EQ(dade_get_type_traits(DADE_TYPE_Q8_K)->from_float_ref, nullptr);
    EXPECT_EQ(dade_get_type_traits(DADE_TYPE_IQ2_XXS)->to_float, dequantize_row_iq2_xxs);
    EXPECT_EQ(dade_get_type_traits(DADE_TYPE_IQ2_XXS)->from_float_ref, nullptr);
    EXPECT_EQ(dade_get_type_traits(DADE_TYPE_IQ3_S)->from_float_ref, quantize_row_iq3_s_ref);
    // F8_E4M3 has a size and a one-value block in the table above, yet it does not count as
    // quantised.
    EXPECT_FALSE(dade_is_quantized(DADE_TYPE_F8_E4M3));
}

// The quantisers' inline binary16 conversions agree with the library's.
TEST(QuantsLayout, InlineHalfConversionsMatchCore) {
    // The half format has just 65536 bit patterns, so the widening direction is checked
    // exhaustively.
    for (uint32_t h = 0; h < 65536; ++h) {
        const float a = dade_quants::fp16_to_fp32((dade_half) h);
        const float b = dade_fp16_to_fp32((dade_fp16_t) h);
        // NaN never compares equal to itself, so the two results need only both be NaN; their
        // payloads may differ.
        if (std::isnan(b)) {
            ASSERT_TRUE(std::isnan(a)) << h;
        } else {
            // Comparing bit patterns instead of floats keeps -0.0 and +0.0 apart, which == would
            // treat as equal.
            ASSERT_EQ(bits(a), bits(b)) << h;
        }
    }
    // Random 32-bit patterns, not random magnitudes, so subnormals, infinities and NaNs turn up as
    // well. The fixed seed makes a failure repeatable, and the message prints the pattern.
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        const float f = from_bits(rng());
        ASSERT_EQ(dade_quants::fp32_to_fp16(f), dade_fp32_to_fp16(f)) << bits(f);
    }
    // Edges that random patterns are unlikely to hit: 65504 is the largest finite half, 65520 is
    // the tie that rounds to infinity, 2^-24 is the smallest subnormal, 2^-25 is a tie that goes
    // to the even 0, and 1.5 * 2^-24 is a tie between 1 and 2 units that goes to 2.
    const float edge[] = { 65504.0f, 65520.0f, -0.0f, 0x1.0p-24f, 0x1.0p-25f, 1.5f * 0x1.0p-24f, INFINITY };
    for (float f : edge) {
        EXPECT_EQ(dade_quants::fp32_to_fp16(f), dade_fp32_to_fp16(f)) << f;
    }
}

// The first four inputs are exact ties and go to the even neighbour; -1.6 is no tie and shows that
// ordinary rounding is to nearest, not towards zero.
TEST(QuantsLayout, NearestEvenIntRoundsHalfToEven) {
    EXPECT_EQ(dade_quants::nearest_even_int(2.5f), 2);
    EXPECT_EQ(dade_quants::nearest_even_int(3.5f), 4);
    EXPECT_EQ(dade_quants::nearest_even_int(-2.5f), -2);
    EXPECT_EQ(dade_quants::nearest_even_int(-0.5f), 0);
    EXPECT_EQ(dade_quants::nearest_even_int(-1.6f), -2);
}

// ---------------------------------------------------------------------------
// Classic 32-value blocks
// ---------------------------------------------------------------------------

TEST(QuantsClassic, ZeroBlocks) {
    const std::vector<float> x(32, 0.0f);
    const auto q40 = quantize_ref(DADE_TYPE_Q4_0, x);
    // The check goes through half_value because a negative zero has a non-zero bit pattern, so
    // comparing d itself with 0 would fail. Zero is code 8 here, and two such nibbles make 0x88.
    EXPECT_EQ(half_value(as_block<block_q4_0>(q40).d), 0.0f); // max * -1/8: a negative zero
    for (uint8_t b : as_block<block_q4_0>(q40).qs) EXPECT_EQ(b, 0x88);
    const auto q50 = quantize_ref(DADE_TYPE_Q5_0, x);
    // q5_0 centres on 16, whose low four bits are 0 and whose fifth bit is 1; the low bits land in
    // qs and the fifth bits in qh.
    for (uint8_t b : as_block<block_q5_0>(q50).qs) EXPECT_EQ(b, 0x00);
    for (uint8_t b : as_block<block_q5_0>(q50).qh) EXPECT_EQ(b, 0xFF); // code 16 everywhere
    for (enum dade_type t : { DADE_TYPE_Q4_1, DADE_TYPE_Q5_1, DADE_TYPE_Q8_0 }) {
        const auto q = quantize_ref(t, x);
        // d = 0 and codes 0 (q4_1/q5_1: m = 0 as well): the whole block is zero.
        for (uint8_t b : q) EXPECT_EQ(b, 0) << dade_type_name(t);
    }
    for (enum dade_type t : { DADE_TYPE_Q4_0, DADE_TYPE_Q4_1, DADE_TYPE_Q5_0, DADE_TYPE_Q5_1, DADE_TYPE_Q8_0 }) {
        for (float v : dequantize(t, quantize_ref(t, x), 32)) EXPECT_EQ(v, 0.0f) << dade_type_name(t);
    }
    // q8_1 has no dequantiser, so its zero block is checked through its fields.
    block_q8_1 b81;
    quantize_row_q8_1_ref(x.data(), &b81, 32);
    EXPECT_EQ(b81.d, 0);
    EXPECT_EQ(b81.s, 0);
}

// With max equal to min the offset formats have no range to divide: d is 0 and m alone carries the
// value. q4_0 has no offset, so the constant becomes the block's extreme and takes code 0.
TEST(QuantsClassic, ConstantBlocks) {
    const float c = 3.3f;
    const std::vector<float> x(32, c);
    for (enum dade_type t : { DADE_TYPE_Q4_1, DADE_TYPE_Q5_1 }) {
        const auto q = quantize_ref(t, x);
        const auto & b = as_block<block_q4_1>(q); // d and m lead both records
        EXPECT_EQ(b.d, 0);
        EXPECT_EQ(b.m, half_bits(c));
        for (float v : dequantize(t, q, 32)) EXPECT_EQ(v, half_value(half_bits(c)));
    }
    const auto q = quantize_ref(DADE_TYPE_Q4_0, x);
    // d = 3.3 * -1/8 = -0.4125, and code 0 decodes as (0 - 8) * d = 3.3. Rounding d to a half
    // costs at most about 0.00012, which the factor 8 turns into roughly 0.001, hence the
    // tolerance.
    EXPECT_EQ(as_block<block_q4_0>(q).d, half_bits(c * -0.125f));
    for (uint8_t b : as_block<block_q4_0>(q).qs) EXPECT_EQ(b, 0x00);
    for (float v : dequantize(DADE_TYPE_Q4_0, q, 32)) EXPECT_NEAR(v, c, 2e-3f);
}

// The scale is the signed extreme divided by -8 (or -16), so the extreme lands on code 0 whatever
// its sign. Here -9 / -8 = 1.125 is positive; a positive extreme would make d negative.
TEST(QuantsClassic, LargestMagnitudeGetsCodeZeroAndSetsSign) {
    std::vector<float> x = gaussian(32, 3);
    x[5] = -9.0f;
    const auto q4 = quantize_ref(DADE_TYPE_Q4_0, x);
    EXPECT_EQ(as_block<block_q4_0>(q4).qs[5] & 0x0F, 0);
    EXPECT_GT(half_value(as_block<block_q4_0>(q4).d), 0.0f);
    const auto q5 = quantize_ref(DADE_TYPE_Q5_0, x);
    EXPECT_EQ(as_block<block_q5_0>(q5).qs[5] & 0x0F, 0);
    // q5_0 keeps the fifth bit of value 5 in bit 5 of qh[0]. It must be clear too, or the code
    // would be 16 and decode to zero instead of -16 * d.
    EXPECT_EQ((as_block<block_q5_0>(q5).qh[0] >> 5) & 1, 0);
    EXPECT_FLOAT_EQ(dequantize(DADE_TYPE_Q5_0, q5, 32)[5], half_value(as_block<block_q5_0>(q5).d) * -16.0f);
}

// Both forms quantise the same block, built so that d is exactly 1 and the scaled values equal the
// inputs. The ties therefore reach the rounding step undisturbed.
TEST(QuantsClassic, Q8TiesRoundAwayFromZeroInReferenceAndToEvenInVectorForm) {
    std::vector<float> x(32, 0.0f);
    x[0] = 127.0f; // d = 1
    x[1] = 2.5f;
    x[2] = -2.5f;
    x[3] = 0.5f;
    block_q8_0 ref;
    quantize_row_q8_0_ref(x.data(), &ref, 32);
    EXPECT_EQ(ref.d, half_bits(1.0f));
    EXPECT_EQ(ref.qs[1], 3);
    EXPECT_EQ(ref.qs[2], -3);
    EXPECT_EQ(ref.qs[3], 1);
    block_q8_0 vec;
    quantize_row_q8_0(x.data(), &vec, 32);
    // The AVX2 path rounds 2.5 to 2 where the reference gives 3, so the two differ by one code on
    // ties. Without AVX2 the row routine must reproduce the reference byte for byte.
    if (dade_cpu_quants_use_avx2()) {
        EXPECT_EQ(vec.qs[1], 2);
        EXPECT_EQ(vec.qs[2], -2);
        EXPECT_EQ(vec.qs[3], 0);
    } else {
        EXPECT_EQ(memcmp(&vec, &ref, sizeof(vec)), 0);
    }
    EXPECT_EQ(vec.d, ref.d);
    EXPECT_EQ(vec.qs[0], 127);
}

// s holds the scale times the sum of the codes. It is computed from the float scale and rounded to
// a half once; using the already rounded d would round twice and could give other bits.
TEST(QuantsClassic, Q8_1SumOfCodes) {
    std::vector<float> x = gaussian(32, 11);
    block_q8_1 b;
    quantize_row_q8_1_ref(x.data(), &b, 32);
    int sum = 0;
    for (int8_t v : b.qs) sum += v;
    float amax = 0.0f;
    for (float v : x) amax = std::max(amax, std::fabs(v));
    EXPECT_EQ(b.d, half_bits(amax / 127.0f));
    EXPECT_EQ(b.s, half_bits(amax / 127.0f * (float) sum));
    // Codes summing to zero store s = +0.
    std::vector<float> y(32);
    // Sixteen codes of +127 and sixteen of -127 cancel, and the stored pattern must be that of
    // positive zero, not 0x8000.
    for (int j = 0; j < 32; ++j) y[j] = (j % 2) ? 1.0f : -1.0f;
    quantize_row_q8_1_ref(y.data(), &b, 32);
    EXPECT_EQ(b.s, 0x0000);
}

// A count that is not a multiple of 32 converts only its whole blocks: 40 values give one block
// and 31 give none. The 0xA5 and 7.0 fills act as sentinels that reveal a write past the last
// whole block.
TEST(QuantsClassic, PartialBlocksAreIgnored) {
    const std::vector<float> x = gaussian(40, 5);
    for (const auto & r : storable_types()) {
        const int64_t bs = dade_blck_size(r.type);
        // iq4_nl's reference row quantiser refuses partial blocks outright.
        if (bs != 32 || r.type == DADE_TYPE_IQ4_NL) continue;
        SCOPED_TRACE(dade_type_name(r.type));
        // There is room for two blocks, so a routine that wrongly rounded the count up would
        // overwrite sentinels here instead of running off the buffer.
        std::vector<uint8_t> q(2 * dade_type_size(r.type), 0xA5);
        r.quantize_ref(x.data(), q.data(), 40);
        for (size_t i = dade_type_size(r.type); i < q.size(); ++i) ASSERT_EQ(q[i], 0xA5);
        std::vector<uint8_t> q2(dade_type_size(r.type), 0xA5);
        r.quantize_ref(x.data(), q2.data(), 31);
        for (uint8_t b : q2) ASSERT_EQ(b, 0xA5);
        std::vector<float> y(40, 7.0f);
        r.dequantize(q.data(), y.data(), 40);
        for (int i = 32; i < 40; ++i) ASSERT_EQ(y[i], 7.0f);
    }
}

// Dequantisers follow the documented formulas for every code.
TEST(QuantsClassic, DequantiseFormulas) {
    std::mt19937 rng(9);
    for (int trial = 0; trial < 50; ++trial) {
        // Random bytes are valid input because each 5-bit code is legal; fifty blocks of 32 values
        // cover the 32 codes many times over.
        block_q5_1 b;
        for (auto & v : b.qs) v = (uint8_t) rng();
        for (auto & v : b.qh) v = (uint8_t) rng();
        b.d = half_bits(0.37f);
        b.m = half_bits(-1.25f);
        float y[32];
        dequantize_row_q5_1(&b, y, 32);
        // The last byte is widened to uint32_t before the shift, since shifting a promoted int by
        // 24 could reach its sign bit. Bit j of the joined word is then the fifth bit of value j.
        const uint32_t qh = b.qh[0] | (b.qh[1] << 8) | (b.qh[2] << 16) | ((uint32_t) b.qh[3] << 24);
        for (int j = 0; j < 32; ++j) {
            // Values 0 to 15 sit in the low nibbles of bytes 0 to 15, and values 16 to 31 in the
            // high nibbles of the same bytes. Value 20, for example, is the high nibble of qs[4].
            const int lo = j < 16 ? (b.qs[j] & 15) : (b.qs[j - 16] >> 4);
            const int q  = lo + 16 * ((qh >> j) & 1);
            // The expectation uses the stored halves, not 0.37, because 0.37 has no exact half
            // representation.
            ASSERT_EQ(y[j], (float) q * half_value(b.d) + half_value(b.m));
        }
    }
}

// ---------------------------------------------------------------------------
// q1_0, q2_0
// ---------------------------------------------------------------------------

TEST(QuantsLowBit, Q1_0) {
    // One bit per value, set for non-negative ones, so zeros give 0xFF. With d = 0 the decoded
    // result is compared by bits to make sure it is +0.0.
    std::vector<float> z(128, 0.0f);
    auto q = quantize_ref(DADE_TYPE_Q1_0, z);
    EXPECT_EQ(as_block<block_q1_0>(q).d, 0);
    for (uint8_t b : as_block<block_q1_0>(q).qs) EXPECT_EQ(b, 0xFF);
    for (float v : dequantize(DADE_TYPE_Q1_0, q, 128)) EXPECT_EQ(bits(v), 0u); // +0.0

    std::vector<float> alt(128);
    // Even positions are +1, which sets bits 0, 2, 4 and 6 of each byte and gives 0x55. The
    // magnitude is uniform, so one scale restores the block exactly.
    for (int k = 0; k < 128; ++k) alt[k] = (k % 2) ? -1.0f : 1.0f;
    q = quantize_ref(DADE_TYPE_Q1_0, alt);
    EXPECT_EQ(as_block<block_q1_0>(q).d, half_bits(1.0f));
    for (uint8_t b : as_block<block_q1_0>(q).qs) EXPECT_EQ(b, 0x55);
    EXPECT_EQ(dequantize(DADE_TYPE_Q1_0, q, 128), alt);

    // Only the sign bits are checked from here on: with a NaN in the block nothing is asserted
    // about d.
    alt[3] = -0.0f;
    alt[5] = NAN;
    q = quantize_ref(DADE_TYPE_Q1_0, alt);
    EXPECT_EQ((as_block<block_q1_0>(q).qs[0] >> 3) & 1, 1); // -0.0 counts as non-negative
    EXPECT_EQ((as_block<block_q1_0>(q).qs[0] >> 5) & 1, 0); // NaN does not
}

// Each value is divided by the largest magnitude, rounded and shifted by 1. With d = 2: 2.0 gives
// 1, code 2; 0.9 gives 0.45, code 1; -1.1 gives -0.55, code 0; 0.5 gives 0.25, code 1. The NaN
// leaves d untouched.
TEST(QuantsLowBit, Q2_0) {
    std::vector<float> x(64, 0.0f);
    x[0] = 2.0f;
    x[1] = 0.9f;
    x[2] = -1.1f;
    x[3] = 0.5f;
    x[4] = NAN;
    auto q = quantize_ref(DADE_TYPE_Q2_0, x);
    const auto & b = as_block<block_q2_0>(q);
    EXPECT_EQ(b.d, half_bits(2.0f));
    EXPECT_EQ(b.qs[0], 2 | (1 << 2) | (0 << 4) | (1 << 6));
    EXPECT_EQ(b.qs[1] & 3, 0); // NaN gives code 0
    // The raw bytes are read past the two-byte d. Four values share a byte, lowest bits first, and
    // the zeros all carry code 1.
    for (int k = 5; k < 64; ++k) EXPECT_EQ((q[2 + k / 4] >> (2 * (k % 4))) & 3, 1);
    // Code 3 is never written but decodes to +2d.
    block_q2_0 c = b;
    // The top two bits of the last byte belong to value 63, so code 3 decodes as (3 - 1) * 2 = 4.
    // The copy leaves the quantised bytes in q unchanged.
    c.qs[15] = 0xC0; // value 63
    float y[64];
    dequantize_row_q2_0(&c, y, 64);
    EXPECT_EQ(y[63], 4.0f);
    EXPECT_EQ(y[0], 2.0f);
    EXPECT_EQ(y[2], -2.0f);
}

// ---------------------------------------------------------------------------
// Scale encodings, mxfp4, nvfp4, f8_e4m3
// ---------------------------------------------------------------------------

TEST(QuantsEncodings, UE4M3Encoder) {
    // The byte has a 4-bit exponent with bias 7 and a 3-bit mantissa, so 1.0 is 7 << 3 = 0x38. The
    // tie 1.0625 goes up to 0x39. Subnormals count in steps of 2^-9: 0.01 is 5.12 steps and gives
    // 5, while 0.0155 is 7.94 steps and stays at 7. Zero, negatives and NaN give 0; 248 and above
    // saturate at 0x7E.
    struct Case {
        float   s;
        uint8_t b;
    };
    const Case cases[] = {
        { 1.0f, 0x38 }, { 1.0625f, 0x39 }, { 0.01f, 5 },    { 0.0155f, 7 }, { 240.0f, 0x77 }, { 248.0f, 0x7E },
        { 250.0f, 0x7E }, { 300.0f, 0x7E }, { 0.0f, 0 },    { -3.0f, 0 },   { NAN, 0 },       { 1e9f, 0x7E },
        { 0x1.0p-6f, 0x08 }, { 128.0f, 0x70 },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dade_fp32_to_ue4m3(c.s), c.b) << c.s;
    }
    // Exponent field 15 appears only as 0x7E.
    for (float s = 0.001f; s < 600.0f; s *= 1.01f) {
        // The sweep grows by 1 % a step, much finer than the 1/8 mantissa step, so it passes
        // through each normal code on the way to saturation.
        const uint8_t b = dade_fp32_to_ue4m3(s);
        EXPECT_TRUE(b < 0x78 || b == 0x7E) << s;
    }
}

TEST(QuantsEncodings, UE4M3AndE8M0Decoders) {
    // These decoders return half the encoded value, to be paired with a table of doubled fp4
    // levels: 0x38 encodes 1.0 and yields 0.5. The byte 0x7F is special and gives 0. The top bit
    // is otherwise ignored, but 0xFF is not the special byte, so it decodes as 1.875 * 256 / 2 =
    // 240.
    EXPECT_EQ(dade_ue4m3_to_fp32_half(0x7F), 0.0f);
    EXPECT_EQ(dade_ue4m3_to_fp32_half(0xFF), 240.0f);
    EXPECT_EQ(dade_ue4m3_to_fp32_half(0x80), 0.0f);
    EXPECT_EQ(dade_ue4m3_to_fp32_half(0x7E), 224.0f);
    EXPECT_EQ(dade_ue4m3_to_fp32_half(0x38), 0.5f);
    EXPECT_EQ(dade_ue4m3_to_fp32_half(0x01), 0x1.0p-10f);
    // The result is 2^(e - 128). For e = 0 and e = 1 that lies below the smallest normal float, so
    // these two must come out as subnormals and not be flushed to zero.
    EXPECT_EQ(dade_e8m0_to_fp32_half(0), 0x1.0p-128f);
    EXPECT_EQ(dade_e8m0_to_fp32_half(1), 0x1.0p-127f);
    EXPECT_EQ(dade_e8m0_to_fp32_half(127), 0.5f);
    EXPECT_EQ(dade_e8m0_to_fp32_half(255), 0x1.0p127f);
}

TEST(QuantsEncodings, CpuTablesAgreeWithTheRules) {
    // The tables are compared with the scalar decoders over the whole byte range. They must be
    // filled before the test runs, which is the job of the global CpuTables environment registered
    // at the top.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(dade_table_f32_e8m0_half[b], dade_e8m0_to_fp32_half((uint8_t) b)) << b;
        EXPECT_EQ(dade_table_f32_ue4m3[b], dade_ue4m3_to_fp32_half((uint8_t) b)) << b;
        const float e = dade_fp8_e4m3_to_fp32((uint8_t) b);
        if (std::isnan(e)) {
            EXPECT_TRUE(std::isnan(dade_table_f32_f8_e4m3[b])) << b;
        } else {
            EXPECT_EQ(bits(dade_table_f32_f8_e4m3[b]), bits(e)) << b;
        }
    }
    // The 65536 half entries are sampled. The step is odd, so the samples still run through the
    // different low mantissa bits instead of hitting the same ones each time.
    for (int h = 0; h < 65536; h += 7) {
        const float v = dade_fp16_to_fp32((dade_fp16_t) h);
        if (!std::isnan(v)) {
            EXPECT_EQ(bits(dade_table_f32_f16[h]), bits(v)) << h;
        }
    }
}

// Unlike the unsigned scale encoder, this one rounds ties to even: 1.0625 lies between 0x38 and
// 0x39 and gives 0x38, while 1.1875 lies between 0x39 and 0x3A and gives 0x3A. The same holds for
// subnormals, where 2^-10 gives 0 and 3 * 2^-10 gives 2. Infinities saturate at 448 with their
// sign kept, and NaN loses its sign.
TEST(QuantsEncodings, E4M3Encoder) {
    struct Case {
        float   x;
        uint8_t b;
    };
    const Case cases[] = {
        { 448.0f, 0x7E }, { 1000.0f, 0x7E }, { -1000.0f, 0xFE }, { INFINITY, 0x7E }, { -INFINITY, 0xFE },
        { NAN, 0x7F },    { -NAN, 0x7F },    { -0.0f, 0x80 },    { 0.0f, 0x00 },     { 0x1.0p-9f, 0x01 },
        { 1.0625f, 0x38 }, { 1.1875f, 0x3A }, { 1.0f, 0x38 },    { 0x1.0p-10f, 0x00 }, { 3.0f * 0x1.0p-10f, 0x02 },
        { 416.0f, 0x7D }, { 432.0f, 0x7E }, { 440.0f, 0x7E },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dade_fp32_to_fp8_e4m3(c.x), c.b) << c.x;
    }
    // Every non-NaN byte decodes to a value that encodes back to it.
    for (int b = 0; b < 256; ++b) {
        // Both NaN bytes are skipped: 0xFF decodes to the same positive NaN as 0x7F, so it cannot
        // encode back to itself.
        if ((b & 0x7F) == 0x7F) continue;
        EXPECT_EQ(dade_fp32_to_fp8_e4m3(dade_fp8_e4m3_to_fp32((uint8_t) b)), b) << b;
    }
}

TEST(QuantsEncodings, E4M3Decoder) {
    // Both NaN bytes decode to one canonical quiet NaN, and 0x80 keeps its sign as -0.0; bit
    // comparison is needed to see either.
    EXPECT_EQ(bits(dade_fp8_e4m3_to_fp32(0x7F)), 0x7FC00000u);
    EXPECT_EQ(bits(dade_fp8_e4m3_to_fp32(0xFF)), 0x7FC00000u);
    EXPECT_EQ(bits(dade_fp8_e4m3_to_fp32(0x80)), 0x80000000u);
    EXPECT_EQ(dade_fp8_e4m3_to_fp32(0x7E), 448.0f);
    EXPECT_EQ(dade_fp8_e4m3_to_fp32(0x01), 0x1.0p-9f);
    // 0xBA is the sign bit plus 0x3A, which is 1.25, hence -1.25.
    const uint8_t row[3] = { 0x38, 0xBA, 0x7F };
    float y[3];
    dequantize_row_f8_e4m3(row, y, 3);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], -1.25f);
    EXPECT_TRUE(std::isnan(y[2]));
}

// The scale is 2^(e - 127), chosen so that the largest magnitude scales into the top of the fp4
// range. For 1.0 that gives e = 125, a scale of 0.25 and a scaled value of 4, which is code 6.
// Then -0.3 / 0.25 = -1.2 goes to -1, code 2 with sign bit 8, and decodes to -0.25.
TEST(QuantsFp4, Mxfp4Examples) {
    std::vector<float> x(32, 0.0f);
    x[0] = 1.0f;
    x[1] = -0.3f;
    auto q = quantize_ref(DADE_TYPE_MXFP4, x);
    const auto & b = as_block<block_mxfp4>(q);
    EXPECT_EQ(b.e, 125);
    EXPECT_EQ(b.qs[0] & 15, 6);
    EXPECT_EQ(b.qs[1] & 15, 10);
    const auto y = dequantize(DADE_TYPE_MXFP4, q, 32);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], -0.25f);

    std::fill(x.begin(), x.end(), 0.0f);
    q = quantize_ref(DADE_TYPE_MXFP4, x);
    for (uint8_t v : q) EXPECT_EQ(v, 0);
}

// An exponent below the smallest scale is clamped to it, never wrapped round
// to a huge scale (2^-130 would otherwise store e = 251).
TEST(QuantsFp4, Mxfp4TinyBlockClampsExponent) {
    std::vector<float> x(32, 0.0f);
    // The exponent rule e = floor(log2(max)) - 2 + 127 gives -5 here, which is held at 0. The
    // scale is then 2^-127, the value is only 1/8 of it, and it rounds to zero.
    x[7] = 0x1.0p-130f;
    x[8] = -0x1.0p-131f;
    auto q = quantize_ref(DADE_TYPE_MXFP4, x);
    EXPECT_EQ(as_block<block_mxfp4>(q).e, 0);
    for (float v : dequantize(DADE_TYPE_MXFP4, q, 32)) EXPECT_EQ(v, 0.0f);
    // Just above the clamp the block keeps its own exponent and value.
    x[7] = 0x1.0p-124f;
    // Now e = -124 + 125 = 1, the scale is 2^-126, and the value is exactly 4 scales, a
    // representable level, so it survives unchanged.
    q = quantize_ref(DADE_TYPE_MXFP4, x);
    EXPECT_EQ(as_block<block_mxfp4>(q).e, 1);
    EXPECT_EQ(dequantize(DADE_TYPE_MXFP4, q, 32)[7], 0x1.0p-124f);
    // The largest finite values stay below the invalid exponent 255.
    x[7] = FLT_MAX;
    // A value in the top binade gives 127 + 125 = 252. The check takes a lower bound and rules out
    // 255, without tying the test to one exact exponent.
    q = quantize_ref(DADE_TYPE_MXFP4, x);
    EXPECT_GE(as_block<block_mxfp4>(q).e, 252);
    EXPECT_NE(as_block<block_mxfp4>(q).e, 255);
    x[7] = INFINITY;
    q = quantize_ref(DADE_TYPE_MXFP4, x);
    EXPECT_NE(as_block<block_mxfp4>(q).e, 255);
}

// Each run of 16 values has its own scale byte, its largest magnitude divided by 6, the top fp4
// level. The inputs are picked so that the scales 1 and 0.5 are exact in the scale format and the
// round trip is lossless; the untouched runs get scale byte 0.
TEST(QuantsFp4, Nvfp4SubBlocks) {
    std::vector<float> x(64, 0.0f);
    for (int k = 0; k < 16; ++k) x[16 + k] = (k % 2 ? -1.0f : 1.0f) * 6.0f; // sub-block 1: amax 6, s = 1
    x[32] = 3.0f;
    auto q = quantize_ref(DADE_TYPE_NVFP4, x);
    const auto & b = as_block<block_nvfp4>(q);
    EXPECT_EQ(b.d[0], 0);
    EXPECT_EQ(b.d[1], 0x38);
    EXPECT_EQ(b.d[2], dade_fp32_to_ue4m3(0.5f));
    EXPECT_EQ(b.d[3], 0);
    const auto y = dequantize(DADE_TYPE_NVFP4, q, 64);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(y[k], x[k]) << k;
    // value k of sub-block 1 sits in byte 8 + k % 8, low nibble for k < 8.
    EXPECT_EQ(b.qs[8] & 15, 7);  // +6 = 12 * 0.5
    // The sign is bit 3 of the nibble, so -6 is 7 | 8 = 15.
    EXPECT_EQ(b.qs[9] & 15, 15); // -6
    // A 0x7F scale byte decodes the sub-block to zeros, whatever its codes.
    block_nvfp4 c = b;
    c.d[1] = 0x7F;
    float z[64];
    dequantize_row_nvfp4(&c, z, 64);
    for (int k = 16; k < 32; ++k) EXPECT_EQ(z[k], 0.0f);
}

// ---------------------------------------------------------------------------
// K-quants
// ---------------------------------------------------------------------------

TEST(QuantsK, ZeroBlocksAreAllZeroBytes) {
    // The reference and the importance-weighted paths are both run. The weighted buffer starts out
    // as 0xAA, so a byte the quantiser skipped would show up.
    const std::vector<float> x(256, 0.0f);
    for (enum dade_type t : { DADE_TYPE_Q2_K, DADE_TYPE_Q3_K, DADE_TYPE_Q4_K, DADE_TYPE_Q5_K, DADE_TYPE_Q6_K }) {
        const auto q = quantize_ref(t, x);
        for (uint8_t b : q) ASSERT_EQ(b, 0) << dade_type_name(t);
        std::vector<float> w(256, 1.0f);
        std::vector<uint8_t> qw(q.size(), 0xAA);
        routines(t).quantize(x.data(), qw.data(), 1, 256, w.data());
        for (uint8_t b : qw) ASSERT_EQ(b, 0) << dade_type_name(t) << " weighted";
    }
}

// Each scale byte holds the scale in its low nibble and the min in its high nibble, so 0x0F means
// scale 15 and min 0. With code 3 a value is 45 * d, and 0x25B0 is about 0.0222168, the half
// nearest 1/45. That rounding is why the result is 0.99975586 and not 1.
TEST(QuantsK, Q2_KOfOnes) {
    const std::vector<float> x(256, 1.0f);
    const auto q = quantize_ref(DADE_TYPE_Q2_K, x);
    const auto & b = as_block<block_q2_K>(q);
    for (uint8_t v : b.scales) EXPECT_EQ(v, 0x0F);
    for (uint8_t v : b.qs) EXPECT_EQ(v, 0xFF);
    EXPECT_EQ(b.d, 0x25B0);
    EXPECT_EQ(b.dmin, 0);
    for (float v : dequantize(DADE_TYPE_Q2_K, q, 256)) EXPECT_EQ(v, 0.99975586f);
}

// The single-signed extreme takes the lowest code and the lowest scale. Stored scale 0 means -32
// and code 0 means -4; their product 128 times d = 2^-7 is exactly 1.
TEST(QuantsK, Q3_KOfOnes) {
    const std::vector<float> x(256, 1.0f);
    const auto q = quantize_ref(DADE_TYPE_Q3_K, x);
    const auto & b = as_block<block_q3_K>(q);
    for (uint8_t v : b.hmask) EXPECT_EQ(v, 0);
    for (uint8_t v : b.qs) EXPECT_EQ(v, 0);
    for (uint8_t v : b.scales) EXPECT_EQ(v, 0);
    EXPECT_EQ(b.d, 0x2000);
    for (float v : dequantize(DADE_TYPE_Q3_K, q, 256)) EXPECT_EQ(v, 1.0f);
}

TEST(QuantsK, Q4_KOfOnes) {
    const std::vector<float> x(256, 1.0f);
    const auto q = quantize_ref(DADE_TYPE_Q4_K, x);
    const auto & b = as_block<block_q4_K>(q);
    // Eight 6-bit scales of 63 and eight mins of 0 are packed into 12 bytes. Bytes 0-3 hold the
    // first four scales plus the top two bits of the last four, bytes 4-7 hold the mins in the
    // same way, and bytes 8-11 have the remaining low four bits of the scales in their low
    // nibbles.
    const uint8_t scales[12] = { 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x0F, 0x0F, 0x0F, 0x0F };
    EXPECT_EQ(memcmp(b.scales, scales, 12), 0);
    for (uint8_t v : b.qs) EXPECT_EQ(v, 0xFF);
    // A value is 63 * 15 * d = 945 * d, and 0x1456 is about 0.00105858, which gives 1.0003567.
    EXPECT_EQ(b.d, 0x1456);
    EXPECT_EQ(b.dmin, 0);
    for (float v : dequantize(DADE_TYPE_Q4_K, q, 256)) EXPECT_EQ(v, 1.0003567f);
}

TEST(QuantsK, Q6_KOfOnes) {
    const std::vector<float> x(256, 1.0f);
    const auto q = quantize_ref(DADE_TYPE_Q6_K, x);
    const auto & b = as_block<block_q6_K>(q);
    for (uint8_t v : b.ql) EXPECT_EQ(v, 0);
    for (uint8_t v : b.qh) EXPECT_EQ(v, 0);
    // The scale is a full signed byte and the codes are centred on 32, so -128 * (0 - 32) = 4096,
    // and d = 2^-12 brings that back to exactly 1.
    for (int8_t v : b.scales) EXPECT_EQ(v, -128);
    EXPECT_EQ(b.d, 0x0C00);
    for (float v : dequantize(DADE_TYPE_Q6_K, q, 256)) EXPECT_EQ(v, 1.0f);
}

TEST(QuantsK, Q2_KDequantiseExample) {
    block_q2_K b;
    memset(&b, 0, sizeof(b));
    b.d         = half_bits(1.0f);
    b.dmin      = half_bits(0.5f);
    // Low nibble 1 is the scale and high nibble 2 is the min. Value 0 has code 3 and decodes to 3
    // * 1 - 2 * 0.5 = 2; value 1 has code 0 and leaves just the subtracted min, -1. The next
    // sub-block has a zero scale byte and decodes to zero.
    b.scales[0] = 0x21;
    b.qs[0]     = 0x03;
    float y[256];
    dequantize_row_q2_K(&b, y, 256);
    EXPECT_EQ(y[0], 2.0f);
    EXPECT_EQ(y[1], -1.0f);
    for (int v = 16; v < 32; ++v) EXPECT_EQ(y[v], 0.0f);
}

// The 6-bit scales are split: the low nibble sits in scales[0..7] and the top two bits in
// scales[8..11]. The multiplier is the stored scale minus 32. A code is the two low bits plus 4
// when the hmask bit is set, minus 4. Hand-built bytes pin this layout without relying on the
// quantiser.
TEST(QuantsK, Q3_KCodesAndScales) {
    block_q3_K b;
    memset(&b, 0, sizeof(b));
    b.d = half_bits(1.0f);
    // S_0 = 33 (multiplier 1); S_1 = 32 (zero); S_2 = 0 (multiplier -32).
    b.scales[0] = 1;               // low nibble of S_0
    b.scales[8] = 0x2 | (0x2 << 0); // top bits of S_0 (and S_4) = 2 -> S_0 = 33
    b.scales[1] = 0;
    b.scales[9] = 0x2; // S_1 = 32
    b.scales[2] = 0;
    b.scales[10] = 0; // S_2 = 0
    b.hmask[0] = 0x01; // value 0: high bit set
    b.qs[0]    = 0x03; // value 0: low bits 3 -> code +3
    b.qs[1]    = 0x00; // value 1: high clear, low 0 -> code -4
    float y[256];
    dequantize_row_q3_K(&b, y, 256);
    EXPECT_EQ(y[0], 3.0f);
    EXPECT_EQ(y[1], -4.0f);
    for (int v = 16; v < 32; ++v) EXPECT_EQ(y[v], 0.0f);
    EXPECT_EQ(y[32], 128.0f); // S_2 - 32 = -32 times code -4
}

TEST(QuantsK, Q5_KHighBitOrder) {
    block_q5_K b;
    memset(&b, 0, sizeof(b));
    b.d = half_bits(1.0f);
    // all scales 1, mins 0
    for (int j = 0; j < 4; ++j) b.scales[j] = 1;
    for (int j = 8; j < 12; ++j) b.scales[j] = 1;
    // Only two high bits are set and the low nibbles are 0, so exactly two values have code 16.
    // Swapping the bit order within a pair would move them by 32 positions.
    b.qh[3] = 1 << 2;       // bit 2p, p = 1: value 64 + 3
    b.qh[4] = 1 << (2 + 1); // bit 2p+1, p = 1: value 64 + 32 + 4
    float y[256];
    dequantize_row_q5_K(&b, y, 256);
    for (int v = 0; v < 256; ++v) {
        const float want = (v == 67 || v == 100) ? 16.0f : 0.0f;
        ASSERT_EQ(y[v], want) << v;
    }
}

TEST(QuantsK, Q6_KScalesAreSigned) {
    block_q6_K b;
    memset(&b, 0, sizeof(b));
    b.d         = half_bits(1.0f);
    // As an unsigned byte this would be 255 and the first value would be -8160 instead of 32. The
    // other sub-blocks have scale 0, whose product with -32 is a negative zero that compares equal
    // to 0.
    b.scales[0] = -1;
    float y[256];
    dequantize_row_q6_K(&b, y, 256);
    EXPECT_EQ(y[0], 32.0f); // -1 * (0 - 32)
    EXPECT_EQ(y[16], -0.0f);
}

TEST(QuantsK, Q8_KExamplesAndSums) {
    std::vector<float> x = gaussian(512, 17);
    // Clamping the noise to 2 makes the pair at 40 and 41 the block's extremes. They tie in
    // magnitude, and the first one sets the sign: the inverse scale is -127 / 2.54 = -50, so +2.54
    // becomes -127 and -2.54 becomes +127.
    for (float & v : x) v = std::max(-2.0f, std::min(2.0f, v));
    x[40] = 2.54f;
    x[41] = -2.54f;
    std::vector<block_q8_K> b(2);
    quantize_row_q8_K_ref(x.data(), b.data(), 512);
    EXPECT_EQ(b[0].qs[40], -127);
    EXPECT_EQ(b[0].qs[41], 127);
    EXPECT_EQ(b[0].d, 1.0f / (-127.0f / 2.54f));
    for (const auto & blk : b) {
        for (int j = 0; j < 16; ++j) {
            int sum = 0;
            for (int i = 0; i < 16; ++i) sum += blk.qs[16 * j + i];
            // bsums[j] covers values 16j to 16j + 15. With codes held to -127 and above, a sum is
            // at most 16 * 127 = 2032 in magnitude and fits the 16-bit field.
            ASSERT_EQ(blk.bsums[j], sum);
        }
        for (int8_t v : blk.qs) ASSERT_GE(v, -127);
    }
    std::vector<float> y(256);
    dequantize_row_q8_K(b.data(), y.data(), 256);
    EXPECT_EQ(y[40], b[0].d * -127.0f);
}

// The dot products read bsums, so an all-zero block writes them as well.
TEST(QuantsK, Q8_KZeroBlockWritesSums) {
    const std::vector<float> x(256, 0.0f);
    block_q8_K b;
    // The fill makes any field that the zero-block path leaves unwritten visible as 0x5A bytes.
    memset(&b, 0x5A, sizeof(b));
    quantize_row_q8_K_ref(x.data(), &b, 256);
    EXPECT_EQ(b.d, 0.0f);
    for (int8_t v : b.qs) EXPECT_EQ(v, 0);
    for (int16_t v : b.bsums) EXPECT_EQ(v, 0);
}

TEST(QuantsK, CountsBelowABlockConvertNothing) {
    const std::vector<float> x = gaussian(300, 4);
    // Both an empty count and one value short of a block must leave the record untouched byte for
    // byte; 300 values below give one block and leave the second one alone.
    for (int64_t k : { 0, 255 }) {
        block_q8_K b;
        memset(&b, 0x5A, sizeof(b));
        quantize_row_q8_K_ref(x.data(), &b, k);
        const uint8_t * p = (const uint8_t *) &b;
        for (size_t i = 0; i < sizeof(b); ++i) ASSERT_EQ(p[i], 0x5A);
    }
    std::vector<block_q4_K> q(2);
    memset(q.data(), 0x5A, sizeof(block_q4_K) * 2);
    quantize_row_q4_K_ref(x.data(), q.data(), 300);
    const uint8_t * p = (const uint8_t *) &q[1];
    for (size_t i = 0; i < sizeof(block_q4_K); ++i) ASSERT_EQ(p[i], 0x5A);
    std::vector<float> y(300, 9.0f);
    dequantize_row_q4_K(q.data(), y.data(), 300);
    for (int i = 256; i < 300; ++i) ASSERT_EQ(y[i], 9.0f);
}

TEST(QuantsSearch, MakeQpQuants) {
    // The unsigned grid goes up to 4 and the largest input is 4, so scale 1 fits without error and
    // the codes equal the inputs.
    const float x[4] = { 1, 2, 3, 4 };
    const float w[4] = { 1, 1, 1, 1 };
    uint8_t     L[4];
    EXPECT_EQ(dade_quants::make_qp_quants(4, 4, x, L, w), 1.0f);
    EXPECT_EQ(L[0], 1);
    EXPECT_EQ(L[1], 2);
    EXPECT_EQ(L[2], 3);
    EXPECT_EQ(L[3], 4);
    // The largest value is so small that the input is treated as zero. L still holds 1 to 4 from
    // the previous call, so the loop proves that the codes are actually cleared.
    const float tiny[4] = { 1e-16f, 0, 5e-16f, 0 };
    EXPECT_EQ(dade_quants::make_qp_quants(4, 4, tiny, L, w), 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);
}

TEST(QuantsSearch, MakeQxQuantsFitsExactGrid) {
    float x[16];
    // The inputs are -2 to 1.75 in steps of 0.25, exactly the 16 signed levels -8 to 7. L stores
    // them shifted by 8, which is why 8 is subtracted again below; that last check also settles
    // the sign that fabs leaves open.
    for (int i = 0; i < 16; ++i) x[i] = 0.25f * (float) (i - 8);
    int8_t L[16];
    const float scale = dade_quants::make_qx_quants(16, 8, x, L, nullptr);
    EXPECT_FLOAT_EQ(std::fabs(scale), 0.25f);
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(scale * (float) (L[i] - 8), x[i]);
}

// ---------------------------------------------------------------------------
// Importance-weighted quantisers: documented cases
// ---------------------------------------------------------------------------

TEST(QuantsWeighted, NullVectorGivesReferenceBytes) {
    const std::vector<float> x = gaussian(3 * 256, 21);
    for (const auto & r : storable_types()) {
        // quantize_iq4_nl always runs its candidate search, unlike its
        // reference row routine.
        if (r.type == DADE_TYPE_IQ4_NL) continue;
        SCOPED_TRACE(dade_type_name(r.type));
        const int64_t n_per_row = 256;
        const size_t  row_size  = dade_row_size(r.type, n_per_row);
        std::vector<uint8_t> a(3 * row_size), b(3 * row_size);
        // quantize returns the bytes written for the three rows together. The reference can run
        // over them as one stretch of 768 values because a row of 256 is a whole number of blocks
        // for these types.
        EXPECT_EQ(r.quantize(x.data(), a.data(), 3, n_per_row, nullptr), 3 * row_size);
        r.quantize_ref(x.data(), b.data(), 3 * n_per_row);
        EXPECT_EQ(a, b);
    }
}

TEST(QuantsWeighted, UnweightedTypesIgnoreTheVector) {
    const std::vector<float> x = gaussian(2 * 256, 22);
    const std::vector<float> w = uniform(256, 23, 0.0f, 5.0f);
    // These types accept the vector for the sake of the common signature; non-uniform weights and
    // no weights must give the same bytes.
    for (enum dade_type t : { DADE_TYPE_Q8_0, DADE_TYPE_Q1_0, DADE_TYPE_Q2_0, DADE_TYPE_MXFP4, DADE_TYPE_NVFP4,
                              DADE_TYPE_F8_E4M3, DADE_TYPE_TQ1_0, DADE_TYPE_TQ2_0 }) {
        SCOPED_TRACE(dade_type_name(t));
        const size_t row_size = dade_row_size(t, 256);
        std::vector<uint8_t> a(2 * row_size), b(2 * row_size);
        routines(t).quantize(x.data(), a.data(), 2, 256, w.data());
        routines(t).quantize(x.data(), b.data(), 2, 256, nullptr);
        EXPECT_EQ(a, b);
    }
}

TEST(QuantsWeighted, Q4_0TinyBlockStoresZeroCodes) {
    std::vector<float> x(64, 1e-16f);
    // The second block, -16 to 15, gives the row ordinary magnitudes, so the tiny block has to be
    // recognised on its own. Its codes are 0x00, not the 0x88 that the reference writes for zeros;
    // with d = 0 both decode to zero.
    for (int j = 32; j < 64; ++j) x[j] = (float) (j - 48);
    const std::vector<float> w(64, 1.0f);
    std::vector<block_q4_0> q(2);
    quantize_q4_0(x.data(), q.data(), 1, 64, w.data());
    EXPECT_EQ(q[0].d, 0);
    for (uint8_t b : q[0].qs) EXPECT_EQ(b, 0x00);
    float y[64];
    dequantize_row_q4_0(q.data(), y, 64);
    for (int j = 0; j < 32; ++j) EXPECT_EQ(y[j], 0.0f);
}

// A negative constant is used because the weighted search caps the minimum at 0, as the expected
// scale in ZeroWeights shows; only then do min and max coincide. -2.75 is exact as a half, so m
// holds it without loss.
TEST(QuantsWeighted, Q4_1ConstantNegativeBlock) {
    const std::vector<float> x(32, -2.75f);
    const std::vector<float> w = uniform(32, 24, 0.5f, 2.0f);
    block_q4_1 b;
    quantize_q4_1(x.data(), &b, 1, 32, w.data());
    EXPECT_EQ(b.d, 0);
    EXPECT_EQ(b.m, half_bits(-2.75f));
    for (uint8_t v : b.qs) EXPECT_EQ(v, 0);
}

TEST(QuantsWeighted, ZeroWeights) {
    const std::vector<float> x = gaussian(32, 25);
    const std::vector<float> w(32, 0.0f);
    block_q4_0 b0;
    quantize_q4_0(x.data(), &b0, 1, 32, w.data());
    // With no weight on any value there is nothing to fit a scale to, and the symmetric formats
    // fall back to d = 0.
    EXPECT_EQ(b0.d, 0);
    block_q5_0 b5;
    quantize_q5_0(x.data(), &b5, 1, 32, w.data());
    EXPECT_EQ(b5.d, 0);
    // q4_1 keeps the first-pass scale: (max - min) / 15.
    block_q4_1 b1;
    quantize_q4_1(x.data(), &b1, 1, 32, w.data());
    float mn = x[0], mx = x[0];
    for (float v : x) {
        mn = std::min(mn, v);
        mx = std::max(mx, v);
    }
    // The double reciprocal repeats the quantiser's order of operations; (max - min) / 15 could
    // differ in the last float bit and so in the stored half.
    EXPECT_EQ(b1.d, half_bits(1.0f / (15.0f / (mx - std::min(mn, 0.0f)))));
    block_iq4_nl nl;
    quantize_iq4_nl(x.data(), &nl, 1, 32, w.data());
    EXPECT_EQ(nl.d, 0);
}

TEST(QuantsWeighted, RowsShareImportanceColumns) {
    // Two identical rows quantised in one call give identical row bytes.
    std::vector<float> x = gaussian(512, 26);
    std::copy(x.begin(), x.begin() + 256, x.begin() + 256);
    // There is one weight per column, 256 for both rows. If the second row read on past the
    // vector, or if state carried over from the first row, the row bytes would differ.
    const std::vector<float> w = uniform(256, 27, 0.1f, 3.0f);
    for (enum dade_type t : { DADE_TYPE_Q2_K, DADE_TYPE_Q3_K, DADE_TYPE_Q4_K, DADE_TYPE_Q5_K, DADE_TYPE_Q6_K,
                              DADE_TYPE_Q4_0, DADE_TYPE_Q5_1, DADE_TYPE_IQ4_XS }) {
        const size_t rs = dade_row_size(t, 256);
        std::vector<uint8_t> q(2 * rs);
        routines(t).quantize(x.data(), q.data(), 2, 256, w.data());
        EXPECT_EQ(memcmp(q.data(), q.data() + rs, rs), 0) << dade_type_name(t);
    }
}

// ---------------------------------------------------------------------------
// Ternary formats
// ---------------------------------------------------------------------------

TEST(QuantsTernary, ZeroBlocks) {
    const std::vector<float> x(256, 0.0f);
    const auto q1 = quantize_ref(DADE_TYPE_TQ1_0, x);
    const auto & b1 = as_block<block_tq1_0>(q1);
    // Zero is digit 1. Five of them make 121 in base 3, and ceil(121 * 256 / 243) = 128. The qh
    // bytes carry four digits with an empty last place, 120, which scales to 127. tq2_0 simply
    // stores code 1 four times, 0x55.
    for (uint8_t v : b1.qs) EXPECT_EQ(v, 0x80);
    for (uint8_t v : b1.qh) EXPECT_EQ(v, 0x7F);
    EXPECT_EQ(b1.d, 0);
    const auto q2 = quantize_ref(DADE_TYPE_TQ2_0, x);
    const auto & b2 = as_block<block_tq2_0>(q2);
    for (uint8_t v : b2.qs) EXPECT_EQ(v, 0x55);
    EXPECT_EQ(b2.d, 0);
    for (float v : dequantize(DADE_TYPE_TQ1_0, q1, 256)) EXPECT_EQ(v, 0.0f);
    for (float v : dequantize(DADE_TYPE_TQ2_0, q2, 256)) EXPECT_EQ(v, 0.0f);
}

TEST(QuantsTernary, DigitEncodingExample) {
    // Digits (0, 1, 2, 2, 0) of byte 0 are values 0, 32, 64, 96, 128.
    std::vector<float> x(256, 0.0f);
    x[0]   = -1.0f;
    x[64]  = 1.0f;
    x[96]  = 1.0f;
    x[128] = -1.0f;
    const auto q = quantize_ref(DADE_TYPE_TQ1_0, x);
    // The digits form 1 * 27 + 2 * 9 + 2 * 3 = 51, and ceil(51 * 256 / 243) = 54. Value 32 keeps
    // its zero and supplies the digit 1.
    EXPECT_EQ(as_block<block_tq1_0>(q).qs[0], 54);
    EXPECT_EQ(dequantize(DADE_TYPE_TQ1_0, q, 256), x);
}

TEST(QuantsTernary, EveryTritPatternSurvives) {
    // 243 blocks, each built from the five digits of its index in a rotating
    // order; values are -1, 0 or +1 with d = 1, so decoding is exact.
    for (enum dade_type t : { DADE_TYPE_TQ1_0, DADE_TYPE_TQ2_0 }) {
        std::vector<float> x(243 * 256);
        for (int N = 0; N < 243; ++N) {
            int digits[5];
            // The index is split into base-3 digits, most significant first, so the 243 blocks run
            // through the 3^5 combinations.
            for (int k = 4, v = N; k >= 0; --k, v /= 3) digits[k] = v % 3;
            // Since 7 and 5 share no factor, any five neighbouring values use the five digits once
            // each, and adding N shifts the starting digit from block to block.
            for (int v = 0; v < 256; ++v) x[256 * N + v] = (float) (digits[(v * 7 + N) % 5] - 1);
            // Forcing one +1 fixes d at 1 in each block, including N = 121, whose digits are all 1
            // and would otherwise leave a block of zeros.
            x[256 * N + 255] = 1.0f; // amax 1
        }
        const auto q = quantize_ref(t, x);
        EXPECT_EQ(dequantize(t, q, (int64_t) x.size()), x) << dade_type_name(t);
    }
}

TEST(QuantsTernary, HalfOfAmaxRoundsAway) {
    std::vector<float> x(256, 0.0f);
    x[0] = 2.0f;
    x[1] = 1.0f;
    x[2] = -1.0f;
    x[3] = 0.99f;
    for (enum dade_type t : { DADE_TYPE_TQ1_0, DADE_TYPE_TQ2_0 }) {
        // The scale is 2, so 1.0 becomes 0.5 and rounds away from zero to a full 2.0, with -1.0
        // mirroring it. 0.99 becomes 0.495 and falls to 0.
        const auto y = dequantize(t, quantize_ref(t, x), 256);
        EXPECT_EQ(y[0], 2.0f);
        EXPECT_EQ(y[1], 2.0f);
        EXPECT_EQ(y[2], -2.0f);
        EXPECT_EQ(y[3], 0.0f);
    }
}

// ---------------------------------------------------------------------------
// iq4_nl, iq4_xs
// ---------------------------------------------------------------------------

TEST(QuantsIq4, LevelSearch) {
    // 7.0 is the boundary between levels 8 and 9 and belongs to the upper one. Inputs beyond
    // either end take the end level, and NaN ends up on 15.
    EXPECT_EQ(dade_quants::iq4nl_level(7.0f), 9);
    EXPECT_EQ(dade_quants::iq4nl_level(6.99f), 8);
    EXPECT_EQ(dade_quants::iq4nl_level(-115.5f), 1);
    EXPECT_EQ(dade_quants::iq4nl_level(200.0f), 15);
    EXPECT_EQ(dade_quants::iq4nl_level(-300.0f), 0);
    EXPECT_EQ(dade_quants::iq4nl_level(0.0f), 8);
    EXPECT_EQ(dade_quants::iq4nl_level(NAN), 15);
    // Each table entry must map to its own index, which also requires the table to be free of
    // duplicates.
    for (int l = 0; l < 16; ++l) EXPECT_EQ(dade_quants::iq4nl_level((float) kvalues_iq4nl[l]), l);
}

TEST(QuantsIq4, ZeroBlocks) {
    const std::vector<float> x(256, 0.0f);
    std::vector<block_iq4_nl> nl(8);
    quantize_iq4_nl(x.data(), nl.data(), 1, 256, nullptr);
    for (const auto & b : nl) {
        EXPECT_EQ(b.d, 0);
        // The grid has no zero level. Code 8, whose level is 1, is the nearest, and it is d = 0
        // that makes the block decode to zero.
        for (uint8_t v : b.qs) EXPECT_EQ(v, 0x88);
    }
    quantize_row_iq4_nl_ref(x.data(), nl.data(), 256);
    for (const auto & b : nl) {
        EXPECT_EQ(b.d, 0);
        for (uint8_t v : b.qs) EXPECT_EQ(v, 0x88);
    }
    block_iq4_xs xs;
    quantize_iq4_xs(x.data(), &xs, 1, 256, nullptr);
    // d is a negative zero here. The scales carry an offset of 32: its top two bits, binary 10,
    // repeated eight times make 0xAAAA, and its low four bits are 0.
    EXPECT_EQ(xs.d, 0x8000);
    EXPECT_EQ(xs.scales_h, 0xAAAA);
    for (uint8_t v : xs.scales_l) EXPECT_EQ(v, 0);
    for (uint8_t v : xs.qs) EXPECT_EQ(v, 0x88);
}

TEST(QuantsIq4, XsSubBlockScales) {
    block_iq4_xs b;
    memset(&b, 0, sizeof(b));
    b.d = half_bits(1.0f);
    for (auto & v : b.qs) v = 0xF8; // codes 8 (value 1) low, 15 (113) high
    // sub-block 0: ls = 32 (zero); 1: ls = 0 (-32); 2: ls = 63 (+31); others 33.
    const int ls[8] = { 32, 0, 63, 33, 33, 33, 33, 33 };
    b.scales_h = 0;
    memset(b.scales_l, 0, 4);
    for (int s = 0; s < 8; ++s) {
        // A 6-bit scale is split: the low four bits go two to a byte into scales_l, the upper two
        // bits into the 16-bit scales_h. For ls = 33 that is 1 and 2.
        b.scales_l[s / 2] |= (uint8_t) ((ls[s] & 15) << (4 * (s % 2)));
        b.scales_h |= (uint16_t) ((ls[s] >> 4) << (2 * s));
    }
    float y[256];
    dequantize_row_iq4_xs(&b, y, 256);
    for (int j = 0; j < 32; ++j) EXPECT_EQ(y[j], 0.0f);
    EXPECT_EQ(y[32], -32.0f);
    // Value 48 is the 17th of sub-block 1, the first one taken from a high nibble, so it has level
    // 113.
    EXPECT_EQ(y[48], -32.0f * 113.0f);
    EXPECT_EQ(y[64], 31.0f);
    EXPECT_EQ(y[96], 1.0f);
}

TEST(QuantsIq4, ReferenceRoundTrip) {
    const std::vector<float> x = gaussian(512, 31);
    for (enum dade_type t : { DADE_TYPE_IQ4_NL, DADE_TYPE_IQ4_XS }) {
        const auto y = dequantize(t, quantize_ref(t, x), 512);
        double e = 0, s = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            e += (y[i] - x[i]) * (y[i] - x[i]);
            s += x[i] * x[i];
        }
        // The bound is on the root-mean-square error relative to the signal, so it does not depend
        // on the scale of the input; the sums are kept in double to avoid losing small terms.
        EXPECT_LT(std::sqrt(e / s), 0.12) << dade_type_name(t);
    }
}

} // namespace

}  // namespace test_quants_formats

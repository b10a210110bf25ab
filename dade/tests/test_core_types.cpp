// Element types: the type table, the file-type mapping and the half and
// bfloat16 conversions, checked against independent integer references.

#include "test_core_util.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace test_core_types {

// The rows of the type table from id 42 on, the file types from 28 on and
// the codes no file type has: a worker's build of the library has its own
// (its test group names the header with them in DADE_TEST_TYPE_ROWS).
#if defined(DADE_TEST_TYPE_ROWS)
#include DADE_TEST_TYPE_ROWS
#else
// These macros are pasted into the tables further down, so each row keeps its trailing comma and
// the ids go on in order from 42. A header named by DADE_TEST_TYPE_ROWS has to define all four.
#define CORE_TYPES_ROWS_FROM_42                           \
    { DADE_TYPE_Q2_0,    "q2_0",    64,  18,  true  },    \
    { DADE_TYPE_F8_E4M3, "f8_e4m3", 1,   1,   false },
#define CORE_TYPES_COUNT 44
#define CORE_TYPES_FTYPES_FROM_28 { 28, DADE_TYPE_Q2_0 }, { 29, DADE_TYPE_F8_E4M3 },
// Gaps in the numbering, the first code past the mapping and negative numbers. The list fills an
// array on its own.
#define CORE_TYPES_INVALID_FTYPES 4, 5, 6, 30, -1, -7
#endif

using namespace core_test;

// The initializer exists to run configure_death_tests before the test bodies; the flag itself is
// not read below.
static const bool g_death_config = configure_death_tests();

namespace {

using test_util::bits;
using test_util::from_bits;

// IEEE binary32 -> binary16, round to nearest with ties to even, computed by
// counting quanta of the target format with integer arithmetic.
uint16_t ref_fp32_to_fp16(float f) {
    const uint32_t u    = bits(f);
    const uint16_t sign = (uint16_t) ((u >> 16) & 0x8000);
    const uint32_t exp  = (u >> 23) & 0xFF;
    const uint32_t frac = u & 0x7FFFFF;
    if (exp == 0xFF) {
        // NaNs lose their payload and become the quiet pattern 0x7E00 with the sign kept; without
        // the frac test they would turn into infinity.
        return sign | (frac ? 0x7E00 : 0x7C00);
    }
    if (exp == 0 && frac == 0) {
        return sign;
    }
    // |f| = m * 2^E with m an integer
    uint64_t m;
    int      E;
    // Subnormals lack the implicit leading bit and use the fixed scale 2^-149. Normals put the bit
    // back: 1.0 has exp 127, giving m = 2^23 and E = -23, and the halving loop then counts p from
    // -23 up to 0.
    if (exp == 0) {
        m = frac;
        E = -149;
    } else {
        m = frac | 0x800000;
        E = (int) exp - 150;
    }
    // p = floor(log2 |f|)
    int p = E;
    for (uint64_t t = m; t > 1; t >>= 1) {
        p++;
    }
    // quantum of the half format around |f|
    const int Q = p < -14 ? -24 : p - 10;
    // r = round_even(m * 2^(E - Q))
    uint64_t r;
    // From 2^-14 up a half keeps 10 fraction bits, so the quantum follows p; below that it stays
    // at 2^-24, the subnormal step. For 1.0, Q is -10, shift is -13 and r becomes 2^23 >> 13 =
    // 1024.
    const int shift = E - Q;
    if (shift >= 0) {
        if (shift > 40) {
            return sign | 0x7C00; // far beyond the half range
        }
        r = m << shift;
    } else {
        const int s = -shift;
        // Float subnormals land here, with E = -149 and Q = -24 giving s = 125. Shifting a 64-bit
        // value that far is undefined, and m < 2^24 is far below half a quantum, so the result is
        // 0.
        if (s > 60) {
            r = 0;
        } else {
            // Whole quanta and remainder decide the rounding. For 1.5 * 2^-24, s is 23, q is 1 and
            // rem equals half at 2^22; q is odd, so the tie goes up to 2.
            const uint64_t q    = m >> s;
            const uint64_t rem  = m - (q << s);
            const uint64_t half = (uint64_t) 1 << (s - 1);
            r = q + ((rem > half || (rem == half && (q & 1))) ? 1 : 0);
        }
    }
    if (Q == -24) {
        return sign | (uint16_t) r; // r == 1024 is the smallest normal
    }
    // r runs from 1024 to 2048 here, and subtracting 1024 removes the implicit bit. A round-up to
    // 2048 carries into the exponent by itself: 65520 has p = 15 and a tie at q = 2047, so bits is
    // (30 << 10) + 1024 = 0x7C00, infinity.
    const uint64_t bits = ((uint64_t) (p + 15) << 10) + r - 1024;
    if (p + 15 >= 31 || bits >= 0x7C00) {
        return sign | 0x7C00;
    }
    return sign | (uint16_t) bits;
}

// Value of a binary16 pattern, by its definition.
double ref_fp16_value(uint16_t h) {
    const int sign = h >> 15;
    const int exp  = (h >> 10) & 0x1F;
    const int frac = h & 0x3FF;
    double v;
    // Subnormals count steps of 2^-24 with no implicit bit. For normals 1024 + frac restores it:
    // 0x7BFF gives 2047 * 2^5 = 65504. A double holds each finite half exactly.
    if (exp == 0) {
        v = std::ldexp((double) frac, -24);
    } else if (exp == 31) {
        v = frac ? NAN : INFINITY;
    } else {
        v = std::ldexp((double) (1024 + frac), exp - 25);
    }
    return sign ? -v : v;
}

// binary32 -> bfloat16: keep the upper half, rounding the dropped half to
// nearest with ties to even; NaNs stay NaNs (quiet bit set).
uint16_t ref_fp32_to_bf16(float f) {
    const uint32_t u = bits(f);
    // NaNs must leave before the rounding. 0x7FFFFFFF would otherwise carry into 0x8000, a
    // negative zero, and 0x7F800001 would drop to 0x7F80, infinity; the 0x40 bit keeps the
    // fraction nonzero.
    if ((u & 0x7F800000) == 0x7F800000 && (u & 0x7FFFFF)) {
        return (uint16_t) ((u >> 16) | 0x40);
    }
    uint32_t       upper = u >> 16;
    const uint32_t lower = u & 0xFFFF;
    // The carry may run from the fraction into the exponent and still reach the right neighbour:
    // 0x7F7FFFFF has lower 0xFFFF, so 0x7F7F steps to 0x7F80.
    if (lower > 0x8000 || (lower == 0x8000 && (upper & 1))) {
        upper++;
    }
    return (uint16_t) upper;
}

// A mix of every bit pattern and values concentrated on the half range,
// including exact ties.
std::vector<float> seeded_floats(size_t n) {
    // The seed is fixed, so both conversion tests walk the same values and a failing one comes
    // back on the next run.
    std::mt19937 rng(12345);
    std::vector<float> v;
    v.reserve(n);
    for (size_t i = 0; i < n; i++) {
        switch (i % 4) {
            case 0: v.push_back(from_bits(rng())); break;
            case 1: {
                std::uniform_int_distribution<int> e(-30, 17);
                test_util::uniform_float m(1.0f, 2.0f);
                v.push_back(std::ldexp(m(rng), e(rng)) * ((rng() & 1) ? 1.0f : -1.0f));
                break;
            }
            // The mask 0x7BFE leaves h even, positive and with an exponent field of at most 30, so
            // h + 1 shares that exponent and is finite. The midpoint needs one bit more than a
            // half and is exact in float; since h is even, the tie should resolve to h.
            case 2: {
                // halfway between two adjacent half values: a tie
                const uint16_t h = (uint16_t) (rng() & 0x7BFE);
                const double a = ref_fp16_value(h);
                const double b = ref_fp16_value((uint16_t) (h + 1));
                v.push_back((float) ((a + b) / 2));
                break;
            }
            // rng() % 3 picks the low half from 0x7FFF, 0x8000 and 0x8001: just below the tie, on
            // it and just above. The upper half is random, so its parity varies and NaNs can
            // occur.
            default: {
                // patterns whose low 16 bits are the bfloat16 tie or close to it
                const uint32_t u = (rng() & 0xFFFF0000u) | (0x8000u + (rng() % 3) - 1);
                v.push_back(from_bits(u));
                break;
            }
        }
    }
    return v;
}

} // namespace

TEST(CoreTypes, HalfRoundTripsEveryPattern) {
    for (uint32_t i = 0; i < 65536; i++) {
        const uint16_t h = (uint16_t) i;
        const float f = dade_fp16_to_fp32(h);
        const double ref = ref_fp16_value(h);
        if (std::isnan(ref)) {
            ASSERT_TRUE(std::isnan(f)) << std::hex << i;
            // The payload does not survive narrowing, so the 2046 NaN patterns come back as two,
            // one per sign.
            ASSERT_EQ(dade_fp32_to_fp16(f), (h & 0x8000) | 0x7E00) << std::hex << i;
        } else {
            ASSERT_EQ((double) f, ref) << std::hex << i;
            // Equality treats -0.0 and 0.0 as the same, so the sign needs its own check.
            ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << std::hex << i;
            ASSERT_EQ(dade_fp32_to_fp16(f), h) << std::hex << i;
        }
    }
}

TEST(CoreTypes, BFloat16RoundTripsEveryPattern) {
    for (uint32_t i = 0; i < 65536; i++) {
        dade_bf16_t b = { (uint16_t) i };
        const float f = dade_bf16_to_fp32(b);
        ASSERT_EQ(bits(f), i << 16);
        const uint16_t back = dade_fp32_to_bf16(f).bits;
        const bool nan = (i & 0x7F80) == 0x7F80 && (i & 0x7F);
        // Only signalling NaNs change on the way back: 0x7F81 returns as 0x7FC1, everything else
        // as itself.
        ASSERT_EQ(back, nan ? (uint16_t) (i | 0x40) : (uint16_t) i) << std::hex << i;
    }
}

TEST(CoreTypes, HalfConversionMatchesNearestEvenReference) {
    const std::vector<float> v = seeded_floats(1000000);
    for (size_t i = 0; i < v.size(); i++) {
        ASSERT_EQ(dade_fp32_to_fp16(v[i]), ref_fp32_to_fp16(v[i])) << std::hex << bits(v[i]);
    }
    // the row routine gives the scalar results
    std::vector<dade_fp16_t> row(v.size());
    dade_fp32_to_fp16_row(v.data(), row.data(), (int64_t) v.size());
    for (size_t i = 0; i < v.size(); i++) {
        ASSERT_EQ(row[i], ref_fp32_to_fp16(v[i]));
    }
}

TEST(CoreTypes, BFloat16ConversionMatchesNearestEvenReference) {
    const std::vector<float> v = seeded_floats(1000000);
    std::vector<dade_bf16_t> row(v.size()), row_ref(v.size());
    dade_fp32_to_bf16_row(v.data(), row.data(), (int64_t) v.size());
    dade_fp32_to_bf16_row_ref(v.data(), row_ref.data(), (int64_t) v.size());
    for (size_t i = 0; i < v.size(); i++) {
        const uint16_t ref = ref_fp32_to_bf16(v[i]);
        ASSERT_EQ(dade_fp32_to_bf16(v[i]).bits, ref) << std::hex << bits(v[i]);
        ASSERT_EQ(row[i].bits, ref);
        ASSERT_EQ(row_ref[i].bits, ref);
    }
}

TEST(CoreTypes, HalfEdgeCases) {
    // 65504 is the largest finite half and 65536 would be the next step, so 65520 is the midpoint:
    // just below it the result stays finite, from it on it is infinity.
    struct Case { float in; uint16_t out; };
    const Case cases[] = {
        { 65504.0f,                  0x7BFF },
        { 65519.99f,                 0x7BFF },
        { 65520.0f,                  0x7C00 },
        { 1e6f,                      0x7C00 },
        { -65520.0f,                 0xFC00 },
        { INFINITY,                  0x7C00 },
        { -INFINITY,                 0xFC00 },
        { -0.0f,                     0x8000 },
        { 0.0f,                      0x0000 },
        { std::ldexp(1.0f, -24),     0x0001 },
        { std::ldexp(1.0f, -25),     0x0000 }, // tie to even: 0
        { std::ldexp(1.5f, -24),     0x0002 }, // tie to even: 2
        { std::ldexp(2.5f, -24),     0x0002 }, // tie to even: 2
        { std::ldexp(1.0f, -14),     0x0400 }, // smallest normal
        { 1.0f,                      0x3C00 },
        { 1.0f + std::ldexp(1.0f, -11), 0x3C00 }, // tie to even (down)
        { 1.0f + std::ldexp(3.0f, -11), 0x3C02 }, // tie to even (up)
        { -2.0f,                     0xC000 },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dade_fp32_to_fp16(c.in), c.out) << c.in;
        EXPECT_EQ(ref_fp32_to_fp16(c.in), c.out) << c.in; // the reference agrees too
    }
    EXPECT_EQ(dade_fp32_to_fp16(NAN), 0x7E00);
    EXPECT_EQ(dade_fp32_to_fp16(-NAN), 0xFE00);
    EXPECT_EQ(dade_fp32_to_fp16(from_bits(0x7F800001)), 0x7E00); // signalling NaN
    EXPECT_EQ(dade_fp32_to_fp16(from_bits(0xFFC12345)), 0xFE00);

    EXPECT_TRUE(std::isnan(dade_fp16_to_fp32(0x7C01)));
    EXPECT_EQ(dade_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(bits(dade_fp16_to_fp32(0x8000)), 0x80000000u);
    EXPECT_EQ(dade_fp16_to_fp32(0x7C00), INFINITY);
    EXPECT_EQ(dade_fp16_to_fp32(0x7BFF), 65504.0f);
}

TEST(CoreTypes, BFloat16EdgeCases) {
    // Inputs are bit patterns because plain float literals cannot spell out NaN payloads. In the
    // last row 0xFF81 | 0x40 gives 0xFFC1, with no rounding.
    struct Case { uint32_t in; uint16_t out; };
    const Case cases[] = {
        { 0x3F808000, 0x3F80 }, // 1 + 2^-8: tie to even, down
        { 0x3F818000, 0x3F82 }, // 1 + 3 * 2^-8: tie to even, up
        { 0x3F808001, 0x3F81 },
        { 0x7F7FFFFF, 0x7F80 }, // overflow reaches infinity
        { 0x7F800000, 0x7F80 },
        { 0xFF800000, 0xFF80 },
        { 0x80000000, 0x8000 },
        { 0x00000001, 0x0000 }, // subnormal rounds to zero
        { 0x00018000, 0x0002 }, // subnormal tie to even, up
        { 0x7FC00000, 0x7FC0 },
        { 0x7F800001, 0x7FC0 }, // signalling NaN becomes quiet
        { 0xFF812345, 0xFFC1 }, // sign and upper payload kept
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dade_fp32_to_bf16(from_bits(c.in)).bits, c.out) << std::hex << c.in;
    }
}

TEST(CoreTypes, RowRoutinesWriteNothingForEmptyCounts) {
    const float src[2] = { 1.0f, 2.0f };
    dade_fp16_t h[2] = { 0xAAAA, 0xAAAA };
    dade_bf16_t b[2] = { { 0xAAAA }, { 0xAAAA } };
    float f[2] = { 7.0f, 7.0f };
    // The count is signed, and a negative one must act like 0 instead of turning into a huge
    // unsigned length. The sentinels 0xAAAA and 7.0 would reveal a write to the first slot.
    for (int64_t n : { (int64_t) 0, (int64_t) -3 }) {
        dade_fp32_to_fp16_row(src, h, n);
        dade_fp32_to_bf16_row(src, b, n);
        dade_fp32_to_bf16_row_ref(src, b, n);
        dade_fp16_to_fp32_row(h, f, n);
        dade_bf16_to_fp32_row(b, f, n);
    }
    EXPECT_EQ(h[0], 0xAAAA);
    EXPECT_EQ(b[0].bits, 0xAAAA);
    EXPECT_EQ(f[0], 7.0f);

    dade_fp32_to_fp16_row(src, h, 1);
    EXPECT_EQ(h[0], 0x3C00);
    EXPECT_EQ(h[1], 0xAAAA);
}

TEST(CoreTypes, TableRows) {
    // blck is elements per block and size is bytes per block. Removed ids have 0 for both, so
    // dividing by blck needs a guard.
    struct Row { dade_type type; const char * name; int64_t blck; size_t size; bool q; };
    const Row rows[] = {
        { DADE_TYPE_F32,     "f32",     1,   4,   false },
        { DADE_TYPE_F16,     "f16",     1,   2,   false },
        { DADE_TYPE_Q4_0,    "q4_0",    32,  18,  true  },
        { DADE_TYPE_Q4_1,    "q4_1",    32,  20,  true  },
        { (dade_type) 4,     "REMOVED", 0,   0,   false },
        { (dade_type) 5,     "REMOVED", 0,   0,   false },
        { DADE_TYPE_Q5_0,    "q5_0",    32,  22,  true  },
        { DADE_TYPE_Q5_1,    "q5_1",    32,  24,  true  },
        { DADE_TYPE_Q8_0,    "q8_0",    32,  34,  true  },
        { DADE_TYPE_Q8_1,    "q8_1",    32,  36,  true  },
        { DADE_TYPE_Q2_K,    "q2_K",    256, 84,  true  },
        { DADE_TYPE_Q3_K,    "q3_K",    256, 110, true  },
        { DADE_TYPE_Q4_K,    "q4_K",    256, 144, true  },
        { DADE_TYPE_Q5_K,    "q5_K",    256, 176, true  },
        { DADE_TYPE_Q6_K,    "q6_K",    256, 210, true  },
        { DADE_TYPE_Q8_K,    "q8_K",    256, 292, true  },
        { DADE_TYPE_IQ2_XXS, "iq2_xxs", 256, 66,  true  },
        { DADE_TYPE_IQ2_XS,  "iq2_xs",  256, 74,  true  },
        { DADE_TYPE_IQ3_XXS, "iq3_xxs", 256, 98,  true  },
        { DADE_TYPE_IQ1_S,   "iq1_s",   256, 50,  true  },
        { DADE_TYPE_IQ4_NL,  "iq4_nl",  32,  18,  true  },
        { DADE_TYPE_IQ3_S,   "iq3_s",   256, 110, true  },
        { DADE_TYPE_IQ2_S,   "iq2_s",   256, 82,  true  },
        { DADE_TYPE_IQ4_XS,  "iq4_xs",  256, 136, true  },
        { DADE_TYPE_I8,      "i8",      1,   1,   false },
        { DADE_TYPE_I16,     "i16",     1,   2,   false },
        { DADE_TYPE_I32,     "i32",     1,   4,   false },
        { DADE_TYPE_I64,     "i64",     1,   8,   false },
        { DADE_TYPE_F64,     "f64",     1,   8,   false },
        { DADE_TYPE_IQ1_M,   "iq1_m",   256, 56,  true  },
        { DADE_TYPE_BF16,    "bf16",    1,   2,   false },
        { (dade_type) 31, "TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking", 0, 0, false },
        { (dade_type) 32, "TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, false },
        { (dade_type) 33, "TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, false },
        { DADE_TYPE_TQ1_0,   "tq1_0",   256, 54,  true  },
        { DADE_TYPE_TQ2_0,   "tq2_0",   256, 66,  true  },
        { (dade_type) 36, "TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false },
        { (dade_type) 37, "TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false },
        { (dade_type) 38, "TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false },
        { DADE_TYPE_MXFP4,   "mxfp4",   32,  17,  true  },
        { DADE_TYPE_NVFP4,   "nvfp4",   64,  36,  true  },
        { DADE_TYPE_Q1_0,    "q1_0",    128, 18,  true  },
        CORE_TYPES_ROWS_FROM_42
    };
    // The array must match the enum in length, and the loop checks that each row sits at its own
    // id, so a forgotten or swapped row is caught before its values are compared.
    static_assert(sizeof(rows) / sizeof(rows[0]) == DADE_TYPE_COUNT, "one row per id");
    for (int i = 0; i < DADE_TYPE_COUNT; i++) {
        const Row & r = rows[i];
        ASSERT_EQ((int) r.type, i);
        const dade_type_traits * t = dade_get_type_traits(r.type);
        EXPECT_STREQ(t->type_name, r.name) << i;
        EXPECT_STREQ(dade_type_name(r.type), r.name) << i;
        EXPECT_EQ(t->blck_size, r.blck) << i;
        EXPECT_EQ(dade_blck_size(r.type), r.blck) << i;
        EXPECT_EQ(t->blck_size_interleave, 0) << i;
        EXPECT_EQ(t->type_size, r.size) << i;
        EXPECT_EQ(dade_type_size(r.type), r.size) << i;
        EXPECT_EQ(t->is_quantized, r.q) << i;
        EXPECT_EQ(dade_is_quantized(r.type), r.q) << i;
    }
    EXPECT_EQ(DADE_TYPE_COUNT, CORE_TYPES_COUNT);
}

TEST(CoreTypes, TableRoutinesOfTheFloatTypes) {
    const dade_type_traits * f16 = dade_get_type_traits(DADE_TYPE_F16);
    const dade_type_traits * bf16 = dade_get_type_traits(DADE_TYPE_BF16);
    ASSERT_NE(f16->to_float, nullptr);
    ASSERT_NE(f16->from_float_ref, nullptr);
    ASSERT_NE(bf16->to_float, nullptr);
    ASSERT_NE(bf16->from_float_ref, nullptr);
    // F32 has no to_float and I32 no from_float_ref, so code that calls through the table has to
    // test for null.
    EXPECT_EQ(dade_get_type_traits(DADE_TYPE_F32)->to_float, nullptr);
    EXPECT_EQ(dade_get_type_traits(DADE_TYPE_I32)->from_float_ref, nullptr);

    const float x[3] = { 1.0f, -0.5f, 65520.0f };
    uint16_t h[3];
    float y[3];
    // The same three slots serve both formats, as each is 16 bits wide. -0.5 is the sign plus
    // exponent field 14, 0x8000 + (14 << 10) = 0xB800, and 65520 overflows to infinity.
    f16->from_float_ref(x, h, 3);
    EXPECT_EQ(h[0], 0x3C00);
    EXPECT_EQ(h[1], 0xB800);
    EXPECT_EQ(h[2], 0x7C00);
    f16->to_float(h, y, 3);
    EXPECT_EQ(y[1], -0.5f);

    bf16->from_float_ref(x, h, 3);
    EXPECT_EQ(h[0], 0x3F80);
    bf16->to_float(h, y, 3);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], -0.5f);
}

TEST(CoreTypes, RowSize) {
    // Elements divided by block size, times bytes per block: 4096 / 32 * 18 = 2304, and 512 / 256
    // * 210 = 420 further down.
    EXPECT_EQ(dade_row_size(DADE_TYPE_Q4_0, 4096), 2304u);
    EXPECT_EQ(dade_row_size(DADE_TYPE_Q1_0, 128), 18u);
    EXPECT_EQ(dade_row_size(DADE_TYPE_NVFP4, 64), 36u);
    EXPECT_EQ(dade_row_size(DADE_TYPE_F32, 10), 40u);
    EXPECT_EQ(dade_row_size(DADE_TYPE_Q6_K, 512), 420u);
}

// Ids that no row holds, as a file or a request may carry them: every
// accessor answers with the shape of a removed id under the name "NONE"
// instead of reading past the table, and no row size divides by a block
// size of 0.
TEST(HostileTypeIds, AccessorsAnswerIdsOutsideTheTable) {
    // The list brackets the table on both sides: the first id past the end, the one before the
    // start, and the extremes of int32_t. A check of the upper bound alone would let the negative
    // ids through.
    const int32_t ids[] = { DADE_TYPE_COUNT, DADE_TYPE_COUNT + 1, 99, 4096, INT32_MAX, -1, -DADE_TYPE_COUNT, INT32_MIN };
    for (const int32_t id : ids) {
        const dade_type          t = (dade_type) id;
        const dade_type_traits * r = dade_get_type_traits(t);
        ASSERT_NE(r, nullptr) << id;
        EXPECT_STREQ(r->type_name, "NONE") << id;
        EXPECT_STREQ(dade_type_name(t), "NONE") << id;
        EXPECT_EQ(dade_blck_size(t), 0) << id;
        EXPECT_EQ(dade_type_size(t), 0u) << id;
        EXPECT_FALSE(dade_is_quantized(t)) << id;
        EXPECT_EQ(r->to_float, nullptr) << id;
        EXPECT_EQ(r->from_float_ref, nullptr) << id;
        EXPECT_EQ(dade_row_size(t, 4096), 0u) << id;
    }
}

TEST(HostileTypeIds, RemovedIdsHaveNoRows) {
    for (const int id : { 4, 5, 31, 32, 33, 36, 37, 38 }) {
        EXPECT_EQ(dade_row_size((dade_type) id, 4096), 0u) << id;
        EXPECT_EQ(dade_row_size((dade_type) id, 1), 0u) << id;
    }
}

TEST(HostileTypeIdsDeathTest, TensorsOfRemovedIdsAreRefused) {
    for (const int id : { 4, 31, 38 }) {
        // EXPECT_DEATH runs the block in a child process, so the context is built inside it and
        // the abort leaves this process running. The message is matched too, so dying for another
        // reason fails the test.
        EXPECT_DEATH(
            {
                Ctx ctx(1 << 16, true);
                dade_new_tensor_1d(ctx, (dade_type) id, 256);
            },
            core_assert_re("dade_blck_size(type) != 0 && \"type has no block layout\""))
            << id;
    }
}

TEST(CoreTypes, ElementSizeOfATensor) {
    Ctx ctx(4096, true);
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_Q8_0, 64);
    // For a quantized type this is the size of a block: 34 bytes hold 32 elements, and the 64 here
    // take two blocks.
    EXPECT_EQ(dade_element_size(t), 34u);
}

TEST(CoreTypes, FileTypeMapping) {
    struct Case { int ftype; dade_type type; };
    // File codes and type ids are separate numberings that agree only in places. Code 24 is BF16,
    // whose id is 30, while id 24 is I8, so a plain cast would be wrong.
    const Case cases[] = {
        { 0, DADE_TYPE_F32 },      { 1, DADE_TYPE_F16 },      { 2, DADE_TYPE_Q4_0 },
        { 3, DADE_TYPE_Q4_1 },     { 7, DADE_TYPE_Q8_0 },     { 8, DADE_TYPE_Q5_0 },
        { 9, DADE_TYPE_Q5_1 },     { 10, DADE_TYPE_Q2_K },    { 11, DADE_TYPE_Q3_K },
        { 12, DADE_TYPE_Q4_K },    { 13, DADE_TYPE_Q5_K },    { 14, DADE_TYPE_Q6_K },
        { 15, DADE_TYPE_IQ2_XXS }, { 16, DADE_TYPE_IQ2_XS },  { 17, DADE_TYPE_IQ3_XXS },
        { 18, DADE_TYPE_IQ1_S },   { 19, DADE_TYPE_IQ4_NL },  { 20, DADE_TYPE_IQ3_S },
        { 21, DADE_TYPE_IQ2_S },   { 22, DADE_TYPE_IQ4_XS },  { 23, DADE_TYPE_IQ1_M },
        { 24, DADE_TYPE_BF16 },    { 25, DADE_TYPE_MXFP4 },   { 26, DADE_TYPE_NVFP4 },
        { 27, DADE_TYPE_Q1_0 },
        CORE_TYPES_FTYPES_FROM_28
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dade_ftype_to_dade_type((dade_ftype) c.ftype), c.type) << c.ftype;
    }
}

TEST(CoreTypesDeathTest, InvalidFileTypesAbort) {
    const int codes[] = { CORE_TYPES_INVALID_FTYPES };
    for (int code : codes) {
        // DADE_TYPE_COUNT acts as the no-match result, and the assertion on it turns an unknown
        // code into an abort rather than a type id past the table.
        EXPECT_DEATH(dade_ftype_to_dade_type((dade_ftype) code), core_assert_re("wtype != DADE_TYPE_COUNT"))
            << code;
    }
}

}  // namespace test_core_types

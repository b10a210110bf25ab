// Row encoders. Half precision and bfloat16 are checked against plain
// round-to-nearest-even conversions written here in double arithmetic and
// bit arithmetic; quantised rows against one call of the library's quantiser over the
// whole tensor (chunking must not change a byte), with the refusals as one
// table of messages.
#include "framework/assets/row_encoders.h"

#include "audio_test_util.h"

#include "dade-quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace test_assets_row_encoders {

using namespace engine::assets;
using audio_test::error_message;

namespace {

// The first 13 entries are hand-picked edge cases. The rest are random bit patterns, which spread
// over signs and exponents far more evenly than random numbers would. A seed gives the same vector
// on each run, and NaN does not occur in it, so results can be compared bit for bit.
std::vector<float> awkward_values(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    // Chosen around the limits of half precision. 65504 is its largest finite value and 65520 lies
    // halfway to 65536, so it becomes infinity. 2.9802322e-8 is 2^-25, a tie between zero and the
    // smallest subnormal, and goes to zero. 1.00048828125 is 1 + 2^-11, a tie that falls back to
    // 1.0, while 1.000732421875 is three quarters of a step up and rounds to 1 + 2^-10.
    const float specials[] = {0.0f, -0.0f, 65504.0f, 65520.0f, 1e-8f, 5.9604645e-8f, 2.9802322e-8f,
                              std::numeric_limits<float>::infinity(), -1e30f, 1.0f / 3.0f,
                              std::numeric_limits<float>::denorm_min(), 1.00048828125f, 1.000732421875f};
    for (size_t i = 0; i < n; ++i) {
        if (i < std::size(specials)) {
            v[i] = specials[i];
        } else {
            uint32_t bits = static_cast<uint32_t>(rng());
            std::memcpy(&v[i], &bits, 4);
            // A pattern with all exponent bits set is an infinity or a NaN. It is replaced by an
            // int32 times 1e-6, which stays within about 2148 either side of zero.
            if (!std::isfinite(v[i])) {
                v[i] = static_cast<float>(static_cast<int32_t>(rng())) * 1e-6f;
            }
        }
    }
    return v;
}

// f32 to IEEE half, rounding to nearest even; every step is exact in double
// except the one rounding, done by nearbyint in the default mode.
uint16_t reference_half(float f) {
    // signbit rather than a comparison with zero, because -0.0 < 0 is false and the sign of
    // negative zero would be lost.
    const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
    const double a = std::fabs(static_cast<double>(f));
    if (std::isinf(a)) {
        return sign | 0x7C00;
    }
    // 2^-14 is the smallest normal half. If the count of steps rounds up to 1024, the result is
    // 0x0400, which is already the encoding of 2^-14, so no carry handling is needed here.
    if (a < std::ldexp(1.0, -14)) {  // subnormal range: steps of 2^-24
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(a * std::ldexp(1.0, 24))));
    }
    int ex;
    // frexp gives a fraction in [0.5, 1), one power of two away from the 1.m form: for 1.0 it
    // returns 0.5 with ex = 1, hence e = 0.
    std::frexp(a, &ex);
    int e = ex - 1;  // a = 1.m * 2^e
    double m = std::nearbyint((std::ldexp(a, -e) - 1.0) * 1024.0);
    // Rounding filled the mantissa, so it carries into the exponent. For 65520, e is 15 and the
    // mantissa is 1023.5, which rounds to the even 1024; e becomes 16.
    if (m == 1024.0) {
        m = 0.0;
        ++e;
    }
    // Tested after the carry, because the carry itself can overflow: 16 + 15 = 31 gives infinity
    // for 65520. Large inputs such as -1e30 end here too, with their sign kept.
    if (e + 15 >= 31) {
        return sign | 0x7C00;
    }
    return static_cast<uint16_t>(sign | ((e + 15) << 10) | static_cast<uint16_t>(m));
}

// Puts the low byte first whatever the host's byte order, so the encoders are held to
// little-endian output.
uint16_t u16_at(const std::vector<uint8_t> & bytes, size_t i) {
    return static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

}  // namespace

TEST(AssetsRowEncoders, DtypeNames) {
    struct Case {
        dade_type type;
        const char * dtype;
    };
    const Case cases[] = {{DADE_TYPE_F32, "f32"},   {DADE_TYPE_F16, "f16"},     {DADE_TYPE_BF16, "bf16"},
                          {DADE_TYPE_Q8_0, "q8_0"}, {DADE_TYPE_Q4_K, "q4_k"},   {DADE_TYPE_Q6_K, "q6_k"},
                          {DADE_TYPE_I8, "i8"},     {DADE_TYPE_NVFP4, "nvfp4"}};
    for (const Case & c : cases) {
        EXPECT_EQ(dtype_for_dade_type(c.type), c.dtype);
    }
    // Negative ids, the count itself and small ids such as 4 and 31 must all end in this exception
    // rather than in a made-up name.
    for (const int id : {4, 31, -1, static_cast<int>(DADE_TYPE_COUNT), 1000}) {
        EXPECT_EQ(error_message([&] { dtype_for_dade_type(static_cast<dade_type>(id)); }),
                  "GGUF tensor has an unknown dade type")
            << id;
    }
}

TEST(AssetsRowEncoders, HalfRoundsToNearestEven) {
    // 4099 is 4096 + 3, so a conversion working in blocks of 8 or 16 is left with a tail of three
    // values.
    const std::vector<float> values = awkward_values(4099, 1);
    const std::vector<uint8_t> bytes = f16_bytes(values);
    ASSERT_EQ(bytes.size(), values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        // ASSERT stops at the first mismatch, which keeps one wrong rounding rule from printing
        // thousands of failures.
        ASSERT_EQ(u16_at(bytes, i), reference_half(values[i])) << i << " " << values[i];
    }
    EXPECT_TRUE(f16_bytes({}).empty());
}

TEST(AssetsRowEncoders, BfloatRoundsToNearestEven) {
    std::vector<float> values = awkward_values(4099, 2);
    const std::vector<uint8_t> bytes = bf16_bytes(values);
    ASSERT_EQ(bytes.size(), values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t u;
        std::memcpy(&u, &values[i], 4);
        // Adding 0x7FFF plus the lowest kept bit carries upwards exactly when rounding to even
        // requires it. The tie 0x3F808000 becomes 0x3F80FFFF and yields 0x3F80; the tie 0x3F818000
        // has an odd kept bit, becomes 0x3F820000 and yields 0x3F82.
        const uint16_t want = static_cast<uint16_t>((u + 0x7FFF + ((u >> 16) & 1)) >> 16);
        ASSERT_EQ(u16_at(bytes, i), want) << i << " " << values[i];
    }
    const std::vector<uint8_t> nan = bf16_bytes({std::nanf("")});
    // NaN is checked apart from the table of values. Only what makes it a NaN is required, all
    // exponent bits set and a mantissa that is not zero; the payload is left open.
    EXPECT_EQ(u16_at(nan, 0) & 0x7F80, 0x7F80);
    EXPECT_NE(u16_at(nan, 0) & 0x007F, 0);
    EXPECT_TRUE(bf16_bytes({}).empty());
}

TEST(AssetsRowEncoders, RowsPerChunk) {
    // The expected counts are 1048576 divided by the row length, but at least 1: 2048 gives 512
    // and 32 gives 32768, while a row longer than 1048576 still gets a chunk of its own.
    EXPECT_EQ(quantize_rows_per_chunk(2048), 512);
    EXPECT_EQ(quantize_rows_per_chunk(2000000), 1);
    EXPECT_EQ(quantize_rows_per_chunk(1048577), 1);
    EXPECT_EQ(quantize_rows_per_chunk(1048576), 1);
    EXPECT_EQ(quantize_rows_per_chunk(32), 32768);
}

TEST(AssetsRowEncoders, ChunksDoNotChangeTheBytes) {
    struct Case {
        dade_type type;
        std::vector<int64_t> dims;
    };
    // 1100 rows of 2048: three chunks, the last one short
    const Case cases[] = {{DADE_TYPE_Q8_0, {1100, 2048}}, {DADE_TYPE_Q4_K, {2, 3, 512}}, {DADE_TYPE_Q5_0, {5, 64}}};
    for (const Case & c : cases) {
        int64_t count = 1;
        for (const int64_t d : c.dims) {
            count *= d;
        }
        const std::vector<float> values = awkward_values(static_cast<size_t>(count), 3);
        std::vector<float> finite = values;
        // The awkward values include an infinity and numbers near the float limits, which would
        // swamp a row's scale. fmod brings them inside (-100, 100); the infinity has to be caught
        // first, since its fmod is NaN.
        for (float & v : finite) {
            v = std::isfinite(v) ? std::fmod(v, 100.0f) : 1.0f;
        }
        // The 1100 rows are split as 512, 512 and 76, so an error in the start of a later chunk or
        // in the short last one shows up as differing bytes.
        const std::vector<uint8_t> got = quantize_f32_rows("w", finite, c.dims, c.type);
        const int64_t row = c.dims.back();
        // Every dimension but the last counts as rows: {2, 3, 512} holds 3072 values and therefore
        // 6 rows of 512.
        std::vector<uint8_t> want(dade_row_size(c.type, row) * static_cast<size_t>(count / row));
        // The reference is a single call from offset 0 over all rows, without an importance
        // matrix. Its return value is the number of bytes written, which must fill the buffer
        // exactly.
        ASSERT_EQ(dade_quantize_chunk(c.type, finite.data(), want.data(), 0, count / row, row, nullptr), want.size());
        EXPECT_EQ(got, want) << dade_type_name(c.type);
    }
}

TEST(AssetsRowEncoders, QuantizeRefusals) {
    const std::vector<float> v64(64, 0.5f);
    struct Case {
        const char * name;
        std::vector<int64_t> dims;
        dade_type type;
        std::string error;
    };
    // Some entries break two rules and so fix the order of the checks: {1, 256} does not match the
    // 64 values either, yet the complaint about the type is expected.
    const Case cases[] = {
        {"f32 target", {2, 32}, DADE_TYPE_F32, "tensor quantization target is not a quantized dade type"},
        {"f16 target", {2, 32}, DADE_TYPE_F16, "tensor quantization target is not a quantized dade type"},
        {"out of range", {2, 32}, static_cast<dade_type>(500), "tensor quantization target is not a quantized dade type"},
        {"needs importance", {1, 256}, DADE_TYPE_IQ2_XXS, "tensor quantization target requires an importance matrix: t"},
        // quantised, but the library has no quantiser for it (it would end the process)
        {"no quantiser", {2, 256}, DADE_TYPE_Q8_K, "tensor quantization target has no row quantizer: t"},
        {"rank 1 of a valid type", {64}, DADE_TYPE_Q8_0, "quantized tensor must have rank >= 2: t"},
        {"row not whole blocks", {4, 16}, DADE_TYPE_Q8_0, "quantized tensor row size is not divisible by block size: t"},
        {"count differs", {4, 32}, DADE_TYPE_Q8_0, "quantized tensor shape does not match F32 value count: t"},
        {"zero rows", {0, 32}, DADE_TYPE_Q8_0, "quantized tensor shape does not match F32 value count: t"},
        {"zero row", {2, 0}, DADE_TYPE_Q8_0, "quantized tensor shape does not match F32 value count: t"},
        {"negative dims", {-2, -1, 32}, DADE_TYPE_Q8_0, "quantized tensor shape does not match F32 value count: t"},
        {"product overflows", {int64_t(1) << 40, int64_t(1) << 40, 32}, DADE_TYPE_Q8_0,
         "quantized tensor shape does not match F32 value count: t"},
    };
    for (const Case & c : cases) {
        // The negative shape multiplies out to 64, exactly the number of values, so comparing
        // products alone would accept it. The shape with two sides of 2^40 exceeds 64 bits, so its
        // product cannot simply be computed and compared.
        EXPECT_EQ(error_message([&] { quantize_f32_rows("t", v64, c.dims, c.type); }), c.error) << c.name;
    }
    // The shape that breaks no rule: two rows of one Q8_0 block each, 34 bytes per block, made of
    // 32 one-byte values and a two-byte scale.
    EXPECT_EQ(quantize_f32_rows("t", v64, std::vector<int64_t>{2, 32}, DADE_TYPE_Q8_0).size(), 2 * 34u);
}

}  // namespace test_assets_row_encoders

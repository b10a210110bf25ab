// Element conversions at load: every 8-bit float code against a numpy
// decoding of the two layouts (reference/f8_reference.py), the array forms
// in place and out of place against the scalar rule, the narrowing forms
// against plain casts, and convert_tensor against the tensor library's own
// row routines (the operations it must compose), with its refusals leaving
// the destination untouched.
#include "model_io/element_convert.h"

#include "dv_test_support.h"

#include "dade-quantize.h"
#include "dade.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_element_convert {

// The expected half for a reference word: exact bits, or a NaN of a sign.
::testing::AssertionResult matches_reference(uint16_t got, const std::string & want) {
    // Wants "nan+" or "nan-" match by class and sign, so the payload bits of the NaN are left open
    // here; KnownCodes pins them for the E4M3 NaN codes.
    if (want == "nan+" || want == "nan-") {
        // A half is a NaN when its five exponent bits are set and its mantissa is not zero. The
        // mantissa test is what keeps infinity out: 0x7C00 passes the first half of the condition
        // and fails the second.
        const bool nan  = (got & 0x7C00) == 0x7C00 && (got & 0x03FF) != 0;
        const bool sign = (got & 0x8000) != 0;
        if (nan && sign == (want == "nan-")) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << std::hex << got << " is not " << want;
    }
    // The reference word is parsed as hexadecimal. Text that does not start with a hex number
    // makes stoul throw, which ends the test as a failure.
    const uint16_t bits = (uint16_t) std::stoul(want, nullptr, 16);
    if (got == bits) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << std::hex << "got " << got << " want " << bits;
}

// Checks in two links: the scalar functions against the reference words, then the array functions
// against the scalar ones, so an array error shows up as a disagreement with a scalar result
// already compared with numpy.
TEST(ElementConvert, EveryF8CodeMatchesNumpy) {
    const auto lines = dv_test::run_reference("f8_reference.py", "");
    ASSERT_EQ(lines.size(), 256u);
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) {
        codes[i] = (uint8_t) i;
    }
    std::vector<uint16_t> e4m3(256), e5m2(256);
    // 256 is a multiple of 16, so this call has no leftover tail; the tail lengths are exercised
    // in ArrayFormsInPlaceAndOutOfPlace.
    f8_e4m3_to_f16_vec(codes.data(), e4m3.data(), 256);
    f8_e5m2_to_f16_vec(codes.data(), e5m2.data(), 256);
    for (const auto & w : lines) {
        // Has to be an ASSERT, because words 1 to 3 are indexed below: the code in decimal, then
        // the E4M3 half and the E5M2 half.
        ASSERT_EQ(w.size(), 4u);
        const int b = std::stoi(w[1]);
        SCOPED_TRACE("code " + std::to_string(b));
        EXPECT_TRUE(matches_reference(f8_e4m3_to_f16((uint8_t) b), w[2]));
        EXPECT_TRUE(matches_reference(f8_e5m2_to_f16((uint8_t) b), w[3]));
        EXPECT_EQ(e4m3[b], f8_e4m3_to_f16((uint8_t) b));
        EXPECT_EQ(e5m2[b], f8_e5m2_to_f16((uint8_t) b));
    }
}

TEST(ElementConvert, KnownCodes) {
    struct Case {
        uint8_t  code;
        bool     e4m3;
        uint16_t half;
    };
    // For E4M3, 0x07 is the largest subnormal: 7 * 2^-9 = 1.75 * 2^-7, giving half exponent 8 and
    // mantissa 0x300, so 0x2300. 0x7E is 1.75 * 2^8 = 448, or 0x5F00, and its neighbour 0x7F is
    // already NaN, as this layout has no infinity. In the E5M2 rows the half is simply the code
    // shifted left by eight bits, so 0x7C becomes the infinity 0x7C00.
    const Case cases[] = {
        { 0x00, true, 0x0000 },  { 0x80, true, 0x8000 },  { 0x01, true, 0x1800 },  { 0x08, true, 0x2400 },
        { 0x38, true, 0x3C00 },  { 0x7E, true, 0x5F00 },  { 0x7F, true, 0x7E00 },  { 0xFF, true, 0xFE00 },
        { 0x07, true, 0x2300 },  { 0x87, true, 0xA300 },  { 0xFE, true, 0xDF00 },  { 0x7C, false, 0x7C00 },
        { 0x3C, false, 0x3C00 }, { 0xFC, false, 0xFC00 }, { 0x7F, false, 0x7F00 }, { 0x01, false, 0x0100 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.e4m3 ? " e4m3" : " e5m2"));
        EXPECT_EQ(c.e4m3 ? f8_e4m3_to_f16(c.code) : f8_e5m2_to_f16(c.code), c.half);
    }
}

// Lengths around the 16-element vector step, in place (dst == src), out of
// place, and with the output starting two bytes after the input (an overlap
// that is not the in-place case), each against the scalar rule.
TEST(ElementConvert, ArrayFormsInPlaceAndOutOfPlace) {
    // The fixed seed makes the byte sequence the same on each run, so a failing length can be
    // reproduced.
    std::mt19937 rng(7);
    using VecFn    = void (*)(const uint8_t *, uint16_t *, int64_t);
    using ScalarFn = uint16_t (*)(uint8_t);
    const struct {
        const char * name;
        VecFn        vec;
        ScalarFn     scalar;
    } forms[] = { { "e4m3", f8_e4m3_to_f16_vec, f8_e4m3_to_f16 }, { "e5m2", f8_e5m2_to_f16_vec, f8_e5m2_to_f16 } };
    for (const auto & f : forms) {
        for (int64_t n : { 0, 1, 15, 16, 17, 31, 33, 100, 1000 }) {
            SCOPED_TRACE(std::string(f.name) + " n=" + std::to_string(n));
            std::vector<uint8_t> bytes((size_t) n);
            for (uint8_t & b : bytes) {
                b = (uint8_t) rng();
            }
            std::vector<uint16_t> want((size_t) n);
            for (int64_t i = 0; i < n; ++i) {
                want[i] = f.scalar(bytes[i]);
            }
            // One element more than n is allocated as a guard. With n = 0 the guard is the whole
            // buffer, and it must survive the call.
            std::vector<uint16_t> out((size_t) n + 1, 0xBEEF);
            f.vec(bytes.data(), out.data(), n);
            EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + n), want);
            EXPECT_EQ(out[n], 0xBEEF);  // nothing past the end

            std::vector<uint16_t> buf((size_t) n + 2, 0xBEEF);
            memcpy(buf.data(), bytes.data(), (size_t) n);
            // Widening in place constrains the order of work. Output i covers bytes 2i and 2i+1,
            // so a plain front-to-back loop would write output 0 over input byte 1 before reading
            // it. Working from the end is fine, because the inputs still needed lie below byte i.
            f.vec((const uint8_t *) buf.data(), buf.data(), n);
            EXPECT_EQ(std::vector<uint16_t>(buf.begin(), buf.begin() + n), want);

            std::vector<uint16_t> shifted((size_t) n + 2, 0);
            memcpy(shifted.data(), bytes.data(), (size_t) n);
            // Output i now covers bytes 2i+2 and 2i+3, still on top of unread input. An
            // implementation that picked its overlap-proof path by testing dst == src would fail
            // here, since the pointers differ.
            f.vec((const uint8_t *) shifted.data(), shifted.data() + 1, n);
            EXPECT_EQ(std::vector<uint16_t>(shifted.begin() + 1, shifted.begin() + 1 + n), want);
        }
    }
}

TEST(ElementConvert, NarrowingForms) {
    // The values cover signed zero, an inexact fraction, a tie and a value just above it, overflow
    // in both directions, the smallest float subnormal (2^-149) and infinity.
    const std::vector<double> d = { 0.0, -0.0, 1.0 / 3.0, 1.0 + 0x1p-24, 1.0 + 0x1p-24 + 0x1p-40, 1e39, -1e39,
                                    0x1p-149, 65504.0, -2.5, std::numeric_limits<double>::infinity() };
    std::vector<float> f(d.size());
    f64_to_f32_vec(d.data(), f.data(), (int64_t) d.size());
    for (size_t i = 0; i < d.size(); ++i) {
        // Comparing bits rather than values matters for -0.0, which would equal 0.0 under ==.
        EXPECT_EQ(dv_test::float_bits(f[i]), dv_test::float_bits((float) d[i])) << i;
    }
    // 1 + 2^-24 lies halfway between 1 and the next float, 1 + 2^-23. The even mantissa is that of
    // 1, and the extra 2^-40 in the next entry is enough to tip it upwards.
    EXPECT_EQ(f[3], 1.0f);                 // the tie rounds to even
    EXPECT_EQ(f[4], 1.0f + 0x1p-23f);      // above the tie rounds up
    EXPECT_TRUE(std::isinf(f[5]) && f[5] > 0);

    // in place: the floats overwrite the front of the doubles
    std::vector<double> inplace = d;
    // Narrowing needs the opposite order to the F8 widening: float i lands on bytes 4i to 4i+3, at
    // or below its source at byte 8i, so going front to back does not overwrite unread doubles.
    f64_to_f32_vec(inplace.data(), (float *) inplace.data(), (int64_t) d.size());
    EXPECT_EQ(memcmp(inplace.data(), f.data(), f.size() * sizeof(float)), 0);

    const std::vector<int64_t> w = { (int64_t(1) << 32) + 5, -1, INT64_MIN, int64_t(0x80000000), INT64_MAX, 7,
                                     -(int64_t(1) << 33) - 2 };
    // The low 32 bits are kept, without saturation: 2^32 + 5 becomes 5, INT64_MAX becomes -1 and
    // INT64_MIN becomes 0.
    const std::vector<int32_t> want = { 5, -1, 0, INT32_MIN, -1, 7, -2 };
    std::vector<int32_t>       got(w.size());
    i64_to_i32_vec(w.data(), got.data(), (int64_t) w.size());
    EXPECT_EQ(got, want);
    std::vector<int64_t> wi = w;
    i64_to_i32_vec(wi.data(), (int32_t *) wi.data(), (int64_t) w.size());
    EXPECT_EQ(memcmp(wi.data(), want.data(), want.size() * sizeof(int32_t)), 0);
}

// Deterministic test data of both signs. The second term adds at most 0.06, so the magnitude stays
// within scale + 0.06.
std::vector<float> ramp(size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = scale * sinf(0.37f * (float) i) + 0.01f * (float) (i % 7);
    }
    return v;
}

// Builds the expected bytes by calling the library directly over the rows in one go, starting at
// element 0. A non-null w must hold n_per_row entries, shared by the rows; the Q8_0 caller passes
// null.
std::vector<uint8_t> quantize(enum dade_type t, const std::vector<float> & x, int64_t nrows, int64_t n_per_row,
                              const float * w) {
    std::vector<uint8_t> q((size_t) nrows * dade_row_size(t, n_per_row));
    dade_quantize_chunk(t, x.data(), q.data(), 0, nrows, n_per_row, w);
    return q;
}

TEST(ElementConvert, ConvertTensorPaths) {
    // 256 elements fill whole blocks of the quantised types used here, for example eight blocks of
    // 32 for Q8_0; a partial block would be refused.
    const int64_t      nrows = 3, n = 256;
    const size_t       count = (size_t) (nrows * n);
    std::vector<float> x     = ramp(count, 2.0f);
    std::vector<float> ones((size_t) n, 1.0f);

    // F32 to F16: the library's row rounding
    std::vector<uint16_t> h(count), h_want(count);
    convert_tensor(x.data(), DADE_TYPE_F32, h.data(), DADE_TYPE_F16, nrows, n, {});
    dade_fp32_to_fp16_row(x.data(), h_want.data(), (int64_t) count);
    EXPECT_EQ(h, h_want);

    // F16 back to F32
    std::vector<float> back(count), back_want(count);
    convert_tensor(h.data(), DADE_TYPE_F16, back.data(), DADE_TYPE_F32, nrows, n, {});
    dade_fp16_to_fp32_row(h_want.data(), back_want.data(), (int64_t) count);
    EXPECT_EQ(memcmp(back.data(), back_want.data(), count * sizeof(float)), 0);

    // F32 to a quantised type: one call, all-ones weights when none given,
    // short weights padded with ones
    std::vector<uint8_t> q(nrows * dade_row_size(DADE_TYPE_Q4_K, n));
    convert_tensor(x.data(), DADE_TYPE_F32, q.data(), DADE_TYPE_Q4_K, nrows, n, {});
    EXPECT_EQ(q, quantize(DADE_TYPE_Q4_K, x, nrows, n, ones.data()));
    std::vector<float> w = ones;
    w[0] = 9.0f;
    w[1] = 0.25f;
    // Two weights are given for 256 columns, so the expected vector is 9, 0.25 and then 254 ones.
    convert_tensor(x.data(), DADE_TYPE_F32, q.data(), DADE_TYPE_Q4_K, nrows, n, { 9.0f, 0.25f });
    EXPECT_EQ(q, quantize(DADE_TYPE_Q4_K, x, nrows, n, w.data()));
    std::vector<float> longer = w;
    longer.resize((size_t) n + 5, 100.0f);  // extra entries are dropped
    convert_tensor(x.data(), DADE_TYPE_F32, q.data(), DADE_TYPE_Q4_K, nrows, n, longer);
    EXPECT_EQ(q, quantize(DADE_TYPE_Q4_K, x, nrows, n, w.data()));

    // BF16 to F16 row by row through F32
    std::vector<dade_bf16_t> bf(count);
    for (size_t i = 0; i < count; ++i) {
        // The ramp stays within about 2.06, so the scaled values stay near 2060 at most, well
        // inside the half range of 65504, and the comparison does not degenerate into infinities.
        bf[i] = dade_fp32_to_bf16(x[i] * 1000.0f);
    }
    convert_tensor(bf.data(), DADE_TYPE_BF16, h.data(), DADE_TYPE_F16, nrows, n, {});
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(h[i], dade_fp32_to_fp16(dade_bf16_to_fp32(bf[i]))) << i;
    }

    // Q8_0 to F32 through its decoder, Q8_0 to Q4_0 row by row
    const std::vector<uint8_t> q8 = quantize(DADE_TYPE_Q8_0, x, nrows, n, nullptr);
    std::vector<float>         deq(count), deq_want(count);
    convert_tensor(q8.data(), DADE_TYPE_Q8_0, deq.data(), DADE_TYPE_F32, nrows, n, {});
    dade_get_type_traits(DADE_TYPE_Q8_0)->to_float(q8.data(), deq_want.data(), (int64_t) count);
    EXPECT_EQ(memcmp(deq.data(), deq_want.data(), count * sizeof(float)), 0);
    std::vector<uint8_t> q4(nrows * dade_row_size(DADE_TYPE_Q4_0, n));
    convert_tensor(q8.data(), DADE_TYPE_Q8_0, q4.data(), DADE_TYPE_Q4_0, nrows, n, {});
    // The expectation starts from the decoded Q8_0 values, not from x, because the conversion sees
    // the data after the Q8_0 loss. The all-ones weights apply on this path too.
    EXPECT_EQ(q4, quantize(DADE_TYPE_Q4_0, deq_want, nrows, n, ones.data()));

    // F8 E4M3 (a storage type with a decoder) to F32
    std::vector<uint8_t> f8(count);
    for (size_t i = 0; i < count; ++i) {
        // 37 is odd, so any 256 consecutive indices visit each byte value once modulo 256. The 768
        // elements therefore cover the full code range three times, NaN codes included.
        f8[i] = (uint8_t) (i * 37);
    }
    std::vector<float> f8_out(count);
    convert_tensor(f8.data(), DADE_TYPE_F8_E4M3, f8_out.data(), DADE_TYPE_F32, nrows, n, {});
    for (size_t i = 0; i < count; ++i) {
        const float want = dade_fp16_to_fp32(f8_e4m3_to_f16(f8[i]));
        // NaN needs its own branch, since its payload may differ between the two routes; other
        // values must agree bit for bit.
        ASSERT_TRUE(dv_test::float_bits(f8_out[i]) == dv_test::float_bits(want) || (isnan(want) && isnan(f8_out[i])))
            << i;
    }
}

TEST(ElementConvert, SameTypeCopiesBytesEvenQuantised) {
    std::vector<uint8_t> src(2 * dade_row_size(DADE_TYPE_Q6_K, 512));
    for (size_t i = 0; i < src.size(); ++i) {
        // Arbitrary bytes rather than real quantised data: decoding and requantising could alter
        // them, while a plain copy has to return them exactly.
        src[i] = (uint8_t) (i * 131 + 7);
    }
    std::vector<uint8_t> dst(src.size() + 1, 0xEE);
    convert_tensor(src.data(), DADE_TYPE_Q6_K, dst.data(), DADE_TYPE_Q6_K, 2, 512, {});
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.end() - 1), src);
    EXPECT_EQ(dst.back(), 0xEE);
}

// Each case expects a std::runtime_error with the exact text. The source type is at fault in the
// first three, the target type in the next three, and the row length in the last, where 40
// elements leave 8 over after one block of 32.
TEST(ElementConvert, RefusalsLeaveTheDestinationUntouched) {
    const struct {
        const char *   name;
        enum dade_type src;
        enum dade_type dst;
        int64_t        n_per_row;
        std::string    message;
    } cases[] = {
        { "integer source", DADE_TYPE_I32, DADE_TYPE_F16, 32,
          "type i32 unsupported for integer quantization: no dequantization available" },
        { "integer source to f32", DADE_TYPE_I8, DADE_TYPE_F32, 32,
          "type i8 unsupported for integer quantization: no dequantization available" },
        { "grid i-quant source", DADE_TYPE_IQ2_XXS, DADE_TYPE_F16, 256,
          "type iq2_xxs unsupported for integer quantization: no dequantization available" },
        { "integer target", DADE_TYPE_F32, DADE_TYPE_I32, 32,
          "type i32 unsupported as a conversion target: no quantization available" },
        { "storage-only target", DADE_TYPE_F16, DADE_TYPE_F8_E5M2, 32,
          "type f8_e5m2 unsupported as a conversion target: no quantization available" },
        { "grid i-quant target", DADE_TYPE_F32, DADE_TYPE_IQ2_XS, 256,
          "type iq2_xs unsupported as a conversion target: no quantization available" },
        { "partial block", DADE_TYPE_F32, DADE_TYPE_Q8_0, 40,
          "cannot convert 2 rows of 40 elements of type q8_0: rows must fill whole blocks of 32" },
    };
    // 4096 bytes are ample for the largest row pair here, 2 * 256 floats or 2048 bytes.
    std::vector<uint8_t> src(4096, 0x11);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> dst(4096, 0xAB);
        std::string          what;
        try {
            // If the call returns normally, no message is recorded and the comparison below fails,
            // so a missing refusal is caught as well as a wrong one.
            convert_tensor(src.data(), c.src, dst.data(), c.dst, 2, c.n_per_row, {});
        } catch (const std::runtime_error & e) {
            what = e.what();
        }
        EXPECT_EQ(what, c.message);
        // The whole buffer is compared, so convert_tensor must finish its checks before writing
        // its first output byte.
        EXPECT_EQ(dst, std::vector<uint8_t>(4096, 0xAB));
    }
}

} // namespace test_element_convert

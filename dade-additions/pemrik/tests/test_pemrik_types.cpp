// The i8_s and i2_s types: the quantisers' fixed cases, random rows against
// the numpy reference bit for bit (codes and scale), round trips, and the
// two integer dot products (vector form = portable form = exact integer sum
// written here as a plain loop).

#include "pemrik_test_util.h"
#include "test_util.h"
#include "dade-cpu.h"

#include <math.h>

#include <vector>

namespace test_pemrik_types {

namespace {

using namespace pemrik_test;

// Initialising this constant is what makes the configure_death_tests() call; the value itself is
// not read by the tests below.
const bool death_setup = test_util::configure_death_tests();

// Converts x to an i8_s row: one code byte per value, then a 32-byte trailer that begins with the
// float scale. The buffer starts as 0xEE so that bytes the converter leaves alone can be
// recognised, and the returned byte count must cover codes and trailer.
std::vector<uint8_t> i8s_bytes(const std::vector<float> & x) {
    std::vector<uint8_t> out(x.size() + 32, 0xEE);
    EXPECT_EQ(dade_i8_s_from_float(x.data(), out.data(), (int64_t) x.size()), x.size() + 32);
    return out;
}

float scale_at(const std::vector<uint8_t> & buf, size_t off) {
    // Copied with memcpy because the scale may be unaligned: a row of 3 values has it at byte 3.
    float s;
    memcpy(&s, buf.data() + off, 4);
    return s;
}

// Code j of an i2_s row.
int i2_code(const std::vector<uint8_t> & buf, int64_t j) {
    // A block of 128 codes takes 32 bytes. Byte b of a block holds codes b, b+32, b+64 and b+96,
    // the first in the top two bits. Code 70 is therefore in byte 6, shifted down by 6 - 2*2 = 2.
    const uint8_t byte = buf[(size_t) (j / 128) * 32 + (size_t) (j % 32)];
    return (byte >> (6 - 2 * ((j % 128) / 32))) & 3;
}

TEST(PemrikI8s, FixedCases) {
    struct Case { const char * name; std::vector<float> x; std::vector<int> codes; float scale; };
    // The scale is the largest magnitude over 127 and a code is x over the scale: 63.5 / 127 =
    // 0.5, so 10 becomes 20. In the last case 63.5 and 64.5 are both ties and both land on 64.
    const Case cases[] = {
        { "all zeros", { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, 0.0f },
        { "largest magnitude maps to +-127", { 63.5f, -63.5f, 10.0f }, { 127, -127, 20 }, 0.5f },
        // scale 1: x*1/1 = k + 0.5 rounds to the even neighbour
        { "ties to even", { 127.0f, 0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f }, { 127, 0, 2, 2, 0, -2, -2 }, 1.0f },
        { "negative largest", { -127.0f, 63.5f, 64.5f }, { -127, 64, 64 }, 1.0f },
    };
    for (const Case & c : cases) {
        const std::vector<uint8_t> out = i8s_bytes(c.x);
        for (size_t i = 0; i < c.x.size(); ++i) {
            EXPECT_EQ((int) (int8_t) out[i], c.codes[i]) << c.name << " element " << i;
        }
        EXPECT_EQ(bits(scale_at(out, c.x.size())), bits(c.scale)) << c.name;
    }
    // n = 0: only the scale 0
    std::vector<uint8_t> empty(32, 0xEE);
    // With n = 0 a null source is accepted, and the size returned is still the whole trailer.
    EXPECT_EQ(dade_i8_s_from_float(nullptr, empty.data(), 0), 32u);
    EXPECT_EQ(scale_at(empty, 0), 0.0f);
    EXPECT_EQ(empty[4], 0xEE); // bytes 4..31 of the trailer are not written
}

TEST(PemrikI2s, FixedCases) {
    // largest magnitude 2: +-1.0 (an exact half) give code 1, 1.01 code 2, -1.01 code 0
    std::vector<float> x(128, 0.0f);
    // Indices 0 to 3, 33, 70 and 127 fall in the four different bit pairs of a byte, so a wrong
    // shift for one of them shows up. Index 50 stays zero and is checked as well.
    x[0] = 2.0f; x[1] = 1.0f; x[2] = -1.0f; x[3] = 1.01f; x[33] = -1.01f; x[70] = -2.0f; x[127] = 0.3f;
    std::vector<uint8_t> out(64, 0xEE);
    EXPECT_EQ(dade_i2_s_from_float(x.data(), out.data(), 128), 64u);
    // Pairs of index and expected code: 0 stands for minus the scale, 1 for zero, 2 for plus the
    // scale.
    const int want[][2] = { { 0, 2 }, { 1, 1 }, { 2, 1 }, { 3, 2 }, { 33, 0 }, { 70, 0 }, { 127, 1 }, { 50, 1 } };
    for (auto & w : want) {
        EXPECT_EQ(i2_code(out, w[0]), w[1]) << "value " << w[0];
    }
    EXPECT_EQ(scale_at(out, 32), 2.0f);
    // layout: value 33 sits in byte 1 at bits 5-4
    EXPECT_EQ((out[1] >> 4) & 3, 0);

    std::vector<float> zeros(256, 0.0f);
    // Two blocks give 64 code bytes plus the trailer, hence the scale at offset 64. A row whose
    // largest magnitude is 0 must still get the middle code 1.
    std::vector<uint8_t> z(96, 0xEE);
    dade_i2_s_from_float(zeros.data(), z.data(), 256);
    for (int64_t j = 0; j < 256; ++j) {
        EXPECT_EQ(i2_code(z, j), 1) << j;
    }
    EXPECT_EQ(scale_at(z, 64), 0.0f);
}

TEST(PemrikI2s, RoundTripYieldsOnlyThreeValues) {
    const std::vector<float> x = uniform(512, 7, -3.0f, 3.0f);
    float amax = 0;
    for (float v : x) amax = fmaxf(amax, fabsf(v));
    std::vector<uint8_t> q(128 + 32);
    dade_i2_s_from_float(x.data(), q.data(), 512);
    std::vector<float> y(512);
    dade_i2_s_to_float(q.data(), y.data(), 512);
    int seen[3] = { 0, 0, 0 };
    for (size_t i = 0; i < y.size(); ++i) {
        // Exact comparison is right here: decoding yields the stored scale, its negative or zero,
        // so no rounding enters.
        ASSERT_TRUE(y[i] == -amax || y[i] == 0.0f || y[i] == amax) << i << ": " << y[i];
        seen[y[i] < 0 ? 0 : (y[i] == 0 ? 1 : 2)]++;
        // the value kept is the sign of x where |x| > amax/2
        const float want = fabsf(x[i]) > amax / 2 ? copysignf(amax, x[i]) : 0.0f;
        EXPECT_EQ(y[i], want) << i;
    }
    // Without these counts a row that decoded to fewer than three distinct values could go
    // unnoticed.
    EXPECT_GT(seen[0], 0); EXPECT_GT(seen[1], 0); EXPECT_GT(seen[2], 0);
}

TEST(PemrikI8s, RoundTripWithinHalfAStep) {
    const std::vector<float> x = uniform(300, 3, -5.0f, 5.0f);
    const std::vector<uint8_t> q = i8s_bytes(x);
    std::vector<float> y(x.size());
    dade_i8_s_to_float(q.data(), y.data(), (int64_t) x.size());
    const float d = scale_at(q, x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(y[i], (float) (int8_t) q[i] * d);
        // Rounding to the nearest code is off by at most half a scale step; the extra 1e-6 absorbs
        // float rounding in the division and the product.
        EXPECT_LE(fabsf(y[i] - x[i]), d * 0.5f + 1e-6f) << i;
    }
}

// Random rows of several lengths and ranges against numpy, bit for bit.
TEST(PemrikReference, QuantisersMatchNumpy) {
    const int64_t rows = 6, n = 384;
    std::vector<float> x;
    for (int64_t r = 0; r < rows; ++r) {
        // Row 0 is tiny, row 1 wide, and rows 2 to 4 span 3, 4 and 5. Row 5 is replaced by zeros
        // below.
        const float range = r == 0 ? 1e-3f : (r == 1 ? 100.0f : 1.0f + r);
        const std::vector<float> row = uniform(n, 100 + (uint32_t) r, -range, range);
        x.insert(x.end(), row.begin(), row.end());
    }
    std::fill(x.begin() + 5 * n, x.end(), 0.0f); // an all-zero row
    x[5 * n + 3] = 0.0f;
    ScratchDir dir;
    write_npy(dir.file("x"), { rows, n }, x);
    ASSERT_TRUE(run_reference("i8s", dir));
    ASSERT_TRUE(run_reference("i2s", dir));
    const auto codes  = read_npy<int8_t>(dir.file("codes"));
    const auto scale  = read_npy<float>(dir.file("scale"));
    const auto sums   = read_npy<int32_t>(dir.file("sum"));
    const auto packed = read_npy<uint8_t>(dir.file("packed"));
    // The sizes are asserted before the loops index these arrays; packed holds four codes per
    // byte.
    ASSERT_EQ(codes.size(), (size_t) (rows * n));
    ASSERT_EQ(packed.size(), (size_t) (rows * n / 4));

    // i2s overwrote scale.npy: recompute the i8 scales from a second run
    ScratchDir dir8;
    write_npy(dir8.file("x"), { rows, n }, x);
    ASSERT_TRUE(run_reference("i8s", dir8));
    const auto scale8 = read_npy<float>(dir8.file("scale"));

    for (int64_t r = 0; r < rows; ++r) {
        const float * xr = x.data() + r * n;
        std::vector<uint8_t> q(n + 32);
        dade_i8_s_from_float(xr, q.data(), n);
        std::vector<int8_t> qa(n);
        // No valid scale is negative, so -1 reveals an output that was never written.
        float sa = -1; int32_t suma = 0;
        // The activation quantiser must agree with the row converter on codes and scale. It also
        // reports the sum of the codes, and hands back the scale both as return value and through
        // the pointer.
        const float ret = dade_i8_s_quantize_act(xr, qa.data(), n, &sa, &suma);
        for (int64_t i = 0; i < n; ++i) {
            ASSERT_EQ((int8_t) q[i], codes[r * n + i]) << "i8_s row " << r << " element " << i;
            ASSERT_EQ(qa[i], codes[r * n + i]) << "activation row " << r << " element " << i;
        }
        EXPECT_EQ(bits(scale_at(q, n)), bits(scale8[r])) << r;
        EXPECT_EQ(bits(sa), bits(scale8[r])) << r;
        EXPECT_EQ(bits(ret), bits(sa));
        EXPECT_EQ(suma, sums[r]) << r;

        std::vector<uint8_t> p(n / 4 + 32);
        EXPECT_EQ(dade_i2_s_from_float(xr, p.data(), n), (size_t) (n / 4 + 32));
        for (int64_t i = 0; i < n / 4; ++i) {
            ASSERT_EQ(p[i], packed[r * n / 4 + i]) << "i2_s row " << r << " byte " << i;
        }
        EXPECT_EQ(bits(scale_at(p, n / 4)), bits(scale[r])) << r;
    }
}

TEST(PemrikI2sDeathTest, ConversionsNeedWholeBlocks) {
    std::vector<float> x(200, 1.0f);
    std::vector<uint8_t> q(200);
    // 200 is one block and 72 values over, and 100 is less than a block. The buffers are large
    // enough for either call, so the length check is what must stop it.
    EXPECT_DEATH(dade_i2_s_from_float(x.data(), q.data(), 200), test_util::assert_re("n % 128 == 0"));
    EXPECT_DEATH(dade_i2_s_to_float(q.data(), x.data(), 100), test_util::assert_re("n % 128 == 0"));
}

// ---------------------------------------------------------------------------
// Dot products
// ---------------------------------------------------------------------------

using dot_fn = void (*)(int, int32_t *, size_t, const void *, size_t, const int8_t *, int);

TEST(PemrikDot, I8TimesI8IsExact) {
    if (!dade_cpu_has_avx2()) {
        GTEST_LOG_(INFO) << "no AVX2 here: the dispatched form is the portable one";
    }
    // lengths that are not multiples of 32, rows laid with a stride longer than n
    for (int n : { 0, 1, 31, 33, 100, 257, 1000 }) {
        const int    nrc = 5;
        // Row r of x starts at r * bx. The 7 bytes between rows are filled too, so reading beyond
        // n would most likely change a sum.
        const size_t bx  = (size_t) n + 7;
        std::vector<int8_t> x = codes(bx * nrc, 11 + n);
        std::vector<int8_t> y = codes((size_t) n, 12 + n);
        // extremes: rows of +-127 against +-127 saturate nothing
        if (n >= 33) {
            // The products alternate between 16129 and -16129. For n = 33 row 0 sums to 16129, and
            // row 1, with every sign flipped, to -16129.
            for (int i = 0; i < n; ++i) { x[i] = 127; y[i] = (int8_t) (i % 2 ? -127 : 127); }
            for (int i = 0; i < n; ++i) { x[bx + i] = -127; }
        }
        for (dot_fn fn : { (dot_fn) dade_vec_dot_i8_i8, (dot_fn) dade_vec_dot_i8_i8_scalar }) {
            // Results go to every third slot; the -1 in between must survive. For n = 0 the result
            // slots must be overwritten with 0.
            std::vector<int32_t> s(nrc * 3, -1);
            fn(n, s.data(), 3, x.data(), bx, y.data(), nrc);
            for (int r = 0; r < nrc; ++r) {
                int64_t want = 0;
                for (int i = 0; i < n; ++i) want += (int64_t) x[r * bx + i] * y[i];
                EXPECT_EQ(s[r * 3], want) << "n " << n << " row " << r;
                EXPECT_EQ(s[r * 3 + 1], -1) << "slot stride";
            }
        }
    }
}

TEST(PemrikDot, I2TimesI8IsExactOverManyBlocks) {
    for (int nb : { 1, 7, 8, 9, 17 }) {
        const int    n = nb * 128, nrc = 4;
        // The stride leaves 32 bytes after each row's codes, the size of an i2_s trailer.
        const size_t bx = (size_t) nb * 32 + 32;
        std::vector<uint8_t> x(bx * nrc);
        std::mt19937 rng(nb);
        // Random bytes also contain code 3, which the kernels must multiply as a plain 3. Rows 0
        // and 3 keep this content.
        for (auto & b : x) b = (uint8_t) (rng() & 0xFF);
        // row 1: every code 2 (the largest lane sums) against +127
        std::vector<int8_t> y = codes((size_t) n, 40 + nb);
        for (int i = 0; i < nb * 32; ++i) x[bx + i] = 0xAA;
        // row 2: every code 1: the product is the sum of y
        for (int i = 0; i < nb * 32; ++i) x[2 * bx + i] = 0x55;
        // Against row 1 each product is 2 * 127 = 254, so 17 blocks reach 2176 * 254 = 552704,
        // well beyond 16 bits.
        std::vector<int8_t> ymax(n, 127);
        for (const auto * yy : { &y, &ymax }) {
            for (dot_fn fn : { (dot_fn) dade_vec_dot_i2_i8, (dot_fn) dade_vec_dot_i2_i8_scalar }) {
                std::vector<int32_t> s(nrc, 0);
                fn(n, s.data(), 1, x.data(), bx, yy->data(), nrc);
                int64_t ysum = 0;
                for (int8_t v : *yy) ysum += v;
                for (int r = 0; r < nrc; ++r) {
                    int64_t want = 0;
                    for (int j = 0; j < n; ++j) {
                        const uint8_t byte = x[r * bx + (j / 128) * 32 + (j % 32)];
                        want += (int64_t) ((byte >> (6 - 2 * ((j % 128) / 32))) & 3) * (*yy)[j];
                    }
                    EXPECT_EQ(s[r], want) << "blocks " << nb << " row " << r;
                }
                EXPECT_EQ(s[2], ysum) << "codes all 1 give the activation sum";
                // The kernels multiply raw codes, not -1, 0 and 1. Since the sum of (code - 1) * y
                // equals the sum of code * y minus the sum of y, subtracting ysum gives the signed
                // product, which is 0 for a row of zeros.
                EXPECT_EQ(s[2] - ysum, 0);
            }
        }
    }
}

} // namespace

}  // namespace test_pemrik_types

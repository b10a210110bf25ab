// Normalisation kernels against double-precision references, the fused
// RMS_NORM + MUL against the unfused pair, and the edge cases and refusals.

#include "kernel_harness.h"

#include <cmath>
#include <cstring>

namespace test_kernels_norm {

namespace {

const bool death_setup = kh::configure_death_tests();

// |got - want| within `ulps` units of f32 rounding of |want| (plus the
// smallest subnormal, for results that underflow).
void expect_close(float got, double want, double ulps, const std::string & what) {
    // NaN compares false with everything, so an expected NaN needs its own branch; the bound below
    // would fail even for a correct result.
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what;
        return;
    }
    // One unit is 2^-24 of |want|, half the f32 spacing just above 1. With 6 units and want = 1
    // the bound is about 3.6e-7.
    const double tol = ulps * std::ldexp(1.0, -24) * std::fabs(want) + std::ldexp(1.0, -149);
    EXPECT_LE(std::fabs((double) got - want), tol) << what << ": got " << got << " want " << want;
}

// Rows of a tensor as doubles.
std::vector<double> row_of(const dade_tensor * t, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    std::vector<double> r;
    // Elements are read one at a time through kh::get, so padded, transposed and bf16 tensors all
    // give the row in logical order.
    for (int64_t i = 0; i < t->ne[0]; ++i) {
        r.push_back(kh::get(t, i, i1, i2, i3));
    }
    return r;
}

// ---------------------------------------------------------------------------
// RMS_NORM and its fusion with MUL
// ---------------------------------------------------------------------------

TEST(KernelsNorm, RmsNormMatchesDoubleReference) {
    for (bool strided : { false, true }) {
        kh::runner    r;
        const int64_t ne0 = 4099; // not a multiple of the vector width
        dade_tensor * x   = strided ? kh::padded(r.ctx, DADE_TYPE_F32, ne0, 5, 2, 1, 7)
                                    : dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, ne0, 5, 2);
        kh::fill_uniform(x, 31, -4.0f, 4.0f);
        // one row of wildly different magnitudes and one of subnormals
        kh::set(x, 1e18f, 0, 1, 0);
        // The square of 1e-30 is 1e-60, which is zero in f32, while that of 1e18 is 1e36 and still
        // fits. One row thus covers both ends of the range.
        kh::set(x, 1e-30f, 1, 1, 0);
        for (int64_t i = 0; i < ne0; ++i) {
            // Patterns 0x100 to 0x1102 are all positive subnormals. With eps 1e-6 the scale is
            // about 1000, and 4354 * 1000 is still below 2^23, so the results are subnormal too.
            // This is where the smallest-subnormal term of expect_close counts.
            kh::set(x, kh::from_bits(0x00000100u + (uint32_t) i), i, 3, 1);
        }
        const float   eps = 1e-6f;
        dade_tensor * out = dade_rms_norm(r.ctx, x, eps);
        r.compute_all(out);
        for (int64_t i2 = 0; i2 < 2; ++i2) {
            for (int64_t i1 = 0; i1 < 5; ++i1) {
                const std::vector<double> xr = row_of(x, i1, i2);
                double                    ss = 0;
                for (double v : xr) {
                    ss += v * v;
                }
                // eps is added to the mean of the squares under the root, not to the root itself.
                const double scale = 1.0 / std::sqrt(ss / ne0 + eps);
                // Every 97th element is enough here. The step is odd, so the samples fall in
                // different vector lanes.
                for (int64_t i = 0; i < ne0; i += 97) {
                    expect_close(kh::get(out, i, i1, i2), xr[i] * scale, 6, "row " + std::to_string(i1));
                }
            }
        }
    }
}

// The sum of squares is accumulated in double precision in index order: a
// row where an f32 sum would lose the small terms keeps them.
TEST(KernelsNorm, RmsNormSumsSquaresInDoublePrecision) {
    kh::runner    r;
    // One large element and 65536 ones: enough small terms that losing them moves the mean by
    // about 0.4 percent, far beyond the tolerance.
    const int64_t ne0 = 1 + (1 << 16);
    dade_tensor * x   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, ne0);
    // In f32, 2^24 + 1 rounds back to 2^24, so a running f32 sum would stay at the first square
    // and never count a single one.
    kh::fill(x, [](int64_t k) { return k == 0 ? 4096.0f : 1.0f; }); // 2^24 + 65536 ones
    dade_tensor * out = dade_rms_norm(r.ctx, x, 0.0f);
    r.compute_all(out);
    // The mean is 16842752 / 65537, about 256.996, so the scale is about 0.06238. eps is 0 and
    // cannot blur it, and element 1 is 1, so its output is the scale itself.
    const double scale = 1.0 / std::sqrt((16777216.0 + 65536.0) / ne0);
    expect_close(kh::get(out, 1), scale, 3, "small element");
}

// The mean of the squares is the float rounding of their sum in index order
// in double precision, bit for bit, alone and fused with the MUL: on random
// rows of several lengths and on rows whose sum in index order is halfway
// between two float means, where another order of the additions rounds the
// other way. One big square first and tiny ones after: index order drops
// each tiny square, a sum that gathers them first keeps them. The tiny
// squares first: index order keeps them.
TEST(KernelsNorm, RmsNormMeanIsTheIndexOrderSumRounded) {
    struct row_case {
        const char * name;
        int64_t      n;
        float (*value)(int64_t i, int64_t n); // null: uniform in [-4, 4]
    };
    // The squares are 1, 2^-24 and then 2^-60 each. 1 + 2^-24 lies halfway between two floats, and
    // a double near 1 cannot hold another 2^-60, so in index order the sum stays on the tie.
    // Gathered first, the 2046 tiny squares make about 2^-49, which survives and tips the rounding
    // upwards.
    const auto big_first = [](int64_t i, int64_t) { return i == 0 ? 1.0f : i == 1 ? 0x1p-12f : 0x1p-30f; };
    // The same values with the tiny squares first. They add up to about 2^-49 before the 1
    // arrives, so the sum ends above the tie. A length of 2048 keeps it a tie after the division,
    // because dividing by a power of two is exact.
    const auto big_last  = [](int64_t i, int64_t n) { return i == n - 2 ? 1.0f : i == n - 1 ? 0x1p-12f : 0x1p-30f; };
    const row_case cases[] = {
        { "one element", 1, nullptr },        { "seven elements", 7, nullptr },
        { "nine elements", 9, nullptr },      { "2048 elements", 2048, nullptr },
        { "4099 elements", 4099, nullptr },   { "15 elements", 15, nullptr },
        { "16 elements", 16, nullptr },       { "17 elements", 17, nullptr },
        { "128 elements", 128, nullptr },     { "halfway, big squares first", 2048, big_first },
        { "halfway, big squares last", 2048, big_last }, { "halfway, 4101 elements", 4101, big_first },
    };
    for (const row_case & c : cases) {
        for (bool with_mul : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (with_mul ? ", fused" : ""));
            kh::runner    r;
            dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, c.n, 3);
            kh::fill_uniform(x, 53, -4.0f, 4.0f);
            dade_tensor * w = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, c.n);
            kh::fill_uniform(w, 59, -2.0f, 2.0f);
            if (c.value != nullptr) {
                for (int64_t i = 0; i < c.n; ++i) {
                    // Only the middle row gets the special values. Rows 0 and 2 stay uniform, so
                    // each of these cases also checks ordinary rows beside it.
                    kh::set(x, c.value(i, c.n), i, 1);
                }
            }
            const float   eps = 1e-6f;
            dade_tensor * n   = dade_rms_norm(r.ctx, x, eps);
            dade_tensor * out = with_mul ? dade_mul(r.ctx, n, w) : n;
            // This pins down which path ran. If the pair were not fused, the comparison below
            // would test the separate kernels twice and the fused one not at all.
            ASSERT_EQ(r.compute(out, 1).fused, with_mul);
            for (int64_t i1 = 0; i1 < 3; ++i1) {
                double sum = 0.0;
                for (int64_t i = 0; i < c.n; ++i) {
                    const float v  = kh::get(x, i, i1);
                    // Squared in f32 and only then widened. Squaring in double would keep bits the
                    // kernel does not have and change the sum.
                    const float sq = v * v;
                    sum += (double) sq;
                }
                // The order of the roundings is part of the expected result: divide in double,
                // round to f32, add eps in f32, then take the root and the reciprocal in f32.
                // Moving eps into the double part can change the last bit.
                const float scale = 1.0f / sqrtf((float) (sum / (double) c.n) + eps);
                for (int64_t i = 0; i < c.n; ++i) {
                    const float y    = kh::get(x, i, i1) * scale;
                    // The weight multiplies the already rounded normalised value. Combining scale
                    // and weight first would round differently, and the fused kernel must match
                    // the pair of separate operations.
                    const float want = with_mul ? y * kh::get(w, i) : y;
                    ASSERT_EQ(kh::bits(kh::get(out, i, i1)), kh::bits(want)) << "row " << i1 << ", element " << i;
                }
            }
        }
    }
}

TEST(KernelsNorm, RmsNormBf16) {
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_BF16, 64, 4);
    kh::fill_uniform(x, 5, -2.0f, 2.0f);
    // One NaN makes the sum of squares NaN, so all of row 2 is expected to be NaN, which
    // expect_close handles, while the other rows stay finite.
    kh::set(x, NAN, 3, 2);
    dade_tensor * out = dade_rms_norm(r.ctx, x, 1e-5f);
    ASSERT_EQ(out->type, DADE_TYPE_BF16);
    r.compute_all(out);
    for (int64_t i1 = 0; i1 < 4; ++i1) {
        const std::vector<double> xr = row_of(x, i1);
        double                    ss = 0;
        for (double v : xr) {
            ss += v * v;
        }
        const double scale = 1.0 / std::sqrt(ss / 64 + 1e-5);
        // 65536 units of 2^-24 are 2^-8, the rounding of bf16, and the remaining 8 units allow for
        // the f32 steps before it.
        for (int64_t i = 0; i < 64; ++i) {
            // one bf16 rounding (half a unit in the 8th bit, relative 2^-8) on top of the f32 arithmetic
            expect_close(kh::get(out, i, i1), xr[i] * scale, 65536 + 8, "bf16 row " + std::to_string(i1));
        }
    }
}

TEST(KernelsNorm, RmsNormInPlaceAndZeroRow) {
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 16, 3);
    kh::fill(x, [](int64_t k) { return k < 16 ? 0.0f : (float) (k % 5) - 2.0f; });
    // The result overwrites x, so the expected values below are rebuilt from the fill formula and
    // not read from the tensor. compute_all restores the data between its runs; otherwise each run
    // would normalise the previous result.
    dade_tensor * out = dade_rms_norm_inplace(r.ctx, x, 0.0f);
    r.compute_all(out);
    // The scale is 1 / sqrt(0), an infinity, and zero times infinity is NaN.
    EXPECT_TRUE(std::isnan(kh::get(x, 0, 0))) << "an all-zero row with eps 0 gives NaN";
    double ss = 0;
    // Row 1 holds flat indices 16 to 31, which gives -1, 0, 1, 2, -2 repeated and one more -1. The
    // squares add up to 31, so element 3 is 2 / sqrt(31 / 16), about 1.437.
    for (int64_t i = 0; i < 16; ++i) {
        const double v = (double) ((16 + i) % 5) - 2.0;
        ss += v * v;
    }
    expect_close(kh::get(x, 3, 1), ((16 + 3) % 5 - 2.0) / std::sqrt(ss / 16), 6, "in place");
}

struct fused_case {
    const char * name;
    // Rows and planes of the weight. An extent of 1 is broadcast over the 6 rows of x, so the
    // fused kernel must reuse a weight row.
    int64_t      w_ne1, w_ne2;
    bool         norm_second; // the RMS_NORM node is the MUL's second source
};

// Fused and unfused computations give the same bits; the fused kernel leaves
// the RMS_NORM node unwritten; the fusion switch and use_ref turn it off.
TEST(KernelsNorm, FusedRmsNormMulEqualsTheUnfusedPair) {
    const fused_case cases[] = {
        { "weight row", 1, 1, false },
        { "weight per row and plane", 6, 2, false },
        { "weight per plane", 1, 2, false },
        { "norm as the second source", 6, 2, true }, // MUL(w, norm): w has the full shape
    };
    for (const fused_case & c : cases) {
        SCOPED_TRACE(c.name);
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 1031, 6, 2);
        kh::fill_uniform(x, 41, -3.0f, 3.0f);
        dade_tensor * w = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 1031, c.w_ne1, c.w_ne2);
        kh::fill_uniform(w, 43, -2.0f, 2.0f);
        dade_tensor * n   = dade_rms_norm(r.ctx, x, 1e-6f);
        // The multiplication gives the same product either way round, but the fusion has to find
        // the RMS_NORM node in either source.
        dade_tensor * out = c.norm_second ? dade_mul(r.ctx, w, n) : dade_mul(r.ctx, n, w);

        kh::run_opts plain;
        plain.fusion = false;
        // The baseline for every comparison below. It is copied out before any fused run reuses
        // the buffers.
        const std::vector<uint8_t> unfused = r.compute_all(out, true, {}, plain);

        const kh::run_info info = r.compute(out, 3);
        EXPECT_TRUE(info.fused);
        EXPECT_TRUE(kh::bytes(out) == unfused) << "fused result differs from RMS_NORM then MUL";
        // Results start as NaN bytes, so an untouched element still reads 0xFFFFFFFF. This has to
        // be checked before the later unfused run, which does write n.
        EXPECT_EQ(kh::bits(kh::get(n, 0, 0)), 0xFFFFFFFFu) << "the fused kernel writes the MUL node only";
        EXPECT_TRUE(r.compute_all(out) == unfused);

        // the fusion switch and use_ref both turn the fusion off
        dade_cpu_disable_fusion = true;
        EXPECT_FALSE(r.compute(out, 2).fused);
        // The counterpart of the check above: with the switch set, the RMS_NORM kernel runs by
        // itself and fills its own node.
        EXPECT_NE(kh::bits(kh::get(n, 0, 0)), 0xFFFFFFFFu);
        EXPECT_TRUE(kh::bytes(out) == unfused);
        // The switch is global, so it must be put back here, or every later test in the process
        // would run unfused.
        dade_cpu_disable_fusion = false;
        kh::run_opts ref;
        ref.use_ref = true;
        EXPECT_FALSE(r.compute(out, 2, ref).fused);

        // the vector and the portable forms agree
        dade_ops_force_portable(true);
        // Run between the two calls because this switch is global as well. The result is compared
        // with the baseline computed before it was set.
        r.compute(out, 2);
        dade_ops_force_portable(false);
        EXPECT_TRUE(kh::bytes(out) == unfused);
    }
}

// Through the executor itself, once its kernel table names these kernels.
TEST(KernelsNorm, FusionThroughTheExecutor) {
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 64, 4);
    kh::fill_uniform(x, 1);
    dade_tensor * w = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 64);
    kh::fill_uniform(w, 2);
    dade_tensor * n   = dade_rms_norm(r.ctx, x, 1e-5f);
    dade_tensor * out = dade_mul(r.ctx, n, w);
    kh::run_opts  direct;
    direct.fusion = false;
    const std::vector<uint8_t> want = r.compute_all(out, true, {}, direct);
    // The baseline above runs through the harness and needs no executor table. Only the part from
    // here on depends on it, so the test skips at this point instead of failing.
    if (!kh::executor_has_kernels(r.graph())) {
        GTEST_SKIP() << "the executor's kernel table does not name RMS_NORM yet";
    }
    kh::run_opts graph;
    graph.through_graph = true;
    r.compute(out, 4, graph);
    EXPECT_TRUE(kh::bytes(out) == want);
    // The executor reports no fused flag here, so the untouched NaN bytes of n are the evidence
    // that it fused the pair.
    EXPECT_EQ(kh::bits(kh::get(n, 0, 0)), 0xFFFFFFFFu) << "fused by the executor";
    dade_cpu_disable_fusion = true;
    r.compute(out, 4, graph);
    dade_cpu_disable_fusion = false;
    EXPECT_NE(kh::bits(kh::get(n, 0, 0)), 0xFFFFFFFFu) << "not fused with the switch set";
}

// ---------------------------------------------------------------------------
// NORM, L2_NORM, RMS_NORM_BACK, GROUP_NORM
// ---------------------------------------------------------------------------

TEST(KernelsNorm, NormMatchesDoubleReferenceInEveryLayout) {
    std::vector<float> contiguous_result;
    for (int layout = 0; layout < 3; ++layout) {
        kh::runner    r;
        dade_tensor * x = layout == 0 ? dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 301, 7)
                        : layout == 1 ? kh::padded(r.ctx, DADE_TYPE_F32, 301, 7, 1, 1, 5)
                                      : kh::transposed(r.ctx, DADE_TYPE_F32, 301, 7);
        // The offset of 1.5 gives each row a mean well away from zero, so leaving out the
        // subtraction could not pass.
        kh::fill(x, [](int64_t k) { return std::sin((float) k * 0.7f) * 3.0f + 1.5f; });
        dade_tensor * out = dade_norm(r.ctx, x, 1e-5f);
        r.compute_all(out);
        for (int64_t i1 = 0; i1 < 7; ++i1) {
            const std::vector<double> xr = row_of(x, i1);
            double                    m  = 0;
            for (double v : xr) {
                m += v;
            }
            m /= 301;
            double var = 0;
            for (double v : xr) {
                var += (v - m) * (v - m);
            }
            // The variance divides by the full row length 301, not by 300.
            var /= 301;
            for (int64_t i = 0; i < 301; ++i) {
                const double want = (xr[i] - m) / std::sqrt(var + 1e-5);
                // f32 sums of 301 terms: an absolute bound relative to the row's scale
                EXPECT_NEAR(kh::get(out, i, i1), want, 2e-5) << "layout " << layout << " row " << i1;
            }
        }
    }
}

// A thread normalises several dense rows at once: each row must still come
// out with the bits it has computed alone (one row a graph), with whole and
// partial groups of rows, across planes and at every thread count.
TEST(KernelsNorm, NormRowsTakenTogetherKeepEachRowsBits) {
    struct norm_case {
        int64_t n, rows, planes;
    };
    // The row counts 9, 19, 8 over two planes and 17 are chosen so that rows do not always fill
    // whole groups, and in the third case the rows run on into a second plane.
    const norm_case cases[] = { { 1, 9, 1 }, { 33, 19, 1 }, { 301, 8, 2 }, { 3072, 17, 1 } };
    for (const norm_case & c : cases) {
        // The value depends only on the flat index, so a row can be rebuilt alone: with rows of
        // 33, column 5 of row 2 is index 2 * 33 + 5 = 71.
        auto value = [&](int64_t k) { return std::sin((float) k * 0.37f) * 2.5f + (float) (k % c.n) * 1e-3f + 0.75f; };
        kh::runner    r(64);
        dade_tensor * x = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, c.n, c.rows, c.planes);
        kh::fill(x, value);
        dade_tensor * out = dade_norm(r.ctx, x, 1e-6f);
        const std::vector<uint8_t> all = r.compute_all(out);
        for (int64_t row = 0; row < c.rows * c.planes; ++row) {
            kh::runner    one;
            dade_tensor * xr = dade_new_tensor_1d(one.ctx, DADE_TYPE_F32, c.n);
            kh::fill(xr, [&](int64_t k) { return value(row * c.n + k); });
            dade_tensor * yr = dade_norm(one.ctx, xr, 1e-6f);
            // One row on one thread leaves nothing to group it with, which makes this the
            // reference for the grouped result.
            one.compute(yr, 1);
            const std::vector<uint8_t> alone = kh::bytes(yr);
            // The offset is in bytes: rows lie back to back in the output, across planes too, with
            // 4 bytes a value.
            ASSERT_EQ(memcmp(all.data() + row * c.n * 4, alone.data(), alone.size()), 0)
                << "row " << row << " of " << c.rows << " x " << c.planes << " rows of " << c.n;
        }
    }
}

TEST(KernelsNorm, NormOfOneElementRows) {
    for (float eps : { 1e-5f, 0.0f }) {
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 1, 3);
        kh::fill(x, [](int64_t k) { return (float) k + 2.0f; });
        dade_tensor * out = dade_norm(r.ctx, x, eps);
        r.compute_all(out);
        for (int64_t i = 0; i < 3; ++i) {
            // A single element equals its own mean, so both the difference and the variance are 0.
            // A positive eps gives 0 / sqrt(eps) = 0; without it the scale is infinite and the
            // result NaN.
            if (eps > 0) {
                EXPECT_EQ(kh::get(out, 0, i), 0.0f);
            } else {
                EXPECT_TRUE(std::isnan(kh::get(out, 0, i)));
            }
        }
    }
}

TEST(KernelsNorm, L2Norm) {
    for (bool strided : { false, true }) {
        kh::runner    r;
        dade_tensor * x = strided ? kh::transposed(r.ctx, DADE_TYPE_F32, 67, 4)
                                  : dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 67, 4);
        // Indices 67 to 133 are row 1, which is all zeros; the other rows hold cosines.
        kh::fill(x, [](int64_t k) { return k >= 67 && k < 134 ? 0.0f : std::cos((float) k) * 5.0f; });
        const float   eps = 1e-3f;
        dade_tensor * out = dade_l2_norm(r.ctx, x, eps);
        r.compute_all(out);
        for (int64_t i1 = 0; i1 < 4; ++i1) {
            const std::vector<double> xr = row_of(x, i1);
            double                    ss = 0;
            for (double v : xr) {
                ss += v * v;
            }
            // Here eps is a lower limit on the norm and is not added under the root as in the
            // other kernels. Rows with a norm above 1e-3 are therefore not changed by it, and the
            // zero row is divided by 1e-3.
            const double scale = 1.0 / std::max(std::sqrt(ss), (double) eps);
            for (int64_t i = 0; i < 67; ++i) {
                expect_close(kh::get(out, i, i1), xr[i] * scale, 6, "l2 row " + std::to_string(i1));
            }
        }
        EXPECT_EQ(kh::get(out, 5, 1), 0.0f) << "a zero row with eps > 0 gives zeros";
    }
}

TEST(KernelsNorm, RmsNormBackMatchesTheAnalyticGradient) {
    kh::runner    r;
    const int64_t n  = 513;
    dade_tensor * dz = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, n, 6);
    dade_tensor * x  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, n, 6);
    kh::fill_uniform(dz, 3);
    kh::fill_uniform(x, 4, -2.0f, 2.0f);
    const float   eps = 1e-4f;
    dade_tensor * out = dade_rms_norm_back(r.ctx, dz, x, eps);
    r.compute_all(out);
    for (int64_t i1 = 0; i1 < 6; ++i1) {
        const std::vector<double> xr = row_of(x, i1), gr = row_of(dz, i1);
        double                    sxx = 0, sxg = 0;
        for (int64_t i = 0; i < n; ++i) {
            // Only these two sums couple the elements of a row: x . x sets the scale and x . dz
            // measures how far the gradient changes it.
            sxx += xr[i] * xr[i];
            sxg += xr[i] * gr[i];
        }
        // With y = x * rr and rr = 1 / sqrt(x . x / n + eps), the derivative has two parts: rr *
        // dz for the element itself, and -rr^3 * x * (x . dz) / n for its share in the mean.
        const double ms = sxx / n + eps;
        const double rr = 1.0 / std::sqrt(ms);
        for (int64_t i = 0; i < n; ++i) {
            // d/dx of x / rms(x), applied to dz
            const double want = rr * gr[i] - rr * rr * rr * xr[i] * sxg / n;
            // The two parts can nearly cancel, so the bound has an absolute share of 1e-5 beside
            // the relative one.
            EXPECT_NEAR(kh::get(out, i, i1), want, 1e-5 * (std::fabs(want) + 1.0)) << "row " << i1;
        }
    }
}

TEST(KernelsNorm, RmsNormBackWithOrthogonalGradient) {
    kh::runner    r;
    dade_tensor * dz = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
    dade_tensor * x  = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
    const float   xv[4] = { 1, 2, 3, 4 }, gv[4] = { 2, -1, 0, 0 }; // x . dz = 0
    memcpy(x->data, xv, 16);
    memcpy(dz->data, gv, 16);
    dade_tensor * out = dade_rms_norm_back(r.ctx, dz, x, 0.0f);
    r.compute_all(out);
    // The squares 1 + 4 + 9 + 16 make 30, so the mean is 7.5. As x . dz is 0, the second part of
    // the gradient drops out and the result is exactly the scaled dz, which allows the comparison
    // without a tolerance.
    const float rrms = 1.0f / sqrtf(0.0f + 30.0f / 4.0f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(((const float *) out->data)[i], rrms * gv[i]);
    }
}

TEST(KernelsNorm, GroupNormCoversEveryChannelOnce) {
    struct gcase { int64_t channels; int groups; };
    // 10 channels in 4 groups split as 3, 3, 3, 1. 5 channels in 4 groups split as 2, 2, 1 and
    // leave the fourth group empty. The other two pairs give one channel a group and a single
    // group for everything.
    for (gcase c : { gcase{ 10, 4 }, gcase{ 5, 4 }, gcase{ 8, 8 }, gcase{ 7, 1 } }) {
        SCOPED_TRACE("channels " + std::to_string(c.channels) + " groups " + std::to_string(c.groups));
        kh::runner    r;
        dade_tensor * x = dade_new_tensor_4d(r.ctx, DADE_TYPE_F32, 9, 4, c.channels, 2);
        kh::fill(x, [](int64_t k) { return std::sin((float) k * 1.3f) * 2.0f + (float) (k % 11) * 0.1f; });
        const float   eps = 1e-5f;
        dade_tensor * out = dade_group_norm(r.ctx, x, c.groups, eps);
        r.compute_all(out);
        // Rounded up, so the last group may be short. Rounding down would give 10 / 4 = 2 and
        // leave channels 8 and 9 outside the four groups.
        const int64_t per = (c.channels + c.groups - 1) / c.groups;
        for (int64_t i3 = 0; i3 < 2; ++i3) {
            // The loop walks over channels and not over group numbers, so a group with no channels
            // is never visited and never divides by a count of zero.
            for (int64_t start = 0; start < c.channels; start += per) {
                const int64_t end = std::min(start + per, c.channels);
                // A channel has 9 * 4 = 36 values, and a short group divides by its own smaller
                // count. The outer loop keeps each batch index apart, with a mean and variance of
                // its own.
                double        m = 0, var = 0, N = (double) ((end - start) * 36);
                for (int64_t ch = start; ch < end; ++ch)
                    for (int64_t i1 = 0; i1 < 4; ++i1)
                        for (int64_t i0 = 0; i0 < 9; ++i0) m += kh::get(x, i0, i1, ch, i3);
                m /= N;
                for (int64_t ch = start; ch < end; ++ch)
                    for (int64_t i1 = 0; i1 < 4; ++i1)
                        for (int64_t i0 = 0; i0 < 9; ++i0) {
                            const double d = kh::get(x, i0, i1, ch, i3) - m;
                            var += d * d;
                        }
                var /= N;
                for (int64_t ch = start; ch < end; ++ch)
                    for (int64_t i1 = 0; i1 < 4; ++i1)
                        for (int64_t i0 = 0; i0 < 9; ++i0) {
                            const double want = (kh::get(x, i0, i1, ch, i3) - m) / std::sqrt(var + eps);
                            ASSERT_NEAR(kh::get(out, i0, i1, ch, i3), want, 2e-5 * (std::fabs(want) + 1.0))
                                << "channel " << ch;
                        }
            }
        }
    }
}

TEST(KernelsNorm, VectorAndPortableFormsAgree) {
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 1003, 9);
    kh::fill_uniform(x, 77, -10.0f, 10.0f);
    dade_tensor * a   = dade_norm(r.ctx, x, 1e-5f);
    // The second kernel reads the output of the first, so a difference in the NORM form would also
    // reach the final result.
    dade_tensor * out = dade_rms_norm(r.ctx, a, 1e-6f);
    const std::vector<uint8_t> vec = r.compute_all(out, true, { a });
    // Copied now, because the portable run below overwrites a. Comparing both nodes shows which
    // kernel differs if the final bytes do not match.
    const std::vector<uint8_t> na  = kh::bytes(a);
    dade_ops_force_portable(true);
    r.compute(out, 3);
    dade_ops_force_portable(false);
    EXPECT_TRUE(kh::bytes(out) == vec);
    EXPECT_TRUE(kh::bytes(a) == na);
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(KernelsNormDeathTest, Refusals) {
    kh::runner    r;
    dade_tensor * x = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 2);
    // NaN fails eps >= 0 because the comparison is false. An assertion written as a rejection of
    // eps < 0 would let it through.
    for (float eps : { -1e-6f, NAN }) {
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_rms_norm(r.ctx, x, eps)), kh::assert_re("eps >= 0.0f"));
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_norm(r.ctx, x, eps)), kh::assert_re("eps >= 0.0f"));
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_l2_norm(r.ctx, x, eps)), kh::assert_re("eps >= 0.0f"));
    }
    dade_tensor * h = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 8, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_rms_norm(r.ctx, h, 1e-6f)), kh::abort_re("fatal error"));
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_norm(r.ctx, h, 1e-6f)), kh::abort_re("fatal error"));
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_group_norm(r.ctx, h, 2, 1e-6f)), kh::abort_re("fatal error"));

    // bf16 rows whose elements are not adjacent
    dade_tensor * bt = kh::transposed(r.ctx, DADE_TYPE_BF16, 8, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_rms_norm(r.ctx, bt, 1e-6f)),
                 kh::assert_re("src0->nb[0] == sizeof(dade_bf16_t)"));

    // a group count below one would leave the result unwritten
    dade_tensor * g = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 4, 4, 4);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_group_norm(r.ctx, g, 0, 1e-6f)), kh::assert_re("n_groups >= 1"));

    // the fused kernel: a MUL that does not take the RMS_NORM node
    dade_tensor * n = dade_rms_norm(r.ctx, x, 1e-6f);
    // Both sources are x, so the MUL never reads n although the shapes agree.
    dade_tensor * m = dade_mul(r.ctx, x, x);
    // A single thread without a work buffer. The fused kernel is called directly, so its own check
    // of the pair is what is tested, not the choice of whether to fuse.
    struct dade_compute_params p = { 0, 1, 0, nullptr, nullptr, false };
    EXPECT_DEATH(dade_compute_forward_rms_norm_mul_fused(&p, n, m),
                 kh::assert_re("dst_mul->src[0] == dst_rms_norm || dst_mul->src[1] == dst_rms_norm"));
}

} // namespace

}  // namespace test_kernels_norm

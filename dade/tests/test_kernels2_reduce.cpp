// SUM, SUM_ROWS, CUMSUM, MEAN, ARGMAX and COUNT_EQUAL against plain
// references over shapes, layouts and 1, 2, 3 and 8 threads; the stated
// accumulation orders; ARGMAX's NaN rules; and the refusals.

#include "test_kernels2_util.h"

namespace test_kernels2_reduce {

namespace {

// The tests run each reduction on small tensors and compare it with a plain loop over the same
// elements, read through index helpers that hide the memory layout. Floating-point sums are
// accepted within a bound that follows the sum of magnitudes, while indices, counts and small
// whole-number cases must match exactly. Shapes and layouts come from two shared tables, and the
// operations that need packed rows use a shorter layout list. The refusal tests expect the process
// to die with a particular message.
const bool death_setup = kh::configure_death_tests();
const bool registered  = k2::register_kernels();

// The shapes include a single element, odd row lengths, a tensor with all four dimensions above 1,
// and one whose dimensions 1 and 2 are 1 while dimension 3 is not, which catches code that stops
// at the first dimension of size 1.
const k2::shape kShapes[] = {
    { { 1, 1, 1, 1 } }, { { 5, 3, 1, 1 } }, { { 33, 4, 3, 1 } }, { { 64, 2, 3, 2 } }, { { 130, 1, 1, 3 } },
};

// The transposed layout has elements that are not adjacent in memory. SUM_ROWS asserts adjacent
// floats, so the tests of the row operations further down list just the contiguous and padded
// layouts.
const k2::layout kLayouts[] = { k2::layout::contiguous, k2::layout::padded, k2::layout::transposed };

// ---------------------------------------------------------------------------
// SUM
// ---------------------------------------------------------------------------

TEST(KernelsSum, F32MatchesDoubleSumOverShapesAndLayouts) {
    for (const auto & s : kShapes) {
        for (k2::layout l : kLayouts) {
            kh::runner           r;
            struct dade_tensor * a = k2::make(r.ctx, DADE_TYPE_F32, s, l);
            kh::fill_uniform(a, 7, -10.0f, 10.0f);
            struct dade_tensor * out = dade_sum(r.ctx, a);
            r.compute_all(out);
            // Positive and negative values cancel, so the total may be near zero while its
            // rounding error still depends on the terms added. mag measures those terms and sets
            // the tolerance.
            double want = 0.0, mag = 0.0;
            for (float v : kh::values(a)) {
                want += v;
                mag += std::fabs(v);
            }
            EXPECT_TRUE(k2::near(kh::get(out, 0), want, 1e-7 * mag + 1e-30, 6e-8))
                << k2::str(s) << " " << k2::str(l) << ": " << kh::get(out, 0) << " want " << want;
        }
    }
}

// Packed rows are summed row by row into the total; a strided view adds
// every element to the total directly. Here the two orders differ.
TEST(KernelsSum, F32RowSumsVersusElementSums) {
    // 2^60 + 1 needs 61 significant bits, more than a float or a double holds, so the 1 disappears
    // when it is added to 2^60. It survives when the second row first cancels to zero by itself.
    const float v[2][2] = { { 1.0f, 0.0f }, { 0x1p60f, -0x1p60f } };
    kh::runner  r;
    struct dade_tensor * packed  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 2, 2);
    // Both tensors get the same values at the same indices and differ just in their strides, so a
    // difference between the totals comes from the order of summation.
    struct dade_tensor * strided = kh::transposed(r.ctx, DADE_TYPE_F32, 2, 2);
    for (int i1 = 0; i1 < 2; ++i1) {
        for (int i0 = 0; i0 < 2; ++i0) {
            kh::set(packed, v[i1][i0], i0, i1);
            kh::set(strided, v[i1][i0], i0, i1);
        }
    }
    struct dade_tensor * s0 = dade_sum(r.ctx, packed);
    struct dade_tensor * s1 = dade_sum(r.ctx, strided);
    r.compute_all(dade_concat(r.ctx, s0, s1, 0));
    EXPECT_EQ(kh::get(s0, 0), 1.0f); // (1 + 0) + (2^60 - 2^60)
    EXPECT_EQ(kh::get(s1, 0), 0.0f); // ((1 + 0) + 2^60) - 2^60
}

TEST(KernelsSum, HalfTypesRoundTheF32TotalOnce) {
    for (dade_type t : { DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        kh::runner r;
        // 2048 + 1 + 1: each step rounded to f16 would stay at 2048
        const float          big = t == DADE_TYPE_F16 ? 2048.0f : 256.0f;
        struct dade_tensor * a   = dade_new_tensor_1d(r.ctx, t, 3);
        // For BF16, 256 + 1 lies halfway between the neighbours 256 and 258 and would round to the
        // even 256 at each step. The exact total of 258 is representable, so reaching it shows
        // that the sum was kept in a wider type.
        kh::set(a, big, 0);
        kh::set(a, 1.0f, 1);
        kh::set(a, 1.0f, 2);
        struct dade_tensor * out = dade_sum(r.ctx, a);
        r.compute_all(out);
        EXPECT_EQ(out->type, t);
        EXPECT_EQ(kh::get(out, 0), big + 2.0f) << dade_type_name(t);
    }
}

TEST(KernelsSum, HalfTypesOverShapesAndLayouts) {
    for (dade_type t : { DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        for (const auto & s : kShapes) {
            for (k2::layout l : kLayouts) {
                kh::runner           r;
                struct dade_tensor * a = k2::make(r.ctx, t, s, l);
                kh::fill_uniform(a, 9, -2.0f, 2.0f);
                struct dade_tensor * out = dade_sum(r.ctx, a);
                r.compute_all(out);
                double want = 0.0, mag = 0.0;
                // The reference reads the values back from the tensor, after they were rounded to
                // the half type on storing. Summing the generated floats instead would add an
                // error that is not the kernel's.
                for (float v : kh::values(a)) {
                    want += v;
                    mag += std::fabs(v);
                }
                // The spacing of values just above 1 is 2^-10 for F16, with 10 fraction bits, and
                // 2^-7 for BF16, with 7. Rounding the total once to the output type costs at most
                // half of this.
                const double ulp = t == DADE_TYPE_F16 ? 1.0 / 1024 : 1.0 / 128;
                EXPECT_TRUE(k2::near(kh::get(out, 0), want, 1e-6 * mag, ulp))
                    << dade_type_name(t) << " " << k2::str(s) << " " << k2::str(l) << ": " << kh::get(out, 0)
                    << " want " << want;
            }
        }
    }
}

TEST(KernelsSumDeath, UnsupportedTypeIsRefused) {
    kh::runner           r;
    struct dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 4);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_sum(r.ctx, a)), kh::abort_re("fatal error"));
}

// ---------------------------------------------------------------------------
// SUM_ROWS, MEAN, CUMSUM
// ---------------------------------------------------------------------------

double row_sum(const struct dade_tensor * a, int64_t i1, int64_t i2, int64_t i3, double * mag) {
    double s = 0.0;
    *mag     = 0.0;
    for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
        s += kh::get(a, i0, i1, i2, i3);
        *mag += std::fabs(kh::get(a, i0, i1, i2, i3));
    }
    return s;
}

TEST(KernelsSumRowsAndMean, MatchDoubleRowSums) {
    for (const auto & s : kShapes) {
        for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
            // Both operations share the reference, since a mean is the row sum divided by the row
            // length.
            for (bool mean : { false, true }) {
                kh::runner           r;
                struct dade_tensor * a = k2::make(r.ctx, DADE_TYPE_F32, s, l);
                kh::fill_uniform(a, 21, -3.0f, 5.0f);
                struct dade_tensor * out = mean ? dade_mean(r.ctx, a) : dade_sum_rows(r.ctx, a);
                r.compute_all(out);
                for (int64_t i3 = 0; i3 < s.ne[3]; ++i3)
                    for (int64_t i2 = 0; i2 < s.ne[2]; ++i2)
                        for (int64_t i1 = 0; i1 < s.ne[1]; ++i1) {
                            double       mag;
                            double       want = row_sum(a, i1, i2, i3, &mag);
                            // The divisor applies to the tolerance as well: for a row of 33
                            // elements the mean's error shrinks by 33 along with its value, so an
                            // undivided bound would be too loose.
                            const double div  = mean ? (double) s.ne[0] : 1.0;
                            EXPECT_TRUE(k2::near(kh::get(out, 0, i1, i2, i3), want / div, 1e-6 * mag / div, 2e-7))
                                << (mean ? "MEAN " : "SUM_ROWS ") << k2::str(s) << " " << k2::str(l) << " row " << i1
                                << "," << i2 << "," << i3;
                        }
            }
        }
    }
}

TEST(KernelsMean, OneToFour) {
    kh::runner           r;
    struct dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
    kh::fill(a, [](int64_t i) { return (float) (i + 1); });
    struct dade_tensor * out = dade_mean(r.ctx, a);
    r.compute_all(out);
    // 10 / 4 is exact in binary, so no tolerance is needed.
    EXPECT_EQ(kh::get(out, 0), 2.5f);
}

TEST(KernelsCumsum, RunningSumsCarriedInF32) {
    for (const auto & s : kShapes) {
        for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
            kh::runner           r;
            struct dade_tensor * a = k2::make(r.ctx, DADE_TYPE_F32, s, l);
            kh::fill_uniform(a, 4, -1.0f, 1.0f);
            struct dade_tensor * out = dade_cumsum(r.ctx, a);
            r.compute_all(out);
            for (int64_t i3 = 0; i3 < s.ne[3]; ++i3)
                for (int64_t i2 = 0; i2 < s.ne[2]; ++i2)
                    for (int64_t i1 = 0; i1 < s.ne[1]; ++i1) {
                        // The sums restart for each row, so a kernel that carries its total over
                        // into the next row fails. mag grows along with the prefix, which holds
                        // early elements to a tighter bound than late ones.
                        double acc = 0.0, mag = 0.0;
                        for (int64_t i0 = 0; i0 < s.ne[0]; ++i0) {
                            acc += kh::get(a, i0, i1, i2, i3);
                            mag += std::fabs(kh::get(a, i0, i1, i2, i3));
                            ASSERT_TRUE(k2::near(kh::get(out, i0, i1, i2, i3), acc, 1e-6 * mag))
                                << k2::str(s) << " " << k2::str(l) << " element " << i0;
                        }
                    }
        }
    }
}

TEST(KernelsCumsum, OneTwoThree) {
    kh::runner           r;
    struct dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 3);
    kh::fill(a, [](int64_t i) { return (float) (i + 1); });
    struct dade_tensor * out = dade_cumsum(r.ctx, a);
    r.compute_all(out);
    // The small whole numbers are exact in float, and the whole output is compared, so an
    // exclusive sum starting at 0 would also fail.
    EXPECT_EQ(kh::values(out), (std::vector<float>{ 1, 3, 6 }));
}

TEST(KernelsSumRowsDeath, StridedElementsAreRefused) {
    kh::runner           r;
    // In the transposed tensor the stride of dimension 0 is not the size of a float, which is the
    // condition the kernel asserts.
    struct dade_tensor * a = kh::transposed(r.ctx, DADE_TYPE_F32, 4, 3);
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_sum_rows(r.ctx, a)), kh::assert_re("src0->nb[0] == sizeof(float)"));
}

// ---------------------------------------------------------------------------
// ARGMAX
// ---------------------------------------------------------------------------

TEST(KernelsArgmax, RandomRowsGiveTheLastLargestIndex) {
    for (int64_t n : { 1, 7, 64, 1000 }) {
        for (int64_t rows : { 1, 5, 17 }) {
            for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
                kh::runner           r;
                struct dade_tensor * a = k2::make(r.ctx, DADE_TYPE_F32, { { n, rows, 1, 1 } }, l);
                // The seed depends on the shape, so the shapes get different data, while both
                // layouts of one shape get the same values.
                std::mt19937         rng((uint32_t) (n * 31 + rows));
                // There are 40 possible values, so a row of 64 or 1000 elements must contain
                // repeats, which makes the choice among equal maxima matter.
                kh::fill(a, [&](int64_t) { return (float) (rng() % 40) - 20.0f; }); // many ties
                struct dade_tensor * out = dade_argmax(r.ctx, a);
                r.compute_all(out);
                for (int64_t i1 = 0; i1 < rows; ++i1) {
                    int64_t best = 0;
                    for (int64_t i = 1; i < n; ++i) {
                        // Using >= moves best forward on a tie, so the last of the equal maxima
                        // wins: { 1, 3, 3, 2 } gives 2, where > would give 1. For n = 1 the loop
                        // does not run and the answer is 0.
                        if (kh::get(a, i, i1) >= kh::get(a, best, i1)) {
                            best = i;
                        }
                    }
                    EXPECT_EQ(k2::get_i32(out, i1), best) << "n " << n << " row " << i1 << " " << k2::str(l);
                }
            }
        }
    }
}

TEST(KernelsArgmax, EdgeRows) {
    const float inf = INFINITY, nan = NAN;
    struct tc {
        std::vector<float> row;
        int32_t            want;
    };
    // A NaN is never the reported maximum, but it cancels what came before if numbers follow: { 5,
    // nan, -7, 1 } expects 3, the largest after the NaN, not 0. In { 2, nan } nothing follows, so
    // index 0 stays, and a row of NaNs gives 0 as well. Negative infinities tie like other values,
    // and 0.0f and -0.0f count as equal, so the later one wins.
    const tc cases[] = {
        { { 1, 3, 3, 2 }, 2 },      { { nan, 1, 0 }, 1 },       { { 2, nan }, 0 },
        { { -inf, -inf, -inf }, 2 }, { { nan, nan, nan }, 0 }, { { 5, nan, -7, 1 }, 3 },
        { { -inf }, 0 },            { { 0.0f, -0.0f }, 1 },
    };
    for (const tc & c : cases) {
        kh::runner           r;
        struct dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, (int64_t) c.row.size(), 1);
        kh::fill(a, [&](int64_t i) { return c.row[i]; });
        struct dade_tensor * out = dade_argmax(r.ctx, a);
        r.compute_all(out);
        std::string row;
        for (float v : c.row) {
            row += std::to_string(v) + " ";
        }
        EXPECT_EQ(k2::get_i32(out, 0), c.want) << row;
    }
}

// ---------------------------------------------------------------------------
// COUNT_EQUAL
// ---------------------------------------------------------------------------

TEST(KernelsCountEqual, CountsEveryElementOnceAtAnyThreadCount) {
    for (const auto & s : kShapes) {
        for (k2::layout la : kLayouts) {
            // The two inputs can have different layouts, so the kernel has to step through each
            // with its own strides.
            for (k2::layout lb : { k2::layout::contiguous, k2::layout::transposed }) {
                kh::runner           r;
                struct dade_tensor * a = k2::make(r.ctx, DADE_TYPE_I32, s, la);
                struct dade_tensor * b = k2::make(r.ctx, DADE_TYPE_I32, s, lb);
                std::mt19937         rng(17);
                kh::for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    // Three possible values make about a third of the pairs equal, so a kernel
                    // that counts everything or nothing is caught. The draws for a and b alternate
                    // from one generator, which keeps the two tensors different.
                    k2::set_i32(a, (int32_t) (rng() % 3), i0, i1, i2, i3);
                    k2::set_i32(b, (int32_t) (rng() % 3), i0, i1, i2, i3);
                });
                int64_t want = 0;
                kh::for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    // The comparison yields 0 or 1, so adding it counts the matching positions.
                    want += k2::get_i32(a, i0, i1, i2, i3) == k2::get_i32(b, i0, i1, i2, i3);
                });
                struct dade_tensor * out = dade_count_equal(r.ctx, a, b);
                r.compute_all(out);
                int64_t got;
                // The count is a 64-bit integer, so its eight bytes are copied out directly
                // instead of going through the float or 32-bit accessors.
                memcpy(&got, out->data, 8);
                EXPECT_EQ(got, want) << k2::str(s) << " " << k2::str(la) << " / " << k2::str(lb);
            }
        }
    }
}

TEST(KernelsCountEqualDeath, MismatchedShapesAreRefused) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 4);
    struct dade_tensor * b   = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 4);
    struct dade_tensor * out = dade_count_equal(r.ctx, a, b);
    // The node is built from matching shapes and the second source is then replaced by a longer
    // one, so it is the compute step that has to notice 5 elements against 4.
    out->src[1]              = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 5);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("dade_are_same_shape(src0, src1)"));
}

} // namespace

}  // namespace test_kernels2_reduce

// ARANGE, TIMESTEP_EMBEDDING, ARGSORT and TOP_K against plain references at
// 1, 2, 3 and 8 threads, their edge cases and their refusals.

#include "test_kernels2_util.h"

#include <algorithm>
#include <numeric>

namespace test_kernels2_sort {

namespace {

// Runs the death-test configuration during static initialisation, so it is in force before the
// first EXPECT_DEATH of this file.
const bool death_setup = kh::configure_death_tests();
// Runs the kernel registration before main, since the test bodies start computing at once and do
// not register anything themselves.
const bool registered  = k2::register_kernels();

// ---------------------------------------------------------------------------
// ARANGE
// ---------------------------------------------------------------------------

TEST(KernelsArange, ValuesAreOneRoundingOfStartPlusIStep) {
    // n is the expected element count, the quotient (stop - start) / step rounded up, since stop
    // itself is excluded.
    struct tc {
        float   start, stop, step;
        int64_t n;
    };
    // Examples of the count: 1 / 0.3 = 3.33 gives 4, and 10 / 3 gives 4 with the values 0, 3, 6,
    // 9. In the last case 2e6 / 12345.678 is only just above 162, so there are 163 elements and
    // the last one lies slightly below stop.
    const tc cases[] = {
        { 0.0f, 5.0f, 1.0f, 5 },      { 0.0f, 1.0f, 0.3f, 4 },    { -3.0f, 7.5f, 0.5f, 21 },
        { 1.0f, 2.0f, 0.001f, 1000 }, { 0.0f, 10.0f, 3.0f, 4 },   { -1e6f, 1e6f, 12345.678f, 163 },
    };
    for (const tc & c : cases) {
        kh::runner           r;
        struct dade_tensor * out = dade_arange(r.ctx, c.start, c.stop, c.step);
        // A wrong count must stop the test here, because the loop below reads c.n elements.
        ASSERT_EQ(dade_nelements(out), c.n);
        r.compute_all(out);
        for (int64_t i = 0; i < c.n; ++i) {
            // the double sum of two floats' exact product is exact here, so
            // its rounding to f32 is the single rounding of start + i*step
            const float want = (float) ((double) c.start + (double) i * (double) c.step);
            // Comparing bits demands the exact rounding and also tells -0 from +0. A kernel that
            // kept adding step to a running value would round at every element and drift away from
            // this reference.
            ASSERT_TRUE(k2::same_bits(kh::get(out, i), want))
                << c.start << ".." << c.stop << " step " << c.step << " element " << i << ": " << kh::get(out, i)
                << " want " << want;
        }
    }
}

TEST(KernelsArange, ThirdsOfOne) {
    kh::runner           r;
    struct dade_tensor * out = dade_arange(r.ctx, 0.0f, 1.0f, 0.3f);
    r.compute_all(out);
    ASSERT_EQ(out->ne[0], 4);
    // The fused form rounds 3 * 0.3f + 0 once, which is the value the kernel has to reach for the
    // last element.
    EXPECT_EQ(kh::get(out, 3), fmaf(3.0f, 0.3f, 0.0f));
    EXPECT_EQ(kh::get(out, 0), 0.0f);
}

TEST(KernelsArangeDeath, ZeroStepIsRefused) {
    kh::runner           r;
    struct dade_tensor * out = dade_arange(r.ctx, 0.0f, 5.0f, 1.0f);
    const float          zero = 0.0f;
    // memcpy stores the float's four bytes unchanged in the parameter slot that holds step. The
    // node is built with a valid step first, so the refusal comes from computing it.
    memcpy(&out->op_params[2], &zero, 4);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("step != 0.0f"));
}

TEST(KernelsArangeDeath, WrongLengthIsRefused) {
    kh::runner           r;
    struct dade_tensor * out  = dade_arange(r.ctx, 0.0f, 5.0f, 1.0f);
    // The result was built with 5 elements for 0..5, and a stop of 6 makes the kernel count 6
    // steps, so the lengths disagree.
    const float          stop = 6.0f;
    memcpy(&out->op_params[1], &stop, 4);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("dade_nelements(dst) == steps"));
}

TEST(KernelsArangeDeath, UndefinedCountIsRefused) {
    kh::runner           r;
    struct dade_tensor * out  = dade_arange(r.ctx, 0.0f, 5.0f, 1.0f);
    // A NaN stop makes the computed count NaN, and both comparisons in the check are false for it.
    // The check matters because converting a NaN to an integer is undefined in C++.
    const float          stop = NAN;
    memcpy(&out->op_params[1], &stop, 4);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("count >= 0.0f && count < 9.2e18f"));
}

// ---------------------------------------------------------------------------
// TIMESTEP_EMBEDDING
// ---------------------------------------------------------------------------

TEST(KernelsTimestepEmbedding, MatchesDoubleReference) {
    // Odd sizes leave one column without a cosine and sine pair. Size 1 is the extreme: half is 0,
    // so the inner loop does not run and only the zero column is checked.
    const int dims[]    = { 1, 2, 5, 8, 33, 64 };
    const int periods[] = { 10000, 100 };
    for (int dim : dims) {
        for (int mp : periods) {
            kh::runner           r;
            const int64_t        n_t = 7;
            struct dade_tensor * ts  = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, n_t);
            // The timesteps are 0, then 4.25, 11.5 and so on up to 7.25 * 6 - 3 = 40.5, mixing
            // zero, fractional and larger arguments.
            kh::fill(ts, [](int64_t i) { return i == 0 ? 0.0f : 7.25f * (float) i - 3.0f; });
            struct dade_tensor * out = dade_timestep_embedding(r.ctx, ts, dim, mp);
            r.compute_all(out);
            // A row holds half cosines, then half sines, then a zero if dim is odd. For dim 5 that
            // is cosines in columns 0 and 1, sines in 2 and 3, and the zero in 4.
            const int half = dim / 2;
            for (int64_t i = 0; i < n_t; ++i) {
                const double t = kh::get(ts, i);
                for (int j = 0; j < half; ++j) {
                    // This is mp to the power -j/half, a geometric fall from 1. For dim 8 and
                    // period 10000, half is 4 and the frequencies are 1, 0.1, 0.01 and 0.001.
                    const double f = std::exp(-std::log((double) mp) * j / half);
                    // the frequency and the argument are formed in f32:
                    // allow their rounding
                    const double tol = 3e-6 * (1.0 + std::fabs(t * f));
                    // The rounding error of the argument grows with its size, and so does the
                    // tolerance: at t = 40.5 and frequency 1 it is 3e-6 * 41.5, about 1.2e-4,
                    // while at t = 0 it is 3e-6.
                    EXPECT_TRUE(k2::near(kh::get(out, j, i), std::cos(t * f), tol))
                        << "dim " << dim << " t " << t << " j " << j;
                    EXPECT_TRUE(k2::near(kh::get(out, j + half, i), std::sin(t * f), tol))
                        << "dim " << dim << " t " << t << " j " << j;
                }
                if (dim % 2) {
                    // All bits must be zero, so -0 is rejected as well as any leftover value.
                    EXPECT_EQ(kh::bits(kh::get(out, dim - 1, i)), 0u) << "dim " << dim << " row " << i;
                }
            }
        }
    }
}

TEST(KernelsTimestepEmbedding, ZeroTimestepAndFirstFrequency) {
    kh::runner           r;
    struct dade_tensor * ts = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 2);
    kh::set(ts, 0.0f, 0);
    kh::set(ts, 1.5f, 1);
    struct dade_tensor * out = dade_timestep_embedding(r.ctx, ts, 6, 10000);
    r.compute_all(out);
    // With dim 6, columns 0 to 2 are cosines and 3 to 5 sines. At timestep 0 the argument is 0 for
    // every frequency, so 1 and 0 are expected exactly.
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(kh::get(out, j, 0), 1.0f);
        EXPECT_EQ(kh::get(out, j + 3, 0), 0.0f);
    }
    // column 0 has frequency 1 whatever the period
    EXPECT_TRUE(k2::near(kh::get(out, 0, 1), std::cos(1.5), 1e-7));
    // Column 3 is half + 0, the sine that pairs with the cosine in column 0.
    EXPECT_TRUE(k2::near(kh::get(out, 3, 1), std::sin(1.5), 1e-7));
}

// ---------------------------------------------------------------------------
// ARGSORT
// ---------------------------------------------------------------------------

void check_top_k_row(const struct dade_tensor * a, const struct dade_tensor * out, int64_t k, int64_t i1, int64_t i2,
                     int64_t i3, const std::string & what);

// True if the row's n entries are n different indices in 0..n-1, which makes them a permutation.
// Tests call this before using the indices to read the source, so a bad index is reported and not
// followed.
bool is_permutation_row(const struct dade_tensor * out, int64_t n, int64_t i1, int64_t i2, int64_t i3) {
    std::vector<int> seen(n, 0);
    for (int64_t k = 0; k < n; ++k) {
        const int32_t v = k2::get_i32(out, k, i1, i2, i3);
        // The range tests come first, so seen is indexed only with a valid v. The post-increment
        // yields the old count, 0 at first sight: for n = 3 and the row 1, 2, 1 the third entry
        // finds 1 and fails.
        if (v < 0 || v >= n || seen[v]++) {
            return false;
        }
    }
    return true;
}

TEST(KernelsArgsort, SortsEveryRowOverShapesLayoutsAndOrders) {
    const k2::shape shapes[] = {
        { { 1, 1, 1, 1 } }, { { 7, 3, 1, 1 } }, { { 16, 5, 2, 1 } }, { { 33, 2, 3, 2 } }, { { 200, 3, 1, 1 } },
    };
    for (const auto & s : shapes) {
        for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
            for (bool ties : { false, true }) {
                for (dade_sort_order order : { DADE_SORT_ORDER_ASC, DADE_SORT_ORDER_DESC }) {
                    kh::runner           r;
                    struct dade_tensor * a = k2::make(r.ctx, DADE_TYPE_F32, s, l);
                    // The generator is created anew in each case, so the data of one case does not
                    // depend on those run before it.
                    std::mt19937         rng(11);
                    if (ties) {
                        // Only the values -1.5, -0.5, 0.5 and 1.5 occur, so every row longer than
                        // four must contain duplicates.
                        kh::fill(a, [&](int64_t) { return (float) (rng() % 4) - 1.5f; });
                    } else {
                        // distinct values in every row
                        kh::fill(a, [&](int64_t k) { return (float) ((k * 7919) % 100003) * 0.01f - 300.0f; });
                    }
                    struct dade_tensor * out = dade_argsort(r.ctx, a, order);
                    r.compute_all(out);
                    const std::string what = k2::str(s) + " " + k2::str(l) + (ties ? " ties" : "") +
                                             (order == DADE_SORT_ORDER_ASC ? " asc" : " desc");
                    for (int64_t i3 = 0; i3 < s.ne[3]; ++i3)
                        for (int64_t i2 = 0; i2 < s.ne[2]; ++i2)
                            for (int64_t i1 = 0; i1 < s.ne[1]; ++i1) {
                                ASSERT_TRUE(is_permutation_row(out, s.ne[0], i1, i2, i3)) << what;
                                std::vector<int32_t> want(s.ne[0]);
                                // The reference sorts indices and leaves the data alone. It starts
                                // as 0..n-1 and is ordered by the value each index points to, so
                                // the row 3, 1, 2 becomes 1, 2, 0 when ascending.
                                std::iota(want.begin(), want.end(), 0);
                                auto val = [&](int32_t k) { return kh::get(a, k, i1, i2, i3); };
                                std::stable_sort(want.begin(), want.end(), [&](int32_t x, int32_t y) {
                                    // Both comparisons are strict, as std::stable_sort requires;
                                    // with <= or >= equal values would each sort before the other.
                                    return order == DADE_SORT_ORDER_ASC ? val(x) < val(y) : val(x) > val(y);
                                });
                                for (int64_t k = 0; k < s.ne[0]; ++k) {
                                    const int32_t got = k2::get_i32(out, k, i1, i2, i3);
                                    // ties may come in any order: compare values
                                    ASSERT_EQ(val(got), val(want[k])) << what << " position " << k;
                                    // Without ties only one order is right, so the indices
                                    // themselves must match too.
                                    if (!ties) {
                                        ASSERT_EQ(got, want[k]) << what << " position " << k;
                                    }
                                }
                            }
                }
            }
        }
    }
}

TEST(KernelsArgsort, SmallExamples) {
    for (dade_sort_order order : { DADE_SORT_ORDER_ASC, DADE_SORT_ORDER_DESC }) {
        kh::runner           r;
        struct dade_tensor * a    = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 3);
        const float          v[3] = { 3, 1, 2 };
        kh::fill(a, [&](int64_t k) { return v[k]; });
        struct dade_tensor * out = dade_argsort(r.ctx, a, order);
        r.compute_all(out);
        // The result lists source positions, not values: ascending order visits 1 at position 1, 2
        // at position 2 and 3 at position 0.
        const std::vector<int32_t> want = order == DADE_SORT_ORDER_ASC ? std::vector<int32_t>{ 1, 2, 0 }
                                                                        : std::vector<int32_t>{ 0, 2, 1 };
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(k2::get_i32(out, k), want[k]) << "order " << order;
        }
    }
}

// NaNs would break the order the sort relies on; they are sorted after every
// number in both orders, and the numbers stay sorted among themselves.
TEST(KernelsArgsort, RowsWithNaNStaySortedPermutations) {
    for (dade_sort_order order : { DADE_SORT_ORDER_ASC, DADE_SORT_ORDER_DESC }) {
        kh::runner           r;
        const int64_t        n = 300;
        struct dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, n, 4);
        std::mt19937         rng(5);
        // About a third of the elements are NaN. The numbers are integers from 0 to 49, so rows of
        // 300 also contain many ties.
        kh::fill(a, [&](int64_t) { return rng() % 3 == 0 ? NAN : (float) (rng() % 50); });
        struct dade_tensor * out = dade_argsort(r.ctx, a, order);
        r.compute_all(out);
        for (int64_t i1 = 0; i1 < 4; ++i1) {
            ASSERT_TRUE(is_permutation_row(out, n, i1, 0, 0));
            // Set at the first NaN of a row and never cleared within it, so any number that
            // follows one fails the assertion below.
            bool in_nans = false;
            for (int64_t k = 0; k < n; ++k) {
                const float v = kh::get(a, k2::get_i32(out, k, i1), i1);
                if (std::isnan(v)) {
                    in_nans = true;
                    continue;
                }
                ASSERT_FALSE(in_nans) << "a number after a NaN at " << k;
                if (k > 0) {
                    // The previous entry cannot be NaN here: in_nans would then be set and the
                    // assertion above would have failed. The comparison is therefore between two
                    // numbers, and it allows equality because of the ties.
                    const float p = kh::get(a, k2::get_i32(out, k - 1, i1), i1);
                    ASSERT_TRUE(order == DADE_SORT_ORDER_ASC ? p <= v : p >= v) << "row " << i1 << " position " << k;
                }
            }
        }
    }
}

// Rows that are not evenly spaced (a view with dimensions 1 and 2 swapped)
// are found through their own strides.
TEST(KernelsArgsort, RowsOfAPermutedViewAndTopKOfThem) {
    kh::runner           r;
    struct dade_tensor * base = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 9, 4, 3);
    // 37 and 101 have no common factor, so values repeat only 101 elements apart and the nine of a
    // row are all different.
    kh::fill(base, [](int64_t i) { return (float) ((i * 37) % 101); });
    struct dade_tensor * a = dade_permute(r.ctx, base, 0, 2, 1, 3); // [9, 3, 4]
    // Confirms that the view really is uneven. With 4-byte floats nb[1] is 9*4*4 = 144 and nb[2]
    // is 36, while evenly spaced rows would need nb[2] = 144*3 = 432.
    ASSERT_NE(a->nb[2], a->nb[1] * a->ne[1]);
    struct dade_tensor * sorted = dade_argsort(r.ctx, a, DADE_SORT_ORDER_DESC);
    struct dade_tensor * top    = dade_top_k(r.ctx, a, 3);
    // The joined tensor serves only as a common root, so that one compute runs both the sort and
    // the selection; its own contents are not checked.
    r.compute_all(dade_concat(r.ctx, sorted, top, 0));
    for (int64_t i2 = 0; i2 < 4; ++i2)
        for (int64_t i1 = 0; i1 < 3; ++i1) {
            ASSERT_TRUE(is_permutation_row(sorted, 9, i1, i2, 0));
            for (int64_t k = 1; k < 9; ++k) {
                ASSERT_GE(kh::get(a, k2::get_i32(sorted, k - 1, i1, i2), i1, i2),
                          kh::get(a, k2::get_i32(sorted, k, i1, i2), i1, i2));
            }
            // A failed assertion inside the helper returns from the helper only. The failure is
            // recorded and the loop goes on to the next row.
            check_top_k_row(a, top, 3, i1, i2, 0, "permuted view");
        }
}

TEST(KernelsArgsortDeath, InvalidOrderIsRefused) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 4);
    struct dade_tensor * out = dade_argsort(r.ctx, a, DADE_SORT_ORDER_ASC);
    // Slot 0 holds the sort order. It is changed after a valid build, so the invalid value is met
    // when the node is computed.
    out->op_params[0]        = 2;
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("invalid sort order"));
}

TEST(KernelsArgsortDeath, NonF32SourceIsRefused) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_1d(r.ctx, DADE_TYPE_F16, 4);
    // The node is built outside the death statement, so building it from an F16 source has to
    // succeed and the refusal must come from the compute.
    struct dade_tensor * out = dade_argsort(r.ctx, a, DADE_SORT_ORDER_ASC);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("fatal error"));
}

// ---------------------------------------------------------------------------
// TOP_K
// ---------------------------------------------------------------------------

// Checks one TOP_K row: the k indices are distinct, their values are the k
// largest of the row (as a multiset), entry 1 holds a largest value, entry 0
// the next and entries 2.. continue in descending order.
void check_top_k_row(const struct dade_tensor * a, const struct dade_tensor * out, int64_t k, int64_t i1, int64_t i2,
                     int64_t i3, const std::string & what) {
    // k must not exceed n, or resize below would pad the reference with zeros. The rows must also
    // be free of NaN, which would break the ordering std::sort needs.
    const int64_t      n = a->ne[0];
    std::vector<float> row(n);
    for (int64_t i = 0; i < n; ++i) {
        row[i] = kh::get(a, i, i1, i2, i3);
    }
    std::vector<float> best = row;
    // Sorting the whole row in descending order and keeping the first k gives the expected values.
    // Working with values and not indices leaves open which of several equal elements is chosen.
    std::sort(best.begin(), best.end(), std::greater<float>());
    best.resize(k);

    std::vector<int>   seen(n, 0);
    std::vector<float> order;
    for (int64_t j = 0; j < k; ++j) {
        const int32_t idx = k2::get_i32(out, j, i1, i2, i3);
        // The range is tested before seen is indexed, and a failure returns before row[idx] is
        // read. The post-increment rejects an index that already occurred in this row.
        ASSERT_TRUE(idx >= 0 && idx < n && !seen[idx]++) << what << " entry " << j << " = " << idx;
        order.push_back(row[idx]);
    }
    // The set of values is compared on a sorted copy, because order must keep the kernel's own
    // sequence for the last check.
    std::vector<float> got = order;
    std::sort(got.begin(), got.end(), std::greater<float>());
    ASSERT_EQ(got, best) << what << ": not the k largest values";
    if (k >= 2) {
        // Undoes the exchange of the first two entries. For the row 5, 9, 7, 1 and k = 3 the
        // indices 2, 1, 0 give 7, 9, 5, which becomes 9, 7, 5. With k = 1 there is nothing to
        // exchange.
        std::swap(order[0], order[1]);
    }
    // Equal neighbours pass, since is_sorted only looks for an element greater than the one before
    // it.
    ASSERT_TRUE(std::is_sorted(order.begin(), order.end(), std::greater<float>()))
        << what << ": order after the first-two exchange is not descending";
}

TEST(KernelsTopK, SelectsTheLargestAsASetWithTheFirstTwoExchanged) {
    struct tc {
        k2::shape s;
        int       k;
    };
    // The cases include a row of one element, k equal to the full row length (64 of 64), and k =
    // 2, where the exchanged pair is the whole result.
    const tc cases[] = {
        { { { 1, 3, 1, 1 } }, 1 },   { { { 4, 2, 1, 1 } }, 3 },   { { { 10, 3, 2, 1 } }, 4 },
        { { { 64, 5, 1, 2 } }, 64 }, { { { 100, 7, 1, 1 } }, 2 }, { { { 257, 3, 1, 1 } }, 17 },
    };
    for (const tc & c : cases) {
        for (k2::layout l : { k2::layout::contiguous, k2::layout::padded }) {
            for (bool ties : { false, true }) {
                kh::runner           r;
                struct dade_tensor * a = k2::make(r.ctx, DADE_TYPE_F32, c.s, l);
                std::mt19937         rng(3);
                if (ties) {
                    kh::fill(a, [&](int64_t) { return (float) (rng() % 5); });
                } else {
                    // 104729 is not a multiple of the prime 65537, so the values differ for all
                    // elements of these shapes, and as integers below 2^24 in size they are exact
                    // in f32.
                    kh::fill(a, [&](int64_t i) { return (float) ((i * 104729) % 65537) - 30000.0f; });
                }
                struct dade_tensor * out = dade_top_k(r.ctx, a, c.k);
                r.compute_all(out);
                const std::string what = k2::str(c.s) + " k " + std::to_string(c.k) + " " + k2::str(l);
                for (int64_t i3 = 0; i3 < c.s.ne[3]; ++i3)
                    for (int64_t i2 = 0; i2 < c.s.ne[2]; ++i2)
                        for (int64_t i1 = 0; i1 < c.s.ne[1]; ++i1) {
                            check_top_k_row(a, out, c.k, i1, i2, i3, what);
                            if (!ties && c.k >= 2) {
                                // distinct values fix the indices themselves
                                int64_t imax = 0;
                                for (int64_t i = 1; i < c.s.ne[0]; ++i) {
                                    if (kh::get(a, i, i1, i2, i3) > kh::get(a, imax, i1, i2, i3)) {
                                        imax = i;
                                    }
                                }
                                // After the exchange the largest value sits in entry 1, not entry
                                // 0. This is checked only for k >= 2, as a single result stays in
                                // entry 0, and only without ties, where the position of the
                                // maximum is unique.
                                ASSERT_EQ(k2::get_i32(out, 1, i1, i2, i3), imax) << what;
                            }
                        }
            }
        }
    }
}

TEST(KernelsTopK, Examples) {
    kh::runner           r;
    struct dade_tensor * a    = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 1);
    const float          v[4] = { 5, 9, 7, 1 };
    kh::fill(a, [&](int64_t k) { return v[k]; });
    struct dade_tensor * three = dade_top_k(r.ctx, a, 3);
    struct dade_tensor * one   = dade_top_k(r.ctx, a, 1);
    // Joining the two results gives one root to compute, which fills three and one together.
    struct dade_tensor * both  = dade_concat(r.ctx, three, one, 0);
    r.compute_all(both);
    // The largest value, 9 at index 1, goes to entry 1, and the next, 7 at index 2, to entry 0.
    // The third, 5 at index 0, keeps its place in entry 2.
    EXPECT_EQ(k2::get_i32(three, 0), 2);
    EXPECT_EQ(k2::get_i32(three, 1), 1);
    EXPECT_EQ(k2::get_i32(three, 2), 0);
    EXPECT_EQ(k2::get_i32(one, 0), 1);
}

TEST(KernelsTopKDeath, MoreIndicesThanTheRowIsRefused) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 2);
    // The node is put together by hand so that the oversized request reaches the kernel. The width
    // of the result acts as k: 5 indices are asked of rows with 4 elements.
    struct dade_tensor * out = dade_new_tensor_2d(r.ctx, DADE_TYPE_I32, 5, 2);
    out->op                  = DADE_OP_TOP_K;
    out->src[0]              = a;
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("k <= ne00"));
}

TEST(KernelsTopKDeath, NonF32SourceIsRefused) {
    kh::runner           r;
    struct dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_I32, 4, 2);
    // Building from an I32 source has to succeed, as it happens outside the death statement; the
    // type is refused when the node is computed.
    struct dade_tensor * out = dade_top_k(r.ctx, a, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("fatal error"));
}

} // namespace

}  // namespace test_kernels2_sort

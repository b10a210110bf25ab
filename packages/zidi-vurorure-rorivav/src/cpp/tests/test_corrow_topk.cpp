// Top-K selection against its reference: a full stable sort of the row by
// (value descending, index ascending), over random rows with many ties and
// signed zeros and infinities, plus the refusals.
#include "corrow_topk.h"

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

namespace test_corrow_topk {

namespace {

using zorv_topk::select_topk;
using zorv_topk::TopKRow;

TEST(CorrowTopK, SmallTable) {
    const float inf = std::numeric_limits<float>::infinity();
    // The ids are expected in rank order. In the first row three values tie at the cut and the
    // lowest index, 1, gets the last place. In the third, 0.0 and -0.0 compare equal, so index 1
    // comes before 2 although their signs differ.
    struct C {
        std::vector<float>   row;
        int                  k;
        std::vector<int32_t> ids;
    } cases[] = {
        { { 5, 3, 3, 3 }, 2, { 0, 1 } },
        { { 1, 7, 7, 2 }, 1, { 1 } },
        { { -inf, 0.0f, -0.0f, 4 }, 3, { 3, 1, 2 } },
        { { inf, 1, inf, -inf, 0 }, 4, { 0, 2, 1, 4 } },
    };
    for (const auto & c : cases) {
        TopKRow out;
        ASSERT_TRUE(select_topk(c.row.data(), (int) c.row.size(), c.k, out));
        EXPECT_EQ(out.ids, c.ids);
        ASSERT_EQ(out.values.size(), c.ids.size());
        for (size_t j = 0; j < c.ids.size(); ++j) {
            // Values are checked through the chosen index. Float equality takes 0.0 and -0.0 as
            // the same, so the sign of a zero is not tested.
            EXPECT_EQ(out.values[j], c.row[(size_t) c.ids[j]]);
        }
    }
}

TEST(CorrowTopK, Refusals) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> row = { 1, 2, 3, 4 };
    TopKRow            out;
    // Filled beforehand so that a refusal is seen to empty both vectors.
    out.ids    = { 9 };
    out.values = { 9 };
    // k has to be at least 1 and less than the row length; taking all 4 of 4 is refused.
    EXPECT_FALSE(select_topk(row.data(), 4, 4, out));
    EXPECT_TRUE(out.ids.empty() && out.values.empty());
    EXPECT_FALSE(select_topk(row.data(), 4, 0, out));
    EXPECT_FALSE(select_topk(row.data(), 4, -1, out));
    // A NaN compares false with everything and would have no place in the order, so one anywhere
    // in the row, first, inner or last, refuses the whole row.
    for (size_t at : { size_t(0), size_t(1), size_t(3) }) {
        std::vector<float> r = row;
        r[at]                = nan;
        out.ids              = { 9 };
        EXPECT_FALSE(select_topk(r.data(), 4, 2, out)) << at;
        EXPECT_TRUE(out.ids.empty() && out.values.empty());
    }
}

TEST(CorrowTopK, EqualsFullSort) {
    // The fixed seed gives the same rows on every run, so a failing trial number can be
    // reproduced.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        // Lengths run from 2 to 301; at least 2 is needed for a valid k and for a nonzero divisor
        // when k is drawn.
        const int                    n = 2 + (int) (rng() % 300);
        std::uniform_int_distribution<int> pick(-4, 4);
        std::vector<float>           row((size_t) n);
        for (float & v : row) {
            const int r = pick(rng);
            // A draw of 4 becomes -0.0 and the others run from -2.0 to 1.5 in steps of 0.5, so
            // only eight values compare as different and ties are frequent.
            v           = r == 4 ? -0.0f : (float) r * 0.5f;
        }
        const int k = 1 + (int) (rng() % (unsigned) (n - 1));
        std::vector<int32_t> order((size_t) n);
        std::iota(order.begin(), order.end(), 0);
        // The indices start in ascending order and the sort is stable, so equal values keep the
        // lower index first without a second key.
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return row[(size_t) a] > row[(size_t) b]; });
        TopKRow out;
        ASSERT_TRUE(select_topk(row.data(), n, k, out));
        ASSERT_EQ(out.ids, std::vector<int32_t>(order.begin(), order.begin() + k)) << "trial " << trial;
    }
}

} // namespace

}  // namespace test_corrow_topk

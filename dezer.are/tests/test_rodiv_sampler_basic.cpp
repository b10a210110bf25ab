// Greedy, top-k and the candidate sorts on the host: greedy against the
// first-maximum rule, top-k against a full sort, the partial sorts against
// std::sort of the same array (NaN last) over random logits with infinities
// and NaN, and the histogram bucket of a logit.
#include "rodiv-sampler.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace test_rodiv_sampler_basic {

namespace {

const float kInf = std::numeric_limits<float>::infinity();
// NaN is unequal even to itself, so the checks below ask std::isnan where a logit may be NaN.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<rodiv_token_data> make_row(const std::vector<float> & logits) {
    std::vector<rodiv_token_data> row;
    for (size_t i = 0; i < logits.size(); ++i) {
        // The id equals the starting position, so after a sort or a cut the ids tell where each
        // candidate came from.
        row.push_back({(rodiv_token) i, logits[i], 0.0f});
    }
    return row;
}

TEST(SamplerGreedy, FirstMaximumWins) {
    struct Case {
        const char *       name;
        std::vector<float> logits;
        int64_t            selected;
    };
    // The expected value is an index into the array. With 3 at positions 1 and 2 the answer is 1,
    // the earlier of the two.
    const Case cases[] = {
        {"ties_first", {1, 3, 3}, 1},
        {"single", {-5}, 0},
        {"last", {-1, -2, 7}, 2},
        {"inf_masked", {-kInf, -kInf, 0.5f}, 2},
    };
    rodiv_sampler * g = rodiv_sampler_init_greedy();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        auto                   row = make_row(c.logits);
        // The array only points into row, so row must outlive it, and what a sampler changes is
        // read back through row.
        rodiv_token_data_array a   = {row.data(), row.size(), -1, false};
        rodiv_sampler_apply(g, &a);
        EXPECT_EQ(a.selected, c.selected);
        EXPECT_EQ(a.size, c.logits.size());
        EXPECT_FALSE(a.sorted);
        for (size_t i = 0; i < row.size(); ++i) {
            EXPECT_EQ(row[i].id, (rodiv_token) i);  // order untouched
        }
    }
    rodiv_sampler_free(g);
}

TEST(SamplerTopK, Cases) {
    struct Case {
        const char *             name;
        int32_t                  k;
        std::vector<float>       logits;
        bool                     sorted;
        std::vector<rodiv_token> kept;  // ids in order
    };
    // With k = 5 and three candidates all are kept, but still sorted: 2.0, 0.1, -1.0 gives ids 1,
    // 0, 2. In k_one the NaN must not win over 0.0.
    const Case cases[] = {
        {"k_above_size", 5, {0.1f, 2.0f, -1.0f}, false, {1, 0, 2}},
        {"k_two", 2, {0.1f, 2.0f, -1.0f, 1.5f}, false, {1, 3}},
        {"sorted_only_cut", 2, {3.0f, 2.0f, 1.0f, 0.0f}, true, {0, 1}},
        {"k_one", 1, {-kInf, 0.0f, kNaN}, false, {1}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        rodiv_sampler *        s   = rodiv_sampler_init_top_k(c.k);
        auto                   row = make_row(c.logits);
        rodiv_token_data_array a   = {row.data(), row.size(), -1, c.sorted};
        rodiv_sampler_apply(s, &a);
        // Stops the test on a wrong size, since the loop below compares one entry for each
        // expected id.
        ASSERT_EQ(a.size, c.kept.size());
        EXPECT_TRUE(a.sorted);
        // Top-k cuts and orders the row but draws nothing, so selected keeps its starting value.
        EXPECT_EQ(a.selected, -1);
        for (size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_EQ(row[i].id, c.kept[i]) << i;
        }
        rodiv_sampler_free(s);
    }
}

TEST(SamplerTopK, SortedArrayOfHundredKeepsItsFirstTen) {
    std::vector<float> logits;
    for (int i = 0; i < 100; ++i) {
        // Integer division pairs the values: i = 0 and 1 give 100, 2 and 3 give 99. A needless new
        // sort could swap the ids within a pair, which the id check would notice.
        logits.push_back(100.0f - (float) (i / 2));  // pairs of equal logits
    }
    auto                   row = make_row(logits);
    rodiv_token_data_array a   = {row.data(), row.size(), -1, true};
    rodiv_sampler *        s   = rodiv_sampler_init_top_k(10);
    rodiv_sampler_apply(s, &a);
    EXPECT_EQ(a.size, 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(row[i].id, i);  // in place, ties untouched
    }
    rodiv_sampler_free(s);
}

// Random logits in [-15, 15] (beyond the buckets' range on both sides) with
// some infinities and NaN, and many exact ties.
std::vector<float> random_logits(size_t n, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> u(-15.0f, 15.0f);
    std::vector<float>                    out(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = rng() % 50;
        // About one value in fifty is +inf, one is -inf and one is NaN. Seven in fifty are rounded
        // to whole numbers, of which the range has only 31, so long rows repeat them; the rest
        // stay as drawn.
        out[i] = r == 0 ? kInf : r == 1 ? -kInf : r == 2 ? kNaN : r < 10 ? std::round(u(rng)) : u(rng);
    }
    return out;
}

// The logits of a full descending sort, NaN last: the reference order.
std::vector<float> sorted_logits(const std::vector<float> & l) {
    std::vector<float> s;
    // NaN values are counted and kept out of std::sort, because comparing with them breaks the
    // strict weak ordering it requires. They are appended afterwards: {1, NaN, 3} becomes {3, 1,
    // NaN}.
    size_t             n_nan = 0;
    for (float v : l) {
        if (std::isnan(v)) {
            n_nan++;
        } else {
            s.push_back(v);
        }
    }
    std::sort(s.begin(), s.end(), std::greater<float>());
    s.insert(s.end(), n_nan, kNaN);
    return s;
}

void expect_prefix(const rodiv_token_data * got, const std::vector<float> & ref, size_t n,
                   const std::vector<float> & logits) {
    // Equal logits may come in any order here, so the logits are compared with the reference by
    // position and the ids are only checked for being valid, unrepeated and paired with their own
    // logit.
    std::vector<bool> used(logits.size(), false);
    for (size_t i = 0; i < n; ++i) {
        const float v = got[i].logit;
        if (std::isnan(ref[i])) {
            EXPECT_TRUE(std::isnan(v)) << i;
        } else {
            EXPECT_EQ(v, ref[i]) << i;
        }
        // every entry is a real candidate with its own logit, taken once
        ASSERT_GE(got[i].id, 0);
        // These two asserts guard the indexing of used and logits by id that follows.
        ASSERT_LT((size_t) got[i].id, logits.size());
        EXPECT_FALSE(used[got[i].id]) << i;
        used[got[i].id] = true;
        const float orig = logits[got[i].id];
        EXPECT_TRUE(orig == v || (std::isnan(orig) && std::isnan(v))) << i;
    }
}

TEST(SamplerSort, PartialSortsEqualFullSort) {
    struct Case {
        size_t npartial;
        size_t n;
    };
    // The pairs run from a single entry to the whole array, as in 1000 of 1000 and 129 of 129,
    // where nothing is cut and only the order counts.
    const Case cases[] = {{1, 1000}, {128, 1000}, {129, 1000}, {1000, 1000}, {129, 129}, {300, 32000}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.npartial);
        // The seed is derived from the case, 1 * 7 + 1000 = 1007 for the first, so a failing case
        // can be run again on the same row.
        const auto logits = random_logits(c.n, (uint32_t) (c.npartial * 7 + c.n));
        const auto ref    = sorted_logits(logits);

        auto                   row = make_row(logits);
        rodiv_token_data_array a   = {row.data(), row.size(), -1, false};
        // This form reorders row itself and lowers a.size; the vector keeps its n elements, so
        // reading the prefix through row.data() stays valid.
        rodiv_token_data_array_partial_sort_inplace(&a, c.npartial);
        EXPECT_EQ(a.size, c.npartial);
        EXPECT_TRUE(a.sorted);
        expect_prefix(row.data(), ref, c.npartial, logits);

        // the bucket form leaves its input alone
        auto                          row2 = make_row(logits);
        rodiv_token_data_array        b    = {row2.data(), row2.size(), -1, false};
        std::vector<rodiv_token_data> out;
        rodiv_token_data_array_partial_sort(&b, c.npartial, out);
        // The output may hold more than npartial entries; only the first npartial are compared
        // with the reference.
        ASSERT_GE(out.size(), c.npartial);
        expect_prefix(out.data(), ref, c.npartial, logits);
        EXPECT_EQ(b.size, c.n);
        for (size_t i = 0; i < row2.size(); ++i) {
            ASSERT_EQ(row2[i].id, (rodiv_token) i);
        }
    }
}

TEST(SamplerSort, Buckets) {
    struct Case {
        float logit;
        int   bucket;
    };
    // The values fit 128 equal buckets over -10 to 10, each 0.15625 wide: -0.1 lies 9.9 above the
    // bottom, 9.9 / 0.15625 = 63.36, so bucket 63. Anything beyond the range goes to the end
    // bucket on its side, and NaN shares bucket 0 with the smallest logits.
    const Case cases[] = {
        {100.0f, 127}, {-100.0f, 0}, {kNaN, 0},  {kInf, 127},   {-kInf, 0},       {1e30f, 127},
        {-1e30f, 0},   {0.0f, 64},   {-10.0f, 0}, {9.99f, 127}, {-0.1f, 63}, {0.15f, 64},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(rodiv_sampler_logit_bucket(c.logit), c.bucket) << c.logit;
    }
}

// The small-prefix selection in each of its forms against a stable sort of
// the positions (larger logit first, NaN last, equal logits in array
// order): the same ids in the same order, and the whole array still a
// permutation of the input. Rows cross the vector widths' tails, the first
// fill of the collection (npartial + 1024) and its cuts; an ascending row
// makes every candidate pass, equal and NaN rows make every one a tie.
TEST(SamplerSort, SmallPrefixSelectionEveryForm) {
    struct Case {
        const char * name;
        size_t       n;
        size_t       npartial;
        int          kind;  // 0 random with ties, 1 ascending, 2 all equal, 3 all NaN, 4 -inf but three
    };
    const Case cases[] = {
        {"one", 1, 1, 0},          {"whole_small", 5, 5, 0},      {"tail_15", 15, 3, 0},
        {"block_16", 16, 16, 0},   {"tail_17", 17, 1, 0},         {"hundred", 100, 40, 0},
        {"fill_edge", 1064, 40, 0}, {"past_fill", 1200, 40, 0},    {"max_k", 5000, 128, 0},
        {"vocab", 32000, 40, 0},   {"vocab_k1", 32003, 1, 0},     {"ascending", 20000, 40, 1},
        {"equal", 3000, 40, 2},    {"nan", 2000, 7, 3},           {"three_finite", 4000, 40, 4},
        {"ascending_k128", 9001, 128, 1},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> logits = random_logits(c.n, (uint32_t) (c.n * 31 + c.npartial));
        for (size_t i = 0; i < c.n; ++i) {
            switch (c.kind) {
                // Steps of 0.25 are exact in a float at this size, so the row rises strictly and
                // has no accidental ties.
                case 1: logits[i] = (float) i * 0.25f - 100.0f; break;
                case 2: logits[i] = 1.5f; break;
                case 3: logits[i] = kNaN; break;
                // For n = 4000 the finite logits sit at 7, 2000 and 3999 and equal their
                // positions, so the order starts 3999, 2000, 7. The other 37 of the 40 places go
                // to -inf ties in array order: ids 0 to 6, then 8 to 37.
                case 4: logits[i] = (i == 7 || i == c.n / 2 || i == c.n - 1) ? (float) i : -kInf; break;
                default: break;
            }
        }
        std::vector<rodiv_token> want(c.n);
        for (size_t i = 0; i < c.n; ++i) {
            want[i] = (rodiv_token) i;
        }
        std::stable_sort(want.begin(), want.end(), [&](rodiv_token a, rodiv_token b) {
            const float la = logits[a], lb = logits[b];
            // A number goes before a NaN, a NaN goes before nothing, and two NaN count as equal.
            // That keeps the ordering strict, and the stable sort then leaves ties in array order.
            return std::isnan(lb) ? !std::isnan(la) : la > lb;
        });
        want.resize(c.npartial);
        // Counts the forms that really ran, so that the loop cannot pass by skipping every width.
        int ran = 0;
        for (int width : {1, 8, 16, 0}) {
            SCOPED_TRACE(width);
            // Each width starts from a fresh row, because the selection reorders it in place.
            auto                   row = make_row(logits);
            rodiv_token_data_array a   = {row.data(), row.size(), -1, false};
            // A false return means this form did not run, so there is no result to compare.
            if (!rodiv_token_data_array_select_top(&a, c.npartial, width)) {
                continue;
            }
            ran++;
            EXPECT_EQ(a.size, c.npartial);
            EXPECT_TRUE(a.sorted);
            std::vector<rodiv_token> got;
            std::vector<bool>        seen(c.n, false);
            // Walks all n entries, not just the a.size that remain after the cut: n ids without a
            // repeat show that no candidate was lost or doubled behind the prefix.
            for (size_t i = 0; i < c.n; ++i) {
                if (i < c.npartial) {
                    got.push_back(row[i].id);
                }
                ASSERT_FALSE(seen[row[i].id]) << i;
                seen[row[i].id] = true;
                const float orig = logits[row[i].id];
                ASSERT_TRUE(orig == row[i].logit || (std::isnan(orig) && std::isnan(row[i].logit))) << i;
            }
            EXPECT_EQ(got, want);
        }
        EXPECT_GE(ran, 2);  // the portable form and the widest always run
    }
}

// The selections of n steps of dist over rows of 8 random logits.
std::vector<int64_t> dist_steps(rodiv_sampler * dist, int n) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
        // Step i sees the same row in every call, so two runs can differ only through the state of
        // the sampler.
        auto                   row = make_row(random_logits(8, 1000 + i));
        rodiv_token_data_array a   = {row.data(), row.size(), -1, false};
        for (auto & d : row) {
            // Infinities and NaN become 0, which leaves eight finite logits and therefore
            // something to draw at each step.
            d.logit = std::isfinite(d.logit) ? d.logit : 0.0f;
        }
        rodiv_sampler_apply(dist, &a);
        out.push_back(a.selected);
    }
    return out;
}

TEST(SamplerDist, ResetRepeatsAndCloneContinues) {
    rodiv_sampler * dist  = rodiv_sampler_init_dist(1234);
    const auto      first = dist_steps(dist, 50);
    // Takes the stream back to its start, so the same 50 rows give the same 50 selections.
    rodiv_sampler_reset(dist);
    EXPECT_EQ(dist_steps(dist, 50), first);

    rodiv_sampler * clone = rodiv_sampler_clone(dist);
    EXPECT_EQ(rodiv_sampler_get_seed(clone), 1234u);
    // The clone was taken 50 steps into the stream. Both advance by 30 on their own state, so the
    // order in which the two arguments are evaluated does not matter.
    EXPECT_EQ(dist_steps(clone, 30), dist_steps(dist, 30));

    // a copy takes over the stream's position
    rodiv_sampler * other = rodiv_sampler_init_dist(99);
    // The first argument is the source. The target was seeded with 99, so it can follow dist only
    // by taking over its state, now 80 steps in.
    rodiv_sampler_copy(dist, other);
    EXPECT_EQ(dist_steps(other, 30), dist_steps(dist, 30));
    rodiv_sampler_free(other);
    rodiv_sampler_free(clone);
    rodiv_sampler_free(dist);
}

TEST(SamplerDist, ProbabilitiesNormalisedOrderKept) {
    rodiv_sampler *        dist = rodiv_sampler_init_dist(7);
    auto                   row  = make_row({1.0f, 3.0f, -kInf, 2.0f, 0.0f});
    rodiv_token_data_array a    = {row.data(), row.size(), -1, false};
    rodiv_sampler_apply(dist, &a);
    double sum = 0.0;
    double ref_sum = 0.0;
    for (float l : {1.0f, 3.0f, 2.0f, 0.0f}) {
        // Subtracting the maximum, 3, from each logit leaves the ratios unchanged. The sum is
        // 0.135 + 1 + 0.368 + 0.050 = 1.553, so the candidate with logit 3 gets about 0.644.
        ref_sum += std::exp((double) l - 3.0);
    }
    for (size_t i = 0; i < row.size(); ++i) {
        EXPECT_EQ(row[i].id, (rodiv_token) i);
        // The -inf candidate stays in the row with probability 0 instead of being taken out.
        const double ref = std::isfinite(row[i].logit) ? std::exp((double) row[i].logit - 3.0) / ref_sum : 0.0;
        EXPECT_NEAR(row[i].p, ref, 1e-6);
        sum += row[i].p;
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_FALSE(a.sorted);
    EXPECT_EQ(a.size, 5u);
    // Which candidate is drawn depends on the seed, so only the bounds are checked.
    EXPECT_GE(a.selected, 0);
    EXPECT_NE(a.selected, 2);  // the removed candidate is never drawn

    auto                   one = make_row({-4.0f});
    rodiv_token_data_array b   = {one.data(), 1, -1, false};
    rodiv_sampler_apply(dist, &b);
    EXPECT_EQ(b.selected, 0);
    // Exact equality holds here: a lone candidate has the whole probability, whatever its logit.
    EXPECT_EQ(one[0].p, 1.0f);
    rodiv_sampler_free(dist);
}

TEST(SamplerDist, RowWithoutFiniteLogitSelectsNothing) {
    rodiv_sampler *        dist = rodiv_sampler_init_dist(7);
    auto                   row  = make_row({-kInf, -kInf, -kInf});
    rodiv_token_data_array a    = {row.data(), row.size(), -1, false};
    rodiv_sampler_apply(dist, &a);
    EXPECT_EQ(a.selected, -1);
    std::vector<rodiv_token_data> none;
    // selected starts at 5, so the -1 expected below shows that apply writes it for an empty row
    // too instead of leaving the old value.
    rodiv_token_data_array        e = {none.data(), 0, 5, false};
    rodiv_sampler_apply(dist, &e);
    EXPECT_EQ(e.selected, -1);
    rodiv_sampler_free(dist);
}

}  // namespace

}  // namespace test_rodiv_sampler_basic

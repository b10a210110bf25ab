// The flat key index against hand-worked cases: the buckets a block's rows
// merge into, the positions a query selects (ranked buckets, then the
// window, then the sinks), rewinds and refused appends. Rows are unit
// vectors in two dimensions, so each expected bucket and score can be
// worked out on paper; the numpy reference of the frame test checks the
// same selection over a model's projected keys.

#include "lsa/flat_index.h"

#include <gtest/gtest.h>

#include <cmath>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zorv_lsa::FlatConfig;
using zorv_lsa::FlatIndex;

// dim 2, pools of 2 = buckets of 2, cap 4, blocks of 4, window 4, 1 sink
FlatConfig pairs_config(uint32_t top_k, uint32_t top_p) {
    // Small sizes that satisfy the constructor: the bucket is a multiple of the pool, the cap is
    // twice the bucket, and the window is no smaller than the block. A test that changes one of
    // them has to keep these relations.
    FlatConfig c;
    c.index_dim   = 2;
    c.pool_size   = 2;
    c.bucket_size = 2;
    c.bucket_cap  = 4;
    c.block_size  = 4;
    c.window_size = 4;
    c.sink_size   = 1;
    c.top_k       = top_k;
    c.top_p       = top_p;
    c.max_context = 64;
    return c;
}

std::vector<float> rows_of(const std::vector<std::pair<float, float>> & rows) {
    std::vector<float> out;
    for (auto [x, y] : rows) {
        out.push_back(x);
        out.push_back(y);
    }
    return out;
}

// n rows along e2, with the rows named in `set` replaced
std::vector<float> rows_with(int n, const std::vector<std::pair<int, std::pair<float, float>>> & set) {
    // Rows not named point along (0, 1), so they score 0 against the query (1, 0) and only the
    // named rows can rank above them.
    std::vector<std::pair<float, float>> r((size_t) n, { 0.0f, 1.0f });
    for (auto & [i, v] : set) {
        r[(size_t) i] = v;
    }
    return rows_of(r);
}

std::vector<std::vector<uint32_t>> bucket_rows(const FlatIndex & ix) {
    std::vector<std::vector<uint32_t>> out;
    for (const auto & b : ix.buckets()) {
        out.push_back(b.rows);
    }
    return out;
}

struct Case {
    const char *                        name;
    std::function<void(std::string &)> run;  // leaves a description of the first mismatch, or nothing
};

template <typename T> void expect(std::string & why, const T & got, const T & want, const char * what) {
    // Only the first mismatch is kept; later checks in the same case still run but do not
    // overwrite it.
    if (why.empty() && !(got == want)) {
        why = what;
    }
}

const Case kCases[] = {
    { "pool equal to bucket size: each pool of consecutive rows is one bucket",
      [](std::string & why) {
          FlatIndex ix(pairs_config(1, 1));
          ix.append(rows_with(8, { { 1, { 1.0f, 0.0f } }, { 6, { 0.6f, 0.8f } } }));
          // Rows 1 and 6 point elsewhere than their neighbours, yet they stay in their pools: with
          // a pool as large as a bucket there is nothing left to merge.
          expect(why, bucket_rows(ix), { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 6, 7 } }, "buckets");
          // centroid of (0,1) and (1,0), normalised
          const auto & c = ix.buckets()[0].centroid;
          // The mean of the two rows is (0.5, 0.5); divided by its length it gives 0.7071 in each
          // dimension.
          expect(why, std::fabs(c[0] - 0.70710677f) < 1e-6f && std::fabs(c[1] - 0.70710677f) < 1e-6f, true,
                 "centroid");
      } },
    { "equal merge costs merge in ascending cluster order",
      [](std::string & why) {
          FlatConfig c = pairs_config(1, 1);
          // Each row starts as its own pool, so the grouping comes from the merging alone. The
          // buckets may end uneven, here 3 and 1 rows, as long as the cap of 4 holds.
          c.pool_size  = 1;
          FlatIndex ix(c);
          // every pair costs 0: round 0 merges pools 0 and 1 only (the one
          // mutual pair), round 1 adds pool 2 to them
          ix.append(rows_with(4, { { 0, { 1, 0 } }, { 1, { 1, 0 } }, { 2, { 1, 0 } }, { 3, { 1, 0 } } }));
          expect(why, bucket_rows(ix), { { 0, 1, 2 }, { 3 } }, "buckets");
      } },
    { "a position inside the first block selects no bucket, and without sinks",
      [](std::string & why) {
          FlatIndex ix(pairs_config(2, 4));
          ix.append(rows_with(3, {}));
          // Three rows do not fill a block of 4, so the window alone supplies the positions.
          // Position 0 is also the sink but is listed once.
          expect(why, ix.select({ 0.0f, 1.0f }, 2), { 0, 1, 2 }, "selection");
          expect(why, ix.buckets().size(), (size_t) 0, "no bucket for an incomplete block");
      } },
    { "top-k reached inside a bucket skips the rest; the window and sinks follow",
      [](std::string & why) {
          FlatIndex ix(pairs_config(3, 4));
          ix.append(rows_with(16, { { 4, { 1, 0 } }, { 5, { 1, 0 } }, { 8, { 0.8f, 0.6f } }, { 9, { 0.8f, 0.6f } } }));
          // The query scores 1 for the bucket {4, 5} and 0.8 for {8, 9}. The budget of 3 rows
          // takes 4, 5 and 8 and leaves out 9. The window of 4 ending at position 15 adds 12 to
          // 15, and sink 0 comes last.
          expect(why, ix.select({ 1.0f, 0.0f }, 15), { 4, 5, 8, 12, 13, 14, 15, 0 }, "selection");
      } },
    { "equal scores rank the lower bucket first",
      [](std::string & why) {
          FlatIndex ix(pairs_config(2, 4));
          ix.append(rows_with(16, { { 2, { 1, 0 } }, { 3, { 1, 0 } }, { 6, { 1, 0 } }, { 7, { 1, 0 } } }));
          // Both buckets {2, 3} and {6, 7} score 1, and the budget of 2 rows is spent on the lower
          // one.
          expect(why, ix.select({ 1.0f, 0.0f }, 15), { 2, 3, 12, 13, 14, 15, 0 }, "selection");
      } },
    { "a full heap keeps the earlier bucket on a tie",
      [](std::string & why) {
          // Here the row budget of 4 would hold both tied buckets, but top_p = 1 lets only one be
          // ranked. The later one must not push out the earlier on an equal score, so 6 and 7 are
          // missing from the selection.
          FlatIndex ix(pairs_config(4, 1));
          ix.append(rows_with(16, { { 2, { 1, 0 } }, { 3, { 1, 0 } }, { 6, { 1, 0 } }, { 7, { 1, 0 } } }));
          expect(why, ix.select({ 1.0f, 0.0f }, 15), { 2, 3, 12, 13, 14, 15, 0 }, "selection");
      } },
    { "rewind inside a block drops its buckets and keeps its rows; a later append clusters it again",
      [](std::string & why) {
          FlatIndex ix(pairs_config(1, 1));
          ix.append(rows_with(10, {}));
          // Ten rows fill two blocks of 4, with two buckets each; rows 8 and 9 wait without a
          // bucket.
          expect(why, ix.buckets().size(), (size_t) 4, "buckets before");
          // Rows 0 to 5 remain. The second block now has only rows 4 and 5, so both of its buckets
          // go, even {4, 5}, whose rows are still there.
          ix.rewind(6);
          expect(why, ix.length(), 6u, "rows");
          expect(why, bucket_rows(ix), { { 0, 1 }, { 2, 3 } }, "buckets after the rewind");
          // Two more rows complete the block at 8, and it is clustered again from the kept and the
          // new rows together.
          ix.append(rows_with(2, {}));
          expect(why, bucket_rows(ix), { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 6, 7 } }, "buckets after the append");
      } },
    { "an append past max_context is refused and changes nothing",
      [](std::string & why) {
          FlatConfig c  = pairs_config(1, 1);
          c.max_context = 8;
          FlatIndex ix(c);
          // These 6 rows fit in the limit of 8, and the next 4 would make 10. Two of the new rows
          // would still fit, so the check shows that nothing is appended in part.
          ix.append(rows_with(6, { { 0, { 1, 0 } } }));
          // The keys and buckets are copied before the refused call, to be compared with the state
          // after it.
          const std::vector<float> keys = ix.projected_keys();
          const auto               bk   = bucket_rows(ix);
          std::string              msg;
          try {
              ix.append(rows_with(4, {}));
          } catch (const std::invalid_argument & e) {
              msg = e.what();
          }
          // If nothing was thrown the message is empty, so this check fails for an accepted append
          // too.
          expect(why, msg, std::string("LSA append exceeds max context"), "message");
          expect(why, ix.projected_keys(), keys, "keys");
          expect(why, bucket_rows(ix), bk, "buckets");
      } },
};

TEST(LsaFlatIndex, Cases) {
    for (const Case & c : kCases) {
        std::string why;
        c.run(why);
        EXPECT_EQ(why, "") << c.name;
    }
}

TEST(LsaFlatIndex, RefusedConfigurationsAndRows) {
    struct Bad {
        const char *                   name;
        std::function<void(FlatConfig &)> edit;
        const char *                   message;
    };
    // Each edit starts from a valid configuration. The second raises cap, block and window along
    // with the bucket, so that only 4 not being a multiple of 3 is wrong.
    const Bad bad[] = {
        { "index_dim 0", [](FlatConfig & c) { c.index_dim = 0; }, "LSA dimensions out of bounds" },
        { "bucket not a multiple of the pool", [](FlatConfig & c) { c.pool_size = 3; c.bucket_size = 4; c.bucket_cap = 8; c.block_size = 8; c.window_size = 8; },
          "LSA pool, bucket, cap and block sizes do not nest" },
        { "cap below twice the bucket", [](FlatConfig & c) { c.bucket_cap = 3; }, "LSA pool, bucket, cap and block sizes do not nest" },
        { "window below the block", [](FlatConfig & c) { c.window_size = 3; }, "LSA selection budgets out of bounds" },
        { "context 0", [](FlatConfig & c) { c.max_context = 0; }, "LSA reference projected-key storage exceeds its bound" },
    };
    for (const Bad & b : bad) {
        FlatConfig c = pairs_config(1, 1);
        b.edit(c);
        try {
            // The sizes are checked in the constructor, so a bad configuration never yields an
            // index.
            FlatIndex ix(c);
            ADD_FAILURE() << b.name << ": accepted";
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), b.message) << b.name;
        }
    }
    FlatIndex ix(pairs_config(1, 1));
    // Rows must have unit length; a row of another length is refused, not rescaled.
    EXPECT_THROW(ix.append({ 1.0f, 1.0f }), std::invalid_argument);  // length 1.414
    // One number is not a whole row in two dimensions.
    EXPECT_THROW(ix.append({ 1.0f }), std::invalid_argument);
    // Neither refused row was stored, which also makes the rewind to 1 that follows a rewind past
    // the end.
    EXPECT_EQ(ix.length(), 0u);
    EXPECT_THROW(ix.rewind(1), std::invalid_argument);
}

} // namespace

// Micro-batch splitting: each split method on small batches whose expected
// cuts are worked out by hand (token indices per micro-batch), the tail rule,
// the micro-batch record built from batch indices (overrides, sequence
// tables, out ids) and the reservation placeholder.
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

namespace test_rodiv_split {

using rodiv_test::BatchBuilder;
using rodiv_test::ubatch_batch_idxs;

namespace {

using Cuts = std::vector<std::vector<int32_t>>;

// The two equal variants both go through split_equal and differ only in its second argument, which
// equal_seq sets to true. They are also the only methods that receive n_keep_tail.
enum class Method { simple, equal, equal_seq, seq };

// Runs one method until it returns an empty micro-batch; returns the batch
// indices of every micro-batch.
Cuts split_all(rodiv_batch_allocr & a, Method m, uint32_t n_ubatch, uint32_t n_keep_tail = 0) {
    Cuts out;
    // The bound turns a splitter that never returns an empty micro-batch into a mismatch with the
    // wanted cuts instead of a hang. The table's cases need far fewer than 64 rounds.
    for (int guard = 0; guard < 64; ++guard) {
        rodiv_ubatch ub;
        switch (m) {
            case Method::simple:    ub = a.split_simple(n_ubatch); break;
            case Method::equal:     ub = a.split_equal(n_ubatch, false, n_keep_tail); break;
            case Method::equal_seq: ub = a.split_equal(n_ubatch, true, n_keep_tail); break;
            case Method::seq:       ub = a.split_seq(n_ubatch); break;
        }
        // The empty micro-batch is the end signal and is not recorded, so the wanted cuts have no
        // trailing empty entry.
        if (ub.n_tokens == 0) {
            break;
        }
        out.push_back(ubatch_batch_idxs(ub));
    }
    return out;
}

// One row of the table: build fills a fresh builder, and want lists the cuts as batch indices, not
// positions. For the simple and seq methods n_keep_tail has no effect, since split_all does not
// pass it on.
struct SplitCase {
    const char *                        name;
    std::function<void(BatchBuilder &)> build;
    Method                              method;
    uint32_t                            n_ubatch;
    uint32_t                            n_keep_tail;
    Cuts                                want;
};

TEST(Split, Table) {
    const std::vector<SplitCase> cases = {
        {"simple_3_3_1",
         [](BatchBuilder & b) {
             // Seven tokens with a limit of 3 give two full cuts and a last one of 7 - 6 = 1.
             for (int i = 0; i < 7; ++i) {
                 b.tok(1, i);
             }
         },
         Method::simple, 3, 0, {{0, 1, 2}, {3, 4, 5}, {6}}},
        // interleaved sequences: blocks in acceptance order
        {"equal_two_interleaved",
         [](BatchBuilder & b) {
             for (int i = 0; i < 4; ++i) {
                 // Sequence 1 is added first, so it owns the even batch indices and sequence 0 the
                 // odd ones. A limit of 4 over two sequences gives 2 tokens each, hence 0, 2 and
                 // then 1, 3 in the first cut.
                 b.tok(1, i, {1}).tok(1, i, {0});
             }
         },
         Method::equal, 4, 0, {{0, 2, 1, 3}, {4, 6, 5, 7}}},
        {"equal_three_singles",
         [](BatchBuilder & b) { b.tok(1, 0, {0}).tok(1, 0, {1}).tok(1, 0, {2}); },
         Method::equal, 2, 0, {{0, 1}, {2}}},
        {"equal_sequential_gap",
         [](BatchBuilder & b) { b.tok(1, 0, {0}).tok(1, 0, {2}); },
         Method::equal_seq, 8, 0, {{0}, {1}}},
        {"equal_sequential_consecutive",
         [](BatchBuilder & b) { b.tok(1, 0, {0}).tok(1, 0, {1}).tok(1, 1, {0}).tok(1, 1, {1}); },
         Method::equal_seq, 8, 0, {{0, 2, 1, 3}}},
        // {0,1} is one set; {0} overlaps it and waits
        {"equal_overlapping_sets",
         [](BatchBuilder & b) { b.tok(1, 0, {0, 1}).tok(1, 1, {0}); },
         Method::equal, 8, 0, {{0}, {1}}},
        // unequal lengths: the shorter set limits the block
        {"equal_unequal_lengths",
         [](BatchBuilder & b) { b.tok(1, 0, {0}).tok(1, 1, {0}).tok(1, 2, {0}).tok(1, 0, {1}); },
         Method::equal, 8, 0, {{0, 3}, {1, 2}}},
        {"tail_five_gives_3_then_2",
         [](BatchBuilder & b) {
             // Filling the limit of 4 would leave 5 - 4 = 1 token, fewer than the tail of 2. The
             // first cut therefore stops at 3 and leaves exactly 2.
             for (int i = 0; i < 5; ++i) {
                 b.tok(1, i);
             }
         },
         Method::equal, 4, 2, {{0, 1, 2}, {3, 4}}},
        {"tail_four_whole",
         [](BatchBuilder & b) {
             // All four tokens fit in one cut, so nothing is left over and no tail has to be held
             // back.
             for (int i = 0; i < 4; ++i) {
                 b.tok(1, i);
             }
         },
         Method::equal, 4, 2, {{0, 1, 2, 3}}},
        // set 0 may take its last token when that still fits
        {"tail_set0_takes_rest",
         [](BatchBuilder & b) {
             for (int i = 0; i < 3; ++i) {
                 b.tok(1, i);
             }
         },
         Method::equal, 4, 2, {{0, 1, 2}}},
        // set 1 would be left with a short tail: only set 0 is kept
        {"tail_later_set_given_back",
         [](BatchBuilder & b) {
             // Set 0 owns indices 0 and 1, set 1 owns 2 to 4. Two tokens from each would fill the
             // limit of 4 but leave set 1 with a single token, below the tail of 2, so set 1 waits
             // and then goes whole as 3 tokens.
             b.tok(1, 0, {0}).tok(1, 1, {0}).tok(1, 0, {1}).tok(1, 1, {1}).tok(1, 2, {1});
         },
         Method::equal, 4, 2, {{0, 1}, {2, 3, 4}}},
        {"seq_subsets",
         [](BatchBuilder & b) { b.tok(1, 0, {0, 1}).tok(1, 1, {0}).tok(1, 1, {1}).tok(1, 2, {0, 1}); },
         Method::seq, 8, 0, {{0, 1}, {2}, {3}}},
        {"seq_limit",
         [](BatchBuilder & b) { b.tok(1, 0).tok(1, 1).tok(1, 2); },
         Method::seq, 2, 0, {{0, 1}, {2}}},
    };
    for (const auto & c : cases) {
        BatchBuilder bb;
        c.build(bb);
        rodiv_batch_allocr balloc(1, false);
        rodiv_vocab        vocab;
        ASSERT_TRUE(balloc.init(bb.b, vocab, false)) << c.name;
        EXPECT_EQ(split_all(balloc, c.method, c.n_ubatch, c.n_keep_tail), c.want) << c.name;
        // Equal counts show that the loop ended because the batch was used up, not because a
        // method gave up early or the guard ran out.
        EXPECT_EQ(balloc.get_n_used(), balloc.get_n_tokens()) << c.name;
    }
}

TEST(Split, SimpleShape) {
    BatchBuilder bb;
    for (int i = 0; i < 7; ++i) {
        // Tokens 10 to 16 all belong to sequence 0, with output asked for at the even indices.
        // After two cuts of 3, indices 0 to 5 are covered, so the out ids are 0, 2 and 4, and
        // index 6 is not among them yet.
        bb.tok(10 + i, i, {0}, i % 2 == 0);
    }
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    // A simple split counts each token as its own sequence of length 1, so n_seqs is 3 although
    // all three tokens share sequence 0.
    rodiv_ubatch a = balloc.split_simple(3);
    EXPECT_EQ(a.n_seqs, 3u);
    EXPECT_EQ(a.n_seq_tokens, 1u);
    EXPECT_FALSE(a.equal_seqs());
    EXPECT_EQ(a.token[2], 12);
    rodiv_ubatch b = balloc.split_simple(3);
    EXPECT_EQ(b.pos[0], 3);
    // out ids follow the micro-batches
    EXPECT_EQ(balloc.get_out_ids(), (std::vector<int32_t>{0, 2, 4}));
    // The reset clears the used count and the out ids together, without a new init.
    balloc.split_reset();
    EXPECT_TRUE(balloc.get_out_ids().empty());
    EXPECT_EQ(balloc.get_n_used(), 0u);
    // a micro-batch outlives the allocator's next batch
    BatchBuilder other;
    other.tok(99, 0);
    ASSERT_TRUE(balloc.init(other.b, vocab, false));
    EXPECT_EQ(a.token[0], 10);
    EXPECT_EQ(a.data->batch_idxs, (std::vector<int32_t>{0, 1, 2}));
}

TEST(Split, EqualShapeAndSequenceTables) {
    BatchBuilder bb;
    for (int i = 0; i < 2; ++i) {
        bb.tok(1, i, {3}).tok(1, i, {5});
    }
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    rodiv_ubatch ub = balloc.split_equal(4, false, 0);
    EXPECT_TRUE(ub.equal_seqs());
    EXPECT_EQ(ub.n_seqs, 2u);
    EXPECT_EQ(ub.n_seq_tokens, 2u);
    EXPECT_EQ(ub.n_seqs_unq, 2u);
    // The two tables are inverses: seq_id_unq maps a slot to its sequence id, seq_idx maps an id
    // back to its slot, with -1 for an id that is absent, such as 4.
    EXPECT_EQ(std::vector<int32_t>(ub.seq_id_unq, ub.seq_id_unq + 2), (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(ub.seq_idx[3], 0);
    EXPECT_EQ(ub.seq_idx[5], 1);
    EXPECT_EQ(ub.seq_idx[4], -1);
    EXPECT_EQ(rodiv_test::ubatch_first_seq(ub), (std::vector<int32_t>{3, 3, 5, 5}));
}

TEST(Split, OverrideFollowsItsToken) {
    // split_seq takes sequence 0's entries first and skips entry 1, so batch
    // entry 6 lands at micro-batch index 5.
    BatchBuilder bb;
    bb.tok(1, 0, {0}).tok(1, 0, {1}).tok(1, 1, {0}).tok(1, 2, {0}).tok(1, 3, {0}).tok(1, 4, {0}).tok(1, 5, {0});
    // The overrides are added in the opposite order to the one in which the splits reach their
    // entries. Each row holds four values rising from the given start, so 50 becomes 50 to 53.
    bb.override_row(6, 50.f).override_row(1, 70.f);
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    rodiv_ubatch ub = balloc.split_seq(8);
    EXPECT_EQ(ubatch_batch_idxs(ub), (std::vector<int32_t>{0, 2, 3, 4, 5, 6}));
    ASSERT_EQ(ub.n_embd_overrides, 1u);
    EXPECT_EQ(ub.embd_override_rows[0], 5);
    EXPECT_EQ(std::vector<float>(ub.embd_override_values, ub.embd_override_values + 4),
              (std::vector<float>{50, 51, 52, 53}));
    // Only entry 1 is left, so its override moves from batch index 1 to row 0 of this micro-batch.
    rodiv_ubatch rest = balloc.split_seq(8);
    ASSERT_EQ(rest.n_embd_overrides, 1u);
    EXPECT_EQ(rest.embd_override_rows[0], 0);
    EXPECT_EQ(rest.embd_override_values[0], 70.f);
}

TEST(Split, MixedMicroBatchCarriesOnlyItsKinds) {
    BatchBuilder bb;
    bb.tok(5, 0, {0}).tok(6, 1, {0}).emb(1.f, 0, {1}).emb(2.f, 1, {1});
    rodiv_batch_allocr balloc(1, true);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    // Each sequence holds a single kind of entry, so splitting by sequence also separates tokens
    // from embeddings. The pointer of the other kind is then null, and so is type.
    rodiv_ubatch tokens = balloc.split_seq(8);
    EXPECT_NE(tokens.token, nullptr);
    EXPECT_EQ(tokens.embd, nullptr);
    EXPECT_EQ(tokens.type, nullptr);
    rodiv_ubatch rows = balloc.split_seq(8);
    EXPECT_EQ(rows.token, nullptr);
    ASSERT_NE(rows.embd, nullptr);
    // Rows are 4 values wide, so index 4 is the first value of the second embedding.
    EXPECT_EQ(rows.embd[4], 2.f);
    EXPECT_EQ(rows.type, nullptr);
}

TEST(Split, Reserve) {
    BatchBuilder bb;
    bb.tok(1, 0).tok(2, 1);
    rodiv_batch_allocr balloc(4, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    rodiv_ubatch ub = balloc.ubatch_reserve(4, 2);
    EXPECT_EQ(ub.n_tokens, 8u);
    EXPECT_EQ(ub.n_seq_tokens, 4u);
    EXPECT_EQ(ub.n_seqs, 2u);
    EXPECT_EQ(ub.n_seqs_unq, 2u);
    EXPECT_TRUE(ub.equal_seqs());
    EXPECT_EQ(std::vector<int32_t>(ub.seq_id_unq, ub.seq_id_unq + 2), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(ub.seq_id[7], nullptr);
    EXPECT_EQ(ub.embd, nullptr);
    // 8 tokens times the 4 given to the allocator's constructor make 32 positions.
    EXPECT_EQ(ub.data->pos.size(), 32u);
    // Reserving drops the two-token batch accepted above, so a later split finds nothing and
    // returns an empty micro-batch.
    EXPECT_EQ(balloc.get_n_tokens(), 0u);
    EXPECT_EQ(balloc.split_simple(8).n_tokens, 0u);
}

TEST(SplitDeath, TailNotBelowUbatch) {
    rodiv_test::configure_death_tests();
    BatchBuilder bb;
    bb.tok(1, 0).tok(1, 1);
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    // The limit and the tail are both 2, the boundary case: the assertion demands a strictly
    // larger limit. The message goes through re_literal because its parentheses would otherwise
    // act as regex syntax.
    EXPECT_DEATH(balloc.split_equal(2, false, 2), rodiv_test::re_literal("DADE_ASSERT(n_ubatch > n_keep_tail) failed"));
}

}  // namespace

}  // namespace test_rodiv_split

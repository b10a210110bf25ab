// Batch validation: every rejection of init is a table row checked by its
// exact error line, and the accepted layouts (token ids, rows, kinds,
// position planes, coupling bookkeeping, outputs) are checked field by field.
// The debug print of a small batch is compared with a golden text.
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

namespace test_rodiv_batch {

using rodiv_test::BatchBuilder;
using rodiv_test::FakeMemory;

namespace {

// One refused batch and the single error it must produce. The last three fields have defaults, so
// a row that needs a memory has to spell out allow_mixed and n_pos_per_embd before it.
struct RejectCase {
    // Becomes part of the gtest test name, so it must be unique in the table and use letters,
    // digits and underscores.
    const char *                          name;
    std::function<void(BatchBuilder &)>   build;
    // Compared with all captured error text, so a second error line from init would fail the row
    // too.
    std::string                           line;  // the exact error text
    // Defaults to true so that a row mixing tokens and embeddings is refused for its own reason
    // and not by this switch.
    bool                                  allow_mixed    = true;
    // Goes to both the builder and the allocator, which must agree on the number of position
    // planes.
    uint32_t                              n_pos_per_embd = 1;
    // Maps a sequence to its first and last stored position: {0, {0, 9}} means sequence 0 holds
    // positions 0 to 9.
    std::map<rodiv_seq_id, std::pair<rodiv_pos, rodiv_pos>> memory = {};  // empty: no memory
};

// gtest finds this by argument-dependent lookup and prints the row's name in failures instead of
// the raw bytes of the struct.
void PrintTo(const RejectCase & c, std::ostream * os) { *os << c.name; }

// X is written out as 9, so a row that expects this text must give sequence 0 a memory ending at
// 9. Only Y is filled in.
const std::string k_inconsistent =
    "init: the tokens of sequence 0 in the input batch have inconsistent sequence positions:\n"
    " - the last position stored in the memory module of the context (i.e. the KV cache) for sequence 0 is X = 9\n"
    " - the tokens for sequence 0 in the input batch have a starting position of Y = %d\n";

// Only the shared head goes through format. The tail is appended afterwards, so it is taken
// literally and needs no escaping.
std::string inconsistent(int y, const char * tail) {
    return format(k_inconsistent.c_str(), y) + tail;
}

// The tail for one position per entry. With four planes the rule differs for tokens and
// embeddings, so those rows bring their own tail.
const char * k_consecutive = " it is required that the sequence positions remain consecutive: Y = X + 1\n";

// Each row starts from entries that pass the earlier checks and then breaks a rule, because init
// reports the first failure it meets. The batches use 4 floats per embedding, 8 sequences and 100
// token ids, which is where the limits in the messages come from.
std::vector<RejectCase> reject_cases() {
    std::vector<RejectCase> c;
    // The one valid token is needed: an empty batch would abort on an assertion before any message
    // could be compared.
    c.push_back({"seq_max_above_256", [](BatchBuilder & b) { b.tok(1, 0); b.b.n_seq_max = 257; },
                 "init: n_seq_max = 257 > 256\n"});
    c.push_back({"state_embedding_and_row",
                 [](BatchBuilder & b) {
                     // With a single entry the presence checks agree trivially, so what remains to
                     // fail is one entry carrying both forms of state.
                     b.tok(1, 0);
                     b.b.tokens[0].has_state = true;
                     b.b.tokens[0].state_row = 3;
                 },
                 "init: the entries have a state embedding and a state row\n"});
    // only entry 1 has an embd row: the presence message, not the per-entry one
    c.push_back({"embd_row_presence", [](BatchBuilder & b) { b.tok(1, 0).row(4, 1); },
                 "init: all entries in the batch must have the same embd row presence\n"});
    c.push_back({"embd_row_with_token",
                 [](BatchBuilder & b) {
                     // Both entries have a row, so the presence check passes and the extra token
                     // id on entry 1 is what gets reported.
                     b.row(1, 0).row(2, 1);
                     b.b.tokens[1].id = 5;
                 },
                 "init: entry 1 has an embd row and a token id or embedding\n"});
    c.push_back({"entry_without_input",
                 [](BatchBuilder & b) {
                     b.tok(1, 0).tok(2, 1);
                     // An id of -1 means "no token". Entry 1 has no embedding either, so nothing
                     // is left to feed for it.
                     b.b.tokens[1].id = -1;
                 },
                 "init: entry 1 has neither a token id nor an embedding\n"});
    c.push_back({"state_presence",
                 [](BatchBuilder & b) {
                     b.tok(1, 0).tok(2, 1);
                     b.b.tokens[0].has_state = true;
                 },
                 "init: all entries in the batch must have the same state embedding presence\n"});
    c.push_back({"state_row_presence",
                 [](BatchBuilder & b) {
                     b.tok(1, 0).tok(2, 1);
                     // Row 0 counts as a real state row, so entry 1 now differs from entry 0,
                     // where the field was left unset.
                     b.b.tokens[1].state_row = 0;
                 },
                 "init: all entries in the batch must have the same state row presence\n"});
    // Mixing is allowed here, so the refusal comes from the third entry holding both a token id
    // and an embedding beside two plain tokens.
    c.push_back({"token_and_embd_mixed_with_others", [](BatchBuilder & b) { b.tok(1, 0).tok(2, 1).tok_emb(3, 0.f, 2); },
                 "init: entries with both a token id and an embedding cannot be mixed with other entries\n"});
    // The same kind of mix is accepted with allow_mixed set, so the false at the end of this row
    // is what causes the refusal.
    c.push_back({"mixing_refused", [](BatchBuilder & b) { b.tok(1, 0).emb(0.f, 1); },
                 "init: this model or context does not support batches mixing token and embedding entries\n", false});
    c.push_back({"override_values_count",
                 [](BatchBuilder & b) {
                     b.tok(1, 0).tok(2, 1).override_row(0, 1.f).override_row(1, 2.f);
                     b.b.embd_override_values.pop_back();  // 7 values for 2 rows of 4
                 },
                 "init: embedding override values do not match the rows\n"});
    // Both overrides also name row 0, yet the message is about the count: 2 overrides for 1 token
    // is caught before the duplicate is looked at.
    c.push_back({"override_more_than_tokens",
                 [](BatchBuilder & b) { b.tok(1, 0).override_row(0, 1.f).override_row(0, 2.f); },
                 "init: invalid n_embd_overrides = 2 for n_tokens = 1\n"});
    c.push_back({"override_needs_tokens", [](BatchBuilder & b) { b.emb(0.f, 0).emb(1.f, 1).override_row(0, 1.f); },
                 "init: embedding overrides require token input\n"});
    // The index in brackets is the place in the override list and the number after it is the row
    // named there: override 1 names row 1, which override 0 already took.
    c.push_back({"override_duplicate_row",
                 [](BatchBuilder & b) { b.tok(1, 0).tok(2, 1).override_row(1, 1.f).override_row(1, 2.f); },
                 "init: invalid or duplicate embedding override row[1] = 1\n"});
    c.push_back({"override_negative_row", [](BatchBuilder & b) { b.tok(1, 0).tok(2, 1).override_row(-1, 1.f); },
                 "init: invalid or duplicate embedding override row[0] = -1\n"});
    c.push_back({"override_nan",
                 [](BatchBuilder & b) {
                     b.tok(1, 0).tok(2, 1).override_row(0, 1.f).override_row(1, 2.f);
                     // Values lie override by override, 4 floats each, so index 1 * 4 + 2 = 6 is
                     // reported as value[1][2].
                     b.b.embd_override_values[4 + 2] = NAN;
                 },
                 "init: non-finite embedding override value[1][2]\n"});
    c.push_back({"override_inf",
                 [](BatchBuilder & b) {
                     b.tok(1, 0).override_row(0, 1.f);
                     // The last of the 4 floats of override 0, which shows that the scan covers
                     // the whole row and that infinities count as non-finite, not just NaN.
                     b.b.embd_override_values[3] = -INFINITY;
                 },
                 "init: non-finite embedding override value[0][3]\n"});
    // With 100 ids the valid range is 0 to 99, so 100 is the first value past the end.
    c.push_back({"token_id_too_large", [](BatchBuilder & b) { b.tok(1, 0).tok(100, 1); },
                 "init: invalid token[1] = 100\n"});
    // The ids of entry 1 are 1 and 8, so the bad one is at index 1. Valid ids run from 0 to 7.
    c.push_back({"seq_id_too_large", [](BatchBuilder & b) { b.tok(1, 0).tok(2, 1, {1, 8}); },
                 "init: invalid seq_id[1][1] = 8 >= 8\n"});
    // A negative id shares the message of the upper bound, so the text reads "-1 >= 8".
    c.push_back({"seq_id_negative", [](BatchBuilder & b) { b.tok(1, 0, {-1}); },
                 "init: invalid seq_id[0][0] = -1 >= 8\n"});
    // Position 7 is absent between 6 and 8. The same positions pass with four planes, as the
    // accepted case mrope_gap_without_memory shows.
    c.push_back({"not_continuous", [](BatchBuilder & b) { b.tok(1, 5).tok(2, 6).tok(3, 8); },
                 "init: sequence 0 positions are not continuous\n"});
    // Positions 5 and 6 leave no gap, so only their order in the batch can fail.
    c.push_back({"decreasing", [](BatchBuilder & b) { b.tok(1, 6).tok(2, 5); },
                 "init: sequence 0 positions are decreasing (not allowed)\n"});
    // The memory ends at X = 9, so the batch must start at Y = 10. This row starts one too early
    // and the next one too late, which pins the rule from both sides.
    c.push_back({"memory_start_too_early", [](BatchBuilder & b) { b.tok(1, 9); },
                 inconsistent(9, k_consecutive), true, 1, {{0, {0, 9}}}});
    c.push_back({"memory_start_too_late", [](BatchBuilder & b) { b.tok(1, 11); },
                 inconsistent(11, k_consecutive), true, 1, {{0, {0, 9}}}});
    // With four planes a token must start strictly after the memory, and 9 < 9 is false.
    c.push_back({"mrope_token_not_after", [](BatchBuilder & b) { b.tok(1, 9); },
                 inconsistent(9, " for M-RoPE, it is required that the position satisfies: X < Y\n"), true, 4,
                 {{0, {0, 9}}}});
    // An embedding may start at the last stored position itself, so the first refused start is 8.
    c.push_back({"mrope_embd_before", [](BatchBuilder & b) { b.emb(0.f, 8); },
                 inconsistent(8, " for M-RoPE, it is required that the position satisfies: X <= Y\n"), true, 4,
                 {{0, {0, 9}}}});
    // a mixed batch takes the kind of each sequence's first entry
    c.push_back({"mrope_mixed_first_kind", [](BatchBuilder & b) { b.tok(1, 9).emb(0.f, 9); },
                 inconsistent(9, " for M-RoPE, it is required that the position satisfies: X < Y\n"), true, 4,
                 {{0, {0, 9}}}});
    // Both sequences end at 9, so position 10 follows each of them. They differ in where they
    // start, 0 against 3, and sequences that share a token must hold the same range.
    c.push_back({"coupled_diverged", [](BatchBuilder & b) { b.tok(1, 10, {0, 2}); },
                 "init: sequence 2 is coupled to 0 in the input batch, but have divereged\n", true, 1,
                 {{0, {0, 9}}, {2, {3, 9}}}});
    return c;
}

class BatchReject : public testing::TestWithParam<RejectCase> {};

TEST_P(BatchReject, LogsTheExactLine) {
    const RejectCase & rc = GetParam();
    BatchBuilder       bb(4, 8, 100, rc.n_pos_per_embd);
    FakeMemory         mem;
    rc.build(bb);
    // A memory is attached only for rows that describe one, since an attached but empty memory
    // would be a different setup from none at all.
    if (!rc.memory.empty()) {
        mem.ranges = rc.memory;
        bb.memory(&mem);
    }
    rodiv_batch_allocr balloc(rc.n_pos_per_embd, rc.allow_mixed);
    rodiv_vocab        vocab;
    // Capturing starts after the setup, so the text compared below comes from init alone.
    rodiv_test::RodivLogCapture log;
    EXPECT_FALSE(balloc.init(bb.b, vocab, false));
    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), rc.line);
}

// The generator names each instance after its row, so a failure or a test filter shows the rule
// and not an index.
INSTANTIATE_TEST_SUITE_P(Init, BatchReject, testing::ValuesIn(reject_cases()),
                         [](const testing::TestParamInfo<RejectCase> & i) { return std::string(i.param.name); });

// The counterpart of RejectCase without an expected text. Mixing is always allowed in the test
// that runs these rows.
struct AcceptCase {
    const char *                        name;
    std::function<void(BatchBuilder &)> build;
    uint32_t                            n_pos_per_embd = 1;
    std::map<rodiv_seq_id, std::pair<rodiv_pos, rodiv_pos>> memory = {};
};

TEST(BatchAccept, PassesTheChecks) {
    // Several rows sit right beside a refused one: a token at 10 or an embedding at 9 after a
    // memory ending at 9, and coupled sequences with equal ranges. memory_other_seq_empty starts
    // sequence 1 at 0 although sequence 0 already holds 0 to 9, since each sequence is checked
    // against its own range.
    const std::vector<AcceptCase> cases = {
        {"repeat_positions", [](BatchBuilder & b) { b.tok(1, 5).tok(2, 6).tok(3, 6).tok(4, 7); }},
        {"mrope_gap_without_memory", [](BatchBuilder & b) { b.tok(1, 5).tok(2, 6).tok(3, 8); }, 4},
        {"memory_next", [](BatchBuilder & b) { b.tok(1, 10).tok(2, 11); }, 1, {{0, {0, 9}}}},
        {"memory_other_seq_empty", [](BatchBuilder & b) { b.tok(1, 0, {1}); }, 1, {{0, {0, 9}}}},
        {"mrope_token_after", [](BatchBuilder & b) { b.tok(1, 10); }, 4, {{0, {0, 9}}}},
        {"mrope_embd_equal", [](BatchBuilder & b) { b.emb(0.f, 9); }, 4, {{0, {0, 9}}}},
        {"coupled_equal", [](BatchBuilder & b) { b.tok(1, 10, {0, 2}); }, 1, {{0, {0, 9}}, {2, {0, 9}}}},
        {"all_token_and_embd", [](BatchBuilder & b) { b.tok_emb(1, 0.f, 0).tok_emb(2, 4.f, 1).tok_emb(3, 8.f, 2); }},
    };
    for (const auto & c : cases) {
        BatchBuilder bb(4, 8, 100, c.n_pos_per_embd);
        FakeMemory   mem;
        c.build(bb);
        if (!c.memory.empty()) {
            mem.ranges = c.memory;
            bb.memory(&mem);
        }
        rodiv_batch_allocr          balloc(c.n_pos_per_embd, true);
        rodiv_vocab                 vocab;
        rodiv_test::RodivLogCapture log;
        // A failed expectation does not stop the loop, so the case name is needed to tell which
        // row failed, and the captured log gives the reason.
        EXPECT_TRUE(balloc.init(bb.b, vocab, false)) << c.name << ": " << log.text();
    }
}

TEST(BatchAccept, SingleTokenWithoutMemory) {
    // The token is not marked as an output. With output_all set, init marks it itself and warns;
    // otherwise the batch is left with no outputs at all, which is accepted.
    for (bool output_all : {false, true}) {
        BatchBuilder bb;
        bb.tok(7, 3);
        rodiv_batch_allocr          balloc(1, false);
        rodiv_vocab                 vocab;
        rodiv_test::RodivLogCapture log;
        ASSERT_TRUE(balloc.init(bb.b, vocab, output_all));
        EXPECT_EQ(balloc.get_n_outputs(), output_all ? 1u : 0u);
        EXPECT_EQ(balloc.seq_pos_min(0), 3);
        EXPECT_EQ(balloc.seq_pos_max(0), 3);
        // -1 stands for a sequence with no positions in the batch.
        EXPECT_EQ(balloc.seq_pos_max(1), -1);
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_WARN),
                  output_all ? "init: embeddings required but some input tokens were not marked as outputs -> "
                               "overriding\n"
                             : "");
        EXPECT_EQ(balloc.get_batch().logits[0], output_all ? 1 : 0);
    }
}

TEST(BatchAccept, TokenAndEmbeddingEntriesCarryBoth) {
    BatchBuilder bb;
    bb.tok_emb(1, 0.f, 0).tok_emb(2, 10.f, 1).tok_emb(3, 20.f, 2);
    // Mixing is off, yet the batch is accepted: entries that all carry both a token and an
    // embedding are of one kind.
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    const rodiv_batch & v = balloc.get_batch();
    ASSERT_NE(v.token, nullptr);
    ASSERT_NE(v.embd, nullptr);
    EXPECT_EQ(v.token[2], 3);
    // Entry 2 was filled with 20, 21, 22, 23 and starts at float 4 * 2 = 8, so index 9 holds 21.
    EXPECT_EQ(v.embd[4 * 2 + 1], 21.f);
}

TEST(BatchAccept, MixedBatchKindsIdsAndRows) {
    BatchBuilder bb;
    bb.tok(5, 0).emb(10.f, 1).tok(6, 2);
    rodiv_batch_allocr balloc(1, true);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    const rodiv_batch & v = balloc.get_batch();
    // Both arrays have a slot for each entry. The embedding entry gets the filler id 0, which is
    // also a possible token id, so the kind array is needed to tell them apart.
    EXPECT_EQ(std::vector<int32_t>(v.token, v.token + 3), (std::vector<int32_t>{5, 0, 6}));
    // 3 entries of 4 floats make 12. The token entries take zero rows so that row i still belongs
    // to entry i.
    const std::vector<float> rows(v.embd, v.embd + 12);
    EXPECT_EQ(rows, (std::vector<float>{0, 0, 0, 0, 10, 11, 12, 13, 0, 0, 0, 0}));
    // the kind array reaches a micro-batch holding both kinds
    rodiv_ubatch ub = balloc.split_simple(3);
    // Kind 0 is a token and kind 1 an embedding. The null check comes first because the next line
    // reads three values through the pointer.
    ASSERT_NE(ub.type, nullptr);
    EXPECT_EQ(std::vector<int8_t>(ub.type, ub.type + 3), (std::vector<int8_t>{0, 1, 0}));
}

TEST(BatchAccept, PositionPlanes) {
    struct Case {
        const char *           name;
        bool                   embd;
        bool                   with_override;
        std::vector<rodiv_pos> want;  // planes 0..3 of the first entry
    };
    // All three cases are given the same planes 7, 2, 3, 9. A plain token keeps just the first and
    // gets 7, 7, 7, 0, while an embedding, or a token whose row is overridden, keeps all four.
    const Case cases[] = {
        {"token_repeats_first_position", false, false, {7, 7, 7, 0}},
        {"embedding_keeps_planes", true, false, {7, 2, 3, 9}},
        {"override_keeps_token_planes", false, true, {7, 2, 3, 9}},
    };
    for (const auto & c : cases) {
        BatchBuilder bb(4, 8, 100, 4);
        if (c.embd) {
            bb.emb(0.f, 7);
        } else {
            bb.tok(1, 7);
        }
        // Sets all four planes of the entry just added, so it has to come after emb or tok.
        bb.planes(7, 2, 3, 9);
        if (c.with_override) {
            bb.override_row(0, 1.f);
        }
        rodiv_batch_allocr balloc(4, false);
        rodiv_vocab        vocab;
        ASSERT_TRUE(balloc.init(bb.b, vocab, false)) << c.name;
        // With a single entry the array is simply its four planes in order, so four values can be
        // read without a stride.
        const rodiv_pos * p = balloc.get_batch().pos;
        EXPECT_EQ(std::vector<rodiv_pos>(p, p + 4), c.want) << c.name;
    }
}

TEST(BatchAccept, CouplingAndUniqueSequences) {
    BatchBuilder bb;
    // Entry 0 belongs to two sequences, which couples them. The ids are given as 2, 0 to show that
    // the order in the batch does not follow the order of insertion.
    bb.tok(1, 0, {2, 0}).tok(2, 1, {5});
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    const rodiv_batch & v = balloc.get_batch();
    EXPECT_EQ(v.n_seq_id[0], 2);
    EXPECT_EQ(v.seq_id[0][0], 0);  // ids enumerate ascending
    // Two entries fill slots 0 and 1, and the slot after them is a null terminator.
    EXPECT_EQ(v.seq_id[2], nullptr);
    // the split sees sequences 0 and 2 as coupled
    rodiv_test::RodivLogCapture log;
    // The second argument asks for a sequential split, which coupled sequences rule out. The
    // refusal is an empty micro-batch and an error line, not an abort.
    EXPECT_EQ(balloc.split_equal(4, true, 0).n_tokens, 0u);
    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR),
              "split_equal: sequential split is not supported when there are coupled sequences in the input batch "
              "(you may need to use the -kvu flag)\n");
    // A refused split must not mark tokens as used, or they would be lost to a later split.
    EXPECT_EQ(balloc.get_n_used(), 0u);
}

TEST(BatchAccept, DecisionInputsOnlyWhenSet) {
    BatchBuilder bb;
    bb.tok(1, 0).tok(2, 1);
    // One entry is enough to make the whole decision_group array appear, while decision_order, set
    // nowhere, stays null.
    bb.b.tokens[1].decision_group = 3;
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));
    rodiv_ubatch ub = balloc.split_simple(2);
    EXPECT_EQ(ub.decision_order, nullptr);
    ASSERT_NE(ub.decision_group, nullptr);
    EXPECT_EQ(ub.decision_group[1], 3);
}

TEST(BatchAccept, FailedInitDropsThePreviousBatch) {
    BatchBuilder good;
    good.tok(1, 0).tok(2, 1);
    BatchBuilder bad;
    // Token id 100 is past the vocabulary of 100, so this init is refused.
    bad.tok(100, 0);
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(good.b, vocab, false));
    rodiv_test::RodivLogCapture log;
    EXPECT_FALSE(balloc.init(bad.b, vocab, false));
    // Sequence 0 reached position 1 in the good batch. Reading -1 here shows that the failed init
    // cleared the old state instead of leaving it in place.
    EXPECT_EQ(balloc.seq_pos_max(0), -1);
    EXPECT_EQ(balloc.get_n_outputs(), 0u);
}

// A batch keeps nothing of the sequences the batch before it named, nor
// of those a refused batch named after its sequence records were made: no
// positions, no coupling, no index in the split.
TEST(BatchAccept, ABatchForgetsTheSequencesBefore) {
    BatchBuilder first;
    first.tok(1, 0, {2, 0}).tok(2, 1, {5});
    BatchBuilder refused;
    // The gap between 5 and 7 is found from the positions gathered per sequence, so sequence 3 has
    // already been recorded when the batch is refused.
    refused.tok(1, 5, {3}).tok(2, 7, {3});  // positions not continuous
    BatchBuilder next;
    next.tok(3, 0, {1});
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    ASSERT_TRUE(balloc.init(first.b, vocab, false));
    {
        // Keeps the expected error line of the refused batch inside this scope.
        rodiv_test::RodivLogCapture log;
        EXPECT_FALSE(balloc.init(refused.b, vocab, false));
    }
    ASSERT_TRUE(balloc.init(next.b, vocab, false));
    // Sequences 0, 2 and 5 come from the first batch and 3 from the refused one. Sequence 1 is the
    // one named by the last batch.
    for (rodiv_seq_id s : {0, 2, 3, 5}) {
        EXPECT_EQ(balloc.seq_pos_min(s), -1) << "sequence " << s;
        EXPECT_EQ(balloc.seq_pos_max(s), -1) << "sequence " << s;
    }
    EXPECT_EQ(balloc.seq_pos_max(1), 0);
    // no coupling is left: the sequential split takes the token
    const rodiv_ubatch ub = balloc.split_equal(4, true, 0);
    ASSERT_EQ(ub.n_tokens, 1u);
    // seq_idx maps a sequence id to its index within the micro-batch, or -1 when absent. Sequence
    // 1 is the only one here, so it gets index 0.
    for (int s = 0; s < RODIV_MAX_SEQ; ++s) {
        EXPECT_EQ(ub.seq_idx[s], s == 1 ? 0 : -1) << "sequence " << s;
    }
}

TEST(BatchDeath, EmptyBatchAborts) {
    rodiv_test::configure_death_tests();
    BatchBuilder       bb;
    rodiv_batch_allocr balloc(1, false);
    rodiv_vocab        vocab;
    // An empty batch is a caller error that aborts, unlike the refusals above that return false.
    // EXPECT_DEATH takes a regular expression, so the parentheses in the text have to be escaped.
    EXPECT_DEATH(balloc.init(bb.b, vocab, false), rodiv_test::re_literal("DADE_ASSERT(n_tok > 0) failed"));
}

TEST(ClassicBatch, InitAndFree) {
    // Room for 3 entries of up to 2 sequence ids. An embedding width of 0 selects the token array,
    // and a width above 0 the embedding array, as the second batch shows.
    rodiv_batch b = rodiv_batch_init(3, 0, 2);
    EXPECT_EQ(b.n_tokens, 0);
    ASSERT_NE(b.token, nullptr);
    EXPECT_EQ(b.embd, nullptr);
    // There is one slot more than the 3 entries, holding the null that ends the list.
    EXPECT_EQ(b.seq_id[3], nullptr);
    b.seq_id[2][1] = 1;  // room for n_seq_max ids
    EXPECT_EQ(b.n_embd_overrides, 0);
    rodiv_batch_free(b);

    rodiv_batch e = rodiv_batch_init(2, 8, 1);
    EXPECT_EQ(e.token, nullptr);
    ASSERT_NE(e.embd, nullptr);
    // Writes the last of the 2 * 8 floats, which reaches the end of the allocation.
    e.embd[2 * 8 - 1] = 1.0f;
    rodiv_batch_free(e);

    rodiv_token ids[2] = {4, 5};
    // The batch borrows the caller's array, here on the stack, so it is not passed to
    // rodiv_batch_free.
    rodiv_batch one    = rodiv_batch_get_one(ids, 2);
    EXPECT_EQ(one.token, ids);
    EXPECT_EQ(one.pos, nullptr);
    EXPECT_EQ(one.logits, nullptr);
}

// Pointers change from run to run; the golden text shows only whether each
// one is set.
std::string mask_pointers(const std::string & s) {
    // "(nil)" is how glibc prints a null pointer. Set pointers become "<p>" and null ones "-".
    return std::regex_replace(std::regex_replace(s, std::regex("0x[0-9a-f]+"), "<p>"), std::regex("\\(nil\\)"), "-");
}

TEST(BatchDebug, PrintOfASmallBatch) {
    // The variable is set just around the constructor, so the test relies on the allocator reading
    // it there and keeping the value. Unsetting it at once keeps the debug print out of later
    // tests.
    setenv("RODIV_BATCH_DEBUG", "1", 1);
    rodiv_batch_allocr balloc(1, true);
    unsetenv("RODIV_BATCH_DEBUG");

    BatchBuilder bb;
    // Small, but it covers a token shared by sequences 0 and 2, an embedding entry, a third
    // sequence and two outputs, so most parts of the print have something to show.
    bb.tok(5, 0, {0, 2}, true).emb(0.f, 1, {0}).tok(6, 0, {1}, true);
    rodiv_vocab                 vocab;
    rodiv_test::RodivLogCapture log;
    ASSERT_TRUE(balloc.init(bb.b, vocab, false));

    // One character per possible sequence: 3 digits and 253 dots make 256. A dot marks a sequence
    // that is not in the batch.
    const std::string idx = "[012" + std::string(253, '.') + "]";
    // The seq_id column has one place per sequence in use, so [0.2] means sequences 0 and 2.
    // Sequence 0 spans positions 0 to 1 through entries 0 and 1, and sequence 2 is listed as
    // coupled to 0. The space after that 0 is part of the text.
    const std::string want =
        "init: input batch info:\n"
        "ubatch_print:   equal_seqs   = 0\n"
        "ubatch_print:   n_tokens     = 3\n"
        "ubatch_print:   n_seq_tokens = 1\n"
        "ubatch_print:   n_seqs       = 3\n"
        "ubatch_print:   n_seqs_unq   = 3\n"
        "ubatch_print:   token      = <p>\n"
        "ubatch_print:   embd       = <p>\n"
        "ubatch_print:   embd_state = -\n"
        "ubatch_print:   embd_row   = -\n"
        "ubatch_print:   pos        = <p>\n"
        "ubatch_print:   n_seq_id   = <p>\n"
        "ubatch_print:   seq_id     = <p>\n"
        "ubatch_print:   seq_id_unq = [ 0 1 2 ]\n"
        "ubatch_print:   seq_idx    = " + idx + "\n"
        "ubatch_print:   output     = <p>\n"
        "ubatch_print:   type       = <p>\n"
        "ubatch_print:   embd_overrides = 0\n"
        "ubatch_print:   n_outputs  = 2\n"
        "ubatch_print:   token     = [\n"
        "ubatch_print:     0: id =      5 (                ), pos =    0, n_seq_id =  2, seq_id = [0.2], output = 1\n"
        "ubatch_print:     1: [embd], pos =    1, n_seq_id =  1, seq_id = [0..], output = 0\n"
        "ubatch_print:     2: id =      6 (                ), pos =    0, n_seq_id =  1, seq_id = [.1.], output = 1\n"
        "ubatch_print:   ]\n"
        "init:   seq       = [\n"
        "init:     0: pos = [   0,    1], cpl = -\n"
        "init:     1: pos = [   0,    0], cpl = -\n"
        "init:     2: pos = [   0,    0], cpl = 0 \n"
        "init:   ]\n";
    EXPECT_EQ(mask_pointers(log.text(DADE_LOG_LEVEL_DEBUG)), want);
}

}  // namespace

}  // namespace test_rodiv_batch

// Building extended batches entry by entry and converting classic batches:
// the result codes of the builders, the width rules of embeddings and state
// rows with their messages, positions per entry kind, and the conversion's
// positions from the memory, outputs, state rows and spoiled override sets
// (which the allocator's validation then refuses).
#include "rodiv-batch.h"
#include "rodiv-hparams.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

namespace test_rodiv_batch_ext {

using rodiv_test::FakeMemory;
using rodiv_test::RodivLogCapture;

namespace {

// n_batch 3, n_embd 4, encoder width 6, 4 sequences, 10 tokens
rodiv_batch_ext small(uint64_t n_pos_per_embd = 1) { return rodiv_batch_ext(3, 4, 6, 4, nullptr, 10, n_pos_per_embd); }

// A view, not a copy: the vector must outlive the result and hold at least n_rows * n_cols floats.
// The shape is free, so the same floats can be offered as 1 x 6 or 2 x 3.
rodiv_embd rows(const std::vector<float> & v, uint64_t n_rows, uint64_t n_cols) { return { v.data(), n_rows, n_cols }; }

// On success the add functions return the index of the new entry. The refusals are -3 for a bad
// sequence id, -2 for a bad token id or row, and -1 for a full batch.
TEST(BatchExtBuild, AddCodesAndLimits) {
    rodiv_batch_ext b = small();
    EXPECT_EQ(rodiv_batch_ext_add(&b, 4), -3);  // sequence id n_seq_max
    EXPECT_EQ(rodiv_batch_ext_add(&b, -1), -3);
    EXPECT_EQ(rodiv_batch_ext_add_token(&b, 0, 3), 0);
    EXPECT_EQ(b.tokens[0].id, 3);
    // a refused id keeps the entry, without an id
    EXPECT_EQ(rodiv_batch_ext_add_token(&b, 1, 10), -2);
    EXPECT_EQ(b.tokens.size(), 2u);
    EXPECT_EQ(b.tokens[1].id, -1);
    // As with a refused token id, the entry stays in the batch and takes up room. A caller that
    // retries after -2 would therefore add another entry.
    EXPECT_EQ(rodiv_batch_ext_add_embd_row(&b, 2, -1), -2);
    EXPECT_EQ(b.tokens.size(), 3u);
    // Three entries were added, two of them with a refused input, and they still fill the batch of
    // 3.
    EXPECT_EQ(rodiv_batch_ext_add(&b, 0), -1);  // full
    EXPECT_EQ(b.tokens.size(), 3u);

    EXPECT_TRUE(rodiv_batch_ext_add_seq(&b, 0, 3));
    // Adding an id twice succeeds and changes nothing, since the ids are kept in a set.
    EXPECT_TRUE(rodiv_batch_ext_add_seq(&b, 0, 3));
    EXPECT_EQ(b.tokens[0].seq_ids, (std::set<rodiv_seq_id>{ 0, 3 }));
    EXPECT_FALSE(rodiv_batch_ext_add_seq(&b, 0, 4));
    // The batch has entries 0 to 2, so -1 and 3 are the nearest indices outside on either side.
    for (int32_t bad : { -1, 3 }) {  // no such entry
        EXPECT_FALSE(rodiv_batch_ext_add_seq(&b, bad, 1));
        EXPECT_FALSE(rodiv_batch_ext_set_output_logits(&b, bad, true));
        EXPECT_FALSE(rodiv_batch_ext_set_decision_group(&b, bad, 1));
    }
    EXPECT_FALSE(rodiv_batch_ext_set_decision_group(&b, 0, -1));
    EXPECT_TRUE(rodiv_batch_ext_set_decision_group(&b, 0, 2));
    // The value is stored as given, with no check that 7 is a named order.
    EXPECT_TRUE(rodiv_batch_ext_set_decision_order(&b, 0, rodiv_decision_order(7)));
    EXPECT_EQ(b.tokens[0].decision_order, 7);
    EXPECT_TRUE(rodiv_batch_ext_set_output_embd(&b, 1, true));
    EXPECT_TRUE(b.tokens[1].output);

    rodiv_batch_ext_clear(&b);
    EXPECT_TRUE(b.tokens.empty());
    // Clearing makes room again and numbering restarts at 0, while the capacity is kept.
    EXPECT_EQ(rodiv_batch_ext_add(&b, 0), 0);
    EXPECT_EQ(b.n_batch, 3u);
}

TEST(BatchExtBuild, EmbeddingWidthsAndMessages) {
    const std::vector<float> v(8, 1.0f);
    struct Step {
        rodiv_embd  embd;
        bool        ok;
        std::string message;
    };
    rodiv_batch_ext b = small();
    // The capacity is raised after construction, as small() has room for 3 entries and six are
    // added here.
    b.n_batch         = 8;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(b.add_token(0), i);
    }
    // The steps depend on their order. Widths 4 and 6 are both open at first; once 6 is stored, 4
    // is refused as well. Only the product of rows and columns counts, so 2 x 3 passes as 6.
    const Step steps[] = {
        { rows(v, 1, 5), false,
          "set_token_embd: embedding size mismatch, got 1 rows x 5 = 5, expected 4 or 6\n" },
        { rows(v, 1, 6), true, "" },  // the encoder width fixes the batch's width
        { rows(v, 1, 4), false, "set_token_embd: embedding size mismatch, got 1 rows x 4 = 4, expected 6\n" },
        { rows(v, 2, 3), true, "" },
    };
    int entry = 0;
    for (const Step & s : steps) {
        RodivLogCapture log;
        EXPECT_EQ(b.set_token_embd(entry, s.embd), s.ok) << entry;
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), s.message);
        // Moves on only after a success, so a refused step is followed by another try on the same
        // entry. That the retry works shows that a refusal leaves the entry unset.
        entry += s.ok;
    }
    EXPECT_EQ(b.n_embd_batch, 6u);
    // The offset counts floats, not rows: entry 1 starts after the 6 floats of entry 0. The total
    // of 12 shows that the refused steps stored nothing.
    EXPECT_EQ(b.tokens[1].embd_offset, 6);
    EXPECT_EQ(b.embd_values.size(), 12u);
    {
        RodivLogCapture log;
        EXPECT_FALSE(b.set_token_embd(0, rows(v, 1, 6)));
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), "set_token_embd: embedding for token 0 is already set\n");
        EXPECT_FALSE(b.set_token_embd(3, { nullptr, 1, 6 }));  // silently
    }
    // 2 x (n_embd / 2) counts as the input width
    rodiv_batch_ext c = small();
    c.add_token(0);
    EXPECT_TRUE(c.set_token_embd(0, rows(v, 2, 2)));

    // an embd row goes only where nothing else gives the row
    rodiv_batch_ext d = small();
    EXPECT_EQ(rodiv_batch_ext_add_token(&d, 0, 1), 0);
    RodivLogCapture log;
    // The entry already has a token id, and an entry takes its input row from one source.
    EXPECT_FALSE(d.set_token_embd_row(0, 2));
    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR),
              "set_token_embd_row: entry 0 already has a token id, an embedding or an embd row\n");
    EXPECT_EQ(rodiv_batch_ext_add_embd_row(&d, 0, 5), 1);
    EXPECT_EQ(d.tokens[1].embd_row, 5);
}

TEST(BatchExtBuild, StateRows) {
    const std::vector<float> v(8, 2.0f);
    rodiv_batch_ext b = small();
    b.add_token(0);
    {
        RodivLogCapture log;
        // The shape would fit a width of 4, but the batch has no state width yet, so any state is
        // refused.
        EXPECT_FALSE(b.set_token_state(0, rows(v, 1, 4)));  // no state width: silently
        EXPECT_EQ(log.text(), "");
    }
    b.n_embd_state = 4;
    {
        RodivLogCapture log;
        EXPECT_FALSE(b.set_token_state(0, rows(v, 1, 3)));
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), "set_token_state: state size mismatch, got 1 rows x 3 = 3, expected 4\n");
    }
    EXPECT_TRUE(rodiv_batch_ext_set_embd_state(&b, 0, rows(v, 1, 4)));
    EXPECT_EQ(b.state_values.size(), 4u);
    RodivLogCapture log;
    // Entry 0 has its state from the call above, so both ways of giving another one are refused.
    // The two messages are captured together and compared in call order.
    EXPECT_FALSE(b.set_token_state(0, rows(v, 1, 4)));
    EXPECT_FALSE(rodiv_batch_ext_set_embd_state_row(&b, 0, 1));
    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR),
              "set_token_state: state for token 0 is already set\n"
              "set_token_state_row: entry 0 already has a state embedding or a state row\n");
    b.add_token(1);
    EXPECT_TRUE(rodiv_batch_ext_set_embd_state_row(&b, 1, 7));
    // A row number cannot be replaced either, even though entry 1 never had state values.
    EXPECT_FALSE(rodiv_batch_ext_set_embd_state_row(&b, 1, 8));
}

TEST(BatchExtBuild, PositionsPerEntryKind) {
    const rodiv_pos pos[4] = { 5, 6, 7, 8 };
    // Four planes. What is kept depends on whether the entry has a token id when the position is
    // set.
    rodiv_batch_ext b       = small(4);
    b.add_token(0);
    EXPECT_TRUE(b.set_token_pos(0, pos));
    EXPECT_EQ(b.tokens[0].pos, (std::array<rodiv_pos, 4>{ 5, 6, 7, 8 }));
    b.add_token(0);
    // The id has to be set before the position. Entry 1 is then a token and keeps only the first
    // plane, 5, with zeros in the others, where entry 0 without an id kept all four.
    b.set_token_id(1, 2);
    EXPECT_TRUE(rodiv_batch_ext_set_pos(&b, 1, pos));
    EXPECT_EQ(b.tokens[1].pos, (std::array<rodiv_pos, 4>{ 5, 0, 0, 0 }));
    EXPECT_FALSE(b.set_token_pos(1, nullptr));
    rodiv_batch_ext z = small(0);
    z.add_token(0);
    // With zero planes the call succeeds but copies nothing, so the entry keeps position 0 and not
    // 5.
    EXPECT_TRUE(z.set_token_pos(0, pos));
    EXPECT_EQ(z.tokens[0].pos[0], 0);
}

TEST(BatchExtBuild, WidthSelection) {
    rodiv_hparams hp;
    // The three widths differ, so picking the wrong one cannot pass by chance.
    hp.n_embd         = 8;
    hp.n_embd_inp_enc = 12;
    hp.n_embd_out     = 16;
    EXPECT_EQ(rodiv_batch_ext_select_n_embd_inp(0, LLM_ARCH_RODIV, hp), hp.n_embd_inp_v());
    EXPECT_EQ(rodiv_batch_ext_select_n_embd_inp(1, LLM_ARCH_DFLASH, hp), hp.n_embd_inp_enc_v());
    // an MTP context reads NextN rows, n_embd wide whatever the output width
    EXPECT_EQ(rodiv_batch_ext_select_n_embd_state(1, hp), hp.n_embd);
    // A width of 0 means no state input, and set_token_state then refuses states.
    EXPECT_EQ(rodiv_batch_ext_select_n_embd_state(0, hp), 0u);
    hp.has_state_inp = true;
    EXPECT_EQ(rodiv_batch_ext_select_n_embd_state(0, hp), hp.n_embd_inp_v());
}

// ---------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------

struct Classic {
    std::vector<rodiv_token>    token;
    std::vector<float>          embd;
    std::vector<rodiv_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    std::vector<rodiv_seq_id>   ids;
    std::vector<rodiv_seq_id *> seq_id;
    std::vector<int8_t>         logits;

    // Returns a view into this object, so the object must outlive the batch and keep its vectors
    // unchanged. An empty vector becomes a null pointer, which is how a caller leaves an optional
    // array out.
    rodiv_batch get(int32_t n) {
        rodiv_batch b{};
        b.n_tokens = n;
        b.token    = token.empty() ? nullptr : token.data();
        b.embd     = embd.empty() ? nullptr : embd.data();
        b.pos      = pos.empty() ? nullptr : pos.data();
        b.n_seq_id = n_seq_id.empty() ? nullptr : n_seq_id.data();
        // Each entry points at its own element of ids, so one id per entry is what this helper
        // supports. The pointer list is rebuilt on each call because get is called more than once
        // on the same object.
        if (!ids.empty()) {
            seq_id.clear();
            for (auto & s : ids) {
                seq_id.push_back(&s);
            }
            b.seq_id = seq_id.data();
        }
        b.logits = logits.empty() ? nullptr : logits.data();
        return b;
    }
};

TEST(BatchExtConvert, PositionsContinueEachSequence) {
    FakeMemory mem;
    // Sequence 3 ends at 9 in the memory, so its first entry without a position gets 10. The
    // second continues from the first and gets 11.
    mem.ranges[3] = { 0, 9 };
    rodiv_batch_ext ext(8, 4, 4, 4, &mem, 10, 1);
    Classic         c;
    c.token    = { 1, 2, 3 };
    c.n_seq_id = { 1, 1, 1 };
    c.ids      = { 3, 3, 1 };
    ASSERT_TRUE(rodiv_batch_ext_from_classic(ext, c.get(3), 0));
    ASSERT_EQ(ext.tokens.size(), 3u);
    EXPECT_EQ(ext.tokens[0].pos[0], 10);
    EXPECT_EQ(ext.tokens[1].pos[0], 11);
    EXPECT_EQ(ext.tokens[2].pos[0], 0);  // sequence 1 is empty
    // only the last entry is an output without a logits array
    EXPECT_FALSE(ext.tokens[0].output);
    EXPECT_TRUE(ext.tokens[2].output);
    EXPECT_EQ(ext.tokens[1].seq_ids, (std::set<rodiv_seq_id>{ 3 }));

    // Without a memory counting starts at 0, and without sequence ids each entry goes to sequence
    // 0. A logits array replaces the rule that the last entry is the output.
    rodiv_batch_ext none(8, 4, 4, 4, nullptr, 10, 1);
    Classic         d;
    d.token  = { 1, 2 };
    d.logits = { 1, 0 };
    rodiv_batch_ext_from_classic(none, d.get(2), 0);
    EXPECT_EQ(none.tokens[0].pos[0], 0);
    EXPECT_EQ(none.tokens[1].pos[0], 1);
    EXPECT_TRUE(none.tokens[0].output);
    EXPECT_FALSE(none.tokens[1].output);
    EXPECT_EQ(none.tokens[1].seq_ids, (std::set<rodiv_seq_id>{ 0 }));
}

TEST(BatchExtConvert, RowsBecomeEmbeddingsOrStateRows) {
    Classic c;
    c.token = { 1, 2 };
    c.embd  = { 1, 2, 3, 4, 5, 6, 7, 8 };
    c.pos   = { 4, 5 };
    rodiv_batch_ext plain(8, 4, 4, 4, nullptr, 10, 1);
    rodiv_batch_ext_from_classic(plain, c.get(2), 0);
    EXPECT_TRUE(plain.tokens[1].has_embd);
    EXPECT_FALSE(plain.tokens[1].has_state);
    EXPECT_EQ(plain.tokens[1].id, 2);
    EXPECT_EQ(plain.tokens[1].pos[0], 5);
    EXPECT_EQ(plain.n_embd_batch, 4u);
    EXPECT_EQ(plain.embd_values, c.embd);

    rodiv_batch_ext state(8, 4, 4, 4, nullptr, 10, 1);
    // This width alone changes where the same rows go: they are stored as states, and the entries
    // have no embedding. Entry 1 starts at float 1 * 4 = 4.
    state.n_embd_state = 4;
    rodiv_batch_ext_from_classic(state, c.get(2), 0);
    EXPECT_TRUE(state.tokens[1].has_state);
    EXPECT_FALSE(state.tokens[1].has_embd);
    EXPECT_EQ(state.tokens[1].state_offset, 4);
    EXPECT_EQ(state.state_values, c.embd);

    // embeddings with several position planes read plane-major positions
    Classic e;
    e.embd = { 1, 2, 3, 4, 5, 6, 7, 8 };
    // All entries of plane 0 come first, then those of plane 1, and so on. With 2 entries, plane p
    // of entry 1 is at p * 2 + 1, so indices 1, 3, 5 and 7 give 2, 12, 22 and 32.
    e.pos  = { 1, 2, 11, 12, 21, 22, 31, 32 };
    rodiv_batch_ext mrope(8, 4, 4, 4, nullptr, 10, 4);
    rodiv_batch_ext_from_classic(mrope, e.get(2), 0);
    EXPECT_EQ(mrope.tokens[1].pos, (std::array<rodiv_pos, 4>{ 2, 12, 22, 32 }));
    EXPECT_EQ(mrope.tokens[1].id, -1);
}

// Without seq_id only the default sequence exists: more ids than one
// cannot be read.
TEST(BatchExtConvert, SeveralIdsWithoutTheirListAreRefused) {
    Classic c;
    c.token    = { 1, 2 };
    // Entry 0 is fine with one id. Entry 1 claims two, and the message names it.
    c.n_seq_id = { 1, 2 };
    rodiv_batch_ext ext(8, 4, 4, 4, nullptr, 10, 1);
    RodivLogCapture log;
    EXPECT_FALSE(rodiv_batch_ext_from_classic(ext, c.get(2), 0));
    EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR),
              "rodiv_batch_ext_from_classic: token 1 has 2 sequence ids but the batch has no seq_id\n");
    // A count of 0 needs no list, so the conversion succeeds and leaves the entry without a
    // sequence.
    c.n_seq_id = { 1, 0 };
    rodiv_batch_ext ok(8, 4, 4, 4, nullptr, 10, 1);
    EXPECT_TRUE(rodiv_batch_ext_from_classic(ok, c.get(2), 0));
    EXPECT_TRUE(ok.tokens[1].seq_ids.empty());  // validation refuses it later
}

TEST(BatchExtConvert, SpoiledOverridesAreLeftForValidation) {
    struct Case {
        const char * name;
        // The claimed number of overrides. The two flags say which of the arrays is actually
        // passed, so each case contradicts itself or has an impossible count.
        int32_t      k;
        bool         rows, values;
        std::string  message;
    };
    const Case cases[] = {
        { "2 rows, no values", 2, true, false, "init: embedding override values do not match the rows\n" },
        { "no rows, values", 0, false, true, "init: embedding override values do not match the rows\n" },
        { "negative count", -1, false, false, "init: embedding override values do not match the rows\n" },
    };
    std::vector<int32_t> orow = { 0, 1 };
    std::vector<float>   oval(8, 1.0f);
    for (const Case & c : cases) {
        Classic cl;
        cl.token      = { 1, 2 };
        rodiv_batch b = cl.get(2);
        b.n_embd_overrides     = c.k;
        b.embd_override_rows   = c.rows ? orow.data() : nullptr;
        b.embd_override_values = c.values ? oval.data() : nullptr;
        rodiv_batch_ext ext(8, 4, 4, 4, nullptr, 10, 1);
        rodiv_batch_ext_from_classic(ext, b, 0);
        // A spoiled set is stored as one row more than claimed and no values: 3 rows for 2, and 1
        // row for 0 or -1. At least one row without values can never match, so init is certain to
        // refuse it.
        EXPECT_EQ(ext.embd_override_rows.size(), size_t(std::max(c.k, 0)) + 1) << c.name;
        EXPECT_TRUE(ext.embd_override_values.empty()) << c.name;
        rodiv_batch_allocr balloc(1, true);
        rodiv_vocab        vocab;
        RodivLogCapture    log;
        // The conversion itself does not report the problem. It surfaces here, with the same
        // message in all three cases.
        EXPECT_FALSE(balloc.init(ext, vocab, false)) << c.name;
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), c.message) << c.name;
    }
    // a whole set is copied as given
    Classic cl;
    cl.token      = { 1, 2 };
    rodiv_batch b = cl.get(2);
    b.n_embd_overrides     = 2;
    b.embd_override_rows   = orow.data();
    b.embd_override_values = oval.data();
    rodiv_batch_ext ext(8, 4, 4, 4, nullptr, 10, 1);
    rodiv_batch_ext_from_classic(ext, b, 0);
    // Two rows with 2 * 4 = 8 values agree, so they are copied without the extra row.
    EXPECT_EQ(ext.embd_override_rows, orow);
    EXPECT_EQ(ext.embd_override_values, oval);
}

} // namespace

}  // namespace test_rodiv_batch_ext

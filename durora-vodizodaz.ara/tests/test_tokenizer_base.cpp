// The tokenizer base: the special-token split (earliest, then longest, then
// first registered), every padding, chunking and truncation rule of
// pad_tokens written out entry by entry, the weight-count refusal, decode
// of suffixed word pieces and tokenize's handling of a failed encode. The
// expected sequences are written by hand from the rules, not computed.
#include <gtest/gtest.h>

#include "tokenizers/tokenizer.h"

#include "dv_test_support.h"

#include <map>
#include <string>
#include <vector>

namespace test_tokenizer_base {

// A tokenizer whose ids are positions in a word list; encode fails on "!".
class WordTokenizer : public Tokenizer {
  public:
    // Ids index this list directly, so the order of the words fixes every id a test uses.
    std::vector<std::string> words;

    // An id outside the list throws std::out_of_range, and a negative id does too, since it turns
    // into a huge size_t.
    std::string decode_token(int32_t id) const override { return words.at(size_t(id)); }
    bool encode(const std::string & text, std::vector<int32_t> & ids, const TokenPieceCallback &,
                std::string * error) override {
        // Cleared before the refusal check, so a failed encode leaves no stale ids behind.
        ids.clear();
        // This branch writes through `error` unconditionally, so a caller that passes "!" must
        // supply a string.
        if (text == "!") {
            *error = "refused";
            return false;
        }
        // The ids are the same for any accepted text, so whatever else shows up in a tokenize
        // result came from padding.
        ids = { 7, 8 };
        return true;
    }
};

TEST(TokenizerBase, SpecialTokenSplit) {
    struct Case {
        const char *             name;
        std::string              text;
        std::vector<std::string> specials;
        std::vector<std::string> expected;
    };
    // In "<a<ab>" only "<a" matches at offset 0, so it is taken although "<ab>" is longer; at
    // offset 2 both match and the four-byte "<ab>" wins. The empty entry matters because an empty
    // string matches at every position and would never advance the split.
    const Case cases[] = {
        { "empty text", "", { "<x>" }, {} },
        { "only a special token", "<x>", { "<x>" }, { "<x>" } },
        { "special token inside", "a<x>b", { "<x>" }, { "a", "<x>", "b" } },
        { "no special token", "abc", { "<x>" }, { "abc" } },
        { "no list", "abc", {}, { "abc" } },
        { "longer wins at one start", "<ab>", { "<a", "<ab>" }, { "<ab>" } },
        { "earlier wins over longer", "<a<ab>", { "<a", "<ab>" }, { "<a", "<ab>" } },
        { "equal length: first registered", "xy", { "xy", "xy" }, { "xy" } },
        { "adjacent tokens", "<x><x>c", { "<x>" }, { "<x>", "<x>", "c" } },
        { "empty entry ignored", "a<x>", { "", "<x>" }, { "a", "<x>" } },
        { "line-feed runs: two beat one", "a\n\nb", { "\n", "\n\n" }, { "a", "\n\n", "b" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_with_special_tokens(c.text, c.specials), c.expected);
    }
}

// Registration keeps duplicates in order, and lookup compares the whole string with case, so
// neither "<X>" nor the prefix "<x" counts as registered.
TEST(TokenizerBase, IsSpecialTokenAndAdd) {
    WordTokenizer t;
    EXPECT_FALSE(t.is_special_token("<x>"));
    t.add_special_token("<x>");
    t.add_special_token("<x>");
    EXPECT_EQ(t.special_tokens, (std::vector<std::string>{ "<x>", "<x>" }));
    EXPECT_TRUE(t.is_special_token("<x>"));
    EXPECT_FALSE(t.is_special_token("<X>"));
    EXPECT_FALSE(t.is_special_token("<x"));
}

// The input ids 1000, 1001, ...
std::vector<int32_t> iota_ids(int n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Consecutive values make a lost, repeated or reordered id visible, and they follow the
        // same 1000-based count that expand uses.
        v[size_t(i)] = 1000 + i;
    }
    return v;
}

// These stay clear of the input ids, which run from 1000 to 1099 at most here, and of the filler
// id 0, so each entry of a result shows where it came from.
constexpr int32_t B = 49406, E = 49407, P = 5;

// The three vectors run in parallel, with one entry per output token.
struct Expected {
    std::vector<int32_t> ids;
    std::vector<float>   weights;
    std::vector<float>   mask;
};

// The expectation written as spans: an id (-1: the next input ids) repeated
// `count` times with its weight and mask value.
struct Span {
    int32_t id;
    int     count;
    float   weight;
    float   mask;
};

// Input ids keep counting across spans: { bos, ids(2), eos, ids(1) } gives B, 1000, 1001, E, 1002.
// Spans with a fixed id do not advance the count, which is how chunked expectations continue where
// the previous chunk stopped.
Expected expand(const std::vector<Span> & runs, int first_input = 0) {
    Expected e;
    int      next = first_input;
    for (const Span & r : runs) {
        for (int i = 0; i < r.count; ++i) {
            e.ids.push_back(r.id == -1 ? 1000 + next++ : r.id);
            e.weights.push_back(r.weight);
            e.mask.push_back(r.mask);
        }
    }
    return e;
}

// Each case runs twice from the same input, once with weights and mask and once without, so the
// ids cannot come to depend on the optional outputs.
TEST(TokenizerBase, PadTokens) {
    struct Case {
        const char *     name;
        bool             bos, eos, left;
        int              n;
        size_t           padding, limit;
        bool             overflow;
        std::vector<Span> runs;
    };
    const Span bos{ B, 1, 1.0f, 1.0f }, eos{ E, 1, 1.0f, 1.0f };
    // The weight 0.5 equals the one given to the input below and differs from the 1.0 of added
    // tokens, so a weight that drifts away from its id is caught.
    auto ids = [](int count) { return Span{ -1, count, 0.5f, 1.0f }; };
    auto pad = [](int count) { return Span{ P, count, 1.0f, 0.0f }; };
    // Truncation filler is not padding: it has id 0 and weight 0 instead of P and weight 1, though
    // both are masked out.
    auto zero = [](int count) { return Span{ 0, count, 0.0f, 0.0f }; };
    // With overflow on, `padding` is the chunk length and the added tokens use part of it: 77 - 2
    // leaves 75 ids, so 100 ids split into 75 and 25, and the last chunk gets 77 - 27 = 50 pads.
    // With overflow off, `limit` cuts the sequence. In the filler case the padding length 10
    // exceeds the limit 8, so the five real entries are followed by two zeros and a closing end
    // id, which makes 8. The end-only chunks of length 3 hold two ids each.
    const Case cases[] = {
        { "3 ids padded to 77", true, true, false, 3, 77, 77, true, { bos, ids(3), eos, pad(72) } },
        { "100 ids in two chunks", true, true, false, 100, 77, 77, true,
          { bos, ids(75), eos, bos, ids(25), eos, pad(50) } },
        { "100 ids truncated", true, true, false, 100, 77, 77, false, { bos, ids(75), eos } },
        { "chunk length at most the specials: one sequence", true, true, false, 100, 2, 50, true,
          { bos, ids(100), eos } },
        { "chunking with no ids", true, true, false, 0, 77, 10, true, {} },
        { "no ids, no limit: begin, end, padding", true, true, false, 0, 4, 0, false, { bos, eos, pad(2) } },
        { "truncation filler below the padding length", true, true, false, 3, 10, 8, false,
          { bos, ids(3), eos, zero(2), eos } },
        { "left padding", true, true, true, 2, 6, 0, false, { pad(2), bos, ids(2), eos } },
        { "limit 0 never truncates", true, true, false, 90, 77, 0, false, { bos, ids(90), eos } },
        { "padding 0 never pads", true, true, false, 3, 0, 100, false, { bos, ids(3), eos } },
        { "no begin or end id", false, false, false, 2, 4, 0, false, { ids(2), pad(2) } },
        { "truncation without end id keeps the cut", true, false, false, 5, 0, 3, false, { bos, ids(2) } },
        { "end id only, truncated", false, true, false, 5, 0, 3, false, { ids(2), eos } },
        { "chunks of the end-only form", false, true, false, 5, 3, 3, true,
          { ids(2), eos, ids(2), eos, ids(1), eos, pad(1) } },
        { "exactly at the limit", true, true, false, 75, 77, 77, false, { bos, ids(75), eos } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tokenizer per case keeps flags from leaking from one row into the next.
        WordTokenizer t;
        t.add_bos_token = c.bos;
        t.add_eos_token = c.eos;
        t.pad_left      = c.left;
        t.bos_token_id  = B;
        t.eos_token_id  = E;
        t.pad_token_id  = P;
        std::vector<int32_t> tokens = iota_ids(c.n);
        std::vector<float>   weights(tokens.size(), 0.5f);
        std::vector<float>   mask   = { 9.0f };  // replaced, not appended to
        t.pad_tokens(tokens, &weights, &mask, c.padding, c.limit, c.overflow);
        const Expected e = expand(c.runs);
        EXPECT_EQ(tokens, e.ids);
        EXPECT_EQ(weights, e.weights);
        EXPECT_EQ(mask, e.mask);

        // Without weights and mask the ids are the same.
        std::vector<int32_t> bare = iota_ids(c.n);
        t.pad_tokens(bare, nullptr, nullptr, c.padding, c.limit, c.overflow);
        EXPECT_EQ(bare, e.ids);
    }
}

// A begin id and a padding length of 10 are requested, so any work done before the refusal would
// show up in the vectors; all three must come back untouched, with the error logged once.
TEST(TokenizerBase, PadTokensRefusesMismatchedWeights) {
    WordTokenizer t;
    t.add_bos_token = true;
    std::vector<int32_t> ids     = { 1, 2, 3 };
    std::vector<float>   weights = { 1.0f, 2.0f };
    std::vector<float>   mask    = { 7.0f };
    // Must exist before the call, or the message would not be captured.
    dv_test::LogCapture  log;
    t.pad_tokens(ids, &weights, &mask, 10, 0, false);
    EXPECT_EQ(ids, (std::vector<int32_t>{ 1, 2, 3 }));
    EXPECT_EQ(weights, (std::vector<float>{ 1.0f, 2.0f }));
    EXPECT_EQ(mask, (std::vector<float>{ 7.0f }));
    EXPECT_EQ(log.count(DV_LOG_ERROR, "tokens size != weights size"), 1u);
}

TEST(TokenizerBase, Decode) {
    WordTokenizer t;
    // Positions 0, 1 and 5 are the begin, end and padding ids set below, which decode drops from
    // the text.
    t.words              = { "<s>", "</s>", "a</w>", "b</w>", ",</w>", "<pad>", "x", "y</w>" };
    t.end_of_word_suffix = "</w>";
    t.bos_token_id       = 0;
    t.eos_token_id       = 1;
    t.pad_token_id       = 5;
    struct Case {
        const char *         name;
        std::vector<int32_t> ids;
        std::string          expected;
    };
    // In the first row the suffix becomes a space, giving "a b , ", and then the space before the
    // comma and the trailing one go, leaving "a b,". In the third, "x" has no suffix, so "y"
    // attaches to it directly.
    const Case cases[] = {
        { "words and a comma", { 0, 2, 3, 4, 1 }, "a b," },
        { "padding skipped", { 0, 2, 1, 5, 5, 5 }, "a" },
        { "unsuffixed piece joins the next", { 6, 7, 6 }, "xy x" },
        { "nothing", {}, "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Stale values show that decode replaces the text and clears the error on success.
        std::string text  = "old";
        std::string error = "old";
        EXPECT_TRUE(t.decode(c.ids, text, &error));
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(error, "");
    }
    // Without a suffix a piece ending in "</w>" stays as it is.
    t.end_of_word_suffix.clear();
    std::string text;
    EXPECT_TRUE(t.decode({ 2, 3 }, text, nullptr));
    EXPECT_EQ(text, "a</w>b</w>");
}

TEST(TokenizerBase, TokenizePadsOnlyWhenAsked) {
    WordTokenizer t;
    t.add_bos_token = true;
    t.add_eos_token = true;
    t.bos_token_id  = 1;
    t.eos_token_id  = 2;
    t.pad_token_id  = 0;
    std::vector<int32_t> ids;
    std::string          error;
    // With padding off, the begin and end ids are left out as well, although both flags are set.
    EXPECT_TRUE(t.tokenize("x", ids, nullptr, false, 77, 77, false, &error));
    EXPECT_EQ(ids, (std::vector<int32_t>{ 7, 8 }));
    // Begin, two ids and end make four entries, so the length 6 adds two pads of id 0.
    EXPECT_TRUE(t.tokenize("x", ids, nullptr, true, 6, 0, false, &error));
    EXPECT_EQ(ids, (std::vector<int32_t>{ 1, 7, 8, 2, 0, 0 }));
    // A limit far above the length changes nothing, and padding 0 adds nothing.
    EXPECT_TRUE(t.tokenize("x", ids, nullptr, true, 0, 100000000, false, &error));
    EXPECT_EQ(ids, (std::vector<int32_t>{ 1, 7, 8, 2 }));
    // Leftover ids make the emptiness check meaningful: a failed encode must neither keep them nor
    // pad the empty result to 6.
    ids = { 9, 9 };
    EXPECT_FALSE(t.tokenize("!", ids, nullptr, true, 6, 0, false, &error));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(error, "refused");
}

} // namespace test_tokenizer_base

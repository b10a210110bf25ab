// Vocabulary loading from files generated at test time: every refusal text
// from a crafted file, the name tables, the special-id range rules, the
// recognition of special tokens by text, the end-of-generation set and its
// corrections, the strip rules, and the description lines of print_info.
// References: the texts and values the file format fixes, written out here.
#include "vocab_test_util.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace test_vocab_load {

using gguf_test_files::GgufBuilder;
using rodiv_test::RodivLogCapture;
using vocab_fixtures::Vocab;
using namespace vocab_fixtures;

namespace {

// A small vocabulary of the given model with the given texts and types.
vocab_test::Fill mini(const std::string & model, std::vector<std::string> tokens, std::vector<int32_t> types = {},
                      std::function<void(GgufBuilder &)> extra = {}) {
    // Everything is captured by copy because the returned fill runs after mini has returned, when
    // its own parameters no longer exist.
    return [=](GgufBuilder & b) {
        b.set_str("general.architecture", "rodiv");
        b.set_str("tokenizer.dade.model", model);
        b.set_arr_str("tokenizer.dade.tokens", tokens);
        // With no types given the key is left out altogether, not written as an empty array. The
        // load then treats the tokens as normal ones, which TokenTableTextsScoresAndTypes checks.
        if (!types.empty()) {
            b.set_arr_i32("tokenizer.dade.token_type", types);
        }
        // These four models get a merge list and a pre-tokenizer name. Without them a test about
        // something else would stop at the missing merges text or collect the warning banner for a
        // missing pre-tokenizer.
        if (model == "gpt2" || model == "gemma4" || model == "hybriddna" || model == "whitespace") {
            b.set_arr_str("tokenizer.dade.merges", { "a b" });
            b.set_str("tokenizer.dade.pre", "gpt-2");
        }
        // extra runs last, so a key it sets again replaces the default above: a test that sets
        // tokenizer.dade.pre to "gpt-3" is refused for that name, not loaded as "gpt-2". The check
        // is needed since calling an empty std::function throws.
        if (extra) {
            extra(b);
        }
    };
}

// Turns the outcome of a load into one string, so that refusals and successes can be compared in
// the same way. A file that loads gives "(no error)", which then shows up as a plain mismatch
// where a refusal text was expected.
std::string error_of(const vocab_test::Fill & fill) {
    RodivLogCapture quiet;
    vocab_test::Loaded l = vocab_test::load(fill);
    return l.vocab ? "(no error)" : l.error;
}

// Loads a file that is expected to be good while keeping its log lines out of the test output. A
// caller that passes its own capture keeps it in charge, and no second one is made.
std::unique_ptr<rodiv_vocab> quiet_load(const vocab_test::Fill & fill, RodivLogCapture * cap = nullptr) {
    // Declared outside the if so that the capture lives until the load has finished. It ends on
    // return, so messages logged later by the vocabulary are no longer swallowed here.
    std::unique_ptr<RodivLogCapture> own;
    if (cap == nullptr) {
        own = std::make_unique<RodivLogCapture>();
    }
    return vocab_test::must_load(fill);
}

// Six tokens with ids 0 to 5. The count returns in expected texts such as "(5 < 6)" and "(2 < 6)",
// and "</s>" must stay at id 2, the default EOS of this model, so adding or moving an entry
// changes several tests.
const std::vector<std::string> k_abc = { "<unk>", "<s>", "</s>", "a", "b", "c" };

} // namespace

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(VocabLoad, EveryFailureText) {
    // The cases that leave out or mistype a key which mini would write start from this bare file
    // and add their keys by hand.
    const auto base = [](GgufBuilder & b) { b.set_str("general.architecture", "rodiv"); };
    // The first four bytes are the size header, 0xFFFFFFFF. Adding the 4 bytes of the header
    // itself in 32 bits would wrap to 3, which looks as if it fits in the 8 bytes present, so the
    // bound has to be checked without that wrap.
    const std::vector<uint8_t> charsmap_huge = { 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4 };
    // One refusal: text is compared in full, including the trailing newline that some of the
    // messages carry and others do not.
    struct Case {
        const char *     name;
        vocab_test::Fill fill;
        std::string      text;
    };
    // The cases are evaluated inside this function, so the lambdas may hold base and charsmap_huge
    // by reference. Most files are wrong in one point only, so that the text can come from no
    // other check.
    const Case cases[] = {
        { "unknown model", mini("sentencepiece", k_abc), "unknown tokenizer: 'sentencepiece'" },
        { "missing merges",
          [&](GgufBuilder & b) {
              base(b);
              b.set_str("tokenizer.dade.model", "gpt2");
              b.set_arr_str("tokenizer.dade.tokens", k_abc);
          },
          "cannot find tokenizer merges in model file\n" },
        { "gemma4 merges always required",
          [&](GgufBuilder & b) {
              base(b);
              b.set_str("tokenizer.dade.model", "gemma4");
              // With the model "gpt2" this pre-tokenizer name allows a file without merges, as
              // PreTokenizerEdgeCases shows. The model "gemma4" gets no such exemption, and this
              // case keeps the two apart.
              b.set_str("tokenizer.dade.pre", "kimi-k2");
              b.set_arr_str("tokenizer.dade.tokens", k_abc);
          },
          "cannot find tokenizer merges in model file\n" },
        { "merges of numbers",
          [&](GgufBuilder & b) {
              // No tokens are written either, yet the expected text is about the merges. This
              // fixes the order of the checks: the merges are read before the token list is looked
              // for.
              base(b);
              b.set_str("tokenizer.dade.model", "gpt2");
              b.set_arr_i32("tokenizer.dade.merges", { 1, 2 });
          },
          "invalid gguf type for tokenizer.dade.merges" },
        { "charsmap of i32",
          mini("t5", k_abc, {}, [](GgufBuilder & b) { b.set_arr_i32("tokenizer.dade.precompiled_charsmap", { 1 }); }),
          "invalid gguf type for tokenizer.dade.precompiled_charsmap" },
        { "charsmap of 3 bytes",
          mini("t5", k_abc, {}, [](GgufBuilder & b) { b.set_arr_u8("tokenizer.dade.precompiled_charsmap", { 1, 0, 0 }); }),
          "precompiled_charsmap too small for xcda_blob_size header!" },
        { "charsmap header 0 over 4 bytes",
          mini("t5", k_abc, {}, [](GgufBuilder & b) { b.set_arr_u8("tokenizer.dade.precompiled_charsmap", { 0, 0, 0, 0 }); }),
          "Index out of array bounds in precompiled charsmap!" },
        { "charsmap header that wraps in 32 bits",
          mini("t5", k_abc, {}, [&](GgufBuilder & b) { b.set_arr_u8("tokenizer.dade.precompiled_charsmap", charsmap_huge); }),
          "Index out of array bounds in precompiled charsmap!" },
        { "unknown pre-tokenizer",
          mini("gpt2", k_abc, {}, [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gpt-3"); }),
          "unknown pre-tokenizer type: 'gpt-3'" },
        { "no tokens",
          [&](GgufBuilder & b) {
              // The model is "rodiv", which needs no merges, so the load gets as far as the token
              // list and stops there.
              base(b);
              b.set_str("tokenizer.dade.model", "rodiv");
          },
          "cannot find tokenizer vocab in model file\n" },
        { "tokens of numbers",
          [&](GgufBuilder & b) {
              base(b);
              b.set_str("tokenizer.dade.model", "rodiv");
              // The key is present but holds integers. This must give the wrong-type text and not
              // the missing-vocabulary text of the case above.
              b.set_arr_i32("tokenizer.dade.tokens", { 1, 2, 3 });
          },
          "invalid gguf type for tokenizer.dade.tokens" },
        { "scores of bytes",
          mini("rodiv", k_abc, {}, [](GgufBuilder & b) { b.set_arr_u8("tokenizer.dade.scores", { 1, 2, 3, 4, 5, 6 }); }),
          "invalid gguf type for tokenizer.dade.scores" },
        { "scores too short",
          mini("rodiv", k_abc, {}, [](GgufBuilder & b) { b.set_arr_f32("tokenizer.dade.scores", { 1, 2, 3, 4, 5 }); }),
          "Index out of array bounds for scores (5 < 6)\n" },
        { "token types of floats",
          mini("rodiv", k_abc, {}, [](GgufBuilder & b) { b.set_arr_f32("tokenizer.dade.token_type", { 1 }); }),
          "invalid gguf type for tokenizer.dade.token_type" },
        { "token types too short", mini("rodiv", k_abc, { 1, 1 }),
          "Index out of array bounds for toktypes (2 < 6)\n" },
        { "always with BPE",
          mini("gpt2", k_abc, {}, [](GgufBuilder & b) { b.set_str("tokenizer.dade.metaspace.prepend_scheme", "always"); }),
          "metaspace prepend_scheme 'always' is not supported for BPE vocab" },
        { "unknown prepend scheme",
          mini("rodiv", k_abc, {}, [](GgufBuilder & b) { b.set_str("tokenizer.dade.metaspace.prepend_scheme", "often"); }),
          "unknown metaspace prepend_scheme: 'often'" },
        { "suppressed tokens of floats",
          mini("rodiv", k_abc, {}, [](GgufBuilder & b) { b.set_arr_f32("tokenizer.dade.suppress_tokens", { 1 }); }),
          "invalid gguf type for tokenizer.dade.suppress_tokens" },
        { "repeated token text", mini("rodiv", { "<unk>", "<s>", "</s>", "ab", "c", "ab" }),
          "token text 'ab' appears more than once in the vocabulary" },
        { "TEST without tokens", mini("test", {}), "a TEST vocabulary needs at least one token" },
        { "none with too many dummy tokens",
          [](GgufBuilder & b) { write_none(b, (int64_t(1) << 24) + 1); },
          "vocab_size 16777217 of a model without vocabulary is above the limit of 16777216" },
        { "phi-3 without </s>",
          mini("rodiv", { "<unk>", "<s>", "x", "<|endoftext|>" }, { 2, 3, 1, 3 },
               [](GgufBuilder & b) { b.set_str("general.name", "Phi-3-mini"); }),
          "unordered_map::at: key not found" },
    };
    // EXPECT and not ASSERT, so one wrong text does not hide the cases after it; the name tells
    // which row failed.
    for (const Case & c : cases) {
        EXPECT_EQ(error_of(c.fill), c.text) << c.name;
    }
}

// A byte token is read by the rule of its kind when it is rendered: a
// WordPiece vocabulary has none, the byte-fallback kinds read <0xHH>. A
// file that breaks the rule is refused at load, naming the token and the
// rule, instead of ending the process when the piece cache is built.
TEST(VocabLoad, ByteTokensFollowTheirKindsRule) {
    // One vocabulary with its types and either a full refusal text or success. The model decides
    // which rule for byte tokens applies.
    struct Case {
        const char *             name;
        const char *             model;
        std::vector<std::string> tokens;
        // One number per token, in token order: 1 is normal, 2 unknown, 3 control and 6 byte. The
        // 6 is the entry under test in the rows that have one.
        std::vector<int32_t>     types;
        std::string              error;  // empty: loads
    };
    // The refused tokens cover the ways to miss the <0xHH> form: a plain letter, the right length
    // with digits that are not hexadecimal, and a text that ends after "<0x". The rows that load
    // mark the limits of the rule: lower-case digits are accepted, and RWKV takes the type on a
    // text of another form.
    const Case cases[] = {
        { "WordPiece over byte tokens", "bert", { "[PAD]", "<unk>", "<0x41>", "b" }, { 3, 2, 6, 1 },
          "token 2 '<0x41>' has the byte type, but a WPM (WordPiece) vocabulary has no byte tokens: its pieces are "
          "whole texts" },
        { "WordPiece, byte type on a plain text", "bert", { "[PAD]", "<unk>", "a", "b" }, { 3, 2, 1, 6 },
          "token 3 'b' has the byte type, but a WPM (WordPiece) vocabulary has no byte tokens: its pieces are whole "
          "texts" },
        { "WordPiece without byte tokens", "bert", { "[PAD]", "<unk>", "a", "b" }, { 3, 2, 1, 1 }, "" },
        { "SentencePiece byte token too short", "rodiv", { "<unk>", "<s>", "</s>", "a" }, { 2, 3, 3, 6 },
          "token 3 'a' has the byte type, but a byte token of a SPM vocabulary must read <0xHH> (two hexadecimal "
          "digits)" },
        { "SentencePiece byte token without hex digits", "rodiv", { "<unk>", "<s>", "</s>", "<0xZZ>" }, { 2, 3, 3, 6 },
          "token 3 '<0xZZ>' has the byte type, but a byte token of a SPM vocabulary must read <0xHH> (two "
          "hexadecimal digits)" },
        { "SentencePiece <0x> cut short", "rodiv", { "<unk>", "<s>", "</s>", "<0x" }, { 2, 3, 3, 6 },
          "token 3 '<0x' has the byte type, but a byte token of a SPM vocabulary must read <0xHH> (two hexadecimal "
          "digits)" },
        { "Unigram byte token of one letter", "t5", { "<pad>", "</s>", "<unk>", "x" }, { 3, 3, 2, 6 },
          "token 3 'x' has the byte type, but a byte token of a UGM vocabulary must read <0xHH> (two hexadecimal "
          "digits)" },
        { "BPE byte token of one letter", "gpt2", { "<unk>", "a", "b", "c" }, { 2, 1, 1, 6 },
          "token 3 'c' has the byte type, but a byte token of a BPE vocabulary must read <0xHH> (two hexadecimal "
          "digits)" },
        { "SentencePiece byte tokens, lower-case digits", "rodiv", { "<unk>", "<s>", "</s>", "<0x0a>", "<0x41>" },
          { 2, 3, 3, 6, 6 }, "" },
        { "RWKV does not read the byte type", "rwkv", { "a", "b", "\\x41" }, { 1, 1, 6 }, "" },
    };
    for (const Case & c : cases) {
        // A new capture for each row, so the log of one load is gone before the next begins.
        RodivLogCapture    quiet;
        vocab_test::Loaded l = vocab_test::load(mini(c.model, c.tokens, c.types));
        // On an unexpected refusal the error text is printed with the name, since a bare false
        // would not say which rule fired.
        if (c.error.empty()) {
            EXPECT_TRUE(l.vocab) << c.name << ": " << l.error;
        } else {
            EXPECT_EQ(l.error, c.error) << c.name;
        }
    }
}

// Checks that the model name in the file selects the tokenizer type, with one short token list
// used for all rows. Two names lead to the BPE type, so the type alone does not tell them apart.
TEST(VocabLoad, EveryFamilyLoadsItsTokenizer) {
    const struct {
        const char *          model;
        enum rodiv_vocab_type type;
    } rows[] = { { "bert", RODIV_VOCAB_TYPE_WPM },       { "t5", RODIV_VOCAB_TYPE_UGM },
                 { "rwkv", RODIV_VOCAB_TYPE_RWKV },      { "hybriddna", RODIV_VOCAB_TYPE_BPE },
                 { "whitespace", RODIV_VOCAB_TYPE_BPE } };
    for (const auto & r : rows) {
        const std::vector<std::string> tokens = { "[PAD]", "<unk>", "b", "c" };
        // mini adds merges and a pre-tokenizer name for the two BPE rows and nothing for the
        // others, so the same call serves every family.
        auto v = quiet_load(mini(r.model, tokens));
        // ASSERT is needed here because the lines below dereference the pointer.
        ASSERT_TRUE(v) << r.model;
        EXPECT_EQ(v->get_type(), r.type) << r.model;
        // The name is kept exactly as the file has it, which is what still distinguishes
        // "hybriddna" from "whitespace" after both have become BPE.
        EXPECT_EQ(v->get_tokenizer_model(), r.model);
    }
}

// The token count must not pass the rows of the token embedding (checked
// before the token table grows; the bound of 2^24 tokens is not tried here,
// whose file would hold that many strings).
TEST(VocabLoad, TokenCountAgainstTheEmbeddingRows) {
    // Builds a file with n_tokens different texts t0, t1 and so on, and an embedding tensor with
    // the given number of rows. The texts must differ, since a repeated one is refused for its own
    // reason.
    auto with_embd = [](int64_t rows, int n_tokens) {
        return [=](GgufBuilder & b) {
            b.set_str("general.architecture", "rodiv");
            std::vector<std::string> tokens;
            for (int i = 0; i < n_tokens; ++i) {
                tokens.push_back("t" + std::to_string(i));
            }
            b.set_str("tokenizer.dade.model", "test");
            b.set_arr_str("tokenizer.dade.tokens", tokens);
            // The row count is the second dimension; the 4 in front is only the width of a row and
            // takes no part in the comparison.
            b.add_tensor({ "token_embd.weight", DADE_TYPE_F32, { 4, rows }, true });
        };
    };
    // Six tokens over five rows are refused, while six over six, in the next check, must pass: the
    // bound is on more tokens than rows, not on equality.
    EXPECT_EQ(error_of(with_embd(5, 6)), "tokenizer.dade.tokens holds 6 tokens, but token_embd.weight has only 5 rows");
    EXPECT_EQ(error_of(with_embd(6, 6)), "(no error)");
    EXPECT_EQ(error_of(with_embd(8, 6)), "(no error)");  // padded tables are usual
}

// The model key is the one thing absent, with architecture and tokens in place. Only the key name
// is searched for in the message, because the rest of the wording belongs to the loader and is not
// fixed by this test.
TEST(VocabLoad, MissingModelKeyIsTheLoadersRequiredKeyError) {
    const std::string err = error_of([](GgufBuilder & b) {
        b.set_str("general.architecture", "rodiv");
        b.set_arr_str("tokenizer.dade.tokens", { "a" });
    });
    EXPECT_NE(err.find("tokenizer.dade.model"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// Token table
// ---------------------------------------------------------------------------

TEST(VocabLoad, TokenTableTextsScoresAndTypes) {
    // The capture must exist before the load, since the warning about the empty token is logged
    // while the table is being filled.
    RodivLogCapture cap;
    // Nine tokens whose ids match the positions in the type and score lists below. Id 7 has an
    // empty text on purpose.
    std::vector<std::string> tokens = { "<unk>", "<s>", "</s>", "a", "b", "c", "<0x64>", "", "e" };
    auto v = vocab_test::must_load(mini("rodiv", tokens, { 2, 3, 3, 1, 0, 7, 6, 4, 5 }, [](GgufBuilder & b) {
        // The scores are stored as 32-bit integers and come back as floats, 3 as 3.0f and -1 as
        // -1.0f. An array of bytes under the same key is refused instead.
        b.set_arr_i32("tokenizer.dade.scores", { 0, 0, 0, 3, -1, 0, 0, 0, 0 });
    }));
    ASSERT_TRUE(v);
    // An empty text is replaced by one that contains the token's own id, so the entry gets a text
    // of its own and the file still loads.
    EXPECT_STREQ(v->token_get_text(7), "[EMPTY_7]");
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_WARN, "load: empty token at index 7\n"));
    EXPECT_EQ(v->token_get_score(3), 3.0f);
    EXPECT_EQ(v->token_get_score(4), -1.0f);
    // Expected attributes by id. The file's types 0 and 7, at ids 4 and 5, give no attribute bits
    // at all, not the normal bit. Id 2 is left out here; what happens to "</s>" is checked on the
    // plain vocabulary below.
    const struct {
        rodiv_token id;
        int         attr;
    } attrs[] = { { 0, RODIV_TOKEN_ATTR_UNKNOWN }, { 1, RODIV_TOKEN_ATTR_CONTROL }, { 3, RODIV_TOKEN_ATTR_NORMAL },
                  { 4, 0 }, { 5, 0 }, { 6, RODIV_TOKEN_ATTR_BYTE }, { 7, RODIV_TOKEN_ATTR_USER_DEFINED },
                  { 8, RODIV_TOKEN_ATTR_UNUSED } };
    for (const auto & a : attrs) {
        EXPECT_EQ(int(v->token_get_attr(a.id)), a.attr) << a.id;
    }
    // The placeholder counts for the length: "[EMPTY_7]" has 9 characters, more than the 6 of
    // "<0x64>". The value is therefore taken after the replacement.
    EXPECT_EQ(v->max_token_len(), 9);  // "[EMPTY_7]"
    // Ids run from 0 to 8, so 9 is the first one past the end and must throw rather than read
    // beyond the table.
    EXPECT_THROW(v->token_get_text(9), std::out_of_range);

    // Neither scores nor types are in this file, so the loop sees the defaults: a score of zero
    // and the normal attribute.
    auto plain = quiet_load(mini("rodiv", k_abc));
    for (rodiv_token id = 0; id < 6; ++id) {
        EXPECT_EQ(plain->token_get_score(id), 0.0f);
        // "</s>" ends generation and so is made a control token as well.
        EXPECT_EQ(int(plain->token_get_attr(id)),
                  RODIV_TOKEN_ATTR_NORMAL | (id == 2 ? RODIV_TOKEN_ATTR_CONTROL : 0)) << id;
    }
}

TEST(VocabLoad, MergeRanks) {
    auto v = quiet_load(mini("gpt2", { "a", "b", "c", "ab" }, {}, [](GgufBuilder & b) {
        // A rank is the position in this list, counted over all entries: "a b" is 0, "" is 1 and
        // "b c" is 3. "x" and "bc" have no space to split at and give the same pair of empty texts
        // as "", so the entry at position 1 keeps that pair. The last "a b" is a repeat.
        b.set_arr_str("tokenizer.dade.merges", { "a b", "", "x", "b c", "bc", "a b" });
    }));
    EXPECT_EQ(v->find_bpe_rank("a", "b"), 0);  // the first occurrence keeps its rank
    EXPECT_EQ(v->find_bpe_rank("b", "c"), 3);
    EXPECT_EQ(v->find_bpe_rank("", ""), 1);   // texts without an inner space
    // A pair that is not in the table gives -1, which cannot be confused with rank 0, the first
    // merge.
    EXPECT_EQ(v->find_bpe_rank("a", "c"), -1);
    // The list is rebuilt from the ranks. Position 1 is the empty pair joined by a space, position
    // 2 has no pair left and stays an empty string, and the list ends at 3, the highest rank still
    // in use, so the six stored entries give four.
    EXPECT_EQ(v->get_bpe_merges(), (std::vector<std::string>{ "a b", " ", "", "b c" }));

    auto gaps = quiet_load(mini("gpt2", { "a", "b", "c" }, {}, [](GgufBuilder & b) {
        // The repeat at position 1 loses its pair but not its place: "b c" keeps rank 2, and the
        // rebuilt list has an empty string between the two. Closing the gap would change the
        // ranks.
        b.set_arr_str("tokenizer.dade.merges", { "a b", "a b", "b c" });
    }));
    EXPECT_EQ(gaps->get_bpe_merges(), (std::vector<std::string>{ "a b", "", "b c" }));
}

// A model without a vocabulary still has a token count. The test follows what the methods and the
// C functions answer when there are ids but no texts.
TEST(VocabLoad, NoneVocabulary) {
    {
        RodivLogCapture cap;
        auto v = vocab_test::must_load([](GgufBuilder & b) { write_none(b, 3); });
        ASSERT_TRUE(v);
        EXPECT_EQ(v->get_type(), RODIV_VOCAB_TYPE_NONE);
        EXPECT_EQ(v->type_name(), "no vocab");
        EXPECT_EQ(v->n_tokens(), 3u);
        EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_WARN, "load: adding 3 dummy tokens\n"));
        // The default special ids must all be off: with three dummy tokens an id such as 1 would
        // be in range and yet mean nothing.
        for (rodiv_token id : { v->token_bos(), v->token_eos(), v->token_unk(), v->token_sep(), v->token_pad(),
                                v->token_mask(), v->token_nl() }) {
            EXPECT_EQ(id, RODIV_TOKEN_NULL);
        }
        // The method throws, while the C function two lines on reports the same refusal by a
        // return value, INT32_MIN, so no exception crosses the C interface.
        EXPECT_THROW(v->tokenize("text", false), std::runtime_error);
        rodiv_token out[4];
        EXPECT_EQ(rodiv_tokenize(v.get(), "text", 4, out, 4, false, false), INT32_MIN);
        // Id 0 is within the count of three, but the dummy tokens have no text, so the answer is a
        // null pointer. Callers have to check for it even with a valid id.
        EXPECT_EQ(rodiv_vocab_get_text(v.get(), 0), nullptr);
        // Zero ids with a null output buffer of length zero is a valid call and yields zero bytes,
        // not an error.
        EXPECT_EQ(rodiv_detokenize(v.get(), out, 0, nullptr, 0, false, false), 0);
    }
    // The count of -1 passed to write_none must lead to a vocabulary of zero tokens that loads,
    // not to a negative number turned into a huge unsigned one.
    auto empty = quiet_load([](GgufBuilder & b) { write_none(b, -1); });
    EXPECT_EQ(empty->n_tokens(), 0u);
}

TEST(VocabLoad, T5CharsmapIsKeptAsStored) {
    // The character map is optional for this model: without the key the load succeeds and the
    // stored map is empty.
    auto none = quiet_load(mini("t5", k_abc));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->get_precompiled_charsmap().empty());
    // a header of 1 over 6 bytes: one byte of nodes (no whole entry), one of replacements
    auto small = quiet_load(mini("t5", k_abc, {}, [](GgufBuilder & b) {
        // The header is little-endian, so 1, 0, 0, 0 reads as 1. Two bytes follow, enough for the
        // one byte it announces, which makes the file acceptable where a header with nothing after
        // it is refused.
        b.set_arr_u8("tokenizer.dade.precompiled_charsmap", { 1, 0, 0, 0, 9, 9 });
    }));
    ASSERT_TRUE(small);
    // All six bytes come back, the header among them, so a reader of the map has to skip the first
    // four bytes itself.
    EXPECT_EQ(small->get_precompiled_charsmap(), std::vector<char>({ 1, 0, 0, 0, 9, 9 }));
}

// ---------------------------------------------------------------------------
// Name tables and flags
// ---------------------------------------------------------------------------

TEST(VocabLoad, PreTokenizerNamesSetTypeAndFlags) {
    // One pre-tokenizer name with the type number and the four flags it must set. The tables are
    // written out by hand so that a changed entry in the loader does not change the expectation
    // with it.
    struct Case {
        const char * pre;
        int          type;
        bool         clean, ignore_merges, add_bos, escape;
    };
    // Names that share a type can still differ in flags: "rodiv3" and "lfm2" both give 1 but only
    // the first cleans spaces, and the same holds for "megrez" and "qwen2" with 11.
    const Case cases[] = {
        { "default", 0, true, false, false, false },      { "rodiv3", 1, true, true, true, false },
        { "lfm2", 1, false, true, true, false },          { "exaone4", 7, false, false, false, false },
        { "gpt-2", 7, true, false, false, false },        { "megrez", 11, true, false, false, false },
        { "qwen2", 11, false, false, false, false },      { "nemotron-3.5-embed", 64, true, true, true, false },
        { "tekken", 20, false, true, true, false },       { "gemma4", 50, false, false, true, true },
        { "mmbert", 60, true, false, false, true },       { "soprano", 65, true, false, false, false },
        { "zonos3", 67, false, false, false, false },     { "kimi-k2", 37, false, false, false, false },
    };
    for (const Case & c : cases) {
        // The model stays "gpt2" for all rows, so differences come from the name alone. The lambda
        // may refer to c because the fill runs before quiet_load returns.
        auto v = quiet_load(mini("gpt2", { "a", "b", "\n" }, {}, [&](GgufBuilder & b) {
            b.set_str("tokenizer.dade.pre", c.pre);
        }));
        ASSERT_TRUE(v) << c.pre;
        EXPECT_EQ(v->get_pre_type(), c.type) << c.pre;
        EXPECT_EQ(v->get_clean_spaces(), c.clean) << c.pre;
        EXPECT_EQ(v->get_ignore_merges(), c.ignore_merges) << c.pre;
        EXPECT_EQ(v->get_add_bos(), c.add_bos) << c.pre;  // gemma4: by the override
        EXPECT_EQ(v->get_escape_whitespaces(), c.escape) << c.pre;
    }
    auto jina = quiet_load(mini("gpt2", { "a" }, {}, [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "roberta-bpe"); }));
    EXPECT_TRUE(jina->get_add_sep());
    auto glm = quiet_load(mini("gpt2", { "a" }, {}, [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "glm4"); }));
    EXPECT_EQ(glm->token_bos(), RODIV_TOKEN_NULL);
    // The name "whitespace" is given here as a pre-tokenizer under "gpt2", not as the model.
    // Neither normaliser key is in the file, so both options come out false through the name.
    auto ws = quiet_load(mini("gpt2", { "a" }, {}, [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "whitespace"); }));
    EXPECT_EQ(ws->get_pre_type(), 53);
    EXPECT_FALSE(ws->get_normalizer_opts().lowercase);
    EXPECT_FALSE(ws->get_normalizer_opts().strip_accents);
}

TEST(VocabLoad, PreTokenizerEdgeCases) {
    {
        RodivLogCapture cap;
        // Written by hand because mini would add a pre-tokenizer name for this model, and the
        // missing name is the point of the case.
        auto v = vocab_test::must_load([](GgufBuilder & b) {
            b.set_str("general.architecture", "rodiv");
            b.set_str("tokenizer.dade.model", "gpt2");
            b.set_arr_str("tokenizer.dade.tokens", { "a" });
            b.set_arr_str("tokenizer.dade.merges", { "a a" });
        });
        EXPECT_EQ(v->get_pre_type(), 0);
        // The spacing is part of the texts: after "load: " each line is filled to 44 characters,
        // for example 36 stars and 8 spaces. The blank lines have 45 spaces because the one after
        // the colon is counted with them.
        const std::vector<std::string> banner = {
            "load: missing pre-tokenizer type, using: 'default'\n",
            "load:" + std::string(45, ' ') + "\n",
            "load: " + std::string(36, '*') + std::string(8, ' ') + "\n",
            "load: GENERATION QUALITY WILL BE DEGRADED!        \n",
            "load: CONSIDER REGENERATING THE MODEL             \n",
            "load: " + std::string(36, '*') + std::string(8, ' ') + "\n",
            "load:" + std::string(45, ' ') + "\n",
        };
        const auto warns = cap.texts(DADE_LOG_LEVEL_WARN);
        // Guards the next line, which reads seven entries from the start of the list. It is a
        // lower bound since other warnings, such as the one for the missing newline token, may
        // follow the banner.
        ASSERT_GE(warns.size(), banner.size());
        EXPECT_EQ(std::vector<std::string>(warns.begin(), warns.begin() + 7), banner);
    }
    {
        RodivLogCapture cap;
        // No merges are written, which mini cannot express for this model. The load must accept
        // that for this pre-tokenizer name and say so in the log.
        auto v = vocab_test::must_load([](GgufBuilder & b) {
            b.set_str("general.architecture", "rodiv");
            b.set_str("tokenizer.dade.model", "gpt2");
            b.set_str("tokenizer.dade.pre", "kimi-k2");
            b.set_arr_str("tokenizer.dade.tokens", { "a", "\n" });
        });
        EXPECT_EQ(v->get_pre_type(), 37);
        EXPECT_TRUE(v->get_bpe_merges().empty());
        EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO, "load: Kimi-K2 tokenizer detected, skipping BPE merges\n"));
    }
    // The file names "qwen2", but the model "gemma4" brings its own pre-tokenizer, so the stored
    // name as well as the type must be the model's and not the file's.
    auto gemma = quiet_load(mini("gemma4", { "a", "\n" }, {}, [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "qwen2"); }));
    EXPECT_EQ(gemma->get_tokenizer_pre(), "gemma4");
    EXPECT_EQ(gemma->get_pre_type(), 50);
    // For an SPM vocabulary the pre-tokenizer key has no effect: the type stays 0 instead of the
    // 11 that "qwen2" gives under BPE. The flags checked after it are the SPM defaults.
    auto spm = quiet_load(mini("rodiv", k_abc, {}, [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "qwen2"); }));
    EXPECT_EQ(spm->get_pre_type(), 0);
    EXPECT_TRUE(spm->get_add_space_prefix());
    EXPECT_TRUE(spm->get_add_bos());
    EXPECT_FALSE(spm->get_add_eos());
}

TEST(VocabLoad, FlagKeysAndNormaliserOptions) {
    // The first three keys carry the opposite of the SPM defaults: space prefix and BOS off, EOS
    // on. A key that was not read would therefore be noticed.
    auto v = quiet_load(mini("rodiv", k_abc, {}, [](GgufBuilder & b) {
        b.set_bool("tokenizer.dade.add_space_prefix", false);
        b.set_bool("tokenizer.dade.add_bos_token", false);
        b.set_bool("tokenizer.dade.add_eos_token", true);
        b.set_bool("tokenizer.dade.clean_spaces", true);
        b.set_bool("tokenizer.dade.normalizer.lowercase", false);
        // Accepted here and without an error, while the same value under a BPE model is refused.
        b.set_str("tokenizer.dade.metaspace.prepend_scheme", "always");
        // With six tokens the valid ids are 0 to 5, so -1 and 6 are dropped and the other two stay
        // in the order of the file.
        b.set_arr_i32("tokenizer.dade.suppress_tokens", { 5, -1, 6, 2 });
    }));
    EXPECT_FALSE(v->get_add_space_prefix());
    EXPECT_FALSE(v->get_add_bos());
    EXPECT_TRUE(v->get_add_eos());
    EXPECT_TRUE(v->get_clean_spaces());
    EXPECT_FALSE(v->get_normalizer_opts().lowercase);
    // Accent stripping has no key in this file and ends up false together with lowercase. The
    // second file below sets its key to true and shows that it can be on while lowercase is off.
    EXPECT_FALSE(v->get_normalizer_opts().strip_accents);
    EXPECT_EQ(v->get_suppress_tokens(), (std::vector<rodiv_token>{ 5, 2 }));
    // Starts at a value the function would not report, so an output that is left unwritten is
    // seen.
    int32_t n = -1;
    // The C function hands out a pointer to the vocabulary's own array and not a copy, so callers
    // must not free it or use it after the vocabulary is gone. The count pointer may be null, as
    // the last call shows.
    EXPECT_EQ(rodiv_vocab_get_suppress_tokens(v.get(), &n), v->get_suppress_tokens().data());
    EXPECT_EQ(n, 2);
    EXPECT_EQ(rodiv_vocab_get_suppress_tokens(v.get(), nullptr), v->get_suppress_tokens().data());

    auto strip = quiet_load(mini("rodiv", k_abc, {}, [](GgufBuilder & b) {
        b.set_bool("tokenizer.dade.normalizer.lowercase", false);
        b.set_bool("tokenizer.dade.normalizer.strip_accents", true);
    }));
    EXPECT_TRUE(strip->get_normalizer_opts().strip_accents);
}

// ---------------------------------------------------------------------------
// Special ids
// ---------------------------------------------------------------------------

TEST(VocabLoad, SpecialIdRangeRules) {
    RodivLogCapture cap;
    // Three tokens: the SPM default EOS (2) is in range, an EOS key of 3 is not.
    auto v = vocab_test::must_load(mini("rodiv", { "<unk>", "<s>", "</s>" }, {}, [](GgufBuilder & b) {
        // Ids end at 2, so this key is ignored with a warning and the default of 2 stays in force.
        // An id key out of range does not refuse the file.
        b.set_u32("tokenizer.dade.eos_token_id", 3);
        b.set_u32("tokenizer.dade.padding_token_id", 1);
        // Zero is a real id and has to be kept; it must not be mistaken for a key that is absent.
        b.set_u32("tokenizer.dade.prefix_token_id", 0);
    }));
    EXPECT_EQ(v->token_eos(), 2);
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_WARN,
                             "load: bad special token: 'tokenizer.dade.eos_token_id' = 3, using default id 2\n"));
    EXPECT_EQ(v->token_pad(), 1);
    EXPECT_EQ(v->token_fim_pre(), 0);

    // Two tokens: the default EOS of 2 is disabled before its key is read.
    RodivLogCapture cap2;
    auto w = vocab_test::must_load(mini("rodiv", { "<unk>", "<s>" }));
    EXPECT_EQ(w->token_eos(), RODIV_TOKEN_NULL);
    EXPECT_TRUE(cap2.contains(DADE_LOG_LEVEL_WARN,
                              "load: default special token 'tokenizer.dade.eos_token_id' = 2 out of vocab range, "
                              "disabling\n"));
}

TEST(VocabLoad, NewlineTokenFallsBackToPadding) {
    {
        RodivLogCapture cap;
        auto v = vocab_test::must_load(mini("rodiv", k_abc, {}, [](GgufBuilder & b) {
            // The key is valid and sets the padding token, yet the newline token must not pick it
            // up. The fallback copies the padding id earlier in the load, while it is still unset.
            b.set_u32("tokenizer.dade.padding_token_id", 4);
        }));
        // The pad id as it stands before the id keys are read.
        EXPECT_EQ(v->token_nl(), RODIV_TOKEN_NULL);
        EXPECT_EQ(v->token_pad(), 4);
        EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_WARN, "load: SPM vocabulary, but newline token not found: "
                                                      "unordered_map::at: key not found! Using special_pad_id instead."));
    }
    {
        RodivLogCapture cap;
        // The BPE model reaches the same fallback with a message of its own, and without the
        // exception text that the SPM message includes.
        auto v = vocab_test::must_load(mini("gpt2", { "a", "b" }));
        EXPECT_EQ(v->token_nl(), RODIV_TOKEN_NULL);
        EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_WARN, "load: model vocab missing newline token, using special_pad_id instead\n"));
    }
    auto byte_nl = quiet_load(mini("rodiv", { "<unk>", "<s>", "</s>", "x", "\n" }));
    EXPECT_EQ(byte_nl->token_nl(), 4);  // no "<0x0A>": the one-byte text
    // An unknown text gives the null id instead of throwing, so a caller can test for a token with
    // this method.
    EXPECT_EQ(byte_nl->text_to_token("nope"), RODIV_TOKEN_NULL);
}

TEST(VocabLoad, RecognitionByTextAndEndOfGeneration) {
    RodivLogCapture cap;
    // The ids used below are positions in this list. The types on purpose disagree with the texts
    // at ids 3 and 7, which are special by their text but typed as normal.
    const std::vector<std::string> tokens = { "<unk>", "<s>", "</s>", "<|im_end|>", "<|eot_id|>", "<unused12>",
                                              "unused", "<|fim_pad|>", "<|channel|>", "x" };
    const std::vector<int32_t> types = { 2, 3, 3, 1, 3, 3, 1, 1, 3, 1 };
    auto v = vocab_test::must_load(mini("rodiv", tokens, types, [](GgufBuilder & b) {
        // "<|im_end|>" at id 3 is also an end marker by its text, so without this key it could be
        // taken for the end-of-turn token in place of id 4.
        b.set_u32("tokenizer.dade.eot_token_id", 4);
    }));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->token_eot(), 4);  // the key wins over recognition
    // No key names this token; it is found by its text alone, although its type is normal.
    EXPECT_EQ(v->token_fim_pad(), 7);
    EXPECT_TRUE(v->is_control(3));  // "<|im_end|>" made control
    // The id is padded to six places, hence the run of spaces before the 3.
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_WARN,
                             "load: control-looking token:      3 '<|im_end|>' was not control-type; this is probably "
                             "a bug in the model. its type will be overridden\n"));
    // The brackets decide: "<unused12>" is recognised as unused, the plain word "unused" at id 6
    // is not, and the logged count of 1 confirms that nothing else was taken.
    EXPECT_TRUE(v->is_unused(5));
    EXPECT_FALSE(v->is_unused(6));
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO, "load: 1 unused tokens\n"));
    // Stored as a control token, this text is changed to user-defined during the load, and the
    // control bit is gone.
    EXPECT_EQ(int(v->token_get_attr(8)), RODIV_TOKEN_ATTR_USER_DEFINED);
    // The members come in by different ways: 2 is the default EOS, 4 is set by its key, and 3 and
    // 7 are recognised by their text.
    for (rodiv_token id : { 2, 3, 4, 7 }) {
        EXPECT_TRUE(v->is_eog(id)) << id;
    }
    EXPECT_FALSE(v->is_eog(9));
    // The null id is a valid question with the answer false, so callers can pass a special id that
    // is not set.
    EXPECT_FALSE(v->is_eog(RODIV_TOKEN_NULL));
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO, "load:   - 3 ('<|im_end|>')\n"));
}

TEST(VocabLoad, EndOfGenerationCorrections) {
    // One set of extra tokens and what it does to the end-of-generation set. Only the texts listed
    // are checked; a row says nothing about other members.
    struct Case {
        const char *             name;
        std::vector<std::string> extra;
        std::string              pre;
        std::vector<std::string> eog;      // texts in the set
        std::vector<std::string> not_eog;  // texts not in it
    };
    // "</s>" leaves the set when a tool response or an rfl parameter token is present. "<|end|>"
    // leaves it when return and call, or calls and flush, are both there, but stays with return
    // alone. The user and observation tokens count only under the pre-tokenizer "flint".
    const Case cases[] = {
        { "</s> alone ends", {}, "gpt-2", { "</s>" }, {} },
        { "</s> with tool response", { "<|tool_response>" }, "gpt-2", { "<|tool_response>" }, { "</s>" } },
        { "</s> with rfl parameter", { "<rfl:parameter name=\"" }, "gpt-2", {}, { "</s>" } },
        { "return call end", { "<|return|>", "<|call|>", "<|end|>" }, "gpt-2", { "<|return|>", "<|call|>" }, { "<|end|>" } },
        { "end and return only", { "<|return|>", "<|end|>" }, "gpt-2", { "<|return|>", "<|end|>" }, {} },
        { "calls flush end", { "<|calls|>", "<|flush|>", "<|end|>" }, "gpt-2", { "<|calls|>" }, { "<|end|>" } },
        { "flint user", { "<|user|>", "<|observation|>" }, "flint", { "<|user|>", "<|observation|>" }, {} },
        { "other user", { "<|user|>", "<|observation|>" }, "gpt-2", {}, { "<|user|>", "<|observation|>" } },
    };
    for (const Case & c : cases) {
        // The base tokens take ids 0 to 3 and the extras follow from 4. The newline is there so
        // that its lookup succeeds.
        std::vector<std::string> tokens = { "a", "b", "\n", "</s>" };
        tokens.insert(tokens.end(), c.extra.begin(), c.extra.end());
        auto v = quiet_load(mini("gpt2", tokens, {}, [&](GgufBuilder & b) {
            b.set_str("tokenizer.dade.pre", c.pre);
            b.set_u32("tokenizer.dade.eos_token_id", 0);  // "a": not one of the texts checked
        }));
        ASSERT_TRUE(v) << c.name;
        for (const auto & t : c.eog) {
            EXPECT_TRUE(v->is_eog(v->text_to_token(t))) << c.name << " " << t;
        }
        for (const auto & t : c.not_eog) {
            // A text that is not in the vocabulary gives the null id, for which is_eog is false,
            // so the check would pass without testing anything. A text listed in not_eog must
            // therefore be one of the base tokens or of the row's extras.
            EXPECT_FALSE(v->is_eog(v->text_to_token(t))) << c.name << " " << t;
        }
    }
    // Both corrections apply in one file. They also reach the attributes: "<|end|>" becomes
    // user-defined, and "</s>" stays a plain normal token, whereas the one left in the set of an
    // ordinary vocabulary gains the control bit.
    auto end = quiet_load(mini("gpt2", { "a", "<|return|>", "<|call|>", "<|end|>", "</s>", "<|tool_response>" }));
    EXPECT_EQ(int(end->token_get_attr(3)), RODIV_TOKEN_ATTR_USER_DEFINED);
    EXPECT_EQ(int(end->token_get_attr(4)), RODIV_TOKEN_ATTR_NORMAL);
}

TEST(VocabLoad, SopranoAddsTheEndIdEvenWhenAbsent) {
    RodivLogCapture cap;
    // No EOS key: the "gpt2" default of 11 is out of range and becomes -1.
    auto v = vocab_test::must_load(mini("gpt2", { "a", "b", "\n" }, {}, [](GgufBuilder & b) {
        // With this pre-tokenizer the EOS id is put into the set even though it is -1 here. The id
        // cannot be looked up in the token table, so that step skips it with a warning instead of
        // failing.
        b.set_str("tokenizer.dade.pre", "soprano");
    }));
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->is_eog(RODIV_TOKEN_NULL));
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_WARN, "load: EOG token id -1 is out of range (vocab size 3), skipping\n"));
    // A second capture separates the lines of print_info from those of the load.
    RodivLogCapture info;
    v->print_info();  // describes the member without a text and does not fail
    // The member is still listed, with an empty text, although is_eog answers false for the same
    // id.
    EXPECT_TRUE(info.contains(DADE_LOG_LEVEL_INFO, "print_info: EOG token             = -1 ''\n"));
}

TEST(VocabLoad, StripRules) {
    // The two helpers test one bit each and ignore the rest, because the rules add a strip bit to
    // whatever the token already has.
    const auto lstrip = [](const rodiv_vocab & v, const char * t) {
        return (v.token_get_attr(v.text_to_token(t)) & RODIV_TOKEN_ATTR_LSTRIP) != 0;
    };
    const auto rstrip = [](const rodiv_vocab & v, const char * t) {
        return (v.token_get_attr(v.text_to_token(t)) & RODIV_TOKEN_ATTR_RSTRIP) != 0;
    };
    auto jina = quiet_load(mini("gpt2", { "a", "<mask>", "\n" }, { 1, 4, 1 }, [](GgufBuilder & b) {
        b.set_str("tokenizer.dade.pre", "jina-v2-de");
    }));
    EXPECT_TRUE(lstrip(*jina, "<mask>"));
    EXPECT_TRUE(jina->is_user_defined(1));  // other bits stay

    RodivLogCapture cap;
    // The rule for "mmbert" needs a mask token, and this vocabulary has none. That is reported as
    // a warning, and the file loads all the same.
    auto nomask = vocab_test::must_load(mini("gpt2", { "a", "\n" }, {}, [](GgufBuilder & b) {
        b.set_str("tokenizer.dade.pre", "mmbert");
    }));
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_WARN, "load: Mask token is missing in vocab, please reconvert model!\n"));

    // The rule is chosen by the model name, not by the pre-tokenizer. Special tokens get the right
    // strip except "<unk>", "<s>" and "<|endoftext|>", which are also typed special here, and the
    // normal token "x" is not touched.
    auto phi = quiet_load(mini("rodiv", { "<unk>", "<s>", "</s>", "<|endoftext|>", "<|user|>", "x" }, { 2, 3, 3, 3, 4, 1 },
                               [](GgufBuilder & b) { b.set_str("general.name", "Phi-3-mini"); }));
    EXPECT_TRUE(rstrip(*phi, "</s>"));
    EXPECT_TRUE(rstrip(*phi, "<|user|>"));
    EXPECT_FALSE(rstrip(*phi, "<unk>"));
    EXPECT_FALSE(rstrip(*phi, "<s>"));
    EXPECT_FALSE(rstrip(*phi, "<|endoftext|>"));
    EXPECT_FALSE(rstrip(*phi, "x"));

    // Again the name decides: the pre-tokenizer is the plain "gpt-2" that mini writes, and the
    // mask token is spelled "[MASK]" here.
    auto bert = quiet_load(mini("gpt2", { "a", "[MASK]", "\n" }, {}, [](GgufBuilder & b) {
        b.set_str("general.name", "Modern-BERT-base");
    }));
    EXPECT_TRUE(lstrip(*bert, "[MASK]"));
}

// ---------------------------------------------------------------------------
// Fixtures and description
// ---------------------------------------------------------------------------

TEST(VocabLoad, FixturesLoad) {
    const rodiv_vocab & spm = vocab_test::spm();
    EXPECT_EQ(spm.get_type(), RODIV_VOCAB_TYPE_SPM);
    // 259 is the three special tokens plus one token for each of the 256 byte values; the fixture
    // must hold more than 200 further pieces on top of these.
    EXPECT_GT(spm.n_tokens(), 259u + 200u);
    // The SPM fixture has the byte token for the newline, so the lookup takes that one and needs
    // neither the one-byte text nor the padding id.
    EXPECT_EQ(spm.token_nl(), spm.text_to_token("<0x0A>"));
    EXPECT_EQ(spm.byte_to_token(0x41), spm.text_to_token("<0x41>"));

    const rodiv_vocab & bpe = vocab_test::bpe();
    EXPECT_EQ(bpe.get_type(), RODIV_VOCAB_TYPE_BPE);
    EXPECT_EQ(bpe.get_pre_type(), 1);
    EXPECT_EQ(bpe.get_bpe_merges().size(), 300u);
    EXPECT_EQ(bpe.token_bos(), bpe.text_to_token("<|endoftext|>"));
    EXPECT_EQ(bpe.token_eot(), bpe.text_to_token("<|im_end|>"));
    // In the BPE fixture a newline byte is stored as the printable symbol that stands for it, so
    // the lookup goes through byte_symbol and not through a raw "\n".
    EXPECT_EQ(bpe.token_nl(), bpe.text_to_token(byte_symbol('\n')));
    // The set has to contain the end of turn as well as the end of text, which are two different
    // tokens in this fixture.
    EXPECT_TRUE(bpe.is_eog(bpe.token_eot()));
    EXPECT_TRUE(bpe.is_eog(bpe.token_eos()));
}

TEST(VocabLoad, PrintInfo) {
    auto test = quiet_load([](GgufBuilder & b) { write_test(b, 16); });
    {
        RodivLogCapture cap;
        test->print_info();
        // The whole list is compared, so an extra, missing or moved line fails. Special ids that
        // are not set have no line: this vocabulary prints neither BOS nor EOS. The longest texts
        // are "t10" to "t15", hence a length of 3.
        EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_INFO), (std::vector<std::string>{
                                                      "print_info: vocab type            = TEST\n",
                                                      "print_info: n_vocab               = 16\n",
                                                      "print_info: n_merges              = 0\n",
                                                      "print_info: LF token              = 10 't10'\n",
                                                      "print_info: max token length      = 3\n",
                                                  }));
    }
    {
        RodivLogCapture cap;
        vocab_test::spm().print_info();
        const rodiv_vocab & v = vocab_test::spm();
        // The newline id follows from the layout: three special tokens, then the bytes in order,
        // so 0x0A is at 3 + 10 = 13. The count and the longest text depend on the fixture and are
        // asked from it.
        EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_INFO), (std::vector<std::string>{
                                                      "print_info: vocab type            = SPM\n",
                                                      "print_info: n_vocab               = " + std::to_string(v.n_tokens()) + "\n",
                                                      "print_info: n_merges              = 0\n",
                                                      "print_info: BOS token             = 1 '<s>'\n",
                                                      "print_info: EOS token             = 2 '</s>'\n",
                                                      "print_info: UNK token             = 0 '<unk>'\n",
                                                      "print_info: LF token              = 13 '<0x0A>'\n",
                                                      "print_info: EOG token             = 2 '</s>'\n",
                                                      "print_info: max token length      = " + std::to_string(v.max_token_len()) + "\n",
                                                  }));
    }
    {
        RodivLogCapture cap;
        const rodiv_vocab & v = vocab_test::bpe();
        v.print_info();
        // These ids depend on how many tokens the fixture has before them, so they are read from
        // the vocabulary; the texts printed beside them are fixed.
        const std::string eot = std::to_string(v.token_eot());
        const std::string eos = std::to_string(v.token_eos());
        const std::string nl  = std::to_string(v.token_nl());
        // BOS and EOS are the same token in this fixture, which is why eos fills both lines. The
        // end-of-generation set has two members and prints one line for each.
        EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_INFO), (std::vector<std::string>{
                                                      "print_info: vocab type            = BPE\n",
                                                      "print_info: n_vocab               = " + std::to_string(v.n_tokens()) + "\n",
                                                      "print_info: n_merges              = 300\n",
                                                      "print_info: BOS token             = " + eos + " '<|endoftext|>'\n",
                                                      "print_info: EOS token             = " + eos + " '<|endoftext|>'\n",
                                                      "print_info: EOT token             = " + eot + " '<|im_end|>'\n",
                                                      "print_info: LF token              = " + nl + " '" + byte_symbol('\n') + "'\n",
                                                      "print_info: EOG token             = " + eos + " '<|endoftext|>'\n",
                                                      "print_info: EOG token             = " + eot + " '<|im_end|>'\n",
                                                      "print_info: max token length      = " + std::to_string(v.max_token_len()) + "\n",
                                                  }));
    }
    auto none = quiet_load([](GgufBuilder & b) { write_none(b, 2); });
    RodivLogCapture cap;
    none->print_info();
    // Even without texts the count and the two zero values are printed, while the newline line is
    // left out since that id is null.
    EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_INFO), (std::vector<std::string>{
                                                  "print_info: vocab type            = no vocab\n",
                                                  "print_info: n_vocab               = 2\n",
                                                  "print_info: n_merges              = 0\n",
                                                  "print_info: max token length      = 0\n",
                                              }));
}

TEST(VocabLoad, TypeNames) {
    // These are the short names that also appear in the load's messages, such as the refusal of a
    // malformed byte token, so a change here changes those texts too.
    EXPECT_EQ(vocab_test::spm().type_name(), "SPM");
    EXPECT_EQ(vocab_test::bpe().type_name(), "BPE");
}

// The seeds of the vocabulary load's fuzz target (fuzz_vocab), in its
// description format: the model name, the pre-tokenizer, the flag line,
// then one line per token (its type digit and text), "=" merges and a "~"
// character map in hexadecimal. One seed per family fixture, the refused
// WordPiece-over-bytes file, a file with a repeated text and the smallest
// vocabularies.
TEST(VocabSeedCorpus, Write) {
    // The test writes files only when the directory is named in the environment. An unset and an
    // empty variable both skip it, so a normal run leaves nothing on disk.
    const char * dir = getenv("VOCAB_FUZZ_CORPUS_DIR");
    if (dir == nullptr || *dir == '\0') {
        GTEST_SKIP() << "VOCAB_FUZZ_CORPUS_DIR is not set";
    }
    // Writes one fixture as a seed. A force_type other than 0 replaces the type of the tokens that
    // are one byte long, which is how the WordPiece fixture is turned into a file with byte
    // tokens.
    auto describe = [](const std::string & model, const std::string & pre, const std::string & flags, const Vocab & v,
                       const std::vector<uint8_t> & charsmap = {}, int32_t force_type = 0) {
        std::string out = model + "\n" + pre + "\n" + flags + "\n";
        for (size_t i = 0; i < v.tokens.size(); ++i) {
            // A line break inside a text would split its line in two. A token left out here moves
            // the ones after it down by one, so ids in the seed may differ from those of the
            // fixture. The search for the zero byte uses a character, since a string literal of it
            // would be empty and match everywhere.
            if (v.tokens[i].find('\n') != std::string::npos || v.tokens[i].find('\0') != std::string::npos) {
                continue;  // one line per token
            }
            // A fixture may have no type list at all, and its tokens are then written as normal,
            // as the load itself would treat them.
            int32_t type = v.types.empty() ? TT_NORMAL : v.types[i];
            if (force_type != 0 && v.tokens[i].size() == 1) {
                type = force_type;
            }
            // The type is written as a single character, which works only for values from 0 to 9.
            out += char('0' + type) + v.tokens[i] + "\n";
        }
        for (const std::string & m : v.merges) {
            out += "=" + m + "\n";
        }
        if (!charsmap.empty()) {
            static const char * hex = "0123456789abcdef";
            out += "~";
            for (uint8_t b : charsmap) {
                // High half first, so the byte 0x0A becomes "0a".
                out += hex[b >> 4];
                out += hex[b & 15];
            }
            out += "\n";
        }
        // The closing line starts with ">" and holds a sample text with capitals, punctuation,
        // digits and a two-byte UTF-8 letter, so more than plain letters is covered.
        return out + ">Hello, World! \xC3\xA9t\xC3\xA9 42\n";
    };
    Vocab tiny;
    tiny.add("<unk>", 0.0f, TT_UNKNOWN);
    tiny.add("a");
    // The position in this list becomes the file number, so a new seed belongs at the end if
    // existing files are to keep their names. The last two are written out by hand: one repeats
    // the text "ab", the other has byte tokens that break the <0xHH> form.
    const std::string seeds[] = {
        describe("rodiv", "", "bs:1,2,0", spm_vocab()),
        describe("gpt2", "rodiv-bpe", "c", bpe_vocab()),
        describe("gpt2", "", "T", bpe_vocab()),
        describe("bert", "", "bp:2,3,1,3,0,4", wpm_vocab()),
        describe("bert", "", "", wpm_vocab(), {}, TT_BYTE),
        describe("t5", "", "sw", ugm_vocab(), xcda_charsmap(ugm_rules())),
        describe("rwkv", "", ":0", rwkv_vocab()),
        describe("plamo2", "", "", plamo2_vocab()),
        describe("plamo3", "", "f", plamo2_vocab()),
        describe("hybriddna", "", "", bpe_vocab()),
        describe("whitespace", "", "S", bpe_vocab()),
        describe("test", "", "", tiny),
        describe("none", "", "", tiny),
        "rodiv\n\n:4294967295\n2<unk>\n1ab\n1ab\n",
        "rodiv\n\nv\n6<0x41>\n6<0x\n6x\n",
    };
    int i = 0;
    for (const std::string & seed : seeds) {
        // Binary mode keeps each "\n" as one byte on every platform. The stream is a temporary, so
        // the file is closed at the end of the statement. It creates the file but not the
        // directory, which must exist beforehand.
        std::ofstream(std::string(dir) + "/seed-" + std::to_string(i++), std::ios::binary) << seed;
    }
}

}  // namespace test_vocab_load

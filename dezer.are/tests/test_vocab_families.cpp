// The tokenizer families beside SentencePiece and BPE, over small vocabularies
// written here with ids worked out by hand: WordPiece words and longest
// matches, Unigram normalisation (through a character map built by the
// fixture kit) and its best path, RWKV unescaping and greedy matching,
// PLaMo-2 costs, byte fallbacks and PLaMo-3 segments, and the hybrid DNA and
// whitespace sessions over a recording BPE stub (each plain-text call
// recorded). The lossless families round-trip 2,000 seeded random strings
// of their alphabets; their ids against the independent Python ports are
// tokenizer_families_reference (tests/reference/tokenizer_families.py).
#include "rodiv-vocab-impl.h"
#include "vocab_test_util.h"

#include <cfloat>
#include <random>

using gguf_test_files::GgufBuilder;
using rodiv_test::RodivLogCapture;
using namespace vocab_fixtures;

namespace {

using ids = std::vector<rodiv_token>;

using vocab_test::quiet_load;

// Loads with the log captured and returns the loader's message. A load that succeeds gives "(no
// error)", so a test that expects a failure shows clearly what happened instead.
std::string error_of(const vocab_test::Fill & fill) {
    RodivLogCapture    quiet;
    vocab_test::Loaded l = vocab_test::load(fill);
    return l.vocab ? "(no error)" : l.error;
}

using vocab_test::with;

const std::string sp = k_space_mark;

// ---------------------------------------------------------------------------
// WordPiece
// ---------------------------------------------------------------------------

Vocab wpm_small() {
    // Ids follow the order of the calls to add. Tokens that open a word carry the space mark,
    // while "ld" and "l" have none and can only continue a word. "hel" and "wor" are prefixes of
    // longer tokens, there to tell a longest match from a shorter one.
    Vocab v;
    v.add("[PAD]", 0, TT_CONTROL);    // 0
    v.add("[UNK]", 0, TT_UNKNOWN);    // 1
    v.add("[CLS]", 0, TT_CONTROL);    // 2
    v.add("[SEP]", 0, TT_CONTROL);    // 3
    v.add(sp + "hello");              // 4
    v.add(sp + ",");                  // 5
    v.add(sp + "world");              // 6
    v.add(sp + "!");                  // 7
    v.add(sp + "hel");                // 8
    v.add(sp + "cafe");               // 9
    v.add(sp + "wor");                // 10
    v.add("ld");                      // 11
    v.add("l");                       // 12
    return v;
}

// The four ids are positions in wpm_small, so a vocabulary passed in here must begin with the same
// four special tokens.
vocab_test::Fill wpm_fill(const Vocab & v) {
    return with(v, "bert", [](GgufBuilder & b) {
        b.set_u32("tokenizer.dade.bos_token_id", 2);
        b.set_u32("tokenizer.dade.seperator_token_id", 3);
        b.set_u32("tokenizer.dade.unknown_token_id", 1);
        b.set_u32("tokenizer.dade.padding_token_id", 0);
    });
}

// Checks the cut into words alone, without a vocabulary. The options called lower fold case and
// strip accents; keep does neither. Both cut at white space, around punctuation and around CJK
// characters.
TEST(WordPiece, WordsOfThePreprocess) {
    const rodiv_vocab::normalizer_options lower{ false, true, true }, keep{ false, false, false };
    struct Case {
        const char *                       name;
        std::string                        text;
        rodiv_vocab::normalizer_options    opts;
        std::vector<std::string>           words;
    };
    // Some literals are written in two parts because a hex escape takes in as many hex digits as
    // follow: in "\xAC" "b" the b would otherwise join the escape. The text with U+0000 is given
    // its length of 6, since a plain C string would end at the zero byte.
    const Case cases[] = {
        { "lower-cased punctuation", "Hello, World!", lower, { "hello", ",", "world", "!" } },
        { "strip accents", "caf\xC3\xA9", lower, { "cafe" } },
        { "combining mark dropped", "cafe\xCC\x81", lower, { "cafe" } },
        { "accents kept", "caf\xC3\xA9", keep, { "caf\xC3\xA9" } },
        // U+D55C decomposes into U+1112 U+1161 U+11AB: its first code point
        // alone lost the vowel and the final consonant
        { "Hangul syllable keeps every jamo", "\xED\x95\x9C", lower, { "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB" } },
        { "Hangul kept whole without stripping", "\xED\x95\x9C", keep, { "\xED\x95\x9C" } },
        { "two marks stripped in canonical order", "a\xCC\x81\xCC\xA3", lower, { "a" } },
        { "ASCII symbol alone", "a$b", keep, { "a", "$", "b" } },
        { "symbol above U+007F inside", "a\xE2\x82\xAC" "b", keep, { "a\xE2\x82\xAC" "b" } },
        { "CJK one word each", "\xE4\xBD\xA0\xE5\xA5\xBD", keep, { "\xE4\xBD\xA0", "\xE5\xA5\xBD" } },
        { "U+2B820 stays in its word", "a\xF0\xAB\xA0\xA0" "b", keep, { "a\xF0\xAB\xA0\xA0" "b" } },
        { "U+2B920 is CJK", "a\xF0\xAB\xA4\xA0" "b", keep, { "a", "\xF0\xAB\xA4\xA0", "b" } },
        { "controls and U+0000 vanish", std::string("a\x01" "b\0c\x7F", 6), keep, { "abc" } },
        { "white space runs cut once", "a \t\n  b", keep, { "a", "b" } },
        { "invalid UTF-8 vanishes", "a\xFF" "b", keep, { "ab" } },
        { "only white space", " \t\n ", keep, {} },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(llm_tokenizer_wpm_session::preprocess(c.text, c.opts), c.words) << c.name;
    }
}

// Each word is looked up with the space mark in front, which is why the vocabulary also stores ","
// and "!" with it.
TEST(WordPiece, LongestMatchUnknownsAndSpecials) {
    auto v = quiet_load(wpm_fill(wpm_small()));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get_type(), RODIV_VOCAB_TYPE_WPM);
    EXPECT_EQ(v->tokenize("Hello, World!", false), ids({ 4, 5, 6, 7 }));
    // With special tokens the text is enclosed by [CLS], id 2, and [SEP], id 3.
    EXPECT_EQ(v->tokenize("Hello, World!", true), ids({ 2, 4, 5, 6, 7, 3 }));
    EXPECT_EQ(v->tokenize("caf\xC3\xA9", false), ids({ 9 }));
    // "▁wor" + "ld" covers the word; "▁wor" + "l" + "d" does not ("d" is no token)
    EXPECT_EQ(v->tokenize("world worl", false), ids({ 6, 10, 12 }));
    // only a prefix ("▁hel") is a token: one unknown, not the prefix's token
    EXPECT_EQ(v->tokenize("help", false), ids({ 1 }));
    // The unknown replaces only the word that fails; its neighbours keep their ids.
    EXPECT_EQ(v->tokenize("hello help world", false), ids({ 4, 1, 6 }));
    EXPECT_EQ(v->tokenize(" \t\n ", false), ids());
    // Empty text still gets the enclosing tokens, whereas text of white space alone without them
    // gives nothing.
    EXPECT_EQ(v->tokenize("", true), ids({ 2, 3 }));
    // pieces render with the word start as a space
    EXPECT_EQ(v->detokenize(v->tokenize("Hello, World!", false), false), " hello, world!");
}

TEST(WordPiece, WithoutAnUnknownTokenTheTextIsRefused) {
    auto v = quiet_load(with(wpm_small(), "bert", [](GgufBuilder & b) {
        b.set_u32("tokenizer.dade.unknown_token_id", 1000);  // out of range: the default 100 is too
    }));
    ASSERT_TRUE(v);
    // An id beyond the vocabulary is dropped at load time and reads back as null.
    EXPECT_EQ(v->token_unk(), RODIV_TOKEN_NULL);
    // Text that the tokens cover still works; the refusal comes only at the point where an unknown
    // would have to be written.
    EXPECT_EQ(v->tokenize("hello", false), ids({ 4 }));
    try {
        v->tokenize("help", false);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "the text holds a piece that no WordPiece token covers, and the vocabulary has no unknown token");
    }
}

// ---------------------------------------------------------------------------
// Unigram
// ---------------------------------------------------------------------------

Vocab ugm_small() {
    // The scores are chosen so that each comparison has one clear winner. "cd" at -2.5 beats "c"
    // plus "d" at -4, and the user-defined "ab" counts as 0 against -2 for its two letters.
    Vocab v;
    v.add("<pad>", 0, TT_CONTROL);    // 0
    v.add("</s>", 0, TT_CONTROL);     // 1
    v.add("<unk>", 0, TT_UNKNOWN);    // 2
    v.add("a", -1.0f);                // 3
    v.add("b", -1.0f);                // 4
    v.add("ab", 0.0f, TT_USER_DEFINED);  // 5
    v.add("c", -2.0f);                // 6
    v.add("cd", -2.5f);               // 7
    v.add("d", -2.0f);                // 8
    v.add(sp, -3.0f);                 // 9
    v.add("fi", -1.0f);               // 10
    return v;
}

// Lets the tests call the normaliser directly, apart from the search for the best path. The order
// of the members matters: they are initialised from top to bottom, so the map is filled before tok
// is built from it and tok before s, and they are destroyed in the reverse order.
struct UgmSession {
    std::vector<char>                          map;
    std::unique_ptr<llm_tokenizer_ugm>         tok;
    std::unique_ptr<llm_tokenizer_ugm_session> s;
    explicit UgmSession(const rodiv_vocab & v) : map(v.get_precompiled_charsmap()) {
        tok = std::make_unique<llm_tokenizer_ugm>(v, map);
        s   = std::make_unique<llm_tokenizer_ugm_session>(v, *tok);
    }
    // The space rules are passed with each call, so one session serves all the combinations a test
    // wants to try.
    std::string norm(const std::string & in, llm_tokenizer_ugm_session::space_rules r) const {
        std::string out;
        s->normalize(in, out, r);
        return out;
    }
};

TEST(Unigram, SpaceRulesOfTheNormaliser) {
    auto v = quiet_load(with(ugm_small(), "t5"));
    ASSERT_TRUE(v);
    UgmSession u(*v);
    // Judging by the results below, the four flags in order write spaces as the mark, put one in
    // front, put one at the end, and merge runs.
    llm_tokenizer_ugm_session::space_rules prefix{ true, true, false, false };
    llm_tokenizer_ugm_session::space_rules suffix{ true, false, true, false };
    llm_tokenizer_ugm_session::space_rules merge{ true, false, false, true };
    llm_tokenizer_ugm_session::space_rules plain{ false, false, false, false };
    EXPECT_EQ(u.norm("Hello world", prefix), sp + "Hello" + sp + "world");
    EXPECT_EQ(u.norm("Hello world", suffix), "Hello" + sp + "world" + sp);
    // Merging turns the leading two spaces into one mark and the inner three into one, and drops
    // the run at the end.
    EXPECT_EQ(u.norm("  a   b  ", merge), sp + "a" + sp + "b");
    EXPECT_EQ(u.norm(" a", prefix), sp + sp + "a");  // one prepended space, the own one kept
    EXPECT_EQ(u.norm("a b", plain), "a b");
    EXPECT_EQ(u.norm("a\xFF" "b", plain), "a\xEF\xBF\xBD" "b");  // invalid UTF-8 becomes U+FFFD
}

// Rewriting through the character map comes first and the best path is searched on its result, so
// each expected id follows from both steps.
TEST(Unigram, BestPathUnknownsAndUserDefinedTokens) {
    auto v = quiet_load(with(ugm_small(), "t5", [](GgufBuilder & b) {
        // "e" and "a" rewrite to "b"; "a" begins the user-defined "ab", whose
        // walk passes it unchanged even where the token does not follow
        b.set_arr_u8("tokenizer.dade.precompiled_charsmap",
                     xcda_charsmap({ { "e", "b" }, { "a", "b" }, { "\xEF\xAC\x81", "fi" } }));
    }));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get_type(), RODIV_VOCAB_TYPE_UGM);
    // no space prefix by default for t5
    EXPECT_EQ(v->tokenize("cd", false), ids({ 7 }));         // -2.5 beats -4
    EXPECT_EQ(v->tokenize("xy", false), ids({ 2 }));         // adjacent unknowns: one id
    // Unknowns join only when they touch; the "c" between them keeps two apart.
    EXPECT_EQ(v->tokenize("xcy", false), ids({ 2, 6, 2 }));  // a known token between them
    EXPECT_EQ(v->tokenize("ab", false), ids({ 5 }));         // passes the map, scores 0
    EXPECT_EQ(v->tokenize("e", false), ids({ 4 }));          // the map's rewrite
    EXPECT_EQ(v->tokenize("a", false), ids({ 3 }));          // unchanged: it begins "ab"
    // The input is the single character U+FB01, which the map turns into the two letters of token
    // 10.
    EXPECT_EQ(v->tokenize("\xEF\xAC\x81", false), ids({ 10 }));
    EXPECT_EQ(v->tokenize("cd", true), ids({ 7, 1 }));      // EOS added, no BOS
    EXPECT_EQ(v->tokenize("", false), ids());
}

// A damaged map does not stop the vocabulary from loading. The fault appears when a text reaches
// the damaged rule, so the same vocabulary must still serve texts that never touch it.
TEST(Unigram, CharsmapFaultsAreErrorsOfTheCall) {
    // {"w": "", "x": "yy"}: area "\0yy\0"; cut to one byte, x's offset 1 is past it
    std::vector<uint8_t> past = xcda_charsmap({ { "w", "" }, { "x", "yy" } });
    past.resize(past.size() - 3);
    // {"x": "yy"}: area "yy\0" without its zero
    std::vector<uint8_t> open = xcda_charsmap({ { "x", "yy" } });
    open.pop_back();
    struct Case {
        const char *         name;
        std::vector<uint8_t> map;
        const char *         text;
    };
    for (const Case & c : { Case{ "leaf past the area", past, "Index out of array bounds in precompiled charsmap!" },
                            Case{ "no terminating zero", open, "Unterminated string in precompiled charsmap!" } }) {
        auto v = quiet_load(with(ugm_small(), "t5", [&](GgufBuilder & b) {
            b.set_arr_u8("tokenizer.dade.precompiled_charsmap", c.map);
        }));
        ASSERT_TRUE(v) << c.name;
        EXPECT_EQ(v->tokenize("ab", false), ids({ 5 })) << c.name;  // no rule met
        try {
            // "c" has no rule and passes; it is "x" that leads to the cut part of the map.
            v->tokenize("cx", false);
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), c.text) << c.name;
        }
        rodiv_token buf[8];
        RodivLogCapture quiet;
        // The C entry point must not let the exception out to its caller: it reports the failure
        // as INT32_MIN, which cannot be confused with a token count.
        EXPECT_EQ(rodiv_tokenize(v.get(), "x", 1, buf, 8, false, false), INT32_MIN) << c.name;
    }
}

// The score of an unknown is derived from the lowest score among the normal tokens. Unused tokens
// can still be matched but do not count as normal, so in the first vocabulary there is nothing to
// take the lowest score from.
TEST(Unigram, WithoutNormalTokensUnknownsWinEverything) {
    Vocab v;
    v.add("<pad>", 0, TT_CONTROL);
    v.add("</s>", 0, TT_CONTROL);
    v.add("<unk>", 0, TT_UNKNOWN);
    v.add("a", -1.0f, TT_UNUSED);    // 3
    v.add("ax", -1.0f, TT_UNUSED);   // 4
    auto vocab = quiet_load(with(v, "t5"));
    ASSERT_TRUE(vocab);
    UgmSession u(*vocab);
    EXPECT_EQ(u.tok->unknown_token_score, FLT_MAX);
    // "x" alone has no token: its unknown scores the largest f32 and beats "ax"
    EXPECT_EQ(vocab->tokenize("ax", false), ids({ 3, 2 }));
    // with one normal token the unknown costs its score less 10, and "ax" wins
    v.add("z", -1.0f);
    // The same Vocab is extended and loaded a second time. The lowest normal score is now -1, so
    // an unknown costs -11, and "a" plus an unknown comes to -12 against -1 for "ax".
    auto normal = quiet_load(with(v, "t5"));
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->tokenize("ax", false), ids({ 4 }));
}

// ---------------------------------------------------------------------------
// RWKV
// ---------------------------------------------------------------------------

TEST(Rwkv, UnescapedTexts) {
    struct Case {
        const char *         stored;
        std::vector<uint8_t> bytes;
    };
    // The upper-case result can be followed by hand: "A" counts 17 and "B" 18, so \xAB is 17 * 16
    // + 18 = 290, of which the low byte 0x22 remains; \x4A is 4 * 16 + 17 = 81, the letter Q. An
    // escape cut short, as in "\x4" or a lone backslash at the end, adds no byte.
    const Case cases[] = {
        { "\\n", { 0x0A } },          { "\\t", { 0x09 } },      { "\\r", { 0x0D } },
        { "\\x41", { 0x41 } },        { "\\x4", {} },           { "a\\", { 'a' } },
        { "\\\\", { '\\' } },         { "\\q", { 'q' } },       { "ab", { 'a', 'b' } },
        { "\\xAB", { 0x22 } },  // upper-case hex as stored vocabularies read it: 'A' - '0' = 17
        { "\\x4A", { 'Q' } },         { "\\xff", { 0xFF } },    { "\\x\xC3\xA9", { 0xA9 } },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(rodiv_unescape_rwkv_token(c.stored), c.bytes) << c.stored;
    }
}

// Token texts are stored in escaped form: id 6 is a backslash and an "n" in the file and becomes
// one line feed byte when loaded. "a", "ab" and "abc" form a chain that shows which length the
// match settles on.
Vocab rwkv_small() {
    Vocab v;
    v.add("<unk>", 0, TT_UNKNOWN);  // 0
    v.add("a");                     // 1
    v.add("ab");                    // 2
    v.add("abc");                   // 3
    v.add("d");                     // 4
    v.add("qu");                    // 5: "q" only begins it
    v.add("\\n");                   // 6
    v.add("x\\x41");                // 7: "xA"
    return v;
}

TEST(Rwkv, GreedyLongestMatchAndUnknownBytes) {
    auto v = quiet_load(with(rwkv_small(), "rwkv", [](GgufBuilder & b) { b.set_u32("tokenizer.dade.unknown_token_id", 0); }));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get_type(), RODIV_VOCAB_TYPE_RWKV);
    // The line feed token is found by its unescaped content, not by a key in the file.
    EXPECT_EQ(v->token_nl(), 6);
    EXPECT_EQ(v->tokenize("abcd", true), ids({ 3, 4 }));  // no begin or end tokens
    // After "abc" no token begins with "e", so it becomes one unknown.
    EXPECT_EQ(v->tokenize("abce", false), ids({ 3, 0 }));
    EXPECT_EQ(v->tokenize("xA\n", false), ids({ 7, 6 }));
    EXPECT_EQ(v->tokenize("e", false), ids({ 0 }));       // begins no token: one unknown
    // "q" only begins "qu": one unknown and one byte on, not a loop back to 0
    EXPECT_EQ(v->tokenize("qqu", false), ids({ 0, 5 }));
    // A failed start does not disturb what was matched before it: "a" is already written when "q"
    // fails.
    EXPECT_EQ(v->tokenize("aq", false), ids({ 1, 0 }));
    EXPECT_EQ(v->tokenize("x", false), ids({ 0 }));       // "x" only begins "xA"
    EXPECT_EQ(v->tokenize("", false), ids());
    EXPECT_EQ(v->detokenize(ids({ 7, 6, 3 }), false), "xA\nabc");
}

TEST(Rwkv, WithoutAnUnknownTokenTheTextIsRefused) {
    // Unlike the test above, no unknown id is set here, and this family has no default for it.
    auto v = quiet_load(with(rwkv_small(), "rwkv"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->token_unk(), RODIV_TOKEN_NULL);
    // The walk for "abc" fails at "d", falls back to "ab", the longest token seen so far, and goes
    // on from there, so no unknown is needed.
    EXPECT_EQ(v->tokenize("abd", false), ids({ 2, 4 }));
    // The first "q" begins no complete token, and without an unknown id there is nothing to write
    // for it.
    EXPECT_THROW(v->tokenize("qq", false), std::runtime_error);
}

// ---------------------------------------------------------------------------
// PLaMo-2 and PLaMo-3
// ---------------------------------------------------------------------------

Vocab plamo_bytes(int skip = -1) {
    // Four special tokens come first and then one token for each byte value, so byte b has the id
    // 4 + b as long as nothing is skipped. Tests add their own pieces after these 260.
    Vocab v;
    v.add("<unk>", 0, TT_UNKNOWN);
    v.add("<|plamo:bos|>", 0, TT_CONTROL);
    v.add("<|plamo:eos|>", 0, TT_CONTROL);
    v.add("<|plamo:pad|>", 0, TT_CONTROL);
    static const char hex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        // Leaving one byte out also moves the ids of the bytes after it down by one.
        if (b != skip) {
            // The name holds two upper-case hex digits, the high half of the byte first: 0x41
            // gives "<0x41>".
            v.add(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">", 0, TT_BYTE);
        }
    }
    return v;
}

// Holds for plamo_bytes() without a skipped byte: 0xC3 is 195 and so has id 199.
rodiv_token byte_id(int b) { return rodiv_token(4 + b); }

TEST(Plamo, CostsOfTheSplit) {
    // A score becomes a whole-number cost by a factor of 10000 with the sign turned, and the split
    // with the lowest sum wins. The two single letters cost 4000 each; the two rounds set "ab"
    // above their sum and level with it.
    for (float ab : { -1.0f, -0.8f }) {
        Vocab v = plamo_bytes();
        const rodiv_token id_ab = v.add("ab", ab);
        const rodiv_token id_a  = v.add("a", -0.4f);
        const rodiv_token id_b  = v.add("b", -0.4f);
        auto vocab = quiet_load(with(v, "plamo2"));
        ASSERT_TRUE(vocab);
        // -1.0: 10000 as one piece, 8000 as two; -0.8: both 8000, the longer piece wins
        EXPECT_EQ(vocab->tokenize("ab", false), ab < -0.9f ? ids({ id_a, id_b }) : ids({ id_ab })) << ab;
    }
}

// A character without a token of its own is written as the tokens of its UTF-8 bytes. Both modes
// must agree on this and differ only in how they treat a byte order mark at the start of the text.
TEST(Plamo, BytesFallbacksAndTheByteOrderMark) {
    Vocab             v    = plamo_bytes();
    const rodiv_token id_a = v.add("a", -0.5f);
    const rodiv_token id_b = v.add("b", -0.5f);
    for (const char * model : { "plamo2", "plamo3" }) {
        auto vocab = quiet_load(with(v, model));
        ASSERT_TRUE(vocab) << model;
        const bool mode3 = std::string(model) == "plamo3";
        EXPECT_EQ(vocab->get_type(), mode3 ? RODIV_VOCAB_TYPE_PLAMO3 : RODIV_VOCAB_TYPE_PLAMO2);
        EXPECT_EQ(vocab->tokenize("\xC3\xA9", false), ids({ byte_id(0xC3), byte_id(0xA9) })) << model;
        const ids bom = { byte_id(0xEF), byte_id(0xBB), byte_id(0xBF) };
        // The older mode drops a leading mark, and the newer one keeps it as three byte tokens. In
        // the middle of a text both keep it.
        ids       lead = mode3 ? bom : ids();
        lead.insert(lead.end(), { id_a, id_b });
        EXPECT_EQ(vocab->tokenize("\xEF\xBB\xBF" "ab", false), lead) << model;
        EXPECT_EQ(vocab->tokenize("a\xEF\xBB\xBF" "b", false), ids({ id_a, bom[0], bom[1], bom[2], id_b })) << model;
        // A text that is nothing but the mark is therefore empty in the older mode.
        EXPECT_EQ(vocab->tokenize("\xEF\xBB\xBF", false), mode3 ? bom : ids()) << model;
        // Decoding joins the byte tokens back into the character, so the fallback loses nothing.
        EXPECT_EQ(vocab->detokenize(vocab->tokenize("a\xC3\xA9" "b", false), false), "a\xC3\xA9" "b") << model;
    }
}

TEST(Plamo, MissingByteTokenFailsTheLoad) {
    // The vocabulary lacks byte 0x41, which is 65 in decimal, the number that the message shows.
    EXPECT_EQ(error_of(with(plamo_bytes(0x41), "plamo2")), "Byte token for <0x65> is not set");
}

// The newer mode cuts the text into segments first and encodes each by itself. The expected ids
// come from the older mode run on each segment, so the test depends on where the cuts fall and not
// on the costs.
TEST(Plamo, ThirdModeCutsSegments) {
    Vocab v = plamo_bytes();
    // pieces that would span the cuts, so a missing cut shows
    for (const char * piece : { "x<", "|>y", "bc", "cc", "a ", " b", ">>", "ab", "cd" }) {
        v.add(piece, -0.1f);
    }
    // Single letters cost 5000 each and the spanning pieces above 1000, so wherever a cut is
    // missing the spanning piece wins and changes the ids.
    for (char c = 'a'; c <= 'z'; ++c) {
        v.add(std::string(1, c), -0.5f);
    }
    auto vocab = quiet_load(with(v, "plamo3"));
    ASSERT_TRUE(vocab);
    // the PLaMo-2 form of the same vocabulary encodes each segment alone
    auto plain = quiet_load(with(v, "plamo2"));
    ASSERT_TRUE(plain);
    // Encodes the parts one after another and joins their ids, which is what the text must give if
    // it is cut exactly there.
    auto segments = [&](std::initializer_list<const char *> parts) {
        ids out;
        for (const char * p : parts) {
            const ids part = plain->tokenize(p, false);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    struct Case {
        const char * text;
        ids          want;
    };
    const std::string name65(65, 'm');
    // In "abccccd" the run of four equal letters stands alone, which rules out "bc" across its
    // edge but allows "cc" inside it. Two spaces are cut out as a run, while four line feeds are
    // not. U+EE00, the bytes EE B8 80, parts the text and leaves no token, whether it stands once
    // or twice.
    const Case cases[] = {
        { "x<|plamo:msg|>y", segments({ "x", "<|plamo:msg|>", "y" }) },
        { "abccccd", segments({ "ab", "cccc", "d" }) },
        { "a  b", segments({ "a", "  ", "b" }) },
        { "a\n\n\n\nb", segments({ "a\n\n\n\nb" }) },
        { "<|plamo:a|>>>>>", segments({ "<|plamo:a|>", ">>>>" }) },
        { "ab\xEE\xB8\x80" "cd", segments({ "ab", "cd" }) },
        { "ab\xEE\xB8\x80\xEE\xB8\x80" "cd", segments({ "ab", "cd" }) },
        { "x<|plamo:m sg|>y", segments({ "x<|plamo:m sg|>y" }) },  // a space makes no tag
    };
    for (const Case & c : cases) {
        EXPECT_EQ(vocab->tokenize(c.text, false), c.want) << c.text;
    }
    // a name of 65 code points makes no tag (its run of one letter is cut)
    const std::string long_tag = "x<|plamo:" + name65 + "|>y";
    // With the tag refused, the 65 equal letters are still cut out as a run, which leaves three
    // segments.
    EXPECT_EQ(vocab->tokenize(long_tag, false), segments({ "x<|plamo:", name65.c_str(), "|>y" }));
    // the cuts change the split: the PLaMo-2 form joins across them
    EXPECT_NE(plain->tokenize("x<|plamo:msg|>y", false), vocab->tokenize("x<|plamo:msg|>y", false));
}

// Rows are tried from the longest piece to the shorter ones, and a row with this score closes the
// list. Without that rule "a" and "b" would win easily, at 5000 + 5000 against 10000000.
TEST(Plamo, ScoreOfMinusThousandEndsTheBlock) {
    Vocab             v    = plamo_bytes();
    const rodiv_token id_a = v.add("a", -0.5f);
    const rodiv_token id_x = v.add("ab", -1000.0f);  // scales to the byte fallback's cost
    v.add("b", -0.5f);
    auto vocab = quiet_load(with(v, "plamo2"));
    ASSERT_TRUE(vocab);
    // at "a" the rows are "ab" (-10000000, which ends the scan), so "a" is
    // never tried there: "ab" is taken as the piece
    EXPECT_EQ(vocab->tokenize("ab", false), ids({ id_x }));
    // When the text has no "b" the row for "ab" does not apply, and "a" is reached as usual.
    EXPECT_EQ(vocab->tokenize("a", false), ids({ id_a }));
}

// ---------------------------------------------------------------------------
// Hybrid DNA and whitespace, over a recording BPE stub
// ---------------------------------------------------------------------------

// Each plain-text call pushes -1000 - its index.
template <class Session> struct Recording : Session {
    using Session::Session;
    // Holds the texts in the order of the calls; its size before a call gives that call its id.
    std::vector<std::string> calls;
    // Stands in for the real BPE step, so a test sees exactly which text the session hands on.
    // Negative ids cannot be mistaken for tokens of the vocabulary. The id is written before the
    // text is stored, so the first call gives -1000.
    void bpe(const std::string & text, std::vector<rodiv_token> & output) override {
        output.push_back(rodiv_token(-1000 - int(calls.size())));
        calls.push_back(text);
    }
};

// U+E000 in UTF-8, added to the end of each k-mer token, so that the token "ACGTAC" plus mark
// stays distinct from the same letters in ordinary text.
const std::string mk = "\xEE\x80\x80";

// Holds a symbol for each byte, the three DNA tags and a few k-mers. The flag chooses whether the
// tokens for short ends are filled up with N or with A; the session has to find out from the
// vocabulary which of the two it is.
Vocab dna_vocab(bool n_padded) {
    Vocab v;
    for (int b = 0; b < 256; ++b) {
        v.add(byte_symbol(uint8_t(b)));
    }
    v.merges = { "a b" };
    v.add("<dna>", 0, TT_CONTROL);
    v.add("</dna>", 0, TT_CONTROL);
    v.add("<oov>", 0, TT_CONTROL);
    for (const char * k : { "ACGTAC", "GTACGT", "TTTTTT", "ACGTAA" }) {
        v.add(k + mk);
    }
    // With N the rest "GT" must become GTNNNN, with A it must become GTAAAA. Only one of the two
    // sets is present, so padding with the wrong letter cannot find a token.
    if (n_padded) {
        for (const char * k : { "GTNNNN", "ACGNNN", "ANNNNN" }) {
            v.add(k + mk);
        }
    } else {
        for (const char * k : { "GTAAAA", "ACGAAA" }) {
            v.add(k + mk);
        }
    }
    return v;
}

struct DnaCase {
    const char *             name;
    std::string              text;
    // Chooses whether untagged stretches that look like DNA are found and given tags, or only the
    // tags in the text count.
    bool                     auto_tags;
    bool                     n_padded;
    std::vector<std::string> want;   // "<dna>", "</dna>", "<oov>", a k-mer text (marker added) or "bpe:<text>"
};

// A stretch is cut into groups of six from its start, and the last group is filled up: "ACGTACGT"
// gives ACGTAC and then GT with four letters of padding. An unmatched closing tag makes the text
// before it a stretch, and an unmatched opening tag the text after it.
TEST(HybridDna, StretchesTagsAndKmers) {
    // Some counts behind the cases: "ACGTNC AC" has nine characters, so it makes two groups, and
    // neither is a token. Two ambiguity codes among 12 letters (R and Y) still pass as DNA, while
    // a third (S) makes it text. Six groups of five letters join to 30, which gives five k-mers.
    const DnaCase cases[] = {
        { "tags off auto", "hello<dna>ACGTAC</dna>world", false, true,
          { "bpe:hello", "<dna>", "ACGTAC", "</dna>", "bpe:world" } },
        { "unmatched close, N padding", "ACGTACGT</dna>x", false, true, { "ACGTAC", "GTNNNN", "</dna>", "bpe:x" } },
        { "unmatched close, A padding", "ACGTACGT</dna>x", false, false, { "ACGTAC", "GTAAAA", "</dna>", "bpe:x" } },
        { "unmatched open", "a<dna>ACG", false, true, { "bpe:a", "<dna>", "ACGNNN" } },
        { "empty stretches", "</dna><dna>", false, true, { "</dna>", "<dna>" } },
        { "close then open", "x</dna>y<dna>z", false, true, { "<oov>", "</dna>", "bpe:y", "<dna>", "<oov>" } },
        { "lower case k-mer, trimmed", "<dna> acgtac \n</dna>", false, true, { "<dna>", "ACGTAC", "</dna>" } },
        { "N and inner space are oov", "<dna>ACGTNC AC</dna>", false, true, { "<dna>", "<oov>", "<oov>", "</dna>" } },
        { "unknown k-mer is oov", "<dna>CCCCCC</dna>", false, true, { "<dna>", "<oov>", "</dna>" } },
        { "auto: six bases", "xx ACGTAC yy", true, true, { "bpe:xx ", "<dna>", "ACGTAC", "</dna>", "bpe: yy" } },
        { "auto: five bases stay text", "xx ACGTA yy", true, true, { "bpe:xx ACGTA yy" } },
        { "auto: lower case", "acgtac", true, true, { "<dna>", "ACGTAC", "</dna>" } },
        { "auto: inside a word", "zACGTACz", true, true, { "bpe:z", "<dna>", "ACGTAC", "</dna>", "bpe:z" } },
        { "auto: two ambiguity codes in 12", "ACGTRACGTYAC", true, true,
          { "<dna>", "<oov>", "<oov>", "</dna>" } },
        { "auto: three in 12 stay text", "ACGTRACGTYAS", true, true, { "bpe:ACGTRACGTYAS" } },
        { "auto: spaced groups joined", "ACGTA CGTAC GTACG TACGT ACGTA CGTAC", true, true,
          { "<dna>", "ACGTAC", "GTACGT", "ACGTAC", "GTACGT", "ACGTAC", "</dna>" } },
        { "auto: single bases stay", "A C G T A C", true, true, { "bpe:A C G T A C" } },
        { "auto: empty text", "", true, true, {} },
    };
    for (const DnaCase & c : cases) {
        auto v = quiet_load(with(dna_vocab(c.n_padded), "hybriddna", [&](GgufBuilder & b) {
            b.set_str("tokenizer.dade.pre", "gpt-2");
            b.set_bool("tokenizer.dade.dna_auto_tags", c.auto_tags);
        }));
        ASSERT_TRUE(v) << c.name;
        llm_tokenizer_bpe                          tok(*v);
        char_pair_set                              joins;
        // The session is built directly over the loaded vocabulary, so its calls to bpe reach the
        // recorder and not the real merges.
        Recording<llm_tokenizer_hybriddna_session> s(*v, tok, joins);
        ids                                        got;
        s.tokenize(c.text, got);
        ids want;
        int call = 0;
        // Turns the readable list into ids. Entries that begin with "bpe:" use up the recorded
        // calls in order; the others are looked up in the vocabulary.
        for (const std::string & w : c.want) {
            // rfind with position 0 can match only at the start, so it is a test for the prefix.
            if (w.rfind("bpe:", 0) == 0) {
                // Must stop the test here, since the next line reads the recorded call by index.
                ASSERT_LT(size_t(call), s.calls.size()) << c.name;
                EXPECT_EQ(s.calls[size_t(call)], w.substr(4)) << c.name;
                // The increment comes after the use, so the first expected id is -1000, as the
                // recorder writes it.
                want.push_back(rodiv_token(-1000 - call++));
            } else {
                // Tags are looked up as they are; k-mer texts get the mark that their tokens
                // carry.
                const std::string text = w[0] == '<' ? w : w + mk;
                want.push_back(v->text_to_token(text));
            }
        }
        EXPECT_EQ(got, want) << c.name;
        // Finds plain-text calls beyond those listed, such as one for an empty stretch.
        EXPECT_EQ(s.calls.size(), size_t(call)) << c.name;
    }
}

TEST(HybridDna, WithoutTheOovTokenItIsPlainBpe) {
    Vocab v = dna_vocab(true);
    // Renaming the token in place keeps the size and the other ids unchanged, so the results of
    // the two vocabularies can be compared id by id.
    v.tokens[size_t(v.id("<oov>"))] = "<nov>";
    auto dna  = quiet_load(with(v, "hybriddna", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gpt-2"); }));
    // The same tokens and merges under the plain BPE model serve as the reference.
    auto gpt2 = quiet_load(with(v, "gpt2", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gpt-2"); }));
    ASSERT_TRUE(dna && gpt2);
    for (const char * text : { "<dna>ACGT</dna>", "ab<dna>ACGTAC", "plain text" }) {
        EXPECT_EQ(dna->tokenize(text, false), gpt2->tokenize(text, false)) << text;
    }
    // with the tokens, the front reaches the session: the tags become ids
    auto full = quiet_load(with(dna_vocab(true), "hybriddna", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gpt-2"); }));
    ASSERT_TRUE(full);
    const ids got = full->tokenize("<dna>ACGTAC</dna>", false, false);
    EXPECT_EQ(got, ids({ full->text_to_token("<dna>"), full->text_to_token("ACGTAC" + mk), full->text_to_token("</dna>") }));
}

// Runs the session over the recorder first and then goes through the public call, so that both the
// cut and its way into the tokenizer are covered.
TEST(Whitespace, WordsGoAloneToBpe) {
    for (bool lower : { false, true }) {
        auto v = quiet_load(with(dna_vocab(false), "whitespace", [&](GgufBuilder & b) {
            b.set_str("tokenizer.dade.pre", "gpt-2");
            b.set_bool("tokenizer.dade.normalizer.lowercase", lower);
        }));
        ASSERT_TRUE(v);
        llm_tokenizer_bpe                           tok(*v);
        char_pair_set                               joins;
        Recording<llm_tokenizer_whitespace_session> s(*v, tok, joins);
        ids                                         got;
        // The text starts and ends with white space and has mixed runs and a U+3000 inside, yet
        // only three calls may come out: runs count as one cut and no empty word is passed on.
        // With lower-casing, U+00D6 must become U+00F6, so the folding is not limited to ASCII.
        s.tokenize("  Hello \t\n W\xC3\x96rld\xE3\x80\x80x ", got);
        const std::vector<std::string> want = lower ? std::vector<std::string>{ "hello", "w\xC3\xB6rld", "x" }
                                                    : std::vector<std::string>{ "Hello", "W\xC3\x96rld", "x" };
        EXPECT_EQ(s.calls, want) << lower;
        EXPECT_EQ(got, ids({ -1000, -1001, -1002 }));
    }
    // through the front: no merge spans the space ("a b" is a merge)
    auto v = quiet_load(with(dna_vocab(false), "whitespace", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gpt-2"); }));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tokenize("a b", false), ids({ v->text_to_token("a"), v->text_to_token("b") }));
}

// ---------------------------------------------------------------------------
// Round trips of the lossless families
// ---------------------------------------------------------------------------

std::string random_text(std::mt19937 & rng, const std::vector<std::string> & alphabet, size_t max_chars) {
    std::string s;
    // The length runs from 0 to max_chars entries of the alphabet, and an entry may hold several
    // characters, so the text can be longer than the number says. The remainder is used instead of
    // a standard distribution because the standard fixes the output of mt19937 but not that of its
    // distributions; the strings are therefore the same on each platform.
    const size_t n = rng() % (max_chars + 1);
    for (size_t i = 0; i < n; ++i) {
        s += alphabet[rng() % alphabet.size()];
    }
    return s;
}

// Encodes and decodes random strings and expects the same bytes back. This checks no particular
// ids, only that nothing is lost, which the hand-written cases above cannot show for unusual
// neighbours.
TEST(FamilyRoundTrips, TwoThousandSeededStrings) {
    struct Family {
        const char *     name;
        vocab_test::Fill fill;
        bool             bytes;  // any byte but the ones without a token, else characters
    };
    // Includes overlapping entries such as "t", "h" and "the", or one space and two, so that
    // longer tokens arise in several ways.
    std::vector<std::string> chars;
    for (const char * c : { "a", "b", "e", "t", "h", " ", "  ", "\n", "T", ",", ".", "0", "7", "'", "\xC3\xA9",
                            "\xC3\xBC", "\xD0\xBC", "\xE4\xBD\xA0", "\xE3\x81\x93", "\xF0\x9F\x98\x80", "\xE2\x80\x94",
                            "the", "ing", "q", "Z", "<", ">", "|" }) {
        chars.push_back(c);
    }
    std::vector<std::string> bytes;
    for (int b = 0; b < 256; ++b) {
        // These three have no token of their own in the RWKV vocabulary and would come out as
        // unknown, which cannot be decoded back.
        if (b != 'q' && b != 'Z' && b != 0x7F) {
            bytes.push_back(std::string(1, char(b)));
        }
    }
    // Brings "q" back in the one form that can be encoded.
    bytes.push_back("qu");
    bytes.push_back("the ");
    const Family families[] = {
        { "RWKV", write_rwkv, true },
        { "PLaMo-2", [](GgufBuilder & b) { write_plamo(b, false); }, false },
        { "PLaMo-3", [](GgufBuilder & b) { write_plamo(b, true); }, false },
        { "Unigram without normalisation", [](GgufBuilder & b) { write_ugm(b, false); }, false },
    };
    for (const Family & f : families) {
        auto v = quiet_load(f.fill);
        ASSERT_TRUE(v) << f.name;
        // A fresh generator with a fixed seed for each family, so a failure repeats and does not
        // depend on the families run before it.
        std::mt19937 rng(20240611);
        // the Unigram fixture has no token for some of these characters
        std::vector<std::string> alphabet = f.bytes ? bytes : chars;
        if (std::string(f.name).rfind("Unigram", 0) == 0) {
            // An entry is dropped as soon as one of its characters has no token, because an
            // unknown does not keep the text it stood for. The space is looked up as the mark,
            // since that is how the vocabulary stores it.
            alphabet.erase(std::remove_if(alphabet.begin(), alphabet.end(), [&](const std::string & c) {
                for (const std::string & ch : utf8_chars(c)) {
                    if (v->text_to_token(ch == " " ? sp : ch) == RODIV_TOKEN_NULL) {
                        return true;  // would be unknown
                    }
                }
                return false;
            }), alphabet.end());
            // Keeps the test from passing on a nearly empty alphabet; an empty one would also make
            // random_text divide by zero.
            ASSERT_GT(alphabet.size(), 10u);
        }
        int failures = 0;
        // Stops after five failures, enough to see a pattern without filling the output.
        for (int i = 0; i < 2000 && failures < 5; ++i) {
            const std::string s    = random_text(rng, alphabet, 24);
            const ids         toks = v->tokenize(s, false);
            const std::string back = v->detokenize(toks, false);
            if (back != s) {
                ADD_FAILURE() << f.name << ": «" << s << "» came back as «" << back << "»";
                failures++;
            }
        }
    }
}

} // namespace

// Tokenizing and detokenizing over small hand-made vocabularies with ids
// worked out by hand (SentencePiece merges by score, BPE merges by rank,
// byte fallbacks, the special cases of some pre-tokenizer types), the
// special-token partition, TEST hashing (recomputed here), the buffer-size
// answers of the public functions, and the round trip of the BPE fixture over
// seeded random text. SentencePiece and BPE merging are also checked against
// plain rescanning written here, and the heap a call holds on hostile texts
// against a bound per byte of text (every allocation of this program counted).
#include "vocab_test_util.h"

#include <malloc.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <random>
#include <thread>

using gguf_test_files::GgufBuilder;
using rodiv_test::RodivLogCapture;
using namespace vocab_fixtures;

namespace {

using ids = std::vector<rodiv_token>;

using vocab_test::quiet_load;

using vocab_test::with;

// ---------------------------------------------------------------------------
// SentencePiece
// ---------------------------------------------------------------------------

Vocab spm_small() {
    // An id is a token's place in this list, and the expected ids in the tests are written against
    // those places. A new piece can go at the end; one put in the middle shifts every id after it.
    // Byte tokens exist for just 0A, E4, B8, AD and 80, which is why a letter with neither a token
    // nor a byte token, such as "w", can serve as the failing case.
    Vocab v;
    v.add("<unk>", 0, TT_UNKNOWN);    // 0
    v.add("<s>", 0, TT_CONTROL);      // 1
    v.add("</s>", 0, TT_CONTROL);     // 2
    v.add("<0x0A>", 0, TT_BYTE);      // 3
    v.add("<0xE4>", 0, TT_BYTE);      // 4
    v.add("<0xB8>", 0, TT_BYTE);      // 5
    v.add("<0xAD>", 0, TT_BYTE);      // 6
    v.add("a", 0.1f);                 // 7
    v.add("b", 0.1f);                 // 8
    v.add("c", 0.1f);                 // 9
    v.add("ab", 1.0f);                // 10
    v.add("bc", 1.0f);                // 11
    v.add(k_space_mark, 0.1f);        // 12
    v.add("x", 0.1f);                 // 13
    v.add("y", 0.1f);                 // 14
    v.add("z", 0.1f);                 // 15
    v.add("xy", 1.0f);                // 16
    // The higher score has to beat the earlier position: in "xyz" the pair "xy" (1.0) stands
    // first, but "yz" (5.0) merges before it and leaves "x" alone, giving 13, 17.
    v.add("yz", 5.0f);                // 17
    v.add(k_space_mark + "a", 3.0f);  // 18
    v.add("<0x80>", 0, TT_BYTE);      // 19
    v.add("<mask>", 0, TT_USER_DEFINED);  // 20
    v.add("q", 0.1f);                 // 21
    v.add("qz", 1.0f);                // 22
    v.add("qzz", 9.0f);               // 23  reachable through "qz"
    v.add("zzq", 9.0f);               // 24  not reachable: "zz" is no token
    return v;
}

TEST(VocabTokenize, SentencePieceGoldenIds) {
    // With the space prefix off, the ids below hold only what the text itself spells. With it on,
    // "abc" would begin with the escaped space and the first pair to merge could change.
    auto v = quiet_load(with(spm_small(), "rodiv", [](GgufBuilder & b) {
        b.set_bool("tokenizer.dade.add_space_prefix", false);
    }));
    ASSERT_TRUE(v);
    // Two cases traced: in "abc" both "ab" and "bc" score 1.0, the left one merges, and "abc" is
    // no token, so the result is 10, 9. In "b a" the escaped space and "a" join into token 18
    // (3.0), while in "a b" no token holds the escaped space with "b", so the mark stays alone as
    // 12.
    const struct {
        const char * name;
        std::string  text;
        ids          want;
    } cases[] = {
        { "equal scores: leftmost first", "abc", { 10, 9 } },
        { "higher score first", "xyz", { 13, 17 } },
        { "byte fallback of a 3-byte character", "\xE4\xB8\xAD", { 4, 5, 6 } },
        { "newline byte", "a\n", { 7, 3 } },
        { "escaped space", "b a", { 8, 18 } },
        { "lone space", "a b", { 7, 12, 8 } },
        { "stray continuation byte", "\x80" "a", { 19, 7 } },
        { "chained merges", "qzz", { 23 } },
        { "no merge through a non-token", "zzq", { 15, 15, 21 } },
        { "user-defined split without parse-special", "a<mask>b", { 7, 20, 8 } },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(v->tokenize(c.text, false, false), c.want) << c.name;
    }
    EXPECT_THROW(v->tokenize("w", false, false), std::out_of_range);  // no token, no byte token
}

TEST(VocabTokenize, SentencePieceSpacePrefixAndSpecials) {
    // No key for the space prefix is set here, so this vocabulary runs on the default for its
    // type, which the next check shows to be on. "a" is then tokenized as the escaped space plus
    // "a", token 18, not as 7.
    auto v = quiet_load(with(spm_small(), "rodiv"));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->get_add_space_prefix());
    EXPECT_EQ(v->tokenize("a", false), (ids{ 18 }));
    EXPECT_EQ(v->tokenize("a", true), (ids{ 1, 18 }));
    // An empty text gets no prefix: with one, a lone escaped space (12) would follow the BOS.
    EXPECT_EQ(v->tokenize("", true), (ids{ 1 }));
    EXPECT_EQ(v->tokenize("", false), (ids{}));
    // Every raw stretch after a special token gets the prefix again.
    EXPECT_EQ(v->tokenize("a</s>a", false, true), (ids{ 18, 2, 18 }));
    EXPECT_EQ(v->tokenize("a<mask>a", false, false), (ids{ 18, 20, 18 }));

    RodivLogCapture cap;
    // The tokenizer adds its own BOS and the text spells a second one, so id 1 comes twice and one
    // warning is logged. The capture starts after the calls above, so the count covers this call
    // alone.
    EXPECT_EQ(v->tokenize("<s>a", true, true), (ids{ 1, 1, 18 }));
    EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_WARN).size(), 1u);

    auto eos = quiet_load(with(spm_small(), "rodiv", [](GgufBuilder & b) {
        b.set_bool("tokenizer.dade.add_eos_token", true);
    }));
    // BOS and EOS are added even around an empty text.
    EXPECT_EQ(eos->tokenize("", true), (ids{ 1, 2 }));
}

// SentencePiece by plain rescanning: merge the best joined pair (highest
// score, leftmost on ties) until no neighbour pair joins into a token.
std::map<std::string, int32_t> token_ids(const Vocab & voc) {
    std::map<std::string, int32_t> ids_of;
    // emplace keeps an entry that is already there, so a text listed twice maps to its first id.
    for (size_t i = 0; i < voc.tokens.size(); ++i) {
        ids_of.emplace(voc.tokens[i], int32_t(i));
    }
    return ids_of;
}

// The text must come in already escaped and with any space prefix in place, since nothing here
// treats spaces specially. Each round joins two symbols into one, so the loop ends after at most
// one round less than there are characters. The cost is far above that of the real tokenizer,
// which is why the callers keep their texts or words short.
ids reference_spm(const Vocab & voc, const std::map<std::string, int32_t> & ids_of, const std::string & text) {
    std::vector<std::string> syms = utf8_chars(text);
    while (true) {
        int   best = -1;
        float best_score = 0;
        for (size_t i = 0; i + 1 < syms.size(); ++i) {
            const auto it = ids_of.find(syms[i] + syms[i + 1]);
            // The strict comparison keeps the leftmost pair on equal scores. The test on best lets
            // the first candidate in whatever its score, so a best pair scoring zero or less is
            // still merged.
            if (it != ids_of.end() && (best < 0 || voc.scores[size_t(it->second)] > best_score)) {
                best = int(i);
                best_score = voc.scores[size_t(it->second)];
            }
        }
        if (best < 0) {
            break;
        }
        // The right symbol has to be appended before it is erased, and the joined symbol takes the
        // left one's place, so the order of the text is kept.
        syms[size_t(best)] += syms[size_t(best) + 1];
        syms.erase(syms.begin() + best + 1);
    }
    ids out;
    static const char hex[] = "0123456789ABCDEF";
    for (const auto & s : syms) {
        const auto it = ids_of.find(s);
        if (it != ids_of.end()) {
            out.push_back(it->second);
            continue;
        }
        // A symbol that is no token is spelled byte by byte: 0xE4 gives the digits hex[14] and
        // hex[4], so "<0xE4>". A vocabulary without that byte token makes at() throw, so a gap
        // shows up as a failed test and not as a missing id.
        for (char ch : s) {
            // char may be signed, and a negative value would give an index outside the digit
            // table.
            const uint8_t b = uint8_t(ch);
            out.push_back(ids_of.at(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">"));
        }
    }
    return out;
}

// Builds the id map anew on each call. Loops over a large vocabulary call the other overload with
// a map made once.
ids reference_spm(const Vocab & voc, const std::string & text) { return reference_spm(voc, token_ids(voc), text); }

TEST(VocabTokenize, SentencePieceMatchesPlainRescanning) {
    const Vocab voc = spm_vocab();
    // The reference reads voc while the tokenizer under test is the shared fixture, so both have
    // to hold the same pieces with the same scores in the same order.
    const rodiv_vocab & v = vocab_test::spm();
    // A fixed seed gives the same sequence of raw mt19937 values on every platform, so a failing
    // text comes back on the next run. An extra rng() call anywhere shifts all the texts after it.
    std::mt19937 rng(104);
    const std::string & text = corpus();
    for (int i = 0; i < 300; ++i) {
        // A stretch of the corpus with some of its spaces doubled and a few
        // random bytes, escaped as the front escapes it.
        const size_t start = rng() % text.size();
        std::string s = text.substr(start, 1 + rng() % 80);
        if (rng() % 3 == 0) {
            // The position may equal s.size(), which puts the byte at the end. The byte can be any
            // value, so texts that are not valid UTF-8 are compared too.
            s.insert(rng() % (s.size() + 1), 1, char(rng() % 256));
        }
        // The leading space stands for the prefix that the fixture adds by itself; the loop below
        // escapes it together with the spaces of the text.
        std::string escaped = " " + s;
        // The mark holds no space byte, so searching again from p goes on to the next real space
        // and the loop ends.
        for (size_t p = escaped.find(' '); p != std::string::npos; p = escaped.find(' ', p)) {
            escaped.replace(p, 1, k_space_mark);
        }
        ASSERT_EQ(v.tokenize(s, false), reference_spm(voc, escaped)) << "'" << s << "'";
    }
}

// A vocabulary of 2,000 pieces: the fixture's, then runs of two to eight
// characters of the escaped corpus (across words too) with seeded random
// scores, so that the merge order differs from the frequency order the
// fixture gives and many joins compete.
TEST(VocabTokenize, SentencePieceTwoThousandPiecesMatchPlainRescanning) {
    Vocab        voc = spm_vocab();
    std::mt19937 rng(2000);
    std::string  escaped_corpus = corpus();
    for (size_t p = escaped_corpus.find(' '); p != std::string::npos; p = escaped_corpus.find(' ', p)) {
        escaped_corpus.replace(p, 1, k_space_mark);
    }
    const std::vector<std::string> c = utf8_chars(escaped_corpus);
    // Starting points are one to three characters apart, and each start adds the runs of two up to
    // eight characters that begin there (j stays below i + 8). Both loops test the size, so the
    // vocabulary stops at exactly 2000 pieces; the assertion after them fails if the corpus is too
    // short for that.
    for (size_t i = 0; i < c.size() && voc.tokens.size() < 2000; i += 1 + rng() % 3) {
        std::string piece = c[i];
        for (size_t j = i + 1; j < c.size() && j < i + 8 && voc.tokens.size() < 2000; ++j) {
            piece += c[j];
            // A run that is already a piece is left out, which keeps the fixture's own pieces and
            // scores and gives each added text a single id.
            if (voc.id(piece) < 0) {
                // Scores are multiples of 1/8 from 0 to 7.875. A float holds these exactly, so
                // equal draws are true ties, and with 64 values over so many pieces ties do occur.
                voc.add(piece, float(rng() % 64) / 8.0f);
            }
        }
    }
    ASSERT_EQ(voc.tokens.size(), 2000u);
    auto v = quiet_load(with(voc, "rodiv", [](GgufBuilder & b) {
        b.set_bool("tokenizer.dade.add_space_prefix", false);
    }));
    ASSERT_TRUE(v);
    // The map is made once for all 200 rounds; building it from 2,000 pieces in each round would
    // add nothing to the check.
    const auto          ids_of = token_ids(voc);
    const std::string & text   = corpus();
    for (int i = 0; i < 200; ++i) {
        const size_t start = rng() % text.size();
        std::string  s     = text.substr(start, 1 + rng() % 120);
        // No space is put in front, unlike in the test on the fixture, because this vocabulary is
        // loaded with the prefix off.
        std::string  escaped = s;
        for (size_t p = escaped.find(' '); p != std::string::npos; p = escaped.find(' ', p)) {
            escaped.replace(p, 1, k_space_mark);
        }
        ASSERT_EQ(v->tokenize(s, false, false), reference_spm(voc, ids_of, escaped)) << "'" << s << "'";
    }
}

// Runs over an alphabet of characters of 1, 2 and 4 bytes where every pair
// of characters sits in some token, so a whole run is one part: long runs
// take the heap, short ones the scan, and the few distinct scores make ties
// common.
TEST(VocabTokenize, SentencePieceLongPartsAndTiesMatchPlainRescanning) {
    // There are no byte tokens here. Each of the three characters is a token and merging yields
    // only tokens, so neither side ever has to fall back to bytes.
    Vocab voc;
    voc.add("<unk>", 0, TT_UNKNOWN);
    voc.add("<s>", 0, TT_CONTROL);
    voc.add("</s>", 0, TT_CONTROL);
    std::mt19937 rng(8104);
    const std::string letters[] = { "a", "\u00E9", "\U0001F600" };
    for (const std::string & c : letters) {
        voc.add(c, 0.5f);
    }
    for (int len = 2; len <= 5; ++len) {
        // Length 2 is covered in full: the nine values of k give each ordered pair once, such as k
        // = 5 with letters[1] then letters[2]. Longer texts are drawn at random, 14 per length,
        // and repeats are dropped, so fewer than 14 may be added.
        const int count = len == 2 ? 9 : 14;
        for (int k = 0; k < count; ++k) {
            std::string t;
            for (int i = 0; i < len; ++i) {
                t += letters[len == 2 ? size_t(i == 0 ? k / 3 : k % 3) : rng() % 3];
            }
            if (voc.id(t) < 0) {
                // Only three scores, 1 to 3, are handed out to all the joined tokens, so the
                // leftmost rule decides many of the merges.
                voc.add(t, float(1 + rng() % 3));
            }
        }
    }
    auto v = quiet_load(with(voc, "rodiv", [](GgufBuilder & b) {
        b.set_bool("tokenizer.dade.add_space_prefix", false);
    }));
    ASSERT_TRUE(v);
    for (int i = 0; i < 120; ++i) {
        std::string s;
        // The first 60 runs have at most 16 characters, the later ones up to 150, so short and
        // long parts are both compared.
        const size_t len = 1 + rng() % (i < 60 ? 16 : 150);
        for (size_t k = 0; k < len; ++k) {
            s += letters[rng() % 3];
        }
        ASSERT_EQ(v->tokenize(s, false, false), reference_spm(voc, s)) << "'" << s << "'";
    }
}

// One call over many words, some repeated often and more than ten thousand
// seen once, so that the tokens kept for repeated parts are used and their
// store fills up. Every pair of letters is a token, so a word is one part;
// no token holds the escaped space after its start, so the text cuts before
// each escaped space and the plain rescanning runs word by word.
TEST(VocabTokenize, SentencePieceOneLongCallMatchesWordByWord) {
    Vocab voc;
    voc.add("<unk>", 0, TT_UNKNOWN);
    voc.add("<s>", 0, TT_CONTROL);
    voc.add("</s>", 0, TT_CONTROL);
    // The two byte tokens spell the accented letter of the common words, which has no token of its
    // own. Without them the reference would throw in at() on those words.
    voc.add("<0xC3>", 0, TT_BYTE);
    voc.add("<0xA9>", 0, TT_BYTE);
    voc.add(k_space_mark, 0.1f);
    std::mt19937 rng(1604);
    const std::string letters = "abcdefghijklmnop";
    for (char a : letters) {
        voc.add(std::string(1, a), 0.1f);
        // The mark joins only with a single letter, never with a longer text. After a word's first
        // letter has joined the mark, that token cannot grow any further.
        voc.add(k_space_mark + a, float(rng() % 5));
        for (char b : letters) {
            // The first letter is made a string before the second is added; adding two chars would
            // sum their codes.
            voc.add(std::string(1, a) + b, float(rng() % 5));
        }
    }
    // The extra tokens have 3, 4 or 5 letters, by k % 3. One is reached only if the pairs that win
    // on score lead up to it, so a token may exist and still never come out.
    for (int k = 0; k < 300; ++k) {
        std::string t;
        for (int i = 0; i < 3 + k % 3; ++i) {
            t += letters[rng() % letters.size()];
        }
        if (voc.id(t) < 0) {
            voc.add(t, float(rng() % 7));
        }
    }
    auto v = quiet_load(with(voc, "rodiv"));
    ASSERT_TRUE(v);
    const auto ids_of = token_ids(voc);

    const std::vector<std::string> common = { "abc", "ponm", "caf\u00E9", "hello", "a", "\u00E9\u00E9" };
    std::string text;
    ids want;
    for (int w = 0; w < 30000; ++w) {
        std::string word;
        // About one word in three comes from the short list and repeats thousands of times. The
        // rest have 4 to 9 random letters, so nearly all of those some 20,000 words differ from
        // each other.
        if (rng() % 3 == 0) {
            word = common[rng() % common.size()];
        } else {
            const size_t len = 4 + rng() % 6;
            for (size_t k = 0; k < len; ++k) {
                word += letters[rng() % letters.size()];
            }
        }
        text += (w ? " " : "") + word;
        // Every word gets the mark in the reference, the first one too: it has no space before it
        // in the text, but the default space prefix gives it one.
        const ids part = reference_spm(voc, ids_of, k_space_mark + word);
        want.insert(want.end(), part.begin(), part.end());
    }
    // The whole text goes through one call, as any state kept within a call is only put to use
    // that way. A wrong result for a repeated word shows up as a difference from the word-by-word
    // ids.
    EXPECT_EQ(v->tokenize(text, false), want);
}

// ---------------------------------------------------------------------------
// BPE
// ---------------------------------------------------------------------------

// The byte-level alphabet plus some joined tokens.
Vocab bpe_small(const std::vector<std::string> & extra) {
    Vocab v;
    // The 256 byte symbols take the ids 0 to 255 in byte order, and the extra tokens follow from
    // 256 on in the order given.
    for (int b = 0; b < 256; ++b) {
        v.add(byte_symbol(uint8_t(b)));
    }
    for (const auto & t : extra) {
        v.add(t);
    }
    return v;
}

rodiv_token sym(const rodiv_vocab & v, const std::string & text) {
    // Ids are looked up by the token's text, so the expected values do not depend on its place. A
    // missing text is reported here but does not stop the test; the null id then spoils the
    // comparison as well.
    const rodiv_token id = v.text_to_token(text);
    EXPECT_NE(id, RODIV_TOKEN_NULL) << text;
    return id;
}

TEST(VocabTokenize, BpeMergesByRank) {
    Vocab base = bpe_small({ "aa", "bc", "abc", "ab" });
    // A merge's rank is its place in this list, from 0. In "abcab" the pair "b c" (0) joins first;
    // then "a b" at the end (2) goes before "a bc" at the start (3), and the result is "abc",
    // "ab". "x y" has a rank but "xy" is no token, so its two letters come out.
    base.merges = { "b c", "a a", "a b", "a bc", "x y" };
    auto v = quiet_load(with(base, "gpt2", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gpt-2"); }));
    ASSERT_TRUE(v);
    const rodiv_vocab & r = *v;
    const struct {
        const char * name;
        std::string  text;
        ids          want;
    } cases[] = {
        { "lower rank first", "abc", { sym(r, "abc") } },  // b c (0), then a bc (3)
        { "equal ranks: leftmost first", "aaa", { sym(r, "aa"), sym(r, "a") } },
        { "rank beats position", "abcab", { sym(r, "abc"), sym(r, "ab") } },
        { "merge without a token falls back to bytes", "xy", { sym(r, "x"), sym(r, "y") } },
        { "space is a byte symbol", " a", { sym(r, byte_symbol(' ')), sym(r, "a") } },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(v->tokenize(c.text, false), c.want) << c.name;
    }
}

// Plain rescanning of one byte-level word: merge the neighbour pair of the
// lowest rank (the leftmost on ties) until none is a merge; a piece that is
// no token falls back to its bytes as one-byte texts.
ids reference_bpe(const Vocab & voc, const std::map<std::pair<std::string, std::string>, int> & ranks,
                  const std::string & word) {
    std::vector<std::string> pieces = utf8_chars(word);
    while (true) {
        // The size of the list stands for "no pair found", since an unsigned index has no -1.
        size_t best      = pieces.size();
        int    best_rank = 0;
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            const auto it = ranks.find({ pieces[i], pieces[i + 1] });
            // The pair is looked up by its two halves, not by the joined text. A joined text that
            // is a token does not merge unless that exact split is listed, which is the main
            // difference from the SentencePiece reference.
            if (it != ranks.end() && (best == pieces.size() || it->second < best_rank)) {
                best      = i;
                best_rank = it->second;
            }
        }
        if (best == pieces.size()) {
            break;
        }
        pieces[best] += pieces[best + 1];
        pieces.erase(pieces.begin() + ptrdiff_t(best) + 1);
    }
    ids out;
    for (const std::string & piece : pieces) {
        if (voc.id(piece) >= 0) {
            out.push_back(voc.id(piece));
            continue;
        }
        // A joined piece without a token gives one id per byte: "ab" gives the ids of "a" and "b".
        // A byte that is no token by itself gives nothing, as is the case for the bytes of a
        // symbol that takes more than one byte to write.
        for (char c : piece) {
            if (voc.id(std::string(1, c)) >= 0) {
                out.push_back(voc.id(std::string(1, c)));
            }
        }
    }
    return out;
}

// Words of letters of one and two bytes (the latter two byte-level symbols)
// under merges drawn at random, many of them chained, and none joining a
// piece that ends in "c" to one that begins with "a": long words are cut
// there and merge in parts, and the runs between take the heap. Some merges
// join into no token, whose pieces fall back to bytes.
TEST(VocabTokenize, BpeMatchesPlainRescanning) {
    std::mt19937 rng(4108);
    const std::vector<std::string> letters = { "a", "b", "c", "\xC3\xA9" };
    Vocab voc = bpe_small({});
    std::map<std::pair<std::string, std::string>, int> ranks;
    std::vector<std::string> known;
    for (const std::string & l : letters) {
        known.push_back(byte_encode(l));
    }
    const auto add_merge = [&](const std::string & x, const std::string & y) {
        // Leaves out a split that already has a rank, since a second entry would break the link
        // between rank and list position, and a split with "c" on its left edge and "a" on its
        // right.
        if (ranks.count({ x, y }) || (x.back() == 'c' && y[0] == 'a')) {
            return;
        }
        // The rank must be taken before the push_back below, while the size of the list is still
        // the place the new merge will get.
        ranks[{ x, y }] = int(voc.merges.size());
        voc.merges.push_back(x + " " + y);
        // About one join in eight is left without a token and is not put among the known pieces,
        // so later merges are not built on it here. The same text can come from two splits, "a" +
        // "bb" and "ab" + "b"; the second then adds a merge but no second token.
        if (voc.id(x + y) < 0 && rng() % 8 != 0) {
            voc.add(x + y);
            // x and y refer to elements of known, and growing the vector may move those. The
            // joined text is built before the vector grows and neither name is used after it; a
            // later use would read a dangling reference.
            known.push_back(x + y);
        }
    };
    // known[3] is the accented letter as two byte-level symbols, which start out apart. This merge
    // has to exist for a piece to equal that text, or no merge with the letter on one side could
    // ever apply. The random draws cannot supply it, because the single symbols are not in known.
    add_merge(utf8_chars(known[3])[0], utf8_chars(known[3])[1]);
    while (voc.merges.size() < 60) {
        const std::string & x = known[rng() % known.size()];
        const std::string & y = known[rng() % known.size()];
        // The limit counts byte-level symbols, so the accented letter counts as two.
        if (utf8_chars(x + y).size() <= 6) {
            add_merge(x, y);
        }
    }
    auto v = quiet_load(with(voc, "gpt2", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gpt-2"); }));
    ASSERT_TRUE(v);
    for (int i = 0; i < 200; ++i) {
        // Words joined by single spaces: each later word begins with its space.
        std::string text;
        ids         want;
        const int   n_words = 1 + int(rng() % 4);
        for (int w = 0; w < n_words; ++w) {
            std::string word = w ? " " : "";
            // The first 100 rounds use up to 12 letters per word, the later ones up to 400, so
            // both short and long words are compared.
            const size_t len  = 1 + rng() % (i < 100 ? 12 : 400);
            for (size_t k = 0; k < len; ++k) {
                word += letters[rng() % letters.size()];
            }
            text += word;
            // The leading space is part of the word and is encoded with it. None of the merges
            // contains its symbol, so it always stays a token of its own.
            const ids part = reference_bpe(voc, ranks, byte_encode(word));
            want.insert(want.end(), part.begin(), part.end());
        }
        ASSERT_EQ(v->tokenize(text, false, false), want) << "'" << text << "'";
    }
}

TEST(VocabTokenize, BpeIgnoreMerges) {
    Vocab base = bpe_small({ "bc", "abc", "ab", "cab" });
    // With "gpt-2" the word "abc" first joins "b c" (rank 0). That uses up the "b" which "a b"
    // (rank 1) would need, and "a bc" is not listed, so the result is "a", "bc". With "rodiv-bpe"
    // the word is looked up as a whole first and comes out as "abc".
    base.merges = { "b c", "a b" };
    auto plain = quiet_load(with(base, "gpt2", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gpt-2"); }));
    auto whole = quiet_load(with(base, "gpt2", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "rodiv-bpe"); }));
    ASSERT_TRUE(plain && whole);
    EXPECT_EQ(plain->tokenize("abc", false), (ids{ sym(*plain, "a"), sym(*plain, "bc") }));
    EXPECT_EQ(whole->tokenize("abc", false), (ids{ sym(*whole, "abc") }));
    // Not a token as a whole: merged as usual.
    EXPECT_EQ(whole->tokenize("abca", false), (ids{ sym(*whole, "a"), sym(*whole, "bc"), sym(*whole, "a") }));
}

TEST(VocabTokenize, BpeWithoutByteLevelWords) {
    // Type 50: lines split whole, spaces escaped, byte tokens "<0xXX>".
    Vocab base;
    for (const char * t : { "a", "b", "\n", "<0xC3>", "<0xA9>", "\n\n", "\xE2\x96\x81" }) {
        base.add(t);
    }
    // In the text "a b" this merge does not apply: the space becomes the mark, token 6, and stands
    // between the two letters, so the result is 0, 6, 1.
    base.merges = { "a b" };
    auto v = quiet_load(with(base, "gemma4", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gemma4"); }));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tokenize("\xC3\xA9", false), (ids{ 3, 4 }));
    EXPECT_EQ(v->tokenize("a\n\n", false), (ids{ 0, 5 }));
    EXPECT_EQ(v->tokenize("\n\n\n", false), (ids{ 2, 2, 2 }));  // not a token: character by character
    EXPECT_EQ(v->tokenize("a b", false), (ids{ 0, 6, 1 }));
    EXPECT_TRUE(v->get_add_bos());  // the Gemma4 override
}

TEST(VocabTokenize, BpeMetaspaceWords) {
    const std::string m = k_space_mark;
    Vocab base;
    for (const std::string & t : { m + "a", m + "b", m, std::string("\n"), std::string("a") }) {
        base.add(t);
    }
    // The first word gets a mark as well although no space precedes it, so "a b" becomes two
    // marked words, ids 0 and 1. Two spaces give two lone marks, and a newline is given no mark.
    base.merges = { m + " a", m + " b" };
    auto v = quiet_load(with(base, "gpt2", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "mmbert"); }));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tokenize("a b", false), (ids{ 0, 1 }));
    EXPECT_EQ(v->tokenize("  ", false), (ids{ 2, 2 }));
    EXPECT_EQ(v->tokenize("\n", false), (ids{ 3 }));
}

TEST(VocabTokenize, BpeNemotronDropsTheJoinerAfterBrackets) {
    Vocab base = bpe_small({});
    base.merges = { "a b" };
    auto v = quiet_load(with(base, "gpt2", [](GgufBuilder & b) {
        b.set_str("tokenizer.dade.pre", "nemotron-3.5-embed");
        b.set_bool("tokenizer.dade.add_bos_token", false);
    }));
    ASSERT_TRUE(v);
    // The three bytes E2 80 8C after "[" leave no ids at all. After "(" they are kept and have no
    // merges, so one id for the bracket and three for the bytes make the 4 expected below.
    EXPECT_EQ(v->tokenize("[\xE2\x80\x8Cx", false), (ids{ sym(*v, "["), sym(*v, "x") }));
    EXPECT_EQ(v->tokenize("(\xE2\x80\x8C", false).size(), 4u);  // other brackets keep it
}

TEST(VocabTokenize, BpeSoprano) {
    // Ids follow this order, 0 to 6. The text is lowercased and a run of white space becomes one
    // space: "A  B" gives "a", " ", "b". The bytes C4 B0 are U+0130, whose lowercase form is "i"
    // plus the combining dot U+0307 (CC 87), so one character gives the ids 4 and 5. "q" has no
    // token and becomes the unknown id 0.
    Vocab base;
    for (const char * t : { "<unk>", "a", " ", "b", "i", "\xCC\x87", "z" }) {
        base.add(t);
    }
    base.merges = { "a b" };
    auto v = quiet_load(with(base, "gpt2", [](GgufBuilder & b) {
        b.set_str("tokenizer.dade.pre", "soprano");
        b.set_u32("tokenizer.dade.unknown_token_id", 0);
    }));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tokenize("A  B", false), (ids{ 1, 2, 3 }));
    EXPECT_EQ(v->tokenize("\t\nA", false), (ids{ 2, 1 }));
    EXPECT_EQ(v->tokenize("\xC4\xB0", false), (ids{ 4, 5 }));
    EXPECT_EQ(v->tokenize("zq", false), (ids{ 6, 0 }));
    EXPECT_EQ(v->detokenize({ 1, 2, 3 }, false), "a b");

    // Without an unknown id such a piece cannot be served; no -1 is handed on.
    auto no_unk = quiet_load(with(base, "gpt2", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "soprano"); }));
    ASSERT_TRUE(no_unk);
    EXPECT_EQ(no_unk->token_unk(), RODIV_TOKEN_NULL);
    EXPECT_EQ(no_unk->tokenize("a b", false), (ids{ 1, 2, 3 }));
    EXPECT_THROW(no_unk->tokenize("q", false), std::runtime_error);
}

TEST(VocabTokenize, BpePrependSchemeFirst) {
    // Type 51: spaces escaped, lines split whole, no byte-level words.
    const std::string m = k_space_mark;
    Vocab base;
    for (const std::string & t : { m + "Hi", m, std::string("Hi"), std::string("H"), std::string("i"),
                                   std::string("<|s|>") }) {
        base.add(t, 0, t == "<|s|>" ? TT_CONTROL : TT_NORMAL);
    }
    // With a mark in front, "Hi" joins mark and "H" (rank 0), then that piece and "i" (rank 2),
    // and ends as id 0. Without the mark only "H i" applies and the result is id 2. The id
    // therefore tells whether a fragment was given a mark.
    base.merges = { m + " H", "H i", m + "H i" };
    auto v = quiet_load(with(base, "gpt2", [](GgufBuilder & b) {
        b.set_str("tokenizer.dade.pre", "sarvam-moe");
        b.set_str("tokenizer.dade.metaspace.prepend_scheme", "first");
    }));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tokenize("Hi", false), (ids{ 0 }));
    EXPECT_EQ(v->tokenize("<|s|>Hi", false, true), (ids{ 5, 2 }));  // not the first fragment: no mark
    EXPECT_EQ(v->tokenize("Hi<|s|>Hi", false, true), (ids{ 0, 5, 2 }));
    EXPECT_EQ(v->detokenize({ 0 }, false), "Hi");     // the leading space of the first piece goes
    EXPECT_EQ(v->detokenize({ 5, 0 }, false), "Hi");  // also after a control token that prints nothing
    EXPECT_EQ(v->detokenize({ 5, 0 }, true), "<|s|> Hi");
    // Only the first printed piece loses its space. Here id 0 comes second, so its space stays
    // between the two words.
    EXPECT_EQ(v->detokenize({ 2, 0 }, false), "Hi Hi");

    // Without the scheme key no mark is put in front when tokenizing, and in return detokenizing
    // leaves the leading space in place.
    auto never = quiet_load(with(base, "gpt2", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "sarvam-moe"); }));
    EXPECT_EQ(never->tokenize("Hi", false), (ids{ 2 }));
    EXPECT_EQ(never->detokenize({ 0 }, false), " Hi");
}

TEST(VocabTokenize, BpeAddsBosAndEosAndWarnsTwice) {
    // The capture starts before loading and so also holds what loading logs; the checks below look
    // for the two messages and do not count them.
    RodivLogCapture cap;
    auto v = vocab_test::must_load([](GgufBuilder & b) {
        write_bpe(b);
        b.set_bool("tokenizer.dade.add_eos_token", true);
    });
    ASSERT_TRUE(v);
    const rodiv_token e = v->token_eos();
    const ids got = v->tokenize("<|endoftext|>a<|endoftext|>", true, true);
    // The same token serves as BOS and EOS in this fixture. The outer two ids are added by the
    // tokenizer, the inner two are parsed from the text.
    EXPECT_EQ(got, (ids{ e, e, sym(*v, "a"), e, e }));
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_WARN,
                             "check_double_bos_eos: Added a BOS token to the prompt as specified by the model but the "
                             "prompt also starts with a BOS token. So now the final prompt starts with 2 BOS tokens. "
                             "Are you sure this is what you want?\n"));
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_WARN,
                             "check_double_bos_eos: Added a EOS token to the prompt as specified by the model but the "
                             "prompt also ends with a EOS token. So now the final prompt ends with 2 EOS tokens. Are "
                             "you sure this is what you want?\n"));
}

TEST(VocabTokenize, MissingBosIsAnErrorToTheCaller) {
    Vocab base = bpe_small({});
    // "ab" merges but is no token, so it falls back to two ids, which is the size checked below
    // for the call that adds no BOS.
    base.merges = { "a b" };
    auto v = quiet_load(with(base, "gpt2", [](GgufBuilder & b) {
        b.set_str("tokenizer.dade.pre", "glm4");  // no BOS id
        b.set_bool("tokenizer.dade.add_bos_token", true);
    }));
    ASSERT_TRUE(v);
    EXPECT_THROW(v->tokenize("ab", true), std::runtime_error);
    EXPECT_EQ(v->tokenize("ab", false).size(), 2u);
    RodivLogCapture cap;
    rodiv_token out[8];
    // The member function throws, while the public function catches that, logs one error and
    // answers INT32_MIN. The buffer has room for the result, so the value cannot be taken for the
    // negative count that a short buffer gives.
    EXPECT_EQ(rodiv_tokenize(v.get(), "ab", 2, out, 8, true, false), INT32_MIN);
    EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_ERROR).size(), 1u);

    auto spm = quiet_load(with(spm_small(), "rodiv", [](GgufBuilder & b) {
        b.set_bool("tokenizer.dade.add_eos_token", true);
        // The vocabulary has 25 tokens, ids 0 to 24, so 99 lies past its end.
        b.set_u32("tokenizer.dade.eos_token_id", 99);  // bad: keeps the default
    }));
    EXPECT_EQ(spm->token_eos(), 2);
}

// ---------------------------------------------------------------------------
// Special-token partition and TEST hashing
// ---------------------------------------------------------------------------

rodiv_token test_hash(const std::string & chunk, uint64_t n) {
    // The chunk must not be empty, as its first byte seeds the hash. Bytes count as 0 to 255. For
    // "ab" the hash is 97 * 31 + 98 = 3105, which is id 105 with 1000 tokens. Chunks have at most
    // five bytes, so the sum stays far below the 64-bit limit.
    uint64_t h = uint8_t(chunk[0]);
    for (size_t i = 1; i < chunk.size(); ++i) {
        h = h * 31 + uint8_t(chunk[i]);
    }
    return rodiv_token(h % n);
}

ids test_ids(const std::string & text, uint64_t n) {
    ids out;
    // The text is cut every five bytes, without regard to characters, and the last chunk may be
    // shorter: "abcdefg" gives "abcde" and "fg". Cutting starts anew with each call, so every raw
    // fragment has to be passed by itself.
    for (size_t i = 0; i < text.size(); i += 5) {
        out.push_back(test_hash(text.substr(i, 5), n));
    }
    return out;
}

TEST(VocabTokenize, TestHashing) {
    auto v = quiet_load([](GgufBuilder & b) { write_test(b, 1000); });
    ASSERT_TRUE(v);
    // The hash is written out here so that the check does not rest on test_hash: it comes to
    // 92,599,395, so the id is 395.
    EXPECT_EQ(v->tokenize("abcde", false), (ids{ rodiv_token((((97ull * 31 + 98) * 31 + 99) * 31 + 100) * 31 + 101) % 1000 }));
    EXPECT_EQ(v->tokenize("abcdefg", false).size(), 2u);
    EXPECT_EQ(v->tokenize("abcdefg", false), test_ids("abcdefg", 1000));
    EXPECT_EQ(v->tokenize("\xFF\xFE\x80", false), test_ids("\xFF\xFE\x80", 1000));
    // A plain token of this vocabulary type prints as its id in lowercase hex, so 10 and 255
    // together give "a" and "ff".
    EXPECT_EQ(v->token_to_piece(255), "ff");
    EXPECT_EQ(v->detokenize({ 10, 255 }, false), "aff");
}

// A TEST vocabulary with special tokens: "<mask>" strips on the left by the
// pre-tokenizer name, the phi-3 rule makes the special tokens strip on the
// right.
Vocab test_specials() {
    Vocab v;
    // The 40 plain tokens put the special ones at the ids 40 to 43. They also count towards the
    // modulus of the hash, so a token added here changes the expected ids of raw text.
    for (int i = 0; i < 40; ++i) {
        v.add("t" + std::to_string(i));
    }
    v.add("<mask>", 0, TT_USER_DEFINED);   // 40
    v.add("<ctl>", 0, TT_CONTROL);         // 41
    v.add("ab", 0, TT_USER_DEFINED);       // 42
    v.add("abc", 0, TT_USER_DEFINED);      // 43
    return v;
}

TEST(VocabTokenize, SpecialTokenPartition) {
    // This must equal the size of the vocabulary, 40 plain tokens and 4 special ones, because the
    // tokenizer takes its hash modulo that size.
    const uint64_t n = 44;
    auto v = quiet_load(with(test_specials(), "test", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "mmbert"); }));
    ASSERT_TRUE(v);
    auto cat = [](std::initializer_list<ids> parts) {
        ids out;
        for (const auto & p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // In "abcab" the text "abc" is taken before "ab" is looked for; the other order would split it
    // into "ab", a raw "c" and "ab". A fragment that loses all its characters to stripping leaves
    // no id. Without parse-special "q<ctl>q" is seven raw bytes and so two hashed chunks.
    const struct {
        const char * name;
        std::string  text;
        bool         parse_special;
        ids          want;
    } cases[] = {
        { "lstrip swallows spaces before", "a  <mask>", false, cat({ test_ids("a", n), { 40 } }) },
        { "spaces only vanish", " \t <mask>x", false, cat({ { 40 }, test_ids("x", n) }) },
        { "no rstrip: spaces after stay", "<mask>  x", false, cat({ { 40 }, test_ids("  x", n) }) },
        { "two occurrences", "x<mask>y<mask>z", false,
          cat({ test_ids("x", n), { 40 }, test_ids("y", n), { 40 }, test_ids("z", n) }) },
        { "longer text first hides the shorter", "abcab", false, { 43, 42 } },
        { "control token only with parse-special", "q<ctl>q", false, test_ids("q<ctl>q", n) },
        { "control token split with parse-special", "q<ctl>q", true, cat({ test_ids("q", n), { 41 }, test_ids("q", n) }) },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(v->tokenize(c.text, false, c.parse_special), c.want) << c.name;
    }

    {
        // The phi-3 rule needs the four texts it sets or clears.
        RodivLogCapture quiet;
        EXPECT_FALSE(vocab_test::load(with(test_specials(), "test", [](GgufBuilder & b) {
                         b.set_str("general.name", "phi3-test");
                     })).vocab);
    }
    std::unique_ptr<rodiv_vocab> phi;
    Vocab with_four = test_specials();
    for (const char * t : { "<unk>", "<s>", "</s>", "<|endoftext|>" }) {
        with_four.add(t, 0, TT_CONTROL);
    }
    phi = quiet_load(with(with_four, "test", [](GgufBuilder & b) { b.set_str("general.name", "phi3-test"); }));
    ASSERT_TRUE(phi);
    // The four added texts take the ids 44 to 47 and raise the modulus to 48, so the earlier n
    // cannot be used here.
    const uint64_t n2 = with_four.tokens.size();
    EXPECT_EQ(phi->tokenize("x<mask> \n y", false), (ids{ test_hash("x", n2), 40, test_hash("y", n2) }));
    EXPECT_EQ(phi->tokenize("x<s>  y", false, true), (ids{ test_hash("x", n2), 45, test_hash("  y", n2) }));
}

// The partition as a plain list walk, token after token, the reference for
// the single-walk form: fragments as (token id or -1, offset, length).
struct RefFragment {
    // -1 marks raw text, and only then do off and len mean anything. A token found in the text is
    // stored with both at 0.
    rodiv_token id;
    int64_t     off, len;
};

// Starts from one fragment that spans the text and lets each special token in turn split the
// fragments still raw. What one token has claimed is no longer seen by the next, so the order of
// the tokens decides how overlapping texts are split.
std::vector<RefFragment> reference_partition(const rodiv_vocab & v, const std::string & text, bool parse_special) {
    std::list<RefFragment> frags;
    if (!text.empty()) {
        frags.push_back({ -1, 0, int64_t(text.size()) });
    }
    std::vector<rodiv_token> cache;
    for (rodiv_token id = 0; id < rodiv_token(v.n_tokens()); ++id) {
        if (v.token_get_attr(id) & (RODIV_TOKEN_ATTR_UNKNOWN | RODIV_TOKEN_ATTR_CONTROL | RODIV_TOKEN_ATTR_USER_DEFINED)) {
            cache.push_back(id);
        }
    }
    // Longer texts come first, so that a short token does not break up a longer one containing it.
    // The sort is stable, so texts of equal length are tried in the order of their ids.
    std::stable_sort(cache.begin(), cache.end(), [&](rodiv_token a, rodiv_token b) {
        return strlen(v.token_get_text(a)) > strlen(v.token_get_text(b));
    });
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    for (rodiv_token id : cache) {
        const int attr = v.token_get_attr(id);
        // Without parse-special, control and unknown tokens are passed over and their spelling
        // stays raw text. User-defined tokens are split out either way.
        if (!parse_special && (attr & (RODIV_TOKEN_ATTR_CONTROL | RODIV_TOKEN_ATTR_UNKNOWN))) {
            continue;
        }
        const std::string tok = v.token_get_text(id);
        for (auto it = frags.begin(); it != frags.end();) {
            if (it->id != -1) {
                ++it;
                continue;
            }
            int64_t off = it->off, len = it->len;
            // erase returns the position after the removed fragment, and the inserts below go in
            // front of it. The new pieces thus stand in text order where the old one was, and the
            // outer loop goes on behind them; the inner loop has already searched them to the end.
            // A list keeps this iterator valid through the inserts.
            it = frags.erase(it);
            while (true) {
                // The search runs on a copy of just this fragment, so a match cannot reach into a
                // neighbour, and m counts from off, not from the start of the text.
                const size_t m = text.substr(size_t(off), size_t(len)).find(tok);
                if (m == std::string::npos) {
                    if (len > 0) {
                        frags.insert(it, { -1, off, len });
                    }
                    break;
                }
                int64_t left = int64_t(m);
                // Stripping stops at the start of the fragment (left > 0), so it does not take
                // characters from what lies before it.
                while ((attr & RODIV_TOKEN_ATTR_LSTRIP) && left > 0 && ws(text[size_t(off + left - 1)])) {
                    left--;
                }
                if (left > 0) {
                    frags.insert(it, { -1, off, left });
                }
                frags.insert(it, { id, 0, 0 });
                int64_t r_off = off + int64_t(m + tok.size());
                int64_t r_len = off + len - r_off;
                while ((attr & RODIV_TOKEN_ATTR_RSTRIP) && r_len > 0 && ws(text[size_t(r_off)])) {
                    r_off++;
                    r_len--;
                }
                // The rest becomes the fragment to search, so further occurrences of the same
                // token are found in the same pass.
                off = r_off;
                len = r_len;
            }
        }
    }
    return { frags.begin(), frags.end() };
}

TEST(VocabTokenize, PartitionMatchesThePlainWalk) {
    Vocab base;
    for (int i = 0; i < 30; ++i) {
        base.add("t" + std::to_string(i));
    }
    // These texts overlap on purpose of the order rule: "aba" and "b a" are equally long and
    // compete by id, while "ab" and "ba" get only what those two leave. In "ab a" the token "b a"
    // wins and a raw "a" remains. The four control texts are ones the phi-3 rule needs for
    // loading.
    for (const char * t : { "<mask>", "ab", "aba", "b a", "ba", "<s>", "</s>", "<unk>", "<|endoftext|>" }) {
        const bool ctl = t[0] == '<' && std::string(t) != "<mask>";
        base.add(t, 0, ctl ? TT_CONTROL : TT_USER_DEFINED);
    }
    const auto lstrip = quiet_load(with(base, "test", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "mmbert"); }));
    const auto rstrip = quiet_load(with(base, "test", [](GgufBuilder & b) { b.set_str("general.name", "phi-3"); }));
    ASSERT_TRUE(lstrip && rstrip);
    const char * const pieces[] = { "a", "b", " ", "  ", "\n", "<mask>", "<s>", "x", "ab", "aba" };
    std::mt19937 rng(5);
    // The same tokens are loaded twice, once stripping white space on the left and once on the
    // right, so both directions are compared with the reference.
    for (const rodiv_vocab * v : { lstrip.get(), rstrip.get() }) {
        const uint64_t n = v->n_tokens();
        for (int i = 0; i < 2000; ++i) {
            std::string text;
            // Zero to eleven pieces are joined; zero gives the empty text, which must yield no
            // ids.
            for (int k = int(rng() % 12); k > 0; --k) {
                text += pieces[rng() % std::size(pieces)];
            }
            const bool parse = rng() % 2;
            ids want;
            for (const RefFragment & f : reference_partition(*v, text, parse)) {
                if (f.id >= 0) {
                    want.push_back(f.id);
                } else {
                    // Hashing starts anew at each raw fragment, so a boundary off by one byte
                    // generally changes the ids even where the same special tokens are found.
                    const ids raw = test_ids(text.substr(size_t(f.off), size_t(f.len)), n);
                    want.insert(want.end(), raw.begin(), raw.end());
                }
            }
            ASSERT_EQ(v->tokenize(text, false, parse), want) << "'" << text << "' parse " << parse;
        }
    }
}

// ---------------------------------------------------------------------------
// Pieces and detokenize
// ---------------------------------------------------------------------------

TEST(VocabTokenize, TokenToPiece) {
    auto v = quiet_load(with(spm_small(), "rodiv"));
    ASSERT_TRUE(v);
    char buf[16] = {};
    // A control token has no text unless special tokens are asked for: length 0 here, 3 bytes in
    // the next call.
    EXPECT_EQ(v->token_to_piece(1, buf, sizeof buf, 0, false), 0);
    EXPECT_EQ(v->token_to_piece(1, buf, sizeof buf, 0, true), 3);
    EXPECT_EQ(std::string(buf, 3), "<s>");
    EXPECT_EQ(v->token_to_piece(3, buf, sizeof buf, 0, false), 1);  // the byte of "<0x0A>"
    EXPECT_EQ(buf[0], '\n');

    char two[2] = { 'X', 'Y' };
    EXPECT_EQ(v->token_to_piece(20, two, 2, 0, true), -6);  // "<mask>"
    EXPECT_EQ(two[0], 'X');
    EXPECT_EQ(v->token_to_piece(18, buf, sizeof buf, 1, false), 1);  // " a" less its space
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(v->token_to_piece(18, buf, sizeof buf, 0, false), 2);
    // The member function throws on an id outside the vocabulary, whereas the public functions
    // tested further down answer such ids with a neutral value.
    EXPECT_THROW(v->token_to_piece(99, buf, sizeof buf, 0, false), std::out_of_range);
    EXPECT_EQ(v->byte_to_token(0x0A), 3);
    EXPECT_EQ(v->byte_to_token('a'), 7);  // no "<0x61>": the one-byte text

    // A byte-level piece with a code point outside the alphabet.
    Vocab base = bpe_small({ "a\xE4\xB8\xAD" });
    base.merges = { "a b" };
    auto bpe = quiet_load(with(base, "gpt2", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gpt-2"); }));
    // Id 256 is the first token after the byte symbols. The letter is decoded as usual; the
    // character outside the alphabet is replaced by a note with its bytes in hex (e4b8ad) followed
    // by the token's whole text, which is why an "a" comes right after the hex digits.
    EXPECT_EQ(bpe->token_to_piece(256), "a[UNK_BYTE_0xe4b8ada\xE4\xB8\xAD]");
    EXPECT_EQ(rodiv_decode_text(byte_encode("x \n\xFF")), "x \n\xFF");
}

TEST(VocabTokenize, DetokenizeCleanSpaces) {
    const std::string m = k_space_mark;
    // The space goes before the punctuation marks shown and before "'s", "'m", "'re" and "'ve",
    // and on both sides of a lone apostrophe. It stays before "n't", "'ll" and "'d".
    const struct {
        std::string piece;
        std::string want;
    } cases[] = {
        { "Hello" + m + "," + m + "world" + m + "!", "Hello, world!" },
        { "it" + m + "'s", "it's" },
        { "I" + m + "'m" + m + "here" + m + "?", "I'm here?" },
        { "they" + m + "'re" + m + "we" + m + "'ve", "they're we've" },
        { "do" + m + "n't", "do n't" },
        { "we" + m + "'ll", "we 'll" },
        { "he" + m + "'d", "he 'd" },
        { "a" + m + "'" + m + "b", "a'b" },
        { m + ".", " ." },  // the first byte is kept
    };
    Vocab v;
    v.add("<unk>", 0, TT_UNKNOWN);
    v.add("<s>", 0, TT_CONTROL);
    v.add("</s>", 0, TT_CONTROL);
    for (const auto & c : cases) {
        v.add(c.piece);
    }
    auto voc = quiet_load(with(v, "rodiv", [](GgufBuilder & b) {
        b.set_bool("tokenizer.dade.clean_spaces", true);
        // With the prefix on, detokenizing would drop the space of the first piece, and the " ."
        // case could not show that cleaning keeps the first byte.
        b.set_bool("tokenizer.dade.add_space_prefix", false);
    }));
    ASSERT_TRUE(voc);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Each case is stored as one token behind the three special ones, so case i has the id 3 +
        // i.
        EXPECT_EQ(voc->detokenize({ rodiv_token(3 + i) }, false), cases[i].want) << cases[i].piece;
    }
}

TEST(VocabTokenize, DetokenizeRemoveSpecialAndBuffers) {
    auto v = quiet_load(with(spm_small(), "rodiv", [](GgufBuilder & b) {
        b.set_bool("tokenizer.dade.add_eos_token", true);
    }));
    ASSERT_TRUE(v);
    char buf[32];
    const rodiv_token t[] = { 1, 18, 8, 2 };  // <s> ▁a b </s>
    int32_t n = v->detokenize(t, 4, buf, sizeof buf, true, true);
    EXPECT_EQ(std::string(buf, size_t(n)), " ab");  // BOS dropped: the space stays
    n = v->detokenize(t, 4, buf, sizeof buf, false, true);
    EXPECT_EQ(std::string(buf, size_t(n)), "<s> ab</s>");
    n = v->detokenize(t + 1, 2, buf, sizeof buf, false, false);
    EXPECT_EQ(std::string(buf, size_t(n)), "ab");  // first piece loses the prefix space
    // The full text takes 3 + 2 + 1 + 4 = 10 bytes; a buffer of 3 gets the negative of that.
    EXPECT_EQ(v->detokenize(t, 4, buf, 3, false, true), -10);
    EXPECT_EQ(v->detokenize({}, false), "");

    auto no_bos = quiet_load(with(spm_small(), "rodiv", [](GgufBuilder & b) {
        b.set_bool("tokenizer.dade.add_bos_token", false);
    }));
    // Removing special tokens drops a BOS only if the vocabulary is set to add one. Only three ids
    // are passed, so "</s>" plays no part here.
    n = no_bos->detokenize(t, 3, buf, sizeof buf, true, true);
    EXPECT_EQ(std::string(buf, size_t(n)), "<s> ab");  // BOS kept: add-BOS is off
}

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------

TEST(VocabTokenize, PublicFunctionsBuffersAndBadIds) {
    const rodiv_vocab & v = vocab_test::spm();
    const std::string text = "the fox";
    const ids all = v.tokenize(text, true);
    // The mixed list further down reads all[1] and all[2], so the text has to give at least three
    // ids.
    ASSERT_GT(all.size(), 2u);
    // Filled with a value that is no token id, so that any write by the call with the short buffer
    // would show.
    std::vector<rodiv_token> buf(all.size(), -7);
    // A buffer one id too short gives the negative count and is left untouched; the same call with
    // the exact size then succeeds.
    EXPECT_EQ(rodiv_tokenize(&v, text.data(), int32_t(text.size()), buf.data(), int32_t(all.size()) - 1, true, false),
              -int32_t(all.size()));
    EXPECT_EQ(buf, std::vector<rodiv_token>(all.size(), -7));
    EXPECT_EQ(rodiv_tokenize(&v, text.data(), int32_t(text.size()), buf.data(), int32_t(all.size()), true, false),
              int32_t(all.size()));
    EXPECT_EQ(buf, all);
    EXPECT_EQ(rodiv_tokenize(&v, nullptr, 0, buf.data(), 0, false, false), 0);
    {
        RodivLogCapture quiet;
        EXPECT_EQ(rodiv_tokenize(&v, text.data(), -1, buf.data(), 4, false, false), INT32_MIN);
    }

    const int32_t n = rodiv_vocab_n_tokens(&v);
    // The id just below the range, the first one past it and both ends of the integer type. Each
    // of these functions has to answer without throwing, since they can be called with any number.
    for (rodiv_token bad : { -1, n, INT32_MAX, INT32_MIN }) {
        EXPECT_EQ(rodiv_vocab_get_text(&v, bad), nullptr) << bad;
        EXPECT_EQ(rodiv_vocab_get_score(&v, bad), 0.0f) << bad;
        EXPECT_EQ(rodiv_vocab_get_attr(&v, bad), RODIV_TOKEN_ATTR_UNDEFINED) << bad;
        EXPECT_FALSE(rodiv_vocab_is_control(&v, bad)) << bad;
        EXPECT_FALSE(rodiv_vocab_is_eog(&v, bad)) << bad;
        char piece[8];
        EXPECT_EQ(rodiv_token_to_piece(&v, bad, piece, 8, 0, true), 0) << bad;
    }
    EXPECT_STREQ(rodiv_vocab_get_text(&v, 1), "<s>");
    EXPECT_TRUE(rodiv_vocab_is_control(&v, 1));
    EXPECT_TRUE(rodiv_vocab_is_eog(&v, 2));
    EXPECT_EQ(rodiv_vocab_type(&v), RODIV_VOCAB_TYPE_SPM);
    EXPECT_EQ(rodiv_vocab_bos(&v), 1);
    EXPECT_EQ(rodiv_vocab_eos(&v), 2);
    EXPECT_EQ(rodiv_vocab_nl(&v), 13);
    EXPECT_TRUE(rodiv_vocab_get_add_bos(&v));
    EXPECT_FALSE(rodiv_vocab_get_add_eos(&v));

    char out[64];
    // The ids -5 and n + 3 lie outside the vocabulary and are passed over, so the text must equal
    // that of the three good ids alone.
    const rodiv_token mixed[] = { 1, -5, all[1], n + 3, all[2] };
    const int32_t len = rodiv_detokenize(&v, mixed, 5, out, sizeof out, false, false);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(out, size_t(len)), v.detokenize(ids{ 1, all[1], all[2] }, false));
    char small[2];
    EXPECT_LT(rodiv_token_to_piece(&v, all[1], small, 0, 0, true), 0);
}

// ---------------------------------------------------------------------------
// Round trip
// ---------------------------------------------------------------------------

std::string utf8(uint32_t c) {
    // U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. Surrogates are not checked, so the caller
    // has to keep them out.
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | (c >> 18));
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

std::string random_text(std::mt19937 & rng) {
    static const std::vector<std::string> pieces = {
        "the", "Fox", "don't", "we're", "I'LL", "it's", "'", "''", " ", "  ", "   ", "\t", "\n", "\r\n", "\n\n",
        "0", "12", "345", "67890", "3.14", "-", "!", "?", ",", ".", "...", "(x)", "$", "@", "#",
        "caf\xC3\xA9", "na\xC3\xAFve", "\xC3\x9F", "\xD0\x9F\xD1\x80\xD0\xB8", "\xE4\xBD\xA0\xE5\xA5\xBD",
        "\xE3\x81\x93\xE3\x82\x93", "\xD9\x85\xD8\xB1\xD8\xAD", "\xE0\xA4\xA8\xE0\xA4\xAE", "e\xCC\x81",
        "\xF0\x9F\x98\x80", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xE2\x80\x8D", "\xE3\x80\x80", "\xC2\xA0",
        "\xEF\xBC\x91\xEF\xBC\x92", "\xD9\xA1\xD9\xA2", "\xE2\x96\x81", "<|endoftext|>", "<|im_end|>",
    };
    // How a distribution turns raw values into numbers is left to the standard library, so the
    // same seed may give other texts with another library, unlike the tests that use rng()
    // directly.
    std::uniform_int_distribution<size_t> len(0, 12);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<uint32_t> any_cp(0x20, 0x2FFFF);
    std::string s;
    const size_t n = len(rng);
    for (size_t i = 0; i < n; ++i) {
        if (rng() % 8 == 0) {
            uint32_t c = any_cp(rng);
            // Surrogates have no valid UTF-8 form, and malformed bytes do not come back unchanged
            // from BPE, so a code point in that range is replaced by "A".
            if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0x41;
            }
            s += utf8(c);
        } else {
            s += pieces[pick(rng)];
        }
    }
    return s;
}

TEST(VocabTokenize, BpeRoundTripOfRandomText) {
    auto v = quiet_load([](GgufBuilder & b) {
        write_bpe(b);
        // Cleaning would remove spaces before punctuation, and the text could not come back byte
        // for byte.
        b.set_bool("tokenizer.dade.clean_spaces", false);
    });
    ASSERT_TRUE(v);
    std::mt19937 rng(16);
    int failures = 0;
    // Stops after five failures, as each one prints its text and a broken tokenizer would
    // otherwise flood the output.
    for (int i = 0; i < 10000 && failures < 5; ++i) {
        const std::string s   = random_text(rng);
        // Special tokens are not parsed, so "<|endoftext|>" in a random text is tokenized as
        // ordinary characters. Parsed, it would become a control token, which the detokenize call
        // below prints as nothing.
        const ids         tok = v->tokenize(s, false, false);
        const std::string back = v->detokenize(tok, false);
        if (back != s) {
            ADD_FAILURE() << "round trip " << i << ": '" << s << "' came back as '" << back << "'";
            failures++;
        }
    }
}

TEST(VocabTokenize, ConcurrentCallsAgree) {
    const rodiv_vocab & spm = vocab_test::spm();
    const rodiv_vocab & bpe = vocab_test::bpe();
    const std::string text = corpus() + "<|im_end|>" + corpus();
    // The expected ids are worked out before any thread starts, so the comparison is with results
    // from undisturbed calls.
    const ids want_spm = spm.tokenize(text, true, true);
    const ids want_bpe = bpe.tokenize(text, true, true);
    ids got_spm, got_bpe;
    std::thread a([&] { got_spm = spm.tokenize(text, true, true); });
    std::thread b([&] { got_bpe = bpe.tokenize(text, true, true); });
    // Runs on this thread while the second thread tokenizes with the same vocabulary, so reading
    // by different functions at once is tested too.
    const std::string back = bpe.detokenize(want_bpe, true);
    // Both threads write to variables of this function, so they must be joined before those are
    // read and before the function ends.
    a.join();
    b.join();
    EXPECT_EQ(got_spm, want_spm);
    EXPECT_EQ(got_bpe, want_bpe);
    // The BOS added by the tokenizer is printed as well, because special tokens are asked for, and
    // so stands in front of the text.
    EXPECT_EQ(back, "<|endoftext|>" + text);
}

TEST(VocabTokenize, MalformedTextDoesNotCrash) {
    auto bpe = quiet_load([](GgufBuilder & b) { write_bpe(b); });
    const rodiv_vocab & spm = vocab_test::spm();
    std::mt19937 rng(61);
    for (int i = 0; i < 500; ++i) {
        // Up to 23 bytes of any value, zero bytes included; the length is carried by the string
        // and not by a terminator.
        std::string s(rng() % 24, '\0');
        for (char & c : s) {
            c = char(rng() % 256);
        }
        EXPECT_NO_THROW(bpe->tokenize(s, true, true));
        EXPECT_NO_THROW(spm.tokenize(s, true, true));
        // Every byte has a byte token, so SentencePiece keeps every byte; an
        // escaped space whose first byte a stray lead byte swallowed comes
        // back as the escape's own bytes.
        std::string back = spm.detokenize(spm.tokenize(s, false, false), false);
        // Detokenized text may still hold the mark as its own three bytes, so it is turned back
        // into a space before comparing. The one-byte replacement holds no mark, and the search
        // goes on from p.
        for (size_t p = back.find(k_space_mark); p != std::string::npos; p = back.find(k_space_mark, p)) {
            back.replace(p, k_space_mark.size(), " ");
        }
        EXPECT_EQ(back, s);
    }
}

} // namespace


// ---------------------------------------------------------------------------
// Hostile texts
// ---------------------------------------------------------------------------

// Every allocation through new in this program is counted, so a test sees
// the most heap a call held at once.
namespace {

// Atomic because tests in this program allocate from several threads at once. Both start from
// constants, so they are ready before any constructor of a global object allocates.
std::atomic<size_t> g_heap_live{ 0 };
std::atomic<size_t> g_heap_peak{ 0 };

// The heap a call held at its peak beyond what was held before it.
size_t heap_peak_of(const std::function<void()> & call) {
    const size_t before = g_heap_live.load();
    // The peak is set back to the present level, or an earlier and higher peak would be reported
    // for this call. Allocations by other threads during the call count as well, so nothing else
    // should be running.
    g_heap_peak         = before;
    call();
    return g_heap_peak.load() - before;
}

} // namespace

void * operator new(size_t n) {
    // malloc(0) may return null, which would look like a failure here; operator new has to return
    // a valid pointer for size 0 as well.
    void * p = malloc(n ? n : 1);
    if (!p) {
        throw std::bad_alloc();
    }
    // The usable size is counted and not n, because operator delete sees only the pointer and can
    // ask for the same figure again. This keeps additions and subtractions equal.
    const size_t live = g_heap_live += malloc_usable_size(p);
    size_t       peak = g_heap_peak.load();
    // Raises the peak to live unless it is already as high. A failed exchange loads the current
    // peak into the local variable, so the loop ends once another thread has stored a higher value
    // or this one has succeeded.
    while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}
// The array and sized forms are passed on to the plain ones, so that each block is counted once,
// whichever form asks for or returns it.
void * operator new[](size_t n) { return operator new(n); }
void operator delete(void * p) noexcept {
    if (p) {
        // The size must be read before free, after which the pointer may no longer be used.
        g_heap_live -= malloc_usable_size(p);
        free(p);
    }
}
void operator delete[](void * p) noexcept { operator delete(p); }
void operator delete(void * p, size_t) noexcept { operator delete(p); }
void operator delete[](void * p, size_t) noexcept { operator delete(p); }

namespace {

// A megabyte of text built so that some stage of tokenizing is at its most
// expensive per byte: bytes that are no UTF-8 (each becomes U+FFFD, three
// byte-level symbols and three byte tokens), one long word, many one-byte
// words, runs every pair of which merges. However the text is made, the
// heap a call holds stays within 80 bytes per byte of text (the ids it
// returns included).
TEST(HostileTokenize, HeapGrowsWithTheTextByASmallFactor) {
    const size_t n = size_t(1) << 20;
    const auto repeat = [=](const std::string & unit) {
        std::string t;
        t.reserve(n + unit.size());
        // The result has at least n bytes and may exceed that by less than one unit, so units are
        // never cut off. The bound below is still worked out from n.
        while (t.size() < n) {
            t += unit;
        }
        return t;
    };
    // Runs of "a" merge pair by pair into ever longer tokens.
    Vocab chains = bpe_small({});
    // Adds the tokens of 2, 4, 8 up to 64 letters, each with the merge that joins two halves. A
    // long run of "a" is thereby merged over and over, level by level.
    for (std::string a = "a"; a.size() < 64; a += a) {
        chains.merges.push_back(a + " " + a);
        chains.add(a + a);
    }
    auto chained = quiet_load(with(chains, "gpt2", [](GgufBuilder & b) { b.set_str("tokenizer.dade.pre", "gpt-2"); }));
    Vocab spm_chains = spm_vocab();
    for (std::string a = "aa"; a.size() <= 64; a += a) {
        // Texts the fixture already has keep their own id and score. The added ones score by
        // length, so a longer join goes before a shorter one.
        if (spm_chains.id(a) < 0) {
            spm_chains.add(a, float(a.size()));
        }
    }
    auto spm_chained = quiet_load(with(spm_chains, "rodiv"));
    ASSERT_TRUE(chained && spm_chained);
    // The entries hold references, so the two vocabularies loaded above have to live until the
    // loops are done.
    const struct {
        const char *        name;
        const rodiv_vocab & vocab;
    } vocabs[] = { { "BPE", vocab_test::bpe() },
                   { "SentencePiece", vocab_test::spm() },
                   { "BPE chains", *chained },
                   { "SentencePiece chains", *spm_chained } };
    const struct {
        const char * name;
        std::string  text;
    } texts[] = {
        { "0xFF bytes", std::string(n, '\xff') },
        { "cut-short sequences", repeat("\xe4\xb8") },
        { "one letter", std::string(n, 'a') },
        { "spaces", std::string(n, ' ') },
        { "punctuation", std::string(n, '!') },
        { "letters and punctuation", repeat("a!") },
        { "one-letter words", repeat("a ") },
        { "digits", std::string(n, '1') },
        { "two-byte letters", repeat("\xc3\xa9") },
        { "ideographs", repeat("\xe4\xb8\x80") },
        { "a bit of everything", repeat("a1!\xff \n") },
    };
    for (const auto & v : vocabs) {
        for (const auto & t : texts) {
            size_t       count = 0;
            // The text was built before the measurement and is not counted, while the returned ids
            // still exist when their size is taken and therefore are.
            const size_t peak  = heap_peak_of([&] { count = v.vocab.tokenize(t.text, false, true).size(); });
            // The limit is 80 * 1,048,576 = 83,886,080 bytes. A stage that keeps a larger record
            // per byte or per symbol can exceed it, and the message then names the vocabulary, the
            // text and the ratio reached.
            EXPECT_LE(peak, 80 * n) << v.name << ", " << t.name << ": " << count << " tokens, "
                                    << double(peak) / double(n) << " bytes of heap per byte of text";
        }
    }
}

} // namespace

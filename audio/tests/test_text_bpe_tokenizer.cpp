// The BPE tokenizer core on a hand vocabulary of 30 tokens whose merge
// ranks are set by hand, so that each expected id list is worked out from
// the rules alone: rank order and the leftmost of equal ranks, both byte
// fall-backs, special tokens inside words and their whitespace attributes
// (in the C locale), special parsing switched off, decoding of byte
// characters and of characters outside them, and the refusals.
#include "framework/text/bpe_tokenizer/bpe_tokenizer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "audio_test_util.h"
#include "unicode.h"

namespace test_text_bpe_tokenizer {

using namespace rodiv_tokenizer_bundled;
using audio_test::error_message;
using Ids = std::vector<int32_t>;

namespace {

// "\u0120" is the byte character of the space, "\u010A" that of the line
// feed.
BpeVocabulary hand_vocabulary(int32_t type = 25) {
    BpeVocabulary v;
    v.pre_tokenizer_type = type;
    const std::pair<const char *, int32_t> normal[] = {
        {"a", 0},   {"b", 1},   {"c", 2},   {"d", 3},   {"ab", 4},   {"bc", 5},     {"abc", 6},
        {"x", 7},   {"xx", 8},  {"h", 9},   {"i", 10},  {"hi", 11},  {"\u0120", 12}, {"\u0120\u0120", 13},
        {"<0x0A>", 14}, {"<0x20>", 15}, {"\u2192", 16}, {"y", 17}, {"\u010A", 18}, {"n", 19},
        {"t", 20},  {"tt", 21}, {"m", 22}, {"mm", 23},
    };
    for (const auto & [text, id] : normal) {
        v.token_to_id[text] = id;
        v.id_to_token[id] = TokenData{text, kTokenNormal};
    }
    const std::pair<const char *, int32_t> special[] = {
        {"<s>", kTokenControl},                       // 24: only with special parsing
        {"<L>", kTokenUserDefined | kTokenStripLeft}, // 25
        {"<R>", kTokenUserDefined | kTokenStripRight},// 26
        {"<P>", kTokenUserDefined},                   // 27
        {"<long>", kTokenUserDefined},                // 28
        {"<lo", kTokenUserDefined},                   // 29: a prefix of 28, cut after it
    };
    int32_t id = 24;
    for (const auto & [text, attributes] : special) {
        v.token_to_id[text] = id;
        v.id_to_token[id] = TokenData{text, attributes};
        ++id;
    }
    // "a b" merges late, "b c" early, "a bc" after both; "x x" one rank for
    // every position; "c d" joins into a text with no token (fall-back);
    // "t t" and "m m" with equal ranks: the leftmost pair of the two wins.
    v.merge_ranks.insert("a", "b", 9);
    v.merge_ranks.insert("b", "c", 2);
    v.merge_ranks.insert("a", "bc", 7);
    v.merge_ranks.insert("ab", "c", 1);  // never reached: "b c" goes first
    v.merge_ranks.insert("x", "x", 3);
    v.merge_ranks.insert("h", "i", 4);
    v.merge_ranks.insert("c", "d", 0);
    v.merge_ranks.insert("\u0120", "\u0120", 5);
    v.merge_ranks.insert("t", "t", 6);
    v.merge_ranks.insert("m", "m", 6);
    rebuild_special_tokens_cache(v);
    return v;
}

// Runs a test body in the C locale and restores the previous one.
class CLocale {
public:
    CLocale() : saved_(std::setlocale(LC_CTYPE, nullptr)) { std::setlocale(LC_CTYPE, "C"); }
    ~CLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }

private:
    std::string saved_;
};

}  // namespace

TEST(BpeTokenizer, EncodesByTheRules) {
    const BpeVocabulary v = hand_vocabulary();
    const CLocale c_locale;
    struct Case {
        const char * name;
        std::string text;
        bool parse_special;
        Ids expected;
    };
    const Case cases[] = {
        {"empty text", "", true, {}},
        {"lowest rank first", "abc", true, {6}},                       // b+c, then a+bc
        {"rank beats position", "ab", true, {4}},
        {"equal ranks leftmost", "xxx", true, {8, 7}},                 // xx then x
        {"four equal pieces", "xxxx", true, {8, 8}},
        {"equal rank pairs of two letters", "ttmm", true, {21, 23}},
        {"merged text without token falls back to bytes", "cd", true, {2, 3}},
        {"byte without token is dropped", "aqb", true, {0, 1}},         // "aqb" one word, q dropped
        // "hi", " ", " hi": the space before a word stays with it, unmerged.
        {"space before a word", "hi  hi", true, {11, 12, 12, 11}},
        {"special token alone", "<P>", true, {27}},
        {"special token inside a word", "xx<P>xx", true, {8, 27, 8}},
        {"control token with parsing on", "hi<s>hi", true, {11, 24, 11}},
        {"control token with parsing off is text", "<s>", false, {}},
        {"user-defined token with parsing off", "hi<P>", false, {11, 27}},
        {"longest special first", "<long><lo", true, {28, 29}},
        {"strip left drops whitespace before", "a \t\v\f\r\n<L>", true, {0, 25}},
        {"strip right drops whitespace after", "<R> \t\n b", true, {26, 1}},
        {"strip right to the end", "<R>   ", true, {26}},
        {"no strip keeps the spaces", "a  <P>", true, {0, 13, 27}},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(tokenize_bpe(v, c.text, c.parse_special), c.expected) << c.name;
    }
}

TEST(BpeTokenizer, EmptySpecialTextMatchesNothing) {
    BpeVocabulary v = hand_vocabulary();
    v.id_to_token[40] = TokenData{"", kTokenUserDefined};
    rebuild_special_tokens_cache(v);
    EXPECT_EQ(tokenize_bpe(v, "xx<P>", true), (Ids{8, 27}));
}

TEST(BpeTokenizer, ByteFallbackOfTypes46And47UsesHexTokens) {
    for (int32_t type : {46, 47}) {
        const BpeVocabulary v = hand_vocabulary(type);
        EXPECT_FALSE(bpe_split_settings(type).byte_encoding);
        // "[^\n]+|[\n]+": "hi", then the line feed with no token of its own.
        EXPECT_EQ(tokenize_bpe(v, "hi\n", true), (Ids{11, 14})) << type;
        EXPECT_EQ(tokenize_bpe(v, "h i", true), (Ids{9, 15, 10})) << type;
    }
    // The byte-level types look the byte up as a one-byte text instead.
    const BpeVocabulary v = hand_vocabulary(25);
    EXPECT_TRUE(bpe_split_settings(25).byte_encoding);
    EXPECT_EQ(tokenize_bpe(v, "hi\n", true), (Ids{11, 18}));
}

TEST(BpeTokenizer, ExpressionListsByType) {
    const BpeSplitSettings other = bpe_split_settings(48);
    EXPECT_EQ(other.expressions.size(), 4u);
    EXPECT_EQ(bpe_split_settings(-1).expressions, other.expressions);
    EXPECT_EQ(bpe_split_settings(1000).expressions, other.expressions);
    EXPECT_EQ(bpe_split_settings(4).expressions.size(), 6u);
    EXPECT_EQ(bpe_split_settings(4).expressions[0], "[\r\n]");
    EXPECT_EQ(bpe_split_settings(25).expressions, bpe_split_settings(43).expressions);
    EXPECT_EQ(bpe_split_settings(25).expressions.size(), 1u);
    EXPECT_NE(bpe_split_settings(25).expressions, bpe_split_settings(0).expressions);  // \p{N} vs \p{N}{1,3}
    EXPECT_EQ(bpe_split_settings(35).expressions[2], R"(([\t\n]|    |  ))");
    for (int32_t type = 0; type <= 47; ++type) {
        EXPECT_EQ(bpe_split_settings(type).byte_encoding, type != 46 && type != 47) << type;
    }
}

TEST(BpeTokenizer, EveryTypeSplitsThroughTheSplitter) {
    // Each list reaches the splitter as it stands, and the words it gives,
    // out of the byte alphabet where it is used, are the text again.
    const std::string text = "Hello world's 12345 \xE4\xBD\xA0\xE5\xA5\xBD\n\n  IMGIMGABZ <sentinel:7>!?";
    for (int32_t type = -1; type <= 48; ++type) {
        const BpeSplitSettings s = bpe_split_settings(type);
        std::vector<std::string> words;
        EXPECT_EQ(error_message([&] { words = unicode_regex_split(text, s.expressions, s.byte_encoding); }),
                  "(no exception)")
            << type;
        std::string joined;
        for (const std::string & w : words) joined += w;
        if (s.byte_encoding) {
            std::string bytes;
            for (uint32_t cpt : unicode_cpts_from_utf8(joined)) bytes.push_back(char(unicode_cpt_to_byte(cpt)));
            joined = bytes;
        }
        EXPECT_EQ(joined, text) << type;
    }
}

TEST(BpeTokenizer, Decodes) {
    const BpeVocabulary v = hand_vocabulary();
    EXPECT_EQ(decode_bpe(v, {}, false), "");
    EXPECT_EQ(decode_bpe(v, {11, 12, 6, 18}, false), "hi abc\n");
    // A character that is no byte character comes out as its own bytes.
    EXPECT_EQ(decode_bpe(v, {16}, false), "\u2192");
    EXPECT_EQ(decode_bpe(v, {0, 24, 27, 1}, false), "a<s><P>b");
    EXPECT_EQ(decode_bpe(v, {0, 24, 27, 1}, true), "ab");
    EXPECT_EQ(error_message([&] { decode_bpe(v, {0, 999}, false); }), "rodiv tokenizer saw unknown token id: 999");
    EXPECT_EQ(error_message([&] { v.require_token_data(-3); }), "rodiv tokenizer saw unknown token id: -3");
    EXPECT_EQ(v.text_to_token("abc"), 6);
    EXPECT_EQ(v.text_to_token("zz"), -1);
    EXPECT_EQ(v.find_bpe_rank("b", "c"), 2);
    EXPECT_EQ(v.find_bpe_rank("c", "b"), -1);
}

TEST(BpeTokenizer, MergeRanks) {
    BpeMergeRanks m;
    EXPECT_EQ(m.find("a", "b"), -1);
    EXPECT_TRUE(m.insert("a", "b", 4));
    EXPECT_FALSE(m.insert("a", "b", 1));  // the first rank stays
    EXPECT_EQ(m.find("a", "b"), 4);
    EXPECT_EQ(m.find("ab", ""), -1);
    EXPECT_EQ(m.find("", "ab"), -1);
    // The key is left, a zero byte, right: pairs whose texts hold a zero
    // byte can share a key.
    EXPECT_TRUE(m.insert(std::string_view("x\0y", 3), "z", 5));
    EXPECT_FALSE(m.insert("x", std::string_view("y\0z", 3), 6));
    EXPECT_EQ(m.find("x", std::string_view("y\0z", 3)), 5);
    // Growing past the first table keeps every pair findable.
    for (int32_t i = 0; i < 5000; ++i) EXPECT_TRUE(m.insert(std::to_string(i), std::to_string(i * 7), i));
    EXPECT_EQ(m.size(), 5002u);
    for (int32_t i = 0; i < 5000; ++i) ASSERT_EQ(m.find(std::to_string(i), std::to_string(i * 7)), i) << i;
    EXPECT_EQ(m.find("1", "8"), -1);
    EXPECT_EQ(m.find("a", "b"), 4);
}

TEST(BpeTokenizer, SpecialListLongestFirst) {
    const BpeVocabulary v = hand_vocabulary();
    ASSERT_EQ(v.special_tokens.size(), 6u);
    EXPECT_EQ(v.special_tokens.front(), 28);  // "<long>"
    for (size_t i = 1; i < v.special_tokens.size(); ++i) {
        EXPECT_GE(v.id_to_token.at(v.special_tokens[i - 1]).text.size(),
                  v.id_to_token.at(v.special_tokens[i]).text.size());
    }
}

}  // namespace test_text_bpe_tokenizer

// The byte-level BPE encoder on hand-made tables: the byte table's fixed
// order, split_utf32's terminated lines, the merge rounds (every occurrence
// of the lowest-ranked pair merged left to right before any pair the round
// creates, however low its rank), the end-of-word suffix, vocabulary
// lookups with the unknown id and byte fallback, special tokens missing from
// the vocabulary, the piece callback, pre-split failures, the debug log
// line and the lookup table. Expected symbols and ids are worked out by hand
// from the rules.
#include <gtest/gtest.h>

#include "core/util.h"
#include "tokenizers/bpe_tokenizer.h"

#include "dv_test_support.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_bpe_tokenizer {

std::u32string u(const std::string & s) {
    return utf8_to_utf32(s);
}

std::vector<std::string> utf8_all(const std::vector<std::u32string> & v) {
    std::vector<std::string> out;
    for (const auto & s : v) {
        out.push_back(utf32_to_utf8(s));
    }
    return out;
}

// A tokenizer with the given rules ("left right", rank = position) and the
// vocabulary given as texts (id = position).
void set_tables(BPETokenizer & t, const std::vector<std::string> & rules, const std::vector<std::string> & vocab) {
    for (size_t i = 0; i < rules.size(); ++i) {
        const size_t sp = rules[i].find(' ');
        t.bpe_ranks[{ u(rules[i].substr(0, sp)), u(rules[i].substr(sp + 1)) }] = int32_t(i);
    }
    for (size_t i = 0; i < vocab.size(); ++i) {
        t.encoder[u(vocab[i])] = int32_t(i);
        t.decoder[int32_t(i)]  = u(vocab[i]);
    }
}

TEST(BpeTokenizer, ByteTable) {
    const auto & table = BPETokenizer::bytes_to_unicode();
    ASSERT_EQ(table.size(), 256u);
    EXPECT_EQ(table.front().first, 33);
    EXPECT_EQ(table.front().second, U"!");
    EXPECT_EQ(table[187].first, 255);  // the printable ranges end here
    EXPECT_EQ(table[188].first, 0);
    EXPECT_EQ(table[188].second, std::u32string(1, char32_t(0x100)));
    EXPECT_EQ(table.back().first, 173);
    EXPECT_EQ(table.back().second, std::u32string(1, char32_t(0x143)));
    std::set<int32_t>        bytes;
    std::set<std::u32string> chars;
    for (const auto & [b, c] : table) {
        bytes.insert(b);
        chars.insert(c);
        ASSERT_EQ(c.size(), 1u);
        if (b == 32) {
            EXPECT_EQ(c[0], char32_t(0x120));
        }
        if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174) {
            EXPECT_EQ(c[0], char32_t(b));
        }
    }
    EXPECT_EQ(bytes.size(), 256u);
    EXPECT_EQ(chars.size(), 256u);
}

TEST(BpeTokenizer, SplitUtf32) {
    struct Case {
        const char *             name;
        std::string              text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { "terminated lines", "x\ny\n", { "x", "y" } },
        { "unterminated last line dropped", "x\ny", { "x" } },
        { "no delimiter", "xyz", {} },
        { "empty text", "", {} },
        { "empty lines kept", "\n\na\n", { "", "", "a" } },
        { "multi-byte text", "\xC4\xA0t h\xC3\xA9\n", { "\xC4\xA0t h\xC3\xA9" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_all(BPETokenizer::split_utf32(c.text, U'\n')), c.expected);
    }
    EXPECT_THROW(BPETokenizer::split_utf32("a\xFF\n", U'\n'), std::range_error);
}

TEST(BpeTokenizer, MergeLoop) {
    struct Case {
        const char *             name;
        std::string              word;
        std::string              suffix;
        std::vector<std::string> rules;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { "one character with suffix", "a", "</w>", { "a b" }, { "a</w>" } },
        { "one character without suffix", "a", "", { "a b" }, { "a" } },
        { "aaa: left to right, non-overlapping", "aaa", "", { "a a" }, { "aa", "a" } },
        { "aaaa: both pairs in one round", "aaaa", "", { "a a" }, { "aa", "aa" } },
        { "no ranked pair", "abc", "</w>", { "x y" }, { "a", "b", "c</w>" } },
        { "no rules at all", "ab", "</w>", {}, { "a", "b</w>" } },
        { "suffix takes part in the merge", "ab", "</w>", { "a b</w>" }, { "ab</w>" } },
        { "lowest rank first", "abc", "", { "b c", "a b" }, { "a", "bc" } },
        { "chain of merges", "abcd", "", { "a b", "c d", "ab cd" }, { "abcd" } },
        // (ab, a) has the lower rank but only exists once the (a, b) round
        // has merged both occurrences.
        { "a round finishes before its new pairs", "abab", "", { "ab a", "a b" }, { "ab", "ab" } },
        { "new pair of the round merges next round", "abab", "", { "a b", "ab ab" }, { "abab" } },
        { "multi-byte code points", "\xC3\xA9\xC3\xA9x", "", { "\xC3\xA9 \xC3\xA9" }, { "\xC3\xA9\xC3\xA9", "x" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        BPETokenizer t("");
        t.end_of_word_suffix = c.suffix;
        set_tables(t, c.rules, {});
        EXPECT_EQ(utf8_all(t.bpe(u(c.word))), c.expected);
    }
    BPETokenizer t("");
    EXPECT_TRUE(t.bpe(U"").empty());
}

TEST(BpeTokenizer, InvalidPattern) {
    try {
        BPETokenizer t("(abc");
        FAIL() << "no exception";
    } catch (const std::runtime_error & e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("invalid tokenizer regex: ", 0), 0u) << what;
        EXPECT_GT(what.size(), std::string("invalid tokenizer regex: ").size());
    }
}

// A byte-level tokenizer over "\p{L}+| ?\p{N}" with a few words.
struct ByteLevel {
    BPETokenizer t{ "\\p{L}+| \\p{N}" };
    ByteLevel() {
        for (const auto & [b, c] : BPETokenizer::bytes_to_unicode()) {
            t.byte_encoder[b] = c;
        }
        // ids: 0 "h", 1 "i", 2 "hi", 3 "\u0120" + "1" (space and digit), 4 "<s>"
        set_tables(t, { "h i", "\xC4\xA0 1" }, { "h", "i", "hi", "\xC4\xA0" "1", "<s>" });
        t.unk_token_id = 99;
        t.special_tokens = { "<s>", "<new>" };
    }
};

TEST(BpeTokenizer, EncodeByteLevel) {
    struct Case {
        const char *         name;
        std::string          text;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        { "merged word", "hi", { 2 } },
        { "space byte becomes U+0120", "hi 1", { 2, 3 } },
        { "unknown symbol: unknown id", "hx", { 0, 99 } },
        { "special token in the vocabulary", "hi<s>hi", { 2, 4, 2 } },
        { "special token missing: id 0", "<new>", { 0 } },
        { "pattern matches nothing: no ids", "..", {} },
        { "empty text", "", {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ByteLevel            b;
        std::vector<int32_t> ids = { 5 };
        std::string          error = "old";
        EXPECT_TRUE(b.t.encode(c.text, ids, nullptr, &error));
        EXPECT_EQ(ids, c.expected);
        EXPECT_EQ(error, "");
    }
    // The missing special token is entered with id 0 and keeps it.
    ByteLevel            b;
    std::vector<int32_t> ids;
    ASSERT_TRUE(b.t.encode("<new>", ids, nullptr, nullptr));
    EXPECT_EQ(b.t.encoder.at(U"<new>"), 0);
}

TEST(BpeTokenizer, EncodeFailsOnInvalidUtf8) {
    ByteLevel            b;
    std::vector<int32_t> ids = { 1 };
    std::string          error;
    EXPECT_FALSE(b.t.encode("hi\xC3", ids, nullptr, &error));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(error, "regex input is not valid UTF-8");
    std::vector<int32_t> padded;
    EXPECT_FALSE(b.t.tokenize("\xFF", padded, nullptr, true, 8, 8, false, &error));
    EXPECT_TRUE(padded.empty());

    // Without a pattern and byte level, the code-point conversion refuses.
    BPETokenizer t("");
    t.byte_level = false;
    EXPECT_FALSE(t.encode("a\xFF", ids, nullptr, &error));
    EXPECT_EQ(error, "prompt is not valid UTF-8");
}

TEST(BpeTokenizer, ByteFallback) {
    // Code-point symbols; "é" (C3 A9) is not in the vocabulary.
    struct Case {
        const char *             name;
        std::vector<std::string> vocab;
        std::vector<int32_t>     expected;
    };
    const Case cases[] = {
        { "both byte tokens", { "a", "<0xC3>", "<0xA9>" }, { 0, 1, 2 } },
        { "one byte token missing", { "a", "<0xA9>" }, { 0, 7, 1 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        BPETokenizer t("");
        t.byte_level    = false;
        t.byte_fallback = true;
        t.unk_token_id  = 7;
        set_tables(t, {}, c.vocab);
        std::vector<int32_t> ids;
        ASSERT_TRUE(t.encode("a\xC3\xA9", ids, nullptr, nullptr));
        // Without rules the word is a, é: "a" is known, "é" falls back.
        EXPECT_EQ(ids, c.expected);
    }
    // Without byte fallback the whole symbol is the unknown id.
    BPETokenizer t("");
    t.byte_level   = false;
    t.unk_token_id = 7;
    set_tables(t, {}, { "a", "<0xC3>", "<0xA9>" });
    std::vector<int32_t> ids;
    ASSERT_TRUE(t.encode("a\xC3\xA9", ids, nullptr, nullptr));
    EXPECT_EQ(ids, (std::vector<int32_t>{ 0, 7 }));
}

TEST(BpeTokenizer, PieceCallback) {
    ByteLevel                b;
    std::vector<std::string> offered;
    auto                     cb = [&](const std::string & piece, std::vector<int32_t> & ids) {
        offered.push_back(piece);
        if (piece == "i" || piece == "<s>") {
            ids.push_back(-5);
            return true;
        }
        return false;
    };
    std::vector<int32_t> ids;
    ASSERT_TRUE(b.t.encode("hi<s>i h", ids, cb, nullptr));
    EXPECT_EQ(offered, (std::vector<std::string>{ "hi", "<s>", "i", "h" }));
    EXPECT_EQ(ids, (std::vector<int32_t>{ 2, -5, -5, 0 }));
}

TEST(BpeTokenizer, DebugLog) {
    ByteLevel           b;
    b.t.end_of_word_suffix = "";
    dv_test::LogCapture log;
    std::vector<int32_t> ids;
    ASSERT_TRUE(b.t.encode("", ids, nullptr, nullptr));
    ASSERT_TRUE(b.t.encode("hi\n<s>", ids, nullptr, nullptr));
    const auto lines = log.at(DV_LOG_DEBUG);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "split prompt \"\" to 0 tokens []");
    EXPECT_EQ(lines[1], "split prompt \"hi\\n<s>\" to 2 tokens [\"hi\", \"<s>\", ]");
}

TEST(BpeTokenizer, DecodeToken) {
    ByteLevel b;
    EXPECT_EQ(b.t.decode_token(2), "hi");
    EXPECT_EQ(b.t.decode_token(3), "\xC4\xA0" "1");  // stored form, not bytes
    EXPECT_THROW(b.t.decode_token(5), std::out_of_range);
    EXPECT_THROW(b.t.decode_token(-1), std::out_of_range);
}

// The tokenizers' lookup table against std::map through growth, repeated
// keys (the later value wins, the first position stays) and misses.
TEST(BpeTokenizer, FlatHashMap) {
    FlatHashMap<std::u32string, int32_t, std::hash<std::u32string>> table;
    std::map<std::u32string, int32_t>                             expected;
    std::vector<std::u32string>                                   order;
    for (int i = 0; i < 5000; ++i) {
        const std::u32string key = utf8_to_utf32("k" + std::to_string((i * 7919) % 3001));
        if (expected.count(key) == 0) {
            order.push_back(key);
        }
        table.insert_or_assign(key, i);
        expected[key] = i;
    }
    ASSERT_EQ(table.size(), expected.size());
    for (const auto & [key, value] : expected) {
        ASSERT_EQ(table.at(key), value);
    }
    size_t i = 0;
    for (const auto & entry : table) {
        EXPECT_EQ(entry.first, order[i++]);
    }
    EXPECT_TRUE(table.find(U"missing") == table.end());
    EXPECT_EQ(table.count(U"missing"), 0u);
    EXPECT_THROW(table.at(U"missing"), std::out_of_range);
    EXPECT_EQ(table[U"new"], 0);
    table[U"new"] = 5;
    EXPECT_EQ(table.at(U"new"), 5);
    EXPECT_EQ(table.size(), expected.size() + 1);
}

} // namespace test_bpe_tokenizer

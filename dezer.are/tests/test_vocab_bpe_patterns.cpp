// The pre-tokenizer expressions of the BPE tokenizer: every expression text
// has the byte length the file format's converters wrote it with, every
// pre-tokenizer type selects its list and byte-level flag, and the texts the
// hand-written splitters serve are recognised by them (never the engine).
// References: the lengths and lists written out below from the format.
#include "rodiv-vocab.h"
#include "unicode.h"

#include <gtest/gtest.h>

#include <set>

namespace test_vocab_bpe_patterns {

namespace {

// Indexed by row, with 0 for row 0, which has no expression. Lengths are bytes of the finished
// string: row 2 is "[", CR, LF, "]", so 4.
const size_t k_lengths[50] = {
    0,   144, 4,   499, 40,  4,   24,  6,   9,   9,   5,   21,  70,  15,  139, 34,  20,
    203, 17,  35,  16,  20,  10,  24,  126, 324, 18,  123, 139, 8,   16,  108, 132, 101,
    327, 166, 151, 23,  332, 255, 12,  140, 3,   117, 81,  168, 317, 36,  245, 49,
};

// The types in one entry must all give the same list; the order of rows is the order in which the
// expressions must come back.
struct TypeCase {
    std::vector<int> types;
    std::vector<int> rows;
    bool             byte_encode;
};

// The first entry also fixes the fallback: 68, 1000 and -3 lie outside the range 0 to 67 that the
// test below requires, and they select the same list as type 0.
const TypeCase k_types[] = {
    { { 0, 16, 33, 34, 68, 1000, -3 }, { 16, 12, 7, 13 }, true },
    { { 1, 13, 14, 17 }, { 1 }, true },
    { { 2 }, { 2, 3, 4, 5, 6, 7 }, true },
    { { 3 }, { 2, 8, 9, 6, 10 }, true },
    { { 4 }, { 11, 12, 13 }, true },
    { { 5, 7, 12, 19, 31, 40 }, { 12 }, true },
    { { 6, 8, 9, 21, 22, 25, 27, 55 }, { 10, 12 }, true },
    { { 10, 11, 36, 43, 39 }, { 14 }, true },
    { { 15, 23, 24 }, { 15 }, true },
    { { 18 }, { 15, 10 }, true },
    { { 20, 64 }, { 17 }, true },
    { { 26 }, { 18, 19, 20, 10, 21, 12 }, true },
    { { 28, 38, 48, 57 }, { 22, 23, 24 }, true },
    { { 29, 41, 54 }, { 25 }, true },
    { { 30 }, { 7, 26 }, true },
    { { 32 }, { 27 }, true },
    { { 35 }, { 28 }, true },
    { { 37 }, { 29 }, true },
    { { 42 }, { 30, 31, 32 }, true },
    { { 44 }, { 33, 34 }, true },
    { { 45 }, { 35 }, true },
    { { 46 }, { 36 }, true },
    { { 47 }, { 37, 38 }, true },
    { { 49 }, { 39 }, true },
    { { 50, 51, 60, 63 }, { 40 }, false },
    { { 52 }, { 22, 41 }, true },
    { { 53 }, { 42 }, false },
    { { 56 }, { 40, 14 }, true },
    { { 58 }, { 22, 23, 43, 10 }, true },
    { { 59 }, { 44 }, true },
    { { 61 }, { 45 }, true },
    { { 62 }, { 22, 23, 46 }, true },
    { { 65 }, { 10, 47 }, false },
    { { 66 }, { 48 }, true },
    { { 67 }, { 49 }, true },
};

} // namespace

TEST(VocabBpePatterns, ByteLengths) {
    for (int r = 1; r <= 49; ++r) {
        EXPECT_EQ(llm_bpe_pattern(r).size(), k_lengths[r]) << "row " << r;
    }
    // Rows on either side of 1 to 49 give an empty text, not an error.
    EXPECT_TRUE(llm_bpe_pattern(0).empty());
    EXPECT_TRUE(llm_bpe_pattern(50).empty());
    // Raw line breaks, not escapes, in the rows that hold them.
    EXPECT_EQ(llm_bpe_pattern(2), "[\r\n]");
    // Here the line breaks are real bytes while the backslash of \p{L} is kept for the expression
    // itself.
    EXPECT_NE(llm_bpe_pattern(24).find("[^\r\n\\p{L}"), std::string::npos);
    // The three bytes are U+4E00 in raw UTF-8, not an escape.
    EXPECT_EQ(llm_bpe_pattern(6).substr(0, 5), "[\xE4\xB8\x80-");
}

TEST(VocabBpePatterns, EveryTypeSelectsItsList) {
    std::set<int> seen;
    for (const TypeCase & c : k_types) {
        std::vector<std::string> want;
        for (int r : c.rows) {
            want.push_back(llm_bpe_pattern(r));
        }
        for (int t : c.types) {
            // The flag starts as the opposite of what is wanted, so a call that leaves it
            // untouched fails.
            bool byte_encode = !c.byte_encode;
            EXPECT_EQ(llm_tokenizer_bpe::patterns_for(t, byte_encode), want) << "type " << t;
            EXPECT_EQ(byte_encode, c.byte_encode) << "type " << t;
            seen.insert(t);
        }
    }
    // Makes the table complete: a type from 0 to 67 that no entry lists is reported.
    for (int t = 0; t <= 67; ++t) {
        EXPECT_TRUE(seen.count(t)) << "type " << t << " has no case";
    }
}

TEST(VocabBpePatterns, KnownTextsReachTheHandWrittenSplitters) {
    const std::string text = "Hello world's 12345 \xE4\xB8\xAD\xE6\x96\x87\n\nok";
    // Piece lengths count code points, not bytes; the two Han characters take three bytes each, so
    // the byte size would be 4 too large.
    const size_t      n    = unicode_cpts_from_utf8(text).size();
    for (int r : { 1, 12, 14, 36, 45, 29, 30, 37, 40 }) {
        EXPECT_FALSE(unicode_regex_split_custom(text, llm_bpe_pattern(r), { n }).empty()) << "row " << r;
    }
    // The engine rejects the two splitter names outright, so reaching it
    // would throw.
    for (int r : { 29, 30 }) {
        EXPECT_NO_THROW(unicode_regex_split(text, { llm_bpe_pattern(r) })) << "row " << r;
    }
    // For these rows the empty result shows that no hand-written splitter takes the text.
    for (int r : { 2, 7, 10, 16, 22, 42, 47 }) {
        EXPECT_TRUE(unicode_regex_split_custom(text, llm_bpe_pattern(r), { n }).empty()) << "row " << r;
    }
}

TEST(VocabBpePatterns, EveryListSplitsMixedText) {
    // Mixes case, an apostrophe, digits, Han, an accented letter, a run of different whitespace
    // and angle brackets, so that many branches of the expressions are met.
    const std::string text = "Hello, World! It's 2024: \xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9  \t\r\n x<sentinel:12>";
    for (const TypeCase & c : k_types) {
        bool byte_encode = false;
        // The first type stands for its whole entry, as the test above shows that the others give
        // the same list.
        const auto list  = llm_tokenizer_bpe::patterns_for(c.types[0], byte_encode);
        std::vector<std::string> words;
        // The last argument turns byte encoding off, so the pieces hold the original bytes and can
        // be joined and compared.
        ASSERT_NO_THROW(words = unicode_regex_split(text, list, false)) << "type " << c.types[0];
        std::string joined;
        for (const auto & w : words) {
            joined += w;
        }
        // A split may only cut: a lost, doubled or moved byte breaks the equality.
        EXPECT_EQ(joined, text) << "type " << c.types[0];
    }
}

}  // namespace test_vocab_bpe_patterns

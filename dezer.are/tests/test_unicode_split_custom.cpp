// The hand-written splitters: dispatch by exact expression text, and each
// splitter's rules as tables of texts with the pieces they must give.

#include "unicode_split_exprs.h"

#include <gtest/gtest.h>

namespace test_unicode_split_custom {

namespace {

using unicode_test::k_rows;
using unicode_test::split;
using words = std::vector<std::string>;

// An empty result means that no hand-written splitter claims the expression. For rows 1 to 10 the
// exact text must give lengths, and each of three near misses must give nothing: a space added at
// the end, the last character dropped, and one changed byte. The {11} is the length of "Hello
// world", handed over as a single piece.
TEST(UnicodeSplitCustom, DispatchIsByExactText) {
    const std::string text = "Hello world";
    for (int row = 1; row <= 10; ++row) {
        const std::string expr = k_rows[row];
        EXPECT_FALSE(unicode_regex_split_custom(text, expr, {11}).empty()) << row;
        EXPECT_TRUE(unicode_regex_split_custom(text, expr + " ", {11}).empty()) << row;
        EXPECT_TRUE(unicode_regex_split_custom(text, expr.substr(0, expr.size() - 1), {11}).empty()) << row;
        std::string changed = expr;
        // Flipping one bit of the middle byte keeps the length the same, so a check that compares
        // only sizes, or only the start or end of the text, would still be caught.
        changed[changed.size() / 2] ^= 0x20;
        EXPECT_TRUE(unicode_regex_split_custom(text, changed, {11}).empty()) << row;
    }
}

// The last argument holds the lengths of the pieces already cut, and the result holds the lengths
// after this split. With {3, 2} row 3 cuts "ab1" into 2 and 1 and leaves "23" as 2. Had the digits
// joined, "123" would have come out as one length of 3.
TEST(UnicodeSplitCustom, EachPieceIsCutOnItsOwn) {
    // Two pieces "ab1" and "23": digits never join across the boundary.
    EXPECT_EQ(unicode_regex_split_custom("ab123", k_rows[3], {3, 2}), (std::vector<size_t>{2, 1, 2}));
    // Row 10 keeps a short digit run with the letters before it, so both pieces pass through
    // whole.
    EXPECT_EQ(unicode_regex_split_custom("ab123", k_rows[10], {3, 2}), (std::vector<size_t>{3, 2}));
    // An empty piece gives nothing.
    EXPECT_EQ(unicode_regex_split_custom("ab", k_rows[9], {0, 2, 0}), (std::vector<size_t>{2}));
}

// One row of the table below: text is split with the expression k_rows[row] and must give exactly
// the expected pieces, in order.
struct split_case {
    const char * name;
    // The same text is listed under several rows on purpose, because the rows differ in their
    // rules.
    int row;
    std::string text;
    words expected;
};

// "DON'T" shows how rows differ: rows 2 to 6 take "'T" as a contraction in either case, while row
// 1 knows only the lower-case form and so gives "'" and "T" apart.
TEST(UnicodeSplitCustom, Cases) {
    // Two rules worth tracing. In "a    word" the run of four spaces gives up its last one to lead
    // the word, leaving a piece of three; at the end of a text the run stays whole. Digit groups
    // counted from the right put the remainder first: seven digits are 1 + 3 + 3, so "1234567"
    // gives "1", "234", "567", whereas row 2 counts from the left and cuts "12345" into "123" and
    // "45".
    const split_case cases[] = {
        // Contractions.
        {"don't row 2", 2, "don't", {"don", "'t"}},
        {"DON'T row 2", 2, "DON'T", {"DON", "'T"}},
        {"DON'T row 3", 3, "DON'T", {"DON", "'T"}},
        {"DON'T row 4", 4, "DON'T", {"DON", "'T"}},
        {"DON'T row 5", 5, "DON'T", {"DON", "'T"}},
        {"DON'T row 6", 6, "DON'T", {"DON", "'T"}},
        {"don't row 1", 1, "don't", {"don", "'t"}},
        {"DON'T row 1", 1, "DON'T", {"DON", "'", "T"}},
        {"we'RE row 3", 3, "we'RE", {"we", "'RE"}},
        {"we're row 1", 1, "we're", {"we", "'re"}},
        {"apostrophe at end", 3, "it'", {"it", "'"}},
        {"long s row 6", 6, "it'\u017Fa", {"it", "'\u017F", "a"}},
        {"long s row 3", 3, "it'\u017Fa", {"it", "'\u017Fa"}},
        // Digits.
        {"triples", 2, "12345", {"123", "45"}},
        {"single digits", 4, "12345", {"1", "2", "3", "4", "5"}},
        {"other digits in triples", 3, "\u0661\u0662\u0663\u0664", {"\u0661\u0662\u0663", "\u0664"}},
        {"space before digit row 2", 2, "a 1", {"a", " ", "1"}},
        {"space before digit row 4", 4, "a 1", {"a", " ", "1"}},
        {"space before letter row 2", 2, "1 a", {"1", " a"}},
        {"digits row 1", 1, "a 12345", {"a", " 12345"}},
        // Whitespace runs.
        {"spaces before word", 3, "a    word", {"a", "   ", " word"}},
        {"spaces at end", 3, "a   ", {"a", "   "}},
        {"one space at end", 3, "a ", {"a", " "}},
        {"spaces before word row 1", 1, "a    word", {"a", "   ", " word"}},
        {"spaces at end row 1", 1, "a   ", {"a", "   "}},
        {"punctuation keeps line feed", 3, "a!\n\nb", {"a", "!\n\n", "b"}},
        {"spaces join line feed", 3, "a  \nb", {"a", "  \n", "b"}},
        {"whitespace to last line break", 3, "a\n \n  b", {"a", "\n \n", " ", " b"}},
        {"row 1 line feed not joined", 1, "a!\nb", {"a", "!", "\n", "b"}},
        {"ideographic space", 3, "a\u3000\u3000b", {"a", "\u3000", "\u3000b"}},
        // Leads and other runs.
        {"punctuation leads a word", 3, "(hello)", {"(hello", ")"}},
        {"space then punctuation", 3, "a ...b", {"a", " ...", "b"}},
        {"line feed never leads", 3, "\nab", {"\n", "ab"}},
        {"space prefix row 1", 1, "hello world", {"hello", " world"}},
        {"mark split from letter row 4", 4, "e\u0301x", {"e", "\u0301x"}},
        {"mark kept with letters row 5", 5, "e\u0301x", {"e\u0301x"}},
        {"mark with other run row 4", 4, "!\u0301", {"!\u0301"}},
        {"mark ends other run row 5", 5, "!\u0301", {"!\u0301"}},
        {"joiner inside word row 6", 6, "a\u200Db", {"a\u200Db"}},
        {"joiner leads word row 3", 3, "a\u200Db", {"a", "\u200Db"}},
        {"unassigned as lead", 3, "\u0378ab", {"\u0378ab"}},
        // Kimi: Han runs, words with contraction suffix.
        {"han then latin", 7, "\u4E2D\u6587abc", {"\u4E2D\u6587", "abc"}},
        {"latin then han", 7, "abc\u4E2D\u6587", {"abc", "\u4E2D\u6587"}},
        {"han beyond the first plane", 7, "a\U00020000\U0002A6DF\U0002A6E0 b",
         {"a", "\U00020000\U0002A6DF", "\U0002A6E0", " b"}},
        {"mixed case stays", 7, "HelloWorld", {"HelloWorld"}},
        {"mark after letter", 7, "e\u0301", {"e", "\u0301"}},
        {"contraction suffix", 7, "don't stop", {"don't", " stop"}},
        {"apostrophe leads word", 7, "'abc", {"'abc"}},
        {"kimi digits", 7, "x12345", {"x", "123", "45"}},
        {"kimi whitespace", 7, "a  b\n\nc", {"a", " ", " b", "\n\n", "c"}},
        // Digit groups from the right.
        {"afmoe 7 digits", 10, "1234567", {"1", "234", "567"}},
        {"afmoe letters open group", 10, "ab1234", {"ab1", "234"}},
        {"afmoe run touching letters", 10, "1234ab", {"1", "234", "ab"}},
        {"afmoe short run", 10, "x 12", {"x 12"}},
        {"afmoe text after", 10, "12 ab", {"12", " ab"}},
        {"afmoe two runs", 10, "1234 and 56", {"1", "234", " and 56"}},
        {"afmoe other digits", 8, "\u0661\u0662\u0663\u0664", {"\u0661", "\u0662\u0663\u0664"}},
        {"afmoe no digits", 8, "abc", {"abc"}},
        // Line feeds.
        {"crlf", 9, "a\r\nb", {"a\r", "\n", "b"}},
        {"line feed runs", 9, "\n\nab\ncd", {"\n\n", "ab", "\n", "cd"}},
    };
    for (const auto & c : cases) {
        // Whole vectors are compared, so a wrong cut, a lost piece and a changed order all fail,
        // and the name tells which case it was.
        EXPECT_EQ(split(c.text, k_rows[c.row]), c.expected) << c.name;
    }
}

}  // namespace

}  // namespace test_unicode_split_custom

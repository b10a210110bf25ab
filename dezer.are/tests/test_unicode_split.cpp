// Pre-tokenizer splitting: the engine path's edge cases and failures, the
// byte-level mapping, and the hand-written splitters against the engine path
// over the same expressions on seeded random mixed text. The engine (the
// standard library's ECMAScript engine) shares no code with the splitters, so
// agreement on many random texts pins every splitter rule.

#include "unicode_split_exprs.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>

namespace test_unicode_split {

namespace {

using unicode_test::k_rows;
using unicode_test::split;
using unicode_test::via_engine;
using words = std::vector<std::string>;

std::string join(const words & w) {
    std::string s;
    for (const auto & x : w) {
        s += x;
    }
    return s;
}

std::string byte_map(const std::string & text) {
    std::string out;
    for (char b : text) {
        out += unicode_byte_to_utf8(uint8_t(b));
    }
    return out;
}

// Pieces of mixed text: ASCII and other letters, marks, CJK, ASCII and other
// digits, apostrophes and contraction letters, long s, ASCII and other
// whitespace, line breaks, controls, joiners, unassigned code points,
// punctuation, symbols and malformed bytes.
const char * const k_atoms[] = {
    "a", "b", "Z", "s", "t", "S", "T", "r", "e", "R", "E", "v", "l", "L", "m", "d", "D",
    "\u00E9", "\u0436", "\u00DF", "\u017F", "\u0130", "\u0301", "\u0308", "\u093F",
    "\u4E2D", "\u6587", "\u3042", "\U00020000", "\U0001F600",
    "0", "7", "9", "\u0663", "\u00B2", "\u216B",
    "'", "'", "'", "\u2019",
    " ", " ", " ", "\t", "\u00A0", "\u3000", "\u2028", "\r", "\n", "\n",
    "\x01", "\x7F", "\u200D", "\u200C", "\u00AD", "\u0378", "\uE000",
    "!", ".", ",", "(", "$", "+", "\u20AC", "_", "-",
    "\xFF", "\xC3", "\xE2\x82",
};

std::string random_text(std::mt19937 & rng, size_t max_atoms, bool valid_only) {
    std::uniform_int_distribution<size_t> len(0, max_atoms);
    std::uniform_int_distribution<size_t> pick(0, std::size(k_atoms) - 1);
    std::string text;
    for (size_t n = len(rng); n > 0; --n) {
        const std::string atom = k_atoms[pick(rng)];
        if (valid_only && (atom == "\xFF" || atom == "\xC3" || atom == "\xE2\x82")) {
            continue;
        }
        text += atom;
    }
    return text;
}

TEST(UnicodeSplit, SplittersAgreeWithEngine) {
    std::mt19937 rng(1234);
    for (int row : {1, 3, 4, 5, 9}) {
        const std::string expr = k_rows[row];
        for (int i = 0; i < 400; ++i) {
            const std::string text = random_text(rng, 24, false);
            ASSERT_EQ(split(text, expr), split(text, via_engine(expr))) << "row " << row << " text '" << text << "'";
        }
    }
}

TEST(UnicodeSplit, RowTwoGivesRowThreePieces) {
    std::mt19937 rng(99);
    for (int i = 0; i < 1000; ++i) {
        const std::string text = random_text(rng, 24, false);
        ASSERT_EQ(split(text, k_rows[2]), split(text, k_rows[3])) << text;
    }
}

// The listed differences from the plain meaning of the expressions. The
// engine misjudges \b at the start of a lookahead (it takes the lookahead's
// start for the start of the text), so row 10 is compared only where that
// cannot matter; the splitter side of the other cases is in the splitter
// tests.
TEST(UnicodeSplit, ListedDifferencesFromTheEngine) {
    struct diff_case {
        const char * name;
        int row;
        std::string text;
        words splitter;
        words engine;
    };
    const diff_case cases[] = {
        {"long s contraction", 6, "it'\u017Fa", {"it", "'\u017F", "a"}, {"it", "'\u017Fa"}},
        {"other digits", 10, "\u0661\u0662\u0663\u0664", {"\u0661", "\u0662\u0663\u0664"}, {"\u0661\u0662\u0663\u0664"}},
        {"text before a run", 10, "ab1234", {"ab1", "234"}, {"ab", "1", "234"}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(split(c.text, k_rows[c.row]), c.splitter) << c.name;
        EXPECT_EQ(split(c.text, via_engine(k_rows[c.row])), c.engine) << c.name;
    }
    // Row 8 names no class; its splitter groups exactly as row 10's.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        const std::string text = random_text(rng, 24, false);
        ASSERT_EQ(split(text, k_rows[8]), split(text, k_rows[10])) << text;
    }
}

TEST(UnicodeSplit, WordsJoinBackOrAreByteImages) {
    std::mt19937 rng(42);
    for (int i = 0; i < 200; ++i) {
        const std::string text = random_text(rng, 30, true);
        for (int row = 1; row <= 10; ++row) {
            const words plain = split(text, k_rows[row]);
            ASSERT_EQ(join(plain), text) << row;
            const words mapped = split(text, k_rows[row], true);
            ASSERT_EQ(mapped.size(), plain.size()) << row;
            for (size_t w = 0; w < plain.size(); ++w) {
                ASSERT_EQ(mapped[w], byte_map(plain[w])) << row;
            }
        }
    }
    // Words of every UTF-8 length at every place: short and long words, the
    // last word of the text, code points at each length boundary.
    const char * const pieces[] = {"\x7F", "\u0080", "\u07FF", "\u0800", "\uFFFF", "\U00010000", "\U0010FFFF", "x"};
    for (const char * piece : pieces) {
        for (size_t repeat = 1; repeat <= 20; ++repeat) {
            std::string word;
            for (size_t r = 0; r < repeat; ++r) {
                word += piece;
            }
            for (const std::string & text : {word, "a " + word, word + " a", "a\n" + word + "\n"}) {
                for (int row = 1; row <= 10; ++row) {
                    ASSERT_EQ(join(split(text, k_rows[row])), text) << row << " '" << text << "'";
                }
            }
        }
    }
    // Malformed bytes come back as U+FFFD, mapped byte by byte too.
    EXPECT_EQ(split("a\xFF", k_rows[9], true), words({"a" + byte_map("\uFFFD")}));
}

TEST(UnicodeSplit, EngineCases) {
    struct engine_case {
        const char * name;
        std::string text;
        std::vector<std::string> exprs;
        words expected;
    };
    const engine_case cases[] = {
        {"empty text", "", {k_rows[3], "[a-z]+"}, {}},
        {"no expressions", "a b", {}, {"a b"}},
        {"gap is a piece", "abc  def", {"[a-z]+"}, {"abc", "  ", "def"}},
        {"gap is a piece, categories", "abc  def", {"\\p{L}+"}, {"abc", "  ", "def"}},
        {"letter subclass matches all letters", "abC d\u00E9", {"\\p{Lu}+"}, {"abC", " ", "d\u00E9"}},
        {"ideographic space, wide", "a\u3000b", {"\\s"}, {"a", "\u3000", "b"}},
        {"ideographic space, collapsed", "a\u3000b", {"\\s|\\p{N}"}, {"a", "\u3000", "b"}},
        {"non-ascii literal, wide", "x\u00E9\u00E9y", {"\u00E9+"}, {"x", "\u00E9\u00E9", "y"}},
        {"digits ascii only when collapsed", "1\u0663", {"\\d|\\p{L}"}, {"1", "\u0663"}},
        {"category marker", "1\u0663", {"\\p{N}"}, {"1", "\u0663"}},
        {"control is no category", "a\u200Db", {"\\p{L}|\\p{P}|\\p{S}|\\p{M}|\\p{N}"}, {"a", "\u200D", "b"}},
        {"second expression cuts pieces", "ab12\ncd", {k_rows[9], "\\p{N}+"}, {"ab", "12", "\n", "cd"}},
        {"anchors see each piece", "ab\ncd", {k_rows[9], "^[a-z]"}, {"a", "b", "\n", "c", "d"}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(unicode_regex_split(c.text, c.exprs), c.expected) << c.name;
    }
    EXPECT_EQ(unicode_regex_split("a b", {}, true), words({"a\u0120b"}));
}

// Over ASCII the collapsed classes are exactly the Unicode categories: a
// doubled character is cut in two where the class matches it and stays one
// unmatched gap where it does not.
TEST(UnicodeSplit, CollapsedClassesMatchAsciiCategories) {
    const std::pair<const char *, uint16_t> classes[] = {
        {"\\p{N}", unicode_cpt_flags::NUMBER},      {"\\p{L}", unicode_cpt_flags::LETTER},
        {"\\p{P}", unicode_cpt_flags::PUNCTUATION}, {"\\p{M}", unicode_cpt_flags::MARK},
        {"\\p{S}", unicode_cpt_flags::SYMBOL},      {"\\p{Lo}", unicode_cpt_flags::LETTER},
    };
    for (const auto & [expr, category] : classes) {
        for (int c = 1; c < 0x80; ++c) {
            const std::string text(2, char(c));
            const bool in_class = unicode_cpt_flags_from_cpt(uint32_t(c)).category_flag() == category;
            EXPECT_EQ(split(text, expr).size(), in_class ? 2u : 1u) << expr << " " << c;
            // The same inside a bracket expression.
            EXPECT_EQ(split(text, std::string("[") + expr + "]").size(), in_class ? 2u : 1u) << expr << " " << c;
        }
    }
}

TEST(UnicodeSplit, EmptyMatchGivesEmptyWord) {
    // Empty matches before, between and after the letters; the letters are gaps.
    EXPECT_EQ(split("ab", "x*"), words({"", "a", "", "b", ""}));
    EXPECT_EQ(split("ab", "\\p{N}*"), words({"", "a", "", "b", ""}));
}

TEST(UnicodeSplit, CategoryWithNonAsciiLiteralFails) {
    testing::internal::CaptureStderr();
    try {
        split("abc", "\\p{L}+|\u00E9");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Regex includes both unicode categories and non-ASCII characters - not supported");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(UnicodeSplit, EngineErrorPrintsTwoLines) {
    // An unknown class reaches the engine unchanged, which rejects it.
    for (const std::string expr : {"[abc", "\\p{L}+|(x", "\\p{Han}"}) {
        testing::internal::CaptureStderr();
        try {
            split("abc", expr);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "Failed to process regex");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string first = "Failed to process regex: '" + expr + "'\n";
        ASSERT_EQ(err.compare(0, first.size(), first), 0) << err;
        const std::string rest = err.substr(first.size());
        EXPECT_EQ(rest.compare(0, 13, "Regex error: "), 0) << err;
        EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << err;
        EXPECT_EQ(rest.back(), '\n');
    }
}

// The category tables of the split are built by the first call; concurrent
// first calls (each running the engine on a thread of its own) agree with a
// later single call. Under CTest this test runs in a process of its own.
TEST(UnicodeSplit, ConcurrentFirstCallsAgree) {
    std::mt19937 rng(5);
    std::vector<std::string> texts;
    for (int i = 0; i < 4; ++i) {
        texts.push_back(random_text(rng, 400, false));
    }
    const std::vector<std::string> exprs = {via_engine(k_rows[3]), "\\p{N}+|\\p{P}"};
    std::vector<words> seen(texts.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < texts.size(); ++t) {
        threads.emplace_back([&, t] { seen[t] = unicode_regex_split(texts[t], exprs, true); });
    }
    for (auto & th : threads) {
        th.join();
    }
    for (size_t t = 0; t < texts.size(); ++t) {
        EXPECT_EQ(seen[t], unicode_regex_split(texts[t], exprs, true)) << t;
    }
}

// One long piece makes the engine recurse once or more per character; it must
// split correctly or fail with the engine error, never overflow the stack.
TEST(UnicodeSplit, EngineSurvivesLongPieces) {
    const size_t n = size_t(1) << 20;
    struct long_case {
        const char * name;
        std::string text;
        std::string expr;
    };
    const long_case cases[] = {
        {"letters, categories", std::string(n, 'a'), via_engine(k_rows[3])},
        {"punctuation, categories", std::string(n, '!'), via_engine(k_rows[1])},
        {"letters, wide", std::string(n, 'a'), "[^\\n]+|[\\n]+"},
    };
    for (const auto & c : cases) {
        try {
            const words w = split(c.text, c.expr);
            ASSERT_EQ(w.size(), 1u) << c.name;
            EXPECT_EQ(w[0].size(), n) << c.name;
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "Failed to process regex") << c.name;
        }
    }
}

// A piece too long for any stack the engine might need is the engine's own
// out-of-stack error, reported like every engine error.
TEST(UnicodeSplit, PieceBeyondAnyStackIsAnEngineError) {
    std::string alternatives;
    for (int i = 0; i < 5000; ++i) {
        alternatives += "a|";
    }
    const std::string expr = "(?:" + alternatives + "b)+";
    testing::internal::CaptureStderr();
    try {
        split(std::string(size_t(1) << 20, 'c'), expr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Failed to process regex");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.compare(0, 26, "Failed to process regex: '"), 0) << err.substr(0, 80);
    EXPECT_NE(err.find("\nRegex error: "), std::string::npos);
}

// The engine's compiler recurses per nesting level: an expression nested far
// deeper than an ordinary thread's stack allows still compiles.
TEST(UnicodeSplit, EngineSurvivesDeepNesting) {
    const std::string nested = std::string(20000, '(') + "a+" + std::string(20000, ')');
    EXPECT_EQ(split("aaaa bb", nested), words({"aaaa", " bb"}));
}

}  // namespace

}  // namespace test_unicode_split

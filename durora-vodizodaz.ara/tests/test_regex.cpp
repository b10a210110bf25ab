// The regular-expression wrapper: match lists of known patterns (empty
// matches skipped where the previous match ended, anchors and look-behind
// seeing the text before the search start), the UTF-8 checks of pattern and
// input, the library's own compile errors with the previous pattern kept,
// moves, and eight threads compiling and searching at once getting the
// single-threaded answers.
#include <gtest/gtest.h>

#include "core/regex.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace test_regex {

using Matches = std::vector<std::pair<uint64_t, uint64_t>>;

// Compiles into a fresh Regex and returns the match list. The checks are EXPECT, so a failed
// compile or search is recorded and a list still comes back; the caller's comparison then runs
// with the pattern and error text already in the log.
Matches matches_of(const std::string & pattern, const std::string & text) {
    dv::Regex   re;
    std::string error;
    EXPECT_TRUE(re.compile(pattern, &error)) << pattern << ": " << error;
    Matches m;
    EXPECT_TRUE(re.find_matches(text, m, &error)) << error;
    EXPECT_EQ(error, "");
    return m;
}

// The pre-tokenizer pattern of byte-level BPE vocabularies.
const char kGpt2Split[] =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// Each pair is a start and an exclusive end, counted in bytes and not in characters. In the
// letter-class row the é takes two bytes, so the first word covers 0 to 5, and the two three-byte
// characters after the number cover 9 to 15.
TEST(Regex, MatchLists) {
    struct Case {
        const char * name;
        std::string  pattern;
        std::string  text;
        Matches      expected;
    };
    // In the byte-level split, the two spaces at 13 and 14 part ways: \s+(?!\S) first takes both,
    // sees the digit behind them and gives one back, so it matches 13 to 14. The second space then
    // joins the number through the optional space of the \p{N} branch, giving 14 to 19.
    const Case cases[] = {
        { "empty matches around a run", "a*", "baab", { { 0, 0 }, { 1, 3 }, { 4, 4 } } },
        { "no match in an empty text", "\\s+", "", {} },
        { "one empty match of an empty text", "x*", "", { { 0, 0 } } },
        { "runs of word characters", "\\w+", "ab, cd  e", { { 0, 2 }, { 4, 6 }, { 8, 9 } } },
        { "empty pattern matches between characters", "", "ab", { { 0, 0 }, { 1, 1 }, { 2, 2 } } },
        { "empty matches step over whole characters", "x*", "\xC3\xA9\xE4\xB8\xAD",
          { { 0, 0 }, { 2, 2 }, { 5, 5 } } },
        { "Unicode letter class", "\\p{L}+", "caf\xC3\xA9 42 \xE4\xB8\xAD\xE6\x96\x87", { { 0, 5 }, { 9, 15 } } },
        { "anchor sees the start of the text", "^a", "aaa", { { 0, 1 } } },
        { "look-behind sees text before the search start", "(?<=a)b", "abab", { { 1, 2 }, { 3, 4 } } },
        { "possessive quantifier", "a++b", "aaab aa", { { 0, 4 } } },
        { "byte-level split", kGpt2Split, "Hello world's  2024!",
          { { 0, 5 }, { 5, 11 }, { 11, 13 }, { 13, 14 }, { 14, 19 }, { 19, 20 } } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matches_of(c.pattern, c.text), c.expected);
    }
}

// The flag compiles tells which call must produce the error text: compile when it is false,
// find_matches when it is true.
TEST(Regex, Failures) {
    struct Case {
        const char * name;
        std::string  pattern;
        std::string  text;
        bool         compiles;
        std::string  error;
    };
    const Case cases[] = {
        { "overlong NUL in the input", "a", std::string("a\xC0\x80", 3), true, "regex input is not valid UTF-8" },
        { "surrogate in the input", "a", "\xED\xA0\x80", true, "regex input is not valid UTF-8" },
        { "beyond U+10FFFF", "a", "\xF4\x90\x80\x80", true, "regex input is not valid UTF-8" },
        { "cut off by the end", "a", "ab\xE4\xB8", true, "regex input is not valid UTF-8" },
        { "lone continuation byte", "a", "\x80", true, "regex input is not valid UTF-8" },
        { "overlong three-byte form", "a", "\xE0\x80\xAF", true, "regex input is not valid UTF-8" },
        { "invalid pattern bytes", "a\xFF", "a", false, "regex pattern is not valid UTF-8" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv::Regex   re;
        // Starts with text in it, so a successful compile has to clear the string and a failing
        // one has to replace it.
        std::string error = "stale";
        EXPECT_EQ(re.compile(c.pattern, &error), c.compiles);
        if (!c.compiles) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        EXPECT_EQ(error, "");
        // Starts with a made-up match, so the search has to empty the list on failure and not
        // leave older results for the caller to read.
        Matches m = { { 9, 9 } };
        EXPECT_FALSE(re.find_matches(c.text, m, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(m.empty());
    }
    // the largest scalar values and every length of form pass
    EXPECT_EQ(matches_of(".", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"), (Matches{ { 0, 1 }, { 1, 3 }, { 3, 6 }, { 6, 10 } }));
}

// The steps share one object and build on each other: search before any compile, then a good
// pattern, two failing ones, and a search that still has to run the good one.
TEST(Regex, CompileErrorKeepsThePreviousPattern) {
    dv::Regex   re;
    std::string error;
    Matches     m;
    EXPECT_FALSE(re.find_matches("abc", m, &error));
    EXPECT_EQ(error, "regex has not been compiled");
    EXPECT_FALSE(re.find_matches("abc", m));  // no error text asked for

    ASSERT_TRUE(re.compile("b+", &error));
    EXPECT_FALSE(re.compile("a[b", &error));
    EXPECT_FALSE(error.empty());
    // The wrapper's own messages in these tests all contain the word regex, so its absence shows
    // that the text came from the library.
    EXPECT_EQ(error.find("regex"), std::string::npos) << "the library's own text: " << error;
    // A null error pointer is allowed on a failing compile. It also leaves the text of the earlier
    // failure in error, which the next successful search has to clear.
    EXPECT_FALSE(re.compile("(x", nullptr));
    ASSERT_TRUE(re.find_matches("abbc b", m, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(m, (Matches{ { 1, 3 }, { 5, 6 } }));

    ASSERT_TRUE(re.compile("c", &error));  // a new pattern replaces the old one
    ASSERT_TRUE(re.find_matches("abbc", m, &error));
    EXPECT_EQ(m, (Matches{ { 3, 4 } }));
}

// Uses moved-from objects on purpose: the class promises that the source behaves like one that was
// never compiled, which is more than the unspecified state many library types leave.
TEST(Regex, MovesLeaveTheSourceEmpty) {
    dv::Regex a;
    ASSERT_TRUE(a.compile("\\d+"));
    dv::Regex   b(std::move(a));
    std::string error;
    Matches     m;
    EXPECT_FALSE(a.find_matches("12", m, &error));
    EXPECT_EQ(error, "regex has not been compiled");
    ASSERT_TRUE(b.find_matches("a12b3", m, &error));
    EXPECT_EQ(m, (Matches{ { 1, 3 }, { 4, 5 } }));

    // c holds a pattern of its own before the assignment. Searching "x7" tells the two apart: the
    // old pattern would match 0 to 1, the digits taken over from b match 1 to 2.
    dv::Regex c;
    ASSERT_TRUE(c.compile("x"));
    c = std::move(b);  // c's own pattern is freed, b's taken over
    EXPECT_FALSE(b.find_matches("1", m, &error));
    ASSERT_TRUE(c.find_matches("x7", m, &error));
    EXPECT_EQ(m, (Matches{ { 1, 2 } }));
    ASSERT_TRUE(a.compile("y"));  // a moved-from Regex compiles again
    ASSERT_TRUE(a.find_matches("yy", m, &error));
    EXPECT_EQ(m.size(), 2u);
}

TEST(Regex, EightThreadsCompileAndMatchAtOnce) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "Word" + std::to_string(i) + "'s caf\xC3\xA9, \xE4\xB8\xAD\xE6\x96\x87  ?! ";
    }
    const std::vector<std::string> patterns = { kGpt2Split, "\\p{L}+", "\\s+(?!\\S)|\\s+", "[0-9]{1,3}" };
    // Filled before a thread starts and only read afterwards, so the workers need no lock. The
    // check for an empty list keeps a comparison from passing just because both sides found
    // nothing.
    std::vector<Matches>           expected;
    for (const std::string & p : patterns) {
        expected.push_back(matches_of(p, text));
        ASSERT_FALSE(expected.back().empty());
    }
    dv::Regex shared;
    ASSERT_TRUE(shared.compile(kGpt2Split));

    // The workers only count mismatches here, and the main thread makes the one gtest check after
    // the joins.
    std::atomic<int>         failures{ 0 };
    // Holds the workers in a yield loop until all eight exist, so that their compiles and searches
    // overlap and the first thread is not done before the last one starts.
    std::atomic<bool>        go{ false };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. Everything else is captured
        // by reference and has to outlive the threads, which the joins ensure.
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 20; ++round) {
                // Neighbouring threads use different patterns at the start: in round 0, threads 0
                // to 3 take patterns 0 to 3 and threads 4 to 7 take them again. Over 20 rounds
                // each thread compiles each of the four patterns five times.
                const size_t which = (size_t) (t + round) % patterns.size();
                dv::Regex    own;
                Matches      m;
                if (!own.compile(patterns[which]) || !own.find_matches(text, m) || m != expected[which]) {
                    ++failures;
                }
                // The shared object was compiled from the first pattern, hence expected[0]. m
                // still holds the previous result, so the search also has to replace it.
                if (!shared.find_matches(text, m) || m != expected[0]) {
                    ++failures;
                }
            }
        });
    }
    go = true;
    for (std::thread & th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace test_regex

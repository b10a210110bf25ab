// Text chunking: the worked examples of each mode as one table, the UTF-8
// refusals per label, the option overrides, and a property test over random
// ASCII, CJK, tagged and emoji texts checked by an independent checker that
// knows only what a chunk may look like (non-empty, trimmed, within budget
// unless a single unit, every non-space byte once and in order).
#include "framework/text/chunking.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace test_text_chunking {

using namespace engine::text;
using audio_test::error_message;

namespace {

using Chunks = std::vector<std::string>;

// Tests one byte against a fixed list of six ASCII characters, so the locale plays no part. No
// byte of a multi-byte UTF-8 character can match, since those are all 0x80 or above; the wide
// space U+3000 therefore counts as text here.
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Applied to both the chunks and the source text before they are compared. White space dropped or
// changed at a cut is thereby ignored, while a lost, repeated or moved text byte still shows.
std::string without_ws(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (!is_ws(c)) out += c;
    }
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (C3 A9) adds one. It
// checks nothing and is right only for valid UTF-8, which the random texts are.
int64_t cps(std::string_view s) {
    int64_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

TEST(TextChunking, Examples) {
    using M = TextChunkMode;
    // Budgets count code points, not bytes. In "leading tag", 18 less the 6 of "(calm)" and one
    // space leaves 11, which "Three four." fills exactly. In "ideographic comma" the second chunk
    // has 10 characters against a budget of 8 and stays whole because it offers no place to cut.
    struct Case {
        const char * name;
        M mode;
        int64_t budget;
        const char * text;
        Chunks expect;
    } cases[] = {
        {"window ends on sentence: clause cut", M::Default, 10, "aa bb, cc. dd ee", {"aa bb,", "cc. dd ee"}},
        {"no clause before sentence end", M::Default, 10, "aa, bb cc. dd ee", {"aa, bb cc.", "dd ee"}},
        {"earlier sentence end wins", M::Default, 12, "aa bb. cc, dd ee", {"aa bb.", "cc, dd ee"}},
        {"first unit not a cut", M::Default, 12, "aa. bb, cc dd ee", {"aa. bb,", "cc dd ee"}},
        {"long word alone", M::Default, 3, "abcdefg hi", {"abcdefg", "hi"}},
        {"fits", M::Default, 100, "  aa\n bb  ", {"aa\n bb"}},
        {"ideographic comma", M::Default, 8, "あいうえお、かきくけこさしすせそ", {"あいうえお、", "かきくけこさしすせそ"}},
        {"japanese clause cut", M::Japanese, 5, "ab,c。de", {"ab,", "c。de"}},
        {"japanese hard cut", M::Japanese, 4, "abcdefghij", {"abcd", "efgh", "ij"}},
        {"japanese skips spaces", M::Japanese, 3, "abc   def", {"abc", "def"}},
        {"endline two sentences", M::Endline, 100, "First one.\nSecond one.  \n", {"First one.", "Second one."}},
        {"endline no stop", M::Endline, 100, "no stop\nstill one.", {"no stop\nstill one."}},
        {"endline stop mid line", M::Endline, 100, "One. Two.\r\nThree", {"One. Two.", "Three"}},
        {"endline long segment", M::Endline, 5, "abcdefghij.\nok.", {"abcde", "fghij", ".", "ok."}},
        {"leading tag", M::TagAware, 18, "(calm) One two. Three four.", {"(calm) One two.", "(calm) Three four."}},
        {"cue kept whole", M::TagAware, 8, "[laugh out loud] and more words here",
         {"[laugh out loud]", "and more", "words", "here"}},
        {"only parenthesis", M::TagAware, 5, "(only parenthesis)", {"(only", "parenthesis)"}},
        {"sentence end inside word", M::TagAware, 3, "a.b c", {"a.", "b c"}},
        {"unclosed opener", M::TagAware, 4, "x <ab.cd ef", {"x", "<ab.cd", "ef"}},
        {"long tag", M::TagAware, 3, "(whisper) ab cd", {"(whisper) ab", "(whisper) cd"}},
        {"unknown mode is default", static_cast<M>(7), 10, "aa bb, cc. dd ee", {"aa bb,", "cc. dd ee"}},
        {"only white space", M::Default, 5, " \n\t ", {}},
        {"huge budget", M::Japanese, std::numeric_limits<int64_t>::max(), "abc def", {"abc def"}},
        {"huge budget tags", M::TagAware, std::numeric_limits<int64_t>::max(), "(t) abc", {"(t) abc"}},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(split_text_chunks(c.text, c.budget, c.mode), c.expect) << c.name;
    }
    // Without a mode argument the result must equal the first row of the table, which pins Default
    // as the default argument.
    EXPECT_EQ(split_text_chunks("aa bb, cc. dd ee", 10), (Chunks{"aa bb,", "cc. dd ee"}));
}

TEST(TextChunking, Refusals) {
    using M = TextChunkMode;
    // The budget is refused even though an empty text would give no chunks, so this check cannot
    // be skipped for empty input.
    EXPECT_EQ(error_message([] { split_text_chunks("", 0); }), "text chunk budget must be positive");
    EXPECT_EQ(error_message([] { split_text_chunks("abc", -5, M::Japanese); }), "text chunk budget must be positive");
    struct Case {
        M mode;
        const char * text;
        const char * message;
    } cases[] = {
        {M::Default, "ok \xFF", "text chunk contains invalid UTF-8"},
        {M::Default, "\x80", "text chunk contains invalid UTF-8"},
        {M::Default, "\xF8\x80\x80\x80", "text chunk contains invalid UTF-8"},
        {M::Japanese, "ab\xE3\x81", "Japanese text chunk contains truncated UTF-8"},
        {M::Endline, "a\xC3\x28", "endline text chunk contains invalid UTF-8 continuation byte"},
        {M::TagAware, "plain \xFF", "tag-aware text chunk contains invalid UTF-8"},
        {M::TagAware, "(\xFF) body", "tag-aware leading text chunk tag contains invalid UTF-8"},
        {M::TagAware, "(t) body \xFF", "tag-aware text chunk contains invalid UTF-8"},
    };
    for (const Case & c : cases) {
        // A budget of 1000 exceeds every text here, so malformed bytes must be found even when
        // nothing has to be cut.
        EXPECT_EQ(error_message([&] { split_text_chunks(c.text, 1000, c.mode); }), c.message) << c.text;
    }
    // The four characters take 1, 2, 3 and 4 bytes, so a byte count would give 10.
    EXPECT_EQ(utf8_codepoint_count("a\u00e9\u65e5\U0001F600", "x"), 4);
}

TEST(TextChunking, OptionOverrides) {
    // The hyphen is accepted as well as the underscore spelling that the error message lists.
    EXPECT_EQ(parse_text_chunk_mode_override({{"chunk_mode", "tag-aware"}}), TextChunkMode::TagAware);
    EXPECT_EQ(parse_text_chunk_mode_override({{"text_chunk_mode", "ja"}}), TextChunkMode::Japanese);
    EXPECT_EQ(parse_text_chunk_mode_override({{"chunk_mode", "word_budget"}}), TextChunkMode::Default);
    // An empty value counts as option not given, whereas an unknown word such as "fast" is
    // refused.
    EXPECT_FALSE(parse_text_chunk_mode_override({{"chunk_mode", ""}}).has_value());
    EXPECT_EQ(error_message([] { parse_text_chunk_mode_override({{"chunk_mode", "fast"}}); }),
              "chunk_mode must be one of default (or alias: word_budget), tag_aware, japanese, endline");
    EXPECT_EQ(parse_text_chunk_size_override({{"chunk_size", "40"}}), 40);
    EXPECT_FALSE(parse_text_chunk_size_override({}).has_value());
    EXPECT_EQ(error_message([] { parse_text_chunk_size_override({{"text_chunk_size", "0"}}); }),
              "text_chunk_size must be positive");
    // Neither key takes precedence: two different values are an error that names both keys.
    EXPECT_EQ(error_message([] { parse_text_chunk_size_override({{"text_chunk_size", "4"}, {"chunk_size", "5"}}); }),
              "conflicting option values for text_chunk_size and chunk_size");
    EXPECT_THROW(parse_text_chunk_size_override({{"chunk_size", "x"}}), std::invalid_argument);
    EXPECT_EQ(text_chunk_mode_name(TextChunkMode::Endline), "endline");
    // Naming does not fall back for an unknown value, unlike splitting, which treats one as
    // Default.
    EXPECT_EQ(text_chunk_mode_name(static_cast<TextChunkMode>(4)), "unknown");
}

namespace {

// Whether piece is one unit of its mode, so that it may exceed the budget.
bool single_unit(std::string_view piece, TextChunkMode mode) {
    // The length test keeps a lone "[" or "<" out of the cue branch; it is then judged as a plain
    // word below.
    if (mode == TextChunkMode::TagAware && piece.size() >= 2) {
        // A cue reaches through the first closer after its opener.
        const char closer = piece[0] == '[' ? ']' : piece[0] == '<' ? '>' : 0;
        // In "[laugh]" the first closer is at index 6, the last byte, so the piece is one cue. In
        // "[a] b]" it comes at index 2, so the piece holds more than the cue and gets no excuse
        // here.
        if (closer != 0 && piece.find(closer) == piece.size() - 1) return true;
    }
    // White space is a place to cut in every mode. This must follow the cue test, because a cue
    // such as "<b r>" may hold a space.
    if (piece.find_first_of(" \t\n\v\f\r") != std::string_view::npos) return false;
    // The search starts at index 1 because an opener in front belongs to the unit, as in "[open",
    // while "word[laugh]" could have been cut before its bracket. The wide marks below are not
    // asked about in this mode.
    if (mode == TextChunkMode::TagAware) return piece.find_first_of("[<", 1) == std::string_view::npos;
    // Wide punctuation allows a cut without white space, and it counts even at the end of a piece:
    // "日本語。" is 4 code points and gets no excuse at budget 3. ASCII marks are absent from the
    // list, so "a.b" remains one unit.
    for (const char * wide : {"\u3002", "\uFF01", "\uFF1F", "\uFF0C", "\u3001", "\uFF1B", "\uFF1A"}) {
        if (piece.find(wide) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

TEST(TextChunking, RandomTextsKeepEveryByteInOrder) {
    static const char * kPieces[] = {"word",   "ab",  "x.",  "y,",  "z!",  "q?",   ";", ":",      "日本語",
                                     "文章",   "。",  "、",  "，",  "！",  "😀",   "😀😀", "[laugh]", "<b r>",
                                     "[open",  "<",   "a.b", "é",   "mañana"};
    // The empty entry glues neighbours together, so "x." and "word" can become "x.word", a
    // sentence mark inside a word. The single space is listed three times to make it more
    // frequent.
    static const char * kSpaces[] = {" ", " ", " ", "  ", "\n", "\t", "", " \n", "\r\n"};
    // The seed is fixed and the raw generator output is used, which the C++ standard defines
    // exactly, so a failing text comes back on each run. Adding or moving a draw changes all texts
    // after it.
    std::mt19937 rng(20261216);
    const TextChunkMode modes[] = {TextChunkMode::Default, TextChunkMode::TagAware, TextChunkMode::Japanese,
                                   TextChunkMode::Endline};
    for (int iter = 0; iter < 3000; ++iter) {
        const TextChunkMode mode = modes[iter % 4];
        std::string body;
        // Gives 0 to 39 pieces. With 0 the text is only white space, and the checks below then
        // accept no chunk at all, since every chunk must be non-empty and trimmed.
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            body += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
            body += kSpaces[rng() % (sizeof kSpaces / sizeof *kSpaces)];
        }
        std::string tag;
        // A tag needs visible text behind it, because a parenthesis standing alone is split as
        // ordinary words and the prefix check below would fail.
        if (mode == TextChunkMode::TagAware && rng() % 2 == 0 && !without_ws(body).empty()) {
            tag = rng() % 2 ? "(calm)" : "(very excited voice)";
        }
        const std::string text = (rng() % 3 == 0 ? "  " : "") + tag + " " + body;
        // One text in ten gets the largest budget, which would expose an overflow if the splitter
        // added to it; the others get 1 to 30.
        const int64_t budget = rng() % 10 == 0 ? std::numeric_limits<int64_t>::max() : 1 + rng() % 30;
        const Chunks chunks = split_text_chunks(text, budget, mode);
        const std::string label = text_chunk_mode_name(mode) + " budget " + std::to_string(budget) + " text '" + text + "'";

        std::string joined;
        const int64_t tag_cps = cps(tag);
        // The repeated tag and its space use up part of the budget, but at least 1 is left for the
        // text: with "(calm)", 18 leaves 11, and 5 leaves 1 instead of -2.
        const int64_t piece_budget = tag.empty() ? budget : std::max<int64_t>(1, budget - tag_cps - 1);
        for (const std::string & chunk : chunks) {
            // Has to come before the next check, as front() and back() are undefined on an empty
            // string. ASSERT leaves the test at once, so the next line is not reached.
            ASSERT_FALSE(chunk.empty()) << label;
            ASSERT_FALSE(is_ws(chunk.front()) || is_ws(chunk.back())) << label;
            std::string_view piece = chunk;
            if (!tag.empty()) {
                // Searching backwards from position 0 can only match at the start, so this is a
                // prefix test. It also guarantees that remove_prefix below stays within the chunk.
                ASSERT_EQ(chunk.rfind(tag + " ", 0), 0u) << label;
                piece.remove_prefix(tag.size() + 1);
            }
            if (cps(piece) > piece_budget) {
                // Japanese and Endline get no excuse, since they cut inside a word: "abcdefghij"
                // at 4 becomes "abcd", "efgh", "ij".
                EXPECT_TRUE(mode != TextChunkMode::Japanese && mode != TextChunkMode::Endline &&
                            single_unit(piece, mode))
                    << label << " chunk '" << chunk << "'";
            }
            joined += without_ws(piece);
        }
        // Compared with the body rather than the text, because the tag was taken off each piece
        // above.
        ASSERT_EQ(joined, without_ws(body)) << label;
    }
}

}  // namespace test_text_chunking

// Subtitle blocks and SRT text from word timestamps: the exact text of small
// cases worked by hand (times, wrapping, gap and length splits), then every
// refusal, the non-finite settings among them, and timestamps too large for
// milliseconds in 64 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_test_util.h"
#include "framework/text/subtitle.h"

namespace test_text_subtitles {

using engine::runtime::WordTimestamp;
using namespace engine::text;

namespace {

// Sets only the rate; the other fields keep their defaults. The expected texts below rest on those
// defaults, such as two lines per block, a one second gap and six seconds per block, so changing a
// default changes the table.
SubtitleFormatOptions at(int32_t rate) {
    SubtitleFormatOptions options;
    options.sample_rate = rate;
    return options;
}

}  // namespace

TEST(Subtitles, ExactText) {
    // Word times are sample positions, printed as milliseconds rounded to the nearest, halves up.
    // At 16000 Hz, 24008 is 1500.5 ms and prints as 01,501, while 7 is 0.4375 ms and prints as 0.
    struct Case {
        const char * name;
        std::vector<WordTimestamp> words;
        SubtitleFormatOptions options;
        std::string srt;
    };
    // Two words of 21 with a space make 43, too long for a line, so the second starts line two.
    // The 5 letters join it for 27; the last 21 would make 49 there and, with both lines used,
    // open a new block.
    const std::string w21(21, 'a'), v21(21, 'b'), x5(5, 'c'), y21(21, 'd');
    SubtitleFormatOptions no_gap = at(16000);
    // Zero is a valid limit, not a switch for "no limit": a word starting at 200 right after an
    // end at 100 would split, and even the single sample from 200 to 201 does.
    no_gap.max_gap_seconds = 0.0;
    // Splits are decided on samples, not on the printed times: a gap of 16001 samples splits and
    // one of 16000 joins, and a span of 96001 samples is over six seconds although it would print
    // as 6,000.
    const std::vector<Case> cases = {
        {"one block, one line", {{24000, 24008, "hi", 0.0f}}, at(16000), "1\n00:00:01,500 --> 00:00:01,501\nhi\n\n"},
        {"7 samples round down, 100 hours", {{7, int64_t(100) * 3600 * 16000, "x", 0.0f}}, at(16000),
         "1\n00:00:00,000 --> 100:00:00,000\nx\n\n"},
        {"21, 21 and 5 bytes make two lines; a fourth 21 a new block",
         {{0, 100, w21, 0}, {100, 200, v21, 0}, {200, 300, x5, 0}, {300, 400, y21, 0}}, at(16000),
         "1\n00:00:00,000 --> 00:00:00,019\n" + w21 + "\n" + v21 + " " + x5 + "\n\n2\n00:00:00,019 --> 00:00:00,025\n" +
             y21 + "\n\n"},
        {"a gap above one second splits", {{0, 100, "a", 0}, {16101, 16200, "b", 0}}, at(16000),
         "1\n00:00:00,000 --> 00:00:00,006\na\n\n2\n00:00:01,006 --> 00:00:01,013\nb\n\n"},
        {"a gap of exactly one second joins", {{0, 100, "a", 0}, {16100, 16200, "b", 0}}, at(16000),
         "1\n00:00:00,000 --> 00:00:01,013\na b\n\n"},
        {"longer than six seconds splits", {{0, 100, "a", 0}, {100, 96001, "b", 0}}, at(16000),
         "1\n00:00:00,000 --> 00:00:00,006\na\n\n2\n00:00:00,006 --> 00:00:06,000\nb\n\n"},
        {"gap 0 joins only touching words", {{0, 100, "a", 0}, {100, 200, "b", 0}, {201, 300, "c", 0}}, no_gap,
         "1\n00:00:00,000 --> 00:00:00,013\na b\n\n2\n00:00:00,013 --> 00:00:00,019\nc\n\n"},
        {"end is the last word's end", {{0, 500, "a", 0}, {10, 20, "b", 0}}, at(1000),
         "1\n00:00:00,000 --> 00:00:00,020\na b\n\n"},
        {"no words", {}, at(16000), ""},
    };
    for (const auto & c : cases) EXPECT_EQ(format_srt(c.words, c.options), c.srt) << c.name;
}

TEST(Subtitles, Refusals) {
    // Starts from valid options and changes one field, so each settings row breaks a single rule
    // and its message cannot come from another check.
    auto with = [](auto change) {
        SubtitleFormatOptions options = at(16000);
        change(options);
        return options;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // NaN makes every ordered comparison false, so it must be caught by the "> 0" and ">= 0"
    // rules. Infinity satisfies those and needs the separate finite check, hence the different
    // messages.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A valid word, so that rows using it can only be refused for their settings.
    const std::vector<WordTimestamp> one = {{0, 10, "a", 0}};
    struct Case {
        const char * name;
        std::vector<WordTimestamp> words;
        SubtitleFormatOptions options;
        std::string message;
    };
    // The order rule concerns starts: the third word of "unsorted" starts at 19, before the 20 of
    // the second. Overlap alone is accepted, as the words 0 to 500 and 10 to 20 in the table above
    // show.
    const std::vector<Case> cases = {
        {"rate 0", one, with([](auto & o) { o.sample_rate = 0; }), "subtitle formatter requires a positive sample_rate"},
        {"chars 0", one, with([](auto & o) { o.max_chars_per_line = 0; }),
         "subtitle formatter requires max_chars_per_line > 0"},
        {"lines 0", one, with([](auto & o) { o.max_lines = 0; }), "subtitle formatter requires max_lines > 0"},
        {"block 0", one, with([](auto & o) { o.max_block_seconds = 0; }),
         "subtitle formatter requires max_block_seconds > 0"},
        {"block NaN", one, with([&](auto & o) { o.max_block_seconds = nan; }),
         "subtitle formatter requires max_block_seconds > 0"},
        {"block +inf", one, with([&](auto & o) { o.max_block_seconds = inf; }),
         "subtitle formatter requires a finite max_block_seconds"},
        {"gap negative", one, with([](auto & o) { o.max_gap_seconds = -0.5; }),
         "subtitle formatter requires max_gap_seconds >= 0"},
        {"gap NaN", one, with([&](auto & o) { o.max_gap_seconds = nan; }),
         "subtitle formatter requires max_gap_seconds >= 0"},
        {"gap +inf", one, with([&](auto & o) { o.max_gap_seconds = inf; }),
         "subtitle formatter requires a finite max_gap_seconds"},
        {"empty word", {{0, 1, "", 0}}, at(16000), "subtitle formatter received an empty word"},
        {"carriage return", {{0, 1, "a\rb", 0}}, at(16000), "subtitle formatter received a word containing a newline"},
        {"negative", {{-1, 1, "a", 0}}, at(16000), "subtitle formatter received a negative timestamp"},
        {"end before start", {{5, 4, "a", 0}}, at(16000), "subtitle formatter received an invalid timestamp span"},
        {"unsorted", {{0, 10, "a", 0}, {20, 30, "b", 0}, {19, 40, "c", 0}}, at(16000),
         "subtitle formatter requires sorted word timestamps"},
        {"milliseconds overflow", {{0, std::numeric_limits<int64_t>::max(), "a", 0}}, at(1),
         "subtitle formatter timestamp is too large: 9223372036854775807"},
    };
    for (const auto & c : cases) {
        // Comparing the whole message also shows which check refused the input, not merely that
        // one did.
        EXPECT_EQ(audio_test::error_message([&] { format_srt(c.words, c.options); }), c.message) << c.name;
    }
    // The largest position whose milliseconds fit prints; a huge but finite
    // block limit is no limit.
    SubtitleFormatOptions huge = at(1000);
    // Finite, so it passes the check that refuses infinity, yet in samples it is far beyond 64
    // bits. The limit therefore cannot be turned into an int64_t sample count.
    huge.max_block_seconds = 1e300;
    const auto blocks = build_subtitle_blocks({{0, 1, "a", 0}, {1, std::numeric_limits<int64_t>::max(), "b", 0}}, huge);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].lines, std::vector<std::string>{"a b"});
    // At 1000 Hz one sample is one millisecond, so the result fits, although the position times
    // 1000 would not. The same position at rate 1 is refused above. The hours simply grow past two
    // digits.
    EXPECT_EQ(format_srt({{0, std::numeric_limits<int64_t>::max(), "a", 0}}, huge),
              "1\n00:00:00,000 --> 2562047788015:12:55,807\na\n\n");
}

}  // namespace test_text_subtitles

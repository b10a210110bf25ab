// String, path, Unicode, argument-list and strict-parser helpers, and the
// weight-type checks of this build (weight type 44 is f8_e5m2, 45 the "no
// type" value; FP8 tensor type rules are refused), as tables of known
// inputs and results; the log lines the helpers write are captured.

#include "core/log.h"
#include "core/util.h"

#include "dv_test_support.h"

#include "dade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_util {

using dv_test::LogCapture;

// Forwards to the static LogCapture helper, so the tests below can compare a captured line's
// message text on its own and check its level separately.
std::string message_of(const std::string & line) {
    return LogCapture::message_of(line);
}

TEST(Util, StringTests) {
    EXPECT_TRUE(starts_with("abc", ""));
    EXPECT_TRUE(starts_with("abc", "ab"));
    EXPECT_FALSE(starts_with("abc", "bc"));
    // A prefix longer than the text is a plain mismatch; the comparison must not run past the end
    // of the shorter string.
    EXPECT_FALSE(starts_with("ab", "abc"));
    EXPECT_FALSE(starts_with("", "a"));
    EXPECT_TRUE(contains("abc", ""));
    EXPECT_TRUE(contains("abc", "b"));
    EXPECT_FALSE(contains("abc", "d"));
    EXPECT_TRUE(ends_with("abc", ""));
    EXPECT_TRUE(ends_with("abc", "bc"));
    EXPECT_FALSE(ends_with("ab", "abc"));
    EXPECT_FALSE(ends_with("abc", "ab"));

    std::string s = "a.b.c";
    // Works in place on its argument, so the check reads the variable and not a return value.
    replace_all_chars(s, '.', '/');
    EXPECT_EQ(s, "a/b/c");
    // Each real control character becomes a backslash and a letter, so the five characters of the
    // input grow to eight.
    EXPECT_EQ(escape_newlines("a\r\nb\n"), "a\\r\\nb\\n");
}

TEST(Util, Trimming) {
    const std::string ws = " \t\n\v\f\r";
    EXPECT_EQ(trim(ws + "a b" + ws), "a b");
    // Only one side may change: the blank after "a" has to survive ltrim, as the one before it
    // survives rtrim in the next check.
    EXPECT_EQ(ltrim(ws + "a "), "a ");
    EXPECT_EQ(rtrim(" a" + ws), " a");
    // With nothing but white space, the scans from both ends meet and the result is empty.
    EXPECT_EQ(trim(ws), "");
    // bytes of 128 and above are never white space (0xA0 is a non-breaking
    // space in Latin-1, 0x85 a next-line control)
    EXPECT_EQ(trim("\xA0x\x85"), "\xA0x\x85");
}

TEST(Util, SplitKeepsEveryPiece) {
    using V = std::vector<std::string>;
    // A text with n separators gives n + 1 pieces: two commas here make three, the outer two
    // empty. By the same rule the empty text gives one empty piece and not an empty list.
    EXPECT_EQ(split_string(",a,", ','), (V{ "", "a", "" }));
    EXPECT_EQ(split_string("", ','), (V{ "" }));
    EXPECT_EQ(split_string("a,,b", ','), (V{ "a", "", "b" }));
    EXPECT_EQ(split_string("a,", ','), (V{ "a", "" }));
    EXPECT_EQ(split_string("abc", ','), (V{ "abc" }));
}

TEST(Util, RoundUp) {
    // Each row is value, multiple, result. 5 at multiple 4 rises to 8, while an exact multiple
    // stays as it is. A multiple of zero or below returns the value unchanged, which also avoids a
    // division by zero. Negative values round towards zero, so -5 becomes -4 and not -8.
    const int cases[][3] = { { 5, 4, 8 }, { 8, 4, 8 }, { 0, 4, 0 }, { 5, 0, 5 }, { 5, -4, 5 }, { 1, 1, 1 }, { -5, 4, -4 } };
    for (const auto & c : cases) {
        EXPECT_EQ(round_up_to(c[0], c[1]), c[2]) << c[0] << " to " << c[1];
    }
}

TEST(Util, PathJoin) {
    EXPECT_EQ(path_join("dir/", "f"), "dir/f");
    EXPECT_EQ(path_join("dir", "f"), "dir/f");
    // A trailing backslash counts as a separator too, so no slash is added after it.
    EXPECT_EQ(path_join("dir\\", "f"), "dir\\f");
    // If either side is empty, the other comes back alone. Adding a separator here would turn the
    // relative name "f" into the absolute path "/f".
    EXPECT_EQ(path_join("", "f"), "f");
    EXPECT_EQ(path_join("dir", ""), "dir");
    EXPECT_EQ(path_join("a//", "/b"), "a///b");  // no other normalisation
}

TEST(Util, FilesAndDirectories) {
    const std::string dir = testing::TempDir();
    const std::string file = path_join(dir, "dv_util_probe.txt");
    FILE * f = fopen(file.c_str(), "w");
    // Must stop the test on failure, because fclose on a null pointer is undefined.
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(file_exists(file));
    EXPECT_FALSE(is_directory(file));
    EXPECT_TRUE(is_directory(dir));
    // file_exists answers for files only: a directory that is there still gives false, so callers
    // can't use it to ask whether a path is taken.
    EXPECT_FALSE(file_exists(dir));
    EXPECT_FALSE(file_exists(file + ".missing"));
    EXPECT_FALSE(is_directory(file + ".missing"));
    remove(file.c_str());
}

TEST(Util, Unicode) {
    // The code points take 1, 2, 3, 4 and 3 bytes, so every UTF-8 length is decoded and encoded
    // once. The final U+FEFF must come through as an ordinary code point in both directions.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBB\xBF";  // a é € 😀 U+FEFF
    const std::u32string cps = { U'a', 0xE9, 0x20AC, 0x1F600, 0xFEFF };
    EXPECT_EQ(utf8_to_utf32(text), cps);
    EXPECT_EQ(utf32_to_utf8(cps), text);
    // U+10FFFF is the last valid code point; the check on 0x110000 below covers the first value
    // beyond it.
    EXPECT_EQ(utf32_to_utf8({ 0x10FFFF }), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(unicode_value_to_utf32(0x4E2D), std::u32string(1, 0x4E2D));

    // Malformed input has to throw and must not be replaced or skipped. Overlong forms and
    // surrogates have well-formed lead and continuation bits, so they are caught only by checking
    // the decoded value against its length and range.
    const char * bad_utf8[] = {
        "\x80",              // lone continuation byte
        "\xC3",              // truncated
        "\xC0\xAF",          // overlong "/"
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // surrogate U+D800
        "\xF4\x90\x80\x80",  // U+110000
        "\xC3\x28",          // bad continuation
        "\xFF",
    };
    for (const char * b : bad_utf8) {
        // PrintToString escapes the raw bytes, which keeps the failure message readable.
        EXPECT_THROW(utf8_to_utf32(b), std::range_error) << testing::PrintToString(std::string(b));
    }
    EXPECT_THROW(utf32_to_utf8({ 0xD800 }), std::range_error);
    EXPECT_THROW(utf32_to_utf8({ 0x110000 }), std::range_error);
}

TEST(Util, KeyValueLists) {
    using P = std::vector<std::pair<std::string, std::string>>;
    {
        // Each block has its own capture, so the line counts below cover that block's calls alone.
        LogCapture cap;
        // Both ';' and ',' separate items, and blanks around keys and values are trimmed. The
        // empty item between the two commas is dropped silently, while "c" has no '=' and is
        // dropped with a warning. A null second argument selects the wording "key=value arg" in
        // that warning.
        EXPECT_EQ(parse_key_value_args(" a = 1 ;b=2,, c", nullptr), (P{ { "a", "1" }, { "b", "2" } }));
        ASSERT_EQ(cap.lines.size(), 1u);
        EXPECT_EQ(cap.lines[0].level, DV_LOG_WARN);
        EXPECT_EQ(message_of(cap.lines[0].text), "ignoring malformed key=value arg 'c'");
    }
    {
        LogCapture cap;
        // An empty key is kept as a pair; only a missing '=' makes an item malformed.
        EXPECT_EQ(parse_key_value_args(std::string("=x"), "cache arg"), (P{ { "", "x" } }));
        // The first '=' splits the item and later ones belong to the value, so "k=v=w" gives
        // "v=w". Repeated keys all stay, in input order, and which one wins is left to the caller.
        EXPECT_EQ(parse_key_value_args("k=v=w;k= ;k=v", "cache arg"),
                  (P{ { "k", "v=w" }, { "k", "" }, { "k", "v" } }));
        EXPECT_EQ(parse_key_value_args(" ,; , ", "cache arg"), P{});
        EXPECT_EQ(parse_key_value_args(std::string("bare"), "cache arg"), P{});
        EXPECT_EQ(parse_key_value_args(static_cast<const char *>(nullptr), "cache arg"), P{});
        EXPECT_EQ(parse_key_value_args("", "cache arg"), P{});
        // Of the calls in this block only "bare" may log; empty items, a null pointer and an empty
        // text are all silent.
        ASSERT_EQ(cap.lines.size(), 1u);
        EXPECT_EQ(message_of(cap.lines[0].text), "ignoring malformed cache arg 'bare'");
    }
}

TEST(Util, StrictFloat) {
    // For refused rows the value column is unused. Surrounding blanks and hexadecimal floats are
    // accepted; trailing characters, a decimal comma and a number too large for a float, such as
    // 1e999, are refused.
    const struct { const char * text; bool ok; float value; } cases[] = {
        { " 1.5 ", true, 1.5f }, { "1e3", true, 1000.0f }, { "-0.25\t", true, -0.25f }, { "0x1p-2", true, 0.25f },
        { "1.5x", false, 0 },    { "", false, 0 },         { "1,5", false, 0 },       { "x", false, 0 },
        { "1e999", false, 0 },   { "   ", false, 0 },
    };
    for (const auto & c : cases) {
        // No row has -7 as its value, so a refused parse that wrote to its output would show.
        float out = -7.0f;
        EXPECT_EQ(parse_strict_float(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : -7.0f) << c.text;
    }
    // Kept out of the table because NaN compares unequal even to itself. A spelled-out infinity is
    // accepted, although a number that overflows to infinity is not.
    float out = 0;
    EXPECT_TRUE(parse_strict_float("inf", out));
    EXPECT_TRUE(std::isinf(out));
    EXPECT_TRUE(parse_strict_float(" nan ", out));
    EXPECT_TRUE(std::isnan(out));
}

TEST(Util, StrictInt) {
    // 2147483647 is the largest 32-bit int and 2147483648 the first value refused, so the range is
    // checked and not wrapped. Unlike the float parser, this one refuses hexadecimal.
    const struct { const char * text; bool ok; int value; } cases[] = {
        { "42 ", true, 42 },         { " -7", true, -7 },        { "2147483647", true, 2147483647 },
        { "4.2", false, 0 },         { "99999999999", false, 0 }, { "2147483648", false, 0 },
        { "0x10", false, 0 },        { "", false, 0 },            { "12abc", false, 0 },
    };
    for (const auto & c : cases) {
        int out = -99;
        EXPECT_EQ(parse_strict_int(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : -99) << c.text;
    }
}

TEST(Util, StrictBool) {
    const struct { const char * text; int expected; } cases[] = {  // -1: refused
        { " On ", 1 }, { "OFF", 0 }, { "1", 1 }, { "0", 0 }, { "TRUE", 1 }, { "no", 0 }, { "Yes", 1 },
        { "false", 0 }, { "y", -1 }, { "2", -1 }, { "", -1 }, { "o n", -1 }, { "truee", -1 },
    };
    for (const auto & c : cases) {
        // Starting from true makes the rows that expect 0 prove a real write, and lets a refused
        // row show that the output was left alone.
        bool out = true;
        const bool ok = parse_strict_bool(c.text, out);
        EXPECT_EQ(ok, c.expected >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(out, c.expected == 1) << c.text;
        } else {
            EXPECT_TRUE(out) << "untouched: " << c.text;
        }
    }
}

// Depends on the image worker's type table in the tensor library: 43
// f8_e4m3, 44 f8_e5m2, 45 the count.
TEST(Util, WeightTypeNamesAndMapping) {
    // The numeric rows below rest on this count. If the library's type table grows or shifts, this
    // check fails first and points to the cause.
    EXPECT_EQ((int) DADE_TYPE_COUNT, 45);
    EXPECT_STREQ(dv_type_name(DV_TYPE_F32), "f32");
    EXPECT_STREQ(dv_type_name(DV_TYPE_Q8_0), "q8_0");
    EXPECT_STREQ(dv_type_name(DV_TYPE_F8_E4M3), "f8_e4m3");
    EXPECT_STREQ(dv_type_name(DV_TYPE_F8_E5M2), "f8_e5m2");
    // The count itself and values on either side of the table all give "NONE", so a number from
    // outside can be named without indexing past the table.
    EXPECT_STREQ(dv_type_name(DV_TYPE_COUNT), "NONE");
    EXPECT_STREQ(dv_type_name((dv_type_t) 46), "NONE");
    EXPECT_STREQ(dv_type_name((dv_type_t) -1), "NONE");

    // Ordinary types keep their number. The two FP8 types and everything out of range become 45,
    // so a caller has to handle "no type" after the mapping.
    const struct { int in, out; } map[] = { { 0, 0 }, { 1, 1 }, { 30, 30 }, { 42, 42 }, { 43, 45 }, { 44, 45 },
                                            { 45, 45 }, { 46, 45 }, { -1, 45 } };
    for (const auto & m : map) {
        EXPECT_EQ((int) dv_type_to_dade_type((dv_type_t) m.in), m.out) << m.in;
    }
}

TEST(Util, ValidateTensorTypes) {
    // The weight type is a plain int so that rows can hold values outside the enum, such as 46 and
    // -2. Rules are split at commas and checked in order: the row with two FP8 rules reports
    // "ffn", the first of them. A null error means the call must succeed silently.
    const struct {
        int          weight_type;
        const char * rules;
        bool         ok;
        const char * error;
    } cases[] = {
        { 45, "attn=f8_e4m3", false, "FP8 is not supported by this dade build (tensor type rule 'attn=f8_e4m3')" },
        { 1, "a=f16,ffn=f8_e5m2,b=f8_e4m3", false,
          "FP8 is not supported by this dade build (tensor type rule 'ffn=f8_e5m2')" },
        { 45, " x = y,ffn=f8_e5m2", false, "FP8 is not supported by this dade build (tensor type rule 'ffn=f8_e5m2')" },
        { 45, "attn=F8_E4M3", true, nullptr },
        { 45, "attn= f8_e4m3", true, nullptr },
        { 45, "f8_e4m3", true, nullptr },  // no "=": not a rule
        { 45, "attn=f8_e4m3 ", true, nullptr },
        { 45, nullptr, true, nullptr },
        { 0, "", true, nullptr },
        { 42, "attn=q8_0", true, nullptr },
        { 44, nullptr, false, "weight type f8_e5m2 is not supported by this dade build" },
        { 43, "attn=f16", false, "weight type f8_e4m3 is not supported by this dade build" },
        { 46, nullptr, false, "weight type NONE is not supported by this dade build" },
        { -2, nullptr, false, "weight type NONE is not supported by this dade build" },
    };
    for (const auto & c : cases) {
        // A null rules pointer is replaced for the trace, since appending it to a std::string
        // would be undefined.
        SCOPED_TRACE(std::to_string(c.weight_type) + " " + (c.rules ? c.rules : "(null)"));
        LogCapture cap;
        EXPECT_EQ(validate_tensor_types((dv_type_t) c.weight_type, c.rules), c.ok);
        if (c.error == nullptr) {
            EXPECT_TRUE(cap.lines.empty());
        } else {
            // Exactly one line per refusal, so checking stops at the first bad rule. The assertion
            // also guards the reads of lines[0].
            ASSERT_EQ(cap.lines.size(), 1u);
            EXPECT_EQ(cap.lines[0].level, DV_LOG_ERROR);
            EXPECT_EQ(message_of(cap.lines[0].text), c.error);
        }
    }
}

} // namespace test_util

// Request field readers and text helpers: the edge cases of each reader's
// value shape, the first-match rule, saturation of 32-bit integers, and a
// huge array that a recursive matcher could not scan. References are the
// literal expected values.
#include "corrow_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace test_corrow_json {

namespace {

struct I32Case {
    const char * name;
    const char * text;
    int32_t      want;
};

TEST(CorrowJson, I32Table) {
    const int32_t  kMax = std::numeric_limits<int32_t>::max();
    const int32_t  kMin = std::numeric_limits<int32_t>::min();
    const I32Case cases[] = {
        { "spaced", "{\"seq\": 12}", 12 },
        { "tight", "{\"seq\":12}", 12 },
        { "string is not a number", "{\"seq\":\"12\"}", -7 },
        { "fraction keeps the integer part", "{\"seq\":1.9}", 1 },
        { "negative", "{\"seq\":-3}", -3 },
        { "minus alone", "{\"seq\":-}", -7 },
        { "int32 max", "{\"seq\":2147483647}", kMax },
        { "int32 min", "{\"seq\":-2147483648}", kMin },
        // Beyond 32 bits the value saturates: it never wraps to a small one.
        { "2^32 saturates", "{\"seq\":4294967296}", kMax },
        { "2^32+1 saturates", "{\"seq\":4294967297}", kMax },
        { "2^31 saturates", "{\"seq\":2147483648}", kMax },
        { "below min saturates", "{\"seq\":-2147483649}", kMin },
        { "twenty digits saturate", "{\"seq\":18446744073709551617}", kMax },
        { "nested first wins", "{\"a\":{\"seq\":1},\"seq\":2}", 1 },
        { "wrong shape passed over", "{\"seq\":\"x\",\"b\":{\"seq\":5}}", 5 },
        { "white space around colon", "{\"seq\"\n\t:\r 4}", 4 },
        { "absent", "{\"other\":1}", -7 },
        { "key as value is no key", "{\"text\":\"seq\"}", -7 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(json_i32(c.text, "seq", -7), c.want) << c.name;
    }
}

TEST(CorrowJson, HundredDigitsSaturate) {
    const std::string t = "{\"n\":" + std::string(100, '9') + "}";
    EXPECT_EQ(json_i32(t, "n", 0), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(json_i32("{\"n\":-" + std::string(100, '9') + "}", "n", 0), std::numeric_limits<int32_t>::min());
}

TEST(CorrowJson, F64Table) {
    struct C {
        const char * text;
        double       want;
    } cases[] = {
        { "{\"x\":.5}", -1.0 },   { "{\"x\":+1}", -1.0 },    { "{\"x\":1.}", 1.0 },     { "{\"x\":1e999}", -1.0 },
        { "{\"x\":1e-999}", -1.0 }, { "{\"x\":2.5e2}", 250.0 }, { "{\"x\":-0.25}", -0.25 }, { "{\"x\":3e}", 3.0 },
        { "{\"x\":1.5E+1}", 15.0 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(json_f64(c.text, "x", -1.0), c.want) << c.text;
    }
}

TEST(CorrowJson, StringBoolAndHasKey) {
    EXPECT_EQ(json_string("{\"s\":\"a\\\"b\\\\c\\n\"}", "s", "d"), "a\"b\\c\n");
    EXPECT_EQ(json_string("{\"s\":\"\\u0041\\u00e9\"}", "s", "d"), "A\xC3\xA9");
    EXPECT_EQ(json_string("{\"s\":5}", "s", "d"), "d");
    EXPECT_EQ(json_string("{\"s\":\"unterminated", "s", "d"), "d");
    EXPECT_EQ(json_string("{\"s\":1,\"t\":{\"s\":\"late\"}}", "s", "d"), "late");
    EXPECT_TRUE(json_bool("{\"b\": true}", "b", false));
    EXPECT_FALSE(json_bool("{\"b\":false}", "b", true));
    EXPECT_TRUE(json_bool("{\"b\":\"false\"}", "b", true));
    EXPECT_TRUE(json_has_key("{\"k\" : 1}", "k"));
    EXPECT_FALSE(json_has_key("{\"x\":\"k\"}", "k"));
    EXPECT_TRUE(json_has_key("{\"x\":\"k\",\"k\":0}", "k"));
}

TEST(CorrowJson, U64StringOrNumber) {
    EXPECT_EQ(json_u64_string_or_num("{\"b\":\"18446744073709551615\"}", "b", 3), 18446744073709551615ull);
    EXPECT_EQ(json_u64_string_or_num("{\"b\":\"18446744073709551616\"}", "b", 3), 3u);
    EXPECT_EQ(json_u64_string_or_num("{\"b\":\"none\"}", "b", 3), 3u);
    EXPECT_EQ(json_u64_string_or_num("{\"b\":7}", "b", 3), 7u);
    EXPECT_EQ(json_u64_string_or_num("{\"b\":\"12,345\"}", "b", 3), 12345u);
    EXPECT_EQ(json_u64_string_or_num("{\"b\":\"-5\"}", "b", 3), 5u);
    // The string form is tried over the whole text before the number form.
    EXPECT_EQ(json_u64_string_or_num("{\"b\":9,\"c\":{\"b\":\"4\"}}", "b", 3), 4u);
}

TEST(CorrowJson, I32ArrayTable) {
    struct C {
        const char *         text;
        std::vector<int32_t> want;
        bool                 ok;
    } cases[] = {
        { "{\"a\":[1, 2 ,3]}", { 1, 2, 3 }, true },
        { "{\"a\":[]}", {}, true },
        { "{\"a\":[1,2,]}", { 1, 2 }, true },
        { "{\"a\":[ ]}", {}, false },
        { "{\"a\":[1,,2]}", {}, false },
        { "{\"a\":[1x]}", {}, false },
        { "{\"a\":[2147483648]}", {}, false },
        { "{\"a\":[-2147483648]}", { std::numeric_limits<int32_t>::min() }, true },
        { "{\"b\":[1]}", {}, true },
    };
    for (const auto & c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(json_i32_array(c.text, "a", &ok), c.want) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
}

TEST(CorrowJson, F32ArrayAndStringArray) {
    bool ok = true;
    EXPECT_TRUE(json_f32_array("{\"t\":[0.5,nan]}", "t", &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(json_f32_array("{\"t\":[1e39]}", "t", &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(json_f32_array("{\"t\":[0.5, -2]}", "t", &ok), (std::vector<float>{ 0.5f, -2.0f }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(json_string_array("{\"p\":[\"a\",\"b\\\"c\"]}", "p"), (std::vector<std::string>{ "a", "b\"c" }));
    EXPECT_TRUE(json_string_array("{\"p\":[\"x]y\"]}", "p").empty());
    EXPECT_TRUE(json_string_array("{\"q\":[\"a\"]}", "p").empty());
}

// A 262,144-entry array is scanned in linear time on a small stack.
TEST(CorrowJson, HugeArrayScansWithoutRecursion) {
    std::string text = "{\"positions\":[";
    for (int i = 0; i < 262144; ++i) {
        text += (i ? "," : "") + std::to_string(i % 1000);
    }
    text += "],\"text\":\"" + std::string(1 << 20, 'a') + "\"}";
    bool       ok = false;
    const auto v  = json_i32_array(text, "positions", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(v.size(), 262144u);
    EXPECT_EQ(v[262143], 262143 % 1000);
    EXPECT_EQ(json_string(text, "text", "").size(), size_t(1) << 20);
}

// A key repeated with no value of the reader's shape (an array without its
// closing bracket, above all): each reader must examine a bounded number of
// characters per character of the text, whatever the repetition. The readers count what they examine, so the bound is checked
// without timing; a reader that searched again from every occurrence would
// examine about repetitions * text / 2 characters.
TEST(HostileJsonReaders, RepeatedKeyWithoutItsEndScansLinearly) {
    struct Case {
        const char *                               name;
        const char *                               unit;
        std::function<void(const std::string & t)> read;
    };
    const Case cases[] = {
        { "i32 array", "\"warmupBatches\":[", [](const std::string & t) { bool ok; json_i32_array(t, "warmupBatches", &ok); } },
        { "i32 array, spaced", "\"ids\" : [ ", [](const std::string & t) { json_i32_array(t, "ids", nullptr); } },
        { "f32 array", "\"tensorSplit\":[", [](const std::string & t) { bool ok; json_f32_array(t, "tensorSplit", &ok); } },
        { "string array", "\"mergePaths\":[\"", [](const std::string & t) { json_string_array(t, "mergePaths"); } },
        { "string", "\"modelPath\":x", [](const std::string & t) { json_string(t, "modelPath", ""); } },
        { "u64 string", "\"sessionId\": x", [](const std::string & t) { json_u64_string_or_num(t, "sessionId", 0); } },
        { "i32", "\"nCtx\":-", [](const std::string & t) { json_i32(t, "nCtx", 0); } },
        { "f64", "\"topKToken\":-.", [](const std::string & t) { json_f64(t, "topKToken", 0); } },
        { "has key", "\"gpuKeepWarmMs\" ", [](const std::string & t) { json_has_key(t, "gpuKeepWarmMs"); } },
    };
    for (const Case & c : cases) {
        for (const size_t reps : { size_t(1000), size_t(20000) }) {
            std::string text = "{";
            for (size_t i = 0; i < reps; ++i) {
                text += c.unit;
            }
            const uint64_t before = json_reader_steps();
            c.read(text);
            const uint64_t steps = json_reader_steps() - before;
            EXPECT_GE(steps, text.size() / 2) << c.name << ": the count must see the scan";
            EXPECT_LE(steps, 4 * text.size() + 64) << c.name << ", " << reps << " repetitions";
        }
    }
}

// The one search for a closing bracket still gives the first occurrence the
// text up to the first closing bracket after it, as the pattern would.
TEST(HostileJsonReaders, RepeatedKeyKeepsTheFirstMatch) {
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += "\"a\":[";
    }
    bool ok = true;
    EXPECT_TRUE(json_i32_array(text + "\"a\":[1,2]}", "a", &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(json_i32_array(text + "}", "a", &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(json_i32_array("{\"a\":[,\"a\":[7]}", "a", &ok), std::vector<int32_t>{});
    EXPECT_FALSE(ok);
    EXPECT_EQ(json_string_array("{\"p\":1,\"p\":[\"x\"],\"p\":[\"y\"]}", "p"), std::vector<std::string>{ "x" });
    EXPECT_EQ(json_string_array("{\"p\":[\"p\":[\"p\":[\"z\"]}", "p"), (std::vector<std::string>{ "p", "p", "z" }));
    EXPECT_EQ(json_string_array("{\"p\":[\"u\",\"p\":[\"v\"]}", "p"), (std::vector<std::string>{ "u", "p", "v" }));
}

// Reply texts must be UTF-8: well-formed sequences pass unchanged, and each
// malformed one (a stray byte, or a lead byte with the continuation bytes
// that still fit it) becomes one U+FFFD, the usual replacement practice.
TEST(HostileJsonEscape, MalformedUtf8BecomesReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char * name;
        std::string  in;
        std::string  want;
    } cases[] = {
        { "two bytes", "\xC3\xA9", "\xC3\xA9" },
        { "three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC" },
        { "four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { "largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF" },
        { "replacement itself", R, R },
        { "lone 0xFF", "\xFF", R },
        { "lone continuation", "a\x80" "b", "a" + R + "b" },
        { "each stray byte", "\xFF\xFE", R + R },
        { "cut short at the end", "x\xE2\x82", "x" + R },
        { "cut short before ASCII", "\xF0\x9F\x98\"", R + "\\\"" },
        { "overlong two bytes", "\xC0\xAF", R + R },
        { "overlong three bytes", "\xE0\x80\xAF", R + R + R },
        { "surrogate", "\xED\xA0\x80", R + R + R },
        { "beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R },
        { "lead F5", "\xF5\x80", R + R },
        { "lead after lead", "\xC3\xC3\xA9", R + "\xC3\xA9" },
        { "control and bad byte", std::string("\x01\xC3", 2), "\\u0001" + R },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(escape_json(c.in), c.want) << c.name;
    }
}

TEST(CorrowJson, EscapeAndUnescape) {
    EXPECT_EQ(escape_json(std::string("\t\"\x1f", 3)), "\\t\\\"\\u001f");
    EXPECT_EQ(escape_json(std::string("\x01\x7f\xc3\xa9\\\n\r", 7)), "\\u0001\x7f\xc3\xa9\\\\\\n\\r");
    EXPECT_EQ(json_unescape("a\\tb\\rc\\nd\\qe\\"), "a\tb\rc\ndqe\\");
    EXPECT_EQ(fixed_number(12.5, 3), "12.500");
    EXPECT_EQ(fixed_number(0, 3), "0.000");
}

// A host's JSON encoder (Python's json.dumps by default) writes every
// character outside ASCII as \uXXXX: the text a tokenize request carries
// must arrive as the host's text, not as "u00e9".
TEST(CorrowJson, UnescapeDecodesUnicodeEscapes) {
    struct Case {
        const char * name;
        std::string  in, want;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case        cases[] = {
        { "two bytes", "caf\\u00e9", "caf\xC3\xA9" },
        { "three bytes, upper-case hex", "\\u20AC5", "\xE2\x82\xAC" "5" },
        { "ASCII and a quote", "\\u0041\\u0022", "A\"" },
        { "NUL", "a\\u0000b", std::string("a\0b", 3) },
        { "surrogate pair", "\\ud83d\\ude00!", "\xF0\x9F\x98\x80!" },
        { "lone high surrogate", "\\ud83dx", R + "x" },
        { "high surrogate before a non-surrogate", "\\ud83d\\u0041", R + "A" },
        { "lone low surrogate", "\\ude00", R },
        { "short escape", "\\u12", "u12" },
        { "not hex", "\\u12g4", "u12g4" },
        { "backspace and form feed", "\\b\\f", "\b\f" },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(json_unescape(c.in), c.want) << c.name;
    }
}

} // namespace

}  // namespace test_corrow_json

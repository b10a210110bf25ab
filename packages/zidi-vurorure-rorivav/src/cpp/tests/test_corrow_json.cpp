// Request field readers and text helpers: the edge cases of each reader's
// value shape, the first-match rule, the refusal of integers outside their
// type's range, and a huge array that a recursive matcher could not scan.
// References are the literal expected values. The seed corpus of the
// readers' fuzz target is written here too.
#include "corrow_json.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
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
        { "leading zeros carry no value", "{\"seq\":000000000002147483647}", kMax },
        { "minus zero", "{\"seq\":-0}", 0 },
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

// An integer outside its reader's type has no value to return: the reader
// refuses it, naming the member and the value as the request wrote it (its
// head only when it is long), whatever else the text holds.
TEST(CorrowJson, IntegersOutsideTheirRangeAreRefused) {
    const std::string kI32 = " is outside the range of a 32-bit integer";
    const std::string kU64 = " is outside the range of a 64-bit unsigned integer";
    struct Case {
        const char *                                      name;
        std::string                                       text;
        std::function<void(const std::string & t)>        read;
        std::string                                       what;
    };
    const auto i32 = [](const char * key) {
        return [key](const std::string & t) { json_i32(t, key, -7); };
    };
    const auto u64 = [](const char * key) {
        return [key](const std::string & t) { json_u64_string_or_num(t, key, 3); };
    };
    const auto i32s = [](const char * key) {
        return [key](const std::string & t) {
            bool ok = true;
            json_i32_array(t, key, &ok);
        };
    };
    const std::string hundred(100, '9');
    const Case cases[] = {
        { "2^32 + 1", "{\"seq\":4294967297}", i32("seq"), "seq 4294967297" + kI32 },
        { "2^32", "{\"seq\":4294967296}", i32("seq"), "seq 4294967296" + kI32 },
        { "2^31", "{\"seq\":2147483648}", i32("seq"), "seq 2147483648" + kI32 },
        { "below -2^31", "{\"seq\":-2147483649}", i32("seq"), "seq -2147483649" + kI32 },
        { "twenty digits", "{\"seq\":18446744073709551617}", i32("seq"), "seq 18446744073709551617" + kI32 },
        { "eleven digits, zeros first", "{\"n\":00012345678901}", i32("n"), "n 00012345678901" + kI32 },
        { "a fraction after it", "{\"n\":4294967297.5}", i32("n"), "n 4294967297" + kI32 },
        { "the first occurrence decides", "{\"a\":{\"n\":99999999999},\"n\":1}", i32("n"), "n 99999999999" + kI32 },
        { "a hundred digits", "{\"n\":" + hundred + "}", i32("n"),
          "n " + hundred.substr(0, 40) + "... (100 characters)" + kI32 },
        { "a hundred digits, negative", "{\"n\":-" + hundred + "}", i32("n"),
          "n -" + hundred.substr(0, 39) + "... (101 characters)" + kI32 },
        { "u64 string 2^64", "{\"b\":\"18446744073709551616\"}", u64("b"), "b 18446744073709551616" + kU64 },
        { "u64 number 2^64", "{\"b\":18446744073709551616}", u64("b"), "b 18446744073709551616" + kU64 },
        { "u64 digits of a string", "{\"b\":\"18,446,744,073,709,551,616\"}", u64("b"),
          "b 18446744073709551616" + kU64 },
        { "array entry 2^31", "{\"a\":[1, 2147483648]}", i32s("a"), "a 2147483648" + kI32 },
        { "array entry below -2^31", "{\"a\":[ -2147483649 ]}", i32s("a"), "a -2147483649" + kI32 },
        { "array entry with a plus", "{\"a\":[+4294967296]}", i32s("a"), "a +4294967296" + kI32 },
    };
    for (const Case & c : cases) {
        try {
            c.read(c.text);
            ADD_FAILURE() << c.name << ": no refusal";
        } catch (const JsonRangeError & e) {
            EXPECT_EQ(e.what(), c.what) << c.name;
            EXPECT_EQ(e.member(), c.what.substr(0, c.what.find(' '))) << c.name;
        }
    }
    // An array refuses its first bad piece only: text that is no number
    // before an out-of-range one is the shape error it always was, and so
    // is a long number with text after it.
    for (const char * text : { "{\"a\":[x, 4294967296]}", "{\"a\":[4294967296x]}", "{\"a\":[4294967296.5]}" }) {
        bool ok = true;
        EXPECT_TRUE(json_i32_array(text, "a", &ok).empty()) << text;
        EXPECT_FALSE(ok) << text;
    }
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
    EXPECT_EQ(json_u64_string_or_num("{\"b\":\"000018446744073709551615\"}", "b", 3), 18446744073709551615ull);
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
        { "{\"a\":[1.5]}", {}, false },
        { "{\"a\":[- 1]}", {}, false },
        { "{\"a\":[-2147483648]}", { std::numeric_limits<int32_t>::min() }, true },
        { "{\"a\":[+5, -0,\n7\t]}", { 5, 0, 7 }, true },
        { "{\"a\":[1],\"a\":[2]}", { 1 }, true },
        { "{\"b\":[1]}", {}, true },
    };
    for (const auto & c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(json_i32_array(c.text, "a", &ok), c.want) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    // A byte 0 after a number is text after it, not the end of the piece.
    bool ok = true;
    EXPECT_TRUE(json_i32_array(std::string("{\"a\":[1\0]}", 10), "a", &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(json_f32_array(std::string("{\"a\":[1\0]}", 10), "a", &ok).empty());
    EXPECT_FALSE(ok);
}

// The count of an array's pieces without reading them, as json_i32_array
// would split them; and members of the outermost object only.
TEST(CorrowJson, ArrayCountAndTopLevelMembers) {
    struct C {
        const char * text;
        int64_t      count;
    } counts[] = {
        { "{\"a\":[1, 2 ,3]}", 3 }, { "{\"a\":[]}", 0 },      { "{\"a\":[1,2,]}", 2 },
        { "{\"a\":[ ]}", 0 },       { "{\"a\":[x,y]}", 2 },   { "{\"b\":[1]}", -1 },
        { "{\"a\":5}", -1 },        { "{\"a\":[1],\"a\":[2,3]}", 1 },
    };
    for (const auto & c : counts) {
        EXPECT_EQ(json_array_count(c.text, "a"), c.count) << c.text;
    }
    struct M {
        const char * text;
        int          count;
        const char * first;
    } members[] = {
        { "{\"id\":3}", 1, "3" },
        { "{ \"id\" : 1.5 , \"x\":1}", 1, "1.5" },
        { "{\"id\":3,\"id\":3}", 2, "3" },
        { "{\"n\":{\"id\":1},\"l\":[{\"id\":2}]}", 0, "" },
        { "{\"s\":\"\\\"id\\\":1\",\"id\":-1}", 1, "-1" },
        { "{\"s\":\"id\",\"t\":[\"id\"]}", 0, "" },
        { "{\"n\":{\"a\":1},\"id\":2147483648}", 1, "2147483648" },
    };
    for (const auto & m : members) {
        std::string first;
        EXPECT_EQ(json_top_level_members(m.text, "id", &first), m.count) << m.text;
        EXPECT_EQ(first, m.first) << m.text;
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

// The reply's figures against printf's %.*f, the text a stream in fixed
// notation writes: ties and near-ties of the third decimal, signs, zero's
// sign, magnitudes past any buffer of digits, and what is not a number.
TEST(CorrowJson, FixedNumbersAreWhatPrintfWrites) {
    struct Case {
        double v;
        int    decimals;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case   cases[] = {
        { 0.0005, 3 },  { 0.0015, 3 },  { 2.675, 3 },  { 1.0005, 3 },   { -0.0004, 3 },  { -0.0, 3 },
        { 27.5065, 3 }, { 1e-300, 3 },  { 123456789.0125, 3 }, { 1e21, 3 }, { 1.5e300, 3 }, { -1.7e308, 3 },
        { 5.5, 0 },     { 0.125, 2 },   { 1.0 / 3.0, 12 }, { inf, 3 }, { -inf, 3 },
        { std::numeric_limits<double>::quiet_NaN(), 3 },
    };
    for (const Case & c : cases) {
        char want[512];
        snprintf(want, sizeof(want), "%.*f", c.decimals, c.v);
        EXPECT_EQ(fixed_number(c.v, c.decimals), want) << c.v << " with " << c.decimals;
        std::string appended = "x";
        append_fixed(appended, c.v, c.decimals);
        EXPECT_EQ(appended, std::string("x") + want) << c.v;
    }
}

TEST(CorrowJson, AppendedDecimalsAreToString) {
    for (const int64_t v : { int64_t(0), int64_t(-1), int64_t(7), int64_t(2147483647), int64_t(-2147483648LL),
                             std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min() }) {
        std::string s = ",";
        append_decimal(s, v);
        EXPECT_EQ(s, "," + std::to_string(v));
    }
}

// The seeds of the readers' fuzz target (fuzz_corrow_json): request texts
// that reach each reader's shapes, refusals and the n-gram id lists.
TEST(CorrowJsonSeedCorpus, Write) {
    const char * dir = getenv("CORROW_JSON_FUZZ_CORPUS_DIR");
    if (dir == nullptr || *dir == '\0') {
        GTEST_SKIP() << "CORROW_JSON_FUZZ_CORPUS_DIR is not set";
    }
    const char * const seeds[] = {
        "{\"type\":\"run\",\"seq\": 12,\"nTokens\":3,\"positions\":[0, 1 ,2],\"ngramIds\":[1,2,3,4,5,6,7,8,9]}",
        "{\"type\":\"run\",\"seq\":4294967297,\"nTokens\":[1,2],\"ngramIds\":[1,2,3]}",
        "{\"seq\":-2147483649,\"a\":{\"seq\":1}}",
        "{\"type\":\"begin\",\"sessionId\":\"18,446,744,073,709,551,615\",\"k\":18446744073709551616}",
        "{\"type\":\"detokenize\",\"ids\":[1,,2],\"ids\":[2147483648]}",
        "{\"type\":\"init\",\"tensorSplit\":[0.5, 1e39, nan],\"mergePaths\":[\"a\",\"b\\\"c\",\"x]y\"]}",
        "{\"text\":\"tab\\tquote\\\"\\u0041\\\\\",\"k\" : true,\"x\":1.5E+1}",
        "{\"positions\":[\"positions\":[\"positions\":[1]}",
        "{\"type\":\"x\xff\xc3(\xe2\x82\"}",
    };
    int i = 0;
    for (const char * seed : seeds) {
        std::ofstream(std::string(dir) + "/seed-" + std::to_string(i++), std::ios::binary) << seed;
    }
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

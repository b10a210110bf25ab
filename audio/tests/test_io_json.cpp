// JSON values: strictness on top of cJSON (trailing content, duplicate
// keys), the checked accessors and their messages, the comment and
// trailing-comma reader, compact printing, and value semantics. Python's
// json module is the independent reference for random documents in both
// directions (json_reference.py): both sides reduce a value to an exact
// canonical text of their own and the texts are compared.
#include "framework/io/json.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace test_io_json {

using namespace engine::io::json;
using audio_test::error_message;

namespace {

// Reduces a value to a text that is equal exactly when the values are, whatever order object
// members are stored in. Each kind has its own leading mark, and containers recurse. The Python
// reference writes the same form, so a change here needs the same change there.
std::string canon(const Value & v) {
    switch (v.kind()) {
        case Kind::Null: return "n";
        case Kind::Bool: return v.as_bool() ? "t" : "f";
        case Kind::Number: {
            const double d = v.as_number();
            uint64_t bits;
            // The bit pattern is printed instead of a decimal form, so no rounding can hide a
            // difference and -0.0 stays apart from 0.0. 1.0 gives d3ff0000000000000.
            std::memcpy(&bits, &d, 8);
            char buf[24];
            std::snprintf(buf, sizeof buf, "d%016llx", static_cast<unsigned long long>(bits));
            return buf;
        }
        // Hex keeps line feeds and NUL bytes out of the result, so a canon always fits on one
        // line, which the line-by-line comparisons with Python rely on.
        case Kind::String: return "s" + audio_test::to_hex(v.as_string()) + ";";
        case Kind::Array: {
            std::string out = "[";
            for (const Value & item : v.as_array()) {
                out += canon(item);
            }
            return out + "]";
        }
        case Kind::Object: {
            // The pointers refer into v, which outlives this list, so sorting moves no values.
            std::vector<std::pair<std::string, const Value *>> members;
            for (const auto & [k, item] : v.as_object()) {
                members.emplace_back(k, &item);
            }
            // Strings compare as unsigned bytes, and for UTF-8 that is the same as code point
            // order, so another language can reproduce it.
            std::sort(members.begin(), members.end(),
                      [](const auto & a, const auto & b) { return a.first < b.first; });
            std::string out = "{";
            for (const auto & [k, item] : members) {
                out += audio_test::to_hex(k) + ":" + canon(*item);
            }
            return out + "}";
        }
    }
    return "?";
}

}  // namespace

TEST(IoJson, ParseStrictness) {
    struct Case {
        const char * name;
        std::string text;
        std::string error;  // empty: parses
    };
    // Offsets are zero-based: in [1,] the closing bracket is byte 3. When the text simply ends,
    // the last byte is reported, hence 4 for the five bytes of the unclosed object and 0 for empty
    // text. Keys are compared after escapes are decoded and only within one object, so siblings
    // and nested objects may reuse a name. The NUL case needs its explicit length, or the string
    // would stop before that byte.
    const Case cases[] = {
        {"empty text", "", "failed to parse json at byte 0"},
        {"object then white space", "{}\n\t\t", ""},
        {"all six spaces after", "[1] \t\n\v\f\r", ""},
        {"trailing letter", "{} x", "unexpected trailing json content"},
        {"trailing NUL", std::string("[1]\0", 4), "unexpected trailing json content"},
        {"second document", "{}{}", "unexpected trailing json content"},
        {"duplicate key", "{\"a\":1,\"a\":2}", "duplicate json object key: a"},
        {"duplicate after escapes", "{\"\\u0061\":1,\"a\":2}", "duplicate json object key: a"},
        {"same key in siblings", "[{\"a\":1},{\"a\":2}]", ""},
        {"same key nested", "{\"a\":{\"a\":1}}", ""},
        {"bad token", "[1,]", "failed to parse json at byte 3"},
        {"unclosed", "{\"a\":", "failed to parse json at byte 4"},
    };
    for (const Case & c : cases) {
        // error_message gives the text "(no exception)" when nothing is thrown, so one comparison
        // covers both the accepted and the refused cases.
        EXPECT_EQ(error_message([&] { parse(c.text); }), c.error.empty() ? "(no exception)" : c.error) << c.name;
    }
}

// Nesting is bounded before cJSON and the conversion recurse: 64 levels
// parse, the 65th is refused at its bracket; brackets inside strings do
// not count, and a refused text does not reach cJSON's own limit of 1000.
TEST(IoJson, NestingDepthIsCapped) {
    // Builds levels copies of open, then inner, then levels copies of close.
    const auto nested = [](int levels, const char * open, const char * inner, const char * close) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += open;
        s += inner;
        for (int i = 0; i < levels; ++i) s += close;
        return s;
    };
    struct Case {
        const char * name;
        std::string text;
        std::string error;  // empty: parses
    };
    // Arrays and objects share one count. In the mixed case the outer bracket is level 1 and each
    // object opening takes 5 bytes, so the 65th level opens at 1 + 63 * 5 = 316. Closers without
    // an opener are no depth error; the parser refuses them at byte 0.
    const Case cases[] = {
        {"64 arrays", nested(64, "[", "", "]"), ""},
        {"65 arrays", nested(65, "[", "", "]"), "json document nests deeper than 64 levels at byte 64"},
        {"64 objects", nested(64, "{\"k\":", "1", "}"), ""},
        {"an array around 64 objects", "[" + nested(64, "{\"k\":", "1", "}") + "]",
         "json document nests deeper than 64 levels at byte 316"},
        {"brackets in a string", "[\"" + std::string(200, '[') + "\\\"{{{\"]", ""},
        {"far past cJSON's limit", nested(100000, "[", "", "]"), "json document nests deeper than 64 levels at byte 64"},
        {"unbalanced closers", "]]]]", "failed to parse json at byte 0"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(error_message([&] { parse(c.text); }), c.error.empty() ? "(no exception)" : c.error) << c.name;
    }
    // Removing the comment leaves its line feed as byte 0, so the 65th bracket is at 1 + 64 = 65.
    EXPECT_EQ(error_message([&] { parse_jsonc("// c\n" + nested(65, "[", "", "]")); }),
              // (offsets count in the text without its comments)
              "json document nests deeper than 64 levels at byte 65");
}

TEST(IoJson, ParseConvertsEveryKind) {
    const Value v = parse("{\"n\":null,\"t\":true,\"f\":false,\"x\":-2.5e3,\"s\":\"a\\tb\",\"a\":[1,[2],{}]}");
    ASSERT_TRUE(v.is_object());
    EXPECT_TRUE(v.require("n").is_null());
    EXPECT_TRUE(v.require("t").as_bool());
    EXPECT_FALSE(v.require("f").as_bool());
    EXPECT_EQ(v.require("x").as_number(), -2500.0);
    EXPECT_EQ(v.require("s").as_string(), "a\tb");
    const Array & a = v.require("a").as_array();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].as_i64(), 1);
    EXPECT_EQ(a[1].as_array().at(0).as_i64(), 2);
    EXPECT_TRUE(a[2].as_object().empty());
}

TEST(IoJson, AccessorsRefuseOtherKinds) {
    // One value of each kind. The expected messages are listed in the order of the accessors
    // called below, and both follow the order of Kind.
    const Value values[] = {Value::make_null(), Value::make_bool(true), Value::make_number(1),
                            Value::make_string("1"), Value::make_array({}), Value::make_object({})};
    const char * expected[] = {"json value is not a bool",   "json value is not a number",
                               "json value is not a string", "json value is not an array",
                               "json value is not an object"};
    for (const Value & v : values) {
        const std::string got[] = {
            error_message([&] { v.as_bool(); }),   error_message([&] { v.as_number(); }),
            error_message([&] { v.as_string(); }), error_message([&] { v.as_array(); }),
            error_message([&] { v.as_object(); }),
        };
        // Turns the kind into the index of the one accessor that must succeed: a string has kind
        // 3, so own is 2, the as_string slot. For null it is -1, which matches no slot, so all
        // five must refuse. Reordering Kind or either list breaks this.
        const int own = static_cast<int>(v.kind()) - 1;  // null has no accessor
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(got[i], i == own ? "(no exception)" : expected[i]) << "kind " << int(v.kind());
        }
        EXPECT_EQ(error_message([&] { v.as_f32(); }), v.is_number() ? "(no exception)" : expected[1]);
    }
}

TEST(IoJson, AsI64) {
    const double two63 = 9223372036854775808.0;
    struct Case {
        const char * name;
        Value value;
        int64_t result;
        const char * error;
    };
    // Doubles just below 2^63 are 1024 apart, so 9223372036854774784 is the largest that fits. The
    // accepted range excludes both ends: -2^63 is refused although int64_t could hold it. Whether
    // the number is an integer is decided first, so nan and infinity get that message, while
    // 1e300, which is integral, fails on range.
    const Case cases[] = {
        {"3.0", Value::make_number(3.0), 3, nullptr},
        {"-0.0", Value::make_number(-0.0), 0, nullptr},
        {"largest below 2^63", Value::make_number(9223372036854774784.0), 9223372036854774784LL, nullptr},
        {"most negative allowed", Value::make_number(-9223372036854774784.0), -9223372036854774784LL, nullptr},
        {"3.5", Value::make_number(3.5), 0, "json number is not an integer"},
        {"nan", Value::make_number(std::nan("")), 0, "json number is not an integer"},
        {"inf", Value::make_number(INFINITY), 0, "json number is not an integer"},
        {"2^63", Value::make_number(two63), 0, "json number is out of the 64-bit integer range"},
        {"-2^63", Value::make_number(-two63), 0, "json number is out of the 64-bit integer range"},
        {"1e300", Value::make_number(1e300), 0, "json number is out of the 64-bit integer range"},
        {"string", Value::make_string("3"), 0, "json value is not a number"},
    };
    for (const Case & c : cases) {
        if (c.error == nullptr) {
            EXPECT_EQ(c.value.as_i64(), c.result) << c.name;
        } else {
            EXPECT_EQ(error_message([&] { c.value.as_i64(); }), c.error) << c.name;
        }
    }
    // The array helper applies the same check to its elements: 3.0 is taken as 3, and a single 2.5
    // makes the whole call fail.
    EXPECT_EQ(number_array_as<int64_t>(parse("[1, -2, 3.0]")), (std::vector<int64_t>{1, -2, 3}));
    EXPECT_EQ(error_message([&] { number_array_as<int64_t>(parse("[1, 2.5]")); }),
              "json number is not an integer");
    EXPECT_EQ(error_message([&] { number_array_as<int64_t>(parse("{}")); }), "json value is not an array");
}

TEST(IoJson, RequireAndFind) {
    const Value obj = parse("{\"x\":1}");
    const Value arr = parse("[1]");
    EXPECT_EQ(obj.require("x").as_i64(), 1);
    EXPECT_EQ(error_message([&] { obj.require("y"); }), "missing required json key: y");
    // A value that is not an object is treated as having no keys: require reports the key as
    // missing, not a wrong kind, and find returns null.
    EXPECT_EQ(error_message([&] { arr.require("x"); }), "missing required json key: x");
    EXPECT_EQ(arr.find("x"), nullptr);
    EXPECT_EQ(obj.find("y"), nullptr);
    ASSERT_NE(obj.find("x"), nullptr);
    EXPECT_EQ(obj.find("x")->as_i64(), 1);
}

TEST(IoJson, ParseJsonc) {
    struct Case {
        const char * name;
        const char * text;
        const char * same_as;  // null: must fail
    };
    // The cleaner has to follow strings and their escapes. In a\"// the quote is escaped and the
    // slashes are content; in a\\"// the backslash pair is the escape, so the quote closes the
    // string and a comment begins. A comma is dropped only in front of a closing bracket or brace,
    // so one at the end of the text stays and is refused as trailing content.
    const Case cases[] = {
        {"comment and trailing comma", "{\"a\":1, // first\n\"b\":[2,3,],\n}", "{\"a\":1,\"b\":[2,3]}"},
        {"comment at the end", "[1] // end", "[1]"},
        {"slashes in a string", "{\"u\":\"http://x\"}", "{\"u\":\"http://x\"}"},
        {"escaped quote then slashes", "{\"q\":\"a\\\"//b\"}", "{\"q\":\"a\\\"//b\"}"},
        {"escaped backslash ends string", "{\"q\":\"a\\\\\"// gone\n}", "{\"q\":\"a\\\\\"}"},
        {"comma inside a string", "[\",]\"]", "[\",]\"]"},
        {"single slash", "[1 / 2]", nullptr},
        {"block comment", "{/* no */\"a\":1}", nullptr},
        {"hash comment", "# no\n{}", nullptr},
        {"comma before end of text", "[1],", nullptr},
    };
    for (const Case & c : cases) {
        if (c.same_as == nullptr) {
            EXPECT_NE(error_message([&] { parse_jsonc(c.text); }), "(no exception)") << c.name;
        } else {
            // Compared as values through the strict parser, so white space left behind by the
            // cleaning does not matter.
            EXPECT_EQ(canon(parse_jsonc(c.text)), canon(parse(c.same_as))) << c.name;
        }
    }
    // offsets count in the cleaned text: the comment is gone, its line feed stays
    EXPECT_EQ(error_message([&] { parse_jsonc("// abcdefgh\n]"); }), "failed to parse json at byte 1");
}

TEST(IoJson, ParseFiles) {
    audio_test::ScratchDir dir;
    audio_test::write_bytes(dir / "a.jsonc", "{\"k\": [1,], // c\n}");
    EXPECT_EQ(parse_jsonc_file(dir / "a.jsonc").require("k").as_array().size(), 1u);
    // The strict reader must refuse the very file the lenient one has just accepted.
    EXPECT_NE(error_message([&] { parse_file(dir / "a.jsonc"); }), "(no exception)");
    EXPECT_EQ(error_message([&] { parse_file(dir / "none.json"); }),
              "failed to open text file: " + (dir / "none.json").native() + ": No such file or directory");
}

TEST(IoJson, StringifyText) {
    struct Case {
        const char * name;
        Value value;
        std::string text;
    };
    // Not const, because the bools row is only a placeholder that is filled in below by its index.
    Case cases[] = {
        {"empty object", Value::make_object({}), "{}"},
        {"empty array", Value::make_array({}), "[]"},
        {"null", Value::make_null(), "null"},
        {"bools", Value::make_array({}), "[]"},
        {"nested array", parse("[1,[true,false],null,\"x\"]"), "[1,[true,false],null,\"x\"]"},
        {"object member", parse("{ \"k\" : [ 1 , 2 ] }"), "{\"k\":[1,2]}"},
        {"control bytes", Value::make_string("\x01\x1f\x7f\b\f\n\r\t/\xC3\xA9"),
         "\"\\u0001\\u001f\x7f\\b\\f\\n\\r\\t/\xC3\xA9\""},
        // a NUL byte does not end the text
        {"NUL kept", Value::make_string(std::string("a\0b\"", 4)), "\"a\\u0000b\\\"\""},
        {"NUL in key", Value::make_object([] {
             // The key is built with an explicit length so that its NUL and the line feed after it
             // both survive.
             Object o;
             o.emplace(std::string("k\0\n", 3), Value::make_string(std::string("\0", 1)));
             return o;
         }()),
         "{\"k\\u0000\\n\":\"\\u0000\"}"},
    };
    // Index 3 is the bools row; a row added before it would shift this index and the one for the
    // text.
    cases[3].value = Value::make_array([] {
        Array a;
        a.push_back(Value::make_bool(true));
        a.push_back(Value::make_bool(false));
        return a;
    }());
    cases[3].text = "[true,false]";
    for (const Case & c : cases) {
        EXPECT_EQ(stringify(c.value), c.text) << c.name;
    }

    struct Number {
        double value;
        const char * text;
    };
    // Fifteen digits are tried first and kept if they read back within a relative epsilon,
    // otherwise 17 are used. 0.1 + 0.2 is off from 0.3 by about 5.6e-17, under the limit of about
    // 6.7e-17, so it prints as 0.3 and loses its last bit. For 1/3 the error of about 3.3e-16 is
    // too large. JSON has no nan or infinity, so those become null.
    const Number numbers[] = {
        {1.0, "1"},       {0.1, "0.1"},      {1e20, "1e+20"},           {std::nan(""), "null"},
        {INFINITY, "null"}, {-INFINITY, "null"}, {-7.0, "-7"},          {2147483647.0, "2147483647"},
        {2147483648.0, "2147483648"},          {0.1 + 0.2, "0.3"},  // within one epsilon: 15 digits
        {1.0 / 3.0, "0.33333333333333331"},  // not within one epsilon: 17 digits
    };
    for (const Number & n : numbers) {
        EXPECT_EQ(stringify_number(n.value), n.text) << n.value;
    }
    EXPECT_EQ(stringify_string("a\tb\"c"), "\"a\\tb\\\"c\"");
}

TEST(IoJson, ValueSemantics) {
    Value original = parse("{\"a\":[1,{\"b\":\"x\"}]}");
    Value copy = original;
    copy = parse("{\"a\":[2]}");
    Value second(original);
    // Writes through the const reference straight into the storage of second. If copies shared
    // storage, the new member would also show up in original.
    const_cast<Object &>(second.as_object()).emplace("c", Value::make_null());
    EXPECT_EQ(canon(original), canon(parse("{\"a\":[1,{\"b\":\"x\"}]}")));
    EXPECT_EQ(second.as_object().size(), 2u);

    Value & self = original;
    // Assigning a value to itself must not free its content before copying it.
    original = self;
    EXPECT_EQ(canon(original), canon(parse("{\"a\":[1,{\"b\":\"x\"}]}")));

    Value moved = std::move(original);
    EXPECT_EQ(moved.require("a").as_array().size(), 2u);
    // Only the kind of a moved-from value is checked, not its content; assigning a new value makes
    // it fully usable again.
    EXPECT_TRUE(original.is_object());  // keeps its kind tag
    original = Value::make_number(4);
    EXPECT_EQ(original.as_i64(), 4);

    const Value fresh;
    EXPECT_TRUE(fresh.is_null());
    EXPECT_EQ(error_message([&] { fresh.as_bool(); }), "json value is not a bool");
}

// Python writes random documents (nested, escaped, surrogate pairs, extreme
// doubles) with its canon; the engine's parse must give the same canon.
TEST(IoJson, PythonDocumentsParseEqual) {
    const std::string out =
        audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_JSON_REFERENCE + " gen 20261216 300");
    const std::vector<std::string> lines = audio_test::split_lines(out);
    // A document takes two lines, its text and then its canon, so 300 documents give 600. The
    // assertion also keeps the access to line i + 1 inside the vector.
    ASSERT_EQ(lines.size(), 600u);
    for (size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(canon(parse(lines[i])), lines[i + 1]) << lines[i];
    }
}

namespace {

// Random values whose numbers print exactly in 15 digits or as integers
// (no -0: cJSON prints it as "-0", which Python reads as the integer 0);
// strings are valid UTF-8 with every escape class, NUL included.
Value random_value(std::mt19937 & rng, int depth) {
    // Each piece is a complete UTF-8 sequence, so joining them in any order cannot produce broken
    // text.
    static const char * pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\t", "\n", "\r", "\b", "\f",
                                    "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80"};
    auto random_string = [&] {
        std::string s;
        const int n = static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) {
            if (rng() % 16 == 0) {
                // NUL has to be pushed as a character; appended as a C string it would add
                // nothing.
                s.push_back('\0');
            } else {
                s += pieces[rng() % std::size(pieces)];
            }
        }
        return s;
    };
    // Kinds 4 to 6 are containers, and they can be drawn only while depth is below 4. At depth 4
    // the remainder is at most 3, so only scalars come out: the recursion ends, and nesting stays
    // far below the parser's cap of 64.
    const int kind = static_cast<int>(rng() % (depth < 4 ? 7 : 4));
    switch (kind) {
        case 0: return rng() % 3 == 0 ? Value::make_null() : Value::make_bool(rng() % 2 == 0);
        case 1: {
            // The fractions stay short: n / 1024 with n below 100000 has at most 2 digits before
            // the point and 10 after it. Every entry is evaluated before one is picked, so a
            // number always uses up the same count of draws.
            const double choices[] = {static_cast<double>(static_cast<int32_t>(rng())),
                                      static_cast<double>(rng() % 100000) / 1024.0,
                                      -static_cast<double>(rng() % 1000000) * 1e10, 0.1, 1e-5, 1e300};
            return Value::make_number(choices[rng() % std::size(choices)]);
        }
        case 2:
        case 3: return Value::make_string(random_string());
        case 4: {
            Array a;
            // The count, 0 to 3, is drawn once when the loop starts, so empty containers occur
            // too.
            for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
                a.push_back(random_value(rng, depth + 1));
            }
            return Value::make_array(std::move(a));
        }
        default: {
            Object o;
            for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
                o.emplace(random_string(), random_value(rng, depth + 1));
            }
            return Value::make_object(std::move(o));
        }
    }
}

}  // namespace

TEST(IoJson, StringifyParsesBackInPython) {
    audio_test::ScratchDir dir;
    // The fixed seed gives the same generator sequence on every run, so a failure can be repeated.
    std::mt19937 rng(32);
    std::vector<std::string> expected;
    std::string lines;
    for (int i = 0; i < 300; ++i) {
        const Value v = random_value(rng, 0);
        const std::string text = stringify(v);
        // The file holds one document per line, so a raw line feed in the output would split a
        // document and shift all later comparisons.
        ASSERT_EQ(text.find('\n'), std::string::npos);
        lines += text + "\n";
        // The expected canon comes from the value itself, not from reparsing its text, so the
        // engine's parser cannot hide a printing mistake.
        expected.push_back(canon(v));
    }
    audio_test::write_bytes(dir / "docs.jsonl", lines);
    const std::vector<std::string> got = audio_test::split_lines(audio_test::run_command(
        std::string(RUNTIME_PYTHON) + " " + AUDIO_JSON_REFERENCE + " canon " + (dir / "docs.jsonl").native()));
    // Must hold before the loop, which indexes both lists together.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i]) << audio_test::split_lines(lines)[i];
    }
}

}  // namespace test_io_json

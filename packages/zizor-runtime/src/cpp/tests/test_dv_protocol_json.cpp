// The field readers and reply writers of `halden`'s request side.
//
// References: literal expected values for the readers' edge cases; a
// std::regex search with each reader's own pattern plus a plain loop for the
// value rule, compared on seeded random texts; Python's json.loads for the
// escaped texts; snprintf("%.*f") for the number writer.
#include "dv_protocol.h"
#include "python_scripts.h"
#include "dv_protocol_scan.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace test_dv_protocol_json {

using namespace dvproto;

// Runs fn once under every search form the processor has, then gives the
// process its best form back.
void for_each_scan_form(const std::function<void(const char *)> & fn) {
    // The chosen form is state of the whole process, so it is remembered before the loop changes
    // it.
    const ScanForm best = scan_form();
    const struct {
        ScanForm     form;
        const char * name;
    } forms[] = { { ScanForm::kPortable, "portable" }, { ScanForm::kSse2, "sse2" }, { ScanForm::kAvx2, "avx2" } };
    for (const auto & f : forms) {
        // Selecting a form answers false when the processor cannot run it. Such a form is left out
        // instead of failing the test.
        if (select_scan_form(f.form)) {
            SCOPED_TRACE(f.name);
            fn(f.name);
        }
    }
    // A failing ASSERT inside fn returns from fn only, so this line is still reached and later
    // tests run with the best form again.
    select_scan_form(best);
}

// The searches of every form against a plain loop, on long random buffers
// of few distinct bytes (many near misses) at every start and length.
TEST(DvProtocolScan, FormsAgreeWithAPlainLoop) {
    // The fixed seed repeats the same buffers on each run, so a failure can be reproduced.
    std::mt19937 rng(2974);
    for (int round = 0; round < 300; ++round) {
        const size_t n = rng() % 300;
        std::string  buf(n, 'a');
        for (auto & c : buf) {
            c = "ab\"xk:"[rng() % 6];
        }
        // Takes the first 1 to 5 bytes of the literal, so the searched set grows from a lone quote
        // to five different bytes.
        const std::string set    = std::string("\"k[]{x", 1 + rng() % 5);
        // The needle is a quoted name of one to three k, such as "kk". In a quarter of the rounds
        // it is then cut to a prefix, which may be a single byte.
        std::string       needle = "\"k" + std::string(rng() % 3, 'k') + "\"";
        if (rng() % 4 == 0) {
            needle = needle.substr(0, 1 + rng() % needle.size());
        }
        // The start may equal n, which is a valid call with nothing left to search. An empty
        // buffer has 0 as its only start.
        const size_t from = n ? rng() % (n + 1) : 0;
        // The length n stands for "not found", so both expectations begin there and are lowered
        // only by a hit.
        size_t       want_any = n, want_needle = n;
        for (size_t i = from; i < n; ++i) {
            if (set.find(buf[i]) != std::string::npos) {
                want_any = i;
                break;
            }
        }
        // The bound is written as a sum because the sizes are unsigned: with n = 2 and a needle of
        // 3 bytes, n - 3 would wrap to a huge number.
        for (size_t i = from; i + needle.size() <= n; ++i) {
            if (buf.compare(i, needle.size(), needle) == 0) {
                want_needle = i;
                break;
            }
        }
        // Buffer, set, needle and start are drawn outside this call, so all forms are judged on
        // the same input.
        for_each_scan_form([&](const char *) {
            ASSERT_EQ(scan_any(buf.data(), n, from, set.data(), (int) set.size()), want_any) << buf;
            ASSERT_EQ(scan_needle(buf.data(), n, from, needle.data(), needle.size()), want_needle)
                << buf << " / " << needle;
        });
    }
}

// The reader searches the text and does not build a tree. The first occurrence of the name that is
// followed by a string value wins, at whatever depth it stands; {"type":7,"x":{"type":"z"}}
// therefore gives z.
TEST(DvProtocolJson, StringEdgeCases) {
    struct Case {
        const char * what;
        std::string  text;
        std::string  want;
    };
    const Case cases[] = {
        { "nested member comes first", R"({"a":{"type":"x"},"type":"y"})", "x" },
        { "a number is passed over", R"({"type":7,"x":{"type":"z"}})", "z" },
        { "a number alone gives the default", R"({"type":7})", "dflt" },
        { "escapes", R"({"type":"q\"b\\n\n"})", "q\"b\\n\n" },
        { "tab and carriage return", R"({"type":"\t\r"})", "\t\r" },
        { "closing quote missing", R"({"type":"abc)", "dflt" },
        { "text ends after a backslash", "{\"type\":\"abc\\", "dflt" },
        { "unicode escape is not decoded", R"({"type":"\u00e9"})", "u00e9" },
        { "prefix does not collide", R"({"stageId":"s1"})", "dflt" },
        { "white space around the colon", "{\"type\" \t\n: \r\"v\"}", "v" },
        { "empty value", R"({"type":""})", "" },
        { "high bytes pass", "{\"type\":\"\xc3\xa9\xff\"}", "\xc3\xa9\xff" },
        { "overlapping occurrences", R"("type"type":"x")", "x" },
    };
    // In the overlapping case the first "type" is followed by a letter, not a colon. The match
    // that counts begins at the closing quote of the first one, so a search that resumed behind
    // the whole first hit would miss it.
    for (const auto & c : cases) {
        // The prefix case asks for "stage" in a text that has only "stageId"; the closing quote
        // belongs to the searched name and keeps the two apart.
        const std::string name = std::string(c.what) == "prefix does not collide" ? "stage" : "type";
        EXPECT_EQ(json_string(c.text, name, "dflt"), c.want) << c.what;
    }
}

TEST(DvProtocolJson, NumberAndBoolEdgeCases) {
    // 4294967296 is 2 to the power of 32 and would become 0 if cut to 32 bits. A value out of
    // range gives the default instead, while both lowest values, here and for 64 bits, are
    // accepted.
    EXPECT_EQ(json_i32(R"({"n":4294967296})", "n", -1), -1);
    EXPECT_EQ(json_i32(R"({"n":-2147483648})", "n", -1), INT32_MIN);
    EXPECT_EQ(json_i32(R"({"n":2147483648})", "n", -1), -1);
    EXPECT_EQ(json_i64(R"({"n":9223372036854775808})", "n", -1), -1);
    EXPECT_EQ(json_i64(R"({"n":-9223372036854775808})", "n", -1), INT64_MIN);
    // The integer reader takes the leading digits and ignores what follows them: 7.9 gives 7, 1e3
    // gives 1 and -0.5 gives 0.
    EXPECT_EQ(json_i64(R"({"n":7.9})", "n", -1), 7);
    EXPECT_EQ(json_i64(R"({"n":1e3})", "n", -1), 1);
    EXPECT_EQ(json_i64(R"({"n":-0.5})", "n", -1), 0);
    EXPECT_EQ(json_i64(R"({"n":+5})", "n", -1), -1);
    EXPECT_EQ(json_i64(R"({"n":"5"})", "n", -1), -1);
    // A minus sign without digits is no number, so the search passes over this member and takes
    // the later one of the same name.
    EXPECT_EQ(json_i64(R"({"n":-,"n":3})", "n", -1), 3);
    EXPECT_EQ(json_f64(R"({"x":1e999})", "x", -1), -1);
    EXPECT_EQ(json_f64(R"({"x":1e-3})", "x", -1), 0.001);
    // A fraction or an exponent counts only when it has digits. 1. is read as 1 and 3e+ as 3, but
    // .5 has no digit before the point and gives the default.
    EXPECT_EQ(json_f64(R"({"x":1.})", "x", -1), 1.0);
    EXPECT_EQ(json_f64(R"({"x":.5})", "x", -1), -1);
    EXPECT_EQ(json_f64(R"({"x":2.5e+2})", "x", -1), 250.0);
    EXPECT_EQ(json_f64(R"({"x":3e+})", "x", -1), 3.0);
    EXPECT_EQ(json_f64(R"({"x":NaN})", "x", -1), -1);
    // Only the leading letters are compared, with no check for the end of the word. The defaults
    // in these two lines are the opposite of the expected answer, so a value that was not found
    // would show.
    EXPECT_TRUE(json_bool(R"({"b":trueish})", "b", false));
    EXPECT_FALSE(json_bool(R"({"b":falsey})", "b", true));
    EXPECT_TRUE(json_bool(R"({"b":True})", "b", true));
    EXPECT_FALSE(json_bool(R"({"b":"true"})", "b", false));
    EXPECT_TRUE(json_has(R"({"k" :1})", "k"));
    // A name counts as a member only when a colon follows it, so neither a bare name nor the
    // string value "k" in the next line is one.
    EXPECT_FALSE(json_has(R"({"k"})", "k"));
    EXPECT_FALSE(json_has(R"({"v":"k"})", "k"));
}

TEST(DvProtocolJson, ArrayEdgeCases) {
    std::string body = "untouched";
    // The "]" inside the string does not close the array, and the nested brackets and braces are
    // balanced before the outer one ends it.
    EXPECT_TRUE(json_array_body(R"({"a":[1,[2,3],{"b":"]"}],"c":1})", "a", body));
    EXPECT_EQ(body, R"(1,[2,3],{"b":"]"})");
    body = "untouched";
    // An array that is never closed answers false and leaves the caller's string as it was.
    EXPECT_FALSE(json_array_body(R"({"a":[1,2)", "a", body));
    EXPECT_EQ(body, "untouched");
    EXPECT_TRUE(json_array_body(R"({"a":[1,2}x])", "a", body));  // a brace closes the bracket
    EXPECT_EQ(body, "1,2");

    // The elements come back without their outer braces. The field readers accept that form, since
    // they search for names only.
    EXPECT_EQ(json_object_array(R"({"o":[{"x":1},{"y":{"z":2}}]})", "o"),
              (std::vector<std::string>{ R"("x":1)", R"("y":{"z":2})" }));
    // The brace inside the string does not end the first object, and the 7, which is no object, is
    // dropped.
    EXPECT_EQ(json_object_array(R"({"o":[{"s":"}"},7,{"t":1}]})", "o"),
              (std::vector<std::string>{ R"("s":"}")", R"("t":1)" }));
    EXPECT_TRUE(json_object_array(R"({"o":[]})", "o").empty());

    // Each run of digits in the body becomes an element, even within a string. For the same reason
    // 1.5 gives 1 and 5, and 2e3 gives 2 and 3.
    EXPECT_EQ(json_i64_array(R"({"v":[1,-2,"7"]})", "v"), (std::vector<int64_t>{ 1, -2, 7 }));
    EXPECT_EQ(json_i64_array(R"({"v":[1.5]})", "v"), (std::vector<int64_t>{ 1, 5 }));
    EXPECT_EQ(json_i64_array(R"({"v":[2e3]})", "v"), (std::vector<int64_t>{ 2, 3 }));
    // Twenty nines do not fit into 64 bits, and one such element empties the whole list, the valid
    // 1 included.
    EXPECT_TRUE(json_i64_array("{\"v\":[1," + std::string(20, '9') + "]}", "v").empty());

    EXPECT_EQ(json_f64_array(R"({"v":[1, 2.5 ,3e2]})", "v"), (std::vector<double>{ 1, 2.5, 300 }));
    EXPECT_EQ(json_f64_array(R"({"v":[1,2,]})", "v"), (std::vector<double>{ 1, 2 }));
    // This reader is wider than json_f64: it takes a leading plus, hexadecimal and, further down,
    // inf and nan.
    EXPECT_EQ(json_f64_array(R"({"v":[+1,0x10]})", "v"), (std::vector<double>{ 1, 16 }));
    // One bad element or separator empties the whole list. A comma directly before the closing
    // bracket was accepted above, but the same comma followed by a space is not.
    for (const char * bad : { R"({"v":[1,2, ]})", R"({"v":[1,,2]})", R"({"v":[1,"a"]})", R"({"v":[]})",
                              R"({"v":[ ]})", R"({"v":[1e999]})" }) {
        EXPECT_TRUE(json_f64_array(bad, "v").empty()) << bad;
    }
    const auto specials = json_f64_array(R"({"v":[inf,nan]})", "v");
    // The size must be certain before the elements are indexed. NaN is unequal to itself, so
    // comparing with an expected vector could not work here.
    ASSERT_EQ(specials.size(), 2u);
    EXPECT_TRUE(std::isinf(specials[0]));
    EXPECT_TRUE(std::isnan(specials[1]));

    // Nesting is not looked at, so the key and the value of the inner object are both returned as
    // elements, while the number is dropped.
    EXPECT_EQ(json_string_array(R"({"s":["a",1,"b\tc",{"k":"v"}]})", "s"),
              (std::vector<std::string>{ "a", "b\tc", "k", "v" }));
    EXPECT_EQ(json_string_array(R"({"s":["",null,"x\"y"]})", "s"), (std::vector<std::string>{ "", "x\"y" }));
}

TEST(DvProtocolJson, EscapeTable) {
    EXPECT_EQ(escape_json("\x1b"), "\\u001b");
    EXPECT_EQ(escape_json("\xc3\xa9"), "\xc3\xa9");
    // Bytes from 0x7f upwards pass through unchanged; the quote, the backslash and the control
    // bytes below 0x20 are escaped.
    EXPECT_EQ(escape_json("a\"b\\c\t\n\r\x01\x1f\x7f\xff"), "a\\\"b\\\\c\\t\\n\\r\\u0001\\u001f\x7f\xff");
    // The length is given because a zero byte would otherwise end the text and leave an empty
    // string.
    EXPECT_EQ(escape_json(std::string("\0", 1)), "\\u0000");
}

// Every control byte, and random well-formed UTF-8, escaped and read back by
// Python's json.loads, is the input again.
TEST(DvProtocolJson, EscapedTextsReadBackByPython) {
    // Collects the control bytes one by one, a mixed text and 200 random ones, and sends them
    // through Python in a single run as one JSON array.
    std::vector<std::string> inputs;
    for (int c = 0; c < 0x20; ++c) {
        inputs.push_back(std::string(1, (char) c));
    }
    inputs.push_back(std::string("mixed \" \\ \x7f end"));
    std::mt19937 rng(74);
    // Splits a code point into one to four UTF-8 bytes, six bits in each byte after the first. For
    // 0xE9 the first byte is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x29 = 0xA9.
    auto         append_utf8 = [](std::string & s, uint32_t cp) {
        if (cp < 0x80) {
            s += (char) cp;
        } else if (cp < 0x800) {
            s += (char) (0xC0 | (cp >> 6));
            s += (char) (0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += (char) (0xE0 | (cp >> 12));
            s += (char) (0x80 | ((cp >> 6) & 0x3F));
            s += (char) (0x80 | (cp & 0x3F));
        } else {
            s += (char) (0xF0 | (cp >> 18));
            s += (char) (0x80 | ((cp >> 12) & 0x3F));
            s += (char) (0x80 | ((cp >> 6) & 0x3F));
            s += (char) (0x80 | (cp & 0x3F));
        }
    };
    for (int i = 0; i < 200; ++i) {
        std::string s;
        const int   n = (int) (rng() % 40);
        for (int k = 0; k < n; ++k) {
            uint32_t cp;
            // Chooses the encoded length first, so that all four lengths are equally likely.
            // Drawing from the whole range of code points at once would hardly give any short
            // ones.
            switch (rng() % 4) {
                case 0: cp = rng() % 0x80; break;
                case 1: cp = 0x80 + rng() % 0x780; break;
                case 2:
                    // Draws again while the value is a surrogate (0xD800 to 0xDFFF), since these
                    // have no well-formed UTF-8 encoding.
                    do {
                        cp = 0x800 + rng() % 0xF800;
                    } while (cp >= 0xD800 && cp < 0xE000);
                    break;
                default: cp = 0x10000 + rng() % 0x100000; break;
            }
            append_utf8(s, cp);
        }
        inputs.push_back(s);
    }
    const std::string dir  = testing::TempDir();
    const std::string in   = dir + "/escape_in.json";
    const std::string out  = dir + "/escape_out.bin";
    {
        // The inner block ends the stream's life, so the file is flushed and closed before Python
        // opens it.
        std::ofstream f(in, std::ios::binary);
        f << "[";
        for (size_t i = 0; i < inputs.size(); ++i) {
            f << (i ? "," : "") << '"' << escape_json(inputs[i]) << '"';
        }
        f << "]";
    }
    const std::string cmd = std::string(RUNTIME_PYTHON) + " " + ZIZOR_REFERENCE_DIR + "/json_read_back.py " + in +
                            " " + out;
    ASSERT_EQ(python_scripts::call(cmd), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Each record is a four-byte length in this machine's byte order, then that many bytes.
        // The texts contain line feeds and zero bytes, so no separator could mark their ends.
        uint32_t n = 0;
        ASSERT_TRUE(f.read((char *) &n, 4)) << i;
        std::string back(n, '\0');
        ASSERT_TRUE(f.read(back.data(), n)) << i;
        EXPECT_EQ(back, inputs[i]) << "case " << i;
    }
}

TEST(DvProtocolJson, F2sMatchesPrintf) {
    auto printf_form = [](double v, int d) {
        // The longest text needed is 1e300 with 17 places: 301 digits, the point and 17 more make
        // 319 characters, which fits.
        char buf[512];
        snprintf(buf, sizeof(buf), "%.*f", d, v);
        return std::string(buf);
    };
    EXPECT_EQ(f2s(1.5, 3), "1.500");
    EXPECT_EQ(f2s(2.0 / 3.0, 2), "0.67");
    // The sign stays although every printed digit is 0, as printf does it.
    EXPECT_EQ(f2s(-0.0004, 3), "-0.000");
    EXPECT_EQ(f2s(0.0005, 3), "0.001");
    // The halves and 0.125 are exact in binary, so they meet the rule for ties: a C library that
    // rounds ties to even prints 0.5, 1.5 and 2.5 with no places as 0, 2 and 2.
    const double specials[] = { 0.0,  -0.0, 0.5, 1.5,  2.5, 0.125, 1e300, -1e-300, 5120.5, 1048576.0 / 3,
                                INFINITY, -INFINITY, NAN, 123456789.987654321 };
    for (double v : specials) {
        for (int d : { 0, 1, 2, 3, 6, 17 }) {
            EXPECT_EQ(f2s(v, d), printf_form(v, d)) << v << " " << d;
        }
    }
    std::mt19937_64 rng(74);
    for (int i = 0; i < 2000; ++i) {
        // Random bits used as a double cover all exponents, the tiny ones included, which evenly
        // drawn values would hardly reach.
        uint64_t bits = rng();
        double   v;
        memcpy(&v, &bits, 8);
        if (!std::isfinite(v) || std::fabs(v) > 1e30) {
            // The subtraction is unsigned and wraps below zero; the cast to int64_t turns it back
            // into a negative number. The results lie between -976.5625 and 976.5625 in steps of
            // 1/1024, where exact ties occur.
            v = (double) (int64_t) (rng() % 2000001 - 1000000) / 1024.0;
        }
        const int d = (int) (rng() % 9);
        EXPECT_EQ(f2s(v, d), printf_form(v, d)) << v << " " << d;
    }
}

// ---- the readers against their patterns ------------------------------------

// What the readers are specified as: a leftmost ECMAScript search of
// "name"<tail> over the text, then the value rule, written as plain loops.
struct PatternReference {
    // The name goes into the pattern as it is, so it must not contain characters with a meaning in
    // a regular expression.
    explicit PatternReference(const std::string & name) : name_(name) {}

    // Finds the leftmost place where the quoted name is followed by the tail. The result points
    // into the given text, so the text must live as long as the match is used.
    std::smatch search(const std::string & text, const std::string & tail) const {
        // Each tail is compiled once and kept, because compiling a pattern for each of thousands
        // of texts would dominate the run time. The map is mutable so that the const readers can
        // fill it.
        auto it = compiled_.find(tail);
        if (it == compiled_.end()) {
            it = compiled_.emplace(tail, std::regex("\"" + name_ + "\"" + tail)).first;
        }
        std::smatch m;
        std::regex_search(text, m, it->second);
        return m;
    }

    std::string                                name_;
    mutable std::map<std::string, std::regex> compiled_;

    std::string string_value(const std::string & text, const std::string & def) const {
        const std::smatch m = search(text, R"(\s*:\s*")");
        if (m.empty()) {
            return def;
        }
        std::string raw;
        // The pattern includes the opening quote, so the end of the match is the first byte of the
        // value.
        size_t      i = (size_t) (m.position(0) + m.length(0));
        for (; i < text.size(); ++i) {
            // Both bytes of an escape are copied together, so an escaped quote does not end the
            // value. A text that stops right after the backslash gives the default.
            if (text[i] == '\\') {
                if (i + 1 >= text.size()) {
                    return def;
                }
                raw += text[i];
                raw += text[i + 1];
                ++i;
            } else if (text[i] == '"') {
                break;
            } else {
                raw += text[i];
            }
        }
        // The loop ran off the end without meeting a closing quote, so the value is incomplete and
        // does not count.
        if (i >= text.size()) {
            return def;
        }
        return unescape(raw);
    }

    static std::string unescape(const std::string & raw) {
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                const char c = raw[++i];
                out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
            } else {
                out += raw[i];
            }
        }
        return out;
    }

    // Answers 1 for true, 0 for false and -1 for not found, so the caller can derive the expected
    // result for either default.
    int bool_value(const std::string & text) const {
        const std::smatch m = search(text, R"(\s*:\s*(true|false))");
        return m.empty() ? -1 : m.str(1) == "true";
    }

    int64_t i64_value(const std::string & text, int64_t def) const {
        const std::smatch m = search(text, R"(\s*:\s*(-?\d+))");
        if (m.empty()) {
            return def;
        }
        // strtoll sets errno on failure but does not clear it on success, so an old ERANGE would
        // otherwise spoil a good value.
        errno              = 0;
        const long long v = strtoll(m.str(1).c_str(), nullptr, 10);
        return errno == ERANGE ? def : v;
    }

    double f64_value(const std::string & text, double def) const {
        // Fraction and exponent are optional as whole groups: from 3e+ the pattern takes only the
        // 3.
        const std::smatch m = search(text, R"(\s*:\s*(-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?))");
        if (m.empty()) {
            return def;
        }
        errno          = 0;
        const double v = strtod(m.str(1).c_str(), nullptr);
        // strtod may report a result too small for a double as ERANGE too, so 7e-400 can give the
        // default just as 1e999 does.
        return errno == ERANGE ? def : v;
    }

    bool has(const std::string & text) const { return !search(text, R"(\s*:)").empty(); }

    // True when text[i] lies in a string or opens or closes one, stepping i
    // over an escaped character; in_s carries the state between calls.
    static bool skip_string(const std::string & text, size_t & i, bool & in_s) {
        const char c = text[i];
        if (in_s) {
            if (c == '\\') {
                // Steps onto the escaped character, and the caller's own increment then moves past
                // it. After a backslash at the very end, i equals the size and the caller's loop
                // stops.
                ++i;
            } else if (c == '"') {
                in_s = false;
            }
            return true;
        }
        in_s = c == '"';
        return in_s;
    }

    // Copies what stands between the brackets into out, which is written only when the closing
    // bracket is found.
    bool array_body(const std::string & text, std::string & out) const {
        const std::smatch m = search(text, R"(\s*:\s*\[)");
        if (m.empty()) {
            return false;
        }
        // This is the index of the bracket itself, the last character of the match. The scan
        // starts on it, so the depth is 1 before the first element.
        const size_t open  = (size_t) (m.position(0) + m.length(0) - 1);
        int          depth = 0;
        bool         in_s  = false;
        for (size_t i = open; i < text.size(); ++i) {
            if (skip_string(text, i, in_s)) {
                continue;
            }
            const char c = text[i];
            // Brackets and braces share one depth and are not matched by kind. In [1,2}x] the
            // brace meets depth 1 and ends the body as 1,2.
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (depth == 1) {
                    out = text.substr(open + 1, i - open - 1);
                    return true;
                }
                --depth;
            }
        }
        return false;
    }

    // Takes each run of digits in the body, wherever it stands, and gives up the whole list when
    // one of them is out of range.
    std::vector<int64_t> i64_array(const std::string & text) const {
        std::string body;
        if (!array_body(text, body)) {
            return {};
        }
        std::vector<int64_t> out;
        const std::regex     num(R"(-?\d+)");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), num); it != std::sregex_iterator(); ++it) {
            errno              = 0;
            const long long v = strtoll(it->str().c_str(), nullptr, 10);
            if (errno == ERANGE) {
                return {};
            }
            out.push_back(v);
        }
        return out;
    }

    // Collects each quoted string of the body without regard to nesting. array_body() ends outside
    // a string, so every string opened here is also closed.
    std::vector<std::string> string_array(const std::string & text) const {
        std::string body;
        if (!array_body(text, body)) {
            return {};
        }
        std::vector<std::string> out;
        bool                     in_s = false;
        std::string              raw;
        for (size_t i = 0; i < body.size(); ++i) {
            if (!in_s) {
                if (body[i] == '"') {
                    in_s = true;
                    raw.clear();
                }
            } else if (body[i] == '\\' && i + 1 < body.size()) {
                raw += body[i];
                raw += body[++i];
            } else if (body[i] == '"') {
                out.push_back(unescape(raw));
                in_s = false;
            } else {
                raw += body[i];
            }
        }
        return out;
    }

    // Returns the inner text of each outermost object and passes over other elements.
    std::vector<std::string> object_array(const std::string & text) const {
        std::string body;
        if (!array_body(text, body) || body.empty()) {
            return {};
        }
        std::vector<std::string> out;
        int                      depth = 0;
        bool                     in_s  = false;
        size_t                   start = 0;
        for (size_t i = 0; i < body.size(); ++i) {
            if (skip_string(body, i, in_s)) {
                continue;
            }
            const char c = body[i];
            if (c == '{') {
                if (depth == 0) {
                    // The start lies behind the opening brace, so the copied text has no outer
                    // braces.
                    start = i + 1;
                }
                ++depth;
            } else if (c == '}') {
                // Only braces count here, while array_body() also counts brackets. The body
                // [1},{"t":1} takes the depth to -1, so its object is not recorded, and the reader
                // under test has to give the same result.
                --depth;
                if (depth == 0) {
                    out.push_back(body.substr(start, i - start));
                }
            }
        }
        return out;
    }
};

// Texts of members and noise that meet every branch of the readers: the
// name, its prefixes and overlapping quotes, white space, strings with
// escapes (some unterminated), numbers with signs, points and exponents at
// and beyond the ranges, words, and arrays with nesting and stray closers.
std::string random_text(std::mt19937 & rng) {
    // Chooses evenly from the list, so an option written twice is twice as likely.
    auto pick = [&](std::initializer_list<const char *> options) {
        return std::string(*(options.begin() + rng() % options.size()));
    };
    // Adds another white space character with a chance of one in three, so most runs are empty or
    // short.
    auto ws = [&] {
        std::string w;
        while (rng() % 3 == 0) {
            w += pick({ " ", "\t", "\n", "\v", "\r", "\f" });
        }
        return w;
    };
    // A std::function rather than a plain lambda with auto, because the arrays below call it for
    // their elements.
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        switch (rng() % 5) {
            case 0: {  // a string
                std::string v = "\"";
                const int   n = (int) (rng() % 6);
                for (int i = 0; i < n; ++i) {
                    v += pick({ "a", "\\\"", "\\\\", "\\n", "\\t", "\\r", "\\u0041", "]", "}", "[", ",", "\xc3\xa9", "\"k\":",
                                "long text of a prompt, long enough to be skipped in blocks" });
                }
                // One string in eight stays open and swallows the text that follows it.
                return rng() % 8 ? v + "\"" : v;
            }
            case 1:  // a number
                // A number is put together from sign, digits, fraction and exponent, each of which
                // may be empty or broken. The language does not fix the order in which the parts
                // are drawn, so another compiler may produce other texts from the same seed.
                return pick({ "", "-", "-", "+" }) +
                       pick({ "0", "7", "42", "9223372036854775807", "9223372036854775808", "99999999999999999999",
                              "2147483648", "" }) +
                       pick({ "", "", ".", ".5", ".25" }) + pick({ "", "", "e", "E+3", "e-2", "e999", "e-400", "e+" });
            case 2: return pick({ "true", "false", "tru", "null", "True", "falsey" });
            case 3: {  // an array or object
                const bool  object = rng() % 3 == 0;
                std::string v      = object ? "{" : "[";
                const int   n      = (int) (rng() % 4);
                for (int i = 0; i < n; ++i) {
                    if (i) {
                        v += pick({ ",", ",", ", ", ",," });
                    }
                    v += ws();
                    if (object) {
                        v += pick({ "\"k\":", "\"x\":", "" });
                    }
                    // Stops the recursion: at depth 3 the elements are a plain 1.
                    v += depth < 3 ? value(depth + 1) : "1";
                    v += ws();
                }
                // One in ten is left without its closer, and an array gets a brace instead of a
                // bracket in a third of the other cases.
                return rng() % 10 ? v + (object ? "}" : pick({ "]", "]", "}" })) : v;
            }
            default: return pick({ "x", "\"", ":", "\\", "]", "}", "{", "[" });
        }
    };
    // Runs long enough for the vector searches, some holding near misses.
    auto filler = [&] {
        std::string f(rng() % 90, ' ');
        for (auto & c : f) {
            c = "a1 ,k.e"[rng() % 7];
        }
        return f;
    };
    std::string t   = rng() % 2 ? "{" : "";
    const int   n   = 1 + (int) (rng() % 4);
    for (int i = 0; i < n; ++i) {
        if (i) {
            t += pick({ ",", " ", "" });
        }
        if (rng() % 3 == 0) {
            t += filler();
        }
        // Half-open, longer and overlapping forms of the name stand beside the right one, and a
        // quarter of the members lack the colon.
        t += pick({ "\"k\"", "\"k\"", "\"k\"", "\"kk\"", "\"k", "\"k\"k\"", "\"x\"" }) + ws() + pick({ ":", ":", ":", "" }) + ws() +
             value(0);
    }
    return t;
}

TEST(DvProtocolJson, ReadersEqualTheirPatternsOnRandomTexts) {
    const PatternReference ref("k");
    for_each_scan_form([&](const char *) {
    // Seeding inside the call gives each search form the same 6000 texts and starts the counters
    // anew.
    std::mt19937           rng(7474);
    int                    found_string = 0, found_array = 0, found_number = 0;
    for (int i = 0; i < 6000; ++i) {
        const std::string t = random_text(rng);
        SCOPED_TRACE(t);
        // No part of the generator contains an angle bracket, so this default cannot be mistaken
        // for a value that was read.
        const std::string s = ref.string_value(t, "<none>");
        found_string += s != "<none>";
        ASSERT_EQ(json_string(t, "k", "<none>"), s);
        const int b = ref.bool_value(t);
        // Asking with both defaults separates a missing value from a real one: -1 has to return
        // whichever default was given.
        ASSERT_EQ(json_bool(t, "k", false), b == 1);
        ASSERT_EQ(json_bool(t, "k", true), b != 0);
        const int64_t n = ref.i64_value(t, -77);
        found_number += n != -77;
        ASSERT_EQ(json_i64(t, "k", -77), n);
        // The 32-bit reader is expected to equal the 64-bit one, with the default in place of a
        // value outside its range.
        ASSERT_EQ(json_i32(t, "k", -77), (n < INT32_MIN || n > INT32_MAX) ? -77 : n);
        const double f = ref.f64_value(t, -77.5);
        // Exact equality is meant, since both sides should convert the same characters. The
        // pattern admits digits only, so NaN cannot occur.
        ASSERT_EQ(json_f64(t, "k", -77.5), f);
        ASSERT_EQ(json_has(t, "k"), ref.has(t));
        // Both strings start with the same mark, so the comparison also shows that a failed read
        // changes nothing.
        std::string body_ref = "<keep>", body = "<keep>";
        const bool  ok = ref.array_body(t, body_ref);
        found_array += ok;
        ASSERT_EQ(json_array_body(t, "k", body), ok);
        ASSERT_EQ(body, body_ref);
        ASSERT_EQ(json_i64_array(t, "k"), ref.i64_array(t));
        ASSERT_EQ(json_string_array(t, "k"), ref.string_array(t));
        ASSERT_EQ(json_object_array(t, "k"), ref.object_array(t));
    }
    // The texts reach the value rules, not only the absent member.
    EXPECT_GT(found_string, 500);
    EXPECT_GT(found_array, 500);
    EXPECT_GT(found_number, 500);
    });
}

// The block searches meet every alignment: a long value with its special
// character, and a member behind a long run, at each offset.
TEST(DvProtocolJson, LongValuesAtEveryOffset) {
    for_each_scan_form([](const char *) {
    // 100 paddings move the special bytes through several 16-byte and 32-byte blocks, including
    // the positions that straddle two of them.
    for (size_t pad = 0; pad < 100; ++pad) {
        const std::string fill(pad, 'p');
        EXPECT_EQ(json_string("{\"k\":\"" + fill + "\\\"q\"}", "k", ""), fill + "\"q") << pad;
        std::string body;
        ASSERT_TRUE(json_array_body("{\"k\":[" + fill + ",\"]\"," + fill + "]}", "k", body)) << pad;
        EXPECT_EQ(body, fill + ",\"]\"," + fill) << pad;
        // None of these pieces is the complete quoted name. With no padding, the final "k touches
        // the quote of the real member and makes an overlapping occurrence that the reader has to
        // get past.
        const std::string decoys = "\"k \"kk\" k\" \"k";
        EXPECT_EQ(json_i64(decoys + fill + "\"k\":5", "k", 0), 5) << pad;
        EXPECT_EQ(json_i64(fill + "\"k\":5" + fill, "k", 0), 5) << pad;
        EXPECT_FALSE(json_has(fill + decoys + fill, "k")) << pad;
    }
    });
}

// A recursive matcher would run out of stack on this much white space.
TEST(DvProtocolJson, SixteenMiBOfWhiteSpaceAfterAName) {
    // The expected values are literals here, because PatternReference relies on std::regex, which
    // may itself recurse for each matched character.
    const std::string ws(16u << 20, ' ');
    EXPECT_EQ(json_string("{\"k\"" + ws + ":" + ws + "\"v\"}", "k", ""), "v");
    EXPECT_EQ(json_i64("{\"k\"" + ws + ":" + ws + "12}", "k", 0), 12);
    EXPECT_EQ(json_f64("{\"k\"" + ws + ":2.5}", "k", 0), 2.5);
    std::string body;
    EXPECT_TRUE(json_array_body("{\"k\":" + ws + "[1," + ws + "2]}", "k", body));
    EXPECT_EQ(json_f64_array("{\"k\":" + ws + "[1," + ws + "2]}", "k"), (std::vector<double>{ 1, 2 }));
    // The name is there but no colon follows the long run, so the answer must be false after all
    // of it has been passed.
    EXPECT_FALSE(json_has("{\"k\"" + ws + "}", "k"));
}

}  // namespace test_dv_protocol_json

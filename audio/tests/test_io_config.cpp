// Configuration maps: the extension picks the syntax, key=value lines skip
// what they do not understand, and flat JSON writes numbers back as text
// (integral values as integers while they fit 64 bits).
#include "framework/io/config.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

namespace test_io_config {

using namespace engine::io;
using audio_test::error_message;

TEST(ConfigMap, KeyValueLines) {
    const ConfigMap map = parse_key_value_text(
        "  # comment\nonly_key\n = empty key\na = 1\nb=x=y\r\nq1=\"\"\nq2=\"mixed'\nq3='in ner'\n"
        "c = v # not a comment\na = 2\nlast=no newline",
        '=');
    // Seven keys remain: the comment, the line without a separator and the line with an empty key
    // are dropped, and the two lines for a count once, the later value winning.
    EXPECT_EQ(map.size(), 7u);
    EXPECT_EQ(map.at("a"), "2");
    // Only the first separator splits the line, and the carriage return is trimmed off.
    EXPECT_EQ(map.at("b"), "x=y");
    EXPECT_EQ(map.at("q1"), "");
    // Quotes come off only as a matching pair, so this value keeps both of its marks.
    EXPECT_EQ(map.at("q2"), "\"mixed'");
    EXPECT_EQ(map.at("q3"), "in ner");
    EXPECT_EQ(map.at("c"), "v # not a comment");
    EXPECT_EQ(map.at("last"), "no newline");
}

TEST(ConfigMap, FlatJsonValues) {
    const ConfigMap map = parse_flat_json_object(
        R"({"i":3,"f":3.0,"h":2.5,"t":true,"n":null,"s":"text","neg":-7,"tiny":0.0000001,"big":1234567.5,)"
        R"("huge":1e19,"edge":9223372036854775807,"low":-9223372036854775808,"inf_like":1e300})");
    EXPECT_EQ(map.at("i"), "3");
    EXPECT_EQ(map.at("f"), "3");
    EXPECT_EQ(map.at("h"), "2.5");
    EXPECT_EQ(map.at("t"), "true");
    EXPECT_EQ(map.at("n"), "null");
    EXPECT_EQ(map.at("s"), "text");
    EXPECT_EQ(map.at("neg"), "-7");
    // Numbers that are not integral are written with six significant digits, so 1234567.5 becomes
    // 1.23457e+06 and does not read back exactly.
    EXPECT_EQ(map.at("tiny"), "1e-07");
    EXPECT_EQ(map.at("big"), "1.23457e+06");
    // Beyond the 64-bit range the double form is used, never an overflowing
    // conversion; 2^63-1 rounds to 2^63 as a double and so is out of range.
    EXPECT_EQ(map.at("huge"), "1e+19");
    EXPECT_EQ(map.at("edge"), "9.22337e+18");
    // -2^63 is exact as a double and still fits, so it keeps its integer form.
    EXPECT_EQ(map.at("low"), "-9223372036854775808");
    EXPECT_EQ(map.at("inf_like"), "1e+300");
    EXPECT_EQ(error_message([] { parse_flat_json_object(R"({"a":[1]})"); }), "flat json config values must be scalar");
    EXPECT_EQ(error_message([] { parse_flat_json_object(R"({"a":{}})"); }), "flat json config values must be scalar");
    EXPECT_EQ(error_message([] { parse_flat_json_object("[1]"); }), "json value is not an object");
}

// The extension is matched with its case: c.JSON is not taken as JSON but read as key=value lines,
// which leaves the braces as plain text in the value. The yaml and yml names split at a colon;
// other names, or none, split at an equals sign.
TEST(ConfigMap, ExtensionPicksSyntax) {
    audio_test::ScratchDir dir;
    struct Case {
        const char * file;
        const char * text;
        const char * value_of_a;
    } cases[] = {
        {"c.json", R"({"a": 1.0})", "1"},
        {"c.yaml", "a: 'y'\n", "y"},
        {"c.yml", "a: z\n", "z"},
        {"c.JSON", "a={\"x\":1}\n", "{\"x\":1}"},
        {"c.txt", "a = kv\n", "kv"},
        {"noext", "a=plain\n", "plain"},
    };
    for (const Case & c : cases) {
        audio_test::write_bytes(dir / c.file, c.text);
        EXPECT_EQ(load_config_map(dir / c.file).at("a"), c.value_of_a) << c.file;
    }
    EXPECT_EQ(error_message([&] { load_config_map(dir / "missing.json"); }),
              "failed to open text file: " + (dir / "missing.json").string() + ": No such file or directory");
}

TEST(ConfigMap, KeysSortedByByte) {
    const ConfigMap map{{"b", "1"}, {"a", "2"}, {"B", "3"}};
    // Byte order puts capitals first: B is 0x42, a is 0x61.
    EXPECT_EQ(discover_config_keys(map), (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace test_io_config

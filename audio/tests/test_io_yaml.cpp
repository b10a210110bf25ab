// YAML documents: the one-level mapping reader, the flattening into dotted
// keys, the accessors and every message. python3-yaml (BaseLoader, so no
// type resolution either) flattens random nested documents with anchors and
// aliases as the independent reference (yaml_reference.py).
#include "framework/io/yaml.h"
#include "framework/io/json.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace test_io_yaml {

using namespace engine::io::yaml;
using audio_test::error_message;

namespace {

// Reduces a document to one string that can be compared with the reference's canon field. A scalar
// a: 1 becomes "S 61 31" and a list a: [x, y] becomes "L 61 78,79". Hex keeps spaces, commas and
// newlines in keys or values from being read as separators, and an empty list still gives a line.
std::string canon(const FlattenedDocument & doc) {
    std::vector<std::string> lines;
    for (const auto & [k, v] : doc.scalars) lines.push_back("S " + audio_test::to_hex(k) + " " + audio_test::to_hex(v));
    for (const auto & [k, items] : doc.lists) {
        std::string line = "L " + audio_test::to_hex(k) + " ";
        for (size_t i = 0; i < items.size(); ++i) line += (i ? "," : "") + audio_test::to_hex(items[i]);
        lines.push_back(line);
    }
    // Sorting removes the order of the containers, so only the content counts. The lines are then
    // joined without a final newline, which the reference has to match.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

}  // namespace

TEST(Yaml, EmptyTextsGiveEmptyResults) {
    // Neither text contains a document, so there is no root node; both readers must return an
    // empty result here and not the error about a root that is not a mapping.
    for (const char * text : {"", "# only a comment\n"}) {
        EXPECT_TRUE(parse_scalar_mapping(text).empty()) << text;
        const FlattenedDocument doc = parse_flattened_document(text);
        EXPECT_TRUE(doc.scalars.empty() && doc.lists.empty()) << text;
    }
}

TEST(Yaml, ScalarMappingKeepsTextsAndLastDuplicate) {
    // Six pairs become four entries: the empty key is dropped and the second b overwrites the
    // first. The values ~ and true stay text, since no type is resolved.
    const auto map = parse_scalar_mapping("a: 1\nb: 'quoted # text'\nc: ~\nd: true\n'': skipped\nb: again\n");
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at("a"), "1");
    EXPECT_EQ(map.at("b"), "again");
    EXPECT_EQ(map.at("c"), "~");
    EXPECT_EQ(map.at("d"), "true");
}

TEST(Yaml, FlattensNestedMappingsAndLists) {
    const FlattenedDocument doc = parse_flattened_document(
        "model:\n  sample_rate: 16000\n  inner: {deep: x}\nlabels: [a, b]\nempty: []\n"
        "a.b: 1\na: {b: 2}\nrep: [x]\nrep: [y, z]\n");
    // The document keeps the text; turning it into a number happens in the accessor, so one key
    // can be read both ways.
    EXPECT_EQ(require_string(doc, "model.sample_rate"), "16000");
    EXPECT_EQ(require_int(doc, "model.sample_rate"), 16000);
    EXPECT_EQ(require_string(doc, "model.inner.deep"), "x");
    EXPECT_EQ(require_list_strings(doc, "labels"), (std::vector<std::string>{"a", "b"}));
    // A dotted key and a nested key meet in one entry; the later one wins.
    EXPECT_EQ(require_string(doc, "a.b"), "2");
    // Repeated sequences append.
    EXPECT_EQ(require_list_strings(doc, "rep"), (std::vector<std::string>{"x", "y", "z"}));
    // An empty sequence is still recorded under its key, but require_list_strings reports it just
    // like a missing one. Code that must tell the two apart has to look at doc.lists.
    ASSERT_EQ(doc.lists.count("empty"), 1u);
    EXPECT_EQ(error_message([&] { require_list_strings(doc, "empty"); }), "Missing yaml list key: empty");
    EXPECT_EQ(error_message([&] { require_list_int(doc, "nothing"); }), "Missing yaml list key: nothing");
}

TEST(Yaml, AliasesFlattenAsCopies) {
    // The anchored mapping is walked again under the alias's own key, so its scalar and its list
    // both appear a second time with the prefix other.
    const FlattenedDocument doc = parse_flattened_document("base: &b {x: 1, l: [p]}\nother: *b\n");
    EXPECT_EQ(require_string(doc, "other.x"), "1");
    EXPECT_EQ(require_list_strings(doc, "other.l"), std::vector<std::string>{"p"});
}

TEST(Yaml, StructuralErrors) {
    // The flattened flag picks the reader. Some faults are tried with both, while a nested value
    // is an error only for the one-level reader. The list errors name the full dotted key, such as
    // m.l.
    struct Case {
        const char * name;
        const char * text;
        bool flattened;
        const char * message;
    } cases[] = {
        {"two documents", "a: 1\n---\nb: 2\n", true, "yaml config must contain exactly one document"},
        {"two documents map", "a: 1\n---\nb: 2\n", false, "yaml config must contain exactly one document"},
        {"root sequence", "- a\n- b\n", true, "yaml config root must be a mapping"},
        {"root scalar", "hello\n", false, "yaml config root must be a mapping"},
        {"sequence of mappings", "labels:\n  - {a: 1}\n", true, "yaml sequence item for key 'labels' must be a scalar"},
        {"nested sequence", "m: {l: [[1]]}\n", true, "yaml sequence item for key 'm.l' must be a scalar"},
        {"nested value", "outer: {x: 1}\n", false, "yaml mapping value for key 'outer' must be a scalar"},
        {"mapping key", "? {k: 1}\n: v\n", false, "yaml mapping key must be a scalar"},
        {"mapping key flattened", "? [k]\n: v\n", true, "yaml mapping key must be a scalar"},
    };
    for (const Case & c : cases) {
        const std::string msg = error_message([&] {
            if (c.flattened) {
                parse_flattened_document(c.text);
            } else {
                parse_scalar_mapping(c.text);
            }
        });
        EXPECT_EQ(msg, c.message) << c.name;
    }
}

TEST(Yaml, ParseErrorsNameOneBasedLineAndColumn) {
    // The flow sequence is never closed, so the error comes from the parser itself and not from
    // the structure checks.
    const std::string msg = error_message([] { parse_flattened_document("a: 1\nb: [x, y\n"); });
    // The wording of the problem is left open because it comes from libyaml; only the frame around
    // it, with the line and column, is fixed.
    EXPECT_TRUE(std::regex_match(msg, std::regex("yaml parse error: .+ at line [0-9]+, column [0-9]+"))) << msg;
    // libyaml counts from zero; the message adds one to both.
    const std::string tab = error_message([] { parse_scalar_mapping("a: 1\n\tb: 2\n"); });
    EXPECT_NE(tab.find(" at line 2, column 1"), std::string::npos) << tab;
}

TEST(Yaml, HostileDocumentsAreCapped) {
    // Five levels over the limit, with the brackets balanced, so the depth is the only reason to
    // refuse the text.
    std::string deep;
    for (int i = 0; i < kMaxNestingDepth + 5; ++i) deep += "[";
    for (int i = 0; i < kMaxNestingDepth + 5; ++i) deep += "]";
    EXPECT_NE(error_message([&] { parse_flattened_document("a: " + deep + "\n"); }).find("nests deeper than"),
              std::string::npos);
    // Each level doubles the entries an alias expands to ("billion laughs").
    std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x]\n";
    // Each level names the one before it eight times. l0 holds 8 items, l1 reaches 64, and l8
    // would reach 8^9, over 134 million, from nine short lines. The limit therefore has to stop
    // the expansion while it runs, not count the entries afterwards.
    for (int i = 1; i < 9; ++i) {
        const std::string p = "l" + std::to_string(i - 1);
        bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {a: *" + p + ", b: *" + p + ", c: *" + p +
                ", d: *" + p + ", e: *" + p + ", f: *" + p + ", g: *" + p + ", h: *" + p + "}\n";
    }
    EXPECT_NE(error_message([&] { parse_flattened_document(bomb); }).find("flattens to more than"),
              std::string::npos);
}

TEST(Yaml, Accessors) {
    const FlattenedDocument doc = parse_flattened_document(
        "t: true\nT: True\nn: 12abc\nf: 0.5\nnull_v: null\nnone_v: None\ntilde: '~'\nbig: 3000000000\n"
        "ints: [1, -2]\nbad: [1, x]\n");
    EXPECT_TRUE(require_bool(doc, "t"));
    // Only the exact spelling is accepted: true passes, True does not.
    EXPECT_EQ(error_message([&] { require_bool(doc, "T"); }), "yaml boolean key has invalid value: T");
    // Both defaults are tried, so an accessor that returned a fixed value for a missing key would
    // fail one of the two lines.
    EXPECT_TRUE(optional_bool(doc, "absent", true));
    EXPECT_FALSE(optional_bool(doc, "absent", false));
    // The number is read from the front and the rest is ignored, so 12abc gives 12. Text that does
    // not start with a number throws, as the bad list shows below.
    EXPECT_EQ(require_int(doc, "n"), 12);
    EXPECT_EQ(optional_int(doc, "absent"), std::nullopt);
    // 3000000000 is above the 32-bit maximum of 2147483647, so the int accessor throws instead of
    // wrapping, while the 64-bit one returns it.
    EXPECT_THROW(require_int(doc, "big"), std::out_of_range);
    EXPECT_EQ(require_i64(doc, "big"), 3000000000LL);
    EXPECT_FLOAT_EQ(require_float(doc, "f"), 0.5f);
    EXPECT_FLOAT_EQ(optional_f32(doc, "absent", 2.0f), 2.0f);
    EXPECT_EQ(optional_nullable_f32(doc, "null_v"), std::nullopt);
    EXPECT_EQ(optional_nullable_f32(doc, "none_v"), std::nullopt);
    EXPECT_EQ(optional_nullable_f32(doc, "f"), 0.5f);
    // Only the words null and None are shown to mean no value. The tilde is kept as text, goes on
    // to the number conversion and fails there.
    EXPECT_THROW(optional_nullable_f32(doc, "tilde"), std::invalid_argument);
    EXPECT_EQ(optional_string(doc, "absent", "dflt"), "dflt");
    EXPECT_EQ(error_message([&] { require_string(doc, "absent"); }), "Missing yaml scalar key: absent");
    EXPECT_EQ(require_list_int(doc, "ints"), (std::vector<int32_t>{1, -2}));
    EXPECT_EQ(require_list_i64(doc, "ints"), (std::vector<int64_t>{1, -2}));
    // One unreadable item fails the whole list; the valid 1 before it is not returned alone.
    EXPECT_THROW(require_list_int(doc, "bad"), std::invalid_argument);
}

TEST(Yaml, RandomDocumentsMatchPythonYaml) {
    const std::string out =
        audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_YAML_REFERENCE + " gen 33 300");
    int checked = 0;
    // Each output line is a JSON object holding the YAML text and its expected canon form. JSON
    // escapes the newlines, so a document of many lines still arrives as one line.
    for (const std::string & line : audio_test::split_lines(out)) {
        const engine::io::json::Value v = engine::io::json::parse(line);
        const std::string & text = v.require("text").as_string();
        EXPECT_EQ(canon(parse_flattened_document(text)), v.require("canon").as_string()) << text;
        ++checked;
    }
    // Without the count, a generator that printed nothing or stopped early would let the loop pass
    // with little or nothing compared.
    EXPECT_EQ(checked, 300);
}

}  // namespace test_io_yaml

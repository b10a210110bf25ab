// The tokenizer-file steps on their own: "Sequence" flattening and its depth
// limit, the five split behaviours (and inverted), "Replace" with a literal
// and with the empty literal, "Lowercase" with its one special case, the
// "ByteLevel" pre-tokenizer, the decoder steps, lossy UTF-8 and the run-time
// error reporting. Expected values are written out by hand from the format's
// rules (code points spelled as UTF-8 bytes).
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "tokenizers/hf_tokenizer_impl.h"

#include <string>
#include <vector>

namespace test_hf_tokenizer_steps {

using Impl   = HFTokenizer::Impl;
using Pieces = std::vector<std::string>;
using json   = nlohmann::json;

// The three UTF-8 bytes of U+FFFD, the replacement character. It is a std::string rather than a
// literal, so the tables below can add it up: two replacements are kFFFD + kFFFD.
const std::string kFFFD = "\xEF\xBF\xBD";

// A fresh Impl with one section read from JSON text.
struct Steps {
    Impl impl;
    // The section name picks both the parser's error wording and the list that is filled; a name
    // other than the first two lands in the decoders. The last argument is the nesting depth to
    // start from, so the limit is counted from 0 here. What parse_steps throws passes through the
    // constructor, and refusal() relies on that.
    Steps(const std::string & section, const std::string & text) {
        const json value = json::parse(text);
        if (section == "normalizer") {
            impl.parse_steps(value, section, impl.normalizers, 0);
        } else if (section == "pre_tokenizer") {
            impl.parse_steps(value, section, impl.pre_tokenizers, 0);
        } else {
            impl.parse_steps(value, section, impl.decoders, 0);
        }
    }
    // The three helpers return a value, so they can use EXPECT but not ASSERT. After a failed step
    // they still hand back what the output holds, and the caller's own comparison runs on it.
    Pieces pre(const std::string & text) {
        Pieces      pieces;
        std::string error;
        EXPECT_TRUE(impl.pre_tokenize(text, pieces, &error)) << error;
        return pieces;
    }
    std::string norm(const std::string & text) {
        std::string out, error;
        EXPECT_TRUE(impl.normalize(text, out, &error)) << error;
        return out;
    }
    // Takes the tokens by value because apply_decoders rewrites the list in place; the caller's
    // table entry stays as it was.
    Pieces dec(Pieces tokens) {
        std::string error;
        EXPECT_TRUE(impl.apply_decoders(tokens, &error)) << error;
        return tokens;
    }
};

// Wraps from the inside out, one Sequence per round: levels 2 gives a Sequence holding a Sequence
// holding the inner step, and levels 0 gives the inner step alone.
std::string nested(const char * section, const char * member, int levels, const std::string & inner) {
    std::string text = inner;
    for (int i = 0; i < levels; ++i) {
        text = std::string("{\"type\": \"Sequence\", \"") + member + "\": [" + text + "]}";
    }
    (void) section;
    return text;
}

// Turns a refused section into its message, so that a table can compare strings. A section that
// parses gives "(accepted)", which equals none of the expected messages. A mistake in the JSON
// text itself is not mistaken for a refusal: the JSON library's parse error does not derive from
// std::runtime_error and escapes to the test.
std::string refusal(const std::string & section, const std::string & text) {
    try {
        Steps s(section, text);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(HFTokenizerSteps, SequencesFlattenUpTo31Levels) {
    Steps two("normalizer", nested("normalizer", "normalizers", 2, R"({"type": "NFC"})"));
    ASSERT_EQ(two.impl.normalizers.size(), 1u);
    EXPECT_EQ(two.impl.normalizers[0].type, "NFC");

    struct Case {
        const char * section;
        const char * member;
        const char * inner;
    };
    const Case cases[] = {
        { "normalizer", "normalizers", R"({"type": "NFC"})" },
        { "pre_tokenizer", "pretokenizers", R"({"type": "ByteLevel"})" },
        { "decoder", "decoders", R"({"type": "Fuse"})" },
    };
    // Each kind of section is tried on both sides of the limit: 31 levels of Sequence around one
    // step parse, 32 are refused with the section's name in the message.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.section);
        Steps ok(c.section, nested(c.section, c.member, 31, c.inner));
        // The sizes of all three lists are added, so a sum of 1 says that the inner step arrived
        // once and that no other list got anything.
        EXPECT_EQ(ok.impl.normalizers.size() + ok.impl.pre_tokenizers.size() + ok.impl.decoders.size(), 1u);
        EXPECT_EQ(refusal(c.section, nested(c.section, c.member, 32, c.inner)),
                  std::string("tokenizer.json: ") + c.section + " nesting is too deep");
    }
    // members keep file order across levels
    Steps order("decoder", R"({"type": "Sequence", "decoders": [{"type": "ByteFallback"},
        {"type": "Sequence", "decoders": [{"type": "Fuse"}, null]}, {"type": "ByteLevel"}]})");
    // The null member adds no step and the inner Sequence leaves no entry of its own, so three
    // steps remain, and "Fuse" keeps its place between its outer neighbours.
    ASSERT_EQ(order.impl.decoders.size(), 3u);
    EXPECT_EQ(order.impl.decoders[0].type, "ByteFallback");
    EXPECT_EQ(order.impl.decoders[1].type, "Fuse");
    EXPECT_EQ(order.impl.decoders[2].type, "ByteLevel");
}

TEST(HFTokenizerSteps, SplitBehaviours) {
    struct Case {
        const char * behavior;
        bool         invert;
        const char * pattern;
        const char * text;
        Pieces       expected;
    };
    // Inverting swaps the roles of match and rest: on "a,b" the delimiters are then "a" and "b",
    // and Removed leaves ",". In ",a,,b," a comma can only join a neighbour that is not a
    // delimiter. With MergedWithPrevious the first comma has nothing before it and the third
    // follows another comma, so both stand alone; with MergedWithNext that happens to the second
    // and the last.
    const Case cases[] = {
        { "Removed", false, R"({"String": ","})", "a,b", { "a", "b" } },
        { "Isolated", false, R"({"String": ","})", "a,b", { "a", ",", "b" } },
        { "MergedWithPrevious", false, R"({"String": ","})", "a,b", { "a,", "b" } },
        { "MergedWithNext", false, R"({"String": ","})", "a,b", { "a", ",b" } },
        { "Removed", true, R"({"String": ","})", "a,b", { "," } },
        { "Contiguous", false, R"({"String": "-"})", "a--b", { "a", "--", "b" } },
        // a delimiter at either end and two in a row
        { "MergedWithPrevious", false, R"({"String": ","})", ",a,,b,", { ",", "a,", ",", "b," } },
        { "MergedWithNext", false, R"({"String": ","})", ",a,,b,", { ",a", ",", ",b", "," } },
        { "Isolated", false, R"({"Regex": "\\d+"})", "ab12c3", { "ab", "12", "c", "3" } },
        { "Removed", false, R"({"Regex": "\\s+"})", " a  b ", { "a", "b" } },
        { "Isolated", false, R"({"String": "x"})", "abc", { "abc" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.behavior) + (c.invert ? " inverted on " : " on ") + c.text);
        // The pattern is already a JSON object and goes in unquoted, while the behaviour gets its
        // quotes here. The patterns' double backslash is JSON escaping, so the regex engine
        // receives \d+ and \s+.
        const std::string step = std::string(R"({"type": "Split", "pattern": )") + c.pattern +
                                 R"(, "behavior": ")" + c.behavior + R"(", "invert": )" +
                                 (c.invert ? "true" : "false") + "}";
        Steps s("pre_tokenizer", step);
        EXPECT_EQ(s.pre(c.text), c.expected);
    }
}

TEST(HFTokenizerSteps, Normalizers) {
    struct Case {
        const char * name;
        const char * step;
        std::string  text;
        std::string  expected;
    };
    const Case cases[] = {
        { "replace space", R"({"type": "Replace", "pattern": {"String": " "}, "content": "▁"})", "a b",
          "a\xE2\x96\x81" "b" },
        { "replace empty literal", R"({"type": "Replace", "pattern": {"String": ""}, "content": "x"})", "ab",
          "xaxbx" },
        { "replace empty literal, empty text", R"({"type": "Replace", "pattern": {"String": ""}, "content": "x"})",
          "", "x" },
        { "replace regex", R"({"type": "Replace", "pattern": {"Regex": " +"}, "content": "_"})", "a  b c", "a_b_c" },
        { "lowercase dotted capital I", R"({"type": "Lowercase"})", "\xC4\xB0", "i\xCC\x87" },
        { "lowercase A grave B", R"({"type": "Lowercase"})", "\xC3\x80" "B", "\xC3\xA0" "b" },
        { "NFC composes", R"({"type": "NFC"})", "e\xCC\x81", "\xC3\xA9" },
        { "steps in order", R"({"type": "Sequence", "normalizers": [{"type": "Lowercase"},
            {"type": "Replace", "pattern": {"String": "a"}, "content": "A"}]})", "AaB", "AAb" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Steps s("normalizer", c.step);
        EXPECT_EQ(s.norm(c.text), c.expected);
    }
}

TEST(HFTokenizerSteps, ByteLevelPreTokenizer) {
    Steps defaults("pre_tokenizer", R"({"type": "ByteLevel"})");
    // By default a space is put in front of the text and the regex keeps a space with the word
    // after it. Byte 0x20 is spelled U+0120, which is C4 A0 in UTF-8, and the line feed 0x0A
    // becomes U+010A, C4 8A.
    EXPECT_EQ(defaults.pre("Hello world"), (Pieces{ "\xC4\xA0" "Hello", "\xC4\xA0" "world" }));
    // a leading space is not doubled; control bytes map to code points from 256 up
    EXPECT_EQ(defaults.pre(" a\n"), (Pieces{ "\xC4\xA0" "a", "\xC4\x8A" }));

    // Without the regex the whole text stays one piece and only the byte spelling changes, so the
    // space inside "a b" no longer splits it.
    Steps plain("pre_tokenizer", R"({"type": "ByteLevel", "use_regex": false, "add_prefix_space": false})");
    EXPECT_EQ(plain.pre("a b"), (Pieces{ "a\xC4\xA0" "b" }));
    // the bytes C2 AD C3 BF: 173 is remapped (to U+0143), the others keep their code points
    EXPECT_EQ(plain.pre("\xC2\xAD\xC3\xBF"), (Pieces{ "\xC3\x82\xC5\x83\xC3\x83\xC2\xBF" }));
    // Empty text gives no piece at all, not one empty piece.
    EXPECT_EQ(plain.pre(""), Pieces{});
}

TEST(HFTokenizerSteps, Decoders) {
    struct Case {
        const char * name;
        const char * steps;
        Pieces       tokens;
        Pieces       expected;
    };
    // ByteFallback gathers neighbouring byte tokens into one run. A run that is valid UTF-8
    // becomes one token, otherwise each byte turns into one U+FFFD: E2 82 gives two. ByteLevel
    // instead joins the bytes of all tokens before it decodes, so the same E2 82 is one cut
    // sequence there and gives a single replacement.
    const Case cases[] = {
        { "byte fallback euro", R"({"type": "ByteFallback"})", { "<0xE2>", "<0x82>", "<0xAC>", "x" },
          { "\xE2\x82\xAC", "x" } },
        { "byte fallback cut sequence", R"({"type": "ByteFallback"})", { "<0xE2>", "<0x82>", "y" },
          { kFFFD + kFFFD, "y" } },
        { "byte fallback lower-case digits", R"({"type": "ByteFallback"})", { "<0xe2>", "<0x82>", "<0xac>" },
          { "\xE2\x82\xAC" } },
        { "five bytes is no byte token", R"({"type": "ByteFallback"})", { "<0xE2", "<0x41>" }, { "<0xE2", "A" } },
        { "byte fallback runs", R"({"type": "ByteFallback"})", { "<0x41>", "b", "<0x43>" }, { "A", "b", "C" } },
        { "fuse", R"({"type": "Fuse"})", { "a", "b", "c" }, { "abc" } },
        { "replace per token", R"({"type": "Replace", "pattern": {"String": "▁"}, "content": " "})",
          { "\xE2\x96\x81" "a", "b\xE2\x96\x81" }, { " a", "b " } },
        // " €" spelled through the byte table: U+0120, U+00E2, U+0124, U+00AC
        { "byte level", R"({"type": "ByteLevel"})", { "\xC4\xA0" "Hello", "\xC4\xA0\xC3\xA2\xC4\xA4\xC2\xAC" },
          { " Hello \xE2\x82\xAC" } },
        // "€" as a token text has no byte: taken as its own bytes
        { "byte level unmapped token", R"({"type": "ByteLevel"})", { "a\xE2\x82\xAC", "\xC4\xA0" }, { "a\xE2\x82\xAC " } },
        // bytes E2 82 from two tokens, then nothing: one replacement
        { "byte level lossy", R"({"type": "ByteLevel"})", { "\xC3\xA2", "\xC4\xA4" }, { kFFFD } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Steps s("decoder", c.steps);
        EXPECT_EQ(s.dec(c.tokens), c.expected);
    }
}

TEST(HFTokenizerSteps, LossyUtf8) {
    struct Case {
        const char * name;
        std::string  bytes;
        bool         all_or_nothing;
        std::string  expected;
    };
    // With all_or_nothing, one bad sequence replaces every byte. Without it, each longest valid
    // beginning of a sequence costs one replacement: F0 9F 98 before "a" is one. ED A0 80 costs
    // three, because ED allows only 80 to 9F as its second byte, so none of the three bytes can
    // extend the one before it.
    const Case cases[] = {
        { "cut sequence", "a\xE2\x82", false, "a" + kFFFD },
        { "surrogate", "a\xED\xA0\x80" "b", false, "a" + kFFFD + kFFFD + kFFFD + "b" },
        { "all or nothing", "\xE2\x82", true, kFFFD + kFFFD },
        { "valid kept", "a\xE2\x82\xAC", true, "a\xE2\x82\xAC" },
        { "lone continuation", "\x80" "a", false, kFFFD + "a" },
        { "overlong lead", "\xC0\xAF", false, kFFFD + kFFFD },
        { "broken by ASCII", "\xF0\x9F\x98" "a", false, kFFFD + "a" },
        { "F4 above U+10FFFF", "\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD },
        { "E0 overlong second byte", "\xE0\x80\x80", false, kFFFD + kFFFD + kFFFD },
        { "empty", "", true, "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenizer_lossy_utf8(c.bytes, c.all_or_nothing), c.expected);
    }
}

TEST(HFTokenizerSteps, PatternRefusals) {
    dv::Regex   re;
    std::string compiler;
    // The engine's own wording for the bad pattern is fetched first and becomes part of the
    // expected messages, so the table does not depend on how the engine phrases it.
    ASSERT_FALSE(re.compile("(", &compiler));
    ASSERT_FALSE(compiler.empty());
    struct Case {
        const char * section;
        std::string  step;
        std::string  message;
    };
    const Case cases[] = {
        { "pre_tokenizer", R"({"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"})",
          "tokenizer.json: invalid regex: " + compiler },
        { "normalizer", R"({"type": "Replace", "pattern": {"Regex": "("}, "content": ""})",
          "tokenizer.json: invalid regex: " + compiler },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(refusal(c.section, c.step), c.message);
    }
}

TEST(HFTokenizerSteps, RunTimeFailuresReport) {
    Steps       nfc("normalizer", R"({"type": "NFC"})");
    // The output starts with old text, so the check for "" below shows that a failed normalize
    // clears it. FF cannot occur in UTF-8.
    std::string out = "stale", error;
    EXPECT_FALSE(nfc.impl.normalize("a\xFF", out, &error));
    // rfind with position 0 is a prefix test. The size check after it demands that some reason
    // follows the prefix, without fixing its words.
    EXPECT_EQ(error.rfind("tokenizer.json: NFC normalization failed: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("tokenizer.json: NFC normalization failed: ").size());
    EXPECT_EQ(out, "");

    Steps lower("normalizer", R"({"type": "Lowercase"})");
    EXPECT_FALSE(lower.impl.normalize("A\xC3", out, &error));
    EXPECT_EQ(error, "tokenizer.json: invalid UTF-8 input");

    // An empty literal splits between code points, so the step has to decode the text and meets
    // the cut sequence E2 82.
    Steps  empty_split("pre_tokenizer",
                       R"({"type": "Split", "pattern": {"String": ""}, "behavior": "Isolated"})");
    Pieces pieces;
    EXPECT_FALSE(empty_split.impl.pre_tokenize("\xE2\x82", pieces, &error));
    EXPECT_EQ(error, "tokenizer.json: invalid UTF-8 input");

    // without an error string the reason goes to the error log
    dv_test::LogCapture cap;
    size_t              pos = 0;
    int32_t             cp  = 0;
    // A lone C3 asks for a second byte that is not there. The failed call leaves the position at
    // 0, and with no string to fill it writes one line at error level.
    EXPECT_FALSE(tokenizer_next("\xC3", pos, cp, nullptr));
    EXPECT_EQ(pos, 0u);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].level, DV_LOG_ERROR);
    EXPECT_EQ(cap.lines[0].text.rfind("tokenizer.json: invalid UTF-8 input --- ", 0), 0u) << cap.lines[0].text;
}

}  // namespace test_hf_tokenizer_steps

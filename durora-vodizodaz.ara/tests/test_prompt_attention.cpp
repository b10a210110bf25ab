// Prompt emphasis parsing and quote splitting against a table of prompts
// and the pieces they must give, weights compared bit for bit with the
// single-precision products the brackets imply (1.1, 1 / 1.1 computed in
// single precision, products in closing order).
#include <gtest/gtest.h>

#include "core/prompt_attention.h"

#include <string.h>

#include <string>
#include <vector>

namespace test_prompt_attention {

// 1.1f is stored slightly above 1.1, so the single-precision quotient lands one step below the
// float nearest 1/1.1. The literal 0.90909094f would therefore fail the bitwise comparisons;
// expected values must be built from these two constants.
constexpr float kUp   = 1.1f;
constexpr float kDown = 1.0f / 1.1f;

std::string describe(const WeightedPrompt & pieces) {
    std::string out;
    for (const auto & [text, w] : pieces) {
        // Nine significant digits tell apart any two different floats, so a failure message shows
        // even a difference in the last bit.
        char buf[64];
        snprintf(buf, sizeof(buf), "%.9g", (double) w);
        out += "(\"" + text + "\", " + buf + ") ";
    }
    return out;
}

// Bitwise equality allows no tolerance and, unlike ==, tells 0.0 from -0.0. A product rounded in
// another order can fail here.
bool same_bits(float a, float b) {
    return memcmp(&a, &b, sizeof(a)) == 0;
}

::testing::AssertionResult same_pieces(const WeightedPrompt & got, const WeightedPrompt & expected) {
    // The sizes are compared first, and ok also guards the loop: with different lengths the body
    // never runs, so expected[i] cannot be read past its end.
    bool ok = got.size() == expected.size();
    for (size_t i = 0; ok && i < got.size(); ++i) {
        ok = got[i].first == expected[i].first && same_bits(got[i].second, expected[i].second);
    }
    if (ok) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << describe(got) << "\nexpected " << describe(expected);
}

// Pins the arithmetic that the expected columns below are computed with. If this test fails,
// failures in the tables say nothing about the parser yet.
TEST(PromptAttention, Constants) {
    EXPECT_EQ(kDown, 0.90909088f);
    EXPECT_NE(kDown, 0.90909094f);  // not the float nearest 1/1.1
    EXPECT_EQ(kUp * kUp, 1.21000004f);
}

TEST(PromptAttention, EdgeTable) {
    // Longer than 1024 bytes, so the parser has to join several tokens back into the single piece
    // that the table expects.
    const std::string plain3000(3000, 'x');
    struct Case {
        const char *   name;
        std::string    prompt;
        WeightedPrompt expected;
    };
    // An explicit number replaces the 1.1 of its own bracket and multiplies what is inside: in "(a
    // (b) c:2)" the b has 1.1 from the inner bracket, then 1.1 * 2, while a and c get 2. A
    // malformed number stays as text and the bracket counts as a plain 1.1. Unclosed brackets
    // still apply at the end, as in "([a(b", where b is written as both round factors first and
    // then the square one. BREAK starts at -1 and is scaled like text, giving -1.1 inside a round
    // bracket.
    const Case cases[] = {
        { "empty prompt", "", { { "", 1.0f } } },
        { "plain text", "a photo of a cat", { { "a photo of a cat", 1.0f } } },
        { "one bracket", "a (b) c", { { "a ", 1.0f }, { "b", kUp }, { " c", 1.0f } } },
        { "nested round", "((b))", { { "b", kUp * kUp } } },
        { "square", "[b]", { { "b", kDown } } },
        { "square inside round", "([b])", { { "b", kDown * kUp } } },
        { "round inside square", "[(b)]", { { "b", kUp * kDown } } },
        { "explicit weight", "(b:1.5)", { { "b", 1.5f } } },
        { "negative explicit weight", "(b:-0.5)", { { "b", -0.5f } } },
        { "explicit weight with plus and leading dot", "(b:+.25)", { { "b", 0.25f } } },
        { "explicit weight applies to the whole bracket", "(a (b) c:2)",
          { { "a ", 2.0f }, { "b", kUp * 2.0f }, { " c", 2.0f } } },
        { "blank after the colon", "(b: 1.5)", { { "b: 1.5", kUp } } },
        { "empty weight", "(b:)", { { "b:", kUp } } },
        { "two dots", "(b:1.2.3)", { { "b:1.2.3", kUp } } },
        { "sign alone", "(b:-)", { { "b:-", kUp } } },
        { "weight too large for a float", "(b:" + std::string(60, '9') + ")",
          { { "b:" + std::string(60, '9'), kUp } } },
        { "weight without an opening bracket", "b:1.5)", { { "b", 1.0f } } },
        { "weight closes only the innermost bracket", "((b:2))", { { "b", 2.0f * kUp } } },
        { "unclosed round", "(b", { { "b", kUp } } },
        { "unclosed round and square", "([a(b", { { "a", kUp * kDown }, { "b", kUp * kUp * kDown } } },
        { "unmatched closing round", "b)", { { "b)", 1.0f } } },
        { "unmatched closing square", "]b", { { "]b", 1.0f } } },
        { "escaped opening round", "\\(b\\)", { { "(b\\)", 1.0f } } },
        { "escaped square and backslashes", "\\[x\\] \\\\ \\q", { { "\\[x\\] \\\\ \\q", 1.0f } } },
        { "escape inside brackets", "(\\(a)", { { "(a", kUp } } },
        { "break between words", "x BREAK y", { { "x ", 1.0f }, { "BREAK", -1.0f }, { " y", 1.0f } } },
        { "break after a word", "xBREAK", { { "x", 1.0f }, { "BREAK", -1.0f } } },
        { "break before a word character", "BREAKx", { { "BREAKx", 1.0f } } },
        { "break before a digit", "BREAK2", { { "BREAK2", 1.0f } } },
        { "break before punctuation", "BREAK,", { { "BREAK", -1.0f }, { ",", 1.0f } } },
        { "break before a non-ASCII letter", "BREAK\xC3\xA9", { { "BREAK", -1.0f }, { "\xC3\xA9", 1.0f } } },
        { "break in brackets", "(BREAK)", { { "BREAK", -kUp } } },
        { "two breaks with a blank between", "BREAK BREAK",
          { { "BREAK", -1.0f }, { " ", 1.0f }, { "BREAK", -1.0f } } },
        { "only the second of two joined breaks is one", "BREAKBREAK", { { "BREAK", 1.0f }, { "BREAK", -1.0f } } },
        { "lone B letters", "Bob B. BRE", { { "Bob B. BRE", 1.0f } } },
        { "colon as text", "a:b", { { "a:b", 1.0f } } },
        { "3000 plain characters", plain3000, { { plain3000, 1.0f } } },
        { "malformed UTF-8 kept", "\xFF(\xC3)", { { "\xFF", 1.0f }, { "\xC3", kUp } } },
        { "equal weights merge across brackets", "(a)(b)", { { "ab", kUp } } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Neighbours of equal weight must come back as one piece, so "(a)(b)" yields a single
        // "ab". Splitting it differently fails even though the joined text and weights agree.
        EXPECT_TRUE(same_pieces(parse_prompt_attention(c.prompt), c.expected));
    }
}

TEST(PromptAttention, LongRunsAndManyPiecesRejoin) {
    // a run of more than 1024 plain bytes arrives in several tokens, and
    // many bracketed pieces of equal weight merge back into one
    std::string prompt;
    std::string text;
    // Builds "(word0)(word1)...(word499)" beside the bare text "word0word1...word499". Every piece
    // has the weight 1.1, so the 500 brackets must collapse into one entry.
    for (int i = 0; i < 500; ++i) {
        prompt += "(word" + std::to_string(i) + ")";
        text += "word" + std::to_string(i);
    }
    EXPECT_TRUE(same_pieces(parse_prompt_attention(prompt), { { text, kUp } }));
    const std::string long_run(5000, 'q');
    // The square bracket's factor has to reach the whole run exactly once, however many tokens it
    // came in.
    EXPECT_TRUE(same_pieces(parse_prompt_attention("[" + long_run + "]"), { { long_run, kDown } }));
}

TEST(QuotationSplit, EdgeTable) {
    struct Case {
        const char *   name;
        WeightedPrompt in;
        WeightedPrompt expected;
    };
    // A closed quotation is cut into single characters, marks included, which keep the weight of
    // their piece and are not merged again. An E4 byte announces three bytes: in 22 E4 B8 22 it
    // takes the closing mark with it, so no quotation is found, while in 22 E4 22 only two bytes
    // remain and it counts alone. Literals such as "\x98" "a" are split because a following a or b
    // would be read as another hex digit.
    const Case cases[] = {
        { "curly double quotes", { { "say \xE2\x80\x9Chi\xE2\x80\x9D now", 1.0f } },
          { { "say ", 1.0f },
            { "\xE2\x80\x9C", 1.0f },
            { "h", 1.0f },
            { "i", 1.0f },
            { "\xE2\x80\x9D", 1.0f },
            { " now", 1.0f } } },
        { "word-internal apostrophe", { { "it's ok", 1.0f } }, { { "it's ok", 1.0f } } },
        { "single quotes", { { "'ab'", 2.0f } }, { { "'", 2.0f }, { "a", 2.0f }, { "b", 2.0f }, { "'", 2.0f } } },
        { "unclosed quote", { { "a \"bc", 1.0f } }, { { "a \"bc", 1.0f } } },
        { "quote mark at the end", { { "x\"", 1.0f } }, { { "x\"", 1.0f } } },
        { "apostrophe inside a quoted span", { { "'don't'", 1.0f } },
          { { "'", 1.0f }, { "d", 1.0f }, { "o", 1.0f }, { "n", 1.0f }, { "'", 1.0f }, { "t", 1.0f }, { "'", 1.0f } } },
        { "nested curly opening rejects the outer pair", { { "\xE2\x80\x98" "a\xE2\x80\x98" "b\xE2\x80\x99", 1.0f } },
          { { "\xE2\x80\x98" "a", 1.0f }, { "\xE2\x80\x98", 1.0f }, { "b", 1.0f }, { "\xE2\x80\x99", 1.0f } } },
        { "multi-byte characters inside quotes", { { "\"\xC3\xA9\xE4\xB8\xAD\"", 1.0f } },
          { { "\"", 1.0f }, { "\xC3\xA9", 1.0f }, { "\xE4\xB8\xAD", 1.0f }, { "\"", 1.0f } } },
        { "a cut-off character is one byte", { { "\"\xE4\"", 1.0f } },
          { { "\"", 1.0f }, { "\xE4", 1.0f }, { "\"", 1.0f } } },
        { "a lead byte that swallows the closing mark", { { "\"\xE4\xB8\"", 1.0f } },
          { { "\"\xE4\xB8\"", 1.0f } } },
        { "pieces keep their weights and order", { { "a", 0.5f }, { "\"b\"", 1.5f }, { "c", 0.5f } },
          { { "a", 0.5f }, { "\"", 1.5f }, { "b", 1.5f }, { "\"", 1.5f }, { "c", 0.5f } } },
        { "empty input", {}, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_pieces(split_quotation_attention(c.in), c.expected));
    }
}

TEST(QuotationSplit, SegmentsAndFlags) {
    // The flag is true for a quoted segment, which keeps its marks and inner blanks in one string.
    // The lone blank between the two quotations must survive as a segment of its own, or joining
    // the segments would lose text.
    const std::vector<std::pair<std::string, bool>> got = split_quotation("a 'b' \"c d\" e");
    const std::vector<std::pair<std::string, bool>> expected = {
        { "a ", false }, { "'b'", true }, { " ", false }, { "\"c d\"", true }, { " e", false }
    };
    EXPECT_EQ(got, expected);
    // Empty text gives no segments here, whereas parse_prompt_attention returns one empty piece of
    // weight 1 for an empty prompt.
    EXPECT_TRUE(split_quotation("").empty());
}

} // namespace test_prompt_attention

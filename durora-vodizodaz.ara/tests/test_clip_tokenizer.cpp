// The CLIP tokenizer with the compiled-in merges: known ids of a prompt
// (those the published CLIP vocabulary gives), the normalization, the
// pattern's pieces, special tokens in either case, decoding back to the
// prompt, the padding id choice and the refusal of a merges text of
// another line count.
#include <gtest/gtest.h>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/vocab_data.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace test_clip_tokenizer {

// Checks the CLIP tokenizer step by step: normalizing, splitting into pieces, turning text into
// ids, padding and decoding. The shared instance returned here is built on first use, so the
// merges are processed once for all tests that use it; those tests must not change it, because
// later ones see the same object. Tests that need another padding id or another merges text build
// their own tokenizer, since both are constructor arguments.
CLIPTokenizer & clip() {
    static CLIPTokenizer t;
    return t;
}

// Tokenizes with a minimum length of 0, so no padding is added and an empty prompt gives just the
// begin and end ids. A failure is reported with its error text and the ids collected so far are
// still returned.
std::vector<int32_t> prompt_ids(CLIPTokenizer & t, const std::string & text) {
    std::vector<int32_t> ids;
    std::string          error;
    EXPECT_TRUE(t.tokenize(text, ids, nullptr, true, 0, 100000000, false, &error)) << error;
    return ids;
}

// The begin and end ids are added around every prompt, so a begin token typed in the prompt
// appears as a second 49406 and is not merged with the first.
TEST(ClipTokenizer, KnownIds) {
    struct Case {
        const char *         name;
        std::string          text;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        { "a photo of a cat", "a photo of a cat", { 49406, 320, 1125, 539, 320, 2368, 49407 } },
        { "case and spaces do not matter", "  A   Photo of\ta CAT\n", { 49406, 320, 1125, 539, 320, 2368, 49407 } },
        { "begin token written in the prompt", "<|startoftext|>", { 49406, 49406, 49407 } },
        { "begin token in capitals", "<|STARTOFTEXT|>", { 49406, 49406, 49407 } },
        { "empty prompt", "", { 49406, 49407 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prompt_ids(clip(), c.text), c.expected);
    }
}

TEST(ClipTokenizer, Settings) {
    CLIPTokenizer & t = clip();
    // The sizes fit together: 256 byte characters, the same 256 with a word end, 48894 merge rules
    // and 2 special tokens make 49408. Merge ids therefore run from 512 to 49405, just below the
    // begin token.
    EXPECT_EQ(t.vocab_size, 49408);
    EXPECT_EQ(t.merges_count, 48894);
    EXPECT_EQ(t.special_tokens, (std::vector<std::string>{ "<|startoftext|>", "<|endoftext|>" }));
    EXPECT_EQ(t.decode_token(49406), "<|startoftext|>");
    EXPECT_EQ(t.decode_token(49407), "<|endoftext|>");
    EXPECT_EQ(t.decode_token(0), "!");
    EXPECT_EQ(t.decode_token(256), "!</w>");
    EXPECT_EQ(t.decode_token(511), "\xC5\x83</w>");  // byte 173's character U+0143
    EXPECT_EQ(t.decode_token(512), "in");            // the first rule "i n"
    EXPECT_EQ(t.pad_token_id, 49407);
}

// Runs of whitespace shrink to one space and vanish at both ends, so text made only of whitespace
// becomes empty.
TEST(ClipTokenizer, Normalize) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        { "A  Photo\tof\nCATS ", "a photo of cats" },
        { " \t\r\n\v\f ", "" },
        { "\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89" },  // only ASCII capitals change
        { "X\r\n\r\nY", "x y" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clip().normalize(c.text), c.expected);
    }
}

// Digits are split one by one while letters and punctuation stay in runs. The splitter does not
// lower the case itself, which is why 'S keeps its capital.
TEST(ClipTokenizer, Pieces) {
    struct Case {
        std::string              text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { "don't", { "don", "'t" } },
        { "a1b2", { "a", "1", "b", "2" } },
        { "it'S 2024!!", { "it", "'S", "2", "0", "2", "4", "!!" } },
        { "caf\xC3\xA9, ok", { "caf\xC3\xA9", ",", "ok" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> pieces;
        std::string              error;
        ASSERT_TRUE(clip().token_split(c.text, pieces, &error)) << error;
        EXPECT_EQ(pieces, c.expected);
    }
    // The word's ids spell the same pieces, each ending a word.
    std::vector<int32_t> ids;
    // Unlike tokenize() in the other tests, encode() adds no begin or end id, so the two pieces
    // give exactly two ids.
    ASSERT_TRUE(clip().encode("don't", ids, nullptr, nullptr));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(clip().decode_token(ids[0]), "don</w>");
    EXPECT_EQ(clip().decode_token(ids[1]), "'t</w>");
}

TEST(ClipTokenizer, DecodeRoundTrip) {
    std::vector<int32_t> ids;
    // With a minimum of 77 the padding fills the whole chunk, so the last id is a pad, which has
    // the same id as the end token.
    ASSERT_TRUE(clip().tokenize("a photo of cats", ids, nullptr, true, 77, 77, false, nullptr));
    ASSERT_EQ(ids.size(), 77u);
    EXPECT_EQ(ids.front(), 49406);
    EXPECT_EQ(ids.back(), 49407);
    std::string text;
    ASSERT_TRUE(clip().decode(ids, text, nullptr));
    // Decoding drops the begin, end and padding ids and leaves no space after the last word.
    EXPECT_EQ(text, "a photo of cats");
}

TEST(ClipTokenizer, PaddingId) {
    CLIPTokenizer        t(0);
    std::vector<int32_t> ids;
    // The begin token, two words and the end token make four ids; the minimum of 6 adds two pads
    // with the id given to the constructor.
    ASSERT_TRUE(t.tokenize("a cat", ids, nullptr, true, 6, 77, false, nullptr));
    EXPECT_EQ(ids, (std::vector<int32_t>{ 49406, 320, 2368, 49407, 0, 0 }));
}

TEST(ClipTokenizer, RefusesMergesOfAnotherLineCount) {
    const std::string full = load_clip_merges();
    struct Case {
        const char * name;
        std::string  text;
        std::string  lines;
    };
    // The expected 48895 lines are one header line plus 48894 rules. Lines are counted by their
    // line feeds, so dropping the last one gives 48894 even though every rule is still there, and
    // one added rule gives 48896.
    const Case cases[] = {
        { "one rule", "#version: 0.2\na b\n", "2" },
        { "last line feed missing", full.substr(0, full.size() - 1), "48894" },
        { "one line more", full + "x y\n", "48896" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        try {
            CLIPTokenizer t(49407, c.text);
            // Reached only if the constructor accepted the text; without this line a missing
            // refusal would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()),
                      "CLIP merges text has " + c.lines + " line-feed-terminated lines, expected 48895");
        }
    }
    // The compiled-in text itself passes when handed in.
    CLIPTokenizer t(49407, full);
    EXPECT_EQ(t.vocab_size, 49408);
}

} // namespace test_clip_tokenizer

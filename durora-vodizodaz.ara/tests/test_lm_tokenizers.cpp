// The language-model tokenizers over the compiled-in texts: Qwen2's
// merges-built vocabulary (size, special ids, a caller's k rules), the
// SenseNova-U1 special ids, Gemma's space marks, line-feed special tokens,
// byte fallback, special token without entry and left padding, Mistral's
// control ids and padding, and the refusal of vocabularies that are not
// JSON or hold a non-integer id. The expected ids are those of the
// published vocabularies (and of the stand-in's layout for Mistral).
#include <gtest/gtest.h>

#include "core/util.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_lm_tokenizers {

std::vector<int32_t> encode_ok(Tokenizer & t, const std::string & text) {
    std::vector<int32_t> ids;
    std::string          error;
    EXPECT_TRUE(t.encode(text, ids, nullptr, &error)) << error;
    return ids;
}

Qwen2Tokenizer & qwen2() {
    static Qwen2Tokenizer t;
    return t;
}

GemmaTokenizer & gemma() {
    static GemmaTokenizer t;
    return t;
}

MistralTokenizer & mistral() {
    static MistralTokenizer t;
    return t;
}

TEST(Qwen2Tokenizer, CompiledIn) {
    Qwen2Tokenizer & t = qwen2();
    EXPECT_EQ(t.vocab_size, 151674);
    EXPECT_EQ(t.merges_count, 151387);
    EXPECT_EQ(t.special_tokens.size(), 31u);
    EXPECT_EQ(encode_ok(t, "<|endoftext|>"), (std::vector<int32_t>{ 151643 }));
    EXPECT_EQ(encode_ok(t, "<|im_start|>"), (std::vector<int32_t>{ 151644 }));
    EXPECT_EQ(encode_ok(t, "<|im_end|>"), (std::vector<int32_t>{ 151645 }));
    EXPECT_EQ(encode_ok(t, "<|tms_token|>"), (std::vector<int32_t>{ 151673 }));
    // "Hello world" in the published vocabulary.
    EXPECT_EQ(encode_ok(t, "Hello world"), (std::vector<int32_t>{ 9707, 1879 }));
    EXPECT_EQ(t.decode_token(1879), "\xC4\xA0world");

    std::vector<int32_t> ids;
    ASSERT_TRUE(t.tokenize("Hello world", ids, nullptr, true, 5, 0, false, nullptr));
    EXPECT_EQ(ids, (std::vector<int32_t>{ 9707, 1879, 151643, 151643, 151643 }));
}

TEST(Qwen2Tokenizer, CallerRules) {
    // Two rules: the special tokens follow the 256 + 2 entries.
    Qwen2Tokenizer t("h e\nhe llo\n");
    EXPECT_EQ(t.vocab_size, 256 + 2 + 31);
    EXPECT_EQ(encode_ok(t, "<|endoftext|>"), (std::vector<int32_t>{ 258 }));
    EXPECT_EQ(t.unk_token_id, 151643);
    EXPECT_EQ(t.eos_token_id, 151643);
    EXPECT_EQ(t.pad_token_id, 151643);
    EXPECT_EQ(t.decode_token(256), "he");
    // "hello": h e merge first; "he llo" needs "llo", which no rule makes.
    EXPECT_EQ(encode_ok(t, "hello"), (std::vector<int32_t>{ 256, 75, 75, 78 }));
    // A custom list is numbered the same way.
    Qwen2Tokenizer u("h e\n", { "<a>", "<b>" });
    EXPECT_EQ(encode_ok(u, "<b>he"), (std::vector<int32_t>{ 258, 256 }));
}

TEST(SenseNovaU1Tokenizer, SpecialIds) {
    SenseNovaU1Tokenizer t;
    EXPECT_EQ(t.special_tokens.size(), 29u);
    EXPECT_EQ(encode_ok(t, "<IMG_CONTEXT><img></img>"), (std::vector<int32_t>{ 151669, 151670, 151671 }));
    EXPECT_EQ(t.eos_token, "<|im_end|>");
    EXPECT_EQ(t.eos_token_id, 151645);
    EXPECT_EQ(encode_ok(t, "<|im_end|>"), (std::vector<int32_t>{ t.eos_token_id }));
    // "<|boi_token|>" is not among its special tokens.
    EXPECT_GT(encode_ok(t, "<|boi_token|>").size(), 1u);
}

TEST(GemmaTokenizer, Normalize) {
    EXPECT_EQ(gemma().normalize("a b  c"), "a\xE2\x96\x81" "b\xE2\x96\x81\xE2\x96\x81" "c");
    EXPECT_EQ(gemma().normalize("a\tb"), "a\tb");
    EXPECT_EQ(gemma().normalize(" "), "\xE2\x96\x81");
}

TEST(GemmaTokenizer, CompiledIn) {
    GemmaTokenizer & t = gemma();
    EXPECT_EQ(t.vocab_size, 262144);
    EXPECT_EQ(t.merges_count, 514905);  // the unterminated last rule is not loaded
    EXPECT_EQ(t.special_tokens.size(), 6671u);
    for (size_t i = 0; i < 494; ++i) {
        ASSERT_EQ(t.encoder.at(utf8_to_utf32(t.special_tokens[i])), int32_t(i)) << t.special_tokens[i];
    }
    for (size_t i = 494; i + 1 < t.special_tokens.size(); ++i) {
        ASSERT_EQ(t.encoder.at(utf8_to_utf32(t.special_tokens[i])), int32_t(255968 + i - 494)) << t.special_tokens[i];
    }
    struct Case {
        const char *         name;
        std::string          text;
        std::vector<int32_t> expected;
    };
    // U+2A6D6 has no entry: its four bytes F0 AA 9B 96 as byte tokens.
    const Case cases[] = {
        { "two line feeds are one special token", "\n\n", { 108 } },
        { "one line feed", "\n", { 107 } },
        { "soft image token without entry", "<image_soft_token>", { 0 } },
        { "rare character as byte tokens", "\xF0\xAA\x9B\x96", { 238 + 0xF0, 238 + 0xAA, 238 + 0x9B, 238 + 0x96 } },
        { "no leading space mark", "cat", { 9307 } },
        { "space mark inside", "a cat", { 236746, 5866 } },
        { "begin token", "<bos>", { 2 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_ok(t, c.text), c.expected);
    }
    EXPECT_EQ(t.decode_token(5866), "\xE2\x96\x81" "cat");
}

TEST(GemmaTokenizer, LeftPadding) {
    std::vector<int32_t> ids = { 17, 23 };
    std::vector<float>   mask;
    gemma().pad_tokens(ids, nullptr, &mask, 6, 0, false);
    EXPECT_EQ(ids, (std::vector<int32_t>{ 0, 0, 0, 2, 17, 23 }));
    EXPECT_EQ(mask, (std::vector<float>{ 0, 0, 0, 1, 1, 1 }));
}

TEST(MistralTokenizer, CompiledIn) {
    MistralTokenizer & t = mistral();
    EXPECT_EQ(t.vocab_size, 131072);
    EXPECT_EQ(t.merges_count, 269443);
    EXPECT_EQ(t.special_tokens.size(), 1000u);
    EXPECT_EQ(encode_ok(t, "[INST]"), (std::vector<int32_t>{ 3 }));
    EXPECT_EQ(encode_ok(t, "<SPECIAL_20>"), (std::vector<int32_t>{ 20 }));
    EXPECT_EQ(encode_ok(t, "[/INST]<SPECIAL_999></s>"), (std::vector<int32_t>{ 4, 999, 2 }));
    std::vector<int32_t> ids;
    ASSERT_TRUE(t.tokenize("[INST]", ids, nullptr, true, 5, 0, false, nullptr));
    EXPECT_EQ(ids, (std::vector<int32_t>{ 1, 3, 11, 11, 11 }));
    // Text round-trips through the byte characters.
    const std::vector<int32_t> hello = encode_ok(t, "Hello world");
    std::string                joined;
    for (int32_t id : hello) {
        EXPECT_GE(id, 1000);
        joined += t.decode_token(id);
    }
    EXPECT_EQ(joined, "Hello\xC4\xA0world");
}

TEST(MistralTokenizer, CallerTexts) {
    // Byte characters h, e and the rule's join.
    MistralTokenizer t("h e\n", "{\"h\": 5, \"e\": 6, \"he\": 7, \"<s>\": 1}");
    EXPECT_EQ(t.vocab_size, 4);
    EXPECT_EQ(t.merges_count, 1);
    EXPECT_EQ(encode_ok(t, "he"), (std::vector<int32_t>{ 7 }));
    EXPECT_EQ(encode_ok(t, "eh"), (std::vector<int32_t>{ 6, 5 }));
    EXPECT_EQ(encode_ok(t, "x"), (std::vector<int32_t>{ 0 }));  // unknown id
    // One text alone is not enough: both compiled-in texts are used.
    MistralTokenizer only_merges("h e\n", "");
    EXPECT_EQ(only_merges.vocab_size, 131072);
    EXPECT_EQ(only_merges.merges_count, 269443);
}

// A caller's vocabulary keeps the object's members as a JSON document
// does: by text (bytes compared, so "é" after "b"), a later equal text
// replacing the earlier one's id, escapes read; the decoder keeps the last
// text of a repeated id. The tables are compared in their order.
TEST(LmTokenizers, VocabularyMembersAsTheDocumentHoldsThem) {
    struct Case {
        const char *                                    name;
        std::string                                     vocab;
        std::vector<std::pair<std::u32string, int32_t>> by_text;
        std::vector<std::pair<int32_t, std::u32string>> by_id;
    };
    const Case cases[] = {
        { "repeated text", "{\"b\": 5, \"a\": 6, \"\\u00e9\": 2, \"b\": 7}",
          { { U"a", 6 }, { U"b", 7 }, { U"\u00e9", 2 } }, { { 6, U"a" }, { 7, U"b" }, { 2, U"\u00e9" } } },
        { "repeated id and the extremes", "{ \"y\" : 1, \"\\ud83d\\ude00\": -2147483648, \"x\": 1, \"z\": 2147483647 }",
          { { U"x", 1 }, { U"y", 1 }, { U"z", 2147483647 }, { U"\U0001F600", -2147483647 - 1 } },
          { { 1, U"y" }, { 2147483647, U"z" }, { -2147483647 - 1, U"\U0001F600" } } },
        { "escaped quote", "{\"q\\\"\": 3}", { { U"q\"", 3 } }, { { 3, U"q\"" } } },
        { "empty", "{}", {}, {} },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        MistralTokenizer t("a b\n", c.vocab);
        EXPECT_EQ(t.vocab_size, int32_t(c.by_text.size()));
        const std::vector<std::pair<std::u32string, int32_t>> by_text(t.encoder.begin(), t.encoder.end());
        const std::vector<std::pair<int32_t, std::u32string>> by_id(t.decoder.begin(), t.decoder.end());
        EXPECT_EQ(by_text, c.by_text);
        EXPECT_EQ(by_id, c.by_id);
    }
}

TEST(LmTokenizers, RefuseBadVocabularies) {
    struct Case {
        const char * name;
        std::string  vocab;
        std::string  message_start;
    };
    const Case cases[] = {
        { "not JSON", "{\"a\": 1", ": invalid vocab json str" },
        { "not an object", "[1, 2]", ": vocab json is not an object" },
        { "id is a string", "{\"a\": \"1\"}", ": vocab json entry \"a\" has no 32-bit integer id: \"1\"" },
        { "id beyond 32 bits", "{\"a\": 4294967296}", ": vocab json entry \"a\" has no 32-bit integer id: 4294967296" },
        { "id is a fraction", "{\"a\": 1.5}", ": vocab json entry \"a\" has no 32-bit integer id: 1.5" },
        { "id below 32 bits", "{\"a\": -2147483649}", ": vocab json entry \"a\" has no 32-bit integer id: -2147483649" },
        { "id is an object", "{\"b\": 1, \"a\": {\"c\": 2}}", ": vocab json entry \"a\" has no 32-bit integer id: {\"c\":2}" },
        { "id is null", "{\"a\": null}", ": vocab json entry \"a\" has no 32-bit integer id: null" },
        { "text after the object", "{\"a\": 1} 2", ": invalid vocab json str" },
        { "a number alone", "7", ": vocab json is not an object" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        for (int which = 0; which < 2; ++which) {
            const std::string owner = which == 0 ? "Gemma tokenizer" : "Mistral tokenizer";
            try {
                if (which == 0) {
                    GemmaTokenizer t("a b\n", c.vocab);
                } else {
                    MistralTokenizer t("a b\n", c.vocab);
                }
                ADD_FAILURE() << owner << ": no exception";
            } catch (const std::runtime_error & e) {
                const std::string what = e.what();
                EXPECT_EQ(what.rfind(owner + c.message_start, 0), 0u) << what;
            }
        }
    }
}

} // namespace test_lm_tokenizers

// Two merge algorithms agree: a tokenizer file that the test writes from the
// compiled-in Qwen2 merges ("Split" on the Qwen2 pattern, "Isolated";
// "ByteLevel" without regex; a "ByteLevel" decoder; the 31 special tokens as
// added tokens) encodes a mixed corpus to exactly the ids of the compiled-in
// Qwen2Tokenizer, whose merge rounds and tables share no code with the
// tokenizer-file word model, and its decode gives each text back.
#include <gtest/gtest.h>

#include "support/hf_tokenizer_docs.h"
#include "tokenizers/hf_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/vocab_data.h"

#include <random>
#include <string>
#include <vector>

namespace test_hf_tokenizer_qwen2 {

using Ids = std::vector<int32_t>;

// Prompts of several scripts, digits, contractions, white-space runs, line
// ends, emoji, byte sequences no merge covers, and special tokens between
// and inside words.
std::vector<std::string> corpus() {
    std::vector<std::string> texts = {
        "",
        "a photo of a cat",
        "Hello world! It's a DON'T-we'll test, isn't it?",
        "  leading and trailing spaces   ",
        "line one\nline two\r\n\r\nline four\n\n\n",
        "tabs\tand\t\tmixed \t white\u3000space",
        "numbers 1234567 3.14159 \u0661\u0662\u0663 \u2460",
        "caf\u00E9 na\u00EFve stra\u00DFe e\u0301t\u00E9 \u017Fun",
        "\u043F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440, \u4E2D\u6587\u5B57\u7B26 \u3053\u3093\u306B\u3061\u306F",
        "\u0645\u0631\u062D\u0628\u0627 \u05E9\u05DC\u05D5\u05DD \u0928\u092E\u0938\u094D\u0924\u0947",
        "emoji \U0001F600\U0001F469\u200D\U0001F4BB \U0001F1FA\U0001F1F8!!",
        "<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>user\nhi<|im_end|>",
        "in<|endoftext|>side a<think>word</think>s <tool_call>{\"x\": 1}</tool_call>",
        "<|im_start|><|im_start|><|im_end",
        "code: for (int i = 0; i < n; ++i) { x[i] += y[i] * 2; } // done",
        "punctuation ... --- ??? !!! ((( ))) $100 \u20AC5 a+b=c",
        "\x01\x02 control \x7F bytes \u00AD soft",
    };
    // random mixtures of the pieces above and of single characters
    std::mt19937 rng(77);
    const std::vector<std::string> parts = { "the", " ", "Tokenizer", "'s", "\n", "12", "\u00E9", "\u4E2D", "  ",
                                             "<|im_end|>", "!", "\U0001F600", "x", "\t", "I'LL", "\u0645" };
    for (int i = 0; i < 40; ++i) {
        std::string text;
        const int   n = 1 + static_cast<int>(rng() % 30);
        for (int k = 0; k < n; ++k) {
            text += parts[rng() % parts.size()];
        }
        texts.push_back(text);
    }
    return texts;
}

// The text without the special tokens, which decode leaves out.
std::string without_specials(std::string text, const std::vector<std::string> & specials) {
    for (bool found = true; found;) {
        found = false;
        for (const std::string & s : specials) {
            const size_t at = text.find(s);
            if (at != std::string::npos) {
                text.erase(at, s.size());
                found = true;
            }
        }
    }
    return text;
}

TEST(HFTokenizerQwen2, AgreesWithCompiledInTokenizer) {
    Qwen2Tokenizer                  reference;
    const std::vector<std::string> specials = reference.special_tokens;
    ASSERT_EQ(specials.size(), 31u);
    dv_test::TempTokenizerFile file(dv_test::byte_level_bpe_document(load_qwen2_merges(), specials).dump());
    ASSERT_FALSE(file.path.empty());
    HFTokenizer hf(file.path);
    EXPECT_EQ(hf.token_to_id("<|im_start|>"), 151644);
    EXPECT_EQ(hf.token_to_id("<|endoftext|>"), 151643);

    for (const std::string & text : corpus()) {
        SCOPED_TRACE(text);
        Ids         expected, ids;
        std::string error;
        ASSERT_TRUE(reference.encode(text, expected, nullptr, &error)) << error;
        ASSERT_TRUE(hf.encode(text, ids, nullptr, &error)) << error;
        EXPECT_EQ(ids, expected);
        std::string back;
        ASSERT_TRUE(hf.decode(ids, back, &error)) << error;
        EXPECT_EQ(back, without_specials(text, specials));
    }
}

}  // namespace test_hf_tokenizer_qwen2

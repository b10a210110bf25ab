// SenseNova U1.5 prompts: both query texts byte for byte (the system
// message by content and length), and the token-count limit at 12,288 and
// 12,289 ids. Reference: the template written out here and the message's
// length counted by hand (1,175 characters).
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "conditioning/conditioner_sensenova.h"

#include <string>
#include <vector>

namespace test_sensenova_prompt {

using dv_test::LogCapture;

TEST(SenseNovaPrompt, QueryTexts) {
    const std::string & system = SenseNovaU1Conditioner::system_message();
    EXPECT_EQ(system.size(), 1175u);
    EXPECT_EQ(system.rfind("You are an image generation and editing assistant that accurately understands", 0), 0u);
    EXPECT_NE(system.find("\n\n2. Non-Think Mode:\nIf no reasoning is needed, directly produce the final image."),
              std::string::npos);
    EXPECT_EQ(system.substr(system.size() - 30), "use the user's input language.");

    EXPECT_EQ(SenseNovaU1Conditioner::build_query("cat", true),
              "<|im_start|>user\ncat<|im_end|>\n<|im_start|>assistant\n<img>");
    EXPECT_EQ(SenseNovaU1Conditioner::build_query("cat", false),
              "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\ncat<|im_end|>\n" +
                  "<|im_start|>assistant\n<think>\n\n</think>\n\n<img>");
}

TEST(SenseNovaPrompt, TokenCountLimit) {
    SenseNovaU1Conditioner cond;
    auto count = [&](const std::string & prompt) {
        std::vector<int32_t> ids;
        EXPECT_TRUE(cond.tokenizer->encode(SenseNovaU1Conditioner::build_query(prompt, true), ids, nullptr, nullptr));
        return ids.size();
    };
    // An empty prompt still makes a query.
    const DiffusionCondition empty = cond.tokenize_condition("", true);
    ASSERT_FALSE(empty.empty());
    EXPECT_EQ((size_t) empty.c_input_ids.numel(), count(""));

    // " a" is one id each: find the prompt that reaches exactly 12,288.
    auto prompt_of = [](size_t n) {
        std::string p = "a";
        for (size_t i = 1; i < n; ++i) {
            p += " a";
        }
        return p;
    };
    const size_t base = count(prompt_of(1));
    const size_t step = count(prompt_of(2)) - base;
    ASSERT_EQ(step, 1u);
    const std::string at_limit = prompt_of(1 + 12288 - base);
    ASSERT_EQ(count(at_limit), 12288u);

    LogCapture log;
    const DiffusionCondition ok = cond.tokenize_condition(at_limit, true);
    EXPECT_EQ(ok.c_input_ids.numel(), 12288);
    EXPECT_TRUE(ok.c_crossattn.empty());
    const DiffusionCondition over = cond.tokenize_condition(at_limit + " a", true);
    EXPECT_TRUE(over.empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "SenseNova U1.5 prompt token count 12289 is outside [1, 12288]"), 1u);
}

} // namespace test_sensenova_prompt

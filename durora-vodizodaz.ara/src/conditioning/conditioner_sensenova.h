// The SenseNova U1.5 conditioner: the model's transformer reads the prompt's
// token ids itself, so conditioning is the chat-formatted query tokenized,
// with no text-encoder network and no backend.
#pragma once

#include "conditioning/conditioner.h"
#include "tokenizers/qwen2_tokenizer.h"

#include <stddef.h>

#include <memory>
#include <string>

class SenseNovaU1Conditioner : public Conditioner {
  public:
    // The most ids a query may encode to.
    static constexpr size_t kMaxTokens = 12288;

    SenseNovaU1Conditioner();

    // The system message of a conditional query.
    static const std::string & system_message();
    // The chat query around the prompt: the conditional one carries the
    // system block and an empty think block before "<img>".
    static std::string build_query(const std::string & prompt, bool unconditional);
    // Only the token-id tensor set; empty when encoding fails or the count
    // lies outside [1, kMaxTokens] (logged).
    DiffusionCondition tokenize_condition(const std::string & prompt, bool unconditional);

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> &) override {}
    void               set_flash_attention_enabled(bool) override {}

    std::shared_ptr<SenseNovaU1Tokenizer> tokenizer;
};

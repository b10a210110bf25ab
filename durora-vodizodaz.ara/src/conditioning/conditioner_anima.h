// The Anima conditioner: two views of one prompt. A Qwen3 language model's
// final hidden states over the prompt's Qwen2 tokens are the context; the
// prompt's T5 token ids, with one emphasis weight per id, go beside them
// for the transformer to embed itself. Only the T5 side is weighted.
#pragma once

#include "conditioning/conditioner.h"
#include "model/te/llm.h"
#include "model_io/tensor_storage.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Qwen2 ids and weights, T5 ids (end id last) and weights; all empty when
// an encoding failed.
struct AnimaTokens {
    std::vector<int32_t> qwen_ids;
    std::vector<float>   qwen_weights;
    std::vector<int32_t> t5_ids;
    std::vector<float>   t5_weights;
};

class AnimaConditioner : public RunnerForwardingConditioner {
  public:
    // The padding id handed to an external tokenizer, and the one id the
    // language model gets for a prompt without Qwen2 tokens.
    static constexpr int32_t kPadId = 151643;

    // Throws what the language model's detection or the tokenizer
    // configuration throws. A given configuration bypasses detection
    // (reduced test models).
    AnimaConditioner(dade_backend * backend, const TensorStorageMap & tensors,
                     std::shared_ptr<DeviceResidencyManager> residency, const TokenizerConfig & tokenizer_config,
                     const std::optional<LLM::LLMConfig> & config = std::nullopt);

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void               get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;

    AnimaTokens tokenize(std::string text);

    std::shared_ptr<Tokenizer>      tokenizer;
    T5UniGramTokenizer              t5_tokenizer{ false };
    std::shared_ptr<LLM::LLMRunner> llm;

  protected:
    std::vector<DADERunner *> runners() override { return { llm.get() }; }
};

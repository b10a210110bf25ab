// The Ming-Image conditioner (text-to-image only): the chat-templated
// prompt through the family's own text encoder. The context is the 256
// caption features; the one further context tensor holds the per-token
// direct features. The tokenizer is the user's (the main slot) and
// required.
#pragma once

#include "conditioning/conditioner.h"
#include "model/te/ming_image_te.h"
#include "model_io/tensor_storage.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

#include <memory>
#include <optional>
#include <string>

class MingImageEmbedder : public RunnerForwardingConditioner {
  public:
    // Throws std::runtime_error without a main tokenizer, for the encoder's
    // refused weights, and what the tokenizer configuration throws. A given
    // configuration bypasses detection (reduced test models).
    MingImageEmbedder(dade_backend * backend, const TensorStorageMap & tensors,
                      std::shared_ptr<DeviceResidencyManager> residency, const TokenizerConfig & tokenizer_config,
                      const std::optional<MingImageTE::MingImageTEConfig> & config = std::nullopt);

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void               get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) override;
    void               get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;

    // The templated text of a prompt.
    static std::string prompt_text(const std::string & text);

    std::shared_ptr<Tokenizer>                        tokenizer;
    std::shared_ptr<MingImageTE::MingImageTextRunner> text_runner;
    std::string                                       prefix = "text_encoders.llm";

  protected:
    std::vector<DADERunner *> runners() override { return { text_runner.get() }; }
};

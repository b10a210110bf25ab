// The LLaDA-Image conditioner: a prompt, and for an edit one reference
// image, through four runners one after another. The language model's token
// embeddings of the templated prompt feed the query former; its 256 query
// embeddings take the place of 256 padding placeholders after the prompt;
// the language model's final states over prompt and queries go through
// the text projection and are the context. An edit adds the first
// reference image's SigVQ prior tokens as the one further context tensor.
// SigVQ is present only when the weights carry it; without it the
// conditioner serves text-to-image only.
//
// Prompt tokens see only prompt tokens; the query positions see every
// position. Sizes the request decides are bounded before anything of their
// size is allocated: the sequence by the language model's positions (the
// mask grows with its square), the reference image's halved sides by the
// 2048 pixels SigVQ's position table covers.
#pragma once

#include "conditioning/conditioner.h"
#include "model/te/llada_image_sigvq.h"
#include "model/te/llada_image_te.h"
#include "model/te/llm.h"
#include "model_io/tensor_storage.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The sizes of reduced test models; the defaults are the family's (the
// language model detected from its weights).
struct LLaDAImageSizes {
    std::optional<LLM::LLMConfig>      llm;
    LLaDAImageTE::QueryFormerConfig    query_former;
    LLaDAImageTE::TextProjectionConfig text_projection;
    LLaDAImageTE::SigVQConfig          sigvq;
};

class LLaDAImageEmbedder : public RunnerForwardingConditioner {
  public:
    // The padding id: the tokenizer's pad id and every query placeholder.
    static constexpr int32_t kPadId = 156892;
    // The largest side of the halved reference image: the extent SigVQ's
    // position table covers (128 patches of 16), 16,384 tokens at most.
    static constexpr int64_t kMaxEditSide = 2048;

    // Throws std::runtime_error without a main tokenizer and when the three
    // networks' widths differ; what the language model's detection, the
    // tokenizer configuration and the networks' parameters throw.
    LLaDAImageEmbedder(dade_backend * backend, const TensorStorageMap & tensors, const std::string & llm_prefix,
                       const std::string & query_former_prefix, const std::string & text_projection_prefix,
                       const std::string & sigvq_prefix, std::shared_ptr<DeviceResidencyManager> residency,
                       const TokenizerConfig & tokenizer_config, const LLaDAImageSizes & sizes = {});

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void               get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) override;
    void               get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    // The language model alone takes the device list and the layer split;
    // the scale overrides are not used.
    void set_runtime_backends(const std::vector<dade_backend *> & backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t> & limits) override;
    void set_scale_overrides(float, float) override {}

    // The templated text of a prompt (trimmed; the fallback for a blank one).
    static std::string prompt_text(const std::string & text);
    // The additive mask [n + queries, n + queries] (key fastest).
    static std::vector<float> attention_mask(int64_t n, int64_t queries);

    std::shared_ptr<Tokenizer>                          tokenizer;
    std::shared_ptr<LLM::LLMRunner>                     llm;
    std::shared_ptr<LLaDAImageTE::QueryFormerRunner>    query_former;
    std::shared_ptr<LLaDAImageTE::TextProjectionRunner> text_projection;
    std::shared_ptr<LLaDAImageTE::SigVQRunner>          sigvq;  // null without SigVQ weights
    std::string llm_prefix, query_former_prefix, text_projection_prefix, sigvq_prefix;

  protected:
    std::vector<DADERunner *> runners() override {
        return { llm.get(), query_former.get(), text_projection.get(), sigvq.get() };
    }

  private:
    DiffusionCondition edit_tokens(int n_threads, const ConditionerParams & params, DiffusionCondition condition);
};

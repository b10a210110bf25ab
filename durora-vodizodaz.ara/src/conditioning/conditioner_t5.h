// The conditioners over a T5 encoder: SD3 (CLIP-L, CLIP-G and T5-XXL side
// by side), the T5-only families (Chroma, Wan, PixArt) with their additive
// attention mask, and Flux (T5-XXL context, CLIP-L pooled vector).
//
// The one idea a reader needs: each conditioner cuts the prompt into fixed
// windows per encoder (77 CLIP ids, 77, 256 or 512 T5 ids), encodes window
// by window and joins the windows along the token dimension. An encoder
// absent from the loaded files contributes zeros of its width, so the
// layout the diffusion model expects stays the same. A prompt that would
// need more than kMaxChunks windows is refused before any encoder runs:
// the context, and the graphs behind it, would otherwise grow with the
// request without bound.
#pragma once

#include "conditioning/conditioner.h"
#include "model/te/clip.h"
#include "model/te/t5.h"
#include "model_io/tensor_storage.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Sizes in place of the full CLIP-L and CLIP-G text models (reduced test
// models); the vocabulary and the 77 positions stay.
struct T5ConditionerSizes {
    std::optional<CLIPConfig> clip_l;
    std::optional<CLIPConfig> clip_g;
};

using TokenList = std::pair<std::vector<int32_t>, std::vector<float>>;

// The most windows one prompt may fill in any of these conditioners.
constexpr size_t kMaxConditionChunks = 64;

class SD3CLIPEmbedder : public RunnerForwardingConditioner {
  public:
    SD3CLIPEmbedder(dade_backend * backend, const TensorStorageMap & tensors,
                    std::shared_ptr<DeviceResidencyManager> residency, const TokenizerConfig & tokenizer_config,
                    const T5ConditionerSizes & sizes = {});

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void               get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;

    // Three (ids, weights) pairs: CLIP-L, CLIP-G, T5, an absent encoder's
    // empty; no pairs at all when an encode fails.
    std::vector<TokenList> tokenize(const std::string & text, size_t padding_length, size_t max_length,
                                    bool padding);
    DiffusionCondition     get_learned_condition_common(int n_threads, std::vector<TokenList> token_lists,
                                                        int clip_skip, bool zero_masked);

    std::shared_ptr<Tokenizer>           clip_l_tokenizer;
    std::shared_ptr<Tokenizer>           clip_g_tokenizer;
    T5UniGramTokenizer                   t5_tokenizer{ false };
    std::shared_ptr<CLIPTextModelRunner> clip_l;
    std::shared_ptr<CLIPTextModelRunner> clip_g;
    std::shared_ptr<T5Runner>            t5;

  protected:
    std::vector<DADERunner *> runners() override { return { clip_l.get(), clip_g.get(), t5.get() }; }

  public:
    static constexpr const char * kClipLPrefix = "text_encoders.clip_l.transformer.text_model";
    static constexpr const char * kClipGPrefix = "text_encoders.clip_g.transformer.text_model";
    static constexpr const char * kT5Prefix    = "text_encoders.t5xxl.transformer";
};

// Ids, weights and the additive mask (0.0 attend, -inf not), equal lengths.
struct T5TokenData {
    std::vector<int32_t> ids;
    std::vector<float>   weights;
    std::vector<float>   mask;
};

class T5CLIPEmbedder : public RunnerForwardingConditioner {
  public:
    // model_args (null or empty: none) may override both mask settings.
    // UMT5 tokenizes with the main slot's file (the checkpoint's
    // tokenizer.json); without one the compiled-in stand-in serves only
    // weights that declare it (TokenizerConfig), else construction throws.
    T5CLIPEmbedder(dade_backend * backend, const TensorStorageMap & tensors, bool use_t5_mask, int t5_mask_pad,
                   bool is_umt5, std::shared_ptr<DeviceResidencyManager> residency, const char * model_args,
                   const TokenizerConfig & tokenizer_config);

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void               get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;

    T5TokenData        tokenize(const std::string & text, size_t padding_length, size_t max_length);
    DiffusionCondition get_learned_condition_common(int n_threads, const T5TokenData & tokens, int clip_skip,
                                                    bool zero_masked);

    T5UniGramTokenizer        t5_tokenizer;
    std::shared_ptr<T5Runner> t5;
    size_t                    chunk_len   = 512;
    bool                      use_t5_mask = false;
    int32_t                   t5_mask_pad = 0;

  protected:
    std::vector<DADERunner *> runners() override { return { t5.get() }; }
};

class FluxCLIPEmbedder : public RunnerForwardingConditioner {
  public:
    FluxCLIPEmbedder(dade_backend * backend, const TensorStorageMap & tensors,
                     std::shared_ptr<DeviceResidencyManager> residency, const TokenizerConfig & tokenizer_config,
                     const T5ConditionerSizes & sizes = {});

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void               get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;

    // Two (ids, weights) pairs: CLIP-L (whole 77-id windows), T5; no pairs
    // when an encode fails.
    std::vector<TokenList> tokenize(const std::string & text, size_t padding_length, size_t max_length);
    DiffusionCondition     get_learned_condition_common(int n_threads, std::vector<TokenList> token_lists,
                                                        int clip_skip, bool zero_masked);

    std::shared_ptr<Tokenizer>           clip_l_tokenizer;
    T5UniGramTokenizer                   t5_tokenizer{ false };
    std::shared_ptr<CLIPTextModelRunner> clip_l;
    std::shared_ptr<T5Runner>            t5;
    size_t                               chunk_len = 256;

  protected:
    std::vector<DADERunner *> runners() override { return { clip_l.get(), t5.get() }; }
};

// MiniT2I: the raw prompt (no emphasis) in one 256-token T5 window; the
// window mask (1.0 prompt token, 0.0 padding) as the vector. Without a T5
// encoder every prompt gets zeros [1024, 256] and a zero mask.
class MiniT2IConditioner : public RunnerForwardingConditioner {
  public:
    MiniT2IConditioner(dade_backend * backend, const TensorStorageMap & tensors,
                       std::shared_ptr<DeviceResidencyManager> residency);

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void               get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;

    T5UniGramTokenizer        t5_tokenizer{ false };
    std::shared_ptr<T5Runner> t5;
    size_t                    max_tokens = 256;

  protected:
    std::vector<DADERunner *> runners() override { return { t5.get() }; }
};

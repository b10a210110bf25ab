// LLMEmbedder: the conditioner of every model family whose text encoder is a
// language model. It wraps the prompt in the family's chat template (the
// road of its version, llm_templates.h), tokenizes it with emphasis weights,
// runs the language model over it and turns the chosen hidden states into
// the condition, cutting the template tokens off the front.
//
// On a split model each stage holds a range of decoder layers. A stage that
// does not own the context hands its own output on as the next stage's
// `hidden`; the stage that owns it assembles the context from the slices
// earlier stages captured (`contextHead`), the state entering it and its own
// output. Every refusal of a request is an error line and an empty result;
// the worker goes on.
#pragma once

#include "conditioning/conditioner.h"
#include "model/te/llm.h"
#include "model/te/llm_templates.h"
#include "model/te/t5.h"
#include "pipeline/model_version.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Ids, weights and mask of one tokenized prompt, of equal length.
struct LLMTokens {
    std::vector<int32_t> ids;
    std::vector<float>   weights;
    std::vector<float>   mask;
};

class LLMEmbedder : public RunnerForwardingConditioner {
  public:
    // What one stage of a split model hands the next.
    struct StageIO {
        struct VisionBlock {
            std::vector<dv::Tensor<float>> outputs;
            int32_t                        grid_h = 0;
            int32_t                        grid_w = 0;
        };
        dv::Tensor<float>        hidden;       // [width, tokens]: the previous stage's output
        dv::Tensor<float>        contextHead;  // the context slices captured so far
        std::vector<VisionBlock> vision_blocks;
        bool                     media_items_present = false;
    };

    // Builds the runner from the weights under "text_encoders.llm" (detection
    // may clear vision) and the tokenizer of the "main" slot, else the
    // compiled-in one of the architecture. Throws std::runtime_error for the
    // versions that need a tokenizer file when none is configured, and the
    // runner's and the tokenizer configuration's errors.
    LLMEmbedder(dade_backend * backend, const TensorStorageMap & tensors, ModelVersion version,
                const std::string & text, bool enable_vision, std::shared_ptr<DeviceResidencyManager> residency,
                const TokenizerConfig & tokenizer_config, const LLM::LLMStageSpec & stage);
    // Over a runner and a tokenizer already built (reduced test models); the
    // stage is the runner's.
    LLMEmbedder(ModelVersion version, std::shared_ptr<LLM::LLMRunner> llm, std::shared_ptr<Tokenizer> tokenizer,
                std::shared_ptr<T5Runner> t5 = nullptr);
    ~LLMEmbedder() override = default;

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    DiffusionCondition get_learned_condition_staged(int n_threads, const ConditionerParams & params, StageIO io);

    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) override;
    void get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;

    // attn_range: the character span [first, second) whose emphasis syntax
    // is parsed; (negative, x) or (x, < 1) parses nothing. The suffix is
    // appended after truncation to max_length and so survives it whole.
    // Three empty lists on failure.
    LLMTokens tokenize(const std::string & text, std::pair<int, int> attn_range, size_t pad_length,
                       size_t max_length, bool split_quotes, const std::string & suffix);

    // The hidden states [width, rows] of one finished prompt (the chosen
    // layers side by side along dimension 0), template tokens dropped; an
    // empty tensor on failure, after an error line.
    dv::Tensor<float> encode_prompt(int n_threads, const std::string & prompt, std::pair<int, int> attn_range,
                                    size_t pad_length, int min_rows,
                                    const LLM::LLMRunner::ImageEmbeds & image_embeds, const std::set<int> & layers,
                                    int start_idx, bool split_quotes, size_t max_length,
                                    const LLM::LLMRunner::DeepstackEmbeds & block_embeds,
                                    const std::vector<LLM::ImageGrid> & image_grids, const std::string & suffix,
                                    dv::Tensor<float> * mask_out, const StageIO & io);

    // out_width and out_height hold the current size on entry; the new one,
    // a multiple of factor, on return (or unchanged).
    static void resize_image_dims(int width, int height, int & out_width, int & out_height, int factor,
                                  int min_size, int max_size, int mode);

    // MiniMax-H3's picture sizing for its vision tower: sides the nearest
    // multiples of factor, the area brought within 3136 .. 12845056, then
    // the values mapped from 0..1 to -1..1.
    static dv::Tensor<float> h3_resize_for_vision(const dv::Tensor<float> & image, int factor);

    // The vision tokens of one prompt: the embeddings that replace pads,
    // the deep-stack features by layer, the grids of the multimodal
    // positions and Qwen Image 2.1's slots (token position, count).
    struct VisionTokens {
        LLM::LLMRunner::ImageEmbeds      image_embeds;
        LLM::LLMRunner::DeepstackEmbeds  block_embeds;
        std::vector<LLM::ImageGrid>      grids;
        std::vector<std::pair<int, int>> slots;
    };
    // The family's reference pictures, video blocks and given vision blocks
    // placed into the road's working prompt (llm_embedder_vision.cpp);
    // false, after an error line, when the road refuses them.
    bool place_vision(int n_threads, const ConditionerParams & params, const StageIO & io, LLMRoad & road,
                      VisionTokens & out);

    ModelVersion                    version;
    std::shared_ptr<Tokenizer>      tokenizer;
    std::shared_ptr<LLM::LLMRunner> llm;
    std::shared_ptr<T5Runner>       t5;
    LLM::LLMStageSpec               stage;
    std::set<int>                   extraction_layers;
    bool                            cache_valid = false;
    std::string                     cache_prompt;
    DiffusionCondition              cache_condition;

  protected:
    // The language model, then the T5 encoder when there is one.
    std::vector<DADERunner *> runners() override;

  private:
    DiffusionCondition pid_condition(int n_threads, const std::string & prompt, int64_t t0);
    // Token count of a template on its own; -1 when the tokenizer fails.
    int count_tokens(const std::string & text, bool skip_pad);
};

// The pieces of text with their emphasis weights (markup parsed in the byte
// range [first, second) only; (negative, x) or (x, < 1) parses nothing;
// the break marker dropped), logged at the debug level, each encoded on
// its own into out.ids with one weight per id. False, out empty, when an
// encoding fails.
bool llm_encode_pieces(Tokenizer & tokenizer, const std::string & text, std::pair<int, int> attn_range,
                       bool split_quotes, LLMTokens & out);
// The architecture of a version's language model, and the padding id given
// to a tokenizer file for it.
LLM::LLMArch llm_embedder_arch(ModelVersion version);
int32_t      llm_embedder_pad_id(LLM::LLMArch arch);

// The most tokens one prompt may make: its attention mask is n x n floats
// (1 GiB at this count).
inline constexpr int64_t kLLMMaxPromptTokens = 16384;
// The additive mask [n, n] of a prompt (key fastest) from its 1/0 token
// mask: minus a quarter of the largest float for a padding key, the same
// again for a key after the query.
dv::Tensor<float> llm_prompt_mask(const std::vector<float> & mask);
// Flux.3 Image Klein's positions: four sections of n, token j at j, or at 1
// when it is padding.
dv::Tensor<int> llm_prompt_positions(const std::vector<float> & mask);

// The Hunyuan Video glyph text of a prompt ("Text \"w\". " per quoted text,
// empty when nothing is quoted) and its T5 ids (bytes + 3, then 1).
std::string          hunyuan_glyph_text(const std::string & prompt);
std::vector<int32_t> hunyuan_glyph_ids(const std::string & glyph_text);

// Fibo 2.0 edit: a [38400, rows] result of 15 slices of 2560 becomes
// [7680, rows, 6] (every slice RMS-normalised; group g holds slices g - 1,
// g + 4, g + 9, group 0 a copy of group 3); any other width is returned
// as it is.
dv::Tensor<float> fibo2_edit_regroup(const dv::Tensor<float> & result);
// Qwen Image 2.1: entry d of the [rows] tensor holds k for the k-th (1-based)
// slot covering it, counted from start_idx; false when a slot leaves the
// rows.
bool qwen_image_slots(const std::vector<std::pair<int, int>> & slots, int start_idx, int64_t rows,
                      dv::Tensor<int> & out);
// MiniMax-H3's label of a two-frame block, "<t seconds>" with one decimal.
std::string h3_time_label(double seconds);
// MiniMax-H3: 1 for text tokens, 0 for every image's start marker, tokens
// and end marker.
dv::Tensor<int> minimax_h3_token_tags(const std::vector<LLM::ImageGrid> & grids, int64_t rows);

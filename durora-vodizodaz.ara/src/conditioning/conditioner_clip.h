// The CLIP conditioner of the Stable Diffusion 1.x, 2.x and XL families:
// a prompt with emphasis weights, "BREAK" chunking and textual-inversion
// words through one CLIP text model (two for SDXL) in 77-token chunks,
// the emphasis applied with mean restoration, and for SDXL the vector of
// the pooled CLIP-G output and the image size.
//
// A custom word is a name under which the user supplies an embedding file.
// The word is split out of a prompt whole; its file is read the first time
// a prompt names it, its rows appended to both token tables and kept for
// the conditioner's life, so that later prompts reuse the same ids
// (49,408 + row). The tables are F32 whenever custom words exist.
#pragma once

#include "conditioning/conditioner.h"
#include "model/te/clip.h"
#include "model_io/tensor_storage.h"
#include "pipeline/model_version.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Sizes in place of the versions' full ones (reduced test models); the
// vocabulary and the 77 positions stay.
struct CLIPConditionerSizes {
    std::optional<CLIPConfig> text_model;
    std::optional<CLIPConfig> text_model2;
};

class FrozenCLIPEmbedderWithCustomWords : public RunnerForwardingConditioner {
  public:
    // Throws std::runtime_error for a version outside "SD 1.x" .. "SDXL
    // (SSD1B)" (0 to 13) and for a refused tokenizer file.
    FrozenCLIPEmbedderWithCustomWords(dade_backend * backend, const TensorStorageMap & tensors,
                                      const std::map<std::string, std::string> & embedding_map, ModelVersion version,
                                      std::shared_ptr<DeviceResidencyManager> residency,
                                      const TokenizerConfig & tokenizer_config,
                                      const CLIPConditionerSizes & sizes = {});

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;

    // (ids, weights): begin id, at most 75 prompt ids, end id and pads per
    // chunk; empty when the tokenizer fails.
    std::pair<std::vector<int32_t>, std::vector<float>> tokenize(const std::string & text, size_t padding_length,
                                                                 size_t max_length, bool padding);
    bool append_embedding_tokens(const std::string & word, std::vector<int32_t> & ids);
    bool convert_token_to_id(const std::string & text, std::vector<int32_t> & ids);
    bool load_embedding(const std::string & name, const std::string & path, std::vector<int32_t> & ids);
    DiffusionCondition get_learned_condition_common(int n_threads, const std::vector<int32_t> & tokens,
                                                    const std::vector<float> & weights, int clip_skip, int width,
                                                    int height, bool zero_masked);

    bool sdxl() const { return text_model2 != nullptr; }

    ModelVersion                                 version;
    std::shared_ptr<Tokenizer>                   tokenizer;
    std::shared_ptr<CLIPTextModelRunner>         text_model;
    std::shared_ptr<CLIPTextModelRunner>         text_model2;
    std::map<std::string, std::string>           embedding_files;
    int32_t                                      custom_row_count = 0;
    std::vector<uint8_t>                         custom_rows;
    std::vector<uint8_t>                         custom_rows2;
    std::map<std::string, std::pair<int, int>>   loaded_embeddings;
    int                                          default_clip_skip = 1;

    static constexpr const char * kPrefix1 = "cond_stage_model.transformer.text_model";
    static constexpr const char * kPrefix2 = "cond_stage_model.1.transformer.text_model";

  protected:
    std::vector<DADERunner *> runners() override { return { text_model.get(), text_model2.get() }; }
};

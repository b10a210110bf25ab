// HiDream-O1's conditioner: the vision-language chat prompt's token ids,
// the rotary positions, token types and image-token mask of the whole
// sequence the runner builds, the reference images resized to 32-aligned
// sizes in [-1, 1], and their vision-tower embeddings, run by the family's
// vision runner. It runs no language model.
//
// The user's text is tokenized with special-token parsing off and the
// template's special tokens are placed by id, so a prompt that spells
// "<|image_pad|>" cannot move or add image blocks.
#pragma once

#include "conditioning/conditioner.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"
#include "model/te/llm.h"
#include "model/te/llm_vision.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace HiDreamO1 {

class HiDreamO1VisionRunner : public DADERunner {
  public:
    HiDreamO1VisionRunner(dade_backend * backend, const TensorStorageMap & map, const std::string & prefix,
                          std::shared_ptr<DeviceResidencyManager> residency, const LLM::LLMVisionConfig & vision);
    std::string get_desc() override { return "hidream_o1_vision"; }
    // The merged embedding [out_hidden_size, (w/32)·(h/32)] of an image
    // [w, h, 3(, 1)] in [-1, 1]; empty (logged) when it fails.
    std::optional<dv::Tensor<float>> compute(int n_threads, const dv::Tensor<float> & image, bool free_after);

    LLM::LLMVisionConfig              vision;
    std::shared_ptr<LLM::VisionModel> tower;
    LLM::VisionBuffers                buffers;
};

class HiDreamO1Conditioner : public Conditioner {
  public:
    // llm: the configuration whose vision part the tower is built from (the
    // fixed one unless a test gives a smaller tower).
    HiDreamO1Conditioner(dade_backend * backend, const TensorStorageMap & map,
                         std::shared_ptr<DeviceResidencyManager> residency, const TokenizerConfig & tokenizers,
                         const LLM::LLMConfig & llm = HiDreamO1Config::fixed().llm);

    DiffusionCondition get_learned_condition(int n_threads, const ConditionerParams & params) override;
    void               get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void               set_max_graph_vram_bytes(size_t bytes) override;
    void               set_flash_attention_enabled(bool enabled) override;
    void               set_scale_overrides(float linear_scale, float attention_scale) override;
    void               set_weight_adapter(const std::shared_ptr<WeightAdapter> & adapter) override;
    void               runner_end() override;

    // The ids of text: encoded with the tokenizer's special tokens parsed
    // (template pieces) or as plain text (the user's prompt). False on a
    // failed encode.
    bool encode(const std::string & text, bool specials, std::vector<int32_t> & ids);

    std::shared_ptr<Tokenizer>             tokenizer;
    std::shared_ptr<HiDreamO1VisionRunner> vision_runner;
};

// The condition side S and the vision side V of R reference images for a
// target whose longer side is M.
std::pair<int64_t, int64_t> reference_sides(size_t R, int64_t M);

} // namespace HiDreamO1

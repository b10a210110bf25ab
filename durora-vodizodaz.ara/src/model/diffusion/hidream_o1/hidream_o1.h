// HiDream-O1: a pixel-space image model whose denoiser is a vision-language
// model's language model. One sequence holds the prompt's token embeddings
// (reference-image embeddings spliced in), a timestep token in place of the
// last prompt token, the 32 x 32-pixel patch tokens of the noisy image and
// those of the reference images; the output tokens of the noisy image's
// patches are the predicted clean image, and the step returns the velocity
// derived from it.
//
// The language model's configuration is fixed in code (its token table
// alone is 151,936 x 4096), so the runner takes it as an argument: the
// builders pass the fixed one, tests a tiny one.
//
// Images are [W, H, C, 1], token sequences [width, L, 1], innermost first.
#pragma once

#include "core/tensor.h"
#include "model/common/dade_block.h"
#include "model/diffusion/model.h"
#include "model/te/llm.h"
#include "model/te/llm_config.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace HiDreamO1 {

constexpr int32_t IMAGE_TOKEN_ID        = 151655;  // "<|image_pad|>"
constexpr int32_t VISION_START_TOKEN_ID = 151652;  // "<|vision_start|>"

struct HiDreamO1Config {
    LLM::LLMConfig llm;
    int32_t        patch_size = 32;

    // The published model's configuration.
    static HiDreamO1Config fixed();
};

// Rotary positions of a whole sequence on the temporal, height and width
// axes (then L zeros), four sections of L. grids holds {t, h, w} per image
// block and types 0 (embeddings inside the prompt) or 1 (a generated or
// reference-pixel block) per block, in the order of the blocks. Empty, with
// an error line naming the fault, when the blocks the scan finds do not
// line up with grids and types (a one-token block followed by others is
// one such case) or the positions do not cover the sequence.
std::vector<int32_t> build_position_ids(const std::vector<int32_t> & input_ids,
                                        const std::vector<std::vector<int32_t>> & grids,
                                        const std::vector<int32_t> & types);

// The largest 32-aligned size within the area side x side, reached by a
// bicubic resize that covers it and a centre crop. Throws
// std::invalid_argument naming the sizes when every candidate has a side
// of 0 (an image too elongated for the area).
dv::Tensor<float> resize_to_area(const dv::Tensor<float> & image, int64_t side);
// The vision tower's image size for a condition crop of width x height
// within a square of vision_side: the aspect kept, each side rounded down
// to a multiple of 32 and at least 32.
std::pair<int64_t, int64_t> vision_size(int64_t width, int64_t height, int64_t vision_side);

class TimestepEmbedder : public DADEBlock {
  public:
    explicit TimestepEmbedder(int64_t hidden);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * t);

    int32_t frequency_dim = 256;
};

class BottleneckPatchEmbed : public DADEBlock {
  public:
    BottleneckPatchEmbed(int64_t in, int64_t middle, int64_t out);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class FinalLayer : public DADEBlock {
  public:
    FinalLayer(int64_t in, int64_t out);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class HiDreamO1Model : public DADEBlock {
  public:
    explicit HiDreamO1Model(const HiDreamO1Config & config);

    std::shared_ptr<LLM::TextModel>      text_model();
    std::shared_ptr<TimestepEmbedder>     timestep_embedder();
    std::shared_ptr<BottleneckPatchEmbed> patch_embedder();
    std::shared_ptr<FinalLayer>           final_layer();

    HiDreamO1Config config;
};

class HiDreamO1Runner : public DiffusionModelRunner {
  public:
    // llm: the language model's configuration (the fixed one unless a test
    // gives a smaller one); its layer range is made the whole stack.
    HiDreamO1Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                    std::shared_ptr<DeviceResidencyManager> residency,
                    const LLM::LLMConfig & llm = HiDreamO1Config::fixed().llm);

    std::string       get_desc() override { return "hidream_o1"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The velocity for x, or an empty tensor (logged) when the inputs do not
    // describe one sequence or a graph could not be run.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<int> & input_ids, const dv::Tensor<int> & input_pos,
                              const dv::Tensor<int> & token_types, const dv::Tensor<int> & image_token_mask,
                              const std::vector<std::pair<int32_t, dv::Tensor<float>>> & image_embeds,
                              const std::vector<dv::Tensor<float>> &                      ref_images);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<int> & input_ids, const dv::Tensor<int> & input_pos,
                              const dv::Tensor<int> & token_types, const dv::Tensor<int> & image_token_mask,
                              const std::vector<std::pair<int32_t, dv::Tensor<float>>> & image_embeds,
                              const std::vector<dv::Tensor<float>> &                      ref_images);

    // Attention mask of a sequence: rows of type 0 causal, rows of type 1
    // over the whole sequence; [L, L] with the key index fastest.
    static std::vector<float> attention_mask(const dv::Tensor<int> & token_types);
    // The output's factor 1 / max(1 - t, 1e-6).
    static float velocity_factor(float t);

    HiDreamO1Config                 config;
    std::shared_ptr<HiDreamO1Model> model;
    std::vector<float>              mask_data;
    std::vector<int32_t>            ids_data, pos_data;
};

} // namespace HiDreamO1

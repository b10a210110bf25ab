// The language-model text encoder: the text model over its decoder layers
// and the runner that returns chosen hidden states of a whole prompt.
//
// One computation takes the whole prompt at once (no cache, no sampling):
// token ids, or the hidden states a previous stage produced; optional image
// embeddings that take the place of placeholder tokens and vision features
// added after chosen layers; and a choice of hidden states. Hidden state k
// (1 <= k <= num_layers) is the output of layer k - 1 before the final
// norm, num_layers + 1 the final normed output; all mode returns every one
// (the embeddings first). A runner holds the whole model or one stage (a
// range of layers, with or without the embedding and the final norm) and
// creates only the tensors of what it holds. The graph is marked for
// cutting at llm.text.prelude and after every layer (llm.text.layers.<l>).
//
// Broken preconditions of a call (inputs the conditioners guarantee by
// construction) end the process through the tensor library's assertion; a
// graph that cannot be allocated or run gives an empty tensor and leaves the
// runner usable.
#pragma once

#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model/te/llm_config.h"
#include "model/te/llm_layers.h"
#include "model/te/llm_vision.h"

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace LLM {

// Where an image's tokens sit in a prompt.
struct ImageGrid {
    int32_t index  = 0;  // sequence position of the image's first token
    int32_t size   = 0;  // image tokens
    int32_t grid_h = 0;  // patch rows before merging
    int32_t grid_w = 0;  // patch columns before merging
};

class TextModel : public DADEBlock {
  public:
    TextModel(const LLMConfig & config, std::string cut_prefix);

    dade_tensor * embed(DADERunnerContext * ctx, dade_tensor * input_ids);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * input_ids, dade_tensor * input_pos,
                          dade_tensor * attention_mask, dade_tensor * sliding_attention_mask,
                          const std::vector<std::pair<int, dade_tensor *>> &              image_embeds,
                          const std::vector<std::vector<std::pair<int, dade_tensor *>>> & deepstack,
                          const std::set<int> & out_layers, bool all_hidden_states);
    // x [hidden_size, n_tokens, 1]; image_mask, rope_cos and rope_sin may be
    // null and reach every layer.
    dade_tensor * forward_embeds(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * input_pos,
                                 dade_tensor * attention_mask, const std::set<int> & out_layers,
                                 const std::vector<std::vector<std::pair<int, dade_tensor *>>> & deepstack,
                                 dade_tensor * sliding_attention_mask, bool all_hidden_states,
                                 dade_tensor * image_mask, dade_tensor * rope_cos, dade_tensor * rope_sin);

    int64_t     num_layers;
    LLMConfig   config;
    std::string cut_prefix;
};

class LLM : public DADEBlock {
  public:
    LLM(const LLMConfig & config, bool enable_vision, bool vision_separate_qkv);

    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * input_ids, dade_tensor * input_pos,
                          dade_tensor * attention_mask, dade_tensor * sliding_attention_mask,
                          const std::vector<std::pair<int, dade_tensor *>> &              image_embeds,
                          const std::vector<std::vector<std::pair<int, dade_tensor *>>> & deepstack,
                          const std::set<int> & out_layers, bool all_hidden_states, dade_tensor * hidden_in);
    // The token-embedding rows of the ids (the "model" child's table).
    dade_tensor * embed(DADERunnerContext * ctx, dade_tensor * input_ids);

    // The child "visual"; asking an LLM built without vision is a
    // programming error.
    std::shared_ptr<VisionModel> vision_model();

    bool      enable_vision;
    LLMConfig config;
};

// The host lists one vision graph reads; they must outlive the graph.
struct VisionBuffers {
    std::vector<int32_t> window_index_vec;
    std::vector<int32_t> window_inverse_index_vec;
    std::vector<float>   window_mask_vec;
    std::vector<float>   pe_vec;
    VisionPosCorners     pos;
};

// The learned position table resampled onto a grid_h x grid_w patch grid
// (four bilinear corners, their rows and weights written to pos), added to
// the graph of ctx: [width, grid_h grid_w] in patch-row order.
dade_tensor * build_patch_pos_embeds_common(DADERunner & runner, DADERunnerContext * ctx, VisionModel & model,
                                            int64_t grid_h, int64_t grid_w, VisionPosCorners & pos);

// The tower over the patch rows of one picture (a grid_h x grid_w patch
// grid), added to the graph of ctx: layout 0 windowed with its mask and
// reordered positions, layout 1 with the resampled position table. Inputs
// are bound through runner, the buffers belong to the caller. Returns the
// merger output; outputs (when given) receives it followed by the
// deep-stack outputs in layout 1, and it alone in layout 0.
dade_tensor * encode_image_common(DADERunner & runner, DADERunnerContext * ctx, dade_tensor * patches, int64_t grid_h,
                                  int64_t grid_w, const LLMVisionConfig & vision, VisionModel & model,
                                  VisionBuffers & buffers, std::vector<dade_tensor *> * outputs = nullptr);

class LLMRunner : public DADERunner {
  public:
    using ImageEmbeds     = std::vector<std::pair<int, dv::Tensor<float>>>;
    using DeepstackEmbeds = std::vector<ImageEmbeds>;

    // Detects the configuration from the weights (LLMConfigError when they
    // or the stage description are refused) and creates the parameters of
    // what the stage holds, the vision tower when vision survives detection
    // (BlockLoadError for a tower no graph can be built for).
    LLMRunner(LLMArch arch, dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
              bool enable_vision, std::shared_ptr<DeviceResidencyManager> residency, const LLMStageSpec & stage);
    // The same over a given configuration, detection bypassed (its stage
    // record must describe the held range): for reduced test models.
    LLMRunner(const LLMConfig & config, dade_backend * backend, const TensorStorageMap & tensors,
              const std::string & prefix, std::shared_ptr<DeviceResidencyManager> residency,
              bool enable_vision = false);
    ~LLMRunner() override = default;

    std::string get_desc() override;

    dv::Tensor<float> compute(int n_threads, const dv::Tensor<int> & input_ids,
                              const dv::Tensor<float> & attention_mask_tensor, const ImageEmbeds & image_embeds_tensor,
                              std::set<int> out_layers, bool all_hidden_states, bool free_compute_buffer_immediately,
                              const DeepstackEmbeds & deepstack_image_embeds_tensor,
                              const std::vector<ImageGrid> & image_grids, const dv::Tensor<float> & hidden_in,
                              const dv::Tensor<int> & position_ids);

    // The token embeddings of the ids alone, [hidden_size, ids...] (ids [n]
    // give [hidden_size, n]), in a graph of its own; empty when it fails.
    // Ends the runner's use period.
    dv::Tensor<float> compute_input_embeds(int n_threads, const dv::Tensor<int> & input_ids);

    dade_cgraph * build_graph(const dv::Tensor<int> & input_ids, const dv::Tensor<float> & attention_mask_tensor,
                              const ImageEmbeds & image_embeds_tensor,
                              const DeepstackEmbeds & deepstack_image_embeds_tensor,
                              const std::vector<ImageGrid> & image_grids, const std::set<int> & out_layers,
                              bool all_hidden_states, const dv::Tensor<float> & hidden_in,
                              const dv::Tensor<int> & position_ids);

    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * input_ids, dade_tensor * input_pos,
                          dade_tensor * attention_mask, dade_tensor * sliding_attention_mask,
                          const std::vector<std::pair<int, dade_tensor *>> &              image_embeds,
                          const std::vector<std::vector<std::pair<int, dade_tensor *>>> & deepstack,
                          const std::set<int> & out_layers, bool all_hidden_states, dade_tensor * hidden_in);

    // Every parameter of the tree under its full name.
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors);

    // -- the vision tower (llm_vision_encode.cpp) --
    // A picture [W, H, C(, 1)], normalised, sides multiples of patch x
    // merge: the merger output [width, tokens], empty on failure (a refused
    // size is logged).
    dv::Tensor<float>              encode_image(int n_threads, const dv::Tensor<float> & image,
                                                bool free_compute_buffer_immediately);
    // The same with the deep-stack outputs after the merger output; empty
    // on failure.
    std::vector<dv::Tensor<float>> encode_image_outputs(int n_threads, const dv::Tensor<float> & image,
                                                        bool free_compute_buffer_immediately);
    // One block of frames [W, H, T, C, 1]; the last pixels beyond whole
    // patches are not read.
    std::vector<dv::Tensor<float>> encode_video_block_outputs(int n_threads, const dv::Tensor<float> & frames,
                                                              bool free_compute_buffer_immediately);
    // The patch rows [P P C T, grid_w grid_h] of a video block; zeros when
    // the grid holds no whole merge group.
    static dv::Tensor<float> process_video_block_tensor(const dv::Tensor<float> & frames,
                                                        const LLMVisionConfig & vision_params);
    // The graphs of those calls over patch rows cut on the host (they must
    // outlive the graph): the merger output; the outputs concatenated along
    // the width; a video block's outputs over the full-attention road.
    dade_cgraph * build_encode_image_graph(const dv::Tensor<float> & patches, int64_t grid_h, int64_t grid_w);
    dade_cgraph * build_encode_image_outputs_graph(const dv::Tensor<float> & patches, int64_t grid_h, int64_t grid_w);
    dade_cgraph * build_encode_video_block_outputs_graph(const dv::Tensor<float> & patches, int64_t grid_h,
                                                         int64_t grid_w);

    LLMConfig            config;
    bool                 enable_vision = false;
    std::string          prefix;
    LLM                  llm;
    std::vector<int32_t> input_pos_vec;
    std::vector<float>   attention_mask_vec;
    std::vector<float>   sliding_attention_mask_vec;
    VisionBuffers        vision_buffers;

  private:
    void init_tree(const TensorStorageMap & tensors);
    // Whether the tower can encode on the given road; false, logged, when
    // the encoder has no tower or the full-attention road no position table.
    bool vision_ready(bool windowed);
    // Computes a vision graph and splits its combined result into count
    // outputs of the tower's output width; empty when the compute fails.
    std::vector<dv::Tensor<float>> split_vision_outputs(int n_threads, const std::function<dade_cgraph *()> & get_graph,
                                                        size_t count, bool free_buffer);
};

// The positions of one prompt as the runner builds them (before explicit
// position ids replace them): one per token, or four sections of n_tokens
// for the multimodal rotations, with the "qwen3vl" image grids applied.
std::vector<int32_t> llm_positions(const LLMConfig & config, int64_t n_tokens, const std::vector<ImageGrid> & grids);
// The generated n_tokens x n_tokens mask (key fastest): all 0 when
// bidirectional, else causal.
std::vector<float> llm_attention_mask(const LLMConfig & config, int64_t n_tokens);
// The sliding-window mask from a copy of the attention mask: query q no
// longer sees key k where q >= k + w, w the largest window of the pattern
// (none when no window is positive).
std::vector<float> llm_sliding_mask(const LLMConfig & config, std::vector<float> mask, int64_t n_tokens);

} // namespace LLM

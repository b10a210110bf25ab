// The LingBot-Video transformer: its configuration detected from the
// weights, the block tree (text embedder, modulated blocks with per-head
// norms and rotary positions, dense gated MLPs and sparse mixture-of-experts
// layers with group-limited sigmoid routing) and the runner that prepares
// the inputs, the position ids and the rotary table.
//
// Tensors are in dade order: the latent is [W, H, T, C, 1], the context
// [text_dim, text tokens, 1], token streams [hidden, tokens, 1].
//
// Weights no tree can take (heads that do not split the width into the
// rotary table's head width, block indices past kMaxDepth or with gaps, a
// sparse layer without its expert tensors or with misshapen ones) are
// refused when the runner is built (std::runtime_error), so the model fails
// to load; inputs the graph cannot take are refused by compute with an
// error line and an empty result.
#pragma once

#include "core/tensor.h"
#include "model/common/dade_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace LingBotVideo {

// Block indices at or past this bound are refused: an index read from a
// tensor name would otherwise size the tree.
inline constexpr int64_t kMaxDepth = 1024;

struct LingBotVideoConfig {
    int32_t              patch_t               = 1;
    int32_t              patch_h               = 2;
    int32_t              patch_w               = 2;
    int64_t              in_channels           = 16;
    int64_t              out_channels          = 16;
    int64_t              hidden_size           = 2048;
    int64_t              heads                 = 16;
    int64_t              depth                 = 24;
    int64_t              ffn_dim               = 6144;
    int64_t              text_dim              = 2560;
    int64_t              freq_dim              = 256;
    float                eps                   = 1e-6f;
    int32_t              rope_theta            = 1;
    std::vector<int32_t> axes_dim              = { 32, 48, 48 };
    int32_t              head_dim              = 128;
    bool                 qkv_bias              = false;
    bool                 out_bias              = true;
    bool                 patch_embed_bias      = true;
    bool                 time_embed_bias       = true;
    int64_t              num_experts           = 0;
    int64_t              num_experts_per_tok   = 8;
    int64_t              moe_intermediate_size = 512;
    int64_t              n_shared_experts      = 0;
    bool                 norm_topk_prob        = true;
    float                route_scale           = 1.0f;
    int64_t              n_group               = 0;
    int64_t              topk_group            = 0;
    std::set<int32_t>    sparse_layers;
    // Every block index the names carry (capped at kMaxDepth), for the
    // gap and bound checks of validate_weights.
    std::set<int64_t>    block_indices;

    static LingBotVideoConfig detect_from_weights(const TensorStorageMap & tensor_storage_map,
                                                  const std::string & prefix);
    // Throws std::runtime_error naming the field when no tree can be built.
    void validate() const;
};

// Throws std::runtime_error for block indices past kMaxDepth or with gaps,
// and for a sparse layer whose router or expert tensors are missing or not
// of the configuration's shapes.
void validate_weights(const LingBotVideoConfig & config, const TensorStorageMap & tensor_storage_map,
                      const std::string & prefix);

class LingBotVideoTextEmbedder : public DADEBlock {
  public:
    LingBotVideoTextEmbedder(int64_t text_dim, int64_t hidden_size, float eps);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * context);
};

class LingBotVideoAttention : public DADEBlock {
  public:
    LingBotVideoAttention(int64_t hidden_size, int64_t heads, bool qkv_bias, bool out_bias, float eps);
    // x [hidden, N, B], pe [2, 2, head width / 2, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask);

    int64_t heads;
    int64_t head_width;
};

class LingBotVideoMLP : public UnaryBlock {
  public:
    LingBotVideoMLP(int64_t width, int64_t inner);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class LingBotVideoSparseMoeBlock : public UnaryBlock {
  public:
    explicit LingBotVideoSparseMoeBlock(const LingBotVideoConfig & config);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
    // choice scores [num_experts, T] -> expert indices [num_experts_per_tok, T]
    dade_tensor * select_experts(DADERunnerContext * ctx, dade_tensor * choice_scores);

    int64_t            hidden_size;
    int64_t            expert_inner;
    int64_t            num_experts;
    int64_t            num_experts_per_tok;
    bool               has_shared_experts;
    bool               norm_topk_prob;
    float              route_scale;
    int64_t            n_group;
    int64_t            topk_group;
    std::vector<float> group_expert_mask_vec;
    bool               has_score_bias = false;
};

class LingBotVideoBlock : public DADEBlock {
  public:
    LingBotVideoBlock(const LingBotVideoConfig & config, bool sparse);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * modulation, dade_tensor * pe,
                          dade_tensor * mask);

    int64_t hidden_size;
};

class LingBotVideoModel : public DADEBlock {
  public:
    explicit LingBotVideoModel(const LingBotVideoConfig & config);
    // x [W, H, T, in_channels], timesteps [n_t], context [text_dim, L, 1],
    // pe the table of the video tokens then the text tokens ->
    // [W, H, T, out_channels]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe);

    LingBotVideoConfig config;
    std::vector<float> pe_vec;  // the last build's rotary table, uploaded from here
};

class LingBotVideoRunner : public DiffusionModelRunner {
  public:
    // The configuration detected under prefix, or `given` when not null
    // (reduced models of the tests); the trailing text is not used.
    LingBotVideoRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                       std::shared_ptr<DeviceResidencyManager> residency, const std::string & text = "",
                       const LingBotVideoConfig * given = nullptr);
    ~LingBotVideoRunner() override;

    std::string       get_desc() override { return "lingbot_video"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // x [W, H, T, C, 1], timesteps one value, context [text_dim, L, 1];
    // empty, with an error line, for inputs the graph cannot take.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context);
    dade_cgraph *     build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                  const dv::Tensor<float> & context);

    // (time, row, column) of the video tokens of a T x H x W latent (frames
    // from L + 1), then (k + 1, 0, 0) for text token k.
    static Rope::Ids position_ids(const LingBotVideoConfig & config, int64_t T, int64_t H, int64_t W, int64_t L);

    LingBotVideoConfig config;
    LingBotVideoModel  model;
};

} // namespace LingBotVideo

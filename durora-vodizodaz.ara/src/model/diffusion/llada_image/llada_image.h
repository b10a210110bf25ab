// LLaDA-Image: a single-stream transformer of Z-Image blocks (split
// projections, norms without weights) that generates a latent from caption
// features, or edits a reference latent of the same size under the caption
// and, optionally, the SigVQ tokens of the reference image.
//
// The edit sequence holds the caption and the clean reference at model
// time 0, a second copy of the caption and the noisy target at the step's
// time, then the SigVQ tokens at time 0; every token is modulated by the
// embedding of its own time. Each part is padded to 32 tokens.
#pragma once

#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/z_image/z_image_blocks.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace LLaDAImage {

struct LLaDAImageConfig {
    int32_t              patch_size         = 1;
    int64_t              hidden_size        = 3840;
    int64_t              in_channels        = 128;
    int64_t              out_channels       = 128;
    int64_t              num_layers         = 30;
    int64_t              num_refiner_layers = 2;
    int64_t              head_dim           = 128;
    int64_t              num_heads          = 30;
    int64_t              num_kv_heads       = 30;
    int64_t              multiple_of        = 256;
    float                ffn_dim_multiplier = 8.0f / 3.0f;
    float                norm_eps           = 1e-5f;
    bool                 qk_norm            = true;
    int64_t              cap_feat_dim       = 2560;
    int64_t              semantic_feat_dim  = 4096;
    int32_t              theta              = 256;
    std::vector<int32_t> axes_dim           = { 32, 48, 48 };
    int64_t              axes_dim_sum       = 128;

    // Logs the sizes at debug level. Throws std::runtime_error for a block
    // index of 4096 or more.
    static LLaDAImageConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Throws std::runtime_error naming the size and the rule a detected
    // configuration breaks.
    void validate() const;
};

// Position ids: the caption (k + 1 + first, 0, 0) for its L tokens, zero
// rows up to a multiple of 32.
Rope::Ids caption_ids(int64_t L, int64_t first);
// The h x w patch grid at `index`, rows and columns from 0, zero rows up to
// a multiple of 32.
Rope::Ids image_ids(int H, int W, int p, int index, Rope::PositionLayout & layout);

class LLaDAImageModel : public DADEBlock {
  public:
    explicit LLaDAImageModel(const LLaDAImageConfig & config);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    // x [W, H, in, 1] -> [W, H, out, 1] (text to image)
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe);
    // tokens [p·p·in, n, 1] -> [p·p·out, n, 1]
    dade_tensor * forward_core(DADERunnerContext * ctx, dade_tensor * tokens, dade_tensor * timesteps,
                               dade_tensor * context, dade_tensor * pe);
    // x and ref as patch tokens [p·p·in, n, 1], sigvq [semantic, M, 1] or
    // null -> the target tokens [p·p·out, n, 1]
    dade_tensor * forward_editing(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps,
                                  dade_tensor * context, dade_tensor * sigvq, dade_tensor * ref, dade_tensor * pe);

    LLaDAImageConfig config;
};

class LLaDAImageRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose sizes no model can be
    // built from.
    LLaDAImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, std::string prefix,
                     std::shared_ptr<DeviceResidencyManager> residency);
    ~LLaDAImageRunner() override;

    std::string       get_desc() override { return "llada_image"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // Text to image.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context);
    dade_cgraph * build_edit_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                                   const dv::Tensor<float> & context, const dv::Tensor<float> & sigvq,
                                   const dv::Tensor<float> & ref);

    LLaDAImageConfig                 config;
    std::unique_ptr<LLaDAImageModel> model;
    std::vector<float>               pe_data;
    // the position ids of the last graph built
    Rope::Ids last_ids;
};

} // namespace LLaDAImage

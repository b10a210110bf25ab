// Ming-Image: the Z-Image trunk driven by two text conditions, a query in
// caption-feature space (through the caption embedder) and a direct
// condition already in the model's hidden space, which joins the text
// tokens unchanged. The sequence is not padded and has no pad tokens; the
// attention projections are fused or split as the checkpoint stores them.
#pragma once

#include "model/diffusion/model.h"
#include "model/diffusion/z_image/z_image.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MingImage {

struct MingImageConfig : ZImage::ZImageConfig {
    bool split_projections = true;

    // Z-Image's detection; split projections unless the file holds
    // layers.0.attention.qkv.weight, the key/value heads of a split file
    // from its to_k projection. Throws std::runtime_error for a block index
    // of 4096 or more.
    static MingImageConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);

    // The rows of the key projection layers.0.attention.to_k the file
    // shows (0: none).
    int64_t key_rows = 0;
};

class MingImageModel : public DADEBlock {
  public:
    explicit MingImageModel(const MingImageConfig & config);

    // x [W, H, C, 1], query [cap_feat_dim, Lq, 1], direct [hidden, Ld, 1],
    // pe of the unpadded sequence -> [W, H, out_channels, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * query,
                          dade_tensor * direct, dade_tensor * pe);

    MingImageConfig config;
};

class MingImageRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose sizes no model can be
    // built from.
    MingImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);
    ~MingImageRunner() override;

    std::string       get_desc() override { return "ming_image"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & query, const dv::Tensor<float> & direct);

    // The text rows and the image rows of the padded layout's table, for a
    // text of L tokens and an image of `image_tokens` patches: the values
    // the graph's pe holds.
    static std::vector<float> unpadded_rows(const std::vector<float> & values, int64_t L, int64_t image_tokens,
                                            int64_t axes_dim_sum);

    MingImageConfig                 config;
    std::unique_ptr<MingImageModel> model;
    std::vector<float>              pe_data;
    // the position ids of the padded layout the last graph took its rows from
    Rope::Ids last_ids;
};

} // namespace MingImage

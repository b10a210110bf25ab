// MiniT2IRunner: the MiniT2I network for the classic road, one graph per
// model evaluation over the image, the text features and the text mask.
// The three position tables live in a backend buffer of their own, kept
// across evaluations until the image size, the text length or the
// circular flags change.
#pragma once

#include "model/diffusion/minit2i/minit2i.h"
#include "model/diffusion/model.h"

#include <map>
#include <memory>
#include <string>

namespace MiniT2I {

class MiniT2IRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights no network can be built from.
    MiniT2IRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                  std::shared_ptr<DeviceResidencyManager> residency);
    ~MiniT2IRunner() override;

    std::string       get_desc() override { return "MiniT2I"; }
    // Reads x, timesteps, context and the MiniT2I extra's mask.
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // x [W, H, C, N] square with sides of whole patches, context
    // [context_dim, L, N], mask [L, N]; timesteps must be given and are
    // not read. Inputs the network cannot take give an error line and an
    // empty result before any graph is built.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & mask);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & mask);
    std::string   check_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                               const dv::Tensor<float> & context, const dv::Tensor<float> & mask) const;
    // Makes the three cached tables valid for this grid and text length.
    void ensure_position_cache(int64_t grid, int64_t txt_len);

    MiniT2IConfig config;
    MMJiT         model;

    dade_context *        position_cache_ctx    = nullptr;
    dade_backend_buffer_t position_cache_buffer = nullptr;
    dade_tensor *         pos_embed             = nullptr;
    dade_tensor *         txt_pe                = nullptr;
    dade_tensor *         joint_pe              = nullptr;
    int64_t               cached_grid           = -1;
    int64_t               cached_txt_len        = -1;
    int64_t               cached_hidden_size    = -1;
    int64_t               cached_head_dim       = -1;
    bool                  cached_circular_x     = false;
    bool                  cached_circular_y     = false;
    // How many times the tables were computed and uploaded.
    uint64_t position_cache_uploads = 0;

  private:
    void release_position_cache();
};

} // namespace MiniT2I

// MMDiTRunner: the SD3 transformer for the classic road, one graph per
// model evaluation. The pooled vector comes as the evaluation's c_vector
// and the layers to skip through the skip-layer extra.
#pragma once

#include "model/diffusion/mmdit/mmdit.h"
#include "model/diffusion/model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class MMDiTRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose block numbering no model
    // can be built from.
    MMDiTRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                std::shared_ptr<DeviceResidencyManager> residency);
    ~MMDiTRunner() override;

    std::string       get_desc() override { return "mmdit"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // x [W, H, C, N], timesteps [N], context [context_size, L, N], y [adm,
    // N] (empty: absent). Inputs the model cannot take (no context, a
    // latent larger than the position table, wrong widths) give an error
    // line and an empty result before any graph is built.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & y,
                              const std::vector<int> & skip_layers);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & y,
                              std::vector<int> skip_layers);

    // The refusal of these inputs, empty when the model can take them.
    std::string check_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                             const dv::Tensor<float> & context, const dv::Tensor<float> & y) const;

    MMDiTConfig config;
    MMDiT       model;
};

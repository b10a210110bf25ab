// MOSSImage::MOSSImageRunner: the MOSS-Image transformer for the classic
// road, one graph per model evaluation. The rotary table and the timestep
// input are members, rebuilt for every graph, so that they stay alive
// while the graph computes.
#pragma once

#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/moss_image/moss_image.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MOSSImage {

class MOSSImageRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose sizes no model can be
    // built from.
    MOSSImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);
    ~MOSSImageRunner() override;

    std::string       get_desc() override { return "MOSS-Image"; }
    // Missing inputs, and a latent or text the model cannot take, give an
    // error line and an empty result before any graph is built.
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The four position axes of each token: image tokens (row-major) at
    // {0, L, row - (H - 1)/2, column - (W - 1)/2}, then text token j at
    // {0, j, 0, 0}.
    static Rope::Ids position_ids(int64_t W, int64_t H, int64_t L);
    // cos(t·f_i) for i < time_dim/2, then the sines, f_i = 10000^(-i/half);
    // an odd width leaves its last value 0.
    static std::vector<float> time_input(int64_t time_dim, float t);

    MOSSImageConfig        config;
    std::unique_ptr<Model> model;
    std::vector<float>     pe_vec;
    std::vector<float>     time_vec;

  private:
    dade_cgraph * build_graph(const dv::Tensor<float> & x, float t, const dv::Tensor<float> & context,
                              const std::vector<int> & skip_layers);
};

} // namespace MOSSImage

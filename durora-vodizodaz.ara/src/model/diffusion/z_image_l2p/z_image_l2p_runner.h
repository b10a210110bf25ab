// ZImageL2P::ZImageL2PRunner: Z-Image L2P for the classic road, one graph
// per model evaluation over the noisy image. Inputs it cannot serve
// (reference images, a missing caption, a size its patches and decoder
// cannot tile) are refused with an error line and an empty result before
// any graph is built.
#pragma once

#include "model/diffusion/model.h"
#include "model/diffusion/z_image_l2p/z_image_l2p.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZImageL2P {

class ZImageL2PRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose sizes no model can be
    // built from (a patch other than 16 among them).
    ZImageL2PRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);
    ~ZImageL2PRunner() override;

    std::string       get_desc() override { return "z_image_l2p"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // x [W, H, 3, 1], timesteps [1], context [cap_feat_dim, L, 1] -> the
    // predicted image [W, H, 3, 1], or empty after an error line.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context);

    ZImageL2PConfig                 config;
    std::unique_ptr<ZImageL2PModel> model;
    std::vector<float>              pe_table;
};

} // namespace ZImageL2P

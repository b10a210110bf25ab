// Daroz::DarozImageRunner: the Daroz transformer for the classic road, one
// graph per model evaluation. The rotary table is a member, rebuilt for
// every graph, so that it stays alive while the graph computes.
#pragma once

#include "model/diffusion/daroz/daroz.h"
#include "model/diffusion/model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Daroz {

class DarozImageRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose sizes no model can be
    // built from or whose counted blocks lack their weights.
    DarozImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                     std::shared_ptr<DeviceResidencyManager> residency);
    ~DarozImageRunner() override;

    std::string       get_desc() override { return "daroz_image"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The typed evaluation; inputs the model cannot take (a latent of
    // another rank, batch or channel count, a missing or misfit context, a
    // reference of another channel count or batch) are refused with an
    // error line and an empty result before any graph is built.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & refs);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & refs);

    DarozConfig                      config;
    std::unique_ptr<DarozImageModel> model;
    std::vector<float>               pe_vec;
};

} // namespace Daroz

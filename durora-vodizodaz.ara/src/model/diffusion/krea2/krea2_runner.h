// Krea2::Krea2Runner: the Krea 2 transformer for the classic road, one
// graph per model evaluation. The rotary table is a member, rebuilt for
// every graph, so that it stays alive while the graph computes.
#pragma once

#include "model/diffusion/krea2/krea2.h"
#include "model/diffusion/model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Krea2 {

class Krea2Runner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose sizes no model can be
    // built from.
    Krea2Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                std::shared_ptr<DeviceResidencyManager> residency);
    ~Krea2Runner() override;

    std::string       get_desc() override { return "krea2"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The typed evaluation; inputs the model cannot take (a latent of
    // another rank, batch or channel count, a missing or misfit context,
    // a misfit reference) are refused with an error line and an empty
    // result before any graph is built.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & ref_latents,
                              const RefImageParams & ref_params);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & ref_latents,
                              const RefImageParams & ref_params);

    Krea2Config                 config;
    std::unique_ptr<Krea2Model> model;
    std::vector<float>          pe_table;
    Rope::Ids                   last_ids;  // the position ids of the last graph
};

} // namespace Krea2

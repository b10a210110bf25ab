// Ideogram4::Ideogram4Runner: the Ideogram 4 transformer for the classic
// road, and the unconditional model of the same shape when the weights hold
// one under ".uncond". The rotary table and the image-indicator ids are
// members, rebuilt for every graph, so that they stay alive while it runs.
#pragma once

#include "model/diffusion/ideogram4/ideogram4.h"
#include "model/diffusion/model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ideogram4 {

class Ideogram4Runner : public DiffusionModelRunner {
  public:
    // The family's fixed widths with the block count of the weights.
    Ideogram4Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);
    // The model of the given configuration (tests build it small this way).
    // Both throw std::runtime_error for a configuration no model can be
    // built from.
    Ideogram4Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                    std::shared_ptr<DeviceResidencyManager> residency, Ideogram4Config config);
    ~Ideogram4Runner() override;

    std::string get_desc() override { return "ideogram4"; }
    // Reads x, timesteps, context and, as the unconditional model's signal,
    // c_vector (the pooled vector y).
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The typed evaluation; inputs the model cannot take (a latent of
    // another rank, batch or channel count, a context of another width) are
    // refused with an error line and an empty result before any graph.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, bool use_uncond);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, bool use_uncond);

    Ideogram4Config                       config;
    std::unique_ptr<Ideogram4Transformer> model;
    std::unique_ptr<Ideogram4Transformer> uncond_model;
    bool                                  has_uncond = false;
    std::string                           uncond_prefix;
    std::vector<float>                    pe_vec;
    std::vector<int32_t>                  indicator_ids;
};

} // namespace Ideogram4

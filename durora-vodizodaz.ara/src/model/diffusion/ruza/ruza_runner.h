// Ruza::RuzaRunner: the Ruza transformer for the classic road, one graph
// per model evaluation. The rotary table is a member, rebuilt for every
// graph, so that it stays alive while the graph computes.
#pragma once

#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/ruza/ruza.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ruza {

class RuzaRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose sizes no model can be
    // built from.
    RuzaRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
               std::shared_ptr<DeviceResidencyManager> residency);
    ~RuzaRunner() override;

    std::string       get_desc() override { return "ruza"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The typed evaluation; inputs the model cannot take (a latent of
    // another rank, batch or channel count, a missing or misfit context)
    // are refused with an error line and an empty result before any graph
    // is built.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context);

    // The image grid centred, (0, i - H/2, j - W/2) row-major, then the L
    // text tokens spread evenly from s = max(H/2, W/2) to s + L on all three
    // axes; once per sample.
    static Rope::Ids position_ids(int64_t H, int64_t W, int64_t L, int bs, Rope::PositionLayout * layout = nullptr);

    RuzaConfig                 config;
    std::unique_ptr<RuzaModel> model;
    std::vector<float>         pe_vec;
};

} // namespace Ruza

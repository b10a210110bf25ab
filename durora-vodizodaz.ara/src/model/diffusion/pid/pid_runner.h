// Pid::PiDRunner: PixelDiT for the classic road, one graph per model
// evaluation. The four position tables are members, rebuilt for every
// graph, so that they stay alive while it computes.
#pragma once

#include "model/diffusion/model.h"
#include "model/diffusion/pid/pid.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Pid {

class PiDRunner : public DiffusionModelRunner {
  public:
    // With the detected configuration. Throws std::runtime_error for
    // weights no model can be built from.
    PiDRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
              std::shared_ptr<DeviceResidencyManager> residency);
    // Over a given configuration (a smaller model than the weights'
    // fixed widths, for one).
    PiDRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
              std::shared_ptr<DeviceResidencyManager> residency, const PixelDiTConfig & config);
    ~PiDRunner() override;

    std::string       get_desc() override { return "PiD"; }
    // The first reference latent is the LQ latent; the step's noise level
    // for the gates is the timestep / 1000 of the flow schedule. Without a
    // reference latent: an error line and an empty result.
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & lq_latent,
                              const dv::Tensor<float> & sigma);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & lq_latent,
                              const dv::Tensor<float> & sigma);

    // The text rows a context of `rows` gives: at most max_text_tokens.
    int64_t text_rows(int64_t rows) const { return std::min(config.max_text_tokens, rows); }

    PixelDiTConfig     config;
    PixelDiT           model;
    std::vector<float> patch_pe;
    std::vector<float> text_pe;
    std::vector<float> pixel_pos;
    std::vector<float> pixel_pe;
};

} // namespace Pid

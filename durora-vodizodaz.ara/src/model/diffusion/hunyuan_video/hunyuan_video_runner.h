// Hunyuan::HunyuanVideoRunner: the Hunyuan video transformer for the classic
// road, one graph per model evaluation: the latent's channels completed to
// the model's input channels, the rotary table of the conditioning and image
// tokens made on the host (kept as a member until the graph has run), the
// model's forward pass.
#pragma once

#include "model/diffusion/hunyuan_video/hunyuan_video.h"
#include "model/diffusion/model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Hunyuan {

class HunyuanVideoRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error naming the failed check for widths no tree
    // fits.
    HunyuanVideoRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                       ModelVersion version, std::shared_ptr<DeviceResidencyManager> residency);
    // The seam of the tests: a configuration of the caller's own, validated.
    HunyuanVideoRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                       const HunyuanVideoConfig & config, std::shared_ptr<DeviceResidencyManager> residency);
    ~HunyuanVideoRunner() override;

    std::string       get_desc() override { return "hunyuan_video"; }
    // Reads x, timesteps, context, c_concat, c_vector (the pooled vector)
    // and the HunyuanVideoExtra record (guidance, the ByT5 tokens, the
    // vision tokens, the second timestep).
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The typed evaluation; an empty tensor means absent. Inputs the model
    // cannot take are refused with an error line and an empty result before
    // any graph is built.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & concat,
                              const dv::Tensor<float> & vector, const dv::Tensor<float> & guidance,
                              const dv::Tensor<float> & byt5, const dv::Tensor<float> & vision,
                              const dv::Tensor<float> & timestep_r);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & concat,
                              const dv::Tensor<float> & vector, const dv::Tensor<float> & guidance,
                              const dv::Tensor<float> & byt5, const dv::Tensor<float> & vision,
                              const dv::Tensor<float> & timestep_r);

    HunyuanVideoConfig                 config;
    std::unique_ptr<HunyuanVideoModel> model;
    std::vector<float>                 pe_vec;
    ModelVersion                       version = VERSION_HUNYUAN_VIDEO;

  private:
    void        build(const TensorStorageMap & tensor_storage_map, const std::string & prefix);
    std::string refusal(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                        const dv::Tensor<float> & context, const dv::Tensor<float> & concat,
                        const dv::Tensor<float> & vector, const dv::Tensor<float> & byt5,
                        const dv::Tensor<float> & vision) const;
};

} // namespace Hunyuan

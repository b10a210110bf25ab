// ZImage::ZImageRunner: the Z-Image transformer for the classic road, one
// graph per model evaluation. The position table is a member, rebuilt for
// every graph, so that it stays alive while the graph computes.
#pragma once

#include "model/diffusion/model.h"
#include "model/diffusion/z_image/z_image.h"
#include "pipeline/model_version.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZImage {

class ZImageRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose sizes no model can be
    // built from. The version is not used.
    ZImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                 ModelVersion version, std::shared_ptr<DeviceResidencyManager> residency);
    ~ZImageRunner() override;

    std::string       get_desc() override { return "z_image"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The typed evaluation; reference latents are refused (an error line
    // and an empty result) before any graph is built.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & ref_latents,
                              Rope::RefIndexMode ref_index_mode);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & ref_latents,
                              Rope::RefIndexMode ref_index_mode);

    ZImageConfig                 config;
    std::unique_ptr<ZImageModel> model;
    std::vector<float>           pe_table;
};

} // namespace ZImage

// Qwen::QwenImageRunner, the runner of the "Qwen Image" and "Qwen Image
// Layered" transformer: one graph per model evaluation, with the rotary
// table of text, image and reference tokens, the per-token selector of the
// timestep-0 modulation and, for the layered version, the extra timestep
// condition.
//
// The three host vectors back graph inputs and stay members until the
// graph has run; every graph build overwrites them.
#pragma once

#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image/qwen_image.h"
#include "pipeline/model_version.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Qwen {

class QwenImageRunner : public DiffusionModelRunner {
  public:
    // The builders' form: the configuration detected from the weights and
    // the model arguments. Throws std::runtime_error for a block index of
    // 4096 or more.
    QwenImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                    ModelVersion version, std::shared_ptr<DeviceResidencyManager> residency,
                    const char * model_args);
    // A configuration given whole (tests build small models through it);
    // the layered version still switches the extra timestep condition on.
    QwenImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                    const QwenImageConfig & config, ModelVersion version,
                    std::shared_ptr<DeviceResidencyManager> residency);

    std::string       get_desc() override { return "qwen_image"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // An empty result, with an error line, for a five-dimensional latent
    // the model cannot serve.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & refs,
                              Rope::RefIndexMode mode);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & refs,
                              Rope::RefIndexMode mode);

    // The position ids of the last graph built: text, image, references.
    Rope::Ids                       last_ids;
    QwenImageConfig                 config;
    std::unique_ptr<QwenImageModel> model;
    std::vector<float>              pe_table;
    std::vector<float>              modulate_index_values;
    std::vector<int32_t>            addition_t_cond_values;
    ModelVersion                    version;

  private:
    void parse_model_args(const char * model_args);
    void init_model(const TensorStorageMap & map, const std::string & prefix);
};

} // namespace Qwen

// PixArtRunner: the PixArt transformer for the classic road, one graph per
// model evaluation over the latent, the timestep, the caption features and
// an optional caption mask of one additive score per caption token.
#pragma once

#include "model/diffusion/model.h"
#include "model/diffusion/pixart/pixart.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace PixArt {

class PixArtRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights no model can be built from.
    PixArtRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                 std::shared_ptr<DeviceResidencyManager> residency, const char * model_args);
    ~PixArtRunner() override;

    std::string       get_desc() override { return "pixart"; }
    // Reads x, timesteps, context and (as the caption mask) c_vector.
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // x [W, H, in_channels, 1], timesteps [1], context [caption_channels,
    // L(, 1)], mask empty or L values. Inputs the model cannot take give an
    // error line and an empty result before any graph is built.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & mask);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & mask);
    // The refusal of these inputs, empty when the model can take them.
    std::string check_inputs(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                             const dv::Tensor<float> & context, const dv::Tensor<float> & mask) const;

    PixArtConfig config;
    PixArtModel  model;
    // Host storage of the last graph's position table: the bound input
    // reads it only when the graph runs.
    std::vector<float> pos_embed_vec;
};

} // namespace PixArt

// ErnieImage::ErnieImageRunner: the Ernie-Image transformer for the classic
// road, one graph per model evaluation. The rotary table is a member,
// rebuilt for every graph, so that it stays alive while the graph computes.
#pragma once

#include "model/common/rope.h"
#include "model/diffusion/ernie_image/ernie_image.h"
#include "model/diffusion/model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ErnieImage {

class ErnieImageRunner : public DiffusionModelRunner {
  public:
    // Throws std::runtime_error for weights whose sizes no model can be
    // built from.
    ErnieImageRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                     std::shared_ptr<DeviceResidencyManager> residency);
    ~ErnieImageRunner() override;

    std::string       get_desc() override { return "ernie_image"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The typed evaluation; inputs the model cannot take (a latent of
    // another rank, batch, channel count or a side that is not a whole
    // number of patches, a missing or misfit context) are refused with an
    // error line and an empty result before any graph is built.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context);

    // (L, i, j) for the h_len x w_len image tokens, row-major, then (j, 0, 0)
    // for the L text tokens, once per sample.
    static Rope::Ids position_ids(int64_t h_len, int64_t w_len, int64_t L, int bs);

    ErnieImageConfig                config;
    std::unique_ptr<ErnieImageModel> model;
    std::vector<float>              pe_vec;
};

} // namespace ErnieImage

// Riri::RiriRunner: the Riri-3B model for the classic road, one graph per
// model evaluation in the 3-channel image space. Its host inputs (the
// trunk's rotary table, 1-D over the text then 2-D over the patch grid,
// the pixel blocks' table, the absolute pixel positions and the text mask)
// are members, so that they stay alive while the graph computes; they are
// made again only when the image size or the mask changes.
#pragma once

#include "model/diffusion/model.h"
#include "model/diffusion/riri/riri.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Riri {

class RiriRunner : public DiffusionModelRunner {
  public:
    // Throws the detection's std::runtime_error for weights no model can be
    // built from.
    RiriRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
               std::shared_ptr<DeviceResidencyManager> residency);
    ~RiriRunner() override;

    std::string       get_desc() override { return "Riri-3B"; }
    // Reads x [W, H, 3, 1], timesteps, context [text_dim · text_layers, nt,
    // 1] and c_vector (the padding mask: nt values, 0 for a padding token).
    // Without one of them, or with inputs the model cannot take (sides that
    // are not multiples of the patch, another context shape or mask length,
    // more than one image), an error line and an empty result before any
    // graph is built.
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & mask);
    // The host inputs of an H x W image (sides multiples of the patch) and
    // the padding mask y (text_tokens values): the trunk's rotary table over
    // the nt text positions 0 .. nt - 1 then the patch grid [2, 2, head/2, nt
    // + N], the pixel blocks' table [2, 2, C/heads/2, N], the pixel positions
    // [pixel_dim, H·W] and the text mask [nt, nt] (0 where query i may see
    // key j: i = j or y[j] not 0; -inf elsewhere).
    struct HostInputs {
        std::vector<float> pe, pixel_pe, pixel_pos, text_mask;
    };
    static HostInputs host_inputs(const RiriConfig & config, int64_t H, int64_t W, const float * y);

    // The host inputs of this image size and mask, made again only when
    // either changed since the last graph (a sampler's steps share them).
    const HostInputs & cached_host_inputs(int64_t H, int64_t W, const float * y);

    RiriConfig                 config;
    std::unique_ptr<RiriModel> model;
    HostInputs                 host;
    int64_t                    host_H = -1, host_W = -1;
    std::vector<float>         host_y;
};

} // namespace Riri

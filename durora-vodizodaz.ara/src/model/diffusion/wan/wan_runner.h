// WAN::WanRunner: the WAN transformer for the classic road, one graph per
// model evaluation. The variant is resolved at construction (its name is the
// runner's description, which the model builders read to decide on a CLIP
// vision encoder); the rotary table of the last graph is a member, because
// the graph's input is uploaded from it when the graph runs.
#pragma once

#include "model/diffusion/model.h"
#include "model/diffusion/wan/wan.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Rope {

// The rotary table of one latent video [W, H, T]: the (frame, row, column)
// ids of its pt x ph x pw patches, frames numbered from t_offset, through
// embed_nd with theta on every axis.
std::vector<float> gen_wan_pe(int T, int H, int W, int pt, int ph, int pw, int theta,
                              const std::vector<int32_t> & axes_dim, int t_offset);

} // namespace Rope

namespace WAN {

class WanRunner : public DiffusionModelRunner {
  public:
    // Detects and resolves the variant; throws std::runtime_error for a
    // weight set no variant fits ("invalid num_layers(N) of wan") and
    // BlockLoadError for stored tensors the blocks cannot take.
    WanRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
              ModelVersion version, std::shared_ptr<DeviceResidencyManager> residency);
    // The seam of the tests: a configuration of the caller's own, validated,
    // described as desc.
    WanRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
              const WanConfig & config, const std::string & desc, std::shared_ptr<DeviceResidencyManager> residency);
    ~WanRunner() override;

    std::string       get_desc() override { return desc; }
    // Reads x, timesteps, context, c_concat, c_vector (the CLIP image
    // tokens), ref_latents (speech models only) and the WanExtra record.
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The typed evaluation; an empty tensor means absent. Inputs the model
    // cannot take are refused with an error line and an empty result before
    // any graph is built.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & clip_fea,
                              const dv::Tensor<float> & c_concat, const dv::Tensor<float> & time_dim_concat,
                              const dv::Tensor<float> & vace_context, float vace_strength,
                              const dv::Tensor<float> & audio_embed, const dv::Tensor<float> & ref_latent);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<float> & clip_fea,
                              const dv::Tensor<float> & c_concat, const dv::Tensor<float> & time_dim_concat,
                              const dv::Tensor<float> & vace_context, float vace_strength,
                              const dv::Tensor<float> & audio_embed, const dv::Tensor<float> & ref_latent);

    std::string          desc = "wan";
    WanConfig            config;
    std::unique_ptr<Wan> model;
    std::vector<float>   pe_vec;

  private:
    void build(const TensorStorageMap & tensor_storage_map, const std::string & prefix);
    // Why the inputs cannot be evaluated, "" when they can.
    std::string refusal(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                        const dv::Tensor<float> & context, const dv::Tensor<float> & clip_fea,
                        const dv::Tensor<float> & c_concat, const dv::Tensor<float> & vace_context,
                        const dv::Tensor<float> & audio_embed, const dv::Tensor<float> & ref_latent) const;
};

} // namespace WAN

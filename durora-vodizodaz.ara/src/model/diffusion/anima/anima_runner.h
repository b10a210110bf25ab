// Anima::AnimaRunner: the Anima transformer for the classic road. The image
// rotary table and the LLM adapter's two one-axis tables are members,
// rebuilt for every graph, so that they stay alive while it runs.
#pragma once

#include "model/diffusion/anima/anima.h"
#include "model/diffusion/model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Anima {

class AnimaRunner : public DiffusionModelRunner {
  public:
    // The family's fixed widths with the block count of the weights.
    AnimaRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                std::shared_ptr<DeviceResidencyManager> residency);
    // The network of the given configuration and adapter widths (tests build
    // it small this way). Both throw std::runtime_error for a configuration
    // no network can be built from.
    AnimaRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                std::shared_ptr<DeviceResidencyManager> residency, AnimaConfig config,
                AdapterConfig adapter = AdapterConfig{});
    ~AnimaRunner() override;

    std::string get_desc() override { return "anima"; }
    // Reads x, timesteps, context, the reference latents (when the step's
    // reference parameters pass them to the model) and the AnimaExtra ids
    // and weights.
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // The typed evaluation; inputs the network cannot take (a latent of
    // another rank, batch or channel count, a context of another width, ids
    // without a context or outside the vocabulary, weights not one per id)
    // are refused with an error line and an empty result before any graph.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<int> & t5_ids,
                              const dv::Tensor<float> & t5_weights, const std::vector<dv::Tensor<float>> & ref_latents,
                              const RefImageParams & ref_params);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const dv::Tensor<int> & t5_ids,
                              const dv::Tensor<float> & t5_weights, const std::vector<dv::Tensor<float>> & ref_latents);

    // The image table of an h x w latent (sizes in whole patches) and its
    // references: image index, row and column, each axis's base stretched
    // by ratio^(d / (d - 2)) for a ratio other than 1.
    static Rope::Embedding gen_anima_image_pe_vec(int bs, int h, int w, int patch_size, int theta,
                                                  const std::vector<int> & axes_dim, float h_ratio, float w_ratio,
                                                  float t_ratio, const std::vector<dade_tensor *> & refs);
    // Positions 0 .. n - 1 on one axis: n · dim · 2 values.
    static std::vector<float> gen_1d_rope_pe_vec(int64_t n, int dim, float theta);

    AnimaConfig              config;
    AdapterConfig            adapter;
    std::unique_ptr<AnimaNet> net;
    std::vector<float>       image_pe_vec;
    std::vector<float>       target_pe_vec;
    std::vector<float>       source_pe_vec;
};

} // namespace Anima

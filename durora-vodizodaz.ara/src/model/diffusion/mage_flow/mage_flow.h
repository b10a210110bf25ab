// MageFlow: the Qwen Image transformer at one fixed size, with a latent of
// 128 channels taken one token per element (patch 1), every text token at
// position 0 and the reference images numbered 1, 2, ... after the image.
//
// The sinusoidal timestep projection is computed on the host in bfloat16
// steps (frequencies, t / 1000 and every cosine and sine rounded to the
// bfloat16 grid) and enters the graph as an input, so the model sees the
// values it was trained with bit for bit.
#pragma once

#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image/qwen_image.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Rope {

// The position ids of one MageFlow graph (text rows all zero, the h x w
// image grid at index 0 with rows and columns centred, the k-th reference
// grid at index k + 1) and their rotary values; the embedding still has to
// be finished by the runner.
Embedding gen_mage_flow_pe(int h, int w, int bs, int context_len, const std::vector<dade_tensor *> & ref_latents,
                           int theta, const std::vector<int32_t> & axes_dim);

} // namespace Rope

namespace MageFlow {

// The value nearest to v on the bfloat16 grid (ties to even), widened back.
float bf16_round(float v);

class MageFlowTimestepProjEmbeddings : public Qwen::QwenTimestepProjEmbeddings {
  public:
    static constexpr int TIMESTEP_DIM = 256;

    explicit MageFlowTimestepProjEmbeddings(int64_t embedding_dim);

    // Rows of 128 cosines then 128 sines, one row per timestep.
    void prepare(const std::vector<float> & timesteps);
    // The prepared rows [256, n] through the timestep embedding -> [D, n];
    // only the element count of timesteps is read.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * timesteps, dade_tensor * addition_t_cond) override;

    std::array<float, TIMESTEP_DIM / 2> frequencies{};
    std::vector<float>                  timesteps_proj;
};

class MageFlowRunner : public DiffusionModelRunner {
  public:
    // The builders' form: the model's one configuration.
    MageFlowRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                   std::shared_ptr<DeviceResidencyManager> residency);
    // A configuration given whole (small models in tests); patch size,
    // positions and timestep projection stay MageFlow's.
    MageFlowRunner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                   const Qwen::QwenImageConfig & config, std::shared_ptr<DeviceResidencyManager> residency);

    // The fixed configuration of the builders' form.
    static Qwen::QwenImageConfig fixed_config();

    std::string       get_desc() override { return "mage_flow"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & refs);
    dade_cgraph * build_graph(const dv::Tensor<float> & x, const dv::Tensor<float> & timesteps,
                              const dv::Tensor<float> & context, const std::vector<dv::Tensor<float>> & refs);

    Qwen::QwenImageConfig                           config;
    std::shared_ptr<MageFlowTimestepProjEmbeddings> time_text_embed;
    std::unique_ptr<Qwen::QwenImageModel>           model;
    std::vector<float>                              pe_table;
    // the position ids of the last graph built
    Rope::Ids last_ids;
};

} // namespace MageFlow

// Flux3::Flux3Runner, the runner of the FLUX.3 transformer on both roads:
// the classic road's whole model, evaluated from a DiffusionParams record,
// and one stage of the staged family flux3-klein, which reads the latent
// and the text (the stage owning the embedders) or the hop and writes the
// hop or the model output.
//
// Every graph build makes the position ids and the rotary table afresh;
// the table's values stay a member until the graph has run. Step inputs
// the runner checks are refused with one error line and an empty result.
#pragma once

#include "model/diffusion/flux/flux3.h"
#include "model/diffusion/model.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Flux3 {

using SizeList = std::vector<std::pair<int64_t, int64_t>>;  // (w, h) per reference

// At most this many reference images, on either road.
inline constexpr size_t kMaxReferences = 10;

class Flux3Runner : public DiffusionModelRunner {
  public:
    // One stage: the configuration of config_for_stage, the tree the stage
    // record selects. Both constructors throw std::runtime_error for a width the
    // 128-wide heads cannot split.
    Flux3Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                std::shared_ptr<DeviceResidencyManager> residency, const Flux3StageSpec & spec);
    // The whole model of the classic road, configured from the weights
    // alone.
    Flux3Runner(dade_backend * backend, const TensorStorageMap & tensor_storage_map, const std::string & prefix,
                std::shared_ptr<DeviceResidencyManager> residency);
    ~Flux3Runner() override;

    std::string       get_desc() override { return "flux3"; }
    dv::Tensor<float> compute(int n_threads, const DiffusionParams & params) override;
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix) override;

    // Fills the configuration for a stage (stage_config) and returns the runner.
    Flux3Runner & config_for_stage(const Flux3StageSpec & spec, const TensorStorageMap & map,
                                   const std::string & prefix);

    // The model output [W, H_lat, C, 1] when the stage owns the final
    // layer, else the hop [hidden, rows, 1]; empty when refused or failed.
    dv::Tensor<float> compute_stage(int n_threads, int64_t W, int64_t H_lat, int64_t n_txt, const SizeList & ref_hw,
                                    const dv::Tensor<float> & latent, const dv::Tensor<float> & context,
                                    const dv::Tensor<float> & hop, const dv::Tensor<float> & timestep,
                                    const dv::Tensor<float> & target_timestep,
                                    const std::vector<dv::Tensor<float>> & refs);

    // n_txt + W * H_lat + 19 + the sum of w * h; false when a count is
    // negative or the sum does not fit 64 bits.
    static bool hop_rows(int64_t W, int64_t H_lat, int64_t n_txt, const SizeList & ref_hw, int64_t & rows);
    // The four coordinates of every token: the target (value 0), reference
    // k = 1, 2, ... (value -k), then the text; each image block also
    // recorded in layout.
    static Rope::Ids position_ids(int64_t W, int64_t H_lat, const SizeList & ref_hw, int64_t n_txt,
                                  Rope::PositionLayout * layout = nullptr);

    Flux3Config            config;
    std::unique_ptr<Model> model;
    std::vector<float>     rotary_values;
    dv::Tensor<float>      zero_timestep;

  private:
    void          build(const Flux3StageSpec & spec, const TensorStorageMap & map, const std::string & prefix);
    dade_tensor * rotary_table(int64_t W, int64_t H_lat, const SizeList & ref_hw, int64_t n_txt);
    // Empty when the step's inputs fit the stage; otherwise the reason.
    std::string   refusal(int64_t W, int64_t H_lat, int64_t n_txt, const SizeList & ref_hw,
                          const dv::Tensor<float> & latent, const dv::Tensor<float> & context,
                          const dv::Tensor<float> & hop, const dv::Tensor<float> & timestep,
                          const dv::Tensor<float> & target_timestep, const std::vector<dv::Tensor<float>> & refs) const;
};

} // namespace Flux3

// Flux3Denoiser, the "flux3-klein" family's transformer-stage adapter: four
// block lists ("image", "image_cond", "txt" early, "single" joint) and the
// groups "embedders", "modulation" and "final_layer" become the runner's
// stage spec; every step goes to the runner's stage entry, which reads and
// writes the hop of token rows and nineteen rows of time vector and
// modulation. The family is a flow map: each step carries a target
// timestep.
//
// plan, check_weights, owns, unheld_prefixes, planned_bytes and shape_json
// work from the stage record alone (the registry asks them before the
// runner exists).
#pragma once

#include "dv_stage_adapters.h"

#include "model/diffusion/flux/flux3_runner.h"

#include <memory>
#include <string>

namespace zedudud {

class Flux3Denoiser : public IStagedDenoiser {
  public:
    Flux3Denoiser() = default;

    bool plan(const StageShape & shape, std::string & error) override;
    // Every tensor the stage's tree declares is in the shard, of the
    // declared extents.
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
               const SharedWeights & weights) override;
    void set_flash_attention_enabled(bool on) override;
    void set_conv2d_direct_enabled(bool on) override;
    void get_param_tensors(ParamMap & params, const std::string & prefix) override;
    int32_t     patch_size() const override { return 1; }
    int64_t     hidden_size() const override;
    int32_t     hop_extra_rows() const override { return int32_t(Flux3::Model::kHopExtraRows); }
    bool        owns(const std::string & group) const override;
    std::string refuse_geometry(const StagedGeometry & geometry) const override;
    bool        reads_target_timestep() const override { return true; }
    bool        reads_guidance() const override { return false; }
    PrefixSet   unheld_prefixes(const std::string & prefix) const override;
    // Saturates at UINT64_MAX rather than wrap.
    uint64_t    planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    // UINT64_MAX when the rows or bytes do not fit 64 bits.
    uint64_t    hop_bytes(const StagedGeometry & geometry) const override;
    std::string shape_json() const override;
    HostTensor  compute(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in) override;

    Flux3::Flux3StageSpec               spec;
    std::shared_ptr<Flux3::Flux3Runner> runner;
};

std::unique_ptr<IStagedDenoiser> make_flux3_denoiser(ModelVersion version);

}  // namespace zedudud

// Fibo2Denoiser, the "fibo2-edit" family's transformer-stage adapter: a
// stage holds a range of each of the three stacks ("refiner", "perceiver",
// "layers"), optionally the embedders and the final layer; the perceiver's
// learned queries and output norm follow from its perceiver range. Every
// step goes to the Fibo2 stage call, which reads and writes the hop of token
// rows, two timestep rows and the context rows.
//
// The transformer has one shape, so the adapter holds a Fibo2::Config: the
// family table's factory gives the production one and refuses any other
// totals; a test build can hand a miniature of the same structure.
// plan, check_weights, owns, unheld_prefixes, planned_bytes, hop_bytes and
// shape_json work from the plan alone (the registry asks them before the
// runner exists).
#pragma once

#include "dv_stage_adapters.h"

#include "model/diffusion/fibo2/fibo2_stage.h"

#include <memory>
#include <string>

namespace zedudud {
namespace fibo2_stage {

class Fibo2Denoiser : public IStagedDenoiser {
  public:
    explicit Fibo2Denoiser(Fibo2::Config config = Fibo2::production_config()) : config(std::move(config)) {}

    bool plan(const StageShape & shape, std::string & error) override;
    // Every tensor the stage's tree declares is in the shard, of the
    // declared extents.
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
               const SharedWeights & weights) override;
    void set_flash_attention_enabled(bool) override {}
    void set_conv2d_direct_enabled(bool) override {}
    void get_param_tensors(ParamMap & params, const std::string & prefix) override;
    int32_t     patch_size() const override { return config.patch_size; }
    int64_t     hidden_size() const override { return config.hidden_size; }
    int32_t     hop_extra_rows() const override { return 2; }
    bool        owns(const std::string & group) const override;
    std::string refuse_geometry(const StagedGeometry & geometry) const override;
    bool        reads_guidance() const override { return false; }
    PrefixSet   unheld_prefixes(const std::string & prefix) const override;
    // Saturates at UINT64_MAX rather than wrap.
    uint64_t    planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    // UINT64_MAX for a geometry refuse_geometry refuses.
    uint64_t    hop_bytes(const StagedGeometry & geometry) const override;
    std::string shape_json() const override;
    HostTensor  compute(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in) override;

    Fibo2::Config                           config;
    Fibo2::StagePlan                        stage;
    dade_backend *                          backend = nullptr;
    SharedWeights                           weights;
    std::shared_ptr<Fibo2::FiboStageRunner> runner;
};

// The family table's factory: the production configuration.
std::unique_ptr<IStagedDenoiser> make_fibo2_denoiser(ModelVersion version);

}  // namespace fibo2_stage
}  // namespace zedudud

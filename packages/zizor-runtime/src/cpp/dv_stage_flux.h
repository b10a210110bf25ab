// FluxDenoiser, the "flux2-klein" family's transformer-stage adapter: it
// turns a stage declaration into a Flux stage spec, builds the Flux runner
// over the declared block ranges and forwards each step to the runner's
// stage entry, which reads and writes the hop.
//
// plan, owns, unheld_prefixes, planned_bytes and shape_json work from the
// spec alone (the registry asks them before the runner exists); the
// other answers need the runner that build made.
#pragma once

#include "dv_stage_adapters.h"

#include "model/diffusion/flux/flux_runner.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace zedudud {

// The byte count a stage answers when a sum or product does not fit 64 bits.
inline constexpr uint64_t kNoFit = std::numeric_limits<uint64_t>::max();

// The bytes a stored tensor takes as its type: the extents' product times
// the type's block bytes, over its block size; UINT64_MAX when the product
// does not fit.
uint64_t stored_tensor_bytes(const TensorStorage & tensor);

// The bytes of the stored tensors under prefix that begin with none of the
// unheld prefixes; UINT64_MAX when the sum does not fit.
uint64_t held_tensor_bytes(const TensorStorageMap & stored, const std::string & prefix, const PrefixSet & unheld);

// The bytes of a hop of rows float32 rows hidden wide; UINT64_MAX when
// either count is negative or the product does not fit.
uint64_t hop_rows_bytes(int64_t rows, int64_t hidden);

// prefix + list + i + "." into out for each block i of the total that
// falls outside [begin, end).
void insert_unheld_blocks(PrefixSet & out, const std::string & prefix, const char * list, int64_t total,
                          int64_t begin, int64_t end);

// Declares tree's parameters on tensor records without data (init over the
// stored catalogue, names under prefix) and checks that the shard holds
// each of them at the declared extents (a stored tensor's extents past the
// third folded into the fourth); false with the first that it lacks or
// holds otherwise, so a shard is refused before anything is allocated.
bool shard_holds_tree(DADEBlock & tree, const TensorStorageMap & stored, const std::string & prefix,
                      std::string & error);

class FluxDenoiser : public IStagedDenoiser {
  public:
    explicit FluxDenoiser(ModelVersion version) : version(version) {}

    bool plan(const StageShape & shape, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
               const SharedWeights & weights) override;
    void set_flash_attention_enabled(bool on) override;
    void set_conv2d_direct_enabled(bool on) override;
    void get_param_tensors(ParamMap & params, const std::string & prefix) override;
    int32_t   patch_size() const override;
    int64_t   hidden_size() const override;
    int32_t   hop_extra_rows() const override { return int32_t(Flux::FluxRunner::kHopExtraRows); }
    bool      owns(const std::string & group) const override;
    PrefixSet unheld_prefixes(const std::string & prefix) const override;
    // Saturates at UINT64_MAX rather than wrap.
    uint64_t  planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    // UINT64_MAX when the rows or bytes do not fit 64 bits.
    uint64_t    hop_bytes(const StagedGeometry & geometry) const override;
    std::string shape_json() const override;
    HostTensor  compute(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in) override;

    ModelVersion                      version;
    Flux::FluxStageSpec               spec;
    std::shared_ptr<Flux::FluxRunner> runner;
};

std::unique_ptr<IStagedDenoiser> make_flux_denoiser(ModelVersion version);

}  // namespace zedudud

// QwenImage21Denoiser, the "qwen-image-2.1" family's transformer-stage
// adapter: one block list, "blocks", with the embedders and the final
// layer as optional groups; each step goes to the runner's stage entry,
// which reads and writes the hop of token rows and ten modulation rows.
//
// plan, owns, unheld_prefixes, planned_bytes and shape_json work from the
// spec alone (the registry asks them before the runner exists).
#pragma once

#include "dv_stage_adapters.h"

#include "model/diffusion/qwen_image_21/qwen_image_21_runner.h"

#include <memory>
#include <string>

namespace zedudud {

class QwenImage21Denoiser : public IStagedDenoiser {
  public:
    QwenImage21Denoiser() = default;

    bool plan(const StageShape & shape, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
               const SharedWeights & weights) override;
    void set_flash_attention_enabled(bool on) override;
    void set_conv2d_direct_enabled(bool on) override;
    void get_param_tensors(ParamMap & params, const std::string & prefix) override;
    int32_t   patch_size() const override { return 1; }
    int64_t   hidden_size() const override;
    int32_t   hop_extra_rows() const override { return int32_t(Qwen::QwenImage21Runner::kHopExtraRows); }
    bool      owns(const std::string & group) const override;
    bool      reads_image_slots() const override { return true; }
    PrefixSet unheld_prefixes(const std::string & prefix) const override;
    // Saturates at UINT64_MAX rather than wrap.
    uint64_t  planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    // UINT64_MAX when the rows or bytes do not fit 64 bits.
    uint64_t    hop_bytes(const StagedGeometry & geometry) const override;
    std::string shape_json() const override;
    HostTensor  compute(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in) override;

    Qwen::QwenImage21StageSpec               spec;
    std::shared_ptr<Qwen::QwenImage21Runner> runner;
};

std::unique_ptr<IStagedDenoiser> make_qwen_image_21_denoiser(ModelVersion version);

}  // namespace zedudud

// The "idol" family's transformer adapters: IdolDenoiser for the "dit"
// stages (a contiguous range of the joint blocks, with the front exactly
// when it starts at block 0 and the head exactly when it ends at the last
// block; the hop goes from one to the next on the host or on the device)
// and IdolConditioner for the "tr" stage, the condition refiner, which
// turns each condition token's DINOv3 and VAE features into the context.
//
// Their dimensions are settled from the file's metadata, the declared
// shape and the tensor shapes (idol/idol_gguf_meta.h); plan, owns,
// unheld_prefixes, hop_bytes and shape_json work from the declaration alone.
#pragma once

#include "dv_stage_adapters.h"

#include "idol/idol_dit.h"
#include "idol/idol_stage.h"

#include <memory>
#include <string>

namespace zedudud::idol_stage {

class IdolDenoiser : public IStagedDenoiser {
  public:
    bool read_file_metadata(const std::string & path, std::string & error) override;
    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
               const SharedWeights & weights) override;
    void         set_flash_attention_enabled(bool on) override;
    void         set_conv2d_direct_enabled(bool) override {}
    void         get_param_tensors(ParamMap & params, const std::string & prefix) override;
    void         set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes) override;
    const char * attention_path() const override;
    int32_t      patch_size() const override { return 1; }
    int64_t      hidden_size() const override { return state.params.model_channels; }
    int32_t      hop_extra_rows() const override { return 7; }
    bool         owns(const std::string & group) const override;
    bool         reads_context_constants() const override { return owns_front; }
    std::string  refuse_geometry(const StagedGeometry & geometry) const override;
    bool         embedders_read_context() const override { return false; }
    bool         reads_guidance() const override { return false; }
    PrefixSet    unheld_prefixes(const std::string & prefix) const override;
    uint64_t     planned_bytes(const TensorStorageMap &, const std::string &) const override {
        return state.planned_weight_bytes;
    }
    // UINT64_MAX when the bytes leave 64 bits.
    uint64_t     hop_bytes(const StagedGeometry & geometry) const override;
    std::string  shape_json() const override;
    HostTensor   compute(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in) override;
    bool         hands_hop_on_device() const override { return true; }
    bool         compute_into(int threads, const StagedGeometry & geometry, const StagedDenoiserInputs & in,
                              dade_tensor * out) override;

    // One call's inputs, viewed at the runner's shapes.
    struct Step {
        int64_t    n_cond = 0;
        float      t      = 0.0f;
        HostTensor copies[3];
        const HostTensor * x       = nullptr;
        const HostTensor * context = nullptr;
        const HostTensor * hop     = nullptr;

        const HostTensor * shaped(const HostTensor & t, const std::vector<int64_t> & shape, int slot);
    };
    void make_step(const StagedGeometry & g, const StagedDenoiserInputs & in, Step & step) const;

    StageCheck                    state;
    int64_t                       first_block = 0, end_block = 0, total_blocks = 0;
    bool                          owns_front = false, owns_head = false;
    std::shared_ptr<Idol::Runner> runner;
};

class IdolConditioner : public IStagedConditioner {
  public:
    bool read_file_metadata(const std::string & path, std::string & error) override;
    bool plan(const StageShape & shape, std::string & error) override;
    bool check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
               const SharedWeights & weights) override;
    void         set_flash_attention_enabled(bool on) override;
    void         get_param_tensors(ParamMap & params) override;
    void         set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes) override;
    const char * attention_path() const override;
    bool         owns(const std::string & group) const override { return group == "condition_embed"; }
    bool         emits_context() const override { return true; }
    bool         output_is_context_slice() const override { return false; }
    PrefixSet    unheld_prefixes(const std::string & prefix) const override;
    uint64_t     planned_bytes(const TensorStorageMap &, const std::string &) const override {
        return state.planned_weight_bytes;
    }
    bool               accepts(const StagedConditionerInputs & in, std::string & error) const override;
    std::string        shape_json() const override;
    DiffusionCondition encode(int threads, const ConditionerParams & params, StagedConditionerInputs & in) override;

    StageCheck                    state;
    int64_t                       refiner_blocks = 0;
    std::shared_ptr<Idol::Runner> runner;
};

} // namespace zedudud::idol_stage

namespace zedudud {

std::unique_ptr<IStagedDenoiser>    make_idol_denoiser(ModelVersion version);
// "tr" gives the condition refiner; the other IDOL roles are decoders,
// vision and matte stages.
std::unique_ptr<IStagedConditioner> make_idol_tr_conditioner(ModelVersion version);

} // namespace zedudud

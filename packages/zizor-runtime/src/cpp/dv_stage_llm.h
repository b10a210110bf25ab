// LLMConditioner, the text-encoder ("te") stage adapter of the language-model
// families: "flux2-klein", "qwen-image-2.1", "flux3-klein" and "fibo2-edit".
//
// A family's language model may be split over several te stages, each
// holding a contiguous range of decoder layers. The adapter holds no model
// code: it turns the declared "layers" range and owned parts into the
// embedder's stage spec, says which weights the stage leaves to others and
// what they weigh, checks the inputs of a call against what the stage holds
// and forwards the call to LLMEmbedder, which tokenizes, runs the range and
// assembles the context.
//
// plan, owns, unheld_prefixes, planned_bytes, accepts and shape_json work
// from the declared stage alone (the registry asks them before the embedder
// exists).
#pragma once

#include "dv_stage_adapters.h"

#include "model/te/llm_embedder.h"

#include <memory>
#include <string>

namespace zedudud {

class LLMConditioner : public IStagedConditioner {
  public:
    explicit LLMConditioner(ModelVersion version);
    ~LLMConditioner() override;

    bool plan(const StageShape & shape, std::string & error) override;
    void build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion version,
               const SharedWeights & weights) override;
    void set_flash_attention_enabled(bool on) override;
    void get_param_tensors(ParamMap & params) override;
    bool owns(const std::string & group) const override;
    bool emits_context() const override { return stage.owns_context; }
    bool output_is_context_slice() const override;
    bool set_vision_tower(bool on, std::string & error) override;
    bool vision_tower() const override { return vision_tower_built; }
    bool takes_ref_pixels() const override { return vision_tower_built; }
    bool takes_ref_dims() const override;
    PrefixSet unheld_prefixes(const std::string & prefix) const override;
    // Saturates at UINT64_MAX rather than wrap.
    uint64_t    planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const override;
    bool        accepts(const StagedConditionerInputs & in, std::string & error) const override;
    std::string shape_json() const override;
    DiffusionCondition encode(int threads, const ConditionerParams & params, StagedConditionerInputs & in) override;

    ModelVersion                 version;
    bool                         is_h3;
    LLM::LLMStageSpec            stage;
    std::shared_ptr<LLMEmbedder> embedder;
    bool                         vision_tower_requested = false;
    bool                         vision_tower_built     = false;

  private:
    // The two versions whose text encoder is Qwen3-VL with a vision tower.
    bool has_vision_tower() const;
};

std::unique_ptr<IStagedConditioner> make_llm_conditioner(ModelVersion version, const std::string & role);

}  // namespace zedudud

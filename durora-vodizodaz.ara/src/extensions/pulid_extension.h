// The PuLID extension: a precomputed identity embedding and a strength
// handed to the Flux transformer for one image request. The cross-attention
// weights are the diffusion model's (the PuLID weights file joins its
// names); the extension reads the "pulid_id" tensor of the request's GGUF
// file and places a reference to it in the Flux inputs at every
// evaluation. Every problem with the file is a warning naming the path, and
// the request then runs without PuLID.
#pragma once

#include "pipeline/diffusion_engine.h"

#include <memory>
#include <string>

class PuLIDExtension : public GenerationExtension {
  public:
    ModelComponent component() const override { return ModelComponent(11); }
    bool           is_enabled() const override { return enabled; }
    bool           init(const GenerationExtensionInitContext & ctx) override;
    void           reset_runtime_condition() override;
    bool           prepare_condition(GenerationExtensionConditionContext & ctx) override;
    const DiffusionCondition & before_condition(int, const DiffusionCondition & cond) override { return cond; }
    void           before_diffusion(DiffusionParams & params, int step) override;

    // [width, tokens, 1] as float, or empty; the strength of the request.
    static dv::Tensor<float> load_identity(const std::string & path);

    bool              enabled = false;
    dv::Tensor<float> id_embedding;
    float             strength = 1.0f;
};

std::shared_ptr<GenerationExtension> create_pulid_extension();

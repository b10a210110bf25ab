// The PhotoMaker extension: a person's identity from a few identity images
// carried into an SDXL generation. The user writes a class word followed by
// the trigger word "img"; the extension repeats the class word once per
// identity token, encodes that prompt with the model's CLIP conditioner,
// lets the identity encoder replace the class-word columns by fused
// identity embeddings, and keeps the result as the identity condition. The
// trigger leaves the request's prompt; from start_merge_step on the
// identity condition replaces the positive one.
//
// Version 2 reads one 512-wide face embedding per image from a file (the
// layout below); it is read with every size checked against the file, so a
// bad file only turns PhotoMaker off for the request, with its message.
//
// Identity-embedding file: int32 dimension count d, int32 name length n,
// int32 element type (0 = float32), d int32 extents innermost first, n name
// bytes, then the float32 values.
#pragma once

#include "extensions/photomaker_id_encoder.h"
#include "pipeline/diffusion_engine.h"

#include <memory>
#include <string>

class FrozenCLIPEmbedderWithCustomWords;

namespace dv {
// Throws std::runtime_error ("failed to open tensor file: ", "incomplete
// tensor file header: ", "incomplete tensor file data: " with the path, or
// a refused extent) and std::invalid_argument for an element type other
// than float32.
template <typename T> dv::Tensor<T> load_tensor_from_file_as_tensor(const std::string & path);
template <> dv::Tensor<float> load_tensor_from_file_as_tensor<float>(const std::string & path);
} // namespace dv

class PhotoMakerExtension : public GenerationExtension {
  public:
    ModelComponent component() const override { return ModelComponent(10); }
    bool           is_enabled() const override { return enabled; }
    bool           init(const GenerationExtensionInitContext & ctx) override;
    void           get_param_tensors(std::map<std::string, dade_tensor *> & tensors) override;
    void           collect_loras(std::vector<ModelManager::LoraSpec> & specs) const override;
    void           add_ignore_tensors(std::set<std::string> & prefixes) const override;
    void           runner_end() override;
    void           reset_runtime_condition() override;
    bool           prepare_condition(GenerationExtensionConditionContext & ctx) override;
    const DiffusionCondition & before_condition(int step, const DiffusionCondition & cond) override;
    void           before_diffusion(DiffusionParams &, int) override {}

    std::shared_ptr<PhotoMakerIDEncoder> id_encoder;
    bool                                 enabled = false;
    std::string                          model_path;
    std::string                          trigger_word = "img";
    DiffusionCondition                   id_condition;
    int                                  start_merge_step = -1;
    // The encoder's sizes (reduced test encoders); the full model by default.
    PhotoMakerConfig                     encoder_config;
};

std::shared_ptr<GenerationExtension> create_photomaker_extension();

// The prompt without its first trigger token, as the tokenizer spells it
// back; false (logged) when the trigger is not one token or not found.
bool remove_photomaker_trigger_from_prompt(FrozenCLIPEmbedderWithCustomWords & clip, const std::string & prompt,
                                           const std::string & trigger, std::string & out);

// The song family's task session and loader. A session chooses the model's
// component weight files, applies the optional LoRA adapters, checks the
// weight shapes against the model document and builds the song pipeline
// with the memory and attention settings of its options; a run parses the
// request, drives the pipeline and returns the waveform with the score and
// semantic-code artifacts.
#pragma once

#include <memory>
#include <string>

#include "framework/runtime/session_base.h"
#include "framework/runtime/voice_model.h"
#include "models/doz2/doz2_pipeline.h"

namespace engine::models::doz2 {

class Doz2Session final : public runtime::RuntimeSessionBase, public runtime::IOfflineVoiceTaskSession {
public:
    Doz2Session(runtime::TaskSpec spec, runtime::SessionOptions options, std::shared_ptr<const Doz2Assets> assets);
    ~Doz2Session() override;

    std::string family() const override { return "doz2"; }
    runtime::VoiceTaskKind task_kind() const override { return spec_.task; }
    runtime::RunMode run_mode() const override { return spec_.mode; }
    void prepare(const runtime::SessionPreparationRequest & request) override;
    runtime::TaskResult run(const runtime::TaskRequest & request) override;

    const Doz2Assets & component_assets() const { return *assets_; }
    Doz2PipelineRuntime & pipeline() { return *pipeline_; }

private:
    runtime::TaskSpec spec_;
    std::shared_ptr<const Doz2Assets> assets_;
    std::unique_ptr<Doz2PipelineRuntime> pipeline_;
};

// The session's pipeline settings read from its options, in bytes.
Doz2PipelineSettings doz2_session_settings(const runtime::StringMap & options);

// The flow model's attention preference from "doz2.attention" (auto,
// flash or eager, any case; "on"/"1" and "off"/"0" too); auto when the key
// is absent or empty.
core::AttentionPreference attention_preference_from_options(const runtime::StringMap & options);

// The full path of a component GGUF named by the option key: relative,
// inside the model root, an existing regular file ending in ".gguf".
std::filesystem::path resolve_component_gguf_path(const Doz2Assets & assets, const std::string & key,
                                                  const std::string & name);

}  // namespace engine::models::doz2

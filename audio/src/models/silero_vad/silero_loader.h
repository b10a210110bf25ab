// The "silero_vad" model family: its loader, loaded model and task session
// (offline runs over a whole buffer, streaming runs on 512-sample chunks).
// Every session owns its runtime and so its own backend copy of the shared
// weights.
#pragma once

#include <memory>

#include "framework/runtime/session_base.h"
#include "framework/runtime/voice_model.h"
#include "models/silero_vad/silero_runtime.h"

namespace engine::models::silero_vad {

class SileroVADLoadedModel final : public runtime::ILoadedVoiceModel {
public:
    SileroVADLoadedModel(runtime::ModelMetadata metadata, runtime::CapabilitySet capabilities,
                         std::shared_ptr<const SileroWeights> weights);
    const runtime::ModelMetadata & metadata() const override { return metadata_; }
    const runtime::CapabilitySet & capabilities() const override { return capabilities_; }
    std::unique_ptr<runtime::IVoiceTaskSession> create_task_session(
        const runtime::TaskSpec & spec, const runtime::SessionOptions & options) const override;
    const std::shared_ptr<const SileroWeights> & weights() const { return weights_; }

private:
    runtime::ModelMetadata metadata_;
    runtime::CapabilitySet capabilities_;
    std::shared_ptr<const SileroWeights> weights_;
};

class SileroVADSession final : public runtime::RuntimeSessionBase,
                               public runtime::IOfflineVoiceTaskSession,
                               public runtime::IStreamingVoiceTaskSession {
public:
    SileroVADSession(runtime::TaskSpec spec, runtime::SessionOptions options,
                     std::shared_ptr<const SileroWeights> weights);

    std::string family() const override { return "silero_vad"; }
    runtime::VoiceTaskKind task_kind() const override { return spec_.task; }
    runtime::RunMode run_mode() const override { return spec_.mode; }
    void prepare(const runtime::SessionPreparationRequest & request) override;
    runtime::TaskResult run(const runtime::TaskRequest & request) override;
    void reset() override;
    runtime::StreamEvent process_audio_chunk(const runtime::AudioChunk & chunk) override;
    runtime::TaskResult finalize() override;

    const SileroVADConfig & config() const { return config_; }
    assets::TensorStorageType weight_type() const { return weight_type_; }
    SileroRuntime & vad_runtime() { return runtime_; }

private:
    runtime::TaskSpec spec_;
    SileroVADConfig config_;
    assets::TensorStorageType weight_type_;
    SileroRuntime runtime_;
    // End of the audio when the stream's last chunk was shorter than the
    // network's 512 samples (padded with zeros as the offline pass pads its
    // tail); -1 while every chunk has been whole.
    int64_t short_tail_end_ = -1;
};

std::unique_ptr<SileroVADLoadedModel> load_silero_vad_model(const runtime::ModelLoadRequest & request);
// Decision options read over a base config (the defaults without one).
SileroVADConfig silero_config_from_options(const runtime::StringMap & options, const SileroVADConfig * base);

}  // namespace engine::models::silero_vad

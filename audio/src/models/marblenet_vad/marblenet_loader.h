// The "marblenet_vad" model family: offline voice activity from a weights
// file of any name with its configuration and labels beside it. The only
// decision option is the speech threshold, read per request.
#pragma once

#include <memory>

#include "framework/runtime/session_base.h"
#include "framework/runtime/voice_model.h"
#include "models/marblenet_vad/marblenet_runtime.h"

namespace engine::models::marblenet_vad {

// Declares the two objects a caller holds after loading: a model that owns the metadata and shared
// weights, and the sessions it creates. Each session has its own runtime and refers to the same
// immutable weights, so several sessions do not need several copies. Within a session, prepare
// comes before run.
class MarbleNetVADLoadedModel final : public runtime::ILoadedVoiceModel {
public:
    MarbleNetVADLoadedModel(runtime::ModelMetadata metadata, runtime::CapabilitySet capabilities,
                            std::shared_ptr<const MarbleNetWeights> weights);
    const runtime::ModelMetadata & metadata() const override { return metadata_; }
    const runtime::CapabilitySet & capabilities() const override { return capabilities_; }
    std::unique_ptr<runtime::IVoiceTaskSession> create_task_session(
        const runtime::TaskSpec & spec, const runtime::SessionOptions & options) const override;
    // Returns a reference to the model's own pointer; copy it to keep the weights alive beyond the
    // model.
    const std::shared_ptr<const MarbleNetWeights> & weights() const { return weights_; }

private:
    runtime::ModelMetadata metadata_;
    runtime::CapabilitySet capabilities_;
    std::shared_ptr<const MarbleNetWeights> weights_;
};

class MarbleNetVADSession final : public runtime::RuntimeSessionBase, public runtime::IOfflineVoiceTaskSession {
public:
    MarbleNetVADSession(runtime::TaskSpec spec, runtime::SessionOptions options,
                        std::shared_ptr<const MarbleNetWeights> weights);

    std::string family() const override { return "marblenet_vad"; }
    // Vad on any constructed session, since the constructor throws for other tasks; run_mode is
    // Offline for the same reason.
    runtime::VoiceTaskKind task_kind() const override { return spec_.task; }
    runtime::RunMode run_mode() const override { return spec_.mode; }
    void prepare(const runtime::SessionPreparationRequest & request) override;
    runtime::TaskResult run(const runtime::TaskRequest & request) override;

    assets::TensorStorageType weight_type() const { return weight_type_; }
    // The reference points into the session and is valid only as long as the session lives.
    MarbleNetRuntime & vad_runtime() { return runtime_; }

private:
    runtime::TaskSpec spec_;
    // Must stay declared before runtime_: members are initialised in declaration order and the
    // runtime's constructor receives this value.
    assets::TensorStorageType weight_type_;
    MarbleNetRuntime runtime_;
};

// Throws if the request carries a config id. Returns the concrete type, so a direct caller can
// reach weights(), which the general model interface would hide.
std::unique_ptr<MarbleNetVADLoadedModel> load_marblenet_vad_model(const runtime::ModelLoadRequest & request);

}  // namespace engine::models::marblenet_vad

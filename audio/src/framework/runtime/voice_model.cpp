// Default advertising of a loader: its endpoints and instruction policy
// follow from the task kinds it advertises.
#include "framework/runtime/voice_model.h"

namespace engine::runtime {
namespace {

// Turns the task kinds a loader advertises into endpoint paths and an instruction policy, and
// bundles both with the family name. Synthesis, cloning and voice design count as one speech group
// in both decisions. The virtual getters feed advertise, so a family changes one field by
// overriding one getter.
bool is_speech_output(VoiceTaskKind kind) {
    return kind == VoiceTaskKind::Tts || kind == VoiceTaskKind::VoiceClone || kind == VoiceTaskKind::VoiceDesign;
}

}  // namespace

std::vector<std::string> default_api_endpoints_for_capabilities(const CapabilitySet & capabilities) {
    bool speech = false;
    bool transcription = false;
    bool other = false;
    for (const TaskCapability & t : capabilities.tasks) {
        if (is_speech_output(t.task)) {
            speech = true;
        } else if (t.task == VoiceTaskKind::Asr) {
            transcription = true;
        } else {
            other = true;
        }
    }
    // Speech is decided before transcription is looked at; an empty task list falls through to the
    // general task endpoint.
    if (speech) {
        if (other) return {"/v1/tasks/run", "/v1/audio/speech"};
        return {"/v1/audio/speech"};
    }
    if (transcription && !other) return {"/v1/audio/transcriptions"};
    return {"/v1/tasks/run"};
}

std::string IVoiceModelLoader::advertised_instructions_policy() const {
    for (const TaskCapability & t : advertised_capabilities().tasks) {
        if (is_speech_output(t.task)) return "openai_instruct";
    }
    return "none";
}

std::vector<std::string> IVoiceModelLoader::advertised_api_endpoints() const {
    return default_api_endpoints_for_capabilities(advertised_capabilities());
}

LoaderAdvertisement IVoiceModelLoader::advertise() const {
    LoaderAdvertisement ad;
    ad.family = family();
    // By default the policy and endpoint getters each ask for the capabilities again, so an
    // override must report the same tasks on every call.
    ad.capabilities = advertised_capabilities();
    ad.instructions_policy = advertised_instructions_policy();
    ad.api_endpoints = advertised_api_endpoints();
    return ad;
}

}  // namespace engine::runtime

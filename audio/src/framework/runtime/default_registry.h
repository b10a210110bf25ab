// The registry of the built-in loaders (Silero VAD, MarbleNet VAD, Doz2 in
// this order), or of those a registry configuration file names. Also the
// families' loader factories and the built-in audio utility lookup that the
// registry consults.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/runtime/registry.h"

namespace engine::runtime {

struct BuiltinAudioUtility {
    std::string id;
};

std::optional<BuiltinAudioUtility> find_builtin_audio_utility(std::string_view name);

std::shared_ptr<IVoiceModelLoader> make_silero_vad_loader();
std::shared_ptr<IVoiceModelLoader> make_marblenet_vad_loader();
std::shared_ptr<IVoiceModelLoader> make_doz2_loader();

ModelRegistry make_default_registry(const std::optional<std::filesystem::path> & config_path);

}  // namespace engine::runtime

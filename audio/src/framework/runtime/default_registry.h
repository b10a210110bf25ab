// The registry of the built-in loaders (Silero VAD, MarbleNet VAD, Doz2 in
// this order), or of those a registry configuration file names, with the
// built-in audio utilities' lookup installed; and the families' loader
// factories.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/runtime/registry.h"

namespace engine::runtime {

std::shared_ptr<IVoiceModelLoader> make_silero_vad_loader();
std::shared_ptr<IVoiceModelLoader> make_marblenet_vad_loader();
std::shared_ptr<IVoiceModelLoader> make_doz2_loader();

ModelRegistry make_default_registry(const std::optional<std::filesystem::path> & config_path);

}  // namespace engine::runtime

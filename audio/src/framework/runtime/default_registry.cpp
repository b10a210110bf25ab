// The default registry. Each family brings its own loader factory (the
// two voice-activity families, then the song family); the utility lookup
// is the built-in audio utilities' table.
#include "framework/runtime/default_registry.h"

#include <stdexcept>

#include "framework/audio/utility_api.h"
#include "framework/io/filesystem.h"

namespace engine::runtime {
namespace {

bool is_builtin_utility(std::string_view name) {
    return engine::audio::find_builtin_audio_utility(name).has_value();
}

}  // namespace

ModelRegistry make_default_registry(const std::optional<std::filesystem::path> & config_path) {
    const std::vector<std::shared_ptr<IVoiceModelLoader>> builtin = {make_silero_vad_loader(),
                                                                     make_marblenet_vad_loader(), make_doz2_loader()};
    ModelRegistry registry;
    if (config_path) {
        if (!io::is_existing_file(*config_path)) {
            throw std::runtime_error("registry config path does not exist: " + config_path->string());
        }
        registry = make_registry_from_config(load_registry_config(*config_path), builtin);
    } else {
        for (const auto & loader : builtin) registry.register_loader(loader);
    }
    registry.set_builtin_utility_lookup(&is_builtin_utility);
    return registry;
}

}  // namespace engine::runtime

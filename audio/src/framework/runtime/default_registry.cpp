// The default registry. The voice-activity families bring their own loader
// factories; until the song family is part of this build its factory gives
// a loader that carries the family name, accepts no model and refuses
// inspection and loading with a clear message. The utility lookup knows no
// utility.
#include "framework/runtime/default_registry.h"

#include <stdexcept>

#include "framework/io/filesystem.h"

namespace engine::runtime {
namespace {

class UnavailableLoader : public IVoiceModelLoader {
public:
    explicit UnavailableLoader(std::string family) : family_(std::move(family)) {}
    std::string family() const override { return family_; }
    bool can_load(const ModelLoadRequest &) const override { return false; }
    ModelInspection inspect(const ModelLoadRequest &) const override { throw unavailable(); }
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest &) const override { throw unavailable(); }

private:
    std::runtime_error unavailable() const {
        return std::runtime_error("model family '" + family_ + "' is not available in this build");
    }
    std::string family_;
};

bool is_builtin_utility(std::string_view name) {
    return find_builtin_audio_utility(name).has_value();
}

}  // namespace

std::optional<BuiltinAudioUtility> find_builtin_audio_utility(std::string_view /*name*/) {
    return std::nullopt;
}

std::shared_ptr<IVoiceModelLoader> make_doz2_loader() {
    return std::make_shared<UnavailableLoader>("doz2");
}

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

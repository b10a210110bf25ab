// The model registry: the one entry point through which a model is
// inspected or loaded. It holds the families' loaders in registration
// order, checks a request before any loader sees it, and hands it to the
// loader that a family hint names or, without a hint, to the first loader
// that accepts it. A configuration file can restrict and order the
// built-in loaders.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/runtime/records.h"
#include "framework/runtime/voice_model.h"

namespace engine::runtime {

// Whether a name is a built-in audio utility (the enhancement family's
// lookup); consulted only for the family hint "builtin_audio_utils".
using BuiltinUtilityLookup = bool (*)(std::string_view name);

class ModelRegistry {
public:
    // Throws std::invalid_argument for a null loader.
    void register_loader(std::shared_ptr<IVoiceModelLoader> loader);
    void set_builtin_utility_lookup(BuiltinUtilityLookup lookup) { utility_lookup_ = lookup; }

    bool empty() const { return loaders_.empty(); }
    size_t size() const { return loaders_.size(); }
    // Sorted, without duplicates; aliases are not listed.
    std::vector<std::string> families() const;
    bool supports_family(const std::string & name) const;
    std::vector<LoaderAdvertisement> advertise_loaders() const;

    void validate_request(const ModelLoadRequest & request) const;
    std::shared_ptr<IVoiceModelLoader> find_loader(const ModelLoadRequest & request) const;

    // Both run with the request's spec override and model path installed as
    // the thread's spec context.
    ModelInspection inspect(const ModelLoadRequest & request) const;
    ModelInspection inspect(const std::filesystem::path & model_path) const;
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest & request) const;
    std::unique_ptr<ILoadedVoiceModel> load(const std::filesystem::path & model_path) const;

private:
    std::vector<std::shared_ptr<IVoiceModelLoader>> loaders_;
    BuiltinUtilityLookup utility_lookup_ = nullptr;
};

// The "families" key (else "loaders") of a configuration file, split at
// commas, trimmed, empty pieces dropped.
RegistryConfig load_registry_config(const std::filesystem::path & path);
ModelRegistry make_registry_from_config(const RegistryConfig & config,
                                        const std::vector<std::shared_ptr<IVoiceModelLoader>> & available);

}  // namespace engine::runtime

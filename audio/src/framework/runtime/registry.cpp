// The model registry. Checks run in a fixed order (model path, family
// hint, spec override) so that the first fault of a request is the one
// reported. The model-spec context is installed for the whole inspect or load
// call, so every spec lookup a loader makes sees the request's override
// and model path, and is removed however the call ends.
#include "framework/runtime/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "framework/debug/logging.h"
#include "framework/io/config.h"
#include "framework/io/filesystem.h"
#include "framework/io/text.h"
#include "framework/model_spec/spec_paths.h"

namespace engine::runtime {
namespace fs = std::filesystem;
namespace {

// Matching is exact and case-sensitive, first on the main name and then on the aliases. The alias
// list is held in one local so that begin and end belong to the same vector.
bool names_family(const IVoiceModelLoader & loader, const std::string & name) {
    if (loader.family() == name) return true;
    const std::vector<std::string> aliases = loader.family_aliases();
    return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

bool exists_as_file_or_directory(const fs::path & p) {
    return io::is_existing_file(p) || io::is_existing_directory(p);
}

// Order and duplicates are kept: "b, ,a,b" gives "b", "a", "b". A text with no names, such as ""
// or " , ", gives an empty list.
std::vector<std::string> split_families(const std::string & value) {
    std::vector<std::string> out;
    size_t pos = 0;
    // Runs once per comma and once more for the tail, so a single name without commas is still
    // found. For "a," the second pass starts at position 2, the end of the text, where substr is
    // still valid and yields an empty piece that is dropped.
    for (;;) {
        const size_t comma = value.find(',', pos);
        std::string piece = io::trim_ascii_whitespace(value.substr(pos, comma == std::string::npos ? std::string::npos
                                                                                                    : comma - pos));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

// Leaves the family hint and the spec override empty, so the path-only calls choose a loader
// through can_load.
ModelLoadRequest request_for(const fs::path & model_path) {
    ModelLoadRequest request;
    request.model_path = model_path;
    return request;
}

}  // namespace

// Appends without looking for duplicates. The position matters, because find_loader returns the
// first match. Ownership is shared, so the caller may keep its own pointer.
void ModelRegistry::register_loader(std::shared_ptr<IVoiceModelLoader> loader) {
    if (!loader) throw std::invalid_argument("model loader must not be null");
    loaders_.push_back(std::move(loader));
}

std::vector<std::string> ModelRegistry::families() const {
    std::vector<std::string> out;
    for (const auto & loader : loaders_) out.push_back(loader->family());
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool ModelRegistry::supports_family(const std::string & name) const {
    return std::any_of(loaders_.begin(), loaders_.end(), [&](const auto & l) { return names_family(*l, name); });
}

std::vector<LoaderAdvertisement> ModelRegistry::advertise_loaders() const {
    std::vector<LoaderAdvertisement> out;
    for (const auto & loader : loaders_) out.push_back(loader->advertise());
    // The stable sort keeps loaders of the same family in registration order. Unlike families(),
    // this list keeps one entry per loader, duplicates included.
    std::stable_sort(out.begin(), out.end(), [](const auto & a, const auto & b) { return a.family < b.family; });
    return out;
}

namespace {

// Why a path names no model, for the refusal: the system's reason (No such
// file or directory, Not a directory, Permission denied), or what the path
// is instead of a file or a folder.
std::string unusable_path_reason(const std::filesystem::path & path) {
    struct stat st {};
    // Reads errno straight after the failed call, before another call can change it. stat follows
    // symbolic links, so a link whose target is gone reports the missing target's error.
    if (::stat(path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    return "not a regular file or a folder";
}

}  // namespace

// The utility exemption needs the exact hint, an installed lookup and a lookup that accepts the
// path text as a name. It skips only the path check: a registered loader must still answer to the
// hint, and a given spec override must still exist.
void ModelRegistry::validate_request(const ModelLoadRequest & request) const {
    const bool utility = request.family_hint && *request.family_hint == "builtin_audio_utils" &&
                         utility_lookup_ != nullptr && utility_lookup_(request.model_path.string());
    if (!utility && !exists_as_file_or_directory(request.model_path)) {
        throw std::runtime_error("model path does not exist: " + request.model_path.string() + " (" +
                                 unusable_path_reason(request.model_path) + ")");
    }
    if (request.family_hint && !supports_family(*request.family_hint)) {
        throw std::runtime_error("unsupported model family hint: " + *request.family_hint);
    }
    if (request.model_spec_override && !exists_as_file_or_directory(*request.model_spec_override)) {
        throw std::runtime_error("model spec override path does not exist: " + request.model_spec_override->string() +
                                 " (" + unusable_path_reason(*request.model_spec_override) + ")");
    }
}

// With a hint only names are compared and can_load is not called; without one, the first loader
// that accepts the request wins. After validate_request a hinted search finds a loader, since both
// use names_family, so the null result there concerns requests without a hint.
std::shared_ptr<IVoiceModelLoader> ModelRegistry::find_loader(const ModelLoadRequest & request) const {
    for (const auto & loader : loaders_) {
        if (request.family_hint ? names_family(*loader, *request.family_hint) : loader->can_load(request)) {
            return loader;
        }
    }
    return nullptr;
}

ModelInspection ModelRegistry::inspect(const ModelLoadRequest & request) const {
    // Has to be a named local: a temporary would be destroyed at the end of this statement, before
    // the loader runs.
    model_spec::ScopedSpecOverride scope(request.model_spec_override, request.model_path);
    validate_request(request);
    const std::shared_ptr<IVoiceModelLoader> loader = find_loader(request);
    if (!loader) throw std::runtime_error("no registered model loader can inspect: " + request.model_path.string());
    return loader->inspect(request);
}

ModelInspection ModelRegistry::inspect(const fs::path & model_path) const {
    return inspect(request_for(model_path));
}

std::unique_ptr<ILoadedVoiceModel> ModelRegistry::load(const ModelLoadRequest & request) const {
    model_spec::ScopedSpecOverride scope(request.model_spec_override, request.model_path);
    validate_request(request);
    const std::shared_ptr<IVoiceModelLoader> loader = find_loader(request);
    if (!loader) throw std::runtime_error("no registered model loader can load: " + request.model_path.string());
    std::optional<ModelInspection> inspection;
    // The extra inspection is made only for tracing, which needs its root and file counts; a
    // normal load does not pay for it. It runs before load, and an exception from it ends the
    // call.
    if (debug::trace_log_enabled()) inspection = loader->inspect(request);
    std::unique_ptr<ILoadedVoiceModel> model = loader->load(request);
    // Testing the optional as well guards the dereferences below: if tracing was switched on only
    // after the first test, there is no inspection to read.
    if (inspection && debug::trace_log_enabled()) {
        const ModelMetadata & meta = model->metadata();
        const CapabilitySet & caps = model->capabilities();
        debug::trace_log_scalar("runtime.model.family", std::string_view(meta.family));
        debug::trace_log_scalar("runtime.model.variant", std::string_view(meta.variant));
        debug::trace_log_scalar("runtime.model.root", std::string_view(inspection->model_root.string()));
        debug::trace_log_scalar("runtime.model.discovered_config_count", uint64_t{inspection->configs.size()});
        debug::trace_log_scalar("runtime.model.discovered_weight_count", uint64_t{inspection->weights.size()});
        debug::trace_log_scalar("runtime.model.task_count", uint64_t{caps.tasks.size()});
        debug::trace_log_scalar("runtime.model.language_count", uint64_t{caps.languages.size()});
        debug::trace_log_scalar("runtime.model.supports_speaker_reference", caps.supports_speaker_reference);
        debug::trace_log_scalar("runtime.model.supports_style_condition", caps.supports_style_condition);
        debug::trace_log_scalar("runtime.model.supports_timestamps", caps.supports_timestamps);
    }
    return model;
}

std::unique_ptr<ILoadedVoiceModel> ModelRegistry::load(const fs::path & model_path) const {
    return load(request_for(model_path));
}

// "loaders" is consulted only when "families" is absent. A "families" key with an empty value
// still wins and yields an empty list, as does a file with neither key.
RegistryConfig load_registry_config(const fs::path & path) {
    const io::ConfigMap map = io::load_config_map(path);
    RegistryConfig config;
    auto it = map.find("families");
    if (it == map.end()) it = map.find("loaders");
    if (it != map.end()) config.families = split_families(it->second);
    return config;
}

// Compares main family names only, so an alias in the configuration is refused as unknown. Null
// entries in available are skipped. With families "b", "a" the registry asks b first; an empty
// configuration gives an empty registry rather than all available loaders.
ModelRegistry make_registry_from_config(const RegistryConfig & config,
                                        const std::vector<std::shared_ptr<IVoiceModelLoader>> & available) {
    ModelRegistry registry;
    for (const std::string & name : config.families) {
        auto it = std::find_if(available.begin(), available.end(),
                               [&](const auto & l) { return l && l->family() == name; });
        if (it == available.end()) {
            throw std::runtime_error("registry config requested unknown loader family: " + name);
        }
        // Copies the shared pointer, so the registry and the available list refer to the same
        // loader object.
        registry.register_loader(*it);
    }
    return registry;
}

}  // namespace engine::runtime

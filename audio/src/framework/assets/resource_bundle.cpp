// Resource bundles. Opened sources are cached twice: by id, so one id always
// yields the same object, and by canonical file path, so ids that share a
// weight file (under different namespaces) share one opened file.
#include "framework/assets/resource_bundle.h"

#include <algorithm>
#include <stdexcept>

#include "framework/io/filesystem.h"

namespace engine::assets {
namespace fs = std::filesystem;

fs::path resolve_model_file(const fs::path & model_root, const fs::path & relative_path) {
    if (model_root.empty()) throw std::runtime_error("asset model_root is required for model-relative resources");
    return model_root / relative_path;
}

ResourceBundle::ResourceBundle(fs::path model_root) : model_root_(std::move(model_root)) {}

fs::path ResourceBundle::add_file(std::string_view id, const fs::path & path) {
    if (id.empty()) throw std::runtime_error("asset resource id must not be empty");
    if (!io::is_existing_file(path)) throw std::runtime_error("asset resource file does not exist: " + path.string());
    // The stored path is canonical, so two spellings of one file compare equal later. emplace
    // leaves an existing entry alone, so a refused duplicate id keeps its first path.
    auto [it, inserted] = files_.emplace(std::string(id), fs::weakly_canonical(path));
    if (!inserted) throw std::runtime_error("duplicate asset resource id: " + std::string(id));
    return it->second;
}

void ResourceBundle::add_tensor_source(std::string_view id, const fs::path & path, std::string_view prefix) {
    const fs::path canonical = add_file(id, path);
    // add_file comes first and throws on a known id, so plain files and tensor sources share one
    // set of ids and this assignment never replaces an entry.
    tensor_resources_[std::string(id)] = TensorResource{canonical, std::string(prefix)};
}

fs::path ResourceBundle::add_model_file(std::string_view id, const fs::path & relative_path) {
    return add_file(id, resolve_model_file(model_root_, relative_path));
}

bool ResourceBundle::add_optional_model_file(std::string_view id, const fs::path & relative_path) {
    const fs::path path = resolve_model_file(model_root_, relative_path);
    // Only a missing file gives false; an empty root, or a duplicate id for a file that exists,
    // still throws.
    if (!io::is_existing_file(path)) return false;
    add_file(id, path);
    return true;
}

void ResourceBundle::add_model_files(const std::vector<ResourceSpec> & specs) {
    for (const ResourceSpec & spec : specs) {
        if (spec.required) {
            add_model_file(spec.id, spec.relative_path);
        } else {
            add_optional_model_file(spec.id, spec.relative_path);
        }
    }
}

bool ResourceBundle::has_file(std::string_view id) const {
    return files_.count(std::string(id)) != 0;
}

std::optional<fs::path> ResourceBundle::find_file(std::string_view id) const {
    auto it = files_.find(std::string(id));
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

// The reference is to the entry in files_; adding further ids keeps it valid, since unordered_map
// does not move its elements on rehash.
const fs::path & ResourceBundle::require_file(std::string_view id) const {
    auto it = files_.find(std::string(id));
    if (it == files_.end()) throw std::runtime_error("missing asset resource: " + std::string(id));
    return it->second;
}

std::vector<ResourceFile> ResourceBundle::files() const {
    std::vector<ResourceFile> out;
    out.reserve(files_.size());
    for (const auto & [id, path] : files_) out.push_back(ResourceFile{id, path.string()});
    std::sort(out.begin(), out.end(), [](const ResourceFile & a, const ResourceFile & b) { return a.id < b.id; });
    return out;
}

std::string ResourceBundle::read_text(std::string_view id) const {
    return io::read_text_file(require_file(id));
}

io::json::Value ResourceBundle::parse_json(std::string_view id) const {
    return io::json::parse_file(require_file(id));
}

io::json::Value ResourceBundle::parse_jsonc(std::string_view id) const {
    return io::json::parse_jsonc_file(require_file(id));
}

io::yaml::FlattenedDocument ResourceBundle::parse_flattened_yaml(std::string_view id) const {
    return io::yaml::parse_flattened_document(io::read_text_file(require_file(id)));
}

TensorSourcePtr ResourceBundle::open_tensor_source(std::string_view id) const {
    const std::string key_id(id);
    if (auto it = opened_by_id_.find(key_id); it != opened_by_id_.end()) return it->second;
    auto resource = tensor_resources_.find(key_id);
    // An id added with add_file alone also opens here, as the whole file; an unknown id throws in
    // require_file.
    const fs::path file = resource != tensor_resources_.end() ? resource->second.path : require_file(id);
    const std::string key = fs::weakly_canonical(file).string();
    // With ids "enc" and "dec" on one packed file, the first call opens it; the second finds it
    // under the same key and builds only its own view.
    auto opened = opened_by_path_.find(key);
    if (opened == opened_by_path_.end()) {
        // The qualifier is needed: inside the class the plain name finds this member function,
        // which hides the namespace function that opens a path.
        opened = opened_by_path_.emplace(key, assets::open_tensor_source(file)).first;
    }
    TensorSourcePtr source = opened->second;
    // opened_by_path_ keeps the unprefixed source; the prefix applies to the local pointer. With
    // an empty prefix the call gives back the same source.
    if (resource != tensor_resources_.end()) {
        source = make_prefixed_tensor_source(source, resource->second.prefix);
    }
    // Reached only on success: if the namespace does not exist, the id stays uncached and the next
    // call tries again, with the file still held in opened_by_path_.
    opened_by_id_.emplace(key_id, source);
    return source;
}

}  // namespace engine::assets

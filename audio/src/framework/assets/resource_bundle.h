// The named resources of one loaded model: its root directory, auxiliary
// files (configuration, vocabularies, tables) under ids, and weight files
// under ids, possibly restricted to a namespace of a packed file. Tensor
// sources are opened on first request and kept; a weight file shared by
// several ids is opened once. Not for use from several threads at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/assets/tensor_source.h"
#include "framework/io/json.h"
#include "framework/io/yaml.h"

namespace engine::assets {

struct TensorResource {
    std::filesystem::path path;
    std::string prefix;  // empty: the whole file
};

struct ResourceSpec {
    std::string id;
    std::filesystem::path relative_path;
    bool required = true;
};

struct ResourceFile {
    std::string id;
    std::string path;
};

class ResourceBundle {
public:
    explicit ResourceBundle(std::filesystem::path model_root);

    std::filesystem::path add_file(std::string_view id, const std::filesystem::path & path);
    void add_tensor_source(std::string_view id, const std::filesystem::path & path, std::string_view prefix);
    std::filesystem::path add_model_file(std::string_view id, const std::filesystem::path & relative_path);
    bool add_optional_model_file(std::string_view id, const std::filesystem::path & relative_path);
    void add_model_files(const std::vector<ResourceSpec> & specs);

    const std::filesystem::path & model_root() const { return model_root_; }
    bool has_file(std::string_view id) const;
    std::optional<std::filesystem::path> find_file(std::string_view id) const;
    const std::filesystem::path & require_file(std::string_view id) const;
    // Sorted by id, byte order.
    std::vector<ResourceFile> files() const;

    std::string read_text(std::string_view id) const;
    io::json::Value parse_json(std::string_view id) const;
    io::json::Value parse_jsonc(std::string_view id) const;
    io::yaml::FlattenedDocument parse_flattened_yaml(std::string_view id) const;
    TensorSourcePtr open_tensor_source(std::string_view id) const;

private:
    std::filesystem::path model_root_;
    std::unordered_map<std::string, std::filesystem::path> files_;
    std::unordered_map<std::string, TensorResource> tensor_resources_;
    mutable std::unordered_map<std::string, TensorSourcePtr> opened_by_id_;
    mutable std::unordered_map<std::string, TensorSourcePtr> opened_by_path_;
};

// model_root / relative_path; an empty root is refused.
std::filesystem::path resolve_model_file(const std::filesystem::path & model_root,
                                         const std::filesystem::path & relative_path);

}  // namespace engine::assets

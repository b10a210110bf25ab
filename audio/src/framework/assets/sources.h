// The concrete tensor sources behind open_tensor_source, for callers that
// already know the kind of file (the opening by path and its tests).
#pragma once

#include "framework/assets/tensor_source.h"

namespace engine::assets {

TensorSourcePtr open_safetensors_source(const std::filesystem::path & path);
TensorSourcePtr open_gguf_source(const std::filesystem::path & path);

}  // namespace engine::assets

#include <unordered_map>

namespace engine::assets {

// Several sources shown as one, each component's tensors under
// "<prefix>/<name>" (or "<name>" for the empty prefix).
class CompositeTensorSource final : public TensorSource {
public:
    struct Component {
        std::string prefix;
        TensorSourcePtr source;
    };
    struct Route {
        size_t component = 0;
        std::string name;
    };

    // Routes every tensor of every component; a routed name that two
    // components would share is refused.
    CompositeTensorSource(std::filesystem::path root, std::vector<Component> components);

    using TensorSource::require_f32;

    const std::filesystem::path & source_path() const override { return root_; }
    bool has_tensor(std::string_view name) const override;
    TensorMetadata require_metadata(std::string_view name) const override;
    std::vector<TensorMetadata> tensors() const override;
    void release_storage() const override;
    RawTensorData require_tensor_data(std::string_view name) const override;
    std::vector<float> require_f32(std::string_view name,
                                   const std::optional<std::vector<int64_t>> & expected) const override;
    std::optional<std::vector<float>> optional_f32(
        std::string_view name, const std::optional<std::vector<int64_t>> & expected) const override;
    void set_backend_tensor(dade_tensor * tensor, std::string_view name, TensorStorageType storage_type,
                            const std::vector<int64_t> & shape) const override;
    void set_backend_f32_tensor(dade_tensor * tensor, std::string_view name,
                                const std::vector<int64_t> & shape) const override;
    int64_t require_i64_scalar(std::string_view name) const override;

private:
    const Route & require_route(std::string_view name) const;
    const TensorSource & owner(const Route & route) const { return *components_[route.component].source; }

    std::filesystem::path root_;
    std::vector<Component> components_;
    std::unordered_map<std::string, Route> routes_;
};

// Sharded checkpoints: a JSON index whose "weight_map" names, for every
// tensor, the shard file that holds it, relative to the shard directory.
TensorSourcePtr open_indexed_tensor_source(const std::filesystem::path & index_path,
                                           const std::filesystem::path & shard_directory);
std::unordered_map<std::string, std::string> parse_indexed_tensor_weight_map(const std::filesystem::path & index_path);
// The distinct shard files, in ascending order of the weight_map values,
// weakly canonical; every one must exist.
std::vector<std::filesystem::path> indexed_tensor_source_shard_paths_from_weight_map(
    const std::filesystem::path & shard_directory, const std::unordered_map<std::string, std::string> & weight_map);
std::vector<std::filesystem::path> indexed_tensor_source_shard_paths(const std::filesystem::path & index_path,
                                                                     const std::filesystem::path & shard_directory);

}  // namespace engine::assets

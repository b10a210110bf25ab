// Reading a model spec document and using it: the document by itself, with
// validation (load_spec) or without (load_contract_spec), and a model's
// resources through the document's source entry that fits the model on
// disk (the GGUF package, else the safetensors files), either as a filled
// ResourceBundle or as a list of resource files. Spec locations are paths;
// "@gguf/<family>.json" and "@builtin/<family>.json" name the active GGUF's
// embedded document and the built-in table's entry.
//
// A document may come from a downloaded package, so every path it names
// must resolve (through "..", absolute paths and symbolic links) to a place
// under the model's root, or to the model's GGUF file itself.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "framework/assets/resource_bundle.h"
#include "framework/io/json.h"
#include "framework/runtime/records.h"

namespace engine::model_spec {

// Which resource groups discover_resources lists.
enum class ResourceKind : int {
    files = 0,    // "files", then the existing "optional_files"
    tensors = 1,  // "tensors", then the existing "optional_tensors"
};

io::json::Value load_spec(const std::filesystem::path & spec);
io::json::Value load_contract_spec(const std::filesystem::path & spec);

assets::ResourceBundle load_resource_bundle(const std::filesystem::path & model_path,
                                            const std::filesystem::path & spec);
// With the thread's override kept and model_path as the model path, the
// family's package spec (default_package_spec_path) for the call.
assets::ResourceBundle load_resource_bundle_for_family(const std::filesystem::path & model_path,
                                                       std::string_view family);
// Required entries first (listed whether or not they exist), then the
// optional ones that exist.
std::vector<assets::ResourceFile> discover_resources(const std::filesystem::path & model_path,
                                                     const std::filesystem::path & spec, ResourceKind kind);

}  // namespace engine::model_spec

namespace engine::runtime {

// discover_resources as named assets: the resource id as the name.
std::vector<NamedAsset> discover_named_assets_from_package_spec(const std::filesystem::path & model_path,
                                                                const std::filesystem::path & spec,
                                                                model_spec::ResourceKind kind);

}  // namespace engine::runtime

// GGUF packages: one GGUF file that carries every tensor of one or more
// weight files under its logical name and exact shape, the files that sit
// beside the weights (configuration, tokenizer, vocabulary: sidecars) and,
// optionally, the model's spec document. The GGUF source reads the tensors
// back, the embedded-file readers the sidecars and the model's document
// (gguf_sidecars.h). Success is silent and every failure throws; the
// output appears only when the whole package has been written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/assets/gguf_sidecars.h"
#include "framework/assets/tensor_source.h"

namespace engine::assets {

struct TensorSourceInput {
    std::filesystem::path path;
    std::string prefix;  // the file's namespace in the package; may be empty
};

struct GgufEmbeddedFile {
    std::filesystem::path source;
    std::filesystem::path destination;  // relative name inside the package
};

struct GgufTensorTypeOverride {
    // "name" matches that name, "prefix*" every name starting with prefix;
    // an empty pattern matches nothing.
    std::string pattern;
    TensorStorageType type = TensorStorageType::native;
};

struct GgufConversionOptions {
    // When set, NF4 weights are decoded and stored in this type; unset, an
    // NF4 weight is refused like any other U8 tensor.
    std::optional<TensorStorageType> bnb_nf4_type;
    std::vector<std::string> skip_prefixes;
    // The first matching entry wins.
    std::vector<GgufTensorTypeOverride> tensor_type_overrides;
    // Not empty: the tensors are read through the weight-norm folded view.
    std::vector<std::string> weight_norm_patterns;
};

// The largest sidecar total embedded: sidecars are held in memory as part
// of the metadata.
inline constexpr uint64_t kGgufMaxSidecarBytes = uint64_t{256} << 20;

// sidecar_root empty = the first input's directory; weight_type native
// keeps every tensor's stored type.
void convert_tensor_sources_to_gguf(const std::vector<TensorSourceInput> & inputs,
                                    const std::filesystem::path & output, TensorStorageType weight_type,
                                    bool overwrite, bool embed_sidecars, const std::filesystem::path & sidecar_root,
                                    const std::vector<GgufEmbeddedFile> & embedded_files,
                                    const std::optional<GgufEmbeddedModelSpec> & model_spec,
                                    GgufConversionOptions options);

// One input with an empty prefix, its directory as the sidecar root, no
// explicit sidecars, no spec, default options.
void convert_tensor_source_to_gguf(const std::filesystem::path & input, const std::filesystem::path & output,
                                   TensorStorageType weight_type, bool overwrite, bool embed_sidecars);

}  // namespace engine::assets

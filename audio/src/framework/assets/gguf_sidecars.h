// Files and a model specification embedded in a GGUF package, and the
// resolution of a user's model path into the directory to read sidecar
// files from and the GGUF file to read weights from. Embedded files are
// written out to a per-user cache so that a package reads like a model
// directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace engine::assets {

struct GgufEmbeddedModelSpec {
    std::string family;
    std::string json;
};

struct PreparedModelDirectory {
    std::filesystem::path directory;
    std::optional<std::filesystem::path> gguf;
};

bool gguf_has_embedded_sidecars(const std::filesystem::path & path);
std::vector<std::string> gguf_embedded_sidecar_names(const std::filesystem::path & path);
std::optional<GgufEmbeddedModelSpec> read_gguf_embedded_model_spec(const std::filesystem::path & path);

// The cache directory <tmp>/pemrik-gguf/<hash of path, size, mtime>. The
// cache is private to the user (0700, owned by the caller, else refused);
// files are written under a temporary name and renamed into place, and an
// unchanged file is not rewritten.
std::filesystem::path materialize_gguf_sidecars(const std::filesystem::path & path);

std::vector<std::filesystem::path> directory_gguf_files(const std::filesystem::path & directory);
std::optional<std::filesystem::path> find_directory_gguf(const std::filesystem::path & directory);
PreparedModelDirectory prepare_model_directory(const std::filesystem::path & model_path,
                                               const std::string & default_file_name);

}  // namespace engine::assets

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

// A package read as the model folder it was made from, so that a loader
// finds in it what it finds in the folder: `directory` holds the folder's
// other files (written out to the cache, or the package's own folder when
// it embeds none), `gguf` serves the tensors, and `weight_file` is the name
// the weight file had in the folder (empty when the package was made from
// several weight files).
struct PackageFolder {
    std::filesystem::path directory;
    std::filesystem::path gguf;
    std::filesystem::path weight_file;
};

// The folder view of `path` when it is a package of the converter (a GGUF
// file whose architecture is "pemrik"); nothing for any other file or a
// folder. A GGUF file that cannot be read throws "failed to read GGUF
// metadata: <path>".
std::optional<PackageFolder> open_package_folder(const std::filesystem::path & path);

}  // namespace engine::assets

// Where a model family's specification document comes from. A load installs
// a per-thread context (override path and model path) for its whole call;
// the lookups then try the override, the document embedded in the active GGUF,
// the built-in table and files beside the model or up the working
// directory, in an order that differs between the package spec (where a
// package keeps its files) and the contract spec (declared options).
// Pseudo-locations "@gguf/<family>.json" and "@builtin/<family>.json" name
// the embedded spec and a built-in table entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/assets/gguf_sidecars.h"

namespace engine::model_spec {

class ScopedSpecOverride {
public:
    ScopedSpecOverride(const std::optional<std::filesystem::path> & override_path,
                       const std::filesystem::path & model_path);
    ~ScopedSpecOverride();
    ScopedSpecOverride(const ScopedSpecOverride &) = delete;
    ScopedSpecOverride & operator=(const ScopedSpecOverride &) = delete;

private:
    std::optional<std::filesystem::path> previous_override;
    std::optional<std::filesystem::path> previous_model_path;
};

std::filesystem::path default_package_spec_path(std::string_view family);
std::filesystem::path default_spec_path(std::string_view family);
std::filesystem::path default_contract_spec_path(std::string_view family);

// Shared with spec loading.
bool is_gguf_file(const std::filesystem::path & path);
std::string ambiguous_directory_gguf_message(const std::filesystem::path & directory,
                                             const std::vector<std::filesystem::path> & files);
const std::optional<assets::GgufEmbeddedModelSpec> & embedded_model_spec();
// The thread's current override, for a scope that keeps it and changes the
// model path only.
const std::optional<std::filesystem::path> & active_spec_override();
// Family name to the JSON text of its spec; empty unless the build compiles
// documents in.
const std::unordered_map<std::string, std::string> & builtin_model_specs();

// Test hook: replaces the built-in table. Not for use outside tests.
void replace_builtin_model_specs_for_testing(std::unordered_map<std::string, std::string> specs);

}  // namespace engine::model_spec

// The entry of pemrik-host: one job per process, chosen from the command
// line (build report, listings, help, inspection or a task run).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "framework/runtime/registry.h"

namespace corvel::app {

using RegistryFactory =
    std::function<engine::runtime::ModelRegistry(const std::optional<std::filesystem::path> & config_path)>;

// Runs the job with the default registry; returns 0 when done and 1 after
// reporting a failure on standard error.
int pemrik_cli_main(int argc, char ** argv);

// The same job with the model registry made by `make_registry`; lets a test
// program add loaders of its own beside the built-in ones.
int pemrik_cli_main_with_registry(int argc, char ** argv, const RegistryFactory & make_registry);

// The process entry: the job, then the ignored-option warning after a
// successful job without --version.
int pemrik_cli_process_main(int argc, char ** argv, const RegistryFactory & make_registry);

}  // namespace corvel::app

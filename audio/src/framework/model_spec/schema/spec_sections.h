// The sections of a model spec document that have checks of their own:
// download objects and source entries (used by both document forms), and
// the cross-referencing sections of schema version 1 (capabilities limited
// to the model's tasks, packages with one default, dependencies tied to
// declared options).
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "framework/io/json.h"
#include "framework/model_spec/schema/spec_checks.h"

namespace engine::model_spec {

void validate_download(const io::json::Value & download, std::string_view location);
void validate_legacy_source(const io::json::Value & source, std::string_view location);

// The capability names a task may carry; empty for a task without any.
const Vocabulary & capabilities_for_task(const std::string & task);

void validate_capabilities(const io::json::Value & capabilities, const std::set<std::string> & tasks,
                           std::string_view location);
// Returns the package ids.
std::set<std::string> validate_packages(const io::json::Value & packages, std::string_view location,
                                        bool defaults_download, bool experimental);
void validate_dependencies(const io::json::Value & dependencies, const std::string & family,
                           const DeclaredOptions & options, std::string_view location);

}  // namespace engine::model_spec

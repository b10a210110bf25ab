// Help and inspection texts of pemrik-host: the full usage, one task's
// help, one model's help with the options the model declares, and the
// inspection report. Group headings are indented two blanks, entries four.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/core/backend.h"
#include "framework/runtime/records.h"
#include "framework/runtime/registry.h"

namespace corvel::app {

void print_task_list_help(std::ostream & out);
// After the full usage: which of its tasks and backends this build serves
// (from the loaders' advertisements and the backends that can be had), which
// it does not, examples of the served tasks, and the page.
void print_build_scope(std::ostream & out, const std::vector<engine::runtime::LoaderAdvertisement> & loaders,
                       const std::function<bool(engine::core::BackendType)> & backend_available);
void print_task_help(std::ostream & out, const engine::runtime::ModelRegistry & registry, const std::string & name);
void print_model_help(std::ostream & out, const engine::runtime::ModelInspection & inspection);
void print_inspection(std::ostream & out, const engine::runtime::ModelInspection & inspection);
void print_option_group(std::ostream & out, const std::string & title,
                        const std::vector<engine::runtime::CliOptionInfo> & options);

}  // namespace corvel::app

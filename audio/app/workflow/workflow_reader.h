// The part of a workflow that outside text steers before any step runs:
// the document read, its inputs expanded, its step ids checked, and the
// value expansion every step's fields go through. It needs only the JSON
// reader (framework/io/json.h), so its fuzz target builds it alone.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/io/json.h"

namespace corvel::app {

using WorkflowItem = std::unordered_map<std::string, std::string>;

struct WorkflowContext {
    std::filesystem::path workflow_dir;
    std::filesystem::path out_dir;
    std::unordered_map<std::string, std::string> variables;
    std::unordered_map<std::string, std::vector<WorkflowItem>> batches;
};

namespace workflow {

namespace json = engine::io::json;
using StringMap = std::unordered_map<std::string, std::string>;

struct WorkflowDocument {
    json::Value document;
    WorkflowContext context;
};

// The document text parsed; the inputs (the document's defaults, then
// `given_inputs` over them) expanded; every step's id checked for its
// characters and uniqueness. Throws std::runtime_error naming the fault.
WorkflowDocument read_workflow_document(const std::string & text, const std::filesystem::path & workflow_dir,
                                        const std::filesystem::path & out_dir, const StringMap & given_inputs);

// One left-to-right scan: each "${name}" naming out_dir, workflow_dir or a
// variable is replaced; other text, unknown names and inserted values are
// copied without being searched again. An expansion past 1 MiB is refused.
std::string expand_value(const std::string & text, const WorkflowContext & context);
// Every string of a step's fields expanded, 16 MiB at most together.
json::Value expanded_json(const json::Value & value, const WorkflowContext & context);
// Every input expanded, the inputs it names first (so a chain of inputs
// resolves whatever the map's order), taken in byte order of the names; a
// placeholder that leads back to an input being expanded is kept.
void expand_inputs(WorkflowContext & context);

const json::Value * present(const json::Value & object, const std::string & key);
std::string workflow_string(const json::Value & object, const std::string & key);
// Step ids name variables and directories: letters, digits, "_", "-" and
// ".", not "." alone and without "..".
void require_valid_step_id(const std::string & id);

}  // namespace workflow

}  // namespace corvel::app

// JSON workflows: a document of named inputs and ordered steps (model runs,
// chunked model runs, batches of input files, conversion, mixing,
// subtitles), run in one invocation. Steps share one flat map of string
// variables that "${name}" placeholders in their fields refer to; the run
// ends by copying the final audio and writing workflow_manifest.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/workflow/workflow_reader.h"
#include "framework/core/backend.h"
#include "framework/runtime/registry.h"

namespace corvel::app {

struct WorkflowRunOptions {
    std::string workflow_path;
    std::string out_dir = "workflow_outputs";
    engine::core::BackendConfig backend;
    std::optional<std::filesystem::path> out;
    std::unordered_map<std::string, std::string> load_options;
    std::unordered_map<std::string, std::string> session_options;
    std::unordered_map<std::string, std::string> workflow_inputs;
    std::optional<std::filesystem::path> model_spec_override;
    std::string audio_converter = "ffmpeg";
};


void run_json_workflow(const engine::runtime::ModelRegistry & registry, const WorkflowRunOptions & options);

}  // namespace corvel::app

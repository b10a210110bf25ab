// What the workflow's source files share and its tests reach: value
// expansion, the field readers every step uses, and the step executors.
// Nothing here is used outside the workflow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/workflow/workflow.h"
#include "framework/io/json.h"
#include "framework/runtime/records.h"
#include "framework/runtime/session_base.h"

namespace corvel::app::workflow {


// ---- value expansion
std::string replace_all(std::string text, const std::string & pattern, const std::string & replacement);
std::filesystem::path resolve_workflow_path(const std::string & value, const WorkflowContext & context);

// ---- field readers
std::optional<std::string> workflow_optional_string(const json::Value & object, const std::string & key);
bool workflow_optional_bool(const json::Value & object, const std::string & key, bool fallback);
// A finite number (default when missing or null); "workflow field must be a
// finite number: <key>" otherwise.
double workflow_number(const json::Value & object, const std::string & key, double fallback);
// A number cut toward zero, refused unless finite and inside int32.
int32_t workflow_int32(const json::Value & object, const std::string & key, int32_t fallback);
std::optional<std::filesystem::path> workflow_optional_path(const json::Value & object, const std::string & key,
                                                            const WorkflowContext & context);

StringMap merged_options(const StringMap & base, const json::Value * value, const WorkflowContext & context);
engine::core::BackendConfig parse_step_backend(const json::Value & step, const engine::core::BackendConfig & base);
std::string safe_workflow_id(const std::string & id);

void write_text_result(const engine::runtime::TaskResult & result, const std::filesystem::path & path,
                       const std::string & step_id);
void write_words_result(const engine::runtime::TaskResult & result, const std::filesystem::path & path,
                        const std::string & step_id);
void record_result_paths(const std::string & step_id, const engine::runtime::TaskResult & result,
                         const std::optional<std::filesystem::path> & audio_path,
                         const std::optional<std::filesystem::path> & text_path,
                         const std::optional<std::filesystem::path> & words_path,
                         const std::filesystem::path & output_dir, WorkflowContext & context);
void write_runtime_audio(const std::filesystem::path & path, const engine::runtime::AudioBuffer & audio);

// The model load request and session options of a model step (with the
// "config" and "weight" ids) or a chunked-model step (without).
engine::runtime::ModelLoadRequest step_load_request(const json::Value & step, const WorkflowRunOptions & options,
                                                    const WorkflowContext & context, bool with_ids);
engine::runtime::SessionOptions step_session_options(const json::Value & step, const WorkflowRunOptions & options,
                                                     const WorkflowContext & context);

// ---- steps
void run_workflow_step_once(const engine::runtime::ModelRegistry & registry, const json::Value & step,
                            const WorkflowRunOptions & options, WorkflowContext & context);
void run_model_step_foreach(const engine::runtime::ModelRegistry & registry, const json::Value & step,
                            const WorkflowRunOptions & options, WorkflowContext & context);
void run_step_foreach(const engine::runtime::ModelRegistry & registry, const json::Value & step,
                      const WorkflowRunOptions & options, WorkflowContext & context);
std::string parse_foreach_source(const json::Value & step);
void run_batch_inputs_step(const json::Value & step, WorkflowContext & context);
void run_chunked_model_step(const engine::runtime::ModelRegistry & registry, const json::Value & step,
                            const WorkflowRunOptions & options, WorkflowContext & context);
void run_convert_audio_step(const json::Value & step, const WorkflowRunOptions & options, WorkflowContext & context);
void run_mix_audio_step(const json::Value & step, WorkflowContext & context);
void run_format_subtitles_step(const json::Value & step, WorkflowContext & context);

// The manifest's text: members in byte order of their names.
std::string workflow_manifest_text(const StringMap & variables);

}  // namespace corvel::app::workflow

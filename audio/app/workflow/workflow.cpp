// The engine: the document read and checked (workflow_reader.cpp), the steps
// run in order, the final audio copied and the manifest written. Also the
// field readers that every step shares.
#include "app/workflow/workflow.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>

#include "app/common/batch_inputs.h"
#include "app/common/cli_args.h"
#include "app/common/request_json.h"
#include "app/common/result_output.h"
#include "app/workflow/workflow_internal.h"
#include "framework/io/filesystem.h"

namespace corvel::app {

namespace fs = std::filesystem;
namespace rt = engine::runtime;

namespace workflow {

namespace {

// Workflow documents are written by hand: far below this.
constexpr uint64_t kMaxWorkflowBytes = uint64_t(64) << 20;

}  // namespace

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again: "a" to "aa" in "aba" gives "aabaa" and stops. An empty pattern has to return
// early, because find matches it at every position and the loop would not end.
std::string replace_all(std::string text, const std::string & pattern, const std::string & replacement) {
    if (pattern.empty()) return text;
    for (size_t pos = text.find(pattern); pos != std::string::npos;
         pos = text.find(pattern, pos + replacement.size())) {
        text.replace(pos, pattern.size(), replacement);
    }
    return text;
}



// Expands the placeholders first, then decides what the path is relative to. With workflow_dir
// /jobs/one, the literal "takes/a.wav" becomes /jobs/one/takes/a.wav, an absolute path is kept,
// and "${dir}/a.wav" with dir set to "takes" throws. The placeholder test looks at the unexpanded
// value and comes after the root test, so a placeholder that yields an absolute path passes. Steps
// resolve their output paths here too, so a relative output lands under workflow_dir, not out_dir.
fs::path resolve_workflow_path(const std::string & value, const WorkflowContext & context) {
    const std::string expanded = expand_value(value, context);
    const fs::path path(expanded);
    if (path.has_root_directory()) return path;
    if (value.find("${") != std::string::npos) {
        throw std::runtime_error("workflow path inputs expanded from placeholders must be absolute: " + value + " -> " +
                                 expanded);
    }
    return context.workflow_dir / path;
}


std::optional<std::string> workflow_optional_string(const json::Value & object, const std::string & key) {
    const json::Value * value = present(object, key);
    if (value == nullptr) return std::nullopt;
    return value->as_string();
}

// Takes a JSON bool or exactly the strings "true" and "false"; a number or "True" throws instead
// of falling back.
bool workflow_optional_bool(const json::Value & object, const std::string & key, bool fallback) {
    const json::Value * value = present(object, key);
    if (value == nullptr) return fallback;
    if (value->is_bool()) return value->as_bool();
    if (value->is_string() && value->as_string() == "true") return true;
    if (value->is_string() && value->as_string() == "false") return false;
    throw std::runtime_error("workflow field must be a bool: " + key);
}

// Only finiteness is checked here. A caller that needs a range tests it itself, as the convert
// step does for a positive duration.
double workflow_number(const json::Value & object, const std::string & key, double fallback) {
    const json::Value * value = present(object, key);
    if (value == nullptr) return fallback;
    const double number = value->as_number();
    if (!std::isfinite(number)) throw std::runtime_error("workflow field must be a finite number: " + key);
    return number;
}

int32_t workflow_int32(const json::Value & object, const std::string & key, int32_t fallback) {
    const json::Value * value = present(object, key);
    if (value == nullptr) return fallback;
    const double cut = std::trunc(value->as_number());
    // The range is tested before the cast because converting an out-of-range double to int32_t is
    // undefined. The negated form also refuses NaN, for which both comparisons are false.
    // Truncation comes first, so 2.9 gives 2 and 2147483647.5 still passes as 2147483647.
    if (!(cut >= double(std::numeric_limits<int32_t>::min()) && cut <= double(std::numeric_limits<int32_t>::max()))) {
        throw std::runtime_error("workflow field " + key + " must be a finite number within the 32-bit integer range: " +
                                 json::stringify_number(value->as_number()));
    }
    return int32_t(cut);
}

std::optional<fs::path> workflow_optional_path(const json::Value & object, const std::string & key,
                                               const WorkflowContext & context) {
    auto text = workflow_optional_string(object, key);
    if (!text) return std::nullopt;
    return resolve_workflow_path(*text, context);
}

// Starts from a copy of base and lets the step's members win on equal names. Placeholders are
// expanded in the step's values only; names and base values are taken as they are. A missing or
// null object leaves base unchanged.
StringMap merged_options(const StringMap & base, const json::Value * value, const WorkflowContext & context) {
    StringMap merged = base;
    if (value == nullptr || value->is_null()) return merged;
    for (const auto & [name, member] : value->as_object()) {
        merged[name] = expand_value(corvel::cli::json_option_string(member), context);
    }
    return merged;
}

// Fields the step leaves out keep the value from base. The thread check runs on the merged result,
// so a count below 1 is refused even when it came from base.
engine::core::BackendConfig parse_step_backend(const json::Value & step, const engine::core::BackendConfig & base) {
    engine::core::BackendConfig backend = base;
    if (auto name = workflow_optional_string(step, "backend")) backend.type = corvel::cli::parse_backend(*name);
    backend.device = workflow_int32(step, "device", backend.device);
    backend.threads = workflow_int32(step, "threads", backend.threads);
    if (backend.threads < 1) throw std::runtime_error("workflow step threads must be positive");
    return backend;
}

// Works byte by byte and keeps the length: "a b/c" becomes "a_b_c", and a two-byte UTF-8 letter
// becomes two underscores. Dots and slashes are replaced as well, so the result is a single path
// component. The mapping is not one to one: "a b" and "a.b" both give "a_b".
std::string safe_workflow_id(const std::string & id) {
    if (id.empty()) throw std::runtime_error("workflow batch item id must not be empty");
    std::string out = id;
    for (char & c : out) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (!keep) c = '_';
    }
    return out;
}


// Asking for text the model did not return is an error, whereas a returned but empty text is
// written as a lone newline.
void write_text_result(const rt::TaskResult & result, const fs::path & path, const std::string & step_id) {
    if (!result.text_output) {
        throw std::runtime_error("workflow model step requested text_out but produced no text: " + step_id);
    }
    write_text_file_checked(path, result.text_output->text + "\n", "text output");
    std::cout << "text_out=" << printable_value(path.string()) << '\n';
}

void write_words_result(const rt::TaskResult & result, const fs::path & path, const std::string & step_id) {
    if (result.word_timestamps.empty()) {
        throw std::runtime_error("workflow model step requested words_out but produced no word timestamps: " + step_id);
    }
    write_text_file_checked(path, word_timestamps_to_json(result.word_timestamps) + "\n", "words output");
    std::cout << "words_out=" << printable_value(path.string()) << '\n';
}

// Writes no files; it only publishes paths for later placeholders, so they must match where the
// caller wrote the results. For step "sep" and output id "vocals" the variable is
// "sep.vocals_path". The variable name uses the raw output id while the file name goes through
// output_file_stem, so the two can differ.
void record_result_paths(const std::string & step_id, const rt::TaskResult & result,
                         const std::optional<fs::path> & audio_path, const std::optional<fs::path> & text_path,
                         const std::optional<fs::path> & words_path, const fs::path & output_dir,
                         WorkflowContext & context) {
    auto & vars = context.variables;
    if (result.audio && audio_path) vars[step_id + ".audio_path"] = audio_path->string();
    for (const auto & output : result.audio_outputs) {
        vars[step_id + "." + output.id + "_path"] = (output_dir / (output_file_stem(output.id) + ".wav")).string();
    }
    if (result.text_output) vars[step_id + ".text"] = result.text_output->text;
    if (text_path) vars[step_id + ".text_path"] = text_path->string();
    if (words_path) vars[step_id + ".words_path"] = words_path->string();
}

void write_runtime_audio(const fs::path & path, const rt::AudioBuffer & audio) {
    write_wav_output(path, audio, engine::audio::WavWriteOptions{});
}

// Copies the variables into a vector and sorts it, so equal variables give equal text whatever
// order the map yields them in. An empty map gives "{", a newline and "}".
std::string workflow_manifest_text(const StringMap & variables) {
    std::vector<std::pair<std::string, std::string>> members(variables.begin(), variables.end());
    std::sort(members.begin(), members.end());
    std::string text = "{";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i != 0) text += ',';
        text += "\n  " + json::stringify_string(members[i].first) + ": " + json::stringify_string(members[i].second);
    }
    return text + "\n}\n";
}

}  // namespace workflow

using namespace workflow;

// Steps run strictly in document order and share one context, so a step can use only the inputs
// and what earlier steps have set. An exception from a step leaves through here at once: neither
// the final copy nor the manifest happens.
void run_json_workflow(const rt::ModelRegistry & registry, const WorkflowRunOptions & options) {
    if (options.workflow_path.empty()) throw std::runtime_error("workflow path is required");
    if (options.out_dir.empty()) throw std::runtime_error("workflow --out-dir is required");
    const fs::path workflow_path(options.workflow_path);
    // Both folders are made absolute up front, so paths built from them do not depend on the
    // working directory. A bare "job.json" has no parent path, and the current directory stands in
    // for it.
    WorkflowDocument read = read_workflow_document(
        engine::io::read_bounded_text_file(options.workflow_path, kMaxWorkflowBytes, "workflow document"),
        workflow_path.has_parent_path() ? fs::absolute(workflow_path.parent_path()) : fs::current_path(),
        fs::absolute(fs::path(options.out_dir)), options.workflow_inputs);
    // document and context refer into read, which therefore has to live until the manifest is
    // written.
    const json::Value & document = read.document;
    WorkflowContext & context = read.context;
    const json::Value * steps = document.find("steps");

    make_output_folder(context.out_dir, "workflow outputs", context.out_dir);
    for (const auto & step : steps->as_array()) {
        if (present(step, "foreach") == nullptr) {
            run_workflow_step_once(registry, step, options, context);
            continue;
        }
        const std::string id = workflow_string(step, "id");
        const std::string type = workflow_string(step, "type");
        // Model steps have their own loop over the items, the other types share run_step_foreach,
        // and batch_inputs is refused.
        if (type == "model") {
            run_model_step_foreach(registry, step, options, context);
        } else if (type == "batch_inputs") {
            throw std::runtime_error("batch_inputs cannot use foreach: " + id);
        } else {
            run_step_foreach(registry, step, options, context);
        }
    }

    // final_audio is resolved only after the steps, so it may name a variable that one of them
    // set, such as "${mix.audio_path}". For the same reason a missing final_audio is reported only
    // at the end of the run.
    if (options.out) {
        const json::Value * final_audio = present(document, "final_audio");
        if (final_audio == nullptr) throw std::runtime_error("--out with workflow requires final_audio in workflow JSON");
        const fs::path source = resolve_workflow_path(final_audio->as_string(), context);
        if (options.out->has_parent_path()) make_output_folder(options.out->parent_path(), "--out", *options.out);
        // The bytes are copied as they are, so the extension of --out does not change the format.
        // Without overwrite_existing a second run to the same path would fail.
        fs::copy_file(source, *options.out, fs::copy_options::overwrite_existing);
        std::cout << "audio_out=" << printable_value(options.out->string()) << '\n';
    }

    // Comes last so that it lists the variables of every step that ran.
    const fs::path manifest = context.out_dir / "workflow_manifest.json";
    make_output_folder(context.out_dir, "workflow manifest", manifest);
    write_text_file_checked(manifest, workflow_manifest_text(context.variables), "workflow manifest");
    std::cout << "workflow_manifest_out=" << printable_value(manifest.string()) << '\n';
}

}  // namespace corvel::app

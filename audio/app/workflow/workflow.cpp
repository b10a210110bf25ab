// The engine: read the document, set up the context (absolute directories,
// inputs expanded), check every step id before any step runs, run the steps
// in order, copy the final audio and write the manifest. Also the value
// expansion and the field readers that every step shares.
//
// Placeholders are replaced in one left-to-right scan of the text, so what
// a value expands to never depends on the variable map's iteration order,
// and text a replacement inserted is never searched again.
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

using Lookup = std::function<std::optional<std::string>(const std::string &)>;

// Thrown by expand_with when the text would grow past its bound; the caller
// names what was being expanded.
struct ExpansionTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Placeholders can name each other: a chain of inputs that each repeat the
// one before doubles at every link, and 40 links of 16 bytes would ask for
// terabytes. No path or text a step takes comes near these bounds.
constexpr size_t kMaxExpandedValueBytes = size_t(1) << 20;
constexpr size_t kMaxExpandedTotalBytes = size_t(16) << 20;

std::string expand_with(const std::string & text, const Lookup & lookup) {
    std::string out;
    const auto grow = [&](size_t more) {
        if (more > kMaxExpandedValueBytes - out.size()) throw ExpansionTooLarge("expansion too large");
    };
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find("${", pos);
        if (open == std::string::npos) break;
        grow(open - pos);
        out.append(text, pos, open - pos);
        const size_t close = text.find('}', open + 2);
        if (close == std::string::npos) {
            pos = open;
            break;
        }
        if (auto value = lookup(text.substr(open + 2, close - open - 2))) {
            grow(value->size());
            out += *value;
            pos = close + 1;
        } else {
            // Not a name: keep "${" and look for a placeholder inside.
            grow(2);
            out += "${";
            pos = open + 2;
        }
    }
    grow(text.size() - pos);
    out.append(text, pos, std::string::npos);
    return out;
}

std::string bound_text() { return std::to_string(kMaxExpandedValueBytes) + " bytes"; }

std::optional<std::string> directory_value(const std::string & name, const WorkflowContext & context) {
    if (name == "out_dir") return context.out_dir.string();
    if (name == "workflow_dir") return context.workflow_dir.string();
    return std::nullopt;
}

// Workflow documents are written by hand: far below this.
constexpr uint64_t kMaxWorkflowBytes = uint64_t(64) << 20;
constexpr int kMaxInputNesting = 256;

}  // namespace

std::string replace_all(std::string text, const std::string & pattern, const std::string & replacement) {
    if (pattern.empty()) return text;
    for (size_t pos = text.find(pattern); pos != std::string::npos;
         pos = text.find(pattern, pos + replacement.size())) {
        text.replace(pos, pattern.size(), replacement);
    }
    return text;
}

std::string expand_value(const std::string & text, const WorkflowContext & context) {
    try {
        return expand_with(text, [&](const std::string & name) -> std::optional<std::string> {
            if (auto dir = directory_value(name, context)) return dir;
            auto it = context.variables.find(name);
            if (it == context.variables.end()) return std::nullopt;
            return it->second;
        });
    } catch (const ExpansionTooLarge &) {
        throw std::runtime_error("workflow value expands to more than " + bound_text() + ": " +
                                 printable_value(text.substr(0, 64)) + (text.size() > 64 ? "..." : ""));
    }
}

void expand_inputs(WorkflowContext & context) {
    const StringMap given = context.variables;
    StringMap done;
    std::set<std::string> open;
    size_t total = 0;
    std::function<std::string(const std::string &)> expand = [&](const std::string & name) -> std::string {
        if (auto it = done.find(name); it != done.end()) return it->second;
        if (open.size() >= size_t(kMaxInputNesting)) {
            throw std::runtime_error("workflow inputs nest placeholders more than " +
                                     std::to_string(kMaxInputNesting) + " deep: " + name);
        }
        open.insert(name);
        std::string value;
        try {
            value = expand_with(given.at(name), [&](const std::string & inner) -> std::optional<std::string> {
                if (auto dir = directory_value(inner, context)) return dir;
                if (!given.count(inner)) return std::nullopt;
                if (open.count(inner)) return "${" + inner + "}";  // leads back: kept
                return expand(inner);
            });
        } catch (const ExpansionTooLarge &) {
            throw std::runtime_error("workflow input " + printable_value(name) + " expands to more than " +
                                     bound_text());
        }
        // (many inputs that each stay below the bound could still hold a
        // great deal together)
        total += value.size();
        if (total > kMaxExpandedTotalBytes) {
            throw std::runtime_error("workflow inputs expand to more than " + std::to_string(kMaxExpandedTotalBytes) +
                                     " bytes together, at input " + printable_value(name));
        }
        open.erase(name);
        return done[name] = std::move(value);
    };
    // In byte order of the names, so that even a cycle resolves the same
    // way on every run.
    const std::set<std::string> names = [&] {
        std::set<std::string> sorted;
        for (const auto & entry : given) sorted.insert(entry.first);
        return sorted;
    }();
    for (const auto & name : names) context.variables[name] = expand(name);
}

namespace {

json::Value expanded_json_within(const json::Value & value, const WorkflowContext & context, size_t & total) {
    switch (value.kind()) {
        case json::Kind::String: {
            std::string text = expand_value(value.as_string(), context);
            total += text.size();
            if (total > kMaxExpandedTotalBytes) {
                throw std::runtime_error("workflow step expands to more than " +
                                         std::to_string(kMaxExpandedTotalBytes) + " bytes together");
            }
            return json::Value::make_string(std::move(text));
        }
        case json::Kind::Array: {
            json::Array items;
            for (const auto & item : value.as_array()) items.push_back(expanded_json_within(item, context, total));
            return json::Value::make_array(std::move(items));
        }
        case json::Kind::Object: {
            json::Object members;
            for (const auto & [name, member] : value.as_object()) {
                members.emplace(name, expanded_json_within(member, context, total));
            }
            return json::Value::make_object(std::move(members));
        }
        case json::Kind::Null:
        case json::Kind::Bool:
        case json::Kind::Number: break;
    }
    return value;
}

}  // namespace

json::Value expanded_json(const json::Value & value, const WorkflowContext & context) {
    size_t total = 0;
    return expanded_json_within(value, context, total);
}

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

const json::Value * present(const json::Value & object, const std::string & key) {
    const json::Value * value = object.find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

std::string workflow_string(const json::Value & object, const std::string & key) {
    const json::Value * value = present(object, key);
    if (value == nullptr) throw std::runtime_error("workflow object missing required string field: " + key);
    return value->as_string();
}

std::optional<std::string> workflow_optional_string(const json::Value & object, const std::string & key) {
    const json::Value * value = present(object, key);
    if (value == nullptr) return std::nullopt;
    return value->as_string();
}

bool workflow_optional_bool(const json::Value & object, const std::string & key, bool fallback) {
    const json::Value * value = present(object, key);
    if (value == nullptr) return fallback;
    if (value->is_bool()) return value->as_bool();
    if (value->is_string() && value->as_string() == "true") return true;
    if (value->is_string() && value->as_string() == "false") return false;
    throw std::runtime_error("workflow field must be a bool: " + key);
}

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

StringMap merged_options(const StringMap & base, const json::Value * value, const WorkflowContext & context) {
    StringMap merged = base;
    if (value == nullptr || value->is_null()) return merged;
    for (const auto & [name, member] : value->as_object()) {
        merged[name] = expand_value(corvel::cli::json_option_string(member), context);
    }
    return merged;
}

engine::core::BackendConfig parse_step_backend(const json::Value & step, const engine::core::BackendConfig & base) {
    engine::core::BackendConfig backend = base;
    if (auto name = workflow_optional_string(step, "backend")) backend.type = corvel::cli::parse_backend(*name);
    backend.device = workflow_int32(step, "device", backend.device);
    backend.threads = workflow_int32(step, "threads", backend.threads);
    if (backend.threads < 1) throw std::runtime_error("workflow step threads must be positive");
    return backend;
}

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

void require_valid_step_id(const std::string & id) {
    bool valid = !id.empty() && id != "." && id.find("..") == std::string::npos;
    for (const char c : id) {
        valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.');
    }
    if (!valid) {
        throw std::runtime_error("workflow step id must be letters, digits, '_', '-' or '.' (not \".\" and without "
                                 "\"..\"): " + corvel::app::printable_value(id));
    }
}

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

void run_json_workflow(const rt::ModelRegistry & registry, const WorkflowRunOptions & options) {
    if (options.workflow_path.empty()) throw std::runtime_error("workflow path is required");
    if (options.out_dir.empty()) throw std::runtime_error("workflow --out-dir is required");
    const json::Value document = json::parse(
        engine::io::read_bounded_text_file(options.workflow_path, kMaxWorkflowBytes, "workflow document"));
    const json::Value * steps = document.find("steps");
    if (steps == nullptr || !steps->is_array()) throw std::runtime_error("workflow JSON requires a steps array");

    WorkflowContext context;
    const fs::path workflow_path(options.workflow_path);
    context.workflow_dir = workflow_path.has_parent_path() ? fs::absolute(workflow_path.parent_path())
                                                           : fs::current_path();
    context.out_dir = fs::absolute(fs::path(options.out_dir));

    if (const json::Value * inputs = present(document, "inputs")) {
        if (!inputs->is_object()) throw std::runtime_error("workflow inputs must be an object");
        for (const auto & [name, value] : inputs->as_object()) {
            if (!value.is_string()) throw std::runtime_error("workflow input default must be a string: " + name);
            context.variables[name] = value.as_string();
        }
    }
    for (const auto & [name, value] : options.workflow_inputs) context.variables[name] = value;
    expand_inputs(context);

    // Ids name variables and directories: each is checked, and must be
    // unique, before anything runs.
    std::set<std::string> ids;
    for (const auto & step : steps->as_array()) {
        const std::string id = workflow_string(step, "id");
        require_valid_step_id(id);
        if (!ids.insert(id).second) throw std::runtime_error("duplicate workflow step id: " + id);
    }

    fs::create_directories(context.out_dir);
    for (const auto & step : steps->as_array()) {
        if (present(step, "foreach") == nullptr) {
            run_workflow_step_once(registry, step, options, context);
            continue;
        }
        const std::string id = workflow_string(step, "id");
        const std::string type = workflow_string(step, "type");
        if (type == "model") {
            run_model_step_foreach(registry, step, options, context);
        } else if (type == "batch_inputs") {
            throw std::runtime_error("batch_inputs cannot use foreach: " + id);
        } else {
            run_step_foreach(registry, step, options, context);
        }
    }

    if (options.out) {
        const json::Value * final_audio = present(document, "final_audio");
        if (final_audio == nullptr) throw std::runtime_error("--out with workflow requires final_audio in workflow JSON");
        const fs::path source = resolve_workflow_path(final_audio->as_string(), context);
        if (options.out->has_parent_path()) fs::create_directories(options.out->parent_path());
        fs::copy_file(source, *options.out, fs::copy_options::overwrite_existing);
        std::cout << "audio_out=" << printable_value(options.out->string()) << '\n';
    }

    const fs::path manifest = context.out_dir / "workflow_manifest.json";
    fs::create_directories(context.out_dir);
    write_text_file_checked(manifest, workflow_manifest_text(context.variables), "workflow manifest");
    std::cout << "workflow_manifest_out=" << printable_value(manifest.string()) << '\n';
}

}  // namespace corvel::app

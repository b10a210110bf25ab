// The step dispatcher, the model step (plain and looped over a batch) and
// the batch-inputs step. A model step loads its model and opens its session
// for itself; a looped model step does so once and prepares the session
// with its first item's request. A loop restores the variables it found
// after every item, so an item's outputs reach later steps only through the
// loop's own batch.
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>

#include "app/common/batch_inputs.h"
#include "app/common/request_json.h"
#include "app/common/result_output.h"
#include "app/workflow/workflow_internal.h"
#include "framework/io/filesystem.h"

namespace corvel::app::workflow {

namespace fs = std::filesystem;
namespace rt = engine::runtime;

namespace {

// A loaded model and its offline session; members in this order, so the
// session is released before the model.
struct ModelRun {
    std::unique_ptr<rt::ILoadedVoiceModel> model;
    std::unique_ptr<rt::IVoiceTaskSession> session;
    // A second view of the object `session` owns, so it must never be deleted here. Moving a
    // ModelRun keeps it valid, because the session object itself stays where it is.
    rt::IOfflineVoiceTaskSession * offline = nullptr;
};

// The reference returned points into `step`, so the step must outlive it. A request given as JSON
// null counts as missing, since present() returns nullptr for it.
const json::Value & required_request(const json::Value & step, const std::string & id) {
    const json::Value * request = present(step, "request");
    if (request == nullptr || !request->is_object()) {
        throw std::runtime_error("model step requires request object: " + id);
    }
    return *request;
}

// Turns a step's fields into a model and a session ready to run. The fields are read with the
// variables as they stand at the call, so a looped caller that opens the model before its first
// item gets one set of load and session options for the whole batch.
ModelRun open_model_run(const rt::ModelRegistry & registry, const json::Value & step,
                        const WorkflowRunOptions & options, const WorkflowContext & context, const std::string & id) {
    const rt::ModelLoadRequest load = step_load_request(step, options, context, true);
    const rt::SessionOptions session_options = step_session_options(step, options, context);
    rt::TaskSpec spec;
    spec.task = rt::parse_voice_task_kind(workflow_string(step, "task"));
    spec.mode = rt::parse_run_mode(workflow_optional_string(step, "mode").value_or("offline"));
    // Checked before the registry is asked for the model, so a step with another mode fails
    // without paying for a load. A step that names no mode counts as offline.
    if (spec.mode != rt::RunMode::Offline) {
        throw std::runtime_error("workflow model steps currently require offline mode: " + id);
    }
    ModelRun run;
    run.model = registry.load(load);
    run.session = run.model->create_task_session(spec, session_options);
    // The session comes back as the general interface, and the cast finds out whether it can run
    // offline. It yields nullptr if not, which is refused here, so run_model_request can use
    // `offline` without checking.
    run.offline = dynamic_cast<rt::IOfflineVoiceTaskSession *>(run.session.get());
    if (run.offline == nullptr) {
        throw std::runtime_error("workflow model step does not support offline execution: " + id);
    }
    return run;
}

// One request of a model step: built from the expanded template, run, and
// its outputs written and recorded. `default_dir` is the step's (or the
// item's) output directory unless the step names one.
void run_model_request(ModelRun & run, const json::Value & step, const json::Value & request_template,
                       const std::string & id, const fs::path & default_dir, bool prepare, WorkflowContext & context) {
    // The template is expanded anew on each call, so in a loop the same request object gives a
    // different request per item, with that item's "item." variables filled in.
    rt::TaskRequest request = corvel::cli::build_request_from_json(expanded_json(request_template, context),
                                                                   context.workflow_dir);
    const auto text_out = workflow_optional_path(step, "text_out", context);
    const auto words_out = workflow_optional_path(step, "words_out", context);
    // Asking for a words file turns timestamps on, replacing whatever the request itself set for
    // this option. It has to happen before the preparation below, which is built from the finished
    // request.
    if (words_out) request.options["return_timestamps"] = "true";
    if (prepare) run.session->prepare(rt::build_preparation_request(request));
    const rt::TaskResult result = run.offline->run(request);

    const fs::path output_dir = workflow_optional_path(step, "out_dir", context).value_or(default_dir);
    std::optional<fs::path> audio_path = workflow_optional_path(step, "audio_out", context);
    // Without an audio_out, a file name is made up only when there is a single obvious audio: step
    // "tts" writes tts.wav in the output directory. With no main audio and two or more outputs,
    // the path stays empty and emit_task_result gets only the directory.
    if (!audio_path && (result.audio || result.audio_outputs.size() == 1)) audio_path = output_dir / (id + ".wav");
    emit_task_result(result, audio_path, output_dir, output_dir, std::nullopt, std::nullopt, std::nullopt,
                     engine::audio::WavWriteOptions{});
    if (text_out) write_text_result(result, *text_out, id);
    if (words_out) write_words_result(result, *words_out, id);
    record_result_paths(id, result, audio_path, text_out, words_out, output_dir, context);
}

void run_model_step(const rt::ModelRegistry & registry, const json::Value & step, const WorkflowRunOptions & options,
                    WorkflowContext & context) {
    const std::string id = workflow_string(step, "id");
    const json::Value & request = required_request(step, id);
    ModelRun run = open_model_run(registry, step, options, context, id);
    run_model_request(run, step, request, id, context.out_dir / id, true, context);
    std::cout << "workflow_step=" << id << '\n';
}

// The source batch of a looped step, checked.
const std::vector<WorkflowItem> & foreach_batch(const json::Value & step, const std::string & id,
                                                const WorkflowContext & context) {
    // The reference points into context.batches. Both loops copy the vector before running
    // anything, so what a step does to the batches cannot disturb the iteration.
    const std::string source = parse_foreach_source(step);
    if (source == id) throw std::runtime_error("workflow foreach cannot reference the current step: " + id);
    auto it = context.batches.find(source);
    if (it == context.batches.end()) throw std::runtime_error("workflow foreach source is not a batch: " + source);
    return it->second;
}

// Starts from the variables the loop found, not from those the previous item left, so a key that
// only the previous item had cannot leak into this one. The item's field "id" becomes the variable
// "item.id".
void set_item_variables(const WorkflowItem & item, const StringMap & kept, WorkflowContext & context) {
    context.variables = kept;
    for (const auto & [key, value] : item) context.variables["item." + key] = value;
}

// The input item with what the step recorded under "<id>." added, without
// that prefix.
WorkflowItem output_item(const WorkflowItem & item, const std::string & id, const WorkflowContext & context) {
    // Starting from the input item lets its fields travel on through a chain of loops, while a
    // recorded output of the same name wins: in step "tts", the variable "tts.audio_path" replaces
    // the item's audio_path.
    WorkflowItem out = item;
    const std::string prefix = id + ".";
    for (const auto & [name, value] : context.variables) {
        // The strict size test leaves out a variable named exactly like the prefix, which would
        // give a field with an empty name.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            out[name.substr(prefix.size())] = value;
        }
    }
    return out;
}

// `items` is taken by value and moved into the batches. Putting `kept` back first drops the last
// item's variables, and the count is added after that because the assignment would wipe it out.
void finish_loop(const std::string & id, std::vector<WorkflowItem> items, const StringMap & kept,
                 WorkflowContext & context) {
    context.variables = kept;
    context.variables[id + ".count"] = std::to_string(items.size());
    // Read before the move below, after which the size of `items` can no longer be relied on.
    const size_t count = items.size();
    context.batches[id] = std::move(items);
    std::cout << "workflow_step=" << id << '\n' << "batch_items=" << count << '\n';
}

bool is_wav(const fs::path & path) { return lowercase_extension(path) == ".wav"; }
bool is_text(const fs::path & path) {
    const std::string ext = lowercase_extension(path);
    return ext == ".txt" || ext == ".md" || ext == ".json";
}

std::string batch_text(const fs::path & path) {
    std::string text;
    if (lowercase_extension(path) == ".json") {
        const json::Value root = json::parse(
            read_bounded_batch_file(path, "workflow batch text file", "failed to open text file: "));
        const json::Value * found = root.is_string() ? &root : nullptr;
        // The first string found wins: the root itself, then "input", then "text". With {"input":
        // 5, "text": "hi"} the number is passed over and "hi" is used.
        for (const char * key : {"input", "text"}) {
            if (found == nullptr && root.find(key) != nullptr && root.find(key)->is_string()) found = root.find(key);
        }
        if (found == nullptr) {
            throw std::runtime_error("workflow batch JSON text file requires a string root, input, or text: " +
                                     path.string());
        }
        text = found->as_string();
    } else {
        text = read_bounded_batch_file(path, "workflow batch text file", "failed to open workflow batch text file: ");
    }
    text = normalize_text_as_paragraph(text);
    // Tested after normalizing, so a file holding nothing but blanks stops the whole step instead
    // of becoming an item with empty text.
    if (text.empty()) {
        throw std::runtime_error("batch_inputs text file contains no non-whitespace text: " + path.string());
    }
    return text;
}

}  // namespace

rt::ModelLoadRequest step_load_request(const json::Value & step, const WorkflowRunOptions & options,
                                       const WorkflowContext & context, bool with_ids) {
    rt::ModelLoadRequest load;
    load.model_path = resolve_workflow_path(workflow_string(step, "model"), context);
    load.model_spec_override = options.model_spec_override;
    load.family_hint = workflow_optional_string(step, "family");
    if (with_ids) {
        load.config_id = workflow_optional_string(step, "config");
        load.weight_id = workflow_optional_string(step, "weight");
    }
    for (auto & [key, value] : merged_options(options.load_options, step.find("load_options"), context)) {
        load.load_options[key] = value;
    }
    return load;
}

rt::SessionOptions step_session_options(const json::Value & step, const WorkflowRunOptions & options,
                                        const WorkflowContext & context) {
    rt::SessionOptions session_options;
    session_options.backend = parse_step_backend(step, options.backend);
    for (auto & [key, value] : merged_options(options.session_options, step.find("session_options"), context)) {
        session_options.options[key] = value;
    }
    return session_options;
}

// Works on the raw field, without expanding variables. "${load.items}" has 13 characters; the 10
// from position 2 are "load.items", and cutting the 6 of ".items" leaves "load". The bare form
// "load.items" is accepted too.
std::string parse_foreach_source(const json::Value & step) {
    std::string text = workflow_string(step, "foreach");
    if (text.size() >= 3 && text.compare(0, 2, "${") == 0 && text.back() == '}') text = text.substr(2, text.size() - 3);
    // Strictly more than 6 characters, so ".items" alone is refused and the returned step id is
    // never empty.
    if (text.size() > 6 && text.compare(text.size() - 6, 6, ".items") == 0) return text.substr(0, text.size() - 6);
    throw std::runtime_error("workflow foreach must reference ${step_id.items}: " + text);
}

// Does not look at "foreach" itself: run_step_foreach calls it once per item with the unchanged
// step, and the item reaches the step only through the variables.
void run_workflow_step_once(const rt::ModelRegistry & registry, const json::Value & step,
                            const WorkflowRunOptions & options, WorkflowContext & context) {
    const std::string type = workflow_string(step, "type");
    if (type == "model") {
        run_model_step(registry, step, options, context);
    } else if (type == "chunked_model") {
        run_chunked_model_step(registry, step, options, context);
    } else if (type == "batch_inputs") {
        run_batch_inputs_step(step, context);
    } else if (type == "convert_audio") {
        run_convert_audio_step(step, options, context);
    } else if (type == "mix_audio") {
        run_mix_audio_step(step, context);
    } else if (type == "format_subtitles") {
        run_format_subtitles_step(step, context);
    } else {
        throw std::runtime_error("unsupported workflow step type: " + type);
    }
}

void run_step_foreach(const rt::ModelRegistry & registry, const json::Value & step, const WorkflowRunOptions & options,
                      WorkflowContext & context) {
    const std::string id = workflow_string(step, "id");
    const std::vector<WorkflowItem> items = foreach_batch(step, id, context);
    // Copied after the batch is found and before the first item changes anything; every item
    // starts from this copy and finish_loop ends with it. If an item throws, the loop stops there
    // and no batch is stored under this id.
    const StringMap kept = context.variables;
    std::vector<WorkflowItem> outputs;
    for (const auto & item : items) {
        set_item_variables(item, kept, context);
        run_workflow_step_once(registry, step, options, context);
        outputs.push_back(output_item(item, id, context));
    }
    finish_loop(id, std::move(outputs), kept, context);
}

void run_model_step_foreach(const rt::ModelRegistry & registry, const json::Value & step,
                            const WorkflowRunOptions & options, WorkflowContext & context) {
    const std::string id = workflow_string(step, "id");
    const std::vector<WorkflowItem> items = foreach_batch(step, id, context);
    const json::Value & request = required_request(step, id);
    // Opened before any item is set, so the model, its load options and its session options cannot
    // vary by item here; only what run_model_request expands can.
    ModelRun run = open_model_run(registry, step, options, context, id);
    const StringMap kept = context.variables;
    std::vector<WorkflowItem> outputs;
    for (size_t i = 0; i < items.size(); ++i) {
        set_item_variables(items[i], kept, context);
        auto item_id = items[i].find("id");
        if (item_id == items[i].end()) throw std::runtime_error("workflow foreach item has no id in step: " + id);
        // Made-up audio names use the step id and are therefore the same for every item. The item
        // id in the directory keeps them apart: out_dir/tts/a/tts.wav and out_dir/tts/b/tts.wav.
        run_model_request(run, step, request, id, context.out_dir / id / item_id->second, i == 0, context);
        outputs.push_back(output_item(items[i], id, context));
        std::cout << "workflow_step=" << id << '\n';
    }
    finish_loop(id, std::move(outputs), kept, context);
}

void run_batch_inputs_step(const json::Value & step, WorkflowContext & context) {
    const std::string id = workflow_string(step, "id");
    if (present(step, "foreach") != nullptr) throw std::runtime_error("batch_inputs cannot use foreach: " + id);
    const json::Value * audio_dir = present(step, "audio_dir");
    const json::Value * text_dir = present(step, "text_dir");
    // True when both are missing and also when both are given, so one test refuses both cases. A
    // field set to null counts as missing.
    if ((audio_dir == nullptr) == (text_dir == nullptr)) {
        throw std::runtime_error("batch_inputs requires exactly one of audio_dir or text_dir: " + id);
    }
    const bool audio = audio_dir != nullptr;
    const fs::path dir = resolve_workflow_path((audio ? audio_dir : text_dir)->as_string(), context);
    const std::string key = audio ? "audio_dir" : "text_dir";
    if (!engine::io::is_existing_directory(dir)) {
        throw std::runtime_error("batch_inputs " + key + " must be an existing directory: " + dir.string());
    }
    const std::vector<fs::path> paths = listed_files(dir, audio ? is_wav : is_text);
    if (paths.empty()) {
        throw std::runtime_error(audio ? "batch_inputs audio_dir contains no .wav files: " + dir.string()
                                       : "batch_inputs text_dir contains no .txt, .md, or .json files: " + dir.string());
    }
    std::vector<WorkflowItem> items;
    std::set<std::string> seen;
    for (const auto & path : paths) {
        WorkflowItem item;
        item["id"] = safe_workflow_id(path.stem().string());
        if (audio) {
            item["audio_path"] = path.string();
        } else {
            item["text_path"] = path.string();
            item["text"] = batch_text(path);
        }
        // The id comes from the file name without its extension, so a.txt and a.md in one
        // directory collide. Ids must differ because a looped model step uses them as directory
        // names.
        if (!seen.insert(item["id"]).second) {
            throw std::runtime_error("workflow batch item id collision in " + id + ": " + item["id"]);
        }
        items.push_back(std::move(item));
    }
    context.variables[id + ".count"] = std::to_string(items.size());
    context.batches[id] = std::move(items);
    // `items` has been moved from by now, so the count is taken from `paths`; the two agree
    // because each path either adds one item or throws.
    std::cout << "workflow_step=" << id << '\n' << "batch_items=" << paths.size() << '\n';
}

}  // namespace corvel::app::workflow

// Capabilities, packages and dependencies. These sections refer to other
// parts of the document (the model's tasks, the package ids that the UI's
// recommendation must name, the declared options a dependency hangs on),
// so the document check hands them what it gathered before.
#include "framework/model_spec/schema/spec_sections.h"

#include <map>

#include "framework/model_spec/schema/option_contracts.h"

namespace engine::model_spec {

using io::json::Value;

namespace {

// A missing member is reported at the object and a bad value at the member: "packages[0]: missing
// required field 'id'" as against "packages[0].id: expected non-empty string". The string is
// returned so that the caller can go on to check it against a vocabulary.
std::string required_member_string(const Value & object, const char * key, const std::string & location) {
    return require_spec_string(require_spec_field(object, key, location), member_location(location, key));
}

// Absence passes, but a member that is present must hold a non-empty string, so an explicit null
// is refused.
void optional_member_string(const Value & object, const char * key, const std::string & location) {
    if (const Value * v = object.find(key)) require_spec_string(*v, member_location(location, key));
}

// A scope without an entry reads as an empty set, so the callers report an undeclared option in
// their own words. The empty set is static because a reference to it is returned.
const std::set<std::string> & scope_set(const std::map<std::string, std::set<std::string>> & table,
                                        const std::string & scope) {
    static const std::set<std::string> none;
    const auto it = table.find(scope);
    return it == table.end() ? none : it->second;
}

// Checks one element of required_when. The scope has to pass its vocabulary first, because it then
// picks the set of declared keys that option_key is looked up in.
void validate_condition(const Value & condition, const std::string & family, const DeclaredOptions & options,
                        const std::string & k) {
    if (!condition.is_object()) fail(k, "expected object");
    const std::string scope = required_member_string(condition, "scope", k);
    validate_enum(scope, vocab::dependency_scopes(), k + ".scope", "dependency scope");
    const std::string key = required_member_string(condition, "option_key", k);
    validate_request_option_name(key, family, k + ".option_key");
    // This lookup goes by public key, while a dependency's own option is looked up by local name.
    // For a family "demo" with a session option "vad_path", the table holds "demo.vad_path" and
    // not "vad_path"; a request option has the same name in both tables.
    if (scope_set(options.public_keys, scope).count(key) == 0) {
        std::string message = "required_when option_key '" + key + "' is not declared in options." + scope;
        // A session or load option's local name is the usual slip.
        if (scope != "request" && scope_set(options.local_names, scope).count(key) != 0) {
            message += "; the key must be " + family + "." + key;
        }
        fail(k + ".option_key", message);
    }
    const Value & equals = require_spec_field(condition, "equals", k);
    // The value must be a single scalar; null, arrays and objects are refused. The numbers and
    // bools are free, so 0 and false pass, while a string must also not be empty.
    if (!equals.is_bool() && !equals.is_number() && !equals.is_string()) {
        fail(k + ".equals", "expected bool, number, or string");
    }
    if (equals.is_string() && equals.as_string().empty()) fail(k + ".equals", "expected non-empty string");
}

}  // namespace

const Vocabulary & capabilities_for_task(const std::string & task) {
    // Built at the first call and kept, so a returned row stays valid afterwards. A name can stand
    // in several rows, as speaker_reference does under tts, clone, vc, s2s and svc; a new
    // capability has to be added to the row of each task that may carry it.
    static const std::map<std::string, Vocabulary> table = {
        {"asr", {"word_timestamps", "segments", "speaker_turns", "vad_chunking", "partial_results"}},
        {"tts",
         {"speaker_reference", "voice_design", "emotion_control", "style_control", "multi_speaker", "long_form",
          "built_in_voices"}},
        {"clone", {"speaker_reference", "emotion_control", "style_control", "multi_speaker", "long_form"}},
        {"vc", {"speaker_reference", "singing"}},
        {"s2s", {"speaker_reference", "audio_enhancement"}},
        {"svc", {"speaker_reference", "singing"}},
        {"align", {"word_timestamps"}},
        {"vad", {"speech_segments", "chunk_planning"}},
        {"diar", {"speaker_turns"}},
        {"sep", {"stems"}},
        {"midi", {"note_events", "midi_artifact"}},
        {"music", {"lyrics", "instrumental", "continuation", "style_control"}},
        {"sfx", {"prompt_generation"}},
        {"edit", {"prompt_editing", "inpaint"}},
        {"design", {"voice_design"}},
    };
    // An unknown task and a task without a row give the same empty set, which
    // validate_capabilities turns into an error.
    static const Vocabulary none;
    const auto it = table.find(task);
    return it == table.end() ? none : it->second;
}

void validate_capabilities(const Value & capabilities, const std::set<std::string> & tasks,
                           std::string_view location) {
    if (!capabilities.is_object()) fail(location, "expected object");
    // The loop goes over the members given, not over the model's tasks, so a task may be left out
    // and an empty object passes.
    for (const auto & [task, names] : capabilities.as_object()) {
        const std::string e = member_location(location, task);
        if (tasks.count(task) == 0) fail(e, "capability key must be one of this model's tasks");
        const Vocabulary & row = capabilities_for_task(task);
        // Must come before the names are checked: against an empty vocabulary the first name would
        // be reported as unknown, which hides that the task itself takes no capabilities.
        if (row.empty()) fail(e, "task does not define typed capabilities");
        validate_nonempty_string_set(names, &row, e, "capability");
    }
}

std::set<std::string> validate_packages(const Value & packages, std::string_view location, bool defaults_download,
                                        bool experimental) {
    const std::string p(location);
    if (!packages.is_array()) fail(p, "expected array");
    const io::json::Array & items = packages.as_array();
    std::set<std::string> ids;
    // Settled before the loop, because an empty array could not meet the rule of one default
    // package further down. An experimental model gets an empty id set back, which in turn lets
    // validate_ui accept a missing recommended_package.
    if (items.empty()) {
        if (experimental) return ids;
        fail(p, "packages must not be empty unless status is experimental");
    }
    bool have_default = false;
    for (size_t i = 0; i < items.size(); ++i) {
        const Value & package = items[i];
        const std::string e = element_location(p, i);
        if (!package.is_object()) fail(e, "expected object");
        const std::string id = required_member_string(package, "id", e);
        required_member_string(package, "display_name", e);
        validate_enum(required_member_string(package, "format", e), vocab::source_formats(), e + ".format", "format");
        validate_enum(required_member_string(package, "precision", e), vocab::precisions(), e + ".precision",
                      "precision");
        required_member_string(package, "target_directory", e);
        const Value & files = require_spec_field(package, "files", e);
        // Emptiness is checked separately because validate_string_array accepts an empty array.
        // Without a vocabulary, file names are held to being non-empty strings and nothing more.
        validate_string_array(files, nullptr, e + ".files", "file");
        if (files.as_array().empty()) fail(e + ".files", "files must not be empty");
        bool is_default = false;
        if (const Value * d = package.find("default")) {
            if (!d->is_bool()) fail(e + ".default", "expected bool");
            is_default = d->as_bool();
        }
        // A package's own download is checked even when package_defaults has one too. A package
        // without its own passes when defaults_download says that the document supplies a default.
        if (const Value * download = package.find("download")) {
            validate_download(*download, e + ".download");
        } else if (!defaults_download) {
            fail(e + ".download", "missing package download and package_defaults.download");
        }
        optional_member_string(package, "strip_prefix", e);
        optional_member_string(package, "description", e);
        // The insert tells whether the id was new, so the later of two equal ids is the one named:
        // the ids a, b, a fail at packages[2].id.
        if (!ids.insert(id).second) fail(e + ".id", "duplicate package id '" + id + "'");
        // The rule of exactly one default is kept in two halves: a second default fails here at
        // its own element, and none at all fails after the loop at the array. A "default" of false
        // counts like an absent one.
        if (is_default) {
            if (have_default) fail(e + ".default", "only one package can be default");
            have_default = true;
        }
    }
    if (!have_default) fail(p, "one package must be marked default");
    return ids;
}

// Needs the options section checked and gathered first, since a dependency must point to a
// declared option of its scope. An empty array passes.
void validate_dependencies(const Value & dependencies, const std::string & family, const DeclaredOptions & options,
                           std::string_view location) {
    const std::string d(location);
    if (!dependencies.is_array()) fail(d, "expected array");
    const io::json::Array & items = dependencies.as_array();
    for (size_t i = 0; i < items.size(); ++i) {
        const Value & dep = items[i];
        const std::string e = element_location(d, i);
        if (!dep.is_object()) fail(e, "expected object");
        const std::string kind = required_member_string(dep, "kind", e);
        validate_enum(kind, vocab::dependency_kinds(), e + ".kind", "dependency kind");
        required_member_string(dep, "family", e);
        const std::string scope = required_member_string(dep, "scope", e);
        validate_enum(scope, vocab::dependency_scopes(), e + ".scope", "dependency scope");
        const std::string option = required_member_string(dep, "option", e);
        // Tested before the lookup so that a public key gets a message that explains the slip.
        // With the family "demo", "vad_path" is the right form here and "demo.vad_path" is
        // refused, although required_when uses that dotted form for session and load options.
        if (option.find('.') != std::string::npos) {
            fail(e + ".option", "dependency option must be local; the public key is derived as " + family + ".<option>");
        }
        if (scope_set(options.local_names, scope).count(option) == 0) {
            fail(e + ".option", "dependency option '" + option + "' is not declared in options." + scope);
        }
        const Value & required = require_spec_field(dep, "required", e);
        if (!required.is_bool()) fail(e + ".required", "expected bool");
        // Both members are refused for being present, whatever their value, null included.
        if (dep.find("required_for") != nullptr) fail(e + ".required_for", "use typed required_when conditions");
        if (dep.find("package") != nullptr) {
            fail(e + ".package", "dependency package hints are not part of the core contract");
        }
        // The two members must agree: a required dependency takes no conditions, not even an empty
        // array, and an optional one needs at least one. The case of an optional dependency
        // without the member is caught in the else branch.
        if (const Value * when = dep.find("required_when")) {
            const std::string w = e + ".required_when";
            if (required.as_bool()) fail(w, "required dependencies must not have conditions");
            if (!when->is_array()) fail(w, "expected array");
            if (when->as_array().empty()) fail(w, "required_when must not be empty");
            for (size_t j = 0; j < when->as_array().size(); ++j) {
                validate_condition(when->as_array()[j], family, options, element_location(w, j));
            }
        } else if (!required.as_bool()) {
            fail(e + ".required_when", "optional dependencies require typed conditions");
        }
        // A path is demanded for this kind alone; on other kinds a "path" member is not looked at.
        if (kind == "bundled_model") required_member_string(dep, "path", e);
    }
}

}  // namespace engine::model_spec

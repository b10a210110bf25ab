// Model spec documents. The top-level sections are checked in a fixed
// order, each step reusing what an earlier one gathered (the family as the
// options' namespace, the tasks for the capabilities, the declared options
// for the dependencies, the package ids for the UI's recommendation).
//
// A schema_version that is a number but no integer is refused at its
// location too: a document may come from a downloaded package, and every
// fault in it should say where it is.
#include "framework/model_spec/schema/validate_spec.h"

#include <cmath>

#include "framework/model_spec/schema/option_contracts.h"
#include "framework/model_spec/schema/spec_checks.h"
#include "framework/model_spec/schema/spec_sections.h"

namespace engine::model_spec {

using io::json::Value;

namespace {

// The order decides which fault is reported first. The same strings are the member names in the
// document and the keys of both DeclaredOptions tables, so they must match the scope names that
// dependencies use.
constexpr const char * kScopes[] = {"request", "session", "load"};

// Reports a missing member at the object and a wrong value at the member itself. It also serves
// option entries further down, not just top-level members.
std::string top_string(const Value & object, const char * key, const std::string & location) {
    return require_spec_string(require_spec_field(object, key, location), member_location(location, key));
}

// Shared by both document forms. An empty array passes here; a model then fails at load time, when
// no source has the wanted format.
void validate_sources(const Value & document, const std::string & root) {
    const Value & sources = require_spec_field(document, "sources", root);
    const std::string at = root + ".sources";
    if (!sources.is_array()) fail(at, "expected array");
    for (size_t i = 0; i < sources.as_array().size(); ++i) {
        validate_legacy_source(sources.as_array()[i], element_location(at, i));
    }
}

// Works in two passes: the lists of the three scopes are checked first, and the names are gathered
// after that. The second pass can therefore rely on the scopes being present and being arrays.
DeclaredOptions validate_options(const Value & options, const std::string & family, const std::string & at) {
    if (!options.is_object()) fail(at, "expected object");
    for (const char * scope : kScopes) {
        const Value & list = require_spec_field(options, scope, at);
        const std::string s = member_location(at, scope);
        if (!list.is_array()) fail(s, "expected array");
        for (size_t i = 0; i < list.as_array().size(); ++i) {
            validate_option(list.as_array()[i], family, scope, element_location(s, i));
        }
    }
    DeclaredOptions declared;
    for (const char * scope : kScopes) {
        std::set<std::string> & local = declared.local_names[scope];
        std::set<std::string> & keys = declared.public_keys[scope];
        // The pointer is not null, because require_spec_field has already found this scope in the
        // first pass.
        const io::json::Array & list = options.find(scope)->as_array();
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string e = element_location(member_location(at, scope), i);
            if (!list[i].is_object()) fail(e, "expected object");
            const std::string name = top_string(list[i], "name", e);
            local.insert(name);
            // Request options are addressed by their bare name, the others under the family. With
            // the family "demo", "seed" stays "seed" in the request scope and becomes "demo.seed"
            // in the session and load scopes.
            keys.insert(std::string(scope) == "request" ? name : family + "." + name);
        }
    }
    return declared;
}

void validate_ui(const Value & ui, const std::set<std::string> & package_ids, const std::string & at) {
    if (!ui.is_object()) fail(at, "expected object");
    const std::string recommended_at = at + ".recommended_package";
    // The member may be missing when there are no packages, which validate_packages allows for
    // experimental models. If it is given in that case, it still fails, since no id can match.
    if (const Value * recommended = ui.find("recommended_package")) {
        const std::string id = require_spec_string(*recommended, recommended_at);
        if (package_ids.count(id) == 0) fail(recommended_at, "unknown package '" + id + "'");
    } else if (!package_ids.empty()) {
        fail(recommended_at, "missing required field");
    }
    // The type is the whole check; the range is left open, so zero and negative numbers pass.
    if (const Value * vram = ui.find("min_vram_gb"); vram != nullptr && !vram->is_number()) {
        fail(at + ".min_vram_gb", "expected number");
    }
    // The tags and docs members are required but may be empty arrays. The tags come from a fixed
    // vocabulary, while doc paths are checked as non-empty strings and not looked up.
    validate_string_array(require_spec_field(ui, "tags", at), &vocab::ui_tags(), at + ".tags", "UI tag");
    validate_string_array(require_spec_field(ui, "docs", at), nullptr, at + ".docs", "doc path");
    if (const Value * summary = ui.find("summary")) require_spec_string(*summary, at + ".summary");
}

// The order is partly forced: tasks come before capabilities, options before dependencies, and
// packages before ui, because each later check takes what the earlier one returned. Since the
// first fault throws, moving a step also changes which fault is reported.
void validate_schema_v1(const Value & document, const std::string & root) {
    const auto at = [&root](const char * key) { return member_location(root, key); };
    const std::string family = top_string(document, "family", root);
    top_string(document, "display_name", root);
    validate_enum(top_string(document, "category", root), vocab::categories(), at("category"), "category");
    const std::string status = top_string(document, "status", root);
    validate_enum(status, vocab::statuses(), at("status"), "status");
    // Kept as a set for the capabilities check, which refuses keys outside it. The modes and
    // languages results are dropped, as no later step needs them.
    const std::set<std::string> tasks =
        validate_nonempty_string_set(require_spec_field(document, "tasks", root), &vocab::tasks(), at("tasks"), "task");
    validate_nonempty_string_set(require_spec_field(document, "modes", root), &vocab::modes(), at("modes"), "mode");
    validate_nonempty_string_set(require_spec_field(document, "languages", root), nullptr, at("languages"),
                                 "language");

    const Value & runtime = require_spec_field(document, "runtime", root);
    if (!runtime.is_object()) fail(at("runtime"), "expected object");
    validate_string_array(require_spec_field(runtime, "tags", at("runtime")), &vocab::runtime_tags(),
                          at("runtime") + ".tags", "runtime tag");

    validate_capabilities(require_spec_field(document, "capabilities", root), tasks, at("capabilities"));
    const DeclaredOptions declared = validate_options(require_spec_field(document, "options", root), family,
                                                      at("options"));

    const Value * defaults = document.find("package_defaults");
    // Known before the packages are checked, because it decides whether a package may omit its own
    // download. The defaults object is optional, and of its members "download" is the one looked
    // at.
    const bool defaults_download = defaults != nullptr && has_spec_field(*defaults, "download");
    if (defaults != nullptr) {
        if (!defaults->is_object()) fail(at("package_defaults"), "expected object");
        if (defaults_download) validate_download(*defaults->find("download"), at("package_defaults") + ".download");
    }
    const std::set<std::string> package_ids = validate_packages(require_spec_field(document, "packages", root),
                                                                at("packages"), defaults_download,
                                                                status == "experimental");
    validate_dependencies(require_spec_field(document, "dependencies", root), family, declared, at("dependencies"));
    validate_ui(require_spec_field(document, "ui", root), package_ids, at("ui"));
    validate_sources(document, root);
}

}  // namespace

void validate_spec(const Value & document, std::string_view root_label) {
    const std::string root(root_label);
    if (!document.is_object()) fail(root, "expected object");
    // The presence of the member selects the form, not its value: a null schema_version fails with
    // "expected 1" and is not read as a legacy document.
    if (const Value * version = document.find("schema_version")) {
        const std::string at = root + ".schema_version";
        if (!version->is_number()) fail(at, "expected 1");
        const double v = version->as_number();
        // Infinity has to be ruled out separately, since trunc leaves it unchanged and it would
        // pass as an integer. So 1.5 is reported as not an integer, while 2 goes on to "expected
        // 1".
        if (!std::isfinite(v) || std::trunc(v) != v) fail(at, "json number is not an integer");
        if (v != 1.0) fail(at, "expected 1");
        validate_schema_v1(document, root);
        return;
    }
    // The legacy form stops at these two checks; other top-level members are not looked at.
    top_string(document, "family", root);
    validate_sources(document, root);
}

}  // namespace engine::model_spec

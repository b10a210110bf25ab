// Spec loading and source selection. Errors read from the outermost
// operation to the cause: selection and resource errors are wrapped with
// the document's description and the source's format, and the inner message
// follows after ": ".
//
// Containment: roots and references are joined to the model root as the
// document writes them, then resolved (weakly canonical: links followed,
// ".." removed) and refused unless the result lies under the model root or
// is the GGUF file the model was prepared from. Without that, a document
// embedded in a downloaded GGUF could name /etc or ../../secret and have
// its file read as a "resource".
#include "framework/model_spec/spec_loader.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "framework/assets/gguf_sidecars.h"
#include "framework/io/filesystem.h"
#include "framework/model_spec/schema/validate_spec.h"
#include "framework/model_spec/spec_paths.h"

namespace engine::model_spec {
namespace fs = std::filesystem;
using io::json::Value;

namespace {

// What resolved paths must stay within.
struct ModelRoot {
    fs::path directory;          // weakly canonical
    std::optional<fs::path> gguf;  // weakly canonical; allowed although it may lie elsewhere
};

// The outcome of source selection, which later steps resolve references against. The source is a
// copy because the parsed document ends with require_selected_source. The roots are already
// resolved and checked, and the bounds travel along because each reference is checked again after
// joining. The description and format serve the error messages.
struct SelectedSource {
    fs::path root;
    Value source;
    std::unordered_map<std::string, fs::path> roots;
    std::string description;
    std::string format;
    ModelRoot bounds;
};

// Expects a path that is already resolved, since the comparison is purely lexical and follows no
// links. The GGUF file is matched as a whole path, so its neighbours gain nothing from it.
bool is_under(const fs::path & path, const ModelRoot & bounds) {
    if (bounds.gguf && path == *bounds.gguf) return true;
    fs::path dir = bounds.directory;
    // Drops a trailing separator, so "/m/" is compared as "/m". The filesystem root has no
    // relative part and stays as it is.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    // Compares whole components, not characters: from "/m/a", the path "/m/ab" gives "../ab" and
    // is refused, although it starts with the same text. A name such as "..cache" is not the
    // component ".." and passes. An empty result means that no relative path exists. The directory
    // itself gives "." and passes.
    const fs::path rel = path.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

// The parents "@gguf" and "@builtin" are markers, not directories, and the stem carries the
// family: "@gguf/demo.json" stands for "demo". The marker must be the whole parent, so
// "/x/@gguf/demo.json" is an ordinary file. The text also serves as the root label in validation
// messages.
std::string model_spec_description(const fs::path & p) {
    const fs::path parent = p.parent_path();
    if (parent == fs::path("@gguf")) return "embedded GGUF model spec for family '" + p.stem().string() + "'";
    if (parent == fs::path("@builtin")) return "builtin model spec for family '" + p.stem().string() + "'";
    return "model spec '" + p.string() + "'";
}

// Gets the text from one of three places according to the parent of the path: the embedded spec,
// the builtin table or a file. The validate flag controls the schema check at the end; the family
// checks on an embedded spec run either way.
Value parse_model_spec(const fs::path & p, bool validate) {
    const fs::path parent = p.parent_path();
    const std::string family = p.stem().string();
    Value document;
    if (parent == fs::path("@gguf")) {
        const std::optional<assets::GgufEmbeddedModelSpec> & embedded = embedded_model_spec();
        // The embedded spec belongs to one family, so a request for another one must fail here
        // instead of getting the wrong document.
        if (!embedded || embedded->family != family) {
            throw std::runtime_error("embedded GGUF model spec is not available for: " + family);
        }
        document = io::json::parse(embedded->json);
        // The family is recorded twice, beside the JSON and inside it. They must agree, since the
        // lookup above went by the outer one while readers of the document see the inner one.
        if (document.require("family").as_string() != embedded->family) {
            throw std::runtime_error("embedded GGUF model spec family metadata does not match its JSON");
        }
    } else if (parent == fs::path("@builtin")) {
        const auto & table = builtin_model_specs();
        const auto it = table.find(family);
        // A family missing from the table is tried as a file at the marker path itself, relative
        // to the working directory.
        document = it != table.end() ? io::json::parse(it->second) : io::json::parse_file(p);
    } else {
        document = io::json::parse_file(p);
    }
    if (validate) validate_spec(document, model_spec_description(p));
    return document;
}

std::string require_source_format(const Value & source) {
    return source.require("format").as_string();
}

// Maps root names to resolved paths and stops at the first root that is missing or lies outside
// the bounds. A root may be a file as well as a directory.
std::unordered_map<std::string, fs::path> resolve_source_roots(const fs::path & base, const Value & source,
                                                               const ModelRoot & bounds) {
    std::unordered_map<std::string, fs::path> roots;
    for (const auto & [name, value] : source.require("roots").as_object()) {
        const std::string & text = value.as_string();
        fs::path candidate;
        // This text stands for the prepared GGUF file, so it fails for a safetensors source, whose
        // bounds carry none.
        if (text == "$gguf") {
            if (!bounds.gguf) throw std::runtime_error("model source requires a GGUF root: " + name);
            candidate = *bounds.gguf;
        } else {
            // An absolute text replaces the base when joined, and ".." can climb out of it, so the
            // join alone confines nothing; the check on the resolved path does.
            candidate = base / text;
        }
        if (!io::is_existing_directory(candidate) && !io::is_existing_file(candidate)) {
            throw std::runtime_error("missing model root: " + name + "=" + candidate.string());
        }
        const fs::path resolved = fs::weakly_canonical(candidate);
        if (!is_under(resolved, bounds)) {
            throw std::runtime_error("model root outside the model directory " + bounds.directory.string() + ": " +
                                     name + "=" + text + " (resolves to " + resolved.string() + ")");
        }
        // The resolved form is stored, so links in the root are already followed when references
        // are joined to it.
        roots[name] = resolved;
    }
    return roots;
}

// Turns "<root>:<path>" into a path and checks that it stays within the bounds. It does not
// require the file to exist, because weak canonicalization accepts a missing tail; the callers
// decide what absence means.
fs::path resolve_resource_ref(const SelectedSource & selected, const std::string & reference) {
    const size_t colon = reference.find(':');
    if (colon == std::string::npos || colon == 0) {
        throw std::runtime_error("invalid model resource reference: " + reference);
    }
    const std::string root_name = reference.substr(0, colon);
    const auto it = selected.roots.find(root_name);
    if (it == selected.roots.end()) throw std::runtime_error("unknown model resource root: " + root_name);
    const std::string rest = reference.substr(colon + 1);
    // Joining an empty path would add a trailing separator, which turns a root that is a file into
    // a path that no longer names it. So "weights:" must give the root unchanged.
    const fs::path path = rest.empty() ? it->second : it->second / rest;
    // A contained root is not enough, as the rest can bring its own "..", link or absolute path.
    // With the root "/m/sub", the rest "../../x" leads to "/x" and is refused, while "../x" gives
    // "/m/x" and passes if "/m" is the model directory.
    const fs::path resolved = fs::weakly_canonical(path);
    if (!is_under(resolved, selected.bounds)) {
        throw std::runtime_error("model resource reference outside the model directory " +
                                 selected.bounds.directory.string() + ": " + reference + " (resolves to " +
                                 resolved.string() + ")");
    }
    return path;
}

struct TensorRef {
    fs::path path;
    std::string prefix;
};

TensorRef resolve_tensor_source_ref(const SelectedSource & selected, const Value & value) {
    // The plain string form is the same as an object with that source and no prefix.
    if (value.is_string()) return {resolve_resource_ref(selected, value.as_string()), {}};
    value.as_object();
    const Value * source = value.find("source");
    if (source == nullptr) throw std::runtime_error("model tensor source object requires source");
    const Value * prefix = value.find("prefix");
    return {resolve_resource_ref(selected, source->as_string()), prefix ? prefix->as_string() : std::string()};
}

// An absent or null group is empty.
const io::json::Object * group_members(const Value & source, const char * group) {
    const Value * g = source.find(group);
    // Null counts as absent, so callers test one pointer. A non-null result points into the source
    // and must not outlive it.
    if (g == nullptr || g->is_null()) return nullptr;
    return &g->as_object();
}

// Runs in a fixed order: find the model directory, parse and validate the spec, decide between
// GGUF and safetensors, pick the source entry, then resolve its roots. Parse errors and root
// errors are wrapped separately, so the message tells which step failed.
SelectedSource require_selected_source(const fs::path & model_path, const fs::path & spec) {
    fs::path model_root;
    if (io::is_existing_directory(model_path)) {
        model_root = fs::weakly_canonical(model_path);
    } else if (!io::is_existing_file(model_path)) {
        throw std::runtime_error("model path does not exist: " + model_path.string());
    } else {
        // A bare file name such as "model.safetensors" has an empty parent, which here means the
        // current directory.
        const fs::path parent = model_path.parent_path();
        model_root = fs::weakly_canonical(parent.empty() ? fs::path(".") : parent);
    }
    const std::string description = model_spec_description(spec);
    Value document;
    try {
        document = parse_model_spec(spec, true);
    } catch (const std::exception & e) {
        throw std::runtime_error("failed to parse " + description + ": " + e.what());
    }
    // The array can be relied on, because parsing above included validation and both document
    // forms require "sources".
    const io::json::Array & sources = document.require("sources").as_array();

    // GGUF wins whenever the path is such a file or a single one is found for the directory. The
    // format follows from what is on disk; the order of the sources in the document has no say in
    // it.
    bool want_gguf = is_gguf_file(model_path) || assets::find_directory_gguf(model_path).has_value();
    if (!want_gguf) {
        const std::vector<fs::path> files = assets::directory_gguf_files(model_path);
        // Several GGUF files with none singled out is an error, not a reason to fall back to
        // safetensors, since the choice would be a guess.
        if (files.size() >= 2) throw std::runtime_error(ambiguous_directory_gguf_message(model_path, files));
    }
    const char * wanted = want_gguf ? "gguf" : "safetensors";
    const Value * chosen = nullptr;
    // The first entry of the wanted format is taken and later ones of the same format are not
    // tried, even if its roots turn out to be missing.
    for (const Value & s : sources) {
        if (require_source_format(s) == wanted) {
            chosen = &s;
            break;
        }
    }
    if (chosen == nullptr) throw std::runtime_error(std::string("no ") + wanted + " model source in " + description);

    SelectedSource selected;
    try {
        if (want_gguf) {
            const assets::PreparedModelDirectory prepared = assets::prepare_model_directory(model_path, "model.gguf");
            // The bounds must be set before the roots are resolved, because they supply the
            // "$gguf" path and the limit. They follow the prepared directory, not the model_root
            // computed above.
            selected.bounds = {fs::weakly_canonical(prepared.directory), prepared.gguf};
            selected.roots = resolve_source_roots(prepared.directory, *chosen, selected.bounds);
            selected.root = prepared.directory;
        } else {
            selected.bounds = {model_root, std::nullopt};
            selected.roots = resolve_source_roots(model_root, *chosen, selected.bounds);
            selected.root = model_root;
        }
        selected.source = *chosen;
        selected.description = description;
        selected.format = require_source_format(*chosen);
    } catch (const std::exception & e) {
        throw std::runtime_error(std::string("failed to select ") + (want_gguf ? "GGUF" : "safetensors") +
                                 " source from " + description + ": " + e.what());
    }
    return selected;
}

// Lists the ids and paths of one group without opening the files. A required entry is listed even
// if its file is missing, while an optional one is listed only if the file exists. An absent group
// gives an empty list.
std::vector<assets::ResourceFile> resources_from_resource_map(const SelectedSource & selected, const char * group,
                                                              bool required) {
    std::vector<assets::ResourceFile> out;
    const io::json::Object * members = group_members(selected.source, group);
    if (members == nullptr) return out;
    for (const auto & [id, value] : *members) {
        // The prefix is dropped here, so two tensor entries that differ only in prefix yield the
        // same path under two ids.
        const fs::path path = resolve_tensor_source_ref(selected, value).path;
        if (required || io::is_existing_file(path)) out.push_back({id, fs::weakly_canonical(path).string()});
    }
    return out;
}

}  // namespace

// For callers that need a document known to satisfy the schema; the first violation throws.
Value load_spec(const fs::path & spec) {
    return parse_model_spec(spec, true);
}

// Skips the schema check, so callers must be ready for missing or mistyped members. JSON errors
// and a family mismatch in an embedded spec still throw.
Value load_contract_spec(const fs::path & spec) {
    return parse_model_spec(spec, false);
}

assets::ResourceBundle load_resource_bundle(const fs::path & model_path, const fs::path & spec) {
    // Stands outside the try block because selection wraps its own errors; inside it, they would
    // be wrapped a second time.
    const SelectedSource selected = require_selected_source(model_path, spec);
    try {
        assets::ResourceBundle bundle(selected.root);
        // Required files are added before optional ones, and files before tensor sources, so a
        // missing required file is reported before the tensors are looked at.
        for (const bool required : {true, false}) {
            if (const io::json::Object * files = group_members(selected.source, required ? "files" : "optional_files")) {
                for (const auto & [id, value] : *files) {
                    // Resolved before the existence test, so an optional file whose reference
                    // leaves the model directory is an error and is not skipped like a missing
                    // one.
                    const fs::path path = resolve_resource_ref(selected, value.as_string());
                    if (!io::is_existing_file(path)) {
                        if (!required) continue;
                        throw std::runtime_error("missing model package file '" + id + "': " + path.string());
                    }
                    bundle.add_file(id, path);
                }
            }
        }
        for (const bool required : {true, false}) {
            if (const io::json::Object * tensors =
                    group_members(selected.source, required ? "tensors" : "optional_tensors")) {
                for (const auto & [id, value] : *tensors) {
                    // The prefix is handed on with the path, so several ids can draw on one tensor
                    // file and differ by prefix.
                    const TensorRef ref = resolve_tensor_source_ref(selected, value);
                    if (!io::is_existing_file(ref.path)) {
                        if (!required) continue;
                        throw std::runtime_error("missing model tensor source '" + id + "': " + ref.path.string());
                    }
                    bundle.add_tensor_source(id, ref.path, ref.prefix);
                }
            }
        }
        return bundle;
    } catch (const std::exception & e) {
        throw std::runtime_error("failed to load model resources using " + selected.description + " source '" +
                                 selected.format + "': " + e.what());
    }
}

assets::ResourceBundle load_resource_bundle_for_family(const fs::path & model_path, std::string_view family) {
    // The override in force is read before the new scope is opened, then passed to it together
    // with the model path. The scope object lives until the function returns, so both the lookup
    // of the default spec and the loading run under it.
    const std::optional<fs::path> current = active_spec_override();
    ScopedSpecOverride scope(current, model_path);
    return load_resource_bundle(model_path, default_package_spec_path(family));
}

// The listing counterpart of load_resource_bundle: it selects the source in the same way but
// returns ids and paths. A missing required file does not throw here; its entry is still in the
// list.
std::vector<assets::ResourceFile> discover_resources(const fs::path & model_path, const fs::path & spec,
                                                     ResourceKind kind) {
    const SelectedSource selected = require_selected_source(model_path, spec);
    try {
        const bool files = kind == ResourceKind::files;
        std::vector<assets::ResourceFile> out =
            resources_from_resource_map(selected, files ? "files" : "tensors", true);
        // Optional entries follow the required ones. The same id in both groups would appear
        // twice, as nothing here merges them.
        for (assets::ResourceFile & f :
             resources_from_resource_map(selected, files ? "optional_files" : "optional_tensors", false)) {
            out.push_back(std::move(f));
        }
        return out;
    } catch (const std::exception & e) {
        throw std::runtime_error("failed to discover model resources using " + selected.description + " source '" +
                                 selected.format + "': " + e.what());
    }
}

}  // namespace engine::model_spec

namespace engine::runtime {

// Carries id and path over in the order of discover_resources, required entries first. Errors pass
// through unchanged, already wrapped with the description of the spec.
std::vector<NamedAsset> discover_named_assets_from_package_spec(const std::filesystem::path & model_path,
                                                                const std::filesystem::path & spec,
                                                                model_spec::ResourceKind kind) {
    std::vector<NamedAsset> out;
    for (const assets::ResourceFile & f : model_spec::discover_resources(model_path, spec, kind)) {
        out.push_back(NamedAsset{f.id, f.path});
    }
    return out;
}

}  // namespace engine::runtime

// Spec discovery. The context is thread-local, so a load on one thread never
// sees another thread's override. The embedded spec of the active GGUF is
// read at most once per scope: the checked flag is set before the read, so
// a failing read reaches its first caller only.
//
// The working-directory walk reads documents from every ancestor's
// model_specs directory; one that another user owns or may write could
// plant a document, so such directories are passed over.
#include "framework/model_spec/spec_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <stdexcept>

#include "framework/io/filesystem.h"
#include "framework/io/json.h"

namespace engine::model_spec {
namespace fs = std::filesystem;
namespace {

// Lookup state of one thread. ScopedSpecOverride swaps the two paths and drops the embedded
// document along with them, because that document belongs to the GGUF the model path leads to.
// Scopes leave the warning set alone, so it lives as long as the thread.
struct SpecContext {
    std::optional<fs::path> active_model_spec_override;
    std::optional<fs::path> active_model_path;
    // Read together with the flag below: empty with the flag clear means nobody has looked yet,
    // empty with the flag set means the lookup ended without a document.
    std::optional<assets::GgufEmbeddedModelSpec> active_embedded_spec;
    bool active_embedded_spec_checked = false;
    // Families whose legacy document was already reported, so repeated loads on one thread print
    // the warning once per family.
    std::set<std::string> legacy_embedded_contract_warnings;
};

SpecContext & context() {
    thread_local SpecContext ctx;
    return ctx;
}

// A function-local static is built on first use, whatever the order in which other static objects
// start up. One map serves all threads and has no lock, so it may be replaced only while no other
// thread reads it.
std::unordered_map<std::string, std::string> & builtin_table() {
    static std::unordered_map<std::string, std::string> table;
    return table;
}

std::string json_name(std::string_view family) {
    return std::string(family) + ".json";
}

// The model path may be a GGUF file or a directory that holds one. An empty result covers both a
// missing model path and a path that yields no GGUF; callers treat the two alike.
std::optional<fs::path> active_gguf_path() {
    const SpecContext & ctx = context();
    if (!ctx.active_model_path) return std::nullopt;
    if (is_gguf_file(*ctx.active_model_path)) return fs::weakly_canonical(*ctx.active_model_path);
    if (std::optional<fs::path> found = assets::find_directory_gguf(*ctx.active_model_path)) {
        return fs::weakly_canonical(*found);
    }
    return std::nullopt;
}

// A missing file and a document of another family both answer false, which lets the caller try its
// next location. The family must match exactly, letter case included.
bool external_spec_matches_family(const fs::path & p, std::string_view family) {
    if (!io::is_existing_file(p)) return false;
    std::string found;
    try {
        found = io::json::parse_file(p).require("family").as_string();
    } catch (const std::exception & e) {
        // A candidate that exists but can't be parsed, or has no usable "family", ends the whole
        // lookup with its path in the message. Answering false instead would quietly pick a
        // document from a later location.
        throw std::runtime_error("invalid candidate model spec '" + p.string() + "' while resolving family '" +
                                 std::string(family) + "': " + e.what());
    }
    return found == family;
}

// Owned by this user or root, and not writable by other users.
bool trusted_spec_directory(const fs::path & dir) {
    struct stat st {};
    // stat follows symbolic links, so owner and mode are those of the directory finally reached. A
    // failed stat counts as a refusal.
    if (::stat(dir.c_str(), &st) != 0) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    // Group write access is accepted only when the directory's group is the process's effective
    // group.
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()) return false;
    return true;
}

// Walks from the working directory up to the root, so the nearest matching document wins. From
// /a/b it looks in /a/b/model_specs, /a/model_specs and then /model_specs.
std::optional<fs::path> discover_workspace_model_spec(std::string_view family) {
    fs::path d = fs::current_path();
    for (;;) {
        const fs::path specs = d / "model_specs";
        const fs::path candidate = specs / json_name(family);
        // The order matters: the document is opened only after its directory has passed, so a
        // broken file in a refused directory is skipped instead of raising a parse error.
        if (io::is_existing_file(candidate) && trusted_spec_directory(specs) &&
            external_spec_matches_family(candidate, family)) {
            return fs::weakly_canonical(candidate);
        }
        // The root is its own parent, which is what ends the loop; the empty check covers a
        // relative path running out of components.
        const fs::path parent = d.parent_path();
        if (parent.empty() || parent == d) break;
        d = parent;
    }
    return std::nullopt;
}

// Explains a failed lookup in terms of the GGUF files found at the model path. An empty string
// means there is nothing to say about them, and the caller goes on to its own message.
std::string directory_gguf_hint(std::string_view family) {
    const SpecContext & ctx = context();
    if (!ctx.active_model_path) return {};
    const std::vector<fs::path> files = assets::directory_gguf_files(*ctx.active_model_path);
    if (files.empty()) return {};
    if (files.size() == 1) {
        return "GGUF has no embedded model spec for family '" + std::string(family) + "': " + files[0].string() +
               "; install model_specs/" + json_name(family) + " next to it, or pass --model-spec-override";
    }
    return ambiguous_directory_gguf_message(*ctx.active_model_path, files);
}

// An override that is set but missing on disk is an error, not a reason to try other locations.
// The document's own family field isn't compared here.
std::optional<fs::path> override_path(std::string_view family) {
    const SpecContext & ctx = context();
    if (!ctx.active_model_spec_override) return std::nullopt;
    fs::path p = *ctx.active_model_spec_override;
    // A directory override serves several families: /specs with family "abc" becomes
    // /specs/abc.json.
    if (io::is_existing_directory(p)) p /= json_name(family);
    if (!io::is_existing_file(p)) throw std::runtime_error("model spec override not found: " + p.string());
    return fs::weakly_canonical(p);
}

// An embedded document of another family ends the lookup, as the model itself is then not of the
// requested family.
[[noreturn]] void throw_other_family(const assets::GgufEmbeddedModelSpec & e, std::string_view family) {
    throw std::runtime_error("GGUF embeds model spec for family '" + e.family + "', not '" + std::string(family) +
                             "'");
}

}  // namespace

// Scopes must be destroyed in reverse order of creation and on the thread that made them, since
// each one restores what it found in that thread's context.
ScopedSpecOverride::ScopedSpecOverride(const std::optional<fs::path> & override_path, const fs::path & model_path) {
    SpecContext & ctx = context();
    // Copied rather than moved: override_path may refer to this very field, as
    // active_spec_override() hands out a reference to it, and it is still read below.
    previous_override = ctx.active_model_spec_override;
    previous_model_path = ctx.active_model_path;
    // An empty path means no override; stored as a path it would make override_path throw on each
    // lookup.
    ctx.active_model_spec_override =
        override_path && !override_path->empty() ? override_path : std::optional<fs::path>();
    ctx.active_model_path = model_path.empty() ? std::nullopt : std::optional<fs::path>(model_path);
    // The cached document belongs to the previous model path; kept, it would answer for the wrong
    // GGUF.
    ctx.active_embedded_spec_checked = false;
    ctx.active_embedded_spec.reset();
}

ScopedSpecOverride::~ScopedSpecOverride() {
    SpecContext & ctx = context();
    ctx.active_model_spec_override = std::move(previous_override);
    ctx.active_model_path = std::move(previous_model_path);
    // The outer scope's cached document isn't saved, so its next lookup reads the GGUF again.
    ctx.active_embedded_spec_checked = false;
    ctx.active_embedded_spec.reset();
}

bool is_gguf_file(const fs::path & path) {
    if (!io::is_existing_file(path)) return false;
    std::string ext = path.extension().string();
    // Lowers ASCII letters only, independent of the locale, so "M.GGUF" matches too. The file's
    // contents aren't examined.
    for (char & c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return ext == ".gguf";
}

std::string ambiguous_directory_gguf_message(const fs::path & directory, const std::vector<fs::path> & files) {
    std::string names;
    for (size_t i = 0; i < files.size(); ++i) names += (i ? ", " : "") + files[i].filename().string();
    return "model directory contains " + std::to_string(files.size()) + " GGUF files: " + directory.string() +
           "; found: " + names + "; pass one of them directly with --model, or keep a single GGUF in the directory";
}

// The reference points into the thread's context. Opening or closing a ScopedSpecOverride resets
// the value behind it, so copy what must outlive the current scope.
const std::optional<assets::GgufEmbeddedModelSpec> & embedded_model_spec() {
    SpecContext & ctx = context();
    if (!ctx.active_embedded_spec_checked) {
        ctx.active_embedded_spec_checked = true;
        if (std::optional<fs::path> g = active_gguf_path()) {
            ctx.active_embedded_spec = assets::read_gguf_embedded_model_spec(*g);
        }
    }
    return ctx.active_embedded_spec;
}

// Refers to the live field, so its value changes as scopes open and close.
const std::optional<fs::path> & active_spec_override() {
    return context().active_model_spec_override;
}

const std::unordered_map<std::string, std::string> & builtin_model_specs() {
    return builtin_table();
}

void replace_builtin_model_specs_for_testing(std::unordered_map<std::string, std::string> specs) {
    builtin_table() = std::move(specs);
}

// Order: override, embedded document, built-in table, files around the model, then the working
// directory and its ancestors. The first hit wins, and a built-in entry therefore hides any file
// on disk. The embedded document counts here whether or not it has a schema version, unlike in
// default_contract_spec_path.
fs::path default_package_spec_path(std::string_view family) {
    if (std::optional<fs::path> p = override_path(family)) return *p;
    const std::optional<assets::GgufEmbeddedModelSpec> & e = embedded_model_spec();
    if (e) {
        if (e->family == family) return fs::path("@gguf") / json_name(family);
        throw_other_family(*e, family);
    }
    if (builtin_model_specs().count(std::string(family)) != 0) return fs::path("@builtin") / json_name(family);
    const SpecContext & ctx = context();
    if (ctx.active_model_path) {
        const fs::path & model = *ctx.active_model_path;
        // For /m/abc/x.gguf the base is /m/abc, and the candidates run from /m/abc/model_specs
        // down to /m/model_specs.
        const fs::path base = io::is_existing_directory(model) ? model : model.parent_path();
        for (const fs::path & candidate : {base / "model_specs" / json_name(family), base / json_name(family),
                                           base / "model_spec.json",
                                           base.parent_path() / "model_specs" / json_name(family)}) {
            // model_spec.json carries no family in its name, so the family check inside the
            // document is what keeps it from being taken for another model.
            if (external_spec_matches_family(candidate, family)) return fs::weakly_canonical(candidate);
        }
    }
    if (std::optional<fs::path> found = discover_workspace_model_spec(family)) return *found;
    const std::string hint = directory_gguf_hint(family);
    if (!hint.empty()) throw std::runtime_error(hint);
    throw std::runtime_error("model spec not found for family '" + std::string(family) +
                             "' (provide --model-spec-override, embed it in the GGUF, enable PEMRIK_DEPLOYMENT_BUILD, "
                             "or install model_specs/" +
                             json_name(family) + ")");
}

fs::path default_spec_path(std::string_view family) {
    return default_package_spec_path(family);
}

// Differs from the package lookup in three ways: a GGUF without a document is normally an error,
// documents in the working directory and its ancestors come before the built-in table, and files
// beside the model aren't searched.
fs::path default_contract_spec_path(std::string_view family) {
    if (std::optional<fs::path> p = override_path(family)) return *p;
    bool legacy = false;
    if (std::optional<fs::path> g = active_gguf_path()) {
        const std::optional<assets::GgufEmbeddedModelSpec> & e = embedded_model_spec();
        if (e && e->family == family) {
            const io::json::Value doc = io::json::parse(e->json);
            // The presence of the key alone marks a current document; its value isn't looked at
            // here.
            if (doc.is_object() && doc.find("schema_version") != nullptr) return fs::path("@gguf") / json_name(family);
            // insert reports whether the family was new, so the test and the bookkeeping are one
            // step.
            if (context().legacy_embedded_contract_warnings.insert(std::string(family)).second) {
                std::cerr << "[warning][model_spec] GGUF for family '" << family
                          << "' embeds a legacy model spec. Using the current schema-v1 model contract from the "
                             "installed pemrik runtime for option validation. Regenerate the GGUF to make the "
                             "package fully standalone.\n";
            }
            // The lookup goes on with the installed documents; the flag only selects the wording
            // of the error if they yield nothing.
            legacy = true;
        } else if (e) {
            throw_other_family(*e, family);
        } else {
            // This family may fall back to an installed document when its GGUF embeds none; other
            // families go straight to the error.
            if (family == "minimax_h3") {
                if (std::optional<fs::path> found = discover_workspace_model_spec(family)) return *found;
                if (builtin_model_specs().count(std::string(family)) != 0) {
                    return fs::path("@builtin") / json_name(family);
                }
            }
            throw std::runtime_error("GGUF for family '" + std::string(family) +
                                     "' does not embed an pemrik model spec: " + g->string() +
                                     ". Published GGUF packages must embed a model spec; regenerate the GGUF or pass "
                                     "--model-spec-override.");
        }
    }
    if (std::optional<fs::path> found = discover_workspace_model_spec(family)) return *found;
    if (builtin_model_specs().count(std::string(family)) != 0) return fs::path("@builtin") / json_name(family);
    const std::string hint = directory_gguf_hint(family);
    if (!hint.empty()) throw std::runtime_error(hint);
    if (legacy) {
        throw std::runtime_error("GGUF for family '" + std::string(family) +
                                 "' embeds a legacy model spec, but no current schema-v1 model contract was found. "
                                 "Install model_specs/" +
                                 json_name(family) +
                                 ", enable PEMRIK_DEPLOYMENT_BUILD, regenerate the GGUF, or pass --model-spec-override.");
    }
    throw std::runtime_error("model contract spec not found for family '" + std::string(family) +
                             "' (provide --model-spec-override, install model_specs/" + json_name(family) +
                             ", enable PEMRIK_DEPLOYMENT_BUILD, or embed it in the GGUF)");
}

}  // namespace engine::model_spec

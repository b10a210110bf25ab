// Download objects and source entries. A source entry's references are
// only checked for form here (a root id before a colon, the root declared);
// whether what they name exists, and stays inside the model's directory,
// is decided when a model is loaded.
#include "framework/model_spec/schema/spec_sections.h"

namespace engine::model_spec {

using io::json::Value;

namespace {

// Absence passes; a member that is present must be a non-empty string, so null does not stand for
// absence.
void optional_string(const Value & object, const char * key, const std::string & location) {
    if (const Value * v = object.find(key)) require_spec_string(*v, member_location(location, key));
}

// An empty array passes, since validate_string_array checks the elements and leaves emptiness to
// its caller.
void optional_string_array(const Value & object, const char * key, const std::string & location) {
    if (const Value * v = object.find(key)) validate_string_array(*v, nullptr, member_location(location, key), "");
}

std::string required_string(const Value & object, const char * key, const std::string & location) {
    return require_spec_string(require_spec_field(object, key, location), member_location(location, key));
}

// The root id of a reference "<root>:<path>"; the colon must be there and
// must not come first.
std::string reference_root(const std::string & reference, const std::string & location) {
    // The first colon splits the reference and later ones belong to the path: "weights:a:b" gives
    // the root "weights". An empty path, as in "weights:", is accepted; at load time it means the
    // root itself.
    const size_t colon = reference.find(':');
    if (colon == std::string::npos || colon == 0) fail(location, "invalid resource reference '" + reference + "'");
    return reference.substr(0, colon);
}

}  // namespace

// The kind decides which members are looked at, so it is checked against the vocabulary before the
// branches. Members that a branch does not name are ignored, not refused.
void validate_download(const Value & download, std::string_view location) {
    const std::string w(location);
    if (!download.is_object()) fail(w, "expected object");
    const std::string kind = required_string(download, "kind", w);
    validate_enum(kind, vocab::download_kinds(), w + ".kind", "download kind");
    if (kind == "huggingface_snapshot" || kind == "modelscope_snapshot") {
        required_string(download, "repo", w);
        optional_string(download, "revision", w);
        optional_string_array(download, "include", w);
        optional_string_array(download, "exclude", w);
        optional_string(download, "strip_prefix", w);
        // Tested by hand because the helpers above cover strings and string arrays; absence passes
        // here too.
        if (const Value * gated = download.find("gated"); gated != nullptr && !gated->is_bool()) {
            fail(w + ".gated", "expected bool");
        }
    } else if (kind == "local_snapshot") {
        required_string(download, "path", w);
        optional_string_array(download, "include", w);
    } else if (kind == "converter") {
        required_string(download, "converter", w);
        required_string(download, "description", w);
    } else {
        // Takes whichever kinds of the vocabulary have no branch above. A kind newly added to
        // download_kinds lands here and must give a "reason" until it gets a branch of its own.
        required_string(download, "reason", w);
    }
}

void validate_legacy_source(const Value & source, std::string_view location) {
    const std::string s(location);
    if (!source.is_object()) fail(s, "expected object");
    validate_enum(required_string(source, "format", s), vocab::source_formats(), s + ".format", "format");
    const Value & roots = require_spec_field(source, "roots", s);
    if (!roots.is_object()) fail(s + ".roots", "expected object");
    // An empty roots object passes this loop, but then a resource in the groups below has no root
    // it could name.
    for (const auto & [id, value] : roots.as_object()) {
        if (id.empty()) fail(s + ".roots", "root id must not be empty");
        require_spec_string(value, member_location(s + ".roots", id));
    }
    // The four groups share one form and may each be absent. An explicit null is refused, as it is
    // not an object.
    for (const char * group : {"files", "optional_files", "tensors", "optional_tensors"}) {
        const Value * resources = source.find(group);
        if (resources == nullptr) continue;
        const std::string g = member_location(s, group);
        if (!resources->is_object()) fail(g, "expected object");
        for (const auto & [id, value] : resources->as_object()) {
            if (id.empty()) fail(g, "resource id must not be empty");
            const std::string r = member_location(g, id);
            std::string root;
            // A resource is either the reference itself or an object with "source" and an optional
            // "prefix". In the object form, faults in the reference are located at ".source".
            if (value.is_string()) {
                root = reference_root(value.as_string(), r);
            } else if (value.is_object()) {
                const std::string reference = required_string(value, "source", r);
                root = reference_root(reference, r + ".source");
                optional_string(value, "prefix", r);
            } else {
                fail(r, "expected object");
            }
            // Looked up in this entry's own roots, so one source entry cannot use a root that
            // another one declares.
            if (roots.find(root) == nullptr) fail(r, "unknown root '" + root + "'");
        }
    }
}

}  // namespace engine::model_spec

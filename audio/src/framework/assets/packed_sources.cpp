// Namespaces of packed files. A prefixed view shows the tensors
// "<prefix>/<name>" of another source under "<name>"; a composite shows
// several sources as one, each under its own prefix. Both only route
// names: the wrapped sources read, decode and upload, and their errors
// pass through naming the full name.
#include <algorithm>
#include <unordered_map>

#include "framework/assets/sources.h"
#include "framework/assets/tensor_source_detail.h"

namespace engine::assets {

using namespace detail;

namespace {

// Backslashes become '/', then leading and trailing '/' go.
std::string normalise_prefix(std::string_view prefix) {
    std::string p(prefix);
    std::replace(p.begin(), p.end(), '\\', '/');
    // A prefix of nothing but slashes has no character to keep and gives an empty string; the
    // callers decide what an empty prefix means.
    const size_t first = p.find_first_not_of('/');
    if (first == std::string::npos) {
        return {};
    }
    // A kept character exists, so last is at least first. "\models\tts/" gives "models/tts"; a
    // doubled slash inside the text stays.
    const size_t last = p.find_last_not_of('/');
    return p.substr(first, last - first + 1);
}

// Works from a table of short to full names fixed at construction. has_tensor is answered from
// that table alone; reads by name translate the name first and then call the wrapped source, so a
// name outside the namespace never reaches it.
class PrefixedTensorSourceView final : public TensorSource {
public:
    PrefixedTensorSourceView(TensorSourcePtr source, std::string prefix,
                             std::unordered_map<std::string, std::string> names)
        : source_(std::move(source)), prefix_(std::move(prefix)), names_(std::move(names)) {}

    const std::filesystem::path & source_path() const override { return source_->source_path(); }
    bool has_tensor(std::string_view name) const override { return names_.count(std::string(name)) != 0; }

    TensorMetadata require_metadata(std::string_view name) const override {
        TensorMetadata m = source_->require_metadata(require_name(name));
        // The wrapped source answers under the full name; the short one is put back so that a
        // caller can pass m.name to this view again.
        m.name = name;
        return m;
    }

    std::vector<TensorMetadata> tensors() const override {
        std::vector<TensorMetadata> out;
        out.reserve(names_.size());
        for (const auto & [short_name, full] : names_) {
            out.push_back(require_metadata(short_name));
        }
        sort_by_name(out);
        return out;
    }

    // Acts on the whole wrapped source, not on this namespace alone, so other views over the same
    // source are affected as well.
    void release_storage() const override { source_->release_storage(); }

    RawTensorData require_tensor_data(std::string_view name) const override {
        RawTensorData raw = source_->require_tensor_data(require_name(name));
        raw.name = name;
        return raw;
    }

    std::vector<float> require_f32(std::string_view name,
                                   const std::optional<std::vector<int64_t>> & expected) const override {
        return source_->require_f32(require_name(name), expected);
    }

    std::optional<std::vector<float>> optional_f32(
        std::string_view name, const std::optional<std::vector<int64_t>> & expected) const override {
        // Only a name missing from the table gives nullopt; a present tensor goes through
        // require_f32, so an error raised there still reaches the caller.
        if (!has_tensor(name)) {
            return std::nullopt;
        }
        return require_f32(name, expected);
    }

    void set_backend_tensor(dade_tensor * tensor, std::string_view name, TensorStorageType storage_type,
                            const std::vector<int64_t> & shape) const override {
        source_->set_backend_tensor(tensor, require_name(name), storage_type, shape);
    }

    void set_backend_f32_tensor(dade_tensor * tensor, std::string_view name,
                                const std::vector<int64_t> & shape) const override {
        source_->set_backend_tensor(tensor, require_name(name), TensorStorageType::f32, shape);
    }

    int64_t require_i64_scalar(std::string_view name) const override {
        return source_->require_i64_scalar(require_name(name));
    }

private:
    // The returned reference points into names_, which no method changes, so it stays valid as
    // long as the view does. prefix_ serves only the error text here.
    const std::string & require_name(std::string_view name) const {
        auto it = names_.find(std::string(name));
        if (it == names_.end()) {
            fail("missing tensor in namespace " + prefix_ + ": " + std::string(name));
        }
        return it->second;
    }

    TensorSourcePtr source_;
    std::string prefix_;
    std::unordered_map<std::string, std::string> names_;
};

}  // namespace

TensorSourcePtr make_prefixed_tensor_source(TensorSourcePtr source, std::string_view prefix) {
    if (!source) {
        fail("prefixed tensor source requires a source");
    }
    // An empty prefix returns the source itself, without a view, but one that only becomes empty
    // by normalising, such as "/", is refused below.
    if (prefix.empty()) {
        return source;
    }
    std::string normalised = normalise_prefix(prefix);
    if (normalised.empty()) {
        fail("packed tensor source prefix is empty");
    }
    // The slash is part of the match: for prefix "dec", "dec/w" is taken as "w", while "decoder/w"
    // is not, since its fourth character is "o".
    const std::string scan = normalised + "/";
    std::unordered_map<std::string, std::string> names;
    for (const TensorMetadata & m : source->tensors()) {
        if (m.name.compare(0, scan.size(), scan) == 0) {
            names.emplace(m.name.substr(scan.size()), m.name);
        }
    }
    // A view without tensors is refused, so a misspelt prefix fails when the view is requested and
    // not at the first read.
    if (names.empty()) {
        fail("packed GGUF namespace does not exist: " + normalised);
    }
    return std::make_shared<PrefixedTensorSourceView>(std::move(source), std::move(normalised), std::move(names));
}

// ---- composite -------------------------------------------------------------

CompositeTensorSource::CompositeTensorSource(std::filesystem::path root, std::vector<Component> components)
    : root_(std::move(root)), components_(std::move(components)) {
    for (size_t k = 0; k < components_.size(); ++k) {
        Component & c = components_[k];
        if (!c.source) {
            fail("prefixed tensor source requires a source");
        }
        // Stored back in normalised form. Here an empty result is allowed, and the component's
        // tensors then appear under their own names at the top level.
        c.prefix = normalise_prefix(c.prefix);
        for (const TensorMetadata & m : c.source->tensors()) {
            std::string routed = c.prefix.empty() ? m.name : c.prefix + "/" + m.name;
            // Joined names must be unique, prefixes need not be: prefix "a" with tensor "b/w" and
            // prefix "a/b" with tensor "w" both give "a/b/w", and the second is refused. The route
            // keeps the component's index and the name the component itself knows.
            if (!routes_.emplace(routed, Route{k, m.name}).second) {
                fail("duplicate packed tensor name: " + routed);
            }
        }
    }
}

// Reads by name resolve it here first, so an unknown one fails before a component is called.
const CompositeTensorSource::Route & CompositeTensorSource::require_route(std::string_view name) const {
    auto it = routes_.find(std::string(name));
    if (it == routes_.end()) {
        fail("missing packed tensor: " + std::string(name));
    }
    return it->second;
}

bool CompositeTensorSource::has_tensor(std::string_view name) const { return routes_.count(std::string(name)) != 0; }

TensorMetadata CompositeTensorSource::require_metadata(std::string_view name) const {
    const Route & r = require_route(name);
    TensorMetadata m = owner(r).require_metadata(r.name);
    m.name = name;
    return m;
}

std::vector<TensorMetadata> CompositeTensorSource::tensors() const {
    std::vector<TensorMetadata> out;
    out.reserve(routes_.size());
    for (const auto & [routed, route] : routes_) {
        out.push_back(require_metadata(routed));
    }
    sort_by_name(out);
    return out;
}

void CompositeTensorSource::release_storage() const {
    // Walks the components and not the routes, so each is asked once however many tensors it
    // holds.
    for (const Component & c : components_) {
        c.source->release_storage();
    }
}

RawTensorData CompositeTensorSource::require_tensor_data(std::string_view name) const {
    const Route & r = require_route(name);
    RawTensorData raw = owner(r).require_tensor_data(r.name);
    raw.name = name;
    return raw;
}

std::vector<float> CompositeTensorSource::require_f32(std::string_view name,
                                                      const std::optional<std::vector<int64_t>> & expected) const {
    const Route & r = require_route(name);
    return owner(r).require_f32(r.name, expected);
}

std::optional<std::vector<float>> CompositeTensorSource::optional_f32(
    std::string_view name, const std::optional<std::vector<int64_t>> & expected) const {
    if (!has_tensor(name)) {
        return std::nullopt;
    }
    return require_f32(name, expected);
}

void CompositeTensorSource::set_backend_tensor(dade_tensor * tensor, std::string_view name,
                                               TensorStorageType storage_type,
                                               const std::vector<int64_t> & shape) const {
    const Route & r = require_route(name);
    owner(r).set_backend_tensor(tensor, r.name, storage_type, shape);
}

void CompositeTensorSource::set_backend_f32_tensor(dade_tensor * tensor, std::string_view name,
                                                   const std::vector<int64_t> & shape) const {
    const Route & r = require_route(name);
    owner(r).set_backend_tensor(tensor, r.name, TensorStorageType::f32, shape);
}

int64_t CompositeTensorSource::require_i64_scalar(std::string_view name) const {
    const Route & r = require_route(name);
    return owner(r).require_i64_scalar(r.name);
}

}  // namespace engine::assets

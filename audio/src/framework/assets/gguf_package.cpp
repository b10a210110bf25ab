// GGUF package conversion; see gguf_package.h. The inputs become one
// composite source (each under its normalised prefix), its listing the
// written tensors, each stored in the type the weight type, the overrides
// and the NF4 option choose. The tensor library writes the metadata part;
// tensor data is streamed after it one tensor at a time into a temporary
// beside the output, which is synced and renamed over the output only once
// it is complete (then the directory is synced), so a reader sees the old
// package or the whole new one and a failure leaves no temporary behind.
// Every dim, element count and byte size is checked before the library is
// asked to describe a tensor: its own checks end the process.
#include "framework/assets/gguf_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "atomic_write.h"
#include "dade-quantize.h"
#include "framework/assets/bnb_nf4.h"
#include "framework/assets/row_encoders.h"
#include "framework/assets/sources.h"
#include "framework/assets/tensor_source_detail.h"
#include "framework/assets/weight_norm_fold.h"
#include "framework/io/filesystem.h"
#include "framework/io/json.h"
#include "framework/model_spec/schema/validate_spec.h"
#include "gguf.h"

namespace engine::assets {

namespace fs = std::filesystem;
using detail::fail;
using detail::lower_ascii;

namespace {

// Files discovered under the root larger than this are left out.
constexpr uint64_t kMaxDiscoveredSidecarBytes = uint64_t{64} << 20;

// One tensor of the package. The metadata keeps the source name, by which the data is read later;
// for an NF4 weight its dtype and shape are replaced by the target type and the logical shape. The
// GGUF name, type and storage are filled in when the tensor infos are built.
struct OutputTensor {
    TensorMetadata metadata;
    std::string gguf_name;
    dade_type type = DADE_TYPE_F32;
    TensorStorageType storage = TensorStorageType::native;
    bool nf4 = false;
    BnbNf4QuantState nf4_state;
};

// Frees the two contexts on every way out.
struct Contexts {
    dade_context * meta = nullptr;
    gguf_context * gguf = nullptr;
    ~Contexts() {
        gguf_free(gguf);
        dade_free(meta);
    }
};

std::string errno_text(int error) { return std::strerror(error); }

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Backslashes become slashes first, so that both kinds are trimmed from the ends: "\vae\enc/"
// gives "vae/enc". A prefix of slashes alone counts as no prefix. Two dots are refused wherever
// they stand, even inside a word such as "a..b".
std::string normalise_prefix(std::string_view prefix) {
    std::string p(prefix);
    std::replace(p.begin(), p.end(), '\\', '/');
    const size_t first = p.find_first_not_of('/');
    if (first == std::string::npos) return {};
    const size_t last = p.find_last_not_of('/');
    p = p.substr(first, last - first + 1);
    if (p == "." || p.find("..") != std::string::npos) fail("invalid packed GGUF tensor prefix: " + p);
    return p;
}

TensorSourcePtr open_input(const TensorSourceInput & input) {
    if (!io::is_existing_file(input.path)) fail("input tensor source does not exist: " + input.path.string());
    try {
        return open_tensor_source(input.path);
    } catch (const std::exception & e) {
        // Wrapped with the path, so that a conversion of several inputs says which of them could
        // not be opened.
        fail("failed to open tensor source " + input.path.string() + ": " + e.what());
    }
}

// A star is a wildcard only as the last character: "decoder.*" matches "decoder.conv.weight", and
// "*" alone matches every name. Elsewhere it is compared literally. An empty pattern matches
// nothing.
bool matches_pattern(const std::string & pattern, const std::string & name) {
    if (pattern.empty()) return false;
    if (pattern.back() == '*') return starts_with(name, std::string_view(pattern).substr(0, pattern.size() - 1));
    return pattern == name;
}

bool float_or_quantised(dade_type type) {
    return type == DADE_TYPE_F32 || type == DADE_TYPE_F16 || type == DADE_TYPE_BF16 || dade_is_quantized(type);
}

// Quantised types encode a row in whole blocks, and a row is the last dimension: with blocks of 32
// a row of 96 fits and one of 100 does not. A scalar has no row, so it never qualifies.
bool last_dim_divisible(const std::vector<int64_t> & shape, dade_type type) {
    const int64_t block = dade_blck_size(type);
    return !shape.empty() && block > 0 && shape.back() % block == 0;
}

// Dims positive, and the element count and byte size of the tensor in the
// chosen type within 63 bits; returns the byte size.
uint64_t checked_tensor_bytes(const TensorMetadata & m, dade_type type) {
    // The count is not returned; it is formed only so that a shape whose element count leaves 63
    // bits is refused here.
    int64_t count = 1;
    for (int64_t d : m.shape) {
        if (d <= 0) fail("tensor shape contains a non-positive dimension: " + m.name);
        if (__builtin_mul_overflow(count, d, &count)) fail("tensor element count overflow: " + m.name);
    }
    // A scalar counts as a row of one element. For F32 with shape [3, 5] the block is 1 and the
    // row 5, so a row takes 20 bytes and the outer dimension below makes it 60.
    const int64_t row = m.shape.empty() ? 1 : m.shape.back();
    const int64_t block = dade_blck_size(type);
    if (block <= 0 || row % block != 0) {
        fail("tensor row size is not divisible by the block size of " + std::string(dade_type_name(type)) + ": " +
             m.name);
    }
    uint64_t bytes = static_cast<uint64_t>(row / block) * dade_type_size(type);
    if (bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail("tensor byte size overflow: " + m.name);
    for (size_t i = 0; i + 1 < m.shape.size(); ++i) {
        if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(m.shape[i]), &bytes) ||
            bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            fail("tensor byte size overflow: " + m.name);
        }
    }
    return bytes;
}

// The type goes into the tensor info; the storage decides how the data is read when it is written.
// Native storage means the source bytes are copied as they are.
struct TypeChoice {
    dade_type type;
    TensorStorageType storage;
};

// Picks the stored type in falling order of weight: the NF4 target, then the first override that
// matches, then the package-wide target, and failing those the source type. The two quantised
// cases differ in strictness: an override that cannot be met fails, while the package-wide target
// passes over tensors it does not suit.
TypeChoice choose_type(const TensorMetadata & m, dade_type src, bool nf4, dade_type nf4_target,
                       const std::optional<TensorStorageType> & nf4_storage, TensorStorageType weight_type,
                       const std::optional<dade_type> & target, const std::vector<GgufTensorTypeOverride> & overrides) {
    const size_t rank = m.shape.size();
    TypeChoice choice{src, TensorStorageType::native};
    const GgufTensorTypeOverride * match = nullptr;
    for (const GgufTensorTypeOverride & o : overrides) {
        if (matches_pattern(o.pattern, m.name)) {
            // The first match wins, so a narrow pattern has to come before a broad one that also
            // covers the name.
            match = &o;
            break;
        }
    }
    if (match != nullptr) {
        // A native override leaves the choice at the source type, and because the match skips the
        // branch below, it also shields the tensor from the package-wide target.
        if (match->type != TensorStorageType::native) {
            const dade_type type = dade_type_for_tensor_storage(match->type);
            if (dade_is_quantized(type) && (!float_or_quantised(src) || rank != 2 || !last_dim_divisible(m.shape, type))) {
                fail("GGUF tensor type override cannot quantize tensor: " + m.name);
            }
            choice = {type, match->type};
        }
    } else if (target) {
        const std::string lowered = lower_ascii(m.name);
        const bool special = lowered.find("embed") != std::string::npos || lowered.find("codebook") != std::string::npos;
        const bool weight_like =
            ends_with(m.name, ".weight") && rank == 2 && !special && last_dim_divisible(m.shape, *target);
        // A plain float target takes every float or quantised tensor that has a dimension,
        // embeddings and biases included. The name and shape tests matter only for a quantised
        // target: there a "proj.weight" of [64, 100] with blocks of 32 keeps its source type,
        // while "embed.weight" goes to F16.
        if (!dade_is_quantized(*target)) {
            if (float_or_quantised(src) && rank >= 1) choice = {*target, weight_type};
        } else if (weight_like && float_or_quantised(src)) {
            choice = {*target, weight_type};
        } else if (special && float_or_quantised(src) && rank >= 1) {
            // A scalar has no row to convert: it keeps its type.
            choice = {DADE_TYPE_F16, TensorStorageType::f16};
        }
    }
    // Comes last so that neither an override nor the package-wide target can change an NF4 weight.
    // The option can be dereferenced because the nf4 flag is set only when it is present.
    if (nf4) choice = {nf4_target, *nf4_storage};
    return choice;
}

std::string extension_of(const fs::path & path) { return lower_ascii(path.extension().string()); }

// ---- sidecars -------------------------------------------------------------

struct Sidecar {
    // The name under which the file is stored in the package, with forward slashes; for a
    // discovered file it is relative to the root.
    std::string name;
    fs::path path;
};

bool is_dot_name(const fs::path & p) {
    const std::string n = p.filename().string();
    return !n.empty() && n[0] == '.';
}

// Under root, element by element: a link whose target leaves the root is
// not a file of the model.
bool inside(const fs::path & root, const fs::path & path) {
    std::error_code ec;
    // Links are resolved before comparing, so root has to be canonical too. Going element by
    // element keeps "/models/ab" from passing as a child of "/models/a", which a plain text prefix
    // test would allow. A dangling link cannot be resolved and counts as outside.
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    auto r = root.begin();
    auto p = real.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == real.end() || *r != *p) return false;
    }
    return true;
}

// Checks the explicit files, then walks the root for others. An explicit file takes the place of a
// discovered one with the same name. The result lists the discovered files in sorted order, then
// the explicit ones in the caller's order.
std::vector<Sidecar> collect_sidecars(const fs::path & root, const fs::path & output, const fs::path & temporary,
                                      const std::vector<GgufEmbeddedFile> & explicit_files) {
    std::vector<Sidecar> explicit_list;
    std::unordered_set<std::string> destinations;
    for (const GgufEmbeddedFile & f : explicit_files) {
        // Normalising folds inner dots away: "a/../b.json" becomes "b.json". A path that climbs
        // out keeps its ".." at the front, so testing the first element is enough. A destination
        // such as "dir/" has no file name and is refused.
        const fs::path normal = f.destination.lexically_normal();
        if (normal.empty() || normal == "." || normal.has_root_directory() || !normal.has_filename() ||
            *normal.begin() == "..") {
            fail("invalid embedded sidecar destination: " + f.destination.string());
        }
        if (!io::is_existing_file(f.source)) fail("embedded sidecar source does not exist: " + f.source.string());
        const std::string name = normal.generic_string();
        // Compared after normalising, so "a/x.json" and "a/./x.json" count as the same
        // destination.
        if (!destinations.insert(name).second) fail("duplicate embedded sidecar destination: " + name);
        explicit_list.push_back({name, f.source});
    }

    std::vector<fs::path> found;
    try {
        const fs::path canonical_root = fs::canonical(root);
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const fs::directory_entry & entry = *it;
            // Dot-files and dot-folders (.git, .cache, editors' files) are
            // not the model's.
            if (is_dot_name(entry.path())) {
                // Skipping the entry alone would still let the iterator descend into the folder on
                // its next step. Linked folders need no such call, since the iterator does not
                // follow them by default.
                if (entry.is_directory() && !entry.is_symlink()) it.disable_recursion_pending();
                continue;
            }
            if (!entry.is_regular_file()) continue;
            // The regular-file test above follows links, so a link to a file gets this far and is
            // kept only if its target lies under the root.
            if (entry.is_symlink() && !inside(canonical_root, entry.path())) continue;
            const std::string ext = extension_of(entry.path());
            if (ext == ".safetensors" || ext == ".gguf" || ext == ".bin" || ext == ".pt" || ext == ".pth") continue;
            const fs::path weak = fs::weakly_canonical(entry.path());
            // When a package is overwritten, the old one may lie under the root, as may a leftover
            // temporary. The extension test does not catch a name ending in ".tmp" or an output
            // with an unusual extension, so both paths are compared directly.
            if (weak == output || weak == temporary) continue;
            if (entry.file_size() > kMaxDiscoveredSidecarBytes) continue;
            if (destinations.count(entry.path().lexically_relative(root).generic_string()) != 0) continue;
            found.push_back(entry.path());
        }
    } catch (const fs::filesystem_error & e) {
        fail(std::string("failed to enumerate model sidecars: ") + e.what());
    }
    // Directory order is unspecified; sorting makes the same folder give the same package.
    std::sort(found.begin(), found.end());
    std::vector<Sidecar> out;
    for (const fs::path & p : found) out.push_back({p.lexically_relative(root).generic_string(), p});
    out.insert(out.end(), explicit_list.begin(), explicit_list.end());
    return out;
}

// ---- writing --------------------------------------------------------------

// The package being written, through the shared atomic writer: unnamed
// until it is complete, then put in place of the output in one step (never
// removed first, so a reader finds the old package until the new one is in
// place) and the folder synced, so that a kill leaves nothing behind and
// the new name survives a crash. `path` is the name earlier versions wrote
// beside the output; a leftover there (a file or a link) is removed.
class Temporary {
public:
    // Only stores the name; nothing on disk changes until create() is called. That call must come
    // before write() and commit(), which use the file it makes.
    explicit Temporary(fs::path path) : path_(std::move(path)) {}
    Temporary(const Temporary &) = delete;
    Temporary & operator=(const Temporary &) = delete;

    void create(const fs::path & output) {
        // A missing leftover is the normal case and no error. For a link, unlink removes the link
        // itself and leaves its target alone.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            fail("failed to write GGUF metadata: " + path_.string() + ": " + errno_text(errno));
        }
        file_ = std::make_unique<atomic_write::File>(output.string());
        if (!file_->ok()) fail("failed to write GGUF metadata: " + file_->error());
    }

    // False with errno set on a failed write.
    bool write(const void * data, size_t size) {
        if (file_->write(data, size)) return true;
        errno = file_->error_number();
        return false;
    }

    void finish() {}

    void commit(const fs::path & output) {
        if (!file_->commit()) fail("failed to replace GGUF output: " + output.string() + ": " + file_->error());
    }

    const fs::path & path() const { return path_; }

private:
    fs::path path_;
    std::unique_ptr<atomic_write::File> file_;
};

// Run before the spec is put into the header, so a document that does not parse, breaks the schema
// or names another family stops the conversion before anything is written.
void check_model_spec(const GgufEmbeddedModelSpec & spec) {
    if (spec.family.empty()) fail("embedded model spec has an empty family");
    const std::string where = "embedded GGUF model spec for family '" + spec.family + "'";
    const io::json::Value document = io::json::parse(spec.json);
    model_spec::validate_spec(document, where);
    // The loader reads an embedded document only under its own family.
    const io::json::Value * family = document.find("family");
    if (family == nullptr || !family->is_string() || family->as_string() != spec.family) {
        fail("embedded model spec family does not match its JSON: " + spec.family);
    }
}

}  // namespace

// Steps 1 to 15 check the request and build the header in memory; the output folder is touched
// only in step 16. Reading and converting tensor data happens there too, so a failure can still
// come late, but the output is replaced only by the commit at the very end.
void convert_tensor_sources_to_gguf(const std::vector<TensorSourceInput> & inputs, const fs::path & output,
                                    TensorStorageType weight_type, bool overwrite, bool embed_sidecars,
                                    const fs::path & sidecar_root, const std::vector<GgufEmbeddedFile> & embedded_files,
                                    const std::optional<GgufEmbeddedModelSpec> & model_spec,
                                    GgufConversionOptions options) {
    // 1. arguments
    if (inputs.empty()) fail("GGUF conversion requires at least one tensor source");
    if (io::is_existing_file(output) && !overwrite) fail("GGUF output already exists: " + output.string());

    // 2. opening
    std::vector<TensorSourcePtr> opened;
    for (const TensorSourceInput & input : inputs) opened.push_back(open_input(input));

    // 3. sidecar root
    fs::path root = !sidecar_root.empty() ? sidecar_root : inputs.front().path.parent_path();
    // A bare file name has an empty parent path, which stands for the current folder.
    if (root.empty()) root = ".";
    // Resolved before its last element is used as the package name: "." would otherwise give "."
    // instead of the folder's name. Sidecar and source paths are made relative to this form as
    // well.
    root = fs::weakly_canonical(root);
    if (!io::is_existing_directory(root)) fail("GGUF sidecar root is not a directory: " + root.string());

    // 4. composite
    std::vector<CompositeTensorSource::Component> components;
    std::unordered_set<std::string> routed;
    for (size_t k = 0; k < opened.size(); ++k) {
        const std::string prefix = normalise_prefix(inputs[k].prefix);
        for (const TensorMetadata & m : opened[k]->tensors()) {
            const std::string name = prefix.empty() ? m.name : prefix + "/" + m.name;
            // Inputs may share a prefix as long as the full names differ: "conv.weight" under
            // "vae" becomes "vae/conv.weight", and a second input giving that same name fails here
            // rather than leaving two tensors behind one name.
            if (!routed.insert(name).second) fail("duplicate packed GGUF tensor name: " + name);
        }
        components.push_back({prefix, opened[k]});
    }
    TensorSourcePtr source = std::make_shared<CompositeTensorSource>(root, std::move(components));

    // 5. weight-norm folding
    if (!options.weight_norm_patterns.empty()) {
        // The folded source takes the place of the composite, so the listing, the type choice and
        // the reads below all work on its tensors.
        source = make_weight_norm_folded_tensor_source(source, options.weight_norm_patterns);
    }

    // 6.-7. listing and first selection
    const std::vector<TensorMetadata> listing = source->tensors();
    if (listing.empty()) fail("cannot convert an empty tensor source to GGUF");
    // Says whether a tensor is written. Negative dimensions fail for any tensor, even one that a
    // skip prefix would drop. Tensors with a zero dimension hold no data and are left out; a
    // scalar has no dimensions and stays. Empty skip prefixes are ignored, since every name starts
    // with one.
    auto kept = [&](const TensorMetadata & m) {
        for (int64_t d : m.shape) {
            if (d < 0) fail("tensor shape contains a non-positive dimension: " + m.name);
        }
        if (std::find(m.shape.begin(), m.shape.end(), int64_t{0}) != m.shape.end()) return false;
        for (const std::string & p : options.skip_prefixes) {
            if (!p.empty() && starts_with(m.name, p)) return false;
        }
        return true;
    };
    std::vector<OutputTensor> written;
    for (const TensorMetadata & m : listing) {
        if (kept(m)) written.push_back({m, {}, DADE_TYPE_F32, TensorStorageType::native, false, {}});
    }
    if (written.empty()) fail("cannot convert a tensor source with only zero-element tensors to GGUF");

    // 8. target types
    std::optional<dade_type> target;
    if (weight_type != TensorStorageType::native) {
        target = dade_type_for_tensor_storage(weight_type);
        // No importance matrix is passed in, so types that need one are refused before any tensor
        // is read for conversion.
        if (dade_is_quantized(*target) && dade_quantize_requires_imatrix(*target)) {
            fail("requested GGUF quantization requires an importance matrix");
        }
    }
    // A placeholder until the option sets it; the uses below depend on the option being present.
    dade_type nf4_target = DADE_TYPE_COUNT;
    if (options.bnb_nf4_type) {
        nf4_target = dade_type_for_tensor_storage(*options.bnb_nf4_type);
        if (!dade_is_quantized(nf4_target) || dade_quantize_requires_imatrix(nf4_target)) {
            fail("BNB NF4 GGUF conversion currently requires a row-wise quantized target type");
        }
    }

    // 9. NF4 selection
    if (options.bnb_nf4_type) {
        // The first selection does not know about companions, so the list is built anew:
        // companions are dropped because their content goes into the decoded weight. Without the
        // option, packed codes and companions are stored like other tensors.
        written.clear();
        for (const TensorMetadata & m : listing) {
            if (!kept(m) || bnb_nf4_helper_base_name(*source, m.name)) continue;
            OutputTensor t{m, {}, DADE_TYPE_F32, TensorStorageType::native, false, {}};
            // Both signs are needed: a U8 tensor without a quant state is ordinary data and is
            // kept as it is.
            if (dtype_equals(m.dtype, "U8") && source->has_tensor(bnb_nf4_quant_state_name(m.name))) {
                t.nf4 = true;
                t.nf4_state = parse_bnb_nf4_quant_state(source->require_tensor_data(bnb_nf4_quant_state_name(m.name)));
                // From here on the tensor is described by its logical shape. A weight of 4096 x 64
                // is listed by the source as [131072, 1], and neither the type choice nor the byte
                // size would come out right from that.
                t.metadata = {m.name, dtype_for_dade_type(nf4_target), t.nf4_state.shape};
            }
            written.push_back(std::move(t));
        }
        if (written.empty()) fail("cannot convert a tensor source with no storable tensors to GGUF");
    }

    // 10. contexts
    Contexts c;
    // The context holds tensor descriptions, not their data, so its size follows the number of
    // tensors, with some room for each and 1048576 bytes as the least.
    const size_t per_tensor = dade_tensor_overhead() + 256;
    dade_init_params params{std::max<size_t>(1048576, per_tensor * written.size()), nullptr, true};
    c.meta = dade_init(params);
    if (c.meta == nullptr) fail("failed to allocate GGUF tensor metadata context");
    c.gguf = gguf_init_empty();
    if (c.gguf == nullptr) fail("failed to allocate GGUF context");

    // 11. header keys
    gguf_set_val_str(c.gguf, "general.architecture", "pemrik");
    gguf_set_val_str(c.gguf, "general.name", root.filename().string().c_str());
    gguf_set_val_str(c.gguf, "pemrik.tensor_name_format", "native");
    // The extension is in lower case and keeps its dot, as in ".safetensors".
    const std::string source_format = inputs.size() == 1 ? extension_of(inputs.front().path) : "packed";
    gguf_set_val_str(c.gguf, "pemrik.source_format", source_format.c_str());
    const std::string weight_name = target ? dtype_for_dade_type(*target) : "orig";
    gguf_set_val_str(c.gguf, "pemrik.weight_type", weight_name.c_str());
    if (options.bnb_nf4_type) gguf_set_val_str(c.gguf, "pemrik.bnb_nf4_type", dade_type_name(nf4_target));
    if (model_spec) {
        check_model_spec(*model_spec);
        gguf_set_val_u32(c.gguf, "pemrik.model_spec.version", 1);
        gguf_set_val_str(c.gguf, "pemrik.model_spec.family", model_spec->family.c_str());
        gguf_set_val_str(c.gguf, "pemrik.model_spec.json", model_spec->json.c_str());
    }

    // 12. source keys
    {
        std::vector<std::string> names, paths;
        for (const TensorSourceInput & input : inputs) {
            names.push_back(input.prefix);
            std::error_code ec;
            fs::path rel = fs::relative(input.path, root, ec);
            // An input with no usable path relative to the root is recorded by its absolute path
            // instead.
            if (ec || rel.empty()) rel = fs::absolute(input.path).lexically_normal();
            paths.push_back(rel.string());
        }
        auto set_strings = [&](const char * key, const std::vector<std::string> & values) {
            // These are pointers into the caller's strings, so the strings must stay unchanged
            // until the call below returns.
            std::vector<const char *> p;
            for (const std::string & v : values) p.push_back(v.c_str());
            gguf_set_arr_str(c.gguf, key, p.data(), p.size());
        };
        set_strings("pemrik.tensor_sources.names", names);
        set_strings("pemrik.tensor_sources.paths", paths);
    }

    const fs::path out_path = fs::weakly_canonical(output);
    // Made this early because the sidecar search must know the name in order to skip it.
    Temporary temporary(fs::path(output.string() + ".tmp"));

    // 13. sidecars
    if (embed_sidecars) {
        // The explicit files are used only in this branch; with embed_sidecars false they have no
        // effect.
        const std::vector<Sidecar> sidecars =
            collect_sidecars(root, out_path, fs::weakly_canonical(temporary.path()), embedded_files);
        if (sidecars.empty()) {
            fail("no GGUF sidecars were found; provide --root/--sidecar for a standalone GGUF or pass --no-sidecars "
                 "to explicitly create a tensor-only container");
        }
        std::vector<std::string> names;
        // One more entry than there are files: file i is the bytes from offsets[i] up to offsets[i
        // + 1]. Sizes of 10, 0 and 5 give 0, 10, 10, 15, so an empty file needs no special case.
        std::vector<uint64_t> offsets{0};
        std::string data;
        for (const Sidecar & s : sidecars) {
            const uint64_t left = kGgufMaxSidecarBytes - data.size();
            std::error_code ec;
            const uint64_t size = fs::file_size(s.path, ec);
            // If the size cannot be had, the read below is left to report the trouble.
            if (!ec && size > left) {
                fail("embedded GGUF sidecars exceed " + std::to_string(kGgufMaxSidecarBytes) +
                     " bytes in total at: " + s.path.string());
            }
            // Bounded as well, for a file that grows after it was measured.
            data += io::read_bounded_text_file(s.path, left, "embedded GGUF sidecar");
            names.push_back(s.name);
            offsets.push_back(data.size());
        }
        std::vector<const char *> p;
        for (const std::string & n : names) p.push_back(n.c_str());
        gguf_set_arr_str(c.gguf, "pemrik.embedded_files.names", p.data(), p.size());
        gguf_set_arr_data(c.gguf, "pemrik.embedded_files.offsets", GGUF_TYPE_UINT64, offsets.data(), offsets.size());
        gguf_set_arr_data(c.gguf, "pemrik.embedded_files.data", GGUF_TYPE_UINT8, data.data(), data.size());
    }

    // 14. tensor infos
    std::unordered_set<std::string> gguf_names;
    uint64_t data_end = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        OutputTensor & t = written[i];
        const TensorMetadata & m = t.metadata;
        // Has to come before the dimensions are copied, as ne has room for four.
        if (m.shape.size() > 4) fail("GGUF supports tensor ranks from 0 to 4: " + m.name);
        const dade_type src = t.nf4 ? nf4_target : dade_type_for_tensor_dtype(m.dtype);
        const TypeChoice choice = choose_type(m, src, t.nf4, nf4_target, options.bnb_nf4_type, weight_type, target,
                                              options.tensor_type_overrides);
        t.type = choice.type;
        t.storage = choice.storage;
        // Overrides already ask for rank 2 before quantising, but the NF4 target bypasses that
        // test, so the rank is checked here.
        if (t.nf4 && m.shape.size() < 2) {
            fail("BNB NF4 weight must have rank >= 2 to be stored as " + std::string(dade_type_name(t.type)) + ": " +
                 m.name);
        }
        const uint64_t bytes = checked_tensor_bytes(m, t.type);
        // Offsets are the padded sizes summed; they must stay in 63 bits too.
        const uint64_t padded = (bytes + GGUF_DEFAULT_ALIGNMENT - 1) / GGUF_DEFAULT_ALIGNMENT * GGUF_DEFAULT_ALIGNMENT;
        if (__builtin_add_overflow(data_end, padded, &data_end) ||
            data_end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            fail("GGUF tensor data size overflow: " + m.name);
        }
        t.gguf_name = m.name;
        // Names over 63 bytes, or already taken, are replaced by an alias made from the index,
        // such as "_pemrik.5". The real name is not lost: "pemrik.tensor_names" holds it at the
        // same index. An earlier tensor may really bear the alias as its name, hence the second
        // test.
        if (m.name.size() > 63 || gguf_names.count(m.name) != 0) {
            t.gguf_name = "_pemrik." + std::to_string(i);
            if (gguf_names.count(t.gguf_name) != 0) fail("failed to create a unique GGUF tensor alias");
        }
        gguf_names.insert(t.gguf_name);
        int64_t ne[4] = {1, 1, 1, 1};
        const int n_dims = m.shape.empty() ? 1 : static_cast<int>(m.shape.size());
        // The library wants the innermost dimension first: [2, 3, 5] becomes {5, 3, 2, 1}. A
        // scalar is described as one dimension of 1, and its true rank of 0 is kept in
        // "pemrik.tensor_ranks".
        for (size_t d = 0; d < m.shape.size(); ++d) ne[d] = m.shape[m.shape.size() - 1 - d];
        dade_tensor * tensor = dade_new_tensor(c.meta, t.type, n_dims, ne);
        if (tensor == nullptr) fail("failed to create GGUF tensor metadata: " + m.name);
        dade_set_name(tensor, t.gguf_name.c_str());
        // Tensors are added in the order of the written list. The name, rank and shape keys and
        // the writing loop all use the same index, so that order must not change afterwards.
        gguf_add_tensor(c.gguf, tensor);
    }

    // 15. tensor keys
    {
        std::vector<const char *> names;
        std::vector<int32_t> ranks;
        std::vector<int64_t> shapes;
        for (const OutputTensor & t : written) {
            names.push_back(t.metadata.name.c_str());
            ranks.push_back(static_cast<int32_t>(t.metadata.shape.size()));
            // All shapes run together, outermost dimension first, to be cut apart by the ranks: a
            // scalar followed by a [3, 5] tensor gives ranks 0, 2 and shapes 3, 5.
            shapes.insert(shapes.end(), t.metadata.shape.begin(), t.metadata.shape.end());
        }
        // Lends a valid address when all tensors are scalars and the shape list is empty; the
        // count passed with it is then 0.
        const int64_t none = 0;
        gguf_set_arr_str(c.gguf, "pemrik.tensor_names", names.data(), names.size());
        gguf_set_arr_data(c.gguf, "pemrik.tensor_ranks", GGUF_TYPE_INT32, ranks.data(), ranks.size());
        gguf_set_arr_data(c.gguf, "pemrik.tensor_shapes", GGUF_TYPE_INT64, shapes.empty() ? &none : shapes.data(),
                          shapes.size());
    }

    // 16. writing
    if (output.has_parent_path()) fs::create_directories(output.parent_path());
    temporary.create(output);
    {
        std::vector<uint8_t> meta(gguf_get_meta_size(c.gguf));
        gguf_get_meta_data(c.gguf, meta.data());
        if (!temporary.write(meta.data(), meta.size())) {
            fail("failed to write GGUF metadata: " + temporary.path().string() + ": " + errno_text(errno));
        }
    }
    static const uint8_t zeros[GGUF_DEFAULT_ALIGNMENT] = {};
    // Bytes of tensor data written so far. Tensor offsets count from the end of the metadata, so
    // this starts at 0 and leaves the header out.
    uint64_t done = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        const OutputTensor & t = written[i];
        const std::string & name = t.metadata.name;
        const uint64_t offset = gguf_get_tensor_offset(c.gguf, static_cast<int64_t>(i));
        if (offset < done) fail("GGUF tensor offsets are not monotonic");
        // The gap is filled from the zeros array and must not exceed its size. After a tensor of
        // 60 bytes at offset 0, the next one at 64 needs 4 zeros.
        if (offset - done > sizeof zeros) fail("GGUF tensor offsets are not monotonic");
        if (!temporary.write(zeros, offset - done)) {
            fail("failed to write GGUF tensor: " + name + ": " + errno_text(errno));
        }
        std::vector<uint8_t> bytes;
        if (t.nf4) {
            // The whole weight is expanded to f32 in memory and then encoded in the target type.
            // Both go out of scope before the next tensor, so the memory needed follows the
            // largest tensor and not the package.
            const std::vector<float> values = dequantize_bnb_nf4(*source, name, t.nf4_state);
            bytes = detail::encode_f32_tensor_data(name, values, detail::shape_from_dims(t.metadata.shape),
                                                   dade_type_for_tensor_storage(t.storage));
        } else if (t.storage != TensorStorageType::native && t.metadata.shape.empty()) {
            // A scalar has no shape the reads accept: it converts as [1].
            const RawTensorData raw = source->require_tensor_data(name);
            // Only an override to an unquantised type brings a scalar here: the package-wide
            // target asks for at least one dimension and a quantised override for two.
            const core::TensorShape one = detail::decode_shape(raw.shape);
            const dade_type stored = dade_type_for_tensor_storage(tensor_storage_type_for_dtype(raw.dtype));
            bytes = detail::encode_f32_tensor_data(
                name, detail::decode_tensor_data_f32(name, one, stored, raw.bytes.data(), raw.bytes.size()), one,
                t.type);
        } else if (t.storage != TensorStorageType::native) {
            bytes = source->require_tensor(name, t.storage, t.metadata.shape).bytes;
        } else {
            bytes = source->require_tensor_data(name).bytes;
        }
        // The header already states this size, and the offsets of later tensors rest on it, so a
        // mismatch would shift everything after it.
        if (bytes.size() != gguf_get_tensor_size(c.gguf, static_cast<int64_t>(i))) {
            fail("GGUF converted tensor byte size mismatch: " + name);
        }
        if (!temporary.write(bytes.data(), bytes.size())) {
            fail("failed to write GGUF tensor: " + name + ": " + errno_text(errno));
        }
        done = offset + bytes.size();
    }
    temporary.finish();
    // Reached only when every tensor has been written in full; a failure before this point leaves
    // the existing output in place.
    temporary.commit(output);
}

// The single-input form: an empty prefix keeps the tensor names as they are, the input's own
// folder is the sidecar root, and no explicit files or model spec are added.
void convert_tensor_source_to_gguf(const fs::path & input, const fs::path & output, TensorStorageType weight_type,
                                   bool overwrite, bool embed_sidecars) {
    fs::path root = input.parent_path();
    if (root.empty()) root = ".";
    convert_tensor_sources_to_gguf({{input, ""}}, output, weight_type, overwrite, embed_sidecars, root, {},
                                   std::nullopt, {});
}

}  // namespace engine::assets

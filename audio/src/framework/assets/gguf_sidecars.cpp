// Embedded sidecar files. A package stores its files either as two string
// arrays (names, contents) or, for binary files, as names plus offsets into
// one byte array. Names are relative paths checked to stay inside the cache
// directory. The cache directory is named by a hash of the file's path,
// size and modification time; since hashes collide, each directory records
// its full key beside it and is reused only for that key.
#include "framework/assets/gguf_sidecars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "framework/io/filesystem.h"
#include "framework/io/output_file.h"
#include "gguf.h"

namespace engine::assets {
namespace fs = std::filesystem;
namespace {

constexpr const char * kNamesKey = "pemrik.embedded_files.names";
constexpr const char * kContentsKey = "pemrik.embedded_files.contents";
constexpr const char * kOffsetsKey = "pemrik.embedded_files.offsets";
constexpr const char * kDataKey = "pemrik.embedded_files.data";
constexpr const char * kSpecVersionKey = "pemrik.model_spec.version";
constexpr const char * kSpecFamilyKey = "pemrik.model_spec.family";
constexpr const char * kSpecJsonKey = "pemrik.model_spec.json";
constexpr const char * kArchitectureKey = "general.architecture";
constexpr const char * kSourcePathsKey = "pemrik.tensor_sources.paths";

// Owns the metadata context of one GGUF file (and the data-less tensor
// context the reader creates).
class GgufMetadata {
public:
    explicit GgufMetadata(const fs::path & path) {
        gguf_init_params params{};
        params.no_alloc = true;
        params.ctx = &tensors_;
        ctx_ = gguf_init_from_file(path.c_str(), params);
        if (ctx_ == nullptr) {
            if (tensors_ != nullptr) dade_free(tensors_);
            throw std::runtime_error("failed to read GGUF metadata: " + path.string());
        }
    }
    ~GgufMetadata() {
        gguf_free(ctx_);
        if (tensors_ != nullptr) dade_free(tensors_);
    }
    GgufMetadata(const GgufMetadata &) = delete;
    GgufMetadata & operator=(const GgufMetadata &) = delete;

    const gguf_context * ctx() const { return ctx_; }
    int64_t find(const char * key) const { return gguf_find_key(ctx_, key); }
    bool is_array_of(int64_t id, gguf_type type) const {
        return id >= 0 && gguf_get_kv_type(ctx_, id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx_, id) == type;
    }

private:
    gguf_context * ctx_ = nullptr;
    dade_context * tensors_ = nullptr;
};

struct EmbeddedFile {
    std::string name;
    std::string contents;
};

std::vector<EmbeddedFile> read_embedded_files(const GgufMetadata & meta, bool with_contents) {
    const int64_t names = meta.find(kNamesKey);
    const int64_t contents = meta.find(kContentsKey);
    const int64_t offsets = meta.find(kOffsetsKey);
    const int64_t data = meta.find(kDataKey);
    std::vector<EmbeddedFile> files;
    if (names < 0 && contents < 0 && offsets < 0 && data < 0) return files;
    const gguf_context * ctx = meta.ctx();
    const bool binary = offsets >= 0 || data >= 0;
    size_t count = 0;
    if (binary) {
        if (!meta.is_array_of(names, GGUF_TYPE_STRING) || !meta.is_array_of(offsets, GGUF_TYPE_UINT64) ||
            !meta.is_array_of(data, GGUF_TYPE_UINT8) || gguf_get_arr_n(ctx, offsets) != gguf_get_arr_n(ctx, names) + 1) {
            throw std::runtime_error("GGUF embedded binary sidecar metadata is invalid");
        }
    } else if (!meta.is_array_of(names, GGUF_TYPE_STRING) || !meta.is_array_of(contents, GGUF_TYPE_STRING) ||
               gguf_get_arr_n(ctx, names) != gguf_get_arr_n(ctx, contents)) {
        throw std::runtime_error("GGUF embedded sidecar metadata is invalid");
    }
    count = gguf_get_arr_n(ctx, names);
    for (size_t i = 0; i < count; ++i) {
        const std::string stored = gguf_get_arr_str(ctx, names, i);
        const fs::path normal = fs::path(stored).lexically_normal();
        if (stored.empty() || fs::path(stored).has_root_directory() || normal.empty() || *normal.begin() == "..") {
            throw std::runtime_error("GGUF contains an unsafe embedded sidecar name: " + stored);
        }
        EmbeddedFile file{normal.generic_string(), {}};
        if (binary) {
            const auto * offs = static_cast<const uint64_t *>(gguf_get_arr_data(ctx, offsets));
            const size_t n_data = gguf_get_arr_n(ctx, data);
            if (offs[i] > offs[i + 1] || offs[i + 1] > n_data) {
                throw std::runtime_error("GGUF embedded sidecar byte range is invalid");
            }
            if (with_contents && offs[i + 1] > offs[i]) {
                const auto * bytes = static_cast<const char *>(gguf_get_arr_data(ctx, data));
                file.contents.assign(bytes + offs[i], bytes + offs[i + 1]);
            }
        } else if (with_contents) {
            file.contents = gguf_get_arr_str(ctx, contents, i);
        }
        files.push_back(std::move(file));
    }
    return files;
}

bool has_gguf_extension(const fs::path & p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return ext == ".gguf";
}

// A directory of the cache: created 0700 when missing, otherwise it must be
// a real directory (not a link) owned by this user and closed to others.
void require_private_directory(const fs::path & dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("failed to create GGUF sidecar cache directory: " + dir.string() + ": " +
                                 std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        throw std::runtime_error("GGUF sidecar cache directory is not private to this user: " + dir.string());
    }
}

// The whole content of a regular file, read without following a link; empty
// optional when it is not such a file.
std::optional<std::string> read_regular_file(const fs::path & path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string bytes;
        char buf[65536];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
        if (n == 0) out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

// Cache entries must be regular files inside the private cache, so the
// entry itself is replaced whatever it is; a link there is never followed
// to write outside the cache.
void write_cache_file(const fs::path & target, const std::string & bytes) {
    io::write_output_file(target, bytes,
                          {"failed to materialize GGUF sidecar", "failed to write GGUF sidecar",
                           "failed to materialize GGUF sidecar"},
                          {0600, true});
}

// Creates the directories between the cache directory and a target, each
// one private and not a link.
void make_private_parents(const fs::path & cache, const fs::path & relative_parent) {
    fs::path dir = cache;
    for (const fs::path & part : relative_parent) {
        if (part.empty() || part == ".") continue;
        dir /= part;
        require_private_directory(dir);
    }
}

}  // namespace

bool gguf_has_embedded_sidecars(const fs::path & path) {
    GgufMetadata meta(path);
    return !read_embedded_files(meta, false).empty();
}

std::vector<std::string> gguf_embedded_sidecar_names(const fs::path & path) {
    GgufMetadata meta(path);
    std::vector<std::string> names;
    for (EmbeddedFile & f : read_embedded_files(meta, false)) names.push_back(std::move(f.name));
    return names;
}

std::optional<GgufEmbeddedModelSpec> read_gguf_embedded_model_spec(const fs::path & path) {
    GgufMetadata meta(path);
    const int64_t version = meta.find(kSpecVersionKey);
    const int64_t family = meta.find(kSpecFamilyKey);
    const int64_t json = meta.find(kSpecJsonKey);
    if (version < 0 && family < 0 && json < 0) return std::nullopt;
    const gguf_context * ctx = meta.ctx();
    if (version < 0 || family < 0 || json < 0 || gguf_get_kv_type(ctx, version) != GGUF_TYPE_UINT32 ||
        gguf_get_kv_type(ctx, family) != GGUF_TYPE_STRING || gguf_get_kv_type(ctx, json) != GGUF_TYPE_STRING) {
        throw std::runtime_error("GGUF embedded model spec metadata is invalid");
    }
    const uint32_t v = gguf_get_val_u32(ctx, version);
    if (v != 1) throw std::runtime_error("unsupported GGUF embedded model spec version: " + std::to_string(v));
    GgufEmbeddedModelSpec spec{gguf_get_val_str(ctx, family), gguf_get_val_str(ctx, json)};
    if (spec.family.empty() || spec.json.empty()) throw std::runtime_error("GGUF embedded model spec is empty");
    return spec;
}

fs::path materialize_gguf_sidecars(const fs::path & path) {
    const fs::path canonical = fs::weakly_canonical(path);
    std::vector<EmbeddedFile> files;
    {
        GgufMetadata meta(canonical);
        files = read_embedded_files(meta, true);
    }
    if (files.empty()) throw std::runtime_error("GGUF does not contain embedded model sidecars: " + canonical.string());
    const std::string key = canonical.string() + ":" + std::to_string(fs::file_size(canonical)) + ":" +
                            std::to_string(fs::last_write_time(canonical).time_since_epoch().count());
    std::ostringstream hex;
    hex << std::hex << std::hash<std::string>{}(key);

    const fs::path root = fs::temp_directory_path() / "pemrik-gguf";
    fs::create_directories(root.parent_path());
    require_private_directory(root);
    // Each candidate directory records its key beside it; a directory that
    // records another key (a hash collision) is passed over.
    fs::path cache;
    for (int attempt = 0;; ++attempt) {
        const std::string name = hex.str() + (attempt == 0 ? "" : "-" + std::to_string(attempt));
        const fs::path dir = root / name;
        const fs::path key_file = root / (name + ".key");
        const std::optional<std::string> recorded = read_regular_file(key_file);
        if (recorded && *recorded != key) {
            if (attempt >= 16) throw std::runtime_error("GGUF sidecar cache has no free directory for: " + key);
            continue;
        }
        require_private_directory(dir);
        if (!recorded) write_cache_file(key_file, key);
        cache = dir;
        break;
    }
    for (const EmbeddedFile & f : files) {
        const fs::path target = cache / f.name;
        const std::optional<std::string> existing = read_regular_file(target);
        if (existing && *existing == f.contents) continue;
        make_private_parents(cache, fs::path(f.name).parent_path());
        write_cache_file(target, f.contents);
    }
    return cache;
}

std::vector<fs::path> directory_gguf_files(const fs::path & directory) {
    std::vector<fs::path> out;
    if (!io::is_existing_directory(directory)) return out;
    for (const fs::directory_entry & entry : fs::directory_iterator(directory)) {
        if (io::is_existing_file(entry.path()) && has_gguf_extension(entry.path())) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<fs::path> find_directory_gguf(const fs::path & directory) {
    const fs::path fixed = directory / "model.gguf";
    if (io::is_existing_file(fixed)) return fixed;
    std::vector<fs::path> files = directory_gguf_files(directory);
    if (files.size() == 1) return files.front();
    return std::nullopt;
}

PreparedModelDirectory prepare_model_directory(const fs::path & model_path, const std::string & default_file_name) {
    fs::path candidate;
    const bool is_dir = io::is_existing_directory(model_path);
    if (is_dir) {
        candidate = model_path / default_file_name;
        if (!io::is_existing_file(candidate)) {
            if (std::optional<fs::path> found = find_directory_gguf(model_path)) candidate = *found;
        }
    } else {
        if (!io::is_existing_file(model_path)) {
            throw std::runtime_error("model path does not exist: " + model_path.string());
        }
        candidate = model_path;
    }
    PreparedModelDirectory out;
    fs::path own = is_dir ? model_path : model_path.parent_path();
    if (own.empty()) own = ".";
    const fs::path own_directory = fs::weakly_canonical(own);
    if (io::is_existing_file(candidate) && has_gguf_extension(candidate)) {
        out.gguf = fs::weakly_canonical(candidate);
        out.directory = gguf_has_embedded_sidecars(candidate) ? materialize_gguf_sidecars(candidate) : own_directory;
        return out;
    }
    out.directory = own_directory;
    return out;
}

namespace {

// Whether the file begins as a GGUF file does, read without the tensor
// library, so that a file of another kind is passed over without the
// reader's log lines.
bool starts_as_gguf(const fs::path & path) {
    io::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    char magic[4] = {};
    return fd && ::pread(fd.get(), magic, sizeof magic, 0) == ssize_t(sizeof magic) && std::memcmp(magic, "GGUF", 4) == 0;
}

std::optional<PackageFolder> read_package_folder(const fs::path & path) {
    if (!starts_as_gguf(path)) return std::nullopt;
    std::vector<std::string> sources;
    bool embeds = false;
    {
        const GgufMetadata meta(path);
        const int64_t arch = meta.find(kArchitectureKey);
        if (arch < 0 || gguf_get_kv_type(meta.ctx(), arch) != GGUF_TYPE_STRING ||
            std::string(gguf_get_val_str(meta.ctx(), arch)) != "pemrik") {
            return std::nullopt;
        }
        const int64_t paths = meta.find(kSourcePathsKey);
        if (meta.is_array_of(paths, GGUF_TYPE_STRING)) {
            for (size_t i = 0; i < gguf_get_arr_n(meta.ctx(), paths); ++i) {
                sources.emplace_back(gguf_get_arr_str(meta.ctx(), paths, i));
            }
        }
        embeds = !read_embedded_files(meta, false).empty();
    }
    PackageFolder folder;
    folder.gguf = fs::weakly_canonical(path);
    fs::path own = path.parent_path();
    if (own.empty()) own = ".";
    folder.directory = embeds ? materialize_gguf_sidecars(path) : fs::weakly_canonical(own);
    // Only a name that stays inside the folder is the folder's weight file;
    // an absolute path (a weight file outside the root) names none.
    if (sources.size() == 1) {
        const fs::path normal = fs::path(sources.front()).lexically_normal();
        if (!normal.empty() && !normal.has_root_path() && *normal.begin() != "..") folder.weight_file = normal;
    }
    return folder;
}

}  // namespace

std::optional<PackageFolder> open_package_folder(const fs::path & path) {
    if (!io::is_existing_file(path) || !has_gguf_extension(path)) return std::nullopt;
    // Every loader the registry asks reads the same file: it is read once
    // for its path, size and modification time, a broken one included, so
    // that its reader's complaint is logged once.
    struct Entry {
        std::optional<PackageFolder> folder;
        std::string error;
    };
    static std::mutex mutex;
    static std::unordered_map<std::string, Entry> seen;
    std::error_code ec;
    const std::string key = fs::weakly_canonical(path, ec).string() + ":" + std::to_string(fs::file_size(path, ec)) +
                            ":" + std::to_string(fs::last_write_time(path, ec).time_since_epoch().count());
    std::lock_guard<std::mutex> lock(mutex);
    auto it = seen.find(key);
    if (it == seen.end()) {
        Entry entry;
        try {
            entry.folder = read_package_folder(path);
        } catch (const std::exception & error) {
            entry.error = error.what();
        }
        it = seen.emplace(key, std::move(entry)).first;
    }
    if (!it->second.error.empty()) throw std::runtime_error(it->second.error);
    return it->second.folder;
}

}  // namespace engine::assets

// The loader's model sources: adding, re-reading and removing sources with
// stable ids and new revisions, noticing files that changed on disk, and
// rebuilding the catalogue from the sources' records.
//
// A source is parsed on a fresh temporary loader and every record it
// produced is checked (shape, storage size, bytes within the file) and the
// files' stamps compared again before anything of it is kept, so a
// malformed or concurrently rewritten file fails its add and changes
// nothing. Operations that can fail run on a copy of the loader, assigned
// back only on success.
#include "model_loader.h"

#include "core/log.h"
#include "core/util.h"
#include "name_conversion.h"
#include "weight_type_rule_error.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <limits>
#include <set>

// Keeps a list of source records and derives the tensor catalogue from it. add_file and
// refresh_files both go through add_file_impl, which turns a parsed source into a record and calls
// rebuild_catalog, while del_file drops a record and rebuilds. Records outside FILE_SCOPE_MODEL
// stay out of the catalogue and are read through file_reader, which builds a small loader around
// one record. The stamps kept in the records let files_changed and validate_sources notice a
// rewritten file later. An id stays with its record while the revision moves on, so a holder of an
// id can tell old tensor data from new.
uint64_t next_source_revision() {
    // One counter serves the whole process, so two loaders cannot give the same number to
    // different content. It is incremented before it is returned, which makes 1 the first revision
    // and leaves 0 free for file_revision to mean an unknown id.
    static std::atomic<uint64_t> counter{ 0 };
    return ++counter;
}

namespace {

// On failure errno still holds the reason, and read_file_stamp and files_changed read it, so no
// other call may come in between.
bool stat_path(const std::string & path, struct stat & st) {
    return ::stat(path.c_str(), &st) == 0;
}

ModelLoader::FileStamp stamp_of(const std::string & path, const struct stat & st) {
    ModelLoader::FileStamp stamp;
    stamp.path  = path;
    // Anything but a regular file gets size 0, so such a path is compared by its mtime alone.
    stamp.size  = S_ISREG(st.st_mode) ? (uint64_t) st.st_size : 0;
    // The seconds are widened to 128 bits before the multiplication. 5 s and 7 ns give 5000000007,
    // so two writes within one second still differ where the file system records the difference.
    stamp.mtime = (__int128) st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

bool same_stamp(const ModelLoader::FileStamp & a, const ModelLoader::FileStamp & b) {
    return a.size == b.size && a.mtime == b.mtime;
}

// include_lora lets records of every scope through, not just one further scope.
bool in_scope(const ModelLoader::FileRecord & record, bool include_lora) {
    return record.scope == ModelLoader::FILE_SCOPE_MODEL || include_lora;
}

// The first failed check of one parsed record, or nullptr. `file_size` is
// the fresh size of the record's file.
const char * record_problem(TensorStorage & ts, size_t n_paths, const std::vector<uint64_t> & file_sizes) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // A tensor declared without dimensions becomes one-dimensional. ts is a reference into the
    // parsed map, so the corrected value is what the record later stores.
    if (ts.n_dims == 0) {
        ts.n_dims = 1;
    }
    // The type is range-checked before its block and element sizes are looked up, and file_index
    // before it indexes file_sizes.
    if (ts.n_dims < 1 || ts.n_dims > 5 || ts.type < 0 || ts.type >= DADE_TYPE_COUNT || ts.file_index >= n_paths) {
        return "invalid tensor metadata for '%s'";
    }
    // Every size computed later multiplies all five extents, so those past
    // n_dims must be the 1 the readers put there.
    int64_t elements = 1;
    for (int k = 0; k < 5; ++k) {
        const int64_t n = ts.ne[k];
        // Dividing the limit tests for overflow without overflowing: with elements at 2^40 and n
        // at 2^24, kMax / n is 2^39 - 1, so the extent is refused. A zero extent skips the
        // division and gives an empty tensor, which is allowed.
        if (n < 0 || (k >= ts.n_dims && n != 1) || (n != 0 && elements > kMax / n)) {
            return "invalid tensor dimensions for '%s'";
        }
        elements *= n;
    }
    const int64_t block     = dade_blck_size(ts.type);
    const int64_t elem_size = (int64_t) dade_type_size(ts.type) * (ts.is_f64 || ts.is_i64 ? 2 : 1);
    // The elements must fill whole blocks: with a block of 32, 4096 elements make 128 blocks,
    // while 100 elements are refused.
    if (block <= 0 || elem_size <= 0 || elements % block != 0 || elements / block > kMax / elem_size) {
        return "invalid tensor storage size for '%s'";
    }
    if (ts.index_in_zip < 0) {
        const uint64_t size = file_sizes[ts.file_index];
        // Comparing size with offset first keeps the unsigned subtraction from wrapping. For a
        // file of 1000 bytes and an offset of 900, a tensor of 100 bytes passes and one of 101
        // fails.
        if (size < ts.offset || size - ts.offset < (uint64_t) ts.nbytes_to_read()) {
            return "tensor '%s' extends beyond its model file";
        }
    }
    return nullptr;
}

} // namespace

bool ModelLoader::read_file_stamp(const std::string & path, FileStamp & out) {
    struct stat st;
    if (!stat_path(path, st)) {
        LOG_ERROR("cannot open model file '%s': %s", path.c_str(), strerror(errno));
        return false;
    }
    out = stamp_of(path, st);
    return true;
}

// A file that cannot be examined counts as changed. Nothing is logged here, so callers report it
// in their own terms.
bool ModelLoader::file_unchanged(const FileStamp & stamp) {
    struct stat st;
    if (!stat_path(stamp.path, st)) {
        return false;
    }
    return same_stamp(stamp_of(stamp.path, st), stamp);
}

// The flag must fall together with the data: process_model_files builds the data again only when
// the flag is false.
void ModelLoader::invalidate_file_data() {
    file_data.clear();
    files_processed = false;
}

bool ModelLoader::add_file(const std::string & path, const std::string & prefix, uint64_t * id_out, bool force_reload,
                           FileScope scope) {
    ModelLoader copy = *this;
    // add_file_impl writes the id before rebuild_catalog, which may still throw, so it goes to a
    // local first and the caller's id_out is touched only after success.
    uint64_t    id   = 0;
    try {
        if (!copy.add_file_impl(path, prefix, &id, force_reload, scope)) {
            return false;
        }
    } catch (const TensorTypeRuleError &) {
        return false;  // the rules refused a new name; already logged
    }
    *this = std::move(copy);
    if (id_out != nullptr) {
        *id_out = id;
    }
    return true;
}

// Works in place and may leave the loader partly changed when it fails, for example with paths
// already appended by add_file_path. Call it on a copy, as add_file and refresh_files do.
bool ModelLoader::add_file_impl(const std::string & path, const std::string & prefix, uint64_t * id_out,
                                bool force_reload, FileScope scope) {
    FileStamp stamp;
    if (!read_file_stamp(path, stamp)) {
        return false;
    }

    FileRecord * existing = nullptr;
    for (FileRecord & r : records) {
        // The same file under another prefix or scope is a separate source with its own id.
        if (r.path == path && r.prefix == prefix && r.scope == scope) {
            existing = &r;
            break;
        }
    }
    if (existing != nullptr && !force_reload) {
        bool unchanged = true;
        // A source may span several files, and a change in one of them is enough to parse the
        // whole source again.
        for (const FileStamp & s : existing->stamps) {
            unchanged = unchanged && file_unchanged(s);
        }
        if (unchanged) {
            if (id_out != nullptr) {
                *id_out = existing->id;
            }
            return true;
        }
    }

    ModelLoader parsed;
    try {
        if (!parsed.parse_file(path, prefix)) {
            return false;
        }
    } catch (const std::exception & e) {
        LOG_ERROR("invalid model source '%s': %s", path.c_str(), e.what());
        return false;
    }

    std::vector<uint64_t> index_here;  // parsed.file_paths index -> index in this loader
    std::vector<uint64_t> file_sizes;
    // The parsed loader numbers its files by itself, so its indices must be translated. If the
    // file at parsed index 0 sits at index 3 here, index_here[0] is 3 and its tensors get
    // file_index 3 below. The stamps taken here also supply the sizes that record_problem measures
    // offsets against.
    for (const std::string & p : parsed.file_paths) {
        FileStamp fresh;
        if (!read_file_stamp(p, fresh)) {
            return false;
        }
        parsed.source_stamps.push_back(fresh);
        file_sizes.push_back(fresh.size);
        index_here.push_back(add_file_path(p));
    }

    for (auto & [name, ts] : parsed.tensor_storage_map) {
        if (const char * problem = record_problem(ts, parsed.file_paths.size(), file_sizes)) {
            LOG_ERROR(problem, name.c_str());
            return false;
        }
    }

    for (const FileStamp & s : parsed.source_stamps) {
        if (!file_unchanged(s)) {
            LOG_ERROR("model source changed while reading metadata: '%s'", path.c_str());
            return false;
        }
    }

    FileRecord record;
    record.revision = next_source_revision();
    // A new source takes its first revision as its id, and a re-read one keeps its id. A source
    // added as 7 and read again as 12 has id 7 and revision 12, so ids held elsewhere stay usable.
    record.id       = existing != nullptr ? existing->id : record.revision;
    ++generation;
    record.path   = path;
    record.prefix = prefix;
    record.scope  = scope;
    // source_stamps may name a path more than once; the record keeps the first stamp for each
    // path.
    std::set<std::string> stamped;
    for (const FileStamp & s : parsed.source_stamps) {
        if (stamped.insert(s.path).second) {
            record.stamps.push_back(s);
        }
    }
    record.metadata = std::move(parsed.metadata);
    for (auto & [name, ts] : parsed.tensor_storage_map) {
        TensorStorage copy = ts;
        copy.file_index    = index_here[ts.file_index];
        // Id and revision travel with the tensor, so that load_tensor and file_versions can tell
        // which reading of the source it came from.
        copy.file_id       = record.id;
        copy.file_revision = record.revision;
        record.tensors[name] = copy;
    }

    if (id_out != nullptr) {
        *id_out = record.id;
    }
    // Replacing the record in place keeps its position in the list, which decides the winner among
    // duplicate names in rebuild_catalog.
    if (existing != nullptr) {
        *existing = std::move(record);
    } else {
        records.push_back(std::move(record));
    }
    rebuild_catalog();
    return true;
}

// Returns false for an unknown id and also when the type rules refuse the remaining catalogue; in
// both cases this loader is unchanged.
bool ModelLoader::del_file(uint64_t id) {
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].id == id) {
            ModelLoader copy = *this;
            copy.records.erase(copy.records.begin() + (ptrdiff_t) i);
            ++copy.generation;
            try {
                copy.rebuild_catalog();
            } catch (const TensorTypeRuleError &) {
                return false;
            }
            *this = std::move(copy);
            return true;
        }
    }
    return false;
}

// The return value says whether the files could be examined, and changed carries the answer. A
// vanished file is a change, while another failure, such as a denied permission, returns false.
bool ModelLoader::files_changed(bool & changed, bool include_lora) const {
    changed = false;
    for (const FileRecord & r : records) {
        if (!in_scope(r, include_lora)) {
            continue;
        }
        for (const FileStamp & s : r.stamps) {
            struct stat st;
            if (!stat_path(s.path, st) && (errno == ENOENT || errno == ENOTDIR)) {
                changed = true;
                continue;
            }
            FileStamp fresh;
            if (!read_file_stamp(s.path, fresh)) {
                return false;
            }
            changed = changed || !same_stamp(fresh, s);
        }
    }
    return true;
}

// A source whose own path has vanished shows up as changed and then fails in add_file_impl, so the
// refresh returns false and the old catalogue stays.
bool ModelLoader::refresh_files(bool include_lora) {
    bool changed = false;
    if (!files_changed(changed, include_lora)) {
        return false;
    }
    if (!changed) {
        return true;
    }
    ModelLoader copy = *this;
    try {
        for (const FileRecord & r : records) {
            // Without force_reload, sources whose stamps still match return early and keep their
            // revisions. The loop walks this loader's records because those of the copy are being
            // replaced.
            if (in_scope(r, include_lora) && !copy.add_file_impl(r.path, r.prefix, nullptr, false, r.scope)) {
                return false;
            }
        }
    } catch (const TensorTypeRuleError &) {
        return false;
    }
    *this = std::move(copy);
    return true;
}

// Without names every record is checked, whatever its scope; with names, just the records that
// supply them. A name missing from the catalogue adds no id, so a set of unknown names passes.
bool ModelLoader::validate_sources(const std::set<std::string> * names) const {
    std::set<uint64_t> ids;
    if (names != nullptr) {
        for (const std::string & name : *names) {
            auto it = tensor_storage_map.find(name);
            if (it != tensor_storage_map.end()) {
                ids.insert(it->second.file_id);
            }
        }
    }
    for (const FileRecord & r : records) {
        if (names != nullptr && ids.count(r.id) == 0) {
            continue;
        }
        for (const FileStamp & s : r.stamps) {
            if (!file_unchanged(s)) {
                LOG_ERROR("model source changed; refresh it before execution: '%s'", r.path.c_str());
                return false;
            }
        }
    }
    return true;
}

// An empty prefix list selects every catalogued tensor. Comparing two results shows which sources
// were read again in between.
std::map<uint64_t, uint64_t> ModelLoader::file_versions(const std::vector<std::string> & prefixes) const {
    std::map<uint64_t, uint64_t> versions;
    for (const auto & [name, ts] : tensor_storage_map) {
        bool wanted = prefixes.empty();
        for (const std::string & p : prefixes) {
            wanted = wanted || starts_with(name, p);
        }
        if (wanted) {
            versions[ts.file_id] = ts.file_revision;
        }
    }
    return versions;
}

namespace {

// The pointer leads into the vector, so it must not be kept across a change to the records.
const ModelLoader::FileRecord * find_record(const std::vector<ModelLoader::FileRecord> & records, uint64_t id) {
    for (const ModelLoader::FileRecord & r : records) {
        if (r.id == id) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

uint64_t ModelLoader::file_revision(uint64_t id) const {
    const FileRecord * r = find_record(records, id);
    return r != nullptr ? r->revision : 0;
}

std::string ModelLoader::file_path(uint64_t id) const {
    const FileRecord * r = find_record(records, id);
    return r != nullptr ? r->path : std::string();
}

// The result is also empty for a path that rebuild_catalog has cleared.
std::string ModelLoader::tensor_file_path(const TensorStorage & ts) const {
    return ts.file_index < file_paths.size() ? file_paths[ts.file_index] : std::string();
}

std::map<std::string, std::string> ModelLoader::file_metadata(uint64_t id) const {
    const FileRecord * r = find_record(records, id);
    return r != nullptr ? r->metadata : std::map<std::string, std::string>();
}

TensorStorageMap ModelLoader::file_tensors(uint64_t id) const {
    const FileRecord * r = find_record(records, id);
    return r != nullptr ? r->tensors : TensorStorageMap();
}

// An unknown id gives a loader with an empty catalogue, not an error.
ModelLoader ModelLoader::file_reader(uint64_t id, ModelVersion version) const {
    ModelLoader        reader;
    const FileRecord * r = find_record(records, id);
    if (r == nullptr) {
        return reader;
    }
    // The whole path list is copied because the record's tensors refer to it by index.
    reader.file_paths     = file_paths;
    reader.n_threads      = n_threads;
    reader.forced_version = version;
    reader.convert_names  = true;
    reader.records.push_back(*r);
    // rebuild_catalog skips records of other scopes, so the copied record is marked as a model
    // source; the original keeps its scope.
    reader.records.back().scope = FILE_SCOPE_MODEL;
    reader.rebuild_catalog();
    return reader;
}

TensorStorageMap ModelLoader::file_tensors(uint64_t id, ModelVersion version) const {
    return file_reader(id, version).tensor_storage_map;
}

// A tensor stored with its two halves in the other order from the runtime's
// is catalogued as two numbered parts over its stored rows, the second half
// first, which the loads join in the runtime's order. False when the tensor
// is not such a one (it is catalogued as it is); a tensor that cannot be
// split at its middle row is catalogued as it is, with one error line.
bool ModelLoader::catalogue_exchanged_halves(const TensorStorageMap & stored, const std::string & name,
                                             const TensorStorage & converted, ModelVersion version) {
    // the layer's weight gives the widths the decision may need
    std::string weight_name = name;
    if (ends_with(weight_name, "bias")) {
        weight_name.replace(weight_name.size() - 4, 4, "weight");
    }
    const auto    weight = stored.find(weight_name);
    // Both widths stay 0 when there is no two-dimensional weight to take them from.
    const int64_t in     = weight != stored.end() && weight->second.n_dims == 2 ? weight->second.ne[0] : 0;
    const int64_t out    = weight != stored.end() && weight->second.n_dims == 2 ? weight->second.ne[1] : 0;
    if (!stored_halves_exchanged(name, converted.name, version, in, out)) {
        return false;
    }
    const int32_t                a    = converted.n_dims - 1;
    const int64_t                rows = a >= 0 && a < 5 ? converted.ne[a] : 0;
    std::optional<TensorStorage> second, first;
    if (rows >= 2 && rows % 2 == 0) {
        // With 10 stored rows, rows 5 to 9 take the plain name and rows 0 to 4 the name ending in
        // ".1". An odd count, or fewer than two rows, has no middle to split at.
        second = stored_rows(converted, converted.name, rows / 2, rows / 2);
        first  = stored_rows(converted, converted.name + ".1", 0, rows / 2);
    }
    if (!second || !first) {
        LOG_ERROR("tensor '%s' stores its two halves in the other order from '%s' and cannot be split at its middle "
                  "row (%s); it is read as stored",
                  name.c_str(), converted.name.c_str(), converted.to_string().c_str());
        return false;
    }
    tensor_storage_map[second->name] = *second;
    tensor_storage_map[first->name]  = *first;
    return true;
}

// Builds the catalogue from the records alone, so it can be called after any change to them.
// Records are applied in list order, and a later one overwrites names and metadata keys of an
// earlier one.
void ModelLoader::rebuild_catalog() {
    tensor_storage_map.clear();
    metadata.clear();
    for (const FileRecord & r : records) {
        if (r.scope != FILE_SCOPE_MODEL) {
            continue;
        }
        for (const auto & [name, ts] : r.tensors) {
            tensor_storage_map[name] = ts;
        }
        for (const auto & [key, value] : r.metadata) {
            metadata[key] = value;
        }
    }

    if (convert_names) {
        // The version is settled while the map still holds the stored names from the first pass;
        // only then is the map emptied and filled again with converted names.
        const ModelVersion version = forced_version != VERSION_COUNT ? forced_version : get_model_version();
        tensor_storage_map.clear();
        for (const FileRecord & r : records) {
            if (r.scope != FILE_SCOPE_MODEL) {
                continue;
            }
            for (const auto & [name, ts] : r.tensors) {
                TensorStorage converted = ts;
                converted.name          = convert_tensor_name(name, version);
                if (!catalogue_exchanged_halves(r.tensors, name, converted, version)) {
                    tensor_storage_map[converted.name] = converted;
                }
            }
        }
    }

    // Records of every scope count here, since tensors outside the catalogue also refer to
    // file_paths by index.
    std::vector<bool> used(file_paths.size(), false);
    for (const FileRecord & r : records) {
        for (const auto & [name, ts] : r.tensors) {
            if (ts.file_index < used.size()) {
                used[ts.file_index] = true;
            }
        }
    }
    for (size_t i = 0; i < file_paths.size(); ++i) {
        if (!used[i]) {
            // An unused path is emptied, not erased, because erasing it would shift the indices
            // held by the tensors after it.
            file_paths[i].clear();
        }
    }

    // The type rules have to be applied again to the freshly filled map. A refusal surfaces as
    // TensorTypeRuleError, which add_file, del_file and refresh_files catch.
    set_wtype_override(wtype_override, tensor_type_rules);
}

// Opening sources by path, and the sharded source. The file name alone
// decides the kind of source; the chosen source reads the content. A
// sharded index routes each tensor name to the source of its shard, every
// shard opened once, in ascending order of its file name. Shard names stay
// inside the shard directory (no absolute names, no ".." elements), and an
// index that reaches itself again through its shards is refused instead of
// opening without end.
#include <algorithm>
#include <set>

#include "framework/assets/sources.h"
#include "framework/assets/tensor_source_detail.h"
#include "framework/io/filesystem.h"
#include "framework/io/json.h"

namespace engine::assets {

using namespace detail;

namespace fs = std::filesystem;

namespace {

// The size test comes first because size_t subtraction would wrap for a text shorter than the
// tail; such a text simply does not match.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Works on the path's elements without touching the disk. "a..b/x" passes because no element
// equals "..", while "a/../x" is refused even though it would resolve inside. A root name and a
// root directory are tested apart, since a Windows path can have one without the other.
bool stays_inside(const std::string & value) {
    const fs::path p(value);
    if (p.has_root_name() || p.has_root_directory()) {
        return false;
    }
    return std::none_of(p.begin(), p.end(), [](const fs::path & e) { return e == ".."; });
}

// The indexes being opened on this thread, outermost first.
thread_local std::vector<fs::path> g_open_indexes;

// Scope guard for one entry of g_open_indexes. If index A leads to B and B back to A, the list is
// [A, B] when the third guard throws; unwinding then removes B and A, so a later open starts
// clean.
struct OpeningIndex {
    explicit OpeningIndex(const fs::path & index_path) {
        // Compared in canonical form so that two spellings of one path count as the same index.
        const fs::path canonical = fs::weakly_canonical(index_path);
        if (std::find(g_open_indexes.begin(), g_open_indexes.end(), canonical) != g_open_indexes.end()) {
            fail("indexed tensor source reaches itself again: " + index_path.string());
        }
        // Pushed only after the check: a constructor that throws gets no destructor call, so a
        // refused index must not leave an entry behind.
        g_open_indexes.push_back(canonical);
    }
    // Guards live in nested calls on one thread, so the last entry is the one this guard pushed.
    ~OpeningIndex() { g_open_indexes.pop_back(); }
    // A copy would pop a second time and remove an outer index's entry.
    OpeningIndex(const OpeningIndex &) = delete;
    OpeningIndex & operator=(const OpeningIndex &) = delete;
};

// Requires each value of weight_map_ to be a key of shards_; open_indexed_tensor_source builds
// both from the same map, which is why the at() lookups find their shard.
class IndexedTensorSource final : public TensorSource {
public:
    IndexedTensorSource(fs::path path, std::unordered_map<std::string, std::string> weight_map,
                        std::unordered_map<std::string, TensorSourcePtr> shards)
        : path_(std::move(path)), weight_map_(std::move(weight_map)), shards_(std::move(shards)) {}

    const fs::path & source_path() const override { return path_; }

    // Needs both the route and the tensor: a name that the index lists but its shard lacks reports
    // false.
    bool has_tensor(std::string_view name) const override {
        auto it = weight_map_.find(std::string(name));
        return it != weight_map_.end() && shards_.at(it->second)->has_tensor(name);
    }

    TensorMetadata require_metadata(std::string_view name) const override {
        return source_for(name)->require_metadata(name);
    }

    // Walks the index and not the shards, so a tensor that a shard holds but the index does not
    // list stays out. The sort is needed because an unordered_map has no fixed order.
    std::vector<TensorMetadata> tensors() const override {
        std::vector<TensorMetadata> out;
        out.reserve(weight_map_.size());
        for (const auto & [name, shard] : weight_map_) {
            out.push_back(shards_.at(shard)->require_metadata(name));
        }
        sort_by_name(out);
        return out;
    }

    void release_storage() const override {
        // Goes over shards_ so that a shard holding many tensors is released once, not once per
        // tensor.
        for (const auto & [name, shard] : shards_) {
            shard->release_storage();
        }
    }

    RawTensorData require_tensor_data(std::string_view name) const override {
        return source_for(name)->require_tensor_data(name);
    }

    std::vector<float> require_f32(std::string_view name,
                                   const std::optional<std::vector<int64_t>> & expected) const override {
        return source_for(name)->require_f32(name, expected);
    }

    std::optional<std::vector<float>> optional_f32(
        std::string_view name, const std::optional<std::vector<int64_t>> & expected) const override {
        // Only absence gives nullopt. For a tensor that is present, the expected shape goes to the
        // required read like in require_f32.
        if (!has_tensor(name)) {
            return std::nullopt;
        }
        return source_for(name)->require_f32(name, expected);
    }

    void set_backend_tensor(dade_tensor * tensor, std::string_view name, TensorStorageType storage_type,
                            const std::vector<int64_t> & shape) const override {
        source_for(name)->set_backend_tensor(tensor, name, storage_type, shape);
    }

    void set_backend_f32_tensor(dade_tensor * tensor, std::string_view name,
                                const std::vector<int64_t> & shape) const override {
        source_for(name)->set_backend_f32_tensor(tensor, name, shape);
    }

    int64_t require_i64_scalar(std::string_view name) const override {
        return source_for(name)->require_i64_scalar(name);
    }

private:
    // Turns a tensor name into its shard's source; the reading methods go through here, so an
    // unlisted name fails with the same message in each.
    TensorSourcePtr source_for(std::string_view name) const {
        auto it = weight_map_.find(std::string(name));
        if (it == weight_map_.end()) {
            fail("missing indexed tensor route: " + std::string(name));
        }
        return shards_.at(it->second);
    }

    fs::path path_;
    // Tensor name to shard name, spelled as in the index; the same spelling keys shards_.
    std::unordered_map<std::string, std::string> weight_map_;
    std::unordered_map<std::string, TensorSourcePtr> shards_;
};

// Distinct weight_map values in ascending byte order.
std::vector<std::string> shard_names(const std::unordered_map<std::string, std::string> & weight_map) {
    // The set removes repeats and sorts in one go: routes to "b", "a", "b" give "a", "b".
    std::set<std::string> names;
    for (const auto & [tensor, shard] : weight_map) {
        names.insert(shard);
    }
    return {names.begin(), names.end()};
}

}  // namespace

// Reads nothing but "weight_map" from the index. An empty map is refused here, so callers can
// count on at least one route.
std::unordered_map<std::string, std::string> parse_indexed_tensor_weight_map(const fs::path & index_path) {
    const io::json::Value doc = io::json::parse_file(index_path);
    std::unordered_map<std::string, std::string> map;
    for (const auto & [name, value] : doc.require("weight_map").as_object()) {
        map.emplace(name, value.as_string());
    }
    if (map.empty()) {
        fail("indexed tensor source has an empty weight_map: " + index_path.string());
    }
    return map;
}

// The result runs parallel to shard_names(weight_map), same count and same order;
// open_indexed_tensor_source pairs the two by position.
std::vector<fs::path> indexed_tensor_source_shard_paths_from_weight_map(
    const fs::path & shard_directory, const std::unordered_map<std::string, std::string> & weight_map) {
    std::vector<fs::path> paths;
    for (const std::string & name : shard_names(weight_map)) {
        // Must precede the join: joining an absolute name with "/" drops shard_directory
        // altogether.
        if (!stays_inside(name)) {
            fail("indexed tensor shard is outside the shard directory: " + name);
        }
        const fs::path joined = shard_directory / name;
        if (!io::is_existing_file(joined)) {
            fail("missing indexed tensor shard: " + joined.string());
        }
        paths.push_back(fs::weakly_canonical(joined));
    }
    return paths;
}

// Reads the index and checks that the shards exist, without opening them.
std::vector<fs::path> indexed_tensor_source_shard_paths(const fs::path & index_path, const fs::path & shard_directory) {
    return indexed_tensor_source_shard_paths_from_weight_map(shard_directory,
                                                             parse_indexed_tensor_weight_map(index_path));
}

TensorSourcePtr open_indexed_tensor_source(const fs::path & index_path, const fs::path & shard_directory) {
    // Held until return, so it covers the open_tensor_source calls below; a shard name may itself
    // end in ".safetensors.index.json" and come back into this function.
    const OpeningIndex guard(index_path);
    std::unordered_map<std::string, std::string> weight_map = parse_indexed_tensor_weight_map(index_path);
    const std::vector<fs::path> paths = indexed_tensor_source_shard_paths_from_weight_map(shard_directory, weight_map);
    const std::vector<std::string> names = shard_names(weight_map);
    std::unordered_map<std::string, TensorSourcePtr> shards;
    for (size_t i = 0; i < paths.size(); ++i) {
        // Keyed by the name from the index, not by the canonical path, because weight_map_ looks
        // shards up by that name.
        shards.emplace(names[i], open_tensor_source(paths[i]));
    }
    return std::make_shared<IndexedTensorSource>(index_path, std::move(weight_map), std::move(shards));
}

TensorSourcePtr open_tensor_source(const fs::path & path) {
    const std::string file_name = lower_ascii(path.filename().string());
    const std::string extension = lower_ascii(path.extension().string());
    // Tested on the whole file name, since the extension of "model.safetensors.index.json" is only
    // ".json". Any other ".json" file ends in the failure below.
    if (ends_with(file_name, ".safetensors.index.json")) {
        return open_indexed_tensor_source(path, path.parent_path());
    }
    if (extension == ".safetensors") {
        return open_safetensors_source(path);
    }
    if (extension == ".gguf") {
        return open_gguf_source(path);
    }
    fail("unsupported tensor source format: " + path.string());
}

TensorSourcePtr open_tensor_source(const fs::path & path, std::string_view prefix) {
    return make_prefixed_tensor_source(open_tensor_source(path), prefix);
}

}  // namespace engine::assets

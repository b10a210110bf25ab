// The shard list of a sharded safetensors model, from its index's
// "weight_map". Paths are resolved textually (no file is consulted); a
// shard that lands outside the index's folder is still listed, since
// models do share shards between folders, but it is logged so that a
// crafted index cannot point the loader elsewhere unnoticed.

#include "model_io/safetensors_io.h"

#include "core/file_open.h"

#include "model_io/io_fail.h"

#include "core/log.h"

#include "runtime_json.h"

#include <filesystem>
#include <fstream>
#include <unordered_set>

namespace {

namespace fs = std::filesystem;

using model_io::fail;

// Whether a normalised relative path climbs out of its base.
bool climbs_out(const fs::path & relative) {
    return !relative.empty() && *relative.begin() == "..";
}

}  // namespace

bool read_safetensors_index_file(const std::string & index_path, std::vector<std::string> & shard_paths,
                                 std::string * error) {
    shard_paths.clear();
    RegularFileStream in;
    if (!in.open(index_path)) {
        return fail(error, "failed to open '" + index_path + "'");
    }
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded()) {
        return fail(error, "parsing safetensors index failed: '" + index_path + "'");
    }
    if (!doc.is_object() || !doc.contains("weight_map") || !doc["weight_map"].is_object()) {
        return fail(error, "invalid safetensors index '" + index_path + "'");
    }
    const fs::path                  folder = fs::path(index_path).parent_path();
    std::unordered_set<std::string> seen;
    for (auto it = doc["weight_map"].begin(); it != doc["weight_map"].end(); ++it) {
        if (!it->is_string()) {
            return fail(error, "invalid shard path for tensor '" + it.key() + "'");
        }
        const fs::path shard = it->get<std::string>();
        fs::path       resolved;
        bool           outside = false;
        if (shard.has_root_directory()) {
            resolved = shard.lexically_normal();
            const fs::path base = folder.lexically_normal();
            outside = !base.has_root_directory() || climbs_out(resolved.lexically_relative(base)) ||
                      resolved.lexically_relative(base).empty();
        } else {
            resolved = (folder / shard).lexically_normal();
            outside  = climbs_out(shard.lexically_normal());
        }
        const std::string text = resolved.string();
        if (seen.insert(text).second) {
            if (outside) {
                LOG_WARN("safetensors index '%s': shard '%s' lies outside the index folder", index_path.c_str(),
                         text.c_str());
            }
            shard_paths.push_back(text);
        }
    }
    if (shard_paths.empty()) {
        return fail(error, "safetensors index has no tensors: '" + index_path + "'");
    }
    return true;
}

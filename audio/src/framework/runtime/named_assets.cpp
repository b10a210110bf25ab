// Named model assets. A key is a candidate's file stem; when two candidates
// share a stem, both are named by their full candidate string instead, so
// every name stays unambiguous whichever of them exist.
#include "framework/runtime/named_assets.h"

#include <stdexcept>
#include <unordered_map>

#include "framework/io/filesystem.h"

namespace engine::runtime {
namespace {

// The directory and the last extension are dropped: "cfg/base.v2.json" gives "base.v2", and
// "a/base.json" and "b/base.bin" both give "base".
std::string asset_key(const std::string & candidate) {
    const std::filesystem::path p(candidate);
    const std::string stem = p.stem().string();
    return stem.empty() ? p.filename().string() : stem;
}

}  // namespace

std::vector<NamedAsset> discover_named_assets(const std::filesystem::path & root,
                                              const std::vector<std::string> & candidates) {
    std::unordered_map<std::string, int> per_key;
    // Counting has to finish before any name is chosen; in a single pass the first of two
    // colliding candidates would still see a count of 1 and take the short name.
    for (const std::string & c : candidates) ++per_key[asset_key(c)];
    std::vector<NamedAsset> out;
    for (const std::string & c : candidates) {
        const std::filesystem::path path = root / c;
        // A missing file is skipped without an error, so the result may be empty; the rest keep
        // the order of the candidates.
        if (!io::is_existing_file(path)) continue;
        const std::string key = asset_key(c);
        out.push_back(NamedAsset{per_key[key] == 1 ? key : c, std::filesystem::weakly_canonical(path)});
    }
    return out;
}

// Exact, case-sensitive comparison; the first match wins.
std::optional<NamedAsset> find_named_asset(const std::vector<NamedAsset> & assets, const std::string & id) {
    for (const NamedAsset & a : assets) {
        if (a.name == id) return a;
    }
    return std::nullopt;
}

NamedAsset require_named_asset(const std::vector<NamedAsset> & assets, const std::string & id,
                               const std::string & kind) {
    std::optional<NamedAsset> found = find_named_asset(assets, id);
    if (!found) throw std::runtime_error("unknown " + kind + " id: " + id);
    return *found;
}

std::optional<NamedAsset> select_named_asset(const std::vector<NamedAsset> & assets,
                                             const std::optional<std::string> & id, const std::string & kind) {
    // A given id is looked up even in an empty list, so it throws there instead of returning
    // nothing.
    if (id) return require_named_asset(assets, *id, kind);
    if (assets.empty()) return std::nullopt;
    if (assets.size() == 1) return assets.front();
    // The kind doubles as a flag name here: "config" yields "specify --config".
    throw std::runtime_error("multiple " + kind + " candidates found; specify --" + kind);
}

}  // namespace engine::runtime

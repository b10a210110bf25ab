// Configuration and weight files found under fixed candidate names, named
// by file stem (or by the whole candidate when stems collide), and one of
// them picked by the id the user gave.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/runtime/records.h"

namespace engine::runtime {

std::vector<NamedAsset> discover_named_assets(const std::filesystem::path & root,
                                              const std::vector<std::string> & candidates);
std::optional<NamedAsset> find_named_asset(const std::vector<NamedAsset> & assets, const std::string & id);
NamedAsset require_named_asset(const std::vector<NamedAsset> & assets, const std::string & id,
                               const std::string & kind);
// Without an id: nothing for no asset, the asset for one, an error for more.
std::optional<NamedAsset> select_named_asset(const std::vector<NamedAsset> & assets,
                                             const std::optional<std::string> & id, const std::string & kind);

}  // namespace engine::runtime

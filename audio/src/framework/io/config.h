// Configuration maps: flat string-to-string settings read from a small
// file whose extension picks the syntax (flat JSON object, one-level YAML
// mapping, or key=value lines). Values are always text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::io {

using ConfigMap = std::unordered_map<std::string, std::string>;

// ".json" reads a flat JSON object, ".yaml"/".yml" a YAML mapping, anything
// else key=value lines; the extension is compared case-sensitively.
ConfigMap load_config_map(const std::filesystem::path & path);

ConfigMap parse_flat_json_object(std::string_view text);

// Lines are trimmed; empty lines, lines starting with '#', lines without the
// separator and lines with an empty key are skipped; later keys win; one
// pair of matching outer quotes is removed from the value. Never fails.
ConfigMap parse_key_value_text(std::string_view text, char separator);

// The keys sorted ascending by byte value.
std::vector<std::string> discover_config_keys(const ConfigMap & map);

}  // namespace engine::io

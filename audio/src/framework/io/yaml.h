// YAML documents read through libyaml. The engine keeps no YAML tree: a
// document is either a one-level mapping of scalars (configuration files)
// or is flattened into dotted keys with scalar and list values (resource
// bundles), from which typed values are read by small accessors. Scalars
// keep libyaml's text: no type resolution, tags ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::io::yaml {

struct FlattenedDocument {
    std::unordered_map<std::string, std::string> scalars;
    std::unordered_map<std::string, std::vector<std::string>> lists;
};

// Hostile documents are bounded: nesting deeper than this, or more
// flattened entries (aliases count every copy they expand to), is refused.
inline constexpr int kMaxNestingDepth = 64;
inline constexpr size_t kMaxFlattenedEntries = 1u << 20;

std::unordered_map<std::string, std::string> parse_scalar_mapping(std::string_view text);
FlattenedDocument parse_flattened_document(std::string_view text);

bool parse_bool_scalar(const std::string & value, const std::string & key);

const std::string & require_string(const FlattenedDocument & doc, const std::string & key);
std::string optional_string(const FlattenedDocument & doc, const std::string & key, const std::string & fallback);
int32_t require_int(const FlattenedDocument & doc, const std::string & key);
int64_t require_i64(const FlattenedDocument & doc, const std::string & key);
float require_float(const FlattenedDocument & doc, const std::string & key);
bool require_bool(const FlattenedDocument & doc, const std::string & key);
bool optional_bool(const FlattenedDocument & doc, const std::string & key, bool fallback);
std::optional<int32_t> optional_int(const FlattenedDocument & doc, const std::string & key);
std::optional<float> optional_float(const FlattenedDocument & doc, const std::string & key);
float optional_f32(const FlattenedDocument & doc, const std::string & key, float fallback);
// The texts None and null give an empty result.
std::optional<float> optional_nullable_f32(const FlattenedDocument & doc, const std::string & key);
std::vector<std::string> require_list_strings(const FlattenedDocument & doc, const std::string & key);
std::vector<int32_t> require_list_int(const FlattenedDocument & doc, const std::string & key);
std::vector<int64_t> require_list_i64(const FlattenedDocument & doc, const std::string & key);

}  // namespace engine::io::yaml

// Reading typed options from string maps. An option may be accepted under
// several spellings; an absent key and an empty value both mean "not
// given"; two spellings given different texts are refused. Conversions must
// consume the whole text and the messages name the key that matched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets/tensor_source.h"
#include "framework/runtime/records.h"

namespace engine::runtime {

using OptionKeys = std::initializer_list<std::string_view>;

std::optional<OptionMatch> find_option_match(const StringMap & map, OptionKeys keys);
std::optional<std::string> find_option(const StringMap & map, OptionKeys keys);

bool parse_bool_option(const std::string & value, const std::string & key);
std::optional<bool> parse_bool_option(const StringMap & map, OptionKeys keys);
std::optional<int32_t> parse_int_option(const StringMap & map, OptionKeys keys);
std::optional<int64_t> parse_i64_option(const StringMap & map, OptionKeys keys);
int64_t parse_positive_i64_option(const StringMap & map, OptionKeys keys, int64_t fallback);
std::optional<uint32_t> parse_u32_option(const StringMap & map, OptionKeys keys);
std::optional<uint64_t> parse_u64_option(const StringMap & map, OptionKeys keys);
std::optional<float> parse_float_option(const StringMap & map, OptionKeys keys);
std::optional<float> parse_finite_float_option(const StringMap & map, OptionKeys keys);
std::optional<float> parse_positive_finite_float_option(const StringMap & map, OptionKeys keys);
// A count of mebibytes, returned in bytes; the fallback is already in bytes.
size_t parse_size_mb_option(const StringMap & map, OptionKeys keys, size_t fallback_bytes);

// The storage type of one option key; the default (not checked against the
// allowed list) when not given; otherwise it must be one of the allowed types.
assets::TensorStorageType parse_tensor_storage_option(const StringMap & map, std::string_view key,
                                                      assets::TensorStorageType fallback,
                                                      const std::vector<assets::TensorStorageType> & allowed);
// As above with key when it has a value, else with fallback_key.
assets::TensorStorageType parse_tensor_storage_option(const StringMap & map, std::string_view key,
                                                      std::string_view fallback_key,
                                                      assets::TensorStorageType fallback,
                                                      const std::vector<assets::TensorStorageType> & allowed);

// Throws when the random device cannot be read rather than returning a
// predictable seed.
uint64_t random_u64_seed();
// The same from another device file (tests point it at a short file).
uint64_t random_u64_seed_from(const char * device);
uint32_t random_u32_seed();

}  // namespace engine::runtime

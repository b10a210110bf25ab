// Prefix tables of the family converters and their lookup.
//
// A family table is a hash map from a checkpoint-name prefix to a runtime
// prefix in which no key begins another key, so at most one key can match a
// name. That lets the lookup skip the walk over every entry: in the sorted
// key list, a key that begins a name is always the greatest key not above
// the name (every string between a prefix and a name that extends it starts
// with that prefix, and no other key can), so one binary search and one
// prefix test decide the match. A name that is a whole key (every name of a
// checkpoint in the table's scheme) is found by its hash first.
#pragma once

#include "name_conversion.h"

#include <stddef.h>

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

using PrefixHashMap = std::unordered_map<std::string, std::string>;

class PrefixTable {
  public:
    explicit PrefixTable(PrefixHashMap map);
    // the sorted entries point into the table's own storage
    PrefixTable(const PrefixTable &)             = delete;
    PrefixTable & operator=(const PrefixTable &) = delete;

    // The key that begins the name is replaced by its value; without such a
    // key the name is left as it is.
    void apply(std::string & name) const;

    const PrefixHashMap & map() const { return map_; }

  private:
    PrefixHashMap                                             map_;
    std::string                                               keys_;
    std::array<bool, 256>                                     key_ends_{};  // the last characters of keys
    std::vector<std::pair<std::string_view, std::string_view>> sorted_;  // keys in keys_, values in map_
};

// Adds key + "weight" -> value + "weight" + part and the same for "bias":
// the two entries of a layer's parameters in the generated tables.
void add_weight_and_bias(PrefixHashMap & map, const std::string & key, const std::string & value,
                         const std::string & part = "");

// The generated family tables, built once on first use (for tests and
// benchmarks; the converters use them through their own functions).
const PrefixTable & flux_name_table();
const PrefixTable & sd3_name_table();
const PrefixTable & hunyuan_name_table();
const PrefixTable & z_image_name_table();
// The UNet block tables, rows of (runtime prefix, diffusers prefix) in the
// order they are applied.
const NameMap & sd1_unet_layer_table();
const NameMap & sdxl_unet_layer_table();

// Option declarations of a schema-version-1 model spec, and the two
// engine-wide tables that constrain them: option presets (named enum value
// lists a declaration may reference) and shared option contracts (option
// names whose meaning, and so whose type, is common to every family).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/io/json.h"

namespace engine::model_spec {

const std::map<std::string, std::vector<std::string>> & option_presets();
// "unknown model spec option preset: <name>" for a name not in the table.
const std::vector<std::string> & require_option_preset(std::string_view name);
const std::unordered_map<std::string, std::unordered_set<std::string>> & shared_option_contracts();

// The option types a declaration may name.
const std::unordered_set<std::string> & option_types();

// One declaration of the given scope; throws "<path>...: <reason>" at the
// first violation.
void validate_option(const io::json::Value & declaration, const std::string & family, std::string_view scope,
                     std::string_view path);
// A request option is named either without a dot or as
// "<namespace>.<something>".
void validate_request_option_name(const std::string & name, const std::string & name_space, std::string_view path);

}  // namespace engine::model_spec

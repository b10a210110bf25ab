// A task request written as a JSON object (a request sequence's element, a
// workflow step's request): the command-line vocabulary, with relative
// audio paths resolved against the document's directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/common/cli_args.h"
#include "framework/io/json.h"
#include "framework/runtime/records.h"

namespace corvel::cli {

engine::runtime::TaskRequest build_request_from_json(const engine::io::json::Value & request,
                                                     const std::filesystem::path & base_dir);

// `value` itself when absolute, else base_dir / value; nothing else changes.
std::filesystem::path resolve_case_path(const std::filesystem::path & base_dir, const std::string & value);

// The option text of a value: strings verbatim, true/false, integers below
// 2^53 as plain digits, other numbers as the JSON writer prints them, arrays
// and objects as compact JSON, null as "null".
std::string json_option_string(const engine::io::json::Value & value);

// Empty for none or null; "json value is not an object" for other kinds.
OptionMap json_options_map(const engine::io::json::Value * object);

std::optional<std::string> json_optional_string(const engine::io::json::Value & object, const std::string & key);
std::optional<float> json_optional_float(const engine::io::json::Value & object, const std::string & key);

void set_option_from_json_field(OptionMap & options, const engine::io::json::Value & object,
                                const std::string & json_key, const std::string & option_key);

}  // namespace corvel::cli

// What every check of a model spec document shares: the location string of
// an offending value (dots for members, brackets for elements), one way of
// throwing ("<location>: <reason>"), small checks for required members,
// non-empty strings and string arrays, the fixed vocabularies string values
// are checked against, and the record of declared options that links the
// options section to the dependency checks. Internal to the validator.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "framework/io/json.h"

namespace engine::model_spec {

using Vocabulary = std::unordered_set<std::string>;

// "<location>.<key>" and "<location>[<index>]".
std::string member_location(std::string_view location, std::string_view key);
std::string element_location(std::string_view location, size_t index);

[[noreturn]] void fail(std::string_view location, std::string_view message);

// The member, or "missing required field '<key>'" at the object's location
// (also when the value is not an object).
const io::json::Value & require_spec_field(const io::json::Value & object, std::string_view key,
                                           std::string_view location);
// "expected non-empty string" unless the value is a non-empty string.
std::string require_spec_string(const io::json::Value & value, std::string_view location);
bool has_spec_field(const io::json::Value & value, std::string_view key);
// "unknown <label> '<value>'" when the string is not a member.
void validate_enum(const std::string & value, const Vocabulary & vocabulary, std::string_view location,
                   std::string_view label);
// An array of non-empty strings, each in the vocabulary when one is given;
// every element is checked before the caller looks at emptiness or repeats.
void validate_string_array(const io::json::Value & value, const Vocabulary * vocabulary, std::string_view location,
                           std::string_view label);
// validate_string_array, then "<label> array must not be empty", then
// "duplicate <label> '<value>'" at the first repeating element.
std::set<std::string> validate_nonempty_string_set(const io::json::Value & value, const Vocabulary * vocabulary,
                                                   std::string_view location, std::string_view label);

// The fixed vocabularies; comparisons are exact and case-sensitive.
namespace vocab {
const Vocabulary & categories();
const Vocabulary & statuses();
// Every spec task name of the runtime's task vocabulary.
const Vocabulary & tasks();
const Vocabulary & modes();
const Vocabulary & runtime_tags();
const Vocabulary & ui_tags();
const Vocabulary & source_formats();
const Vocabulary & precisions();
const Vocabulary & dependency_kinds();
const Vocabulary & dependency_scopes();
const Vocabulary & download_kinds();
}  // namespace vocab

// Declared option names per scope ("request", "session", "load"): as
// written, and as addressed from outside (family + "." + name for the
// session and load scopes).
struct DeclaredOptions {
    std::map<std::string, std::set<std::string>> local_names;
    std::map<std::string, std::set<std::string>> public_keys;
};

}  // namespace engine::model_spec

// Small shared services of the image runtime: string tests and edits,
// trimming and splitting, UTF-8 / UTF-32 conversion, path helpers, the
// "key=value" argument lists that many options use, the strict number and
// boolean parsers of option values, and the weight-type checks. None of it
// keeps state; all of it is reentrant.
//
// White space is the C-locale set (blank, \t, \n, \v, \f, \r); bytes of 128
// and above are never white space.
#pragma once

#include "core/api_types.h"

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

enum dade_type : int32_t;  // dade.h

bool starts_with(const std::string & s, const std::string & prefix);
bool ends_with(const std::string & s, const std::string & suffix);
bool contains(const std::string & s, const std::string & part);
void replace_all_chars(std::string & s, char from, char to);
// "\r" and "\n" as two characters each, to put multi-line text on one line.
std::string escape_newlines(const std::string & s);
std::string ltrim(const std::string & s);
std::string rtrim(const std::string & s);
std::string trim(const std::string & s);
// Every piece between delimiters, empty ones included: "" gives one empty
// piece, "a," gives "a" and "".
std::vector<std::string> split_string(const std::string & s, char delimiter);
// The next multiple at or above value when multiple > 0; value otherwise.
int round_up_to(int value, int multiple);
// a + b, or the largest value when the sum does not fit.
inline uint64_t dv_add_saturating(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// The text, or "" for a null pointer.
inline const char * dv_text_or_empty(const char * text) {
    return text != nullptr ? text : "";
}

// a + "/" + b, without doubling a trailing "/" or "\" of a; an empty side
// gives the other.
std::string path_join(const std::string & a, const std::string & b);
bool file_exists(const std::string & path);   // an existing regular file (links followed)
bool is_directory(const std::string & path);

// Strict UTF-8 (up to U+10FFFF, no byte-order-mark handling); both throw
// std::range_error on malformed input or a value that is not a Unicode
// scalar value.
std::u32string utf8_to_utf32(const std::string & s);
std::string utf32_to_utf8(const std::u32string & s);
std::u32string unicode_value_to_utf32(int code_point);

// Items separated by "," or ";", each trimmed; empty items are skipped, an
// item without "=" is skipped with one warning naming `what` (default
// "key=value arg") and the item. Key and value are trimmed around the first
// "="; order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_key_value_args(const char * text, const char * what = nullptr);
std::vector<std::pair<std::string, std::string>> parse_key_value_args(const std::string & text,
                                                                       const char * what = nullptr);

// A whole number and nothing else but white space around it; `out` is
// written only on success. int is base 10 and 32-bit.
bool parse_strict_float(const std::string & text, float & out);
bool parse_strict_int(const std::string & text, int & out);
// 1/true/yes/on and 0/false/no/off, case-insensitive, trimmed.
bool parse_strict_bool(const std::string & text, bool & out);

// The tensor library's type of a weight type: the same id below 43, the
// library's "no type" value (its type count) for every other value.
enum dade_type dv_type_to_dade_type(dv_type_t type);
// False, after one error-level line, when this build cannot honour the
// weight type or a tensor type rule ("name=f8_e4m3" / "name=f8_e5m2").
bool validate_tensor_types(dv_type_t weight_type, const char * tensor_type_rules);

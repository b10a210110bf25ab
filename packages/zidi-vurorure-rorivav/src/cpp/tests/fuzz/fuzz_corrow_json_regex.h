// The regular-expression searches of the corrow JSON fuzz target's
// reference (std::regex, ECMAScript), in a source of their own: it is
// compiled with the fuzzer's coverage but without the sanitizers, which
// would instrument the standard library's matcher, not the readers under
// test, and took most of the target's build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fuzz_corrow_json {

// The first capture of the first match of `"key" ws : ws value` in text (an
// empty string when value captures nothing), if it matches anywhere.
std::optional<std::string> key_search(const std::string & text, const std::string & key, const std::string & value);

// The first capture of pattern, if it matches the whole of text.
std::optional<std::string> whole_match(const std::string & text, const std::string & pattern);

// The first capture of each match of pattern in text, in order.
std::vector<std::string> each_match(const std::string & text, const std::string & pattern);

}  // namespace fuzz_corrow_json

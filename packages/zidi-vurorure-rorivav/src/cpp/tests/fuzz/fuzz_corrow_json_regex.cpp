// The reference's regular-expression searches (fuzz_corrow_json_regex.h):
// each pattern compiled once.
#include "fuzz_corrow_json_regex.h"

#include <map>
#include <regex>

namespace fuzz_corrow_json {

namespace {

// Must list the same characters as ws() in the fuzz target, which skips blanks by hand.
const char * const kWs = "[ \\t\\n\\r\\v\\f]*";

const std::regex & compiled(const std::string & text) {
    // Map entries stay in place as others are added, so a returned reference remains valid. Access
    // is not locked, so callers must stay on one thread.
    static std::map<std::string, std::regex> patterns;
    auto                                     it = patterns.find(text);
    if (it == patterns.end()) {
        it = patterns.emplace(text, std::regex(text, std::regex::ECMAScript)).first;
    }
    return it->second;
}

}  // namespace

std::optional<std::string> key_search(const std::string & text, const std::string & key, const std::string & value) {
    std::smatch m;
    // The key goes in as pattern text, and value must hold its own capture group if a capture is
    // wanted.
    if (!std::regex_search(text, m, compiled("\"" + key + "\"" + kWs + ":" + kWs + value))) {
        return std::nullopt;
    }
    return m[1].str();
}

std::optional<std::string> whole_match(const std::string & text, const std::string & pattern) {
    std::smatch m;
    // regex_match has to cover the whole text, where regex_search would accept a part of it.
    if (!std::regex_match(text, m, compiled(pattern))) {
        return std::nullopt;
    }
    return m[1].str();
}

std::vector<std::string> each_match(const std::string & text, const std::string & pattern) {
    std::vector<std::string> out;
    // The iterator keeps a pointer to this regex, so it must outlive the loop.
    const std::regex &       re = compiled(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        out.push_back((*it)[1].str());
    }
    return out;
}

}  // namespace fuzz_corrow_json

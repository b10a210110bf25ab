// runtime_regex: a compiled ECMAScript regular expression of the standard
// library behind an interface of its own. <regex>'s compiler and matcher are
// templates that libstdc++ does not instantiate ahead, so every source that
// built or searched a std::regex compiled and optimised the whole engine
// again, seconds of its time; runtime_regex.cpp holds its one instance.
// Errors are std::regex_error, thrown where std::regex throws them.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

class runtime_regex {
  public:
    // Throws std::regex_error when the pattern does not compile. polynomial
    // asks for libstdc++'s matcher whose time grows polynomially with the
    // text (no back-references), where the library has it.
    explicit runtime_regex(const std::string & pattern, bool polynomial = false);
    ~runtime_regex();
    runtime_regex(const runtime_regex & other);
    runtime_regex(runtime_regex && other) noexcept;
    runtime_regex & operator=(const runtime_regex & other);
    runtime_regex & operator=(runtime_regex && other) noexcept;

    // One group of a match: whether it took part, its byte offset in the
    // whole text and its length.
    struct group {
        bool   matched;
        size_t position;
        size_t length;
    };

    // Whether the pattern matches somewhere in text (std::regex_search).
    bool search(const std::string & text) const;
    // The search in text[from:], the text before from still seen by
    // assertions; continuous: a match only at from. On a match, groups[0] is
    // the match and groups[i] the i-th capture group.
    bool search(const std::string & text, size_t from, bool continuous, std::vector<group> & groups) const;
    // Whether the pattern matches the whole text (std::regex_match), with
    // its groups as above.
    bool match(const std::string & text, std::vector<group> & groups) const;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// dv::Regex: a pattern in the Oniguruma dialect (Unicode classes,
// possessive and look-around constructs, as the tokenizers' pre-tokenizer
// patterns are written) compiled once, and every match in a text returned
// as byte ranges. Pattern and text must be well-formed UTF-8; the library is
// initialised once per process and compilation is serialised, while
// searches take no lock (each allocates its own match region), so one
// compiled pattern serves many threads at once.
//
// Every failure is a false result with a message in *error (when error is
// given; it is cleared at the start of each call); nothing is logged or
// thrown.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dv {

class Regex {
  public:
    Regex();
    ~Regex();
    // The source is left empty (not compiled).
    Regex(Regex && other) noexcept;
    Regex & operator=(Regex && other) noexcept;
    Regex(const Regex &)             = delete;
    Regex & operator=(const Regex &) = delete;

    // A failed compilation keeps the pattern compiled before.
    bool compile(const std::string & pattern, std::string * error = nullptr);

    // The matches as (begin, end) byte offsets, end exclusive, in text order.
    // An empty match right where the previous match ended is skipped and the
    // search moves on by one character, so the loop always advances. A
    // failed search leaves matches empty.
    bool find_matches(const std::string & text, std::vector<std::pair<uint64_t, uint64_t>> & matches,
                      std::string * error = nullptr) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Well-formed UTF-8 as RFC 3629 defines it: no overlong form, no surrogate,
// nothing above U+10FFFF, no sequence cut off by the end.
bool utf8_is_well_formed(const char * data, size_t size);

} // namespace dv

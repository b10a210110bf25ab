// Helpers shared by the units of the Unicode services, not part of their
// interface: the non-throwing decoder core and appending encoders for loops
// that build long texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "unicode.h"

// Decodes the sequence at `text` (n bytes available, n > 0) into `cpt` and
// returns its length, or 0 when it is malformed, truncated, overlong or out of
// range.
size_t unicode_decode_utf8(const char * text, size_t n, uint32_t & cpt);

// The bytes of unicode_cpt_to_utf8 appended to `out`.
void unicode_cpt_append_utf8(uint32_t cpt, std::string & out);

// unicode_cpts_from_utf8 that also tells whether any byte was replaced by
// U+FFFD; when none was, re-encoding the code points gives the text back.
std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8, bool * replaced);

// The flags of every code point below 0x110000 (built on first use), for
// loops that query every code point of a text.
const std::vector<unicode_cpt_flags> & unicode_cpt_flags_all();

// unicode_cpt_is_han without branches, for loops over every code point.
inline bool unicode_cpt_in_han_ranges(uint32_t cpt) {
    // (ones and zeros joined with |: no branch per range)
    const auto in = [cpt](uint32_t first, uint32_t last) -> unsigned { return cpt - first <= last - first; };
    return (in(0x4E00, 0x9FFF) | in(0x3400, 0x4DBF) | in(0x20000, 0x2A6DF) | in(0x2A700, 0x2EBEF) |
            in(0xF900, 0xFAFF) | in(0x2F800, 0x2FA1F)) != 0;
}

// unicode_regex_split_custom over text already decoded.
std::vector<size_t> unicode_regex_split_custom(const std::vector<uint32_t> & cpts, const std::string & regex_expr,
                                               const std::vector<size_t> & word_lengths);

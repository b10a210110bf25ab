// Unicode services under every tokenizer: UTF-8 decoding and encoding,
// per-code-point category flags, simple lowercasing, the Han test, the
// first-code-point decomposition, canonical composition, the byte-level
// alphabet, and the cutting of text into words before byte-pair merging.
//
// All functions are free and pure over constant tables; the few lookups they
// build (the flags array, the byte maps) are built once on first use under
// thread-safe static initialisation and never change afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One category flag in the low byte, property flags in the next four bits.
// The case and decomposition bits mark mapping targets, not letter case: "a"
// is LOWERCASE because "A" lowers to it.
struct unicode_cpt_flags {
    enum {
        UNDEFINED       = 0x0001,
        NUMBER          = 0x0002,  // \p{N}
        LETTER          = 0x0004,  // \p{L}
        SEPARATOR       = 0x0008,  // \p{Z}
        MARK            = 0x0010,  // \p{M}
        PUNCTUATION     = 0x0020,  // \p{P}
        SYMBOL          = 0x0040,  // \p{S}
        CONTROL         = 0x0080,  // \p{C} without Cn
        MASK_CATEGORIES = 0x00FF,
        WHITESPACE      = 0x0100,
        LOWERCASE       = 0x0200,
        UPPERCASE       = 0x0400,
        NFD             = 0x0800,
    };

    constexpr unicode_cpt_flags(uint16_t flags = 0) : bits(flags) {}

    constexpr bool is_undefined() const { return bits & UNDEFINED; }
    constexpr bool is_number() const { return bits & NUMBER; }
    constexpr bool is_letter() const { return bits & LETTER; }
    constexpr bool is_separator() const { return bits & SEPARATOR; }
    constexpr bool is_mark() const { return bits & MARK; }
    constexpr bool is_punctuation() const { return bits & PUNCTUATION; }
    constexpr bool is_symbol() const { return bits & SYMBOL; }
    constexpr bool is_control() const { return bits & CONTROL; }
    constexpr bool is_whitespace() const { return bits & WHITESPACE; }
    constexpr bool is_lowercase() const { return bits & LOWERCASE; }
    constexpr bool is_uppercase() const { return bits & UPPERCASE; }
    constexpr bool is_nfd() const { return bits & NFD; }

    constexpr uint16_t as_uint() const { return bits; }
    constexpr uint16_t category_flag() const { return bits & MASK_CATEGORIES; }

private:
    uint16_t bits;
};

// Length of the sequence a lead byte starts (1 for continuation bytes).
size_t unicode_len_utf8(char src);

// Throws std::invalid_argument "invalid codepoint" above U+10FFFF.
std::string unicode_cpt_to_utf8(uint32_t cpt);

// Decodes the sequence at `offset` and moves `offset` past it. Malformed,
// truncated and overlong sequences throw std::invalid_argument and leave
// `offset` where it was. `offset` must be below the text's length.
uint32_t unicode_cpt_from_utf8(const std::string & utf8, size_t & offset);

// Never fails: every byte that cannot start a valid sequence becomes U+FFFD.
std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8);

// Each code point replaced by the first code point of its full canonical
// decomposition; the result has the input's length.
std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts);

// The full canonical decomposition in canonical order (Normalization Form
// D): a Hangul syllable gives all of its jamo, a base letter its marks.
std::vector<uint32_t> unicode_cpts_decompose_nfd(const std::vector<uint32_t> & cpts);

// Normalization Form C.
std::vector<uint32_t> unicode_cpts_normalize_nfc(const std::vector<uint32_t> & cpts);

unicode_cpt_flags unicode_cpt_flags_from_cpt(uint32_t cpt);
// Flags of the first code point; UNDEFINED for empty text.
unicode_cpt_flags unicode_cpt_flags_from_utf8(const std::string & utf8);

// The byte-level alphabet: every byte value has one visible code point.
std::string unicode_byte_to_utf8(uint8_t byte);
uint8_t unicode_utf8_to_byte(const std::string & utf8);  // std::out_of_range for other texts
uint8_t unicode_cpt_to_byte(uint32_t cpt);               // std::out_of_range for other code points

uint32_t unicode_tolower(uint32_t cpt);
bool unicode_cpt_is_han(uint32_t cpt);

// Cuts `text` into words: each expression cuts every piece left by the ones
// before it. Known expressions are served by hand-written splitters, others by
// a regular-expression engine. With `byte_level` each word is returned in the
// byte-level alphabet. Throws std::runtime_error for expressions the engine
// cannot process.
std::vector<std::string> unicode_regex_split(const std::string & text,
                                             const std::vector<std::string> & regex_exprs,
                                             bool byte_level = false);

// The hand-written splitters: the new piece lengths (in code points) for a
// known expression, an empty list for any other.
std::vector<size_t> unicode_regex_split_custom(const std::string & text,
                                               const std::string & regex_expr,
                                               const std::vector<size_t> & word_lengths);

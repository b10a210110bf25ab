// The Unicode tables under the tokenizers. Category flags, case maps and
// first-code-point decompositions come from one database version, the
// composition tables from a later one (see the generator's header in
// unicode-data.cpp); every table is generated, none is edited by hand.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

// A run of code points whose first-code-point decomposition is `nfd`.
struct unicode_nfd_range {
    uint32_t first;
    uint32_t last;
    uint32_t nfd;
};

// One canonical decomposition as the database gives it: one level deep,
// `second` 0 for a single-code-point mapping.
struct unicode_decomposition_row {
    uint32_t cpt;
    uint32_t first;
    uint32_t second;
};

// One primary composite: `first` followed by `second` composes to `composite`.
struct unicode_composition_row {
    uint32_t first;
    uint32_t second;
    uint32_t composite;
};

// Ascending arrays. Entry i of the flag ranges gives its flags to the code
// points up to the start of entry i+1; the last entry is the sentinel
// (0x110000, 0).
extern const std::span<const std::pair<uint32_t, uint16_t>> unicode_ranges_flags;
extern const std::span<const std::pair<uint32_t, uint32_t>> unicode_map_lowercase;
extern const std::span<const std::pair<uint32_t, uint32_t>> unicode_map_uppercase;
extern const std::span<const unicode_nfd_range> unicode_ranges_nfd;

// Filled before main from constant lists and read-only afterwards.
extern const std::unordered_set<uint32_t> unicode_set_whitespace;
extern const std::unordered_map<uint32_t, uint8_t> unicode_combining_class;
extern const std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> unicode_decomposition;
// Keyed by first * 2^32 + second.
extern const std::unordered_map<uint64_t, uint32_t> unicode_composition;

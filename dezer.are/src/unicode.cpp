// Code points: UTF-8 decoding and encoding, category flags, lowercasing, the
// Han test, the first-code-point decomposition, canonical composition and the
// byte-level alphabet.
//
// The one idea: everything is a pure function over the constant tables of
// unicode-data. The two lookups that are too large or too awkward to keep as
// constants (a flags entry per code point, the byte maps) are function-local
// statics, so concurrent first callers wait for one builder and everyone reads
// them without locks afterwards.

#include "unicode.h"
#include "unicode-data.h"
#include "unicode-impl.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace {

// One past U+10FFFF, so it serves both as the exclusive bound for code points and as the length of
// the flags table.
constexpr uint32_t k_max_cpt = 0x110000;
constexpr uint32_t k_replacement = 0xFFFD;

// A syllable is k_hangul_first + (lead * 21 + vowel) * 28 + trail, all three counted from zero.
// With 19 leads that makes 19 * 588 = 11172 syllables, which exactly fills AC00 to D7A3.
// decompose_full and compose_pair are inverses over this layout, so these constants must change
// together.
constexpr uint32_t k_hangul_first = 0xAC00;
constexpr uint32_t k_hangul_last = 0xD7A3;
constexpr uint32_t k_hangul_leads = 0x1100;
constexpr uint32_t k_hangul_vowels = 0x1161;
constexpr uint32_t k_hangul_trails = 0x11A7;  // one before the first trailing consonant
constexpr uint32_t k_hangul_per_lead = 588;    // 21 vowels * 28 trails
constexpr uint32_t k_hangul_trail_count = 28;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Fills whole ranges first and then ORs single bits on top. The order matters: a range fill
// overwrites the complete entry and would erase bits added before it.
std::vector<unicode_cpt_flags> unicode_cpt_flags_array() {
    std::vector<unicode_cpt_flags> flags(k_max_cpt, unicode_cpt_flags(unicode_cpt_flags::UNDEFINED));
    // An entry carries only its start and runs up to the start of the next one, so the last entry
    // merely closes the range before it and its own bits are not applied.
    for (size_t i = 1; i < unicode_ranges_flags.size(); ++i) {
        const auto [start, bits] = unicode_ranges_flags[i - 1];
        const uint32_t end = std::min(unicode_ranges_flags[i].first, k_max_cpt);
        // After clamping to the table size a range can be empty or reversed, which std::fill must
        // not be given.
        if (start < end) {
            std::fill(flags.begin() + start, flags.begin() + end, unicode_cpt_flags(bits));
        }
    }
    const auto add = [&](uint32_t cpt, uint16_t bit) {
        if (cpt < k_max_cpt) {
            flags[cpt] = unicode_cpt_flags(flags[cpt].as_uint() | bit);
        }
    };
    for (uint32_t cpt : unicode_set_whitespace) {
        add(cpt, unicode_cpt_flags::WHITESPACE);
    }
    // The flag goes to the mapped-to side of the pair: for a pair ('A', 'a') it is 'a' that
    // becomes LOWERCASE. A letter that is the target of no pair gets no case flag here.
    for (const auto & p : unicode_map_lowercase) {
        add(p.second, unicode_cpt_flags::LOWERCASE);
    }
    for (const auto & p : unicode_map_uppercase) {
        add(p.second, unicode_cpt_flags::UPPERCASE);
    }
    for (const auto & r : unicode_ranges_nfd) {
        add(r.nfd, unicode_cpt_flags::NFD);
    }
    return flags;
}

// The printable bytes keep their own code point; the others are moved, in
// byte order, to U+0100 onwards so that every byte has a visible character.
std::unordered_map<uint8_t, std::string> unicode_byte_to_utf8_map() {
    std::unordered_map<uint8_t, std::string> map;
    // Keeps 94 + 12 + 82 = 188 bytes, which leaves 68 to be moved. The last range needs no upper
    // bound because the loops stop at 255.
    const auto keeps = [](int b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE); };
    for (int b = 0; b < 256; ++b) {
        if (keeps(b)) {
            map[uint8_t(b)] = unicode_cpt_to_utf8(uint32_t(b));
        }
    }
    // Counts only the moved bytes, so the targets run without gaps from U+0100 to U+0143. The
    // space 0x20 comes after the 32 control bytes and lands on 256 + 32 = U+0120; 0xAD is the last
    // and gets U+0143.
    uint32_t n = 0;
    for (int b = 0; b < 256; ++b) {
        if (!keeps(b)) {
            map[uint8_t(b)] = unicode_cpt_to_utf8(256 + n);
            ++n;
        }
    }
    return map;
}

std::unordered_map<std::string, uint8_t> unicode_utf8_to_byte_map() {
    std::unordered_map<std::string, uint8_t> map;
    for (const auto & [byte, text] : unicode_byte_to_utf8_map()) {
        map[text] = byte;
    }
    return map;
}

// Inverse of the byte alphabet as an array indexed by code point. The highest code point in use is
// U+0143, so 324 entries are enough; -1 marks code points that stand for no byte, such as U+0020.
std::vector<int32_t> unicode_cpt_to_byte_map() {
    std::vector<int32_t> map;
    for (int b = 0; b < 256; ++b) {
        const std::string text = unicode_byte_to_utf8(uint8_t(b));
        size_t offset = 0;
        const uint32_t cpt = unicode_cpt_from_utf8(text, offset);
        if (map.size() <= cpt) {
            map.resize(cpt + 1, -1);
        }
        map[cpt] = b;
    }
    return map;
}

// Class 0 is that of a starter, and a code point missing from the table counts as one.
uint8_t combining_class(uint32_t cpt) {
    const auto it = unicode_combining_class.find(cpt);
    return it == unicode_combining_class.end() ? 0 : it->second;
}

// Full canonical decomposition: Hangul syllables arithmetically, the rest
// through the one-level table, depth first so the first part comes out first.
void decompose_full(const std::vector<uint32_t> & cpts, std::vector<uint32_t> & out) {
    std::vector<uint32_t> stack;
    for (uint32_t cpt : cpts) {
        stack.push_back(cpt);
        while (!stack.empty()) {
            const uint32_t c = stack.back();
            stack.pop_back();
            if (c >= k_hangul_first && c <= k_hangul_last) {
                // U+D55C gives s = 10588: lead 10588 / 588 = 18 (U+1112), vowel 4 / 28 = 0
                // (U+1161), trail 10588 % 28 = 4 (U+11AB). The trail needs no reduction by 588
                // first, since 588 is a multiple of 28. Remainder 0 means a syllable without a
                // trailing consonant.
                const uint32_t s = c - k_hangul_first;
                out.push_back(k_hangul_leads + s / k_hangul_per_lead);
                out.push_back(k_hangul_vowels + (s % k_hangul_per_lead) / k_hangul_trail_count);
                if (s % k_hangul_trail_count != 0) {
                    out.push_back(k_hangul_trails + s % k_hangul_trail_count);
                }
                continue;
            }
            const auto it = unicode_decomposition.find(c);
            if (it == unicode_decomposition.end()) {
                out.push_back(c);
                continue;
            }
            // The second part goes on the stack first so that the first part is popped, and fully
            // expanded, before it. A second part of 0 marks a mapping to a single code point.
            // Parts go back on the stack instead of straight to the output because they may
            // decompose again: U+1EBF gives U+00EA U+0301, and U+00EA then gives U+0065 U+0302.
            if (it->second.second != 0) {
                stack.push_back(it->second.second);
            }
            stack.push_back(it->second.first);
        }
    }
}

// Marks between two starters are put in ascending class order; marks of one
// class keep their order.
void order_canonically(std::vector<uint32_t> & cpts) {
    size_t i = 0;
    while (i < cpts.size()) {
        if (combining_class(cpts[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < cpts.size() && combining_class(cpts[j]) != 0) {
            ++j;
        }
        // The sort must be stable, since marks of equal class interact and their order carries
        // meaning. Marks of class 230 then 220 are swapped; two of class 230 stay as they are.
        std::stable_sort(cpts.begin() + i, cpts.begin() + j,
                         [](uint32_t a, uint32_t b) { return combining_class(a) < combining_class(b); });
        i = j;
    }
}

// The composite of `starter` followed by `c`, or 0.
uint32_t compose_pair(uint32_t starter, uint32_t c) {
    // Lead plus vowel: U+1112 and U+1161 give AC00 + (18 * 21 + 0) * 28 = U+D558.
    if (c >= k_hangul_vowels && c <= 0x1175 && starter >= k_hangul_leads && starter <= 0x1112) {
        return k_hangul_first + ((starter - k_hangul_leads) * 21 + (c - k_hangul_vowels)) * k_hangul_trail_count;
    }
    // Only a syllable without a trail (remainder 0) can take one: U+D558 and U+11AB give U+D55C.
    // The range begins at 11A8 because 11A7 stands for "no trail" and would add nothing.
    if (starter >= k_hangul_first && starter <= k_hangul_last &&
        (starter - k_hangul_first) % k_hangul_trail_count == 0 && c >= 0x11A8 && c <= 0x11C2) {
        return starter + (c - k_hangul_trails);
    }
    // The pair is packed into one key with the starter in the upper half; the cast has to come
    // before the shift, or the starter's bits would be lost.
    const auto it = unicode_composition.find(uint64_t(starter) << 32 | c);
    return it == unicode_composition.end() ? 0 : it->second;
}

} // namespace

// Returns the number of bytes consumed, or 0 when no sequence can be decoded at `text`. The first
// byte is read before `n` is looked at, so `n` must be at least 1. `cpt` has meaning only when the
// result is not 0, as it may already be written when a range check fails.
size_t unicode_decode_utf8(const char * text, size_t n, uint32_t & cpt) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = at(0);
    if (b < 0x80) {
        cpt = b;
        return 1;
    }
    if (b < 0xC2) {  // a continuation byte, or the overlong leads C0 and C1
        return 0;
    }
    if (b < 0xE0) {
        if (n < 2 || !is_continuation(at(1))) {
            return 0;
        }
        cpt = (uint32_t(b & 0x1F) << 6) | (at(1) & 0x3F);
        return 2;
    }
    if (b < 0xF0) {
        // The length test comes first so that short-circuiting keeps a truncated sequence from
        // being read past its end.
        if (n < 3 || !is_continuation(at(1)) || !is_continuation(at(2))) {
            return 0;
        }
        cpt = (uint32_t(b & 0x0F) << 12) | (uint32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
        // Below 0x800 a shorter form exists, so E0 80 80 is refused as overlong.
        return cpt < 0x800 ? 0 : 3;
    }
    if (b < 0xF8) {
        if (n < 4 || !is_continuation(at(1)) || !is_continuation(at(2)) || !is_continuation(at(3))) {
            return 0;
        }
        cpt = (uint32_t(b & 0x07) << 18) | (uint32_t(at(1) & 0x3F) << 12) | (uint32_t(at(2) & 0x3F) << 6) |
              (at(3) & 0x3F);
        // Refuses overlong forms as well as values past the last code point: F4 90 80 80 would be
        // 0x110000.
        return cpt < 0x10000 || cpt > 0x10FFFF ? 0 : 4;
    }
    return 0;
}

// Looks only at the high four bits of the lead byte and validates nothing. A continuation byte
// yields 1, so a caller stepping by the result still moves forward.
size_t unicode_len_utf8(char src) {
    static constexpr size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[static_cast<uint8_t>(src) >> 4];
}

std::string unicode_cpt_to_utf8(uint32_t cpt) {
    std::string out;
    unicode_cpt_append_utf8(cpt, out);
    return out;
}

void unicode_cpt_append_utf8(uint32_t cpt, std::string & out) {
    if (cpt < 0x80) {
        out.push_back(char(cpt));
    } else if (cpt < 0x800) {
        out.push_back(char(0xC0 | (cpt >> 6)));
        out.push_back(char(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0xFFFF) {
        // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
        out.push_back(char(0xE0 | (cpt >> 12)));
        out.push_back(char(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0x10FFFF) {
        out.push_back(char(0xF0 | (cpt >> 18)));
        out.push_back(char(0x80 | ((cpt >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
}

// Strict counterpart of unicode_cpts_from_utf8: bad input throws instead of being replaced.
// `offset` must lie inside the string; it moves past the sequence on success and is unchanged on a
// throw.
uint32_t unicode_cpt_from_utf8(const std::string & utf8, size_t & offset) {
    uint32_t cpt = 0;
    const size_t len = unicode_decode_utf8(utf8.data() + offset, utf8.size() - offset, cpt);
    if (len == 0) {
        throw std::invalid_argument(static_cast<unsigned char>(utf8[offset]) >= 0xF8
                                        ? "failed to convert utf8 to codepoint"
                                        : "invalid character");
    }
    offset += len;
    return cpt;
}

std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8) {
    return unicode_cpts_from_utf8(utf8, nullptr);
}

std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8, bool * replaced) {
    // Room for one code point per byte, trimmed at the end: the loop then
    // writes without growth checks.
    std::vector<uint32_t> result(utf8.size());
    uint32_t * out = result.data();
    const char * p = utf8.data();
    const char * const end = p + utf8.size();
    bool any_replaced = false;
    while (p < end) {
        const unsigned char b = static_cast<unsigned char>(*p);
        if (b < 0x80) {
            *out++ = b;
            ++p;
            continue;
        }
        uint32_t cpt = 0;
        const size_t len = unicode_decode_utf8(p, size_t(end - p), cpt);
        // Only one byte is skipped, so decoding resumes at the very next one and a valid character
        // after a broken sequence survives: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
        if (len == 0) {
            *out++ = k_replacement;
            any_replaced = true;
            ++p;
        } else {
            *out++ = cpt;
            p += len;
        }
    }
    result.resize(size_t(out - result.data()));
    // The flag is overwritten, not accumulated over calls. It tells the caller that re-encoding
    // the result will not reproduce the input bytes.
    if (replaced) {
        *replaced = any_replaced;
    }
    return result;
}

// Maps each code point to one code point, so length and positions are kept, unlike
// unicode_cpts_decompose_nfd, which can grow the sequence.
std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts) {
    const auto by_first = [](uint32_t cpt, const unicode_nfd_range & r) { return cpt < r.first; };
    std::vector<uint32_t> result(cpts.size());
    for (size_t i = 0; i < cpts.size(); ++i) {
        const uint32_t cpt = cpts[i];
        // The leading (0, 0, 0) entry makes the step back always valid.
        const auto it = std::upper_bound(unicode_ranges_nfd.begin(), unicode_ranges_nfd.end(), cpt, by_first) - 1;
        // The range found is the last one starting at or before cpt; cpt may still lie in the gap
        // behind it, and then stays unchanged.
        result[i] = cpt <= it->last ? it->nfd : cpt;
    }
    return result;
}

std::vector<uint32_t> unicode_cpts_decompose_nfd(const std::vector<uint32_t> & cpts) {
    std::vector<uint32_t> decomposed;
    decomposed.reserve(cpts.size());
    decompose_full(cpts, decomposed);
    order_canonically(decomposed);
    return decomposed;
}

std::vector<uint32_t> unicode_cpts_normalize_nfc(const std::vector<uint32_t> & cpts) {
    if (cpts.empty()) {
        return {};
    }
    std::vector<uint32_t> decomposed;
    decomposed.reserve(cpts.size());
    decompose_full(cpts, decomposed);
    order_canonically(decomposed);

    std::vector<uint32_t> result;
    result.reserve(decomposed.size());
    // Index in `result` of the starter that later code points try to merge into.
    size_t starter = 0;
    uint8_t last_class = 0;
    for (uint32_t c : decomposed) {
        const uint8_t k = combining_class(c);
        // A mark is blocked from the starter by an earlier mark of the same
        // or a higher class.
        if (!result.empty() && (last_class == 0 || last_class < k)) {
            const uint32_t composite = compose_pair(result[starter], c);
            if (composite != 0) {
                // last_class is left alone because the merged mark is not in the output and so
                // blocks nothing. For U+0061 U+0323 U+0302 the first mark gives U+1EA1, and the
                // second then still reaches it and gives U+1EAD.
                result[starter] = composite;
                continue;
            }
        }
        if (k == 0) {
            starter = result.size();
        }
        result.push_back(c);
        last_class = k;
    }
    return result;
}

unicode_cpt_flags unicode_cpt_flags_from_cpt(uint32_t cpt) {
    static const unicode_cpt_flags undef(unicode_cpt_flags::UNDEFINED);
    const std::vector<unicode_cpt_flags> & cpt_flags = unicode_cpt_flags_all();
    return cpt < cpt_flags.size() ? cpt_flags[cpt] : undef;
}

// Built on the first call, with one entry for every code point below 0x110000, so callers may
// index it directly within that bound.
const std::vector<unicode_cpt_flags> & unicode_cpt_flags_all() {
    static const std::vector<unicode_cpt_flags> cpt_flags = unicode_cpt_flags_array();
    return cpt_flags;
}

// Judges the first code point only. Empty text is UNDEFINED, while a malformed start throws from
// unicode_cpt_from_utf8.
unicode_cpt_flags unicode_cpt_flags_from_utf8(const std::string & utf8) {
    static const unicode_cpt_flags undef(unicode_cpt_flags::UNDEFINED);
    if (utf8.empty()) {
        return undef;
    }
    size_t offset = 0;
    return unicode_cpt_flags_from_cpt(unicode_cpt_from_utf8(utf8, offset));
}

std::string unicode_byte_to_utf8(uint8_t byte) {
    static const std::unordered_map<uint8_t, std::string> map = unicode_byte_to_utf8_map();
    return map.at(byte);
}

// Text outside the byte alphabet throws std::out_of_range. That includes a plain space, whose byte
// is written as U+0120.
uint8_t unicode_utf8_to_byte(const std::string & utf8) {
    static const std::unordered_map<std::string, uint8_t> map = unicode_utf8_to_byte_map();
    return map.at(utf8);
}

uint8_t unicode_cpt_to_byte(uint32_t cpt) {
    static const std::vector<int32_t> map = unicode_cpt_to_byte_map();
    // Two kinds of miss end in the throw: code points past the end of the array and the -1 holes
    // within it.
    if (cpt < map.size() && map[cpt] >= 0) {
        return uint8_t(map[cpt]);
    }
    throw std::out_of_range("unicode_cpt_to_byte: not a byte token code point");
}

uint32_t unicode_tolower(uint32_t cpt) {
    const auto it = std::lower_bound(unicode_map_lowercase.begin(), unicode_map_lowercase.end(), cpt,
                                     [](const std::pair<uint32_t, uint32_t> & p, uint32_t c) { return p.first < c; });
    // lower_bound gives the first key not less than cpt, which may be a larger one, hence the
    // equality test. The search relies on the table being sorted by its first member.
    return it != unicode_map_lowercase.end() && it->first == cpt ? it->second : cpt;
}

bool unicode_cpt_is_han(uint32_t cpt) {
    return unicode_cpt_in_han_ranges(cpt);
}

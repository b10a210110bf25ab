// String, path, Unicode, argument and weight-type helpers. The strict
// parsers accept a value only when the conversion consumed everything but
// white space; nothing here logs except the argument lists' one warning and
// the weight-type check's errors.
#include "core/util.h"

#include "core/log.h"

#include "dade.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>

namespace {

// The set is spelled out instead of calling isspace, so the result does not depend on the locale
// and a negative char needs no cast first.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

bool starts_with(const std::string & s, const std::string & prefix) {
    // Searching backwards from position 0 can only match at offset 0, so the rest of s is never
    // scanned. An empty prefix matches every string.
    return s.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string & s, const std::string & suffix) {
    // The sizes are unsigned: without this test the subtraction below would wrap for a suffix
    // longer than s, and compare would throw std::out_of_range.
    if (s.size() < suffix.size()) {
        return false;
    }
    return s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string & s, const std::string & part) {
    return s.find(part) != std::string::npos;
}

void replace_all_chars(std::string & s, char from, char to) {
    for (char & c : s) {
        if (c == from) {
            c = to;
        }
    }
}

std::string escape_newlines(const std::string & s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string ltrim(const std::string & s) {
    size_t b = 0;
    while (b < s.size() && is_space(s[b])) {
        ++b;
    }
    // b is at most s.size(), which substr accepts, so an all-blank string gives an empty result
    // rather than an exception.
    return s.substr(b);
}

std::string rtrim(const std::string & s) {
    size_t e = s.size();
    while (e > 0 && is_space(s[e - 1])) {
        --e;
    }
    return s.substr(0, e);
}

std::string trim(const std::string & s) {
    return ltrim(rtrim(s));
}

std::vector<std::string> split_string(const std::string & s, char delimiter) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == delimiter) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece has no delimiter after it and is added here. For "a," start is 2, equal to
    // the size, which substr accepts and turns into the empty second piece. The result therefore
    // has one piece more than s has delimiters.
    out.push_back(s.substr(start));
    return out;
}

int round_up_to(int value, int multiple) {
    if (multiple <= 0) {
        return value;
    }
    // The remainder takes the sign of value, hence the two cases below. For 10 and 4 it is 2,
    // giving 10 + (4 - 2) = 12.
    const int rem = value % multiple;
    if (rem == 0) {
        return value;
    }
    // toward +infinity for negative values as well: -5 to a multiple of 4 is -4
    return rem > 0 ? value + (multiple - rem) : value - rem;
}

std::string path_join(const std::string & a, const std::string & b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    // A backslash counts as a separator at the end of a, but the separator inserted below is
    // always "/".
    if (a.back() == '/' || a.back() == '\\') {
        return a + b;
    }
    return a + "/" + b;
}

bool file_exists(const std::string & path) {
    struct stat st;
    // A failed stat, whatever its reason, reads as "no such file"; the && keeps st from being read
    // when it was not filled in.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Decodes one sequence per pass: the lead byte gives the length, the first payload bits and the
// smallest value that length may encode, then each continuation byte adds six bits. E2 82 AC
// starts with 2, becomes 0x82, then 0x20AC. Error offsets count bytes, not characters.
std::u32string utf8_to_utf32(const std::string & s) {
    std::u32string out;
    out.reserve(s.size());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b0 = (unsigned char) s[i];
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            // F5 to F7 also pass this mask; the upper limit checked after decoding rejects them.
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            // Reached by a stray continuation byte (80 to BF) and by F8 to FF.
            throw std::range_error("utf8_to_utf32: invalid UTF-8 lead byte at offset " + std::to_string(i));
        }
        // Must come before the continuation loop, which indexes up to i + len - 1 without a check
        // of its own.
        if (i + (size_t) len > n) {
            throw std::range_error("utf8_to_utf32: truncated UTF-8 sequence at offset " + std::to_string(i));
        }
        for (int k = 1; k < len; ++k) {
            const unsigned char b = (unsigned char) s[i + (size_t) k];
            if ((b & 0xC0) != 0x80) {
                throw std::range_error("utf8_to_utf32: invalid UTF-8 continuation byte at offset " +
                                       std::to_string(i + (size_t) k));
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        // Below min means an overlong form, such as C0 80 for 0, which would give one character
        // several spellings. The surrogate range is refused because those values are not
        // characters by themselves.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw std::range_error("utf8_to_utf32: invalid UTF-8 sequence at offset " + std::to_string(i));
        }
        out.push_back(cp);
        i += (size_t) len;
    }
    return out;
}

std::string utf32_to_utf8(const std::u32string & s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) {
        // The same limits as in the decoder, so whatever this function writes can be read back by
        // utf8_to_utf32.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw std::range_error("utf32_to_utf8: not a Unicode scalar value: " + std::to_string((uint32_t) cp));
        }
        if (cp < 0x80) {
            out += (char) cp;
        } else if (cp < 0x800) {
            out += (char) (0xC0 | (cp >> 6));
            out += (char) (0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Three bytes carry 4 + 6 + 6 bits: 0x20AC is written as E2 82 AC.
            out += (char) (0xE0 | (cp >> 12));
            out += (char) (0x80 | ((cp >> 6) & 0x3F));
            out += (char) (0x80 | (cp & 0x3F));
        } else {
            out += (char) (0xF0 | (cp >> 18));
            out += (char) (0x80 | ((cp >> 12) & 0x3F));
            out += (char) (0x80 | ((cp >> 6) & 0x3F));
            out += (char) (0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::u32string unicode_value_to_utf32(int code_point) {
    return std::u32string(1, (char32_t) code_point);
}

std::vector<std::pair<std::string, std::string>> parse_key_value_args(const char * text, const char * what) {
    std::vector<std::pair<std::string, std::string>> out;
    if (text == nullptr || text[0] == '\0') {
        return out;
    }
    const char * kind = what != nullptr ? what : "key=value arg";
    const std::string all = text;
    size_t start = 0;
    // The bound is inclusive so that start may equal the size after a trailing separator; that
    // pass finds an empty item and skips it. The last item sets start to size + 1, which ends the
    // loop.
    while (start <= all.size()) {
        size_t stop = all.find_first_of(",;", start);
        if (stop == std::string::npos) {
            stop = all.size();
        }
        const std::string item = trim(all.substr(start, stop - start));
        start = stop + 1;
        if (item.empty()) {
            continue;
        }
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            LOG_WARN("ignoring malformed %s '%s'", kind, item.c_str());
            continue;
        }
        // Only the first "=" divides, so "b = 2=3" gives the key "b" and the value "2=3". An item
        // such as "=x" is kept with an empty key.
        out.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_key_value_args(const std::string & text, const char * what) {
    return parse_key_value_args(text.c_str(), what);
}

namespace {

// A conversion that must consume everything but trailing white space; the
// standard conversions' exceptions (no number, out of range) are failures.
template <typename T, typename Convert>
bool parse_whole(const std::string & text, T & out, Convert convert) {
    try {
        size_t used = 0;
        const T v = convert(text, &used);
        // The converter skips leading white space itself and reports in used where it stopped. For
        // "12 " the rest is blank and accepted; for "12x" it is "x" and the parse fails with out
        // untouched.
        if (!trim(text.substr(used)).empty()) {
            return false;
        }
        out = v;
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

bool parse_strict_float(const std::string & text, float & out) {
    return parse_whole(text, out, [](const std::string & t, size_t * used) { return std::stof(t, used); });
}

bool parse_strict_int(const std::string & text, int & out) {
    return parse_whole(text, out, [](const std::string & t, size_t * used) { return std::stoi(t, used, 10); });
}

bool parse_strict_bool(const std::string & text, bool & out) {
    std::string t = trim(text);
    // Only ASCII letters are folded, independent of the locale.
    for (char & c : t) {
        if (c >= 'A' && c <= 'Z') {
            c = (char) (c - 'A' + 'a');
        }
    }
    if (t == "1" || t == "true" || t == "yes" || t == "on") {
        out = true;
        return true;
    }
    if (t == "0" || t == "false" || t == "no" || t == "off") {
        out = false;
        return true;
    }
    return false;
}

enum dade_type dv_type_to_dade_type(dv_type_t type) {
    const int32_t t = (int32_t) type;
    // The cast relies on both enums using the same ids below DV_TYPE_F8_E4M3; a change to either
    // numbering must keep that true.
    if (t >= 0 && t < DV_TYPE_F8_E4M3) {
        return (enum dade_type) t;
    }
    return DADE_TYPE_COUNT;
}

bool validate_tensor_types(dv_type_t weight_type, const char * tensor_type_rules) {
    const int32_t w = (int32_t) weight_type;
    // DV_TYPE_COUNT itself passes, while values beyond it, negative ones and the two FP8 types are
    // refused.
    if (w < 0 || w == DV_TYPE_F8_E4M3 || w == DV_TYPE_F8_E5M2 || w > DV_TYPE_COUNT) {
        LOG_ERROR("weight type %s is not supported by this dade build", dv_type_name(weight_type));
        return false;
    }
    const std::string rules = tensor_type_rules != nullptr ? tensor_type_rules : "";
    // Null or empty rules yield one empty piece, which has no "=" and is skipped. The type must
    // match exactly, without trimming or case folding, and other type names are not judged here.
    for (const std::string & item : split_string(rules, ',')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string type = item.substr(eq + 1);
        if (type == "f8_e4m3" || type == "f8_e5m2") {
            LOG_ERROR("FP8 is not supported by this dade build (tensor type rule '%s')", item.c_str());
            return false;
        }
    }
    return true;
}

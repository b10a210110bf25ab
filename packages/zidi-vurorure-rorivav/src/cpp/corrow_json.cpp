// Request field readers and reply text helpers of the worker.
//
// Every reader walks the occurrences of the quoted key in order, skips white
// space, a colon and white space, and tries its value shape there; the first
// occurrence that fits wins. That is the behaviour of a regular-expression
// search for "key"\s*:\s*<value>, written as a loop: linear time, constant
// stack, whatever the request holds. A value scan that may run far (the
// search for an array's closing bracket) is done once per reader call and
// its answer reused for the later occurrences, so a key repeated without
// its bracket costs one pass, not one pass per occurrence.
//
// Values are read where they stand in the request: a number array goes
// straight into its typed result and a string is unescaped from the text,
// so a request's readers hold little more than the request and what they
// return (an array of 8 million entries costs its 32 MB of numbers, not a
// string per entry).

#include "corrow_json.h"

#include "corrow_frames.h"
#include "dudavo.h"

#include <errno.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace {

// Characters examined by the readers on this thread (json_reader_steps).
thread_local uint64_t t_steps = 0;

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

size_t skip_ws(const std::string & t, size_t i) {
    const size_t from = i;
    while (i < t.size() && is_ws(t[i])) {
        ++i;
    }
    t_steps += i - from;
    return i;
}

// The end of the run of decimal digits that starts at i.
size_t digit_run(const std::string & t, size_t i) {
    const size_t from = i;
    while (i < t.size() && is_digit(t[i])) {
        ++i;
    }
    t_steps += i - from;
    return i;
}

// std::string::find, counting the characters it passes over.
template <class Needle> size_t find_counted(const std::string & t, const Needle & needle, size_t from, size_t length) {
    const size_t hit = t.find(needle, from);
    t_steps += (hit == std::string::npos ? t.size() : hit + length) - std::min(from, t.size());
    return hit;
}

// The first c in [from, to) of the text, or `to`; counted like find_counted.
size_t find_before(const std::string & t, char c, size_t from, size_t to) {
    const size_t hit = (size_t) (std::find(t.begin() + (ptrdiff_t) from, t.begin() + (ptrdiff_t) to, c) - t.begin());
    t_steps += (hit == to ? to : hit + 1) - from;
    return hit;
}

// Calls try_value(position after "key" ws : ws) for each occurrence of the
// quoted key until it returns true; false when none fitted.
template <class F> bool for_each_value(const std::string & text, const char * key, F && try_value) {
    const std::string quoted = std::string("\"") + key + "\"";
    size_t            from   = 0;
    while (true) {
        const size_t hit = find_counted(text, quoted, from, quoted.size());
        if (hit == std::string::npos) {
            return false;
        }
        from     = hit + 1;
        size_t i = skip_ws(text, hit + quoted.size());
        if (i < text.size() && text[i] == ':') {
            if (try_value(skip_ws(text, i + 1))) {
                return true;
            }
        }
    }
}

// A range [begin, end) of the request text.
struct Span {
    size_t begin = 0, end = 0;
};

// A quoted string at i, ending before `limit` (the text's end unless
// given): the range of its raw contents (escapes kept) and the position
// after the closing quote. A backslash and the character after it count as
// one character.

bool match_string(const std::string & t, size_t i, Span & raw, size_t * end = nullptr,
                  size_t limit = std::string::npos) {
    limit = std::min(limit, t.size());
    if (i >= limit || t[i] != '"') {
        return false;
    }
    size_t j = i + 1;
    while (j < limit) {
        const char c = t[j];
        if (c == '"') {
            t_steps += j + 1 - i;
            raw = { i + 1, j };
            if (end) {
                *end = j + 1;
            }
            return true;
        }
        if (c == '\\') {
            if (j + 1 >= limit) {
                break;
            }
            j += 2;
            continue;
        }
        ++j;
    }
    t_steps += limit - i;
    return false;
}

// The four hexadecimal digits at p[at..at + 3] as a number; -1 when they
// are not four hex digits.
long hex4(const char * p, size_t n, size_t at) {
    if (at + 4 > n) {
        return -1;
    }
    long v = 0;
    for (size_t k = at; k < at + 4; ++k) {
        const char h = p[k];
        const int  d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        if (d < 0) {
            return -1;
        }
        v = v * 16 + d;
    }
    return v;
}

void put_utf8(std::string & out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// \t \r \n \b \f become their characters and \uXXXX its character; a
// backslash before anything else yields that character; a trailing
// backslash stays.
std::string unescape_span(const char * p, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c != '\\' || i + 1 >= n) {
            out.push_back(c);
            continue;
        }
        const char e = p[++i];
        switch (e) {
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'n': out.push_back('\n'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                // a host's JSON encoder writes any character as \uXXXX (a
                // pair of them above U+FFFF); a lone or broken surrogate
                // becomes U+FFFD, and a \u without four hex digits stays the
                // letter u
                long cp = hex4(p, n, i + 1);
                if (cp < 0) {
                    out.push_back('u');
                    break;
                }
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const long lo = i + 2 < n && p[i + 1] == '\\' && p[i + 2] == 'u' ? hex4(p, n, i + 3) : -1;
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        i += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                put_utf8(out, (unsigned long) cp);
                break;
            }
            default: out.push_back(e);
        }
    }
    return out;
}

// The bracket pattern \[([^\]]*)\]: the range between the brackets. The
// occurrences of one key come in text order, so the closing bracket found
// for one answers every later opening bracket before it, and a search that
// found none answers all the rest; a BracketSearch keeps that answer for
// one reader call.
struct BracketSearch {
    size_t from  = std::string::npos;  // where the last search started; npos: none yet
    size_t close = std::string::npos;  // what it found
};

bool match_brackets(const std::string & t, size_t i, Span & inner, BracketSearch & search) {
    if (i >= t.size() || t[i] != '[') {
        return false;
    }
    const bool reuse = search.from != std::string::npos && search.from <= i + 1 &&
                       (search.close == std::string::npos || search.close > i);
    if (!reuse) {
        search.from  = i + 1;
        search.close = find_counted(t, ']', i + 1, 1);
    }
    if (search.close == std::string::npos) {
        return false;
    }
    inner = { i + 1, search.close };
    return true;
}

// A value as an error names it: the text the request holds, its head only
// when it is long (a member may hold millions of digits).
std::string shown_value(const std::string & value) {
    constexpr size_t kShown = 40;
    if (value.size() <= kShown) {
        return value;
    }
    return value.substr(0, kShown) + "... (" + std::to_string(value.size()) + " characters)";
}

// An optional sign (`plus` allows '+') and decimal digits at [i, e): the
// position after the digits, or npos when no digit follows the sign.
size_t integer_end(const std::string & t, size_t i, size_t e, bool plus) {
    if (i < e && (t[i] == '-' || (plus && t[i] == '+'))) {
        ++i;
    }
    if (i >= e || !is_digit(t[i])) {
        return std::string::npos;
    }
    const size_t from = i;
    while (i < e && is_digit(t[i])) {
        ++i;
    }
    t_steps += i - from;
    return i;
}

// The integer text [start, stop) that integer_end found, as a 32-bit value;
// outside [-2^31, 2^31 - 1] it is refused for `key`.
int32_t i32_of(const std::string & t, size_t start, size_t stop, const char * key) {
    size_t     i   = start;
    const bool neg = t[i] == '-';
    if (t[i] == '-' || t[i] == '+') {
        ++i;
    }
    // Leading zeros carry no value; more than ten digits after them cannot
    // fit, so the accumulation never runs long.
    while (i + 1 < stop && t[i] == '0') {
        ++i;
    }
    const int64_t limit = neg ? int64_t(1) << 31 : (int64_t(1) << 31) - 1;
    int64_t       v     = 0;
    bool          fits  = stop - i <= 10;
    for (; fits && i < stop; ++i) {
        v = v * 10 + (t[i] - '0');
    }
    if (!fits || v > limit) {
        throw JsonRangeError(key, t.substr(start, stop - start), "a 32-bit integer");
    }
    return (int32_t) (neg ? -v : v);
}

bool only_ws(const std::string & t, size_t i, size_t e) {
    for (; i < e; ++i) {
        if (!is_ws(t[i])) {
            return false;
        }
    }
    return true;
}

// One piece of an array, [b, e) of the text, which a comma or the closing
// bracket ends: leading white space, the number, only white space after it.
// A piece that is no number is a shape error; only a number alone in its
// piece can be out of range.
bool piece_to_i32(const std::string & t, size_t b, size_t e, const char * key, int32_t & out) {
    while (b < e && is_ws(t[b])) {
        ++b;
    }
    const size_t stop = integer_end(t, b, e, true);
    if (stop == std::string::npos || !only_ws(t, stop, e)) {
        return false;
    }
    out = i32_of(t, b, stop, key);
    return true;
}

bool piece_to_f32(const std::string & t, size_t b, size_t e, const char *, float & out) {
    while (b < e && is_ws(t[b])) {
        ++b;
    }
    // The conversion stops at the comma or bracket that ends the piece (no
    // number's text holds one), so it reads the piece where it stands.
    const char * s   = t.c_str() + b;
    char *       end = nullptr;
    errno            = 0;
    const float v    = strtof(s, &end);
    if (end == s || errno == ERANGE || !only_ws(t, b + (size_t) (end - s), e) || !std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

// The pieces between the brackets are what a stream read up to each comma
// gives: a trailing comma adds no piece and empty brackets give none. The
// result is sized once, for one number per comma and one more.
template <class T, class Conv>
std::vector<T> numeric_array(const std::string & text, const char * key, bool * ok, Conv && conv) {
    if (ok) {
        *ok = true;
    }
    Span          inner;
    BracketSearch search;
    if (!for_each_value(text, key, [&](size_t i) { return match_brackets(text, i, inner, search); })) {
        return {};
    }
    t_steps += inner.end - inner.begin;
    std::vector<T> out;
    out.reserve((size_t) std::count(text.begin() + (ptrdiff_t) inner.begin, text.begin() + (ptrdiff_t) inner.end, ',') +
                1);
    for (size_t b = inner.begin; b < inner.end;) {
        const size_t e = find_before(text, ',', b, inner.end);
        T            v{};
        if (!conv(text, b, e, key, v)) {
            if (ok) {
                *ok = false;
            }
            return {};
        }
        out.push_back(v);
        b = e + 1;
    }
    return out;
}

// UTF-8 as JSON text must carry it: the well-formed sequences only (no
// overlong forms, no surrogates, nothing above U+10FFFF). For a lead byte,
// the range its second byte must lie in and the sequence's length.
struct Utf8Lead {
    unsigned char lo, hi;
    size_t        len;  // 0: no sequence starts with this byte
};

Utf8Lead utf8_lead(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return { 0x80, 0xBF, 2 };
    if (c == 0xE0)              return { 0xA0, 0xBF, 3 };
    if (c == 0xED)              return { 0x80, 0x9F, 3 };
    if (c >= 0xE1 && c <= 0xEF) return { 0x80, 0xBF, 3 };
    if (c == 0xF0)              return { 0x90, 0xBF, 4 };
    if (c == 0xF4)              return { 0x80, 0x8F, 4 };
    if (c >= 0xF1 && c <= 0xF3) return { 0x80, 0xBF, 4 };
    return { 0, 0, 0 };
}

// How many bytes of text from i can still belong to a sequence begun at i:
// the lead byte and the continuation bytes that fit it (at least 1).
size_t valid_prefix(const std::string & text, size_t i) {
    const Utf8Lead lead = utf8_lead((unsigned char) text[i]);
    size_t         k    = 1;
    while (k < lead.len && i + k < text.size()) {
        const unsigned char b  = (unsigned char) text[i + k];
        const unsigned char lo = k == 1 ? lead.lo : 0x80;
        const unsigned char hi = k == 1 ? lead.hi : 0xBF;
        if (b < lo || b > hi) {
            break;
        }
        ++k;
    }
    return k;
}

} // namespace

JsonRangeError::JsonRangeError(const std::string & member, const std::string & value, const char * range) :
    std::out_of_range(member + " " + shown_value(value) + " is outside the range of " + range),
    member_(member) {}

std::string json_string(const std::string & text, const char * key, const std::string & def) {
    Span raw;
    if (!for_each_value(text, key, [&](size_t i) { return match_string(text, i, raw); })) {
        return def;
    }
    return unescape_span(text.data() + raw.begin, raw.end - raw.begin);
}

int32_t json_i32(const std::string & text, const char * key, int32_t def) {
    int32_t result = def;
    for_each_value(text, key, [&](size_t i) {
        const size_t stop = integer_end(text, i, text.size(), false);
        if (stop == std::string::npos) {
            return false;
        }
        result = i32_of(text, i, stop, key);
        return true;
    });
    return result;
}

double json_f64(const std::string & text, const char * key, double def) {
    double result = def;
    for_each_value(text, key, [&](size_t i) {
        const size_t start = i;
        if (i < text.size() && text[i] == '-') {
            ++i;
        }
        if (i >= text.size() || !is_digit(text[i])) {
            return false;
        }
        i = digit_run(text, i);
        if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
            i = digit_run(text, i + 2);
        }
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            size_t j = i + 1;
            if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
                ++j;
            }
            if (j < text.size() && is_digit(text[j])) {
                i = digit_run(text, j);
            }
        }
        const std::string num(text, start, i - start);
        errno          = 0;
        const double v = strtod(num.c_str(), nullptr);
        if (errno != ERANGE) {
            result = v;
        }
        return true;
    });
    return result;
}

bool json_bool(const std::string & text, const char * key, bool def) {
    bool result = def;
    for_each_value(text, key, [&](size_t i) {
        if (text.compare(i, 4, "true") == 0) {
            result = true;
            return true;
        }
        if (text.compare(i, 5, "false") == 0) {
            result = false;
            return true;
        }
        return false;
    });
    return result;
}

uint64_t json_u64_string_or_num(const std::string & text, const char * key, uint64_t def) {
    Span       digits_of;  // the quoted string, or the digits
    const bool as_string = for_each_value(text, key, [&](size_t i) {
        if (i >= text.size() || text[i] != '"') {
            return false;
        }
        const size_t close = find_counted(text, '"', i + 1, 1);
        if (close == std::string::npos) {
            return false;
        }
        digits_of = { i + 1, close };
        return true;
    });
    const bool as_number = !as_string && for_each_value(text, key, [&](size_t i) {
        const size_t j = digit_run(text, i);
        if (j == i) {
            return false;
        }
        digits_of = { i, j };
        return true;
    });
    if (!as_string && !as_number) {
        return def;
    }
    std::string digits;
    for (size_t i = digits_of.begin; i < digits_of.end; ++i) {
        if (is_digit(text[i])) {
            digits.push_back(text[i]);
        }
    }
    if (digits.empty()) {
        return def;
    }
    errno                      = 0;
    const unsigned long long v = strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        throw JsonRangeError(key, digits, "a 64-bit unsigned integer");
    }
    return (uint64_t) v;
}

std::vector<int32_t> json_i32_array(const std::string & text, const char * key, bool * ok) {
    return numeric_array<int32_t>(text, key, ok, piece_to_i32);
}

std::vector<float> json_f32_array(const std::string & text, const char * key, bool * ok) {
    return numeric_array<float>(text, key, ok, piece_to_f32);
}

std::vector<std::string> json_string_array(const std::string & text, const char * key) {
    Span          inner;
    BracketSearch search;
    if (!for_each_value(text, key, [&](size_t i) { return match_brackets(text, i, inner, search); })) {
        return {};
    }
    std::vector<std::string> out;
    size_t                   i = inner.begin;
    while (true) {
        i = find_before(text, '"', i, inner.end);
        if (i == inner.end) {
            break;
        }
        Span   raw;
        size_t end = 0;
        if (!match_string(text, i, raw, &end, inner.end)) {
            break;
        }
        out.push_back(unescape_span(text.data() + raw.begin, raw.end - raw.begin));
        i = end;
    }
    return out;
}

uint64_t json_reader_steps() {
    return t_steps;
}

int64_t json_array_count(const std::string & text, const char * key) {
    Span          inner;
    BracketSearch search;
    if (!for_each_value(text, key, [&](size_t i) { return match_brackets(text, i, inner, search); })) {
        return -1;
    }
    t_steps += inner.end - inner.begin;
    const auto    b      = text.begin() + (ptrdiff_t) inner.begin, e = text.begin() + (ptrdiff_t) inner.end;
    const int64_t commas = (int64_t) std::count(b, e, ',');
    // as numeric_array splits: a trailing comma adds no piece, empty
    // brackets hold none
    const auto last = std::find_if(std::make_reverse_iterator(e), std::make_reverse_iterator(b),
                                   [](char c) { return !is_ws(c); });
    if (last == std::make_reverse_iterator(b)) {
        return 0;
    }
    return *last == ',' ? commas : commas + 1;
}

namespace {

// Calls fn(name, colon) for each member of the outermost object, in order:
// the name's raw span and the position of its colon. Members of nested
// objects and quoted texts are passed over; a text that ends inside a
// string ends the walk.
template <typename Fn> void for_each_top_level_member(const std::string & text, Fn && fn) {
    int  depth      = 0;
    bool expect_key = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            Span   raw;
            size_t end = 0;
            if (!match_string(text, i, raw, &end)) {
                return;
            }
            const size_t colon = skip_ws(text, end);
            if (depth == 1 && expect_key && colon < text.size() && text[colon] == ':') {
                fn(raw, colon);
            }
            expect_key = false;
            i          = end - 1;
            continue;
        }
        ++t_steps;
        if (c == '{' || c == '[') {
            ++depth;
            expect_key = c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
            expect_key = false;
        } else if (c == ',') {
            expect_key = true;
        } else if (c == ':') {
            expect_key = false;
        }
    }
}

}  // namespace

int json_top_level_members(const std::string & text, const char * key, std::string * first_value) {
    const std::string want  = key;
    int               count = 0;
    for_each_top_level_member(text, [&](const Span & raw, size_t colon) {
        if (text.compare(raw.begin, raw.end - raw.begin, want) != 0 || count++ != 0 || !first_value) {
            return;
        }
        const size_t v = skip_ws(text, colon + 1);
        size_t       e = v;
        while (e < text.size() && text[e] != ',' && text[e] != '}' && text[e] != ']' && !is_ws(text[e])) {
            ++e;
        }
        t_steps += e - v;
        *first_value = text.substr(v, e - v);
    });
    return count;
}

std::vector<std::string> json_top_level_keys(const std::string & text) {
    std::vector<std::string> keys;
    for_each_top_level_member(text, [&](const Span & raw, size_t) {
        keys.push_back(unescape_span(text.data() + raw.begin, raw.end - raw.begin));
    });
    return keys;
}

bool json_has_key(const std::string & text, const char * key) {
    return for_each_value(text, key, [](size_t) { return true; });
}

std::string escape_json(const std::string & text) {
    std::string out;
    out.reserve(text.size() + 8);
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = (unsigned char) text[i];
        if (c >= 0x80) {
            // A whole sequence is copied; a cut-short or malformed one, up
            // to the byte that breaks it, becomes one U+FFFD.
            const size_t k = valid_prefix(text, i);
            if (k == utf8_lead(c).len) {
                out.append(text, i, k);
            } else {
                out += "\xEF\xBF\xBD";
            }
            i += k;
            continue;
        }
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back((char) c);
                }
        }
        ++i;
    }
    return out;
}

std::string json_unescape(const std::string & text) {
    return unescape_span(text.data(), text.size());
}

std::string status_json(int status) {
    return "{\"status\":" + std::to_string(status) + ",\"error\":\"" + escape_json(dudavo_get_error()) + "\"}";
}

bool reply_error(const std::string & message, const std::string & extra) {
    return write_frame("{\"type\":\"error\",\"message\":\"" + escape_json(message) + "\"" + extra + "}", nullptr, 0);
}

std::string status_members(int status) {
    return ",\"status\":" + std::to_string(status) + ",\"reason\":\"" + escape_json(dudavo_get_error()) + "\"";
}

bool reply_status_error(const std::string & command, int status, const std::string & extra) {
    return reply_error(command + ": " + status_json(status), status_members(status) + extra);
}

void append_decimal(std::string & s, int64_t v) {
    char       buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    s.append(buf, r.ptr);
}

// A reply's figures are written once a request, right after an evaluation
// has streamed the caches empty: a stream object (its locale, its buffer)
// cost tens of microseconds there, the conversion itself well under one.
void append_fixed(std::string & s, double v, int decimals) {
    char       buf[64];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) {
        s.append(buf, r.ptr);
        return;
    }
    // beyond the buffer only for magnitudes no figure here reaches
    std::vector<char> big(400 + (size_t) std::max(decimals, 0));
    const int         n = snprintf(big.data(), big.size(), "%.*f", decimals, v);
    s.append(big.data(), (size_t) std::max(n, 0));
}

std::string fixed_number(double v, int decimals) {
    std::string s;
    append_fixed(s, v, decimals);
    return s;
}

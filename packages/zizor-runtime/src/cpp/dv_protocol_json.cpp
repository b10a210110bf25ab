// The field readers and the reply writers of the request side.
//
// Each pattern reader behaves as a leftmost search for the regular
// expression "name" \s* : \s* <value> would: the occurrences of the quoted
// name are tried in text order (overlapping ones included, as a search that
// restarts one character later finds them), and the first whose tail fits
// decides. Once a tail fits, the value is read with the reader's own rule and
// a value that then proves unreadable gives the default without looking
// further, as the match has already been taken. Written as loops, the cost
// is linear in the text and the stack stays flat.

#include "dv_protocol.h"
#include "dv_protocol_scan.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <limits>

namespace dvproto {
namespace {

// The white space of \s: space, tab, line feed, vertical tab, form feed,
// carriage return.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The first position at or after i holding one of the characters of `set`,
// or the end.
template <size_t N> size_t find_any(const std::string & t, size_t i, const char (&set)[N]) {
    static_assert(N >= 2 && N <= 6, "one to five characters");
    return scan_any(t.data(), t.size(), i, set, (int) N - 1);
}

size_t skip_space(const std::string & t, size_t i) {
    while (i < t.size() && is_space_char(t[i])) {
        ++i;
    }
    return i;
}

// For each occurrence of the quoted name followed by \s*:, calls
// fits(position after the colon's \s*) until it answers true; returns the
// position it accepted, or npos.
template <class Fits> size_t find_member(const std::string & text, const std::string & name, Fits && fits) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    quoted += name;
    quoted += '"';
    size_t from = 0;
    while (from < text.size()) {
        const size_t hit = scan_needle(text.data(), text.size(), from, quoted.data(), quoted.size());
        if (hit >= text.size()) {
            return std::string::npos;
        }
        from             = hit + 1;
        size_t i = skip_space(text, hit + quoted.size());
        if (i < text.size() && text[i] == ':') {
            const size_t v = skip_space(text, i + 1);
            if (fits(v)) {
                return v;
            }
        }
    }
    return std::string::npos;
}

// A backslash before t, r or n gives the control character, before anything
// else that character alone.
// Unescapes the raw characters from..to of t.
std::string unescape(const std::string & t, size_t from, size_t to) {
    std::string out;
    out.reserve(to - from);
    while (from < to) {
        const void * bs  = memchr(t.data() + from, '\\', to - from);
        const size_t end = bs ? (size_t) ((const char *) bs - t.data()) : to;
        out.append(t, from, end - from);
        if (end + 1 >= to) {
            // a backslash that ends the raw text stays as it is
            if (end < to) {
                out += '\\';
            }
            break;
        }
        const char c = t[end + 1];
        out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
        from = end + 2;
    }
    return out;
}

// The end of the string whose opening quote is at q: the position of its
// closing quote, or npos when the text ends first (or right after a
// backslash).
size_t string_close(const std::string & t, size_t q) {
    size_t i = q + 1;
    while (true) {
        i = find_any(t, i, "\\\"");
        if (i >= t.size()) {
            return std::string::npos;
        }
        if (t[i] == '"') {
            return i;
        }
        i += 2;
    }
}

// Decimal digits (with an optional leading minus) to a signed 64-bit value;
// false beyond the range.
bool to_i64(const char * first, const char * last, int64_t & out) {
    const auto r = std::from_chars(first, last, out);
    return r.ec == std::errc() && r.ptr == last;
}

// The end of -?\d+ at i, or i when it does not start there.
size_t int_end(const std::string & t, size_t i) {
    size_t j = i;
    if (j < t.size() && t[j] == '-') {
        ++j;
    }
    if (j >= t.size() || !is_digit(t[j])) {
        return i;
    }
    while (j < t.size() && is_digit(t[j])) {
        ++j;
    }
    return j;
}

// The end of -?\d+(?:\.\d+)?(?:[eE][-+]?\d+)? at i, or i.
size_t number_end(const std::string & t, size_t i) {
    size_t j = int_end(t, i);
    if (j == i) {
        return i;
    }
    if (j + 1 < t.size() && t[j] == '.' && is_digit(t[j + 1])) {
        j += 2;
        while (j < t.size() && is_digit(t[j])) {
            ++j;
        }
    }
    if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
        size_t k = j + 1;
        if (k < t.size() && (t[k] == '-' || t[k] == '+')) {
            ++k;
        }
        if (k < t.size() && is_digit(t[k])) {
            while (k < t.size() && is_digit(t[k])) {
                ++k;
            }
            j = k;
        }
    }
    return j;
}

// strtod over the whole piece; false when it stops early or reports the
// value out of range.
bool to_f64(const std::string & piece, double & out) {
    if (piece.empty()) {
        return false;
    }
    errno         = 0;
    char * end    = nullptr;
    const double v = strtod(piece.c_str(), &end);
    if (end != piece.c_str() + piece.size() || errno == ERANGE) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

std::string json_string(const std::string & text, const std::string & name, const std::string & def) {
    const size_t v = find_member(text, name, [&](size_t i) { return i < text.size() && text[i] == '"'; });
    if (v == std::string::npos) {
        return def;
    }
    const size_t close = string_close(text, v);
    if (close == std::string::npos) {
        return def;
    }
    return unescape(text, v + 1, close);
}

bool json_bool(const std::string & text, const std::string & name, bool def) {
    bool value = def;
    find_member(text, name, [&](size_t i) {
        if (text.compare(i, 4, "true") == 0) {
            value = true;
            return true;
        }
        if (text.compare(i, 5, "false") == 0) {
            value = false;
            return true;
        }
        return false;
    });
    return value;
}

int64_t json_i64(const std::string & text, const std::string & name, int64_t def) {
    size_t       end = 0;
    const size_t v   = find_member(text, name, [&](size_t i) {
        end = int_end(text, i);
        return end != i;
    });
    int64_t out = 0;
    if (v == std::string::npos || !to_i64(text.data() + v, text.data() + end, out)) {
        return def;
    }
    return out;
}

int32_t json_i32(const std::string & text, const std::string & name, int32_t def) {
    const int64_t v = json_i64(text, name, def);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return def;
    }
    return (int32_t) v;
}

double json_f64(const std::string & text, const std::string & name, double def) {
    size_t       end = 0;
    const size_t v   = find_member(text, name, [&](size_t i) {
        end = number_end(text, i);
        return end != i;
    });
    double out = 0;
    if (v == std::string::npos || !to_f64(text.substr(v, end - v), out)) {
        return def;
    }
    return out;
}

bool json_has(const std::string & text, const std::string & name) {
    return find_member(text, name, [](size_t) { return true; }) != std::string::npos;
}

bool json_array_body(const std::string & text, const std::string & name, std::string & out) {
    const size_t v = find_member(text, name, [&](size_t i) { return i < text.size() && text[i] == '['; });
    if (v == std::string::npos) {
        return false;
    }
    int    depth = 0;
    size_t i     = v;
    while (true) {
        i = find_any(text, i, "\"[]{}");
        if (i >= text.size()) {
            return false;
        }
        const char c = text[i];
        if (c == '"') {
            i = string_close(text, i);
            if (i == std::string::npos) {
                return false;
            }
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (depth == 1) {
            out.assign(text, v + 1, i - v - 1);
            return true;
        } else {
            --depth;
        }
        ++i;
    }
}

std::vector<std::string> json_object_array(const std::string & text, const std::string & name) {
    std::vector<std::string> out;
    std::string              body;
    if (!json_array_body(text, name, body) || body.empty()) {
        return out;
    }
    int    depth = 0;
    size_t start = 0;
    for (size_t i = 0;; ++i) {
        i = find_any(body, i, "\"{}");
        if (i >= body.size()) {
            break;
        }
        const char c = body[i];
        if (c == '"') {
            i = string_close(body, i);
            if (i == std::string::npos) {
                break;
            }
        } else if (c == '{') {
            if (depth == 0) {
                start = i + 1;
            }
            ++depth;
        } else if (--depth == 0) {
            out.push_back(body.substr(start, i - start));
        }
    }
    return out;
}

std::vector<int64_t> json_i64_array(const std::string & text, const std::string & name) {
    std::vector<int64_t> out;
    std::string          body;
    if (!json_array_body(text, name, body)) {
        return out;
    }
    size_t i = 0;
    while (i < body.size()) {
        const size_t end = int_end(body, i);
        if (end == i) {
            ++i;
            continue;
        }
        int64_t v = 0;
        if (!to_i64(body.data() + i, body.data() + end, v)) {
            return {};
        }
        out.push_back(v);
        i = end;
    }
    return out;
}

std::vector<double> json_f64_array(const std::string & text, const std::string & name) {
    std::vector<double> out;
    std::string         body;
    if (!json_array_body(text, name, body)) {
        return out;
    }
    auto trim_space = [](size_t a, size_t b, const std::string & s) {
        auto edge = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (a < b && edge(s[a])) {
            ++a;
        }
        while (b > a && edge(s[b - 1])) {
            --b;
        }
        return std::make_pair(a, b);
    };
    const auto whole = trim_space(0, body.size(), body);
    if (whole.first == whole.second) {
        return out;
    }
    size_t start = 0;
    while (start < body.size()) {
        size_t comma = body.find(',', start);
        if (comma == std::string::npos) {
            comma = body.size();
        }
        const auto piece = trim_space(start, comma, body);
        double     v     = 0;
        if (piece.first == piece.second || !to_f64(body.substr(piece.first, piece.second - piece.first), v)) {
            return {};
        }
        out.push_back(v);
        start = comma + 1;
    }
    return out;
}

std::vector<std::string> json_string_array(const std::string & text, const std::string & name) {
    std::vector<std::string> out;
    std::string              body;
    if (!json_array_body(text, name, body)) {
        return out;
    }
    for (size_t i = 0;; ++i) {
        const void * q = memchr(body.data() + i, '"', body.size() - i);
        if (!q) {
            break;
        }
        i                  = (size_t) ((const char *) q - body.data());
        const size_t close = string_close(body, i);
        if (close == std::string::npos) {
            break;
        }
        out.push_back(unescape(body, i + 1, close));
        i = close;
    }
    return out;
}

std::string escape_json(const std::string & text) {
    static const char hex[] = "0123456789abcdef";
    std::string       out;
    out.reserve(text.size() + text.size() / 8 + 2);
    for (const char ch : text) {
        const unsigned char c = (unsigned char) ch;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string f2s(double value, int digits) {
    // printf takes a negative precision as none given: six decimals.
    if (digits < 0) {
        digits = 6;
    }
    // to_chars writes what printf's fixed conversion writes, without the
    // locale; the largest double has 309 integer digits.
    std::string out(330 + (size_t) digits, '\0');
    const auto  r = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, digits);
    out.resize(r.ec == std::errc() ? (size_t) (r.ptr - out.data()) : 0);
    return out;
}

}  // namespace dvproto

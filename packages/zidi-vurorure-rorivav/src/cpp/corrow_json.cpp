// Request field readers and reply text helpers of the worker.
//
// Every reader walks the occurrences of the quoted key in order, skips white
// space, a colon and white space, and tries its value shape there; the first
// occurrence that fits wins. That is the behaviour of a regular-expression
// search for "key"\s*:\s*<value>, written as a loop: linear time, constant
// stack, whatever the request holds.

#include "corrow_json.h"

#include "corrow_frames.h"
#include "dudavo.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <limits>
#include <sstream>

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

size_t skip_ws(const std::string & t, size_t i) {
    while (i < t.size() && is_ws(t[i])) {
        ++i;
    }
    return i;
}

// Calls try_value(position after "key" ws : ws) for each occurrence of the
// quoted key until it returns true; false when none fitted.
template <class F> bool for_each_value(const std::string & text, const char * key, F && try_value) {
    const std::string quoted = std::string("\"") + key + "\"";
    size_t            from   = 0;
    while (true) {
        const size_t hit = text.find(quoted, from);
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

// A quoted string at i: its raw contents (escapes kept) and the position
// after the closing quote. A backslash and the character after it count as
// one character.
bool match_string(const std::string & t, size_t i, std::string & raw, size_t * end = nullptr) {
    if (i >= t.size() || t[i] != '"') {
        return false;
    }
    size_t j = i + 1;
    while (j < t.size()) {
        const char c = t[j];
        if (c == '"') {
            raw.assign(t, i + 1, j - i - 1);
            if (end) {
                *end = j + 1;
            }
            return true;
        }
        if (c == '\\') {
            if (j + 1 >= t.size()) {
                return false;
            }
            j += 2;
            continue;
        }
        ++j;
    }
    return false;
}

// The bracket pattern \[([^\]]*)\]: the text between the brackets.
bool match_brackets(const std::string & t, size_t i, std::string & inner) {
    if (i >= t.size() || t[i] != '[') {
        return false;
    }
    const size_t close = t.find(']', i + 1);
    if (close == std::string::npos) {
        return false;
    }
    inner.assign(t, i + 1, close - i - 1);
    return true;
}

// Splits at commas the way a stream read up to each comma does: a trailing
// comma adds no piece and empty brackets give none.
std::vector<std::string> comma_pieces(const std::string & inner) {
    std::vector<std::string> pieces;
    std::istringstream       ss(inner);
    std::string              piece;
    while (std::getline(ss, piece, ',')) {
        pieces.push_back(piece);
    }
    return pieces;
}

bool only_ws_from(const char * p) {
    while (*p) {
        if (!is_ws(*p)) {
            return false;
        }
        ++p;
    }
    return true;
}

bool piece_to_i32(const std::string & piece, int32_t & out) {
    const char * s = piece.c_str();
    while (is_ws(*s)) {
        ++s;
    }
    char * end = nullptr;
    errno      = 0;
    const long long v = strtoll(s, &end, 10);
    if (end == s || errno == ERANGE || !only_ws_from(end)) {
        return false;
    }
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    out = (int32_t) v;
    return true;
}

bool piece_to_f32(const std::string & piece, float & out) {
    const char * s = piece.c_str();
    while (is_ws(*s)) {
        ++s;
    }
    char * end = nullptr;
    errno      = 0;
    const float v = strtof(s, &end);
    if (end == s || errno == ERANGE || !only_ws_from(end) || !std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

template <class T, class Conv>
std::vector<T> numeric_array(const std::string & text, const char * key, bool * ok, Conv && conv) {
    if (ok) {
        *ok = true;
    }
    std::string inner;
    if (!for_each_value(text, key, [&](size_t i) { return match_brackets(text, i, inner); })) {
        return {};
    }
    std::vector<T> out;
    for (const std::string & piece : comma_pieces(inner)) {
        T v{};
        if (!conv(piece, v)) {
            if (ok) {
                *ok = false;
            }
            return {};
        }
        out.push_back(v);
    }
    return out;
}

} // namespace

std::string json_string(const std::string & text, const char * key, const std::string & def) {
    std::string raw;
    if (!for_each_value(text, key, [&](size_t i) { return match_string(text, i, raw); })) {
        return def;
    }
    return json_unescape(raw);
}

int32_t json_i32(const std::string & text, const char * key, int32_t def) {
    int32_t result = def;
    for_each_value(text, key, [&](size_t i) {
        bool neg = false;
        if (i < text.size() && text[i] == '-') {
            neg = true;
            ++i;
        }
        if (i >= text.size() || !is_digit(text[i])) {
            return false;
        }
        // Accumulate with saturation: anything past the 32-bit range sticks
        // at its end, however many digits follow.
        const int64_t limit = neg ? -(int64_t) std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
        int64_t       v     = 0;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            if (v <= limit) {
                v = v * 10 + (text[i] - '0');
            }
        }
        if (v > limit) {
            v = limit;
        }
        result = (int32_t) (neg ? -v : v);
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
        while (i < text.size() && is_digit(text[i])) {
            ++i;
        }
        if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
            i += 2;
            while (i < text.size() && is_digit(text[i])) {
                ++i;
            }
        }
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            size_t j = i + 1;
            if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
                ++j;
            }
            if (j < text.size() && is_digit(text[j])) {
                while (j < text.size() && is_digit(text[j])) {
                    ++j;
                }
                i = j;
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
    std::string digits;
    std::string raw;
    const bool  as_string = for_each_value(text, key, [&](size_t i) {
        if (i >= text.size() || text[i] != '"') {
            return false;
        }
        const size_t close = text.find('"', i + 1);
        if (close == std::string::npos) {
            return false;
        }
        raw.assign(text, i + 1, close - i - 1);
        return true;
    });
    if (as_string) {
        for (char c : raw) {
            if (is_digit(c)) {
                digits.push_back(c);
            }
        }
    } else {
        for_each_value(text, key, [&](size_t i) {
            size_t j = i;
            while (j < text.size() && is_digit(text[j])) {
                ++j;
            }
            if (j == i) {
                return false;
            }
            digits.assign(text, i, j - i);
            return true;
        });
    }
    if (digits.empty()) {
        return def;
    }
    errno                  = 0;
    const unsigned long long v = strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return def;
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
    std::string inner;
    if (!for_each_value(text, key, [&](size_t i) { return match_brackets(text, i, inner); })) {
        return {};
    }
    std::vector<std::string> out;
    size_t                   i = 0;
    while (true) {
        i = inner.find('"', i);
        if (i == std::string::npos) {
            break;
        }
        std::string raw;
        size_t      end = 0;
        if (!match_string(inner, i, raw, &end)) {
            break;
        }
        out.push_back(json_unescape(raw));
        i = end;
    }
    return out;
}

bool json_has_key(const std::string & text, const char * key) {
    return for_each_value(text, key, [](size_t) { return true; });
}

std::string escape_json(const std::string & text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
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
    }
    return out;
}

std::string json_unescape(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        const char n = text[++i];
        switch (n) {
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'n': out.push_back('\n'); break;
            default: out.push_back(n);
        }
    }
    return out;
}

std::string status_json(int status) {
    return "{\"status\":" + std::to_string(status) + ",\"error\":\"" + escape_json(dudavo_get_error()) + "\"}";
}

bool reply_error(const std::string & message, const std::string & extra) {
    return write_frame("{\"type\":\"error\",\"message\":\"" + escape_json(message) + "\"" + extra + "}", nullptr, 0);
}

std::string fixed_number(double v, int decimals) {
    std::ostringstream ss;
    ss.setf(std::ios::fixed);
    ss.precision(decimals);
    ss << v;
    return ss.str();
}

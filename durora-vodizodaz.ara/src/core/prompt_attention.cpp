// Prompt emphasis parsing. The prompt is cut into tokens by a fixed order of
// alternatives tried at the current position (escape pairs, a lone
// backslash, brackets, the word BREAK, runs of up to 1024 plain bytes, a
// colon, a lone B), scanned in place: each byte is looked at a bounded
// number of times, so a long prompt costs time in proportion to its length
// and nothing recurses per character. The remaining text always counts as
// starting fresh, so a B always stands at a word boundary: BREAK is a break
// whenever no word character follows it.
//
// Bracket weights are applied as single-precision products piece by piece,
// in the order the brackets close, so that equal prompts give bit-equal
// weights.
#include "core/prompt_attention.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr float  kRound    = 1.1f;
constexpr float  kSquare   = 1.0f / 1.1f;  // 0.90909088, not the float nearest 1/1.1
constexpr size_t kMaxRun   = 1024;

bool is_word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_special(char c) {
    return c == '\\' || c == '(' || c == ')' || c == '[' || c == ']' || c == ':' || c == 'B';
}

// Length of the token starting at pos (< text.size()); never 0.
size_t token_length(const std::string & text, size_t pos) {
    const size_t n = text.size();
    const char   c = text[pos];
    if (c == '\\') {
        if (pos + 1 < n) {
            const char e = text[pos + 1];
            if (e == '(' || e == ')' || e == '[' || e == ']' || e == '\\') {
                return 2;
            }
        }
        return 1;
    }
    if (c == '(' || c == ')' || c == '[' || c == ']' || c == ':') {
        return 1;
    }
    if (c == 'B') {
        if (text.compare(pos, 5, "BREAK") == 0 && (pos + 5 == n || !is_word_byte((unsigned char) text[pos + 5]))) {
            return 5;
        }
        return 1;
    }
    size_t j = pos;
    while (j < n && j - pos < kMaxRun && !is_special(text[j])) {
        ++j;
    }
    return j - pos;
}

void multiply_from(WeightedPrompt & pieces, size_t from, float factor) {
    for (size_t i = from; i < pieces.size(); ++i) {
        pieces[i].second *= factor;
    }
}

// The explicit weight after a colon: a sign, digits and dots, then ")". On
// success *weight is set and *close is the position of the ")".
bool explicit_weight(const std::string & text, size_t rest, float * weight, size_t * close) {
    const size_t n = text.size();
    size_t       i = rest;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    while (i < n && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) {
        ++i;
    }
    if (i >= n || text[i] != ')' || i == rest) {
        return false;
    }
    const std::string number = text.substr(rest, i - rest);
    char *            end    = nullptr;
    const float       w      = strtof(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !isfinite(w)) {
        return false;
    }
    *weight = w;
    *close  = i;
    return true;
}

// Length of the UTF-8 character at p by its lead byte, 1 when it would run
// past the end.
size_t utf8_char_length(const std::string & s, size_t p) {
    const unsigned char c   = (unsigned char) s[p];
    size_t              len = 1;
    if (c >= 0xC0 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
    } else if (c >= 0xF0 && c <= 0xF7) {
        len = 4;
    }
    return p + len > s.size() ? 1 : len;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool at(const std::string & s, size_t p, const std::string & what) {
    return s.compare(p, what.size(), what) == 0;
}

// An apostrophe between two ASCII letters (don't) quotes nothing.
bool word_internal_apostrophe(const std::string & s, size_t p, const std::string & mark) {
    return mark == "'" && p > 0 && p + 1 < s.size() && is_ascii_letter(s[p - 1]) && is_ascii_letter(s[p + 1]);
}

// The position of the closing mark of a quote opened at p, or npos.
size_t find_close(const std::string & s, size_t p, const std::string & open, const std::string & close) {
    if (word_internal_apostrophe(s, p, open)) {
        return std::string::npos;
    }
    size_t q = p + open.size();
    if (q >= s.size()) {
        return std::string::npos;
    }
    while (q < s.size()) {
        if (open != close && at(s, q, open)) {
            return std::string::npos;  // a nested opening mark
        }
        if (at(s, q, close) && !word_internal_apostrophe(s, q, close)) {
            return q;
        }
        q += utf8_char_length(s, q);
    }
    return std::string::npos;
}

} // namespace

WeightedPrompt parse_prompt_attention(const std::string & text) {
    WeightedPrompt   pieces;
    std::vector<int> round;
    std::vector<int> square;
    const size_t     n   = text.size();
    size_t           pos = 0;
    while (pos < n) {
        const size_t len  = token_length(text, pos);
        const char * tok  = text.data() + pos;
        const size_t rest = pos + len;
        const char   c    = tok[0];
        if (len == 1 && c == ':') {
            float  w     = 0.0f;
            size_t close = 0;
            if (explicit_weight(text, rest, &w, &close)) {
                if (!round.empty()) {
                    multiply_from(pieces, (size_t) round.back(), w);
                    round.pop_back();
                }
                pos = close + 1;
                continue;
            }
        }
        if (len == 1 && c == '(') {
            round.push_back((int) pieces.size());
        } else if (len == 1 && c == '[') {
            square.push_back((int) pieces.size());
        } else if (len == 1 && c == ')' && !round.empty()) {
            multiply_from(pieces, (size_t) round.back(), kRound);
            round.pop_back();
        } else if (len == 1 && c == ']' && !square.empty()) {
            multiply_from(pieces, (size_t) square.back(), kSquare);
            square.pop_back();
        } else if (len == 2 && c == '\\' && tok[1] == '(') {
            pieces.emplace_back("(", 1.0f);
        } else if (len == 5 && c == 'B') {
            pieces.emplace_back("BREAK", -1.0f);
        } else {
            pieces.emplace_back(std::string(tok, len), 1.0f);
        }
        pos = rest;
    }
    for (int from : round) {
        multiply_from(pieces, (size_t) from, kRound);
    }
    for (int from : square) {
        multiply_from(pieces, (size_t) from, kSquare);
    }
    if (pieces.empty()) {
        pieces.emplace_back("", 1.0f);
    }
    // neighbours of exactly equal weight become one piece (compacted in place:
    // erasing one by one would be quadratic)
    size_t out = 0;
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].second == pieces[out].second) {
            pieces[out].first += pieces[i].first;
        } else {
            ++out;
            if (out != i) {
                pieces[out] = std::move(pieces[i]);
            }
        }
    }
    pieces.resize(out + 1);
    return pieces;
}

std::vector<std::pair<std::string, bool>> split_quotation(const std::string & text) {
    static const std::vector<std::pair<std::string, std::string>> pairs = {
        { "'", "'" }, { "\"", "\"" }, { "\xE2\x80\x98", "\xE2\x80\x99" }, { "\xE2\x80\x9C", "\xE2\x80\x9D" },
    };
    std::vector<std::pair<std::string, bool>> out;
    const auto emit = [&](size_t start, size_t end, bool quoted) {
        if (end > start) {
            out.emplace_back(text.substr(start, end - start), quoted);
        }
    };
    size_t s = 0;
    size_t p = 0;
    while (p < text.size()) {
        bool taken = false;
        for (const auto & [open, close] : pairs) {
            if (!at(text, p, open)) {
                continue;
            }
            const size_t q = find_close(text, p, open, close);
            if (q == std::string::npos) {
                continue;
            }
            emit(s, p, false);
            emit(p, q + close.size(), true);
            s = p = q + close.size();
            taken = true;
            break;
        }
        if (!taken) {
            p += utf8_char_length(text, p);
        }
    }
    emit(s, text.size(), false);
    return out;
}

WeightedPrompt split_quotation_attention(const WeightedPrompt & pieces) {
    WeightedPrompt out;
    for (const auto & [text, w] : pieces) {
        for (const auto & [segment, quoted] : split_quotation(text)) {
            if (!quoted) {
                out.emplace_back(segment, w);
                continue;
            }
            for (size_t p = 0; p < segment.size();) {
                const size_t len = utf8_char_length(segment, p);
                out.emplace_back(segment.substr(p, len), w);
                p += len;
            }
        }
    }
    return out;
}

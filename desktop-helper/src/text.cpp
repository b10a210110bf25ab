// The text rules of inspections and fills: texts are cut at user-perceived
// characters (extended grapheme clusters, so a multi-code-point emoji counts
// once), fill texts are measured in UTF-16 code units, and a label looks
// secret when the secret pattern is found in it without regard to case.
//
// The pattern uses only alternation, the any-character dot and the optional
// mark; the dot stands for one code point, as in the platform's own engine.

#include "glimmet.h"

#include <oniguruma.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>

namespace glimmet {

namespace {

const char k_secret_pattern[] =
    "password|passcode|secret|api.?key|access.?token|auth.?token|credential|one.?time|security.?code";

// The code point at pos and its length in bytes; a byte that does not start
// a valid sequence stands alone with the code point -1.
size_t next_code_point(std::string_view s, size_t pos, int32_t & cp) {
    utf8proc_int32_t c;
    const auto n = utf8proc_iterate((const utf8proc_uint8_t *) s.data() + pos, (utf8proc_ssize_t) (s.size() - pos), &c);
    if (n <= 0) {
        cp = -1;
        return 1;
    }
    cp = c;
    return (size_t) n;
}

bool valid_utf8(std::string_view s) {
    for (size_t pos = 0; pos < s.size();) {
        int32_t cp;
        pos += next_code_point(s, pos, cp);
        if (cp < 0) {
            return false;
        }
    }
    return true;
}

// The secret pattern, compiled once for the run.
class SecretPattern {
  public:
    SecretPattern() {
        OnigEncoding encodings[] = { ONIG_ENCODING_UTF8 };
        onig_initialize(encodings, 1);
        OnigErrorInfo info;
        const auto *  p = (const OnigUChar *) k_secret_pattern;
        if (onig_new(&reg_, p, p + sizeof(k_secret_pattern) - 1, ONIG_OPTION_IGNORECASE, ONIG_ENCODING_UTF8,
                     ONIG_SYNTAX_DEFAULT, &info) != ONIG_NORMAL) {
            std::fprintf(stderr, "glimmet: the secret pattern does not compile\n");
            std::abort();
        }
    }

    ~SecretPattern() { onig_free(reg_); }

    bool found_in(std::string_view s) const {
        const auto * start = (const OnigUChar *) s.data();
        const auto * end   = start + s.size();
        return onig_search(reg_, start, end, start, end, nullptr, ONIG_OPTION_NONE) >= 0;
    }

  private:
    OnigRegex reg_ = nullptr;
};

} // namespace

std::string cut_to_graphemes(std::string_view s, size_t max_clusters) {
    utf8proc_int32_t state    = 0;
    int32_t          prev     = -1;
    size_t           clusters = 0;
    size_t           pos      = 0;
    while (pos < s.size()) {
        int32_t      cp;
        const size_t n = next_code_point(s, pos, cp);
        // a byte that is not UTF-8 stands alone
        const bool starts = prev < 0 || cp < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state);
        if (cp < 0) {
            state = 0;
        }
        if (starts) {
            if (clusters == max_clusters) {
                return std::string(s.substr(0, pos));
            }
            ++clusters;
        }
        prev = cp;
        pos += n;
    }
    return std::string(s);
}

size_t utf16_length(std::string_view utf8) {
    size_t units = 0;
    for (size_t pos = 0; pos < utf8.size();) {
        int32_t cp;
        pos += next_code_point(utf8, pos, cp);
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

bool looks_secret(std::string_view label) {
    static const SecretPattern pattern;
    // A label that is not UTF-8 cannot be searched safely; withhold its value.
    return !valid_utf8(label) || pattern.found_in(label);
}

} // namespace glimmet

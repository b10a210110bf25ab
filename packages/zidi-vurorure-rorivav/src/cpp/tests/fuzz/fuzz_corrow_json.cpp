// libFuzzer target over the worker's request field readers.
//
// Every input is a request text. Each reader is asked for a few keys (the
// worker's own and the short ones of the seeds). An integer outside its
// type's range may be refused with JsonRangeError; any other exception, a
// crash, a leak or a sanitizer report is a finding. On texts of up to 1 kB
// (the reference recurses as it matches) every reader is compared with the
// regular-expression search it stands for (std::regex, ECMAScript): the
// same value, the same default, the same refusal with the same message. On
// every text each reader examines a bounded number of characters per
// character of the text; an escaped text holds no control byte and no bare
// quote and unescapes back to itself where nothing was replaced; and the
// n-gram id readers run over it too.
#include "corrow_engram.h"
#include "corrow_json.h"
#include "fuzz_corrow_json_regex.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The reply helpers' two links to the rest of the worker: a frame goes
// nowhere, and the stage library has no last error.
bool write_frame(const std::string &, const void *, size_t) {
    return true;
}
extern "C" const char * dudavo_get_error(void) {
    return "";
}

namespace {

// Aborting is what makes libFuzzer keep the current input as a crash.
[[noreturn]] void fail(const std::string & what) {
    fprintf(stderr, "fuzz_corrow_json: %s\n", what.c_str());
    abort();
}

// key_search pastes keys into its pattern unescaped, so a key added here must hold no
// regular-expression metacharacters.
const char * const kKeys[] = { "seq", "a", "ids", "k" };

constexpr size_t kReferenceMax = 1024;

// ---- the reference: the patterns the readers stand for ----

using fuzz_corrow_json::key_search;

// The same six characters as the whitespace class in the patterns. Unlike isspace, this does not
// depend on the locale.
bool ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A 50-digit value shows its first 40 digits and then "... (50 characters)"; one of 40 or fewer is
// shown whole.
std::string shown(const std::string & v) {
    return v.size() <= 40 ? v : v.substr(0, 40) + "... (" + std::to_string(v.size()) + " characters)";
}

// Refusals are compared by their full text, so this wording must equal the message of
// JsonRangeError character for character.
std::string range_message(const std::string & key, const std::string & value, bool u64) {
    return key + " " + shown(value) + " is outside the range of " +
           (u64 ? "a 64-bit unsigned integer" : "a 32-bit integer");
}

// A decimal integer text (sign, digits) as a 32-bit value; nullopt when it
// lies outside the range.
std::optional<int32_t> decimal_i32(const std::string & s) {
    // Callers pass text that a pattern has matched, so at least one digit follows the optional
    // sign.
    size_t i   = s[0] == '-' || s[0] == '+' ? 1 : 0;
    bool   neg = s[0] == '-';
    // Leading zeros must not count towards the length, but the last digit stays: "000" becomes
    // "0".
    while (i + 1 < s.size() && s[i] == '0') {
        ++i;
    }
    // The 32-bit limits have 10 digits, so anything longer is out of range, and strtoll below
    // cannot overflow. "-2147483648" passes, while the same digits without the minus do not.
    if (s.size() - i > 10) {
        return std::nullopt;
    }
    const long long v = strtoll(s.c_str() + i, nullptr, 10) * (neg ? -1 : 1);
    if (v < -2147483648LL || v > 2147483647LL) {
        return std::nullopt;
    }
    return (int32_t) v;
}

// \uXXXX as its UTF-8 (a high and a low surrogate joined, any other
// surrogate U+FFFD, a \u without four hex digits the letter u), \t \r \n
// \b \f as their bytes, a backslash before anything else that character.
std::string unescaped(const std::string & raw) {
    // Gives the value of four hex digits at a position, or -1 if the text ends early or one is not
    // a hex digit. Checking them first matters because strtol would accept a sign or a shorter
    // number.
    auto hex = [&](size_t at) -> long {
        if (at + 4 > raw.size()) {
            return -1;
        }
        for (size_t k = at; k < at + 4; ++k) {
            if (!isxdigit((unsigned char) raw[k])) {
                return -1;
            }
        }
        return strtol(raw.substr(at, 4).c_str(), nullptr, 16);
    };
    // The lead byte takes the bits above the 6-bit groups, and each later byte takes one group.
    // U+20AC has n = 3 and gives E2, 82, AC.
    auto utf8 = [](std::string & out, unsigned long cp) {
        const int n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        static const unsigned char lead[] = { 0, 0, 0xC0, 0xE0, 0xF0 };
        out.push_back(char(n == 1 ? cp : lead[n] | (cp >> (6 * (n - 1)))));
        for (int k = n - 2; k >= 0; --k) {
            out.push_back(char(0x80 | ((cp >> (6 * k)) & 0x3F)));
        }
    };
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out.push_back(raw[i]);
            continue;
        }
        const char c = raw[++i];
        if (c != 'u') {
            out.push_back(c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c == 'b' ? '\b' : c == 'f' ? '\f' : c);
            continue;
        }
        long cp = hex(i + 1);
        if (cp < 0) {
            out.push_back('u');
            continue;
        }
        // Leaves i on the last hex digit, and the loop's own increment moves past it.
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
            // The next escape is only looked at here. If it is not a low surrogate it is not
            // consumed and gets decoded on its own in the next round.
            const long lo = i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u' ? hex(i + 3) : -1;
            if (lo >= 0xDC00 && lo < 0xE000) {
                // For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600. The 6 skips the
                // second escape whole.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        utf8(out, (unsigned long) cp);
    }
    return out;
}

// What a reader call gave: a value's text, or a refusal's message.
struct Outcome {
    // Held apart from the text so that a value reading like a message does not compare equal to a
    // refusal.
    bool        refused = false;
    std::string text;

    bool operator==(const Outcome & o) const { return refused == o.refused && text == o.text; }
};

Outcome refusal(std::string message) {
    return { true, std::move(message) };
}

// The flag leads the text, so an accepted empty list ("ok") differs from a rejected one ("not
// ok").
template <class T> std::string list_text(const std::vector<T> & v, bool ok) {
    std::string s = ok ? "ok" : "not ok";
    for (const T & x : v) {
        char buf[32];
        snprintf(buf, sizeof(buf), " %.9g", (double) x);
        s += buf;
    }
    return s;
}

// An empty piece between commas is kept but one after the last comma is not: "1,,2" gives "1", ""
// and "2", while "1," gives only "1".
std::vector<std::string> pieces(const std::string & inner) {
    std::vector<std::string> out;
    size_t                   b = 0;
    while (b < inner.size()) {
        const size_t e = std::min(inner.find(',', b), inner.size());
        out.push_back(inner.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

// A missing key or a value that is not an array is an accepted empty list. Otherwise the first bad
// piece decides: malformed text drops the values read so far, and an integer out of range is a
// refusal.
Outcome reference_i32_array(const std::string & text, const std::string & key) {
    const auto inner = key_search(text, key, "\\[([^\\]]*)\\]");
    std::vector<int32_t> out;
    if (!inner) {
        return { false, list_text(out, true) };
    }
    for (const std::string & p : pieces(*inner)) {
        // The whole piece has to match, so "1 2" and "1.5" are malformed rather than read as 1.
        const auto digits = fuzz_corrow_json::whole_match(p, "[ \\t\\n\\r\\v\\f]*([+-]?[0-9]+)[ \\t\\n\\r\\v\\f]*");
        if (!digits) {
            return { false, list_text(std::vector<int32_t>{}, false) };
        }
        const auto v = decimal_i32(*digits);
        if (!v) {
            return refusal(range_message(key, *digits, false));
        }
        out.push_back(*v);
    }
    return { false, list_text(out, true) };
}

// Unlike the integer list, a number too large for its type is reported as not ok, not as a
// refusal.
Outcome reference_f32_array(const std::string & text, const std::string & key) {
    const auto inner = key_search(text, key, "\\[([^\\]]*)\\]");
    std::vector<float> out;
    if (!inner) {
        return { false, list_text(out, true) };
    }
    for (const std::string & p : pieces(*inner)) {
        size_t b = 0;
        while (b < p.size() && ws(p[b])) {
            ++b;
        }
        const char * s   = p.c_str() + b;
        char *       end = nullptr;
        // strtof sets errno on a range error but does not clear it on success, so an older value
        // would reject a good number.
        errno            = 0;
        const float v    = strtof(s, &end);
        size_t       e   = b + (size_t) (end - s);
        // The finite test is needed because strtof also accepts words such as "inf" and "nan".
        bool         ok  = end != s && errno != ERANGE && std::isfinite(v);
        // The check runs to the end of the piece, so a trailing letter fails it, as does an
        // embedded zero byte where strtof stops.
        for (; ok && e < p.size(); ++e) {
            ok = ws(p[e]);
        }
        if (!ok) {
            return { false, list_text(std::vector<float>{}, false) };
        }
        out.push_back(v);
    }
    return { false, list_text(out, true) };
}

// The quoted form is searched through the whole text before the bare one, so in "seq":5,"seq":"7"
// the result is 7.
Outcome reference_u64(const std::string & text, const std::string & key) {
    auto digits_of = key_search(text, key, "\"([^\"]*)\"");
    if (!digits_of) {
        digits_of = key_search(text, key, "([0-9]+)");
    }
    std::string digits;
    // Other characters inside the quotes are dropped, so "1a2" reads as 12.
    for (char c : digits_of.value_or("")) {
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        }
    }
    if (digits.empty()) {
        // The default that kReaders passes to the reader; the two must change together.
        return { false, "3" };
    }
    errno                      = 0;
    const unsigned long long v = strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return refusal(range_message(key, digits, true));
    }
    return { false, std::to_string(v) };
}

Outcome reference_i32(const std::string & text, const std::string & key) {
    // Nothing is required after the digits, so 12.5 reads as 12. A leading plus does not match,
    // unlike in the array form.
    const auto digits = key_search(text, key, "(-?[0-9]+)");
    if (!digits) {
        return { false, "-7" };
    }
    const auto v = decimal_i32(*digits);
    return v ? Outcome{ false, std::to_string(*v) } : refusal(range_message(key, *digits, false));
}

Outcome reference_string(const std::string & text, const std::string & key) {
    // An escape is consumed as a pair, so \" does not close the string. [\s\S] is used because a
    // dot would not match a newline. An unterminated string gives the default.
    const auto raw = key_search(text, key, "\"((?:[^\"\\\\]|\\\\[\\s\\S])*)\"");
    return { false, raw ? unescaped(*raw) : "<default>" };
}

// Brackets mark the element borders, so "a","b" becomes [a][b] and cannot be confused with "ab".
// The array ends at the first closing bracket even inside a string, so ["a]b"] yields no elements.
Outcome reference_string_array(const std::string & text, const std::string & key) {
    const auto inner = key_search(text, key, "\\[([^\\]]*)\\]");
    std::string out;
    if (inner) {
        for (const std::string & raw : fuzz_corrow_json::each_match(*inner, "\"((?:[^\"\\\\]|\\\\[\\s\\S])*)\"")) {
            out += "[" + unescaped(raw) + "]";
        }
    }
    return { false, out };
}

Outcome reference_bool(const std::string & text, const std::string & key) {
    // No word end is required, so trueish reads as true.
    const auto word = key_search(text, key, "(true|false)");
    return { false, word ? *word : "default" };
}

Outcome reference_f64(const std::string & text, const std::string & key) {
    const auto num = key_search(text, key, "(-?[0-9]+(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)");
    if (!num) {
        return { false, "-1" };
    }
    errno          = 0;
    const double v = strtod(num->c_str(), nullptr);
    char         buf[40];
    // A range error falls back to the default, and %.17g prints it as "-1", the same text as the
    // early return for a missing number.
    snprintf(buf, sizeof(buf), "%.17g", errno == ERANGE ? -1.0 : v);
    return { false, buf };
}

Outcome reference_has_key(const std::string & text, const std::string & key) {
    // The pattern still requires the colon, so the same text used as a value does not count as a
    // key.
    return { false, key_search(text, key, "") ? "yes" : "no" };
}

// ---- the readers, in the same terms ----

struct Reader {
    const char * name;
    Outcome (*read)(const std::string & text, const char * key);
    Outcome (*reference)(const std::string & text, const std::string & key);
};

// Other exceptions are not caught and leave the fuzz target, which libFuzzer reports as a crash.
Outcome outcome_of(const std::function<std::string()> & read) {
    try {
        return { false, read() };
    } catch (const JsonRangeError & e) {
        return refusal(e.what());
    }
}

// The defaults handed over here, -7, 3, "<default>" and -1.0, appear as text in the references, so
// both sides agree when a key is absent.
const Reader kReaders[] = {
    { "json_i32",
      [](const std::string & t, const char * k) { return outcome_of([&] { return std::to_string(json_i32(t, k, -7)); }); },
      reference_i32 },
    { "json_u64_string_or_num",
      [](const std::string & t, const char * k) {
          return outcome_of([&] { return std::to_string(json_u64_string_or_num(t, k, 3)); });
      },
      reference_u64 },
    { "json_i32_array",
      [](const std::string & t, const char * k) {
          return outcome_of([&] {
              // Starts false so that a reader which does not set it shows up as a mismatch on a
              // valid list.
              bool       ok = false;
              const auto v  = json_i32_array(t, k, &ok);
              return list_text(v, ok);
          });
      },
      reference_i32_array },
    { "json_f32_array",
      [](const std::string & t, const char * k) {
          return outcome_of([&] {
              bool       ok = false;
              const auto v  = json_f32_array(t, k, &ok);
              return list_text(v, ok);
          });
      },
      reference_f32_array },
    { "json_string",
      [](const std::string & t, const char * k) { return outcome_of([&] { return json_string(t, k, "<default>"); }); },
      reference_string },
    { "json_string_array",
      [](const std::string & t, const char * k) {
          return outcome_of([&] {
              std::string s;
              for (const std::string & x : json_string_array(t, k)) {
                  s += "[" + x + "]";
              }
              return s;
          });
      },
      reference_string_array },
    { "json_bool",
      [](const std::string & t, const char * k) {
          return outcome_of([&] {
              // The reader has no separate sign for a missing value. Answers that follow the given
              // default show that none was found.
              if (json_bool(t, k, false) != json_bool(t, k, true)) {
                  return std::string("default");
              }
              return std::string(json_bool(t, k, false) ? "true" : "false");
          });
      },
      reference_bool },
    { "json_f64",
      [](const std::string & t, const char * k) {
          return outcome_of([&] {
              char buf[40];
              snprintf(buf, sizeof(buf), "%.17g", json_f64(t, k, -1.0));
              return std::string(buf);
          });
      },
      reference_f64 },
    { "json_has_key",
      [](const std::string & t, const char * k) {
          return outcome_of([&] { return std::string(json_has_key(t, k) ? "yes" : "no"); });
      },
      reference_has_key },
};

size_t count_of(const std::string & s, const std::string & part) {
    size_t n = 0;
    for (size_t i = s.find(part); i != std::string::npos; i = s.find(part, i + 1)) {
        ++n;
    }
    return n;
}

void check_escape(const std::string & text) {
    const std::string e = escape_json(text);
    size_t            backslashes = 0;
    // backslashes is the length of the run just before c. A quote after an even run is bare, since
    // the backslashes escape one another.
    for (char c : e) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // pass for control bytes.
        if ((unsigned char) c < 0x20) {
            fail("escaped text holds a control byte");
        }
        if (c == '"' && backslashes % 2 == 0) {
            fail("escaped text holds a bare quote");
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    // Text with control bytes other than tab, newline and carriage return is not held to the round
    // trip.
    bool plain = true;
    for (char c : text) {
        plain = plain && ((unsigned char) c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
    }
    const std::string replacement = "\xEF\xBF\xBD";
    // More U+FFFD in the output than in the input means something was replaced, and then the
    // original cannot come back.
    if (plain && count_of(e, replacement) == count_of(text, replacement) && json_unescape(e) != text) {
        fail("escaped text does not unescape back");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const Reader & r : kReaders) {
        for (const char * key : kKeys) {
            // The step counter keeps running across calls, so the cost of one read is a
            // difference. The constant 256 leaves room for short texts: 100 bytes may cost 1856
            // steps.
            const uint64_t before = json_reader_steps();
            const Outcome  got    = r.read(text, key);
            const uint64_t steps  = json_reader_steps() - before;
            // json_bool reads twice above; every other reader once.
            if (steps > 16 * (uint64_t) size + 256) {
                fail(std::string(r.name) + " examined " + std::to_string(steps) + " characters of " +
                     std::to_string(size));
            }
            if (size <= kReferenceMax) {
                const Outcome want = r.reference(text, key);
                if (!(got == want)) {
                    fail(std::string(r.name) + "(" + key + ") gave " + (got.refused ? "refusal " : "") + got.text +
                         ", the pattern " + (want.refused ? "refusal " : "") + want.text);
                }
            }
        }
    }
    check_escape(text);
    // The reply helpers run on arbitrary text only to exercise them; their frames end in the
    // write_frame stub above.
    reply_error(text, "");
    status_json(1);

    std::vector<int32_t> ids;
    bool                 present = false;
    zorv_engram::parse_i32_list(text, "ngramIds", ids, present);
    const int64_t n = zorv_engram::declared_tokens(text);
    // -1 is the one negative count allowed, and it is passed on to parse_ngram_ids like any other.
    if (n < -1 || n > zorv_engram::kTokenLimit) {
        fail("declared token count out of its range");
    }
    const zorv_engram::NgramIds parsed = zorv_engram::parse_ngram_ids(text, n);
    // Accepted input carries three ids per token, so 4 tokens need 12. Accepting a count of -1
    // fails too, as no size equals -3.
    if (parsed.status == zorv_engram::NGRAM_ACCEPTED && (int64_t) parsed.ids.size() != 3 * n) {
        fail("accepted n-gram ids of another count");
    }
    return 0;
}

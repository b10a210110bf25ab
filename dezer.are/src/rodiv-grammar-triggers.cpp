// Trigger patterns of lazy grammars: the search that finds where the
// grammar starts in the held text, and the window of held text a search
// needs to look at.
//
// A search runs after every held token, so a match it can still find must
// reach into the newest piece; a pattern whose matches are bounded needs no
// more text before that piece than its bound, and an unbounded one is given
// 4 kB. Each step's work then stays bounded however long the wait, and the
// regular-expression engine (which recurses per character) is never handed
// a long text.
#include "rodiv-grammar.h"

#include <algorithm>
#include <string>

namespace {

constexpr size_t k_trigger_window_max = 4096;

// The bound of a trigger pattern: the longest text (in bytes) any match of
// it can consume, lookaheads counted as if they consumed; SIZE_MAX when it
// is unbounded or the pattern holds something the reading below does not
// follow (back references, malformed braces).
struct pattern_bound {
    static constexpr size_t k_unbounded = SIZE_MAX;

    explicit pattern_bound(const std::string & p) : p(p) {}

    size_t run() {
        const size_t b = disjunction();
        return failed || i != p.size() ? k_unbounded : b;
    }

  private:
    const std::string & p;
    size_t              i      = 0;
    bool                failed = false;

    static size_t add(size_t a, size_t b) { return (a == k_unbounded || b == k_unbounded || a + b < a) ? k_unbounded : a + b; }

    static size_t mul(size_t a, uint64_t n) {
        if (a == k_unbounded) {
            return k_unbounded;
        }
        if (n != 0 && a > (k_unbounded - 1) / n) {
            return k_unbounded;
        }
        return size_t(a * n);
    }

    size_t disjunction() {
        size_t best = alternative();
        while (!failed && i < p.size() && p[i] == '|') {
            ++i;
            best = std::max(best, alternative());
        }
        return best;
    }

    size_t alternative() {
        size_t total = 0;
        while (!failed && i < p.size() && p[i] != '|' && p[i] != ')') {
            total = add(total, term());
        }
        return total;
    }

    bool read_number(uint64_t & out) {
        const size_t begin = i;
        out                = 0;
        while (i < p.size() && '0' <= p[i] && p[i] <= '9') {
            if (out > 1000000) {
                return false;
            }
            out = out * 10 + uint64_t(p[i] - '0');
            ++i;
        }
        return i > begin;
    }

    size_t term() {
        const char c = p[i];
        size_t     atom;
        if (c == '^' || c == '$') {
            ++i;
            return 0;
        }
        if (c == '\\') {
            if (i + 1 >= p.size()) {
                failed = true;
                return 0;
            }
            const char e = p[i + 1];
            if (e == 'b' || e == 'B') {
                i += 2;
                return 0;
            }
            if ('1' <= e && e <= '9') {
                failed = true;  // a back reference
                return 0;
            }
            i += 2;
            if (e == 'x') {
                i += 2;
            } else if (e == 'u') {
                i += 4;
            } else if (e == 'c') {
                i += 1;
            }
            atom = 1;
        } else if (c == '(') {
            ++i;
            if (p.compare(i, 2, "?:") == 0 || p.compare(i, 2, "?=") == 0 || p.compare(i, 2, "?!") == 0) {
                i += 2;
            } else if (i < p.size() && p[i] == '?') {
                failed = true;
                return 0;
            }
            atom = disjunction();
            if (failed || i >= p.size() || p[i] != ')') {
                failed = true;
                return 0;
            }
            ++i;
        } else if (c == '[') {
            ++i;
            if (i < p.size() && p[i] == '^') {
                ++i;
            }
            while (i < p.size() && p[i] != ']') {
                if (p[i] == '\\') {
                    i += 2;
                } else if (p[i] == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '=' || p[i + 1] == '.')) {
                    const char   kind  = p[i + 1];
                    const size_t close = p.find(std::string(1, kind) + "]", i + 2);
                    if (close == std::string::npos) {
                        failed = true;
                        return 0;
                    }
                    i = close + 2;
                } else {
                    ++i;
                }
            }
            if (i >= p.size()) {
                failed = true;
                return 0;
            }
            ++i;
            atom = 1;
        } else if (c == '*' || c == '+' || c == '?' || c == '{' || c == ')') {
            failed = true;
            return 0;
        } else {
            ++i;
            atom = 1;
        }

        // quantifier, then its optional lazy mark
        if (i < p.size()) {
            if (p[i] == '*' || p[i] == '+') {
                ++i;
                atom = k_unbounded;
            } else if (p[i] == '?') {
                ++i;
            } else if (p[i] == '{') {
                ++i;
                uint64_t lo = 0, hi = 0;
                if (!read_number(lo)) {
                    failed = true;
                    return 0;
                }
                if (i < p.size() && p[i] == '}') {
                    hi = lo;
                } else if (i < p.size() && p[i] == ',') {
                    ++i;
                    if (i < p.size() && p[i] == '}') {
                        hi = UINT64_MAX;
                    } else if (!read_number(hi) || i >= p.size() || p[i] != '}') {
                        failed = true;
                        return 0;
                    }
                } else {
                    failed = true;
                    return 0;
                }
                ++i;
                atom = hi == UINT64_MAX ? k_unbounded : mul(atom, hi);
            } else {
                return atom;
            }
            if (i < p.size() && p[i] == '?') {
                ++i;
            }
        }
        return atom;
    }
};

}  // namespace

size_t rodiv_grammar_trigger_pattern::find(const std::string & text, size_t from) const {
    auto start_of = [](const std::vector<runtime_regex::group> & groups) -> size_t {
        for (size_t i = 1; i < groups.size(); ++i) {
            if (groups[i].matched && groups[i].length > 0) {
                return groups[i].position;
            }
        }
        return groups[0].position;
    };
    std::vector<runtime_regex::group> groups;
    if (!pattern.empty() && pattern.front() == '^' && pattern.back() == '$') {
        if (from == 0 && matcher.match(text, groups)) {
            return start_of(groups);
        }
        return SIZE_MAX;
    }
    // A pattern that opens with a run of any characters matches from the
    // first position whenever it matches at all, and that match is the one
    // a search returns: trying it there alone keeps a failed search linear
    // in the text instead of trying the run from every position.
    static const char * const any_run[] = {"[\\s\\S]*", "[\\S\\s]*"};
    bool continuous = false;
    for (const char * prefix : any_run) {
        if (pattern.rfind(prefix, 0) == 0) {
            continuous = true;
        }
    }
    if (matcher.search(text, from, continuous, groups)) {
        return start_of(groups);
    }
    return SIZE_MAX;
}

size_t rodiv_grammar_trigger_window(const std::vector<std::string> & patterns) {
    size_t window = 0;
    for (const std::string & p : patterns) {
        window = std::max(window, pattern_bound(p).run());
    }
    return std::min(window, k_trigger_window_max);
}


// Likeness and edit distance over letters folded to lower case, and the
// pick of the closest candidate (see closest.h).
#include "closest.h"

#include <algorithm>
#include <cctype>

namespace runtime {

namespace {

char folded(char c) {
    return (char) std::tolower((unsigned char) c);
}

// An option's leading dashes are no letters a user mistyped: "--bogus"
// and "--log" share their dashes, not their words.
std::string_view word_of(std::string_view name) {
    const size_t at = name.find_first_not_of('-');
    return at == std::string_view::npos ? std::string_view() : name.substr(at);
}

}  // namespace

double name_likeness(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) {
        return 1.0;
    }
    // one row of the common-subsequence table, over b
    std::vector<size_t> row(b.size() + 1, 0);
    for (char ca : a) {
        size_t diagonal = 0;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j]          = folded(ca) == folded(b[j - 1]) ? diagonal + 1 : std::max(row[j], row[j - 1]);
            diagonal        = up;
        }
    }
    return 2.0 * (double) row[b.size()] / (double) (a.size() + b.size());
}

size_t name_edit_distance(std::string_view a, std::string_view b) {
    // three rows: the one two back serves the swap of neighbours
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1;
            current[j]        = std::min({ previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost });
            if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) && folded(a[i - 2]) == folded(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string_view> & candidates) {
    std::optional<std::string> best;
    double                     best_likeness = kLikelyIntent;
    size_t                     best_edits    = 0;
    const std::string_view word = word_of(typed);
    for (std::string_view name : candidates) {
        const double likeness = name_likeness(word, word_of(name));
        if (likeness < best_likeness) {
            continue;
        }
        const size_t edits = name_edit_distance(word, word_of(name));
        if (!best || likeness > best_likeness || edits < best_edits) {
            best          = std::string(name);
            best_likeness = likeness;
            best_edits    = edits;
        }
    }
    return best;
}

}  // namespace runtime

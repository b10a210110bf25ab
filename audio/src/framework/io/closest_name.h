// The known name a mistyped one most likely meant, for the "did you mean"
// of a refused option or command word. One rule for pemrik-host and the
// audio test-tree tools, so that they suggest alike.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace engine::io {

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn a into b: a typed option is usually one or two of them away.
inline size_t edit_distance(const std::string & a, const std::string & b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The name among `candidates` that lies nearest to `typed`, when it is
// near enough to be the likely intent (a third of its length in edits, at
// least two); the first in name order wins a tie.
template <typename Names>
std::optional<std::string> closest_name(const std::string & typed, const Names & candidates) {
    std::optional<std::string> best;
    size_t best_distance = std::max<size_t>(2, typed.size() / 3) + 1;
    for (const std::string & name : candidates) {
        const size_t distance = edit_distance(typed, name);
        if (distance < best_distance || (distance == best_distance && best && name < *best)) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace engine::io

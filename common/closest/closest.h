// The known name a mistyped one most likely meant, for refusals that say
// "unknown option '--stpes' (did you mean '--steps'?)" or name the nearest
// member of a request. Two spellings are alike when their longest common
// subsequence, case aside, is at least three fifths of their mean length:
// that takes a swapped, dropped or doubled letter and a changed word
// ending ("sampler" for "sampleMethod", "negative_prompt" for
// "negativePrompt") and leaves unrelated short names apart ("-x" is not
// "-h", "seed" is not "steps").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// 2 * (longest common subsequence) / (summed lengths), letters compared
// without case: 1 for the same spelling, 0 for no letter in common.
double name_likeness(std::string_view a, std::string_view b);

// Insertions, deletions, substitutions and swaps of neighbours that turn a
// into b, letters compared without case.
size_t name_edit_distance(std::string_view a, std::string_view b);

// The least a candidate's likeness may be and still be offered.
inline constexpr double kLikelyIntent = 0.6;

// The candidate that `typed` most likely meant: the most alike at or above
// kLikelyIntent, then the fewest edits, then the first given; none when no
// candidate is alike enough. Leading dashes are left out of both.
std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string_view> & candidates);

template <typename Names>
std::optional<std::string> closest_name(std::string_view typed, const Names & candidates) {
    std::vector<std::string_view> views;
    for (const auto & name : candidates) {
        views.emplace_back(name);
    }
    return closest_name(typed, views);
}

// " (did you mean 'NAME'?)" for the closest candidate, or "" when none is
// alike enough: the tail of a refusal that names what was typed.
template <typename Names> std::string did_you_mean(std::string_view typed, const Names & candidates) {
    const std::optional<std::string> near = closest_name(typed, candidates);
    return near ? " (did you mean '" + *near + "'?)" : std::string();
}

}  // namespace runtime

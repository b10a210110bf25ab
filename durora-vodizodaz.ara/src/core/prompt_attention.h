// Prompt emphasis: text in round brackets counts 1.1 times more, in square
// brackets 1 / 1.1 times (both in single precision), "(text:1.5)" sets an
// explicit weight, backslash escapes keep brackets as text, and the word
// BREAK asks the text encoder for a new chunk. The result is the weighted
// prompt the tokenizers consume: (UTF-8 text, weight) pieces in prompt
// order, the piece ("BREAK", -1) marking a chunk break, neighbours of
// exactly equal weight merged. Neither function fails on any input,
// malformed UTF-8 included.
#pragma once

#include <string>
#include <utility>
#include <vector>

using WeightedPrompt = std::vector<std::pair<std::string, float>>;

// Never empty: an empty prompt is one piece ("", 1.0).
WeightedPrompt parse_prompt_attention(const std::string & text);

// Every quoted span ('...', "...", ‘...’, “...”) of every piece cut into
// single UTF-8 characters, each with its piece's weight; the text between
// stays whole. Empty for empty input; nothing is merged.
WeightedPrompt split_quotation_attention(const WeightedPrompt & pieces);

// The unquoted and quoted (flag true, quote marks included) segments of a
// text, in order; empty segments are left out.
std::vector<std::pair<std::string, bool>> split_quotation(const std::string & text);

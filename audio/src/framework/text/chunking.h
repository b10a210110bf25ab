// Splitting a long text request into chunks that each stay within a budget
// of Unicode code points, cutting at natural boundaries. Four modes: words
// with sentence and clause preferences (default), bracketed markup and a
// leading "(style)" tag kept whole (tag_aware), code points for unspaced
// scripts (japanese), and line-ending sentences (endline). Chunks are
// trimmed, never empty, and in text order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::text {

enum class TextChunkMode : int32_t { Default = 0, TagAware = 1, Japanese = 2, Endline = 3 };

std::vector<std::string> split_text_chunks(std::string_view text, int64_t budget);
// A mode value outside 1-3 is treated as the default mode.
std::vector<std::string> split_text_chunks(std::string_view text, int64_t budget, TextChunkMode mode);

std::string text_chunk_mode_name(TextChunkMode mode);

// Keys text_chunk_size / chunk_size and text_chunk_mode / chunk_mode.
std::optional<int64_t> parse_text_chunk_size_override(const std::unordered_map<std::string, std::string> & options);
std::optional<TextChunkMode> parse_text_chunk_mode_override(
    const std::unordered_map<std::string, std::string> & options);

// Code points of a UTF-8 text; malformed text fails with label + a reason.
int64_t utf8_codepoint_count(std::string_view text, std::string_view label);

}  // namespace engine::text

// Word timestamps grouped into SubRip subtitle blocks: a block closes
// before a word that would follow too long a pause, make the block last too
// long or need too many wrapped lines; lines are wrapped greedily by bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/runtime/records.h"

namespace engine::text {

struct SubtitleFormatOptions {
    int32_t sample_rate = 0;
    int32_t max_chars_per_line = 42;
    int32_t max_lines = 2;
    double max_block_seconds = 6.0;
    double max_gap_seconds = 1.0;
};

struct SubtitleBlock {
    int32_t index = 0;
    int64_t start_sample = 0;
    int64_t end_sample = 0;
    std::vector<std::string> lines;
};

std::vector<SubtitleBlock> build_subtitle_blocks(const std::vector<runtime::WordTimestamp> & words,
                                                 const SubtitleFormatOptions & options);
std::string format_srt(const std::vector<runtime::WordTimestamp> & words, const SubtitleFormatOptions & options);

}  // namespace engine::text

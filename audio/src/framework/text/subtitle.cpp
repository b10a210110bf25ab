// Limits are checked as finite numbers before use, so an infinite or NaN
// setting cannot slip past a comparison, and every sample count becomes
// milliseconds in checked 64-bit arithmetic: a timestamp too large for it
// is refused instead of printing a wrapped-around time.
#include "framework/text/subtitle.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace engine::text {

namespace {

using runtime::WordTimestamp;

// round(seconds x rate), half away from zero; a limit beyond every int64
// sample position is the largest one, which no timestamp exceeds either.
int64_t limit_in_samples(double seconds, int32_t sample_rate) {
    // Relies on check_options having run: a NaN product would fail the comparison below and reach
    // the cast. Six seconds at 24000 Hz give 144000 samples.
    const double samples = std::round(seconds * double(sample_rate));
    // The threshold sits just under 2^63 (about 9.22e18), because casting a double that int64_t
    // cannot hold is undefined.
    return samples >= 9.2e18 ? INT64_MAX : int64_t(samples);
}

// Takes words first to last inclusive, joined by single spaces. With max_chars 10, "hello" and
// "world" need 5 + 1 + 5 = 11 bytes and land on separate lines.
std::vector<std::string> wrap_words(const std::vector<WordTimestamp> & words, size_t first, size_t last,
                                    int32_t max_chars) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = first; i <= last; ++i) {
        const std::string & word = words[i].word;
        if (line.empty()) {
            // No length test here: a word longer than max_chars is kept whole on a line of its
            // own, never split.
            line = word;
        } else if (line.size() + 1 + word.size() > size_t(max_chars)) {
            lines.push_back(std::move(line));
            // The move above leaves line in an unspecified state; this assignment makes it usable
            // again.
            line = word;
        } else {
            line += ' ';
            line += word;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string format_time(int64_t sample, int32_t sample_rate) {
    // (sample x 1000 + rate / 2) / rate, split so that only the whole
    // seconds are multiplied by 1000.
    const int64_t rate = sample_rate;
    int64_t ms = 0;
    // At 24000 Hz, sample 36001 is 1 second plus 12001 samples: 1000 + (12001000 + 12000) / 24000
    // = 1500 ms. The remainder is below the rate, so its product with 1000 stays far inside 64
    // bits. It may round up to a full 1000 ms, which the sum carries into the next second.
    if (__builtin_mul_overflow(sample / rate, int64_t(1000), &ms) ||
        __builtin_add_overflow(ms, ((sample % rate) * 1000 + rate / 2) / rate, &ms)) {
        throw std::runtime_error("subtitle formatter timestamp is too large: " + std::to_string(sample));
    }
    char text[64];
    // Two digits are a minimum width, so 100 hours or more simply print wider.
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>((ms / 60000) % 60), static_cast<long long>((ms / 1000) % 60),
                  static_cast<long long>(ms % 1000));
    return text;
}

void check_options(const SubtitleFormatOptions & options) {
    if (options.sample_rate < 1) throw std::runtime_error("subtitle formatter requires a positive sample_rate");
    if (options.max_chars_per_line < 1) throw std::runtime_error("subtitle formatter requires max_chars_per_line > 0");
    if (options.max_lines < 1) throw std::runtime_error("subtitle formatter requires max_lines > 0");
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // refused too; infinity passes here and is caught by the next check.
    if (!(options.max_block_seconds > 0.0)) {
        throw std::runtime_error("subtitle formatter requires max_block_seconds > 0");
    }
    if (!std::isfinite(options.max_block_seconds)) {
        throw std::runtime_error("subtitle formatter requires a finite max_block_seconds");
    }
    if (!(options.max_gap_seconds >= 0.0)) {
        throw std::runtime_error("subtitle formatter requires max_gap_seconds >= 0");
    }
    if (!std::isfinite(options.max_gap_seconds)) {
        throw std::runtime_error("subtitle formatter requires a finite max_gap_seconds");
    }
}

void check_word(const WordTimestamp & word, int64_t previous_start) {
    if (word.word.empty()) throw std::runtime_error("subtitle formatter received an empty word");
    // SubRip ends a block at a blank line, so a line break inside a word could break the block
    // structure.
    if (word.word.find_first_of("\r\n") != std::string::npos) {
        throw std::runtime_error("subtitle formatter received a word containing a newline");
    }
    if (word.start_sample < 0 || word.end_sample < 0) {
        throw std::runtime_error("subtitle formatter received a negative timestamp");
    }
    if (word.end_sample < word.start_sample) {
        throw std::runtime_error("subtitle formatter received an invalid timestamp span");
    }
    // Only starts must be in order: equal starts and words overlapping their predecessor are
    // accepted.
    if (word.start_sample < previous_start) {
        throw std::runtime_error("subtitle formatter requires sorted word timestamps");
    }
}

}  // namespace

std::vector<SubtitleBlock> build_subtitle_blocks(const std::vector<WordTimestamp> & words,
                                                 const SubtitleFormatOptions & options) {
    // Runs before the empty-input return, so bad options throw even when there are no words.
    check_options(options);
    std::vector<SubtitleBlock> blocks;
    if (words.empty()) return blocks;
    const int64_t block_limit = limit_in_samples(options.max_block_seconds, options.sample_rate);
    const int64_t gap_limit = limit_in_samples(options.max_gap_seconds, options.sample_rate);
    auto emit = [&](size_t first, size_t last) {
        SubtitleBlock block;
        block.index = int32_t(blocks.size() + 1);
        block.start_sample = words[first].start_sample;
        block.end_sample = words[last].end_sample;
        block.lines = wrap_words(words, first, last, options.max_chars_per_line);
        blocks.push_back(std::move(block));
    };
    size_t first = 0;
    int64_t previous_start = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        check_word(words[i], previous_start);
        previous_start = words[i].start_sample;
        // True only for word 0, since later blocks are opened at the bottom of the loop. A block's
        // opening word is thus never tested alone, and one that exceeds a limit by itself still
        // gets a block.
        if (i == first) continue;
        // Both positions are non-negative, so neither difference overflows.
        const bool gap = words[i].start_sample - words[i - 1].end_sample > gap_limit;
        // Reaching a limit exactly is allowed; only exceeding it closes the block.
        const bool too_long = words[i].end_sample - words[first].start_sample > block_limit;
        // Wraps the open block again with word i included, and only if neither time limit has
        // already closed it.
        const bool too_many_lines =
            !gap && !too_long &&
            wrap_words(words, first, i, options.max_chars_per_line).size() > size_t(options.max_lines);
        if (gap || too_long || too_many_lines) {
            // Word i stays out of the closed block and opens the next one; i is above first here,
            // so the range is never empty.
            emit(first, i - 1);
            first = i;
        }
    }
    // The last block is still open when the loop ends, and words is known to be non-empty.
    emit(first, words.size() - 1);
    return blocks;
}

std::string format_srt(const std::vector<WordTimestamp> & words, const SubtitleFormatOptions & options) {
    std::string text;
    // All blocks are built first, so an invalid word throws before any text is formatted; no words
    // give an empty string.
    for (const auto & block : build_subtitle_blocks(words, options)) {
        text += std::to_string(block.index) + '\n';
        text += format_time(block.start_sample, options.sample_rate) + " --> " +
                format_time(block.end_sample, options.sample_rate) + '\n';
        for (const auto & line : block.lines) text += line + '\n';
        text += '\n';
    }
    return text;
}

}  // namespace engine::text

// Merging the results of a recording processed chunk by chunk: positions
// relative to a chunk (possibly at another rate) are shifted to the whole
// recording, and only what falls in the chunk's keep span is taken. Words
// belong, whole, to the chunk whose keep span holds their start; speech
// segments and speaker turns are cut at the keep span's bounds.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/runtime/records.h"

namespace engine::audio {

void append_chunk_word_timestamps(std::vector<runtime::WordTimestamp> & output,
                                  const std::vector<runtime::WordTimestamp> & words, const runtime::TimeSpan & span);
void append_chunk_word_timestamps(std::vector<runtime::WordTimestamp> & output,
                                  const std::vector<runtime::WordTimestamp> & words,
                                  const runtime::TimeSpan & source_span, const runtime::TimeSpan & keep_span);
// source_rate: the rate of the spans; timestamp_rate: the rate of the
// chunk's positions and of the merged output.
void append_chunk_word_timestamps(std::vector<runtime::WordTimestamp> & output,
                                  const std::vector<runtime::WordTimestamp> & words,
                                  const runtime::TimeSpan & source_span, const runtime::TimeSpan & keep_span,
                                  int64_t source_rate, int64_t timestamp_rate);

// Segments, then turns, then words of the chunk's result.
void append_chunk_speech_metadata(runtime::TaskResult & output, const runtime::TaskResult & chunk,
                                  const runtime::TimeSpan & source_span, const runtime::TimeSpan & keep_span,
                                  int64_t source_rate, int64_t timestamp_rate);

}  // namespace engine::audio

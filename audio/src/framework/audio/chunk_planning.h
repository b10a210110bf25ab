// Chunk planning for long recordings, in sample frames. The speech planner
// turns the speech a voice-activity run found into processing windows: each
// segment is padded, nearby speech is merged while a chunk stays within the
// maximum length, and long speech is split.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/runtime/records.h"

namespace engine::audio {

struct VadAudioChunkOptions {
    int64_t max_chunk_samples = 0;
    int64_t merge_gap_samples = 0;
    int64_t padding_samples = 0;
};

std::vector<runtime::TimeSpan> plan_vad_audio_chunks(const std::vector<runtime::SpeechSegment> & segments,
                                                     int64_t total_frames, const VadAudioChunkOptions & options);

}  // namespace engine::audio

// The speech planner walks the padded spans in order with a cursor and
// either extends the last chunk, cuts it where its own speech ended, or
// opens a new one; a chunk never exceeds the maximum length. Spans are
// sorted stably on all four positions, so equal inputs always plan alike.
#include "chunk_planning.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

namespace engine::audio {

namespace {

void require_positive(int64_t value, const char * what) {
    if (value < 1) throw std::runtime_error(std::string("Audio chunker requires positive ") + what);
}

struct WorkSpan {
    int64_t start, end, speech_start, speech_end;
};

struct ChunkState {
    int64_t start, end, speech_end;
};

}  // namespace

std::vector<runtime::TimeSpan> plan_vad_audio_chunks(const std::vector<runtime::SpeechSegment> & segments,
                                                     int64_t total, const VadAudioChunkOptions & options) {
    require_positive(total, "audio samples");
    require_positive(options.max_chunk_samples, "max VAD chunk samples");
    if (options.merge_gap_samples < 0) {
        throw std::runtime_error("Audio VAD chunker merge_gap_samples must be non-negative");
    }
    if (options.padding_samples < 0) {
        throw std::runtime_error("Audio VAD chunker padding_samples must be non-negative");
    }
    std::vector<WorkSpan> spans;
    spans.reserve(segments.size());
    for (const auto & segment : segments) {
        if (!(0 <= segment.start_sample && segment.start_sample < segment.end_sample && segment.end_sample <= total)) {
            throw std::runtime_error("Audio VAD chunker speech segment span is outside audio bounds");
        }
        spans.push_back({std::max<int64_t>(segment.start_sample - options.padding_samples, 0),
                         std::min(segment.end_sample + options.padding_samples, total), segment.start_sample,
                         segment.end_sample});
    }
    std::stable_sort(spans.begin(), spans.end(), [](const WorkSpan & a, const WorkSpan & b) {
        return std::tie(a.start, a.end, a.speech_start, a.speech_end) <
               std::tie(b.start, b.end, b.speech_start, b.speech_end);
    });

    const int64_t max_len = options.max_chunk_samples;
    std::vector<ChunkState> chunks;
    for (const auto & span : spans) {
        int64_t c = span.start;
        auto open_chunk = [&] {
            const int64_t end = std::min(c + max_len, span.end);
            const int64_t speech_end = span.speech_start < end ? std::min(end, span.speech_end) : c;
            chunks.push_back({c, end, speech_end});
            c = end;
        };
        auto extend = [&](ChunkState & p) {
            p.end = span.end;
            p.speech_end = std::max(p.speech_end, span.speech_end);
            c = span.end;
        };
        while (c < span.end) {
            if (chunks.empty()) {
                open_chunk();
                continue;
            }
            ChunkState & p = chunks.back();
            if (span.end <= p.end) {
                p.speech_end = std::max(p.speech_end, span.speech_end);
                break;
            }
            if (c > p.end) {
                if (c - p.end > options.merge_gap_samples || span.end - p.start > max_len) {
                    open_chunk();
                } else {
                    extend(p);
                }
                continue;
            }
            const int64_t limit = p.start + max_len;
            if (span.end <= limit) {
                extend(p);
            } else if (p.start < p.speech_end && p.speech_end <= p.end && p.speech_end < span.speech_start) {
                const int64_t cut = std::min(p.end, span.speech_start);
                p.end = cut;
                c = cut;
                open_chunk();
            } else if (p.end >= limit) {
                open_chunk();
            } else {
                p.end = limit;
                if (span.speech_start < limit) p.speech_end = std::max(p.speech_end, std::min(span.speech_end, limit));
                c = limit;
            }
        }
    }
    std::vector<runtime::TimeSpan> plan;
    plan.reserve(chunks.size());
    for (const auto & chunk : chunks) plan.push_back({chunk.start, chunk.end});
    return plan;
}

}  // namespace engine::audio

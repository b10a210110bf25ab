// Where the chunks of a long recording lie. The fixed planner steps by the
// hop; the speech planner walks the padded spans in order with a cursor and
// either extends the last chunk, cuts it where its own speech ended, or
// opens a new one (a chunk never exceeds the maximum length; spans are
// sorted stably on all four positions, so equal inputs always plan alike);
// the quiet-energy planner moves each cut back to the quietest window of the
// context before the nominal end.
#include "chunk_planning.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

#include "chunk_checks.h"
#include "framework/runtime/options.h"
#include "framework/runtime/session_base.h"
#include "framework/runtime/voice_model.h"

namespace engine::audio {

using chunk_detail::require_positive;
using chunk_detail::require_valid_time_span;

namespace {

// Start and end hold the padded range clamped to the recording. Speech_start and speech_end keep
// the unpadded speech, which decides where a chunk may be cut.
struct WorkSpan {
    int64_t start, end, speech_start, speech_end;
};

// Speech_end is how far known speech reaches in the chunk. A value not above start means that the
// chunk holds no speech yet, only padding.
struct ChunkState {
    int64_t start, end, speech_end;
};

}  // namespace

// A missing option means the same as "auto". The comparison is exact and case-sensitive, so "VAD"
// or any other unlisted spelling throws instead of falling back to a default.
AudioChunkMode parse_audio_chunk_mode(const runtime::StringMap & options) {
    const std::optional<std::string> value = runtime::find_option(options, {"audio_chunk_mode"});
    if (!value) return AudioChunkMode::Auto;
    if (*value == "auto") return AudioChunkMode::Auto;
    if (*value == "fixed") return AudioChunkMode::Fixed;
    if (*value == "quiet_energy") return AudioChunkMode::QuietEnergy;
    if (*value == "vad") return AudioChunkMode::Vad;
    if (*value == "none") return AudioChunkMode::None;
    throw std::runtime_error("audio_chunk_mode must be auto, fixed, quiet_energy, vad, or none");
}

std::optional<float> parse_audio_chunk_seconds_override(const runtime::StringMap & options) {
    return runtime::parse_float_option(options, {"audio_chunk_duration_sec", "audio_chunk_seconds",
                                                 "audio_chunk_duration_seconds", "audio_chunk_duration"});
}

std::vector<AudioChunkSpan> plan_audio_chunks(int64_t total, const AudioChunkSpec & spec) {
    require_positive(total, "input samples");
    require_positive(spec.chunk_samples, "chunk samples");
    require_positive(spec.hop_samples, "hop samples");
    // A hop longer than the chunk would leave samples between two chunks that no chunk covers.
    if (spec.hop_samples > spec.chunk_samples) {
        throw std::runtime_error("Audio chunker hop_samples must be <= chunk_samples");
    }
    std::vector<AudioChunkSpan> plan;
    // This is the hop count rounded up, one chunk for each start below total: total 10 and hop 4
    // give (10 + 3) / 4 = 3 chunks, starting at 0, 4 and 8.
    plan.reserve(size_t((total + spec.hop_samples - 1) / spec.hop_samples));
    int64_t index = 0;
    for (int64_t s = 0; s < total; s += spec.hop_samples) {
        AudioChunkSpan span;
        span.index = index++;
        span.source_start = s;
        // When the hop is shorter than the chunk, several chunks near the end can be short, not
        // just the last: chunk 6, hop 2 and total 10 give valid lengths 6, 6, 6, 4 and 2.
        span.valid_samples = std::min(spec.chunk_samples, total - s);
        span.window_start = s;
        if (span.valid_samples < spec.chunk_samples && spec.tail_mode == uint32_t(AudioChunkTailMode::Center)) {
            // Half of the missing length goes in front of the samples. With chunk 6, s = 8 and 2
            // valid samples, the window starts at 8 - 4 / 2 = 6 and the samples sit at offset 2. A
            // recording shorter than one chunk gets a negative window start.
            span.window_start = s - (spec.chunk_samples - span.valid_samples) / 2;
        }
        span.chunk_offset = s - span.window_start;
        if (span.chunk_offset < 0 || span.chunk_offset + span.valid_samples > spec.chunk_samples) {
            throw std::runtime_error("Audio chunker planned invalid chunk span");
        }
        plan.push_back(span);
    }
    return plan;
}

// Each span is laid over the chunks made so far, and only the last chunk is ever changed. No
// segments give an empty plan.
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
        require_valid_time_span(segment.start_sample, segment.end_sample, total, "Audio VAD chunker speech segment");
        // Padding is clamped to the recording, so a segment near either edge gets less of it.
        // Neighbouring padded spans may now overlap, which the loop below resolves.
        spans.push_back({std::max<int64_t>(segment.start_sample - options.padding_samples, 0),
                         std::min(segment.end_sample + options.padding_samples, total), segment.start_sample,
                         segment.end_sample});
    }
    // The loop compares a span with the last chunk only, which works only if spans arrive in order
    // of their starts.
    std::stable_sort(spans.begin(), spans.end(), [](const WorkSpan & a, const WorkSpan & b) {
        return std::tie(a.start, a.end, a.speech_start, a.speech_end) <
               std::tie(b.start, b.end, b.speech_start, b.speech_end);
    });

    const int64_t max_len = options.max_chunk_samples;
    std::vector<ChunkState> chunks;
    for (const auto & span : spans) {
        // The cursor c is the first position of this span that still has to be placed. The span is
        // finished once c reaches its end, or once the last chunk already covers it.
        int64_t c = span.start;
        auto open_chunk = [&] {
            // A span longer than the maximum is opened piece by piece: max 100 and a span of 0 to
            // 250 give 0-100, 100-200 and 200-250.
            const int64_t end = std::min(c + max_len, span.end);
            // If the speech starts only after this piece, speech_end is set to the chunk's start,
            // which marks the piece as holding no speech.
            const int64_t speech_end = span.speech_start < end ? std::min(end, span.speech_end) : c;
            chunks.push_back({c, end, speech_end});
            c = end;
        };
        // The caller must have checked that the chunk stays within max_len up to span.end. Any gap
        // before the span becomes part of the chunk.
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
            // This reference points into the vector, and open_chunk may reallocate it. Changes to
            // p must therefore be made before open_chunk is called, and p must not be used
            // afterwards.
            ChunkState & p = chunks.back();
            // The last chunk already covers the whole span, so only its speech end can grow.
            if (span.end <= p.end) {
                p.speech_end = std::max(p.speech_end, span.speech_end);
                break;
            }
            if (c > p.end) {
                // There is a real gap between chunk and span. With merge gap 5 and max 100, a
                // chunk 0-40 and a span 44-90 merge into 0-90; a span 44-120 would make 120
                // samples, so it opens a new chunk at 44.
                if (c - p.end > options.merge_gap_samples || span.end - p.start > max_len) {
                    open_chunk();
                } else {
                    extend(p);
                }
                continue;
            }
            // From here on the span touches or overlaps the last chunk, and limit is the furthest
            // end that chunk may have.
            const int64_t limit = p.start + max_len;
            if (span.end <= limit) {
                // The two do not fit together, but the chunk's speech ends before the new speech
                // begins, so the border can go into the pause between them.
                extend(p);
            } else if (p.start < p.speech_end && p.speech_end <= p.end && p.speech_end < span.speech_start) {
                // With max 100 and padding 10, speech 10-60 and 65-140 give spans 0-70 and 55-150.
                // The cut is min(70, 65) = 65 and the plan is 0-65 and 65-150. The cut is never
                // before the chunk's speech end, so the shortened chunk is not empty.
                const int64_t cut = std::min(p.end, span.speech_start);
                p.end = cut;
                c = cut;
                open_chunk();
            } else if (p.end >= limit) {
                open_chunk();
            } else {
                // No pause is available and there is room left, so the chunk is filled to its
                // limit and the rest of the span follows on the next pass. With max 100, chunk
                // 0-70 with speech to 60 and a span 50-150 with speech 60-140 become 0-100 and
                // 100-150.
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

std::vector<runtime::TimeSpan> plan_vad_audio_chunks(const runtime::AudioBuffer & audio,
                                                     runtime::IOfflineVoiceTaskSession & session,
                                                     const VadAudioChunkOptions & options) {
    if (audio.channels < 1) throw std::runtime_error("Audio VAD chunker requires positive audio channels");
    if (audio.samples.size() % size_t(audio.channels) != 0) {
        throw std::runtime_error("Audio VAD chunker input size is not divisible by channel count");
    }
    runtime::TaskRequest request;
    request.audio_input = audio;
    runtime::TaskResult result;
    try {
        // The session is prepared for this very request before it runs.
        session.prepare(runtime::build_preparation_request(request));
        result = session.run(request);
    } catch (const std::runtime_error & error) {
        throw std::runtime_error(std::string("VAD audio chunking failed: ") + error.what() +
                                 ". If the input sample rate is unsupported, resample to a rate supported by the "
                                 "VAD model, or select another audio_chunk_mode supported by the ASR model.");
    }
    // Segments are measured in frames, not in interleaved values: 96,000 stereo values are 48,000
    // frames.
    return plan_vad_audio_chunks(result.speech_segments, int64_t(audio.samples.size() / size_t(audio.channels)),
                                 options);
}

std::vector<runtime::TimeSpan> plan_quiet_energy_audio_chunks(const std::vector<float> & samples,
                                                              const QuietEnergyAudioChunkOptions & options) {
    const int64_t n = int64_t(samples.size());
    require_positive(n, "quiet-energy input samples");
    require_positive(options.chunk_samples, "quiet-energy chunk samples");
    require_positive(options.boundary_context_samples, "quiet-energy boundary context samples");
    require_positive(options.min_energy_window_samples, "quiet-energy min energy window samples");
    // A context or window longer than the chunk cannot lie inside it: the
    // cut would be searched before the chunk's own start.
    if (options.boundary_context_samples > options.chunk_samples) {
        throw std::runtime_error("Audio chunker quiet-energy boundary context samples (" +
                                 std::to_string(options.boundary_context_samples) + ") exceed chunk samples (" +
                                 std::to_string(options.chunk_samples) + ")");
    }
    if (options.min_energy_window_samples > options.chunk_samples) {
        throw std::runtime_error("Audio chunker quiet-energy min energy window samples (" +
                                 std::to_string(options.min_energy_window_samples) + ") exceed chunk samples (" +
                                 std::to_string(options.chunk_samples) + ")");
    }
    const int64_t w = options.min_energy_window_samples;
    std::vector<runtime::TimeSpan> plan;
    int64_t a = 0;
    while (a < n) {
        const int64_t target = a + options.chunk_samples;
        // What remains fits in one chunk, so it becomes the last one without a search. This is
        // also the way out of the loop.
        if (target >= n) {
            plan.push_back({a, n});
            break;
        }
        const int64_t lo = std::max(target - options.boundary_context_samples, a);
        int64_t cut = target;
        if (w >= target - lo) {
            // The context has no room for more than one window, so the cut goes to its middle:
            // target 100, context 10 and window 10 give (90 + 100) / 2 = 95.
            cut = (lo + target) / 2;
        } else {
            float best = std::numeric_limits<float>::infinity();
            // Windows lie side by side without overlap. With target 100, context 30 and window 10,
            // those starting at 70 and 80 are measured.
            for (int64_t off = 0; off < target - lo - w; off += w) {
                double sum = 0.0;
                for (int64_t i = lo + off; i < lo + off + w; ++i) {
                    const double x = double(samples[size_t(i)]);
                    sum += x * x;
                }
                const float energy = std::sqrt(float(sum / double(w)));
                // The strict comparison keeps the earliest of equally quiet windows. The cut is
                // the start of that window, not its middle.
                if (energy < best) {
                    best = energy;
                    cut = lo + off;
                }
            }
        }
        // Each chunk must take at least one sample. If the context is as long as the chunk, the
        // quietest window can start at a itself, and without a + 1 the loop would add empty chunks
        // forever.
        const int64_t end = std::max(std::min(cut, n), a + 1);
        plan.push_back({a, end});
        a = end;
    }
    return plan;
}

runtime::AudioBuffer slice_audio_buffer(const runtime::AudioBuffer & buffer, const runtime::TimeSpan & span) {
    if (buffer.sample_rate < 1) throw std::runtime_error("Audio chunker slice requires a positive sample rate");
    require_positive(buffer.channels, "audio channels");
    if (buffer.samples.empty()) throw std::runtime_error("Audio chunker slice requires non-empty audio");
    const size_t channels = size_t(buffer.channels);
    if (buffer.samples.size() % channels != 0) {
        throw std::runtime_error("Audio chunker slice input size is not divisible by channel count");
    }
    const int64_t frames = int64_t(buffer.samples.size() / channels);
    // The span is checked before its ends are cast to size_t below, where a negative value would
    // turn into a huge offset.
    require_valid_time_span(span.start, span.end, frames, "Audio chunker slice");
    runtime::AudioBuffer out;
    out.sample_rate = buffer.sample_rate;
    out.channels = buffer.channels;
    // Frames are turned into interleaved positions, end excluded: frames 2 to 5 of a stereo buffer
    // copy values 4 to 9.
    out.samples.assign(buffer.samples.begin() + std::ptrdiff_t(size_t(span.start) * channels),
                       buffer.samples.begin() + std::ptrdiff_t(size_t(span.end) * channels));
    return out;
}

}  // namespace engine::audio

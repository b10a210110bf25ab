// Chunk planning for long recordings, in sample frames: the mode and length
// a request's options select, a fixed planner (chunk length and hop), a
// speech planner, a quiet-point planner and an exact slice; then the copies
// of planned chunk windows out of a signal and the overlap-add of processed
// chunks back into one (chunk_overlap.cpp).
//
// The speech planner turns the speech a voice-activity run found into
// processing windows: each segment is padded, nearby speech is merged while
// a chunk stays within the maximum length, and long speech is split.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "framework/runtime/records.h"

namespace engine::runtime {
class IOfflineVoiceTaskSession;
}

namespace engine::audio {

enum class AudioChunkPadMode : uint32_t { Zero = 0, Reflect = 1 };
enum class AudioChunkTailMode : uint32_t { Start = 0, Center = 1 };
enum class AudioChunkMode : uint32_t { Auto = 0, Fixed = 1, QuietEnergy = 2, Vad = 3, None = 4 };
enum class AudioChunkCounterMode : uint32_t { Shared = 0, PerLane = 1 };

struct AudioChunkSpec {
    int64_t chunk_samples = 0;
    int64_t hop_samples = 0;  // 1 <= hop_samples <= chunk_samples
    uint32_t pad_mode = uint32_t(AudioChunkPadMode::Zero);
    uint32_t tail_mode = uint32_t(AudioChunkTailMode::Start);
    int64_t min_reflect_samples = 0;  // reflect only spans with this many valid samples; <= 0: always
};

// One planned chunk: window_start + chunk_offset = source_start.
struct AudioChunkSpan {
    int64_t index = 0;
    int64_t source_start = 0;
    int64_t valid_samples = 0;
    int64_t window_start = 0;  // may be negative
    int64_t chunk_offset = 0;
};

struct VadAudioChunkOptions {
    int64_t max_chunk_samples = 0;
    int64_t merge_gap_samples = 0;
    int64_t padding_samples = 0;
};

struct QuietEnergyAudioChunkOptions {
    int64_t chunk_samples = 0;
    int64_t boundary_context_samples = 0;
    int64_t min_energy_window_samples = 0;
};

AudioChunkMode parse_audio_chunk_mode(const runtime::StringMap & options);
std::optional<float> parse_audio_chunk_seconds_override(const runtime::StringMap & options);

std::vector<AudioChunkSpan> plan_audio_chunks(int64_t total_frames, const AudioChunkSpec & spec);

std::vector<runtime::TimeSpan> plan_vad_audio_chunks(const std::vector<runtime::SpeechSegment> & segments,
                                                     int64_t total_frames, const VadAudioChunkOptions & options);
// Runs the session once on the whole buffer and plans its speech segments.
std::vector<runtime::TimeSpan> plan_vad_audio_chunks(const runtime::AudioBuffer & audio,
                                                     runtime::IOfflineVoiceTaskSession & session,
                                                     const VadAudioChunkOptions & options);

std::vector<runtime::TimeSpan> plan_quiet_energy_audio_chunks(const std::vector<float> & samples,
                                                              const QuietEnergyAudioChunkOptions & options);

runtime::AudioBuffer slice_audio_buffer(const runtime::AudioBuffer & buffer, const runtime::TimeSpan & span);

// Windows, copies and overlap-add (chunk_overlap.cpp). Planar buffers hold
// lanes x length values lane by lane; interleaved ones frames x lanes.
std::vector<float> make_triangular_overlap_window(int64_t n);
std::vector<float> make_linear_fade_window(int64_t n, int64_t fade);

void copy_interleaved_chunk_to_planar(std::vector<float> & destination, const std::vector<float> & source,
                                      int64_t lanes, int64_t input_frames, const AudioChunkSpan & span,
                                      const AudioChunkSpec & spec);
void copy_planar_chunk(std::vector<float> & destination, const std::vector<float> & source, int64_t lanes,
                       int64_t input_frames, const AudioChunkSpan & span, const AudioChunkSpec & spec);

void overlap_add_planar_chunk(std::vector<float> & output, std::vector<float> & weights,
                              const std::vector<float> & chunk, int64_t lanes, int64_t output_frames,
                              const AudioChunkSpan & span, const std::vector<float> & window,
                              AudioChunkCounterMode counter_mode);
void normalize_overlap_added_planar(std::vector<float> & output, const std::vector<float> & weights, int64_t lanes,
                                    int64_t frames, AudioChunkCounterMode counter_mode);

}  // namespace engine::audio

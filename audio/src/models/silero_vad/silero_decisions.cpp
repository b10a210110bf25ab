// Speech decisions of the Silero runtime: offline hysteresis with minimum,
// maximum and padding rules over a whole recording, and the streaming
// speech state machine stepped once per chunk. Products of a sample rate
// and a duration option are taken in 64 bits, so long durations neither
// wrap nor turn negative.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "framework/audio/waveform.h"
#include "framework/debug/logging.h"
#include "models/silero_vad/silero_runtime.h"

namespace engine::models::silero_vad {

using runtime::SpeechSegment;
using Clock = std::chrono::steady_clock;

namespace {

using debug::ms_since;

// A negative option means the lower threshold is derived from the upper one: 0.5 gives 0.35, while
// 0.1 would give -0.05 and is raised to 0.01 so that silence can still be detected.
float negative_threshold(const SileroVADConfig & config) {
    if (config.neg_threshold >= 0.0f) return config.neg_threshold;
    return std::max(0.01f, config.threshold - 0.15f);
}

// Divides after multiplying, so the result is cut to whole samples only once: 16000 Hz and 100 ms
// give 1600.
int64_t samples_of_ms(int32_t sample_rate, int32_t ms) {
    return static_cast<int64_t>(sample_rate) * static_cast<int64_t>(ms) / 1000;
}

// The forced-cut length in samples; +inf (or anything past the 64-bit
// range) means no limit.
int64_t max_speech_samples(int32_t sample_rate, float max_speech_s, int64_t pad) {
    const float product = static_cast<float>(sample_rate) * max_speech_s;
    // Written as a negated comparison so that NaN also ends up as no limit, and so that the
    // conversion to 64 bits below never sees a value out of range.
    if (!(product < 9.2e18f)) return std::numeric_limits<int64_t>::max();
    // Leaves room for padding on both sides and for one chunk of overshoot. At 16 kHz, 30 s and a
    // pad of 480 samples, that is 480000 - 960 - 512 = 478528.
    return static_cast<int64_t>(product) - 2 * pad - kSileroChunk;
}

}  // namespace

// Walks the chunk probabilities with two thresholds, collecting raw segments, then pads them in a
// second pass. Positions are in samples, and each probability stands for one chunk starting at its
// index times the chunk size.
std::vector<SileroSpeechTimestamp> SileroRuntime::decode_speech_timestamps(const std::vector<float> & probabilities,
                                                                           int64_t audio_length, int32_t sample_rate,
                                                                           const SileroVADConfig & config) {
    const float neg = negative_threshold(config);
    const int64_t pad = samples_of_ms(sample_rate, config.speech_pad_ms);
    const int64_t min_speech = samples_of_ms(sample_rate, config.min_speech_duration_ms);
    const int64_t min_silence = samples_of_ms(sample_rate, config.min_silence_duration_ms);
    const int64_t min_silence_at_max = samples_of_ms(sample_rate, config.min_silence_at_max_speech_ms);
    const int64_t max_speech = max_speech_samples(sample_rate, config.max_speech_duration_s, pad);

    bool triggered = false;
    // temp_end is where the current silence began, prev_end the start of the last silence long
    // enough to cut at, and next_start where speech resumed after it. Zero means unset, which is
    // unambiguous because a silence can only begin after the chunk that opened the speech.
    int64_t start = 0, temp_end = 0, prev_end = 0, next_start = 0;
    std::vector<std::pair<int64_t, int64_t>> candidates;
    std::vector<SileroSpeechTimestamp> out;
    const auto clear = [&] {
        temp_end = prev_end = next_start = 0;
        candidates.clear();
    };
    for (size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        const int64_t cur = kSileroChunk * static_cast<int64_t>(i);
        if (p >= config.threshold && temp_end != 0) {
            // A finished pause is remembered as start and length if it was long enough. With 98 ms
            // at 16 kHz the bound is 1568, so a pause of three chunks (1536) is ignored and one of
            // four (2048) is kept.
            if (cur - temp_end > min_silence_at_max) candidates.emplace_back(temp_end, cur - temp_end);
            // Records only the first return of speech after prev_end; later short dips do not move
            // it.
            if (next_start < prev_end) next_start = cur;
            temp_end = 0;
        }
        if (p >= config.threshold && !triggered) {
            triggered = true;
            start = cur;
            continue;
        }
        // The run has grown too long and must be cut. The choices are the longest remembered
        // pause, else the last sufficient silence, else the current position.
        if (triggered && cur - start > max_speech) {
            if (config.use_max_poss_sil_at_max_speech && !candidates.empty()) {
                auto best = candidates.front();
                for (const auto & c : candidates) {
                    // The strict comparison keeps the earliest of equally long pauses.
                    if (c.second > best.second) best = c;
                }
                out.push_back({start, best.first});
                if (best.second < cur) {
                    // The next run starts where the pause ended: a pause at 51200 of length 2048
                    // ends one segment at 51200 and starts the next at 53248.
                    start = best.first + best.second;
                } else {
                    triggered = false;
                    start = 0;
                }
                clear();
            } else if (prev_end != 0) {
                out.push_back({start, prev_end});
                // Speech has not resumed since that silence, so there is nothing to continue and
                // the run closes. Otherwise the new run starts where speech came back.
                if (next_start < prev_end) {
                    triggered = false;
                    start = 0;
                } else {
                    start = next_start;
                }
                clear();
            } else {
                out.push_back({start, cur});
                triggered = false;
                start = 0;
                clear();
                // With no pause to use, the run is cut mid-speech. This chunk is skipped, and the
                // next one at or above the threshold opens a new run.
                continue;
            }
        }
        // Probabilities between the two thresholds neither open nor close speech, and they leave a
        // silence already begun running. With 0.5 and 0.35, a 0.4 does nothing by itself.
        if (p < neg && triggered) {
            if (temp_end == 0) temp_end = cur;
            const int64_t silence = cur - temp_end;
            if (!config.use_max_poss_sil_at_max_speech && silence > min_silence_at_max) prev_end = temp_end;
            // Silence is measured to the start of the current chunk, so a minimum of 1600 samples
            // is met at the fifth quiet chunk, with 4 * 512 = 2048.
            if (silence < min_silence) continue;
            // The segment ends where the silence began, not where it was confirmed. Runs no longer
            // than the minimum are dropped, but the state is cleared either way.
            if (temp_end - start > min_speech) out.push_back({start, temp_end});
            triggered = false;
            start = 0;
            clear();
        }
    }
    // Speech that lasts to the end of the recording has no closing silence, so it ends at the
    // audio length.
    if (triggered && audio_length - start > min_speech) out.push_back({start, audio_length});

    if (out.empty()) return out;
    out.front().start = std::max<int64_t>(0, out.front().start - pad);
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        SileroSpeechTimestamp & a = out[i];
        SileroSpeechTimestamp & b = out[i + 1];
        const int64_t gap = b.start - a.end;
        // Neighbours closer than two pads share the gap, so padding never makes them overlap. A
        // gap of 1000 with a pad of 600 moves each edge by 500 and they meet. Each inner edge is
        // moved once, by the pair it belongs to.
        if (gap < 2 * pad) {
            a.end += gap / 2;
            b.start = std::max<int64_t>(0, b.start - gap / 2);
        } else {
            a.end = std::min(a.end + pad, audio_length);
            b.start = std::max<int64_t>(0, b.start - pad);
        }
    }
    out.back().end = std::min(out.back().end + pad, audio_length);
    return out;
}

// Treats the recording as a batch of one. Offline segments carry a fixed confidence of 1, not a
// value taken from the probabilities.
runtime::TaskResult SileroRuntime::build_offline_result(const std::vector<float> & mono_samples, int32_t sample_rate,
                                                        const SileroVADConfig & config) {
    const auto n = static_cast<int64_t>(mono_samples.size());
    const std::vector<float> probabilities = audio_forward(mono_samples, 1, n, sample_rate);
    runtime::TaskResult result;
    for (const auto & s : decode_speech_timestamps(probabilities, n, sample_rate, config)) {
        result.speech_segments.push_back(SpeechSegment{s.start, s.end, 1.0f, {}});
    }
    return result;
}

runtime::TaskResult SileroRuntime::run_offline(const runtime::AudioBuffer & audio, const SileroVADConfig & config) {
    const auto total = Clock::now();
    if (audio.sample_rate < 1) throw std::runtime_error("Silero VAD offline run requires a positive sample rate");
    if (audio.channels < 1) throw std::runtime_error("Silero VAD offline run requires a positive channel count");
    auto t = Clock::now();
    const std::vector<float> mono =
        audio.channels == 1 ? audio.samples
                            : audio::mixdown_interleaved_to_mono_average(audio.samples, audio.channels,
                                                                         audio::MonoMixAccumulation::single_precision);
    debug::timing_log_scalar("silero_vad.offline.audio_prepare_ms", ms_since(t));
    t = Clock::now();
    runtime::TaskResult result = build_offline_result(mono, audio.sample_rate, config);
    debug::timing_log_scalar("silero_vad.offline.infer_total_ms", ms_since(t));
    debug::timing_log_scalar("silero_vad.offline.total_ms", ms_since(total));
    return result;
}

// Advances the streaming state by one chunk and returns at most one event, a start or an end.
// Durations are converted at 16 samples per millisecond, that is 16 kHz.
runtime::StreamEvent SileroRuntime::build_stream_event(float p, const SileroVADConfig & config, int64_t chunk_start) {
    const int64_t pad = static_cast<int64_t>(config.speech_pad_ms) * 16;
    const int64_t min_silence = static_cast<int64_t>(config.min_silence_duration_ms) * 16;
    const float neg = negative_threshold(config);
    runtime::StreamEvent event;
    if (p >= config.threshold) {
        // Any chunk at or above the threshold cancels the pending silence, so pauses are not added
        // together.
        pending_silence_end_ = 0;
        if (!triggered_) {
            triggered_ = true;
            current_speech_start_ = std::max<int64_t>(0, chunk_start - pad);
            runtime::VoiceActivityEvent e;
            e.type = runtime::VoiceActivityEventType::SpeechStart;
            e.sample = current_speech_start_;
            e.probability = p;
            event.voice_activity.push_back(e);
        }
        return event;
    }
    if (!(p < neg) || !triggered_) return event;
    const int64_t chunk_end = chunk_start + kSileroChunk;
    // The silence is timed from the end of its first quiet chunk, with zero meaning none is
    // pending. For a minimum of 1600 samples, speech therefore closes at the fifth quiet chunk.
    if (pending_silence_end_ == 0) pending_silence_end_ = chunk_end;
    if (chunk_end - pending_silence_end_ < min_silence) return event;
    // Goes back to the start of the first quiet chunk, then adds the pad. If that chunk covers
    // 5120 to 5632 and the pad is 480, the end is 5600.
    const int64_t e0 = pending_silence_end_ - kSileroChunk + pad;
    const int64_t s = current_speech_start_;
    const int64_t e = std::max(s, e0);
    triggered_ = false;
    pending_silence_end_ = 0;
    current_speech_start_ = 0;
    finished_segments_.push_back({s, e});
    runtime::VoiceActivityEvent end;
    end.type = runtime::VoiceActivityEventType::SpeechEnd;
    end.sample = e0;
    end.probability = p;
    end.segment = SpeechSegment{s, e, p, {}};
    event.voice_activity.push_back(end);
    return event;
}

runtime::StreamEvent SileroRuntime::process_chunk(const runtime::AudioChunk & chunk, const SileroVADConfig & config) {
    const auto total = Clock::now();
    if (chunk.channels != 1) throw std::runtime_error("Silero VAD streaming currently requires mono audio");
    if (chunk.sample_rate < 1) throw std::runtime_error("Silero VAD streaming requires a positive sample rate");
    if (static_cast<int64_t>(chunk.samples.size()) != kSileroChunk) {
        throw std::runtime_error("Silero VAD streaming chunk must contain exactly 512 samples");
    }
    // Zero means no chunk has been taken yet, so the first may start at any position; each later
    // one must begin where the last ended.
    if (next_chunk_start_ != 0 && next_chunk_start_ != chunk.start_sample) {
        throw std::runtime_error("Silero VAD streaming chunks must be contiguous");
    }
    const float p = infer_chunk(chunk.samples, 1, chunk.sample_rate).front();
    const auto t = Clock::now();
    runtime::StreamEvent event = build_stream_event(p, config, chunk.start_sample);
    // Moves on only after inference and the decision have succeeded, so a chunk that throws leaves
    // the expected position unchanged.
    next_chunk_start_ = chunk.start_sample + kSileroChunk;
    debug::timing_log_scalar("silero_vad.streaming.postprocess_ms", ms_since(t));
    debug::timing_log_scalar("silero_vad.streaming.chunk.total_ms", ms_since(total));
    return event;
}

// Collects the closed segments and, if speech is still open, one running to the end of the last
// chunk. It changes no state, so it can be called repeatedly. The confidence reported is the
// configured threshold.
runtime::TaskResult SileroRuntime::finalize_stream(const SileroVADConfig & config) const {
    const auto t = Clock::now();
    runtime::TaskResult result;
    for (const auto & s : finished_segments_) {
        result.speech_segments.push_back(SpeechSegment{s.start, s.end, config.threshold, {}});
    }
    // An open run counts only if strictly longer than the minimum: at 250 ms the bound is 4000
    // samples, so seven chunks (3584) are dropped and eight (4096) are kept.
    if (triggered_ &&
        next_chunk_start_ - current_speech_start_ > static_cast<int64_t>(config.min_speech_duration_ms) * 16) {
        result.speech_segments.push_back(
            SpeechSegment{current_speech_start_, next_chunk_start_, config.threshold, {}});
    }
    debug::timing_log_scalar("silero_vad.streaming.finalize_ms", ms_since(t));
    return result;
}

}  // namespace engine::models::silero_vad

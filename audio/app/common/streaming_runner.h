// Drives one streaming task session from start to finish: its policy says
// how it wants input; audio goes in chunk by chunk from a live source or
// the request's own buffer; every event that carries something reaches the
// caller's callback before the next chunk is read. The session's event sink
// never outlives the call, on success or failure.
#pragma once

#include <functional>

#include "app/common/pcm_stream.h"
#include "framework/runtime/voice_model.h"

namespace corvel::app {

using StreamEventCallback = std::function<void(const engine::runtime::StreamEvent &)>;

// True when the event holds no activity, text, audio, turns, words or
// artifacts and its trailing flag is unset.
bool stream_event_is_empty(const engine::runtime::StreamEvent & event);

// A source over a buffer that must outlive it; the read that reaches the
// buffer's end returns false with the last block.
AudioChunkStream buffer_audio_stream(const engine::runtime::AudioBuffer & audio);

// Feeds the request's own audio (when it holds samples), else no source.
engine::runtime::TaskResult run_streaming_task(engine::runtime::IStreamingVoiceTaskSession & session,
                                               const engine::runtime::TaskRequest & request,
                                               const StreamEventCallback & callback);

// Feeds `source` (live standard input).
engine::runtime::TaskResult run_streaming_task(engine::runtime::IStreamingVoiceTaskSession & session,
                                               const engine::runtime::TaskRequest & request,
                                               const StreamEventCallback & callback, const AudioChunkStream & source);

}  // namespace corvel::app

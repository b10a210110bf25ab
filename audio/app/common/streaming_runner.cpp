// The chunk size comes from the session's policy. A size given in samples
// is rounded down to whole frames, so that every chunk of a multi-channel
// stream starts on a frame; a size in seconds is whole frames already.
#include "streaming_runner.h"

#include <cmath>
#include <stdexcept>

namespace corvel::app {

namespace rt = engine::runtime;

namespace {

void deliver(const StreamEventCallback & callback, const rt::StreamEvent & event) {
    if (callback && !stream_event_is_empty(event)) callback(event);
}

int64_t chunk_size_of(const rt::StreamingPolicy & policy, const AudioStreamFormat & format) {
    if (policy.chunk_seconds > 0.0) {
        const double frames = std::round(policy.chunk_seconds * double(format.sample_rate));
        // Far beyond any chunk a reader can be asked for; keeps the product finite.
        if (!(frames < 1e12)) throw std::runtime_error("streaming audio chunk size is too large");
        return int64_t(frames) * int64_t(format.channels);
    }
    if (format.channels < 1) return policy.chunk_samples;
    return policy.chunk_samples - policy.chunk_samples % format.channels;
}

void feed(rt::IStreamingVoiceTaskSession & session, const StreamEventCallback & callback,
          const AudioChunkStream * source, const rt::StreamingPolicy & policy) {
    if (source == nullptr) {
        throw std::runtime_error(
            "streaming audio input mode requires samples in audio_input, or an AudioChunkStream for a live source");
    }
    const AudioStreamFormat format = source->stream_format;
    const int64_t chunk = chunk_size_of(policy, format);
    if (chunk < 1) throw std::runtime_error("streaming audio chunk size must be positive");
    if (format.sample_rate < 1 || format.channels < 1) {
        throw std::runtime_error("streaming audio input requires positive sample rate and channels");
    }
    if (!source->read_chunk) throw std::runtime_error("streaming audio input requires a chunk reader");

    std::vector<float> block;
    int64_t start_sample = 0;
    bool more = true;
    while (more) {
        more = source->read_chunk(chunk, block);
        if (block.size() % size_t(format.channels) != 0) {
            throw std::runtime_error("streaming audio input sample count must be divisible by channels");
        }
        if (block.empty()) continue;
        rt::AudioChunk piece;
        piece.sample_rate = format.sample_rate;
        piece.channels = format.channels;
        piece.start_sample = start_sample;
        piece.samples = std::move(block);
        const rt::StreamEvent event = session.process_audio_chunk(piece);
        deliver(callback, event);
        start_sample += int64_t(piece.samples.size());
        block = std::move(piece.samples);  // the reader refills the same storage
    }
}

rt::TaskResult run(rt::IStreamingVoiceTaskSession & session, const rt::TaskRequest & request,
                   const StreamEventCallback & callback, const AudioChunkStream * source) {
    const rt::StreamingPolicy policy = session.streaming_policy();
    session.set_stream_event_sink(callback);
    try {
        session.start_stream(request);
        if (policy.input_mode == 1) feed(session, callback, source, policy);
        if (policy.event_mode == 1) {
            while (auto event = session.next_stream_event()) deliver(callback, *event);
        }
        rt::TaskResult result = session.finish_stream();
        session.set_stream_event_sink({});
        return result;
    } catch (...) {
        session.set_stream_event_sink({});
        throw;
    }
}

}  // namespace

bool stream_event_is_empty(const rt::StreamEvent & event) {
    return event.voice_activity.empty() && !event.partial_text && !event.audio && event.audio_outputs.empty() &&
           event.speaker_turns.empty() && event.word_timestamps.empty() && event.artifacts.empty() && !event.trailing;
}

AudioChunkStream buffer_audio_stream(const rt::AudioBuffer & audio) {
    AudioChunkStream stream;
    stream.stream_format = {audio.sample_rate, audio.channels};
    size_t position = 0;
    stream.read_chunk = [&audio, position](int64_t count, std::vector<float> & output) mutable {
        const size_t left = audio.samples.size() - position;
        const size_t n = count < 0 ? 0 : std::min(size_t(count), left);
        output.assign(audio.samples.begin() + std::ptrdiff_t(position),
                      audio.samples.begin() + std::ptrdiff_t(position + n));
        position += n;
        return position < audio.samples.size();
    };
    return stream;
}

rt::TaskResult run_streaming_task(rt::IStreamingVoiceTaskSession & session, const rt::TaskRequest & request,
                                  const StreamEventCallback & callback) {
    const auto & audio = request.audio_input;
    if (audio && !audio->samples.empty()) {
        if (audio->channels < 1 || audio->samples.size() % size_t(audio->channels) != 0) {
            throw std::runtime_error("streaming audio input sample count must be divisible by channels");
        }
        const AudioChunkStream source = buffer_audio_stream(*audio);
        return run(session, request, callback, &source);
    }
    return run(session, request, callback, nullptr);
}

rt::TaskResult run_streaming_task(rt::IStreamingVoiceTaskSession & session, const rt::TaskRequest & request,
                                  const StreamEventCallback & callback, const AudioChunkStream & source) {
    return run(session, request, callback, &source);
}

}  // namespace corvel::app

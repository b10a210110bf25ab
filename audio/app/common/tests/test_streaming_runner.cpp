// The streaming runner over a recording session: which session calls
// happen in which order, the chunk sizes and starts each policy gives, what
// reaches the callback, and that the session's sink is cleared on every
// way out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/common/streaming_runner.h"
#include "audio_test_util.h"

namespace test_streaming_runner {

using namespace corvel::app;
namespace rt = engine::runtime;

namespace {

class RecordingSession final : public rt::IStreamingVoiceTaskSession {
public:
    explicit RecordingSession(rt::StreamingPolicy policy) : policy_(policy) {}
    std::string family() const override { return "recording"; }
    rt::VoiceTaskKind task_kind() const override { return rt::VoiceTaskKind::Vad; }
    rt::RunMode run_mode() const override { return rt::RunMode::Streaming; }
    void prepare(const rt::SessionPreparationRequest &) override {}
    rt::StreamingPolicy streaming_policy() const override { return policy_; }
    void set_stream_event_sink(StreamEventSink sink) override {
        calls.push_back(sink ? "sink" : "sink cleared");
        has_sink = bool(sink);
    }
    void start_stream(const rt::TaskRequest &) override { calls.push_back("start"); }
    void reset() override {}
    rt::StreamEvent process_audio_chunk(const rt::AudioChunk & chunk) override {
        calls.push_back("chunk " + std::to_string(chunk.start_sample) + " " + std::to_string(chunk.samples.size()) +
                        " " + std::to_string(chunk.sample_rate) + "x" + std::to_string(chunk.channels));
        fed.insert(fed.end(), chunk.samples.begin(), chunk.samples.end());
        return event_for_chunk ? event_for_chunk(chunk) : rt::StreamEvent{};
    }
    std::optional<rt::StreamEvent> next_stream_event() override {
        calls.push_back("next");
        if (queued.empty()) return std::nullopt;
        rt::StreamEvent event = queued.front();
        queued.erase(queued.begin());
        return event;
    }
    rt::TaskResult finish_stream() override {
        calls.push_back("finish");
        rt::TaskResult result;
        result.text_output = rt::Transcript{"done", ""};
        return result;
    }
    rt::TaskResult finalize() override { return {}; }

    std::vector<std::string> calls;
    std::vector<float> fed;
    bool has_sink = false;
    std::function<rt::StreamEvent(const rt::AudioChunk &)> event_for_chunk;
    std::vector<rt::StreamEvent> queued;

private:
    rt::StreamingPolicy policy_;
};

rt::TaskRequest request_with(int32_t rate, int32_t channels, size_t samples) {
    rt::TaskRequest request;
    rt::AudioBuffer audio;
    audio.sample_rate = rate;
    audio.channels = channels;
    for (size_t i = 0; i < samples; ++i) audio.samples.push_back(float(i));
    request.audio_input = audio;
    return request;
}

// A live-like source of `total` samples that counts the reads.
AudioChunkStream counting_source(AudioStreamFormat format, int64_t total, std::vector<int64_t> * asked) {
    AudioChunkStream source;
    source.stream_format = format;
    int64_t position = 0;
    source.read_chunk = [=](int64_t count, std::vector<float> & out) mutable {
        asked->push_back(count);
        const int64_t n = std::min(count, total - position);
        out.resize(size_t(n));
        for (int64_t i = 0; i < n; ++i) out[size_t(i)] = float(position + i);
        position += n;
        return position < total;
    };
    return source;
}

constexpr rt::StreamingPolicy kDefault{1, 0, 512, 0.0};

}  // namespace

TEST(StreamingRunner, BufferedAudioInDefaultChunks) {
    struct Case {
        const char * name;
        size_t samples;
        std::vector<std::string> chunks;
    } cases[] = {
        {"1200 samples", 1200, {"chunk 0 512 16000x1", "chunk 512 512 16000x1", "chunk 1024 176 16000x1"}},
        {"exactly 1024", 1024, {"chunk 0 512 16000x1", "chunk 512 512 16000x1"}},
        {"fewer than a chunk", 5, {"chunk 0 5 16000x1"}},
    };
    for (const auto & c : cases) {
        RecordingSession session(kDefault);
        const auto request = request_with(16000, 1, c.samples);
        const auto result = run_streaming_task(session, request, {});
        std::vector<std::string> expected = {"sink cleared", "start"};
        expected.insert(expected.end(), c.chunks.begin(), c.chunks.end());
        expected.insert(expected.end(), {"finish", "sink cleared"});
        EXPECT_EQ(session.calls, expected) << c.name;
        EXPECT_EQ(session.fed, request.audio_input->samples) << c.name;
        ASSERT_TRUE(result.text_output) << c.name;
        EXPECT_FALSE(session.has_sink) << c.name;
    }
}

TEST(StreamingRunner, BufferedSourceReportsTheEndWithItsLastBlock) {
    rt::AudioBuffer audio;
    audio.sample_rate = 16000;
    audio.channels = 1;
    audio.samples.assign(1024, 0.5f);
    auto source = buffer_audio_stream(audio);
    std::vector<float> out;
    EXPECT_TRUE(source.read_chunk(512, out));
    EXPECT_FALSE(source.read_chunk(512, out));
    EXPECT_EQ(out.size(), 512u);
}

// Chunk sizes from each policy, on a live stereo or mono source.
TEST(StreamingRunner, PolicyChunkSizes) {
    struct Case {
        const char * name;
        rt::StreamingPolicy policy;
        AudioStreamFormat format;
        int64_t chunk;
    } cases[] = {
        {"0.1 s of 16 kHz stereo", {1, 0, 512, 0.1}, {16000, 2}, 3200},
        {"samples, mono", {1, 0, 480, 0.0}, {48000, 1}, 480},
        {"odd samples, stereo: whole frames", {1, 0, 513, 0.0}, {16000, 2}, 512},
        {"samples, 3 channels", {1, 0, 1000, 0.0}, {16000, 3}, 999},
        {"seconds rounded to frames", {1, 0, 0, 0.0333}, {44100, 2}, 2 * 1469},
    };
    for (const auto & c : cases) {
        RecordingSession session(c.policy);
        std::vector<int64_t> asked;
        const auto source = counting_source(c.format, c.chunk * 2 + c.format.channels, &asked);
        run_streaming_task(session, {}, {}, source);
        EXPECT_EQ(asked, (std::vector<int64_t>{c.chunk, c.chunk, c.chunk})) << c.name;
        const std::string last = "chunk " + std::to_string(2 * c.chunk) + " " + std::to_string(c.format.channels);
        EXPECT_EQ(session.calls[session.calls.size() - 3].rfind(last, 0), 0u) << c.name << ": " << session.calls[4];
    }
}

TEST(StreamingRunner, FailuresAndTheirOrder) {
    struct Case {
        const char * name;
        rt::StreamingPolicy policy;
        std::optional<AudioStreamFormat> live;  // else the request's audio
        rt::TaskRequest request;
        std::string message;
        std::vector<std::string> calls;
    } cases[] = {
        {"audio not whole frames", kDefault, std::nullopt, request_with(16000, 2, 3),
         "streaming audio input sample count must be divisible by channels", {}},
        {"audio without channels", kDefault, std::nullopt, request_with(16000, 0, 3),
         "streaming audio input sample count must be divisible by channels", {}},
        {"no source", kDefault, std::nullopt, rt::TaskRequest{},
         "streaming audio input mode requires samples in audio_input, or an AudioChunkStream for a live source",
         {"sink cleared", "start", "sink cleared"}},
        {"chunk of one sample, stereo", {1, 0, 1, 0.0}, AudioStreamFormat{16000, 2}, {},
         "streaming audio chunk size must be positive", {"sink cleared", "start", "sink cleared"}},
        {"zero rate", kDefault, AudioStreamFormat{0, 1}, {},
         "streaming audio input requires positive sample rate and channels", {"sink cleared", "start", "sink cleared"}},
        {"zero channels", kDefault, AudioStreamFormat{16000, 0}, {},
         "streaming audio input requires positive sample rate and channels", {"sink cleared", "start", "sink cleared"}},
    };
    for (auto & c : cases) {
        RecordingSession session(c.policy);
        std::vector<int64_t> asked;
        EXPECT_EQ(audio_test::error_message([&] {
                      if (c.live) {
                          run_streaming_task(session, c.request, {}, counting_source(*c.live, 100, &asked));
                      } else {
                          run_streaming_task(session, c.request, {});
                      }
                  }),
                  c.message)
            << c.name;
        EXPECT_EQ(session.calls, c.calls) << c.name;
        EXPECT_TRUE(asked.empty()) << c.name;
    }
    RecordingSession session(kDefault);
    AudioChunkStream readerless;
    readerless.stream_format = {16000, 1};
    EXPECT_EQ(audio_test::error_message([&] { run_streaming_task(session, {}, {}, readerless); }),
              "streaming audio input requires a chunk reader");
}

TEST(StreamingRunner, SessionWithoutInputReadsNothing) {
    RecordingSession session({0, 1, 512, 0.0});
    std::vector<int64_t> asked;
    run_streaming_task(session, {}, [](const rt::StreamEvent &) {}, counting_source({16000, 1}, 1000, &asked));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(session.calls, (std::vector<std::string>{"sink", "start", "next", "finish", "sink cleared"}));
}

// Only events that carry something are delivered, in order, each before
// the next chunk is read; queued events are drained after the input.
TEST(StreamingRunner, DeliversNonEmptyEventsInOrder) {
    RecordingSession session({1, 1, 4, 0.0});
    std::vector<std::string> seen;
    session.event_for_chunk = [&](const rt::AudioChunk & chunk) {
        rt::StreamEvent event;
        if (chunk.start_sample == 4) event.trailing = true;
        if (chunk.start_sample == 8) event.voice_activity.push_back({rt::VoiceActivityEventType::SpeechEnd, 8, 0.5f, {}, {}});
        return event;
    };
    rt::StreamEvent queued;
    queued.partial_text = rt::Transcript{"q", ""};
    session.queued = {rt::StreamEvent{}, queued};
    std::vector<int64_t> asked;
    const auto source = counting_source({16000, 1}, 12, &asked);
    run_streaming_task(session, {}, [&](const rt::StreamEvent & event) {
        seen.push_back((event.trailing ? "trailing after " : event.partial_text ? "text after " : "activity after ") +
                       std::to_string(asked.size()));
    }, source);
    EXPECT_EQ(seen, (std::vector<std::string>{"trailing after 2", "activity after 3", "text after 3"}));
    EXPECT_EQ(session.calls.back(), "sink cleared");
}

// A callback that fails leaves the session without its sink and unfinished.
TEST(StreamingRunner, FailingCallbackClearsTheSink) {
    RecordingSession session(kDefault);
    session.event_for_chunk = [](const rt::AudioChunk & chunk) {
        rt::StreamEvent event;
        event.voice_activity.push_back({rt::VoiceActivityEventType::SpeechStart, chunk.start_sample, 1.0f, {}, {}});
        return event;
    };
    const auto request = request_with(16000, 1, 2000);
    int delivered = 0;
    EXPECT_EQ(audio_test::error_message([&] {
                  run_streaming_task(session, request, [&](const rt::StreamEvent &) {
                      if (++delivered == 2) throw std::runtime_error("output failed");
                  });
              }),
              "output failed");
    EXPECT_FALSE(session.has_sink);
    EXPECT_EQ(session.calls, (std::vector<std::string>{"sink", "start", "chunk 0 512 16000x1", "chunk 512 512 16000x1",
                                                       "sink cleared"}));
}

}  // namespace test_streaming_runner

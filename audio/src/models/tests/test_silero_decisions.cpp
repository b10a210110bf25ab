// Silero speech decisions: the worked examples of the offline rules
// (hysteresis, padding, forced cuts) and of the streaming state machine,
// durations past the 32-bit range, and agreement with the Python port in
// vad_reference.py on seeded random probabilities and options.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "audio_weights.h"
#include "models/silero_vad/silero_runtime.h"
#include "vad_test_util.h"

namespace test_silero_decisions {

using namespace engine::models::silero_vad;
using audio_test::ScratchDir;
using engine::runtime::VoiceActivityEventType;

namespace {

using Segments = std::vector<std::pair<int64_t, int64_t>>;

// Feeds lists of speech probabilities, one per 512-sample chunk at 16 kHz, to the offline decoder
// and to the streaming machine, and compares the segments and events that come out. Offline cases
// pass a whole list and a sample length through this helper, which flattens the result into pairs
// that compare and print easily. Streaming cases step a runtime chunk by chunk and then call
// finalize_stream; they must call reset before a new stream, since the runtime carries its
// position and segments between calls. The last test writes its random cases to a text file, runs
// the Python port once over it and compares the answers line by line.
Segments decode(const std::vector<float> & p, int64_t n, const SileroVADConfig & c) {
    Segments out;
    for (const auto & s : SileroRuntime::decode_speech_timestamps(p, n, 16000, c)) out.emplace_back(s.start, s.end);
    return out;
}

// Expands {count, value} pairs into one probability per chunk: {{10, 0.9f}, {20, 0.1f}} gives 30
// values, with speech over samples 0 to 5,119 and silence from 5,120 on.
std::vector<float> runs(std::initializer_list<std::pair<int, float>> parts) {
    std::vector<float> p;
    for (const auto & [count, value] : parts) p.insert(p.end(), size_t(count), value);
    return p;
}

// One runtime for the streaming machine; its network is not used here.
SileroRuntime & machine() {
    // Declared before the runtime so that it is destroyed after it: function statics go in reverse
    // order of construction. Both statics outlive a single test, so whatever one test leaves in
    // the machine is still there for the next until reset is called.
    static ScratchDir dir;
    static SileroRuntime rt(load_silero_weights_cached(audio_weights::write_silero_model_dir(dir / "m")),
                            vad_test::cpu_context(), engine::assets::TensorStorageType::f32);
    return rt;
}

}  // namespace

// Expected bounds follow from chunk starts at multiples of 512 and the default padding of 480
// samples. In the first case speech stops at chunk 10, sample 5,120, and the end moves out to
// 5,600; the start stays at 0 because padding cannot go before the audio.
TEST(SileroDecisions, OfflineWorkedExamples) {
    SileroVADConfig defaults;
    struct Case {
        const char * name;
        std::vector<float> probabilities;
        int64_t length;
        SileroVADConfig config;
        Segments expected;
    };
    // At 16 kHz 100 ms is 1,600 samples. The gap between the two runs goes from 5,120 to 7,680,
    // which is 2,560 samples and less than the 3,200 both sides ask for, so each takes half: 5,120
    // + 1,280 and 7,680 - 1,280 are both 6,400.
    SileroVADConfig pad100;
    pad100.speech_pad_ms = 100;
    // With speech in all 40 chunks only the maximum can split the segment. The cut falls in chunk
    // 29, samples 14,848 to 15,360, and the two segments meet at its middle: 14,848 + 256 =
    // 15,104.
    SileroVADConfig max1;
    max1.max_speech_duration_s = 1.0f;
    SileroVADConfig unlimited;
    unlimited.max_speech_duration_s = std::numeric_limits<float>::infinity();
    // 16,000 x 200,000 is 3.2e9 before the division by 1,000, more than a 32-bit integer holds.
    // The padding itself comes to 3,200,000 samples, far more than the 17,920 given, so the
    // segment is clamped to the whole input.
    SileroVADConfig huge_pad;  // 3.2e9 samples of padding at 16 kHz: past 32 bits
    huge_pad.speech_pad_ms = 200000;
    // The 20 silent chunks are 10,240 samples, far short of the 3,200,000 asked for. The segment
    // is therefore still open when the input ends and closes at the full length, 15,360.
    SileroVADConfig huge_silence;  // silence never long enough to end the segment
    huge_silence.min_silence_duration_ms = 200000;
    // This is the boundary between sharing a gap and padding in full, and both give the same
    // answer: 5,120 + 1,536 and 8,192 - 1,536 are 6,656. The second run lasts to the final chunk,
    // so its segment ends at the given length, including the extra 5,000 samples.
    SileroVADConfig pad96;  // pad 1,536: a gap of 3,072 is exactly twice the padding
    pad96.speech_pad_ms = 96;
    // If the two 0.45 chunks restarted the silence, it would count from chunk 13, sample 6,656,
    // and the padded end would be 7,136 instead of 5,600.
    SileroVADConfig neg04;
    neg04.neg_threshold = 0.4f;
    const Case cases[] = {
        {"speech then silence", runs({{10, 0.9f}, {20, 0.1f}}), 15360, defaults, {{0, 5600}}},
        {"one chunk is too short", {0.9f}, 512, defaults, {}},
        {"never speech", runs({{30, 0.2f}}), 15360, defaults, {}},
        {"empty", {}, 0, defaults, {}},
        {"padding meets in the gap", runs({{10, 0.9f}, {5, 0.1f}, {15, 0.9f}, {10, 0.1f}}), 20480, pad100,
         {{0, 6400}, {6400, 16960}}},
        {"gap of twice the padding", runs({{10, 0.9f}, {6, 0.1f}, {15, 0.9f}}), 512 * 31 + 5000, pad96,
         {{0, 6656}, {6656, 512 * 31 + 5000}}},
        {"one second maximum", runs({{40, 0.9f}}), 20480, max1, {{0, 15104}, {15104, 20480}}},
        {"+inf maximum never cuts", runs({{40, 0.9f}}), 20480, unlimited, {{0, 20480}}},
        {"64-bit padding", runs({{5, 0.1f}, {10, 0.9f}, {20, 0.1f}}), 17920, huge_pad, {{0, 17920}}},
        {"64-bit silence", runs({{10, 0.9f}, {20, 0.1f}}), 15360, huge_silence, {{0, 15360}}},
        // 0.45 is neither speech nor silence under neg 0.4: the silence that
        // began at chunk 10 keeps counting through it and ends the segment.
        {"neutral band", runs({{10, 0.9f}, {1, 0.1f}, {2, 0.45f}, {1, 0.1f}, {16, 0.1f}}), 15360, neg04, {{0, 5600}}},
    };
    // A failed EXPECT does not stop the loop, so one run reports all failing rows, and the name
    // tells them apart.
    for (const Case & c : cases) EXPECT_EQ(decode(c.probabilities, c.length, c.config), c.expected) << c.name;
}

TEST(SileroDecisions, StreamingWorkedExample) {
    SileroRuntime & rt = machine();
    // The machine is shared by tests in this process, so a stream has to begin from a cleared
    // state.
    rt.reset(1);
    const SileroVADConfig config;
    const std::vector<float> p = runs({{10, 0.9f}, {20, 0.1f}});
    int starts = 0, ends = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        // The third argument is the sample at which the chunk starts, not where it ends; the event
        // positions below are worked out from it.
        const auto event = rt.build_stream_event(p[i], config, int64_t(i) * 512);
        for (const auto & e : event.voice_activity) {
            if (e.type == VoiceActivityEventType::SpeechStart) {
                ++starts;
                // Speech is reported on the very chunk that crosses the threshold. The padded
                // start would be -480, so it is held at 0.
                EXPECT_EQ(i, 0u);
                EXPECT_EQ(e.sample, 0);
                EXPECT_FALSE(e.segment.has_value());
            } else {
                ++ends;
                // Silence begins at 5,120 and must last 1,600 samples. At chunk 13 the distance is
                // 6,656 - 5,120 = 1,536, still too short; at chunk 14 it is 2,048, so the end is
                // reported there, four chunks after speech stopped.
                EXPECT_EQ(int64_t(i) * 512, 7168);
                // The reported end is where silence began plus the padding, 5,120 + 480, and not
                // the later chunk at which it was decided.
                EXPECT_EQ(e.sample, 5600);
                EXPECT_FLOAT_EQ(e.probability, 0.1f);
                ASSERT_TRUE(e.segment.has_value());
                EXPECT_EQ(e.segment->start_sample, 0);
                EXPECT_EQ(e.segment->end_sample, 5600);
                EXPECT_FLOAT_EQ(e.segment->confidence, 0.1f);
            }
        }
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ends, 1);
    // Finalizing must leave the collected segments in place, so a second call gives the same
    // answer.
    for (int twice = 0; twice < 2; ++twice) {
        const auto result = rt.finalize_stream(config);
        ASSERT_EQ(result.speech_segments.size(), 1u);
        EXPECT_EQ(result.speech_segments[0].start_sample, 0);
        EXPECT_EQ(result.speech_segments[0].end_sample, 5600);
        // The finalized segment carries 0.5, unlike the 0.1 that the end event gave for the same
        // segment.
        EXPECT_FLOAT_EQ(result.speech_segments[0].confidence, 0.5f);
    }
    // After reset the closed segment is gone, so nothing leaks into the next stream.
    rt.reset(1);
    EXPECT_TRUE(rt.finalize_stream(config).speech_segments.empty());
}

// Runs real audio through process_chunk, so the probabilities come from the network and the sample
// positions from the chunks' own start fields.
TEST(SileroDecisions, StreamingChunksThroughTheNetwork) {
    // The energy model: a burst from chunk 4 to chunk 12, then silence.
    ScratchDir dir;
    const auto weights = load_silero_weights_cached(
        audio_weights::write_silero_model_dir(dir / "m", audio_weights::SileroFixture::energy));
    SileroRuntime rt(weights, vad_test::cpu_context(), engine::assets::TensorStorageType::f32);
    // The three lengths are silence, burst and silence: 2,048 + 4,096 + 1,024 samples, which makes
    // the 14 chunks fed below.
    const std::vector<float> audio = vad_test::burst_audio(512 * 4, 512 * 8, 512 * 2);
    const SileroVADConfig config;
    rt.reset(1);
    std::vector<engine::runtime::VoiceActivityEvent> events;
    // A first start other than zero shows that positions are absolute: the burst starts at 1,024 +
    // 2,048, and with 480 samples of padding the event says 2,592.
    const int64_t first = 1024;  // any first start is accepted
    for (int64_t i = 0; i < 14; ++i) {
        engine::runtime::AudioChunk chunk{16000, 1, first + i * 512,
                                          std::vector<float>(audio.begin() + i * 512, audio.begin() + (i + 1) * 512)};
        const auto event = rt.process_chunk(chunk, config);
        events.insert(events.end(), event.voice_activity.begin(), event.voice_activity.end());
    }
    ASSERT_EQ(events.size(), 1u);  // the burst is still open: 2 silent chunks < 1,600 samples
    EXPECT_EQ(events[0].type, VoiceActivityEventType::SpeechStart);
    EXPECT_EQ(events[0].sample, first + 4 * 512 - 480);
    // finalize adds the open segment up to the next expected chunk start.
    const auto result = rt.finalize_stream(config);
    ASSERT_EQ(result.speech_segments.size(), 1u);
    EXPECT_EQ(result.speech_segments[0].start_sample, first + 4 * 512 - 480);
    // An open segment gets no end padding: it stops at 1,024 + 7,168 = 8,192, where the next chunk
    // would begin.
    EXPECT_EQ(result.speech_segments[0].end_sample, first + 14 * 512);
    // Refused chunks change nothing; the right chunk is taken next.
    const std::vector<float> silent(512, 0.0f);
    struct Case {
        engine::runtime::AudioChunk chunk;
        const char * message;
    };
    // Each row spoils the one chunk that would be accepted next. The stereo row holds 1,024
    // values, 512 for each channel, so that its size is not what is refused. A rate of 0 and a
    // rate of 8,000 give different messages.
    const Case cases[] = {
        {{16000, 2, first + 14 * 512, std::vector<float>(1024)}, "Silero VAD streaming currently requires mono audio"},
        {{0, 1, first + 14 * 512, silent}, "Silero VAD streaming requires a positive sample rate"},
        {{16000, 1, first + 14 * 512, std::vector<float>(511)}, "Silero VAD streaming chunk must contain exactly 512 samples"},
        {{16000, 1, first + 15 * 512, silent}, "Silero VAD streaming chunks must be contiguous"},
        {{8000, 1, first + 14 * 512, silent}, "Silero VAD 16k model only supports sample_rate=16000"},
    };
    const std::vector<float> hidden = rt.hidden_state();
    for (const Case & c : cases) {
        EXPECT_EQ(audio_test::error_message([&] { rt.process_chunk(c.chunk, config); }), c.message);
        EXPECT_EQ(rt.hidden_state(), hidden) << c.message;
    }
    // Accepting this start proves that the refused chunks, one of which began 512 samples later,
    // did not move the expected position.
    EXPECT_NO_THROW(rt.process_chunk({16000, 1, first + 14 * 512, silent}, config));
    rt.reset(1);
    // Reset also forgets the expected position, so a start of 77, which is not a multiple of 512,
    // is taken.
    EXPECT_NO_THROW(rt.process_chunk({16000, 1, 77, silent}, config));

    // Speech still open at finalize counts only when longer than
    // min_speech_duration_ms x 16 samples: 6 chunks plus the padding are
    // 3,552 samples, under 4,000.
    rt.reset(1);
    const std::vector<float> tail = vad_test::burst_audio(512 * 2, 512 * 6, 0);
    for (int64_t i = 0; i < 8; ++i) {
        rt.process_chunk({16000, 1, i * 512, std::vector<float>(tail.begin() + i * 512, tail.begin() + (i + 1) * 512)},
                         config);
    }
    // The burst starts at 1,024 and its padded start is 544. The stream ends at 4,096, which gives
    // the 3,552 samples.
    EXPECT_TRUE(rt.finalize_stream(config).speech_segments.empty());
    SileroVADConfig shorter;
    shorter.min_speech_duration_ms = 200;  // 3,200 samples
    // The same open segment now passes, as 3,552 exceeds 3,200. The earlier empty answer therefore
    // did not discard it: the minimum is applied to each finalize call's result, not to the
    // stream's state.
    ASSERT_EQ(rt.finalize_stream(shorter).speech_segments.size(), 1u);
    EXPECT_EQ(rt.finalize_stream(shorter).speech_segments[0].start_sample, 2 * 512 - 480);
}

// Each of the 160 cases goes through both decoders here and is written out as text for the port.
// No expected output is stored; the two sides are computed afresh from the same options and
// probabilities.
TEST(SileroDecisions, AgreesWithThePythonPort) {
    // The fixed seed makes a failing case repeatable. All values come from this one generator in
    // sequence, so adding or removing a draw changes the cases that follow it.
    std::mt19937 rng(20240601);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    ScratchDir dir;
    std::string cases;
    std::vector<std::string> expected;
    SileroRuntime & rt = machine();
    for (int k = 0; k < 160; ++k) {
        SileroVADConfig c;
        std::string opts;
        const auto opt = [&](const std::string & kv) { opts += (opts.empty() ? "" : ",") + kv; };
        char buf[64];
        c.threshold = 0.3f + 0.4f * unit(rng);
        // Nine significant digits are enough for a float to survive the trip through text, so the
        // port reads exactly the value used here.
        std::snprintf(buf, sizeof buf, "threshold=%.9g", c.threshold);
        opt(buf);
        // In the other cases the option is left out of the text as well, which compares the two
        // sides' defaults for it.
        if (k % 3 == 0) {
            c.neg_threshold = c.threshold * unit(rng);
            std::snprintf(buf, sizeof buf, "neg_threshold=%.9g", c.neg_threshold);
            opt(buf);
        }
        c.min_speech_duration_ms = int32_t(unit(rng) * 400);
        c.min_silence_duration_ms = int32_t(unit(rng) * 300);
        c.speech_pad_ms = int32_t(unit(rng) * 120);
        c.min_silence_at_max_speech_ms = int32_t(unit(rng) * 200);
        c.use_max_poss_sil_at_max_speech = k % 2 == 0;
        opt("min_speech_duration_ms=" + std::to_string(c.min_speech_duration_ms));
        opt("min_silence_duration_ms=" + std::to_string(c.min_silence_duration_ms));
        opt("speech_pad_ms=" + std::to_string(c.speech_pad_ms));
        opt("min_silence_at_max_speech_ms=" + std::to_string(c.min_silence_at_max_speech_ms));
        opt(std::string("use_max_poss_sil_at_max_speech=") + (c.use_max_poss_sil_at_max_speech ? "1" : "0"));
        // Every fourth case, 40 of the 160, leaves the maximum at its default on both sides.
        if (k % 4 != 3) {
            c.max_speech_duration_s = 0.3f + 2.0f * unit(rng);
            std::snprintf(buf, sizeof buf, "max_speech_duration_s=%.9g", c.max_speech_duration_s);
            opt(buf);
        }
        // Runs of speech-like and silence-like chunks with jitter.
        std::vector<float> p;
        const size_t count = 20 + size_t(unit(rng) * 180);
        bool speech = unit(rng) < 0.5f;
        while (p.size() < count) {
            const size_t run = 1 + size_t(unit(rng) * 25);
            for (size_t i = 0; i < run && p.size() < count; ++i) {
                // The two ranges overlap between 0.4 and 0.6, and the threshold lies between 0.3
                // and 0.7, so a run can cross it in the middle and exercise the hysteresis.
                p.push_back(speech ? 0.4f + 0.6f * unit(rng) : 0.6f * unit(rng));
            }
            speech = !speech;
        }
        // Takes less than one chunk off the end, so the number of probabilities still fits the
        // length while the last chunk is often partial.
        const int64_t length = int64_t(p.size()) * 512 - int64_t(unit(rng) * 511);
        std::string probs;
        for (float x : p) {
            std::snprintf(buf, sizeof buf, " %.9g", x);
            probs += buf;
        }
        // Two lines are written per case, offline first and then stream. The pushes to expected
        // below must keep that order, because the answers are matched by position.
        cases += "offline " + opts + " " + std::to_string(length) + probs + "\n";
        cases += "stream " + opts + " " + std::to_string(length) + probs + "\n";

        std::string off = "offline";
        for (const auto & s : SileroRuntime::decode_speech_timestamps(p, length, 16000, c)) {
            off += " " + std::to_string(s.start) + ":" + std::to_string(s.end);
        }
        expected.push_back(off);
        rt.reset(1);
        // Events are joined with semicolons and use spaces inside. The colon is kept for segments
        // after the bar, which lets the comparison count segments by counting colons.
        std::string events;
        for (size_t i = 0; i < p.size(); ++i) {
            for (const auto & e : rt.build_stream_event(p[i], c, int64_t(i) * 512).voice_activity) {
                if (!events.empty()) events += ";";
                if (e.type == VoiceActivityEventType::SpeechStart) {
                    events += "start " + std::to_string(i) + " " + std::to_string(e.sample);
                } else {
                    events += "end " + std::to_string(i) + " " + std::to_string(e.sample) + " " +
                              std::to_string(e.segment->start_sample) + " " + std::to_string(e.segment->end_sample);
                }
            }
        }
        std::string finished;
        for (const auto & s : rt.finalize_stream(c).speech_segments) {
            finished += " " + std::to_string(s.start_sample) + ":" + std::to_string(s.end_sample);
        }
        expected.push_back("stream " + events + " |" + finished);
    }
    vad_test::write_text(dir / "cases.txt", cases);
    // One run of the script answers all 320 lines.
    const std::vector<std::string> got = audio_test::split_lines(vad_test::reference("decide " + (dir / "cases.txt").string()));
    // The loop below indexes both lists with one counter, so a difference in size has to stop the
    // test here.
    ASSERT_EQ(got.size(), expected.size());
    size_t with_segments = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        // The port also reports the segment still open at the end; the
        // machine here was stepped without chunks, so drop that part.
        std::string g = got[i];
        if (g.rfind("stream", 0) == 0) {
            const size_t bar = g.find(" |");
            const size_t open = std::count(g.begin() + long(bar), g.end(), ':');
            const size_t closed = std::count(expected[i].begin() + long(expected[i].find(" |")), expected[i].end(), ':');
            // One segment is one word after the bar, so cutting at the last space removes the last
            // segment: "stream start 0 0 | 0:5600" becomes "stream start 0 0 |", the same text
            // that is built here when nothing was finalized.
            if (open > closed) g = g.substr(0, g.rfind(' '));
        }
        EXPECT_EQ(g, expected[i]) << "case line " << i + 1;
        with_segments += expected[i].find(':') != std::string::npos;
    }
    // Guards the test itself: if the random options produced mostly empty results, agreement would
    // prove little.
    EXPECT_GT(with_segments, got.size() / 2);
}

}  // namespace test_silero_decisions

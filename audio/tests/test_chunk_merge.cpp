// Merging per-chunk results into one, against positions worked out by hand:
// words kept by the start that lies in the keep span (whole, never cut),
// dropped otherwise; rates converted; segments and turns cut to the keep
// span; items wholly outside their chunk dropped with the logged warning;
// the span and order refusals.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "audio_test_util.h"
#include "table_fn.h"
#include "framework/audio/chunk_merge.h"
#include "framework/debug/logging.h"

namespace test_chunk_merge {

using namespace engine::audio;
using namespace engine::runtime;
using audio_test::error_message;

namespace {

using Span = std::pair<int64_t, int64_t>;

// Names carry the index in the input, so after some words are dropped the name still tells which
// one survived. The confidence differs too: 0.5 for w0 and 0.6 for w1.
std::vector<WordTimestamp> words_at(const std::vector<Span> & spans) {
    std::vector<WordTimestamp> out;
    for (size_t i = 0; i < spans.size(); ++i) {
        out.push_back({spans[i].first, spans[i].second, "w" + std::to_string(i), 0.5f + 0.1f * float(i)});
    }
    return out;
}

// Confidence is left out so that expected values stay short and need no float comparison; it is
// checked separately where it matters.
std::vector<std::tuple<int64_t, int64_t, std::string>> words_of(const std::vector<WordTimestamp> & words) {
    std::vector<std::tuple<int64_t, int64_t, std::string>> out;
    for (const auto & w : words) out.emplace_back(w.start_sample, w.end_sample, w.word);
    return out;
}

template <typename Item>
std::vector<Span> spans_of(const std::vector<Item> & items) {
    // Serves both segments and turns, as it needs nothing but the members start_sample and
    // end_sample.
    std::vector<Span> out;
    for (const auto & i : items) out.emplace_back(i.start_sample, i.end_sample);
    return out;
}

}  // namespace

TEST(ChunkMerge, Words) {
    // Local spans count from the chunk start in the timestamp rate. The source and keep spans are
    // absolute positions in the source rate, and the expected words are absolute in the timestamp
    // rate.
    struct Case {
        const char * name;
        std::vector<Span> local;
        TimeSpan source, keep;
        int64_t source_rate, timestamp_rate;
        std::vector<std::tuple<int64_t, int64_t, std::string>> expected;
    };
    // In the first case, 150 becomes 1150, below the keep start of 1200, and is dropped; 300
    // becomes 1300 and is kept with its end at 1900, past the keep end of 1800. With rates, 48000
    // / 3 = 16000, so local 100 becomes 16100. Clipping to the chunk is separate from the keep
    // span: a local start of -50 becomes 0 and then 1000.
    const std::vector<Case> cases = {
        {"start below the keep span dropped, a word past it kept whole",
         {{150, 260}, {300, 900}},
         {1000, 2000},
         {1200, 1800},
         1,
         1,
         {{1300, 1900, "w1"}}},
        {"48k spans, 16k timestamps", {{100, 200}}, {48000, 96000}, {48000, 96000}, 48000, 16000,
         {{16100, 16200, "w0"}}},
        {"clipped to the chunk start", {{-50, 10}}, {1000, 2000}, {1000, 2000}, 1, 1, {{1000, 1010, "w0"}}},
        {"clipped to the chunk end", {{900, 1200}}, {1000, 2000}, {1000, 2000}, 1, 1, {{1900, 2000, "w0"}}},
        {"wholly outside the chunk", {{2000, 2100}, {10, 20}}, {0, 1000}, {0, 1000}, 1, 1, {{10, 20, "w1"}}},
        {"keep end is exclusive", {{600, 700}, {599, 601}}, {0, 1000}, {0, 600}, 1, 1, {{599, 601, "w1"}}},
        {"empty keep span drops every word", {{100, 200}, {0, 900}}, {0, 1000}, {500, 500}, 1, 1, {}},
        {"a zero-length word is outside", {{100, 100}}, {0, 1000}, {0, 1000}, 1, 1, {}},
    };
    for (const auto & c : cases) {
        std::vector<WordTimestamp> out = words_at({{7, 8}});  // appended to, never replaced
        append_chunk_word_timestamps(out, words_at(c.local), c.source, c.keep, c.source_rate, c.timestamp_rate);
        auto expected = c.expected;
        // The word placed in the output beforehand must stay in front with its positions
        // untouched. Several cases add a "w0" of their own, so it is the positions 7 and 8 that
        // identify this one.
        expected.insert(expected.begin(), {7, 8, "w0"});
        EXPECT_EQ(words_of(out), expected) << c.name;
    }
    // the shorter forms: one span for both, rates 1
    std::vector<WordTimestamp> a, b;
    // Without a separate keep span, the source span serves as both. The chunk is 1000 long, so the
    // word ending at 1020 is clipped to 1000 and lands at 1100.
    append_chunk_word_timestamps(a, words_at({{10, 20}, {980, 1020}}), TimeSpan{100, 1100});
    EXPECT_EQ(words_of(a), (std::vector<std::tuple<int64_t, int64_t, std::string>>{{110, 120, "w0"}, {1080, 1100, "w1"}}));
    // The first word lands at 110, before the keep start of 300, and is dropped; the second lands
    // at 400 and stays.
    append_chunk_word_timestamps(b, words_at({{10, 20}, {300, 400}}), TimeSpan{100, 1100}, TimeSpan{300, 1100});
    EXPECT_EQ(words_of(b), (std::vector<std::tuple<int64_t, int64_t, std::string>>{{400, 500, "w1"}}));
    // The survivor is the second input word, so its confidence must be 0.5 + 0.1 and not that of
    // the dropped word.
    EXPECT_FLOAT_EQ(b[0].confidence, 0.6f);
}

TEST(ChunkMerge, SegmentsAndTurns) {
    TaskResult chunk;
    // All positions are local to a chunk that starts at 1000 in the calls below, so "a" covers
    // [1100, 1900) and "c" begins before the chunk does.
    chunk.speech_segments = {{100, 900, 0.9f, "a"}, {900, 950, 0.8f, "b"}, {-20, 300, 0.7f, "c"}, {1500, 1600, 0.6f, "d"}};
    chunk.speaker_turns = {{150, 250, "spk1", 0.5f, "x"}, {700, 850, "spk2", 0.4f, "y"}};
    chunk.word_timestamps = words_at({{150, 260}, {300, 900}});
    TaskResult out;
    append_chunk_speech_metadata(out, chunk, {1000, 2000}, {1200, 1800}, 1, 1);
    // [1100, 1900) cut to the keep span; [1900, 1950) outside it; [-20, 300)
    // clipped to [0, 300), then cut; [1500, 1600) lies beyond the chunk
    EXPECT_EQ(spans_of(out.speech_segments), (std::vector<Span>{{1200, 1800}, {1200, 1300}}));
    EXPECT_EQ(out.speech_segments[0].text, "a");
    // The second surviving segment comes from "c", the third input. Its confidence of 0.7 shows
    // that the other fields move along with the right item when "b" is dropped between them.
    EXPECT_FLOAT_EQ(out.speech_segments[1].confidence, 0.7f);
    // [1150, 1250) loses its front and [1700, 1850) its back, because the keep span is [1200,
    // 1800).
    EXPECT_EQ(spans_of(out.speaker_turns), (std::vector<Span>{{1200, 1250}, {1700, 1800}}));
    EXPECT_EQ(out.speaker_turns[1].speaker_id, "spk2");
    EXPECT_EQ(out.speaker_turns[1].text, "y");
    // Words follow a different rule from segments and turns in the same call: this one ends at
    // 1900, past the keep end, and is not cut.
    EXPECT_EQ(words_of(out.word_timestamps), (std::vector<std::tuple<int64_t, int64_t, std::string>>{{1300, 1900, "w1"}}));

    // an empty keep span at K keeps only what strictly contains K, as [K, K)
    TaskResult at_k;
    append_chunk_speech_metadata(at_k, chunk, {1000, 2000}, {1150, 1150}, 1, 1);
    // The two survivors are "a", [1100, 1900), and "c", clipped to [1000, 1300); both begin before
    // 1150 and end after it.
    EXPECT_EQ(spans_of(at_k.speech_segments), (std::vector<Span>{{1150, 1150}, {1150, 1150}}));
    EXPECT_TRUE(at_k.speaker_turns.empty());  // [1150, 1250) starts at K
    // The first word starts at exactly 1150, yet the half-open span [1150, 1150) contains no start
    // at all, so it is dropped as well.
    EXPECT_TRUE(at_k.word_timestamps.empty());

    // rates: 48k spans, 16k positions
    TaskResult slow;
    TaskResult one;
    one.speech_segments = {{100, 20000, 1.0f, ""}};
    append_chunk_speech_metadata(slow, one, {48000, 96000}, {48000, 72000}, 48000, 16000);
    // The start is 48000 / 3 + 100 = 16100. The local end of 20000 passes the chunk length of
    // 16000, and the keep end of 72000 / 3 = 24000 then cuts it further.
    EXPECT_EQ(spans_of(slow.speech_segments), (std::vector<Span>{{16100, 24000}}));
}

TEST(ChunkMerge, DroppedItemsAreLogged) {
    audio_test::ScratchDir dir;
    const std::string path = (dir / "merge.log").string();
    engine::debug::configure_logging(engine::debug::LoggingConfig{true, path});
    std::vector<WordTimestamp> out;
    // The chunk holds 48000 source samples, which are 16000 at the timestamp rate, so a word
    // starting at 17000 lies wholly beyond it.
    append_chunk_word_timestamps(out, {{17000, 17100, "late", 1.0f}}, {48000, 96000}, {48000, 96000}, 48000, 16000);
    TaskResult metadata, chunk;
    // This turn ends before the chunk begins, covering the other side of the span.
    chunk.speaker_turns = {{-30, -10, "s", 1.0f, ""}};
    append_chunk_speech_metadata(metadata, chunk, {0, 100}, {0, 100}, 1, 1);
    // Logging is reset before the file is read and before other tests run, as the configuration is
    // shared by the whole process.
    engine::debug::reset_logging();
    // The message mixes two units: source_samples is the chunk length in the timestamp rate
    // (16000), while source_start, source_end and the keep span remain in the source rate. The
    // word is quoted in its message, whereas the turn is described by its positions alone.
    EXPECT_EQ(audio_test::split_lines(audio_test::read_bytes(path)),
              (std::vector<std::string>{
                  "[warning][audio.chunking] dropping word timestamp outside chunk span word=\"late\" "
                  "local_start=17000 local_end=17100 source_samples=16000 source_start=48000 source_end=96000 "
                  "keep_start=48000 keep_end=96000 source_sample_rate=48000 timestamp_sample_rate=16000",
                  "[warning][audio.chunking] dropping speaker turn outside chunk span local_start=-30 local_end=-10 "
                  "source_samples=100 source_start=0 source_end=100 keep_start=0 keep_end=100 "
                  "source_sample_rate=1 timestamp_sample_rate=1",
              }));
    EXPECT_TRUE(out.empty());
}

TEST(ChunkMerge, Refusals) {
    std::vector<WordTimestamp> out;
    TaskResult result, chunk;
    // Nearly all cases pass no items, so spans and rates are checked even when there is nothing to
    // merge. A reversed source span is refused as a source error. In the first case the keep span
    // lies inside the source span, which leaves the negative source start as the cause.
    const std::vector<std::pair<runtime_test::table_fn<void()>, std::string>> cases = {
        {[&] { append_chunk_word_timestamps(out, {}, {-1, 10}, {0, 10}); },
         "Audio chunker word merge requires a valid source span"},
        {[&] { append_chunk_word_timestamps(out, {}, {10, 5}, {10, 10}); },
         "Audio chunker word merge requires a valid source span"},
        {[&] { append_chunk_word_timestamps(out, {}, {10, 20}, {5, 15}); },
         "Audio chunker word merge requires keep span inside source span"},
        {[&] { append_chunk_word_timestamps(out, {}, {10, 20}, {15, 25}); },
         "Audio chunker word merge requires keep span inside source span"},
        {[&] { append_chunk_word_timestamps(out, {}, {10, 20}, {15, 12}); },
         "Audio chunker word merge requires keep span inside source span"},
        {[&] { append_chunk_speech_metadata(result, chunk, {1000, 2000}, {900, 1500}, 1, 1); },
         "Audio chunker speech metadata merge requires keep span inside source span"},
        {[&] { append_chunk_word_timestamps(out, {}, {0, 20}, {0, 20}, 0, 1); },
         "Audio chunker requires positive source sample rate"},
        {[&] { append_chunk_speech_metadata(result, chunk, {0, 20}, {0, 20}, 1, 0); },
         "Audio chunker requires positive timestamp sample rate"},
        {[&] { append_chunk_word_timestamps(out, {{5, 3, "x", 1.0f}}, {0, 20}, {0, 20}); },
         "Audio chunker word merge requires ordered word timestamps"},
    };
    for (const auto & [f, message] : cases) EXPECT_EQ(error_message(f), message);

    // a refusal midway keeps what was appended before it
    out.clear();
    // A valid call with no words neither throws nor appends, so the output is still empty when the
    // next call begins.
    append_chunk_word_timestamps(out, {}, {0, 20}, {0, 20});
    EXPECT_EQ(error_message([&] {
                  append_chunk_word_timestamps(out, {{1, 2, "a", 1.0f}, {5, 3, "b", 1.0f}}, {0, 20}, {0, 20});
              }),
              "Audio chunker word merge requires ordered word timestamps");
    // "a" was appended before "b", which ends before it starts, was reached, and it is not rolled
    // back. A caller that catches the error and tries again would have "a" twice unless it removes
    // it first.
    EXPECT_EQ(out.size(), 1u);
    TaskResult bad;
    bad.speech_segments = {{5, 3, 1.0f, ""}};
    EXPECT_EQ(error_message([&] { append_chunk_speech_metadata(result, bad, {0, 20}, {0, 20}, 1, 1); }),
              "Audio chunker speech metadata merge requires ordered speech segment");
    // With the segment gone, the reversed turn is the one item left to refuse, so the message must
    // name the turn.
    bad.speech_segments.clear();
    bad.speaker_turns = {{5, 3, "s", 1.0f, ""}};
    EXPECT_EQ(error_message([&] { append_chunk_speech_metadata(result, bad, {0, 20}, {0, 20}, 1, 1); }),
              "Audio chunker speech metadata merge requires ordered speaker turn");
}

}  // namespace test_chunk_merge

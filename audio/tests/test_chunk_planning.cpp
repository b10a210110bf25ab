// The chunk planners against plans worked out by hand: the fixed plan from
// chunk, hop and tail rules, the speech plan from the padding, merge-gap and
// maximum-length rules, the quiet-energy cut from a signal with one silent
// stretch; the mode and length options, the slice, and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio_test_util.h"
#include "table_fn.h"
#include "framework/audio/chunk_planning.h"

namespace test_chunk_planning {

using namespace engine::audio;
using audio_test::error_message;
using engine::runtime::AudioBuffer;
using engine::runtime::SpeechSegment;
using engine::runtime::StringMap;
using engine::runtime::TimeSpan;

namespace {

using Spans = std::vector<std::pair<int64_t, int64_t>>;

// Passes the speech pairs to the planner in the order given, with the two remaining segment fields
// held constant, and turns the returned spans into pairs that EXPECT_EQ can compare. Nothing is
// sorted, padded or caught here, so the order tests see the planner's own handling and its
// exceptions reach the Refusals test.
Spans plan(const Spans & speech, int64_t total, VadAudioChunkOptions options) {
    std::vector<SpeechSegment> segments;
    for (auto [s, e] : speech) segments.push_back({s, e, 1.0f, ""});
    Spans out;
    for (const auto & span : plan_vad_audio_chunks(segments, total, options)) out.emplace_back(span.start, span.end);
    return out;
}

}  // namespace

TEST(ChunkPlanning, SpeechPlans) {
    struct Case {
        const char * name;
        Spans speech;
        int64_t total;
        VadAudioChunkOptions options;  // max, merge gap, padding
        Spans expected;
    };
    // Worked example for the first two rows: padding 10 turns {100, 200} and {250, 300} into {90,
    // 210} and {240, 310}. The gap is 50 before padding and 30 after, so a merge gap of 50 joins
    // them and one of 20 keeps them apart. In the row that would exceed the maximum, the gap is
    // small enough, but the joined span 0 to 1500 is longer than 1000. In the next row the padded
    // spans overlap; they are parted at 450, and the remaining 1050 frames become 1000 and 50.
    const std::vector<Case> cases = {
        {"gap within merge gap joins", {{100, 200}, {250, 300}}, 1000, {1000, 50, 10}, {{90, 310}}},
        {"gap beyond merge gap splits", {{100, 200}, {250, 300}}, 1000, {1000, 20, 10}, {{90, 210}, {240, 310}}},
        {"long speech split", {{0, 2500}}, 3000, {1000, 0, 0}, {{0, 1000}, {1000, 2000}, {2000, 2500}}},
        {"merge would exceed max", {{0, 400}, {900, 1400}}, 2000, {1000, 1000, 100}, {{0, 500}, {800, 1500}}},
        {"cut where speech ended", {{0, 400}, {450, 1400}}, 2000, {1000, 0, 100},
         {{0, 450}, {450, 1450}, {1450, 1500}}},
        {"unsorted input", {{250, 300}, {100, 200}}, 1000, {1000, 50, 10}, {{90, 310}}},
        {"padding clamped to audio", {{5, 995}}, 1000, {2000, 0, 10}, {{0, 1000}}},
        {"empty list", {}, 1000, {1000, 0, 0}, {}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(plan(c.speech, c.total, c.options), c.expected) << c.name;
    }
}

// With padding 50 the three segments become {0, 110}, {0, 250} and {10, 250}. The first two tie on
// their start, so an ordering by padded start alone would leave their order to the input.
TEST(ChunkPlanning, EqualSpansPlanAlike) {
    // Two segments padded to the same span but with different speech: the
    // plan must not depend on their input order.
    const VadAudioChunkOptions options{100, 0, 50};
    // The two plans are compared with each other and not with a fixed list, so this holds order
    // independence and nothing about where the cuts fall.
    EXPECT_EQ(plan({{50, 60}, {50, 200}, {60, 200}}, 1000, options),
              plan({{60, 200}, {50, 200}, {50, 60}}, 1000, options));
}

TEST(ChunkPlanning, Refusals) {
    struct Case {
        Spans speech;
        int64_t total;
        VadAudioChunkOptions options;
        std::string message;
    };
    // The rows with an empty speech list show that the total and the options are checked even when
    // there is nothing to plan. The last two rows share one message: {5, 5} is an empty segment,
    // and {5, 11} ends past the 10 available frames.
    const std::vector<Case> cases = {
        {{}, 0, {10, 0, 0}, "Audio chunker requires positive audio samples"},
        {{}, 10, {0, 0, 0}, "Audio chunker requires positive max VAD chunk samples"},
        {{}, 10, {10, -1, 0}, "Audio VAD chunker merge_gap_samples must be non-negative"},
        {{}, 10, {10, 0, -1}, "Audio VAD chunker padding_samples must be non-negative"},
        {{{5, 5}}, 10, {10, 0, 0}, "Audio VAD chunker speech segment span is outside audio bounds"},
        {{{5, 11}}, 10, {10, 0, 0}, "Audio VAD chunker speech segment span is outside audio bounds"},
    };
    for (const auto & c : cases) {
        try {
            plan(c.speech, c.total, c.options);
            // Reached only when plan() returns normally. Without it a planner that accepted the
            // bad input would pass this test in silence.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error & error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(ChunkPlanning, FixedPlans) {
    // (source_start, valid_samples, window_start, chunk_offset) per span
    using Row = std::tuple<int64_t, int64_t, int64_t, int64_t>;
    struct Case {
        const char * name;
        int64_t total;
        AudioChunkSpec spec;
        std::vector<Row> expected;
    };
    // The spec takes the tail mode as an integer, so the enum values are converted once here to
    // keep the rows short.
    const uint32_t start = uint32_t(AudioChunkTailMode::Start), center = uint32_t(AudioChunkTailMode::Center);
    // Starts advance by the hop while they lie below the total, so with 10 frames a span still
    // starts at 8 although the one at 6 already reaches the end. Center moves the window back by
    // half the missing frames, rounded down: 2 valid of 4 gives offset 1 and window start 7, while
    // 3 valid of 4 gives offset 0. For 3 frames in a chunk of 8 the offset is 5 / 2 = 2, so the
    // window start is -2; negative starts are valid results.
    const std::vector<Case> cases = {
        {"10 frames, chunk 4, hop 2, Start", 10, {4, 2, 0, start, 0},
         {{0, 4, 0, 0}, {2, 4, 2, 0}, {4, 4, 4, 0}, {6, 4, 6, 0}, {8, 2, 8, 0}}},
        {"10 frames, chunk 4, hop 2, Center", 10, {4, 2, 0, center, 0},
         {{0, 4, 0, 0}, {2, 4, 2, 0}, {4, 4, 4, 0}, {6, 4, 6, 0}, {8, 2, 7, 1}}},
        {"5 frames, chunk 4, hop 4", 5, {4, 4, 0, start, 0}, {{0, 4, 0, 0}, {4, 1, 4, 0}}},
        {"several short spans", 5, {4, 1, 0, center, 0},
         {{0, 4, 0, 0}, {1, 4, 1, 0}, {2, 3, 2, 0}, {3, 2, 2, 1}, {4, 1, 3, 1}}},
        {"shorter than one chunk, centred", 3, {8, 8, 0, center, 0}, {{0, 3, -2, 2}}},
    };
    for (const auto & c : cases) {
        std::vector<Row> got;
        int64_t index = 0;
        for (const AudioChunkSpan & s : plan_audio_chunks(c.total, c.spec)) {
            // The index is left out of Row, so it is checked here: it must count up from 0 without
            // gaps.
            EXPECT_EQ(s.index, index++) << c.name;
            got.emplace_back(s.source_start, s.valid_samples, s.window_start, s.chunk_offset);
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // A hop of 5 with a chunk of 4 would leave one frame between chunks uncovered, hence the last
    // refusal. A hop equal to the chunk is accepted, as the 5-frame row above shows.
    const std::vector<std::pair<runtime_test::table_fn<void()>, std::string>> refusals = {
        {[] { plan_audio_chunks(0, {4, 2}); }, "Audio chunker requires positive input samples"},
        {[] { plan_audio_chunks(10, {0, 2}); }, "Audio chunker requires positive chunk samples"},
        {[] { plan_audio_chunks(10, {4, 0}); }, "Audio chunker requires positive hop samples"},
        {[] { plan_audio_chunks(10, {4, 5}); }, "Audio chunker hop_samples must be <= chunk_samples"},
    };
    for (const auto & [f, message] : refusals) EXPECT_EQ(error_message(f), message);
}

TEST(ChunkPlanning, QuietEnergyPlans) {
    // Loud everywhere but frames 70 to 79: the first cut moves back to 70.
    std::vector<float> loud(250, 0.5f);
    // The silence is exactly one window of 10 frames long, so just the window starting at 70 has
    // zero energy and the expected cut is unambiguous.
    for (int i = 70; i < 80; ++i) loud[size_t(i)] = 0.0f;
    struct Case {
        const char * name;
        std::vector<float> samples;
        QuietEnergyAudioChunkOptions options;  // chunk, context, window
        std::vector<std::pair<int64_t, int64_t>> expected;
    };
    // In the silent-window row the nominal end 100 and context 40 give the search range 60 to 100,
    // and the cut lands on 70. The next range, 130 to 170, is equally loud throughout, so its
    // earliest window gives 130, then likewise 190. The last 60 frames fit in one chunk and are
    // not searched. A remainder of exactly one chunk is also kept whole, as {20, 30} shows in the
    // ties row.
    const std::vector<Case> cases = {
        {"shorter than a chunk", std::vector<float>(10, 0.1f), {20, 5, 2}, {{0, 10}}},
        {"cut at the silent window", loud, {100, 40, 10}, {{0, 70}, {70, 130}, {130, 190}, {190, 250}}},
        // window as long as the context: the midpoint of the context
        {"window fills the context", std::vector<float>(30, 0.2f), {10, 4, 4}, {{0, 8}, {8, 16}, {16, 24}, {24, 30}}},
        // equal energies keep the earliest window
        {"ties keep the earliest", std::vector<float>(30, 0.2f), {10, 6, 2},
         {{0, 4}, {4, 8}, {8, 12}, {12, 16}, {16, 20}, {20, 30}}},
        // no window beats infinity: the nominal end
        {"all NaN", std::vector<float>(30, std::nanf("")), {10, 6, 2}, {{0, 10}, {10, 20}, {20, 30}}},
    };
    for (const auto & c : cases) {
        std::vector<std::pair<int64_t, int64_t>> got;
        for (const TimeSpan & s : plan_quiet_energy_audio_chunks(c.samples, c.options)) got.emplace_back(s.start, s.end);
        EXPECT_EQ(got, c.expected) << c.name;
    }
    const std::vector<float> x(100, 0.1f);
    // With chunk 0 the context of 2 is also longer than the chunk, yet the message is about
    // positivity, so that check has to come first. In the last row the window exceeds both context
    // and chunk, and the message compares it with the chunk.
    const std::vector<std::pair<runtime_test::table_fn<void()>, std::string>> refusals = {
        {[] { plan_quiet_energy_audio_chunks({}, {10, 2, 2}); },
         "Audio chunker requires positive quiet-energy input samples"},
        {[&] { plan_quiet_energy_audio_chunks(x, {0, 2, 2}); },
         "Audio chunker requires positive quiet-energy chunk samples"},
        {[&] { plan_quiet_energy_audio_chunks(x, {10, 0, 2}); },
         "Audio chunker requires positive quiet-energy boundary context samples"},
        {[&] { plan_quiet_energy_audio_chunks(x, {10, 2, 0}); },
         "Audio chunker requires positive quiet-energy min energy window samples"},
        {[&] { plan_quiet_energy_audio_chunks(x, {10, 11, 2}); },
         "Audio chunker quiet-energy boundary context samples (11) exceed chunk samples (10)"},
        {[&] { plan_quiet_energy_audio_chunks(x, {10, 2, 12}); },
         "Audio chunker quiet-energy min energy window samples (12) exceed chunk samples (10)"},
    };
    for (const auto & [f, message] : refusals) EXPECT_EQ(error_message(f), message);
}

TEST(ChunkPlanning, ModeAndLengthOptions) {
    struct Case {
        StringMap options;
        AudioChunkMode mode;
    };
    const std::vector<Case> cases = {
        {{}, AudioChunkMode::Auto},
        {{{"audio_chunk_mode", ""}}, AudioChunkMode::Auto},
        {{{"audio_chunk_mode", "auto"}}, AudioChunkMode::Auto},
        {{{"audio_chunk_mode", "fixed"}}, AudioChunkMode::Fixed},
        {{{"audio_chunk_mode", "quiet_energy"}}, AudioChunkMode::QuietEnergy},
        {{{"audio_chunk_mode", "vad"}}, AudioChunkMode::Vad},
        {{{"audio_chunk_mode", "none"}}, AudioChunkMode::None},
    };
    for (const auto & c : cases) EXPECT_EQ(parse_audio_chunk_mode(c.options), c.mode);
    // Mode names are matched with their case: "Fixed" is refused although "fixed" is valid.
    EXPECT_EQ(error_message([] { parse_audio_chunk_mode({{"audio_chunk_mode", "Fixed"}}); }),
              "audio_chunk_mode must be auto, fixed, quiet_energy, vad, or none");

    EXPECT_EQ(parse_audio_chunk_seconds_override({}), std::nullopt);
    // The four keys are synonyms for one setting. 12.5 has an exact float representation, so plain
    // equality is enough.
    for (const char * key : {"audio_chunk_duration_sec", "audio_chunk_seconds", "audio_chunk_duration_seconds",
                             "audio_chunk_duration"}) {
        EXPECT_EQ(parse_audio_chunk_seconds_override({{key, "12.5"}}), 12.5f) << key;
    }
    // Giving two synonyms is allowed as long as their values agree; the next check has them
    // differ, and the error names both keys.
    EXPECT_EQ(parse_audio_chunk_seconds_override({{"audio_chunk_seconds", "3"}, {"audio_chunk_duration", "3"}}), 3.0f);
    EXPECT_EQ(error_message([] {
                  parse_audio_chunk_seconds_override({{"audio_chunk_duration_sec", "3"}, {"audio_chunk_seconds", "4"}});
              }),
              "conflicting option values for audio_chunk_duration_sec and audio_chunk_seconds");
    // The whole text has to be a number; a valid prefix such as the 3 in "3s" is not enough.
    EXPECT_EQ(error_message([] { parse_audio_chunk_seconds_override({{"audio_chunk_seconds", "3s"}}); }),
              "audio_chunk_seconds must be a float");
}

TEST(ChunkPlanning, Slice) {
    // Five interleaved stereo frames: one channel holds 0 to 4, the other 10 to 14, so a slice
    // that mixed up frames and samples would show in the values.
    const AudioBuffer stereo{8000, 2, {0, 10, 1, 11, 2, 12, 3, 13, 4, 14}};
    // Spans count frames and exclude their end. {1, 4} is three frames, which are the samples at
    // positions 2 to 7.
    const AudioBuffer mid = slice_audio_buffer(stereo, {1, 4});
    EXPECT_EQ(mid.sample_rate, 8000);
    EXPECT_EQ(mid.channels, 2);
    EXPECT_EQ(mid.samples, (std::vector<float>{1, 11, 2, 12, 3, 13}));
    EXPECT_EQ(slice_audio_buffer(stereo, {0, 5}).samples, stereo.samples);
    // The span {0, 6} would fit within the 10 stored samples but not within the 5 frames, so the
    // bound must be taken per frame. {2, 2} shows that an empty slice is an error and not an empty
    // buffer.
    const std::vector<std::pair<runtime_test::table_fn<void()>, std::string>> refusals = {
        {[] { slice_audio_buffer({0, 1, {1}}, {0, 1}); }, "Audio chunker slice requires a positive sample rate"},
        {[] { slice_audio_buffer({8000, 0, {1}}, {0, 1}); }, "Audio chunker requires positive audio channels"},
        {[] { slice_audio_buffer({8000, 1, {}}, {0, 1}); }, "Audio chunker slice requires non-empty audio"},
        {[] { slice_audio_buffer({8000, 2, {1, 2, 3}}, {0, 1}); },
         "Audio chunker slice input size is not divisible by channel count"},
        {[&] { slice_audio_buffer(stereo, {0, 6}); }, "Audio chunker slice span is outside audio bounds"},
        {[&] { slice_audio_buffer(stereo, {2, 2}); }, "Audio chunker slice span is outside audio bounds"},
        {[&] { slice_audio_buffer(stereo, {-1, 2}); }, "Audio chunker slice span is outside audio bounds"},
    };
    for (const auto & [f, message] : refusals) EXPECT_EQ(error_message(f), message);
}

}  // namespace test_chunk_planning

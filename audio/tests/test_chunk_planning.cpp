// The speech-based chunk planner against plans worked out by hand from the
// padding, merge-gap and maximum-length rules, and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/audio/chunk_planning.h"

namespace test_chunk_planning {

using engine::audio::plan_vad_audio_chunks;
using engine::audio::VadAudioChunkOptions;
using engine::runtime::SpeechSegment;

namespace {

using Spans = std::vector<std::pair<int64_t, int64_t>>;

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

TEST(ChunkPlanning, EqualSpansPlanAlike) {
    // Two segments padded to the same span but with different speech: the
    // plan must not depend on their input order.
    const VadAudioChunkOptions options{100, 0, 50};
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
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error & error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace test_chunk_planning

// Chunk windows, copies and overlap-add against values worked out by hand
// (the window tables, reflect and zero padding at either end) and against
// the signal itself: chunks of a fixed plan copied out, weighted with
// complementary fades, added back and normalised give the signal again.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "table_fn.h"
#include "framework/audio/chunk_planning.h"

namespace test_chunk_overlap {

using namespace engine::audio;
using audio_test::error_message;

namespace {

using Refusals = std::vector<std::pair<runtime_test::table_fn<void()>, std::string>>;

// Compares the entire message, so a call refused for some other reason than the intended one also
// fails.
void expect_refusals(const Refusals & refusals) {
    for (const auto & [f, message] : refusals) EXPECT_EQ(error_message(f), message);
}

// The source start is derived from the other two, which keeps the span consistent: a window at -2
// with an offset of 2 begins reading the signal at frame 0, and the two samples before it are
// padding.
AudioChunkSpan span_at(int64_t window_start, int64_t valid, int64_t offset) {
    return {0, window_start + offset, valid, window_start, offset};
}

}  // namespace

TEST(ChunkOverlap, Windows) {
    struct Case {
        const char * name;
        std::vector<float> got, expected;
    };
    // Triangular windows do not reach 0 at the ends: length 4 rises as 1/2, 2/2 and length 5 as
    // 1/3, 2/3, 3/3. The linear fade does reach it, with three samples giving 0, 1/2, 1. A fade of
    // one sample has no slope: the front stays 1 and the last sample is 0, so two chunks that
    // share one frame still add up to 1.
    const std::vector<Case> cases = {
        {"triangular 4", make_triangular_overlap_window(4), {0.5f, 1, 1, 0.5f}},
        {"triangular 5", make_triangular_overlap_window(5), {1.0f / 3, 2.0f / 3, 1, 2.0f / 3, 1.0f / 3}},
        {"triangular 1", make_triangular_overlap_window(1), {1}},
        {"fade 6/3", make_linear_fade_window(6, 3), {0, 0.5f, 1, 1, 0.5f, 0}},
        {"fade 4/1", make_linear_fade_window(4, 1), {1, 1, 1, 0}},
        {"fade 3/0", make_linear_fade_window(3, 0), {1, 1, 1}},
        {"fade 4/2", make_linear_fade_window(4, 2), {0, 1, 1, 0}},
    };
    for (const auto & c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
    // Both fades must fit side by side: 3 + 3 = 6 fits a window of 6 in the table above but not
    // one of 5.
    expect_refusals({
        {[] { make_triangular_overlap_window(0); }, "Audio chunker requires positive chunk samples"},
        {[] { make_linear_fade_window(0, 0); }, "Audio chunker requires positive chunk samples"},
        {[] { make_linear_fade_window(5, 3); }, "Audio chunker fade_samples is invalid"},
        {[] { make_linear_fade_window(5, -1); }, "Audio chunker fade_samples is invalid"},
    });
}

TEST(ChunkOverlap, Copies) {
    // frames a..d = 1..4 on lane 0 and 10..40 on lane 1
    const std::vector<float> planar = {1, 2, 3, 4, 10, 20, 30, 40};
    // The same two lanes in the other layout, so that a single expected table checks both copy
    // functions.
    const std::vector<float> interleaved = {1, 10, 2, 20, 3, 30, 4, 40};
    const uint32_t zero = uint32_t(AudioChunkPadMode::Zero), reflect = uint32_t(AudioChunkPadMode::Reflect);
    struct Case {
        const char * name;
        AudioChunkSpan span;
        AudioChunkSpec spec;  // chunk, hop, pad, tail, min reflect
        std::vector<float> expected;  // lanes x chunk
    };
    // Reflection does not repeat the edge frame: positions -2 and -1 read frames 2 and 1, giving
    // 3, 2 before the 1. From -5, the path of 4 frames repeats every 2 * (4 - 1) = 6 positions, so
    // -5 reads frame 1 and -2 reads frame 2, giving 2, 3, 4, 3, 2. The minimum for reflecting is
    // inclusive: 4 valid samples satisfy 4 but not 5, where zeros are used instead.
    const std::vector<Case> cases = {
        {"reflect at -2", span_at(-2, 4, 2), {6, 6, reflect, 0, 0}, {3, 2, 1, 2, 3, 4, 30, 20, 10, 20, 30, 40}},
        {"zero at -2", span_at(-2, 4, 2), {6, 6, zero, 0, 0}, {0, 0, 1, 2, 3, 4, 0, 0, 10, 20, 30, 40}},
        {"reflect past the end", span_at(2, 2, 0), {5, 5, reflect, 0, 0}, {3, 4, 3, 2, 1, 30, 40, 30, 20, 10}},
        {"mirrored twice", span_at(-5, 4, 5), {5, 5, reflect, 0, 0}, {2, 3, 4, 3, 2, 20, 30, 40, 30, 20}},
        {"too few valid samples to reflect", span_at(-2, 4, 2), {6, 6, reflect, 0, 5},
         {0, 0, 1, 2, 3, 4, 0, 0, 10, 20, 30, 40}},
        {"enough valid samples to reflect", span_at(-2, 4, 2), {6, 6, reflect, 0, 4},
         {3, 2, 1, 2, 3, 4, 30, 20, 10, 20, 30, 40}},
    };
    for (const auto & c : cases) {
        // The destinations start at -7, a value found in no expected row, so padding that is
        // skipped instead of written as 0 shows up.
        std::vector<float> from_planar(c.expected.size(), -7.0f), from_interleaved(c.expected.size(), -7.0f);
        copy_planar_chunk(from_planar, planar, 2, 4, c.span, c.spec);
        copy_interleaved_chunk_to_planar(from_interleaved, interleaved, 2, 4, c.span, c.spec);
        EXPECT_EQ(from_planar, c.expected) << c.name;
        EXPECT_EQ(from_interleaved, c.expected) << c.name;
    }
    // a single input frame is repeated
    std::vector<float> one(4);
    // With one frame the reflection period 2 * (1 - 1) would be 0, so this input needs separate
    // treatment to avoid a modulo by zero.
    copy_planar_chunk(one, {5}, 1, 1, span_at(-2, 1, 2), {4, 4, reflect, 0, 0});
    EXPECT_EQ(one, (std::vector<float>{5, 5, 5, 5}));

    std::vector<float> dst(12);
    // Sizes must match exactly: 2 lanes of 3 frames need 6 input samples where 8 are given, and 2
    // lanes of a 5-sample chunk need 10 output samples where dst has 12.
    expect_refusals({
        {[&] { copy_planar_chunk(dst, planar, 0, 4, span_at(0, 4, 0), {6, 6}); },
         "Audio chunker requires positive lanes"},
        {[&] { copy_planar_chunk(dst, planar, 2, 0, span_at(0, 4, 0), {6, 6}); },
         "Audio chunker requires positive input frames"},
        {[&] { copy_planar_chunk(dst, planar, 2, 4, span_at(0, 4, 0), {0, 6}); },
         "Audio chunker requires positive chunk samples"},
        {[&] { copy_planar_chunk(dst, planar, 2, 3, span_at(0, 3, 0), {6, 6}); }, "Audio chunker input size mismatch"},
        {[&] { copy_interleaved_chunk_to_planar(dst, interleaved, 2, 4, span_at(0, 4, 0), {5, 5}); },
         "Audio chunker output size mismatch"},
    });
}

// Fixed-plan chunks of a two-lane signal, copied out, weighted with
// complementary fades and added back: normalised, every frame that two
// chunks share is the signal again. Fades of three samples weigh by 0, 1/2
// and 1, whose products and sums are exact, so those frames come back bit
// for bit; a longer fade comes back within one rounding of each product.
TEST(ChunkOverlap, OverlapAddGivesTheSignalBack) {
    const int64_t lanes = 2, frames = 40;
    std::vector<float> signal(size_t(lanes * frames));
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.37f * float(i)) + 0.01f * float(i % 7);
    // With chunks of 16, a fade of 3 leaves a flat middle of 10 samples, while a fade of 8 uses up
    // the whole window.
    for (int64_t k : {3, 8}) {
        // The hop is the chunk less the fade, so neighbours share exactly k frames and the
        // fade-out of one lies on the fade-in of the next. For k = 3 the weights are 1, 1/2, 0 and
        // 0, 1/2, 1, which add up to 1 on each shared frame.
        const AudioChunkSpec spec{16, 16 - k, uint32_t(AudioChunkPadMode::Reflect), 0, 0};
        const std::vector<float> window = make_linear_fade_window(spec.chunk_samples, k);
        std::vector<float> out(signal.size(), 0.0f), weights(size_t(frames), 0.0f);
        // Counts how many chunks reach a frame independently of the weights, because a frame may
        // be covered and still have weight 0.
        std::vector<int64_t> covered(size_t(frames), 0);
        for (const AudioChunkSpan & span : plan_audio_chunks(frames, spec)) {
            std::vector<float> chunk(size_t(lanes * spec.chunk_samples));
            copy_planar_chunk(chunk, signal, lanes, frames, span, spec);
            overlap_add_planar_chunk(out, weights, chunk, lanes, frames, span, window, AudioChunkCounterMode::Shared);
            for (int64_t j = 0; j < span.valid_samples; ++j) ++covered[size_t(span.source_start + j)];
        }
        // Must come after the last chunk has been added: until then the sums and weights of shared
        // frames are incomplete.
        normalize_overlap_added_planar(out, weights, lanes, frames, AudioChunkCounterMode::Shared);
        int64_t shared = 0;
        for (int64_t t = 0; t < frames; ++t) {
            // A frame under one chunk may have been weighted by 0, as frame 0 is by the first
            // sample of the window, and no division can bring it back.
            if (covered[size_t(t)] < 2) continue;
            ++shared;
            for (int64_t lane = 0; lane < lanes; ++lane) {
                const float x = signal[size_t(lane * frames + t)], y = out[size_t(lane * frames + t)];
                if (k == 3) {
                    EXPECT_EQ(y, x) << "fade " << k << " lane " << lane << " frame " << t;
                } else {
                    // The allowed error is relative to the sample, a little over three float
                    // epsilons, because eighths of a fade divided by 7 are not exact.
                    EXPECT_NEAR(y, x, 4e-7f * std::fabs(x)) << "fade " << k << " lane " << lane << " frame " << t;
                }
            }
        }
        // Guards against a loop that compares nothing. Each pair of neighbouring chunks shares k
        // frames, so a plan with a single overlap would reach just 3 of the 5 required for k = 3.
        EXPECT_GE(shared, 2 * k - 1) << "fade " << k;
    }
}

TEST(ChunkOverlap, CounterModes) {
    // one chunk of two lanes, window {0.5, 1, 0.25} over frames 1..3 of 5
    const std::vector<float> chunk = {2, 4, 8, 20, 40, 80};
    const std::vector<float> window = {0.5f, 1.0f, 0.25f};
    const AudioChunkSpan span{0, 1, 3, 1, 0};
    // Shared mode has one row of weights, 5 frames for both lanes; the per-lane mode further down
    // needs 2 * 5 = 10.
    std::vector<float> shared_out(10, 0.0f), shared_w(5, 0.0f);
    overlap_add_planar_chunk(shared_out, shared_w, chunk, 2, 5, span, window, AudioChunkCounterMode::Shared);
    // Lane 0 gets 2 * 0.5, 4 * 1 and 8 * 0.25 on frames 1 to 3. Lane 1 begins at index 5, so its
    // 10, 40, 20 stand at 6 to 8.
    EXPECT_EQ(shared_out, (std::vector<float>{0, 1, 4, 2, 0, 0, 10, 40, 20, 0}));
    EXPECT_EQ(shared_w, (std::vector<float>{0, 0.5f, 1, 0.25f, 0}));  // lane 0 only, not twice
    std::vector<float> lane_out(10, 0.0f), lane_w(10, 0.0f);
    overlap_add_planar_chunk(lane_out, lane_w, chunk, 2, 5, span, window, AudioChunkCounterMode::PerLane);
    EXPECT_EQ(lane_out, shared_out);
    EXPECT_EQ(lane_w, (std::vector<float>{0, 0.5f, 1, 0.25f, 0, 0, 0.5f, 1, 0.25f, 0}));

    // every lane divided by the shared row; unreached frames keep their value
    shared_out[0] = 3.0f;
    shared_out[5] = -3.0f;
    normalize_overlap_added_planar(shared_out, shared_w, 2, 5, AudioChunkCounterMode::Shared);
    // Dividing by the weights undoes the window: 1 / 0.5 = 2, 4 / 1 = 4, 2 / 0.25 = 8. Frames 0
    // and 5 have weight 0 and keep the 3 and -3 set above, where a plain division would give
    // infinities.
    EXPECT_EQ(shared_out, (std::vector<float>{3, 2, 4, 8, 0, -3, 20, 40, 80, 0}));
    normalize_overlap_added_planar(lane_out, lane_w, 2, 5, AudioChunkCounterMode::PerLane);
    EXPECT_EQ(lane_out, (std::vector<float>{0, 2, 4, 8, 0, 0, 20, 40, 80, 0}));
    std::vector<float> tiny = {6.0f};
    // A weight of 1e-9 counts as unreached although it is not 0; dividing by it would turn 6 into
    // about 6e9.
    normalize_overlap_added_planar(tiny, {1e-9f}, 1, 1, AudioChunkCounterMode::Shared);
    EXPECT_EQ(tiny, std::vector<float>{6.0f});

    // out fits 2 lanes of 5 frames, w5 the shared weights and w10 the per-lane ones, so the cases
    // below can pair a valid output with the wrong set of weights.
    std::vector<float> out(10), w5(5), w10(10);
    // The three bad spans fail for different reasons: the first ends at 3 + 3 = 6, past the 5
    // output frames; the second needs window samples up to 1 + 3 = 4 where there are 3; the third
    // starts at -1. In the size cases, a chunk of 2 samples is given where 2 * 3 = 6 are needed,
    // and 2 * 4 = 8 does not match an output of 10.
    expect_refusals({
        {[&] { overlap_add_planar_chunk(out, w5, chunk, 0, 5, span, window, AudioChunkCounterMode::Shared); },
         "Audio chunker requires positive lanes"},
        {[&] { overlap_add_planar_chunk(out, w5, chunk, 2, 0, span, window, AudioChunkCounterMode::Shared); },
         "Audio chunker requires positive output frames"},
        {[&] { overlap_add_planar_chunk(out, w5, chunk, 2, 5, span, {}, AudioChunkCounterMode::Shared); },
         "Audio chunker requires positive window samples"},
        {[&] { overlap_add_planar_chunk(out, w5, {1, 2}, 2, 5, span, window, AudioChunkCounterMode::Shared); },
         "Audio chunker overlap-add size mismatch"},
        {[&] { overlap_add_planar_chunk(out, w5, chunk, 2, 4, span, window, AudioChunkCounterMode::Shared); },
         "Audio chunker overlap-add size mismatch"},
        {[&] { overlap_add_planar_chunk(out, w10, chunk, 2, 5, span, window, AudioChunkCounterMode::Shared); },
         "Audio chunker overlap-add weight size mismatch"},
        {[&] { overlap_add_planar_chunk(out, w5, chunk, 2, 5, span, window, AudioChunkCounterMode::PerLane); },
         "Audio chunker overlap-add weight size mismatch"},
        {[&] { overlap_add_planar_chunk(out, w5, chunk, 2, 5, {0, 3, 3, 3, 0}, window, AudioChunkCounterMode::Shared); },
         "Audio chunker overlap-add span mismatch"},
        {[&] { overlap_add_planar_chunk(out, w5, chunk, 2, 5, {0, 1, 3, 0, 1}, window, AudioChunkCounterMode::Shared); },
         "Audio chunker overlap-add span mismatch"},
        {[&] { overlap_add_planar_chunk(out, w5, chunk, 2, 5, {0, -1, 2, -1, 0}, window, AudioChunkCounterMode::Shared); },
         "Audio chunker overlap-add span mismatch"},
        {[&] { normalize_overlap_added_planar(out, w5, 2, 4, AudioChunkCounterMode::Shared); },
         "Audio chunker normalize output size mismatch"},
        {[&] { normalize_overlap_added_planar(out, w5, 2, 5, AudioChunkCounterMode::PerLane); },
         "Audio chunker normalize weight size mismatch"},
        {[&] { normalize_overlap_added_planar(out, w5, 2, 0, AudioChunkCounterMode::Shared); },
         "Audio chunker requires positive output frames"},
    });
}

}  // namespace test_chunk_overlap

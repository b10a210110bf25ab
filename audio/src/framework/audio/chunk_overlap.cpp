// Moving audio between a long signal and the fixed-length chunk windows of a
// fixed plan: each window is copied out into a planar buffer (zero or
// reflect padding where it leaves the signal); a processed chunk's valid
// part is added back weighted by a cross-fade window while the weights are
// summed; the sum is finally divided by the weights. Complementary fades
// (or triangular windows at half overlap) therefore give back the signal.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "chunk_checks.h"
#include "chunk_planning.h"

namespace engine::audio {

using chunk_detail::require_positive;

namespace {

// Weight row length of a counter mode for a planar buffer of frames.
size_t weight_size(AudioChunkCounterMode mode, int64_t lanes, int64_t frames) {
    // For 2 lanes of 100 frames, PerLane needs 200 weights and the shared mode 100. Overlap-add
    // and normalisation both check against this size, so they must be given the same mode.
    return mode == AudioChunkCounterMode::PerLane ? size_t(lanes) * size_t(frames) : size_t(frames);
}

// Chunk window positions to source frames, padded; source_at(lane, frame)
// reads one value of the layout.
template <typename SourceAt>
void copy_chunk(std::vector<float> & destination, const std::vector<float> & source, int64_t lanes,
                int64_t input_frames, const AudioChunkSpan & span, const AudioChunkSpec & spec, SourceAt source_at) {
    require_positive(lanes, "lanes");
    require_positive(input_frames, "input frames");
    require_positive(spec.chunk_samples, "chunk samples");
    if (source.size() != size_t(lanes) * size_t(input_frames)) {
        throw std::runtime_error("Audio chunker input size mismatch");
    }
    if (destination.size() != size_t(lanes) * size_t(spec.chunk_samples)) {
        throw std::runtime_error("Audio chunker output size mismatch");
    }
    // Clears whatever a reused buffer held and supplies the zero padding: positions skipped in the
    // loop below stay 0.
    std::fill(destination.begin(), destination.end(), 0.0f);
    // A min_reflect_samples below 1 sets no minimum. Otherwise a chunk with too few valid samples
    // falls back to zeros: with a minimum of 100, 80 valid samples are not reflected.
    const bool reflect = spec.pad_mode == uint32_t(AudioChunkPadMode::Reflect) &&
                         (spec.min_reflect_samples < 1 || span.valid_samples >= spec.min_reflect_samples);
    const int64_t n = spec.chunk_samples;
    for (int64_t lane = 0; lane < lanes; ++lane) {
        for (int64_t j = 0; j < n; ++j) {
            int64_t s = span.window_start + j;
            if (s < 0 || s >= input_frames) {
                if (!reflect) continue;
                // With one frame the mirror step would turn 1 into -1 and back again without end,
                // so the only sample is repeated instead.
                if (input_frames == 1) {
                    s = 0;
                } else {
                    // Mirrors without repeating the edge sample: with 5 frames, -1 reads 1 and 5
                    // reads 3. It loops because one bounce may land outside the other end, as 13
                    // does: -5, then 5, then 3.
                    while (s < 0 || s >= input_frames) {
                        if (s < 0) s = -s;
                        if (s >= input_frames) s = 2 * input_frames - 2 - s;
                    }
                }
            }
            destination[size_t(lane * n + j)] = source_at(lane, s);
        }
    }
}

}  // namespace

std::vector<float> make_triangular_overlap_window(int64_t n) {
    require_positive(n, "chunk samples");
    // Integer division gives the largest numerator, so the top is exactly 1: n = 4 gives 0.5, 1,
    // 1, 0.5 and n = 5 peaks at 3/3. No weight is zero, even at the ends.
    const float peak = float((n + 1) / 2);
    std::vector<float> w(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) w[size_t(i)] = float(std::min(i + 1, n - i)) / peak;
    return w;
}

std::vector<float> make_linear_fade_window(int64_t n, int64_t fade) {
    require_positive(n, "chunk samples");
    // The limit of half the window keeps the two fades from overwriting each other; a fade of 0
    // leaves all ones.
    if (fade < 0 || 2 * fade > n) throw std::runtime_error("Audio chunker fade_samples is invalid");
    std::vector<float> w(size_t(n), 1.0f);
    for (int64_t i = 0; i < fade; ++i) {
        // A fade of 4 rises 0, 1/3, 2/3, 1 and falls 1, 2/3, 1/3, 0, so a tail laid over the next
        // head sums to 1. A fade of 1 would divide by zero, so it takes 1 at the head and 0 at the
        // tail.
        const float v = fade == 1 ? 1.0f : float(i) / float(fade - 1);
        w[size_t(i)] = v;
        w[size_t(n - fade + i)] = 1.0f - v;
    }
    return w;
}

void copy_interleaved_chunk_to_planar(std::vector<float> & destination, const std::vector<float> & source,
                                      int64_t lanes, int64_t input_frames, const AudioChunkSpan & span,
                                      const AudioChunkSpec & spec) {
    copy_chunk(destination, source, lanes, input_frames, span, spec,
               [&](int64_t lane, int64_t s) { return source[size_t(s * lanes + lane)]; });
}

void copy_planar_chunk(std::vector<float> & destination, const std::vector<float> & source, int64_t lanes,
                       int64_t input_frames, const AudioChunkSpan & span, const AudioChunkSpec & spec) {
    copy_chunk(destination, source, lanes, input_frames, span, spec,
               [&](int64_t lane, int64_t s) { return source[size_t(lane * input_frames + s)]; });
}

// Adds to output and weights, so both must be zeroed before the first chunk and carried from call
// to call. The window's length is also the length of each lane in chunk.
void overlap_add_planar_chunk(std::vector<float> & output, std::vector<float> & weights,
                              const std::vector<float> & chunk, int64_t lanes, int64_t output_frames,
                              const AudioChunkSpan & span, const std::vector<float> & window,
                              AudioChunkCounterMode counter_mode) {
    const int64_t window_length = int64_t(window.size());
    require_positive(lanes, "lanes");
    require_positive(output_frames, "output frames");
    require_positive(window_length, "window samples");
    if (chunk.size() != size_t(lanes) * size_t(window_length) ||
        output.size() != size_t(lanes) * size_t(output_frames)) {
        throw std::runtime_error("Audio chunker overlap-add size mismatch");
    }
    if (weights.size() != weight_size(counter_mode, lanes, output_frames)) {
        throw std::runtime_error("Audio chunker overlap-add weight size mismatch");
    }
    // These bounds cover every index the loops form. A span with no valid samples passes and adds
    // nothing.
    if (span.chunk_offset < 0 || span.valid_samples < 0 || span.chunk_offset + span.valid_samples > window_length ||
        span.source_start < 0 || span.source_start + span.valid_samples > output_frames) {
        throw std::runtime_error("Audio chunker overlap-add span mismatch");
    }
    for (int64_t lane = 0; lane < lanes; ++lane) {
        // In the shared mode only lane 0 adds to the weights; if each lane did, two lanes would
        // double them and normalisation would halve the signal.
        const bool counts = counter_mode == AudioChunkCounterMode::PerLane || lane == 0;
        const int64_t weight_row = counter_mode == AudioChunkCounterMode::PerLane ? lane * output_frames : 0;
        for (int64_t j = 0; j < span.valid_samples; ++j) {
            const float w = window[size_t(span.chunk_offset + j)];
            const int64_t t = span.source_start + j;
            // chunk_offset skips the padded head: with offset 20 and source_start 0, chunk
            // position 20 lands on output frame 0.
            output[size_t(lane * output_frames + t)] += chunk[size_t(lane * window_length + span.chunk_offset + j)] * w;
            if (counts) weights[size_t(weight_row + t)] += w;
        }
    }
}

// Works in place, so it must run once, after the last chunk has been added; a second call would
// divide again.
void normalize_overlap_added_planar(std::vector<float> & output, const std::vector<float> & weights, int64_t lanes,
                                    int64_t frames, AudioChunkCounterMode counter_mode) {
    require_positive(lanes, "lanes");
    require_positive(frames, "output frames");
    if (output.size() != size_t(lanes) * size_t(frames)) {
        throw std::runtime_error("Audio chunker normalize output size mismatch");
    }
    if (weights.size() != weight_size(counter_mode, lanes, frames)) {
        throw std::runtime_error("Audio chunker normalize weight size mismatch");
    }
    for (int64_t lane = 0; lane < lanes; ++lane) {
        const int64_t weight_row = counter_mode == AudioChunkCounterMode::PerLane ? lane * frames : 0;
        for (int64_t t = 0; t < frames; ++t) {
            const float w = weights[size_t(weight_row + t)];
            // Frames with almost no weight are divided by 1, so one that no chunk reached keeps
            // its 0 instead of turning into NaN.
            output[size_t(lane * frames + t)] /= w > 1e-8f ? w : 1.0f;
        }
    }
}

}  // namespace engine::audio

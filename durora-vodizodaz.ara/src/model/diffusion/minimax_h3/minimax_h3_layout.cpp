// The packed sequence layout: positions appended token by token with a
// token cursor and a time cursor, segments and spans cut at the cursor.
#include "model/diffusion/minimax_h3/minimax_h3_layout.h"

#include <cmath>

namespace MiniMaxH3 {
namespace {

constexpr float kFrameTime = 5.0f / 3.0f;  // 1.6666666f, one pixel frame

// Time advances by the pixel frames a latent frame spans: frame 0 by 5/3, frames 1 to 4 by 20/3
// each, so five latent frames cover 17 pixel frames, or about 28.33.
float frame_advance(int64_t k) {
    return float(video_span(k)) * kFrameTime;
}

// Row and column positions of a height x width latent.
struct AxisLists {
    std::vector<float> rows;
    std::vector<float> cols;
};

// One position is made per pair of latent rows or columns, so an odd last one is dropped and an
// extent below 2 gives an empty list. Positions are centred on 16 before patch width is counted:
// extent 4 with s 8 gives q 0.5, step 0.25 and offset 0.25, hence 8 and 16.
std::vector<float> axis_list(int64_t extent, float s) {
    const int64_t      n = extent / 2;
    std::vector<float> out;
    if (n < 1) {
        return out;
    }
    const float q      = float(extent) / s;
    const float step   = q / float(n);
    const float offset = (1.0f - q) * 0.5f;
    for (int64_t i = 0; i < n; ++i) {
        out.push_back((float(i) * step + offset) * 32.0f);
    }
    return out;
}

AxisLists axis_lists(int64_t height, int64_t width) {
    // Both axes share the geometric mean of the sides, so the spacing is equal on rows and columns
    // for even extents, and the longer side simply reaches further out.
    const float s = std::sqrt(float(height * width));
    return { axis_list(height, s), axis_list(width, s) };
}

// The cursor counts the tokens written and must stay equal to a third of the positions' length, so
// positions are appended only through token.
struct Writer {
    PackedSequenceLayout & out;
    int64_t                cursor = 0;

    void token(float t, float h, float w) {
        out.positions.push_back(t);
        out.positions.push_back(h);
        out.positions.push_back(w);
        ++cursor;
    }
    // Frames of one video from time t on; the time after its last frame.
    float video(const AxisLists & axes, int64_t frames, float t) {
        // Tokens run by frame, then row, then column. All tokens of a frame share one time, which
        // moves on only after the frame is written.
        for (int64_t f = 0; f < frames; ++f) {
            for (float h : axes.rows) {
                for (float w : axes.cols) {
                    token(t, h, w);
                }
            }
            t = t + frame_advance(f);
        }
        return t;
    }
    // Two planes of n sound latents from time m on.
    void sound(int64_t n, float m, const AxisLists & axes) {
        // The two planes share their times and differ only in the column position, the first
        // taking the leftmost and the second the rightmost column. All n tokens of one plane come
        // before the other; without columns both sit at 0.
        const float wf = axes.cols.empty() ? 0.0f : axes.cols.front();
        const float wl = axes.cols.empty() ? 0.0f : axes.cols.back();
        for (float w : { wf, wl }) {
            for (int64_t i = 0; i < n; ++i) {
                token(m + float(i), 0.0f, w);
            }
        }
    }
    // The end is taken from the cursor, so the caller saves the start, writes the tokens and only
    // then cuts.
    void cut(int64_t start, int32_t kind, int32_t source, int64_t row) {
        out.segments.push_back({ start, cursor, kind, source });
        out.modulation_spans.push_back({ start, cursor, row });
    }
};

PackedSequenceLayout refuse(std::string * error, const std::string & why) {
    if (error) {
        *error = why;
    }
    return {};
}

} // namespace

int64_t video_span(int64_t k) {
    static const int64_t kSpans[5] = { 1, 4, 4, 4, 4 };
    // The second modulus step keeps a negative k in range: -1 maps to entry 4, and 5 wraps to
    // entry 0.
    return kSpans[((k % 5) + 5) % 5];
}

int32_t find_or_add_timestep(std::vector<float> & list, float t) {
    for (size_t i = 0; i < list.size(); ++i) {
        // Only exactly equal timesteps share an entry. The returned index is the timestep's column
        // in the modulation table.
        if (list[i] == t) {
            return int32_t(i);
        }
    }
    list.push_back(t);
    return int32_t(list.size() - 1);
}

// All checks come before the first token is written, so the indexing further down relies on them.
// Text, conditions, target sound and target video are then appended in that order through one
// cursor, which leaves the modulation spans adjacent and covering every token.
PackedSequenceLayout build_layout_for_shapes(int64_t text_tokens, int64_t frames, int64_t height, int64_t width,
                                             int64_t sound_latents,
                                             const std::vector<ConditionVideoShape> & condition_videos,
                                             const std::vector<int64_t> & condition_audio_lengths,
                                             const dv::Tensor<int> & keyframes,
                                             const std::vector<MiniMaxH3ReferenceBlock> & reference_blocks,
                                             const dv::Tensor<int> & text_tags, float video_timestep,
                                             float audio_timestep, std::string * error) {
    if (text_tags.numel() != 0 && text_tags.numel() < text_tokens) {
        return refuse(error, std::to_string(text_tags.numel()) + " text tags for " + std::to_string(text_tokens) +
                                 " text tokens");
    }
    // Keyframes are read only when there are no reference blocks, so their count matters only
    // then.
    if (reference_blocks.empty() && keyframes.numel() != 0 &&
        keyframes.numel() < int64_t(condition_videos.size())) {
        return refuse(error, std::to_string(keyframes.numel()) + " keyframes for " +
                                 std::to_string(condition_videos.size()) + " condition videos");
    }
    const int64_t n_videos = int64_t(condition_videos.size());
    const int64_t n_audios = int64_t(condition_audio_lengths.size());
    for (const MiniMaxH3ReferenceBlock & b : reference_blocks) {
        const bool reads_audio = b.kind == kBlockAudio || b.kind == kBlockVideoAudio;
        const bool reads_video = b.kind == kBlockImage || b.kind == kBlockVideo || b.kind == kBlockVideoAudio;
        // An index the block does not read may be negative, but never past the end. An audio block
        // may still name a video, whose columns then place its sound.
        if (b.kind < kBlockImage || b.kind > kBlockVideoAudio || b.video >= n_videos || b.audio >= n_audios ||
            (reads_audio && b.audio < 0) || (reads_video && b.video < 0)) {
            return refuse(error, "a reference block (kind " + std::to_string(b.kind) + ") names video " +
                                     std::to_string(b.video) + " and audio " + std::to_string(b.audio) + " of " +
                                     std::to_string(n_videos) + " videos and " + std::to_string(n_audios) +
                                     " audios");
        }
    }

    PackedSequenceLayout out;
    Writer               w{ out };
    const AxisLists      target = axis_lists(height, width);

    // 1. Text.
    for (int64_t i = 0; i < text_tokens; ++i) {
        w.token(float(i), 0.0f, 0.0f);
    }
    out.segments.push_back({ 0, text_tokens, kSegmentText, -1 });
    // Conditions are treated as nearly noise-free: their timesteps are raised to at least 0.999
    // for video and 1.0 for sound. With both targets at 0.5 the list becomes 0.5, 0.999, 1.0, and
    // A and B are both 0.
    const int32_t A = find_or_add_timestep(out.timesteps, video_timestep);
    const int32_t B = find_or_add_timestep(out.timesteps, audio_timestep);
    const int32_t C = find_or_add_timestep(out.timesteps, video_timestep > 0.999f ? video_timestep : 0.999f);
    const int32_t D = find_or_add_timestep(out.timesteps, audio_timestep > 1.0f ? audio_timestep : 1.0f);
    if (text_tokens > 0) {
        // Without tags every text token is kind 1. A tag from 0 to 2 keeps the row inside the
        // column of timestep A.
        auto tag = [&](int64_t i) { return text_tags.numel() == 0 ? 1 : text_tags.data()[i]; };
        int64_t s = 0;
        for (int64_t i = 1; i <= text_tokens; ++i) {
            // The loop runs one step past the last token to close the final run, and the first
            // test keeps tag from being read there. Tags 1, 1, 0 with A at 0 give spans 0 to 2 on
            // row 1 and 2 to 3 on row 0.
            if (i == text_tokens || tag(i) != tag(s)) {
                out.modulation_spans.push_back({ s, i, 3 * int64_t(A) + tag(s) });
                s = i;
            }
        }
    }
    float m = float(text_tokens);

    // 2-3. Conditions.
    if (!reference_blocks.empty()) {
        for (const MiniMaxH3ReferenceBlock & b : reference_blocks) {
            // Sound and video of one block both start at m0, so they overlap in time although the
            // sound tokens come first in the sequence.
            const float m0        = m;
            float       audio_end = m0;
            if (b.kind == kBlockAudio || b.kind == kBlockVideoAudio) {
                const int64_t   n    = condition_audio_lengths[size_t(b.audio)];
                const AxisLists axes = b.video >= 0 ? axis_lists(condition_videos[size_t(b.video)].height,
                                                                 condition_videos[size_t(b.video)].width)
                                                    : target;
                const int64_t   s    = w.cursor;
                w.sound(n, m0, axes);
                w.cut(s, kSegmentConditionAudio, b.audio, 3 * int64_t(D) + 2);
                const float end = float(n) + m0;
                audio_end       = end > m0 ? end : m0;
                if (b.kind == kBlockAudio) {
                    m = audio_end;
                    continue;
                }
            }
            const ConditionVideoShape & v = condition_videos[size_t(b.video)];
            const int64_t               s = w.cursor;
            const float                 t = w.video(axis_lists(v.height, v.width), v.frames, m0);
            w.cut(s, kSegmentConditionVideo, b.video, 3 * int64_t(C));
            // An image takes one unit of time whatever its frame advance. A block with both parts
            // ends at the later one: 10 sound latents against 2 video frames end at m0 + 10, not
            // m0 + 8.33.
            const float video_end = b.kind == kBlockImage ? m0 + 1.0f : t;
            const float other     = b.kind == kBlockVideoAudio ? audio_end : m0;
            m                     = video_end > other ? video_end : other;
        }
    } else {
        float total = 0.0f;
        for (int64_t f = 0; f < frames; ++f) {
            total = total + frame_advance(f);
        }
        // This is the time of the target's last pixel frame: with 2 latent frames total is 8.33,
        // so last is m + 6.67, and with a single frame it equals m.
        const float last = (total + m) + (-kFrameTime);
        for (int64_t idx = 0; idx < n_videos; ++idx) {
            const ConditionVideoShape & v    = condition_videos[size_t(idx)];
            // A nonzero keyframe entry puts the whole condition at the end of the target,
            // otherwise at its start. Every frame of it shares that time, and m does not move, so
            // the target still begins at m.
            const float                 t    = keyframes.numel() != 0 && keyframes.data()[idx] != 0 ? last : m;
            const AxisLists             axes = axis_lists(v.height, v.width);
            const int64_t               s    = w.cursor;
            for (int64_t f = 0; f < v.frames; ++f) {
                for (float h : axes.rows) {
                    for (float c : axes.cols) {
                        w.token(t, h, c);
                    }
                }
            }
            w.cut(s, kSegmentConditionVideo, int32_t(idx), 3 * int64_t(C));
        }
    }

    // 4. Target sound, from the same time as the target video.
    int64_t s = w.cursor;
    w.sound(sound_latents, m, target);
    // This span carries the bare timestep index B, whereas the cut below records the modulation
    // row 3 * B + 2.
    out.audio_span = { s, w.cursor, B };
    w.cut(s, kSegmentTargetAudio, -1, 3 * int64_t(B) + 2);

    // 5. Target video.
    s = w.cursor;
    // The sound left m unchanged, so both targets start together. The returned end time is dropped
    // because nothing follows.
    w.video(target, frames, m);
    out.video_span = { s, w.cursor, A };
    w.cut(s, kSegmentTargetVideo, -1, 3 * int64_t(A));
    return out;
}

CurveLookup curve_lookup(const std::vector<float> & timesteps, int64_t grid, std::string * error) {
    CurveLookup out;
    // Up to 2^24 a float holds every row number exactly, which the product with grid - 1 depends
    // on.
    if (grid < 2 || grid > int64_t(1) << 24) {
        if (error) {
            *error = "an AdaLN curve table of " + std::to_string(grid) + " rows has no two rows to interpolate";
        }
        return out;
    }
    for (float x : timesteps) {
        if (!std::isfinite(x)) {
            if (error) {
                *error = "a timestep that is not finite has no place on the AdaLN curve";
            }
            // Entries already gathered for earlier timesteps are dropped too, so a failure gives
            // an empty lookup.
            return {};
        }
        x             = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
        // The timestep becomes a fractional row: 0.6 on 5 rows is 2.4, so lower is 2, upper 3 and
        // fraction 0.4.
        const float g = x * float(grid - 1);
        int32_t     lo = int32_t(std::floor(g));
        // A timestep of 1 lands on the last row itself; stepping back one row with fraction 1
        // keeps upper inside the table.
        if (lo > grid - 2) {
            lo = int32_t(grid - 2);
        }
        out.lower.push_back(lo);
        out.upper.push_back(lo + 1);
        out.fraction.push_back(g - float(lo));
    }
    return out;
}

// Keeping this and the sine out of line leaves two separate library calls, which the compiler
// could otherwise merge into one combined call with different rounding.
__attribute__((noinline)) float rope_table_cosf(float angle) {
    return cosf(angle);
}

__attribute__((noinline)) float rope_table_sinf(float angle) {
    return sinf(angle);
}

std::vector<float> host_rope_table(const std::vector<float> & inv_freq, const std::vector<float> & positions) {
    const size_t       n      = inv_freq.size();
    const size_t       tokens = positions.size() / 3;
    std::vector<float> out(tokens * 3 * n * 4, 0.0f);
    if (positions.size() < 3 || n == 0) {
        return out;
    }
    for (size_t k = 0; k < tokens; ++k) {
        for (size_t a = 0; a < 3; ++a) {
            for (size_t j = 0; j < n; ++j) {
                const float angle = inv_freq[j] * positions[3 * k + a];
                const float c = rope_table_cosf(angle), s = rope_table_sinf(angle);
                // Entries run by token, axis, then frequency, four floats each, which matches a
                // [2, 2, 3 * n, tokens] table. With n 16, token 1, axis 2 and frequency 3 start at
                // float 332.
                float *     o = out.data() + ((k * 3 + a) * n + j) * 4;
                o[0] = c;
                o[1] = -s;
                o[2] = s;
                o[3] = c;
            }
        }
    }
    return out;
}

std::vector<int32_t> modulation_rows(const std::vector<TokenModulationSpan> & spans) {
    std::vector<int32_t> rows;
    for (const TokenModulationSpan & s : spans) {
        // Start serves only to get the length, so the spans must be in order and without gaps from
        // token 0. Spans 0 to 2 on row 1 and 2 to 5 on row 3 give 1, 1, 3, 3, 3.
        rows.insert(rows.end(), size_t(s.end - s.start), int32_t(s.row));
    }
    return rows;
}

} // namespace MiniMaxH3

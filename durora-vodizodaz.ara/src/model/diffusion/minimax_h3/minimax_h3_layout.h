// MiniMax-H3's packed token sequence, laid out on the host before a graph
// is built: text, condition blocks, target sound and target video in one
// sequence, with each token's rotary position (time, row, column), the
// source tensor every run of tokens is cut from (segments), the row of the
// AdaLN modulation table every run takes (spans) and the distinct
// timesteps the graph embeds.
//
// Time counts in 1/40 s: a pixel frame lasts 5/3, a sound latent 1; a
// latent frame k spans {1, 4, 4, 4, 4}[k mod 5] pixel frames. Every
// position is computed in single precision in a fixed order (this file
// compiles with -ffp-contract=off), so a port that follows the same steps
// gets the same bits.
//
// The per-block modulation table holds three rows per timestep: row
// 3i + k is timestep i's kind k (0 video, 1 text, 2 sound); the final
// layer's table holds one row per timestep.
#pragma once

#include "conditioning/conditioner.h"
#include "core/tensor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace MiniMaxH3 {

struct TokenModulationSpan {
    int64_t start = 0;
    int64_t end   = 0;  // one past the last token
    int64_t row   = 0;
};

enum SequenceSegmentKind : int32_t {
    kSegmentText           = 0,
    kSegmentConditionVideo = 1,
    kSegmentConditionAudio = 2,
    kSegmentTargetAudio    = 3,
    kSegmentTargetVideo    = 4,
};

struct SequenceSegment {
    int64_t start        = 0;
    int64_t end          = 0;
    int32_t kind         = kSegmentText;
    int32_t source_index = -1;  // the condition video or audio of kinds 1 and 2
};

// One condition video or image in latent units (a picture: 1 frame).
struct ConditionVideoShape {
    int64_t width  = 0;
    int64_t height = 0;
    int64_t frames = 0;
};

enum ReferenceBlockKind : int32_t {
    kBlockImage      = 0,
    kBlockVideo      = 1,
    kBlockAudio      = 2,
    kBlockVideoAudio = 3,
};

struct PackedSequenceLayout {
    std::vector<float>               positions;  // (t, h, w) per token
    std::vector<TokenModulationSpan> modulation_spans;
    std::vector<SequenceSegment>     segments;
    TokenModulationSpan              video_span;  // row: the video timestep's index
    TokenModulationSpan              audio_span;  // row: the audio timestep's index
    std::vector<float>               timesteps;

    int64_t tokens() const { return int64_t(positions.size() / 3); }
};

struct CurveLookup {
    std::vector<int32_t> lower;
    std::vector<int32_t> upper;
    std::vector<float>   fraction;
};

// Pixel frames latent frame k spans.
int64_t video_span(int64_t k);

// The layout of one step. Keyframes and reference blocks are the two
// layouts of the condition tokens; the keyframes are read only when there
// are no reference blocks. Timesteps are 1 - sigma. A reference block
// that names a video or audio it may not, text tags or keyframes fewer
// than what they describe: an empty layout and *error says why (the
// stage refuses these before it lays out).
PackedSequenceLayout build_layout_for_shapes(int64_t text_tokens, int64_t frames, int64_t height, int64_t width,
                                             int64_t sound_latents,
                                             const std::vector<ConditionVideoShape> & condition_videos,
                                             const std::vector<int64_t> & condition_audio_lengths,
                                             const dv::Tensor<int> & keyframes,
                                             const std::vector<MiniMaxH3ReferenceBlock> & reference_blocks,
                                             const dv::Tensor<int> & text_tags, float video_timestep,
                                             float audio_timestep, std::string * error = nullptr);

// The index of the first element equal to t, appending t when none is.
int32_t find_or_add_timestep(std::vector<float> & list, float t);

// Each timestep's two rows of a curve table of `grid` rows and the
// fraction between them. A grid under 2 rows or a timestep that is not
// finite: an empty lookup and *error says why.
CurveLookup curve_lookup(const std::vector<float> & timesteps, int64_t grid, std::string * error = nullptr);

// tokens x 3 x n x 4 floats: per token, axis and inverse frequency the
// rotation (cos, -sin, sin, cos), read as [2, 2, 3n, tokens].
std::vector<float> host_rope_table(const std::vector<float> & inv_freq, const std::vector<float> & positions);
float              rope_table_cosf(float angle);
float              rope_table_sinf(float angle);

// The modulation row of every token, from spans that cover the sequence
// in order: the index a block gathers its shift, scale and gate by.
std::vector<int32_t> modulation_rows(const std::vector<TokenModulationSpan> & spans);

} // namespace MiniMaxH3

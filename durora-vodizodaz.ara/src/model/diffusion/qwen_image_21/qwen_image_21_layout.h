// The joint token sequence of one Qwen Image 2.1 evaluation and the record
// of how an evaluation treats its prefix.
//
// The prompt holds a run of vision tokens for every reference image; the
// layout puts that image's latent tokens in place of the run, appends the
// target's latent tokens, gives every token a three-axis rotary position
// and cuts the sequence into segments for the block-causal attention.
// Everything before the target is the prefix: it never sees the target and
// is modulated at timestep 0, so its keys and values can be recorded once
// per sampling run and read back at later steps.
#pragma once

#include "core/tensor.h"
#include "dade.h"
#include "model/common/rope.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Qwen {

struct QwenImage21Segment {
    int64_t start  = 0;
    int64_t end    = 0;
    int64_t source = 0;   // text: first text-encoder row; image: text index it replaces
    int32_t slot   = -1;  // -1 text; reference k is k, the target the reference count
};

struct QwenImage21Layout {
    std::vector<QwenImage21Segment> segments;
    std::vector<std::vector<float>> positions;
    int64_t                         prefix_tokens = 0;
    Rope::PositionLayout            position_layout;

    // sizes: (height, width) in latent tokens of every reference in slot
    // order, then of the target. Throws std::runtime_error with the three
    // layout messages; token counts that would overflow are refused too.
    static QwenImage21Layout build(int64_t text_length, const dv::Tensor<int> & slot_ids,
                                   const std::vector<std::pair<int64_t, int64_t>> & sizes);

    // One mask per segment: a text segment's [end, end - start] (keys by
    // queries) is 0 where the key is at or before the query and -inf after
    // it; an image segment has none (an empty tensor).
    std::vector<dv::Tensor<float>> segment_masks() const;
};

struct QwenImage21PrefixCache {
    int32_t     mode = 0;  // 0 off, 1 record, 2 read
    std::string key_name;
    std::string cut_group;
    int64_t     token_count = 0;
    dade_type   type        = DADE_TYPE_F32;
    bool *      flag        = nullptr;  // and-ed with each attention's flash report
};

// "qwen_image_2_1.prefix.<identity>.circular.<x><y>"
std::string qwen_image_21_prefix_key(uint64_t identity, bool circular_x, bool circular_y);

// The joint token count W·H + T + Σ (w·h − w·h / 4) in checked 64-bit
// arithmetic; false when a term or the sum would overflow or a size is
// negative.
bool qwen_image_21_token_count(int64_t width, int64_t height, int64_t text,
                               const std::vector<std::pair<int64_t, int64_t>> & refs_wh, int64_t & out);

} // namespace Qwen

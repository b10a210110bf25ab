// The four rotary tables of one LTX-2.5 clip geometry, built once and shared
// by every transformer stage of the process that runs the same geometry.
//
// video_pe rotates the video self-attention by each token's time, height and
// width; audio_pe the audio self-attention by each audio latent's time; the
// two cross tables rotate both sides of the audio-video attention by time
// alone. The tables are split by heads (row = token · heads + head) and are
// held in the process-wide host_shared cache under their inputs, so equal
// inputs find the same tables while some stage still holds them.
#pragma once

#include "model/diffusion/ltxv/ltxv_config.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Ltx25 {

struct DitGeometry;

struct PositionsInputs {
    int64_t                width           = 0;
    int64_t                height          = 0;
    int64_t                frames          = 0;  // keyframe frames included
    int64_t                keyframe_frames = 0;
    int64_t                keyframe_index  = 0;
    int64_t                sound_latents   = 0;
    float                  fps             = 24.0f;
    int64_t                hidden_size               = 0;
    int64_t                num_attention_heads       = 0;
    int64_t                audio_hidden_size         = 0;
    int64_t                audio_cross_attention_dim = 0;
    int64_t                audio_num_attention_heads = 0;
    float                  rope_theta                = 10000.0f;
    std::vector<int32_t>   max_pos;
    std::vector<int32_t>   audio_max_pos;
    std::array<int32_t, 3> scale_factors{ 8, 32, 32 };
    bool                   causal_first_frame      = true;
    bool                   positions_use_midpoints = true;

    // Member by member in declaration order.
    bool operator<(const PositionsInputs & o) const;
};

struct Positions {
    std::vector<float> video_pe;
    std::vector<float> audio_pe;  // empty without sound
    // Empty without sound. One row group per latent frame (row = frame ·
    // heads + head), not per token: every token of a frame has the frame's
    // time, so its rows are the frame's, and the graph repeats them over the
    // frame's tokens instead of the tables holding W · H copies.
    std::vector<float> cross_video_pe;
    std::vector<float> cross_audio_pe;  // empty without sound
};

PositionsInputs positions_inputs(const LTXV::LTXAVConfig & config, const DitGeometry & geometry);
// Aborts on a broken invariant (max_pos not of three values, a width the
// heads do not divide); callers refuse such geometries and configurations.
// The tables are written into the memory of `storage` (its values are
// dropped) where it is large enough: rewriting pages already touched costs a
// fraction of faulting in fresh zero-filled ones.
Positions build_positions(const PositionsInputs & inputs, Positions storage = {});
// The tables of `inputs`, shared. A caller that gives up its tables for new
// ones hands them in as `retiring`: when no one else holds them and the new
// tables must be built, their memory serves the new tables.
std::shared_ptr<const Positions> host_positions(const PositionsInputs & inputs,
                                                std::shared_ptr<const Positions> retiring = nullptr);

} // namespace Ltx25

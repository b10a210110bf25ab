// The hyper-parameters of the LTX audio-video transformer.
//
// LTXAVConfig is a plain value: every user keeps its own copy. The default
// constructor gives the published model's values; detect_from_weights starts
// from them and reads widths, head layouts, layer counts and the optional
// parts a checkpoint carries from its tensor names and the first two extents
// of the stored tensors (never their data). Only block 0 of the transformer
// and of each text connector is looked at for widths and flags; the counts
// scan every name. Detection leaves a field at its default when the tensor
// that gives it is absent, so callers check what they depend on.
#pragma once

#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace LTXV {

struct LTXAVConfig {
    int64_t              in_channels         = 128;
    int64_t              out_channels        = 128;
    int64_t              hidden_size         = 3840;
    int64_t              cross_attention_dim = 4096;
    int64_t              caption_channels    = 3840;
    int64_t              num_attention_heads = 30;
    int64_t              attention_head_dim  = 128;
    int64_t              num_layers          = 28;
    float                rope_theta          = 10000.0f;
    std::vector<int32_t> max_pos             = { 20, 2048, 2048 };  // time, height, width
    int32_t              scale_factor_t      = 8;   // pixel frames per latent frame
    int32_t              scale_factor_h      = 32;  // pixels per latent cell
    int32_t              scale_factor_w      = 32;
    bool                 causal_first_frame  = true;
    float                timestep_scale      = 1000.0f;

    int64_t              audio_in_channels         = 128;
    int64_t              audio_out_channels        = 128;
    int64_t              audio_hidden_size         = 2048;
    int64_t              audio_cross_attention_dim = 2048;
    int64_t              audio_num_attention_heads = 32;
    int64_t              audio_attention_head_dim  = 64;
    std::vector<int32_t> audio_max_pos             = { 20 };
    // its ratio to timestep_scale scales the sigma of the two cross-attention gates
    float                av_ca_timestep_scale      = 1000.0f;
    int64_t              audio_latent_channels     = 8;
    int64_t              audio_latent_bins         = 16;

    bool    has_video_connector              = false;
    int64_t video_connector_dim              = 3840;
    int64_t video_connector_heads            = 30;
    int64_t video_connector_head_dim         = 128;
    int64_t video_connector_layers           = 2;
    int64_t video_connector_registers        = 128;
    bool    video_connector_rope_interleaved = false;
    bool    video_connector_gated_attention  = false;

    bool    has_audio_connector              = false;
    int64_t audio_connector_dim              = 2048;
    int64_t audio_connector_heads            = 32;
    int64_t audio_connector_head_dim         = 64;
    int64_t audio_connector_layers           = 2;
    int64_t audio_connector_registers        = 128;
    bool    audio_connector_rope_interleaved = false;
    bool    audio_connector_gated_attention  = false;

    bool rope_interleaved                = false;  // of every block's attn1
    bool positions_use_midpoints         = true;
    bool cross_attention_adaln           = false;  // prompt tables and AdaLN on the text cross-attention
    bool has_caption_projection          = true;
    bool has_audio_caption_projection    = true;
    bool caption_projection_norm_linear  = true;   // false: the two-layer projection
    bool caption_projection_in_dit       = false;  // the single-linear projection built by the transformer
    bool gated_self_attention            = false;
    bool gated_cross_attention           = false;
    bool video_ff_bias                   = true;
    bool audio_ff_bias                   = true;
    bool has_keyframes_abs_pos_embedding = false;

    // Starts from the defaults and reads what the tensors under prefix (no
    // trailing dot) show; logs the detected sizes at the debug level. Throws
    // std::runtime_error naming the tensor when a block list skips an index
    // or an index reaches dv::kMaxCountedBlocks.
    static LTXAVConfig detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix);
    // (heads, head width) of a stream of width w; gate_heads is the length
    // of a gate-logit bias, 0 when there is none.
    static std::pair<int64_t, int64_t> infer_attention_layout(int64_t width, int64_t gate_heads);
};

// The largest index + 1 of the names that begin with prefix and hold marker
// followed by an index and a dot; 0 when none does. Indices go through
// dv::checked_block_index; a list whose indices leave a hole between the
// lowest and the highest throws std::runtime_error naming a tensor past it.
int count_prefix_blocks(const TensorStorageMap & tensors, const std::string & prefix, const std::string & marker);

} // namespace LTXV

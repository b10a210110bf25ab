// One layer of the LTX audio-video transformer and its helpers.
//
// A layer holds a video and an audio token stream: each gets self-attention
// and cross-attention to its own text context, then the streams attend to
// each other (audio to video, video to audio) and each runs its
// feed-forward. Every sub-step is modulated by shift, scale and gate values
// (AdaLN): a learned per-layer table plus the timestep embeddings that the
// model block computes once per graph.
//
// Clean and keyframe tokens may take a second timestep: while the stage
// runner builds a graph, clean_token_spans says how many tokens lead and
// trail the video stream, and modulate / apply_gate give those runs value
// index 1 of a two-timestep modulation and the middle run index 0.
#pragma once

#include "model/common/dade_block.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace LTXV {

// The weightless RMS and layer norms of the transformer.
inline constexpr float kNormEps = 1e-6f;

// A child by name as the type that made it; null when absent.
template <typename T> std::shared_ptr<T> child_block(DADEBlock & b, const std::string & name) {
    auto it = b.blocks.find(name);
    return it == b.blocks.end() ? nullptr : std::static_pointer_cast<T>(it->second);
}
// A block's own parameter by name; null when absent.
inline dade_tensor * own_param(DADEBlock & b, const std::string & name) {
    auto it = b.params.find(name);
    return it == b.params.end() ? nullptr : it->second;
}

struct CleanTokenSpans {
    int64_t tokens = 0;  // the video tokens described; 0: spans off
    int64_t head   = 0;  // clean tokens at the start
    int64_t tail   = 0;  // keyframe tokens at the end
};
extern thread_local CleanTokenSpans clean_token_spans;

// x + x · scale + shift, by token span where the spans describe x.
dade_tensor * modulate(dade_context * ctx, dade_tensor * x, dade_tensor * shift, dade_tensor * scale);
// x · gate, likewise.
dade_tensor * apply_gate(dade_context * ctx, dade_tensor * x, dade_tensor * gate);
// x [heads · dim_head, N, B] rotated by a per-head table [2, 2, dim_head / 2,
// heads · N] (entry h + heads · n); aborts unless x's width is heads · dim_head.
dade_tensor * apply_hidden_rope(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, int64_t heads,
                                int64_t dim_head, bool rope_interleaved);

class CrossAttention : public DADEBlock {
  public:
    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t dim_head, bool gated,
                   bool rope_interleaved);
    // x [query_dim, Nq, B]; context [context_dim, Nk, B] or null for
    // self-attention; pe rotates the queries (and the keys without k_pe).
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context, dade_tensor * mask,
                          dade_tensor * pe, dade_tensor * k_pe);

    int64_t heads;
    int64_t dim_head;
    bool    rope_interleaved;
};

class BasicAVTransformerBlock : public DADEBlock {
  public:
    BasicAVTransformerBlock(int64_t hidden_size, int64_t audio_hidden_size, int64_t heads, int64_t audio_heads,
                            int64_t head_dim, int64_t audio_head_dim, int64_t context_dim, int64_t audio_context_dim,
                            bool gated, bool cross_attention_adaln, bool rope_interleaved, bool video_ff_bias,
                            bool audio_ff_bias);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    // (vx, ax); ax comes back as it was given when it holds no token.
    std::pair<dade_tensor *, dade_tensor *>
    forward(DADERunnerContext * ctx, dade_tensor * vx, dade_tensor * ax, dade_tensor * context,
            dade_tensor * audio_context, dade_tensor * text_mask, dade_tensor * timestep, dade_tensor * audio_timestep,
            dade_tensor * video_pe, dade_tensor * audio_pe, dade_tensor * cross_video_pe, dade_tensor * cross_audio_pe,
            dade_tensor * av_ca_video_scale_shift, dade_tensor * av_ca_audio_scale_shift, dade_tensor * av_ca_a2v_gate,
            dade_tensor * av_ca_v2a_gate, dade_tensor * prompt_timestep, dade_tensor * audio_prompt_timestep,
            dade_tensor * self_mask);

    // Rows first .. first + count - 1 (count < 0: to the last) of table
    // [width, rows] + embedding [width · rows, T], each [width, 1, T].
    static std::vector<dade_tensor *> get_ada_values(DADERunnerContext * ctx, dade_tensor * table,
                                                     dade_tensor * embedding, int64_t width, int64_t rows,
                                                     int64_t first = 0, int64_t count = -1);
    // The update of the text cross-attention; the caller adds it.
    dade_tensor * apply_text_cross_attention(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                             CrossAttention & attention, dade_tensor * table,
                                             dade_tensor * prompt_table, dade_tensor * embedding,
                                             dade_tensor * prompt_embedding, int64_t width, dade_tensor * mask);

    int64_t hidden_size;
    int64_t audio_hidden_size;
    bool    cross_attention_adaln;
};

} // namespace LTXV

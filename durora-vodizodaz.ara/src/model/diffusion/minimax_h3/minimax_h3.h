// The MiniMax-H3 audio-video diffusion transformer: it denoises a video
// latent and a sound latent together in one packed sequence with the
// refined text and the condition tokens (minimax_h3_layout.h).
//
// One class serves every owner through StageOwnership: the whole model,
// a stage's range of blocks (the embedders with the first stage, the
// final layer with the last), or only the text projection and token
// refiner. It offers graph steps instead of one forward, so each owner
// composes what it holds: refine_context, time_embedding, embed_sequence,
// run_blocks and epilogue.
#pragma once

#include "model/diffusion/minimax_h3/minimax_h3_blocks.h"
#include "model/diffusion/minimax_h3/minimax_h3_layout.h"

#include <utility>
#include <vector>

namespace MiniMaxH3 {

class TimeEmbedder : public DADEBlock {
  public:
    TimeEmbedder(int64_t in, int64_t hidden, int64_t out);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class FinalLayer : public DADEBlock {
  public:
    explicit FinalLayer(const Config & config);
    // (video tokens [patch features, video tokens], sound tokens
    // [audio_channels, 2 * sound latents]).
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb,
                                                    const TokenModulationSpan & video_span,
                                                    const TokenModulationSpan & audio_span);

    Config config;
};

class MiniMaxH3Transformer3DModel : public DADEBlock {
  public:
    MiniMaxH3Transformer3DModel(const Config & config, const StageOwnership & ownership);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    // The resident inverse frequencies, or none.
    std::vector<float> read_rope_inv_freq();
    // [text_dim or hidden_size, text tokens] -> [hidden_size, text tokens].
    dade_tensor * refine_context(DADERunnerContext * ctx, dade_tensor * context);
    // [time_embed_dim, T]: the full variant from the frequency embedding
    // [time_freq_dim, T], the curve variant from the lookup's inputs
    // (I32 [T], I32 [T], F32 [1, T]).
    dade_tensor * time_embedding(DADERunnerContext * ctx, dade_tensor * frequency_embedding, dade_tensor * lower,
                                 dade_tensor * upper, dade_tensor * fraction);
    // video [W, H, T, video_channels], sound [S, 2, audio_channels] and the
    // condition tensors in the layout's order -> [hidden_size, tokens, 1].
    dade_tensor * embed_sequence(DADERunnerContext * ctx, dade_tensor * video, dade_tensor * sound,
                                 dade_tensor * context, const std::vector<dade_tensor *> & condition_videos,
                                 const std::vector<dade_tensor *> & condition_audios,
                                 const std::vector<SequenceSegment> & segments);
    // The held blocks; rows (I32 [tokens]) is the layout's modulation_rows.
    dade_tensor * run_blocks(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb, dade_tensor * rows,
                             dade_tensor * rope);
    // (video velocity [W, H, T, video_channels], sound velocity [S, 2,
    // audio_channels, batch]).
    std::pair<dade_tensor *, dade_tensor *> epilogue(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb,
                                                     const TokenModulationSpan & video_span,
                                                     const TokenModulationSpan & audio_span, int64_t width,
                                                     int64_t height, int64_t frames, int64_t sound_latents,
                                                     int64_t batch);

    Config  config;
    int64_t first_block;
    int64_t end_block;
    bool    embedders;
    bool    final_layer;
    bool    refiner;
    bool    shared_tables;
};

} // namespace MiniMaxH3

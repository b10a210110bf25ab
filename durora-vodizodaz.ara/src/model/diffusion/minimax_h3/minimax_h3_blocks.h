// MiniMax-H3's repeated blocks: the transformer block, whose normalised
// inputs are shifted and scaled and whose residual branches are gated by
// vectors projected from the time embedding (AdaLN), and the token
// refiner's plain pre-norm blocks.
//
// The modulation differs per run of tokens: each token takes the row of the
// modulation table its span names (text, video and sound tokens, and tokens
// of different timesteps, apart inside one sequence). A block gathers each
// vector per token from one row index, so its graph has the same nodes for
// two spans or two thousand; the values are those of modulating each span
// with its own row.
#pragma once

#include "model/diffusion/minimax_h3/minimax_h3_config.h"
#include "model/diffusion/minimax_h3/minimax_h3_layers.h"

namespace MiniMaxH3 {

class AdaLayerNormModulation : public DADEBlock {
  public:
    AdaLayerNormModulation(int64_t in, int64_t hidden, int32_t vectors, int32_t kinds, bool silu, bool f32_weights);
    // [in, T] -> [hidden * vectors * kinds, T]: kind k of column i, vector v
    // at ((k * vectors) + v) * hidden.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * time_embedding);

    int64_t hidden;
    int32_t vectors;
    int32_t kinds;
    bool    silu;
};

// The modulation's vector `index` of every token: rows is an I32 [tokens]
// input holding each token's column of the table viewed as [vectors *
// hidden, kinds * T].
dade_tensor * modulation_vector(DADERunnerContext * ctx, dade_tensor * modulation, dade_tensor * rows,
                                int64_t hidden, int32_t vectors, int32_t index);
// x + x * scale + shift, each token with the vectors of its span's row
// (rows: the spans' rows spread over their tokens, modulation_rows).
dade_tensor * modulate_segments(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * modulation, dade_tensor * rows,
                                int64_t hidden, int32_t shift_index, int32_t scale_index);
// residual + branch * gate, each token with its span's gate.
dade_tensor * gated_residual_segments(DADERunnerContext * ctx, dade_tensor * residual, dade_tensor * branch,
                                      dade_tensor * modulation, dade_tensor * rows, int64_t hidden,
                                      int32_t gate_index);

class TransformerBlock : public DADEBlock {
  public:
    explicit TransformerBlock(const Config & config);
    // x [hidden, tokens], rows the tokens' modulation rows (I32 [tokens]).
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * time_embedding, dade_tensor * rows,
                          dade_tensor * rope);

    Config config;
};

class TokenRefinerBlock : public DADEBlock {
  public:
    explicit TokenRefinerBlock(const Config & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class TokenRefiner : public DADEBlock {
  public:
    explicit TokenRefiner(const Config & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t layers;
};

} // namespace MiniMaxH3

// The sinusoidal timestep embedder of the diffusion transformers: the
// embedding of t over `frequency_size` frequencies, then "mlp.0" (to the
// hidden width), SiLU and "mlp.2" (to the output width), both with biases
// and F32 weights.
#pragma once

#include "model/common/dade_block.h"

#include <cstdint>

class TimestepEmbedder : public DADEBlock {
  public:
    // out_channels < 1: the hidden width.
    TimestepEmbedder(int64_t hidden_size, int64_t frequency_size = 256, int64_t out_channels = 0);
    // t [N] -> [out, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * t);

    int64_t frequency_size;
};

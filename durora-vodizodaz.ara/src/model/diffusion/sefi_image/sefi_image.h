// SeFi-Image's conditioning: two timesteps (semantic and texture) instead
// of one. Each is embedded sinusoidally without the Flux models' factor of
// 1000 and projected to half the transformer width; the halves joined,
// semantic first, are the conditioning vector every modulation reads.
#pragma once

#include "model/common/dade_block.h"

#include <cstdint>

namespace SefiImage {

// linear_2(SiLU(linear_1(x))), no biases.
class SefiTimestepEmbedding : public DADEBlock {
  public:
    SefiTimestepEmbedding(int64_t in_dim, int64_t out_dim);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class SefiDualTimestepEmbeddings : public DADEBlock {
  public:
    // Throws BlockLoadError for an odd embedding width: the width comes
    // from the weights, and the two halves must be equal.
    SefiDualTimestepEmbeddings(int64_t frequency_dim, int64_t embedding_dim);
    // One timestep per batch element each -> [embedding_dim, N].
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * semantic_timesteps, dade_tensor * texture_timesteps);

    int64_t frequency_dim;
};

} // namespace SefiImage

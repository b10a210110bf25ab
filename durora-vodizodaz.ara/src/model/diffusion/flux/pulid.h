// PuLID's identity cross-attention: the image tokens attend over a short
// sequence of identity feature tokens, and the caller adds the (weighted)
// result to the image tokens between transformer blocks.
#pragma once

#include "model/common/dade_block.h"

#include <cstdint>

class PuLIDPerceiverAttentionCA : public DADEBlock {
  public:
    PuLIDPerceiverAttentionCA(int64_t dim, int64_t dim_head, int64_t heads, int64_t kv_dim);

    // x [kv_dim, L_x, N] the identity tokens, latents [dim, L, N] the image
    // tokens -> [dim, L, N].
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * latents);

    int64_t dim;
    int64_t dim_head;
    int64_t heads;
    int64_t kv_dim;
    int64_t inner_dim;
};

// The timestep embedder's two layers over the sinusoidal embedding.
#include "model/diffusion/dit/timestep_embedder.h"

#include "core/dade_extend.h"

#include <memory>

// Maps timesteps to conditioning vectors through two linear layers; the constructor stores them
// under their weight names and forward looks them up by the same names, so a renamed key must
// change in both.
TimestepEmbedder::TimestepEmbedder(int64_t hidden_size, int64_t frequency_size_in, int64_t out_channels) :
    frequency_size(frequency_size_in) {
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_size, hidden_size, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, out_channels >= 1 ? out_channels : hidden_size, true, true);
}

dade_tensor * TimestepEmbedder::forward(DADERunnerContext * ctx, dade_tensor * t) {
    dade_tensor * e = dade_ext_timestep_embedding(ctx->dade_ctx, t, int(frequency_size), 10000, 1.0f);
    e               = std::static_pointer_cast<Linear>(blocks["mlp.0"])->forward(ctx, e);
    // Overwrites the output of "mlp.0", which nothing else reads.
    e               = dade_silu_inplace(ctx->dade_ctx, e);
    return std::static_pointer_cast<Linear>(blocks["mlp.2"])->forward(ctx, e);
}

// SeFi-Image's dual timestep embedding.
#include "model/diffusion/sefi_image/sefi_image.h"

#include "core/dade_extend.h"

#include <string>

namespace SefiImage {

// Embeds a semantic and a texture timestep apart and joins the results into one vector. The dual
// class owns two embedders with separate weights, each a pair of bias-free linear layers that
// yields half of the final width.
SefiTimestepEmbedding::SefiTimestepEmbedding(int64_t in_dim, int64_t out_dim) {
    blocks["linear_1"] = std::make_shared<Linear>(in_dim, out_dim, false);
    blocks["linear_2"] = std::make_shared<Linear>(out_dim, out_dim, false);
}

dade_tensor * SefiTimestepEmbedding::forward(DADERunnerContext * ctx, dade_tensor * x) {
    auto l1 = std::static_pointer_cast<Linear>(blocks["linear_1"]);
    auto l2 = std::static_pointer_cast<Linear>(blocks["linear_2"]);
    // The SiLU may overwrite its input because nothing else reads the first layer's output.
    return l2->forward(ctx, dade_silu_inplace(ctx->dade_ctx, l1->forward(ctx, x)));
}

SefiDualTimestepEmbeddings::SefiDualTimestepEmbeddings(int64_t frequency_dim, int64_t embedding_dim) :
    frequency_dim(frequency_dim) {
    // The halves must add up to the full width: 7 would give 3 + 3 = 6.
    if (embedding_dim % 2 != 0) {
        throw BlockLoadError("dual_time_embed: embedding_dim % 2 == 0 does not hold (embedding width " +
                             std::to_string(embedding_dim) + ")");
    }
    blocks["semantic_embedder"] = std::make_shared<SefiTimestepEmbedding>(frequency_dim, embedding_dim / 2);
    blocks["texture_embedder"]  = std::make_shared<SefiTimestepEmbedding>(frequency_dim, embedding_dim / 2);
}

dade_tensor * SefiDualTimestepEmbeddings::forward(DADERunnerContext * ctx, dade_tensor * semantic_timesteps,
                                                  dade_tensor * texture_timesteps) {
    dade_context * c  = ctx->dade_ctx;
    // Uses the width both embedders were built with as their input size.
    dade_tensor *  es = dade_ext_timestep_embedding(c, semantic_timesteps, int(frequency_dim), 10000, 1.0f);
    dade_tensor *  et = dade_ext_timestep_embedding(c, texture_timesteps, int(frequency_dim), 10000, 1.0f);
    auto semantic = std::static_pointer_cast<SefiTimestepEmbedding>(blocks["semantic_embedder"]);
    auto texture  = std::static_pointer_cast<SefiTimestepEmbedding>(blocks["texture_embedder"]);
    // Semantic fills the first half of axis 0, texture the second; swapping them keeps the shape
    // but changes the meaning.
    return dade_concat(c, semantic->forward(ctx, es), texture->forward(ctx, et), 0);
}

} // namespace SefiImage

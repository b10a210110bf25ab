// The Hunyuan video transformer: its condition projectors (the text token
// refiner and the ByT5 mapper; the vision projector is WAN::MLPProj), its
// hyper-parameters read from the names and shapes of the weights, and the
// block tree of double- and single-stream Flux blocks over 3-D patches of a
// video latent.
//
// Detection collects every shape first and derives the head count from the
// key norm's width only after the walk, so the order of the weight files
// never changes the result; a weight set whose widths no tree fits is
// refused with the failed check's text before any tensor is declared.
#pragma once

#include "model/common/dade_block.h"
#include "model/diffusion/wan/wan.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace Hunyuan {

class IndividualTokenRefinerBlock : public DADEBlock {
  public:
    IndividualTokenRefinerBlock(int64_t heads, int64_t head_dim, int64_t mlp_ratio, bool qkv_bias);
    // x [W, L, N], c the conditioning vector [W, 1, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c, dade_tensor * mask);

    int64_t num_heads;
};

class IndividualTokenRefiner : public DADEBlock {
  public:
    IndividualTokenRefiner(int64_t heads, int64_t head_dim, int depth, int64_t mlp_ratio, bool qkv_bias);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c, dade_tensor * mask);

    int depth;
};

// Projects the text-encoder tokens and refines them with gated
// self-attention blocks conditioned on the timestep and the tokens' mean.
class TokenRefiner : public DADEBlock {
  public:
    TokenRefiner(int64_t in_width, int64_t heads, int64_t head_dim, int depth, int64_t mlp_ratio, bool qkv_bias);
    // x [in_width, L, N], timesteps [N] -> [heads · head_dim, L, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * mask);
};

// Three GELU-joined linears over layer-normalised ByT5 tokens (inner width
// 2048 whatever the output).
class ByT5Mapper : public UnaryBlock {
  public:
    ByT5Mapper(int64_t in_width, int64_t out_width);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

struct HunyuanVideoConfig {
    std::tuple<int, int, int> patch_size{ 1, 2, 2 };  // frames, rows, columns
    int64_t                   in_channels    = 65;
    int64_t                   out_channels   = 32;
    int64_t                   hidden_size    = 2048;
    int64_t                   vec_in_dim     = 0;
    int64_t                   context_in_dim = 3584;
    int64_t                   vision_in_dim  = 0;
    float                     mlp_ratio      = 4.0f;
    int32_t                   num_heads      = 16;
    int32_t                   depth          = 54;
    int32_t                   depth_single   = 0;
    bool                      qkv_bias            = true;
    bool                      guidance_embed      = false;
    bool                      byt5_embed          = false;
    bool                      cond_type_embedding = false;
    bool                      time_r_embed        = false;
    bool                      image_conditioned   = false;
    float                     theta               = 256.0f;
    std::vector<int32_t>      axes_dim{ 16, 56, 56 };
    int32_t                   axes_dim_sum = 128;

    // Throws std::runtime_error for a block index the bounded parser refuses.
    static HunyuanVideoConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Throws std::runtime_error naming the failed check for widths no tree
    // can be built from.
    void validate() const;
};

class HunyuanVideoModel : public DADEBlock {
  public:
    // The configuration must have passed validate().
    explicit HunyuanVideoModel(HunyuanVideoConfig config);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    // x [W, H, T, in_channels] -> [W, H, T, out_channels]; every tensor after
    // pe may be null.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe, dade_tensor * guidance, dade_tensor * vector, dade_tensor * byt5,
                          dade_tensor * vision, dade_tensor * timestep_r);
    dade_tensor * forward_orig(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                               dade_tensor * timesteps, dade_tensor * pe, dade_tensor * guidance,
                               dade_tensor * vector, dade_tensor * byt5, dade_tensor * vision,
                               dade_tensor * timestep_r);
    // Row k of the condition-type table added to every token (0 text, 1
    // ByT5, 2 vision); the tokens as they are without the table.
    dade_tensor * add_condition_type(DADERunnerContext * ctx, dade_tensor * tokens, int k);
    // Whether the ByT5 or vision tokens join the sequence when given.
    bool takes_byt5() const { return config.byt5_embed; }
    bool takes_vision() const { return config.vision_in_dim > 0; }

    HunyuanVideoConfig config;
};

} // namespace Hunyuan

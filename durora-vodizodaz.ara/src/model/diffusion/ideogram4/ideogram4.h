// The Ideogram 4 diffusion transformer: its configuration (only the block
// count is read from the weights; every width is fixed), its position ids
// and interleaved multimodal rotary table, and its block tree over one
// sequence of text tokens followed by image tokens.
//
// A text token is 13 hidden-state layers of a language model side by side;
// they are interleaved by hidden unit, normalised and projected. Image
// tokens are the packed latent's cells. Every block is sandwich-normalised
// and modulated by one vector of the timestep; the prediction is the
// negated network output, unpacked back to the latent layout.
#pragma once

#include "core/tensor.h"
#include "model/common/dade_block.h"
#include "model/common/rope.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Ideogram4 {

inline constexpr int64_t LLM_HIDDEN_STATE_LAYERS = 13;

struct Ideogram4Config {
    int64_t              emb_dim           = 4608;
    int64_t              num_layers        = 34;
    int64_t              num_heads         = 18;
    int64_t              intermediate_size = 12288;
    int64_t              adaln_dim         = 512;
    int64_t              in_channels       = 128;
    int64_t              llm_cond_dim      = 53248;
    int64_t              rope_theta        = 5000000;
    float                norm_eps          = 1e-5f;
    int32_t              patch_size        = 2;
    int32_t              ae_channels       = 32;
    std::vector<int32_t> mrope_section     = { 24, 20, 20 };

    int64_t head_dim() const { return emb_dim / num_heads; }
    // The defaults with num_layers from the largest block index under
    // prefix + ".layers." (names under the uncond prefix do not count).
    // Throws std::runtime_error for a block index that is not below 4096.
    static Ideogram4Config detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Throws std::runtime_error naming the size and the rule a configuration
    // breaks (a model that could not be built or run).
    void validate() const;
};

// Text token t at (t, t, t), then the H x W grid row-major at (65536,
// 65536 + row, 65536 + column); the layout records the text and the grid.
Rope::Ids gen_position_ids(int d, int H, int W, Rope::PositionLayout * layout = nullptr);

// Whether an evaluation runs the unconditional model: only without a
// context, with an uncond model loaded and a y holding at least one value.
bool selects_uncond(bool has_context, bool has_uncond, const dv::Tensor<float> * y);

// The packed latent [W, H, ae·p·p, 1] as tokens [ae·p·p, W·H, 1]: latent
// channel i1 + p·i2 + p²·c becomes token feature c + ae·(i1 + p·i2).
dade_tensor * pack_latent(dade_context * ctx, dade_tensor * x, int64_t ae_channels, int64_t p);
// The exact inverse: tokens [ae·p·p, H·W] back to [W, H, ae·p·p, 1].
dade_tensor * unpack_tokens(dade_context * ctx, dade_tensor * t, int64_t W, int64_t H, int64_t ae_channels, int64_t p);
// A context [13·m, L, B] stored layer after layer (feature h + m·layer)
// interleaved by hidden unit (feature layer + 13·h).
dade_tensor * interleave_layers(dade_context * ctx, dade_tensor * context);

class Ideogram4EmbedScalar : public DADEBlock {
  public:
    explicit Ideogram4EmbedScalar(int64_t dim);
    // t [B] -> [dim, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * t);

    int64_t dim;
};

class Ideogram4Attention : public DADEBlock {
  public:
    Ideogram4Attention(int64_t hidden_size, int64_t num_heads, float eps);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask);

    int64_t hidden_size, num_heads, head_dim;
};

class Ideogram4MLP : public DADEBlock {
  public:
    Ideogram4MLP(int64_t dim, int64_t hidden);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class Ideogram4TransformerBlock : public DADEBlock {
  public:
    explicit Ideogram4TransformerBlock(const Ideogram4Config & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * c,
                          dade_tensor * mask);

    int64_t emb_dim;
};

class Ideogram4FinalLayer : public DADEBlock {
  public:
    explicit Ideogram4FinalLayer(const Ideogram4Config & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c);

    int64_t emb_dim;
};

class Ideogram4Transformer : public DADEBlock {
  public:
    explicit Ideogram4Transformer(Ideogram4Config config);
    // x [W, H, in_channels, 1], timesteps [1], context [llm_cond_dim, L(, 1)]
    // or null, pe [2, 2, head_dim / 2, L + H·W], indicator_ids I32 [L + H·W]
    // -> the negated prediction [W, H, in_channels, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe, dade_tensor * indicator_ids);

    Ideogram4Config config;
};

} // namespace Ideogram4

namespace Rope {

// The rotary table of the ids (three axes) with head_dim / 2 frequencies:
// frequencies 1, 4, 7, ... below 3·sections[1] follow axis 1, 2, 5, 8, ...
// below 3·sections[2] axis 2, every other axis 0. Fills e.values and
// e.frequencies; e.ids must hold the ids.
void embed_interleaved_mrope(Embedding & e, int head_dim, float theta, const std::vector<int32_t> & sections);

} // namespace Rope

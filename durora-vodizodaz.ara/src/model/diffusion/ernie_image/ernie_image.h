// The Ernie-Image diffusion transformer: its configuration detected from
// the weights and its block tree over one token stream of image tokens
// followed by text tokens.
//
// One modulation of six vectors is computed per evaluation from the
// timestep embedding and shared by every layer, so the layers carry no
// modulation weights of their own. Queries and keys are RMS-normed per head
// and turned by a three-axis rotary table applied as split halves; only the
// image tokens are projected out and reassembled into a latent.
#pragma once

#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ErnieImage {

struct ErnieImageConfig {
    int64_t              hidden_size     = 4096;
    int64_t              num_heads       = 32;
    int64_t              num_layers      = 36;
    int64_t              ffn_hidden_size = 12288;
    int64_t              in_channels     = 128;
    int64_t              out_channels    = 128;
    int32_t              patch_size      = 1;
    int64_t              text_in_dim     = 3072;
    int32_t              rope_theta      = 256;
    std::vector<int32_t> axes_dim        = { 32, 48, 48 };
    int32_t              rot_dim         = 128;
    float                eps             = 1e-6f;

    // The sizes the weights under prefix show (defaults where no tensor
    // says), collected over the whole map before any width is derived, so
    // the map's order changes nothing; logs them at debug level. Throws
    // std::runtime_error for a layer index past the bounded parser's cap or
    // a counted layer without its attention weight.
    static ErnieImageConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Throws std::runtime_error naming the size and the rule a detected
    // configuration breaks (a model that could not be built or run).
    void validate() const;
};

// Throws std::runtime_error naming the first missing tensor when a layer
// below num_layers has no query projection under prefix (a gap in the
// file's layers).
void require_layer_weights(const ErnieImageConfig & config, const TensorStorageMap & map, const std::string & prefix);

class ErnieImageAttention : public DADEBlock {
  public:
    ErnieImageAttention(int64_t hidden, int64_t heads, int64_t head_dim, float eps);
    // x [hidden, S, N], pe [rot_dim, 1, S, 2] -> [hidden, S, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask);

    int64_t heads, head_dim;
};

class ErnieImageFeedForward : public UnaryBlock {
  public:
    ErnieImageFeedForward(int64_t hidden, int64_t ffn);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class ErnieImageSharedAdaLNBlock : public DADEBlock {
  public:
    ErnieImageSharedAdaLNBlock(int64_t hidden, int64_t heads, int64_t ffn, float eps);
    // mods: shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp,
    // each [hidden, 1, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe,
                          const std::vector<dade_tensor *> & mods, dade_tensor * mask);
};

class ErnieImageAdaLNContinuous : public DADEBlock {
  public:
    ErnieImageAdaLNContinuous(int64_t hidden, float eps);
    // x [hidden, S, N], cond [hidden, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cond);

    int64_t hidden;
};

// x [head_dim, heads, S, N] turned by pe [rot_dim, 1, S, 2] (cosines, then
// sines): feature i < rot_dim/2 pairs with i + rot_dim/2, and the features
// from rot_dim on pass unturned.
dade_tensor * apply_rotary_emb(dade_context * ctx, dade_tensor * x, dade_tensor * pe);

class ErnieImageModel : public DADEBlock {
  public:
    explicit ErnieImageModel(const ErnieImageConfig & config);
    // x [W, H, in_channels, N], timesteps [N], context [text width, L, N]
    // -> [W, H, out_channels, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe);

    ErnieImageConfig config;
};

} // namespace ErnieImage

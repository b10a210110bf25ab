// The Ruza diffusion transformer: its configuration detected from the
// weights and its parameter tree.
//
// The blocks' forward steps build graph nodes over the runner context;
// RuzaModel::forward maps a latent [W, H, C, N] and a context
// [2880 k, L, N] to [W, H, 4 out_channels, N].
//
// Image tokens are the latent's pixels, each projected by one linear layer;
// text tokens hold one 2,880-wide slice per selected text-encoder layer,
// each slice normed apart before one projection to the model width. Every
// block modulates both streams from the timestep with weights of its own
// and mixes them only in one joint attention.
#pragma once

#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Ruza {

struct RuzaConfig {
    int32_t              patch_size           = 2;
    int64_t              in_channels          = 128;
    int64_t              out_channels         = 32;
    int32_t              num_layers           = 48;
    int64_t              attention_head_dim   = 64;
    int64_t              num_attention_heads  = 24;
    int64_t              text_layer_dim       = 2880;
    int32_t              selected_layer_count = 4;
    int32_t              rope_theta           = 10000;
    std::vector<int32_t> axes_dim             = { 8, 28, 28 };
    int32_t              rot_dim              = 64;

    int64_t hidden() const { return num_attention_heads * attention_head_dim; }

    // The sizes the weights under prefix show (defaults where no tensor
    // says), collected over the whole map before any width is derived, so
    // the map's order changes nothing; logs them at debug level. Throws
    // std::runtime_error for a block index past the bounded parser's cap.
    static RuzaConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Throws std::runtime_error naming the size and the rule a detected
    // configuration breaks: no selected text layer, or an image or text
    // projection whose width is not whole heads or whole text slices.
    void validate() const;

    // The widths the projections showed (0: no such tensor), kept for
    // validate.
    int64_t img_in_width = 0;
    int64_t txt_in_width = 0;
};

// Throws std::runtime_error naming the first missing tensor when a block
// below num_layers has no image modulation under prefix.
void require_block_weights(const RuzaConfig & config, const TensorStorageMap & map, const std::string & prefix);

// The feed-forward width of a block of width dim: floor(dim / 3) * 8.
int64_t mlp_hidden(int64_t dim);

class RuzaTimestepProjEmbeddings : public DADEBlock {
  public:
    explicit RuzaTimestepProjEmbeddings(int64_t hidden);
    // timesteps [N] -> temb [hidden, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * timesteps);
};

class RuzaGateMLP : public DADEBlock {
  public:
    RuzaGateMLP(int64_t dim, int64_t hidden);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class RuzaJointAttention : public DADEBlock {
  public:
    RuzaJointAttention(int64_t dim, int64_t head_dim, int64_t heads, float eps);
    // img [dim, Ni, B], txt [dim, Nt, B], pe [2, 2, head_dim / 2, Ni + Nt]
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * txt,
                                                    dade_tensor * pe, dade_tensor * mask);

    int64_t head_dim, heads;
};

class RuzaTransformerBlock : public DADEBlock {
  public:
    RuzaTransformerBlock(int64_t dim, int64_t heads, int64_t head_dim, float eps);
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * txt,
                                                    dade_tensor * temb, dade_tensor * pe);
};

class RuzaAdaLayerNormContinuous : public DADEBlock {
  public:
    RuzaAdaLayerNormContinuous(int64_t dim, float eps);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * cond);

    int64_t dim;
    float   eps;
};

class RuzaModel : public DADEBlock {
  public:
    explicit RuzaModel(const RuzaConfig & config);
    // x [W, H, in_channels, N], timesteps [N], context [2880 k, L, N] ->
    // [W, H, 4 out_channels, N]; the text stream is dropped at the end.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe);

    RuzaConfig config;
};

} // namespace Ruza

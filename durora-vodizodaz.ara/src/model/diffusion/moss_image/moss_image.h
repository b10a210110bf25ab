// The MOSS-Image diffusion transformer: its configuration detected from the
// weights and its block tree.
//
// Each latent pixel is one image token. The text features pass two text
// blocks of their own, then image and text tokens run together through a
// stack of blocks that all share one timestep modulation; the image tokens
// alone pass the modulated final layer back to the latent channels. The
// feed-forward layers bound their activations (capped_silu, softcap) so
// that no feature grows without limit over the deep stack.
#pragma once

#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <vector>

struct DADERunnerContext;

namespace MOSSImage {

struct MOSSImageConfig {
    int64_t dim      = 3072;
    int64_t ffn_dim  = 8192;
    int64_t text_dim = 4096;
    int64_t channels = 128;
    int64_t head_dim = 128;
    int64_t depth    = 42;
    int64_t time_dim = 256;

    int64_t heads() const { return dim / head_dim; }

    // The sizes the weights under prefix show (defaults where no tensor
    // says); depth is one more than the largest block number under
    // "layers.". Throws std::runtime_error for a block number that is not
    // a number or reaches the counted-block cap.
    static MOSSImageConfig detect_from_weights(const TensorStorageMap & tensor_storage_map,
                                               const std::string & prefix);
    // Throws std::runtime_error naming the size and the rule a detected
    // configuration breaks: a model that could not be built or whose
    // rotary table would not fit its heads.
    void validate() const;
};

// 4 · tanh(0.25 · g) · sigmoid(g): near SiLU for small g, bounded by 4.
dade_tensor * capped_silu(dade_context * ctx, dade_tensor * g);
// 25 · tanh(0.04 · u): odd and bounded by ±25.
dade_tensor * softcap(dade_context * ctx, dade_tensor * u);

class TextBlock : public DADEBlock {
  public:
    explicit TextBlock(const MOSSImageConfig & config);
    // x [dim, L, 1], pe [2, 2, head_dim/2, L] -> [dim, L, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe);

    MOSSImageConfig config;
};

class Block : public DADEBlock {
  public:
    explicit Block(const MOSSImageConfig & config);
    // x [dim, n, 1], pe [2, 2, head_dim/2, n], modulation [6 · dim, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * modulation);

    MOSSImageConfig config;
};

class Model : public DADEBlock {
  public:
    explicit Model(const MOSSImageConfig & config);
    // x [W, H, channels, 1], time_input [time_dim, 1, 1], text [text_dim, L],
    // pe [2, 2, head_dim/2, H·W + L] -> [W, H, channels, 1]; the blocks in
    // skip_layers are left out.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * time_input, dade_tensor * text,
                          dade_tensor * pe, const std::vector<int> & skip_layers);

    MOSSImageConfig config;
};

} // namespace MOSSImage

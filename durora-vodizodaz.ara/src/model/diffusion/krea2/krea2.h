// The Krea 2 diffusion transformer: its configuration detected from the
// weights, its layers and its block tree over one token stream of text,
// image and reference tokens.
//
// Each text token arrives as several hidden layers of the text encoder side
// by side; two layer-wise blocks attend across those layers, a learned
// weighted sum folds them into one vector and two refiner blocks attend
// across the tokens. The single-stream blocks share one projection of the
// timestep embedding and add their own offset to it; reference tokens may
// be modulated as if at timestep 0.
#pragma once

#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Krea2 {

struct Krea2Config {
    int32_t              patch_size    = 2;
    int64_t              channels      = 16;
    int64_t              out_channels  = 16;
    int64_t              features      = 6144;
    int64_t              time_dim      = 256;
    int64_t              text_dim      = 2560;
    int64_t              text_layers   = 12;
    int64_t              layers        = 28;
    int64_t              heads         = 48;
    int64_t              kv_heads      = 12;
    int64_t              text_heads    = 20;
    int64_t              text_kv_heads = 20;
    int64_t              mlp_mult      = 4;
    float                theta         = 1000.0f;
    float                eps           = 1e-5f;
    std::vector<int32_t> axes_dim      = { 32, 48, 48 };
    int32_t              rope_dim      = 128;

    // The sizes the weights under prefix show (defaults where no tensor
    // says); logs them at debug level. Throws std::runtime_error for a block
    // index that is not below 4096.
    static Krea2Config detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // The rotary widths of the head width features / heads: (h - 12q, 6q, 6q), q = h / 16.
    void update_axes_dim();
    // Throws std::runtime_error naming the size and the rule a detected
    // configuration breaks (a model that could not be built or run).
    void validate() const;
};

// The SwiGLU width: two thirds of dim times mult, rounded up to 128.
int64_t swiglu_hidden(int64_t dim, int64_t mult);

// RMS normalisation times (1 + scale): the stored scale is an offset from 1.
class KreaRMSNorm : public UnaryBlock {
  public:
    KreaRMSNorm(int64_t dim, float eps);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t     dim;
    float       eps;
    std::string prefix;  // the block's tensor-name prefix, ending in a dot
};

// Grouped-query attention with q/k norms and a sigmoid gate on its output.
class KreaAttention : public DADEBlock {
  public:
    KreaAttention(int64_t dim, int64_t heads, int64_t kv_heads, float eps);
    // x [dim, L, B], pe the rotary table or null -> [dim, L, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask);
    // q [hd, heads, Lq, B], k and v [hd, kv_heads, Lk, B] -> [heads·hd, Lq, B]
    dade_tensor * attention_no_rope(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v,
                                    dade_tensor * mask);

    int64_t dim, heads, kv_heads, head_dim;
};

class KreaSwiGLU : public UnaryBlock {
  public:
    KreaSwiGLU(int64_t dim, int64_t mult);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

// Pre-norm attention and SwiGLU without rotary positions.
class KreaTextFusionBlock : public UnaryBlock {
  public:
    KreaTextFusionBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t mult, float eps);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class KreaTimeMLP : public UnaryBlock {
  public:
    explicit KreaTimeMLP(const Krea2Config & c);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class KreaTProj : public UnaryBlock {
  public:
    explicit KreaTProj(const Krea2Config & c);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

class KreaTextFusionTransformer : public UnaryBlock {
  public:
    explicit KreaTextFusionTransformer(const Krea2Config & c);
    // c [text_layers·text_dim, L, N] -> [text_dim, L, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t text_dim, text_layers;
};

class KreaTextMLP : public UnaryBlock {
  public:
    explicit KreaTextMLP(const Krea2Config & c);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

// A block's learned offset to the shared modulation, split into six.
class KreaDoubleSharedModulation : public DADEBlock {
  public:
    explicit KreaDoubleSharedModulation(int64_t dim);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // vec [6·dim, 1, N] -> six [dim, 1, N]
    std::vector<dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * vec);

    int64_t     dim;
    std::string prefix;
};

class KreaFinalModulation : public DADEBlock {
  public:
    explicit KreaFinalModulation(int64_t dim);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // temb [dim, 1, N] -> scale, shift
    std::vector<dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * temb);

    int64_t     dim;
    std::string prefix;
};

class KreaSingleStreamBlock : public UnaryBlock {
  public:
    explicit KreaSingleStreamBlock(const Krea2Config & c);
    // Not for use: a block needs its modulation.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
    // The first split tokens take vec's modulation, the rest rvec's (when
    // rvec is given and split is not negative).
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * vec, dade_tensor * pe,
                          dade_tensor * rvec, int64_t split);
};

class KreaLastLayer : public DADEBlock {
  public:
    explicit KreaLastLayer(const Krea2Config & c);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb);
};

class Krea2Model : public DADEBlock {
  public:
    explicit Krea2Model(const Krea2Config & config);

    // x [W, H, channels, 1], timesteps [1], context [text_layers·text_dim,
    // L, 1], pe the table of text, image and reference tokens; each
    // reference [W_r, H_r, channels, 1] -> [W, H, out_channels, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe, const std::vector<dade_tensor *> & ref_latents, bool ref_timestep_zero);

    Krea2Config config;
};

} // namespace Krea2

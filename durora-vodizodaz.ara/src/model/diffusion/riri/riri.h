// Riri-3B: a trunk transformer over p x p patch tokens and the text
// tokens (leading two-stream blocks, then single-stream blocks, all
// modulated from two shared projections of the time embedding), a fixed
// text embedder that mixes the 12 language-model layers of every text
// token and refines the 300-token sequence under its padding mask, and a
// pixel stage that refines one small token per pixel, modulated per pixel
// by the trunk's output for its patch and attending across patches through
// one compressed vector each. The model works on 3-channel images.
//
// Shapes are innermost first: an image [W, H, 3, B], a token stream
// [width, tokens, B], a rotary table [2, 2, head/2, rows].
#pragma once

#include "model/common/dade_block.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Riri {

struct RiriConfig {
    int64_t hidden_size    = 0;
    int64_t depth          = 0;
    int64_t dual_depth     = 0;
    int64_t head_dim       = 0;
    int64_t heads          = 0;
    int64_t kv_heads       = 0;
    int64_t mlp_hidden_dim = 0;
    int64_t patch_size     = 0;
    int64_t text_dim       = 0;
    int64_t text_tokens    = 0;
    int64_t text_layers    = 0;
    int64_t text_heads     = 32;
    int64_t text_mlp_dim   = 0;
    int64_t pixel_dim      = 0;
    int64_t pixel_attn_dim = 0;
    int64_t pixel_heads    = 0;
    int64_t pixel_depth    = 0;

    // Every field but text_heads from the weights under prefix. Throws
    // std::runtime_error "Riri-3B: missing weight <key>" for a weight it
    // needs and does not find (a counted block's key weight included) and
    // "Riri-3B: unsupported checkpoint configuration (...)" for a text
    // embedder other than 12 x 2560 x 300, modulation or pixel widths that
    // do not fit, or sizes no graph can be built from (a patch or head
    // width of 0, a head width whose rotary table would be shorter than its
    // input).
    static RiriConfig detect_from_weights(const TensorStorageMap & tensor_storage_map, const std::string & prefix);
};

// The 2-D rotary table of a rows x cols token grid for heads of dim: per
// token (rows outer) and per k < dim/4, the matrix of the column coordinate
// then of the row coordinate at 10000^(-4k/dim); the coordinates run from
// 0 to 16 along the longer side (step 16 / (max - 1), 16 below 3 tokens).
// Empty for no rows or columns or dim < 4.
std::vector<float> image_rope(int64_t rows, int64_t cols, int64_t dim);

class SelfAttention : public DADEBlock {
  public:
    SelfAttention(int64_t dim, int64_t heads, bool qk_norm);
    // x [dim, L, B'], pe (or null) [2, 2, head/2, L], mask (or null) [L, L]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask);
    int64_t dim, heads;
    bool    qk_norm;
};

class TextBlock : public DADEBlock {
  public:
    TextBlock(int64_t dim, int64_t heads, int64_t mlp, bool plain_mlp);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * mask);
    bool plain_mlp;
};

class TextEmbedder : public DADEBlock {
  public:
    explicit TextEmbedder(const RiriConfig & config);
    // text [text_dim · text_layers, nt, B], mask [nt, nt] -> [hidden, nt, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * text, dade_tensor * mask);
    RiriConfig config;
};

class TrunkBlock : public DADEBlock {
  public:
    TrunkBlock(const RiriConfig & config, bool dual);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // img [hidden, N, B], txt [hidden, nt, B], mod_img and mod_txt [6·hidden,
    // 1, B], pe [2, 2, head/2, nt + N] -> (img, txt)
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * txt,
                                                    dade_tensor * mod_img, dade_tensor * mod_txt, dade_tensor * pe);
    dade_tensor * norm(DADERunnerContext * ctx, const std::string & name, dade_tensor * x);
    dade_tensor * linear(DADERunnerContext * ctx, const std::string & name, dade_tensor * x);
    // (q [head, heads, L, B], k and v [head, kv_heads, L, B])
    std::vector<dade_tensor *> project(DADERunnerContext * ctx, dade_tensor * x, const std::string & suffix);
    dade_tensor * finish(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * a, dade_tensor * o,
                         const std::vector<dade_tensor *> & mods, const std::string & suffix);
    RiriConfig config;
    bool       dual;
};

class PixelBlock : public DADEBlock {
  public:
    explicit PixelBlock(const RiriConfig & config);
    // pix [ph, p², N·B], cond [hidden, N, B], pixel_pe [2, 2, C/heads/2, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * pix, dade_tensor * cond, dade_tensor * pixel_pe);
    RiriConfig config;
};

class RiriModel : public DADEBlock {
  public:
    explicit RiriModel(const RiriConfig & config);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [W, H, 3, B], timesteps [B], text [text_dim · text_layers, nt, B],
    // text_mask [nt, nt], pe [2, 2, head/2, nt + N], pixel_pe [2, 2,
    // C/heads/2, N], pixel_pos [ph, H·W, 1] -> [W, H, 3, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * text,
                          dade_tensor * text_mask, dade_tensor * pe, dade_tensor * pixel_pe, dade_tensor * pixel_pos);
    RiriConfig config;
};

} // namespace Riri

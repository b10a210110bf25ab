// MiniT2I: a pixel-space text-to-image transformer. The image is cut into
// p x p patches through a bottleneck of two convolutions, a fixed 2-D
// sine-cosine table is added to its tokens; the text tokens pass a short
// stack of text-only blocks, then text and image run together through
// double-stream blocks with one joint attention; no block is modulated and
// the timestep never enters the network. This header holds the
// configuration with its detection, the three position tables, the blocks
// and the network; the runner with its position cache is minit2i_runner.h.
#pragma once

#include "model/common/dade_block.h"
#include "model/common/rope.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace MiniT2I {

// The MLP ratio as the models store it: the float 0x402aab36, a little
// above 8/3, so 1024 gives 2730 and not 2731.
float mlp_ratio_default();

struct MiniT2IConfig {
    int64_t patch           = 16;
    int64_t in_channels     = 3;
    int64_t context_dim     = 1024;
    int64_t hidden_size     = 768;
    int64_t txt_hidden_size = 768;
    int64_t pooled_dim      = 768;
    int64_t double_blocks   = 0;
    int64_t txt_blocks      = 0;
    int64_t heads           = 12;
    int64_t head_dim        = 64;
    float   mlp_ratio       = mlp_ratio_default();
    int64_t bottleneck_dim  = 128;

    // Never fails on unknown or missing tensors (the defaults stay); throws
    // std::runtime_error for a block index past the bounded parser's limit.
    static MiniT2IConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Throws std::runtime_error naming the size for a configuration no
    // network can be built from: widths not of 4 (the sine-cosine and
    // rotary tables), a text width other than the image width (the streams
    // are joined for the final layer), a zero extent.
    void validate() const;
};

// d * ratio in single precision, truncated.
int64_t mlp_width(int64_t d, float ratio);

// grid * grid * dim values, token-major, token t = y * grid + x: sin | cos
// of the column, then sin | cos of the row, dim / 4 frequencies each.
std::vector<float> make_2d_sincos_pos_embed(int grid, int dim);
// len tokens at positions 0, 1, ...: [cos, -sin, sin, cos] per pair.
std::vector<float> make_text_rope(int len, int head_dim);
// The image grid's rows (first quarter of pairs) and columns (second).
Rope::Embedding make_vision_rope(int grid, int head_dim);

class SwiGLUMlp : public DADEBlock {
  public:
    SwiGLUMlp(int64_t d, int64_t m);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class PlainTextTransformerBlock : public DADEBlock {
  public:
    PlainTextTransformerBlock(int64_t d, int64_t heads, int64_t head_dim, float mlp_ratio);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe);

    int64_t heads, head_dim;
};

class DoubleStreamDiTBlock : public DADEBlock {
  public:
    DoubleStreamDiTBlock(int64_t d_img, int64_t d_txt, int64_t heads, int64_t head_dim, float mlp_ratio);
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * txt,
                                                    dade_tensor * pe);

    int64_t heads, head_dim;
};

class BottleneckPatchEmbed : public DADEBlock {
  public:
    BottleneckPatchEmbed(int64_t patch, int64_t in_channels, int64_t bottleneck, int64_t hidden);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class FinalLayer : public DADEBlock {
  public:
    FinalLayer(int64_t hidden, int64_t patch, int64_t in_channels);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

// Declared so that the file's tensors have a place; no forward step.
class TimestepEmbedder : public DADEBlock {
  public:
    TimestepEmbedder(int64_t hidden, int64_t frequency_dim);
};

class MMJiT : public DADEBlock {
  public:
    explicit MMJiT(const MiniT2IConfig & config);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [W, H, C, N], context [context_dim, L, N], mask [L, N]; the three
    // tables of the cache -> [W, H, C, N].
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context, dade_tensor * mask,
                          dade_tensor * pos_embed, dade_tensor * txt_pe, dade_tensor * joint_pe);
    // 1 keeps a token's feature, 0 puts the learned mask token there.
    dade_tensor * apply_text_mask(DADERunnerContext * ctx, dade_tensor * context, dade_tensor * mask);

    MiniT2IConfig config;
};

} // namespace MiniT2I

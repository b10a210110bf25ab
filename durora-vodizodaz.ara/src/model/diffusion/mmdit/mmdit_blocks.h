// The blocks of the SD3 transformer (MMDiT): the patch embedding, the
// timestep and pooled-vector embedders, the attention projections, the
// dismantled stream block and the joint block that runs one attention over
// a context stream and an image stream together, and the modulated final
// layer.
//
// Shapes are innermost first: a stream is [hidden, tokens, N], a
// conditioning vector [hidden, N]. A modulation output [M·hidden, N] is cut
// into M chunks in the order shift, scale, gate for the attention, then for
// the MLP (and, in the MMDiT-X image stream, for its second attention). The
// last joint block's context stream is "pre-only": it feeds the attention
// and owns no output projection, second norm or MLP.
#pragma once

#include "model/common/dade_block.h"
#include "model/diffusion/dit/timestep_embedder.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace SD3 {

// The sinusoidal embedder every transformer of this kind shares: mlp.0 and
// mlp.2 with biases and F32 weights, max period 10000.
using TimestepEmbedder = ::TimestepEmbedder;

class PatchEmbed : public DADEBlock {
  public:
    // The image size does not change the block.
    PatchEmbed(int64_t img_size, int patch_size, int64_t in_channels, int64_t embed_dim, bool bias, bool flatten,
               bool dynamic_img_pad, bool temporal);

    // x [W, H, in, N] (temporal: [W, H, T, in·N]) -> [E, tokens, N] when
    // flatten, else the convolution output. With dynamic pad the latent is
    // first padded with zeros at the high end to a multiple of the patch.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int     patch_size;
    int64_t embed_dim;
    bool    flatten;
    bool    dynamic_img_pad;
    bool    temporal;
};

class VectorEmbedder : public DADEBlock {
  public:
    VectorEmbedder(int64_t input_dim, int64_t hidden_size);
    // y [I, N] -> [hidden, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * y);
};

// fc1, the tensor library's GELU, fc2.
class Mlp : public DADEBlock {
  public:
    Mlp(int64_t in_features, int64_t hidden_features, int64_t out_features, bool bias);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

using QKV = std::array<dade_tensor *, 3>;

class SelfAttention : public DADEBlock {
  public:
    // qk_norm "rms" or "ln" normalises each head vector of queries and
    // keys; any other text none.
    SelfAttention(int64_t dim, int64_t num_heads, const std::string & qk_norm, bool qkv_bias, bool pre_only);

    // x [dim, T, N] -> (q, k, v), each [dim, T, N]
    QKV           pre_attention(DADERunnerContext * ctx, dade_tensor * x);
    dade_tensor * post_attention(DADERunnerContext * ctx, dade_tensor * x);

    int64_t     num_heads;
    bool        pre_only;
    std::string qk_norm;
};

// What a stream's pre-attention hands to its post-attention.
struct StreamState {
    dade_tensor * x         = nullptr;
    dade_tensor * gate_msa  = nullptr;
    dade_tensor * shift_mlp = nullptr;
    dade_tensor * scale_mlp = nullptr;
    dade_tensor * gate_mlp  = nullptr;
    dade_tensor * gate_msa2 = nullptr;  // the MMDiT-X image stream only
};

class DismantledBlock : public DADEBlock {
  public:
    DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string & qk_norm,
                    bool qkv_bias, bool pre_only, bool self_attn);

    // The number of modulation chunks: 9 with the second attention, 2
    // pre-only, else 6.
    static int modulation_chunks(bool pre_only, bool self_attn);

    std::pair<QKV, StreamState> pre_attention(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c);
    // The MMDiT-X image stream: both attentions read one norm1 result with
    // their own shift and scale.
    std::pair<std::pair<QKV, QKV>, StreamState> pre_attention_x(DADERunnerContext * ctx, dade_tensor * x,
                                                                dade_tensor * c);
    dade_tensor * post_attention(DADERunnerContext * ctx, dade_tensor * attn, const StreamState & s);
    dade_tensor * post_attention_x(DADERunnerContext * ctx, dade_tensor * attn, dade_tensor * attn2,
                                   const StreamState & s);

    int64_t num_heads;
    bool    pre_only;
    bool    self_attn;
};

class JointBlock : public DADEBlock {
  public:
    JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string & qk_norm, bool qkv_bias,
               bool pre_only, bool self_attn_x);

    // context [hidden, L, N], x [hidden, T, N], c [hidden, N] -> (new
    // context, null after a pre-only context stream; new x)
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * context, dade_tensor * x,
                                                    dade_tensor * c);
};

class FinalLayer : public DADEBlock {
  public:
    FinalLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels);
    // x [hidden, T, N], c [hidden, N] -> [p·p·C, T, N], features ordered
    // (patch row, patch column, channel), channel fastest
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * c);
};

} // namespace SD3

// The WAN video transformer (2.1 and 2.2: text-to-video, image-to-video,
// first-last-frame, VACE control and speech-to-video) as one block tree.
//
// WanConfig holds every hyper-parameter. Detection reads only tensor names
// (block counts and the conditioning kind); the widths come from a fixed
// variant table keyed by the main-block count and the loader's model
// version, so a full-size model is known from a map without data. A caller
// may also build the tree from a configuration of its own (the tests'
// miniatures); validate() checks what the layers depend on before any
// tensor is declared.
#pragma once

#include "model/common/dade_block.h"
#include "pipeline/model_version.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace WAN {

struct WanConfig {
    std::string              model_type = "t2v";  // "t2v", "i2v" (CLIP image tokens) or "s2v" (speech)
    std::tuple<int, int, int> patch_size{ 1, 2, 2 };  // frames, rows, columns
    int64_t                  in_dim   = 16;
    int64_t                  dim      = 2048;
    int64_t                  ffn_dim  = 8192;
    int32_t                  freq_dim = 256;
    int64_t                  text_dim = 4096;
    int64_t                  out_dim  = 16;
    int64_t                  num_heads   = 16;
    int32_t                  num_layers  = 32;
    int32_t                  vace_layers = 0;
    int64_t                  vace_in_dim = 96;
    std::map<int32_t, int32_t> vace_layers_mapping;  // main block -> control block, filled by Wan
    int64_t                  audio_dim        = 1024;
    int64_t                  num_audio_tokens = 4;
    std::vector<int32_t>     audio_inject_layers;
    std::map<int32_t, int32_t> audio_inject_mapping;  // main block -> injector, filled by Wan
    bool                     qk_norm         = true;
    bool                     cross_attn_norm = true;
    float                    eps             = 1e-6f;
    int64_t                  flf_pos_tokens  = 0;
    int32_t                  theta           = 10000;
    std::vector<int32_t>     axes_dim{ 44, 42, 42 };
    int64_t                  axes_dim_sum = 128;

    // The defaults with the block counts, the conditioning kind and the
    // first-last-frame position tokens read from the names under prefix.
    // Throws std::runtime_error for a block index the bounded parser refuses.
    static WanConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Throws std::runtime_error naming the field and value for a
    // configuration no tree can be built from.
    void validate() const;
};

// Fixes the widths, channels, eps and freq_dim of the detected
// configuration from the variant table and returns the variant's name.
// Throws std::runtime_error("invalid num_layers(N) of wan") for a main-block
// count other than 30 or 40.
std::string resolve_variant(WanConfig & config, ModelVersion version);
// The same, and for another main-block count the widths the file's shapes
// under prefix give (heads of 128); the refusal when they give none.
std::string resolve_variant(WanConfig & config, ModelVersion version, const TensorStorageMap * shapes,
                            const std::string & prefix);

// A block without parameters whose forward is its input.
class Identity : public UnaryBlock {
  public:
    dade_tensor * forward(DADERunnerContext *, dade_tensor * x) override { return x; }
};

// The patch embeddings' convolution (kernel = stride = the patch): an F32
// weight in the files stays F32 and meets an F32 patch matrix, so the
// product is not rounded to half precision; any other is read as F16.
class PatchConv3d : public Conv3d {
  public:
    PatchConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> patch);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
};

// x [C, L, N] times (or plus) e: e [C, 1, T, N] with T > 1 gives each run
// of L / T tokens (one latent frame) its own row; otherwise e broadcasts.
dade_tensor * modulate_mul(dade_context * c, dade_tensor * x, dade_tensor * e);
dade_tensor * modulate_add(dade_context * c, dade_tensor * x, dade_tensor * e);

// The normalised two-layer GELU projection of image-encoder tokens, with a
// learned position table when emb_pos_tokens > 0 (first-last-frame models).
class MLPProj : public DADEBlock {
  public:
    MLPProj(int64_t in_dim, int64_t out_dim, int64_t emb_pos_tokens);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [in_dim, L, N] -> [out_dim, L, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t in_dim;
    int64_t emb_pos_tokens;
};

class WanSelfAttention : public DADEBlock {
  public:
    WanSelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);
    // x [dim, L, N], pe [2, 2, head_dim / 2, L]
    virtual dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe);

    int64_t num_heads;
    int64_t head_dim;

  protected:
    dade_tensor * attend(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v);
};

class WanCrossAttention : public WanSelfAttention {
  public:
    using WanSelfAttention::WanSelfAttention;
    using WanSelfAttention::forward;
    virtual dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                  int64_t context_img_len) = 0;
};

// Text cross-attention; context_img_len is not read.
class WanT2VCrossAttention : public WanCrossAttention {
  public:
    using WanCrossAttention::WanCrossAttention;
    using WanSelfAttention::forward;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                          int64_t context_img_len) override;
};

// The first context_img_len context tokens are CLIP image tokens with keys
// and values of their own; the two attentions' outputs are summed.
class WanI2VCrossAttention : public WanCrossAttention {
  public:
    WanI2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);
    using WanSelfAttention::forward;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                          int64_t context_img_len) override;
};

class WanAttentionBlock : public DADEBlock {
  public:
    WanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads, bool qk_norm,
                      bool cross_attn_norm, float eps);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // e: the projected time embedding [dim, 6, T, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * e, dade_tensor * pe,
                          dade_tensor * context, int64_t context_img_len);

    int64_t dim;
};

class VaceWanAttentionBlock : public WanAttentionBlock {
  public:
    VaceWanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads, bool qk_norm,
                          bool cross_attn_norm, float eps, int block_id);
    // (hint, new c); x0 (the prelude tokens) seeds c in control block 0.
    std::pair<dade_tensor *, dade_tensor *> forward_control(DADERunnerContext * ctx, dade_tensor * c,
                                                            dade_tensor * x0, dade_tensor * e, dade_tensor * pe,
                                                            dade_tensor * context, int64_t context_img_len);

    int block_id;
};

class Head : public DADEBlock {
  public:
    Head(int64_t dim, int64_t out_dim, std::tuple<int, int, int> patch_size, float eps);
    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // e: the time embedding [dim, T] before its projection
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * e);

    int64_t dim;
};

// -- speech-to-video --

// Left replicate padding of kernel_size - 1 copies of the first step, then
// the convolution; x [L, C_in, N] -> [(L - 1) / stride + 1, C_out, N].
class WanCausalConv1d : public UnaryBlock {
  public:
    WanCausalConv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int kernel_size;
};

class WanMotionEncoder : public DADEBlock {
  public:
    WanMotionEncoder(int64_t in_dim, int64_t hidden_dim, int64_t num_tokens, bool need_global);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [L, in_dim] -> (local [hidden, num_tokens + 1, L / 4], global [hidden, L / 4] or null)
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x);
    dade_tensor * conv_norm_silu(DADERunnerContext * ctx, dade_tensor * x, const std::string & conv,
                                 const std::string & norm, bool transpose_back);

    int64_t hidden_dim;
    int64_t num_tokens;
    bool    need_global;
};

class WanCausalAudioEncoder : public DADEBlock {
  public:
    WanCausalAudioEncoder(int64_t audio_dim, int64_t dim, int64_t num_audio_tokens, int64_t num_feature_layers);
    // Throws BlockLoadError when the stored "weights" hold another count
    // than num_feature_layers.
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // features [audio_dim, S, num_feature_layers]
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * features);

    int64_t num_feature_layers;
};

class WanAudioInjector : public DADEBlock {
  public:
    WanAudioInjector(int64_t dim, int64_t num_heads, int64_t num_injectors, bool qk_norm, float eps);
    // x [dim, L_total]: its first video_tokens tokens, frame by frame, attend
    // to their frame's audio tokens; tokens after them pass unchanged.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, int64_t video_tokens, int64_t frames,
                          int index, dade_tensor * audio_local, dade_tensor * audio_global);

    int64_t dim;
};

// -- the model --

class Wan : public DADEBlock {
  public:
    // The configuration must have passed validate().
    explicit Wan(WanConfig config);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    // x [W, H, T, C] -> [W, H, T, out_dim]; every input after pe may be null.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timestep, dade_tensor * context,
                          dade_tensor * pe, dade_tensor * clip_fea, dade_tensor * time_dim_concat,
                          dade_tensor * vace_context, float vace_strength, dade_tensor * audio_embed,
                          dade_tensor * ref_latent);
    // The head's output [out_dim · pt · ph · pw, tokens, 1].
    dade_tensor * forward_orig(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timestep,
                               dade_tensor * context, dade_tensor * pe, dade_tensor * clip_fea,
                               dade_tensor * vace_context, float vace_strength, dade_tensor * audio_embed,
                               dade_tensor * ref_latent);
    dade_tensor * unpatchify(dade_context * c, dade_tensor * x, int64_t t_len, int64_t h_len, int64_t w_len);

    WanConfig config;
};

// Tokens [D, L, 1] with D = C · pt · ph · pw (channel fastest, then the
// column, the row and the frame inside a patch) to [w_len · pw, h_len · ph,
// t_len · pt, C]; shared with the Hunyuan video model, whose head lays its
// patches out the same way.
dade_tensor * unpatchify_video(dade_context * c, dade_tensor * x, int64_t t_len, int64_t h_len, int64_t w_len,
                               int pt, int ph, int pw);

} // namespace WAN

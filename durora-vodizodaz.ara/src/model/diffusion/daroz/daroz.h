// The Daroz diffusion transformer: its configuration detected from the
// weights and its parameter tree.
//
// A caption stream, the noisy image and the reference images are refined
// apart, then run through double-stream layers (a joint attention of image
// and caption and an image self-attention, each stream with its own
// modulation and feed-forward) and single-stream layers over the joined
// sequence. Every modulation is driven by one timestep embedding of width
// min(hidden, 1024).
#pragma once

#include "model/common/dade_block.h"
#include "model/common/rope.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Daroz {

struct DarozConfig {
    int32_t              patch_size           = 2;
    int64_t              in_channels          = 16;
    int64_t              out_channels         = 16;
    int64_t              hidden               = 3360;
    int64_t              layers               = 1;
    int64_t              double_stream_layers = 0;
    int64_t              refiner_layers       = 1;
    int64_t              heads                = 28;
    int64_t              kv_heads             = 7;
    int64_t              head_dim             = 120;
    int64_t              ffn_multiple         = 256;
    int64_t              caption_dim          = 4096;
    int64_t              modulation_dim       = 1024;
    int32_t              rope_theta           = 10000;
    float                timestep_scale       = 1000.0f;
    float                norm_eps             = 1e-5f;
    std::vector<int32_t> rope_axes            = { 40, 40, 40 };
    int64_t              rope_dim             = 120;

    // The sizes the weights under prefix show (defaults where no tensor
    // says; a later tensor of a row wins), the block counts from the names
    // through the bounded parser; logs them at debug level. Throws
    // std::runtime_error for a block index past the parser's cap.
    static DarozConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Throws std::runtime_error naming the size and the rule a detected
    // configuration breaks (a model that could not be built or whose
    // rotary table would not fit its heads).
    void validate() const;
};

// Throws std::runtime_error naming the first missing tensor when a counted
// block has no query projection under prefix (a gap in the file's blocks).
void require_block_weights(const DarozConfig & config, const TensorStorageMap & map, const std::string & prefix);

// The inner width of a feed-forward: inner rounded up to a multiple.
int64_t ffn_inner(int64_t inner, int64_t multiple);

// h·w triples (offset, r, c), row r outer, column c inner, appended batch
// times (nothing for h or w of 0).
void append_spatial_ids(std::vector<std::vector<float>> & ids, int batch, int offset, int h, int w);

// The positions of one evaluation: the caption's Lt tokens at (i, i, i),
// then every reference (its latent's width and height in ref_sizes) as a
// grid of ceil(side / p) patches at an offset that grows by the larger side
// of each grid, then the latent's grid last; each grid is also recorded in
// layout (whose token count starts at Lt).
std::vector<std::vector<float>> position_ids(int64_t Lt, const std::vector<std::pair<int64_t, int64_t>> & ref_sizes,
                                             int64_t W, int64_t H, int p, int batch, Rope::PositionLayout * layout);

class LuminaCombinedTimestepCaptionEmbedding : public DADEBlock {
  public:
    LuminaCombinedTimestepCaptionEmbedding(int64_t hidden, int64_t caption_dim, int64_t frequency_dim, float eps,
                                           float timestep_scale);
    // timesteps [N] (as the caller transformed them), caption [caption_dim,
    // L, N] -> (timestep embedding [m(hidden), N], caption tokens [hidden,
    // L, N])
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * timesteps,
                                                    dade_tensor * caption);

    int64_t frequency_dim;
    float   timestep_scale;
};

class LuminaRMSNormZero : public DADEBlock {
  public:
    LuminaRMSNormZero(int64_t dim, int64_t condition_dim, float eps);
    // x [dim, S, N], embedding [condition_dim, N] -> (norm(x)·(1 + c0), c1,
    // c2, c3), the chunks [dim, N]
    std::vector<dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * embedding);
};

class LuminaLayerNormContinuous : public DADEBlock {
  public:
    LuminaLayerNormContinuous(int64_t dim, int64_t condition_dim, int64_t out_dim);
    // linear_2(layer_norm(x)·(1 + linear_1(silu(embedding)))): no shift
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * embedding);
};

class LuminaFeedForward : public DADEBlock {
  public:
    LuminaFeedForward(int64_t dim, int64_t inner, int64_t multiple);
    // linear_2(silu(linear_1(x)) ⊙ linear_3(x)); on Vulkan and ROCm the
    // output projection accumulates in F32 from the first graph on
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class Attention : public DADEBlock {
  public:
    Attention(int64_t query_dim, int64_t head_dim, int64_t heads, int64_t kv_heads, float eps);
    // Queries from x, keys and values from context (every caller passes
    // x twice); pe the 2 x 2 rotary table of x's tokens -> [query_dim, L, N].
    // Each run of heads / kv_heads query heads reads one key/value head.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context, dade_tensor * pe,
                          dade_tensor * mask);

    int64_t head_dim, heads, kv_heads;
};

class DarozImageJointAttention : public DADEBlock {
  public:
    DarozImageJointAttention(int64_t query_dim, int64_t head_dim, int64_t heads, int64_t kv_heads);
    // One attention over [caption tokens, image tokens], each stream with
    // its own projections, the norms shared; pe over Lc + Li positions ->
    // [query_dim, Lc + Li, N], caption rows first.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * instruct, dade_tensor * pe,
                          dade_tensor * mask);

    int64_t head_dim, heads, kv_heads;
};

class DarozImageTransformerBlock : public DADEBlock {
  public:
    DarozImageTransformerBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t multiple, float eps,
                               bool modulation);
    // x [dim, S, N], temb [m(dim), N] (not read without modulation)
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * temb,
                          dade_tensor * mask);

    bool modulation;
};

class DarozImageDoubleStreamBlock : public DADEBlock {
  public:
    DarozImageDoubleStreamBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t multiple, float eps);
    // pe_full over the caption and image tokens, pe_img over the image's
    // -> (image tokens, caption tokens)
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * img, dade_tensor * txt,
                                                    dade_tensor * pe_full, dade_tensor * pe_img, dade_tensor * temb);
};

class DarozImageModel : public DADEBlock {
  public:
    explicit DarozImageModel(DarozConfig config);
    // "image_index_embedding" [hidden, 5]: one learned vector per reference
    // index 0 ... 4.
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    // x [W, H, C, 1], timesteps [1] (the sampler's t; the model embeds
    // 1 - t), context [caption_dim, Lt, 1], pe over the caption, reference
    // and image tokens in that order, refs [Wk, Hk, C, 1] each -> minus the
    // head's prediction [W, H, out_channels, 1].
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe, std::vector<dade_tensor *> refs);
    // The patch tokens of every reference, each with its index vector
    // (min(k, 4)) added, joined in order -> [hidden, reference tokens, 1];
    // null for no references.
    dade_tensor * embed_refs(DADERunnerContext * ctx, const std::vector<dade_tensor *> & refs);
    // Row index of "image_index_embedding" -> [hidden, 1, 1].
    dade_tensor * image_index_embedding(DADERunnerContext * ctx, int index);

    DarozConfig config;
};

} // namespace Daroz

// The PhotoMaker identity encoder: identity images and the prompt embedding
// of a prompt whose class word has been repeated once per identity token
// become the same prompt embedding with exactly those class-word columns
// replaced by fused identity embeddings. Every other column is multiplied
// by 1 and has 0 added, so it comes out bit-identical.
//
// Version 1 takes one identity vector per image from the pooled output of a
// CLIP-L vision tower through two projections (768 + 1280 = 2048 wide);
// version 2 takes two identity tokens per image from a perceiver that reads
// the tower's last-layer tokens and a caller-supplied 512-wide face
// embedding per image. Both fuse through the same two-block MLP. Only the
// active version's tree has parameters.
//
// The sizes live in PhotoMakerConfig (the full model by default), which is
// also the seam the tests build a reduced encoder through.
#pragma once

#include "core/runner.h"
#include "core/tensor.h"
#include "model/common/dade_block.h"
#include "model/diffusion/mmdit/mmdit_blocks.h"
#include "model/te/clip_vision.h"
#include "model_io/tensor_storage.h"
#include "pipeline/model_version.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

enum PMVersion : int32_t { PM_VERSION_1 = 0, PM_VERSION_2 = 1 };

struct PhotoMakerConfig {
    CLIPVisionConfig vision          = CLIPVisionConfig::of(CLIP_L);  // 1024 wide, 768 projection
    int64_t          projection2     = 1280;  // "visual_projection_2"
    int64_t          id_width        = 512;   // version 2's face embedding per image
    int64_t          id_tokens       = 2;     // version 2's identity tokens per image
    int64_t          perceiver_depth = 4;
    int64_t          head_width      = 128;
    int64_t          ff_mult         = 4;

    // The fusion width E: the prompt embedding's width the encoder serves.
    int64_t embed_width() const { return vision.projection_dim + projection2; }
};

namespace PhotoMaker {

// layernorm, fc1, GELU, fc2, plus the block's input when residual.
class FuseBlock : public DADEBlock {
  public:
    FuseBlock(int64_t in, int64_t out, int64_t hidden, bool residual);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
    bool          residual;
};

class FuseModule : public DADEBlock {
  public:
    explicit FuseModule(int64_t embed_width);
    // prompt [E, L], id_embeds [E, K...] (K rows), mask [L] (0 at class
    // columns), positions [K] I32, left [E, first] / right [E, L - last - 1]
    // zeros or null -> [E, L].
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * prompt, dade_tensor * id_embeds, dade_tensor * mask,
                          dade_tensor * positions, dade_tensor * left, dade_tensor * right);
    dade_tensor * fuse_fn(DADERunnerContext * ctx, dade_tensor * prompt_rows, dade_tensor * id_rows);
    int64_t       embed_width;
};

class PerceiverAttention : public DADEBlock {
  public:
    PerceiverAttention(int64_t dim, int64_t head_width, int64_t heads);
    // x [dim, n_x, B] features, latents [dim, n_q, B] -> [dim, n_q, B]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * latents);
    int64_t       head_width;
    int64_t       heads;
    float         attention_scale;
};

class PMFeedForward : public DADEBlock {
  public:
    PMFeedForward(int64_t dim, int64_t mult);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class FacePerceiverResampler : public DADEBlock {
  public:
    FacePerceiverResampler(int64_t dim, int64_t depth, int64_t head_width, int64_t heads, int64_t embedding_dim,
                           int64_t output_dim, int64_t ff_mult);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * latents, dade_tensor * x);
    int64_t       depth;
};

class QFormerPerceiver : public DADEBlock {
  public:
    QFormerPerceiver(int64_t id_width, int64_t cross_width, int64_t tokens, int64_t embedding_dim, bool residual,
                     int64_t ratio, int64_t depth, int64_t head_width);
    // id_embeds [id_width, N], vision tokens [hidden, T, N] -> [C, tokens, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * id_embeds, dade_tensor * vision_tokens);
    int64_t       cross_width;
    int64_t       tokens;
    bool          residual;
};

// Version 1: the vision tower and its projection, "visual_projection_2",
// "fuse_module".
class IDEncoderV1 : public CLIPVisionModelProjection {
  public:
    explicit IDEncoderV1(const PhotoMakerConfig & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * pixels, dade_tensor * prompt, dade_tensor * mask,
                          dade_tensor * positions, dade_tensor * left, dade_tensor * right);
};

// Version 2: the same with "qformer_perceiver".
class IDEncoderV2 : public CLIPVisionModelProjection {
  public:
    explicit IDEncoderV2(const PhotoMakerConfig & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * pixels, dade_tensor * prompt, dade_tensor * mask,
                          dade_tensor * positions, dade_tensor * id_embeds, dade_tensor * left, dade_tensor * right);
};

} // namespace PhotoMaker

class PhotoMakerIDEncoder : public DADERunner {
  public:
    PhotoMakerIDEncoder(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                        ModelVersion version, PMVersion pm_version, std::shared_ptr<DeviceResidencyManager> residency,
                        const PhotoMakerConfig & config = {});

    std::string get_desc() override { return "pmid"; }
    // The active tree's parameters under prefix.
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & prefix);

    // pixels [S, S, 3, N], prompt embeddings [H, L, 1], id_embeds [512, N]
    // (version 2; empty for version 1), one mask flag per prompt position.
    // The updated prompt embeddings [H, L, 1]; empty on refusal or failure.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & pixels, const dv::Tensor<float> & prompt,
                              const dv::Tensor<float> & id_embeds, const std::vector<bool> & class_mask);
    dade_cgraph *     build_graph(const dv::Tensor<float> & pixels, const dv::Tensor<float> & prompt,
                                  const std::vector<bool> & class_mask, const dv::Tensor<float> & id_embeds);
    // Empty when the inputs fit: the set mask positions contiguous and as
    // many as the identity rows, the widths those of the encoder.
    std::string check_inputs(const dv::Tensor<float> & pixels, const dv::Tensor<float> & prompt,
                             const dv::Tensor<float> & id_embeds, const std::vector<bool> & class_mask) const;

    ModelVersion              model_version;
    PMVersion                 pm_version;
    PhotoMakerConfig          config;
    std::string               prefix;
    PhotoMaker::IDEncoderV1   v1;
    PhotoMaker::IDEncoderV2   v2;

    // Bound to the graph's inputs; rebuilt by every build.
    std::vector<float>   class_mask_values;
    std::vector<int32_t> class_positions;
    std::vector<float>   left_zeros;
    std::vector<float>   right_zeros;
};

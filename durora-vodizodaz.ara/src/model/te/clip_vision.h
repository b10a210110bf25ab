// The CLIP vision encoder: a 224 x 224 RGB image becomes the hidden states
// of its transformer (the class token and 256 patches) or one pooled and
// projected image embedding, for image prompts (the IP-Adapter reads it).
//
// The transformer is the text encoder's (CLIPEncoder and its layers), here
// without a mask: every token attends to every other. The graph is marked
// for cutting after the embeddings ("clip_vision.prelude") and after every
// layer. With clip skip k > 0 the encoder stops after n_layer - k + 1
// layers; the hidden-state result is the encoder output before the final
// norm, the pooled result the class token after it, projected.
//
// The sizes live in a configuration record (CLIPVisionConfig::of gives the
// full CLIP-L and CLIP-H towers), which is also the seam tests build a
// reduced tower through. A pixel tensor of another size is refused with an
// error line before any graph is built.
#pragma once

#include "model/te/clip.h"

struct CLIPVisionConfig {
    CLIPVersion version           = CLIP_H;
    int64_t     hidden_size       = 1280;
    int64_t     intermediate_size = 5120;
    int32_t     n_head            = 16;
    int32_t     num_hidden_layers = 32;
    int64_t     projection_dim    = 1024;
    int64_t     image_size        = 224;
    int64_t     patch_size        = 14;
    int64_t     num_channels      = 3;
    int         use_gelu          = -1;  // -1: the MLP's width rule

    // The full-size tower of CLIP_L or CLIP_H (CLIP_G has no vision side:
    // it gets CLIP_H's).
    static CLIPVisionConfig of(CLIPVersion version);
    int64_t num_patches() const { return (image_size / patch_size) * (image_size / patch_size); }
    int64_t num_positions() const { return num_patches() + 1; }
};

class CLIPVisionEmbeddings : public DADEBlock {
  public:
    explicit CLIPVisionEmbeddings(const CLIPVisionConfig & config);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // pixel_values [image, image, channels, N] -> [hidden, positions, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * pixel_values);

    CLIPVisionConfig config;
};

class CLIPVisionModel : public DADEBlock {
  public:
    CLIPVisionModel(const CLIPVisionConfig & config, bool fused_qkv);
    CLIPVisionModel(CLIPVersion version, bool fused_qkv);

    // pooled: the normalised class token [hidden, N]; otherwise the encoder
    // output [hidden, positions, N] before the final norm.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * pixel_values, bool pooled, int clip_skip);

    CLIPVisionConfig config;
};

// A linear map without bias; the weight [in, out], or [out, in] when
// transpose_weight is set, in the type the file stores.
class CLIPProjection : public UnaryBlock {
  public:
    CLIPProjection(int64_t in_features, int64_t out_features, bool transpose_weight);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t in_features;
    int64_t out_features;
    bool    transpose_weight;
};

class CLIPVisionModelProjection : public DADEBlock {
  public:
    CLIPVisionModelProjection(const CLIPVisionConfig & config, bool transpose_proj_w, bool fused_qkv);
    CLIPVisionModelProjection(CLIPVersion version, bool transpose_proj_w, bool fused_qkv);

    // pooled: the projected embedding [projection, N]; otherwise the vision
    // model's hidden states.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * pixel_values, bool pooled, int clip_skip);

    CLIPVisionConfig config;
};

class FrozenCLIPVisionEmbedder : public DADERunner {
  public:
    // The full CLIP-H tower under "cond_stage_model.transformer".
    FrozenCLIPVisionEmbedder(dade_backend * backend, const TensorStorageMap & tensors,
                             std::shared_ptr<DeviceResidencyManager> residency);
    // The sizes given (reduced test towers), under the same prefix.
    FrozenCLIPVisionEmbedder(dade_backend * backend, const TensorStorageMap & tensors, const CLIPVisionConfig & config,
                             std::shared_ptr<DeviceResidencyManager> residency);

    std::string get_desc() override { return "clip_vision"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors);

    // pixel_values [image, image, channels, N]; pooled: [projection, N],
    // otherwise [hidden, positions, N]. Ends the runner afterwards; empty on
    // refusal or failure.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & pixel_values, bool pooled, int clip_skip);
    dade_cgraph *     build_graph(const dv::Tensor<float> & pixel_values, bool pooled, int clip_skip);

    // Empty when the pixels fit the tower; otherwise the reason.
    std::string check_inputs(const dv::Tensor<float> & pixel_values) const;

    int64_t hidden_size() const { return model.config.hidden_size; }
    int64_t projection_dim() const { return model.config.projection_dim; }
    int64_t image_size() const { return model.config.image_size; }

    std::string               prefix = "cond_stage_model.transformer";
    CLIPVisionModelProjection model;
};

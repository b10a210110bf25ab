// The image-prompt adapter's projection runner: a CLIP image embedding
// becomes a few extra context tokens for the UNet's cross-attention. Its
// weight file decides the form: with the resampler's stored query latents
// (prefix + ".image_proj.latents") the perceiver resampler of the plus
// adapter, otherwise the plain linear projection. Only the chosen form is
// built and given parameters, under prefix + ".image_proj"; sizes the file
// does not show take their usual defaults.
//
// This holds the adapter's structure and parameters; the forward passes of
// the two forms come with the image-prompt road of the engine.
#pragma once

#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

namespace IPAdapter {

// proj: Linear(clip_embeddings_dim -> num_tokens x cross_attention_dim),
// norm: LayerNorm(cross_attention_dim).
class ImageProjModel : public DADEBlock {
  public:
    ImageProjModel(int64_t num_tokens, int64_t cross_attention_dim, int64_t clip_embeddings_dim);

    int64_t num_tokens;
    int64_t cross_attention_dim;
    int64_t clip_embeddings_dim;
};

// The perceiver resampler: "latents" [dim, num_queries, 1], proj_in,
// proj_out, norm_out and depth layers of attention (norm1, norm2, to_q,
// to_kv, to_out under "layers.i.0") and feed-forward ("layers.i.1.0",
// ".1", ".3").
class Resampler : public DADEBlock {
  public:
    Resampler(int64_t dim, int64_t depth, int64_t num_queries, int64_t embedding_dim, int64_t output_dim,
              int64_t ff_inner_dim);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    int64_t dim;
    int64_t depth;
    int64_t num_queries;
    int64_t embedding_dim;
    int64_t output_dim;
    int64_t ff_inner_dim;
    int64_t dim_head = 64;
    int64_t heads;
};

class IPAdapterRunner : public DADERunner {
  public:
    IPAdapterRunner(dade_backend * backend, const TensorStorageMap & tensor_map, const std::string & prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);
    ~IPAdapterRunner() override;

    std::string get_desc() override { return "ip_adapter"; }

    // The chosen form's parameters under prefix + ".image_proj"; the second
    // argument is not used (the runner keeps its own prefix).
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & unused = "");

    std::shared_ptr<ImageProjModel> image_proj;  // when !is_plus
    std::shared_ptr<Resampler>      resampler;   // when is_plus
    bool                            is_plus = false;
    std::string                     prefix;
};

} // namespace IPAdapter

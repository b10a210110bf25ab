// The image-prompt adapter's projection runner: a CLIP image embedding
// becomes a few extra context tokens for the UNet's cross-attention. Its
// weight file decides the form: with the resampler's stored query latents
// (prefix + ".image_proj.latents") the perceiver resampler of the plus
// adapter, otherwise the plain linear projection. Only the chosen form is
// built and given parameters, under prefix + ".image_proj"; sizes the file
// does not show take their usual defaults.
//
// A plain adapter whose projection width is not a whole number of tokens of
// the norm's width is refused at load (BlockLoadError naming both), rather
// than built narrower than the stored weight.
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
    // x [clip_embeddings_dim, N] -> [cross_attention_dim, num_tokens, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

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
    // x [embedding_dim, T, N] -> [output_dim, num_queries, N]; every image
    // starts from the same stored latents.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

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

    // The image tokens of image_embeds (pooled [width, N] for the plain
    // form, hidden states [width, T, N] for the resampler); ends the runner
    // afterwards. Empty on refusal or failure.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & image_embeds);
    dade_cgraph *     build_graph(const dv::Tensor<float> & image_embeds);
    // Empty when the embeddings fit the chosen form; otherwise the reason.
    std::string check_inputs(const dv::Tensor<float> & image_embeds) const;
    // The tokens one image gives.
    int64_t num_tokens() const;

    std::shared_ptr<ImageProjModel> image_proj;  // when !is_plus
    std::shared_ptr<Resampler>      resampler;   // when is_plus
    bool                            is_plus = false;
    std::string                     prefix;
};

} // namespace IPAdapter

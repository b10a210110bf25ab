// The two small networks around the LLaDA-Image conditioner's language
// model: the query former, whose learned queries cross-attend to the
// prompt's token embeddings and become the 256 embeddings spliced after the
// prompt, and the text projection, six self-attention blocks that refine
// the model's final states and widen them to the context width.
//
// Both are fixed networks: the configuration records hold the family's
// sizes as defaults and nothing is read from the weights but the values;
// the config-taking constructors are the seam reduced test models are
// built through. Neither network carries a learned norm: their layer and
// RMS normalisations have no tensors, and such tensors in a file are not
// parameters of theirs. Attention is plain (scores by matrix products and a
// soft-max, the flash path never asked for), whatever the runner's switch.
#pragma once

#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <memory>
#include <string>

namespace LLaDAImageTE {

struct QueryFormerConfig {
    int64_t num_queries       = 256;
    int64_t hidden_size       = 2048;
    int64_t num_layers        = 1;
    int64_t num_heads         = 16;
    int64_t intermediate_size = 8192;
    float   eps               = 1e-6f;
};

// Cross-attention of the queries over the keys-and-values input through
// one packed projection: "in_proj_weight" [E, 3E] (rows 0..E-1 queries,
// E..2E-1 keys, 2E..3E-1 values) in its stored type, "in_proj_bias" [3E],
// then "out_proj".
class QueryAttention : public DADEBlock {
  public:
    QueryAttention(int64_t embed_dim, int64_t num_heads);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // q [E, m, ...], kv [E, n, ...], mask additive [n, m] or null -> [E, m, ...]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * kv, dade_tensor * mask);

    int64_t embed_dim;
    int64_t num_heads;
};

// Both residuals start from the normalised inputs (qn and h2), not from
// the block's input.
class QueryFormerBlock : public DADEBlock {
  public:
    explicit QueryFormerBlock(const QueryFormerConfig & config);

    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * x, dade_tensor * mask);

    QueryFormerConfig config;
};

class QueryFormerModel : public DADEBlock {
  public:
    explicit QueryFormerModel(const QueryFormerConfig & config);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [hidden_size, n] -> [hidden_size, num_queries, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * mask);

    QueryFormerConfig config;
};

class QueryFormerRunner : public DADERunner {
  public:
    QueryFormerRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                      std::shared_ptr<DeviceResidencyManager> residency, const QueryFormerConfig & config = {});

    std::string get_desc() override { return "llada_image_queryformer"; }

    // x [hidden_size, n] token embeddings -> [hidden_size, num_queries]; empty
    // when the graph fails or x is not hidden_size wide (logged).
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x);
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors);

    QueryFormerConfig config;
    QueryFormerModel  model;
    std::string       prefix;
};

struct TextProjectionConfig {
    int64_t hidden_size       = 2048;
    int64_t intermediate_size = 8960;
    int64_t num_layers        = 6;
    int64_t num_heads         = 32;
    int64_t output_size       = 2560;
    float   eps               = 1e-6f;
};

// Self-attention with every head's queries and keys RMS-normalised on
// their own, no positions.
class TextProjectionAttention : public DADEBlock {
  public:
    explicit TextProjectionAttention(const TextProjectionConfig & config);

    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t num_heads;
    int64_t head_dim;
};

// Pre-normalisation with residuals on the block input.
class TextProjectionBlock : public DADEBlock {
  public:
    explicit TextProjectionBlock(const TextProjectionConfig & config);

    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class TextProjectionModel : public DADEBlock {
  public:
    explicit TextProjectionModel(const TextProjectionConfig & config);

    // x [hidden_size, L, N] -> [output_size, L, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    TextProjectionConfig config;
};

class TextProjectionRunner : public DADERunner {
  public:
    TextProjectionRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                         std::shared_ptr<DeviceResidencyManager> residency, const TextProjectionConfig & config = {});

    std::string get_desc() override { return "llada_image_text_projection"; }

    // x [hidden_size, L] -> [output_size, L]; empty when the graph fails or x
    // is not hidden_size wide (logged).
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & x);
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors);

    TextProjectionConfig config;
    TextProjectionModel  model;
    std::string          prefix;
};

// True when x is a float host tensor of rank 1 to 5 whose first extent is
// width and which holds elements; otherwise logs an error naming the
// network and the shape.
bool accepts_input(const char * network, const dv::Tensor<float> & x, int64_t width);

} // namespace LLaDAImageTE

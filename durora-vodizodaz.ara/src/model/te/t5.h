// The encoder half of T5 and UMT5: token ids to the final hidden states.
//
// The sizes come from the weights (T5-XXL when a tensor is missing). The
// one idea to hold: the attention has no 1/sqrt(d) scale and no positions
// of its own; a learned bias per head over 32 relative-position buckets is
// added to the scores instead. T5 computes that bias once, in block 0, and
// hands it to every later block; UMT5 gives every block its own. The graph
// is marked for cutting after the embedding ("t5.prelude") and after every
// block ("t5.block.<i>"). Activations are [model_dim, tokens, batch].
#pragma once

#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model/te/llm_layers.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The weights break a condition of the encoder; the message is a full
// sentence naming the tensor and the value.
class T5ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct T5Config {
    int64_t num_layers            = 24;
    int64_t model_dim             = 4096;
    int64_t inner_dim             = 4096;
    int64_t ff_dim                = 10240;
    int64_t num_heads             = 64;
    int64_t vocab_size            = 32128;
    bool    bias_first_block_only = true;
    // T5 1.1, UMT5 and FLAN-T5 gate a GELU with a second projection ("wi_0",
    // "wi_1"); the original T5 checkpoints have one ReLU projection ("wi").
    bool    gated_feed_forward    = true;

    // Throws T5ConfigError for a query width that is not a whole number of
    // 64-wide heads and for a block number past the bound the runner would
    // allocate.
    static T5Config detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix, bool is_umt5);
};

class T5LayerNorm : public LLM::LLMRMSNorm {
  public:
    explicit T5LayerNorm(int64_t width) : LLM::LLMRMSNorm(width, 1e-6f, false) {}
};

class T5Attention : public DADEBlock {
  public:
    T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias);

    // x [model_dim, T, B]; past_bias [T_k, T_q, heads] or null; mask
    // additive [T_k, T_q] or null; buckets I32 [T_k, T_q] or null.
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * past_bias,
                                                    dade_tensor * mask, dade_tensor * buckets);
    // buckets [T_k, T_q] -> [T_k, T_q, heads], contiguous.
    dade_tensor * compute_bias(DADERunnerContext * ctx, dade_tensor * buckets);

    int64_t model_dim;
    int64_t inner_dim;
    int64_t num_heads;
    bool    has_relative_attention_bias;
    int     relative_attention_num_buckets  = 32;
    int     relative_attention_max_distance = 128;
};

class T5LayerSelfAttention : public DADEBlock {
  public:
    T5LayerSelfAttention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias);
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * past_bias,
                                                    dade_tensor * mask, dade_tensor * buckets);
};

class T5DenseGatedActDense : public DADEBlock {
  public:
    T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

// The original T5's feed-forward: wo(relu(wi(x))).
class T5DenseActDense : public DADEBlock {
  public:
    T5DenseActDense(int64_t model_dim, int64_t ff_dim);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class T5LayerFF : public DADEBlock {
  public:
    T5LayerFF(int64_t model_dim, int64_t ff_dim, bool gated);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    bool gated;
};

class T5Block : public DADEBlock {
  public:
    T5Block(int64_t model_dim, int64_t inner_dim, int64_t ff_dim, int64_t num_heads, bool has_relative_attention_bias,
            bool gated_feed_forward = true);
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * past_bias,
                                                    dade_tensor * mask, dade_tensor * buckets);
};

class T5Stack : public DADEBlock {
  public:
    explicit T5Stack(const T5Config & config);
    // A non-empty name marks x after every block with name + ".block." + i.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * past_bias, dade_tensor * mask,
                          dade_tensor * buckets, const std::string & name);

    int64_t num_layers;
};

class T5 : public DADEBlock {
  public:
    explicit T5(const T5Config & config);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * input_ids, dade_tensor * past_bias,
                          dade_tensor * mask, dade_tensor * buckets);
};

class T5Runner : public DADERunner {
  public:
    // Detects the configuration (T5ConfigError when the weights are
    // refused) and creates the parameters under prefix.
    T5Runner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix, bool is_umt5,
             std::shared_ptr<DeviceResidencyManager> residency);
    ~T5Runner() override = default;

    std::string get_desc() override;

    // input_ids: 1 to 5 dimensions, tokens innermost; attention_mask
    // additive [T_k, T_q] or empty. Returns [model_dim, tokens, batch], or
    // the empty tensor when the graph fails.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<int> & input_ids,
                              const dv::Tensor<float> & attention_mask, bool free_compute_buffer_immediately);
    dade_cgraph * build_graph(const dv::Tensor<int> & input_ids, const dv::Tensor<float> & attention_mask);

    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors);

    // Row i holds the buckets of query i against every key.
    static std::vector<int> compute_relative_position_bucket(int query_length, int key_length);
    static std::vector<int> _relative_position_bucket(const std::vector<int> & relative_positions, bool bidirectional,
                                                      int num_buckets, int max_distance);

    T5Config         config;
    std::string      prefix;
    T5               model;
    std::vector<int> relative_position_bucket_vec;
};

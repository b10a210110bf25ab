// The UNet's attention between its residual blocks: SpatialTransformer
// flattens a feature map [W, H, C, N] into tokens [C, W·H, N], runs a stack
// of pre-norm transformer layers (self-attention, cross-attention to the
// text tokens, gated feed-forward) and folds the result back with a
// residual connection.
//
// The projection form (1x1 convolutions or linear layers) follows the stored
// "proj_out.weight" whatever the configuration said, and a cross-attention
// whose weights carry "to_k_ip" grows the image-prompt branch; both are
// decided in init_params, before the children create their parameters.
#pragma once

#include "model/common/dade_block.h"

#include <cstdint>
#include <string>

// The child block of that name, as the class it was built as: the UNet's
// sources reach their children's own members through it.
template <typename T> T * child(DADEBlock * b, const std::string & name) {
    return static_cast<T *>(b->blocks.at(name).get());
}

// Graph building met an input that the block cannot take; the message names
// the condition that failed.
class UNetGraphError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CrossAttention : public DADEBlock {
  public:
    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head, bool probe_ip_adapter);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [query_dim, Lq, N], context [key width, Lk, N] -> [query_dim, Lq, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context);

    int64_t query_dim;
    int64_t context_dim;
    int64_t n_head;
    int64_t d_head;
    bool    wide_key;  // single heads of 320 whose keys take 1024 features
    bool    probe_ip_adapter;
    bool    has_ip_adapter = false;
};

class BasicTransformerBlock : public DADEBlock {
  public:
    BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim, bool ff_in);

    // x [dim, L, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context);

    int64_t n_head;
    int64_t d_head;
    bool    ff_in;
};

class SpatialTransformer : public DADEBlock {
  public:
    SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim,
                       bool use_linear);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [W, H, in_channels, N], context [context_dim, L, N]
    virtual dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context);

    int64_t in_channels;
    int64_t n_head;
    int64_t d_head;
    int64_t depth;
    int64_t context_dim;
    bool    use_linear;

  protected:
    void set_projections(bool linear);
    // norm and proj_in: [W, H, C, N] -> [inner, W·H, N]
    dade_tensor * project_in(DADERunnerContext * ctx, dade_tensor * x);
    // proj_out: [inner, W·H, N] -> [W, H, C, N]
    dade_tensor * project_out(DADERunnerContext * ctx, dade_tensor * h, int64_t w, int64_t hgt, int64_t n);
};

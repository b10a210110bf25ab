// The block tree every model of the image worker is built from, and its
// common layers.
//
// A block owns named children and named parameter tensors. init creates the
// parameters of the whole subtree in the runner's parameter context under
// their full names (the root prefix, ".", each child name on the way down
// followed by ".", then the local name), choosing element types from the
// weight files' catalogue; get_param_tensors hands out the same names for
// the loader; forward builds a block's part of a graph. Local names may hold
// dots ("net.0"); they are not escaped.
//
// The layers: Linear and Embedding (weights of any stored type, 8-bit
// integer weights with a separate scale included), the convolutions, the
// norms, and the feed-forward blocks. Where the weight files break a rule a
// layer needs (a scale of the wrong size, an int8 weight of another type, a
// rotation group that does not fit), init throws BlockLoadError naming the
// tensor and the rule, so that the model fails to load instead of ending the
// worker. A layer whose runner context carries a weight adapter builds its
// output through it.
//
// Blocks are held by shared pointers made for their concrete type, which
// destroy them; the bases are never deleted through, so their destructors
// are protected and not virtual.
#pragma once

#include "core/runner.h"
#include "model_io/tensor_storage.h"

#include "dade.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

// The weight files break a rule of the block being initialised; the message
// names the tensor, the rule and the values found.
class BlockLoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The element type a layer creates for the tensor name: the catalogue's
// conversion target, else its stored type, else default_type when the
// weight files do not hold the name.
dade_type block_storage_type(const TensorStorageMap & storage_map, const std::string & name, dade_type default_type);

class DADEBlock {
  public:
    virtual void        init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix);
    virtual dade_op     param_usage_op(const std::string & local_name) const;
    virtual std::string get_desc();

    // Own parameters first, then the children's, each child under
    // prefix + "." + its name (no dot after an empty prefix).
    void init(dade_context * ctx, const TensorStorageMap & storage_map, std::string prefix);
    // Every parameter of the subtree under its full name (a later visit of
    // the same name replaces an earlier one), each tensor named so.
    void get_param_tensors(std::map<std::string, dade_tensor *> & tensors, std::string prefix = "");
    // The operation that consumes each parameter, where its block says.
    void get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops);
    // This block and its descendants, in pre-order.
    void get_all_blocks(std::vector<DADEBlock *> & blocks_out);
    // Bytes of every parameter of the subtree.
    size_t get_params_mem_size();

    std::unordered_map<std::string, std::shared_ptr<DADEBlock>> blocks;
    std::unordered_map<std::string, dade_tensor *>              params;

  protected:
    DADEBlock() = default;
    ~DADEBlock() = default;
    void init_blocks(dade_context * ctx, const TensorStorageMap & storage_map, const std::string & prefix);
};

class UnaryBlock : public DADEBlock {
  public:
    virtual dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) = 0;

  protected:
    ~UnaryBlock() = default;
};

// y = x W^T (+ b), optionally times a stored per-output (or single) scale.
class Linear : public UnaryBlock {
  public:
    Linear(int64_t in_features, int64_t out_features, bool bias = true, bool force_f32 = false,
           bool force_prec_f32 = false, float scale = 1.0f);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [in_features, ...] -> [out_features, ...]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t     in_features;
    int64_t     out_features;
    bool        bias;
    bool        force_f32;
    bool        force_prec_f32;  // accumulate in 32-bit floats
    bool        has_weight_scale   = false;
    bool        convrot            = false;
    int32_t     convrot_group_size = 0;
    float       scale;  // the input's scale inside the product (1 / scale after it)
    std::string prefix;
};

// Rows of a table by token id. An int8 table is expanded row by row (times
// its scale, then rotated back when stored with the group rotation) only for
// the tokens asked for.
class Embedding : public UnaryBlock {
  public:
    Embedding(int64_t num_embeddings, int64_t embedding_dim);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_op       param_usage_op(const std::string & local_name) const override;
    // Whether a table stored in type t is gathered from as it is (the
    // float and block types with a row gather); any other is read as F32.
    static bool   keeps_type(dade_type t);
    // input_ids [I, J] (I32 on the int8 path) -> F32 [embedding_dim, I, J]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * input_ids) override;

    // The row function of the int8 lookup, run by every compute thread.
    static void get_rows_i8(dade_tensor * dst, int ith, int nth, void * userdata);

    // False, with an error line beginning with desc, when an int8 lookup
    // since the last call met a token id outside the table (its row was
    // filled with NaN); a runner's finalisation step, so that such a
    // computation fails. Clears the record.
    bool lookups_ok(const std::string & desc);

    int64_t embedding_dim;
    int64_t num_embeddings;
    bool    int8                    = false;
    int32_t int8_convrot_group_size = 0;

  private:
    static constexpr int64_t kNoBadToken = INT64_MIN;
    std::atomic<int64_t>     bad_token{ kNoBadToken };
};

// The in-place group rotation of the int8 rows: the Kronecker power of the
// 4x4 sign matrix over every group of `group` values (a power of 4 that
// divides n); nothing for a group below 2. Together with a factor of
// 1 / sqrt(group) it is orthogonal and its own inverse.
void convrot_rows(float * row, int64_t n, int32_t group);

class Conv1d : public UnaryBlock {
  public:
    Conv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride = 1, int padding = 0,
           int dilation = 1, bool bias = true, int64_t groups = 1, bool f32_im2col = false);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [length, in_channels, batch]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
    std::string   get_desc() override { return "Conv1d"; }

    int64_t in_channels;
    int64_t out_channels;
    int64_t groups;
    int     kernel_size;
    int     stride;
    int     padding;
    int     dilation;
    bool    bias;
    bool    f32_im2col;
};

// The half-precision 2-D convolution of x by w (and b), through the
// runner's weight adapter (its LoRA products) when it has one, with the
// runner's direct and circular switches; geometry pairs are (height,
// width). Conv2d and the grouped convolutions build on it.
dade_tensor * conv2d_adapted(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * w, dade_tensor * b,
                             std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation,
                             float scale, const std::string & prefix);

// Geometry pairs are (height, width).
class Conv2d : public UnaryBlock {
  public:
    Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
           std::pair<int, int> stride = { 1, 1 }, std::pair<int, int> padding = { 0, 0 },
           std::pair<int, int> dilation = { 1, 1 }, bool bias = true);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [width, height, in_channels, batch]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
    std::string   get_desc() override { return "Conv2d"; }

    int64_t             in_channels;
    int64_t             out_channels;
    std::pair<int, int> kernel_size;
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool                bias;
    float               scale = 1.0f;  // autoencoders lower it to keep F16 products in range
    // F32 weights and patches instead of F16 (set before init): a weight
    // adapter patches the weights instead of adding its own product, and
    // the direct and circular switches are not taken
    bool                f32 = false;
    std::string         prefix;
};

// Geometry triples are (time, height, width).
class Conv3d : public UnaryBlock {
  public:
    using Triple = std::tuple<int, int, int>;
    Conv3d(int64_t in_channels, int64_t out_channels, Triple kernel_size, Triple stride = { 1, 1, 1 },
           Triple padding = { 0, 0, 0 }, Triple dilation = { 1, 1, 1 }, bool bias = true,
           bool weight_type_im2col = false);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [width, height, time, in_channels * batch]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t     in_channels;
    int64_t     out_channels;
    Triple      kernel_size;
    Triple      stride;
    Triple      padding;
    Triple      dilation;
    bool        bias;
    bool        weight_type_im2col;  // the patch matrix in the weight's own type
    std::string prefix;
};

class LayerNorm : public UnaryBlock {
  public:
    explicit LayerNorm(int64_t normalized_shape, float eps = 1e-05f, bool elementwise_affine = true, bool bias = true);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t     normalized_shape;
    float       eps;
    bool        elementwise_affine;
    bool        bias;
    std::string prefix;
};

class RMSNorm : public UnaryBlock {
  public:
    explicit RMSNorm(int64_t hidden_size, float eps = 1e-06f, bool elementwise_affine = true);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t     hidden_size;
    float       eps;
    bool        elementwise_affine;
    std::string prefix;
};

// Channels in extent 2.
class GroupNorm : public DADEBlock {
  public:
    GroupNorm(int64_t num_groups, int64_t num_channels, float eps = 1e-05f, bool affine = true);

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t     num_groups;
    int64_t     num_channels;
    float       eps;
    bool        affine;
    std::string prefix;
};

class GroupNorm32 : public GroupNorm {
  public:
    explicit GroupNorm32(int64_t num_channels) : GroupNorm(32, num_channels, 1e-06f, true) {}
};

// proj then GELU.
class GELU : public UnaryBlock {
  public:
    GELU(int64_t dim_in, int64_t dim_out, bool bias = true);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;
};

// proj to twice dim_out, the first half times GELU of the second.
class GEGLU : public UnaryBlock {
  public:
    GEGLU(int64_t dim_in, int64_t dim_out);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t dim_in;
    int64_t dim_out;
};

// net.0 (GELU or GEGLU to mult * dim) then net.2 (Linear to dim_out). The
// graph is built in pieces of tokens when the backend cannot run the widest
// intermediate's GELU and that tensor would not fit its largest buffer.
class FeedForward : public DADEBlock {
  public:
    enum class Activation : int32_t {
        GEGLU = 0,
        GELU  = 1,
    };

    FeedForward(int64_t dim, int64_t dim_out, int64_t mult = 4, Activation activation = Activation::GEGLU,
                bool precision_fix = false, bool bias = true);

    // x [dim, tokens, n2, n3] -> [dim_out, tokens, n2, n3]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
    // Tokens per piece, 0 for one unsplit graph.
    int64_t       tokens_per_piece(DADERunnerContext * ctx, dade_tensor * x);

    int64_t activation_width;  // of the widest intermediate
};

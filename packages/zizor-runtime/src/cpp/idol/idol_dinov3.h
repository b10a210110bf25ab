// IDOL's vision tower, a DINOv3 vision transformer, and its stage runner.
//
// A picture becomes one token per P x P patch (an im2col and a linear), led
// by a class token and R register tokens; pre-norm layers rotate their
// queries and keys by a table of the patch grid made on the host (row angles
// in the first quarter-pairs, column angles in the others), and the head is
// a learned layer norm followed by a plain one, so the finished tokens have
// zero mean and unit variance whatever the norm's weights. A stage may hold
// any contiguous part of the tower: the front, a range of layers, the head.
// The rotation uses the fused table operator where the backend runs it and
// a chain of plain operators elsewhere; both give the same values.
#pragma once

#include "idol/idol_runner.h"

#include "model/common/block.h"
#include "varozi3/varozi3_text.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Idol {

enum class Activation { silu = 0, gelu = 1, gelu_pytorch_tanh = 2 };

// True, with out set, for exactly "silu", "gelu" or "gelu_pytorch_tanh".
bool parse_activation(const std::string & text, Activation & out);

struct Dinov3Params {
    int64_t     hidden_size         = 1280;
    int64_t     intermediate_size   = 5120;
    int64_t     num_layers          = 32;
    int64_t     num_heads           = 20;
    int64_t     patch_size          = 16;
    int64_t     num_register_tokens = 4;
    float       layer_norm_eps      = 1e-5f;
    float       rope_theta          = 100.0f;
    Activation  activation          = Activation::silu;
    bool        use_gated_mlp       = true;
    bool        query_bias          = true;
    bool        key_bias            = false;
    bool        value_bias          = true;
    bool        proj_bias           = true;
    bool        mlp_bias            = true;
    std::string layers_name         = "model.layer";

    int64_t     head_width() const { return hidden_size / num_heads; }
    // The first reason the record cannot be built, empty when it can.
    std::string invalid() const;
};

struct Dinov3StageSpec {
    int64_t begin       = 0;
    int64_t end         = 0;
    bool    holds_front = false;
    bool    holds_head  = false;

    std::string invalid(const Dinov3Params & p) const;
};

class Dinov3Embeddings : public ParentBlock {
  public:
    explicit Dinov3Embeddings(const Dinov3Params & p);
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    // pixels [W, H, 3, 1], already normalised -> [C, 1 + R + rows * cols]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * pixels);

    int64_t C, R;
};

// The patchify convolution (stride P, no padding) as an im2col and a linear.
class Dinov3PatchProjection : public DADEBlock {
  public:
    Dinov3PatchProjection(int64_t patch, int64_t channels) : P(patch), C(channels) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * pixels);

    int64_t P, C;
};

class Dinov3LayerScale : public UnaryBlock {
  public:
    explicit Dinov3LayerScale(int64_t width) : width(width) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t width;
};

class Dinov3Attention : public ParentBlock {
  public:
    explicit Dinov3Attention(const Dinov3Params & p);
    // x [C, N], rotations [2, 2, D / 2, N] -> [C, N]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rotations,
                          const Varozi3::AttentionBudget & budget);

    Dinov3Params p;
};

class Dinov3Mlp : public ParentBlock {
  public:
    explicit Dinov3Mlp(const Dinov3Params & p);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    Activation activation;
    bool       gated;
};

class Dinov3Layer : public ParentBlock {
  public:
    explicit Dinov3Layer(const Dinov3Params & p);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rotations,
                          const Varozi3::AttentionBudget & budget);
};

// x [D, heads, N, 1] rotated pair (j, j + D/2) by the table: [D, N, heads].
dade_tensor * rotate_halves(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rotations);

class Dinov3Model : public ParentBlock {
  public:
    Dinov3Model(const Dinov3Params & p, const Dinov3StageSpec & spec);

    std::string   layer_name(int64_t i) const;
    // pixels [W, H, 3(, 1)], mean and std [1, 1, 3] -> [C, 1 + R + rows * cols]
    dade_tensor * embed(DADERunnerContext * ctx, dade_tensor * pixels, dade_tensor * mean, dade_tensor * std);
    dade_tensor * apply_layers(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rotations,
                               const Varozi3::AttentionBudget & budget);
    dade_tensor * finish(DADERunnerContext * ctx, dade_tensor * x);

    Dinov3Params    p;
    std::string     layers_name;
    Dinov3StageSpec spec;
};

struct PatchGrid {
    int64_t rows = 0;
    int64_t cols = 0;
};

dv::Tensor<float> image_mean();
dv::Tensor<float> image_std();
// Empty with grid set, or the refusal.
std::string       patch_grid_of(const dv::Tensor<float> & image, int64_t patch_size, PatchGrid & grid);
// [2, 2, D / 2, T]: the identity for the class and register tokens, then
// per patch and pair the rotation by its row (pairs below D / 4) or column
// angle.
dv::Tensor<float> rope_rotations(const Dinov3Params & p, const PatchGrid & grid);
// Empty when the hop is [C, T] for the grid, else the refusal.
std::string       invalid_hop(const Dinov3Params & p, const PatchGrid & grid, const dv::Tensor<float> & hop);
// The query chunks of one layer's scores under chunk_bytes.
int64_t           dinov3_chunks(uint64_t chunk_bytes, int64_t tokens, int64_t heads);

class Dinov3Runner : public StageRunner {
  public:
    using Input = std::function<dade_tensor *(DADERunnerContext *)>;

    Dinov3Runner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                 std::shared_ptr<DeviceResidencyManager> residency, const Dinov3Params & p,
                 const Dinov3StageSpec & spec);
    std::string               get_desc() override { return "idol_dinov3"; }
    virtual dv::Tensor<float> make_rotations(const PatchGrid & grid) { return rope_rotations(model.p, grid); }

    int64_t           tokens(const PatchGrid & grid) const;
    std::string       invalid_hop(const PatchGrid & grid, const dv::Tensor<float> & hop) const;
    dv::Tensor<float> compute_image(int n_threads, const dv::Tensor<float> & image);
    dv::Tensor<float> compute_hop(int n_threads, const PatchGrid & grid, const dv::Tensor<float> & hop);
    dv::Tensor<float> forward(int n_threads, const PatchGrid & grid, const Input & input);
    // The graph size forward asks for.
    size_t            graph_size(const PatchGrid & grid) const;

    Dinov3Model       model;
    dv::Tensor<float> pixel_mean;
    dv::Tensor<float> pixel_std;
    dv::Tensor<float> rotations;
};

} // namespace Idol

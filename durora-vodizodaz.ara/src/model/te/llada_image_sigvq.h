// SigVQ, the image tokenizer of LLaDA-Image edits: a vision transformer
// (patch embedding, learned positions resampled to the image's patch grid,
// pre-normalised blocks) encodes the image, a 1x1 convolution maps each
// patch into the codebook's space, the code of highest cosine similarity
// replaces the patch, and that code's prior embedding through a two-layer
// projector is the patch's output token.
//
// The position table covers a G x G grid (G = image_size / patch_size). An
// image's patch grid reads it through bilinear taps with half-pixel centres
// and clamped edges, computed on the host once per graph as four (index,
// weight) lists, one per corner, and applied as four row gathers of the
// table: no image-style resize of it. The code choice is one product of
// normalised vectors and an argmax, no distances.
//
// The sizes are fixed (SigVQConfig's defaults); the config-taking
// constructor is the seam reduced test models are built through. The three
// tables are checked against them when the parameters are created, the
// codebook's width against the projection into it, so that a file of
// another layout is a load error naming the tensor, not an assertion in a
// product.
#pragma once

#include "core/runner.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LLaDAImageTE {

struct SigVQConfig {
    int64_t image_size        = 2048;
    int64_t patch_size        = 16;
    int64_t num_channels      = 3;
    int64_t hidden_size       = 1536;
    int64_t intermediate_size = 6144;
    int64_t num_layers        = 40;
    int64_t num_heads         = 16;
    int64_t codebook_size     = 16384;
    int64_t codebook_dim      = 2048;
    int64_t prior_dim         = 4096;
    float   eps               = 1e-6f;

    // Cells per side of the position grid.
    int64_t grid() const { return patch_size > 0 ? image_size / patch_size : 0; }
};

// The bilinear taps of a rows x cols patch grid over the grid x grid
// position table: entry p = i * cols + j of every list belongs to patch
// (i, j); corners in the order (y0, x0), (y0, x1), (y1, x0), (y1, x1).
struct PosEmbedTaps {
    std::array<std::vector<int32_t>, 4> index;
    std::array<std::vector<float>, 4>   weight;
};
// Empty lists when rows or cols is not positive.
void build_pos_embed_taps(int64_t rows, int64_t cols, int64_t grid, PosEmbedTaps & taps);

class SigVQAttention : public DADEBlock {
  public:
    explicit SigVQAttention(const SigVQConfig & config);

    // x [hidden_size, T, 1] -> the same shape
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int64_t num_heads;
    int64_t head_dim;
};

// Pre-normalisation, residuals on the block input, the exact (error
// function) GELU.
class SigVQBlock : public DADEBlock {
  public:
    explicit SigVQBlock(const SigVQConfig & config);

    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class SigVQModel : public DADEBlock {
  public:
    explicit SigVQModel(const SigVQConfig & config);

    // The three tables, in float; BlockLoadError when the file stores one in
    // another shape, or a codebook whose width differs from the projection's.
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // image [W, H, channels, 1], the taps' index inputs [T] and weight inputs
    // [1, T] by corner -> [prior_dim, T, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * image, const std::array<dade_tensor *, 4> & index,
                          const std::array<dade_tensor *, 4> & weight);
    // The part of forward before the code choice: the patch vectors in the
    // codebook's space, [codebook_dim, T, 1].
    dade_tensor * encode(DADERunnerContext * ctx, dade_tensor * image, const std::array<dade_tensor *, 4> & index,
                         const std::array<dade_tensor *, 4> & weight);
    // [hidden_size, T]: the table rows of the indices times their weights
    dade_tensor * resample_pos_embed(DADERunnerContext * ctx, dade_tensor * index, dade_tensor * weight);

    SigVQConfig config;
};

class SigVQRunner : public DADERunner {
  public:
    SigVQRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                std::shared_ptr<DeviceResidencyManager> residency, const SigVQConfig & config = {});

    std::string get_desc() override { return "llada_image_sigvq"; }

    // image [W, H, channels, 1] in -1..1 -> [prior_dim, T, 1], T = (H /
    // patch) x (W / patch) tokens in row-major patch order. Empty, with an
    // error log, for an image of another layout or smaller than one patch,
    // and when the graph fails.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & image);
    // The same road up to the code choice: [codebook_dim, T, 1], what the
    // codes are compared with (the tests read the encoder through it, as the
    // code choice hides small deviations).
    dv::Tensor<float> compute_latents(int n_threads, const dv::Tensor<float> & image);
    void              get_param_tensors(std::map<std::string, dade_tensor *> & tensors);
    // Refills taps for a rows x cols patch grid over the configured table.
    void              build_pos_embed_taps(int64_t rows, int64_t cols);

    SigVQConfig  config;
    SigVQModel   model;
    std::string  prefix;
    // The last graph's taps; graph inputs read them until the run uploaded them.
    PosEmbedTaps taps;

  private:
    dv::Tensor<float> run(int n_threads, const dv::Tensor<float> & image, bool latents);
};

} // namespace LLaDAImageTE

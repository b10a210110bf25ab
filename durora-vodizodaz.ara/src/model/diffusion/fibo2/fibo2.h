// The Fibo2 transformer, the denoiser of the "fibo2-edit" staged family:
// its configuration, the packed 128-channel latent it exchanges with the
// host, the sequence a stage geometry implies, the three-axis rotary
// table, and the block tree (noise refiner, perceiver, main layers) built
// for the block ranges of one stage.
//
// The production shape is fixed (production_config); every size the code
// uses is read from a Config, so a miniature of the same structure builds
// and runs through the same paths. A stage's tree holds only the blocks its
// plan names, under the whole model's names (layer 14 stays "layers.14").
#pragma once

#include "core/tensor.h"
#include "model/common/dade_block.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Fibo2 {

struct Config {
    int64_t              in_channels          = 32;
    int32_t              patch_size           = 2;
    int64_t              hidden_size          = 64;
    int32_t              num_layers           = 4;
    int32_t              num_refiner_layers   = 2;
    int32_t              num_heads            = 4;
    float                norm_eps             = 1e-5f;
    int64_t              context_dim          = 32;
    std::vector<int32_t> cross_attn_layers    = { 1 };
    int32_t              num_perceiver_layers = 2;
    int32_t              min_latents          = 2;
    int32_t              max_latents          = 4;
    int32_t              latent_multiple      = 2;
    int32_t              short_text           = 2;
    int32_t              long_text            = 8;
    float                rope_theta           = 256.0f;
    float                time_scale           = 1000.0f;
    std::vector<int32_t> axes_dim             = { 4, 6, 6 };
    std::vector<int32_t> axes_len             = { 8, 8, 8 };

    int64_t head_dim() const { return hidden_size / num_heads; }
    // Integer division first: 3584 / 24 = 149, times 64 = 9536.
    int64_t ffn_dim() const { return (hidden_size / 24) * 64; }
    int64_t packed_channels() const { return int64_t(patch_size) * patch_size * in_channels; }
    int64_t embed_dim() const { return hidden_size < 256 ? hidden_size : 256; }
    int64_t rope_half() const;
    // Bundle 0 feeds the perceiver, bundle k the k-th cross-attention layer.
    int64_t bundles() const { return 1 + int64_t(cross_attn_layers.size()); }
    // Hop rows one context token takes: its values padded to whole rows.
    int64_t rows_per_token() const { return (context_dim + hidden_size - 1) / hidden_size; }
    bool    is_cross(int32_t layer) const;
    // The bundle the cross-attention of layer i reads: 1 + the cross layers
    // below it.
    int64_t bundle_of(int32_t layer) const;
};

// 3584 wide, 2 / 2 / 44 blocks, 7680-wide context in 6 bundles.
Config production_config();

// Half-open block index ranges.
struct Range {
    int32_t begin = 0;
    int32_t end   = 0;
    bool    empty() const { return end <= begin; }
    bool    holds(int32_t i) const { return i >= begin && i < end; }
};

// Which pieces one stage holds; `staged` false is the whole model.
struct StagePlan {
    bool  staged = false;
    Range refiner, perceiver, layers;
    bool  owns_embedders   = false;
    bool  owns_final_layer = false;
    bool  first_perceiver  = false;
    bool  last_perceiver   = false;
};

// The step geometry a stage call is made for: the packed latent's sides,
// the text length and each reference's packed (width, height).
struct Geometry {
    int64_t                                  w     = 0;
    int64_t                                  h     = 0;
    int64_t                                  n_txt = 0;
    std::vector<std::pair<int64_t, int64_t>> ref_hw;
};

// The token counts of a geometry. The callers bound the sides (at most the
// rotary table's length), the references and n_txt first, so that none of
// these sums or products can overflow.
struct Sequence {
    int32_t latent        = 0;  // L
    int64_t target        = 0;
    int64_t reference     = 0;
    int64_t image         = 0;
    int64_t main          = 0;
    int64_t context_rows  = 0;
    int64_t hop_rows      = 0;
    int64_t W             = 0;  // unpacked sides
    int64_t H             = 0;
};

// L from the text length (taken whole: a count past 2^31 is a long text,
// not a wrapped one).
int32_t  latent_count(const Config & config, int64_t n_txt);
Sequence fibo_seq(const Config & config, const Geometry & geometry);

// Unpacks a (w, h, 128, 1) latent into out (W x H x 32, x fastest, then
// row, then channel); false, out and the sides untouched, for fewer than
// three extents, a third extent other than the packed channels or a side
// that is not positive.
bool fibo_unpack_latent(const dv::Tensor<float> & packed, std::vector<float> & out, int64_t & W, int64_t & H,
                        const Config & config = production_config());
// The inverse: (W / 2) x (H / 2) x 128 values; empty below 2 on a side, an
// odd side's last column or row dropped.
void fibo_pack_latent(const float * src, int64_t W, int64_t H, std::vector<float> & out,
                      const Config & config = production_config());

// Appends (t0 + i, j, k) for i < n, j < rows, k < cols, k fastest.
void fill_grid(int64_t n, int64_t rows, int64_t cols, int32_t t0, std::vector<int32_t> & ts,
               std::vector<int32_t> & rs, std::vector<int32_t> & cs);
// The position lists of a geometry: image holds the target's tokens then
// each reference's (t = max_latents + 1, then + 2 + r), main the L latent
// tokens (t = 1 ... L, row and column 0) then the image's.
struct Positions {
    std::vector<int32_t> t, row, col;
};
void sequence_positions(const Config & config, const Geometry & geometry, int32_t L, Positions & image,
                        Positions & main);
// Rows of (rope_half) cosines and sines per token; false (the tables
// empty) when a position lies outside its axis table.
bool rope_table(const std::vector<int32_t> & ts, const std::vector<int32_t> & rs, const std::vector<int32_t> & cs,
                const Config & config, std::vector<float> & cos_out, std::vector<float> & sin_out);

// Rotates adjacent pairs of x [D, heads, N, 1] by the tables [D / 2, N].
dade_tensor * apply_rope(dade_context * ctx, dade_tensor * x, dade_tensor * rope_cos, dade_tensor * rope_sin);

class Attention : public DADEBlock {
  public:
    Attention(int64_t query_dim, int64_t kv_dim, int32_t heads, int64_t head_dim, float eps);
    // x [q, N, B]; context [k, T, B] or null (self-attention); the tables
    // null for no rotation.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context, dade_tensor * rope_cos,
                          dade_tensor * rope_sin);
    int32_t heads;
    int64_t head_dim;
};

class SwiGLU : public DADEBlock {
  public:
    SwiGLU(int64_t dim, int64_t inner);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class TimestepEmbedder : public DADEBlock {
  public:
    explicit TimestepEmbedder(int64_t out_dim);
    // t: timesteps, each multiplied by time_factor before the sinusoids.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * t, float time_factor);
};

class Block : public DADEBlock {
  public:
    Block(const Config & config, bool has_cross);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [d, N, B]; mask [1, N, 1] (1: the step's timestep, 0: timestep 0)
    // or null; context [context_dim, T, 1] for a cross layer, else null.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope_cos, dade_tensor * rope_sin,
                          dade_tensor * t_emb, dade_tensor * t0_emb, dade_tensor * mask, dade_tensor * context);
    bool has_cross;
};

class PerceiverLayer : public DADEBlock {
  public:
    explicit PerceiverLayer(const Config & config);
};

class Model : public DADEBlock {
  public:
    Model(const Config & config, const StagePlan & plan);
    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;

    Config    config;
    StagePlan plan;

    bool whole() const { return !plan.staged; }
    bool has_embedders() const { return whole() || plan.owns_embedders; }
    bool has_final_layer() const { return whole() || plan.owns_final_layer; }
    bool first_perceiver() const { return whole() || plan.first_perceiver; }
    bool last_perceiver() const { return whole() || plan.last_perceiver; }
    Range refiner_range() const { return whole() ? Range{ 0, config.num_refiner_layers } : plan.refiner; }
    Range perceiver_range() const { return whole() ? Range{ 0, config.num_perceiver_layers } : plan.perceiver; }
    Range layer_range() const { return whole() ? Range{ 0, config.num_layers } : plan.layers; }
};

}  // namespace Fibo2

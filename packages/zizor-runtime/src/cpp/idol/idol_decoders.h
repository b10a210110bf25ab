// What IDOL's two decoders share: the dimension record and how a weight
// file states it (the first block in file order that states a dimension
// fixes it), the point frequency table, the point embedding at the front,
// the projection head and the self- and cross-attention layer.
//
// Both decoders are transformers over one token per 3-D point that
// cross-attend to the object latent's tokens. Extents are fastest first:
// [C, L] is L tokens of width C.
#pragma once

#include "idol/idol_runner.h"

#include "model_io/tensor_storage.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Idol {

struct DecoderParams {
    int64_t model_channels = 1024;
    int64_t cond_channels  = 16;
    int64_t depth          = 16;
    int64_t num_heads      = 16;
    float   mlp_ratio      = 4.0f;
    int64_t in_channels    = 3;
    int64_t num_gaussians  = 32;

    int64_t     head_width() const { return model_channels / num_heads; }
    int64_t     mlp_width() const { return int64_t(double(mlp_ratio) * double(model_channels)); }
    // Empty when the dimensions can be built, else the first reason.
    std::string invalid() const;
};

// floor(C / 6) frequencies from 1 to 1024, a ramp of exponents of 2 built
// from both ends.
std::vector<float> point_frequencies(int64_t model_channels);

// points [3, L], freqs [n] -> [max(6n, width), L]: for x, y and z the n
// sines then the n cosines of pi f v, zeros after.
dade_tensor * position_embedding_v2(DADERunnerContext * ctx, dade_tensor * points, dade_tensor * freqs, int64_t width);

class DecoderEnds : public ParentBlock {
  public:
    DecoderEnds(const DecoderParams & p, int64_t head_width, bool front, bool head);
    dade_tensor * embed_points(DADERunnerContext * ctx, dade_tensor * points, dade_tensor * freqs);
    dade_tensor * project(DADERunnerContext * ctx, dade_tensor * h);

    DecoderParams p;
};

// A modulation by per-channel vectors [C]: x * scale + shift before a
// product, its result times gate.
struct Modulation {
    dade_tensor * scale = nullptr;
    dade_tensor * shift = nullptr;
    dade_tensor * gate  = nullptr;
};

class MultiHeadAttention : public ParentBlock {
  public:
    MultiHeadAttention(const DecoderParams & p, bool cross);
    // context [cond_channels, N] exactly for a cross-attention. mod (cross
    // only): x modulated by its scale and shift before to_q, the result
    // times its gate, all folded into those two products' weights.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                          const Varozi3::AttentionBudget & budget, const Modulation * mod = nullptr);

    DecoderParams p;
    bool          cross_;
};

// 2^(-10 i / 128), i = 0 .. 127, in single precision.
extern const std::array<float, 128> kLevelFreqBits;

// Pre-normalised cross-attention and MLP, each modulated by the level.
class OctreeBlock : public ParentBlock {
  public:
    explicit OctreeBlock(const DecoderParams & p);
    // m [6C]: shift, scale and gate of the attention, then of the MLP.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * h, dade_tensor * m, dade_tensor * cond,
                          const Varozi3::AttentionBudget & budget);
};

class OctreeDecoder : public DecoderEnds {
  public:
    explicit OctreeDecoder(const DecoderParams & p);
    // centres [3, L], freqs [n], level embedding [256], cond
    // [cond_channels, N] -> [8, L]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * centres, dade_tensor * freqs, dade_tensor * level,
                          dade_tensor * cond, const Varozi3::AttentionBudget & budget);
};

// Query chunks the standard attention splits L queries over N keys into
// under the budget: one when everything fits or there is one query.
int64_t attention_chunks(uint64_t chunk_bytes, int64_t L, int64_t N, int64_t heads);

class OctreeDecoderRunner : public StageRunner {
  public:
    OctreeDecoderRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                        std::shared_ptr<DeviceResidencyManager> residency, const DecoderParams & p);
    std::string get_desc() override { return "idol_octree"; }

    dv::Tensor<float> compute_logits(int n_threads, const dv::Tensor<float> & centres, float level,
                                     const dv::Tensor<float> & cond);

    OctreeDecoder     model;
    dv::Tensor<float> frequencies;
    dv::Tensor<float> level_embedding;
};

// The blocks [begin, end) a Gaussian decoder stage holds, and whether it
// holds the front (the point embedding) and the head.
struct GaussianStageSpec {
    int64_t begin = 0, end = 0;
    bool    front = false, head = false;

    std::string invalid(const DecoderParams & p) const;
};

// Pre-normalised self-attention, cross-attention and MLP.
class GaussianBlock : public ParentBlock {
  public:
    explicit GaussianBlock(const DecoderParams & p);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * h, dade_tensor * cond,
                          const Varozi3::AttentionBudget & budget);
};

// Only the stage's own blocks, under their global indices; the head holds
// the two learned tensors the host reads beside the features.
class GaussianDecoder : public DecoderEnds {
  public:
    GaussianDecoder(const DecoderParams & p, const GaussianStageSpec & spec);
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    dade_tensor * apply_blocks(DADERunnerContext * ctx, dade_tensor * h, dade_tensor * cond,
                               const Varozi3::AttentionBudget & budget);

    GaussianStageSpec spec;
};

class GaussianDecoderRunner : public StageRunner {
  public:
    GaussianDecoderRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                          std::shared_ptr<DeviceResidencyManager> residency, const DecoderParams & p,
                          const GaussianStageSpec & spec);
    std::string get_desc() override { return "idol_gsdec"; }

    // [15 G, L] from the stage with the head, else the hop [C, L].
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & points, const dv::Tensor<float> & cond,
                              const dv::Tensor<float> & hop);
    std::string       invalid_inputs(const dv::Tensor<float> & points, const dv::Tensor<float> & cond,
                                     const dv::Tensor<float> & hop) const;
    dv::Tensor<float> points_offset_perturbation();
    dv::Tensor<float> base_offset_scale();
    dv::Tensor<float> read_buffer(const std::string & name, const std::vector<int64_t> & shape);

    GaussianDecoder   model;
    dv::Tensor<float> frequencies;
};

} // namespace Idol

namespace zedudud::idol_stage {

struct HeldDims {
    int64_t cond_channels = 0, kv_width = 0, num_heads = 0, mlp_width = 0, block_count = 0, out_width = 0,
            perturbation_count = 0;
};

HeldDims held_decoder_dims(const TensorStorageMap & stored, const std::string & prefix);
bool     settle_block_dims(const HeldDims & held, Idol::DecoderParams & params, std::string & error);

} // namespace zedudud::idol_stage

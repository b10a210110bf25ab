// The Anima diffusion transformer: its configuration (only the block count
// is read from the weights; every width is fixed), the blocks, the LLM
// adapter that turns a language model's hidden states and the prompt's ids
// in a second vocabulary into a 512-token cross-attention context, and the
// network over the patch tokens of one latent followed by those of its
// reference latents.
//
// Every transformer block modulates its self-attention, cross-attention and
// MLP from the timestep; self-attention turns queries and keys by a
// three-axis rotary table (image index, row, column), cross-attention uses
// none. Only the latent's own tokens leave the network.
#pragma once

#include "core/tensor.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Anima {

// Rows of the adapter's embedding: the T5 unigram vocabulary's ids.
inline constexpr int64_t ADAPTER_VOCAB = 32128;
// Tokens of the cross-attention context whenever the adapter makes it.
inline constexpr int64_t CONTEXT_TOKENS = 512;

struct AnimaConfig {
    int64_t              in_channels  = 16;
    int64_t              out_channels = 16;
    int64_t              hidden_size  = 2048;
    int64_t              context_dim  = 1024;
    int64_t              num_heads    = 16;
    int64_t              head_dim     = 128;
    int32_t              patch_size   = 2;
    int64_t              num_layers   = 28;
    std::vector<int32_t> axes_dim     = { 44, 42, 42 };
    int32_t              theta        = 10000;

    // The defaults with num_layers from the largest block index of the names
    // holding prefix + ".blocks." (the adapter's blocks do not hold it).
    // Throws std::runtime_error for a block index that is not below 4096.
    static AnimaConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
    // Throws std::runtime_error naming the size and the rule a configuration
    // breaks (a model that could not be built or run).
    void validate() const;
};

// The widths of the LLM adapter; the production network always builds
// (1024, 1024, 1024, 6, 16), a configuration seam may build it small.
struct AdapterConfig {
    int64_t source_dim = 1024;
    int64_t target_dim = 1024;
    int64_t model_dim  = 1024;
    int64_t num_layers = 6;
    int64_t num_heads  = 16;
};

class XEmbedder : public DADEBlock {
  public:
    XEmbedder(int64_t in_dim, int64_t out_dim);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class TimestepEmbedder : public DADEBlock {
  public:
    TimestepEmbedder(int64_t dim, int64_t out_dim);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * t);
};

class AdaLayerNormZero : public DADEBlock {
  public:
    AdaLayerNormZero(int64_t dim, int64_t lora_dim);
    // (modulated x [dim, L, N], gate [dim, N]); temb [3·dim, N] or null
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * emb,
                                                    dade_tensor * temb);
    int64_t dim;
};

class AdaLayerNorm : public DADEBlock {
  public:
    AdaLayerNorm(int64_t dim, int64_t lora_dim);
    // temb may be 3·dim wide: only its first 2·dim values per item count
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * emb, dade_tensor * temb);
    int64_t dim;
};

class AnimaAttention : public DADEBlock {
  public:
    AnimaAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t head_dim,
                   std::string out_name = "output_proj");
    // context null: self-attention; a table given alone turns both q and k
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context, dade_tensor * pe_q,
                          dade_tensor * pe_k);
    int64_t     heads, head_dim;
    std::string out_name;
};

class AnimaMLP : public DADEBlock {
  public:
    AnimaMLP(int64_t dim, int64_t hidden);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class TransformerBlock : public DADEBlock {
  public:
    TransformerBlock(int64_t dim, int64_t context_dim, int64_t heads, int64_t head_dim, int64_t mlp_ratio,
                     int64_t lora_dim);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context, dade_tensor * emb,
                          dade_tensor * temb, dade_tensor * pe);
};

class FinalLayer : public DADEBlock {
  public:
    FinalLayer(int64_t dim, int64_t patch_size, int64_t out_channels);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * emb, dade_tensor * temb);
};

class AdapterMLP : public DADEBlock {
  public:
    AdapterMLP(int64_t dim, int64_t hidden);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class LLMAdapterBlock : public DADEBlock {
  public:
    LLMAdapterBlock(int64_t model_dim, int64_t source_dim, int64_t heads, int64_t head_dim);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context, dade_tensor * pe_q,
                          dade_tensor * pe_k);
};

class LLMAdapter : public DADEBlock {
  public:
    LLMAdapter(int64_t source_dim, int64_t target_dim, int64_t model_dim, int64_t num_layers, int64_t num_heads);
    // source [source_dim, L_s, N], ids I32 [n] or [n, 1] (each within the
    // vocabulary: the caller checks them), pe_target [2, 2, hd/2, n],
    // pe_source [2, 2, hd/2, L_s] -> [target_dim, n, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * source, dade_tensor * target_input_ids,
                          dade_tensor * pe_target, dade_tensor * pe_source);
    int32_t num_layers;
};

class AnimaNet : public DADEBlock {
  public:
    explicit AnimaNet(AnimaConfig config, AdapterConfig adapter = AdapterConfig{});
    // x [W, H, in_channels, 1], timesteps [1], context [context_dim, L(, 1)]
    // or null, pe [2, 2, head_dim / 2, tokens of x and refs], ids and
    // weights (null without ids), the adapter's tables (null without ids),
    // refs [w_i, h_i, in_channels, 1] -> [W, H, out_channels, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * timesteps, dade_tensor * context,
                          dade_tensor * pe, dade_tensor * t5_ids, dade_tensor * t5_weights, dade_tensor * pe_target,
                          dade_tensor * pe_source, std::vector<dade_tensor *> refs);

    AnimaConfig   config;
    AdapterConfig adapter;
};

} // namespace Anima

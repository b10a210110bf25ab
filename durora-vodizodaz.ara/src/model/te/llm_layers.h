// The decoder layer of the language-model text encoder and its parts: the
// RMS norm (optionally scaling by 1 + weight), the gated feed-forward, and
// the attention with every architecture's rotary variant.
//
// One layer class serves every architecture: the configuration decides the
// norm placement, the attention variant (grouped heads, per-head q and k
// norms, the "qwen3.5" output gate, Gemma 4's global layers that use their
// keys as values, the attention sinks of "gpt_oss_20b") and the
// feed-forward (dense, or the routed experts of llm_experts.h); "qwen3.5"'s
// linear layers replace the attention by llm_delta_net.h's. Activations
// are [width, tokens, batch].
#pragma once

#include "model/common/dade_block.h"
#include "model/te/llm_config.h"

#include <string>
#include <vector>

namespace LLM {

class LLMRMSNorm : public UnaryBlock {
  public:
    LLMRMSNorm(int64_t width, float eps, bool add_one) : width(width), eps(eps), add_one(add_one) {}

    void          init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t     width;
    float       eps;
    bool        add_one;
    std::string prefix;
};

class MLP : public DADEBlock {
  public:
    MLP(int64_t in_features, int64_t hidden_features, bool bias, MLPActivation activation);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    MLPActivation activation;
};

class Attention : public DADEBlock {
  public:
    Attention(const LLMConfig & config, bool is_full);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    // x [W, T, B] -> [W, T, B]. mask: additive [T_k, T_q] or null;
    // is_sliding 1 on a layer that uses its window; rope_cos / rope_sin
    // precomputed tables (both or neither).
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * input_pos, dade_tensor * mask,
                          int is_sliding, dade_tensor * rope_cos, dade_tensor * rope_sin);

    // Rotary positions by the architecture's rule, on [head_dim, heads, T, B].
    dade_tensor * rotate(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * input_pos, int is_sliding);

    LLMArch            arch;
    int32_t            head_dim;
    int32_t            num_heads;
    int32_t            num_kv_heads;
    bool               qk_norm;
    int64_t            n_ctx_orig;
    std::vector<float> rope_thetas;
    std::vector<float> rope_scales;
    bool               has_sinks;
    bool               k_eq_v;
    bool               v_norm;
    bool               unit_attention_scale;
    bool               fused_qkv;
    float              eps;
    int32_t            rotary_half;
    // Gemma 4's global layers: ones for the rotated pairs, 1e30 (no
    // rotation) for the rest, so that the frequencies keep their spacing
    // over the whole head. Empty when no factors are passed.
    std::vector<float> freq_factors;
};

enum class FeedForwardKind { DENSE, GPT_OSS_EXPERTS, LLADA2_EXPERTS };

class TransformerBlock : public DADEBlock {
  public:
    // Throws LLMConfigError for expert counts the layer cannot route with
    // and linear-attention head counts it cannot spread.
    TransformerBlock(const LLMConfig & config, int layer_index);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * input_pos,
                          dade_tensor * attention_mask, dade_tensor * sliding_attention_mask, dade_tensor * image_mask,
                          dade_tensor * rope_cos, dade_tensor * rope_sin);

    LLMArch         arch;
    FeedForwardKind ffn              = FeedForwardKind::DENSE;
    bool            linear_attention = false;  // "linear_attn" in place of "self_attn"
    int         window;
    bool        use_layer_scalar;
    std::string post_attention_norm_name;
    std::string pre_ffn_norm_name;
    std::string post_ffn_norm_name;
};

// The child names of the three optional norms of an architecture's layer.
void norm_names(LLMArch arch, std::string & post_attention, std::string & pre_ffn, std::string & post_ffn);

namespace detail {

// The child block of that name, as the class it was built as (the layers'
// sources take it with `using detail::child`).
template <typename T> T * child(DADEBlock & block, const std::string & name) {
    return static_cast<T *>(block.blocks.at(name).get());
}

}  // namespace detail

} // namespace LLM

// The Qwen-style decoder layer of the audio engine's language models: RMS
// pre-norm, grouped-query self-attention with rotary positions and optional
// per-head query/key norms, output projection and residual, a second norm
// and a SwiGLU feed-forward block with its residual. Beside the plain build
// (new steps behind optional prefix keys and values) it has the static-cache
// builds, which write new keys and values into caches that stay on the
// backend and attend over the whole cache under a mask; and the stack that
// runs every layer of a decoder in order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "framework/core/tensor.h"
#include "framework/modules/linear.h"
#include "framework/modules/module_schema.h"
#include "framework/modules/normalization.h"

namespace engine::modules {

enum class QwenQkvLayout : int32_t { Separate = 0, Packed = 1 };
enum class QwenMlpLayout : int32_t { Separate = 0, SeparateFused = 1, PackedGateUp = 2 };
enum class QwenAttentionKernel : int32_t { Eager = 0, FlashGrouped = 1, FlashDirect = 2, GroupedQueryHeads = 3 };
enum class QwenStaticCacheUpdate : int32_t { ViewCopy = 0, DirectSetRows = 1 };

// Rounding of intermediate activations to half precision at chosen points.
struct QwenDecoderActivationCastPolicy {
    bool enabled = false;
    dade_type dtype = DADE_TYPE_BF16;
    bool fused_bf16_rounding = false;
    bool after_input_norm = false;
    bool after_qkv_projection = false;
    bool after_qk_norm = false;
    bool after_rope = false;
    bool after_cache_update = false;
    bool after_attention = false;
    bool after_output_projection = false;
    bool after_attention_residual = false;
    bool after_post_attention_norm = false;
    bool after_mlp_projections = false;
    bool after_mlp_activation = false;
    bool after_mlp_product = false;
    bool after_layer = false;
};

// The fields every layer configuration and the stack configuration share,
// in their order after the sizes.
#define ENGINE_QWEN_LAYER_FIELDS                                                  \
    float rms_norm_eps = 1e-5f;                                                   \
    float rope_theta = 10000.0f;                                                  \
    int32_t rope_mode = 2;                                                        \
    uint32_t skip_rope = 0;                                                       \
    uint32_t attention_precision = 10;                                            \
    uint32_t linear_precision = 0;                                                \
    QwenQkvLayout qkv_layout = QwenQkvLayout::Separate;                           \
    bool use_qk_norm = true;                                                      \
    QwenDecoderActivationCastPolicy activation_cast{};                            \
    QwenAttentionKernel prefill_attention = QwenAttentionKernel::Eager;           \
    QwenAttentionKernel decode_attention = QwenAttentionKernel::FlashGrouped;     \
    uint32_t prefix_flash_attention = 0;                                          \
    int64_t grouped_query_min_steps = 0;                                          \
    bool use_flash_attention = true;                                              \
    QwenStaticCacheUpdate static_cache_update = QwenStaticCacheUpdate::ViewCopy;  \
    uint32_t mixed_precision_cache = 0;                                           \
    QwenMlpLayout mlp_layout = QwenMlpLayout::Separate;

struct QwenDecoderLayerConfig {
    int64_t hidden_size = 0;
    int64_t num_attention_heads = 0;
    int64_t num_key_value_heads = 0;
    int64_t head_dim = 0;
    int64_t intermediate_size = 0;
    ENGINE_QWEN_LAYER_FIELDS
};

struct QwenDecoderStackConfig {
    int64_t hidden_size = 0;
    int64_t num_attention_heads = 0;
    int64_t num_key_value_heads = 0;
    int64_t head_dim = 0;
    int64_t intermediate_size = 0;
    int64_t layers = 0;
    ENGINE_QWEN_LAYER_FIELDS
};

struct QwenSelfAttentionWeights {
    LinearWeights q_proj;
    LinearWeights k_proj;
    LinearWeights v_proj;
    std::optional<TensorValue> qkv_weight;
    std::optional<TensorValue> qkv_bias;
    LinearWeights o_proj;
    NormWeights q_norm;
    NormWeights k_norm;
};

struct QwenMLPWeights {
    LinearWeights gate_proj;
    LinearWeights up_proj;
    std::optional<LinearWeights> gate_up_proj;
    LinearWeights down_proj;
};

struct QwenDecoderLayerWeights {
    NormWeights input_layernorm;
    QwenSelfAttentionWeights self_attention;
    NormWeights post_attention_layernorm;
    QwenMLPWeights mlp;
    std::optional<TensorValue> rope_frequency_factors;
};

struct QwenDecoderLayerOutputs {
    TensorValue hidden;
    TensorValue key;
    TensorValue value;
};

struct QwenDecoderStackWeights {
    std::vector<QwenDecoderLayerWeights> layers;
};

struct QwenDecoderStackLayerState {
    std::optional<TensorValue> key;
    std::optional<TensorValue> value;
};

struct QwenDecoderStackState {
    std::vector<QwenDecoderStackLayerState> layers;
};

struct QwenDecoderStackOutputs {
    TensorValue hidden;
    QwenDecoderStackState state;
};

class QwenDecoderLayerModule {
public:
    explicit QwenDecoderLayerModule(QwenDecoderLayerConfig config);
    const QwenDecoderLayerConfig & config() const { return config_; }
    ENGINE_MODULE_SCHEMA_ACCESSORS

    // input [B, T, hidden], positions I32 [T]; prefix keys and values
    // [B, P, G, D] (both or neither); attention_mask additive F16
    // [B or 1, 1, T, P + T]. key and value of the result are the T new
    // steps only, [B, T, G, D].
    QwenDecoderLayerOutputs build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & positions,
                                  const QwenDecoderLayerWeights & weights,
                                  const std::optional<TensorValue> & prefix_key = std::nullopt,
                                  const std::optional<TensorValue> & prefix_value = std::nullopt,
                                  const std::optional<TensorValue> & attention_mask = std::nullopt) const;

    // Caches [B_c, C, G, D] kept by the caller across runs; cache_slot holds
    // the row numbers of the DirectSetRows writes; the mask hides the
    // slots not yet written. Cache writes are expanded into `graph`.
    QwenDecoderLayerOutputs build_with_static_cache_tail(ModuleBuildContext & ctx, dade_cgraph * graph,
                                                         const TensorValue & input, const TensorValue & positions,
                                                         const QwenDecoderLayerWeights & weights,
                                                         const TensorValue & key_cache,
                                                         const TensorValue & value_cache,
                                                         const std::optional<TensorValue> & cache_slot,
                                                         const TensorValue & attention_mask) const;
    QwenDecoderLayerOutputs build_with_static_cache_block(ModuleBuildContext & ctx, dade_cgraph * graph,
                                                          const TensorValue & input, const TensorValue & positions,
                                                          const QwenDecoderLayerWeights & weights,
                                                          const TensorValue & key_cache,
                                                          const TensorValue & value_cache,
                                                          const std::optional<TensorValue> & cache_slot,
                                                          const TensorValue & attention_mask) const;
    // One new token for each of B sequences: input [B, 1, hidden],
    // positions [1] or [B], cache_slot [1] or [B] flat rows b x C + slot.
    QwenDecoderLayerOutputs build_with_static_cache_tail_batched(ModuleBuildContext & ctx, dade_cgraph * graph,
                                                                 const TensorValue & input,
                                                                 const TensorValue & positions,
                                                                 const QwenDecoderLayerWeights & weights,
                                                                 const TensorValue & key_cache,
                                                                 const TensorValue & value_cache,
                                                                 const TensorValue & cache_slot,
                                                                 const TensorValue & attention_mask) const;

    // The layer around the caller's attention: `attention` receives the
    // rotated queries [B, T, H, D] and the new keys and values [B, T, G, D]
    // (norms and rotation applied as in build) and returns [B, T, H, D];
    // the output projection, residuals and feed-forward block follow.
    using AttentionBuilder = std::function<TensorValue(ModuleBuildContext &, const TensorValue & q,
                                                       const TensorValue & k, const TensorValue & v)>;
    TensorValue build_with_attention(ModuleBuildContext & ctx, const TensorValue & input,
                                     const TensorValue & positions, const QwenDecoderLayerWeights & weights,
                                     const AttentionBuilder & attention) const;

private:
    QwenDecoderLayerOutputs build_static(ModuleBuildContext & ctx, dade_cgraph * graph, const TensorValue & input,
                                         const TensorValue & positions, const QwenDecoderLayerWeights & weights,
                                         const TensorValue & key_cache, const TensorValue & value_cache,
                                         const std::optional<TensorValue> & cache_slot,
                                         const TensorValue & attention_mask, bool block) const;

    QwenDecoderLayerConfig config_;
};

class QwenDecoderStackModule {
public:
    explicit QwenDecoderStackModule(QwenDecoderStackConfig config);
    const QwenDecoderStackConfig & config() const { return config_; }

    QwenDecoderStackOutputs build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & positions,
                                  const QwenDecoderStackWeights & weights,
                                  const std::optional<QwenDecoderStackState> & state = std::nullopt,
                                  const std::optional<TensorValue> & attention_mask = std::nullopt) const;

private:
    QwenDecoderStackConfig config_;
};

QwenDecoderLayerConfig qwen_decoder_layer_config_from_stack(const QwenDecoderStackConfig & config);

// x [B, G, S, D] -> [B, G x groups, S, D], key/value head g serving query
// heads g x groups .. g x groups + groups - 1; groups 1 returns x.
TensorValue repeat_kv_heads(ModuleBuildContext & ctx, const TensorValue & x, int64_t groups);

// The feed-forward block [.., hidden] -> [.., hidden] in the configured layout.
TensorValue build_mlp(ModuleBuildContext & ctx, const TensorValue & input, const QwenDecoderLayerConfig & config,
                      const QwenMLPWeights & weights);

}  // namespace engine::modules

// A whole causal decoder over the Qwen decoder stack: QwenDecoderHiddenModule
// adds the final RMS norm (all steps or only the last), and its static-cache
// builds create the per-layer key/value caches of single-token decoding;
// QwenCausalDecoderModule adds the output head. Beside them, the host-side
// writers of the graphs' small inputs: rotary positions and the additive
// F16 masks (0x0000 visible, 0xFC00 hidden, [batch][query][key]).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "framework/modules/transformers/qwen_decoder.h"
#include "framework/runtime/kv_cache.h"

namespace engine::modules {

enum class QwenHiddenOutputSteps : int32_t { LastStep = 0, AllSteps = 1 };

struct QwenDecoderHiddenConfig {
    QwenDecoderStackConfig stack;
    QwenHiddenOutputSteps output_steps = QwenHiddenOutputSteps::LastStep;
    dade_type static_cache_type = DADE_TYPE_F32;
};

struct QwenDecoderHiddenWeights {
    std::vector<QwenDecoderLayerWeights> layers;
    NormWeights norm;
};

struct QwenCausalDecoderConfig {
    QwenDecoderStackConfig stack;
    int64_t logits_size = 0;
    QwenHiddenOutputSteps output_steps = QwenHiddenOutputSteps::LastStep;
    bool lm_head_use_bias = false;
    uint32_t lm_head_precision = 0;
    std::optional<dade_type> logits_input_type;
    dade_type static_cache_type = DADE_TYPE_F32;
};

struct QwenCausalDecoderWeights {
    std::vector<QwenDecoderLayerWeights> layers;
    NormWeights norm;
    LinearWeights lm_head;
};

struct QwenDecoderHiddenOutputs {
    TensorValue hidden;
    TensorValue normed;
    QwenDecoderStackState state;
};

struct QwenCausalDecoderOutputs {
    TensorValue hidden;
    TensorValue normed;
    TensorValue logits;
    QwenDecoderStackState state;
};

struct QwenDecoderHiddenStaticCacheOutputs {
    TensorValue hidden;
    TensorValue normed;
    runtime::TransformerKVCache cache;
};

struct QwenDecoderHiddenBatchedStaticCacheOutputs {
    TensorValue hidden;
    TensorValue normed;
    runtime::TransformerBatchedKVCache cache;
};

struct QwenCausalDecoderStaticCacheOutputs {
    TensorValue hidden;
    TensorValue normed;
    TensorValue logits;
    runtime::TransformerKVCache cache;
};

struct QwenCausalDecoderBatchedStaticCacheOutputs {
    TensorValue hidden;
    TensorValue normed;
    TensorValue logits;
    runtime::TransformerBatchedKVCache cache;
};

class QwenDecoderHiddenModule {
public:
    explicit QwenDecoderHiddenModule(QwenDecoderHiddenConfig config);
    const QwenDecoderHiddenConfig & config() const { return config_; }

    QwenDecoderHiddenOutputs build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & positions,
                                   const QwenDecoderHiddenWeights & weights,
                                   const std::optional<QwenDecoderStackState> & state = std::nullopt,
                                   const std::optional<TensorValue> & attention_mask = std::nullopt) const;
    // input [1, 1, hidden]; creates caches [1, cache_steps, G, D] per layer.
    QwenDecoderHiddenStaticCacheOutputs build_static_cache_tail(ModuleBuildContext & ctx, dade_cgraph * graph,
                                                                const TensorValue & input,
                                                                const TensorValue & positions,
                                                                const QwenDecoderHiddenWeights & weights,
                                                                int64_t cache_steps, const TensorValue & attention_mask,
                                                                const std::optional<TensorValue> & cache_slot) const;
    // input [B, 1, hidden]; creates caches [B, cache_steps, G, D] per layer.
    QwenDecoderHiddenBatchedStaticCacheOutputs build_static_cache_tail_batched(
        ModuleBuildContext & ctx, dade_cgraph * graph, const TensorValue & input, const TensorValue & positions,
        const QwenDecoderHiddenWeights & weights, int64_t cache_steps, const TensorValue & attention_mask,
        const TensorValue & cache_slot) const;

private:
    QwenDecoderHiddenConfig config_;
};

class QwenCausalDecoderModule {
public:
    explicit QwenCausalDecoderModule(QwenCausalDecoderConfig config);
    const QwenCausalDecoderConfig & config() const { return config_; }

    QwenCausalDecoderOutputs build(ModuleBuildContext & ctx, const TensorValue & input, const TensorValue & positions,
                                   const QwenCausalDecoderWeights & weights,
                                   const std::optional<QwenDecoderStackState> & state = std::nullopt,
                                   const std::optional<TensorValue> & attention_mask = std::nullopt) const;
    QwenCausalDecoderStaticCacheOutputs build_static_cache_tail(ModuleBuildContext & ctx, dade_cgraph * graph,
                                                                const TensorValue & input,
                                                                const TensorValue & positions,
                                                                const QwenCausalDecoderWeights & weights,
                                                                int64_t cache_steps, const TensorValue & attention_mask,
                                                                const std::optional<TensorValue> & cache_slot) const;
    QwenCausalDecoderBatchedStaticCacheOutputs build_static_cache_tail_batched(
        ModuleBuildContext & ctx, dade_cgraph * graph, const TensorValue & input, const TensorValue & positions,
        const QwenCausalDecoderWeights & weights, int64_t cache_steps, const TensorValue & attention_mask,
        const TensorValue & cache_slot) const;

private:
    QwenDecoderHiddenModule hidden_module() const;
    TensorValue head(ModuleBuildContext & ctx, const TensorValue & normed, const QwenCausalDecoderWeights & w) const;

    QwenCausalDecoderConfig config_;
};

// start, start + 1, ..., start + steps - 1.
std::vector<int32_t> qwen_position_ids(int64_t steps, int64_t start);
// [batch][query][key] causal masks as F16 bits: the prefill's steps x steps,
// and the suffix's steps x (prefix_steps + steps) with every prefix step open.
std::vector<uint16_t> qwen_causal_prefill_mask_values(int64_t batch, int64_t steps);
std::vector<uint16_t> qwen_causal_suffix_mask_values(int64_t batch, int64_t steps, int64_t prefix_steps);
void write_qwen_causal_prefill_mask(dade_tensor * tensor, int64_t batch, int64_t steps);
// One decode step's row over the cache: slots [0, visible_prefix) and
// current_slot open. scratch is the caller's, reused between steps.
void write_qwen_cached_step_mask(dade_tensor * tensor, std::vector<uint16_t> & scratch, int64_t cache_steps,
                                 int64_t visible_prefix, int64_t current_slot);
void write_qwen_batched_cached_step_mask(dade_tensor * tensor, std::vector<uint16_t> & scratch, int64_t batch,
                                         int64_t cache_steps, int64_t visible_prefix, int64_t current_slot);

}  // namespace engine::modules

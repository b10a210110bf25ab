// A Qwen-style causal decoder run as a prefill and decode engine on one
// backend. Graphs are built once per shape and kept (prefill, batched
// prefill, block prefill, decode, batched decode); the decode caches stay on
// the backend, and a decode step only uploads its token, position, cache
// row and mask before computing. Results come back as plain records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/core/backend.h"
#include "framework/modules/transformers/qwen_causal_decoder.h"
#include "framework/runtime/kv_cache.h"

namespace engine::modules {

enum class QwenCausalDecodeOutput : int32_t { Logits = 0, Hidden = 1 };

struct QwenCausalDecodeRuntimeConfig {
    std::string name = "qwen_causal_decode";
    QwenCausalDecoderConfig decoder;
    uint64_t prefill_graph_arena_bytes = 0;
    uint64_t decode_graph_arena_bytes = 0;
    QwenCausalDecodeOutput output = QwenCausalDecodeOutput::Logits;
    bool read_back_hidden = false;
    dade_type readback_rounding_type = DADE_TYPE_F32;
    bool readback_rounding = false;
    std::vector<int32_t> compact_logits_token_ids;
    int64_t sliding_window = 0;
    bool clear_backend_graphs_on_release = false;
};

struct QwenCausalDecodeRuntimeWeights {
    TensorValue token_embedding;
    std::vector<QwenDecoderLayerWeights> layers;
    NormWeights final_norm;
    std::optional<LinearWeights> lm_head;
};

struct QwenCausalPrefillResult {
    std::vector<float> logits;
    std::vector<float> hidden;
    runtime::TransformerKVState kv_state;
};

struct QwenCausalPrefillIntoDecodeResult {
    std::vector<float> logits;
    std::vector<float> hidden;
    int64_t current_end = 0;
    int64_t valid_steps = 0;
};

struct QwenCausalBatchedPrefillResult {
    std::vector<float> logits;
    std::vector<float> hidden;
    runtime::TransformerBatchedKVState kv_state;
};

struct QwenCausalDecodeStepResult {
    std::vector<float> logits;
    std::vector<float> hidden;
};

class QwenCausalDecodeRuntime {
public:
    QwenCausalDecodeRuntime(core::ExecutionContext & exec, QwenCausalDecodeRuntimeConfig config,
                            QwenCausalDecodeRuntimeWeights weights);
    ~QwenCausalDecodeRuntime();
    QwenCausalDecodeRuntime(const QwenCausalDecodeRuntime &) = delete;
    QwenCausalDecodeRuntime & operator=(const QwenCausalDecodeRuntime &) = delete;

    QwenCausalPrefillResult prefill_tokens(const std::vector<int32_t> & tokens);
    QwenCausalPrefillResult prefill_embeddings(const std::vector<float> & values, int64_t steps);
    QwenCausalBatchedPrefillResult prefill_tokens_batched(const std::vector<int32_t> & tokens, int64_t batch,
                                                          int64_t steps);
    QwenCausalBatchedPrefillResult prefill_embeddings_batched(const std::vector<float> & values, int64_t batch,
                                                              int64_t steps);
    QwenCausalPrefillIntoDecodeResult prefill_tokens_into_decode_cache(const std::vector<int32_t> & tokens,
                                                                       int64_t capacity);
    // Block by block into the decode cache; the last step's results.
    QwenCausalDecodeStepResult prefill_embeddings_into_cache(const std::vector<float> & values, int64_t steps,
                                                             int64_t capacity, int64_t block);

    void start_decode_tokens(const runtime::TransformerKVState & state, int64_t capacity);
    void start_decode_embeddings(const runtime::TransformerKVState & state, int64_t capacity);
    QwenCausalDecodeStepResult decode_token(int32_t token);
    void decode_token_into(int32_t token, QwenCausalDecodeStepResult & result);
    QwenCausalDecodeStepResult decode_embedding(const std::vector<float> & embedding);
    int64_t decode_cache_steps() const;
    int64_t decode_current_end() const;
    int64_t decode_valid_steps() const;

    void start_decode_tokens_batched(const runtime::TransformerBatchedKVState & state, int64_t capacity);
    void start_decode_embeddings_batched(const runtime::TransformerBatchedKVState & state, int64_t capacity);
    QwenCausalDecodeStepResult decode_tokens_batched(const std::vector<int32_t> & tokens);
    QwenCausalDecodeStepResult decode_embeddings_batched(const std::vector<float> & values, int64_t batch);
    runtime::TransformerBatchedKVState export_batched_decode_state() const;

    void release_runtime_graphs();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The graph arena (bytes of tensor records, the graph's node table among
// them) a decoder graph of this many layers may need: the table of 65,536
// node slots, 128 records per layer and 256 more, about twice what the
// prefill, decode and batched decode graphs take. The arena holds records
// only, so a graph that outgrew it would stop the process in the tensor
// library; the runtime refuses the build beforehand instead.
uint64_t qwen_decoder_graph_arena_bound(int64_t layers);

// Thrown before a graph is built in an arena below that bound; `which` is
// "prefill" or "decode", so that a caller can name its own option.
class QwenGraphArenaTooSmall : public std::runtime_error {
public:
    QwenGraphArenaTooSmall(const std::string & message, std::string which_arena, uint64_t arena_bytes,
                           uint64_t needed_bytes)
        : std::runtime_error(message), which(std::move(which_arena)), bytes(arena_bytes), needed(needed_bytes) {}
    std::string which;
    uint64_t bytes = 0;
    uint64_t needed = 0;
};

// The runtime's prefill mask: causal, or causal within `sliding_window`.
std::vector<uint16_t> qwen_runtime_prefill_mask_values(const QwenCausalDecodeRuntimeConfig & config, int64_t batch,
                                                       int64_t steps);

}  // namespace engine::modules

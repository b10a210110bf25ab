// The song family's autoregressive language model: a Qwen-style decoder over
// one vocabulary of text, special tokens and 32768 semantic codes, run by
// the module library's causal decode runtime. It continues a prefix (an ABC
// score or semantic codes), continues a positive and a negative prefix under
// classifier-free guidance, and computes the per-layer keys and values of a
// prefix that the flow model conditions on.
//
// The decoder body is loaded once; the output projection comes with the
// first generation and serves three heads: all rows, the ABC rows
// [0, 151849) and the semantic rows [151852, 184621), the last two views of
// the first so the weights exist once and a step reads back only the
// logits its window can use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/assets/tensor_source.h"
#include "framework/core/backend.h"
#include "framework/core/tensor.h"
#include "framework/modules/transformers/qwen_causal_decode_runtime.h"
#include "framework/runtime/kv_cache.h"
#include "models/doz2/doz2_config.h"
#include "models/doz2/doz2_prefix_state.h"
#include "models/doz2/doz2_sampler.h"

namespace engine::models::doz2 {

// Rows of the two head views within "lm_head.weight".
constexpr int64_t kDoz2AbcHeadRows = 151849;
constexpr int64_t kDoz2SemanticHeadFirstRow = 151852;
constexpr int64_t kDoz2SemanticHeadRows = 32769;
constexpr int32_t kDoz2AbcStopToken = 151848;
// Decode steps a plain generation's cache holds past its prefilled sequence.
constexpr int64_t kDoz2DecodeRefillSteps = 5120;

// Doz2ArDevicePrefixState (doz2_prefix_state.h): the runtime's
// prefill_device_state hands out tensors owned by its prefix-state graph,
// with no storage of their own: valid until that graph is rebuilt for
// another length or released, or the runtime goes.

// The decoder configuration of one head (logits_size 0: the whole
// vocabulary).
modules::QwenCausalDecodeRuntimeConfig make_runtime_config(const Doz2ModelConfig & model, core::BackendType backend,
                                                           uint64_t prefill_arena, uint64_t decode_arena,
                                                           int64_t logits_size);

// A [rows, columns] view of weight's rows [first_row, first_row + rows), in
// the tensor context ctx; throws "Doz2 <label> weight view is invalid".
core::TensorValue view_linear_rows(dade_context * ctx, const core::TensorValue & weight, int64_t first_row,
                                   int64_t rows, int64_t columns, const char * label);

// What a test may change or watch: the logits each step samples from
// (after guidance, before the penalty), the decode steps a plain
// generation's cache holds before it re-prefills, and the view context's
// record count (0 cannot be created).
struct Doz2ArTestHooks {
    std::function<void(const std::vector<float> &)> on_step_logits;
    int64_t refill_steps = kDoz2DecodeRefillSteps;
    size_t view_context_records = 8;
};

class Doz2ArRuntime {
public:
    Doz2ArRuntime(core::ExecutionContext & context, std::shared_ptr<const Doz2Assets> assets,
                  assets::TensorStorageType storage, uint64_t weight_context_bytes, uint64_t prefill_arena_bytes,
                  uint64_t decode_arena_bytes);
    ~Doz2ArRuntime();
    Doz2ArRuntime(const Doz2ArRuntime &) = delete;
    Doz2ArRuntime & operator=(const Doz2ArRuntime &) = delete;

    // The forced tokens then the sampled ones, without the stop token, at
    // most window.max_tokens in all.
    std::vector<int32_t> generate(const std::vector<int32_t> & prefix, const Doz2ArSamplingWindow & window,
                                  uint64_t seed, const std::vector<int32_t> & forced);
    std::vector<int32_t> generate_cfg(const std::vector<int32_t> & positive_prefix,
                                      const std::vector<int32_t> & negative_prefix,
                                      const Doz2ArSamplingWindow & window, float guidance_scale, uint64_t seed,
                                      const std::vector<int32_t> & forced);

    // Keys and values rounded to bfloat16 precision, on the host.
    runtime::TransformerKVState prefill_state(const std::vector<int32_t> & tokens);
    Doz2ArDevicePrefixState prefill_device_state(const std::vector<int32_t> & tokens);

    // Frees the prefix-state graph and the decode runtimes' graphs; the
    // weights and decode runtimes stay.
    void release_runtime_graphs();

    void set_test_hooks(Doz2ArTestHooks hooks);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::models::doz2

// Key/value caches of transformer decoders: one key and one value backend
// tensor per layer, written by the decode graph itself; these objects keep
// the step counters, map logical positions to slots (optionally as a ring
// past a pinned prefix), and move the valid steps to host records and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/tensor.h"

namespace engine::runtime {

struct TransformerKVCacheOptions {
    bool allow_f16 = false;
    bool allow_bf16 = false;
    bool ring_mode = false;
    int64_t ring_pinned_steps = 0;
};

struct KVLayerState {
    int64_t valid_steps = 0;
    std::vector<float> keys;
    std::vector<float> values;
};

struct TransformerKVState {
    int64_t current_end = 0;
    std::vector<KVLayerState> layers;
};

struct BatchedKVLayerState {
    int64_t valid_steps = 0;
    std::vector<float> keys;
    std::vector<float> values;
};

struct TransformerBatchedKVState {
    int64_t batch_size = 0;
    int64_t current_end = 0;
    std::vector<int64_t> current_end_by_batch;
    std::vector<int64_t> valid_steps_by_batch;
    std::vector<BatchedKVLayerState> layers;
};

struct KVLayerCache {
    core::TensorValue key;
    core::TensorValue value;
    std::vector<float> host_key;
    std::vector<float> host_value;
};

class TransformerKVCache {
public:
    TransformerKVCache(int64_t cache_steps, int64_t step_elems, std::vector<core::TensorValue> keys,
                       std::vector<core::TensorValue> values, TransformerKVCacheOptions options = {});

    void clear_on_backend();
    int64_t slot_for_position(int64_t position) const;
    void advance_after_direct_append(int64_t steps);
    void retain_prefix(int64_t steps);
    // Checks the whole state first: a refused state leaves the cache as it was.
    void import_state(const TransformerKVState & state);
    TransformerKVState export_state() const;

    int64_t valid_steps() const { return valid_steps_; }
    int64_t current_end() const { return current_end_; }
    int64_t cache_steps() const { return cache_steps_; }
    const core::TensorValue & key_tensor(size_t layer) const { return layers_.at(layer).key; }
    const core::TensorValue & value_tensor(size_t layer) const { return layers_.at(layer).value; }

    void trace_log_state(const std::string & prefix, int64_t heads, int64_t head_dim) const;

private:
    int64_t position_of_row(int64_t row, int64_t valid, int64_t end) const;
    int64_t slot_of_row(int64_t row, int64_t valid, int64_t end) const;

    int64_t cache_steps_;
    int64_t step_elems_;
    int64_t valid_steps_ = 0;
    int64_t current_end_ = 0;
    TransformerKVCacheOptions options_;
    std::vector<KVLayerCache> layers_;
};

class TransformerBatchedKVCache {
public:
    TransformerBatchedKVCache(int64_t cache_steps, int64_t batch_size, int64_t row_elems,
                              std::vector<core::TensorValue> keys, std::vector<core::TensorValue> values,
                              TransformerKVCacheOptions options = {});

    void advance_after_direct_append(int64_t steps);
    // Checks the whole state first: a refused state leaves the cache as it
    // was. A state with per-row counts is read in the compact layout, or in
    // the uniform layout when its size is the uniform one (what
    // export_state writes).
    void import_state(const TransformerBatchedKVState & state);
    TransformerBatchedKVState export_state() const;

    int64_t batch_size() const { return batch_size_; }
    int64_t valid_steps() const { return valid_steps_; }
    int64_t current_end() const { return current_end_; }
    int64_t cache_steps() const { return cache_steps_; }
    const std::vector<int64_t> & valid_steps_by_batch() const { return valid_steps_by_batch_; }
    const std::vector<int64_t> & current_end_by_batch() const { return current_end_by_batch_; }

private:
    int64_t cache_steps_;
    int64_t batch_size_;
    int64_t row_elems_;
    int64_t valid_steps_ = 0;
    int64_t current_end_ = 0;
    std::vector<int64_t> valid_steps_by_batch_;
    std::vector<int64_t> current_end_by_batch_;
    TransformerKVCacheOptions options_;
    std::vector<KVLayerCache> layers_;
};

core::TensorValue view_transformer_kv_cache_steps(core::ModuleBuildContext & context, const core::TensorValue & cache,
                                                  int64_t start, int64_t steps, int64_t heads, int64_t head_dim,
                                                  const char * label, dade_type type);

}  // namespace engine::runtime

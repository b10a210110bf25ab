// Cache bookkeeping. A single-sequence slot s is the run of step_elems
// values at s * step_elems; a batched row b's slot s starts at
// (b * cache_steps + s) * row_elems. Imports fill whole-tensor staging
// buffers and upload each tensor once; exports read each tensor once.
// Imports validate the entire state before touching counters or tensors.
#include "framework/runtime/kv_cache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "framework/core/tensor_io.h"
#include "dade-backend.h"
#include "framework/debug/logging.h"

namespace engine::runtime {

namespace {

// F32 is accepted without an option; each half-precision type needs its own flag. The read and
// write helpers below repeat these cases, so a new type has to be added in all three places.
bool type_allowed(dade_type t, const TransformerKVCacheOptions & o) {
    return t == DADE_TYPE_F32 || (t == DADE_TYPE_F16 && o.allow_f16) || (t == DADE_TYPE_BF16 && o.allow_bf16);
}

[[noreturn]] void type_error(const TransformerKVCacheOptions & o) {
    if (o.allow_f16 || o.allow_bf16) {
        throw std::runtime_error("TransformerKVCache supports only f32/f16/bf16 cache tensors when enabled");
    }
    throw std::runtime_error("TransformerKVCache requires f32 cache tensors");
}

// Indexes both vectors by the key count, so the constructors compare the two sizes first. All
// types are checked before any staging buffer is allocated. Each layer gets two host buffers of
// `staging` floats, as large as its whole tensor, whatever the tensor's own type.
std::vector<KVLayerCache> make_layers(std::vector<core::TensorValue> & keys, std::vector<core::TensorValue> & values,
                                      const TransformerKVCacheOptions & o, int64_t staging) {
    for (size_t i = 0; i < keys.size(); i++) {
        if (!type_allowed(keys[i].type, o) || !type_allowed(values[i].type, o)) {
            type_error(o);
        }
    }
    std::vector<KVLayerCache> layers(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        layers[i].key = keys[i];
        layers[i].value = values[i];
        layers[i].host_key.assign(static_cast<size_t>(std::max<int64_t>(staging, 0)), 0.0f);
        layers[i].host_value.assign(static_cast<size_t>(std::max<int64_t>(staging, 0)), 0.0f);
    }
    return layers;
}

// Host data is f32 throughout; conversion to half precision happens only at this point. The buffer
// holds the contents of the whole tensor, not just the valid steps.
void write_cache_tensor(const core::TensorValue & v, const std::vector<float> & host,
                        const TransformerKVCacheOptions & o) {
    if (v.type == DADE_TYPE_F32) {
        core::write_tensor_f32(v, host);
    } else if (v.type == DADE_TYPE_F16 && o.allow_f16) {
        core::write_tensor_f16(v, host);
    } else if (v.type == DADE_TYPE_BF16 && o.allow_bf16) {
        core::write_tensor_bf16(v, host);
    } else {
        type_error(o);
    }
}

// Reads the whole tensor as f32 whatever its stored type, so callers cut or rearrange the result
// themselves.
void read_cache_tensor(const core::TensorValue & v, std::vector<float> & out, const TransformerKVCacheOptions & o) {
    if (v.type == DADE_TYPE_F32) {
        core::read_tensor_f32_into(v.tensor, out);
    } else if (v.type == DADE_TYPE_F16 && o.allow_f16) {
        core::read_tensor_f16_into(v.tensor, out);
    } else if (v.type == DADE_TYPE_BF16 && o.allow_bf16) {
        core::read_tensor_bf16_into(v.tensor, out);
    } else {
        type_error(o);
    }
}

int64_t nonneg(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

// Negative sizes are clamped to zero before the checks. Without ring mode a cache of zero steps is
// allowed and gets empty staging buffers; a ring needs at least one slot.
TransformerKVCache::TransformerKVCache(int64_t cache_steps, int64_t step_elems, std::vector<core::TensorValue> keys,
                                       std::vector<core::TensorValue> values, TransformerKVCacheOptions options)
    : cache_steps_(nonneg(cache_steps)), step_elems_(nonneg(step_elems)), options_(options) {
    if (step_elems_ < 1) {
        throw std::runtime_error("TransformerKVCache requires positive step_elems");
    }
    if (options_.ring_mode) {
        if (cache_steps_ < 1) {
            throw std::runtime_error("TransformerKVCache ring_mode requires positive cache_steps");
        }
        // At least one slot must remain unpinned, because slot_for_position takes a remainder
        // modulo cache_steps - pinned, which would otherwise be zero.
        if (options_.ring_pinned_steps < 0 || options_.ring_pinned_steps >= cache_steps_) {
            throw std::runtime_error("TransformerKVCache ring_pinned_steps must satisfy 0 <= pinned < cache_steps");
        }
    }
    if (keys.size() != values.size()) {
        throw std::runtime_error("TransformerKVCache key/value layer counts must match");
    }
    layers_ = make_layers(keys, values, options_, cache_steps_ < 1 ? 0 : cache_steps_ * step_elems_);
}

// Zero bytes read as 0.0 in f32, f16 and bf16 alike, so one memset serves every accepted type. The
// staging buffers are left as they are, since an import overwrites what it uploads from them.
void TransformerKVCache::clear_on_backend() {
    for (auto & l : layers_) {
        for (const core::TensorValue * v : {&l.key, &l.value}) {
            if (v->tensor != nullptr) {
                dade_backend_tensor_memset(v->tensor, 0, 0, dade_nbytes(v->tensor));
            }
        }
    }
    valid_steps_ = 0;
    current_end_ = 0;
}

// Without a ring the slot is the position itself, and no upper bound is checked here.
int64_t TransformerKVCache::slot_for_position(int64_t p) const {
    if (p < 0) {
        throw std::runtime_error("TransformerKVCache slot_for_position requires a non-negative position");
    }
    if (!options_.ring_mode) {
        return p;
    }
    const int64_t pinned = options_.ring_pinned_steps;
    if (p < pinned) {
        return p;
    }
    // Pinned positions keep their slots and later ones cycle through the rest. With 8 slots and 2
    // pinned, positions 2 to 7 map to slots 2 to 7, position 8 wraps to 2 + 6 % 6 = 2, and
    // position 10 lands in slot 4.
    return pinned + (p - pinned) % (cache_steps_ - pinned);
}

// Only moves the counters, for steps the graph has already written into the cache tensors. Counts
// below 1 are ignored.
void TransformerKVCache::advance_after_direct_append(int64_t n) {
    if (n < 1) {
        return;
    }
    int64_t next = valid_steps_ + n;
    if (options_.ring_mode) {
        // In a ring the valid count stops at the capacity while current_end_ keeps growing; their
        // difference tells position_of_row how far the unpinned rows have moved. With 8 slots, 7
        // valid steps and an end of 7, appending 3 gives 8 valid steps and an end of 10.
        next = std::min(next, cache_steps_);
    } else if (next > cache_steps_) {
        // Thrown before either counter changes, so a refused append leaves the bookkeeping as it
        // was.
        throw std::runtime_error("TransformerKVCache direct append exceeds cache capacity");
    }
    valid_steps_ = next;
    current_end_ += n;
}

// Moves only the counters; the tensors keep their contents, including the steps beyond the new
// length. Growing is refused, and n equal to the current count is accepted.
void TransformerKVCache::retain_prefix(int64_t n) {
    if (n < 0 || n > valid_steps_) {
        throw std::runtime_error("TransformerKVCache prefix length exceeds current state");
    }
    valid_steps_ = n;
    current_end_ = n;
}

// Row j is the j-th entry of an exported state, in order of position. In a ring the pinned rows
// stand for the first positions, and the others are the most recent ones, ending at end - 1. With
// 2 pinned, 8 valid and an end of 11, rows 0 and 1 are positions 0 and 1, and rows 2 to 7 are
// positions 5 to 10.
int64_t TransformerKVCache::position_of_row(int64_t j, int64_t valid, int64_t end) const {
    if (!options_.ring_mode || j < options_.ring_pinned_steps) {
        return j;
    }
    return j + end - valid;
}

// Import and export share this mapping, so a state returns to the slots it was read from. For 8
// slots, 2 pinned and an end of 11, rows 2 to 7 lie in slots 5, 6, 7, 2, 3, 4.
int64_t TransformerKVCache::slot_of_row(int64_t j, int64_t valid, int64_t end) const {
    return slot_for_position(position_of_row(j, valid, end));
}

TransformerKVState TransformerKVCache::export_state() const {
    TransformerKVState state;
    state.current_end = current_end_;
    state.layers.resize(layers_.size());
    const int64_t V = valid_steps_;
    const size_t row = static_cast<size_t>(step_elems_);
    std::vector<float> whole;
    for (size_t i = 0; i < layers_.size(); i++) {
        KVLayerState & out = state.layers[i];
        out.valid_steps = V;
        // With no valid steps nothing is read from the backend, and the layer keeps empty vectors,
        // which import_state accepts for a count of zero.
        if (V * step_elems_ == 0) {
            continue;
        }
        for (int kv = 0; kv < 2; kv++) {
            const core::TensorValue & src = kv == 0 ? layers_[i].key : layers_[i].value;
            std::vector<float> & dst = kv == 0 ? out.keys : out.values;
            if (!options_.ring_mode) {
                // The valid steps are the tensor's prefix: read straight
                // into the result and drop the tail.
                read_cache_tensor(src, dst, options_);
                dst.resize(static_cast<size_t>(V) * row);
                continue;
            }
            // Ring rows may be scattered over the tensor, so it is read whole into a buffer reused
            // across layers, then gathered row by row into position order.
            read_cache_tensor(src, whole, options_);
            dst.resize(static_cast<size_t>(V) * row);
            for (int64_t j = 0; j < V; j++) {
                const int64_t s = slot_of_row(j, V, current_end_);
                std::memcpy(dst.data() + j * row, whole.data() + s * row, row * sizeof(float));
            }
        }
    }
    return state;
}

// The checks run in full before the first assignment to a member, so a rejected state leaves the
// cache usable with its old contents. A cache without layers takes only current_end and ends up
// with zero valid steps.
void TransformerKVCache::import_state(const TransformerKVState & state) {
    const int64_t end = state.current_end;
    int64_t V = 0;
    if (!layers_.empty()) {
        if (state.layers.size() != layers_.size()) {
            throw std::runtime_error("TransformerKVCache state layer count does not match cache layer count");
        }
        // The first layer sets the step count and the others must agree, because the cache keeps
        // one counter for all layers.
        V = state.layers[0].valid_steps;
        if (V > cache_steps_) {
            throw std::runtime_error("TransformerKVCache state valid_steps exceeds cache capacity");
        }
        for (const KVLayerState & l : state.layers) {
            if (l.valid_steps != V) {
                throw std::runtime_error("TransformerKVCache requires consistent valid_steps across all layers");
            }
            if (l.keys.size() != l.values.size()) {
                throw std::runtime_error("TransformerKVCache source key/value sizes must match");
            }
            // The negative test is needed beside the size test, and the sizes must match exactly:
            // 5 steps of 4 elements need 20 floats for keys and 20 for values.
            if (V < 0 || static_cast<int64_t>(l.keys.size()) != V * step_elems_) {
                throw std::runtime_error("TransformerKVCache source tensors do not match valid_steps * step_elems");
            }
        }
        // Every row's position must have a slot before any tensor changes.
        for (int64_t j = 0; j < V; j++) {
            (void) slot_of_row(j, V, end);
        }
    }
    current_end_ = end;
    valid_steps_ = V;
    // With zero slots the checks above have already forced a count of zero, so there is nothing to
    // upload.
    if (layers_.empty() || cache_steps_ < 1) {
        return;
    }
    const size_t row = static_cast<size_t>(step_elems_);
    for (size_t i = 0; i < layers_.size(); i++) {
        KVLayerCache & l = layers_[i];
        const KVLayerState & s = state.layers[i];
        // Restricted to caches without a ring, because ring slots need not follow row order even
        // when full. This path leaves the staging buffers untouched, which is harmless since the
        // paths below overwrite them fully before uploading.
        if (!options_.ring_mode && V == cache_steps_) {
            // The state fills every slot in storage order: it is the whole
            // tensor's contents and is uploaded as it stands.
            write_cache_tensor(l.key, s.keys, options_);
            write_cache_tensor(l.value, s.values, options_);
            continue;
        }
        // Copy and fill together overwrite the entire buffer, so nothing from an earlier import
        // reaches the backend.
        if (!options_.ring_mode) {
            // The state fills the prefix; only the slots after it are zeroed.
            std::copy(s.keys.begin(), s.keys.end(), l.host_key.begin());
            std::copy(s.values.begin(), s.values.end(), l.host_value.begin());
            std::fill(l.host_key.begin() + s.keys.size(), l.host_key.end(), 0.0f);
            std::fill(l.host_value.begin() + s.values.size(), l.host_value.end(), 0.0f);
        } else {
            // A full ring covers every slot once; otherwise clear first.
            if (V < cache_steps_) {
                std::fill(l.host_key.begin(), l.host_key.end(), 0.0f);
                std::fill(l.host_value.begin(), l.host_value.end(), 0.0f);
            }
            // The reverse of the gather in export_state: row j of the state goes to the slot its
            // position maps to, for keys and values alike.
            for (int64_t j = 0; j < V; j++) {
                const int64_t slot = slot_of_row(j, V, end);
                std::memcpy(l.host_key.data() + slot * row, s.keys.data() + j * row, row * sizeof(float));
                std::memcpy(l.host_value.data() + slot * row, s.values.data() + j * row, row * sizeof(float));
            }
        }
        write_cache_tensor(l.key, l.host_key, options_);
        write_cache_tensor(l.value, l.host_value, options_);
    }
}

// Logs keys only, for the first layer and, if there is more than one, the last. Leaves before any
// tensor read when tracing is off, since each read fetches a whole tensor from the backend.
void TransformerKVCache::trace_log_state(const std::string & prefix, int64_t heads, int64_t head_dim) const {
    if (!debug::trace_log_enabled()) {
        return;
    }
    debug::trace_log_scalar(prefix + ".current_end", current_end_);
    if (layers_.empty() || valid_steps_ == 0) {
        return;
    }
    // These dimensions describe the logged data only when heads * head_dim equals step_elems.
    const std::vector<int64_t> dims{1, valid_steps_, heads, head_dim};
    auto trace_key = [&](const KVLayerCache & l, const std::string & name) {
        std::vector<float> whole;
        read_cache_tensor(l.key, whole, options_);
        // Keeps the front of the tensor as stored, so a wrapped ring is logged in slot order and
        // not in order of position.
        whole.resize(std::min(whole.size(), static_cast<size_t>(valid_steps_ * step_elems_)));
        debug::trace_log_f32(name, dims, whole);
    };
    trace_key(layers_.front(), prefix + ".layer0.key");
    if (layers_.size() > 1) {
        trace_key(layers_.back(), prefix + ".layer_last.key");
    }
}

// Unlike the single-sequence cache this one refuses zero steps. Its staging buffers cover all
// rows: 2 rows of 8 steps with 4 elements each take 64 floats.
TransformerBatchedKVCache::TransformerBatchedKVCache(int64_t cache_steps, int64_t batch_size, int64_t row_elems,
                                                     std::vector<core::TensorValue> keys,
                                                     std::vector<core::TensorValue> values,
                                                     TransformerKVCacheOptions options)
    : cache_steps_(nonneg(cache_steps)), batch_size_(nonneg(batch_size)), row_elems_(nonneg(row_elems)),
      options_(options) {
    if (cache_steps_ < 1 || batch_size_ < 1 || row_elems_ < 1) {
        throw std::runtime_error("TransformerBatchedKVCache requires positive cache_steps, batch_size, and row_elems");
    }
    if (keys.size() != values.size()) {
        throw std::runtime_error("TransformerBatchedKVCache key/value layer counts must match");
    }
    layers_ = make_layers(keys, values, options_, batch_size_ * cache_steps_ * row_elems_);
}

void TransformerBatchedKVCache::advance_after_direct_append(int64_t n) {
    if (n < 1) {
        return;
    }
    // Slots are used linearly here, without wrapping, so an append past the end throws before any
    // counter moves.
    if (valid_steps_ + n > cache_steps_) {
        throw std::runtime_error("TransformerBatchedKVCache direct append exceeds cache capacity");
    }
    valid_steps_ += n;
    current_end_ += n;
    // Every row advances by the same n. The per-row vectors are empty if the last import brought
    // none, and these loops then do nothing.
    for (auto & v : valid_steps_by_batch_) {
        v += n;
    }
    for (auto & v : current_end_by_batch_) {
        v += n;
    }
}

// A state comes in one of two layouts. Uniform data gives each row C steps, where C is the largest
// row count; compact data packs only the valid steps of each row. Counts, sizes and row ranges are
// checked for every layer before any member changes, so a throw from these checks keeps the old
// state.
void TransformerBatchedKVCache::import_state(const TransformerBatchedKVState & state) {
    if (state.batch_size != batch_size_) {
        throw std::runtime_error("TransformerBatchedKVCache state batch size does not match cache batch size");
    }
    const size_t B = static_cast<size_t>(batch_size_);
    if (!state.valid_steps_by_batch.empty() && state.valid_steps_by_batch.size() != B) {
        throw std::runtime_error("TransformerBatchedKVCache valid_steps_by_batch size mismatch");
    }
    if (!state.current_end_by_batch.empty() && state.current_end_by_batch.size() != B) {
        throw std::runtime_error("TransformerBatchedKVCache current_end_by_batch size mismatch");
    }
    // The shared end is the largest row end, so it covers the longest sequence. The empty test
    // comes first because max_element on an empty vector has nothing to point at.
    const int64_t end = state.current_end_by_batch.empty()
                            ? state.current_end
                            : *std::max_element(state.current_end_by_batch.begin(), state.current_end_by_batch.end());
    const bool uniform_counts = state.valid_steps_by_batch.empty();
    int64_t C = 0;
    // Per layer: true when its data is in the uniform layout.
    std::vector<bool> uniform_layout(layers_.size(), true);
    if (!layers_.empty()) {
        if (state.layers.size() != layers_.size()) {
            throw std::runtime_error("TransformerBatchedKVCache state layer count does not match cache layer count");
        }
        // When per-row counts are given they decide alone, and the valid_steps stored in each
        // layer is not consulted.
        C = uniform_counts ? state.layers[0].valid_steps
                           : *std::max_element(state.valid_steps_by_batch.begin(), state.valid_steps_by_batch.end());
        if (C > cache_steps_) {
            throw std::runtime_error("TransformerBatchedKVCache state valid_steps exceeds cache capacity");
        }
        const int64_t uniform_size = C * batch_size_ * row_elems_;
        for (size_t li = 0; li < layers_.size(); li++) {
            const BatchedKVLayerState & l = state.layers[li];
            if (uniform_counts) {
                if (l.valid_steps != C) {
                    throw std::runtime_error(
                        "TransformerBatchedKVCache requires consistent valid_steps across all layers");
                }
                if (l.keys.size() != l.values.size() || static_cast<int64_t>(l.keys.size()) != uniform_size) {
                    throw std::runtime_error(
                        "TransformerBatchedKVCache source tensors do not match batch * valid_steps * row_elems");
                }
            }
            // With per-row counts the data is compact unless it has exactly
            // the uniform size: the compact size is smaller whenever the
            // counts differ, and the two layouts coincide when they do not.
            const bool uniform = uniform_counts || static_cast<int64_t>(l.keys.size()) == uniform_size;
            uniform_layout[li] = uniform;
            int64_t offset = 0;
            for (size_t b = 0; b < B; b++) {
                const int64_t n = uniform_counts ? C : state.valid_steps_by_batch[b];
                if (n < 0 || n > C) {
                    throw std::runtime_error("TransformerBatchedKVCache row valid_steps is invalid");
                }
                const int64_t src = uniform ? static_cast<int64_t>(b) * C * row_elems_ : offset;
                // Keeps the later memcpy inside the source, and requires equal key and value sizes
                // because one offset serves both.
                if (src + n * row_elems_ > static_cast<int64_t>(l.keys.size()) || l.keys.size() != l.values.size()) {
                    throw std::runtime_error("TransformerBatchedKVCache compact source tensor size mismatch");
                }
                offset += n * row_elems_;
            }
            // Compact rows must use up the data exactly; leftover values would mean that the
            // counts do not describe it.
            if (!uniform && offset != static_cast<int64_t>(l.keys.size())) {
                throw std::runtime_error("TransformerBatchedKVCache compact source tensor has trailing values");
            }
        }
    }
    // From here on the state has passed every check. Empty per-row vectors are stored as such and
    // mark a state where all rows share the common counters.
    valid_steps_by_batch_ = state.valid_steps_by_batch;
    current_end_by_batch_ = state.current_end_by_batch;
    current_end_ = end;
    valid_steps_ = C;
    const size_t re = static_cast<size_t>(row_elems_);
    for (size_t li = 0; li < layers_.size(); li++) {
        KVLayerCache & l = layers_[li];
        const BatchedKVLayerState & s = state.layers[li];
        // Cleared for each layer because rows rarely fill their range; without this, slots past a
        // row's count would upload values from an earlier import.
        std::fill(l.host_key.begin(), l.host_key.end(), 0.0f);
        std::fill(l.host_value.begin(), l.host_value.end(), 0.0f);
        size_t offset = 0;
        for (size_t b = 0; b < B; b++) {
            const size_t n = static_cast<size_t>(uniform_counts ? C : state.valid_steps_by_batch[b]);
            const size_t src = uniform_layout[li] ? b * static_cast<size_t>(C) * re : offset;
            // The destination stride is the full capacity, not C. With 8 cache steps and 4
            // elements per step, row 1 goes to float 32 in either source layout.
            const size_t dst = b * static_cast<size_t>(cache_steps_) * re;
            std::memcpy(l.host_key.data() + dst, s.keys.data() + src, n * re * sizeof(float));
            std::memcpy(l.host_value.data() + dst, s.values.data() + src, n * re * sizeof(float));
            offset += n * re;
        }
        write_cache_tensor(l.key, l.host_key, options_);
        write_cache_tensor(l.value, l.host_value, options_);
    }
}

// Writes the uniform layout even if the rows differ in length: each row contributes valid_steps_
// steps, and the per-row counts travel beside them. A shorter row thus carries whatever the tensor
// holds past its count, and import_state recognises the layout by its size and copies only the
// counted steps.
TransformerBatchedKVState TransformerBatchedKVCache::export_state() const {
    TransformerBatchedKVState state;
    state.batch_size = batch_size_;
    state.current_end = current_end_;
    state.current_end_by_batch = current_end_by_batch_;
    state.valid_steps_by_batch = valid_steps_by_batch_;
    state.layers.resize(layers_.size());
    const int64_t V = valid_steps_;
    const size_t re = static_cast<size_t>(row_elems_);
    std::vector<float> whole;
    for (size_t i = 0; i < layers_.size(); i++) {
        BatchedKVLayerState & out = state.layers[i];
        out.valid_steps = V;
        if (V * row_elems_ == 0) {
            continue;
        }
        for (int kv = 0; kv < 2; kv++) {
            read_cache_tensor(kv == 0 ? layers_[i].key : layers_[i].value, whole, options_);
            std::vector<float> & dst = kv == 0 ? out.keys : out.values;
            dst.resize(static_cast<size_t>(batch_size_ * V) * re);
            for (size_t b = 0; b < static_cast<size_t>(batch_size_); b++) {
                // Closes the gaps between rows: the source stride is the cache capacity and the
                // target stride the valid count. With 8 slots, 5 valid steps and 4 elements, row 1
                // moves from float 32 to float 20.
                std::memcpy(dst.data() + b * V * re, whole.data() + b * cache_steps_ * re, V * re * sizeof(float));
            }
        }
    }
    return state;
}

// Returns a window on the cache's own storage, not a copy, so the graph reads what the cache holds
// when it runs. The cache is expected as [1, steps, heads, head_dim], and `start` counts slots,
// not positions.
core::TensorValue view_transformer_kv_cache_steps(core::ModuleBuildContext & context, const core::TensorValue & cache,
                                                  int64_t start, int64_t steps, int64_t heads, int64_t head_dim,
                                                  const char * label, dade_type type) {
    // Rejects empty windows as well as those past the end: with 8 slots, start 5 allows at most 3
    // steps.
    if (start < 0 || steps < 1 || start + steps > cache.shape.at(1)) {
        throw std::runtime_error(std::string(label) + " cache view range is invalid");
    }
    if (context.dade == nullptr) {
        throw std::runtime_error("ModuleBuildContext.dade is null");
    }
    const dade_tensor * t = cache.tensor;
    // The tensor library lists dimensions innermost first, the reverse of TensorShape, so nb[1] is
    // the stride of a head and nb[2] that of a step. For contiguous f32 data with 8 heads of 64,
    // nb[2] is 2048 bytes and start 3 gives an offset of 6144.
    dade_tensor * view = dade_view_4d(context.dade, cache.tensor, head_dim, heads, steps, 1, t->nb[1], t->nb[2],
                                      t->nb[3], static_cast<size_t>(start) * t->nb[2]);
    return core::wrap_tensor(view, core::TensorShape::from_dims({1, steps, heads, head_dim}), type);
}

}  // namespace engine::runtime

// Helpers the model manager's files share: saturating byte sums, the
// pointer swap between a tensor and its copy, the freeing of staging
// copies, and the chunking of states into buffers of bounded size.
#pragma once

#include "model_manager.h"

#include "dade-backend.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dv_model_manager {

constexpr double kMiB = 1024.0 * 1024.0;

// Byte sums hold at the largest size instead of wrapping; differences stop
// at 0.
inline size_t add_saturating(size_t a, size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

inline size_t sub_clamped(size_t a, size_t b) {
    return a > b ? a - b : 0;
}

inline void reset_tensor_storage(dade_tensor * t) {
    t->buffer = nullptr;
    t->data   = nullptr;
    t->extra  = nullptr;
}

// The tensor takes the copy's memory and the copy the tensor's.
inline void swap_tensor_storage(dade_tensor * a, dade_tensor * b) {
    std::swap(a->buffer, b->buffer);
    std::swap(a->data, b->data);
    std::swap(a->extra, b->extra);
}

// Frees a staging block's copies and their buffer without giving any
// tensor its storage back: the caller has swapped it back already, or the
// tensors never pointed at the copies.
inline void free_staging_copies(ModelManager::ComputeStagingBlock & block) {
    block.entries.clear();
    if (block.buffer != nullptr) {
        dade_backend_buffer_free(block.buffer);
        block.buffer = nullptr;
    }
    if (block.ctx != nullptr) {
        dade_free(block.ctx);
        block.ctx = nullptr;
    }
}

// n raised to the next multiple of alignment (saturating).
inline size_t align_up(size_t n, size_t alignment) {
    if (alignment <= 1) {
        return n;
    }
    const size_t rest = n % alignment;
    return rest == 0 ? n : add_saturating(n, alignment - rest);
}

// Bytes a tensor takes in a buffer of the type, raised to its alignment.
inline size_t aligned_alloc_size(dade_backend_buffer_type * buffer_type, const dade_tensor * tensor) {
    return align_up(dade_backend_buft_get_alloc_size(buffer_type, tensor), dade_backend_buft_get_alignment(buffer_type));
}

// The states in order, cut into chunks of at most `limit` bytes (0: one
// chunk); a state larger than the limit gets a chunk of its own.
std::vector<std::vector<ModelManager::TensorState *>> chunk_states(
    const std::vector<ModelManager::TensorState *> & states, dade_backend_buffer_type * buffer_type, size_t limit);

} // namespace dv_model_manager

// Internals of the tensor allocators: the dynamic allocator that plans
// offsets in up to 16 chunks, and the virtual buffer that backs each chunk
// with a real backend buffer. Used by the graph allocator and its tests.
#pragma once

#include "dade-alloc.h"
#include "dade-backend-impl.h"

#include <stddef.h>
#include <stdint.h>

#define MAX_FREE_BLOCKS 256
#define DADE_VBUFFER_MAX_CHUNKS 16

// Capacity of the last chunk, and cap of a dynamic allocator's chunk size.
#define DADE_DYN_TALLOCR_MAX_CAPACITY (SIZE_MAX / 2)

// chunk -1 and offset SIZE_MAX mean "no address"
struct dade_buffer_address {
    int    chunk;
    size_t offset;
};

struct dade_dyn_tallocr_free_block {
    size_t offset;
    size_t size;
};

struct dade_dyn_tallocr_chunk {
    // sorted by offset, never overlapping; the last one is the open tail
    struct dade_dyn_tallocr_free_block free_blocks[MAX_FREE_BLOCKS];
    int    n_free_blocks;
    size_t max_size;  // high-water mark: the size the real buffer must have
};

struct dade_dyn_tallocr {
    size_t alignment;
    size_t max_chunk_size;
    struct dade_dyn_tallocr_chunk * chunks[DADE_VBUFFER_MAX_CHUNKS];
    int    n_chunks;
};

struct dade_dyn_tallocr * dade_dyn_tallocr_new(size_t alignment, size_t max_chunk_size);
void                      dade_dyn_tallocr_free(struct dade_dyn_tallocr * alloc);
void                      dade_dyn_tallocr_reset(struct dade_dyn_tallocr * alloc);
struct dade_buffer_address dade_dyn_tallocr_alloc(struct dade_dyn_tallocr * alloc, size_t size);
void                      dade_dyn_tallocr_free_bytes(struct dade_dyn_tallocr * alloc, int chunk, size_t offset, size_t size);
// Sum of the high-water marks of all chunks.
size_t                    dade_dyn_tallocr_total_size(const struct dade_dyn_tallocr * alloc);

// One backend buffer per chunk; the handles in use form a prefix.
struct dade_vbuffer {
    dade_backend_buffer_t chunks[DADE_VBUFFER_MAX_CHUNKS];
};

// Null when a chunk buffer (or the record) cannot be allocated.
struct dade_vbuffer * dade_vbuffer_alloc(dade_backend_buffer_type_t buft, const struct dade_dyn_tallocr * alloc,
                                         enum dade_backend_buffer_usage usage);
void             dade_vbuffer_free(struct dade_vbuffer * vbuf);
void             dade_vbuffer_reset(struct dade_vbuffer * vbuf);
size_t           dade_vbuffer_chunk_size(const struct dade_vbuffer * vbuf, int chunk);
size_t           dade_vbuffer_size(const struct dade_vbuffer * vbuf);
enum dade_status dade_vbuffer_tensor_alloc(struct dade_vbuffer * vbuf, struct dade_tensor * tensor,
                                           struct dade_buffer_address addr);

// The context's tensors in creation order (the caller frees the array), or
// null when there are none or the array cannot be allocated.
struct dade_tensor ** dade_backend_alloc_ctx_tensors_from_buft_collect(struct dade_context * ctx, int * n);

// Ops whose result may overwrite an input of the same layout.
bool dade_op_can_inplace(enum dade_op op);

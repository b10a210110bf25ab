// Tensor allocators: the linear allocator that lays tensors one after the
// other into a buffer, the graph allocator that plans and places all
// intermediate tensors of a compute graph, and the allocation of every
// tensor of a context in one step.
#pragma once

#include "dade.h"
#include "dade-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Linear allocator: places tensors one after the other, never frees.
// ---------------------------------------------------------------------------

struct dade_tallocr {
    dade_backend_buffer_t buffer;
    void *                base;
    size_t                alignment;
    size_t                offset;
};

DADE_API struct dade_tallocr dade_tallocr_new(dade_backend_buffer_t buffer);
// Ends the process when the tensor does not fit into the buffer.
DADE_API enum dade_status    dade_tallocr_alloc(struct dade_tallocr * talloc, struct dade_tensor * tensor);

// ---------------------------------------------------------------------------
// Graph allocator
// ---------------------------------------------------------------------------
//
// Reserve walks a graph in execution order, plans an address for every
// tensor without memory (reusing memory once a tensor's last consumer has
// run, and letting element-wise results overwrite their input), and makes
// sure every buffer type has compute buffers large enough for the plan.
// Allocating places a graph of the same shape at the planned addresses.

typedef struct dade_gallocr * dade_gallocr_t;

DADE_API dade_gallocr_t dade_gallocr_new(dade_backend_buffer_type_t buft);
DADE_API dade_gallocr_t dade_gallocr_new_n(dade_backend_buffer_type_t * bufts, int n_bufs);
DADE_API void           dade_gallocr_free(dade_gallocr_t galloc);

// node_buffer_ids and leaf_buffer_ids give a buffer index per node and per
// leaf; null means index 0 for all. False when a buffer cannot be allocated.
DADE_API bool dade_gallocr_reserve(dade_gallocr_t galloc, struct dade_cgraph * graph);
DADE_API bool dade_gallocr_reserve_n(dade_gallocr_t galloc, struct dade_cgraph * graph,
                                     const int * node_buffer_ids, const int * leaf_buffer_ids);
// Measures without allocating: sizes[i] receives the bytes buffer index i needs.
DADE_API void dade_gallocr_reserve_n_size(dade_gallocr_t galloc, struct dade_cgraph * graph,
                                          const int * node_buffer_ids, const int * leaf_buffer_ids, size_t * sizes);

// Places the graph's tensors. A graph that no longer matches the plan is
// reserved again automatically with a single buffer type; with several the
// result is false and the caller must reserve.
DADE_API bool   dade_gallocr_alloc_graph(dade_gallocr_t galloc, struct dade_cgraph * graph);
DADE_API size_t dade_gallocr_get_buffer_size(dade_gallocr_t galloc, int buffer_id);

// ---------------------------------------------------------------------------
// All tensors of a no-allocation context in one buffer
// ---------------------------------------------------------------------------

DADE_API dade_backend_buffer_t dade_backend_alloc_ctx_tensors_from_buft(struct dade_context * ctx, dade_backend_buffer_type_t buft);
DADE_API size_t                dade_backend_alloc_ctx_tensors_from_buft_size(struct dade_context * ctx, dade_backend_buffer_type_t buft);
DADE_API dade_backend_buffer_t dade_backend_alloc_ctx_tensors(struct dade_context * ctx, dade_backend_t backend);

#ifdef __cplusplus
}
#endif

// Multi-backend scheduler: runs one compute graph over up to 16 backends.
//
// The scheduler assigns every tensor of a graph to a backend, cuts the
// graph into splits that each run on one backend, inserts copies of the
// tensors that cross from one backend to another, places all intermediate
// tensors with one graph allocator (one compute buffer per backend) and
// computes the splits in order. The last backend must be the CPU.
//
// Calling order: create; set the callbacks; optionally reserve with the
// largest graph that will run; then for each graph: reset, pin tensors if
// wanted, alloc_graph, write the inputs, compute (or compute_async followed
// later by synchronize); free at the end. A scheduler is used by one thread
// at a time; it owns its graph allocator, its copies and its events, never
// its backends or buffer types.
#pragma once

#include "dade-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DADE_SCHED_MAX_BACKENDS 16

typedef struct dade_backend_sched * dade_backend_sched_t;

// Evaluation callback. Called with ask = true to learn whether the caller
// wants to observe node t (true ends a computed range at t), then with
// ask = false once that range has been computed and its backend
// synchronised; answering false there stops the computation, which then
// returns DADE_STATUS_ABORTED.
typedef bool (*sched_eval_callback)(struct dade_tensor * t, bool ask, void * user_data);

// Copy callback, offered the copy of every host-resident weight input of a
// split: returning true means the callback filled input_copy itself (for
// example with only the rows the split graph uses).
typedef bool (*sched_copy_callback)(dade_backend_t backend, const struct dade_tensor * input,
                                    struct dade_tensor * input_copy, struct dade_cgraph * graph, void * user_data);

// Told before the scheduler reserves its compute buffers again.
typedef void (*sched_realloc_callback)(dade_backend_sched_t sched, struct dade_cgraph * graph,
                                       bool assignment_changed, bool graph_size_changed, void * user_data);

// backends: n_backends handles in priority order (index 0 highest), the last
// one a CPU backend. bufts: one buffer type per backend for its compute
// tensors, or null for each backend's default. graph_size: the most nodes
// plus leafs of any graph given later. parallel: keep 4 copies of every
// cross-backend input and rotate them between allocations (pipelining).
// op_offload: let a higher-priority backend take operations whose weights
// live in host memory.
DADE_API dade_backend_sched_t dade_backend_sched_new(dade_backend_t * backends, dade_backend_buffer_type_t * bufts,
                                                     int n_backends, size_t graph_size, bool parallel,
                                                     bool op_offload);
DADE_API void dade_backend_sched_free(dade_backend_sched_t sched);

// Forgets the assignments, copies and pins of the last graph.
DADE_API void dade_backend_sched_reset(dade_backend_sched_t sched);
// Waits for all queued work of every backend.
DADE_API void dade_backend_sched_synchronize(dade_backend_sched_t sched);

// Sizes the compute buffers for measure_graph; false when a buffer cannot be
// allocated. Ends in the reset state when it succeeds.
DADE_API bool dade_backend_sched_reserve(dade_backend_sched_t sched, struct dade_cgraph * measure_graph);
// Measures without allocating: sizes[i] receives the compute-buffer bytes
// backend i would need. Leaves the scheduler split, not allocated.
DADE_API void dade_backend_sched_reserve_size(dade_backend_sched_t sched, struct dade_cgraph * measure_graph,
                                              size_t * sizes);
// Splits and places the graph; false (with an error log) when the compute
// buffers cannot be reserved or the graph cannot be placed.
DADE_API bool dade_backend_sched_alloc_graph(dade_backend_sched_t sched, struct dade_cgraph * graph);
// Assigns backends and cuts the graph into splits without allocating.
// Rewires node sources to cross-backend copies and gives the graph a new id.
DADE_API void dade_backend_sched_split_graph(dade_backend_sched_t sched, struct dade_cgraph * graph);

// DADE_STATUS_SUCCESS, DADE_STATUS_ALLOC_FAILED when the graph could not be
// allocated, DADE_STATUS_ABORTED when the evaluation callback stopped it,
// or the first failure status of a backend. On any result other than
// success every backend has been synchronised before the call returns.
DADE_API enum dade_status dade_backend_sched_graph_compute(dade_backend_sched_t sched, struct dade_cgraph * graph);
DADE_API enum dade_status dade_backend_sched_graph_compute_async(dade_backend_sched_t sched, struct dade_cgraph * graph);

// Store the callback and its user data, replacing any earlier pair; a null
// function switches the callback off.
DADE_API void dade_backend_sched_set_eval_callback(dade_backend_sched_t sched, sched_eval_callback callback,
                                                   void * user_data);
DADE_API void dade_backend_sched_set_copy_callback(dade_backend_sched_t sched, sched_copy_callback callback,
                                                   void * user_data);
DADE_API void dade_backend_sched_set_realloc_callback(dade_backend_sched_t sched, sched_realloc_callback callback,
                                                      void * user_data);

DADE_API int                        dade_backend_sched_get_n_splits(dade_backend_sched_t sched);
DADE_API int                        dade_backend_sched_get_n_copies(dade_backend_sched_t sched);
DADE_API int                        dade_backend_sched_get_n_backends(dade_backend_sched_t sched);
DADE_API dade_backend_t             dade_backend_sched_get_backend(dade_backend_sched_t sched, int i);
DADE_API dade_backend_buffer_type_t dade_backend_sched_get_buffer_type(dade_backend_sched_t sched, dade_backend_t backend);
DADE_API size_t                     dade_backend_sched_get_buffer_size(dade_backend_sched_t sched, dade_backend_t backend);

// Pins a tensor to a backend before splitting; the splitter keeps it there.
DADE_API void          dade_backend_sched_set_tensor_backend(dade_backend_sched_t sched, struct dade_tensor * tensor,
                                                             dade_backend_t backend);
// The backend assigned to the tensor, or null when it has none.
DADE_API dade_backend_t dade_backend_sched_get_tensor_backend(dade_backend_sched_t sched, struct dade_tensor * tensor);

#ifdef __cplusplus
}
#endif

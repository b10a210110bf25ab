// Records and internal steps of the multi-backend scheduler, shared by its
// source files (creation and allocation, splitting, execution) and its tests.
#pragma once

#include "dade-backend-sched.h"
#include "dade-alloc.h"
#include "dade-backend-impl.h"
#include "dade-impl.h"

#include <unordered_map>
#include <vector>

// Copies of every cross-backend input in parallel (pipelined) mode.
#define DADE_SCHED_MAX_COPIES 4
// Inputs of one split that may be downloaded ahead of time.
#define DADE_SCHED_MAX_PREFETCH 30
// First capacity of the split array and of the input arrays.
#define DADE_SCHED_INITIAL_SPLITS 16
#define DADE_SCHED_INITIAL_INPUTS 30

struct dade_backend_sched_split {
    int backend_id;
    int node_begin;
    int node_end;

    // tensors the split reads that must be copied onto its backend
    struct dade_tensor ** inputs;
    int                   n_inputs;
    int                   inputs_capacity;

    // view of the source graph's nodes [node_begin, node_end)
    struct dade_cgraph graph;
};

// Where a node source was pointed at a copy: lets a later split of the same
// graph put the original back before the copies' context is re-created.
struct dade_backend_sched_rewire {
    struct dade_tensor * node;
    int                  slot;
    struct dade_tensor * original;
    struct dade_tensor * copy;
};

struct dade_backend_sched {
    bool is_reset;
    bool is_alloc;

    int n_backends;

    dade_backend_t             backends[DADE_SCHED_MAX_BACKENDS];
    dade_backend_buffer_type_t bufts[DADE_SCHED_MAX_BACKENDS];
    dade_gallocr_t             galloc;

    // per hash slot of every tensor the scheduler sees
    struct dade_hash_set   hash_set;
    int *                  tensor_backend_ids; // -1: unassigned
    struct dade_tensor **  tensor_copies;      // [slot][backend][copy]
    uint8_t *              copy_needed;        // 1: a computed node reads the copy
    uint8_t *              tensor_pinned;      // 1: the caller chose the backend

    // backend index of every node and leaf of the allocation graph, now and
    // at the previous split
    int * node_backend_ids;
    int * leaf_backend_ids;
    int * prev_node_backend_ids;
    int * prev_leaf_backend_ids;
    size_t backend_ids_capacity; // entries of each of the four arrays

    // allocation graph handed to the graph allocator; arrays owned here
    struct dade_cgraph graph;

    struct dade_backend_sched_split * splits;
    int                               n_splits;
    int                               splits_capacity;

    int n_copies;
    int cur_copy;
    int next_copy;

    dade_backend_event_t events[DADE_SCHED_MAX_BACKENDS][DADE_SCHED_MAX_COPIES];

    struct dade_tensor ** graph_inputs;
    int                   n_graph_inputs;
    int                   graph_inputs_capacity;

    // copies and auxiliary views of the last split, on context_buffer
    struct dade_context * ctx;

    sched_eval_callback    callback_eval;
    void *                 callback_eval_user_data;
    sched_copy_callback    callback_copy;
    void *                 callback_copy_user_data;
    sched_realloc_callback callback_realloc;
    void *                 callback_realloc_user_data;

    char * context_buffer;
    size_t context_buffer_size;

    bool op_offload;

    int debug;
    int debug_graph_size;
    int debug_prev_graph_size;
    int debug_realloc;

    // early downloads of the next split's inputs
    dade_backend_event_t prefetch_events[DADE_SCHED_MAX_BACKENDS];
    bool                 prefetch_event_made[DADE_SCHED_MAX_BACKENDS];
    struct dade_tensor * prefetched[DADE_SCHED_MAX_PREFETCH];
    int                  n_prefetched;
    int                  prefetch_split;
    int                  prefetch_backend;

    // source slots the last split pointed at copies
    std::vector<dade_backend_sched_rewire> rewires;
    // whether any split so far pointed a source at a copy: until one does,
    // no graph reads a tensor of the context a split re-creates
    bool ever_rewired = false;
};

// ---------------------------------------------------------------------------
// Per-tensor tables
// ---------------------------------------------------------------------------

static inline size_t dade_backend_sched_slot(struct dade_backend_sched * sched, const struct dade_tensor * t) {
    return dade_hash_find_or_insert(&sched->hash_set, (struct dade_tensor *) t);
}

static inline int & dade_backend_sched_tensor_id(struct dade_backend_sched * sched, const struct dade_tensor * t) {
    return sched->tensor_backend_ids[dade_backend_sched_slot(sched, t)];
}

static inline struct dade_tensor *& dade_backend_sched_copy_of(struct dade_backend_sched * sched, size_t slot,
                                                                int backend_id, int copy_id) {
    return sched->tensor_copies[(slot * sched->n_backends + backend_id) * sched->n_copies + copy_id];
}

#if !defined(DADE_CHECKED_OBJECT) // (operator numbers are the build's: not for the objects the builds share)
static inline bool dade_backend_sched_is_view_op(enum dade_op op) {
    return op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE || op == DADE_OP_TRANSPOSE;
}
#endif

// ---------------------------------------------------------------------------
// Steps shared between the source files
// ---------------------------------------------------------------------------

int  dade_backend_sched_backend_id(struct dade_backend_sched * sched, dade_backend_t backend);
int  dade_backend_sched_backend_id_from_cur(struct dade_backend_sched * sched, struct dade_tensor * tensor);
int  dade_backend_sched_backend_from_buffer(struct dade_backend_sched * sched, const struct dade_tensor * tensor,
                                            const struct dade_tensor * op);
bool dade_backend_sched_buffer_supported(struct dade_backend_sched * sched, struct dade_tensor * t, int backend_id);
void dade_backend_sched_copy_input(struct dade_backend_sched * sched, struct dade_backend_sched_split * split,
                                   struct dade_tensor * input);
// Sizes printed by the assignment dump: "%zuM" from 1 MiB up, else "%zuK".
const char * dade_backend_sched_fmt_size(size_t size);

// Multi-backend scheduler: creation and destruction, reset and
// synchronisation, buffer reservation and graph allocation, callbacks,
// accessors and pinning. Splitting is in dade-backend-sched-split.cpp,
// execution in dade-backend-sched-compute.cpp.

#include "dade-backend-sched-impl.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

// Decimal value of an environment switch; unset or non-numeric gives 0.
static int dade_backend_sched_env_int(const char * name) {
    const char * value = getenv(name);
    return value ? atoi(value) : 0;
}

// Linear search by handle. If the same handle was passed twice, the lower index wins, and an
// unknown handle gives -1.
int dade_backend_sched_backend_id(struct dade_backend_sched * sched, dade_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) {
            return i;
        }
    }
    return -1;
}

// Index of a backend the caller names; it must be one of the scheduler's.
static int dade_backend_sched_require_backend(struct dade_backend_sched * sched, dade_backend_t backend) {
    const int backend_index = dade_backend_sched_backend_id(sched, backend);
    // Turns the -1 of an unknown backend into a failed assertion, so callers can index the
    // per-backend arrays with the result directly.
    DADE_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return backend_index;
}

// The index of a backend in the array passed here is its id everywhere else, and the last entry
// has to be a CPU device. bufts may be NULL, in which case each backend gets its default buffer
// type. With parallel set, the scheduler keeps DADE_SCHED_MAX_COPIES copies to rotate through,
// otherwise one.
dade_backend_sched_t dade_backend_sched_new(dade_backend_t * backends, dade_backend_buffer_type_t * bufts,
                                            int n_backends, size_t graph_size, bool parallel, bool op_offload) {
    DADE_ASSERT(n_backends > 0);
    DADE_ASSERT(n_backends <= DADE_SCHED_MAX_BACKENDS);
    DADE_ASSERT(dade_backend_dev_type(dade_backend_get_device(backends[n_backends - 1])) == DADE_BACKEND_DEVICE_TYPE_CPU);

    struct dade_backend_sched * sched = new dade_backend_sched();

    sched->debug         = dade_backend_sched_env_int("DADE_SCHED_DEBUG");
    sched->debug_realloc = dade_backend_sched_env_int("DADE_SCHED_DEBUG_REALLOC");

    sched->n_backends = n_backends;
    sched->n_copies   = parallel ? DADE_SCHED_MAX_COPIES : 1;

    // per-slot tables: left uninitialised here, the reset below clears them
    sched->hash_set           = dade_hash_set_new(graph_size);
    // The tables are sized from what the hash set reports, not from graph_size, because they are
    // indexed by hash slot and must cover the whole slot range.
    const size_t n_slots      = sched->hash_set.size;
    sched->tensor_backend_ids = (int *) dade_malloc(n_slots * sizeof(int));
    // One pointer for each combination of slot, backend and copy. With 3 backends and 4 copies,
    // every slot takes 12 pointers.
    sched->tensor_copies      = (struct dade_tensor **)
        dade_malloc(n_slots * (size_t) n_backends * (size_t) sched->n_copies * sizeof(struct dade_tensor *));
    sched->copy_needed        = (uint8_t *) dade_malloc(n_slots);
    sched->tensor_pinned      = (uint8_t *) dade_malloc(n_slots);

    // room for every node, plus two entries for each input copy of the
    // worst case; grown on demand when a graph needs more
    const size_t n_ids = graph_size + graph_size * DADE_SCHED_INITIAL_INPUTS * 2;
    sched->backend_ids_capacity  = n_ids;
    sched->node_backend_ids      = (int *) calloc(n_ids, sizeof(int));
    sched->leaf_backend_ids      = (int *) calloc(n_ids, sizeof(int));
    sched->prev_node_backend_ids = (int *) calloc(n_ids, sizeof(int));
    sched->prev_leaf_backend_ids = (int *) calloc(n_ids, sizeof(int));
    DADE_ASSERT(sched->node_backend_ids && sched->leaf_backend_ids && sched->prev_node_backend_ids &&
                sched->prev_leaf_backend_ids);

    sched->context_buffer_size = graph_size * 60 * dade_tensor_overhead() + dade_graph_overhead_custom(graph_size, false);
    sched->context_buffer      = (char *) dade_malloc(sched->context_buffer_size);

    sched->splits_capacity = DADE_SCHED_INITIAL_SPLITS;
    // Zeroed memory matters here: the free function releases the inputs pointer of every entry up
    // to the capacity, so entries that were never used must hold NULL.
    sched->splits = (struct dade_backend_sched_split *)
        calloc(sched->splits_capacity, sizeof(struct dade_backend_sched_split));
    DADE_ASSERT(sched->splits != NULL);

    sched->graph_inputs_capacity = DADE_SCHED_INITIAL_INPUTS;
    sched->graph_inputs = (struct dade_tensor **) calloc(sched->graph_inputs_capacity, sizeof(struct dade_tensor *));
    DADE_ASSERT(sched->graph_inputs != NULL);

    for (int b = 0; b < n_backends; b++) {
        sched->backends[b] = backends[b];
        sched->bufts[b]    = bufts ? bufts[b] : dade_backend_get_default_buffer_type(backends[b]);
        // A caller-supplied buffer type is accepted only if the backend at the same index can work
        // with it.
        DADE_ASSERT(dade_backend_supports_buft(backends[b], sched->bufts[b]));
        if (parallel) {
            for (int c = 0; c < sched->n_copies; c++) {
                sched->events[b][c] = dade_backend_event_new(backends[b]->device);
            }
        }
    }

    // Has to follow the loop that fills bufts. The allocator gets one buffer type per backend in
    // the same order, so a backend index is also its buffer index, which
    // dade_backend_sched_get_buffer_size relies on.
    sched->galloc     = dade_gallocr_new_n(sched->bufts, n_backends);
    sched->op_offload = op_offload;

    // This call does the first fill of the slot tables, and it does so only while is_reset is
    // still false. Setting that flag earlier would leave the tables with indeterminate contents.
    dade_backend_sched_reset(sched);
    sched->is_alloc = false;
    return sched;
}

// Accepts NULL. The backends are not freed, as the scheduler only holds the handles it was given.
void dade_backend_sched_free(dade_backend_sched_t sched) {
    if (sched == NULL) {
        return;
    }
    for (int b = 0; b < sched->n_backends; b++) {
        for (int c = 0; c < sched->n_copies; c++) {
            dade_backend_event_free(sched->events[b][c]);
        }
        dade_backend_event_free(sched->prefetch_events[b]);
    }
    dade_gallocr_free(sched->galloc);
    dade_free(sched->ctx);
    dade_hash_set_free(&sched->hash_set);
    // Runs to the capacity rather than to n_splits, since an earlier graph with more splits may
    // have left input arrays in the later entries.
    for (int i = 0; i < sched->splits_capacity; i++) {
        free(sched->splits[i].inputs);
    }
    free(sched->splits);
    free(sched->graph_inputs);
    free(sched->tensor_backend_ids);
    free(sched->tensor_copies);
    free(sched->copy_needed);
    free(sched->tensor_pinned);
    free(sched->node_backend_ids);
    free(sched->leaf_backend_ids);
    free(sched->prev_node_backend_ids);
    free(sched->prev_leaf_backend_ids);
    free(sched->context_buffer);
    free(sched->graph.nodes);
    free(sched->graph.leafs);
    delete sched;
}

// Drops all assignments, tensor copies and pins, but keeps the compute buffers. The clearing costs
// time in proportion to slots times backends times copies, so is_reset lets repeated calls skip
// it. Code that writes to the slot tables must therefore set is_reset to false, or its entries
// outlive the next reset.
void dade_backend_sched_reset(dade_backend_sched_t sched) {
    DADE_ASSERT(sched);
    if (!sched->is_reset) {
        const size_t n_slots = sched->hash_set.size;
        dade_hash_set_reset(&sched->hash_set);
        for (size_t i = 0; i < n_slots; i++) {
            // Unassigned has to be -1 because 0 is the index of the first backend.
            sched->tensor_backend_ids[i] = -1;
        }
        memset(sched->tensor_copies, 0,
               n_slots * (size_t) sched->n_backends * (size_t) sched->n_copies * sizeof(struct dade_tensor *));
        memset(sched->copy_needed, 0, n_slots);
        memset(sched->tensor_pinned, 0, n_slots);
        sched->is_reset = true;
    }
    // Done even when the tables were already clear, because dade_backend_sched_alloc_graph refuses
    // to run while is_alloc is set.
    sched->is_alloc = false;
}

void dade_backend_sched_synchronize(dade_backend_sched_t sched) {
    DADE_ASSERT(sched);
    for (int i = 0; i < sched->n_backends; i++) {
        dade_backend_synchronize(sched->backends[i]);
    }
    if (!sched->is_alloc) {
        // nothing in flight uses a copy: start the rotation again
        sched->next_copy = 0;
    }
}

// Sizes the compute buffers from a measuring graph, so that later graphs which fit can be
// allocated without a new reservation. Pins set beforehand are still in the tables during the
// split and are dropped by the reset after success. On failure that reset does not happen.
bool dade_backend_sched_reserve(dade_backend_sched_t sched, struct dade_cgraph * measure_graph) {
    DADE_ASSERT(sched);
    // Each node and leaf needs its own slot: 100 nodes and 30 leafs call for at least 130.
    DADE_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);

    dade_backend_sched_synchronize(sched);
    dade_backend_sched_split_graph(sched, measure_graph);

    // Works on the scheduler's own graph that the split produced, not on measure_graph, because
    // the id arrays are parallel to the nodes and leafs of that graph.
    if (!dade_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        return false;
    }
    dade_backend_sched_reset(sched);
    return true;
}

void dade_backend_sched_reserve_size(dade_backend_sched_t sched, struct dade_cgraph * measure_graph, size_t * sizes) {
    DADE_ASSERT(sched);
    DADE_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);
    DADE_ASSERT(sizes);

    // Resetting first clears is_alloc, so the synchronisation that follows also returns the copy
    // rotation to 0. It also means that pins set before this call are gone by the time of the
    // split, unlike in dade_backend_sched_reserve.
    dade_backend_sched_reset(sched);
    dade_backend_sched_synchronize(sched);
    dade_backend_sched_split_graph(sched, measure_graph);

    dade_gallocr_reserve_n_size(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids, sizes);
}

// Whether a node or leaf moved to a backend with another buffer type since
// the previous split.
static bool dade_backend_sched_ids_moved(struct dade_backend_sched * sched, const int * ids, const int * prev_ids,
                                         int n) {
    for (int i = 0; i < n; i++) {
        if (ids[i] == prev_ids[i]) {
            continue;
        }
        // The sign checks come first because -1 must not index bufts. A change between backends
        // that share a buffer type does not count: going from 1 to 2 is no move if bufts[1] equals
        // bufts[2].
        if (ids[i] < 0 || prev_ids[i] < 0 || sched->bufts[ids[i]] != sched->bufts[prev_ids[i]]) {
            return true;
        }
    }
    return false;
}

// Tries the existing reservation first and reserves anew only if that fails or the assignment
// changed. A graph that is already allocated must be released with dade_backend_sched_reset before
// the next call. When false is returned, is_alloc stays false.
bool dade_backend_sched_alloc_graph(dade_backend_sched_t sched, struct dade_cgraph * graph) {
    DADE_ASSERT(sched);
    DADE_ASSERT((int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs);
    DADE_ASSERT(!sched->is_alloc);

    sched->cur_copy  = sched->next_copy;
    // With 4 copies, successive graphs use 0, 1, 2, 3 and then 0 again; with one copy the index
    // stays 0.
    sched->next_copy = (sched->next_copy + 1) % sched->n_copies;

    dade_backend_sched_split_graph(sched, graph);

    const bool assignment_changed =
        dade_backend_sched_ids_moved(sched, sched->node_backend_ids, sched->prev_node_backend_ids, sched->graph.n_nodes) ||
        dade_backend_sched_ids_moved(sched, sched->leaf_backend_ids, sched->prev_leaf_backend_ids, sched->graph.n_leafs);

    // The assignment is tested first, so the allocator is not even tried with a plan made for
    // other buffer types.
    if (!assignment_changed && dade_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        sched->is_alloc = true;
        return true;
    }

    // the plan no longer fits: reserve the compute buffers again
    const bool graph_size_changed = sched->debug_graph_size != sched->debug_prev_graph_size;
    if (sched->callback_realloc) {
        // Runs before the buffers are replaced. If both flags are false, neither a move nor a size
        // change explains the reallocation.
        sched->callback_realloc(sched, &sched->graph, assignment_changed, graph_size_changed,
                                sched->callback_realloc_user_data);
    }
    if (sched->debug_realloc >= 1) {
        // Level 1 tolerates a reallocation that a changed assignment or graph size explains and
        // aborts on the rest; any higher level aborts on every one.
        if (!(sched->debug_realloc == 1 && (assignment_changed || graph_size_changed))) {
            DADE_ABORT("%s: unexpected graph reallocation (graph size = %d, nodes = %d, leafs = %d), debug_realloc = %d\n",
                       "dade_backend_sched_alloc_splits", sched->debug_graph_size, sched->graph.n_nodes,
                       sched->graph.n_leafs, sched->debug_realloc);
        }
    }

    // no queued work may still use the buffers that are about to be replaced
    for (int i = 0; i < sched->n_backends; i++) {
        // Waits on the backends directly, because dade_backend_sched_synchronize would see
        // is_alloc false and set next_copy back to 0. The next graph could then land on the copy
        // just chosen for this one.
        dade_backend_synchronize(sched->backends[i]);
    }

    if (!dade_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        DADE_LOG_ERROR("%s: failed to reserve graph buffers\n", "dade_backend_sched_alloc_splits");
        return false;
    }
    if (!dade_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        DADE_LOG_ERROR("%s: failed to allocate graph\n", "dade_backend_sched_alloc_splits");
        return false;
    }
    sched->is_alloc = true;
    return true;
}

// Only the pointer is stored, so user_data has to stay valid for as long as the callback is
// installed.
void dade_backend_sched_set_eval_callback(dade_backend_sched_t sched, sched_eval_callback callback, void * user_data) {
    DADE_ASSERT(sched);
    sched->callback_eval           = callback;
    sched->callback_eval_user_data = user_data;
}

void dade_backend_sched_set_copy_callback(dade_backend_sched_t sched, sched_copy_callback callback, void * user_data) {
    DADE_ASSERT(sched);
    sched->callback_copy           = callback;
    sched->callback_copy_user_data = user_data;
}

// Passing NULL as the callback turns the notification off, as dade_backend_sched_alloc_graph
// checks it before the call.
void dade_backend_sched_set_realloc_callback(dade_backend_sched_t sched, sched_realloc_callback callback,
                                             void * user_data) {
    DADE_ASSERT(sched);
    sched->callback_realloc           = callback;
    sched->callback_realloc_user_data = user_data;
}

int dade_backend_sched_get_n_splits(dade_backend_sched_t sched) {
    DADE_ASSERT(sched);
    return sched->n_splits;
}

int dade_backend_sched_get_n_copies(dade_backend_sched_t sched) {
    DADE_ASSERT(sched);
    return sched->n_copies;
}

int dade_backend_sched_get_n_backends(dade_backend_sched_t sched) {
    DADE_ASSERT(sched);
    return sched->n_backends;
}

dade_backend_t dade_backend_sched_get_backend(dade_backend_sched_t sched, int i) {
    DADE_ASSERT(sched);
    DADE_ASSERT(i >= 0 && i < sched->n_backends);
    return sched->backends[i];
}

dade_backend_buffer_type_t dade_backend_sched_get_buffer_type(dade_backend_sched_t sched, dade_backend_t backend) {
    DADE_ASSERT(sched);
    return sched->bufts[dade_backend_sched_require_backend(sched, backend)];
}

size_t dade_backend_sched_get_buffer_size(dade_backend_sched_t sched, dade_backend_t backend) {
    DADE_ASSERT(sched);
    return dade_gallocr_get_buffer_size(sched->galloc, dade_backend_sched_require_backend(sched, backend));
}

// Pins a tensor to a backend until the next reset, so it belongs after the reset and before the
// graph is split.
void dade_backend_sched_set_tensor_backend(dade_backend_sched_t sched, struct dade_tensor * tensor,
                                           dade_backend_t backend) {
    DADE_ASSERT(sched);
    const int backend_index = dade_backend_sched_require_backend(sched, backend);
    const size_t slot = dade_backend_sched_slot(sched, tensor);
    sched->tensor_backend_ids[slot] = backend_index;
    sched->tensor_pinned[slot]      = 1;
    // Marks the tables as dirty; otherwise the next reset would skip its clearing and the pin
    // would carry over to later graphs.
    sched->is_reset = false;
}

dade_backend_t dade_backend_sched_get_tensor_backend(dade_backend_sched_t sched, struct dade_tensor * tensor) {
    DADE_ASSERT(sched);
    const int backend_index = dade_backend_sched_tensor_id(sched, tensor);
    // A tensor without an assignment is reported as NULL, and the check keeps -1 from being used
    // as an array index.
    if (backend_index == -1) {
        return NULL;
    }
    return sched->backends[backend_index];
}

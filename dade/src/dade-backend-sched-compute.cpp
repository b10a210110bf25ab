// Multi-backend scheduler: computing the splits of an allocated graph in
// order, with the copies of their inputs, early downloads of the next
// split's inputs and the evaluation callback.

#include "dade-backend-sched-impl.h"

// A tensor in a host-memory buffer that holds weights.
static bool dade_backend_sched_is_host_weight(const struct dade_tensor * t) {
    return t->buffer != NULL && dade_backend_buffer_get_usage(t->buffer) == DADE_BACKEND_BUFFER_USAGE_WEIGHTS &&
           dade_backend_buffer_is_host(t->buffer);
}

// Waits for every backend: used before a failure is reported, so that the
// caller may free buffers and graphs once the call has returned.
static void dade_backend_sched_wait_all(struct dade_backend_sched * sched) {
    for (int i = 0; i < sched->n_backends; i++) {
        dade_backend_synchronize(sched->backends[i]);
    }
}

// Host wait for backend b's work up to its current event, or for all of it.
static void dade_backend_sched_host_wait(struct dade_backend_sched * sched, int b) {
    dade_backend_event_t event = sched->events[b][sched->cur_copy];
    if (event != NULL) {
        dade_backend_event_synchronize(event);
    } else {
        dade_backend_synchronize(sched->backends[b]);
    }
}

void dade_backend_sched_copy_input(struct dade_backend_sched * sched, struct dade_backend_sched_split * split,
                                   struct dade_tensor * input) {
    const int split_backend_id = split->backend_id;
    dade_backend_t split_backend = sched->backends[split_backend_id];

    const size_t slot = dade_backend_sched_slot(sched, input);
    const int input_backend_id = sched->tensor_backend_ids[slot];
    dade_backend_t input_backend = input_backend_id >= 0 ? sched->backends[input_backend_id] : NULL;
    struct dade_tensor * input_copy = dade_backend_sched_copy_of(sched, slot, split_backend_id, sched->cur_copy);

    // downloaded ahead of time by the split before this one
    if (split == &sched->splits[sched->prefetch_split]) {
        for (int i = 0; i < sched->n_prefetched; i++) {
            if (sched->prefetched[i] == input) {
                dade_backend_event_synchronize(sched->prefetch_events[sched->prefetch_backend]);
                return;
            }
        }
    }

    // user inputs are copied before the call returns
    if (input->flags & DADE_TENSOR_FLAG_INPUT) {
        dade_backend_sched_host_wait(sched, split_backend_id);
        dade_backend_tensor_copy(input, input_copy);
        return;
    }

    // earlier work on the split's backend may still read this copy
    dade_backend_event_t event = sched->events[split_backend_id][sched->cur_copy];
    if (event != NULL) {
        dade_backend_event_wait(split_backend, event);
    } else {
        dade_backend_synchronize(split_backend);
    }

    if (sched->callback_copy != NULL && dade_backend_sched_is_host_weight(input) &&
        sched->callback_copy(split_backend, input, input_copy, &split->graph, sched->callback_copy_user_data)) {
        return;
    }

    if (split_backend->iface.cpy_tensor_async != NULL &&
        split_backend->iface.cpy_tensor_async(input_backend, split_backend, input, input_copy)) {
        return;
    }

    // blocking copy once the producer has finished
    dade_backend_synchronize(input_backend);
    dade_backend_sched_host_wait(sched, split_backend_id);
    dade_backend_tensor_copy(input, input_copy);
}

// Queues on the current split's backend the download of the inputs the
// next split reads in host memory and that this backend produced earlier.
static void dade_backend_sched_prefetch(struct dade_backend_sched * sched, int pos) {
    struct dade_backend_sched_split * split = &sched->splits[pos];
    struct dade_backend_sched_split * next  = &sched->splits[pos + 1];
    const int b = split->backend_id;
    dade_backend_t backend = sched->backends[b];

    if (backend->iface.get_tensor_async == NULL || next->n_inputs == 0) {
        return;
    }

    for (int i = 0; i < next->n_inputs && sched->n_prefetched < DADE_SCHED_MAX_PREFETCH; i++) {
        struct dade_tensor * input = next->inputs[i];
        if (input->flags & DADE_TENSOR_FLAG_INPUT) {
            continue;
        }
        const size_t slot = dade_backend_sched_slot(sched, input);
        if (sched->tensor_backend_ids[slot] != b) {
            continue;
        }
        struct dade_tensor * input_copy = dade_backend_sched_copy_of(sched, slot, next->backend_id, sched->cur_copy);
        if (input_copy == NULL || input_copy->buffer == NULL) {
            continue;
        }
        dade_backend_buffer_type_t buft = input_copy->buffer->buft;
        if (!dade_backend_buft_is_host(buft)) {
            continue;
        }
        // the copy's memory may be shared with tensors this split still
        // reads when the backend can read that buffer type: writing it
        // ahead of the split would overwrite them
        if (dade_backend_supports_buft(backend, buft)) {
            continue;
        }
        struct dade_tensor * src = input->view_src ? input->view_src : input;
        if (src->buffer == NULL || dade_backend_buffer_get_usage(src->buffer) != DADE_BACKEND_BUFFER_USAGE_COMPUTE) {
            continue;
        }
        // not yet written: produced by this very split
        bool produced_here = false;
        for (int j = 0; j < split->graph.n_nodes && !produced_here; j++) {
            struct dade_tensor * node = split->graph.nodes[j];
            produced_here = !dade_backend_sched_is_view_op(node->op) && (node == src || node->view_src == src);
        }
        if (produced_here) {
            continue;
        }

        if (!sched->prefetch_event_made[b]) {
            sched->prefetch_event_made[b] = true;
            sched->prefetch_events[b]     = dade_backend_event_new(backend->device);
        }
        if (sched->prefetch_events[b] == NULL) {
            sched->n_prefetched = 0;
            return;
        }
        dade_backend_tensor_get_async(backend, input, input_copy->data, 0, dade_nbytes(input));
        sched->prefetched[sched->n_prefetched++] = input;
    }

    if (sched->n_prefetched > 0) {
        sched->prefetch_split   = pos + 1;
        sched->prefetch_backend = b;
        dade_backend_event_record(sched->prefetch_events[b], backend);
    }
}

// Computes one split through the evaluation callback: consecutive nodes the
// caller does not watch form one range. DADE_STATUS_ABORTED when the caller
// asked to stop: the rest of the graph is not computed, and the computation
// must not be reported as a success.
static enum dade_status dade_backend_sched_compute_observed(struct dade_backend_sched * sched,
                                                            struct dade_backend_sched_split * split,
                                                            dade_backend_t backend) {
    struct dade_cgraph * gv = &split->graph;
    const int n_nodes = gv->n_nodes;
    void * ud = sched->callback_eval_user_data;

    for (int j0 = 0; j0 < n_nodes;) {
        bool need = sched->callback_eval(gv->nodes[j0], true, ud);
        int j1 = j0;
        while (!need && j1 < n_nodes - 1) {
            j1++;
            need = sched->callback_eval(gv->nodes[j1], true, ud);
        }

        struct dade_cgraph range = dade_graph_view(gv, j0, j1 + 1);
        const enum dade_status status = dade_backend_graph_compute_async(backend, &range);
        if (status != DADE_STATUS_SUCCESS) {
            return status;
        }
        dade_backend_synchronize(backend);

        if (need && !sched->callback_eval(gv->nodes[j1], false, ud)) {
            return DADE_STATUS_ABORTED;
        }
        j0 = j1 + 1;
    }
    return DADE_STATUS_SUCCESS;
}

static enum dade_status dade_backend_sched_compute_splits(struct dade_backend_sched * sched) {
    // a download queued by an interrupted computation serves nothing now
    sched->n_prefetched = 0;

    // backends with splits queued in this computation and not waited for
    bool queued[DADE_SCHED_MAX_BACKENDS] = {};

    int prev = -1;
    for (int pos = 0; pos < sched->n_splits; pos++) {
        struct dade_backend_sched_split * split = &sched->splits[pos];
        const int b = split->backend_id;
        dade_backend_t backend = sched->backends[b];

        // nothing to copy: the previous backend's results must still be there
        if (prev >= 0 && prev != b && split->n_inputs == 0) {
            dade_backend_sched_host_wait(sched, prev);
            queued[prev] = false;
        }
        // a split reads the results of backends whose buffers it can use in
        // place without any copy ordering them: they must have finished
        for (int p = 0; p < sched->n_backends; p++) {
            if (p != b && queued[p] && dade_backend_supports_buft(backend, sched->bufts[p])) {
                dade_backend_sched_host_wait(sched, p);
                queued[p] = false;
            }
        }

        for (int i = 0; i < split->n_inputs; i++) {
            struct dade_tensor * input = split->inputs[i];
            if (!dade_backend_sched_is_host_weight(input) && sched->copy_needed[dade_backend_sched_slot(sched, input)]) {
                dade_backend_sched_copy_input(sched, split, input);
            }
        }

        sched->n_prefetched = 0;
        if (pos + 1 < sched->n_splits) {
            dade_backend_sched_prefetch(sched, pos);
        }

        for (int i = 0; i < split->n_inputs; i++) {
            struct dade_tensor * input = split->inputs[i];
            if (dade_backend_sched_is_host_weight(input) && sched->copy_needed[dade_backend_sched_slot(sched, input)]) {
                dade_backend_sched_copy_input(sched, split, input);
            }
        }

        enum dade_status status;
        if (sched->callback_eval == NULL) {
            status = dade_backend_graph_compute_async(backend, &split->graph);
        } else {
            status = dade_backend_sched_compute_observed(sched, split, backend);
        }

        dade_backend_event_t event = sched->events[b][sched->cur_copy];
        if (status != DADE_STATUS_SUCCESS) {
            // later splits are not started; what is queued must finish
            // before the caller may touch the buffers again
            if (event != NULL) {
                dade_backend_event_record(event, backend);
            }
            dade_backend_sched_wait_all(sched);
            sched->n_prefetched = 0;
            return status;
        }

        if (event != NULL) {
            dade_backend_event_record(event, backend);
        }
        queued[b] = true;
        prev = b;
    }
    return DADE_STATUS_SUCCESS;
}

enum dade_status dade_backend_sched_graph_compute_async(dade_backend_sched_t sched, struct dade_cgraph * graph) {
    DADE_ASSERT(sched);
    if (!sched->is_reset && !sched->is_alloc) {
        dade_backend_sched_reset(sched);
    }
    if (!sched->is_alloc) {
        if (!dade_backend_sched_alloc_graph(sched, graph)) {
            return DADE_STATUS_ALLOC_FAILED;
        }
    }
    return dade_backend_sched_compute_splits(sched);
}

enum dade_status dade_backend_sched_graph_compute(dade_backend_sched_t sched, struct dade_cgraph * graph) {
    const enum dade_status status = dade_backend_sched_graph_compute_async(sched, graph);
    dade_backend_sched_synchronize(sched);
    return status;
}

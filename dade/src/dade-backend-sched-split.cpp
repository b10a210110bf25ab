// Multi-backend scheduler: assigning the nodes of a graph to backends,
// cutting the graph into splits with copies of the tensors that cross
// backends, and building the allocation graph handed to the graph allocator.

#include "dade-backend-sched-impl.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

// The tensor's backend index without adding it to the table; -1 when absent.
static int dade_backend_sched_find_id(struct dade_backend_sched * sched, const struct dade_tensor * t) {
    // This lookup does not insert, so the assignment dump cannot fill the table with tensors it
    // merely prints. The used bit is tested as well because the returned index may be a slot that
    // holds no tensor.
    const size_t i = dade_hash_find(&sched->hash_set, t);
    if (i == DADE_HASHSET_FULL || !dade_bitset_get(sched->hash_set.used, i)) {
        return -1;
    }
    return sched->tensor_backend_ids[i];
}

// Accepts -1, so a tensor without an assignment prints as "NULL" instead of indexing the backend
// array with a negative number.
static const char * dade_backend_sched_backend_name(struct dade_backend_sched * sched, int backend_id) {
    return backend_id >= 0 ? dade_backend_name(sched->backends[backend_id]) : "NULL";
}

// ---------------------------------------------------------------------------
// Assignment rules
// ---------------------------------------------------------------------------

int dade_backend_sched_backend_from_buffer(struct dade_backend_sched * sched, const struct dade_tensor * tensor,
                                           const struct dade_tensor * op) {
    // A view has no memory of its own that counts here: the buffer of the tensor it looks into
    // decides.
    dade_backend_buffer_t buffer = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    if (buffer == NULL) {
        return -1;
    }
    // Backends are tried in index order, so a lower index means a higher priority. If backends 0
    // and 1 can both read the buffer but 1 alone supports the operation, the result is 1.
    for (int i = 0; i < sched->n_backends; i++) {
        if (dade_backend_supports_buft(sched->backends[i], buffer->buft) &&
            dade_backend_supports_op(sched->backends[i], op)) {
            return i;
        }
    }
    // Also -1 when a buffer exists but no backend can both read it and run op. Callers that must
    // tell this from "no buffer yet" have to look at the buffer themselves, as
    // dade_backend_sched_backend_id_from_cur does before it aborts.
    return -1;
}

bool dade_backend_sched_buffer_supported(struct dade_backend_sched * sched, struct dade_tensor * t, int backend_id) {
    // Answers whether the backend could read t in place. Memory that exists decides by its real
    // buffer type; otherwise the type is predicted from the backend t is assigned to, so the
    // answer can change while assignment is still going on.
    dade_backend_buffer_t buffer = t->view_src ? t->view_src->buffer : t->buffer;
    dade_backend_buffer_type_t buft = NULL;
    if (buffer != NULL) {
        buft = buffer->buft;
    } else {
        int id = dade_backend_sched_tensor_id(sched, t);
        // A view that has no assignment yet will live where its source lives, so the source's
        // backend stands in for it.
        if (id == -1 && t->view_src != NULL) {
            id = dade_backend_sched_tensor_id(sched, t->view_src);
        }
        if (id == -1) {
            // Nothing is known about where the tensor will be, so it counts as unreadable. In the
            // third pass this keeps a node from moving to another backend on a guess.
            return false;
        }
        buft = sched->bufts[id];
    }
    return buft != NULL && dade_backend_supports_buft(sched->backends[backend_id], buft);
}

int dade_backend_sched_backend_id_from_cur(struct dade_backend_sched * sched, struct dade_tensor * tensor) {
    // where the tensor's memory already is
    int cur = dade_backend_sched_backend_from_buffer(sched, tensor, tensor);
    if (cur != -1) {
        return cur;
    }
    // The buffer search follows one level of view. Repeating it from the source reaches the memory
    // when the source is a view too.
    if (tensor->view_src != NULL) {
        cur = dade_backend_sched_backend_from_buffer(sched, tensor->view_src, tensor);
        if (cur != -1) {
            return cur;
        }
    }
    // Both searches failed although memory is already fixed. The tensor cannot be moved to another
    // buffer here, and going on would assign a backend that cannot use it, so this stops the
    // program.
    if (tensor->buffer != NULL || (tensor->view_src != NULL && tensor->view_src->buffer != NULL)) {
        dade_backend_buffer_t buffer =
            (tensor->view_src != NULL && tensor->view_src->buffer != NULL) ? tensor->view_src->buffer : tensor->buffer;
        DADE_ABORT("pre-allocated tensor (%s) in a buffer (%s) that cannot run the operation (%s)", tensor->name,
                   dade_backend_buffer_name(buffer), dade_op_name(tensor->op));
    }

    // graph inputs are written by the caller in host memory
    if (tensor->flags & DADE_TENSOR_FLAG_INPUT) {
        // The last index is the processor's, the same convention as cpu in
        // dade_backend_sched_assign.
        return sched->n_backends - 1;
    }

    // left to the neighbours
    if (tensor->op == DADE_OP_ROPE || tensor->op == DADE_OP_FLASH_ATTN_EXT) {
        // Returning -1 here, ahead of the weight search, keeps a weight among the sources from
        // deciding. The sweeps then give the node the backend of the nodes around it.
        return -1;
    }

    // the backend that holds the first weight the operation reads
    for (int i = 0; i < DADE_MAX_SRC; i++) {
        const struct dade_tensor * src = tensor->src[i];
        if (src == NULL || src->buffer == NULL ||
            dade_backend_buffer_get_usage(src->buffer) != DADE_BACKEND_BUFFER_USAGE_WEIGHTS) {
            continue;
        }
        // The source's buffer is tested against the node's operation: the backend must read the
        // weight and also run this node.
        const int src_backend_id = dade_backend_sched_backend_from_buffer(sched, src, tensor);
        // A weight in host memory would draw the node to the processor. With op_offload set, the
        // first backend ahead of it that supports the operation and asks for it takes the node
        // instead, and cutting then wires in a copy of the weight if that backend cannot read it
        // in place.
        if (sched->op_offload && src_backend_id == sched->n_backends - 1 && src_backend_id > 0 &&
            dade_backend_buffer_is_host(src->buffer)) {
            for (int b = 0; b < src_backend_id; b++) {
                if (dade_backend_supports_op(sched->backends[b], tensor) &&
                    dade_backend_offload_op(sched->backends[b], tensor)) {
                    return b;
                }
            }
        }
        // The first weight settles the matter, even when the result is -1; later weights are not
        // looked at.
        return src_backend_id;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Assignment dump
// ---------------------------------------------------------------------------

const char * dade_backend_sched_fmt_size(size_t size) {
    // One static buffer serves all calls, so a result lasts until the next call. That is why the
    // dump prints each size in its own log call rather than two in one.
    static char buffer[128];
    // Division truncates: 1572864 bytes print as "1M" and 1048575 bytes as "1023K".
    if (size >= 1024 * 1024) {
        snprintf(buffer, sizeof(buffer), "%zuM", size / 1024 / 1024);
    } else {
        snprintf(buffer, sizeof(buffer), "%zuK", size / 1024);
    }
    return buffer;
}

static int dade_backend_sched_use_count(struct dade_cgraph * graph, struct dade_tensor * node) {
    const size_t i = dade_hash_find(&graph->visited_hash_set, node);
    // A node the graph never hashed, or a graph without counts, reports 0 uses, so the dump works
    // for either.
    if (i == DADE_HASHSET_FULL || !dade_bitset_get(graph->visited_hash_set.used, i) || graph->use_counts == NULL) {
        return 0;
    }
    return graph->use_counts[i];
}

static void dade_backend_sched_print_assignments(struct dade_backend_sched * sched, struct dade_cgraph * graph) {
    int cur_split = 0;
    for (int i = 0; i < graph->n_nodes; i++) {
        // Splits are contiguous and in node order, so one running index is enough: a header is due
        // exactly when i reaches the next split's node_begin.
        if (cur_split < sched->n_splits && i == sched->splits[cur_split].node_begin) {
            struct dade_backend_sched_split * split = &sched->splits[cur_split];
            DADE_LOG_DEBUG("\n## SPLIT #%d: %s # %d inputs", cur_split,
                           dade_backend_sched_backend_name(sched, split->backend_id), split->n_inputs);
            if (split->n_inputs > 0) {
                DADE_LOG_DEBUG(": ");
                for (int j = 0; j < split->n_inputs; j++) {
                    DADE_LOG_DEBUG("[%s (%5.5s)]", split->inputs[j]->name,
                                   dade_backend_sched_fmt_size(dade_nbytes(split->inputs[j])));
                }
            }
            DADE_LOG_DEBUG("\n");
            cur_split++;
        }
        struct dade_tensor * node = graph->nodes[i];
        // A debug level of 1 prints the split headers alone; 2 and above adds the nodes, still
        // without the views, which the cut ignores too.
        if (sched->debug < 2 || dade_backend_sched_is_view_op(node->op)) {
            continue;
        }
        DADE_LOG_DEBUG("node #%3d (%10.10s): %20.20s (%5.5s) [%5.5s %8.8s] use=%d,c=%d:", i, dade_op_desc(node),
                       node->name, dade_backend_sched_fmt_size(dade_nbytes(node)),
                       dade_backend_sched_backend_name(sched, dade_backend_sched_find_id(sched, node)), "",
                       dade_backend_sched_use_count(graph, node), (node->flags & DADE_TENSOR_FLAG_COMPUTE) ? 1 : 0);
        // The dump runs after the cut, so a source that crosses backends shows up here as its
        // copy. Copies are not entered in the hash table by the cut, which is why the lookup must
        // cope with absent tensors.
        for (int j = 0; j < DADE_MAX_SRC; j++) {
            struct dade_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            DADE_LOG_DEBUG(" %20.20s (%5.5s) [%5.5s %8.8s]", src->name, dade_backend_sched_fmt_size(dade_nbytes(src)),
                           dade_backend_sched_backend_name(sched, dade_backend_sched_find_id(sched, src)), "");
        }
        DADE_LOG_DEBUG("\n");
    }
}

// ---------------------------------------------------------------------------
// Growable arrays
// ---------------------------------------------------------------------------

static void dade_backend_sched_split_inputs_grow(struct dade_backend_sched_split * split) {
    // Capacity starts at 0 for a fresh split record, and realloc of a null pointer then acts as a
    // first allocation. The sizes run 30, 60, 120 and so on.
    const int old_capacity = split->inputs_capacity;
    const int new_capacity = old_capacity == 0 ? DADE_SCHED_INITIAL_INPUTS : old_capacity * 2;
    const size_t bytes = (size_t) new_capacity * sizeof(struct dade_tensor *);
    auto * inputs = (struct dade_tensor **) realloc(split->inputs, bytes);
    if (inputs == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate %zu bytes\n", "dade_backend_sched_split_inputs_grow", bytes);
        DADE_ABORT("failed to grow split inputs container");
    }
    DADE_LOG_DEBUG("%s: increasing split inputs capacity from %d to %d\n", "dade_backend_sched_split_inputs_grow",
                   old_capacity, new_capacity);
    // The record is updated after the check, so array and capacity always describe the same block.
    split->inputs          = inputs;
    split->inputs_capacity = new_capacity;
}

static void dade_backend_sched_graph_inputs_grow(struct dade_backend_sched * sched) {
    const int old_capacity = sched->graph_inputs_capacity;
    // Plain doubling, unlike the split inputs: the capacity must already be above zero when this
    // is called, or it would stay zero.
    const int new_capacity = old_capacity * 2;
    const size_t bytes = (size_t) new_capacity * sizeof(struct dade_tensor *);
    auto * inputs = (struct dade_tensor **) realloc(sched->graph_inputs, bytes);
    if (inputs == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate %zu bytes\n", "dade_backend_sched_graph_inputs_grow", bytes);
        DADE_ABORT("failed to grow graph inputs container");
    }
    DADE_LOG_DEBUG("%s: increasing graph inputs capacity from %d to %d\n", "dade_backend_sched_graph_inputs_grow",
                   old_capacity, new_capacity);
    sched->graph_inputs          = inputs;
    sched->graph_inputs_capacity = new_capacity;
}

// Opens split index n, doubling the split array when it is full.
static struct dade_backend_sched_split * dade_backend_sched_split_at(struct dade_backend_sched * sched, int n) {
    // One doubling is enough because the cut opens indices one after another, so n is at most
    // equal to the capacity.
    if (n >= sched->splits_capacity) {
        const int old_capacity = sched->splits_capacity;
        sched->splits_capacity *= 2;
        // The array may move, which invalidates pointers to earlier splits. The caller has to
        // continue with the returned pointer, as the cut does when it replaces split.
        sched->splits = (struct dade_backend_sched_split *)
            realloc(sched->splits, (size_t) sched->splits_capacity * sizeof(struct dade_backend_sched_split));
        DADE_ASSERT(sched->splits != NULL);
        // The new records must start zeroed: a null inputs pointer with capacity 0 is what the
        // input array's first growth relies on. Records already in use keep their input arrays, so
        // later graphs reuse that memory.
        memset(&sched->splits[old_capacity], 0,
               (size_t) (sched->splits_capacity - old_capacity) * sizeof(struct dade_backend_sched_split));
    }
    return &sched->splits[n];
}

// The four backend-id arrays hold one entry per allocation-graph node or
// leaf; a graph with many cross-backend inputs may need more than the room
// made at creation.
static void dade_backend_sched_ids_reserve(struct dade_backend_sched * sched, size_t n) {
    if (n <= sched->backend_ids_capacity) {
        return;
    }
    // All four arrays grow together because they share one capacity and are swapped in pairs
    // between current and previous. Growing just the current pair would leave the next swap with
    // arrays that are too short.
    int ** arrays[4] = { &sched->node_backend_ids, &sched->leaf_backend_ids, &sched->prev_node_backend_ids,
                         &sched->prev_leaf_backend_ids };
    for (int ** a : arrays) {
        int * grown = (int *) realloc(*a, n * sizeof(int));
        DADE_ASSERT(grown != NULL);
        // Existing entries survive, including the previous split's indices, and the new tail reads
        // as backend 0 until it is written.
        memset(grown + sched->backend_ids_capacity, 0, (n - sched->backend_ids_capacity) * sizeof(int));
        *a = grown;
    }
    // Set after the loop, since each pass still needs the old capacity to find where its new tail
    // begins.
    sched->backend_ids_capacity = n;
}

// ---------------------------------------------------------------------------
// Copies made by an earlier split
// ---------------------------------------------------------------------------

static uintptr_t dade_backend_sched_rewire_key(const struct dade_tensor * node, int slot) {
    // tensor records are 16-byte aligned and a node has at most 10 sources
    return (uintptr_t) node | (uintptr_t) slot;
}

// A graph that was split before reads copies that live in the context the
// coming split re-creates: point its nodes back at the original tensors so
// that no stale copy survives into the new split.
static void dade_backend_sched_restore_sources(struct dade_backend_sched * sched, struct dade_cgraph * graph) {
    if (!sched->ever_rewired) {
        // no copy was ever wired in: a processor-only decode graph, rebuilt
        // every step, skips a walk over every source of its nodes
        return;
    }
    // Copies are made in this buffer, so the address of a source tells whether it is a copy
    // without reading the tensor itself.
    const char * lo = sched->context_buffer;
    const char * hi = sched->context_buffer + sched->context_buffer_size;

    // The index is built when the first source inside the buffer turns up. A freshly built graph
    // has none and pays for the walk alone.
    std::unordered_map<uintptr_t, const dade_backend_sched_rewire *> by_slot;
    bool indexed = false;

    for (int i = 0; i < graph->n_nodes; i++) {
        struct dade_tensor * node = graph->nodes[i];
        for (int j = 0; j < DADE_MAX_SRC; j++) {
            const char * src = (const char *) node->src[j];
            if (src == NULL || src < lo || src >= hi) {
                continue;
            }
            if (!indexed) {
                for (const auto & r : sched->rewires) {
                    by_slot[dade_backend_sched_rewire_key(r.node, r.slot)] = &r;
                }
                indexed = true;
            }
            auto it = by_slot.find(dade_backend_sched_rewire_key(node, j));
            // The records cover the last split only. A source with no record, or whose record
            // names a different copy, was wired while another graph was being split, so its
            // original is unknown. Going on would leave a pointer into memory about to be reused.
            if (it == by_slot.end() || it->second->copy != node->src[j]) {
                DADE_ABORT("%s: node %s reads a tensor copy made while splitting another graph; "
                           "build the graph again before splitting it", "dade_backend_sched_split_graph", node->name);
            }
            node->src[j] = it->second->original;
        }
    }
    // The records name copies that are about to vanish; the cut fills the list again for this
    // graph. ever_rewired stays set, because another graph may still hold such pointers and must
    // be caught by the check above.
    sched->rewires.clear();
}

// ---------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------

typedef std::unordered_map<struct dade_tensor *, std::vector<struct dade_tensor *>> dade_backend_sched_dep_map;

// Backends call this from graph_optimize to say that tensor must stay in use until node has run.
// The map is keyed by node, so the allocation graph can place the dependency right behind it.
static void dade_backend_sched_add_alloc_dep(void * user_data, struct dade_tensor * tensor, struct dade_tensor * node) {
    auto & deps = (*static_cast<dade_backend_sched_dep_map *>(user_data))[node];
    // A tensor named twice for one node is kept once. The number of dependency nodes is derived
    // from the list length, so repeats would cost graph entries.
    if (std::find(deps.begin(), deps.end(), tensor) == deps.end()) {
        deps.push_back(tensor);
    }
}

// First pass, expansion and the third and fourth passes: every node gets a
// backend.
static void dade_backend_sched_assign(struct dade_backend_sched * sched, struct dade_cgraph * graph) {
    const int cpu = sched->n_backends - 1;

    // 1. from pre-allocated memory, inputs and weights
    for (int i = 0; i < graph->n_leafs; i++) {
        struct dade_tensor * leaf = graph->leafs[i];
        // An index that is already set, by the caller or by an earlier split without a reset, is
        // kept. The reference writes straight into the table.
        int & id = dade_backend_sched_tensor_id(sched, leaf);
        if (id == -1) {
            id = dade_backend_sched_backend_id_from_cur(sched, leaf);
        }
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct dade_tensor * node = graph->nodes[i];
        int & id = dade_backend_sched_tensor_id(sched, node);
        if (id == -1) {
            id = dade_backend_sched_backend_id_from_cur(sched, node);
        }
    }

    // 2. spread the accelerators over their neighbours first, then every
    //    backend, forwards and backwards. With the processor alone there is
    //    nothing to spread: the third pass gives each node left the one
    //    backend where it supports the node, as a sweep would, and a rebuilt
    //    decode graph saves four walks over its nodes.
    for (int sweep = 0; sweep < 4 && sched->n_backends > 1; sweep++) {
        // The order is accelerators forwards, accelerators backwards, all forwards, all backwards.
        // With backend 0 an accelerator, 1 the processor and indices -1, 0, -1, 1, -1, the first
        // sweep fills the third node with 0, the second the first node with 0, and the third sweep
        // the last node with 1, if each operation is supported. Accelerators therefore claim nodes
        // before the processor spreads.
        const bool accel_only = sweep < 2;
        const bool forward    = sweep % 2 == 0;
        int cur = -1;
        for (int k = 0; k < graph->n_nodes; k++) {
            struct dade_tensor * node = graph->nodes[forward ? k : graph->n_nodes - 1 - k];
            // Views neither receive a backend here nor interrupt a run; the fourth pass places
            // them with their source.
            if (dade_backend_sched_is_view_op(node->op)) {
                continue;
            }
            int & id = dade_backend_sched_tensor_id(sched, node);
            if (id != -1) {
                // In the accelerator sweeps a processor node ends the run, so an accelerator does
                // not spread across it.
                cur = (accel_only && id == cpu) ? -1 : id;
            } else if (cur != -1 && dade_backend_supports_op(sched->backends[cur], node)) {
                // An unsupported node stays open but cur is kept, so nodes beyond it can still
                // join the same backend.
                id = cur;
            }
        }
    }

    // 3. the rest by their sources; move nodes to a higher-priority backend
    //    of the same buffer type
    for (int i = 0; i < graph->n_nodes; i++) {
        struct dade_tensor * node = graph->nodes[i];
        if (dade_backend_sched_is_view_op(node->op)) {
            continue;
        }
        const size_t slot = dade_backend_sched_slot(sched, node);
        int & id = sched->tensor_backend_ids[slot];
        // The backend that can read the largest number of already placed sources wins, which keeps
        // the number of copies down.
        if (id == -1) {
            int best = -1;
            int best_count = -1;
            for (int b = 0; b < sched->n_backends; b++) {
                if (!dade_backend_supports_op(sched->backends[b], node)) {
                    continue;
                }
                int count = 0;
                for (int j = 0; j < DADE_MAX_SRC; j++) {
                    struct dade_tensor * src = node->src[j];
                    if (src == NULL) {
                        continue;
                    }
                    int src_id = dade_backend_sched_tensor_id(sched, src);
                    if (src_id == -1 && src->view_src != NULL) {
                        src_id = dade_backend_sched_tensor_id(sched, src->view_src);
                    }
                    if (src_id != -1 && dade_backend_sched_buffer_supported(sched, src, b)) {
                        count++;
                    }
                }
                // The strict comparison gives ties to the lower index, and starting at -1 lets a
                // backend win with 0 readable sources. If none supports the operation, best stays
                // -1 and the fourth pass makes the last attempt.
                if (count > best_count) {
                    best       = b;
                    best_count = count;
                }
            }
            sched->tensor_backend_ids[slot] = best;
        } else if (!sched->tensor_pinned[slot]) {
            const int a = id;
            for (int b = 0; b < a; b++) {
                if (sched->bufts[b] != sched->bufts[a] || !dade_backend_supports_op(sched->backends[b], node)) {
                    continue;
                }
                bool readable = true;
                for (int j = 0; j < DADE_MAX_SRC && readable; j++) {
                    struct dade_tensor * src = node->src[j];
                    readable = src == NULL || dade_backend_sched_buffer_supported(sched, src, b);
                }
                if (readable) {
                    // Writing here also changes id, which refers to this entry; the loop bound was
                    // saved in a for that reason.
                    sched->tensor_backend_ids[slot] = b;
                    break;
                }
            }
        }
    }

    // 4. views follow their sources, sources their consumers
    for (int i = 0; i < graph->n_nodes; i++) {
        struct dade_tensor * node = graph->nodes[i];
        const size_t slot = dade_backend_sched_slot(sched, node);
        // This runs in node order, so a view of a view finds its source already settled when that
        // source comes earlier in the graph.
        if (sched->tensor_backend_ids[slot] == -1 && node->view_src != NULL) {
            sched->tensor_backend_ids[slot] = dade_backend_sched_tensor_id(sched, node->view_src);
        }
        for (int j = 0; j < DADE_MAX_SRC; j++) {
            struct dade_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            int & src_id = dade_backend_sched_tensor_id(sched, src);
            // A source that still has no place goes where its view source is, or else to the node
            // that reads it, which avoids a copy for that reader. The first reader in node order
            // decides.
            if (src_id == -1) {
                src_id = src->view_src != NULL ? dade_backend_sched_tensor_id(sched, src->view_src)
                                               : sched->tensor_backend_ids[dade_backend_sched_slot(sched, node)];
            }
        }
        int * cur_backend_id = &sched->tensor_backend_ids[dade_backend_sched_slot(sched, node)];
        if (*cur_backend_id == -1) {
            // Last resort for a node that no rule placed: the first backend that supports it.
            for (int b = 0; b < sched->n_backends; b++) {
                if (dade_backend_supports_op(sched->backends[b], node)) {
                    *cur_backend_id = b;
                    break;
                }
            }
        }
        // The cut relies on this: it indexes the backends with the id unchecked apart from its own
        // assertion. A node that no backend supports stops here.
        DADE_ASSERT(*cur_backend_id != -1);
    }
}

// Cuts the node sequence into runs on one backend and wires every source
// that the run's backend cannot read to a copy on that backend.
static void dade_backend_sched_cut(struct dade_backend_sched * sched, struct dade_cgraph * graph) {
    int i = 0;
    // Leading views say nothing about where work runs, so the first split takes its backend from
    // the first node that is not a view. Its range still begins at 0, so those views belong to it.
    while (i < graph->n_nodes && dade_backend_sched_is_view_op(graph->nodes[i]->op)) {
        i++;
    }

    int cur_split = 0;
    struct dade_backend_sched_split * split = dade_backend_sched_split_at(sched, 0);
    split->node_begin = 0;
    split->n_inputs   = 0;
    if (i < graph->n_nodes) {
        split->backend_id = dade_backend_sched_tensor_id(sched, graph->nodes[i]);
    }
    int cur_backend_id = split->backend_id;
    // This node opens the first split, so the weight test below is skipped for it; otherwise it
    // could leave a split made of nothing but the leading views.
    const int first = i;

    for (; i < graph->n_nodes; i++) {
        struct dade_tensor * node = graph->nodes[i];
        if (dade_backend_sched_is_view_op(node->op)) {
            continue;
        }
        const int node_backend_id = dade_backend_sched_tensor_id(sched, node);
        DADE_ASSERT(node_backend_id != -1);

        bool need_new_split = node_backend_id != cur_backend_id;
        // Inputs are copied when their split starts. Cutting here, though the backend stays the
        // same, delays the weight's copy until the node that reads it instead of requiring it at
        // the start of a long split.
        if (!need_new_split && i != first) {
            // a weight the current backend cannot read starts a split of its own
            for (int j = 0; j < DADE_MAX_SRC; j++) {
                struct dade_tensor * src = node->src[j];
                if (src == NULL || src->buffer == NULL ||
                    dade_backend_buffer_get_usage(src->buffer) != DADE_BACKEND_BUFFER_USAGE_WEIGHTS) {
                    continue;
                }
                // Both tests are needed: a weight assigned elsewhere may still be readable in
                // place, and then no cut is due.
                if (dade_backend_sched_tensor_id(sched, src) != cur_backend_id &&
                    !dade_backend_sched_buffer_supported(sched, src, cur_backend_id)) {
                    need_new_split = true;
                    break;
                }
            }
        }

        if (need_new_split) {
            // Ranges are half open: node i ends the old split and begins the new one, so no node
            // is lost or counted twice.
            split->node_end = i;
            cur_split++;
            split = dade_backend_sched_split_at(sched, cur_split);
            split->backend_id = node_backend_id;
            split->node_begin = i;
            split->n_inputs   = 0;
            cur_backend_id    = node_backend_id;
        }

        for (int j = 0; j < DADE_MAX_SRC; j++) {
            struct dade_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            const size_t src_slot = dade_backend_sched_slot(sched, src);
            const int src_backend_id = sched->tensor_backend_ids[src_slot];
            DADE_ASSERT(src_backend_id != -1);

            // The source is used in place when it is on this backend or in a buffer this backend
            // can read. What follows is for the remaining sources.
            if (src_backend_id == cur_backend_id || dade_backend_sched_buffer_supported(sched, src, cur_backend_id)) {
                continue;
            }

            // A copy exists once per source and backend, and testing index 0 is enough because all
            // indices are filled together. A later split on the same backend reuses the copy and
            // does not list the input again, so the transfer happens in the first split that reads
            // it.
            if (dade_backend_sched_copy_of(sched, src_slot, cur_backend_id, 0) == NULL) {
                dade_backend_t backend = sched->backends[cur_backend_id];
                for (int c = 0; c < sched->n_copies; c++) {
                    struct dade_tensor * tensor_copy = dade_dup_tensor(sched->ctx, src);
                    // The strides are taken over so that the copy has the same layout as a source
                    // that is, for example, permuted.
                    memcpy(tensor_copy->nb, src->nb, sizeof(tensor_copy->nb));
                    dade_format_name(tensor_copy, "%s#%s#%d", dade_backend_name(backend), src->name, c);
                    if (sched->n_copies > 1) {
                        // kept intact by the allocator while other copies are in use
                        dade_set_input(tensor_copy);
                        dade_set_output(tensor_copy);
                    }
                    dade_backend_sched_copy_of(sched, src_slot, cur_backend_id, c) = tensor_copy;
                }
                if (split->n_inputs >= split->inputs_capacity) {
                    dade_backend_sched_split_inputs_grow(split);
                }
                // The original is listed, not the copy: the execution side looks up the copy for
                // the current index from it.
                split->inputs[split->n_inputs++] = src;
            }
            // Kept apart from the creation of the copy, because a later node may be the first with
            // the compute flag. An input whose readers all lack the flag keeps 0 and is not
            // transferred.
            if (node->flags & DADE_TENSOR_FLAG_COMPUTE) {
                sched->copy_needed[src_slot] = 1;
            }

            struct dade_tensor * tensor_copy = dade_backend_sched_copy_of(sched, src_slot, cur_backend_id, sched->cur_copy);
            // Recorded before the source is overwritten. Without node, source position and
            // original, a graph split a second time could not be given back its own tensors.
            sched->rewires.push_back({ node, j, src, tensor_copy });
            sched->ever_rewired = true;
            node->src[j] = tensor_copy;
        }
    }
    // The last split reaches the end of the graph, trailing views included. A graph without nodes
    // still yields one split, with an empty range.
    split->node_end = graph->n_nodes;
    sched->n_splits = cur_split + 1;
}

// Appends one node or leaf of the allocation graph with its backend index.
static void dade_backend_sched_add_node(struct dade_backend_sched * sched, struct dade_tensor * t, int backend_id) {
    // The index array and the node array advance together, so entry n of one describes entry n of
    // the other. Room is made beforehand from a computed bound; the assertion guards that
    // computation.
    DADE_ASSERT(sched->graph.n_nodes < sched->graph.size);
    sched->node_backend_ids[sched->graph.n_nodes] = backend_id;
    sched->graph.nodes[sched->graph.n_nodes++] = t;
}

static void dade_backend_sched_add_leaf(struct dade_backend_sched * sched, struct dade_tensor * t, int backend_id) {
    DADE_ASSERT(sched->graph.n_leafs < sched->graph.size);
    sched->leaf_backend_ids[sched->graph.n_leafs] = backend_id;
    sched->graph.leafs[sched->graph.n_leafs++] = t;
}

// The steps after cutting: dump, per-copy graph inputs, split views with
// their optimisation, and the allocation graph.
static void dade_backend_sched_build_alloc_graph(struct dade_backend_sched * sched, struct dade_cgraph * graph) {
    if (sched->debug != 0 && graph->n_nodes > 0) {
        dade_backend_sched_print_assignments(sched, graph);
    }

    // user inputs get one tensor per copy index so that a pipelined
    // evaluation can write the next inputs while the previous ones are read
    if (sched->n_copies > 1) {
        for (int i = 0; i < graph->n_leafs; i++) {
            struct dade_tensor * leaf = graph->leafs[i];
            if (!(leaf->flags & DADE_TENSOR_FLAG_INPUT)) {
                continue;
            }
            const size_t slot = dade_backend_sched_slot(sched, leaf);
            const int leaf_backend_id = sched->tensor_backend_ids[slot];
            DADE_ASSERT(leaf_backend_id != -1);
            // The cut may have made copies of this leaf on other backends; the entries filled here
            // are those on the leaf's own backend.
            if (dade_backend_sched_copy_of(sched, slot, leaf_backend_id, 0) == NULL) {
                dade_backend_t backend = sched->backends[leaf_backend_id];
                for (int c = 0; c < sched->n_copies; c++) {
                    struct dade_tensor * leaf_copy;
                    // The caller's tensor itself serves the current index and new tensors the
                    // others. With 2 copies and cur_copy 1, index 0 is a new tensor and index 1 is
                    // the leaf, so nodes that read the leaf directly need no rewiring.
                    if (c == sched->cur_copy) {
                        leaf_copy = leaf;
                    } else {
                        leaf_copy = dade_dup_tensor(sched->ctx, leaf);
                        memcpy(leaf_copy->nb, leaf->nb, sizeof(leaf_copy->nb));
                        dade_format_name(leaf_copy, "%s#%s#%d", dade_backend_name(backend), leaf->name, c);
                    }
                    dade_set_input(leaf_copy);
                    dade_set_output(leaf_copy);
                    dade_backend_sched_copy_of(sched, slot, leaf_backend_id, c) = leaf_copy;
                }
            }
            if (sched->n_graph_inputs >= sched->graph_inputs_capacity) {
                dade_backend_sched_graph_inputs_grow(sched);
            }
            sched->graph_inputs[sched->n_graph_inputs++] = leaf;
        }
    }

    // The last split's indices become the previous ones before any new entry is written. Filling
    // the graph first would overwrite what the two sets are kept apart for.
    std::swap(sched->node_backend_ids, sched->prev_node_backend_ids);
    std::swap(sched->leaf_backend_ids, sched->prev_leaf_backend_ids);

    // every backend may reorder its split and name tensors that must outlive
    // a node (a fused kernel reading them later)
    dade_backend_sched_dep_map deps;
    for (int s = 0; s < sched->n_splits; s++) {
        struct dade_backend_sched_split * split = &sched->splits[s];
        // The views are made after the cut, when the ranges are final, and before the allocation
        // graph is filled, so that any reordering by the backend and the dependencies it reports
        // are known by then.
        split->graph = dade_graph_view(graph, split->node_begin, split->node_end);
        dade_backend_t backend = sched->backends[split->backend_id];
        DADE_ASSERT(backend);
        if (backend->iface.graph_optimize != NULL) {
            struct dade_backend_graph_optimize_params params = { dade_backend_sched_add_alloc_dep, &deps };
            backend->iface.graph_optimize(backend, &split->graph, &params);
        }
    }

    int n_dep_nodes = 0;
    for (const auto & d : deps) {
        // Rounds up, because one dependency node carries at most DADE_MAX_SRC tensors. If that is
        // 10, a list of 11 needs (11 + 9) / 10 = 2 nodes.
        n_dep_nodes += (int) ((d.second.size() + DADE_MAX_SRC - 1) / DADE_MAX_SRC);
    }

    int n_inputs_total = sched->n_graph_inputs;
    for (int s = 0; s < sched->n_splits; s++) {
        n_inputs_total += sched->splits[s].n_inputs;
    }
    // One bound serves both arrays. Nodes need n_nodes, the dependency nodes and two entries per
    // split input; leafs need n_leafs and n_copies entries per graph input and split input. With
    // 100 nodes, 20 leafs, 1 dependency node, 1 copy and 3 split inputs it gives 100 + 1 + 6 =
    // 107, exactly what the nodes use.
    const int graph_size = std::max(graph->n_nodes, graph->n_leafs) + n_dep_nodes + 2 * sched->n_copies * n_inputs_total;
    sched->debug_prev_graph_size = sched->debug_graph_size;
    sched->debug_graph_size      = graph_size;

    // The arrays grow but do not shrink, so a smaller graph reuses them. Old contents do not
    // matter, as both counts are set to 0 below.
    if (sched->graph.size < graph_size) {
        sched->graph.size  = graph_size;
        sched->graph.nodes = (struct dade_tensor **) realloc(sched->graph.nodes, graph_size * sizeof(struct dade_tensor *));
        DADE_ASSERT(sched->graph.nodes != NULL);
        sched->graph.leafs = (struct dade_tensor **) realloc(sched->graph.leafs, graph_size * sizeof(struct dade_tensor *));
        DADE_ASSERT(sched->graph.leafs != NULL);
    }
    // Must come before the first append, which writes the index arrays without checking their
    // capacity.
    dade_backend_sched_ids_reserve(sched, (size_t) graph_size);
    sched->graph.n_nodes = 0;
    sched->graph.n_leafs = 0;

    int n_dep_nodes_added = 0;
    for (int s = 0; s < sched->n_splits; s++) {
        struct dade_backend_sched_split * split = &sched->splits[s];
        const int b = split->backend_id;

        for (int j = 0; j < split->n_inputs; j++) {
            struct dade_tensor * input = split->inputs[j];
            const size_t slot = dade_backend_sched_slot(sched, input);
            struct dade_tensor * input_copy = dade_backend_sched_copy_of(sched, slot, b, sched->cur_copy);

            // keeps the input alive until it has been copied
            struct dade_tensor * input_dep = dade_view_tensor(sched->ctx, input);
            // This makes the view a reader of the input placed directly ahead of the split, so the
            // allocator sees the input in use up to the point where it is copied.
            input_dep->src[0] = input;
            // The view belongs to the backend that holds the input, the copy to the split's own.
            // The copy comes second, so both memories are in use at the same moment and the
            // transfer has a valid source and target.
            dade_backend_sched_add_node(sched, input_dep, sched->tensor_backend_ids[slot]);
            dade_backend_sched_add_node(sched, input_copy, b);
        }

        for (int j = split->node_begin; j < split->node_end; j++) {
            struct dade_tensor * node = graph->nodes[j];
            dade_backend_sched_add_node(sched, node, dade_backend_sched_tensor_id(sched, node));

            auto it = deps.find(node);
            if (it == deps.end() || it->second.empty()) {
                continue;
            }
            const std::vector<struct dade_tensor *> & list = it->second;
            for (size_t k = 0; k < list.size(); k += DADE_MAX_SRC) {
                // The view computes nothing; it carries up to DADE_MAX_SRC tensors as sources.
                // Standing right behind the node, it keeps them in use until the node is done, so
                // their memory is not handed to the node's result.
                struct dade_tensor * dep = dade_view_tensor(sched->ctx, list[k]);
                const size_t n = std::min(list.size() - k, (size_t) DADE_MAX_SRC);
                for (size_t m = 0; m < n; m++) {
                    dep->src[m] = list[k + m];
                }
                dade_backend_sched_add_node(sched, dep, b);
                n_dep_nodes_added++;
            }
        }
    }
    // The graph was sized from n_dep_nodes. A difference means a backend named a node that is not
    // in the graph, so its dependency was never placed.
    DADE_ASSERT(n_dep_nodes_added == n_dep_nodes);

    // Nodes read the copies of the current index alone, so the others would be unknown to the
    // allocator. Listing every index as a leaf gets memory for all of them in the same allocation.
    if (sched->n_copies > 1) {
        for (int i = 0; i < sched->n_graph_inputs; i++) {
            struct dade_tensor * input = sched->graph_inputs[i];
            const size_t slot = dade_backend_sched_slot(sched, input);
            const int id = sched->tensor_backend_ids[slot];
            for (int c = 0; c < sched->n_copies; c++) {
                dade_backend_sched_add_leaf(sched, dade_backend_sched_copy_of(sched, slot, id, c), id);
            }
        }
        for (int s = 0; s < sched->n_splits; s++) {
            struct dade_backend_sched_split * split = &sched->splits[s];
            for (int j = 0; j < split->n_inputs; j++) {
                const size_t slot = dade_backend_sched_slot(sched, split->inputs[j]);
                for (int c = 0; c < sched->n_copies; c++) {
                    dade_backend_sched_add_leaf(sched, dade_backend_sched_copy_of(sched, slot, split->backend_id, c),
                                                split->backend_id);
                }
            }
        }
    }

    // The graph's own leafs come last, weights included, each with the backend that the assignment
    // gave it.
    for (int i = 0; i < graph->n_leafs; i++) {
        struct dade_tensor * leaf = graph->leafs[i];
        dade_backend_sched_add_leaf(sched, leaf, dade_backend_sched_tensor_id(sched, leaf));
    }

    for (int s = 0; s < sched->n_splits; s++) {
        // Assigned at the end because making the views replaced each split's whole graph record.
        sched->splits[s].graph.uid = dade_graph_next_uid();
    }
}

// Changes the caller's graph: sources that cross backends point at copies in the scheduler's
// context until the graph is split again. The steps depend on their order: sources are restored
// while the old records exist, then the context is renewed, nodes are assigned, runs are cut by
// those assignments, and the allocation graph is built from the cuts.
void dade_backend_sched_split_graph(dade_backend_sched_t sched, struct dade_cgraph * graph) {
    DADE_ASSERT(sched);

    // nodes still pointing at copies of an earlier split read the originals
    // again; without a reset in between, the copy table still names tensors
    // of the context re-created below and must not be used
    dade_backend_sched_restore_sources(sched, graph);
    if (!sched->is_reset) {
        const size_t n_slots = sched->hash_set.size;
        // Backend indices and pins are not cleared, so without a reset tensors already in the
        // table keep the backend of the earlier split.
        memset(sched->tensor_copies, 0,
               n_slots * (size_t) sched->n_backends * (size_t) sched->n_copies * sizeof(struct dade_tensor *));
        memset(sched->copy_needed, 0, n_slots);
    }

    // Just the counts go back to zero; the arrays keep their memory for this graph.
    sched->n_splits       = 0;
    sched->n_graph_inputs = 0;
    sched->is_reset       = false;
    // an allocation placed the copies of the context re-created below: it
    // no longer describes this split, so computing must allocate again
    sched->is_alloc       = false;

    // The context is placed in the scheduler's own buffer each time, which is what lets the
    // address test in dade_backend_sched_restore_sources recognise copies from earlier splits.
    struct dade_init_params params = { sched->context_buffer_size, sched->context_buffer, true };
    dade_free(sched->ctx);
    sched->ctx = dade_init(params);
    if (sched->ctx == NULL) {
        DADE_ABORT("%s: failed to initialize context\n", "dade_backend_sched_split_graph");
    }

    // The cut is about to change the sources of this graph, so it gets a new identity first.
    graph->uid = dade_graph_next_uid();

    dade_backend_sched_assign(sched, graph);
    dade_backend_sched_cut(sched, graph);
    dade_backend_sched_build_alloc_graph(sched, graph);
}

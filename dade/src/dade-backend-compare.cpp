// Graph copy to another backend, and the comparison of two backends on the
// same graph.

#include "dade-backend-impl.h"
#include "dade-alloc.h"
#include "dade-impl.h"

#include <stdlib.h>
#include <string.h>

// Duplicates an allocated graph onto a second backend, then runs both graphs and hands pairs of
// matching nodes to a callback. The copy takes two passes over the same hash table: the first
// recursively creates tensor records, the second fills in data once a buffer exists. A tensor's
// slot in that table indexes both node_copies and node_init, so a tensor reached by several paths
// is duplicated and initialised once. Tensors that own data and views go to separate contexts,
// because only the former need memory in the new buffer.
static struct dade_tensor * graph_copy_dup_tensor(struct dade_hash_set hash_set, struct dade_tensor ** node_copies,
                                                  struct dade_context * ctx_allocated,
                                                  struct dade_context * ctx_unallocated, struct dade_tensor * src) {
    DADE_ASSERT(src != NULL);
    DADE_ASSERT(src->data && "graph must be allocated");

    const size_t id = dade_hash_insert(&hash_set, src);
    if (id == DADE_HASHSET_ALREADY_EXISTS) {
        return node_copies[dade_hash_find(&hash_set, src)];
    }

    struct dade_context * ctx = src->data != NULL && src->view_src == NULL ? ctx_allocated : ctx_unallocated;
    struct dade_tensor * dst = dade_new_tensor(ctx, src->type, DADE_MAX_DIMS, src->ne);
    for (int i = 0; i < DADE_MAX_DIMS; i++) {
        dst->nb[i] = src->nb[i];
    }
    if (src->view_src != NULL) {
        dst->view_src  = graph_copy_dup_tensor(hash_set, node_copies, ctx_allocated, ctx_unallocated, src->view_src);
        dst->view_offs = src->view_offs;
    }
    dst->op    = src->op;
    dst->flags = src->flags;
    memcpy(dst->op_params, src->op_params, sizeof(dst->op_params));
    dade_set_name(dst, src->name);

    for (int i = 0; i < DADE_MAX_SRC; i++) {
        if (src->src[i] != NULL) {
            dst->src[i] = graph_copy_dup_tensor(hash_set, node_copies, ctx_allocated, ctx_unallocated, src->src[i]);
        }
    }

    node_copies[id] = dst;
    return dst;
}

// Runs after the buffer is allocated and expects the tensor and its sources to be in the table
// already. Following the sources also reaches inputs that are not listed among the graph's nodes.
static void graph_copy_init_tensor(struct dade_hash_set * hash_set, struct dade_tensor ** node_copies,
                                   bool * node_init, struct dade_tensor * src) {
    const size_t id = dade_hash_find(hash_set, src);
    if (node_init[id]) {
        return;
    }
    // Marked before the recursion, so a tensor shared by two consumers has its data transferred
    // once.
    node_init[id] = true;

    struct dade_tensor * dst = node_copies[id];
    if (dst->view_src != NULL) {
        // The view's origin comes first, since the view takes its address from it.
        graph_copy_init_tensor(hash_set, node_copies, node_init, src->view_src);
        const enum dade_status status = dade_backend_view_init(dst);
        DADE_ASSERT(status == DADE_STATUS_SUCCESS);
    } else {
        dade_backend_tensor_copy(src, dst);
    }

    for (int i = 0; i < DADE_MAX_SRC; i++) {
        if (src->src[i] != NULL) {
            graph_copy_init_tensor(hash_set, node_copies, node_init, src->src[i]);
        }
    }
}

// On success the caller owns the buffer and both contexts and releases them with
// dade_backend_graph_copy_free. On failure all four members are null.
struct dade_backend_graph_copy dade_backend_graph_copy(dade_backend_t backend, struct dade_cgraph * graph) {
    DADE_ASSERT(graph);
    DADE_ASSERT(backend);

    struct dade_hash_set hash_set = dade_hash_set_new(graph->visited_hash_set.size);
    // Sized by the table's own size rather than the requested one, so that every slot index fits.
    // Zeroed memory makes every node_init entry start as false.
    auto ** node_copies = (struct dade_tensor **) calloc(hash_set.size, sizeof(struct dade_tensor *));
    auto *  node_init   = (bool *) calloc(hash_set.size, sizeof(bool));

    // a graph view has no capacity of its own: the copy needs room for its nodes
    const size_t capacity = (size_t) (graph->size > graph->n_nodes ? graph->size : graph->n_nodes);
    // How the tensors split between owners and views is not known yet, so each context is made
    // large enough for a full table of tensors plus the graph.
    const size_t ctx_size = dade_tensor_overhead() * hash_set.size + dade_graph_overhead_custom(capacity, false);
    struct dade_init_params params = { ctx_size, NULL, true };
    struct dade_context * ctx_allocated   = dade_init(params);
    struct dade_context * ctx_unallocated = dade_init(params);

    auto free_work = [&]() {
        dade_hash_set_free(&hash_set);
        free(node_copies);
        free(node_init);
    };

    if (ctx_allocated == NULL || ctx_unallocated == NULL || node_copies == NULL || node_init == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate context for graph copy\n", "dade_backend_graph_copy");
        free_work();
        dade_free(ctx_allocated);
        dade_free(ctx_unallocated);
        return { NULL, NULL, NULL, NULL };
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        graph_copy_dup_tensor(hash_set, node_copies, ctx_allocated, ctx_unallocated, graph->nodes[i]);
    }

    // Must follow the duplication, which fills ctx_allocated, and precede the initialisation,
    // which writes into the buffer.
    dade_backend_buffer_t buffer = dade_backend_alloc_ctx_tensors(ctx_allocated, backend);
    if (buffer == NULL) {
        DADE_LOG_ERROR("%s: failed to allocate buffer for graph copy\n", "dade_backend_graph_copy");
        free_work();
        dade_free(ctx_allocated);
        dade_free(ctx_unallocated);
        return { NULL, NULL, NULL, NULL };
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        graph_copy_init_tensor(&hash_set, node_copies, node_init, graph->nodes[i]);
    }

    struct dade_cgraph * graph_copy = dade_new_graph_custom(ctx_allocated, capacity, false);
    for (int i = 0; i < graph->n_nodes; i++) {
        const size_t id = dade_hash_find(&hash_set, graph->nodes[i]);
        graph_copy->nodes[i] = node_copies[id];
    }
    graph_copy->n_nodes = graph->n_nodes;

    free_work();
    return { buffer, ctx_allocated, ctx_unallocated, graph_copy };
}

void dade_backend_graph_copy_free(struct dade_backend_graph_copy copy) {
    dade_backend_buffer_free(copy.buffer);
    dade_free(copy.data_ctx);
    dade_free(copy.view_ctx);
}

// The result tells only whether the graph could be copied: true is returned even when the callback
// stops the comparison early.
bool dade_backend_compare_graph_backend(dade_backend_t backend1, dade_backend_t backend2, struct dade_cgraph * graph,
                                        graph_compare_callback callback, void * user_data,
                                        struct dade_tensor * const * test_nodes, size_t num_test_nodes) {
    struct dade_backend_graph_copy copy = dade_backend_graph_copy(backend2, graph);
    if (copy.buffer == NULL) {
        return false;
    }

    struct dade_cgraph * g1 = graph;
    struct dade_cgraph * g2 = copy.graph;
    DADE_ASSERT(g1->n_nodes == g2->n_nodes);

    if (num_test_nodes != 0) {
        DADE_ASSERT(test_nodes);
        // Here both graphs run in full before any callback, and the callback's result is ignored.
        // A node listed twice in test_nodes is reported twice.
        dade_backend_graph_compute(backend1, g1);
        dade_backend_graph_compute(backend2, g2);

        bool verified = false;
        for (int i = 0; i < g1->n_nodes; i++) {
            for (size_t j = 0; j < num_test_nodes; j++) {
                if (g1->nodes[i] == test_nodes[j]) {
                    callback(i, g1->nodes[i], g2->nodes[i], user_data);
                    verified = true;
                }
            }
        }
        // At least one test node must belong to the original graph; pointers into the copy do not
        // match.
        DADE_ASSERT(verified);
    } else {
        for (int i = 0; i < g1->n_nodes; i++) {
            struct dade_tensor * t1 = g1->nodes[i];
            struct dade_tensor * t2 = g2->nodes[i];
            // The range is half open: i = 3 gives a view holding node 3 alone. Each backend reads
            // its own earlier results, so a difference in one node can carry into later ones.
            struct dade_cgraph g1v = dade_graph_view(g1, i, i + 1);
            struct dade_cgraph g2v = dade_graph_view(g2, i, i + 1);

            dade_backend_graph_compute(backend1, &g1v);
            dade_backend_graph_compute(backend2, &g2v);

            // Reshape, view, permute and transpose nodes produce no data of their own, so they are
            // not compared; NONE nodes still reach the callback.
            if (dade_op_is_empty(t1->op) && t1->op != DADE_OP_NONE) {
                continue;
            }
            if (!callback(i, t1, t2, user_data)) {
                break;
            }
        }
    }

    dade_backend_graph_copy_free(copy);
    return true;
}

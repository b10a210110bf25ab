// Read-only services over a built graph: the log listing, the Graphviz dot
// dump, and the test that backends run before replacing a run of nodes by one
// fused kernel.

#include "dade-impl.h"
#include "dade-backend-impl.h"
#include "dade-fuse-run.h"

#include <stdio.h>

// ---------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------

void dade_graph_print(const struct dade_cgraph * cgraph) {
    DADE_LOG_INFO("=== GRAPH ===\n");

    DADE_LOG_INFO("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct dade_tensor * node = cgraph->nodes[i];

        // A parameter is marked x even when it also has a gradient; g is left for the other nodes
        // that have one.
        const char * marker = (node->flags & DADE_TENSOR_FLAG_PARAM) ? "x"
                            : dade_graph_get_grad(cgraph, node)       ? "g"
                                                                       : " ";
        DADE_LOG_INFO(" - %3d: [ %5lld, %5lld, %5lld] %16s %s\n", i, (long long) node->ne[0],
                      (long long) node->ne[1], (long long) node->ne[2], dade_op_name(node->op), marker);
    }

    DADE_LOG_INFO("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const struct dade_tensor * leaf = cgraph->leafs[i];

        DADE_LOG_INFO(" - %3d: [ %5lld, %5lld] %8s %16s\n", i, (long long) leaf->ne[0], (long long) leaf->ne[1],
                      dade_op_name(leaf->op), dade_get_name(leaf));
    }

    DADE_LOG_INFO("========================================\n");
}

// ---------------------------------------------------------------------------
// Dot dump
// ---------------------------------------------------------------------------

// The node of which `node` is the gradient, or null.
static struct dade_tensor * dade_graph_get_parent(const struct dade_cgraph * cgraph, const struct dade_tensor * node) {
    // This is a linear scan by pointer, and the dump calls it for each node and for both ends of
    // each node edge, so the dump's cost grows with the square of the graph. Nodes without a
    // gradient cannot match, since callers pass a tensor that is not null.
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct dade_tensor * parent = cgraph->nodes[i];
        struct dade_tensor * grad   = dade_graph_get_grad(cgraph, parent);

        if (grad == node) {
            return parent;
        }
    }
    return NULL;
}

// Compares pointers over the nodes only, so a tensor held as a leaf is not found.
static bool dade_graph_lists_node(const struct dade_cgraph * cgraph, const struct dade_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

static void dade_graph_dump_dot_node_edge(FILE * fp, const struct dade_cgraph * gb, struct dade_tensor * node,
                                          struct dade_tensor * parent, const char * label) {
    // Gradient tensors get no box of their own, so either end that is a gradient is replaced by
    // the node it belongs to. If g is the gradient of a and reads b, the edge runs from b to a.
    // Only the reading end decides the style: dashed with an empty arrowhead when it is a
    // gradient, solid otherwise.
    struct dade_tensor * gparent  = dade_graph_get_parent(gb, node);
    struct dade_tensor * gparent0 = dade_graph_get_parent(gb, parent);
    fprintf(fp, "  \"%p\" -> \"%p\" [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            gparent0 ? (void *) gparent0 : (void *) parent,
            gparent ? (void *) gparent : (void *) node,
            gparent ? "empty" : "vee",
            gparent ? "dashed" : "solid",
            label);
}

static void dade_graph_dump_dot_leaf_edge(FILE * fp, struct dade_tensor * node, struct dade_tensor * parent,
                                          const char * label) {
    // Both ends are used as they are, with no redirection from a gradient to its node.
    fprintf(fp, "  \"%p\" -> \"%p\" [ label = \"%s\"; ]\n", (void *) parent, (void *) node, label);
}

static void dade_graph_dump_dot_name(FILE * fp, const struct dade_tensor * t) {
    // The trailing bar closes this field of the record label, so the caller must go on with the
    // next field.
    if (t->name[0] != '\0') {
        fprintf(fp, "%s (%s)|", t->name, dade_type_name(t->type));
    } else {
        fprintf(fp, "(%s)|", dade_type_name(t->type));
    }
}

// All boxes and edges come from gb; gf may be null and only affects the colour of nodes that have
// a gradient.
void dade_graph_dump_dot(const struct dade_cgraph * gb, const struct dade_cgraph * gf, const char * filename) {
    FILE * fp = dade_fopen(filename, "w");
    if (!fp) {
        // a debugging aid must not take the process down
        DADE_LOG_ERROR("%s: failed to open %s\n", __func__, filename);
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = TB;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        struct dade_tensor * node = gb->nodes[i];
        struct dade_tensor * grad = dade_graph_get_grad(gb, node);

        if (dade_graph_get_parent(gb, node) != NULL) {
            continue; // drawn as the gradient port of its node
        }

        const char * color;
        if (node->flags & DADE_TENSOR_FLAG_PARAM) {
            color = "yellow";
        } else if (grad) {
            // With gf given, green marks a node that gf also lists and light blue one found in gb
            // alone. Without gf, every node that reaches this branch is green.
            color = (gf == NULL || dade_graph_lists_node(gf, node)) ? "green" : "lightblue";
        } else {
            color = "white";
        }

        // The label's quote stays open here; the pieces below append to it, and the gradient test
        // at the end of the loop body closes it on either path.
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (void *) node, color);
        dade_graph_dump_dot_name(fp, node);

        if (dade_is_matrix(node)) {
            fprintf(fp, "%d [%lld, %lld] | <x>%s", i, (long long) node->ne[0], (long long) node->ne[1],
                    dade_op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%lld, %lld, %lld] | <x>%s", i, (long long) node->ne[0], (long long) node->ne[1],
                    (long long) node->ne[2], dade_op_symbol(node->op));
        }

        // The gradient's operator goes into the box of its node, because the gradient itself was
        // skipped at the top of the loop.
        if (grad) {
            fprintf(fp, " | <g>%s\"; ]\n", dade_op_symbol(grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        struct dade_tensor * node = gb->leafs[i];

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (void *) node, "pink");
        dade_graph_dump_dot_name(fp, node);
        fprintf(fp, "CONST %d [%lld, %lld]", i, (long long) node->ne[0], (long long) node->ne[1]);

        const int64_t nelements = dade_nelements(node);
        if (nelements < 5 && node->data != NULL) {
            fprintf(fp, " | (");
            for (int64_t j = 0; j < nelements; j++) {
                fprintf(fp, "%s#", j > 0 ? ", " : "");
            }
            fprintf(fp, ")");
        }
        fprintf(fp, "\"; ]\n");
    }

    // Slot numbers have one digit, as DADE_MAX_SRC is 10, so the longest text, "src 9", fits with
    // its terminator.
    char label[16];
    for (int i = 0; i < gb->n_nodes; i++) {
        struct dade_tensor * node = gb->nodes[i];
        for (int j = 0; j < DADE_MAX_SRC; j++) {
            // Empty slots are skipped rather than ending the loop, so a source after a gap still
            // gets its edge, labelled with its real slot number.
            if (node->src[j]) {
                snprintf(label, sizeof(label), "src %d", j);
                dade_graph_dump_dot_node_edge(fp, gb, node, node->src[j], label);
            }
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        struct dade_tensor * node = gb->leafs[i];
        for (int j = 0; j < DADE_MAX_SRC; j++) {
            if (node->src[j]) {
                snprintf(label, sizeof(label), "src %d", j);
                dade_graph_dump_dot_leaf_edge(fp, node, node->src[j], label);
            }
        }
    }

    fprintf(fp, "}\n");

    // The error flag has to be read before fclose, after which the stream may not be touched. In
    // the test below fclose stands first so that it runs even when a write has already failed; it
    // can also report an error of its own when it flushes the last buffered output.
    const bool write_failed = ferror(fp) != 0;
    if (fclose(fp) != 0 || write_failed) {
        DADE_LOG_ERROR("%s: failed to write %s\n", __func__, filename);
        return;
    }

    DADE_LOG_INFO("%s: dot -Tpng %s -o %s.png && open %s.png\n", __func__, filename, filename, filename);
}

// ---------------------------------------------------------------------------
// Fusion test
// ---------------------------------------------------------------------------

static inline void dade_node_list_check(const struct dade_cgraph * cgraph, const int * idxs) {
    DADE_ASSERT(cgraph && idxs);
}

// Position in `idxs` of the node index that refers to `tensor`, or -1. The
// search ends at the first index that is not a node of the graph.
static inline int dade_node_list_find_tensor(const struct dade_cgraph * cgraph, const int * idxs, int count,
                                             const struct dade_tensor * tensor) {
    for (int i = 0; i < count; i++) {
        // The range test must come before the array read below. It also lets a negative entry end
        // the list early: in {4, -1, 7}, node 7 is never found.
        if (idxs[i] < 0 || idxs[i] >= cgraph->n_nodes) {
            return -1;
        }
        if (cgraph->nodes[idxs[i]] == tensor) {
            return i;
        }
    }
    return -1;
}

// Tells whether the count nodes named by node_idxs can be replaced by one kernel. node_idxs and
// ops run in parallel, while outputs holds graph node indices, not positions in the run. The
// indices should follow graph order, because the closing test counts only reads made by later
// entries of the run.
bool dade_can_fuse_subgraph_ext(const struct dade_cgraph * cgraph, const int * node_idxs, int count,
                                const enum dade_op * ops, const int * outputs, int num_outputs) {
    DADE_ASSERT(outputs && num_outputs > 0);
    // An empty run passes before the graph or its index list is looked at, though outputs must be
    // valid even then.
    if (count <= 0) {
        return true;
    }
    // the run's own list is searched below; refuse a missing one before it
    // is read
    dade_node_list_check(cgraph, node_idxs);

    // Every condition below must hold for every node, so the order they are
    // tested in cannot change the answer: the cheap ones first, each index
    // checked before a node is read through it.
    for (int i = 0; i < count; ++i) {
        if (node_idxs[i] < 0 || node_idxs[i] >= cgraph->n_nodes) {
            return false;
        }
        const struct dade_tensor * node = cgraph->nodes[node_idxs[i]];
        // The operator must match the pattern at the same position, and a node not flagged for
        // computing rules the whole run out.
        if (node->op != ops[i] || (node->flags & DADE_TENSOR_FLAG_COMPUTE) == 0) {
            return false;
        }
    }

    struct dade_tensor * const * nodes = cgraph->nodes;
    // Passing count twice has every node tested, listed outputs included, which the second
    // callback then exempts. An unlisted node read twice by a later node of the run has two uses
    // inside; the run passes if the graph also counts two, and fails if it counts three, since one
    // reader is then outside.
    return dade_fuse_run_is_closed(
        cgraph, count, count, [&](int i) { return nodes[node_idxs[i]]; },
        [&](const struct dade_tensor * node) {
            return dade_node_list_find_tensor(cgraph, outputs, num_outputs, node) != -1;
        });
}

// The meta backend: whole-tensor transfers, the per-device graphs cut into
// subgraphs at partial results, and the all-reduce that sums the partial
// results between the subgraphs.

#include "dade-backend-meta-impl.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

// Runs one graph on several devices by giving each device its own list of nodes and cutting all
// lists at the same places. Graph compute first compares the graph with the cached one and calls
// rebuild if they differ; rebuild fills the device node lists, lets partition choose the cuts and
// fills the subgraphs. Then the subgraphs are queued in order on all devices, and after one that
// ends in a partial result allreduce adds up the devices' parts before the next starts. The node
// lists, subgraphs, landing buffers and pools of step tensors live in the backend context and are
// reused between runs.
static const char * dade_backend_meta_get_name(dade_backend_t backend);

// The address of the name function is the type tag, as the free function is for meta buffers. NULL
// gives false.
bool dade_backend_is_meta(dade_backend_t backend) {
    return backend != NULL && backend->iface.get_name == dade_backend_meta_get_name;
}

static dade_backend_meta_context * meta_ctx(dade_backend_t meta_backend) {
    DADE_ASSERT(dade_backend_is_meta(meta_backend));
    return (dade_backend_meta_context *) meta_backend->context;
}

size_t dade_backend_meta_n_backends(dade_backend_t meta_backend) {
    return meta_ctx(meta_backend)->backend_configs.size();
}

dade_backend_t dade_backend_meta_simple_backend(dade_backend_t meta_backend, size_t index) {
    const dade_backend_meta_context * ctx = meta_ctx(meta_backend);
    DADE_ASSERT(index < ctx->backend_configs.size());
    return ctx->backend_configs[index].backend;
}

// The returned pointer belongs to the string in the context, so it is valid only as long as the
// backend is.
static const char * dade_backend_meta_get_name(dade_backend_t backend) {
    DADE_ASSERT(dade_backend_is_meta(backend));
    return ((dade_backend_meta_context *) backend->context)->name.c_str();
}

dade_backend_meta_context::~dade_backend_meta_context() {
    // The communication context goes first, because the function that frees it is looked up
    // through the first device backend, which must still exist at that point.
    if (comm_ctx != NULL && !backend_configs.empty()) {
        dade_backend_reg_t reg = dade_backend_dev_backend_reg(dade_backend_get_device(backend_configs[0].backend));
        auto comm_free = reg != NULL ? (dade_backend_meta_comm_free_t) dade_backend_reg_get_proc_address(reg, "dade_backend_comm_free")
                                     : nullptr;
        DADE_ASSERT(comm_free != nullptr);
        comm_free(comm_ctx);
    }
    for (backend_config & bc : backend_configs) {
        dade_backend_free(bc.backend);
    }
    // Both lists hold plain pointers into graph_ctx, which owns the tensors and graphs. They are
    // emptied before that memory goes away.
    step_graphs.clear();
    step_tensors.clear();
    dade_free(graph_ctx);
    for (backend_config & bc : backend_configs) {
        for (dade_backend_buffer_t b : bc.reduce_bufs) {
            dade_backend_buffer_free(b);
        }
    }
}

static void dade_backend_meta_free(dade_backend_t backend) {
    DADE_ASSERT(dade_backend_is_meta(backend));
    delete (dade_backend_meta_context *) backend->context;
    delete backend;
}

// Transfers and graph computes are only queued on the devices, so this wait on each of them is
// what makes their results available.
static void dade_backend_meta_synchronize(dade_backend_t backend) {
    for (const auto & bc : meta_ctx(backend)->backend_configs) {
        dade_backend_synchronize(bc.backend);
    }
}

// ---------------------------------------------------------------------------
// Whole-tensor transfers
// ---------------------------------------------------------------------------

static void meta_transfer_async(dade_backend_t meta_backend, struct dade_tensor * tensor, const void * src, void * dst,
                                size_t offset, size_t size) {
    // A non-null src means a write to the devices, otherwise dst is filled from them. The copies
    // are queued, so the host memory has to stay valid until the backend has been synchronized.
    const dade_backend_meta_context * ctx = meta_ctx(meta_backend);
    // Transfers start at the beginning of the tensor; for a split tensor the size must still be a
    // whole number of chunks.
    DADE_ASSERT(offset == 0);
    DADE_ASSERT(dade_is_contiguous(tensor));

    const bool is_meta_tensor = tensor->buffer != NULL && dade_backend_buffer_is_meta(tensor->buffer);
    const struct dade_backend_meta_split_state split_state = dade_backend_meta_transfer_split_state(tensor);
    if (is_meta_tensor) {
        DADE_ASSERT(split_state.n_segments == 1);
    }
    // There is no segmented path here. A split with repetitions would need several pieces per row,
    // while the code below copies one slice per device and chunk.
    DADE_ASSERT(split_state.nr[0] == 1);

    const size_t n = ctx->backend_configs.size();
    switch (split_state.axis) {
        case DADE_BACKEND_SPLIT_AXIS_0:
        case DADE_BACKEND_SPLIT_AXIS_1:
        case DADE_BACKEND_SPLIT_AXIS_2: {
            const size_t chunk_size_full = tensor->nb[split_state.axis + 1];
            DADE_ASSERT(size % chunk_size_full == 0);
            const size_t n_chunks = size / chunk_size_full;
            size_t offset_j = 0;
            for (size_t j = 0; j < n; j++) {
                struct dade_tensor * simple = dade_backend_meta_buffer_simple_tensor(tensor, j);
                const size_t chunk_size_j = simple->nb[split_state.axis + 1];
                // A device without a share adds nothing to the host offset. Example: slices of 20,
                // 0 and 12 bytes are placed at host bytes 0 and 20 of each 32-byte chunk.
                if (chunk_size_j == 0) {
                    continue;
                }
                dade_backend_t b = ctx->backend_configs[j].backend;
                if (src != NULL) {
                    dade_backend_tensor_set_2d_async(b, simple, (const char *) src + offset_j, 0, chunk_size_j, n_chunks,
                                                     chunk_size_j, chunk_size_full);
                } else {
                    dade_backend_tensor_get_2d_async(b, simple, (char *) dst + offset_j, 0, chunk_size_j, n_chunks,
                                                     chunk_size_j, chunk_size_full);
                }
                offset_j += chunk_size_j;
            }
            DADE_ASSERT(offset_j == chunk_size_full);
            return;
        }
        case DADE_BACKEND_SPLIT_AXIS_MIRRORED:
            if (src != NULL) {
                for (size_t j = 0; j < n; j++) {
                    dade_backend_tensor_set_async(ctx->backend_configs[j].backend,
                                                  dade_backend_meta_buffer_simple_tensor(tensor, j), src, 0, size);
                }
            } else {
                dade_backend_tensor_get_async(ctx->backend_configs[0].backend,
                                              dade_backend_meta_buffer_simple_tensor(tensor, 0), dst, 0, size);
            }
            return;
        default:
            break;
    }
    // Partial tensors end up here too: unlike the buffer's own set, the queued path does not
    // divide values among devices.
    DADE_ABORT("fatal error");
}

static void dade_backend_meta_set_tensor_async(dade_backend_t backend, struct dade_tensor * tensor, const void * data,
                                               size_t offset, size_t size) {
    meta_transfer_async(backend, tensor, data, NULL, offset, size);
    if (tensor->buffer != NULL && dade_backend_buffer_is_meta(tensor->buffer)) {
        dade_backend_meta_buffer_ctx(tensor->buffer)->reduced.erase(tensor);
    }
}

static void dade_backend_meta_get_tensor_async(dade_backend_t backend, const struct dade_tensor * tensor, void * data,
                                               size_t offset, size_t size) {
    meta_transfer_async(backend, (struct dade_tensor *) tensor, NULL, data, offset, size);
}

// ---------------------------------------------------------------------------
// Graph partition
// ---------------------------------------------------------------------------

static bool in_meta(const struct dade_tensor * t) {
    return t->buffer != NULL && dade_backend_buffer_is_meta(t->buffer);
}

// A view of a tensor that is read but not computed and lives in host memory.
static bool is_host_input_view(const struct dade_tensor * t) {
    return t->view_src != NULL && t->view_src->op == DADE_OP_NONE && t->view_src->buffer != NULL &&
           dade_backend_buffer_is_host(t->view_src->buffer);
}

static int32_t use_count(const struct dade_cgraph * cgraph, const struct dade_tensor * node) {
    // A tensor that is not in the graph's hash set counts as unused. The slot must also be marked
    // used, since a lookup can return the free slot where the tensor would go.
    const size_t pos = dade_hash_find(&cgraph->visited_hash_set, node);
    if (pos == DADE_HASHSET_FULL || !dade_bitset_get(cgraph->visited_hash_set.used, pos)) {
        return 0;
    }
    return cgraph->use_counts[pos];
}

static enum dade_backend_meta_split_axis state_axis(const struct dade_tensor * tensor) {
    return dade_backend_meta_get_split_state(tensor, false).axis;
}

// A tensor outside meta buffers must be a host view; false for host views,
// true for meta tensors.
static bool require_meta_or_host_view(const struct dade_tensor * tensor) {
    if (in_meta(tensor)) {
        return true;
    }
    DADE_ASSERT(dade_backend_meta_is_host_view(tensor));
    return false;
}

namespace {

// Decides where the device graphs are cut. It borrows the graph and the context, and the devices'
// node lists must be filled before run is called, because flags are read from them and cleared in
// them. The cut is moved as far back as possible behind a partial result, so that fewer or smaller
// tensors have to be summed.
struct partition {
    const struct dade_cgraph * cgraph;
    dade_backend_meta_context * ctx;

    struct dade_tensor * node(int i) const { return cgraph->nodes[i]; }
    int n() const { return cgraph->n_nodes; }

    // A host view yields false, so it ends a scan for whole tensors; any other tensor outside a
    // meta buffer trips the assertion.
    bool is_mirrored_meta(const struct dade_tensor * t) const {
        return require_meta_or_host_view(t) && state_axis(t) == DADE_BACKEND_SPLIT_AXIS_MIRRORED;
    }

    // Passes over nodes that neither read t nor anything but whole tensors.
    int skip_independent(int k, const struct dade_tensor * t) const {
        // Returns the index of the last node passed, so the node of interest is k + 1. The passed
        // nodes can run before the reduction because they never read the unsummed value. Empty
        // source slots do not stop the scan.
        while (k + 1 < n()) {
            const struct dade_tensor * nk = node(k + 1);
            if (!is_mirrored_meta(nk)) {
                break;
            }
            bool independent = true;
            for (int s = 0; s < DADE_MAX_SRC && independent; s++) {
                const struct dade_tensor * src = nk->src[s];
                if (src == NULL) {
                    continue;
                }
                independent = src != t && is_mirrored_meta(src);
            }
            if (!independent) {
                break;
            }
            k++;
        }
        return k;
    }

    // How far the reduction of partial node i can be put off.
    int chain_end(int i) const {
        // Follows operations that give the same result before and after the sum. t is the partial
        // value reached so far, k the scan position and last the end of the accepted chain. k may
        // run ahead over independent nodes, but last moves only when a further step of the chain
        // is found.
        const struct dade_tensor * t = node(i);
        int last = i;
        int k    = i;
        int uses = use_count(cgraph, t);

        k = skip_independent(k, t);
        if (k + 1 < n()) {
            const struct dade_tensor * nk = node(k + 1);
            // Adding selected rows of another partial tensor keeps the result partial, since the
            // parts of both are summed together later. The index tensor must be whole so that
            // every device picks the same rows.
            if (nk->op == DADE_OP_ADD_ID && nk->src[0] == t && nk->src[1] != NULL && nk->src[2] != NULL &&
                require_meta_or_host_view(nk->src[1]) && require_meta_or_host_view(nk->src[2]) &&
                state_axis(nk->src[1]) == DADE_BACKEND_SPLIT_AXIS_PARTIAL &&
                state_axis(nk->src[2]) == DADE_BACKEND_SPLIT_AXIS_MIRRORED) {
                t    = nk;
                k    = last = k + 1;
                uses = use_count(cgraph, t);
            }
        }

        for (;;) {
            k = skip_independent(k, t);
            if (k + 1 >= n()) {
                break;
            }
            const struct dade_tensor * nk = node(k + 1);
            // A product with a whole factor can be taken before the sum: parts 2 and 3 times 4 are
            // 8 and 12, which add up to 20, the same as 5 times 4. With a partial factor this
            // would not hold.
            if (nk->op != DADE_OP_MUL || nk->src[0] != t || nk->src[1] == NULL || !is_mirrored_meta(nk->src[1])) {
                break;
            }
            t    = nk;
            k    = last = k + 1;
            uses = use_count(cgraph, t);
        }

        // Looks for a tensor that is cut into views along dimension 1 which are then all added up.
        // With k = 10 and uses = 3, nodes 11 to 13 are the views, 14 adds the first two and 15
        // adds the third, so last becomes 15. The bound k + 2 * uses keeps node 15 inside the
        // graph.
        if (uses >= 2 && t->ne[1] == uses && k + 2 * uses <= n()) {
            bool ok = true;
            for (int r = 0; r < uses && ok; r++) {
                const struct dade_tensor * v = node(k + 1 + r);
                // View r must be exactly slice r of dimension 1, and nothing else may use it:
                // another reader would see an unsummed slice once the cut has moved behind the
                // additions.
                ok = v->op == DADE_OP_VIEW && v->src[0] == t && v->view_offs == (size_t) r * t->nb[1] &&
                     v->ne[0] == t->ne[0] && v->ne[1] == t->ne[2] && v->nb[1] == t->nb[2] && use_count(cgraph, v) == 1;
            }
            const struct dade_tensor * sum = NULL;
            for (int r = 1; r < uses && ok; r++) {
                const struct dade_tensor * a = node(k + uses + r);
                const struct dade_tensor * lhs = r == 1 ? node(k + 1) : sum;
                // The additions must form one running sum in view order, each fed by the one
                // before it. Any other shape leaves the cut where it was.
                ok = a->op == DADE_OP_ADD && a->src[0] == lhs && a->src[1] == node(k + 1 + r) && use_count(cgraph, a) == 1;
                sum = a;
            }
            if (ok) {
                // The whole pattern is taken in or none of it. Afterwards a single slice is
                // reduced in place of all of them.
                last = k + 2 * uses - 1;
            }
        }
        return last;
    }

    // Compares the compute flags of two nodes on each device. A merge needs them equal, because
    // run later clears the flags up to the new cut on devices that skip the first node, which
    // would also drop work they do for the second.
    bool same_compute_flags(int i, int k) const {
        for (const auto & bc : ctx->backend_configs) {
            if ((bc.nodes[i]->flags & DADE_TENSOR_FLAG_COMPUTE) != (bc.nodes[k]->flags & DADE_TENSOR_FLAG_COMPUTE)) {
                return false;
            }
        }
        return true;
    }

    // Moves the cut behind the sum of this partial result and the next one
    // when both are only added together.
    int merge(int i, int end) const {
        const struct dade_tensor * t = node(end);
        // A second user of t would need the summed value, so the cut cannot move past it.
        if (use_count(cgraph, t) != 1) {
            return end;
        }
        for (int k = end + 1; k < n(); k++) {
            const struct dade_tensor * nk = node(k);
            // A view of t or a node that reads it before the other partial result turns up needs
            // the sum at once, so the cut stays at end.
            if (nk->view_src == t) {
                return end;
            }
            for (int s = 0; s < DADE_MAX_SRC; s++) {
                if (nk->src[s] == t) {
                    return end;
                }
            }
            if (is_host_input_view(nk) || !require_meta_or_host_view(nk)) {
                continue;
            }
            if (state_axis(nk) != DADE_BACKEND_SPLIT_AXIS_PARTIAL) {
                continue;
            }
            // The first partial node found decides the outcome. Its own chain is followed before
            // looking for the addition, which must come directly after it.
            const int end2 = chain_end(k);
            const struct dade_tensor * t2 = node(end2);
            if (use_count(cgraph, t2) != 1 || end2 + 1 >= n()) {
                return end;
            }
            const struct dade_tensor * add = node(end2 + 1);
            const bool sources = (add->src[0] == t && add->src[1] == t2) || (add->src[0] == t2 && add->src[1] == t);
            // The addition is marked mirrored because its inputs were expected to be summed first.
            // With the cut behind it, each device adds its own parts: parts 1, 2 and 3, 4 give 4
            // and 6, and one reduction gives 10, the same as 3 plus 7. One reduction replaces two.
            if (add->op == DADE_OP_ADD && sources && dade_are_same_shape(t, t2) && t->type == t2->type &&
                t->type == add->type && require_meta_or_host_view(add) &&
                state_axis(add) == DADE_BACKEND_SPLIT_AXIS_MIRRORED && same_compute_flags(i, k)) {
                return end2 + 1;
            }
            return end;
        }
        return end;
    }

    // Cuts the graph; returns the subgraph count and the largest partial
    // result in bytes.
    size_t run(size_t * max_partial) {
        // Example with 6 nodes, node 2 partial and its chain ending at node 3: the subgraphs start
        // at 0 and 4, the first is marked for reduction and the second is closed by the last node.
        // An empty graph gives no subgraphs.
        int i_start = 0;
        size_t n_subgraphs = 0;
        *max_partial = 0;
        // A subgraph holds at least one node, so n entries are enough for any way of cutting.
        ctx->subgraph_reduce.assign((size_t) n(), false);

        int i = 0;
        while (i < n()) {
            const struct dade_tensor * t = node(i);
            const bool is_last = i == n() - 1;
            bool ends    = false;
            bool partial = false;
            if (is_host_input_view(t)) {
                // passed over, except that the graph's last node always
                // closes the last subgraph
                ends = is_last;
            } else if (in_meta(t)) {
                if (state_axis(t) == DADE_BACKEND_SPLIT_AXIS_PARTIAL) {
                    *max_partial = std::max(*max_partial, dade_nbytes(t));
                    ends    = true;
                    partial = true;
                } else {
                    ends = is_last;
                }
            } else {
                const struct dade_tensor * tensor = t;
                // What is neither an input view nor in a meta buffer has to be a host view, and it
                // ends a subgraph only as the last node.
                DADE_ASSERT(dade_backend_meta_is_host_view(tensor));
                ends = is_last;
            }
            if (!ends) {
                i++;
                continue;
            }

            int end = i;
            if (partial) {
                // The partial node only proposes a cut; the chain and then the merge may move it
                // further back. Partial nodes taken in this way are not visited again.
                end = merge(i, chain_end(i));
            }
            if (end > i) {
                for (auto & bc : ctx->backend_configs) {
                    // A device that skips the partial node has no valid value for it, so the nodes
                    // built on it must be skipped too. allreduce then sees the cleared flag on the
                    // last node and fills that device's part with zeros.
                    if (bc.nodes[i]->flags & DADE_TENSOR_FLAG_COMPUTE) {
                        continue;
                    }
                    for (int k = i + 1; k <= end; k++) {
                        bc.nodes[k]->flags &= ~DADE_TENSOR_FLAG_COMPUTE;
                    }
                }
            }
            for (auto & bc : ctx->backend_configs) {
                // Only the start is stored. The end of a subgraph is the start of the next one, or
                // the node count for the last.
                bc.cgraphs[n_subgraphs].offset = i_start;
            }
            ctx->subgraph_reduce[n_subgraphs] = partial;
            n_subgraphs++;
            i_start = end + 1;
            i       = end + 1;
        }
        // The subgraphs must cover the node list without a gap, because the node lists are later
        // sliced purely by these starts.
        DADE_ASSERT(i_start == cgraph->n_nodes);
        return n_subgraphs;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// All-reduce
// ---------------------------------------------------------------------------

static struct dade_tensor * next_step_tensor(dade_backend_meta_context * ctx) {
    // Hands out tensors from a fixed pool in order; graph compute rewinds the position at the
    // start of each run. Clearing the struct matters because a reused tensor still carries the
    // operation, sources and view of its last use.
    DADE_ASSERT(ctx->i_step_tensor < ctx->step_tensors.size());
    struct dade_tensor * t = ctx->step_tensors[ctx->i_step_tensor++];
    memset(t, 0, sizeof(*t));
    return t;
}

static struct dade_cgraph * next_step_graph(dade_backend_meta_context * ctx, struct dade_tensor * node) {
    DADE_ASSERT(ctx->i_step_graph < ctx->step_graphs.size());
    struct dade_cgraph * g = ctx->step_graphs[ctx->i_step_graph++];
    // The pooled graphs have room for one node, so each step is a graph of exactly one operation.
    g->nodes[0] = node;
    g->n_nodes  = 1;
    g->n_leafs  = 0;
    return g;
}

// Copies type, sizes and strides only. Data, buffer and operation are left to the caller.
static void copy_layout(struct dade_tensor * dst, const struct dade_tensor * src) {
    dst->type = src->type;
    for (int k = 0; k < DADE_MAX_DIMS; k++) {
        dst->ne[k] = src->ne[k];
        dst->nb[k] = src->nb[k];
    }
}

// Copies device a's partial result next to device b's and prepares, as
// graphs[b], the addition of the copy into device b's result.
static enum dade_status reduce_into(dade_backend_meta_context * ctx, std::vector<struct dade_tensor *> & parts,
                                    std::vector<struct dade_cgraph *> & graphs, size_t a, size_t b, size_t x) {
    struct dade_tensor * node_src = parts[a];
    struct dade_tensor * node_dst = parts[b];
    // The part is copied as one packed block and added in the layout of the destination, so both
    // must be free of gaps.
    DADE_ASSERT(dade_is_contiguous(node_src));
    DADE_ASSERT(dade_is_contiguous(node_dst));

    auto & bc = ctx->backend_configs[b];
    DADE_ASSERT(x < bc.reduce_bufs.size());
    // the landing buffer must hold the whole result, whatever was planned
    const size_t need = std::max(ctx->buf_size, dade_nbytes(node_dst));
    // Grows the landing buffer on demand. The new one is allocated before the old one is released,
    // so a failed allocation leaves the old one in place.
    if (bc.reduce_bufs[x] == NULL || dade_backend_buffer_get_size(bc.reduce_bufs[x]) < need) {
        dade_backend_buffer_t nb = dade_backend_alloc_buffer(bc.backend, need);
        if (nb == NULL) {
            DADE_LOG_ERROR("%s: failed to allocate a %zu-byte reduction buffer on %s\n", "dade_backend_meta_graph_compute",
                           need, dade_backend_name(bc.backend));
            return DADE_STATUS_ALLOC_FAILED;
        }
        dade_backend_buffer_free(bc.reduce_bufs[x]);
        bc.reduce_bufs[x] = nb;
    }

    struct dade_tensor * landed = next_step_tensor(ctx);
    copy_layout(landed, node_dst);
    // The copy takes the start of the landing buffer, so each landing buffer holds one incoming
    // part at a time.
    landed->buffer = bc.reduce_bufs[x];
    landed->data   = dade_backend_buffer_get_base(bc.reduce_bufs[x]);
    dade_backend_tensor_copy_async(ctx->backend_configs[a].backend, bc.backend, node_src, landed);

    struct dade_tensor * add = next_step_tensor(ctx);
    copy_layout(add, node_dst);
    // The sum is written in place over device b's part by making it a view of that part. If the
    // part is itself a view, the view source is its underlying tensor, combined with the same
    // offset.
    add->view_src  = node_dst->view_src != NULL ? node_dst->view_src : node_dst;
    add->view_offs = node_dst->view_offs;
    add->op        = DADE_OP_ADD;
    add->src[0]    = node_dst;
    add->src[1]    = landed;
    add->flags     = DADE_TENSOR_FLAG_COMPUTE;
    const enum dade_status status = dade_backend_view_init(add);
    if (status != DADE_STATUS_SUCCESS) {
        return status;
    }
    // The addition is only prepared here. The caller starts it once the copies that must come
    // first have been queued.
    graphs[b] = next_step_graph(ctx, add);
    return DADE_STATUS_SUCCESS;
}

// Leaves the sum of all devices' parts in the last node of subgraph s on every device. A
// communication library is tried first if there is one; otherwise devices exchange parts in pairs.
// The work is queued, not waited for.
static enum dade_status allreduce(dade_backend_meta_context * ctx, size_t s) {
    const size_t n = ctx->backend_configs.size();
    std::vector<struct dade_tensor *> parts(n);
    for (size_t j = 0; j < n; j++) {
        const struct dade_cgraph * g = ctx->backend_configs[j].cgraphs[s].cgraph;
        // The partition ends a reduced subgraph at the node to be summed, so the last node of each
        // device graph is its part.
        parts[j] = g->nodes[g->n_nodes - 1];
    }

    // A false return means the library did not do the reduction, and the copying version below
    // takes over.
    if (ctx->comm_ctx != NULL && ctx->comm_allreduce(ctx->comm_ctx, parts.data())) {
        return DADE_STATUS_SUCCESS;
    }

    std::vector<struct dade_cgraph *> graphs(n, NULL);
    enum dade_status status = DADE_STATUS_SUCCESS;

    // devices that computed nothing of the result contribute zeros
    for (size_t j = 0; j < n; j++) {
        struct dade_tensor * last = parts[j];
        // Empty results need no fill, and devices that ran the node already have their part.
        if ((last->flags & DADE_TENSOR_FLAG_COMPUTE) || dade_nelements(last) == 0) {
            continue;
        }
        struct dade_tensor * fill = next_step_tensor(ctx);
        fill->op = DADE_OP_FILL;
        copy_layout(fill, last);
        // The fill writes straight into the memory of the result. Its constant was left at zero
        // when the pooled tensor was cleared.
        fill->src[0] = last;
        fill->data   = last->data;
        fill->buffer = last->buffer;
        fill->flags  = DADE_TENSOR_FLAG_COMPUTE;
        graphs[j] = next_step_graph(ctx, fill);
        status = dade_backend_graph_compute_async(ctx->backend_configs[j].backend, graphs[j]);
        if (status != DADE_STATUS_SUCCESS) {
            return status;
        }
    }
    // The fills have been started already; dropping them keeps the later steps from starting them
    // again.
    std::fill(graphs.begin(), graphs.end(), (struct dade_cgraph *) NULL);

    // P is the largest power of two that is not above n, as the pairwise rounds need one. With 6
    // devices P is 4.
    size_t P = 1;
    while (P * 2 <= n) {
        P *= 2;
    }
    const bool folded = P < n;

    // Devices beyond P first add their parts into the lowest ones. With 6 devices, 4 goes into 0
    // and 5 into 1, after which devices 0 to 3 hold the whole sum between them.
    if (folded) {
        for (size_t k = 0; k < n - P; k++) {
            status = reduce_into(ctx, parts, graphs, P + k, k, k == 0 ? 0 : 1);
            if (status != DADE_STATUS_SUCCESS) {
                return status;
            }
            status = dade_backend_graph_compute_async(ctx->backend_configs[k].backend, graphs[k]);
            if (status != DADE_STATUS_SUCCESS) {
                return status;
            }
        }
    }

    size_t r = 0;
    // In each round a device swaps its value with the one whose index differs in bit d and both
    // add. Parts 1, 2, 3, 4 become 4, 6, 4, 6 with d = 2 and 10 everywhere with d = 1. With P = 1
    // there are no rounds.
    for (size_t d = P / 2; d >= 1; d /= 2, r++) {
        std::fill(graphs.begin(), graphs.end(), (struct dade_cgraph *) NULL);
        // All copies of a round are queued before any addition starts. If device 0 had already
        // added 3 to its 1, device 2 would receive 4 in place of 1 and end up with 7.
        for (size_t k = 0; k < P; k++) {
            status = reduce_into(ctx, parts, graphs, k, k ^ d, folded ? r + 1 : r);
            if (status != DADE_STATUS_SUCCESS) {
                return status;
            }
        }
        for (size_t k = 0; k < P; k++) {
            if (graphs[k] == NULL) {
                continue;
            }
            status = dade_backend_graph_compute_async(ctx->backend_configs[k].backend, graphs[k]);
            if (status != DADE_STATUS_SUCCESS) {
                return status;
            }
        }
    }

    // Devices that were folded in took no part in the rounds, so they get the finished sum from
    // their partner: with 6 devices, 0 sends to 4 and 1 to 5.
    for (size_t m = P; m < n; m++) {
        dade_backend_tensor_copy_async(ctx->backend_configs[m - P].backend, ctx->backend_configs[m].backend, parts[m - P],
                                       parts[m]);
    }
    return DADE_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Graph compute
// ---------------------------------------------------------------------------

static bool same_graph(const dade_backend_meta_context * ctx, const struct dade_cgraph * cgraph) {
    // A uid of 0 never matches, which is also how rebuild marks the cache as empty. The node
    // pointers are compared as well as the uid and the count.
    if (cgraph->uid == 0 || cgraph->uid != ctx->uid || (size_t) cgraph->n_nodes != ctx->cached_nodes.size()) {
        return false;
    }
    return std::equal(ctx->cached_nodes.begin(), ctx->cached_nodes.end(), cgraph->nodes);
}

// Chooses and empties the container that new tensors will go into, for each meta buffer the graph
// touches. With current_container at 0, next becomes 1 and containers[2] is emptied, while the
// device tensors of this graph in containers[1] remain. Until a tensor is placed, further flips
// choose the same container again.
static void flip_containers(const struct dade_cgraph * cgraph) {
    std::vector<dade_backend_buffer_t> bufs;
    std::set<dade_backend_buffer_t> seen;
    auto collect = [&](const struct dade_tensor * t) {
        if (in_meta(t) && seen.insert(t->buffer).second) {
            bufs.push_back(t->buffer);
        }
    };
    for (int i = 0; i < cgraph->n_leafs; i++) {
        collect(cgraph->leafs[i]);
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        collect(cgraph->nodes[i]);
    }
    for (dade_backend_buffer_t b : bufs) {
        dade_backend_meta_buffer_context * bctx = dade_backend_meta_buffer_ctx(b);
        bctx->next_container = bctx->current_container ^ 1;
        bctx->containers[1 + bctx->next_container].reset();
    }
}

// Builds the per-device node lists and subgraphs for cgraph.
static enum dade_status rebuild(dade_backend_meta_context * ctx, struct dade_cgraph * cgraph, int32_t prev_max_nodes) {
    // prev_max_nodes is the capacity before the caller enlarged it, so the graph pools can be seen
    // to be too small. The order matters: node lists first, then the cuts, then the pools, and
    // last the subgraphs that are filled from all three.
    const size_t n_dev = ctx->backend_configs.size();
    const int n_nodes = cgraph->n_nodes;

    // whatever happens below, the cache describes no graph until it is done
    ctx->uid = 0;
    ctx->cached_nodes.clear();

    flip_containers(cgraph);

    // per-device tensors keep the per-device sources they had when placed;
    // sources placed after their consumers are linked here
    for (int i = 0; i < n_nodes; i++) {
        if (in_meta(cgraph->nodes[i])) {
            dade_backend_meta_buffer_link_sources(cgraph->nodes[i]);
        }
    }

    for (size_t j = 0; j < n_dev; j++) {
        auto & bcj = ctx->backend_configs[j];
        for (int i = 0; i < n_nodes; i++) {
            struct dade_tensor * node = cgraph->nodes[i];
            if (in_meta(node)) {
                bcj.nodes[i] = dade_backend_meta_buffer_simple_tensor(node, j);
                DADE_ASSERT(bcj.nodes[i]);
            } else {
                DADE_ASSERT(dade_backend_meta_is_host_view(node));
                // A host view has no device copies; all device lists share the one tensor.
                bcj.nodes[i] = node;
            }
        }
    }

    partition part = { cgraph, ctx };
    size_t max_partial = 0;
    const size_t n_subgraphs = part.run(&max_partial);

    // Landing buffers only grow, and buf_size is raised after all of them have been replaced. The
    // size comes from the partial nodes themselves; reduce_into checks again for the tensor it
    // really sums.
    if (max_partial > ctx->buf_size) {
        for (auto & bc : ctx->backend_configs) {
            for (dade_backend_buffer_t & b : bc.reduce_bufs) {
                dade_backend_buffer_t nb = dade_backend_alloc_buffer(bc.backend, max_partial);
                if (nb == NULL) {
                    DADE_LOG_ERROR("%s: failed to allocate a %zu-byte reduction buffer on %s\n",
                                   "dade_backend_meta_graph_compute", max_partial, dade_backend_name(bc.backend));
                    return DADE_STATUS_ALLOC_FAILED;
                }
                dade_backend_buffer_free(b);
                b = nb;
            }
        }
        ctx->buf_size = max_partial;
    }

    // The pools are made anew only when the node capacity or the number of subgraphs grows. A
    // smaller graph uses what is there.
    if (n_nodes > prev_max_nodes || n_subgraphs > ctx->max_subgraphs) {
        ctx->max_subgraphs = std::max(ctx->max_subgraphs, n_subgraphs);
        const size_t ms  = ctx->max_subgraphs;
        const size_t nrb = ctx->n_reduce_bufs;
        // Room for the worst case: per device and subgraph one fill, then a landed copy and an
        // addition per landing buffer. With 2 devices, 3 subgraphs and 1 landing buffer this gives
        // 12 step graphs and 18 step tensors.
        const size_t size = n_dev * (ms * dade_graph_overhead_custom((size_t) ctx->max_nodes, false) +
                                     ms * 2 * nrb * dade_graph_overhead_custom(1, false) +
                                     ms * 3 * nrb * dade_tensor_overhead());
        struct dade_init_params params = { size, NULL, true };
        // Freeing the context invalidates all earlier subgraphs, step graphs and step tensors, so
        // every one of them is created again below.
        dade_free(ctx->graph_ctx);
        ctx->graph_ctx = dade_init(params);
        for (auto & bc : ctx->backend_configs) {
            for (size_t s = 0; s < ms; s++) {
                // Each subgraph gets the full node capacity, because a graph without cuts puts all
                // its nodes into one.
                bc.cgraphs[s].cgraph = dade_new_graph_custom(ctx->graph_ctx, (size_t) ctx->max_nodes, false);
            }
        }
        ctx->step_graphs.resize(2 * nrb * n_dev * ms);
        for (auto & g : ctx->step_graphs) {
            g = dade_new_graph_custom(ctx->graph_ctx, 1, false);
        }
        ctx->step_tensors.resize(3 * nrb * n_dev * ms);
        for (auto & t : ctx->step_tensors) {
            t = dade_new_tensor_1d(ctx->graph_ctx, DADE_TYPE_F32, 1);
        }
    }

    for (auto & bc : ctx->backend_configs) {
        for (size_t s = 0; s < n_subgraphs; s++) {
            struct dade_cgraph * g = bc.cgraphs[s].cgraph;
            const int start = bc.cgraphs[s].offset;
            const int end   = s + 1 < n_subgraphs ? bc.cgraphs[s + 1].offset : n_nodes;
            g->n_nodes = 0;
            g->n_leafs = 0;
            dade_hash_set_reset(&g->visited_hash_set);
            for (int i = start; i < end; i++) {
                struct dade_tensor * node = bc.nodes[i];
                g->nodes[g->n_nodes++] = node;
                const size_t slot = dade_hash_insert(&g->visited_hash_set, node);
                if (slot != DADE_HASHSET_ALREADY_EXISTS) {
                    // The count comes from the whole graph, so a node read only by a later
                    // subgraph still shows that use and does not look like an unused or purely
                    // internal result.
                    g->use_counts[slot] = use_count(cgraph, cgraph->nodes[i]);
                }
            }
            // The graph object is reused with other nodes, so a new uid keeps it from being taken
            // for its earlier contents.
            g->uid = dade_graph_next_uid();
        }
    }

    // The cache is filled in only now, when everything it stands for is complete.
    ctx->uid         = cgraph->uid;
    ctx->n_subgraphs = n_subgraphs;
    ctx->cached_nodes.assign(cgraph->nodes, cgraph->nodes + n_nodes);
    return DADE_STATUS_SUCCESS;
}

// Queues the whole graph and returns without waiting for the devices. Each subgraph goes to all
// devices, and its reduction is queued before the next subgraph, whose nodes may read the summed
// value. The first failure ends the run, with earlier work already queued.
static enum dade_status dade_backend_meta_graph_compute(dade_backend_t backend, struct dade_cgraph * cgraph) {
    dade_backend_meta_context * ctx = meta_ctx(backend);
    DADE_ASSERT(cgraph->grads == nullptr);
    const size_t n_dev = ctx->backend_configs.size();

    // Taken before max_nodes is raised, since rebuild has to know whether its graph pools were
    // made for fewer nodes.
    const int32_t prev_max_nodes = ctx->max_nodes;
    if (cgraph->n_nodes > ctx->max_nodes) {
        for (auto & bc : ctx->backend_configs) {
            bc.nodes.resize((size_t) cgraph->n_nodes);
            bc.cgraphs.resize((size_t) cgraph->n_nodes);
        }
        ctx->max_nodes = cgraph->n_nodes;
    }

    if (!same_graph(ctx, cgraph)) {
        const enum dade_status status = rebuild(ctx, cgraph, prev_max_nodes);
        if (status != DADE_STATUS_SUCCESS) {
            return status;
        }
    }

    // Rewinds both pools. They are sized for one run, so without this a later reduction would run
    // into the assertions on the pool position.
    ctx->i_step_graph  = 0;
    ctx->i_step_tensor = 0;
    for (size_t s = 0; s < ctx->n_subgraphs; s++) {
        for (auto & bc : ctx->backend_configs) {
            const enum dade_status status = dade_backend_graph_compute_async(bc.backend, bc.cgraphs[s].cgraph);
            if (status != DADE_STATUS_SUCCESS) {
                return status;
            }
        }
        if (!ctx->subgraph_reduce[s]) {
            continue;
        }
        // Every subgraph that ends in a partial result is summed, the last
        // one included: the graph's result must not be left in parts.
        if (n_dev >= 2) {
            // With a single device this is not needed: its part is already the full value, and the
            // node is still recorded as reduced below.
            const enum dade_status status = allreduce(ctx, s);
            if (status != DADE_STATUS_SUCCESS) {
                return status;
            }
        }
        // The cuts are the same on all devices, so device 0's starts will do. The node before the
        // next start is the one that was summed.
        const int end = s + 1 < ctx->n_subgraphs ? ctx->backend_configs[0].cgraphs[s + 1].offset : cgraph->n_nodes;
        struct dade_tensor * reduced = cgraph->nodes[end - 1];
        if (in_meta(reduced)) {
            // Records that this tensor, though split as partial, now holds the sum on each device.
            // The mark is taken away when the tensor is written or placed again.
            dade_backend_meta_buffer_ctx(reduced->buffer)->reduced.insert(reduced);
        }
    }
    return DADE_STATUS_SUCCESS;
}

// The get_name entry is also what dade_backend_is_meta compares, so a meta backend has to use this
// table. The NULL entries have no implementation here.
const struct dade_backend_i dade_backend_meta_i = {
    /* .get_name            = */ dade_backend_meta_get_name,
    /* .free                = */ dade_backend_meta_free,
    /* .set_tensor_async    = */ dade_backend_meta_set_tensor_async,
    /* .get_tensor_async    = */ dade_backend_meta_get_tensor_async,
    /* .set_tensor_2d_async = */ NULL,
    /* .get_tensor_2d_async = */ NULL,
    /* .cpy_tensor_async    = */ NULL,
    /* .synchronize         = */ dade_backend_meta_synchronize,
    /* .graph_plan_create   = */ NULL,
    /* .graph_plan_free     = */ NULL,
    /* .graph_plan_update   = */ NULL,
    /* .graph_plan_compute  = */ NULL,
    /* .graph_compute       = */ dade_backend_meta_graph_compute,
    /* .event_record        = */ NULL,
    /* .event_wait          = */ NULL,
    /* .graph_optimize      = */ NULL,
};

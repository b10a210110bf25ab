// Compute graphs: the hash set of visited tensors, graph records in context
// arenas, graph building, copying and the tensor role flags.

#include "dade-impl.h"

#include <atomic>

// ---------------------------------------------------------------------------
// Hash set
// ---------------------------------------------------------------------------

size_t dade_hash_size(size_t min_sz) {
    // the first prime above each power of two
    static const size_t primes[] = {
        2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031,
        2053, 4099, 8209, 16411, 32771, 65537, 131101,
        262147, 524309, 1048583, 2097169, 4194319, 8388617,
        16777259, 33554467, 67108879, 134217757, 268435459,
        536870923, 1073741827, 2147483659
    };
    // Holds 32 entries, from 2 to 2147483659. The table must stay in ascending order, because the
    // binary search below relies on it.
    static const size_t n_primes = sizeof(primes) / sizeof(primes[0]);

    // smallest prime that is >= min_sz
    size_t l = 0;
    // The search range is half open: entries before l are too small, and r is either past the
    // table or an entry that is large enough. For min_sz 12 it ends on 17, for 4096 on 4099.
    size_t r = n_primes;
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    // Beyond the last table entry the result is only made odd, not prime. It is still at least
    // min_sz, which is what callers need for capacity.
    return l < n_primes ? primes[l] : min_sz | 1;
}

struct dade_hash_set dade_hash_set_new(size_t size) {
    size = dade_hash_size(size);
    struct dade_hash_set result;
    result.size = size;
    // The keys stay uninitialised: a slot's key is read only when its bit in `used` is set, so
    // only the bit array has to start at zero.
    result.keys = (struct dade_tensor **) dade_malloc(sizeof(struct dade_tensor *) * size);
    result.used = (dade_bitset_t *) dade_calloc(dade_bitset_size(size), sizeof(dade_bitset_t));
    return result;
}

void dade_hash_set_reset(struct dade_hash_set * hash_set) {
    // Clearing the bits alone empties the set, and the old keys become unreachable. For 4099 slots
    // that is 129 words instead of 4099 pointers.
    memset(hash_set->used, 0, sizeof(dade_bitset_t) * dade_bitset_size(hash_set->size));
}

// Only for sets made by dade_hash_set_new. The set inside a graph made by dade_new_graph_custom
// points into the context arena and must not be passed here.
void dade_hash_set_free(struct dade_hash_set * hash_set) {
    free(hash_set->used);
    free(hash_set->keys);
}

// ---------------------------------------------------------------------------
// Graph records
// ---------------------------------------------------------------------------

static size_t dade_graph_nbytes(size_t size, bool grads) {
    // A graph can list up to `size` nodes and `size` leafs, and both kinds share one hash set.
    // Twice the size therefore leaves a slot for each listed tensor.
    const size_t hash_size = dade_hash_size(size * 2);
    size_t nbytes = sizeof(struct dade_cgraph);
    nbytes += size * sizeof(struct dade_tensor *) * 2; // leafs + nodes
    nbytes += hash_size * sizeof(int32_t);            // use_counts
    // The 32-bit counts can end between pointer boundaries. With size 4 there are 11 slots, so 44
    // bytes of counts; with 8-byte pointers, 4 bytes of padding follow. dade_graph_take makes the
    // same step when it aligns the key array.
    nbytes = DADE_PAD(nbytes, sizeof(void *));
    nbytes += hash_size * sizeof(struct dade_tensor *); // hash keys
    if (grads) {
        nbytes += hash_size * sizeof(struct dade_tensor *) * 2; // grads + grad_accs
    }
    nbytes += dade_bitset_size(hash_size) * sizeof(dade_bitset_t);
    return nbytes;
}

size_t dade_graph_overhead_custom(size_t size, bool grads) {
    // The arena space one graph takes: the object header plus the payload, rounded up to the
    // arena's alignment. Add this up for each graph when sizing a context.
    return DADE_OBJECT_SIZE + DADE_PAD(dade_graph_nbytes(size, grads), DADE_MEM_ALIGN);
}

size_t dade_graph_overhead(void) {
    return dade_graph_overhead_custom(DADE_DEFAULT_GRAPH_SIZE, false);
}

// Carves an aligned array of n elements of type T out of the payload.
template <typename T>
static T * dade_graph_take(char *& p, size_t n) {
    // Rounds p up to the next multiple of T's alignment: for alignment 8, an address ending in
    // 0x2c moves to 0x30. p is a reference, so successive calls lay the arrays out one behind the
    // other.
    p = (char *) (((uintptr_t) p + alignof(T) - 1) & ~(uintptr_t) (alignof(T) - 1));
    T * result = (T *) p;
    p += n * sizeof(T);
    return result;
}

// The record and all its arrays are one object in the arena of ctx, so they live as long as that
// arena and are not freed one by one. `size` limits nodes and leafs separately.
struct dade_cgraph * dade_new_graph_custom(struct dade_context * ctx, size_t size, bool grads) {
    const size_t obj_size = dade_graph_nbytes(size, grads);
    struct dade_object * obj = dade_new_object(ctx, DADE_OBJECT_TYPE_GRAPH, obj_size);
    // the arena is too small for the graph (the warning is logged): callers
    // size arenas with dade_graph_overhead_custom, so this is a program error
    DADE_ASSERT(obj != NULL);
    struct dade_cgraph * cgraph = (struct dade_cgraph *) ((char *) ctx->mem_buffer + obj->offs);

    const size_t hash_size = dade_hash_size(size * 2);

    // The arrays start right behind the record. Their order and element types must follow
    // dade_graph_nbytes, so a new array has to be added in both functions.
    char * p = (char *) (cgraph + 1);
    struct dade_tensor ** nodes_ptr     = dade_graph_take<struct dade_tensor *>(p, size);
    struct dade_tensor ** leafs_ptr     = dade_graph_take<struct dade_tensor *>(p, size);
    int32_t *             use_counts_ptr = dade_graph_take<int32_t>(p, hash_size);
    struct dade_tensor ** hash_keys_ptr = dade_graph_take<struct dade_tensor *>(p, hash_size);
    struct dade_tensor ** grads_ptr     = grads ? dade_graph_take<struct dade_tensor *>(p, hash_size) : NULL;
    struct dade_tensor ** grad_accs_ptr = grads ? dade_graph_take<struct dade_tensor *>(p, hash_size) : NULL;
    dade_bitset_t *       hash_used     = dade_graph_take<dade_bitset_t>(p, dade_bitset_size(hash_size));

    // the layout must match the size reserved above
    DADE_ASSERT((size_t) (p - (char *) cgraph) == obj_size);

    cgraph->size                  = (int) size;
    cgraph->n_nodes               = 0;
    cgraph->n_leafs               = 0;
    cgraph->nodes                 = nodes_ptr;
    cgraph->grads                 = grads_ptr;
    cgraph->grad_accs             = grad_accs_ptr;
    cgraph->leafs                 = leafs_ptr;
    cgraph->use_counts            = use_counts_ptr;
    cgraph->visited_hash_set.size = hash_size;
    cgraph->visited_hash_set.used = hash_used;
    cgraph->visited_hash_set.keys = hash_keys_ptr;
    cgraph->order                 = DADE_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;
    cgraph->uid                   = 0;

    // A stray set bit would make dade_hash_find compare against a key that was never written. The
    // nodes, leafs, keys and use counts are left as they are, since each entry is written when a
    // tensor is added.
    dade_hash_set_reset(&cgraph->visited_hash_set);
    if (grads) {
        // A null entry means that the tensor in this slot has no gradient, and dade_graph_get_grad
        // returns the entry as it finds it.
        memset(cgraph->grads, 0, hash_size * sizeof(struct dade_tensor *));
        memset(cgraph->grad_accs, 0, hash_size * sizeof(struct dade_tensor *));
    }

    return cgraph;
}

struct dade_cgraph * dade_new_graph(struct dade_context * ctx) {
    return dade_new_graph_custom(ctx, DADE_DEFAULT_GRAPH_SIZE, false);
}

struct dade_cgraph dade_graph_view(struct dade_cgraph * cgraph0, int i0, int i1) {
    struct dade_cgraph cgraph;
    // With a capacity of 0, the checks in dade_graph_add_node and in the graph building refuse to
    // append, so a view cannot overwrite the nodes of cgraph0 that follow it.
    cgraph.size             = 0;
    cgraph.n_nodes          = i1 - i0;
    cgraph.n_leafs          = 0;
    // For i0 = 10 and i1 = 25 the view has 15 nodes, and its node 0 is node 10 of cgraph0. The
    // view owns nothing and is valid only as long as the arrays of cgraph0.
    cgraph.nodes            = cgraph0->nodes + i0;
    cgraph.grads            = NULL; // gradients are not part of a view
    cgraph.grad_accs        = NULL;
    cgraph.leafs            = NULL;
    // The counts and the hash set cover the whole of cgraph0, so a use count here can include
    // consumers outside the range.
    cgraph.use_counts       = cgraph0->use_counts;
    cgraph.visited_hash_set = cgraph0->visited_hash_set;
    cgraph.order            = cgraph0->order;
    cgraph.uid              = 0;
    return cgraph;
}

void dade_graph_cpy(struct dade_cgraph * src, struct dade_cgraph * dst) {
    DADE_ASSERT(dst->size >= src->n_leafs);
    DADE_ASSERT(dst->size >= src->n_nodes);
    DADE_ASSERT(dst->visited_hash_set.size >= src->visited_hash_set.size);

    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order   = src->order;

    for (int i = 0; i < src->n_leafs; ++i) {
        dst->leafs[i] = src->leafs[i];
    }
    for (int i = 0; i < src->n_nodes; ++i) {
        dst->nodes[i] = src->nodes[i];
    }

    // Slots cannot be copied by index, because a key's place depends on the set size and on
    // earlier collisions. A hash of 20 starts at slot 3 among 17 slots but at slot 20 among 37.
    // Each key is inserted anew and its count moved to the slot it gets.
    for (size_t i = 0; i < src->visited_hash_set.size; ++i) {
        // a tensor the destination already holds keeps its slot: the slot
        // index is always a real one, never the "already exists" marker
        if (dade_bitset_get(src->visited_hash_set.used, i)) {
            const size_t new_hash_pos = dade_hash_find_or_insert(&dst->visited_hash_set, src->visited_hash_set.keys[i]);
            dst->use_counts[new_hash_pos] = src->use_counts[i];
        }
    }

    if (dst->grads) {
        // Old gradients belong to the previous contents of the slots. They are cleared even when
        // src has none, so that lookups in dst then give null.
        memset(dst->grads, 0, dst->visited_hash_set.size * sizeof(struct dade_tensor *));
        memset(dst->grad_accs, 0, dst->visited_hash_set.size * sizeof(struct dade_tensor *));
    }
    if (src->grads) {
        DADE_ASSERT(dst->grads != NULL);
        DADE_ASSERT(dst->grad_accs != NULL);
        // Must come after the nodes and the hash set are copied, since it looks each node up in
        // both graphs.
        dade_graph_cpy_grads(src, dst);
    }
}

void dade_graph_cpy_grads(const struct dade_cgraph * src, struct dade_cgraph * dst) {
    for (int i = 0; i < src->n_nodes; ++i) {
        // Nodes are paired by index, not by address, so dst may list different tensors than src.
        // Each graph is searched for its own node, and the two slots may differ.
        const size_t igrad_src = dade_hash_find(&src->visited_hash_set, src->nodes[i]);
        const size_t igrad_dst = dade_hash_find(&dst->visited_hash_set, dst->nodes[i]);

        // The order of these checks matters: dade_hash_find returns either the full marker, which
        // is no valid bit index, or a slot that may still be free. Only a set bit means that the
        // tensor is present.
        DADE_ASSERT(igrad_src != DADE_HASHSET_FULL);
        DADE_ASSERT(dade_bitset_get(src->visited_hash_set.used, igrad_src));
        DADE_ASSERT(igrad_dst != DADE_HASHSET_FULL);
        DADE_ASSERT(dade_bitset_get(dst->visited_hash_set.used, igrad_dst));

        dst->grads[igrad_dst]     = src->grads[igrad_src];
        dst->grad_accs[igrad_dst] = src->grad_accs[igrad_src];
    }
}

struct dade_cgraph * dade_graph_dup(struct dade_context * ctx, struct dade_cgraph * cgraph, bool force_grads) {
    // Takes over the capacity, not the current node count, so the copy can grow as far as the
    // original. With force_grads and a source without gradients, the new arrays stay all null.
    struct dade_cgraph * result = dade_new_graph_custom(ctx, (size_t) cgraph->size, cgraph->grads || force_grads);
    dade_graph_cpy(cgraph, result);
    return result;
}

void dade_graph_clear(struct dade_cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    // Without this the next build would take the old tensors for already listed and skip them. Use
    // counts need no clearing, as a visit zeroes the count of each tensor it adds.
    dade_hash_set_reset(&cgraph->visited_hash_set);
}

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

static size_t dade_visit_parents(struct dade_cgraph * cgraph, struct dade_tensor * node, bool compute) {
    // Done before the visited check, so that a node first added without the flag gains it on a
    // later visit. Tensors without an operator are left unflagged.
    if (compute && node->op != DADE_OP_NONE) {
        node->flags |= DADE_TENSOR_FLAG_COMPUTE;
    }

    const size_t node_hash_pos = dade_hash_find(&cgraph->visited_hash_set, node);
    DADE_ASSERT(node_hash_pos != DADE_HASHSET_FULL);

    if (dade_bitset_get(cgraph->visited_hash_set.used, node_hash_pos)) {
        // already listed: a request to compute it still has to reach the
        // sources that were added without the flag
        if (compute) {
            for (int i = 0; i < DADE_MAX_SRC; ++i) {
                struct dade_tensor * src = node->src[i];
                if (src && !(src->flags & DADE_TENSOR_FLAG_COMPUTE)) {
                    // The returned slot is ignored on purpose: these edges were counted when the
                    // node was first added, and counting them again would inflate use_counts.
                    dade_visit_parents(cgraph, src, true);
                }
            }
        }
        return node_hash_pos;
    }

    // place the tensor in the slot that find returned
    dade_bitset_set(cgraph->visited_hash_set.used, node_hash_pos);
    // The slot is claimed before the sources are visited, so a tensor reached by several paths is
    // listed once. The set neither moves nor removes keys during a build, so node_hash_pos still
    // holds after the recursion.
    cgraph->visited_hash_set.keys[node_hash_pos] = node;
    cgraph->use_counts[node_hash_pos] = 0;

    // Sources are visited before the node itself is listed, which puts each node behind everything
    // it reads. The order setting only decides which source comes first; empty source slots are
    // skipped.
    for (int i = 0; i < DADE_MAX_SRC; ++i) {
        const int k = cgraph->order == DADE_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT ? DADE_MAX_SRC - 1 - i : i;

        struct dade_tensor * src = node->src[k];
        if (src) {
            const size_t src_hash_pos = dade_visit_parents(cgraph, src, compute);
            // Counts edges, not distinct consumers: a product of a tensor with itself adds 2 to
            // that tensor's count.
            cgraph->use_counts[src_hash_pos]++;
        }
    }

    // A parameter has no operator either, but it goes into the nodes, so dade_graph_cpy_grads,
    // which walks only nodes, carries its gradient along.
    if (node->op == DADE_OP_NONE && !(node->flags & DADE_TENSOR_FLAG_PARAM)) {
        // a tensor that is read but not computed
        DADE_ASSERT(cgraph->n_leafs < cgraph->size);
        if (strlen(node->name) == 0) {
            // The number is the position in the list, so named leafs use up numbers too: an
            // unnamed leaf behind two named ones becomes leaf_2.
            dade_name_numbered(node, "leaf_", cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        DADE_ASSERT(cgraph->n_nodes < cgraph->size);
        if (strlen(node->name) == 0) {
            dade_name_numbered(node, "node_", cgraph->n_nodes);
        }
        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->n_nodes++;
    }

    return node_hash_pos;
}

static void dade_build_forward_impl(struct dade_cgraph * cgraph, struct dade_tensor * tensor, bool compute) {
    const int n0 = cgraph->n_nodes;

    dade_visit_parents(cgraph, tensor, compute);

    // Zero when the tensor was already listed or went into the leafs; the check on the last node
    // would not hold then.
    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0) {
        // the last added node should always be the requested tensor
        DADE_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

// Can be called repeatedly on one graph: tensors already listed keep their position and only new
// ones are appended behind them.
void dade_build_forward_expand(struct dade_cgraph * cgraph, struct dade_tensor * tensor) {
    dade_build_forward_impl(cgraph, tensor, true);
}

// Lists the tensor and its sources without marking them for computing. A later
// dade_build_forward_expand can still mark them and leaves their order unchanged.
void dade_build_forward_order(struct dade_cgraph * cgraph, struct dade_tensor * tensor) {
    dade_build_forward_impl(cgraph, tensor, false);
}

struct dade_tensor * dade_build_forward_select(struct dade_cgraph * cgraph, struct dade_tensor ** tensors,
                                               int n_tensors, int idx) {
    DADE_ASSERT(idx >= 0 && idx < n_tensors);
    for (int i = 0; i < n_tensors; i++) {
        // All candidates are added whatever idx is, so the node list comes out the same for each
        // choice and only the compute flags differ. With idx 1 of 3, sources that tensor 0 shares
        // with tensor 1 are listed first without the flag and get it on the second visit.
        dade_build_forward_impl(cgraph, tensors[i], i == idx);
    }
    return tensors[idx];
}

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------

int dade_graph_size(struct dade_cgraph * cgraph) {
    return cgraph->size;
}

int dade_graph_n_nodes(struct dade_cgraph * cgraph) {
    return cgraph->n_nodes;
}

struct dade_tensor ** dade_graph_nodes(struct dade_cgraph * cgraph) {
    return cgraph->nodes;
}

struct dade_tensor * dade_graph_node(struct dade_cgraph * cgraph, int i) {
    // Negative indices count from the end: with 10 nodes, -1 is node 9 and -10 is node 0.
    if (i < 0) {
        DADE_ASSERT(cgraph->n_nodes + i >= 0);
        return cgraph->nodes[cgraph->n_nodes + i];
    }
    DADE_ASSERT(i < cgraph->n_nodes);
    return cgraph->nodes[i];
}

// Appends to the list only, without visiting sources, entering the hash set or changing use
// counts. A tensor that was not visited before has no slot, so dade_graph_get_grad gives null for
// it.
void dade_graph_add_node(struct dade_cgraph * cgraph, struct dade_tensor * tensor) {
    DADE_ASSERT(cgraph->size > cgraph->n_nodes);
    cgraph->nodes[cgraph->n_nodes] = tensor;
    cgraph->n_nodes++;
}

struct dade_tensor * dade_graph_get_tensor(const struct dade_cgraph * cgraph, const char * name) {
    // Leafs are searched first, so a leaf wins over a node of the same name; within each list the
    // earliest match wins.
    for (int i = 0; i < cgraph->n_leafs; i++) {
        struct dade_tensor * leaf = cgraph->leafs[i];
        if (strcmp(leaf->name, name) == 0) {
            return leaf;
        }
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct dade_tensor * node = cgraph->nodes[i];
        if (strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return NULL;
}

// Null can mean three things: the graph has no gradient arrays, the tensor is not in the graph, or
// no gradient is recorded for it.
struct dade_tensor * dade_graph_get_grad(const struct dade_cgraph * cgraph, const struct dade_tensor * node) {
    if (!cgraph->grads) {
        return NULL;
    }
    const size_t igrad = dade_hash_find(&cgraph->visited_hash_set, node);
    return igrad != DADE_HASHSET_FULL && dade_bitset_get(cgraph->visited_hash_set.used, igrad)
               ? cgraph->grads[igrad] : NULL;
}

struct dade_tensor * dade_graph_get_grad_acc(const struct dade_cgraph * cgraph, const struct dade_tensor * node) {
    if (!cgraph->grad_accs) {
        return NULL;
    }
    const size_t igrad = dade_hash_find(&cgraph->visited_hash_set, node);
    return igrad != DADE_HASHSET_FULL && dade_bitset_get(cgraph->visited_hash_set.used, igrad)
               ? cgraph->grad_accs[igrad] : NULL;
}

// Starts at 1 because 0 is the uid of a graph that has not been stamped.
static std::atomic<uint64_t> g_graph_uid{1};

uint64_t dade_graph_next_uid(void) {
    // Returns the value before the increment. Relaxed order is enough, since callers only need
    // distinct numbers and no other memory is published through the counter.
    return g_graph_uid.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Tensor roles
// ---------------------------------------------------------------------------

void dade_set_input(struct dade_tensor * tensor) {
    DADE_ASSERT(tensor->op == DADE_OP_NONE);
    tensor->flags |= DADE_TENSOR_FLAG_INPUT;
}

void dade_set_output(struct dade_tensor * tensor) {
    // the memory of an output must survive: mark the tensor that owns it too
    for (struct dade_tensor * t = tensor; t != NULL; t = t->view_src) {
        t->flags |= DADE_TENSOR_FLAG_OUTPUT;
    }
}

// Set this before the graph is built: the flag is read when the tensor is first visited and
// decides between nodes and leafs. Setting it later does not move a tensor that is already listed.
void dade_set_param(struct dade_tensor * tensor) {
    DADE_ASSERT(tensor->op == DADE_OP_NONE);
    tensor->flags |= DADE_TENSOR_FLAG_PARAM;
}

void dade_set_loss(struct dade_tensor * tensor) {
    DADE_ASSERT(dade_is_scalar(tensor));
    DADE_ASSERT(tensor->type == DADE_TYPE_F32);
    tensor->flags |= DADE_TENSOR_FLAG_LOSS;
}

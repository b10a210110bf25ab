// Compute graphs: the visited hash set, graph records, building and naming,
// copies and views, role flags, and zeroing between training steps.

#include "test_core_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace test_core_graph {

using namespace core_test;

// Builds small graphs from tensors in a Ctx and checks the resulting records directly. Expanding a
// graph walks from a result tensor back through its sources and fills the node list, the leaf list
// and the visited hash set. The use counts and both gradient arrays run parallel to that hash set,
// so the tests first look up a tensor's slot and then index those arrays with it. Flags and names
// sit on the tensors themselves and are therefore shared by all graphs that hold them. Failed
// checks are provoked in death tests, whose child process keeps the damage away from the other
// tests.
static const bool g_death_config = configure_death_tests();

namespace {

// Tensors in backend buffers are written through the backend layer; these
// tests place them in real host buffers of the CPU backend.
// Places every tensor of a records-only context in one host buffer.
struct HostBuffer {
    dade_backend_buffer_t buffer = nullptr;
    // Construct this only after all tensors of the context have been created, since it allocates
    // for the tensors that exist at that moment.
    explicit HostBuffer(dade_context * ctx) {
        buffer = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
        EXPECT_NE(buffer, nullptr);
    }
    ~HostBuffer() { dade_backend_buffer_free(buffer); }
    // The struct owns the buffer, so a copy would make two destructors free it.
    HostBuffer(const HostBuffer &) = delete;
    HostBuffer & operator=(const HostBuffer &) = delete;
};

void write_f32(dade_tensor * t, const std::vector<float> & v) {
    dade_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// The byte count is computed from sizeof(float), so the tensor has to be of type F32.
std::vector<float> read_f32(dade_tensor * t) {
    std::vector<float> v((size_t) dade_nelements(t));
    dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The count is stored under the tensor's slot in the visited set, not under its position in the
// node list. The bit check rules out a vacant slot, whose count would mean nothing.
int32_t use_count(dade_cgraph * g, dade_tensor * t) {
    const size_t i = dade_hash_find(&g->visited_hash_set, t);
    EXPECT_NE(i, DADE_HASHSET_FULL);
    EXPECT_TRUE(dade_bitset_get(g->visited_hash_set.used, i));
    return g->use_counts[i];
}

// Copies the pointers, so that a comparison covers order and identity of the tensors at once.
std::vector<dade_tensor *> nodes_of(dade_cgraph * g) {
    return std::vector<dade_tensor *>(g->nodes, g->nodes + g->n_nodes);
}

std::vector<dade_tensor *> leafs_of(dade_cgraph * g) {
    return std::vector<dade_tensor *>(g->leafs, g->leafs + g->n_leafs);
}

// Masks one bit because a tensor can carry several flags at the same time.
bool computes(const dade_tensor * t) {
    return (t->flags & DADE_TENSOR_FLAG_COMPUTE) != 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Hash set
// ---------------------------------------------------------------------------

TEST(CoreGraph, HashSizes) {
    struct Case { size_t min, size; };
    // The size is the smallest available step that is not below the request, and not simply the
    // next prime: 12 gives 17 and 4100 gives 8209. Above 2147483659 the request itself is made
    // odd, so 2147483660 becomes 2147483661 and 3000000001 stays as it is.
    const Case cases[] = {
        { 0, 2 }, { 1, 2 }, { 2, 2 }, { 3, 3 }, { 4, 5 }, { 12, 17 }, { 4096, 4099 }, { 4099, 4099 },
        { 4100, 8209 }, { 2147483659u, 2147483659u }, { 2147483660u, 2147483661u },
        { 3000000000u, 3000000001u }, { 3000000001u, 3000000001u },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(dade_hash_size(c.min), c.size) << c.min;
    }
}

TEST(CoreGraph, HashSetOperations) {
    Ctx ctx(1 << 16, true);
    dade_tensor * t[4];
    // The tensors serve only as distinct keys, so their type and shape play no part.
    for (auto & p : t) {
        p = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    }
    // A request of 3 gives exactly 3 slots, so the first three tensors fill the set and the fourth
    // is the stranger.
    dade_hash_set set = dade_hash_set_new(3);
    ASSERT_EQ(set.size, 3u);
    EXPECT_FALSE(dade_hash_contains(&set, t[0]));

    const size_t s0 = dade_hash_insert(&set, t[0]);
    ASSERT_LT(s0, 3u);
    EXPECT_EQ(s0, dade_hash(t[0]) % 3); // an empty set places a key in its home slot
    EXPECT_EQ(dade_hash_insert(&set, t[0]), DADE_HASHSET_ALREADY_EXISTS);
    // For a key that is already present, this returns its slot, where dade_hash_insert reports
    // ALREADY_EXISTS.
    EXPECT_EQ(dade_hash_find_or_insert(&set, t[0]), s0);
    EXPECT_EQ(dade_hash_find(&set, t[0]), s0);
    EXPECT_TRUE(dade_hash_contains(&set, t[0]));

    const size_t s1 = dade_hash_find_or_insert(&set, t[1]);
    const size_t s2 = dade_hash_insert(&set, t[2]);
    // std::set drops duplicates, so a size of 3 means that the three keys took three different
    // slots, whatever their hashes were.
    EXPECT_EQ((std::set<size_t>{ s0, s1, s2 }).size(), 3u);
    // full: looking for a stranger goes all the way round
    EXPECT_EQ(dade_hash_find(&set, t[3]), DADE_HASHSET_FULL);
    EXPECT_FALSE(dade_hash_contains(&set, t[3]));
    EXPECT_TRUE(dade_hash_contains(&set, t[2]));

    dade_hash_set_reset(&set);
    EXPECT_FALSE(dade_hash_contains(&set, t[0]));
    // After the reset the key must land in its home slot again. An entry left over from before
    // could have pushed it to another one.
    EXPECT_EQ(dade_hash_insert(&set, t[3]), dade_hash(t[3]) % 3);
    dade_hash_set_free(&set);
}

TEST(CoreGraphDeathTest, InsertIntoAFullSetIsFatal) {
    // Runs the same scenario for both ways of inserting. The set has two slots and both are taken,
    // so the third key finds neither itself nor a vacant slot.
    for (int find_or_insert = 0; find_or_insert < 2; find_or_insert++) {
        EXPECT_DEATH(
            {
                Ctx ctx(1 << 16, true);
                dade_hash_set set = dade_hash_set_new(2);
                dade_hash_insert(&set, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1));
                dade_hash_insert(&set, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1));
                dade_tensor * third = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
                if (find_or_insert) {
                    dade_hash_find_or_insert(&set, third);
                } else {
                    dade_hash_insert(&set, third);
                }
            },
            re_literal("dade/src/dade-impl.h") + ":[0-9]+: fatal error");
    }
}

// ---------------------------------------------------------------------------
// Graph records
// ---------------------------------------------------------------------------

TEST(CoreGraph, Overheads) {
    EXPECT_EQ(dade_graph_overhead(), 82608u);
    EXPECT_EQ(dade_graph_overhead_custom(DADE_DEFAULT_GRAPH_SIZE, false), 82608u);

    struct Case { size_t size; bool grads; };
    const Case cases[] = { { 1, false }, { 1, true }, { 7, true }, { 100, false }, { 2048, true }, { 5000, true } };
    for (const Case & c : cases) {
        // The pool has exactly the computed size. If the overhead were too small, creating the
        // graph would abort; if it were too large, the comparison of the used memory below would
        // fail.
        Ctx ctx(dade_graph_overhead_custom(c.size, c.grads)); // exactly enough
        dade_cgraph * g = dade_new_graph_custom(ctx, c.size, c.grads);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(dade_used_mem(ctx), dade_graph_overhead_custom(c.size, c.grads)) << c.size;
        EXPECT_EQ(dade_graph_size(g), (int) c.size);
        // Nodes and leafs share the visited set and each list may hold up to size entries, hence
        // the factor of two. For size 7 the request is 14, which gives 17 slots.
        EXPECT_EQ(g->visited_hash_set.size, dade_hash_size(2 * c.size));
        EXPECT_EQ(g->n_nodes, 0);
        EXPECT_EQ(g->n_leafs, 0);
        EXPECT_EQ(g->uid, 0u);
        EXPECT_EQ(g->order, DADE_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT);
        EXPECT_EQ(g->grads != nullptr, c.grads);
        EXPECT_EQ(g->grad_accs != nullptr, c.grads);
        // Goes through all slots and not just size of them, because the gradient arrays are as
        // long as the hash set.
        for (size_t i = 0; i < g->visited_hash_set.size; i++) {
            ASSERT_FALSE(dade_bitset_get(g->visited_hash_set.used, i));
            if (c.grads) {
                ASSERT_EQ(g->grads[i], nullptr);
                ASSERT_EQ(g->grad_accs[i], nullptr);
            }
        }
        // every array lies inside the object
        const char * lo = (const char *) g;
        const char * hi = (const char *) dade_get_mem_buffer(ctx) + dade_used_mem(ctx);
        // The pointer steps in words of the bit set, so this is the address just behind its last
        // word. It must not pass the end of the used pool.
        const char * last_word = (const char *) (g->visited_hash_set.used + dade_bitset_size(g->visited_hash_set.size));
        EXPECT_TRUE(last_word <= hi && (const char *) g->nodes > lo);
    }
}

TEST(CoreGraph, DefaultGraph) {
    Ctx ctx(dade_graph_overhead());
    dade_cgraph * g = dade_new_graph(ctx);
    EXPECT_EQ(dade_graph_size(g), DADE_DEFAULT_GRAPH_SIZE);
    // The default size doubled is rounded up to this step by dade_hash_size.
    EXPECT_EQ(g->visited_hash_set.size, 4099u);
    EXPECT_EQ(g->grads, nullptr);
}

TEST(CoreGraphDeathTest, GraphThatDoesNotFitAborts) {
    // The pool is 16 bytes short. The allocator first logs the shortage and returns null, and the
    // graph code then fails its own check on the object, so both texts appear in this order.
    EXPECT_DEATH(
        {
            Ctx ctx(dade_graph_overhead_custom(16, false) - 16);
            dade_new_graph_custom(ctx, 16, false);
        },
        "not enough space in the context's memory pool.*" + graph_assert_re("obj != NULL"));
}

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

// Unnamed tensors take their place in the graph as their name, numbered past
// one digit the way printf numbers them; a named one keeps its name.
TEST(CoreGraph, ExpandNumbersUnnamedTensorsPastOneDigit) {
    Ctx           ctx(1 << 20, true);
    dade_tensor * cur = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    // Each round adds one node and one new leaf. Twelve rounds give 12 nodes and, with the
    // starting tensor, 13 leafs.
    for (int i = 0; i < 12; ++i) {
        cur = dade_add(ctx, cur, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4));
    }
    // Named before the expansion, so the last node keeps "out" and node_11 is not handed out.
    dade_set_name(cur, "out");
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, cur);
    ASSERT_EQ(dade_graph_n_nodes(g), 12);
    char want[DADE_MAX_NAME];
    for (int i = 0; i < 11; ++i) {
        snprintf(want, sizeof(want), "node_%d", i);
        EXPECT_STREQ(dade_graph_node(g, i)->name, want);
    }
    EXPECT_STREQ(dade_graph_node(g, 11)->name, "out");
    // Covers both ends of the leaf list and the step from one digit to two between 9 and 10.
    for (const int i : { 0, 9, 10, 12 }) {
        snprintf(want, sizeof(want), "leaf_%d", i);
        EXPECT_EQ(dade_graph_get_tensor(g, want), g->leafs[i]);
    }
}

TEST(CoreGraph, ExpandListsLeafsAndNodesAndNamesThem) {
    Ctx ctx(1 << 20, true);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * c = dade_add(ctx, a, b);
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, c);

    // The sources are visited from left to right, so a comes before b. Leafs and nodes are
    // numbered separately, which is why both lists start at 0.
    EXPECT_EQ(leafs_of(g), (std::vector<dade_tensor *>{ a, b }));
    EXPECT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ c }));
    EXPECT_STREQ(a->name, "leaf_0");
    EXPECT_STREQ(b->name, "leaf_1");
    EXPECT_STREQ(c->name, "node_0");
    EXPECT_EQ(use_count(g, a), 1);
    EXPECT_EQ(use_count(g, b), 1);
    // Nothing in the graph reads c, so its count stays 0. The count stands for uses by other
    // tensors, not for visits.
    EXPECT_EQ(use_count(g, c), 0);
    EXPECT_TRUE(computes(c));
    EXPECT_FALSE(computes(a)); // leafs are never marked
    EXPECT_EQ(dade_graph_n_nodes(g), 1);
    EXPECT_EQ(dade_graph_nodes(g)[0], c);

    // a second expansion of the same tensor adds nothing
    dade_build_forward_expand(g, c);
    // c is already in the visited set, so the walk stops there. Otherwise the sources would be
    // counted again and the use count of a would become 2.
    EXPECT_EQ(g->n_nodes, 1);
    EXPECT_EQ(g->n_leafs, 2);
    EXPECT_EQ(use_count(g, a), 1);
}

TEST(CoreGraph, ExistingNamesAreKept) {
    Ctx ctx(1 << 20, true);
    dade_tensor * a = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "input");
    dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * c = dade_set_name(dade_add(ctx, a, b), "sum");
    dade_tensor * d = dade_mul(ctx, c, b);
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, d);
    EXPECT_STREQ(a->name, "input");
    // The number is the position in the list and not a count of unnamed tensors. The named a holds
    // position 0, so b becomes leaf_1, and d becomes node_1 behind the named c.
    EXPECT_STREQ(b->name, "leaf_1");
    EXPECT_STREQ(c->name, "sum");
    EXPECT_STREQ(d->name, "node_1");
    // One use comes from the addition and one from the multiplication.
    EXPECT_EQ(use_count(g, b), 2);
    EXPECT_EQ(dade_graph_get_tensor(g, "sum"), c);
    EXPECT_EQ(dade_graph_get_tensor(g, "leaf_1"), b);
    EXPECT_EQ(dade_graph_get_tensor(g, "nothing"), nullptr);
}

TEST(CoreGraph, LookupPrefersLeafs) {
    Ctx ctx(1 << 20, true);
    dade_tensor * a = dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "x");
    dade_tensor * c = dade_set_name(dade_add(ctx, a, a), "x");
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, c);
    // A leaf and a node carry the same name here. The lookup returns the leaf, so such a node
    // cannot be reached by its name.
    EXPECT_EQ(dade_graph_get_tensor(g, "x"), a);
}

TEST(CoreGraph, RightToLeftOrderVisitsLaterSourcesFirst) {
    Ctx ctx(1 << 20, true);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * c = dade_add(ctx, a, b);
    dade_cgraph * g = dade_new_graph(ctx);
    // Has to be set before the expansion, because the walk reads it while it lists the tensors.
    g->order = DADE_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    dade_build_forward_expand(g, c);
    EXPECT_EQ(leafs_of(g), (std::vector<dade_tensor *>{ b, a }));
    EXPECT_STREQ(b->name, "leaf_0");
}

TEST(CoreGraph, UseCountsCountEveryReference) {
    Ctx ctx(1 << 20, true);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * sq = dade_mul(ctx, a, a);
    dade_tensor * out = dade_add(ctx, sq, sq);
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, out);
    // a appears twice as a source of the same operator and counts twice, although it is listed
    // only once as a leaf.
    EXPECT_EQ(use_count(g, a), 2);
    EXPECT_EQ(use_count(g, sq), 2);
    EXPECT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ sq, out }));
}

TEST(CoreGraph, ParametersAreNodes) {
    Ctx ctx(1 << 20, true);
    dade_tensor * w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    // The role must be set before the expansion. Without it w has no operator and would be listed
    // as a leaf.
    dade_set_param(w);
    dade_tensor * y = dade_mul(ctx, x, w);
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, y);
    EXPECT_EQ(leafs_of(g), (std::vector<dade_tensor *>{ x }));
    // w comes first because a tensor is listed only after its sources.
    EXPECT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ w, y }));
    EXPECT_STREQ(w->name, "node_0");
    EXPECT_FALSE(computes(w)); // it has no operator
}

TEST(CoreGraph, ExpandingALeafAddsOnlyTheLeaf) {
    Ctx ctx(1 << 20, true);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, a);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(leafs_of(g), (std::vector<dade_tensor *>{ a }));
}

TEST(CoreGraph, OrderWithoutComputeThenExpand) {
    Ctx ctx(1 << 20, true);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * b = dade_add(ctx, a, a);
    dade_tensor * c = dade_mul(ctx, b, a);
    dade_cgraph * g = dade_new_graph(ctx);
    // Lists the tensors in the same order as an expansion but leaves the compute flag off.
    dade_build_forward_order(g, c);
    EXPECT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ b, c }));
    EXPECT_FALSE(computes(b));
    EXPECT_FALSE(computes(c));
    dade_build_forward_expand(g, c);
    // The second call meets only known tensors, so the list keeps its two nodes and just the flags
    // are added.
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_TRUE(computes(b));
    EXPECT_TRUE(computes(c));
}

TEST(CoreGraph, SelectMarksOnlyTheChosenAlternative) {
    Ctx ctx(1 << 20, true);
    dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * shared = dade_add(ctx, x, x);
    dade_tensor * alt0_inner = dade_mul(ctx, shared, x);
    dade_tensor * alt0 = dade_sub(ctx, alt0_inner, x);
    dade_tensor * alt1 = dade_div(ctx, shared, x);
    dade_tensor * alts[2] = { alt0, alt1 };

    dade_cgraph * g = dade_new_graph(ctx);
    EXPECT_EQ(dade_build_forward_select(g, alts, 2, 1), alt1);
    // All alternatives are listed in array order with their sources, chosen or not. shared is met
    // first through alt0 and is not repeated for alt1.
    EXPECT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ shared, alt0_inner, alt0, alt1 }));
    EXPECT_TRUE(computes(alt1));
    EXPECT_TRUE(computes(shared)); // shared with the chosen one
    EXPECT_FALSE(computes(alt0));
    EXPECT_FALSE(computes(alt0_inner));

    // the same list whatever the index
    Ctx ctx2(1 << 20, true);
    dade_cgraph * g0 = dade_new_graph(ctx2);
    // The flags live on the tensors and not in the graph, so the marks left by the first selection
    // must be cleared before a second graph can be checked.
    alt0->flags = alt0_inner->flags = alt1->flags = shared->flags = 0;
    dade_build_forward_select(g0, alts, 2, 0);
    // Only the marks depend on the index, so both selections give the same node list.
    EXPECT_EQ(nodes_of(g0), nodes_of(g));
    EXPECT_TRUE(computes(alt0));
    EXPECT_TRUE(computes(alt0_inner));
    EXPECT_FALSE(computes(alt1));

    // a later expansion marks an alternative without adding nodes
    dade_build_forward_expand(g, alt0);
    EXPECT_EQ(g->n_nodes, 4);
    EXPECT_TRUE(computes(alt0));
    EXPECT_TRUE(computes(alt0_inner));
}

TEST(CoreGraphDeathTest, BuildChecks) {
    // With one alternative the valid index is 0 alone, so 1 is the first one past the end. The
    // next case tries -1.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_tensor * alts[1] = { dade_add(ctx, a, a) };
            dade_build_forward_select(dade_new_graph(ctx), alts, 1, 1);
        },
        graph_assert_re("idx >= 0 && idx < n_tensors"));
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_tensor * alts[1] = { dade_add(ctx, a, a) };
            dade_build_forward_select(dade_new_graph(ctx), alts, 1, -1);
        },
        graph_assert_re("idx >= 0 && idx < n_tensors"));
    // The graph has room for two leafs. a and b fill it, and c is the third, while only one node
    // has been listed by then.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_tensor * c = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_build_forward_expand(dade_new_graph_custom(ctx, 2, false), dade_add(ctx, dade_add(ctx, a, b), c));
        },
        graph_assert_re("cgraph->n_leafs < cgraph->size"));
    // Here a is the only leaf, so the node limit is the one reached: b and c fill the two places
    // and the final sum finds none.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_tensor * b = dade_add(ctx, a, a);
            dade_tensor * c = dade_add(ctx, b, b);
            dade_build_forward_expand(dade_new_graph_custom(ctx, 2, false), dade_add(ctx, c, c));
        },
        graph_assert_re("cgraph->n_nodes < cgraph->size"));
    // a data tensor that claims a computed source ends up as a leaf behind
    // that source, so the requested tensor is not the last node
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_tensor * odd = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            odd->src[0] = dade_add(ctx, a, a);
            dade_build_forward_expand(dade_new_graph(ctx), odd);
        },
        graph_assert_re("cgraph->nodes[cgraph->n_nodes - 1] == tensor"));
}

// ---------------------------------------------------------------------------
// Accessors, uid
// ---------------------------------------------------------------------------

TEST(CoreGraph, NodeIndexing) {
    Ctx ctx(1 << 20, true);
    dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * b = dade_add(ctx, a, a);
    dade_tensor * c = dade_mul(ctx, b, b);
    // Room for three nodes, which leaves one place for the tensor that is appended by hand below.
    dade_cgraph * g = dade_new_graph_custom(ctx, 3, false);
    dade_build_forward_expand(g, c);
    EXPECT_EQ(dade_graph_node(g, 0), b);
    EXPECT_EQ(dade_graph_node(g, 1), c);
    // A negative index counts from the end: -1 means position 2 - 1 = 1, and -2 means position 0.
    EXPECT_EQ(dade_graph_node(g, -1), c);
    EXPECT_EQ(dade_graph_node(g, -2), b);

    dade_tensor * extra = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    // Only appends to the node list. The tensor gets no slot in the visited set, no flag and no
    // name, so it has no use count or gradient either.
    dade_graph_add_node(g, extra);
    EXPECT_EQ(dade_graph_node(g, -1), extra);
    EXPECT_FALSE(dade_hash_contains(&g->visited_hash_set, extra)); // no walk
    EXPECT_EQ(extra->flags, 0);
    EXPECT_STREQ(extra->name, "");
}

TEST(CoreGraphDeathTest, NodeIndexOutOfRangeAborts) {
    struct Case { int index; const char * cond; };
    // The graph built below has two nodes. Index 2 is the first past the end, and -3 gives 2 - 3 =
    // -1, which fails the other check.
    const Case cases[] = { { 2, "i < cgraph->n_nodes" }, { 5, "i < cgraph->n_nodes" }, { -3, "cgraph->n_nodes + i >= 0" } };
    for (const Case & c : cases) {
        EXPECT_DEATH(
            {
                Ctx ctx(1 << 20, true);
                dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
                dade_cgraph * g = dade_new_graph(ctx);
                dade_build_forward_expand(g, dade_mul(ctx, dade_add(ctx, a, a), a));
                dade_graph_node(g, c.index);
            },
            graph_assert_re(c.cond));
    }
    // The single place is taken by the first call, so the second one must abort instead of writing
    // past the array.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_cgraph * g = dade_new_graph_custom(ctx, 1, false);
            dade_graph_add_node(g, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4));
            dade_graph_add_node(g, dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4));
        },
        graph_assert_re("cgraph->size > cgraph->n_nodes"));
}

TEST(CoreGraph, UidsAreUniqueAcrossThreads) {
    const uint64_t first = dade_graph_next_uid();
    // New graph records and views carry uid 0, so an id handed out here cannot be confused with
    // theirs.
    EXPECT_GE(first, 1u);
    EXPECT_EQ(dade_graph_next_uid(), first + 1);
    std::vector<uint64_t> got[2];
    // Each thread writes to its own vector, so the id counter is the only thing they share. The
    // vectors are read after both joins.
    std::thread t0([&] { for (int i = 0; i < 1000; i++) got[0].push_back(dade_graph_next_uid()); });
    std::thread t1([&] { for (int i = 0; i < 1000; i++) got[1].push_back(dade_graph_next_uid()); });
    t0.join();
    t1.join();
    std::set<uint64_t> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    // The set drops duplicates, so 2000 entries mean that none of the ids was handed out twice.
    EXPECT_EQ(all.size(), 2000u);
    // first and first + 1 were taken above, so the smallest id from the threads must lie beyond
    // them.
    EXPECT_GT(*all.begin(), first + 1);
}

// ---------------------------------------------------------------------------
// Roles
// ---------------------------------------------------------------------------

TEST(CoreGraph, RoleFlags) {
    Ctx ctx(1 << 20);
    dade_tensor * in = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_set_input(in);
    dade_set_param(in);
    // Setting a second role adds its bit and keeps the first, so roles can be combined.
    EXPECT_EQ(in->flags, DADE_TENSOR_FLAG_INPUT | DADE_TENSOR_FLAG_PARAM);

    dade_tensor * loss = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    dade_set_loss(loss);
    EXPECT_EQ(loss->flags, DADE_TENSOR_FLAG_LOSS);
    dade_tensor * loss_node = dade_add(ctx, loss, loss);
    dade_set_loss(loss_node); // an operator is allowed
    EXPECT_TRUE(loss_node->flags & DADE_TENSOR_FLAG_LOSS);
}

TEST(CoreGraph, OutputMarksTheTensorAndItsOwner) {
    Ctx ctx(1 << 20);
    dade_tensor * base = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16);
    dade_tensor * v1 = dade_view_tensor(ctx, base);
    const int64_t ne[1] = { 4 };
    // A view of four floats that starts 8 bytes in, at the third float. It is made from v1, which
    // is itself a view of base.
    dade_tensor * v2 = dade_new_tensor_impl(ctx, DADE_TYPE_F32, 1, ne, nullptr, v1, 8);

    dade_set_output(v1);
    EXPECT_TRUE(v1->flags & DADE_TENSOR_FLAG_OUTPUT);
    EXPECT_TRUE(base->flags & DADE_TENSOR_FLAG_OUTPUT);

    // Clears the marks of the first call, since the checks on base and v1 below would otherwise
    // see old flags.
    v1->flags = base->flags = 0;
    dade_set_output(v2); // a view of a view: the intermediate view is not on the chain
    EXPECT_TRUE(v2->flags & DADE_TENSOR_FLAG_OUTPUT);
    EXPECT_TRUE(base->flags & DADE_TENSOR_FLAG_OUTPUT);
    EXPECT_FALSE(v1->flags & DADE_TENSOR_FLAG_OUTPUT);

    dade_tensor * plain = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 2);
    dade_set_output(plain);
    EXPECT_EQ(plain->flags, DADE_TENSOR_FLAG_OUTPUT);
}

TEST(CoreGraphDeathTest, RoleChecks) {
    // Inputs and parameters hold values supplied from outside, so the result of an operator is
    // refused for either role.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_set_input(dade_add(ctx, a, a));
        },
        graph_assert_re("tensor->op == DADE_OP_NONE"));
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_set_param(dade_add(ctx, a, a));
        },
        graph_assert_re("tensor->op == DADE_OP_NONE"));
    // A shape of 1 by 2 has two elements, so it fails the scalar check although its type is right.
    // The next case has one element but the wrong type.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_set_loss(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, 2));
        },
        graph_assert_re("dade_is_scalar(tensor)"));
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_set_loss(dade_new_tensor_1d(ctx, DADE_TYPE_F16, 1));
        },
        graph_assert_re("tensor->type == DADE_TYPE_F32"));
}

// ---------------------------------------------------------------------------
// View, copy, duplicate, clear
// ---------------------------------------------------------------------------

namespace {

// a -> b = a + a -> c = b * a -> d = c - b, with gradients slots filled
struct Chain {
    // The context is the first member, so it is constructed before the tensors that are placed in
    // it. All pointers of this struct lead into that context and are valid only as long as the
    // struct lives.
    Ctx ctx{ 1 << 20, true };
    dade_tensor * a, * b, * c, * d;
    dade_cgraph * g;
    explicit Chain(bool grads) {
        a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
        b = dade_add(ctx, a, a);
        c = dade_mul(ctx, b, a);
        d = dade_sub(ctx, c, b);
        // Size 8 is ample for the three nodes b, c, d and the leaf a. Their use counts are 3 for a
        // (twice in b, once in c), 2 for b, 1 for c and 0 for d.
        g = dade_new_graph_custom(ctx, 8, grads);
        g->order = DADE_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;
        dade_build_forward_expand(g, d);
        if (grads) {
            for (dade_tensor * t : { b, c, d }) {
                // Slots exist only once the tensors have been visited, so the gradients are filled
                // in after the expansion. The leaf a gets none.
                const size_t i = dade_hash_find(&g->visited_hash_set, t);
                g->grads[i] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
                g->grad_accs[i] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            }
        }
    }
};

} // namespace

TEST(CoreGraph, ViewSharesTheArrays) {
    Chain ch(false);
    // The range is half open: positions 1 and 2, which are c and d.
    dade_cgraph v = dade_graph_view(ch.g, 1, 3);
    // With size 0 the view cannot take further nodes, as dade_graph_add_node requires size to be
    // greater than n_nodes.
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.n_nodes, 2);
    EXPECT_EQ(v.n_leafs, 0);
    EXPECT_EQ(v.nodes, ch.g->nodes + 1);
    EXPECT_EQ(v.nodes[0], ch.c);
    EXPECT_EQ(v.nodes[1], ch.d);
    EXPECT_EQ(v.leafs, nullptr);
    EXPECT_EQ(v.grads, nullptr);
    EXPECT_EQ(v.grad_accs, nullptr);
    // The arrays are shared and not copied, so use counts and lookups work through the view, and
    // the view is usable only while the original graph exists.
    EXPECT_EQ(v.use_counts, ch.g->use_counts);
    EXPECT_EQ(v.visited_hash_set.keys, ch.g->visited_hash_set.keys);
    EXPECT_EQ(v.visited_hash_set.used, ch.g->visited_hash_set.used);
    EXPECT_EQ(v.order, ch.g->order);
    EXPECT_EQ(v.uid, 0u);
    // The index is counted within the view, whose last node is the one before the end of the
    // range.
    EXPECT_EQ(dade_graph_node(&v, -1), ch.d);
}

TEST(CoreGraph, CopyCarriesListsCountsAndGradients) {
    Chain ch(true);
    // Changed after the walk, so it does not reorder the lists. It only shows that the field is
    // copied.
    ch.g->order = DADE_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    ch.g->uid = 77;
    // Twice the size of the source, so the hash set is larger as well: at least 32 slots against
    // 17. A tensor's slot may differ between the two graphs, so the copy has to place each key
    // anew, and the checks below go through lookups.
    dade_cgraph * dst = dade_new_graph_custom(ch.ctx, 16, true);
    dst->uid = 5;
    dade_graph_cpy(ch.g, dst);

    EXPECT_EQ(nodes_of(dst), nodes_of(ch.g));
    EXPECT_EQ(leafs_of(dst), leafs_of(ch.g));
    EXPECT_EQ(dst->order, DADE_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT);
    EXPECT_EQ(dst->uid, 5u); // the identity stays the destination's
    for (dade_tensor * t : { ch.a, ch.b, ch.c, ch.d }) {
        EXPECT_EQ(use_count(dst, t), use_count(ch.g, t));
        EXPECT_EQ(dade_graph_get_grad(dst, t), dade_graph_get_grad(ch.g, t));
        EXPECT_EQ(dade_graph_get_grad_acc(dst, t), dade_graph_get_grad_acc(ch.g, t));
    }
    // Makes sure that the comparisons above did not merely find null on both sides.
    EXPECT_NE(dade_graph_get_grad(dst, ch.c), nullptr);
    EXPECT_EQ(use_count(dst, ch.a), 3);
    EXPECT_EQ(use_count(dst, ch.b), 2);

    // no gradient arrays: no gradients
    Chain plain(false);
    EXPECT_EQ(dade_graph_get_grad(plain.g, plain.c), nullptr);
    EXPECT_EQ(dade_graph_get_grad_acc(plain.g, plain.c), nullptr);
    // a tensor outside the graph has none either
    dade_tensor * stranger = dade_new_tensor_1d(ch.ctx, DADE_TYPE_F32, 1);
    EXPECT_EQ(dade_graph_get_grad(ch.g, stranger), nullptr);
}

TEST(CoreGraph, CopyClearsGradientsTheSourceLacks) {
    Chain ch(false);
    dade_cgraph * dst = dade_new_graph_custom(ch.ctx, 8, true);
    // Puts a pointer into every slot, even the vacant ones, because the copy must clear the whole
    // array and not only the slots of the copied tensors.
    for (size_t i = 0; i < dst->visited_hash_set.size; i++) {
        dst->grads[i] = ch.a; // stale
        dst->grad_accs[i] = ch.a;
    }
    dade_graph_cpy(ch.g, dst);
    for (size_t i = 0; i < dst->visited_hash_set.size; i++) {
        ASSERT_EQ(dst->grads[i], nullptr);
        ASSERT_EQ(dst->grad_accs[i], nullptr);
    }
}

TEST(CoreGraph, CopyIntoAGraphThatAlreadyHoldsSomeTensors) {
    Chain ch(true);
    // the destination already met a and b (with other counts) while building
    dade_cgraph * dst = dade_new_graph_custom(ch.ctx, 8, true);
    dade_tensor * other = dade_add(ch.ctx, ch.b, ch.b);
    dade_build_forward_expand(dst, other);
    // These are the counts of b + b on top of b = a + a. In the source graph a has 3 uses, so a
    // count taken over from here would be noticed.
    ASSERT_EQ(use_count(dst, ch.b), 2);
    ASSERT_EQ(use_count(dst, ch.a), 2);
    dade_graph_clear(dst); // clearing keeps nothing behind...
    dade_build_forward_order(dst, ch.b); // ...but a fresh walk puts a and b back
    // b is the end of this walk, so it occupies a slot but has no users yet.
    ASSERT_EQ(use_count(dst, ch.b), 0);

    dade_graph_cpy(ch.g, dst);
    // every tensor has exactly one slot, holding the source's count
    for (dade_tensor * t : { ch.a, ch.b, ch.c, ch.d }) {
        EXPECT_EQ(use_count(dst, t), use_count(ch.g, t));
        EXPECT_EQ(dade_graph_get_grad(dst, t), dade_graph_get_grad(ch.g, t));
    }
    size_t occupied = 0;
    for (size_t i = 0; i < dst->visited_hash_set.size; i++) {
        // Adds one for each occupied slot. A second entry for a or b would raise the total to 5 or
        // more.
        occupied += dade_bitset_get(dst->visited_hash_set.used, i);
    }
    EXPECT_EQ(occupied, 4u);
}

TEST(CoreGraphDeathTest, CopyChecks) {
    // The source has two leafs and the destination room for one. Its single node would fit, so the
    // leaf check is the one that fires.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_tensor * b = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_cgraph * src = dade_new_graph_custom(ctx, 4, false);
            dade_build_forward_expand(src, dade_add(ctx, a, b));
            dade_graph_cpy(src, dade_new_graph_custom(ctx, 1, false));
        },
        graph_assert_re("dst->size >= src->n_leafs"));
    // One leaf fits, but the three nodes of the chain exceed a size of 2.
    EXPECT_DEATH(
        {
            Chain ch(false);
            dade_graph_cpy(ch.g, dade_new_graph_custom(ch.ctx, 2, false));
        },
        graph_assert_re("dst->size >= src->n_nodes"));
    // The destination is as large as the source, so the checks on nodes and leafs pass and only
    // the altered set size can fail.
    EXPECT_DEATH(
        {
            Chain ch(false);
            dade_cgraph * dst = dade_new_graph_custom(ch.ctx, 8, false);
            dst->visited_hash_set.size = 5; // pretend a smaller set
            dade_graph_cpy(ch.g, dst);
        },
        graph_assert_re("dst->visited_hash_set.size >= src->visited_hash_set.size"));
    // The source has gradient arrays and the destination has none, so there would be nowhere to
    // put the gradients.
    EXPECT_DEATH(
        {
            Chain ch(true);
            dade_graph_cpy(ch.g, dade_new_graph_custom(ch.ctx, 8, false));
        },
        graph_assert_re("dst->grads != NULL"));
}

TEST(CoreGraph, Duplicate) {
    Chain ch(false);
    const size_t used = dade_used_mem(ch.ctx);
    dade_cgraph * d = dade_graph_dup(ch.ctx, ch.g, false);
    // The duplicate costs one graph record of the source's size. The tensors are referred to and
    // not copied.
    EXPECT_EQ(dade_used_mem(ch.ctx) - used, dade_graph_overhead_custom(8, false));
    EXPECT_EQ(d->size, ch.g->size);
    EXPECT_EQ(d->grads, nullptr);
    EXPECT_EQ(nodes_of(d), nodes_of(ch.g));

    // The flag asks for gradient arrays even though the source has none, so they exist but hold
    // only null.
    dade_cgraph * forced = dade_graph_dup(ch.ctx, ch.g, true);
    EXPECT_NE(forced->grads, nullptr);
    EXPECT_EQ(dade_graph_get_grad(forced, ch.c), nullptr);

    Chain gr(true);
    // The flag can add gradient arrays but does not remove them: a source that has them passes
    // them on even with false.
    dade_cgraph * kept = dade_graph_dup(gr.ctx, gr.g, false);
    ASSERT_NE(kept->grads, nullptr);
    EXPECT_EQ(dade_graph_get_grad_acc(kept, gr.d), dade_graph_get_grad_acc(gr.g, gr.d));
}

TEST(CoreGraph, ClearAllowsARebuild) {
    Chain ch(false);
    dade_graph_clear(ch.g);
    EXPECT_EQ(ch.g->n_nodes, 0);
    EXPECT_EQ(ch.g->n_leafs, 0);
    EXPECT_FALSE(dade_hash_contains(&ch.g->visited_hash_set, ch.a));
    // Builds up to c only, so d must not show up again from the earlier graph.
    dade_build_forward_expand(ch.g, ch.c);
    EXPECT_EQ(nodes_of(ch.g), (std::vector<dade_tensor *>{ ch.b, ch.c }));
    EXPECT_STREQ(ch.b->name, "node_0"); // names given before stay
    // Two uses in b and one in c. Had the old counts survived the clearing, the sum would be 6.
    EXPECT_EQ(use_count(ch.g, ch.a), 3);
}

// ---------------------------------------------------------------------------
// Zeroing
// ---------------------------------------------------------------------------

TEST(CoreGraph, SetZero) {
    Ctx ctx(1 << 20);
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 3, 2);
    float * d = dade_get_data_f32(t);
    for (int i = 0; i < 6; i++) {
        // The values run from 1 to 6, so none is zero before the call.
        d[i] = 1.0f + i;
    }
    // Allocated right after t in the same pool and checked afterwards, to notice a write past the
    // end of t.
    dade_tensor * guard = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_get_data_f32(guard)[0] = 9.0f;
    EXPECT_EQ(dade_set_zero(t), t);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(d[i], 0.0f);
    }
    EXPECT_EQ(dade_get_data_f32(guard)[0], 9.0f);

    // an empty tensor is returned untouched, even without data
    dade_set_no_alloc(ctx, true);
    dade_tensor * empty = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 0, 3);
    EXPECT_EQ(dade_set_zero(empty), empty);
}

TEST(CoreGraph, SetZeroInABackendBuffer) {
    Ctx ctx(1 << 20, true);
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 5, 2);
    dade_tensor * guard = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 3);
    // Created after both tensors, so that both get memory in the buffer.
    HostBuffer buf(ctx);
    // Confirms that the tensor belongs to a buffer, so the zeroing below is tested on that route
    // and not on plain context memory.
    ASSERT_NE(t->buffer, nullptr);
    write_f32(t, std::vector<float>(10, 2.5f));
    write_f32(guard, std::vector<float>(3, 7.0f));
    EXPECT_EQ(dade_set_zero(t), t);
    EXPECT_EQ(read_f32(t), std::vector<float>(10, 0.0f));
    EXPECT_EQ(read_f32(guard), std::vector<float>(3, 7.0f));
}

TEST(CoreGraphDeathTest, SetZeroWithoutDataAborts) {
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            dade_set_zero(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4));
        },
        assert_re("dade/src/dade-graph-reset.cpp", "tensor->data"));
}

TEST(CoreGraph, ResetPreparesATrainingStep) {
    Ctx ctx(1 << 20);
    dade_tensor * w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_set_param(w);
    dade_tensor * m = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * v = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * y = dade_mul(ctx, w, w);
    dade_tensor * loss = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    // The sum is put together by hand, by setting the operator and source on a data tensor.
    // Nothing is computed in this test; only the shape of the graph matters.
    loss->op = DADE_OP_SUM;
    loss->src[0] = y;
    dade_set_loss(loss);
    // an optimiser step node reading the moments as sources 2 and 3
    dade_tensor * step = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    step->op = DADE_OP_OPT_STEP_ADAMW;
    step->src[0] = w;
    step->src[1] = w;
    step->src[2] = m;
    step->src[3] = v;

    dade_cgraph * g = dade_new_graph_custom(ctx, 16, true);
    dade_build_forward_expand(g, loss);
    // The step is added to the same graph. It reaches w, which is already listed, and brings in m
    // and v, which the loss does not use.
    dade_build_forward_expand(g, step);

    auto fill = [](dade_tensor * t, float value) {
        for (int64_t i = 0; i < dade_nelements(t); i++) {
            dade_get_data_f32(t)[i] = value;
        }
    };
    dade_tensor * acc_w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * acc_y = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_tensor * acc_loss = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    // The accumulators are attached after both expansions, because the lookup needs slots that are
    // already occupied.
    g->grad_accs[dade_hash_find(&g->visited_hash_set, w)] = acc_w;
    g->grad_accs[dade_hash_find(&g->visited_hash_set, y)] = acc_y;
    g->grad_accs[dade_hash_find(&g->visited_hash_set, loss)] = acc_loss;
    // 5 differs from both expected results, 0 and 1, so an accumulator that the reset skips is
    // noticed.
    for (dade_tensor * t : { m, v, acc_w, acc_y, acc_loss, w }) {
        fill(t, 5.0f);
    }

    dade_graph_reset(g);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(dade_get_data_f32(m)[i], 0.0f);
        EXPECT_EQ(dade_get_data_f32(v)[i], 0.0f);
        EXPECT_EQ(dade_get_data_f32(acc_w)[i], 0.0f);
        EXPECT_EQ(dade_get_data_f32(acc_y)[i], 0.0f);
        EXPECT_EQ(dade_get_data_f32(w)[i], 5.0f); // tensor data outside the step is left alone
    }
    // The gradient of the loss with respect to itself is 1, so its accumulator starts there while
    // the others start at 0.
    EXPECT_EQ(dade_get_data_f32(acc_loss)[0], 1.0f);

    // accumulators in a backend buffer are written through the buffer
    Ctx records(1 << 20, true);
    dade_tensor * x = dade_new_tensor_1d(records, DADE_TYPE_F32, 1);
    dade_tensor * l2 = dade_add(records, x, x);
    dade_set_loss(l2);
    dade_tensor * acc_l2 = dade_new_tensor_1d(records, DADE_TYPE_F32, 1);
    dade_tensor * acc_x2 = dade_new_tensor_1d(records, DADE_TYPE_F32, 1);
    // Comes after the accumulators have been created, since they need memory in the buffer. The
    // tensors in this context have none of their own.
    HostBuffer buf(records);
    // Set before the expansion below, so that x is listed as a node, like w above.
    dade_set_param(x);
    dade_cgraph * g2 = dade_new_graph_custom(ctx, 4, true);
    dade_build_forward_expand(g2, l2);
    g2->grad_accs[dade_hash_find(&g2->visited_hash_set, l2)] = acc_l2;
    g2->grad_accs[dade_hash_find(&g2->visited_hash_set, x)] = acc_x2;
    write_f32(acc_l2, { 9.0f });
    write_f32(acc_x2, { 9.0f });
    dade_graph_reset(g2);
    EXPECT_EQ(read_f32(acc_l2), std::vector<float>{ 1.0f });
    EXPECT_EQ(read_f32(acc_x2), std::vector<float>{ 0.0f });

    dade_graph_reset(nullptr); // nothing to do
}

TEST(CoreGraphDeathTest, ResetChecks) {
    EXPECT_DEATH(
        {
            Chain ch(false);
            dade_graph_reset(ch.g);
        },
        assert_re("dade/src/dade-graph-reset.cpp", "cgraph->grads != NULL"));
    // The accumulator of the loss is F16. The starting value is written as a 32-bit float, so
    // another type is refused.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
            dade_tensor * loss = dade_add(ctx, x, x);
            dade_set_loss(loss);
            dade_cgraph * g = dade_new_graph_custom(ctx, 4, true);
            dade_build_forward_expand(g, loss);
            g->grad_accs[dade_hash_find(&g->visited_hash_set, loss)] = dade_new_tensor_1d(ctx, DADE_TYPE_F16, 1);
            dade_graph_reset(g);
        },
        assert_re("dade/src/dade-graph-reset.cpp", "grad_acc->type == DADE_TYPE_F32"));
    // The type is right this time, but the accumulator has two elements where the loss has one.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
            dade_tensor * loss = dade_add(ctx, x, x);
            dade_set_loss(loss);
            dade_cgraph * g = dade_new_graph_custom(ctx, 4, true);
            dade_build_forward_expand(g, loss);
            g->grad_accs[dade_hash_find(&g->visited_hash_set, loss)] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 2);
            dade_graph_reset(g);
        },
        assert_re("dade/src/dade-graph-reset.cpp", "dade_is_scalar(grad_acc)"));
}

}  // namespace test_core_graph

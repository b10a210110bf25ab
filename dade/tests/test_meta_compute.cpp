// The meta backend computing graphs over several CPU-backed devices: matrix
// products split either way with partial results summed, where the graph is
// cut, the all-reduce over 2 to 6 devices, and the per-device graph cache.

#include "test_meta_util.h"

#include "dade-alloc.h"
#include "dade-ops-basic.h"

#include <cmath>
#include <functional>

namespace test_meta_compute {

using namespace meta_test;

namespace {

// This initialiser runs before main, so the death-test configuration is in place by the time the
// EXPECT_DEATH tests further down start.
const bool death_ok = backend_test::configure_death_tests();

// Mixes the name one byte at a time, XOR first and multiply second, with unsigned wraparound. The
// cast to uint8_t keeps the result independent of whether char is signed. A given name yields the
// same seed in both environments, which is why separately built CPU and meta graphs hold equal
// data.
uint32_t name_seed(const std::string & name) {
    uint32_t h = 2166136261u;
    for (char c : name) {
        h = (h ^ (uint8_t) c) * 16777619u;
    }
    return h;
}

// One graph, built by the same recipe on the CPU backend or on a meta
// backend, with weights and inputs filled from their names.
struct Env {
    // Borrowed, not owned. A meta backend gets this pointer as the user data of Plan::callback, so
    // the plan has to outlive the environment.
    Plan * plan;
    // Must stay declared before devs. Members are initialised in declaration order, so d.empty()
    // is read here before the next member moves d away. With the two swapped, a meta environment
    // would see an empty vector and turn into a CPU one.
    bool   meta;
    std::vector<dade_backend_dev_t> devs;

    Ctx wctx{ true, 1 << 20 };
    Ctx gctx{ true, 4 << 20 };
    dade_backend_t        backend = nullptr;
    dade_backend_buffer_t wbuf    = nullptr;
    dade_gallocr_t        galloc  = nullptr;
    struct dade_cgraph *  graph   = nullptr;
    // Host copies of the weight bytes, held until build() has given the tensors storage. Tests
    // also read them back as the reference values.
    std::vector<std::pair<struct dade_tensor *, std::vector<char>>> weight_data;
    std::vector<std::pair<struct dade_tensor *, std::vector<char>>> input_data;

    // A CPU environment (devs empty) or a meta one over devs.
    Env(Plan * p, std::vector<dade_backend_dev_t> d) : plan(p), meta(!d.empty()), devs(std::move(d)) {
        // An empty device list selects the plain CPU backend with one thread, which serves as the
        // reference. Otherwise one meta backend is opened over the listed devices, with the plan
        // deciding how tensors are split.
        if (meta) {
            backend = dade_backend_dev_init(dade_backend_meta_device(devs.data(), devs.size(), Plan::callback, plan), nullptr);
        } else {
            backend = dade_backend_cpu_init();
            dade_backend_cpu_set_n_threads(backend, 1);
        }
    }
    // Releases the allocator and the weight buffer while the backend they came from still exists.
    // The two contexts holding the tensor descriptions go last, as members are destroyed after
    // this body.
    ~Env() {
        dade_gallocr_free(galloc);
        dade_backend_buffer_free(wbuf);
        dade_backend_free(backend);
    }

    // Derives n floats from the name alone: seed % 5 gives a second argument between 1 and 2 in
    // steps of 0.25, seed % 7 a third between -6 and 0. Because of this, the order in which a
    // recipe creates its tensors does not affect their contents.
    static std::vector<char> values_for(const std::string & name, int64_t n) {
        const uint32_t seed = name_seed(name);
        const std::vector<float> v = iota_values((size_t) n, 1.0f + (float) (seed % 5) / 4.0f, -(float) (seed % 7));
        std::vector<char> bytes(v.size() * sizeof(float));
        memcpy(bytes.data(), v.data(), bytes.size());
        return bytes;
    }
    // Only describes the tensor and records its bytes. Nothing reaches a device until build()
    // allocates the weight context, so recipes must create their weights before build() runs.
    struct dade_tensor * weight(const char * name, std::vector<int64_t> ne) {
        struct dade_tensor * t = dade_new_tensor(wctx, DADE_TYPE_F32, (int) ne.size(), ne.data());
        dade_set_name(t, name);
        weight_data.push_back({ t, values_for(name, dade_nelements(t)) });
        return t;
    }
    // Unlike a weight, an input lives in the graph context, so it gets its memory from the graph
    // allocator and its data from set_inputs().
    struct dade_tensor * input(const char * name, std::vector<int64_t> ne) {
        struct dade_tensor * t = dade_new_tensor(gctx, DADE_TYPE_F32, (int) ne.size(), ne.data());
        dade_set_name(t, name);
        dade_set_input(t);
        input_data.push_back({ t, values_for(name, dade_nelements(t)) });
        return t;
    }
    // The values are given explicitly because they act as indices. The upload size follows v, not
    // ne, so v needs one entry per element: { 2, 3 } goes with six values, or 24 bytes.
    struct dade_tensor * input_i32(const char * name, std::vector<int64_t> ne, const std::vector<int32_t> & v) {
        struct dade_tensor * t = dade_new_tensor(gctx, DADE_TYPE_I32, (int) ne.size(), ne.data());
        dade_set_name(t, name);
        dade_set_input(t);
        std::vector<char> bytes(v.size() * sizeof(int32_t));
        memcpy(bytes.data(), v.data(), bytes.size());
        input_data.push_back({ t, bytes });
        return t;
    }
    dade_backend_buffer_type_t buft() const { return dade_backend_get_default_buffer_type(backend); }

    // Places the weights, then the graph of the given nodes (in this order).
    void build(const std::vector<struct dade_tensor *> & nodes) {
        // Weights get their storage and contents before the graph is allocated, since graph nodes
        // may be views into them, as in PartialViewIsSummedInPlace. A graph without weights leaves
        // wbuf null.
        if (!weight_data.empty()) {
            wbuf = dade_backend_alloc_ctx_tensors_from_buft(wctx, buft());
            ASSERT_NE(wbuf, nullptr);
            dade_backend_buffer_set_usage(wbuf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
            for (auto & wd : weight_data) {
                dade_backend_tensor_set(wd.first, wd.second.data(), 0, wd.second.size());
            }
        }
        graph = dade_new_graph_custom(gctx, 128, false);
        // Expanding the nodes one by one fixes their order in the graph, and the expected subgraph
        // offsets depend on it. An operand missing from the list is inserted just before the node
        // that uses it: in { t, q, u, v } with v = (u + q) + b, the inner sum becomes node 3 and v
        // node 4.
        for (struct dade_tensor * t : nodes) {
            dade_build_forward_expand(graph, t);
        }
        // Needs at least one node, so an empty graph cannot go through build().
        dade_set_output(graph->nodes[graph->n_nodes - 1]);
        galloc = dade_gallocr_new(buft());
        ASSERT_TRUE(dade_gallocr_alloc_graph(galloc, graph));
        set_inputs();
        // A nonzero identifier lets the meta backend recognise the graph on later compute() calls
        // and keep its per-device graphs. Tests that want a rebuild on every call set it to 0.
        graph->uid = dade_graph_next_uid();
    }
    // Uploads whatever input_data holds now, so a test can edit the bytes and call this again to
    // rerun the same graph with other inputs. The graph must already be allocated; weights are
    // left alone.
    void set_inputs() {
        for (auto & in : input_data) {
            dade_backend_tensor_set(in.first, in.second.data(), 0, in.second.size());
        }
    }
    enum dade_status compute() { return dade_backend_graph_compute(backend, graph); }

    // Reads the tensor as one whole, however it is spread over devices. The byte count assumes F32
    // elements.
    std::vector<float> get(const struct dade_tensor * t) const {
        std::vector<float> out((size_t) dade_nelements(t));
        dade_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
        return out;
    }
    dade_backend_meta_context * mctx() const { return backend_ctx(backend); }
    // Index of the first node of each subgraph, taken from device 0. { 0, 2 } means nodes 0 and 1
    // run first, then the partial result is summed, then node 2 onwards runs. The loop stops at
    // n_subgraphs because the arrays can keep a larger capacity from an earlier graph.
    std::vector<int32_t> offsets() const {
        std::vector<int32_t> out;
        for (size_t s = 0; s < mctx()->n_subgraphs; s++) {
            out.push_back(mctx()->backend_configs[0].cgraphs[s].offset);
        }
        return out;
    }
    int index_of(const struct dade_tensor * t) const {
        for (int i = 0; i < graph->n_nodes; i++) {
            if (graph->nodes[i] == t) {
                return i;
            }
        }
        return -1;
    }
};

// The tolerance is absolute up to magnitude 1 and relative above it: 1e-5 for a wanted 0.5, 2e-3
// for a wanted 200. Exact equality would be too strict, as splitting a dot product over devices
// changes the order of the additions. A failed ASSERT leaves only this function, so the caller
// carries on.
void expect_close(const std::vector<float> & got, const std::vector<float> & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        const float tol = 1e-5f * std::max(1.0f, std::fabs(want[i]));
        ASSERT_NEAR(got[i], want[i], tol) << "element " << i;
    }
}

// A graph recipe: builds the nodes in order (the last one is the result).
typedef std::function<std::vector<struct dade_tensor *>(Env &)> Recipe;

// Runs a recipe on the CPU and on a meta backend over devs, compares the
// results and hands the meta environment to check.
void run_both(Plan & plan, const std::vector<dade_backend_dev_t> & devs, const Recipe & recipe,
              const std::function<void(Env &)> & check = nullptr) {
    // The empty list makes this the CPU reference. The recipe is called once per environment, so
    // it must create everything through the Env it receives and keep no tensors between calls.
    Env cpu(&plan, {});
    const std::vector<struct dade_tensor *> cn = recipe(cpu);
    cpu.build(cn);
    ASSERT_EQ(cpu.compute(), DADE_STATUS_SUCCESS);

    Env m(&plan, devs);
    ASSERT_NE(m.backend, nullptr);
    const std::vector<struct dade_tensor *> mn = recipe(m);
    m.build(mn);
    ASSERT_EQ(m.compute(), DADE_STATUS_SUCCESS);
    // Only the last node is compared. Intermediate nodes are a matter for the check callback,
    // which runs while the meta environment is still alive.
    expect_close(m.get(mn.back()), cpu.get(cn.back()));
    if (check) {
        check(m);
    }
}

std::vector<int64_t> shares(size_t n, int64_t total) {
    // uneven shares, one device left empty from three devices on
    static const std::map<size_t, std::vector<int64_t>> table = {
        { 1, { 24 } }, { 2, { 10, 14 } }, { 3, { 8, 0, 16 } }, { 4, { 6, 2, 9, 7 } }, { 6, { 4, 4, 0, 8, 4, 4 } },
    };
    // The shares of each row add up to 24, the size of the split dimension in the tests that use
    // them. The rows for 3 and 6 devices contain a zero share. A count without a row, such as 5,
    // makes at() throw.
    std::vector<int64_t> s = table.at(n);
    EXPECT_EQ(total, 24);
    return s;
}

// The parameter is the number of devices.
class MetaCompute : public ::testing::TestWithParam<size_t> {};

}  // namespace

TEST_P(MetaCompute, ColumnSplitProduct) {
    const size_t n = GetParam();
    Plan plan;
    // Splitting W along dimension 1 gives each device some of the 24 output elements and the full
    // inner length of 16. With two devices, device 0 computes elements 0 to 9 of every result
    // column and device 1 elements 10 to 23. The pieces lie side by side, so nothing has to be
    // summed and one subgraph is enough.
    plan.states["W"] = split(1, shares(n, 24));
    run_both(plan, devices().handles(n), [](Env & e) {
        struct dade_tensor * w = e.weight("W", { 16, 24 });
        struct dade_tensor * x = e.input("x", { 16, 3 });
        return std::vector<struct dade_tensor *>{ dade_mul_mat(e.gctx, w, x) };
    }, [&](Env & m) {
        EXPECT_EQ(m.mctx()->n_subgraphs, 1u);
        EXPECT_EQ(dade_backend_meta_get_split_state(m.graph->nodes[0], false).axis, DADE_BACKEND_SPLIT_AXIS_0);
    });
}

TEST_P(MetaCompute, RowSplitProductIsSummedAtTheEnd) {
    const size_t n = GetParam();
    Plan plan;
    // Here the summed dimension itself is split, in the same way for both operands. With two
    // devices, device 0 adds up products 0 to 9 of each dot product and device 1 products 10 to
    // 23. Both get a full [10, 3] result that is only part of the total until the all-reduce.
    plan.states["W"] = split(0, shares(n, 24));
    plan.states["x"] = split(0, shares(n, 24));
    run_both(plan, devices().handles(n), [](Env & e) {
        struct dade_tensor * w = e.weight("W", { 24, 10 });
        struct dade_tensor * x = e.weight("x", { 24, 3 });
        return std::vector<struct dade_tensor *>{ dade_mul_mat(e.gctx, w, x) };
    }, [&](Env & m) {
        struct dade_tensor * y = m.graph->nodes[0];
        // The state describes how the node was computed, so it still reads partial although the
        // data has been summed by now. No node follows, hence the single subgraph with the sum
        // after it.
        EXPECT_EQ(dade_backend_meta_get_split_state(y, false).axis, DADE_BACKEND_SPLIT_AXIS_PARTIAL);
        EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0 }));
        // every device holds the total, not only the one reads come from
        const std::vector<float> total = m.get(y);
        for (size_t j = 0; j < n; j++) {
            std::vector<float> dj(total.size());
            // Reads device j's own tensor directly, bypassing the meta backend's combined view.
            dade_backend_tensor_get(dade_backend_meta_buffer_simple_tensor(y, j), dj.data(), 0, dj.size() * sizeof(float));
            expect_close(dj, total);
        }
    });
}

TEST_P(MetaCompute, TwoLayersWithASumBetween) {
    const size_t n = GetParam();
    Plan plan;
    // The two splits fit together: W1 leaves h split along dimension 0 with the same shares that
    // W2 has there, so each device can multiply its piece of h by its piece of W2 without any
    // exchange.
    plan.states["W1"] = split(1, shares(n, 24));
    plan.states["W2"] = split(0, shares(n, 24));
    run_both(plan, devices().handles(n), [](Env & e) {
        struct dade_tensor * w1 = e.weight("W1", { 16, 24 });
        struct dade_tensor * w2 = e.weight("W2", { 24, 10 });
        struct dade_tensor * x  = e.input("x", { 16, 3 });
        struct dade_tensor * b  = e.input("b", { 10 });
        struct dade_tensor * h  = dade_mul_mat(e.gctx, w1, x);
        struct dade_tensor * y  = dade_mul_mat(e.gctx, w2, h);
        struct dade_tensor * z  = dade_add(e.gctx, y, b);
        return std::vector<struct dade_tensor *>{ h, y, z };
    }, [&](Env & m) {
        // The bias b is whole on every device. Added before the sum, it would be counted once per
        // device, three times with n = 3. The cut therefore falls between y (node 1) and z (node
        // 2), and z is then the same everywhere.
        EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0, 2 }));
        EXPECT_EQ(dade_backend_meta_get_split_state(m.graph->nodes[2], false).axis, DADE_BACKEND_SPLIT_AXIS_MIRRORED);

        // the same graph again with new inputs: the per-device graphs are reused
        const uint64_t sub_uid = m.mctx()->backend_configs[0].cgraphs[0].cgraph->uid;
        dade_backend_buffer_t cbuf = m.graph->nodes[0]->buffer;
        const uint32_t next = buf_ctx(cbuf)->next_container;
        // Changes each float to f * 0.5 + 1, so 4 becomes 3. Going through memcpy avoids reading a
        // char buffer through a float pointer. Both inputs are F32 in this graph, so stepping by
        // four bytes fits.
        for (auto & in : m.input_data) {
            for (size_t k = 0; k < in.second.size(); k += 4) {
                float f;
                memcpy(&f, &in.second[k], 4);
                f = f * 0.5f + 1.0f;
                memcpy(&in.second[k], &f, 4);
            }
        }
        m.set_inputs();
        ASSERT_EQ(m.compute(), DADE_STATUS_SUCCESS);
        // An unchanged identifier on the per-device graph and an unmoved container counter
        // together show that the second run rebuilt nothing, although the result must reflect the
        // new inputs.
        EXPECT_EQ(m.mctx()->backend_configs[0].cgraphs[0].cgraph->uid, sub_uid);
        EXPECT_EQ(buf_ctx(cbuf)->next_container, next);

        Env cpu(&plan, {});
        struct dade_tensor * w1 = cpu.weight("W1", { 16, 24 });
        struct dade_tensor * w2 = cpu.weight("W2", { 24, 10 });
        struct dade_tensor * x  = cpu.input("x", { 16, 3 });
        struct dade_tensor * b  = cpu.input("b", { 10 });
        struct dade_tensor * z  = dade_add(cpu.gctx, dade_mul_mat(cpu.gctx, w2, dade_mul_mat(cpu.gctx, w1, x)), b);
        // Must happen before build(), which uploads these bytes. The indices match because both
        // environments create x first and b second, in separate statements. The weights need no
        // copying, as their values follow from their names.
        cpu.input_data[0].second = m.input_data[0].second;
        cpu.input_data[1].second = m.input_data[1].second;
        cpu.build({ z });
        ASSERT_EQ(cpu.compute(), DADE_STATUS_SUCCESS);
        expect_close(m.get(m.graph->nodes[2]), cpu.get(z));
    });
}

// Each count listed here needs a row in shares().
INSTANTIATE_TEST_SUITE_P(Devices, MetaCompute, ::testing::Values(2, 3, 4, 6));

TEST(MetaComputeOne, OneDeviceIsStillCutButNeverSummed) {
    Plan plan;
    plan.states["W1"] = split(1, { 24 });
    plan.states["W2"] = split(0, { 24 });
    run_both(plan, devices().handles(1), [](Env & e) {
        struct dade_tensor * w1 = e.weight("W1", { 16, 24 });
        struct dade_tensor * w2 = e.weight("W2", { 24, 10 });
        struct dade_tensor * x  = e.input("x", { 16, 3 });
        struct dade_tensor * b  = e.input("b", { 10 });
        return std::vector<struct dade_tensor *>{ dade_add(e.gctx, dade_mul_mat(e.gctx, w2, dade_mul_mat(e.gctx, w1, x)), b) };
    }, [&](Env & m) {
        // The cut follows from the split states, not from the number of devices, so W2's split
        // still ends a subgraph after node 1. One device's part is already the total, so no reduce
        // buffers or step graphs are set up.
        EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0, 2 }));
        EXPECT_EQ(m.mctx()->n_reduce_bufs, 0u);
        EXPECT_TRUE(m.mctx()->step_graphs.empty());
    });
}

// ---------------------------------------------------------------------------
// Where the graph is cut
// ---------------------------------------------------------------------------

namespace {

// A partial product t = W x over two devices: W [24, 10] and x [24, 3] (or
// x3 [24, 3, 2]) split along dimension 0.
Plan partial_plan() {
    Plan plan;
    plan.states["W"]  = split(0, { 10, 14 });
    plan.states["x"]  = split(0, { 10, 14 });
    plan.states["W2"] = split(0, { 10, 14 });
    plan.states["x2"] = split(0, { 10, 14 });
    // With equal parts each device holds half of B, and the halves add up to the real values. That
    // lets B be added to a partial product before the sum without being counted twice.
    plan.states["B"]  = partial({ 1, 1 });
    return plan;
}

}  // namespace

TEST(MetaPartition, GraphsWithoutPartialResults) {
    Plan plan;
    // A product split along dimension 1 leaves each device with finished values for its own
    // elements. Scaling them needs nothing from the other device, so both nodes stay in one
    // subgraph.
    plan.states["W"] = split(1, { 10, 14 });
    run_both(plan, devices().handles(2), [](Env & e) {
        struct dade_tensor * h = dade_mul_mat(e.gctx, e.weight("W", { 16, 24 }), e.input("x", { 16, 3 }));
        return std::vector<struct dade_tensor *>{ h, dade_scale(e.gctx, h, 3.0f) };
    }, [](Env & m) { EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0 })); });

    // an empty graph has no subgraph at all
    Env m(&plan, devices().handles(2));
    // Made by hand because Env::build() marks the last node as output and so needs one to exist.
    struct dade_cgraph * g = dade_new_graph_custom(m.gctx, 8, false);
    EXPECT_EQ(dade_backend_graph_compute(m.backend, g), DADE_STATUS_SUCCESS);
    EXPECT_EQ(m.mctx()->n_subgraphs, 0u);
}

// Summing may wait as long as later nodes distribute over the sum: m * (p0 + p1) equals m * p0 + m
// * p1, whereas adding a whole b to both parts would count it twice. Each case lists its nodes in
// order and the offsets where subgraphs are expected to start.
TEST(MetaPartition, CutsAfterTheProductOrItsScalings) {
    struct Case {
        const char * what;
        std::function<std::vector<struct dade_tensor *>(Env &)> recipe;
        std::vector<int32_t> offsets;
    };
    const std::vector<Case> cases = {
        { "consumer right after the product",
          [](Env & e) {
              struct dade_tensor * t = dade_mul_mat(e.gctx, e.weight("W", { 24, 10 }), e.weight("x", { 24, 3 }));
              return std::vector<struct dade_tensor *>{ t, dade_add(e.gctx, t, e.input("b", { 10 })) };
          },
          { 0, 1 } },
        { "multiplied by a whole factor",
          [](Env & e) {
              struct dade_tensor * t = dade_mul_mat(e.gctx, e.weight("W", { 24, 10 }), e.weight("x", { 24, 3 }));
              // m is whole on each device and is repeated over the three columns. The product with
              // it (node 1) runs on the parts, and the sum comes before the addition at node 2.
              struct dade_tensor * u = dade_mul(e.gctx, t, e.input("m", { 10, 1 }));
              return std::vector<struct dade_tensor *>{ t, u, dade_add(e.gctx, u, e.input("b", { 10 })) };
          },
          { 0, 2 } },
        { "an independent node before the factor is taken along",
          [](Env & e) {
              struct dade_tensor * t = dade_mul_mat(e.gctx, e.weight("W", { 24, 10 }), e.weight("x", { 24, 3 }));
              // q does not depend on t, so it can run in the first subgraph even though it sits
              // between the product and its factor. The cut lands after u (node 2), in front of
              // the inner addition at node 3.
              struct dade_tensor * q = dade_scale(e.gctx, e.input("q", { 10, 3 }), 2.0f);
              struct dade_tensor * u = dade_mul(e.gctx, t, e.input("m", { 10, 1 }));
              struct dade_tensor * v = dade_add(e.gctx, dade_add(e.gctx, u, q), e.input("b", { 10 }));
              return std::vector<struct dade_tensor *>{ t, q, u, v };
          },
          { 0, 3 } },
        { "a node reading the product stops the extension",
          [](Env & e) {
              struct dade_tensor * t = dade_mul_mat(e.gctx, e.weight("W", { 24, 10 }), e.weight("x", { 24, 3 }));
              // q reads t directly and has to see the total, so t is summed right after node 0.
              // The multiplication at node 2 can then no longer be pulled in front of the sum.
              struct dade_tensor * q = dade_scale(e.gctx, t, 2.0f);
              struct dade_tensor * u = dade_mul(e.gctx, t, e.input("m", { 10, 1 }));
              return std::vector<struct dade_tensor *>{ t, q, u, dade_add(e.gctx, u, q) };
          },
          { 0, 1 } },
        { "bias by expert, then a factor",
          [](Env & e) {
              struct dade_tensor * t = dade_mul_mat(e.gctx, e.weight("W", { 24, 10 }), e.weight("x", { 24, 2, 3 }));
              struct dade_tensor * ids = e.input_i32("ids", { 2, 3 }, { 0, 3, 1, 1, 2, 0 });
              // ids picks one of B's four columns for each of the 2 x 3 result columns. Each
              // device adds its half of that column to its partial product, so the chain t, a, u
              // stays partial and is summed once, before the scaling at node 3.
              struct dade_tensor * a = dade_add_id(e.gctx, t, e.weight("B", { 10, 4 }), ids);
              struct dade_tensor * u = dade_mul(e.gctx, a, e.input("m", { 10, 1, 1 }));
              return std::vector<struct dade_tensor *>{ t, a, u, dade_scale(e.gctx, u, 0.5f) };
          },
          { 0, 3 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Plan plan = partial_plan();
        // run_both has already compared the values with the CPU, so a wrong cut that happens to
        // give correct numbers still fails here.
        run_both(plan, devices().handles(2), c.recipe, [&](Env & m) { EXPECT_EQ(m.offsets(), c.offsets); });
    }
}

TEST(MetaPartition, SumOfRowSlices) {
    // t [10, 3, 2] used by its three row views, summed in order
    enum Variant { PLAIN, SWAPPED, VIEW_USED_TWICE };
    // PLAIN adds the rows in order and can sum late: only s2, with 20 values, goes through the
    // all-reduce instead of the 60 of t. The other two variants leave that pattern and must fall
    // back to summing t right after node 0, still with correct results.
    for (Variant variant : { PLAIN, SWAPPED, VIEW_USED_TWICE }) {
        SCOPED_TRACE((int) variant);
        Plan plan = partial_plan();
        run_both(plan, devices().handles(2), [variant](Env & e) {
            struct dade_tensor * t = dade_mul_mat(e.gctx, e.weight("W", { 24, 10 }), e.weight("x", { 24, 3, 2 }));
            std::vector<struct dade_tensor *> views;
            for (int r = 0; r < 3; r++) {
                // Row r of t across its last dimension: ne[0] = 10 values, repeated ne[2] = 2
                // times with stride nb[2], starting r rows into the tensor. The three views
                // together cover t exactly once.
                views.push_back(dade_view_2d(e.gctx, t, t->ne[0], t->ne[2], t->nb[2], (size_t) r * t->nb[1]));
            }
            struct dade_tensor * s1 = variant == SWAPPED ? dade_add(e.gctx, views[1], views[0])
                                                         : dade_add(e.gctx, views[0], views[1]);
            struct dade_tensor * s2 = dade_add(e.gctx, s1, views[2]);
            struct dade_tensor * out = dade_scale(e.gctx, s2, 0.25f);
            if (variant == VIEW_USED_TWICE) {
                // Reads the first row on its own after the rows were added up. It needs the total
                // of that row, which a sum over s2 alone would not provide.
                out = dade_add(e.gctx, out, views[0]);
            }
            return std::vector<struct dade_tensor *>{ t, views[0], views[1], views[2], s1, s2, out };
        }, [variant](Env & m) {
            if (variant == PLAIN) {
                // Nodes 0 to 5 are t, the three views, s1 and s2, so the second subgraph starts
                // with the scaling at node 6.
                EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0, 6 }));
            } else {
                EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0, 1 }));
            }
        });
    }
}

TEST(MetaPartition, TwoPartialResultsSummedOnce) {
    enum Variant { MERGE, MERGE_SWAPPED, CONSUMER_BETWEEN };
    // Both parts of p1 + p2 can be added locally on each device, so one all-reduce over s replaces
    // two. Either operand order must allow this, but a reader of p1 in between must not.
    for (Variant variant : { MERGE, MERGE_SWAPPED, CONSUMER_BETWEEN }) {
        SCOPED_TRACE((int) variant);
        Plan plan = partial_plan();
        run_both(plan, devices().handles(2), [variant](Env & e) {
            struct dade_tensor * p1 = dade_mul_mat(e.gctx, e.weight("W", { 24, 10 }), e.weight("x", { 24, 3 }));
            struct dade_tensor * q  = dade_scale(e.gctx, e.input("q", { 10, 3 }), 2.0f);
            struct dade_tensor * p2 = dade_mul_mat(e.gctx, e.weight("W2", { 24, 10 }), e.weight("x2", { 24, 3 }));
            std::vector<struct dade_tensor *> nodes = { p1, q };
            struct dade_tensor * r = nullptr;
            if (variant == CONSUMER_BETWEEN) {
                // r needs the total of p1 before p2 has been computed, which forces p1 to be
                // summed on its own.
                r = dade_scale(e.gctx, p1, 3.0f);
                nodes.push_back(r);
            }
            nodes.push_back(p2);
            struct dade_tensor * s = variant == MERGE_SWAPPED ? dade_add(e.gctx, p2, p1) : dade_add(e.gctx, p1, p2);
            nodes.push_back(s);
            struct dade_tensor * out = dade_add(e.gctx, s, q);
            if (r != nullptr) {
                out = dade_add(e.gctx, out, r);
            }
            nodes.push_back(out);
            return nodes;
        }, [variant](Env & m) {
            if (variant == CONSUMER_BETWEEN) {
                // The nodes are p1, q, r, p2, s and the two final additions. p1 is summed after
                // node 0 and p2 after node 3, so s at node 4 adds two totals.
                EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0, 1, 4 }));
            } else {
                // Without r the nodes are p1, q, p2, s, out, and the single sum takes place after
                // s at node 3.
                EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0, 4 }));
            }
        });
    }
}

TEST(MetaPartition, DevicesWithoutAShareSkipTheChain) {
    Plan plan;
    // Device 0 holds all of W and x, devices 1 and 2 hold nothing, so the latter have no products
    // to add to the result.
    plan.states["W"] = split(0, { 24, 0, 0 });
    plan.states["x"] = split(0, { 24, 0, 0 });
    run_both(plan, devices().handles(3), [](Env & e) {
        struct dade_tensor * t = dade_mul_mat(e.gctx, e.weight("W", { 24, 10 }), e.weight("x", { 24, 3 }));
        struct dade_tensor * u = dade_mul(e.gctx, t, e.input("m", { 10, 1 }));
        return std::vector<struct dade_tensor *>{ t, u, dade_add(e.gctx, u, e.input("b", { 10 })) };
    }, [](Env & m) {
        EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0, 2 }));
        for (size_t j = 0; j < 3; j++) {
            const auto & nodes = m.mctx()->backend_configs[j].nodes;
            // Only device 0 computes the product and its scaling. After the all-reduce every
            // device has the total, so the bias addition at node 2 runs on all three.
            const bool active = j == 0;
            EXPECT_EQ((nodes[0]->flags & DADE_TENSOR_FLAG_COMPUTE) != 0, active) << j;
            EXPECT_EQ((nodes[1]->flags & DADE_TENSOR_FLAG_COMPUTE) != 0, active) << j;
            EXPECT_NE(nodes[2]->flags & DADE_TENSOR_FLAG_COMPUTE, 0) << j;
        }
    });
}

TEST(MetaPartition, LastNodeViewOfAHostInputClosesTheGraph) {
    dade_backend_t host = dade_backend_cpu_init();
    Ctx hctx;
    struct dade_tensor * h = dade_new_tensor_1d(hctx, DADE_TYPE_F32, 16);
    // h gets its memory from a plain CPU backend, outside any meta buffer, before the view of it
    // enters the graph.
    dade_backend_buffer_t hbuf = dade_backend_alloc_ctx_tensors(hctx, host);
    Plan plan = partial_plan();
    Env m(&plan, devices().handles(2));
    struct dade_tensor * t = dade_mul_mat(m.gctx, m.weight("W", { 24, 10 }), m.weight("x", { 24, 3 }));
    struct dade_tensor * hv = dade_view_1d(m.gctx, h, 8, 0);
    m.build({ t, hv });
    // The view has to be the last node, since the point is that the partial product before it is
    // still summed.
    ASSERT_EQ(m.graph->nodes[1], hv);
    ASSERT_EQ(m.compute(), DADE_STATUS_SUCCESS);
    EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0, 1 }));
    // the product was summed before the last subgraph
    Env cpu(&plan, {});
    struct dade_tensor * ct = dade_mul_mat(cpu.gctx, cpu.weight("W", { 24, 10 }), cpu.weight("x", { 24, 3 }));
    cpu.build({ ct });
    ASSERT_EQ(cpu.compute(), DADE_STATUS_SUCCESS);
    // Compares t rather than the last node, which is why run_both is not used here.
    expect_close(m.get(t), cpu.get(ct));

    dade_backend_buffer_free(hbuf);
    dade_backend_free(host);
}

// ---------------------------------------------------------------------------
// The per-device graph cache
// ---------------------------------------------------------------------------

TEST(MetaCache, SameIdentifierDifferentGraph) {
    Plan plan;
    plan.states["W"] = split(1, { 10, 14 });
    Env m(&plan, devices().handles(2));
    struct dade_tensor * w = m.weight("W", { 16, 24 });
    struct dade_tensor * x = m.input("x", { 16, 3 });
    struct dade_tensor * y = dade_mul_mat(m.gctx, w, x);
    m.build({ y });
    ASSERT_EQ(m.compute(), DADE_STATUS_SUCCESS);
    // Reference for both later checks: the second graph is expected to give these values times -2,
    // the repeated first graph the same values again.
    const std::vector<float> y_vals = m.get(y);

    // a second graph over the same weights that carries the first one's identifier
    Ctx g2ctx{ true, 1 << 20 };
    struct dade_tensor * x2 = dade_new_tensor_2d(g2ctx, DADE_TYPE_F32, 16, 3);
    dade_set_input(x2);
    // as many nodes as the first graph, but other tensors
    struct dade_tensor * y2 = dade_mul_mat(g2ctx, w, x2);
    dade_set_output(y2);
    struct dade_cgraph * g2 = dade_new_graph_custom(g2ctx, 32, false);
    dade_build_forward_expand(g2, y2);
    dade_gallocr_t ga2 = dade_gallocr_new(m.buft());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga2, g2));
    std::vector<float> x2_vals(48);
    memcpy(x2_vals.data(), m.input_data[0].second.data(), sizeof(float) * 48);
    // The product is linear in x, so scaling the input by -2 must scale the output by -2. That
    // gives the expected result without a CPU run.
    for (float & v : x2_vals) {
        v *= -2.0f;
    }
    dade_backend_tensor_set(x2, x2_vals.data(), 0, sizeof(float) * 48);
    // Both graphs now share identifier and node count, so neither is enough to tell them apart.
    // Reusing the cached per-device graphs here would compute y and leave y2 unwritten.
    g2->uid = m.graph->uid;
    ASSERT_EQ(dade_backend_graph_compute(m.backend, g2), DADE_STATUS_SUCCESS);
    std::vector<float> want = y_vals;
    for (float & v : want) {
        v *= -2.0f;
    }
    expect_close(m.get(y2), want);

    // the first graph again
    ASSERT_EQ(m.compute(), DADE_STATUS_SUCCESS);
    // Going back must work as well: after g2 the cache may no longer be taken for the first graph
    // merely because the identifier matches.
    expect_close(m.get(y), y_vals);
    dade_gallocr_free(ga2);
}

TEST(MetaCache, RebuildsAndCapacities) {
    Plan plan;
    plan.states["W"] = split(0, { 10, 14 });
    plan.states["x"] = split(0, { 10, 14 });
    Env m(&plan, devices().handles(2));
    struct dade_tensor * t = dade_mul_mat(m.gctx, m.weight("W", { 24, 10 }), m.weight("x", { 24, 3 }));
    struct dade_tensor * u = dade_add(m.gctx, t, m.input("b", { 10 }));
    m.build({ t, u });

    // a smaller graph first
    struct dade_cgraph small = dade_graph_view(m.graph, 0, 1);
    // Without an identifier this one-node view, holding only t, is never matched against a cached
    // graph.
    small.uid = 0;
    ASSERT_EQ(dade_backend_graph_compute(m.backend, &small), DADE_STATUS_SUCCESS);
    EXPECT_EQ(m.mctx()->max_nodes, 1);
    EXPECT_EQ(m.mctx()->max_subgraphs, 1u);

    // a larger one grows the capacities
    m.graph->uid = 0;  // no identity: rebuilt on every call
    ASSERT_EQ(m.compute(), DADE_STATUS_SUCCESS);
    EXPECT_EQ(m.mctx()->max_nodes, 2);
    EXPECT_EQ(m.mctx()->max_subgraphs, 2u);
    // Eight entries for two devices and two subgraphs.
    EXPECT_EQ(m.mctx()->step_graphs.size(), 2u * 1u * 2u * 2u);
    const uint64_t first = m.mctx()->backend_configs[0].cgraphs[0].cgraph->uid;
    ASSERT_EQ(m.compute(), DADE_STATUS_SUCCESS);
    // Each rebuild gives the per-device graphs new identifiers, so a changed value proves that the
    // second call did not reuse them.
    EXPECT_NE(m.mctx()->backend_configs[0].cgraphs[0].cgraph->uid, first);
    struct dade_context * gc = m.mctx()->graph_ctx;

    // and a smaller one after it keeps them and the graph context
    ASSERT_EQ(dade_backend_graph_compute(m.backend, &small), DADE_STATUS_SUCCESS);
    // Capacities only grow. The one-node graph uses one subgraph but leaves room for two, so the
    // graph context need not be created again when graphs of different sizes alternate.
    EXPECT_EQ(m.mctx()->graph_ctx, gc);
    EXPECT_EQ(m.mctx()->n_subgraphs, 1u);
    EXPECT_EQ(m.mctx()->max_nodes, 2);
    EXPECT_EQ(m.mctx()->max_subgraphs, 2u);
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST(MetaFailures, LandingBufferThatCannotBeAllocated) {
    // A set of its own keeps the injected failure away from the devices the other tests share. It
    // is never deleted, so its devices stay valid until the process ends.
    static DeviceSet * set = new DeviceSet("L", 3);
    Plan plan;
    plan.states["W"] = split(0, { 8, 8, 8 });
    plan.states["x"] = split(0, { 8, 8, 8 });
    Env m(&plan, set->handles(3));
    struct dade_tensor * t = dade_mul_mat(m.gctx, m.weight("W", { 24, 10 }), m.weight("x", { 24, 3 }));
    m.build({ t });
    (*set)[1].fail_all_alloc = true;
    LogCapture log;
    // The failure is switched on after build(), when weights and graph already have memory, so it
    // hits what compute() itself allocates for the exchange. It must come back as a status, not as
    // an abort.
    EXPECT_EQ(m.compute(), DADE_STATUS_ALLOC_FAILED);
    (*set)[1].fail_all_alloc = false;
    // The same environment must recover once allocation works again. The comparison below makes
    // sure that the aborted attempt left nothing behind that distorts the sum.
    ASSERT_EQ(m.compute(), DADE_STATUS_SUCCESS);

    Env cpu(&plan, {});
    struct dade_tensor * ct = dade_mul_mat(cpu.gctx, cpu.weight("W", { 24, 10 }), cpu.weight("x", { 24, 3 }));
    cpu.build({ ct });
    ASSERT_EQ(cpu.compute(), DADE_STATUS_SUCCESS);
    expect_close(m.get(t), cpu.get(ct));
}

TEST(MetaFailures, GraphsWithGradientsAreRefused) {
    Plan plan;
    Env m(&plan, devices().handles(2));
    // The last argument asks for gradient storage, which the meta backend rejects with an
    // assertion. EXPECT_DEATH runs the call in a child process, so m remains usable here.
    struct dade_cgraph * g = dade_new_graph_custom(m.gctx, 8, true);
    EXPECT_DEATH(dade_backend_graph_compute(m.backend, g), assert_re("cgraph->grads == nullptr"));
}

// ---------------------------------------------------------------------------
// Optional communication library offered by a device registration
// ---------------------------------------------------------------------------

namespace {

// Records the calls made to the fake library below. Its address doubles as the library handle, so
// the callbacks find it again through their comm argument.
struct CommLog {
    int    inits   = 0;
    int    reduces = 0;
    int    frees   = 0;
    size_t n       = 0;
    // Counts non-null parts over all reduce calls, so one reduce over three devices gives 3.
    size_t n_parts_seen = 0;
    // What the fake all-reduce returns: true claims the sum is done, false declines and leaves it
    // to the built-in exchange.
    bool   answer  = false;
};

CommLog comm_log;

void * test_comm_init(dade_backend_t * backends, size_t n) {
    comm_log.inits++;
    comm_log.n = n;
    EXPECT_NE(backends[n - 1], nullptr);
    return &comm_log;
}

// Moves no data, whatever it answers. When it claims success the parts remain unsummed, so results
// can be compared with the CPU only in the declining test.
bool test_comm_allreduce(void * comm, struct dade_tensor ** parts) {
    auto * log = (CommLog *) comm;
    log->reduces++;
    for (size_t j = 0; j < log->n; j++) {
        log->n_parts_seen += parts[j] != nullptr ? 1 : 0;
    }
    return log->answer;
}

void test_comm_free(void * comm) { ((CommLog *) comm)->frees++; }

// The smallest recipe with one all-reduce: the partial product is node 0, and adding the whole
// bias at node 1 forces the sum in between.
std::vector<struct dade_tensor *> product_then_bias(Env & e) {
    struct dade_tensor * t = dade_mul_mat(e.gctx, e.weight("W", { 24, 10 }), e.weight("x", { 24, 3 }));
    return { t, dade_add(e.gctx, t, e.input("b", { 10 })) };
}

}  // namespace

TEST(MetaComm, DecliningLibraryFallsBackToTheExchange) {
    static DeviceSet * set = new DeviceSet("M", 3);
    set->reg.comm_init      = test_comm_init;
    set->reg.comm_allreduce = test_comm_allreduce;
    set->reg.comm_free      = test_comm_free;
    // Reset before the backend is opened, because comm_init is called at that point and has to be
    // counted.
    comm_log = CommLog();
    Plan plan;
    plan.states["W"] = split(0, { 8, 8, 8 });
    plan.states["x"] = split(0, { 8, 8, 8 });
    run_both(plan, set->handles(3), product_then_bias, [](Env & m) {
        EXPECT_EQ(comm_log.inits, 1);
        EXPECT_EQ(comm_log.n, 3u);
        // The library is asked once, for the one sum in the graph, and sees a part from each of
        // the three devices before declining.
        EXPECT_EQ(comm_log.reduces, 1);
        EXPECT_EQ(comm_log.n_parts_seen, 3u);
        EXPECT_GT(m.mctx()->i_step_tensor, 0u);  // the built-in exchange ran
    });
    // The meta environment inside run_both is gone by now, and freeing its backend released the
    // handle exactly once.
    EXPECT_EQ(comm_log.frees, 1);
}

TEST(MetaComm, AcceptingLibraryReplacesTheExchange) {
    static DeviceSet * set = new DeviceSet("N", 2);
    set->reg.comm_init      = test_comm_init;
    set->reg.comm_allreduce = test_comm_allreduce;
    set->reg.comm_free      = test_comm_free;
    comm_log = CommLog();
    comm_log.answer = true;
    Plan plan;
    plan.states["W"] = split(0, { 12, 12 });
    plan.states["x"] = split(0, { 12, 12 });
    {
        // Uses Env directly instead of run_both, as the fake library leaves the values unsummed.
        // The inner block destroys the environment before the frees are checked.
        Env m(&plan, set->handles(2));
        m.build(product_then_bias(m));
        ASSERT_EQ(m.compute(), DADE_STATUS_SUCCESS);
        EXPECT_EQ(comm_log.reduces, 1);
        // The built-in exchange was not touched, so the library's answer was taken as final.
        EXPECT_EQ(m.mctx()->i_step_tensor, 0u);
    }
    EXPECT_EQ(comm_log.frees, 1);
}

TEST(MetaComm, IncompleteLibrariesAreRefused) {
    static DeviceSet * set = new DeviceSet("Q", 2);
    set->reg.comm_init = test_comm_init;
    Plan plan;
    std::vector<dade_backend_dev_t> devs = set->handles(2);
    dade_backend_dev_t m = dade_backend_meta_device(devs.data(), 2, Plan::callback, &plan);
    // comm_allreduce is checked when the backend is opened, comm_free only when it is closed. The
    // callbacks are therefore added one at a time, each after the assertion that misses it.
    EXPECT_DEATH(dade_backend_dev_init(m, nullptr), assert_re("comm_allreduce != nullptr"));
    set->reg.comm_allreduce = test_comm_allreduce;
    dade_backend_t b = dade_backend_dev_init(m, nullptr);
    ASSERT_NE(b, nullptr);
    // The abort happens in a child process, so b is still open in this one and is closed properly
    // once comm_free is set.
    EXPECT_DEATH(dade_backend_free(b), assert_re("comm_free != nullptr"));
    set->reg.comm_free = test_comm_free;
    dade_backend_free(b);
}

TEST(MetaAllReduce, PartialViewIsSummedInPlace) {
    // a view of a partial weight is partial itself: summing it writes the
    // sum into that part of the weight on every device
    Plan plan;
    plan.states["B"] = partial({ 1, 1, 1 });
    Env m(&plan, devices().handles(3));
    struct dade_tensor * b = m.weight("B", { 4, 3 });
    // The second row of B, elements 4 to 7, as a view that shares the weight's memory on each
    // device.
    struct dade_tensor * row = dade_view_2d(m.gctx, b, 4, 1, b->nb[1], b->nb[1]);
    m.build({ row });
    ASSERT_EQ(dade_backend_meta_get_split_state(row, false).axis, DADE_BACKEND_SPLIT_AXIS_PARTIAL);
    ASSERT_EQ(m.compute(), DADE_STATUS_SUCCESS);
    EXPECT_EQ(m.offsets(), (std::vector<int32_t>{ 0 }));

    // The recorded host copy is the reference, since the sum changes the weight on the devices.
    std::vector<float> bv(12);
    memcpy(bv.data(), m.weight_data[0].second.data(), sizeof(float) * 12);
    for (size_t j = 0; j < 3; j++) {
        std::vector<float> d(12);
        dade_backend_tensor_get(dade_backend_meta_buffer_simple_tensor(b, j), d.data(), 0, sizeof(float) * 12);
        // Each device starts with a third of every element. A value of 6 is stored as 2 on each of
        // them and reads 6 after the sum if it lies in the viewed row, while outside it stays 2. A
        // sum that ran past the view would show up in the neighbouring rows.
        for (int k = 0; k < 12; k++) {
            // the viewed row holds the sum on every device, the rest its thirds
            const float want = k >= 4 && k < 8 ? bv[k] : bv[k] / 3.0f;
            EXPECT_NEAR(d[k], want, 1e-5f * std::max(1.0f, std::fabs(want))) << "device " << j << " element " << k;
        }
    }
    expect_close(m.get(row), std::vector<float>(bv.begin() + 4, bv.begin() + 8));
}

}  // namespace test_meta_compute

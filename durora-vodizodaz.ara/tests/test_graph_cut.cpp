// Cut markers and graph layout: which names are markers, the warning for a
// marker a tensor name cannot hold, the leaf and storage accessors, and the
// layout signature, checked word by word against a hand-written record of
// a two-tensor graph and by a table of graph changes that must keep or
// alter it.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#include "core/graph_cut.h"

#include <cstdlib>

namespace test_graph_cut {

using namespace dv::dade_graph_cut;
using graph_test::Graph;

const bool death_tests = test_util::configure_death_tests();

TEST(GraphCutMarker, NamesThatAreMarkers) {
    struct Case {
        const char * name;
        bool         marker;
    };
    const Case cases[] = {
        { "", false },
        { "dade_runner_cut:", false },  // no final '|'
        { "dade_runner_cut:|", true },  // empty group and name
        { "dade_runner_cut:flux.prelude|img|", true },
        { "dade_runner_cut:flux.prelude|img", false },
        { "dade_runner_cut|g|n|", false },
        { "Dade_runner_cut:g|n|", false },
        { "x dade_runner_cut:g|n|", false },
        { "|", false },
    };
    Graph g;
    for (const Case & c : cases) {
        dade_tensor * t = g.input(c.name, 1);
        EXPECT_EQ(is_graph_cut_tensor(t), c.marker) << '"' << c.name << '"';
    }
    EXPECT_FALSE(is_graph_cut_tensor(nullptr));
}

TEST(GraphCutMarker, MarkNamesTheTensor) {
    EXPECT_EQ(make_graph_cut_name("flux.double_blocks.3", "txt"), "dade_runner_cut:flux.double_blocks.3|txt|");
    Graph         g;
    dade_tensor * t = g.input("x", 4);
    mark_graph_cut(t, "flux.prelude", "vec");
    EXPECT_STREQ(t->name, "dade_runner_cut:flux.prelude|vec|");
    EXPECT_TRUE(is_graph_cut_tensor(t));
    mark_graph_cut(nullptr, "g", "n");  // nothing happens
}

TEST(GraphCutMarker, NameFieldHolds159Characters) {
    EXPECT_EQ(kMaxTensorNameLength, 159u);
}

TEST(GraphCutMarker, MarkerLongerThanANameIsCutAndWarned) {
    Graph         g;
    dade_tensor * t = g.input("x", 4);
    dv_test::LogCapture  log;
    // 16 + 150 + "|" + "img" + "|" = 171 characters
    mark_graph_cut(t, std::string(150, 'g'), "img");
    EXPECT_EQ(strlen(t->name), kMaxTensorNameLength);
    EXPECT_EQ(std::string(t->name), make_graph_cut_name(std::string(150, 'g'), "img").substr(0, kMaxTensorNameLength));
    EXPECT_FALSE(is_graph_cut_tensor(t));
    const auto warnings = log.at(DV_LOG_WARN);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("171 characters long"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("the graph is not cut at this tensor"), std::string::npos) << warnings[0];

    // a marker of exactly the length a name holds is kept whole, silently
    dade_tensor *     u     = g.input("y", 4);
    const std::string group(kMaxTensorNameLength - kCutPrefixLength - 3, 'h');
    mark_graph_cut(u, group, "z");
    EXPECT_EQ(strlen(u->name), kMaxTensorNameLength);
    EXPECT_TRUE(is_graph_cut_tensor(u));
    EXPECT_EQ(log.at(DV_LOG_WARN).size(), 1u);
}

TEST(GraphCutAccessors, Leaves) {
    Graph         g;
    dade_tensor * a = g.input("a", 4);
    dade_tensor * b = g.input("b", 4);
    g.expand(dade_add(g.ctx, a, b));
    EXPECT_EQ(leaf_count(g.gf), 2);
    EXPECT_EQ(leaf_tensor(g.gf, 0), a);
    EXPECT_EQ(leaf_tensor(g.gf, 1), b);
    EXPECT_EQ(leaf_tensor(g.gf, -1), nullptr);
    EXPECT_EQ(leaf_tensor(g.gf, 2), nullptr);
}

TEST(GraphCutAccessorsDeathTest, NullGraph) {
    EXPECT_DEATH(leaf_count(nullptr), test_util::assert_re("gf != nullptr"));
    EXPECT_DEATH(leaf_tensor(nullptr, 0), test_util::assert_re("gf != nullptr"));
}

TEST(GraphCutAccessors, StorageOwner) {
    graph_test::CpuBackend cpu;
    Graph                  g;
    dade_tensor *          x = g.input("x", 8, 2);
    dade_backend_buffer_t  buf = dade_backend_alloc_ctx_tensors(g.ctx, cpu);  // places x
    ASSERT_NE(buf, nullptr);

    dade_tensor * view  = dade_view_1d(g.ctx, x, 4, 16);  // placed through x
    dade_tensor * copy  = dade_cont(g.ctx, dade_transpose(g.ctx, x));  // same size, unplaced
    dade_tensor * cpy2  = dade_scale(g.ctx, copy, 2.0f);              // same size again
    dade_tensor * rows  = dade_sum_rows(g.ctx, x);                    // smaller: its own storage

    EXPECT_EQ(tensor_buffer(nullptr), nullptr);
    EXPECT_EQ(tensor_buffer(x), buf);
    EXPECT_EQ(tensor_buffer(view), buf);
    EXPECT_EQ(tensor_buffer(copy), nullptr);

    EXPECT_EQ(cache_source_tensor(nullptr), nullptr);
    EXPECT_EQ(cache_source_tensor(x), x);
    EXPECT_EQ(cache_source_tensor(view), x);
    // cont(transpose(x)): its first source is the transposed view of x
    EXPECT_EQ(cache_source_tensor(copy), x);
    EXPECT_EQ(cache_source_tensor(cpy2), x);
    EXPECT_EQ(cache_source_tensor(rows), rows);

    EXPECT_EQ(cache_tensor_bytes(nullptr), 0u);
    EXPECT_EQ(cache_tensor_bytes(view), dade_nbytes(x));
    EXPECT_EQ(cache_tensor_bytes(rows), dade_nbytes(rows));
    dade_backend_buffer_free(buf);
}

TEST(GraphCutIds, DenseInFirstSeenOrder) {
    Graph              g;
    GraphLayoutTensors ids(1);
    std::vector<dade_tensor *> ts;
    for (int i = 0; i < 100; ++i) {  // grows the table many times
        ts.push_back(g.input("t", 1));
        ids.add(ts.back());
        ids.add(ts.front());
        ids.add(nullptr);
    }
    ASSERT_EQ(ids.tensors.size(), 100u);
    EXPECT_EQ(ids.entries.size() & (ids.entries.size() - 1), 0u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ids.id(ts[i]), uint64_t(i + 1));
    }
    EXPECT_EQ(ids.id(nullptr), 0u);
    EXPECT_EQ(ids.id(g.input("other", 1)), 0u);
}

TEST(GraphLayout, EmptyGraph) {
    Graph g;
    EXPECT_EQ(graph_layout(g.gf, false), (std::vector<uint64_t>{ 0, 0 }));
    EXPECT_EQ(graph_layout(g.gf, true), (std::vector<uint64_t>{ 0, 0 }));
}

// Leaf a [4], node b = 2·a: every word of both records, written out.
TEST(GraphLayout, RecordsWordByWord) {
    Graph         g;
    dade_tensor * a = g.input("a", 4);
    dade_tensor * b = dade_scale(g.ctx, a, 2.0f);
    g.expand(b);

    std::vector<uint64_t> want = { 1, 1, 1, 2 };
    auto record = [&](const dade_tensor * t, uint64_t src0, bool params) {
        want.push_back(uint64_t(t->op));
        want.push_back(0);  // f32
        want.push_back(uint64_t(int64_t(t->flags)));
        want.push_back(0);  // view offset
        for (uint64_t w : { 4, 4, 1, 16, 1, 16, 1, 16 }) {
            want.push_back(w);
        }
        want.push_back(0);  // view source
        want.push_back(src0);
        for (int s = 1; s < 10; ++s) {
            want.push_back(0);
        }
        if (params) {
            for (int w = 0; w < 16; ++w) {
                want.push_back(uint32_t(t->op_params[w]));
            }
        }
    };
    record(a, 0, true);
    record(b, 1, false);  // SCALE: no parameters
    EXPECT_EQ(graph_layout(g.gf, false), want);
    EXPECT_EQ(want.size(), 4u + 39 + 23);

    // with placement: data flag and buffer type after the view offset
    std::vector<uint64_t> placed = graph_layout(g.gf, true);
    ASSERT_EQ(placed.size(), 4u + 41 + 25);
    EXPECT_EQ(placed[4 + 4], 0u);
    EXPECT_EQ(placed[4 + 5], 0u);
}

TEST(GraphLayout, SharedTensorHasOneId) {
    Graph         g;
    dade_tensor * a = g.input("a", 4);
    dade_tensor * t = dade_add(g.ctx, a, a);
    dade_tensor * u = dade_mul(g.ctx, t, t);
    g.expand(u);
    const std::vector<uint64_t> l = graph_layout(g.gf, false);
    ASSERT_EQ(l.size(), 2u + 1 + 2 + 3 * 39);
    EXPECT_EQ((std::vector<uint64_t>(l.begin(), l.begin() + 5)), (std::vector<uint64_t>{ 2, 1, 1, 2, 3 }));
    // u's sources: both id 2 (t)
    const size_t u_rec = 5 + 2 * 39;
    EXPECT_EQ(l[u_rec + 13], 2u);
    EXPECT_EQ(l[u_rec + 14], 2u);
}

// x [8, rows], w [8, 6] (of type wtype): y = w·x, z = factor·y,
// n = norm(z, eps), v = a [3, 2] view of n at the given stride and offset,
// out = cont(v).
struct Variation {
    const char *   what;
    float          factor  = 2.0f;
    float          eps     = 1e-5f;
    int64_t        rows    = 4;
    size_t         stride  = 1;  // in rows of n
    size_t         offset  = 0;
    enum dade_type wtype   = DADE_TYPE_F32;
    const char *   xname   = "x";
    bool           same    = true;  // layout equal to the base one
};

void build(Graph & g, const Variation & v) {
    dade_tensor * x = g.input(v.xname, 8, v.rows);
    dade_tensor * w = dade_new_tensor_2d(g.ctx, v.wtype, 8, 6);
    dade_set_name(w, "w");
    dade_tensor * y = dade_mul_mat(g.ctx, w, x);
    dade_tensor * z = dade_scale(g.ctx, y, v.factor);
    dade_tensor * n = dade_norm(g.ctx, z, v.eps);
    dade_tensor * s = dade_view_2d(g.ctx, n, 3, 2, n->nb[1] * v.stride, v.offset);
    g.expand(dade_cont(g.ctx, s));
}

TEST(GraphLayout, ChangesThatKeepOrAlterIt) {
    Graph base;
    build(base, Variation{ "base" });
    const std::vector<uint64_t> want = graph_layout(base.gf, false);

    const Variation cases[] = {
        { .what = "SCALE factor", .factor = 3.0f },
        { .what = "tensor name", .xname = "renamed" },
        { .what = "norm epsilon", .eps = 1e-6f, .same = false },
        { .what = "shape", .rows = 5, .same = false },
        { .what = "view stride", .stride = 2, .same = false },
        { .what = "view offset", .offset = 4, .same = false },
        { .what = "element type", .wtype = DADE_TYPE_F16, .same = false },
    };
    for (const Variation & v : cases) {
        Graph g;
        build(g, v);
        EXPECT_EQ(graph_layout(g.gf, false) == want, v.same) << v.what;
        // the word-by-word comparison agrees with the whole layout's
        EXPECT_EQ(GraphLayoutWords(g.gf, false).equals(want), v.same) << v.what;
        EXPECT_EQ(GraphLayoutWords(g.gf, false).words(), graph_layout(g.gf, false)) << v.what;
    }
}

TEST(GraphLayout, PlacementCountsDataAndBufferType) {
    graph_test::CpuBackend cpu;
    auto place = [](Graph & g, dade_backend_buffer_t buf, size_t at) {
        dade_tensor * x = dade_get_tensor(g.ctx, "x");
        ASSERT_EQ(dade_backend_tensor_alloc(buf, x, (char *) dade_backend_buffer_get_base(buf) + at),
                  DADE_STATUS_SUCCESS);
    };
    Graph unplaced, in_cpu, in_cpu_elsewhere, in_mapped;
    for (Graph * g : { &unplaced, &in_cpu, &in_cpu_elsewhere, &in_mapped }) {
        build(*g, Variation{ "base" });
    }
    dade_backend_buffer_t cpu_buf = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), 4096);
    void *                mem     = aligned_alloc(64, 4096);
    dade_backend_buffer_t mapped  = dade_backend_cpu_buffer_from_ptr(mem, 4096);
    ASSERT_NE(cpu_buf, nullptr);
    ASSERT_NE(mapped, nullptr);
    ASSERT_NE(dade_backend_buffer_get_type(cpu_buf), dade_backend_buffer_get_type(mapped));
    place(in_cpu, cpu_buf, 0);
    place(in_cpu_elsewhere, cpu_buf, 1024);
    place(in_mapped, mapped, 0);

    // without placement all four are one layout
    EXPECT_EQ(graph_layout(in_cpu.gf, false), graph_layout(unplaced.gf, false));
    EXPECT_EQ(graph_layout(in_mapped.gf, false), graph_layout(unplaced.gf, false));
    // with it: gaining data and changing buffer type count, the address not
    EXPECT_NE(graph_layout(in_cpu.gf, true), graph_layout(unplaced.gf, true));
    EXPECT_NE(graph_layout(in_cpu.gf, true), graph_layout(in_mapped.gf, true));
    EXPECT_EQ(graph_layout(in_cpu.gf, true), graph_layout(in_cpu_elsewhere.gf, true));
    EXPECT_TRUE(GraphLayoutWords(in_cpu_elsewhere.gf, true).equals(graph_layout(in_cpu.gf, true)));
    EXPECT_FALSE(GraphLayoutWords(in_mapped.gf, true).equals(graph_layout(in_cpu.gf, true)));
    EXPECT_FALSE(GraphLayoutWords(in_cpu.gf, true).equals(graph_layout(in_cpu.gf, false)));

    dade_backend_buffer_free(cpu_buf);
    dade_backend_buffer_free(mapped);
    free(mem);
}

} // namespace test_graph_cut

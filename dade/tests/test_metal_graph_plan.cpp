// The Metal graph planner: memory-range sets, the concurrent reordering,
// the encoding driver over its recording encoder, the fusion table and
// its family checks. The decisive test plans whole graphs, replays them on
// the CPU backend in the planned order, and holds every concurrent group
// to a brute-force overlap oracle written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dade-alloc.h"
#include "dade-backend-impl.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-impl.h"
#include "dade-metal/dade-metal-common.h"
#include "dade-metal/dade-metal-device.h"
#include "dade-metal/dade-metal-encode.h"
#include "dade-metal/dade-metal-fusion.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "fake_metal_device.h"
#include "scoped_env.h"

namespace {

// Log callback that drops its text. It matches the type dade_log_set takes, and the tests that
// switch to capture go back to this one, so that log lines made after the section they examine are
// not collected.
void quiet(enum dade_log_level, const char *, void *) {}

// One list for the whole process, built on first use. Nothing here empties it by itself, so a test
// has to clear it after installing capture and before the calls whose output it wants to compare.
std::vector<std::string> & log_lines() {
    static std::vector<std::string> lines;
    return lines;
}

// Each callback call becomes one entry, with its line end kept. The debug level test compares the
// entries with whole expected lines, so it also relies on a message arriving in one call and not
// in pieces.
void capture(enum dade_log_level, const char * text, void *) {
    log_lines().push_back(text);
}

// Owns a context whose tensors are records without memory: data and buffer stay null until
// Placed::at or the graph allocator sets them, and many tests use the tensors in that state.
// Graphs and tensors made here end with the context and must not be used after it. The conversion
// operator lets a Ctx stand where the dade functions want a context pointer.
struct Ctx {
    dade_context * ctx;
    explicit Ctx(size_t mem = size_t(64) << 20) { ctx = dade_init({ mem, nullptr, true }); }
    ~Ctx() { dade_free(ctx); }
    operator dade_context *() const { return ctx; }
    dade_tensor * f32(int64_t n0, int64_t n1 = 1, int64_t n2 = 1) {
        return dade_new_tensor_3d(ctx, DADE_TYPE_F32, n0, n1, n2);
    }
};

// Expands the results in the order given, so the node list holds what the first result needs, then
// what the second adds to it, and so on. With B = scale(A) and C independent, { B, C } gives A, B,
// C. Leaves are sources, not nodes. Tests that name nodes by index depend on this order.
dade_cgraph * graph_of(dade_context * ctx, std::initializer_list<dade_tensor *> outs, size_t size = 4096) {
    dade_cgraph * g = dade_new_graph_custom(ctx, size, false);
    for (dade_tensor * t : outs) {
        dade_build_forward_expand(g, t);
    }
    return g;
}

// Copies the node pointers. The reordering rewrites the graph's own array in place, so a test
// needs this snapshot to compare the order before with the order after.
std::vector<dade_tensor *> nodes_of(dade_cgraph * g) {
    return std::vector<dade_tensor *>(g->nodes, g->nodes + g->n_nodes);
}

// Installs the fake and fetches the device once, on the first call, which also sets the log to
// quiet. The tests that go through here share this one device and its fusion record, so a test
// that changes a setting on it, as run_graph does with the fusion switch, must put it back.
dade_metal_device * metal_device() {
    static dade_metal_device * dev = [] {
        dade_log_set(quiet, nullptr);
        fake_metal::install({});
        return dade_metal_device_get(0, 1);
    }();
    return dev;
}

// One CPU buffer with tensors placed at chosen byte offsets.
struct Placed {
    dade_backend_buffer_t buf;
    explicit Placed(size_t size) { buf = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), size); }
    ~Placed() { dade_backend_buffer_free(buf); }
    // Gives the tensor its data and buffer and returns it, so that placing can be nested inside
    // the call that builds a node. Overlap with tensors placed earlier is not looked at: many
    // tests lay tensors over each other on purpose, so the offsets are the author's bookkeeping. A
    // failed placement is reported but the tensor still comes back.
    dade_tensor * at(dade_tensor * t, size_t offset) {
        char * base = static_cast<char *>(dade_backend_buffer_get_base(buf));
        EXPECT_EQ(dade_backend_tensor_alloc(buf, t, base + offset), DADE_STATUS_SUCCESS);
        return t;
    }
};

// -- memory ranges --

TEST(MetalMemRanges, OverlapRules) {
    Ctx    c;
    Placed p(1024);
    Placed q(1024);
    // [100, 200) of buffer p written
    dade_tensor * w = p.at(c.f32(25), 100);
    dade_tensor * wnode = c.f32(25);
    std::memcpy(wnode, w, sizeof(*w));
    dade_mem_ranges * set = dade_mem_ranges_init(0);
    dade_mem_ranges_add(set, w);  // no sources: one dst range

    struct Row {
        size_t  offset;
        bool    other_buffer;
        bool    conflict;
        const char * label;
    };
    // The rule is not symmetric. Against the write [100, 200), a range starting at 200 is free
    // because 200 is not below 200, while [0, 100) conflicts because an end of 100 counts as
    // reaching the start at 100. The last row has the same byte offsets in another buffer and must
    // pass.
    const Row rows[] = {
        { 200, false, false, "[200, 300) starts where the write ends" },
        { 150, false, true, "[150, 250) overlaps" },
        { 0, false, true, "[0, 100) touches its start" },
        { 100, true, false, "another buffer" },
    };
    // The set is only asked here and nothing is added, so the rows do not affect each other. Each
    // node writes [600, 700) of buffer q, where the set holds nothing, so the answer depends on
    // the source range alone.
    for (const Row & r : rows) {
        dade_tensor * src  = (r.other_buffer ? q : p).at(c.f32(25), r.offset);
        dade_tensor * node = q.at(c.f32(25), 600);
        node->op           = DADE_OP_SCALE;
        node->src[0]       = src;
        EXPECT_EQ(dade_mem_ranges_check(set, node), !r.conflict) << r.label;
    }

    // two reads of the same bytes never conflict; a write over a read does
    dade_mem_ranges_reset(set);
    // Both nodes read [300, 400) of p and write separate places of q, [0, 100) and [200, 300), so
    // the shared read is the one meeting between them.
    dade_tensor * shared = p.at(c.f32(25), 300);
    dade_tensor * r1     = q.at(c.f32(25), 0);
    r1->op               = DADE_OP_SCALE;
    r1->src[0]           = shared;
    dade_mem_ranges_add(set, r1);
    dade_tensor * r2 = q.at(c.f32(25), 200);
    r2->op           = DADE_OP_SCALE;
    r2->src[0]       = shared;
    EXPECT_TRUE(dade_mem_ranges_check(set, r2));
    // The source at [800, 900) of q is clear of the write recorded at [0, 100), so the refusal can
    // come only from the result landing on the bytes r1 reads.
    dade_tensor * over = p.at(c.f32(25), 300);
    over->op           = DADE_OP_SCALE;
    over->src[0]       = q.at(c.f32(25), 800);
    EXPECT_FALSE(dade_mem_ranges_check(set, over));

    // a view is checked with its base's whole range
    dade_mem_ranges_reset(set);
    dade_tensor * base = p.at(c.f32(100), 400);  // [400, 800)
    dade_mem_ranges_add(set, base);
    // The view gets its base's data and buffer by hand, so that the range code sees it as placed
    // in memory.
    dade_tensor * view = dade_view_1d(c, base, 4, 0);  // the first 16 bytes
    view->data         = base->data;
    view->buffer       = base->buffer;
    dade_tensor * reader = q.at(c.f32(4), 0);
    reader->op           = DADE_OP_SCALE;
    reader->src[0]       = view;
    EXPECT_FALSE(dade_mem_ranges_check(set, reader));
    dade_mem_range vr = dade_mem_range_of(view, MEM_RANGE_TYPE_SRC);
    // 100 floats of 4 bytes make 400, the base's size. The view's own 4 floats would give 16, and
    // a later write to another part of the base would then pass as independent.
    EXPECT_EQ(vr.end - vr.start, 400u);

    // tensors without a buffer are compared by identity
    dade_mem_ranges_reset(set);
    // With no buffer there are no addresses to compare, so a and b differ only as records. Graphs
    // that are reordered before allocation depend on this: reading a must conflict with its write,
    // reading b must not.
    dade_tensor * a = c.f32(8);
    dade_tensor * b = c.f32(8);
    dade_mem_ranges_add(set, a);
    dade_tensor * ra = c.f32(8);
    ra->op           = DADE_OP_SCALE;
    ra->src[0]       = a;
    dade_tensor * rb = c.f32(8);
    rb->op           = DADE_OP_SCALE;
    rb->src[0]       = b;
    EXPECT_FALSE(dade_mem_ranges_check(set, ra));
    EXPECT_TRUE(dade_mem_ranges_check(set, rb));
    dade_mem_ranges_free(set);
}

// -- reordering --

TEST(MetalReorder, IndependentNodesJoinTheGroup) {
    // B reads A, so it has to wait for a barrier. The look-ahead behind B finds C, which touches
    // neither A's ranges nor B's, and moves it into A's group. The result A, C, B needs one
    // barrier, as A, B, C does, but runs two nodes before it.
    Ctx           c;
    dade_tensor * x = c.f32(16, 4);
    dade_tensor * y = c.f32(16, 4);
    dade_tensor * A = dade_add(c, x, y);
    dade_tensor * B = dade_scale(c, A, 2.0f);
    dade_tensor * C = dade_mul(c, c.f32(16, 4), c.f32(16, 4));
    dade_cgraph * g = graph_of(c, { B, C });
    ASSERT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ A, B, C }));
    dade_graph_optimize(g);
    EXPECT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ A, C, B }));
}

// S itself depends on nothing before it, but SOFT_MAX is not among the operators the look-ahead
// may pass, so the search behind B ends there and C is not reached, though it could have moved as
// in the test above.
TEST(MetalReorder, SoftMaxStopsTheLookAhead) {
    Ctx           c;
    dade_tensor * A = dade_add(c, c.f32(16, 4), c.f32(16, 4));
    dade_tensor * B = dade_scale(c, A, 2.0f);
    dade_tensor * S = dade_soft_max(c, c.f32(16, 4));
    dade_tensor * C = dade_mul(c, c.f32(16, 4), c.f32(16, 4));
    dade_cgraph * g = graph_of(c, { B, S, C });
    const auto    before = nodes_of(g);
    dade_graph_optimize(g);
    EXPECT_EQ(nodes_of(g), before);
}

// The norm and its product form one unit, checked first through the span of 2 at node 2. The unit
// passes B as a whole: moving only N, or placing B between N and M, would part two neighbours that
// the encoder could fuse.
TEST(MetalReorder, FusedUnitMovesWhole) {
    Ctx           c;
    dade_tensor * A = dade_add(c, c.f32(16, 4), c.f32(16, 4));
    dade_tensor * B = dade_scale(c, A, 2.0f);
    dade_tensor * N = dade_rms_norm(c, c.f32(16, 4), 1e-6f);
    dade_tensor * M = dade_mul(c, N, c.f32(16));
    dade_cgraph * g = graph_of(c, { B, M });
    ASSERT_EQ(dade_metal_fusion_max(g, 2), 2);
    dade_graph_optimize(g);
    EXPECT_EQ(nodes_of(g), (std::vector<dade_tensor *>{ A, N, M, B }));
}

TEST(MetalReorder, EmptyAndSingleNodeGraphs) {
    Ctx           c;
    dade_cgraph * empty = dade_new_graph_custom(c, 16, false);
    dade_graph_optimize(empty);
    EXPECT_EQ(empty->n_nodes, 0);
    dade_tensor * A   = dade_add(c, c.f32(4), c.f32(4));
    dade_cgraph * one = graph_of(c, { A });
    dade_graph_optimize(one);
    EXPECT_EQ(nodes_of(one), (std::vector<dade_tensor *>{ A }));
}

// -- fusion table and checks --

int fusion_index(const dade_metal_fusion * f) {
    // Position in the fusion table, or -1 for no entry. The subtraction is valid only for pointers
    // into the array that dade_metal_fusions() returns, which is where the lookups take theirs
    // from.
    return f ? int(f - dade_metal_fusions().data()) : -1;
}

// The fusion at the first GPU node of the graph, over its node list.
struct Match {
    int index = -1;
    int n     = 0;
};

// Looks up a fusion at a node given by its graph index. Reshapes, views, permutes and transposes
// are left out of the list first, so a run can match across them, and the index is translated into
// a position in that shorter list. An index that names such a node, or none, returns index -1 with
// n 0, unlike a real lookup without a match, which gives n 1.
Match match_at(dade_cgraph * g, int graph_idx, dade_metal_fusion_mode mode) {
    std::vector<int> list;
    int              pos = -1;
    for (int i = 0; i < g->n_nodes; ++i) {
        const enum dade_op op = g->nodes[i]->op;
        if (op == DADE_OP_NONE || op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE ||
            op == DADE_OP_TRANSPOSE) {
            continue;
        }
        if (i == graph_idx) {
            pos = int(list.size());
        }
        list.push_back(i);
    }
    Match m;
    if (pos < 0) {
        return m;
    }
    const dade_metal_fusion * f = dade_metal_fusion_next(g, list.data(), int(list.size()), pos, mode, &m.n);
    m.index                     = fusion_index(f);
    return m;
}

TEST(MetalFusion, TableLabelsAndStatistics) {
    // The tests below name entries by their position, for example 4 for RMS_NORM+MUL+ADD and 40
    // for the last one. An entry inserted anywhere but at the end shifts these numbers throughout
    // the file.
    ASSERT_EQ(dade_metal_fusions().size(), 41u);
    dade_metal_fusion_info * info = dade_metal_fusion_info_init(true, 0);
    EXPECT_FALSE(dade_metal_fusion_info_stats(info));
    dade_metal_fusion_info_stats_init(info);
    // Without arrays the call reports how many entries there are, here 41. With room for 5 it
    // fills 5 and returns 5, so a caller can ask for the size first.
    EXPECT_EQ(dade_metal_fusion_info_stats_get(info, nullptr, nullptr, 0), 41);
    EXPECT_STREQ(dade_metal_fusion_info_label(info, 4), "RMS_NORM+MUL+ADD");
    EXPECT_STREQ(dade_metal_fusion_info_label(info, 14), "SOFT_MAX+ARGSORT+GET_ROWS");
    const char *       labels[5];
    unsigned long long counts[5];
    EXPECT_EQ(dade_metal_fusion_info_stats_get(info, labels, counts, 5), 5);
    EXPECT_STREQ(labels[0], "NORM+MUL");
    dade_metal_fusion_info_count_fusion(info, &dade_metal_fusions()[4]);
    EXPECT_EQ(dade_metal_fusion_info_count(info, 4), 1u);
    dade_metal_fusion_info_stats_reset(info);
    EXPECT_EQ(dade_metal_fusion_info_count(info, 4), 0u);
    dade_metal_fusion_info_free(info);

    // With a debug level of 1 the statistics are on from the start, while the record made above
    // with level 0 needed the separate init call.
    dade_metal_fusion_info * dbg = dade_metal_fusion_info_init(true, 1);
    EXPECT_TRUE(dade_metal_fusion_info_stats(dbg));
    EXPECT_EQ(dade_metal_fusion_info_n_fusions(dbg), 41);
    dade_metal_fusion_info_free(dbg);
}

TEST(MetalFusion, NormChainsAndAddChains) {
    Ctx           c;
    dade_tensor * n = dade_rms_norm(c, c.f32(16, 4), 1e-6f);
    dade_tensor * m = dade_mul(c, n, c.f32(16));
    dade_tensor * a = dade_add(c, m, c.f32(16, 4));
    dade_cgraph * g = graph_of(c, { a });
    Match         r = match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE);
    EXPECT_EQ(r.index, 4);
    EXPECT_EQ(r.n, 3);
    EXPECT_EQ(dade_metal_fusion_get_id(&dade_metal_fusions()[size_t(r.index)]), DADE_METAL_FUSION_ID_NORM_MUL_ADD);

    Ctx           c2;
    dade_tensor * x = c2.f32(16, 4);
    // Table entries 6 to 11 are addition chains of two to seven. Eight additions in a row
    // therefore fuse as seven, entry 11, and the last one has no partner left.
    for (int i = 0; i < 8; ++i) {
        x = dade_add(c2, x, c2.f32(16, 4));
    }
    dade_cgraph * g2 = graph_of(c2, { x });
    Match         r2 = match_at(g2, 0, DADE_METAL_FUSION_MODE_STRUCTURE);
    EXPECT_EQ(r2.index, 11);
    EXPECT_EQ(r2.n, 7);
    EXPECT_EQ(match_at(g2, 7, DADE_METAL_FUSION_MODE_STRUCTURE).index, -1);  // the eighth stands alone

    // the chain span: 16 at most, 1 at a view
    Ctx           c3;
    dade_tensor * y = c3.f32(16, 4);
    // Forty additions show the limit of the span. Sixteen nodes are considered from the first,
    // which go as 7, 7 and then 2, since only two of the sixteen remain, even though the chain
    // goes on behind them.
    for (int i = 0; i < 40; ++i) {
        y = dade_add(c3, y, c3.f32(16, 4));
    }
    dade_tensor * v  = dade_view_1d(c3, y, 8, 0);
    dade_cgraph * g3 = graph_of(c3, { v });
    for (int i = 0; i < 40; ++i) {
        EXPECT_LE(dade_metal_fusion_max(g3, i), 16);
    }
    EXPECT_EQ(dade_metal_fusion_max(g3, 0), 16);  // chains of 7, 7 and 2
    EXPECT_EQ(dade_metal_fusion_max(g3, g3->n_nodes - 1), 1);
}

// A norm chain x -> RMS_NORM -> MUL -> ADD changed one way per row: the
// lookup at the norm fuses as far as the graph's own fusion test (asked
// here for the run of three and of two) allows, in both modes.
struct ChainRow {
    // The loop below builds the graph from this text, partly by equality and partly by looking for
    // words such as "weights", "parameter" or a leading "norm in place". Rewording a name changes
    // the case that is tested.
    const char * name;
    int          n_fuse;  // what the lookup at the norm consumes
};

TEST(MetalFusion, NormChainsStopWhereTheGraphsFusionTestDoes) {
    // The counts follow from which node is inside a run. The norm is inside both the run of three
    // and the run of two, so a fault there leaves 1. The product is inside the run of three but
    // ends the run of two, so being an output or being read elsewhere leaves 2.
    const ChainRow rows[] = {
        {"plain", 3},
        {"norm not computed", 1},
        {"mul not computed", 1},
        {"add not computed", 2},
        {"mul a graph output", 2},
        {"norm read outside", 1},
        {"mul read outside", 2},
        {"mul read twice by the add", 3},
        {"mul in place over the norm", 3},
        {"norm in place over an outside leaf", 1},
        {"norm in place over weights", 3},
        {"norm in place over weights marked a parameter", 1},
    };
    for (const ChainRow & row : rows) {
        const std::string name = row.name;
        Ctx               c;
        Placed            weights(1 << 12);
        dade_tensor *     x = c.f32(16, 4);
        // An in-place norm is a view of x, and the fusion test then looks at where x lives. Over
        // an ordinary leaf it refuses, over a leaf in a buffer marked as weights it accepts, and
        // over one that is also a parameter it refuses again. The buffer mark and the flag must be
        // set before the lookup.
        if (name.find("weights") != std::string::npos) {
            weights.at(x, 0);
            dade_backend_buffer_set_usage(weights.buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
            if (name.find("parameter") != std::string::npos) {
                dade_set_param(x);
            }
        }
        dade_tensor * n =
            name.find("norm in place") == 0 ? dade_rms_norm_inplace(c, x, 1e-6f) : dade_rms_norm(c, x, 1e-6f);
        dade_tensor * w = c.f32(16);
        dade_tensor * m = name == "mul in place over the norm" ? dade_mul_inplace(c, n, w) : dade_mul(c, n, w);
        dade_tensor * a = dade_add(c, m, c.f32(16, 4));
        if (name == "mul read twice by the add") {
            a->src[5] = m;  // a second use through a late slot, inside the run
        }
        dade_tensor * other = name == "norm read outside"  ? dade_sqr(c, n)
                              : name == "mul read outside" ? dade_sqr(c, m)
                                                           : nullptr;
        dade_cgraph * g     = other ? graph_of(c, {a, other}) : graph_of(c, {a});
        // The flag is put on after the graph is built, since the fusion test reads it from the
        // tensor at lookup time. The compute flag is cleared further down in the same way.
        if (name == "mul a graph output") {
            dade_set_output(m);
        }
        dade_tensor * not_computed = name == "norm not computed"  ? n
                                     : name == "mul not computed" ? m
                                     : name == "add not computed" ? a
                                                                  : nullptr;
        if (not_computed) {
            not_computed->flags &= ~DADE_TENSOR_FLAG_COMPUTE;
        }
        // (a parameter is a node of the graph, before the chain)
        const int at = x->flags & DADE_TENSOR_FLAG_PARAM ? 1 : 0;
        ASSERT_GE(g->n_nodes, at + 3) << name;
        ASSERT_TRUE(g->nodes[at] == n && g->nodes[at + 1] == m && g->nodes[at + 2] == a) << name;

        // the graph's fusion test on the same runs
        const enum dade_op ops[] = {DADE_OP_RMS_NORM, DADE_OP_MUL, DADE_OP_ADD};
        const int          run[] = {at, at + 1, at + 2};
        const int          out3 = at + 2, out2 = at + 1;
        // Tries the run of three first and then the run of two, each with its last node as the one
        // permitted output. The result is compared with the row and the lookup with the row, so
        // the table, the graph's test and the fusion code must agree.
        const int          want = dade_can_fuse_subgraph_ext(g, run, 3, ops, &out3, 1)   ? 3
                                  : dade_can_fuse_subgraph_ext(g, run, 2, ops, &out2, 1) ? 2
                                                                                         : 1;
        EXPECT_EQ(want, row.n_fuse) << name;
        for (dade_metal_fusion_mode mode : {DADE_METAL_FUSION_MODE_STRUCTURE, DADE_METAL_FUSION_MODE_ENCODE}) {
            const Match r = match_at(g, at, mode);
            EXPECT_EQ(r.n, row.n_fuse) << name << " mode " << mode;
            // Entry 4 is the norm, product and addition, entry 3 the norm and product, and a norm
            // alone has no entry, so the length decides the index.
            EXPECT_EQ(r.index, row.n_fuse == 3 ? 4 : row.n_fuse == 2 ? 3 : -1) << name << " mode " << mode;
        }
        // the reordering's span at the norm ends where the lookup's does
        EXPECT_EQ(dade_metal_fusion_max(g, at), row.n_fuse) << name;
    }
}

// Entry 5 is the norm followed by a scale. With a bias of 0.25 the operators and the wiring are
// the same, so only the entry's own check can tell the two graphs apart.
TEST(MetalFusion, NormScaleNeedsZeroBias) {
    for (float bias : { 0.0f, 0.25f }) {
        Ctx           c;
        dade_tensor * n = dade_rms_norm(c, c.f32(16, 4), 1e-6f);
        dade_tensor * s = dade_scale_bias(c, n, 0.5f, bias);
        dade_cgraph * g = graph_of(c, { s });
        EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, bias == 0.0f ? 5 : -1) << bias;
    }
}

// Soft-max routing over `experts` experts of `tokens` tokens, top `k`.
struct Routing {
    dade_tensor * logits, *P, *S, *V, *G, *out;
};

// Builds the routing in the shape the table entries expect. The scores are softmaxed and sorted in
// descending order, the view keeps the first k indices of each row, and get_rows fetches the
// scores at those indices. With normalise the chosen scores are also divided by their sum. The
// members of the result let a test find or change single steps.
Routing softmax_routing(dade_context * ctx, int64_t experts, int64_t tokens, int64_t k, float scale, bool mask,
                        bool normalise, bool trailing_reshape) {
    Routing       r{};
    r.logits      = dade_new_tensor_2d(ctx, DADE_TYPE_F32, experts, tokens);
    dade_tensor * m = mask ? dade_new_tensor_2d(ctx, DADE_TYPE_F32, experts, tokens) : nullptr;
    // Scale 1 without a mask takes the plain soft-max call. Other settings go through the extended
    // call, which leaves its scale or mask on the same operator, so the rows with scale 0.5 and
    // with a mask differ from the plain one only in what the check must look at.
    r.P             = scale == 1.0f && !mask ? dade_soft_max(ctx, r.logits) : dade_soft_max_ext(ctx, r.logits, m, scale, 0.0f);
    // As [1, experts, tokens] each score is a row of one element, so get_rows can pick single
    // scores by their index and returns [1, k, tokens].
    dade_tensor * R = dade_reshape_3d(ctx, r.P, 1, experts, tokens);
    r.S             = dade_argsort(ctx, r.P, DADE_SORT_ORDER_DESC);
    // The view keeps the stride of the whole sorted row, nb[1], and shortens only its width to k.
    // That is how it takes the k best of each token without a copy.
    r.V             = dade_view_2d(ctx, r.S, k, tokens, r.S->nb[1], 0);
    r.G             = dade_get_rows(ctx, R, r.V);
    r.out           = r.G;
    if (normalise) {
        dade_tensor * R2 = dade_reshape_2d(ctx, r.G, k, tokens);
        dade_tensor * M  = dade_sum_rows(ctx, R2);
        // The sum is held at 6.1e-5 or above, so the division below cannot divide by zero when the
        // chosen scores are all tiny.
        dade_tensor * C  = dade_clamp(ctx, M, 6.1e-5f, INFINITY);
        dade_tensor * D  = dade_div(ctx, R2, C);
        r.out            = trailing_reshape ? dade_reshape_3d(ctx, D, 1, k, tokens) : D;
    }
    return r;
}

TEST(MetalFusion, SoftMaxRoutingChecks) {
    struct Row {
        const char * label;
        int64_t      experts, k;
        float        scale;
        bool         mask, normalise, trailing;
        int          index;
    };
    // The two expert rows stand on either side of the limit: 1024 still fuses and 1025 does not.
    // The normalising rows show that a long entry that does not match falls back to entry 14 for
    // the part before it.
    const Row rows[] = {
        { "plain", 8, 2, 1.0f, false, false, false, 14 },
        { "normalised with its reshape", 8, 2, 1.0f, false, true, true, 16 },
        // without its reshape the normalising run is not fused; the plain
        // routing before it still is
        { "normalised without the reshape", 8, 2, 1.0f, false, true, false, 14 },
        { "scale 0.5", 8, 2, 0.5f, false, false, false, -1 },
        { "with a mask", 8, 2, 1.0f, true, false, false, -1 },
        { "1025 experts", 1025, 2, 1.0f, false, false, false, -1 },
        { "1024 experts", 1024, 2, 1.0f, false, false, false, 14 },
    };
    for (const Row & r : rows) {
        Ctx           c;
        Routing       rt = softmax_routing(c, r.experts, 4, r.k, r.scale, r.mask, r.normalise, r.trailing);
        dade_cgraph * g  = graph_of(c, { rt.out });
        int           g0 = -1;
        for (int i = 0; i < g->n_nodes; ++i) {
            if (g->nodes[i] == rt.P) {
                g0 = i;
            }
        }
        Match m = match_at(g, g0, DADE_METAL_FUSION_MODE_STRUCTURE);
        EXPECT_EQ(m.index, r.index) << r.label;
    }

    // k above the expert count (forced onto the shapes after building)
    Ctx     c;
    Routing rt = softmax_routing(c, 8, 4, 8, 1.0f, false, false, false);
    // The view's width and the fetched rows' second dimension are both k and are changed together,
    // so the shapes still fit each other and 9 indices out of 8 experts is the one thing left to
    // refuse.
    rt.V->ne[0] = 9;
    rt.G->ne[1] = 9;
    dade_cgraph * g = graph_of(c, { rt.out });
    EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, -1);
}

// The sort has to read the biased scores while get_rows reads the plain ones. In the unbiased
// graph the operators come in the same order but the sort reads P, so the refusal must come from
// checking the wiring and not from the operators.
TEST(MetalFusion, SigmoidRoutingReadsTheBiasedScores) {
    for (bool biased : { true, false }) {
        Ctx           c;
        const int64_t N = 8, T = 4, k = 2;
        dade_tensor * L    = dade_new_tensor_2d(c, DADE_TYPE_F32, N, T);
        dade_tensor * P    = dade_sigmoid(c, L);
        dade_tensor * R    = dade_reshape_3d(c, P, 1, N, T);
        dade_tensor * A    = dade_add(c, P, dade_new_tensor_1d(c, DADE_TYPE_F32, N));
        dade_tensor * S    = dade_argsort(c, biased ? A : P, DADE_SORT_ORDER_DESC);
        dade_tensor * V    = dade_view_2d(c, S, k, T, S->nb[1], 0);
        dade_tensor * G    = dade_get_rows(c, R, V);
        // the pattern's node order: UNARY, RESHAPE, ADD, ARGSORT, VIEW, GET_ROWS
        // (the unbiased graph keeps its unread ADD at the place the pattern has it)
        dade_cgraph * g = dade_new_graph_custom(c, 64, false);
        if (!biased) {
            dade_build_forward_expand(g, A);
        }
        dade_build_forward_expand(g, G);
        dade_tensor * order[] = { P, R, A, S, V, G };
        ASSERT_EQ(g->n_nodes, 6);
        // Writes the six nodes in the pattern's order. It is a permutation of what the expansion
        // made, as the count above checks, and each node still comes after its sources. The lookup
        // goes by position, so another order would not match in either case.
        for (int i = 0; i < 6; ++i) {
            g->nodes[i] = order[i];
        }
        const int base = 0;
        EXPECT_EQ(match_at(g, base, DADE_METAL_FUSION_MODE_STRUCTURE).index, biased ? 26 : -1) << biased;
    }
}

TEST(MetalFusion, ExpertSumViewsAtTheirRows) {
    // With step 1 the three views start at rows 0, 1 and 2 of each token. With step 2 the second
    // one starts at row 2 as well, so row 1 is left out and row 2 would be added twice. Shapes and
    // operators are the same, and only the offsets show that this is not a sum over all the
    // experts.
    for (size_t step : { size_t(1), size_t(2) }) {
        Ctx           c;
        const int64_t E = 16, k = 3, T = 4;
        dade_tensor * X = dade_new_tensor_3d(c, DADE_TYPE_F32, E, k, T);
        dade_tensor * W = dade_new_tensor_3d(c, DADE_TYPE_F32, 1, k, T);
        dade_tensor * M = dade_mul(c, X, W);
        dade_tensor * v[3];
        for (int l = 0; l < 3; ++l) {
            const size_t offs = size_t(l) * (l == 1 ? step : 1) * M->nb[1];
            v[l]              = dade_view_2d(c, M, E, T, M->nb[2], l == 0 ? 0 : offs);
        }
        dade_tensor * a1 = dade_add(c, v[0], v[1]);
        dade_tensor * a2 = dade_add(c, a1, v[2]);
        // The views are listed first, so the graph is the product, three views and two additions,
        // six nodes in that order, with the product at node 0 where the lookup starts.
        dade_cgraph * g  = graph_of(c, { v[0], v[1], v[2], a2 });
        ASSERT_EQ(g->n_nodes, 6);
        EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, step == 1 ? 33 : -1) << step;
    }
}

TEST(MetalFusion, SnakeAlphaTypes) {
    // The chain computes x + b * sin(a * x)^2. Everything on the path of x is turned to half
    // precision while b stays F32, so alpha's type is the one thing that differs between the two
    // passes.
    for (enum dade_type alpha : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
        Ctx           c;
        dade_tensor * x  = dade_new_tensor_2d(c, DADE_TYPE_F32, 64, 8);
        dade_tensor * a  = dade_new_tensor_2d(c, DADE_TYPE_F32, 1, 8);
        dade_tensor * b  = dade_new_tensor_2d(c, DADE_TYPE_F32, 1, 8);
        dade_tensor * t0 = dade_mul(c, x, a);
        dade_tensor * t1 = dade_sin(c, t0);
        dade_tensor * t2 = dade_sqr(c, t1);
        dade_tensor * t3 = dade_mul(c, t2, b);
        dade_tensor * t4 = dade_add(c, x, t3);
        dade_cgraph * g  = graph_of(c, { t4 });
        // the activation in half precision, its alpha as given
        auto retype = [](dade_tensor * t, enum dade_type type) {
            // Type and strides have to change together, or the tensor would no longer count as
            // contiguous. For x with 64 x 8 elements in F16 the strides become 2, 128, 1024 and
            // 1024 bytes.
            t->type  = type;
            t->nb[0] = dade_type_size(type);
            for (int i = 1; i < 4; ++i) {
                t->nb[i] = t->nb[i - 1] * size_t(t->ne[i - 1]);
            }
        };
        for (dade_tensor * t : { x, t0, t1, t2, t3, t4 }) {
            retype(t, DADE_TYPE_F16);
        }
        retype(a, alpha);
        EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, alpha == DADE_TYPE_F32 ? 12 : -1);
    }
}

TEST(MetalFusion, AddendsInTwoBuffersAndProductsWithAnAddend) {
    // an addition chain whose addends lie in two buffers
    Ctx           c;
    Placed        p1(4096);
    Placed        p2(4096);
    // Each tensor takes 256 bytes, so the four in the first buffer lie side by side without
    // overlap. Only b1 is elsewhere. Structure mode does not look at memory here and accepts the
    // pair of additions, while encode mode refuses it because the addends are not in one buffer.
    dade_tensor * x  = p1.at(c.f32(16, 4), 0);
    dade_tensor * b0 = p1.at(c.f32(16, 4), 256);
    dade_tensor * b1 = p2.at(c.f32(16, 4), 0);
    dade_tensor * a0 = dade_add(c, x, b0);
    dade_tensor * a1 = dade_add(c, a0, b1);
    p1.at(a0, 512);
    p1.at(a1, 768);
    dade_cgraph * g = graph_of(c, { a1 });
    EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, 6);
    EXPECT_EQ(match_at(g, 0, DADE_METAL_FUSION_MODE_ENCODE).index, -1);

    // a product plus an addend: not with a weight, not over its own input
    struct Row {
        const char * label;
        bool         weight_addend;
        int          result_at;  // 0: its own place, 1: over the input matrix, 2: over the addend
        int          structure, encode;
    };
    // The third row is the permitted in-place case: the addend's own place may take the result.
    // Writing over the input matrix is refused in encode mode only, and an addend held in a
    // weights buffer is refused in both modes.
    const Row rows[] = {
        { "own place", false, 0, 40, 40 },
        { "over the input matrix", false, 1, 40, -1 },
        { "in place of the addend", false, 2, 40, 40 },
        { "weight addend", true, 0, -1, -1 },
    };
    for (const Row & r : rows) {
        Ctx           cc;
        Placed        mem(1 << 16);
        Placed        weights(1 << 16);
        dade_tensor * w  = mem.at(dade_new_tensor_2d(cc, DADE_TYPE_F16, 64, 16), 0);
        dade_tensor * in = mem.at(cc.f32(64, 4), 4096);
        dade_tensor * mm = mem.at(dade_mul_mat(cc, w, in), 8192);
        dade_tensor * b  = (r.weight_addend ? weights : mem).at(cc.f32(16, 4), 12288);
        if (r.weight_addend) {
            dade_backend_buffer_set_usage(weights.buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        dade_tensor * add = dade_add(cc, mm, b);
        // The matrix product reads its input at 4096 and the addend is at 12288, so those offsets
        // put the result exactly over one or the other. 16384 is past everything placed so far.
        const size_t  at  = r.result_at == 1 ? 4096 : r.result_at == 2 ? 12288 : 16384;
        mem.at(add, at);
        dade_cgraph * gg = graph_of(cc, { add });
        EXPECT_EQ(match_at(gg, 0, DADE_METAL_FUSION_MODE_STRUCTURE).index, r.structure) << r.label;
        EXPECT_EQ(match_at(gg, 0, DADE_METAL_FUSION_MODE_ENCODE).index, r.encode) << r.label;
    }
}

TEST(MetalFusion, DisabledFusionStillSpansChains) {
    // The variable is set before the fake is installed and the device fetched, and the device's
    // fusion record then reports fusion as disabled. This test takes its own device for that and
    // does not go through metal_device().
    EnvVar        off("DADE_METAL_FUSION_DISABLE", "1");
    dade_log_set(quiet, nullptr);
    fake_metal::install({});
    dade_metal_device * dev = dade_metal_device_get(0, 1);
    EXPECT_FALSE(dade_metal_fusion_info_enabled(dev->fusion));

    Ctx           c;
    dade_tensor * n = dade_rms_norm(c, c.f32(16, 4), 1e-6f);
    dade_tensor * m = dade_mul(c, n, c.f32(16));
    dade_cgraph * g = graph_of(c, { m });
    dade_gallocr_t ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    // The span still counts two nodes although the encoder below takes one per call. The
    // reordering therefore keeps neighbours together and gives the same order with fusion on or
    // off, so switching it off changes the encoding alone.
    EXPECT_EQ(dade_metal_fusion_max(g, 0), 2);
    dade_metal_encoder enc;
    dade_metal_op *    op = dade_metal_op_init(dev, &enc, g, dev->fusion, 0, g->n_nodes, true, false, 0);
    EXPECT_EQ(dade_metal_op_encode(op, 0), 1);
    dade_metal_op_free(op);
    dade_gallocr_free(ga);
}

// A lookup tests an entry's conditions in its own order (the family check
// before the subgraph test, the output check last). Each row fails exactly
// one of them for the longest entry, so a reordering that lets a failed
// test pass, or stops the lookup before the shorter entry is tried, shows.
TEST(MetalFusion, LongerEntryFailingOneTestLeavesTheShorter) {
    struct Row {
        const char * label;
        int          fault;  // see below
        int          index, n;
    };
    // The last node of a run is handed to the subgraph test as an allowed output. Marking the
    // addition as an output (fault 4) therefore changes nothing, while marking the product (fault
    // 5) rules out the run of three but not the run of two, which ends at the product.
    const Row rows[] = {
        {"all pass", 0, 4, 3},
        {"addend rows not contiguous (family check)", 1, 3, 2},
        {"product read outside the run (subgraph test)", 2, 3, 2},
        {"norm read outside the run (both entries)", 3, -1, 1},
        {"the addition a graph output, not listed (subgraph test)", 4, 4, 3},
        {"the product a graph output (subgraph test)", 5, 3, 2},
    };
    for (const Row & r : rows) {
        Ctx           c;
        dade_tensor * x = c.f32(16, 4);
        dade_tensor * n = dade_rms_norm(c, x, 1e-6f);
        dade_tensor * m = dade_mul(c, n, c.f32(16));
        dade_tensor * b = c.f32(16, 4);
        if (r.fault == 1) {
            b = dade_permute(c, c.f32(4, 16), 1, 0, 2, 3);  // 16 x 4, a row stride of 4 elements
        }
        dade_tensor *              a    = dade_add(c, m, b);
        std::vector<dade_tensor *> outs = {a};
        if (r.fault == 2) {
            outs.push_back(dade_sqr(c, m));
        }
        if (r.fault == 3) {
            outs.push_back(dade_sqr(c, n));
        }
        if (r.fault == 4) {
            dade_set_output(a);
        }
        if (r.fault == 5) {
            dade_set_output(m);
        }
        dade_cgraph * g = dade_new_graph_custom(c, 64, false);
        for (dade_tensor * t : outs) {
            dade_build_forward_expand(g, t);
        }
        int g0 = 0;
        // Which nodes come before the norm depends on the case, so it is searched for. It is in
        // every graph as a source of the product, so the loop ends.
        while (g->nodes[g0] != n) {
            ++g0;
        }
        const Match s = match_at(g, g0, DADE_METAL_FUSION_MODE_STRUCTURE);
        EXPECT_EQ(s.index, r.index) << r.label;
        EXPECT_EQ(s.n, r.n) << r.label;
    }
}

// The same for the addition chain, where the output check of encode mode
// comes last: a chain of three whose result lies over an addend the first
// addition still reads is refused there, and the chain of two before it is
// taken; the family check refuses a third addend of another layout in both
// modes.
TEST(MetalFusion, AddChainFailingOnlyTheOutputCheck) {
    struct Row {
        const char * label;
        bool         last_over_b0, odd_third;
        int          structure, structure_n, encode, encode_n;
    };
    // In the second row only the longest chain writes over b0. The chain of two ends in a1 at
    // 2560, clear of everything, so encode mode steps back to entry 6. Structure mode ignores
    // memory and still takes all three.
    const Row rows[] = {
        {"apart", false, false, 7, 3, 7, 3},
        {"result over the first addend", true, false, 7, 3, 6, 2},
        {"third addend of another layout", false, true, 6, 2, 6, 2},
    };
    for (const Row & r : rows) {
        Ctx           c;
        Placed        mem(1 << 14);
        dade_tensor * x  = mem.at(c.f32(16, 4), 0);
        dade_tensor * b0 = mem.at(dade_sqr(c, mem.at(c.f32(16, 4), 4096)), 512);  // a node: leaves are not checked
        dade_tensor * b1 = mem.at(c.f32(16, 4), 1024);
        dade_tensor * b2 = mem.at(r.odd_third ? c.f32(16, 1) : c.f32(16, 4), 1536);
        dade_tensor * a0 = mem.at(dade_add(c, x, b0), 2048);
        dade_tensor * a1 = mem.at(dade_add(c, a0, b1), 2560);
        // Each tensor is 256 bytes, so b0 fills [512, 768) and a result at 640 covers its upper
        // half. The same start address would count as an in-place operation and be accepted, which
        // is why the result is shifted.
        dade_tensor * a2 = mem.at(dade_add(c, a1, b2), r.last_over_b0 ? 640 : 3072);  // (not in place: half over it)
        dade_cgraph * g  = graph_of(c, {a2});
        // Node 0 is the square that makes b0, so the chain of additions starts at node 1.
        ASSERT_EQ(g->nodes[1], a0);
        const Match s = match_at(g, 1, DADE_METAL_FUSION_MODE_STRUCTURE);
        const Match e = match_at(g, 1, DADE_METAL_FUSION_MODE_ENCODE);
        EXPECT_EQ(s.index, r.structure) << r.label;
        EXPECT_EQ(s.n, r.structure_n) << r.label;
        EXPECT_EQ(e.index, r.encode) << r.label;
        EXPECT_EQ(e.n, r.encode_n) << r.label;
    }
}

// -- the matching against a plain reading of its rule --

// The subgraph test with each node's consumers counted over the whole
// graph (the graph's own use counts are not read).
bool ref_can_fuse(const dade_cgraph * g, const int * idx, int count, const enum dade_op * ops, const int * outs,
                  int n_outs) {
    // Goes through the run and demands of each node the expected operator and the compute flag. A
    // node listed as an output may be read from anywhere. Another node must not be a graph output
    // or a view, and its readers must all come later in the same run, since its result is not kept
    // for anyone outside.
    for (int i = 0; i < count; ++i) {
        const dade_tensor * node = g->nodes[idx[i]];
        if (node->op != ops[i] || !(node->flags & DADE_TENSOR_FLAG_COMPUTE)) {
            return false;
        }
        bool listed = false;
        for (int k = 0; k < n_outs && outs[k] >= 0 && outs[k] < g->n_nodes; ++k) {
            listed = listed || g->nodes[outs[k]] == node;
        }
        if (listed) {
            continue;
        }
        if (node->flags & DADE_TENSOR_FLAG_OUTPUT) {
            return false;
        }
        // Counts source slots and not readers. An addition that uses the product in two slots adds
        // 2 to both numbers, so they stay equal and the run may still fuse. One reader outside the
        // run raises only `all`.
        int inside = 0, all = 0;
        for (int j = 0; j < g->n_nodes; ++j) {
            for (int s = 0; s < DADE_MAX_SRC; ++s) {
                if (g->nodes[j]->src[s] == node) {
                    ++all;
                    for (int k = i + 1; k < count; ++k) {
                        inside += idx[k] == j;
                    }
                }
            }
        }
        if (inside != all || node->view_src) {  // (the generated graphs put no view in a run)
            return false;
        }
    }
    return true;
}

// Follows the whole chain of view_src, so a view of a view is found too. A tensor is not counted
// as a view of itself; callers that need that case compare the pointers separately.
bool ref_view_of(const dade_tensor * ancestor, const dade_tensor * t) {
    for (const dade_tensor * v = t->view_src; v; v = v->view_src) {
        if (v == ancestor) {
            return true;
        }
    }
    return false;
}

// The output check: an output never overwrites an outside input the run
// still reads.
bool ref_output_clear(const dade_tensor * out, const dade_tensor * const * t, int e) {
    for (int i = 0; i < e; ++i) {
        for (int j = 0; j < DADE_MAX_SRC; ++j) {
            const dade_tensor * s = t[i]->src[j];
            if (!s || s->op == DADE_OP_NONE) {
                continue;
            }
            // The same start address, the same tensor or a view of one another means that the
            // result is computed in place, which is permitted.
            if (s->data == out->data || s == out || ref_view_of(out, s) || ref_view_of(s, out)) {
                continue;
            }
            // Without data, or in different buffers, there are no common bytes to protect. Graphs
            // that have not been allocated therefore pass this check as a whole.
            if (!s->data || !out->data || !s->buffer || s->buffer != out->buffer) {
                continue;
            }
            dade_backend_buffer_type_t bt = dade_backend_buffer_get_type(s->buffer);
            const uintptr_t            s0 = uintptr_t(s->data), s1 = s0 + dade_backend_buft_get_alloc_size(bt, s);
            const uintptr_t            o0 = uintptr_t(out->data), o1 = o0 + dade_backend_buft_get_alloc_size(bt, out);
            if (!(s0 < o1 && o0 < s1)) {
                continue;
            }
            // A source made by an earlier node of the run, or a view of one, is not an outside
            // input and may be overlapped. The first node has no earlier ones, so its overlapping
            // sources refuse the run.
            bool inside = false;
            for (int k = 0; k < i; ++k) {
                inside = inside || s == t[k] || ref_view_of(t[k], s);
            }
            if (i == 0 || !inside) {
                return false;
            }
        }
    }
    return true;
}

// Every entry in table order; a longer one that passes replaces the best.
const dade_metal_fusion * ref_next(const dade_cgraph * g, const int * nodes, int n_nodes, int idx,
                                   dade_metal_fusion_mode mode, int * n_fuse) {
    // L starts at 1 and entries no longer than L are skipped, so among entries of equal length the
    // first one in the table wins and a node without a match reports a length of 1. An entry also
    // needs enough nodes left in the list behind the position.
    const dade_metal_fusion * best = nullptr;
    int                       L    = 1;
    for (const dade_metal_fusion & f : dade_metal_fusions()) {
        const int e = int(f.ops.size());
        if (e <= L || idx + e > n_nodes) {
            continue;
        }
        std::vector<const dade_tensor *> t(static_cast<size_t>(e));
        bool                             ok = true;
        for (int i = 0; i < e; ++i) {
            t[size_t(i)] = g->nodes[nodes[idx + i]];
            ok           = ok && t[size_t(i)]->op == f.ops[size_t(i)];
        }
        if (!ok) {
            continue;
        }
        // The common rule is a chain: each node reads the one before it through its first or
        // second source and has the same shape. Entries with a topology of their own skip this and
        // the subgraph test, and their check function has to verify the wiring itself.
        if (!f.own_topology) {
            for (int i = 1; i < e; ++i) {
                ok = ok && (t[size_t(i)]->src[0] == t[size_t(i - 1)] || t[size_t(i)]->src[1] == t[size_t(i - 1)]) &&
                     dade_are_same_shape(t[size_t(i)], t[size_t(i - 1)]);
            }
            std::vector<int> outs = {nodes[idx + e - 1]};
            for (int o : f.out_offsets) {
                outs.push_back(nodes[idx + o]);
            }
            ok = ok && ref_can_fuse(g, nodes + idx, e, f.ops.data(), outs.data(), int(outs.size()));
        }
        // The check runs only after the steps above have passed, as `ok` is tested first, so it is
        // not called on a run whose chain or subgraph test already failed.
        ok = ok && (!f.check || f.check(&f, t.data(), g, nodes, idx, mode));
        if (ok && mode == DADE_METAL_FUSION_MODE_ENCODE) {
            ok = ref_output_clear(t[size_t(e - 1)], t.data(), e);
            for (int o : f.out_offsets) {
                ok = ok && ref_output_clear(t[size_t(o)], t.data(), e);
            }
        }
        if (ok) {
            best = &f;
            L    = e;
        }
    }
    *n_fuse = L;
    return best;
}

bool ref_no_gpu_work(enum dade_op op) {
    return op == DADE_OP_NONE || op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE ||
           op == DADE_OP_TRANSPOSE;
}

int ref_max(const dade_cgraph * g, int first) {
    if (ref_no_gpu_work(g->nodes[first]->op)) {
        return 1;
    }
    std::vector<int> list;
    // Collects at most sixteen nodes that need the GPU and steps over views. The fusions are then
    // chained through this list from its start until one position has no match.
    for (int i = first; i < g->n_nodes && list.size() < 16; ++i) {
        if (!ref_no_gpu_work(g->nodes[i]->op)) {
            list.push_back(i);
        }
    }
    int p = 0, total = 0;
    while (p < int(list.size())) {
        int n = 1;
        if (!ref_next(g, list.data(), int(list.size()), p, DADE_METAL_FUSION_MODE_STRUCTURE, &n)) {
            break;
        }
        if (total + n >= 17) {
            break;
        }
        total += n;
        p += n;
        if (total == 16) {
            break;
        }
    }
    // The span is measured in graph positions, so views between the fused nodes count too. If the
    // fused nodes are at 5 and 7 with a reshape between them, the result is 7 - 5 + 1 = 3. It is
    // cut at 16, and 1 means that nothing fused.
    return p == 0 ? 1 : std::min(list[size_t(p - 1)] - first + 1, 16);
}

// Random runs of the operators that start or continue table entries
// (norms, products, additions, the snake's and the routing's first
// operators), wired mostly to the node before, sometimes to one further
// back, with graph outputs here and there; placed at random offsets of two
// buffers for encode mode, so outputs land over inputs.
TEST(MetalFusion, LookupsAgreeWithThePlainRule) {
    // The seed is constant, so a failure that names a round can be met again by running the test
    // once more. Adding or removing a call of pick shifts all later choices.
    std::mt19937 rng(263);
    auto         pick         = [&](int n) { return int(rng() % unsigned(n)); };
    int          fused[2]     = {0, 0};
    int          placed_apart = 0;  // lookups that placement changes
    for (int round = 0; round < 160; ++round) {
        const bool placed = round % 2 == 1;
        Ctx        c;
        Placed     mem0(1 << 16), mem1(1 << 16);
        auto       place = [&](dade_tensor * t) {
            // Offsets are multiples of 512 within 40 steps, while a 64 x 4 float tensor takes 1024
            // bytes, so neighbours often overlap by half. The largest tensor here, 64 x 64 in F16,
            // has 8192 bytes and ends at 28160 at the latest, inside the 65536 of either buffer.
            if (placed) {
                (pick(4) == 0 ? mem1 : mem0).at(t, size_t(pick(40)) * 512);
            }
            return t;
        };
        auto                       leaf = [&](int64_t n0, int64_t n1) { return place(c.f32(n0, n1)); };
        std::vector<dade_tensor *> made = {leaf(64, 4)};
        for (int k = 0; k < 28; ++k) {
            // Four times in five this takes the newest tensor, which makes chains. Otherwise it
            // takes one of the last three, which leaves nodes with no reader or with two and so
            // gives the subgraph test something to refuse.
            dade_tensor * x =
                made[made.size() - 1 - size_t(pick(5) == 0 ? pick(int(std::min<size_t>(made.size(), 3))) : 0)];
            if (!placed && pick(8) == 0) {
                x = dade_reshape_2d(c, x, 64, 4);  // a view between two nodes
            }
            dade_tensor * y = nullptr;
            switch (pick(14)) {
                case 0:
                case 1:
                case 2:
                    y = dade_add(c, x,
                                 pick(4) == 0 ? made[size_t(pick(int(made.size())))] : leaf(64, pick(6) == 0 ? 1 : 4));
                    break;
                case 3:
                case 4:
                    y = dade_mul(c, x, leaf(64, pick(3) == 0 ? 4 : 1));
                    break;
                case 5:
                    y = dade_rms_norm(c, x, 1e-6f);
                    break;
                case 6:
                    y = dade_norm(c, x, 1e-6f);
                    break;
                case 7:
                    y = dade_scale_bias(c, x, 0.5f, pick(2) == 0 ? 0.0f : 0.25f);
                    break;
                case 8:
                    y = dade_mul_mat(c, place(dade_new_tensor_2d(c, DADE_TYPE_F16, 64, 64)), x);
                    break;
                case 9:
                    y = dade_soft_max(c, x);
                    break;
                case 10:
                    y = pick(2) == 0 ? dade_silu(c, x) : dade_sigmoid(c, x);
                    break;
                case 11:
                    y = dade_sqrt(c, x);
                    break;
                case 12:
                    y = dade_sin(c, x);
                    break;
                default:
                    y = dade_sqr(c, x);
                    break;
            }
            if (pick(10) == 0) {
                dade_set_output(y);
            }
            made.push_back(place(y));
        }
        dade_cgraph * g = dade_new_graph_custom(c, 256, false);
        // Each tensor made is expanded in turn, including those nothing reads, so the node list
        // follows the order of making and unread nodes are looked up as well.
        for (dade_tensor * t : made) {
            dade_build_forward_expand(g, t);
        }
        std::vector<int> list;
        for (int i = 0; i < g->n_nodes; ++i) {
            if (!ref_no_gpu_work(g->nodes[i]->op)) {
                list.push_back(i);
            }
        }
        const int n = int(list.size());
        for (dade_metal_fusion_mode mode : {DADE_METAL_FUSION_MODE_STRUCTURE, DADE_METAL_FUSION_MODE_ENCODE}) {
            if (mode == DADE_METAL_FUSION_MODE_ENCODE && !placed) {
                continue;
            }
            for (int p = 0; p < n; ++p) {
                int                       got_n = 0, want_n = 0;
                const dade_metal_fusion * got  = dade_metal_fusion_next(g, list.data(), n, p, mode, &got_n);
                const dade_metal_fusion * want = ref_next(g, list.data(), n, p, mode, &want_n);
                ASSERT_EQ(fusion_index(got), fusion_index(want))
                    << "round " << round << " mode " << mode << " at " << p;
                ASSERT_EQ(got_n, want_n) << "round " << round << " at " << p;
                // The mode is used as an index into an array of two, so the two modes must have
                // the values 0 and 1.
                fused[mode] += got != nullptr;
                if (mode == DADE_METAL_FUSION_MODE_ENCODE) {
                    // Asks the plain rule again without regard to memory. A different length means
                    // that placement alone shortened or prevented a fusion, and the count at the
                    // end shows that the random offsets really reach that case.
                    int n_s = 0;
                    ref_next(g, list.data(), n, p, DADE_METAL_FUSION_MODE_STRUCTURE, &n_s);
                    placed_apart += n_s != want_n;
                }
            }
        }
        for (int i = 0; i < g->n_nodes; ++i) {
            ASSERT_EQ(dade_metal_fusion_max(g, i), ref_max(g, i)) << "round " << round << " at node " << i;
        }
    }
    // the rounds reach both answers in both modes
    EXPECT_GT(fused[DADE_METAL_FUSION_MODE_STRUCTURE], 100);
    EXPECT_GT(fused[DADE_METAL_FUSION_MODE_ENCODE], 20);
    EXPECT_GT(placed_apart, 10);
}

// -- the encoding driver --

struct Encoded {
    dade_metal_encoder enc;
    // Counts the encode calls, which can be more than the recorded steps: a node without the
    // compute flag uses up a call and records nothing.
    int                calls = 0;
};

// Encodes the whole graph into a fresh recorder. The index runs over the nodes that need the GPU,
// views being left out, and moves on by as many nodes as the call consumed, so a fused run is one
// call. A return of 0 would keep the loop in place, hence the check for at least 1.
Encoded encode_all(dade_cgraph * g, bool use_capture = false, int debug = 0) {
    dade_metal_device * dev = metal_device();
    Encoded             p;
    dade_metal_op *     op = dade_metal_op_init(dev, &p.enc, g, dev->fusion, 0, g->n_nodes, true, use_capture, debug);
    for (int i = 0; i < dade_metal_op_n_nodes(op);) {
        const int n = dade_metal_op_encode(op, i);
        EXPECT_GE(n, 1);
        i += n;
        ++p.calls;
    }
    dade_metal_op_free(op);
    return p;
}

TEST(MetalDriver, ViewsOnlyEncodeNothing) {
    Ctx           c;
    dade_tensor * x = c.f32(16, 4);
    dade_tensor * v = dade_reshape_2d(c, dade_view_1d(c, x, 32, 0), 8, 4);
    dade_cgraph * g = graph_of(c, { v });
    dade_metal_device * dev = metal_device();
    dade_metal_encoder  enc;
    dade_metal_op *     op = dade_metal_op_init(dev, &enc, g, dev->fusion, 0, g->n_nodes, true, false, 0);
    // Both nodes are views, so the driver's own list is empty although the graph is not.
    EXPECT_EQ(dade_metal_op_n_nodes(op), 0);
    dade_metal_op_free(op);
}

TEST(MetalDriver, BarriersOnlyWhereMemoryIsShared) {
    for (bool dependent : { false, true }) {
        Ctx           c;
        dade_tensor * a1 = dade_add(c, c.f32(16, 4), c.f32(16, 4));
        dade_tensor * a2 = dade_add(c, dependent ? a1 : c.f32(16, 4), c.f32(16, 4));
        // Marking the first addition as an output keeps the dependent pair from being fused into
        // one step, as an inner node of a run may not be a graph output. The test needs two steps
        // to look for a barrier between them.
        dade_set_output(a1);
        dade_cgraph * g = graph_of(c, { a1, a2 });
        Placed        mem(1 << 16);
        size_t        off = 0;
        // In the dependent case a1 comes up twice and is placed only once, as the second time it
        // has a buffer. Tensors of 256 bytes are put 512 apart because ranges that merely touch
        // can count as a conflict, which would add a barrier to the independent case.
        for (dade_tensor * t : { a1->src[0], a1->src[1], a1, a2->src[0], a2->src[1], a2 }) {
            if (!t->buffer) {
                mem.at(t, off);
                off += 512;
            }
        }
        Encoded p = encode_all(g);
        ASSERT_EQ(p.enc.steps.size(), 2u);
        EXPECT_EQ(p.enc.steps[1].barrier_before, dependent);
        EXPECT_EQ(p.enc.steps[1].label, dependent ? "" : "(concurrent)");
        EXPECT_EQ(p.enc.steps[1].encoder, "dade_metal_op_bin");
    }
}

TEST(MetalDriver, FusedNormConsumesTwoAndRecordsBoth) {
    Ctx           c;
    dade_tensor * n = dade_rms_norm(c, c.f32(16, 4), 1e-6f);
    dade_tensor * m = dade_mul(c, n, c.f32(16));
    dade_set_name(n, "norm");
    dade_cgraph * g  = graph_of(c, { m });
    dade_gallocr_t ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    dade_log_set(capture, nullptr);
    log_lines().clear();
    Encoded p = encode_all(g, true, 1);
    dade_log_set(quiet, nullptr);
    ASSERT_EQ(p.enc.steps.size(), 1u);
    EXPECT_EQ(p.enc.steps[0].n, 2);
    EXPECT_EQ(fusion_index(p.enc.steps[0].fusion), 3);
    // The product's read of the norm's result is recorded too, although both nodes belong to one
    // step, so the count is 2 for the norm and 3 for the product.
    EXPECT_EQ(p.enc.ranges_of(p.enc.steps[0]).size(), size_t(2 + 3));  // norm: 1 src + dst; mul: 2 src + dst
    ASSERT_EQ(p.enc.debug_groups.size(), 1u);
    EXPECT_EQ(p.enc.debug_groups[0], "RMS_NORM");
    bool node_line = false, fuse_line = false;
    for (const std::string & l : log_lines()) {
        node_line = node_line || (l.find("node[    0] - RMS_NORM") != std::string::npos && l.find("norm") != std::string::npos);
        fuse_line = fuse_line || l.find(":               fuse 2 ops") != std::string::npos;
    }
    EXPECT_TRUE(node_line);
    EXPECT_TRUE(fuse_line);
    dade_gallocr_free(ga);
}

TEST(MetalDriver, NodesWithoutTheComputeFlagDispatchNothing) {
    Ctx           c;
    dade_tensor * a = dade_add(c, c.f32(16, 4), c.f32(16, 4));
    dade_cgraph * g = graph_of(c, { a });
    dade_gallocr_t ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
    ASSERT_TRUE(dade_gallocr_alloc_graph(ga, g));
    // The driver still has to consume the node, or the loop in encode_all would not move on, but
    // it records no step for it.
    a->flags &= ~DADE_TENSOR_FLAG_COMPUTE;
    Encoded p = encode_all(g);
    EXPECT_EQ(p.calls, 1);
    EXPECT_TRUE(p.enc.steps.empty());
    dade_gallocr_free(ga);
}

// -- whole graphs: planned, replayed, and held to the oracle --

// The byte interval a tensor's data occupies in its buffer (its base's).
struct Interval {
    const void * buffer;
    uintptr_t    lo, hi;
};

// Uses the tensor's own byte count and not the size the buffer type would allocate, since the
// oracle asks which bytes really hold data. The planner's ranges may be wider, and that costs at
// most an extra barrier.
Interval interval_of(const dade_tensor * t) {
    const dade_tensor * b = t->view_src ? t->view_src : t;
    return { b->buffer, uintptr_t(b->data), uintptr_t(b->data) + dade_nbytes(b) };
}

// Half-open intervals: ranges that only touch do not intersect. The planner's rule is stricter for
// touching ranges, so it may place a barrier where this sees no need for one.
bool intersect(const Interval & a, const Interval & b) {
    return a.buffer == b.buffer && a.lo < b.hi && b.lo < a.hi;
}

// How many pairs of steps of one group between barriers touch common bytes
// where one of them writes.
int count_races(const dade_cgraph * g, const dade_metal_encoder & enc) {
    // Steps since the last barrier may run at the same time, so each new step is compared with all
    // earlier ones of its group. Two reads are not compared, as they cannot disturb each other.
    // The count is of overlapping intervals, so one pair of steps can add several, and callers use
    // it only as zero or more than zero.
    struct Access {
        std::vector<Interval> reads, writes;
    };
    std::vector<Access> group;
    int                 races = 0;
    for (const dade_metal_encoded & s : enc.steps) {
        if (s.barrier_before) {
            group.clear();
        }
        Access acc;
        std::vector<const dade_tensor *> inside;
        for (int gi : enc.nodes_of(s)) {
            inside.push_back(g->nodes[gi]);
        }
        for (const dade_tensor * t : inside) {
            for (int j = 0; j < DADE_MAX_SRC; ++j) {
                const dade_tensor * src = t->src[j];
                // A read of a result made in the same step is left out, since the step takes care
                // of its own order. The writes of all its nodes are kept, inner ones included.
                if (src && std::find(inside.begin(), inside.end(), src) == inside.end()) {
                    acc.reads.push_back(interval_of(src));
                }
            }
            acc.writes.push_back(interval_of(t));
        }
        for (const Access & o : group) {
            for (const Interval & w : acc.writes) {
                for (const Interval & x : o.reads) {
                    races += intersect(w, x);
                }
                for (const Interval & x : o.writes) {
                    races += intersect(w, x);
                }
            }
            for (const Interval & r : acc.reads) {
                for (const Interval & x : o.writes) {
                    races += intersect(r, x);
                }
            }
        }
        group.push_back(std::move(acc));
    }
    return races;
}

// Builds the same graph into a context from a seed; `outs` are its results.
// `order` lists nodes to add to the graph first, in that order (a deep
// generated graph is added as it was made, not by one deep walk).
using Builder = std::function<std::vector<dade_tensor *>(dade_context *, std::vector<dade_tensor *> & inputs,
                                                         std::vector<dade_tensor *> & order)>;

struct GraphRun {
    std::vector<std::vector<uint8_t>> outputs;
    dade_metal_encoder                enc;
    int                               fused_steps            = 0;
    int                               races_without_barriers = 0;
};

// The builder's graph in `ctx`, its inputs and outputs marked.
dade_cgraph * built_graph(dade_context * ctx, const Builder & build, std::vector<dade_tensor *> & inputs,
                          std::vector<dade_tensor *> & outs) {
    // The order list is expanded first, and expanding the results afterwards adds only what is
    // still missing. Marking the results as outputs also keeps them from vanishing inside a fused
    // run, as they are read back after the replay.
    std::vector<dade_tensor *> order;
    outs            = build(ctx, inputs, order);
    dade_cgraph * g = dade_new_graph_custom(ctx, 8192, false);
    for (dade_tensor * t : order) {
        dade_build_forward_expand(g, t);
    }
    for (dade_tensor * o : outs) {
        dade_set_output(o);
        dade_build_forward_expand(g, o);
    }
    for (dade_tensor * in : inputs) {
        dade_set_input(in);
    }
    return g;
}

// Builds, plans and replays one graph from start to end. The reordering comes before the
// allocation, so memory is reused according to the final order. The plan is then checked for
// races, and the CPU computes the nodes in the planned order, which would give other bytes if a
// node had been moved ahead of something it needs.
GraphRun run_graph(const Builder & build, bool reorder, bool fusion, uint32_t seed) {
    Ctx                        c(size_t(256) << 20);
    std::vector<dade_tensor *> inputs;
    std::vector<dade_tensor *> outs;
    dade_cgraph *              g = built_graph(c, build, inputs, outs);
    if (reorder) {
        dade_graph_optimize(g);
    }
    dade_gallocr_t ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
    EXPECT_TRUE(dade_gallocr_alloc_graph(ga, g));
    std::mt19937 rng(seed);
    // The inputs are filled in the order the builder made them from one seeded generator, so runs
    // with the same builder and seed get equal values and their outputs can be compared byte for
    // byte.
    for (dade_tensor * in : inputs) {
        if (!in->buffer) {
            continue;  // an input the graph never reads
        }
        if (in->type == DADE_TYPE_F32) {
            std::vector<float>                    v(size_t(dade_nelements(in)));
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            for (float & f : v) {
                f = d(rng);
            }
            dade_backend_tensor_set(in, v.data(), 0, dade_nbytes(in));
        } else if (in->type == DADE_TYPE_F16) {
            std::vector<dade_fp16_t> v(size_t(dade_nelements(in)));
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            for (dade_fp16_t & h : v) {
                h = dade_fp32_to_fp16(d(rng));
            }
            dade_backend_tensor_set(in, v.data(), 0, dade_nbytes(in));
        }
    }
    GraphRun run;
    {
        dade_metal_device * dev = metal_device();
        // The device is shared, so the switch is set back to true once the encoding is done. Other
        // tests that use metal_device() expect fusion to be on.
        dade_metal_fusion_info_set_enabled(dev->fusion, fusion);
        dade_metal_op * op = dade_metal_op_init(dev, &run.enc, g, dev->fusion, 0, g->n_nodes, true, false, 0);
        for (int i = 0; i < dade_metal_op_n_nodes(op);) {
            i += dade_metal_op_encode(op, i);
        }
        dade_metal_op_free(op);
        dade_metal_fusion_info_set_enabled(dev->fusion, true);
        for (const dade_metal_encoded & s : run.enc.steps) {
            run.fused_steps += s.n >= 2;
        }
        EXPECT_EQ(count_races(g, run.enc), 0) << (reorder ? "reordered" : "graph order");
        // the oracle sees races where barriers are missing
        dade_metal_encoder no_barriers = run.enc;
        // Clears the barriers in a copy only. A count above zero here shows that the graph has
        // conflicts for the barriers to separate, so the zero above is not the result of a graph
        // without any.
        for (dade_metal_encoded & s : no_barriers.steps) {
            s.barrier_before = false;
        }
        run.races_without_barriers = count_races(g, no_barriers);
    }
    // replay on the CPU in the planned order: the graph's node list as it now stands
    dade_backend_t cpu = dade_backend_cpu_init();
    EXPECT_EQ(dade_backend_graph_compute(cpu, g), DADE_STATUS_SUCCESS);
    for (dade_tensor * o : outs) {
        // The bytes are copied out before the allocator is freed, because the graph and its memory
        // end with this function while the result is kept for comparison.
        std::vector<uint8_t> bytes(dade_nbytes(o));
        dade_backend_tensor_get(o, bytes.data(), 0, bytes.size());
        run.outputs.push_back(std::move(bytes));
    }
    dade_backend_free(cpu);
    dade_gallocr_free(ga);
    return run;
}

// A transformer block: norm with weight and residual, products with an
// added bias, soft-max routing over experts, and the weighted expert sum.
std::vector<dade_tensor *> transformer_block(dade_context * ctx, std::vector<dade_tensor *> & in,
                                             std::vector<dade_tensor *> &) {
    const int64_t D = 64, T = 8, E = 8, K = 2;
    auto          input = [&](dade_tensor * t) {
        in.push_back(t);
        return t;
    };
    dade_tensor * x     = input(dade_new_tensor_2d(ctx, DADE_TYPE_F32, D, T));
    dade_tensor * w_n   = input(dade_new_tensor_1d(ctx, DADE_TYPE_F32, D));
    dade_tensor * h     = dade_add(ctx, dade_mul(ctx, dade_rms_norm(ctx, x, 1e-6f), w_n), x);
    dade_tensor * w_q   = input(dade_new_tensor_2d(ctx, DADE_TYPE_F16, D, D));
    dade_tensor * b_q   = input(dade_new_tensor_2d(ctx, DADE_TYPE_F32, D, T));
    dade_tensor * q     = dade_add(ctx, dade_mul_mat(ctx, w_q, h), b_q);
    dade_tensor * w_k   = input(dade_new_tensor_2d(ctx, DADE_TYPE_F16, D, D));
    dade_tensor * k     = dade_mul_mat(ctx, w_k, h);
    dade_tensor * w_r   = input(dade_new_tensor_2d(ctx, DADE_TYPE_F32, D, E));
    dade_tensor * logit = dade_mul_mat(ctx, w_r, q);
    dade_tensor * P     = dade_soft_max(ctx, logit);
    dade_tensor * R     = dade_reshape_3d(ctx, P, 1, E, T);
    dade_tensor * S     = dade_argsort(ctx, P, DADE_SORT_ORDER_DESC);
    dade_tensor * V     = dade_view_2d(ctx, S, K, T, S->nb[1], 0);
    dade_tensor * G     = dade_get_rows(ctx, R, V);
    dade_tensor * xs    = input(dade_new_tensor_3d(ctx, DADE_TYPE_F32, D, K, T));
    // The product's rows are [64, 2, 8]. The reshaped k of [64, 1, 8] repeats over the two
    // experts, and the weights G of [1, 2, 8] scale each expert's row as a whole.
    dade_tensor * M     = dade_mul(ctx, dade_add(ctx, xs, dade_reshape_3d(ctx, k, D, 1, T)), G);
    dade_tensor * v0    = dade_view_2d(ctx, M, D, T, M->nb[2], 0);
    // The second view starts one row further on, at nb[1], 256 bytes for 64 floats. Both step by
    // nb[2] from token to token, so their sum adds the two experts of each token, which is the
    // weighted sum the table has an entry for.
    dade_tensor * v1    = dade_view_2d(ctx, M, D, T, M->nb[2], M->nb[1]);
    dade_tensor * sum   = dade_add(ctx, v0, v1);
    dade_tensor * out   = dade_add(ctx, dade_scale(ctx, sum, 0.5f), h);
    return { V, out, dade_silu(ctx, k) };
}

// A generated graph of about 2,000 nodes over a pool of live tensors.
std::vector<dade_tensor *> generated_graph(dade_context * ctx, std::vector<dade_tensor *> & in,
                                           std::vector<dade_tensor *> & order) {
    const int64_t              D = 16, T = 4;
    // The shape of the graph comes from this seed alone and not from the one that fills the
    // inputs. Each call therefore builds the same graph, as needed for comparing runs that each
    // build their own.
    std::mt19937               rng(1234);
    std::vector<dade_tensor *> pool;
    for (int i = 0; i < 12; ++i) {
        dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, D, T);
        in.push_back(t);
        pool.push_back(t);
    }
    dade_tensor * w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, D);
    dade_tensor * m = dade_new_tensor_2d(ctx, DADE_TYPE_F16, D, D);
    in.push_back(w);
    in.push_back(m);
    // Chooses among the newest 24 tensors at most. Older ones are not read again by later nodes,
    // so their memory can be given to others, and that reuse makes the conflicts the barriers have
    // to handle.
    auto pick = [&]() { return pool[std::uniform_int_distribution<size_t>(pool.size() > 24 ? pool.size() - 24 : 0,
                                                                            pool.size() - 1)(rng)]; };
    int  nodes = 0;
    while (nodes < 2000) {
        dade_tensor * t    = nullptr;
        const int     kind = std::uniform_int_distribution<int>(0, 8)(rng);
        switch (kind) {
            case 0: t = dade_add(ctx, pick(), pick()); nodes += 1; break;
            case 1: t = dade_mul(ctx, pick(), pick()); nodes += 1; break;
            case 2: t = dade_scale(ctx, pick(), 0.75f); nodes += 1; break;
            case 3: t = dade_silu(ctx, pick()); nodes += 1; break;
            // Only the product goes into the pool. The norm has no other reader, so the pair can
            // fuse.
            case 4: t = dade_mul(ctx, dade_rms_norm(ctx, pick(), 1e-6f), w); nodes += 2; break;
            case 5: t = dade_mul_mat(ctx, m, pick()); nodes += 1; break;
            case 6: {
                // A chain of three additions whose inner sums are not put in the pool, so nothing
                // outside can read them and the chain stays open to fusion.
                dade_tensor * a = pick();
                for (int i = 0; i < 3; ++i) {
                    a = dade_add(ctx, a, pick());
                }
                t = a;
                nodes += 3;
                break;
            }
            case 7: t = dade_soft_max(ctx, pick()); nodes += 1; break;
            default: t = dade_cont(ctx, dade_transpose(ctx, dade_reshape_2d(ctx, pick(), T, D))); nodes += 3;
                     t = dade_reshape_2d(ctx, t, D, T); nodes += 1; break;
        }
        if (!t) {
            ADD_FAILURE() << "kind " << kind << " made no tensor";
            break;
        }
        pool.push_back(t);
        // The nodes are also listed in the order they were made. With a chain this long, one
        // expansion from the final result would have to walk very deep.
        order.push_back(t);
    }
    std::vector<dade_tensor *> outs(pool.end() - 8, pool.end());
    for (int i = 0; i < 8; ++i) {
        // Spreads eight more results over the middle of the pool, after the 12 inputs and before
        // the last 8. In a pool of 1,820 the steps are 1800 / 8 = 225 apart, giving positions 12,
        // 237, 462 and so on. As outputs they must still hold their values after everything later
        // has run.
        outs.push_back(pool[12 + (pool.size() - 20) * size_t(i) / 8]);  // some earlier results too
    }
    return outs;
}

void expect_planned_equals_unplanned(const Builder & build, const char * label) {
    // The base run has neither reordering nor fusion. The loop repeats that setting too, which
    // shows that two equal runs give equal bytes before the other three are held against it.
    const GraphRun base = run_graph(build, false, false, 7);
    for (bool reorder : { false, true }) {
        for (bool fusion : { false, true }) {
            const GraphRun r = run_graph(build, reorder, fusion, 7);
            ASSERT_EQ(r.outputs.size(), base.outputs.size());
            for (size_t i = 0; i < r.outputs.size(); ++i) {
                EXPECT_EQ(r.outputs[i], base.outputs[i])
                    << label << ": output " << i << " reorder " << reorder << " fusion " << fusion;
            }
            EXPECT_GT(r.races_without_barriers, 0) << label;
            // With fusion on at least one step must hold several nodes, with it off none may, so
            // the four settings really exercise different plans.
            if (fusion) {
                EXPECT_GT(r.fused_steps, 0) << label;
            } else {
                EXPECT_EQ(r.fused_steps, 0) << label;
            }
        }
    }
}

TEST(MetalGraphPlan, TransformerBlockReplaysBitForBit) {
    expect_planned_equals_unplanned(transformer_block, "transformer block");
}

TEST(MetalGraphPlan, GeneratedGraphReplaysBitForBit) {
    expect_planned_equals_unplanned(generated_graph, "generated graph");
}

TEST(MetalGraphPlan, ReorderingGroupsMoreNodesBetweenBarriers) {
    // Fusion is on in both runs and the graph is the same, so a difference in the number of
    // barriers comes from the order alone.
    const GraphRun plain     = run_graph(generated_graph, false, true, 7);
    const GraphRun reordered = run_graph(generated_graph, true, true, 7);
    EXPECT_LT(reordered.enc.barriers, plain.enc.barriers);
}

// -- the range sets and the reordering against plain models --

// A range as the rules read it: the memory, its bytes, whether it is written.
struct Span {
    const void * mem;
    uint64_t     lo, hi;
    bool         write;
};

Span span_of(const dade_tensor * t, bool write) {
    const dade_tensor * b = t->view_src ? t->view_src : t;
    // A tensor without a buffer stands for itself: the memory is the record's address and the
    // bytes are the same made-up range each time, so two of them meet exactly when they are the
    // same tensor. The test below compares these numbers with the range code's own, so they have
    // to stay equal to what that code uses.
    if (!b->buffer) {
        return {b, 0, 1024, write};
    }
    const uint64_t lo = uint64_t(uintptr_t(b->data));
    // Takes the size the buffer type allocates, as the range sets do, while interval_of above
    // takes the data's own size.
    return {b->buffer, lo, lo + dade_backend_buft_get_alloc_size(dade_backend_buffer_get_type(b->buffer), b), write};
}

std::vector<Span> spans_of_node(const dade_tensor * t) {
    std::vector<Span> out;
    // Sources come first in slot order, with empty slots skipped, and the result last. The tests
    // compare ranges by position, so this order is part of the comparison.
    for (const dade_tensor * s : t->src) {
        if (s) {
            out.push_back(span_of(s, false));
        }
    }
    out.push_back(span_of(t, true));
    return out;
}

// Reads never meet reads; a range that ends where a recorded one starts touches it.
bool conflicts_with_list(const std::vector<Span> & list, const Span & r) {
    for (const Span & c : list) {
        // The memory is compared first, so equal byte numbers in different buffers, or for
        // different tensors without a buffer, do not meet. One of the two must be a write.
        if (c.mem == r.mem && (r.write || c.write) && r.lo < c.hi && r.hi >= c.lo) {
            return true;
        }
    }
    return false;
}

// The set's answers, over a random walk of nodes that read and write
// overlapping, touching and disjoint bytes of two buffers, views, and
// tensors without a buffer, with sources in scattered slots; long enough
// between resets that the set outgrows what it reserves.
TEST(MetalMemRanges, SetAgreesWithAPlainList) {
    Ctx                        c;
    Placed                     p(4096);
    Placed                     q(4096);
    std::mt19937               rng(99);
    std::vector<dade_tensor *> pool;
    for (int i = 0; i < 24; ++i) {
        // on a coarse grid, so that ranges often touch end to start
        const int64_t n   = 16 * (1 + int64_t(rng() % 4));
        // Sizes are 64 to 256 bytes and offsets go up to 59 * 64 = 3776, so the furthest end is
        // 4032, still inside the 4096 byte buffers. Many more offsets than needed would make
        // touching ranges rare.
        const size_t  off = 64 * size_t(rng() % 60);
        pool.push_back((i % 2 ? p : q).at(c.f32(n), off));
    }
    for (int i = 0; i < 4; ++i) {
        pool.push_back(c.f32(8));  // identities only
    }
    for (int i = 0; i < 6; ++i) {
        // Takes pool entries 0, 5, 10, 15, 20 and 25. The last of these has no buffer, so a view
        // of a tensor known only by identity is covered as well.
        dade_tensor * base = pool[size_t(i) * 5];
        dade_tensor * view = dade_view_1d(c, base, 1, 0);
        view->data         = base->data;
        view->buffer       = base->buffer;
        pool.push_back(view);
    }
    // the nodes: fresh records that write the bytes of pool tensors
    std::vector<dade_tensor *> nodes;
    // A copied record keeps the data, buffer and view base, so it writes the same bytes as its
    // pool tensor, while its operator and sources can be changed at each step without touching the
    // pool.
    for (int i = 0; i < 12; ++i) {
        dade_tensor * t = c.f32(1);
        std::memcpy(t, pool[size_t(i) * 3], sizeof(*t));
        nodes.push_back(t);
    }
    nodes.push_back(pool[24]);  // a buffer-less tensor written by its own identity

    dade_mem_ranges * set = dade_mem_ranges_init(0);
    std::vector<Span> list;
    size_t            longest = 0;
    int               passed = 0, refused = 0;
    for (int step = 0; step < 4000; ++step) {
        dade_tensor * node = nodes[rng() % nodes.size()];
        node->op           = DADE_OP_SCALE;
        // Sources from the last step are wiped before up to three new ones go into random slots.
        // The slots may have gaps between them, so a scan that stops at the first empty slot would
        // miss some.
        std::fill(std::begin(node->src), std::end(node->src), nullptr);
        for (int k = int(rng() % 4); k > 0; --k) {
            node->src[rng() % DADE_MAX_SRC] = pool[rng() % pool.size()];
        }
        const std::vector<Span> want = spans_of_node(node);
        dade_mem_range          got[DADE_MAX_SRC + 1];
        const int               n = dade_mem_ranges_of_node(node, got);
        ASSERT_EQ(size_t(n), want.size()) << "step " << step;
        bool ok = true;
        for (int k = 0; k < n; ++k) {
            EXPECT_EQ(got[k].buf_id, uint64_t(uintptr_t(want[size_t(k)].mem))) << "step " << step << " range " << k;
            EXPECT_EQ(got[k].start, want[size_t(k)].lo) << "step " << step << " range " << k;
            EXPECT_EQ(got[k].end, want[size_t(k)].hi) << "step " << step << " range " << k;
            EXPECT_EQ(got[k].kind, want[size_t(k)].write ? MEM_RANGE_TYPE_DST : MEM_RANGE_TYPE_SRC);
            ok = ok && !conflicts_with_list(list, want[size_t(k)]);
        }
        // The set is asked in two ways, through the node and through its ranges worked out
        // beforehand, and both must agree with the list. Asking adds nothing, so the second answer
        // is not affected by the first.
        ASSERT_EQ(dade_mem_ranges_check(set, node), ok) << "step " << step << " over " << list.size() << " ranges";
        ASSERT_EQ(dade_mem_ranges_check_ranges(set, got, n), ok) << "step " << step;
        (ok ? passed : refused)++;
        // short sets first, where most nodes pass, then long ones
        const uint32_t roll = rng() % 1000;
        // A reset comes about every 17 steps in the first half and about every 330 in the second.
        // Adding does not depend on the answer: refused nodes go in too, so the set also holds
        // ranges that conflict with each other. About one step in five changes nothing.
        if (roll < (step < 2000 ? 60u : 3u)) {
            dade_mem_ranges_reset(set);
            list.clear();
        } else if (roll < 500) {
            dade_mem_ranges_add(set, node);
            list.insert(list.end(), want.begin(), want.end());
        } else if (roll < 800) {
            dade_mem_ranges_add_ranges(set, got, n);
            list.insert(list.end(), want.begin(), want.end());
        }
        longest = std::max(longest, list.size());
    }
    EXPECT_GT(longest, 600u);
    EXPECT_GT(passed, 100);
    EXPECT_GT(refused, 100);
    dade_mem_ranges_free(set);
}

// At debug level 3 every addition is logged, and of the ranges a refused
// node meets the one logged is the first write it overlaps, else the
// first read, in the order they were added.
TEST(MetalMemRanges, DebugLevelThreeLogsAdditionsAndConflicts) {
    Ctx           c;
    Placed        p(1024);
    dade_tensor * n1 = p.at(c.f32(25), 400);  // writes [400, 500)
    n1->op           = DADE_OP_SCALE;
    n1->src[0]       = p.at(c.f32(25), 100);  // reads [100, 200)
    dade_tensor * n2 = p.at(c.f32(25), 600);  // writes [600, 700)
    n2->op           = DADE_OP_SCALE;
    n2->src[0]       = p.at(c.f32(25), 150);  // reads [150, 250)
    const uintptr_t base = uintptr_t(dade_backend_buffer_get_base(p.buf));
    // The log prints absolute addresses, so the expected text is put together from the real start
    // of the buffer. The comparison is exact, down to the signed form of the buffer number and the
    // line end.
    auto            text = [&](size_t lo, size_t hi) {
        return "buf=" + std::to_string((long long)uintptr_t(p.buf)) + ", [" + std::to_string(base + lo) + ", " +
               std::to_string(base + hi) + ")";
    };
    const std::vector<std::string> adds = {
        "dade_mem_ranges_add_src: add src range " + text(100, 200) + "\n",
        "dade_mem_ranges_add_dst: add dst range " + text(400, 500) + "\n",
        "dade_mem_ranges_add_src: add src range " + text(150, 250) + "\n",
        "dade_mem_ranges_add_dst: add dst range " + text(600, 700) + "\n",
    };
    const struct {
        size_t       offset, bytes;
        size_t       held_lo, held_hi;
        const char * held_kind;
    } rows[] = {
        { 100, 100, 100, 200, "src" },  // meets both reads: the first added
        { 150, 300, 400, 500, "dst" },  // meets both reads and a write: the write
    };
    // The node has no source, so its result is its one range. In the second row it covers [150,
    // 450), which meets the reads [100, 200) and [150, 250) and the write [400, 500), and the
    // write is named although a read was added before it.
    for (const auto & row : rows) {
        dade_tensor * over = p.at(c.f32(int64_t(row.bytes / 4)), row.offset);
        over->op           = DADE_OP_SCALE;
        const std::string conflict = "dade_mem_ranges_check: the dst range " + text(row.offset, row.offset + row.bytes) +
                                     " overlaps with a previous " + row.held_kind + " range " +
                                     text(row.held_lo, row.held_hi) + "\n";
        // At level 0 the answer is the same and the log stays empty, so the level changes what is
        // reported and not what is decided.
        for (int debug : { 0, 3 }) {
            dade_mem_ranges * set = dade_mem_ranges_init(debug);
            dade_log_set(capture, nullptr);
            log_lines().clear();
            dade_mem_ranges_add(set, n1);
            dade_mem_ranges_add(set, n2);
            EXPECT_FALSE(dade_mem_ranges_check(set, over));
            dade_log_set(quiet, nullptr);
            std::vector<std::string> want;
            if (debug == 3) {
                want = adds;
                want.push_back(conflict);
            }
            EXPECT_EQ(log_lines(), want) << "debug " << debug << " offset " << row.offset;
            dade_mem_ranges_free(set);
        }
    }
}

bool does_no_gpu_work(enum dade_op op) {
    return op == DADE_OP_NONE || op == DADE_OP_RESHAPE || op == DADE_OP_VIEW || op == DADE_OP_PERMUTE ||
           op == DADE_OP_TRANSPOSE;
}

// The reordering written out plainly: units of the fusion spans, sets as
// lists of ranges, the look-ahead of at most 63 units over the operators
// it may pass.
std::vector<dade_tensor *> plain_reorder(dade_cgraph * g) {
    const std::vector<dade_tensor *> nodes = nodes_of(g);
    const int                        n     = g->n_nodes;
    if (n <= 1) {
        return nodes;
    }
    std::vector<std::vector<dade_tensor *>> units;
    for (int i = 0; i < n;) {
        // The span decides how many nodes stay together and may include views between fused nodes.
        // It comes from the same function the reordering uses, which is compared with its own
        // plain rule elsewhere, so this model stands apart from the code only in the moving of
        // units.
        const int f     = dade_metal_fusion_max(g, i);
        const int count = f >= 2 ? std::min(f, n - i) : 1;
        units.emplace_back(nodes.begin() + i, nodes.begin() + i + count);
        i += count;
    }
    // Reads of results made inside the unit are left out. They would otherwise count against the
    // unit's own writes once it is added to a set, although nothing outside takes part in them.
    auto spans = [&](size_t k) {
        const std::vector<dade_tensor *> & u = units[k];
        std::vector<Span>                  out;
        for (const dade_tensor * t : u) {
            for (dade_tensor * s : t->src) {
                if (s && std::find(u.begin(), u.end(), s) == u.end()) {
                    out.push_back(span_of(s, false));
                }
            }
        }
        for (const dade_tensor * t : u) {
            out.push_back(span_of(t, true));
        }
        return out;
    };
    auto passes = [&](const std::vector<Span> & set, size_t k) {
        for (const Span & r : spans(k)) {
            if (conflicts_with_list(set, r)) {
                return false;
            }
        }
        return true;
    };
    auto add = [&](std::vector<Span> & set, size_t k) {
        const std::vector<Span> s = spans(k);
        set.insert(set.end(), s.begin(), s.end());
    };
    // Operators that are missing here, such as SOFT_MAX and ARGSORT, end the look-ahead. The
    // look-up uses the first node of a unit only, so a fused unit is judged by how it begins.
    const std::vector<dade_op> look_past = {
        DADE_OP_NONE,       DADE_OP_ADD,     DADE_OP_SUB,       DADE_OP_MUL,        DADE_OP_DIV,      DADE_OP_SUM_ROWS,
        DADE_OP_REPEAT,     DADE_OP_NORM,    DADE_OP_RMS_NORM,  DADE_OP_GROUP_NORM, DADE_OP_L2_NORM,  DADE_OP_MUL_MAT,
        DADE_OP_MUL_MAT_ID, DADE_OP_SCALE,   DADE_OP_SET,       DADE_OP_CPY,        DADE_OP_CONT,     DADE_OP_RESHAPE,
        DADE_OP_VIEW,       DADE_OP_PERMUTE, DADE_OP_TRANSPOSE, DADE_OP_GET_ROWS,   DADE_OP_SET_ROWS, DADE_OP_DIAG,
        DADE_OP_ROPE,       DADE_OP_CLAMP,   DADE_OP_TRI,       DADE_OP_SSM_CONV,   DADE_OP_SSM_SCAN, DADE_OP_UNARY,
        DADE_OP_GLU,
    };
    EXPECT_EQ(look_past.size(), 31u);
    // `current` holds the ranges of the group that is open now, and `blocked` those of the units
    // the look-ahead has left behind. `used` marks units already placed, so that the outer loop
    // does not place them twice.
    std::vector<Span>          current, blocked;
    std::vector<bool>          used(units.size());
    std::vector<dade_tensor *> out;
    auto                       place = [&](size_t k) {
        add(current, k);
        out.insert(out.end(), units[k].begin(), units[k].end());
        used[k] = true;
    };
    for (size_t i0 = 0; i0 < units.size(); ++i0) {
        if (used[i0]) {
            continue;
        }
        // The search starts only when a unit would need a barrier. A unit of views alone
        // dispatches nothing and so does not end the group, whatever its ranges meet.
        if (!does_no_gpu_work(units[i0][0]->op) && !passes(current, i0)) {
            blocked.clear();
            add(blocked, i0);
            // The limit counts positions behind the waiting unit, so units that were moved earlier
            // still use up part of the 63.
            for (size_t i1 = i0 + 1; i1 < units.size() && i1 <= i0 + 63; ++i1) {
                if (used[i1]) {
                    continue;
                }
                const enum dade_op op = units[i1][0]->op;
                if (std::find(look_past.begin(), look_past.end(), op) == look_past.end()) {
                    break;
                }
                // A unit may move forward under two conditions. It must not conflict with the open
                // group, or it would need a barrier itself, and it must not conflict with anything
                // it would overtake, or it could read a value before it is made. Views are excused
                // from the first but not from the second.
                if ((does_no_gpu_work(op) || passes(current, i1)) && passes(blocked, i1)) {
                    place(i1);
                } else {
                    // A unit that stays behind joins the blocked ranges, so that later units that
                    // depend on it cannot pass it either.
                    add(blocked, i1);
                }
            }
            // The barrier falls here, before the waiting unit, which then opens the new group. Its
            // own ranges are the first ones in it.
            current.clear();
        }
        place(i0);
    }
    return out;
}

// A builder's graph in a context of its own, placed in CPU memory or with
// its tensors as identities only.
struct BuiltGraph {
    // The order of the members matters. The graph is built in the initialiser from the context,
    // `inputs` and `outs`, so these three must be declared before it, and the context, being
    // first, is destroyed last, after the allocator has been freed.
    Ctx                        c{size_t(256) << 20};
    std::vector<dade_tensor *> inputs;
    std::vector<dade_tensor *> outs;
    dade_cgraph *              g;
    dade_gallocr_t             ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
    bool                       ok = true;

    BuiltGraph(const Builder & build, bool placed) : g(built_graph(c, build, inputs, outs)) {
        if (placed) {
            ok = dade_gallocr_alloc_graph(ga, g);
        }
    }

    ~BuiltGraph() { dade_gallocr_free(ga); }
};

// The order is the plain one's node for node, over the whole graphs with
// tensors as identities (as the reordering meets them before allocation)
// and over the same graphs placed in memory, where reused bytes make
// write-after-read and write-after-write meetings.
TEST(MetalReorder, OrderMatchesThePlainReordering) {
    const struct {
        Builder      build;
        const char * label;
    } graphs[] = {
        {transformer_block, "transformer block"},
        {generated_graph, "generated graph"},
    };
    for (const auto & gr : graphs) {
        for (bool placed : {false, true}) {
            const BuiltGraph b(gr.build, placed);
            ASSERT_TRUE(b.ok);
            dade_cgraph *                    g      = b.g;
            const std::vector<dade_tensor *> before = nodes_of(g);
            const std::vector<dade_tensor *> want   = plain_reorder(g);
            // The plain version must leave the graph as it found it, or the real reordering below
            // would start from an order already changed.
            ASSERT_EQ(nodes_of(g), before);
            dade_graph_optimize(g);
            // Makes sure that something moves at all, since two reorderings that both did nothing
            // would agree as well.
            EXPECT_NE(nodes_of(g), before) << gr.label << (placed ? " placed" : "");
            EXPECT_EQ(nodes_of(g), want) << gr.label << (placed ? " placed" : "");
        }
    }
}

// The reordering keeps its working memory from call to call (per thread):
// calls alternating between a large and a small graph, in two threads, each
// give the plain order, so nothing a call reads was left by another.
TEST(MetalReorder, WorkingRoomCarriesNothingBetweenCalls) {
    std::vector<std::unique_ptr<BuiltGraph>> built;
    std::vector<std::vector<dade_tensor *>>  before, want;
    for (Builder build : {generated_graph, transformer_block}) {
        for (bool placed : {false, true}) {
            built.push_back(std::make_unique<BuiltGraph>(build, placed));
            // The wanted order is worked out here, while each graph still has its first node
            // order, and only in this thread. The runs below then compare against it.
            ASSERT_TRUE(built.back()->ok);
            before.push_back(nodes_of(built.back()->g));
            want.push_back(plain_reorder(built.back()->g));
        }
    }
    // large and small in turn (the generated graph first in `built`)
    const size_t sequence[] = {0, 2, 1, 3, 2, 0, 3, 1};
    auto         run        = [&](size_t first) {
        bool same = true;
        // `first` moves the starting point. run(0) begins with the large graph and run(1) with the
        // small one, so either size comes first and also follows the other.
        for (size_t round = 0; round < std::size(sequence); ++round) {
            const size_t  k = sequence[(first + round) % std::size(sequence)];
            dade_cgraph * g = built[k]->g;
            // Puts the nodes back in the order they had before any call, because the reordering
            // works in place and the same graph comes up twice in a run.
            std::copy(before[k].begin(), before[k].end(), g->nodes);
            dade_graph_optimize(g);
            same = same && nodes_of(g) == want[k];
        }
        return same;
    };
    EXPECT_TRUE(run(0));
    EXPECT_TRUE(run(1));
    bool other = false;
    // A new thread starts with working memory of its own. The run hands its answer back as a bool
    // and is joined before the bool is read, so the check itself is made in the main thread.
    std::thread([&] { other = run(0); }).join();
    EXPECT_TRUE(other);
}

// Behind a unit that must wait, exactly the next 63 units are looked at.
TEST(MetalReorder, LookAheadStopsAfterSixtyThreeUnits) {
    Ctx                        c;
    dade_tensor *              A = dade_add(c, c.f32(16, 4), c.f32(16, 4));
    dade_tensor *              B = dade_scale(c, A, 2.0f);
    std::vector<dade_tensor *> ind;
    for (int i = 0; i < 70; ++i) {
        // Each scale reads a fresh leaf, so all 70 are independent and could join A's group. What
        // stops them is the limit and nothing else.
        ind.push_back(dade_scale(c, c.f32(16, 4), 0.5f));
    }
    dade_cgraph * g = dade_new_graph_custom(c, 256, false);
    dade_build_forward_expand(g, B);
    for (dade_tensor * t : ind) {
        dade_build_forward_expand(g, t);
    }
    ASSERT_EQ(g->n_nodes, 72);
    // A and B are units 0 and 1, so the search behind B covers units 2 to 64, which are the first
    // 63 scales. They move ahead of B, and the last seven keep their place after it.
    std::vector<dade_tensor *> want = {A};
    want.insert(want.end(), ind.begin(), ind.begin() + 63);
    want.push_back(B);
    want.insert(want.end(), ind.begin() + 63, ind.end());
    dade_graph_optimize(g);
    EXPECT_EQ(nodes_of(g), want);
}

// Many nodes that only read common inputs and write their own results,
// then one that reads the first result: the set holds hundreds of ranges
// before its first barrier.
std::vector<dade_tensor *> wide_graph(dade_context * ctx, std::vector<dade_tensor *> & in,
                                      std::vector<dade_tensor *> & order) {
    for (int i = 0; i < 4; ++i) {
        in.push_back(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 16, 4));
    }
    std::vector<dade_tensor *> outs;
    for (int i = 0; i < 300; ++i) {
        // The two indices run through all 16 pairs of the four inputs, including an input added to
        // itself. No addition reads another's result, so nothing fuses, and with three ranges each
        // they bring 900 into the set.
        outs.push_back(dade_add(ctx, in[size_t(i) % 4], in[size_t(i / 4) % 4]));
        order.push_back(outs.back());
    }
    outs.push_back(dade_scale(ctx, outs[0], 2.0f));
    return outs;
}

// The driver's plan, step for step, against the rule written out plainly
// (a step waits for a barrier when a source or an output of any of its
// nodes conflicts with the ranges since the last one, its fused nodes'
// reads of each other included) and against the plan of the logged path,
// which checks and adds every range one by one: over graphs whose tensors
// are identities only and the same graphs placed in memory (in their
// first order, then reordered), where freed bytes are reused.
TEST(MetalDriver, BarriersMatchThePlainRuleAndTheLoggedPath) {
    const struct {
        Builder      build;
        const char * label;
        bool         fuses;
    } graphs[] = {
        {transformer_block, "transformer block", true},
        {generated_graph, "generated graph", true},
        {wide_graph, "wide graph", false},
    };
    dade_log_set(quiet, nullptr);
    for (const auto & gr : graphs) {
        for (bool placed : {false, true}) {
            const BuiltGraph b(gr.build, placed);
            ASSERT_TRUE(b.ok);
            dade_cgraph * g = b.g;
            dade_graph_optimize(g);
            const std::string what  = std::string(gr.label) + (placed ? " placed" : "");
            const Encoded     plain = encode_all(g);
            // With debug at 1 the driver takes its logged path. Both plans come from the same
            // graph, already reordered, so each difference between steps would be a difference
            // between the two paths.
            const Encoded     diag  = encode_all(g, false, 1);
            ASSERT_EQ(plain.enc.steps.size(), diag.enc.steps.size()) << what;
            std::vector<Span> since_barrier;
            int               barriers = 0, concurrent = 0, fused = 0;
            for (size_t i = 0; i < plain.enc.steps.size(); ++i) {
                const dade_metal_encoded & s = plain.enc.steps[i];
                const dade_metal_encoded & d = diag.enc.steps[i];
                // Here the ranges of all nodes are taken as they are, reads of a fused partner's
                // result included, unlike in plain_reorder where such reads are left out.
                std::vector<Span>          spans;
                for (int gi : plain.enc.nodes_of(s)) {
                    const std::vector<Span> own = spans_of_node(g->nodes[gi]);
                    spans.insert(spans.end(), own.begin(), own.end());
                }
                bool conflict = false;
                // The step is compared with the ranges from before it and only added afterwards,
                // so the reads and writes inside one fused step do not count as a conflict with
                // themselves.
                for (const Span & r : spans) {
                    conflict = conflict || conflicts_with_list(since_barrier, r);
                }
                // After a barrier the earlier ranges no longer matter. The step's own ranges are
                // added in both cases and begin the new group when the list was cleared.
                if (conflict) {
                    since_barrier.clear();
                }
                since_barrier.insert(since_barrier.end(), spans.begin(), spans.end());
                ASSERT_EQ(s.barrier_before, conflict) << what << " step " << i;
                ASSERT_EQ(s.first, d.first) << what << " step " << i;
                ASSERT_EQ(s.n, d.n) << what << " step " << i;
                ASSERT_EQ(s.barrier_before, d.barrier_before) << what << " step " << i;
                ASSERT_EQ(s.label, d.label) << what << " step " << i;
                ASSERT_EQ(s.encoder, d.encoder) << what << " step " << i;
                ASSERT_EQ(s.kernel, d.kernel) << what << " step " << i;
                ASSERT_EQ(s.fusion, d.fusion) << what << " step " << i;
                barriers += s.barrier_before;
                concurrent += !s.barrier_before;
                fused += s.n >= 2;
            }
            EXPECT_EQ(plain.enc.barriers, barriers) << what;
            EXPECT_EQ(diag.enc.barriers, barriers) << what;
            // the graphs hold both kinds of step, and fused runs
            EXPECT_GT(barriers, 0) << what;
            // The first step has nothing before it and so counts as concurrent in any graph. More
            // than one is needed to show that some later step really joined a group.
            EXPECT_GT(concurrent, 1) << what;
            EXPECT_EQ(fused > 0, gr.fuses) << what;
        }
    }
}

}  // namespace

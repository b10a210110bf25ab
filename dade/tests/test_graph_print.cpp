// Graph listing and dot dump against golden text for a small feed-forward
// graph, and the fusion test that backends run before fusing a run of nodes.

#include "test_ops_basic_util.h"
#include "test_util.h"

#include "dade-backend-impl.h"

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace test_graph_print {

using namespace ops_basic_test;

namespace {

// Initialised before main runs, so the death-test setup is in place before the first test starts.
const bool death_configured = configure_death_tests();

// Source file that the death rows at the end name as the place of the failed check.
const char * const kFile = "dade/src/dade-graph-print.cpp";

using test_util::LogCapture;

// Tensor addresses change from run to run, and the text of %p is up to the C library, so expected
// node ids are formatted at run time instead of being written into the golden text.
std::string ptr(const void * p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

// Binary mode keeps line endings as written, so the comparison is byte for byte. A file that can't
// be opened gives an empty string, which then fails against the golden text.
std::string read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns a dot file path for one test. The process id keeps test processes running side by side
// apart, and the stem separates tests within one process. Don't copy an instance: each copy's
// destructor would remove the same file.
struct TempPath {
    std::string path;
    explicit TempPath(const char * stem) {
        path = testing::TempDir() + stem + std::to_string(getpid()) + ".dot";
        // Removes a leftover from an earlier process with the same id. Otherwise a dump that wrote
        // nothing could be compared against old text.
        unlink(path.c_str());
    }
    ~TempPath() { unlink(path.c_str()); }
};

// A normalised gated feed-forward block over a {8, 2, 2} input:
//   h   = rms_norm(x) * norm_w                 (norm_w a trainable parameter)
//   act = swiglu(ffn_gate h, ffn_up h)         (accumulation and hint set)
//   out = ffn_down act                         (source precision set)
//   result = (out + bias) * scale              (bias has data, scale has none)
// out carries a gradient, so the graph keeps gradient arrays.
struct FeedForward {
    dade_tensor *x, *norm_w, *w_gate, *w_up, *w_down, *bias, *scale;
    dade_tensor *n, *h, *gate, *up, *act, *out, *s, *result, *grad;
    dade_cgraph * graph;

    explicit FeedForward(Env & e) {
        x      = e.t(DADE_TYPE_F32, { 8, 2, 2 }, "x");
        norm_w = e.t(DADE_TYPE_F32, { 8 }, "norm_w");
        w_gate = e.t(DADE_TYPE_F16, { 8, 16 }, "ffn_gate");
        w_up   = e.t(DADE_TYPE_F16, { 8, 16 }, "ffn_up");
        w_down = e.t(DADE_TYPE_F16, { 16, 8 }, "ffn_down");
        bias   = e.t(DADE_TYPE_F32, { 1, 2 }, "bias");
        scale  = e.r(DADE_TYPE_F32, { 2 }, "scale");
        // The flag makes the walk list norm_w as a node (number 1, operator NONE) instead of a
        // leaf, so it has to be set before the graph is built.
        dade_set_param(norm_w);

        n = dade_rms_norm(e.ctx, x, 1e-6f);
        h = dade_set_name(dade_mul(e.ctx, n, norm_w), "attn_norm");
        gate = dade_mul_mat(e.ctx, w_gate, h);
        // This setting, the hint on up and the source precision on out leave no trace in either
        // golden text: all three print as plain MUL_MAT or X*Y.
        dade_prec_set_acc(gate, DADE_PREC_F32);
        up = dade_mul_mat(e.ctx, w_up, h);
        dade_mul_mat_set_hint(up, DADE_MUL_MAT_HINT_HADAMARD);
        act = dade_swiglu_split(e.ctx, gate, up);
        out = dade_set_name(dade_mul_mat(e.ctx, w_down, act), "ffn_out");
        dade_prec_set_src(out, DADE_PREC_BF16, 1);
        s      = dade_add(e.ctx, out, bias);
        result = dade_set_name(dade_mul(e.ctx, s, scale), "result");

        graph = dade_new_graph_custom(e.ctx, 64, true);
        // The walk goes through sources in slot order before listing their consumer, and this
        // fixes all numbers in the golden texts. From result it goes down through s and out:
        // w_down is leaf 0, w_gate leaf 1, x leaf 2, then n is node 0, norm_w node 1, h node 2,
        // gate node 3. After that come w_up as leaf 3, up, act and out as nodes 4 to 6, and so on.
        // Swapping two operands above would renumber the listing.
        dade_build_forward_expand(graph, result);

        // Created after the walk and never expanded, so the gradient is not a node itself and
        // n_nodes stays 9.
        grad = dade_scale(e.ctx, out, 1.0f);
        // The gradient array is indexed by a tensor's slot in the visited set, not by node number.
        // out must therefore have been visited first, and the graph must have been created with
        // gradients on.
        graph->grads[dade_hash_find(&graph->visited_hash_set, out)] = grad;
    }
};

// One record as the dump writes it. The caller supplies the whole label, including the <x> and <g>
// ports, because nodes and leafs arrange them differently.
std::string node_line(const dade_tensor * t, const char * color, const std::string & label) {
    return "  \"" + ptr(t) + "\" [ style = filled; fillcolor = " + color + "; shape = record; label=\"" + label +
           "\"; ]\n";
}

// j is the source slot of the consumer `to`. Gradient edges differ by a dashed line and an empty
// arrow head.
std::string edge(const dade_tensor * from, const dade_tensor * to, int j, bool grad_edge = false) {
    return "  \"" + ptr(from) + "\" -> \"" + ptr(to) + "\" [ arrowhead = " + (grad_edge ? "empty" : "vee") +
           "; style = " + (grad_edge ? "dashed" : "solid") + "; label = \"src " + std::to_string(j) + "\"; ]\n";
}

// Expected dump: node records in graph order, then leaf records, then edges grouped by consumer.
// The colour of out is a parameter because it is the one thing that depends on the forward graph
// passed to the dump.
std::string feed_forward_dot(const FeedForward & f, const char * out_color) {
    std::string s = "digraph G {\n  newrank = true;\n  rankdir = TB;\n";
    s += node_line(f.n,      "white",   "node_0 (f32)|0 [8, 2, 2] | <x>rms_norm(x)");
    // Yellow marks the trainable parameter. A tensor with no third dimension shows two sizes, so
    // {8} becomes [8, 1], while the 3D nodes around it show three.
    s += node_line(f.norm_w, "yellow",  "norm_w (f32)|1 [8, 1] | <x>none");
    s += node_line(f.h,      "white",   "attn_norm (f32)|2 [8, 2, 2] | <x>x*y");
    s += node_line(f.gate,   "white",   "node_3 (f32)|3 [16, 2, 2] | <x>X*Y");
    s += node_line(f.up,     "white",   "node_4 (f32)|4 [16, 2, 2] | <x>X*Y");
    s += node_line(f.act,    "white",   "node_5 (f32)|5 [16, 2, 2] | <x>glu(x)");
    // The extra <g> port holds the operator symbol of the gradient tensor, here x*v for the scale
    // made in the constructor.
    s += node_line(f.out,    out_color, "ffn_out (f32)|6 [8, 2, 2] | <x>X*Y | <g>x*v");
    s += node_line(f.s,      "white",   "node_7 (f32)|7 [8, 2, 2] | <x>x+y");
    s += node_line(f.result, "white",   "result (f32)|8 [8, 2, 2] | <x>x*y");
    s += node_line(f.w_down, "pink",    "<x>ffn_down (f16)|CONST 0 [16, 8]");
    s += node_line(f.w_gate, "pink",    "<x>ffn_gate (f16)|CONST 1 [8, 16]");
    // Leaf records show two sizes whatever the shape, so the {8, 2, 2} input appears as [8, 2].
    s += node_line(f.x,      "pink",    "<x>x (f32)|CONST 2 [8, 2]");
    s += node_line(f.w_up,   "pink",    "<x>ffn_up (f16)|CONST 3 [8, 16]");
    // A small leaf with data gets one # per element, two here. scale also has two elements but no
    // data, so its record ends after the sizes.
    s += node_line(f.bias,   "pink",    "<x>bias (f32)|CONST 4 [1, 2] | (#, #)");
    s += node_line(f.scale,  "pink",    "<x>scale (f32)|CONST 5 [2, 1]");
    s += edge(f.x, f.n, 0);
    s += edge(f.n, f.h, 0);
    s += edge(f.norm_w, f.h, 1);
    s += edge(f.w_gate, f.gate, 0);
    s += edge(f.h, f.gate, 1);
    s += edge(f.w_up, f.up, 0);
    s += edge(f.h, f.up, 1);
    s += edge(f.gate, f.act, 0);
    s += edge(f.up, f.act, 1);
    s += edge(f.w_down, f.out, 0);
    s += edge(f.act, f.out, 1);
    s += edge(f.out, f.s, 0);
    s += edge(f.bias, f.s, 1);
    s += edge(f.s, f.result, 0);
    s += edge(f.scale, f.result, 1);
    s += "}\n";
    return s;
}

TEST(GraphPrint, ListsNodesAndLeafsOfFeedForward) {
    Env e;
    FeedForward f(e);
    // Capture starts after the graph is built, so the log holds just what the listing itself
    // writes.
    LogCapture log;
    dade_graph_print(f.graph);

    // The last column of a node line is x for a parameter, g for a node with a gradient and a
    // blank otherwise. Node lines show three sizes and leaf lines two, as with x at leaf 2.
    const std::string golden =
        "=== GRAPH ===\n"
        "n_nodes = 9\n"
        " -   0: [     8,     2,     2]         RMS_NORM  \n"
        " -   1: [     8,     1,     1]             NONE x\n"
        " -   2: [     8,     2,     2]              MUL  \n"
        " -   3: [    16,     2,     2]          MUL_MAT  \n"
        " -   4: [    16,     2,     2]          MUL_MAT  \n"
        " -   5: [    16,     2,     2]              GLU  \n"
        " -   6: [     8,     2,     2]          MUL_MAT g\n"
        " -   7: [     8,     2,     2]              ADD  \n"
        " -   8: [     8,     2,     2]              MUL  \n"
        "n_leafs = 6\n"
        " -   0: [    16,     8]     NONE         ffn_down\n"
        " -   1: [     8,    16]     NONE         ffn_gate\n"
        " -   2: [     8,     2]     NONE                x\n"
        " -   3: [     8,    16]     NONE           ffn_up\n"
        " -   4: [     1,     2]     NONE             bias\n"
        " -   5: [     2,     1]     NONE            scale\n"
        "========================================\n";
    EXPECT_EQ(log.text(), golden);
    for (const auto & m : log.lines) {
        EXPECT_EQ(m.first, DADE_LOG_LEVEL_INFO) << m.second;
    }
}

TEST(GraphPrint, DotDumpOfFeedForward) {
    Env e;
    FeedForward f(e);
    TempPath file("ffn");
    LogCapture log;
    // With no forward graph given, a node that has a gradient is drawn green.
    dade_graph_dump_dot(f.graph, nullptr, file.path.c_str());

    EXPECT_EQ(read_file(file.path), feed_forward_dot(f, "green"));
    // The dump logs a command the user can run to render the file.
    const std::string hint = "dade_graph_dump_dot: dot -Tpng " + file.path + " -o " + file.path + ".png && open " +
                             file.path + ".png\n";
    // An assert, not an expect, because the lines below index the first entry and must not run on
    // an empty log.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, DADE_LOG_LEVEL_INFO);
    EXPECT_EQ(log.lines[0].second, hint);
}

TEST(GraphPrint, DotDumpColoursGradientNodesByForwardGraph) {
    Env e;
    FeedForward f(e);
    TempPath file("ffn_gf");
    LogCapture log;

    // a forward graph that does not list `out`: light blue
    dade_cgraph * other = dade_new_graph(e.ctx);
    // This walk stops at h, so it lists n, norm_w and h but not out.
    dade_build_forward_expand(other, f.h);
    dade_graph_dump_dot(f.graph, other, file.path.c_str());
    EXPECT_EQ(read_file(file.path), feed_forward_dot(f, "lightblue"));

    // one that does: green
    dade_cgraph * fwd = dade_new_graph(e.ctx);
    dade_build_forward_expand(fwd, f.result);
    // Writes to the same path again, so the match also requires that the first dump's text is
    // gone.
    dade_graph_dump_dot(f.graph, fwd, file.path.c_str());
    EXPECT_EQ(read_file(file.path), feed_forward_dot(f, "green"));
}

TEST(GraphPrint, DotDumpDrawsGradientNodesAsPortsOfTheirNode) {
    Env e;
    dade_tensor * x = e.t(DADE_TYPE_F32, { 4 }, "x");
    dade_tensor * y = e.t(DADE_TYPE_F32, { 4 }, "y");
    dade_tensor * a = dade_set_name(dade_mul(e.ctx, x, y), "a");
    // b is an ordinary node of the graph, since c reads it, and is also registered below as the
    // gradient of a.
    dade_tensor * b = dade_set_name(dade_scale(e.ctx, a, 2.0f), "grad of a");
    // a leaf that records a source of its own
    dade_tensor * w = e.t(DADE_TYPE_F32, { 4 }, "w");
    dade_tensor * z = e.t(DADE_TYPE_F32, { 4 }, "z");
    // Set before the walk, which follows the sources of a leaf too: w is listed ahead of z, as
    // CONST 2 and CONST 3.
    z->src[1] = w;
    dade_tensor * c = dade_set_name(dade_add(e.ctx, b, z), "c");

    dade_cgraph * g = dade_new_graph_custom(e.ctx, 16, true);
    dade_build_forward_expand(g, c);
    // Done after the walk, because the slot of a exists only once a has been visited.
    g->grads[dade_hash_find(&g->visited_hash_set, a)] = b;

    TempPath file("grad");
    LogCapture log;
    dade_graph_dump_dot(g, nullptr, file.path.c_str());

    std::string want = "digraph G {\n  newrank = true;\n  rankdir = TB;\n";
    want += node_line(a, "green", "a (f32)|0 [4, 1] | <x>x*y | <g>x*v");
    // b (node 1) is a's gradient and is not drawn on its own
    want += node_line(c, "white", "c (f32)|2 [4, 1] | <x>x+y");
    want += node_line(x, "pink", "<x>x (f32)|CONST 0 [4, 1] | (#, #, #, #)");
    want += node_line(y, "pink", "<x>y (f32)|CONST 1 [4, 1] | (#, #, #, #)");
    want += node_line(w, "pink", "<x>w (f32)|CONST 2 [4, 1] | (#, #, #, #)");
    want += node_line(z, "pink", "<x>z (f32)|CONST 3 [4, 1] | (#, #, #, #)");
    want += edge(x, a, 0);
    want += edge(y, a, 1);
    want += edge(a, a, 0, true); // b's source a, drawn onto a's own record
    want += edge(a, c, 0);       // from b, drawn from the node it is the gradient of
    want += edge(z, c, 1);
    // Edges into a leaf come after the node edges and carry a label but no arrow or line style, so
    // the edge helper doesn't fit.
    want += "  \"" + ptr(w) + "\" -> \"" + ptr(z) + "\" [ label = \"src 1\"; ]\n";
    want += "}\n";
    EXPECT_EQ(read_file(file.path), want);
}

TEST(GraphPrint, DotDumpNamesUnnamedNodesByTypeOnly) {
    Env e;
    dade_tensor * x = e.t(DADE_TYPE_F16, { 5, 1, 1 }, "x");
    dade_tensor * n = dade_sqr(e.ctx, x);
    dade_cgraph * g = dade_new_graph(e.ctx);
    dade_graph_add_node(g, n); // added without a walk: keeps its empty name

    TempPath file("unnamed");
    LogCapture log;
    dade_graph_dump_dot(g, nullptr, file.path.c_str());
    // x was not listed as a leaf, since no walk ran, so it has no record. The edge from it is
    // still written, as edges come from the sources of the listed node.
    const std::string want = std::string("digraph G {\n  newrank = true;\n  rankdir = TB;\n") +
                             node_line(n, "white", "(f16)|0 [5, 1] | <x>x^2") + edge(x, n, 0) + "}\n";
    EXPECT_EQ(read_file(file.path), want);
}

TEST(GraphPrint, DotDumpToUnopenableFileLogsErrorAndReturns) {
    Env e;
    FeedForward f(e);
    // The parent directory does not exist, so opening the file for writing fails.
    const std::string path = testing::TempDir() + "no-such-dir-" + std::to_string(getpid()) + "/g.dot";
    LogCapture log;
    dade_graph_dump_dot(f.graph, nullptr, path.c_str());

    // One line in total: the error is logged and the hint with the render command is not.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, DADE_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.lines[0].second, "dade_graph_dump_dot: failed to open " + path + "\n");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------
// Fusion test
// ---------------------------------------------------------------------------

// x -> a = norm(x) -> b = a * g: a feeds only b, once.
struct NormMul {
    dade_tensor *x, *g, *a, *b;
    dade_cgraph * graph;
    // a becomes node 0 and b node 1, and the rows below rely on these indices. x and g are leafs.
    NormMul(Env & e, bool compute = true) {
        x = e.t(DADE_TYPE_F32, { 8, 2 }, "x");
        g = e.t(DADE_TYPE_F32, { 8 }, "g");
        a = dade_norm(e.ctx, x, 1e-5f);
        b = dade_mul(e.ctx, a, g);
        graph = dade_new_graph(e.ctx);
        // The else branch gives a graph whose nodes lack the compute flag, for the row that
        // expects such a run to be refused.
        if (compute) {
            dade_build_forward_expand(graph, b);
        } else {
            dade_build_forward_order(graph, b);
        }
    }
};

const dade_op kNormMul[] = { DADE_OP_NORM, DADE_OP_MUL };

// One fusion question with its answer. run builds its own graph in the Env it receives, so rows
// don't affect one another.
struct FuseRow {
    std::string name;
    std::function<bool(Env &)> run;
    bool expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of FuseRow.
// Without it, failures would print the row as raw bytes.
void PrintTo(const FuseRow & row, std::ostream * os) { *os << row.name; }

// In these calls idx lists the nodes of the run, ops the operator expected at the same position,
// and outs the nodes whose results may be read after the run. A node not in outs passes only if
// all its counted uses are found inside the run.
std::vector<FuseRow> fuse_rows() {
    return {
        { "single_use_passes", [](Env & e) {
              NormMul f(e);
              // a is used once, and b in the run reads it once: 1 counted, 1 found. b is listed as
              // an output, so its uses don't matter.
              const int idx[] = { 0, 1 }, outs[] = { 1 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 1);
          }, true },
        { "second_consumer_outside_rejected", [](Env & e) {
              NormMul f(e);
              dade_build_forward_expand(f.graph, dade_add(e.ctx, f.a, f.x)); // a's use count becomes 2
              // The add was appended as node 2, so 0 and 1 still mean a and b. Two uses of a are
              // counted but one is found in the run.
              const int idx[] = { 0, 1 }, outs[] = { 1 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 1);
          }, false },
        { "two_uses_inside_run_pass", [](Env & e) {
              NormMul f(e);
              dade_tensor * c = dade_mul(e.ctx, f.a, f.a);
              // Uses are counted per graph, so f.b reading a in the other graph doesn't enter
              // here: 2 counted, and both slots of c found.
              dade_cgraph * g = dade_new_graph(e.ctx);
              dade_build_forward_expand(g, c);
              const dade_op ops[] = { DADE_OP_NORM, DADE_OP_MUL };
              const int idx[] = { 0, 1 }, outs[] = { 1 };
              return dade_can_fuse_subgraph_ext(g, idx, 2, ops, outs, 1);
          }, true },
        { "listed_output_with_outside_consumer_passes", [](Env & e) {
              NormMul f(e);
              dade_build_forward_expand(f.graph, dade_add(e.ctx, f.a, f.x));
              // Same graph as the rejected row above, but a is now listed as an output, so its
              // outside reader is allowed. The list need not be in index order.
              const int idx[] = { 0, 1 }, outs[] = { 1, 0 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 2);
          }, true },
        { "output_flag_rejected", [](Env & e) {
              NormMul f(e);
              // An output must keep its value after the run, so the flag refuses fusion although
              // the single use of a is inside.
              dade_set_output(f.a);
              const int idx[] = { 0, 1 }, outs[] = { 1 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 1);
          }, false },
        { "output_flag_but_listed_passes", [](Env & e) {
              NormMul f(e);
              dade_set_output(f.a);
              const int idx[] = { 0, 1 }, outs[] = { 0, 1 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 2);
          }, true },
        { "output_search_stops_at_index_past_nodes", [](Env & e) {
              // a (index 0) is listed only after an index that is no node
              NormMul f(e);
              dade_build_forward_expand(f.graph, dade_add(e.ctx, f.a, f.x));
              // The graph has three nodes. The search for a passes 1, stops at 99 and never
              // reaches 0, so a counts as unlisted and its two uses against one found reject the
              // run.
              const int idx[] = { 0, 1 }, outs[] = { 1, 99, 0 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 3);
          }, false },
        { "without_compute_flag_rejected", [](Env & e) {
              NormMul f(e, false);
              const int idx[] = { 0, 1 }, outs[] = { 1 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 1);
          }, false },
        { "operator_mismatch_rejected", [](Env & e) {
              NormMul f(e);
              const dade_op ops[] = { DADE_OP_RMS_NORM, DADE_OP_MUL };
              const int idx[] = { 0, 1 }, outs[] = { 1 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, ops, outs, 1);
          }, false },
        { "index_past_nodes_rejected", [](Env & e) {
              NormMul f(e);
              // The graph has nodes 0 and 1, so 2 is the first index past the end.
              const int idx[] = { 0, 2 }, outs[] = { 1 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 1);
          }, false },
        { "negative_index_rejected", [](Env & e) {
              NormMul f(e);
              // a is listed as an output so that its uses can't cause the refusal; the index -1
              // has to.
              const int idx[] = { 0, -1 }, outs[] = { 0 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 1);
          }, false },
        { "use_through_a_late_source_slot_inside_run_passes", [](Env & e) {
              // b reads a twice, the second time through slot 7
              dade_tensor * x = e.t(DADE_TYPE_F32, { 8 });
              dade_tensor * a = dade_norm(e.ctx, x, 1e-5f);
              dade_tensor * b = dade_mul(e.ctx, a, e.t(DADE_TYPE_F32, { 8 }));
              // Set before the walk so that it is counted: a has two uses. Slots 2 to 6 are empty,
              // so a scan that stopped at the first empty slot would find one use and wrongly
              // refuse the run.
              b->src[7] = a;
              dade_cgraph * g = dade_new_graph(e.ctx);
              dade_build_forward_expand(g, b);
              const int idx[] = { 0, 1 }, outs[] = { 1 };
              return dade_can_fuse_subgraph_ext(g, idx, 2, kNormMul, outs, 1);
          }, true },
        { "use_through_a_late_source_slot_outside_run_rejected", [](Env & e) {
              NormMul f(e);
              dade_tensor * c = dade_sqr(e.ctx, f.x);
              c->src[9] = f.a;  // a second consumer of a, in its last slot
              // The walk must come after the slot is set, or the second use of a would go
              // uncounted and the run would pass.
              dade_build_forward_expand(f.graph, c);
              const int idx[] = { 0, 1 }, outs[] = { 1 };
              return dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 1);
          }, false },
        { "use_count_found_past_the_end_of_the_slots", [](Env & e) {
              // a = sqr(x) and b = sqr(a) both belong in the last slot; b is
              // placed first, so a's count lies past the end, in slot 0 on
              dade_cgraph * g    = dade_new_graph_custom(e.ctx, 16, false);
              const size_t  size = g->visited_hash_set.size;
              // Repeats the slot calculation of the visited set: address without its low four
              // bits, modulo the size. It must be kept in step with the set's own hash.
              auto home = [&](const dade_tensor * t) { return ((size_t) (uintptr_t) t >> 4) % size; };
              dade_tensor * x = e.t(DADE_TYPE_F32, { 8 });
              dade_tensor * a = nullptr;
              dade_tensor * b = nullptr;
              // Slots depend on addresses, so tensors are created until one lands in the last
              // slot. Rejected candidates stay in the context but are not reachable from b, so
              // they never enter the graph.
              for (int i = 0; i < 100000 && !a; ++i) {
                  dade_tensor * c = dade_sqr(e.ctx, x);
                  a = home(c) == size - 1 ? c : nullptr;
              }
              for (int i = 0; i < 100000 && a && !b; ++i) {
                  dade_tensor * c = dade_sqr(e.ctx, a);
                  b = home(c) == size - 1 ? c : nullptr;
              }
              // The row expects true, so giving up here fails the test instead of letting it pass
              // without having tried the wrap.
              if (!b) {
                  return false;
              }
              dade_build_forward_expand(g, b);
              // The home slot of a is size - 1, so a smaller slot proves that the probe went past
              // the end and continued from the start.
              if (dade_hash_find(&g->visited_hash_set, a) >= home(a)) {
                  return false;  // the slots did not wrap
              }
              const dade_op ops[] = { DADE_OP_SQR, DADE_OP_SQR };
              const int idx[] = { 0, 1 }, outs[] = { 1 };
              // Confirms that index 0 is a. Since a is not in outs, the answer depends on finding
              // its count in the wrapped slot: 1 counted, 1 found in b.
              return g->nodes[0] == a && dade_can_fuse_subgraph_ext(g, idx, 2, ops, outs, 1);
          }, true },
        { "node_outside_visited_set_counts_no_use", [](Env & e) {
              // nodes appended without a walk are not in the visited set
              dade_tensor * x = e.t(DADE_TYPE_F32, { 8 });
              dade_tensor * a = dade_sqr(e.ctx, x);
              dade_tensor * b = dade_sqrt(e.ctx, x);
              // No walk runs here to set the flag, and without it the run would be refused for
              // that reason instead.
              a->flags |= DADE_TENSOR_FLAG_COMPUTE;
              dade_cgraph * g = dade_new_graph(e.ctx);
              dade_graph_add_node(g, a);
              dade_graph_add_node(g, b);
              const dade_op ops[] = { DADE_OP_SQR };
              // The output listed is b, which is outside the run, so a has to pass the use check:
              // 0 counted, 0 found.
              const int idx[] = { 0 }, outs[] = { 1 };
              return dade_can_fuse_subgraph_ext(g, idx, 1, ops, outs, 1);
          }, true },
    };
}

class FuseTest : public testing::TestWithParam<FuseRow> {};

TEST_P(FuseTest, Answers) {
    Env e;
    EXPECT_EQ(GetParam().run(e), GetParam().expected);
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, FuseTest, testing::ValuesIn(fuse_rows()),
                         [](const testing::TestParamInfo<FuseRow> & info) { return info.param.name; });

// A run that reads a view: w' = reshape(w); m = w' * x.
struct ViewRun {
    dade_tensor *w, *x, *v, *m;
    dade_cgraph * graph;
    ViewRun(Env & e, dade_backend_buffer * buf, bool param) {
        w = e.t(DADE_TYPE_F32, { 4, 2 }, "w");
        x = e.t(DADE_TYPE_F32, { 8 }, "x");
        // Only the pointer is stored, so the caller's buffer must outlive the fuse call. A null
        // buf leaves w without a buffer.
        w->buffer = buf;
        if (param) {
            dade_set_param(w);
        }
        v = dade_reshape_1d(e.ctx, w, 8);
        m = dade_mul(e.ctx, v, x);
        graph = dade_new_graph(e.ctx);
        dade_build_forward_expand(graph, m);
    }
    bool fuse() const {
        const dade_op ops[] = { DADE_OP_RESHAPE, DADE_OP_MUL };
        // Counted from the end because a parameter w is itself listed as a node: the run is then
        // nodes 1 and 2 of 3, and otherwise 0 and 1 of 2.
        const int n = graph->n_nodes;
        const int idx[] = { n - 2, n - 1 }, outs[] = { n - 1 };
        return dade_can_fuse_subgraph_ext(graph, idx, 2, ops, outs, 1);
    }
};

TEST(FuseViews, ViewOfWeightsPassesParamsAndUnbufferedDoNot) {
    dade_backend_buffer weights{};
    weights.usage = DADE_BACKEND_BUFFER_USAGE_WEIGHTS;
    dade_backend_buffer compute{};
    compute.usage = DADE_BACKEND_BUFFER_USAGE_COMPUTE;

    Env e;
    // The three refusals below each change one argument of this passing call, so each shows a
    // single cause.
    EXPECT_TRUE(ViewRun(e, &weights, false).fuse());
    EXPECT_FALSE(ViewRun(e, &weights, true).fuse());  // a trainable parameter may change
    EXPECT_FALSE(ViewRun(e, &compute, false).fuse()); // scratch memory of other nodes
    EXPECT_FALSE(ViewRun(e, nullptr, false).fuse());  // no buffer at all
}

TEST(FuseViews, ViewOfRunNodePasses) {
    Env e;
    dade_tensor * x = e.t(DADE_TYPE_F32, { 8 });
    dade_tensor * y = e.t(DADE_TYPE_F32, { 8 });
    dade_tensor * s = dade_add(e.ctx, x, y);
    // Four floats starting at byte 16, which are elements 4 to 7 of s.
    dade_tensor * v = dade_view_1d(e.ctx, s, 4, 16);
    dade_tensor * m = dade_mul(e.ctx, v, v);
    dade_cgraph * g = dade_new_graph(e.ctx);
    dade_build_forward_expand(g, m);
    // The index lists below rely on this order: s is 0, v is 1, m is 2.
    ASSERT_EQ(g->n_nodes, 3);

    const dade_op ops[] = { DADE_OP_ADD, DADE_OP_VIEW, DADE_OP_MUL };
    const int idx[] = { 0, 1, 2 }, outs[] = { 2 };
    EXPECT_TRUE(dade_can_fuse_subgraph_ext(g, idx, 3, ops, outs, 1));

    // without the node the view shares, its memory is another node's
    const int idx2[] = { 1, 2 }, outs2[] = { 2 };
    // ops + 1 skips the ADD so that the operators line up with idx2. Both uses of v are still
    // inside the run, so the use count is not what refuses it.
    EXPECT_FALSE(dade_can_fuse_subgraph_ext(g, idx2, 2, ops + 1, outs2, 1));
}

// Each row breaks one precondition and keeps the other arguments valid, so the expected message
// can come only from the check it names.
std::vector<DeathRow> fuse_death_rows() {
    return {
        { "no_outputs", [](Env & e) {
              NormMul f(e);
              const int idx[] = { 0, 1 };
              // The count stays 1, so the null pointer alone trips the check. The next row does
              // the reverse, with a valid pointer and a count of 0.
              dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, nullptr, 1);
          }, kFile, "outputs && num_outputs > 0" },
        { "zero_outputs", [](Env & e) {
              NormMul f(e);
              const int idx[] = { 0, 1 }, outs[] = { 1 };
              dade_can_fuse_subgraph_ext(f.graph, idx, 2, kNormMul, outs, 0);
          }, kFile, "outputs && num_outputs > 0" },
        { "no_node_list", [](Env & e) {
              NormMul f(e);
              const int outs[] = { 1 };
              dade_can_fuse_subgraph_ext(f.graph, nullptr, 2, kNormMul, outs, 1);
          }, kFile, "cgraph && idxs" },
    };
}

} // namespace

OPS_BASIC_DEATH_TESTS(FuseDeath, fuse_death_rows);

}  // namespace test_graph_print

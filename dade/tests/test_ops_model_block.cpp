// A pre-norm transformer block built from the operator constructors (RMS
// norm, products with precision and kernel hints, rotary embedding, fused
// attention with sinks, gated feed-forward), collected into a graph whose
// listing and dot dump are compared with fixed texts.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dade.h"
#include "test_util.h"

namespace test_ops_model_block {

namespace {

using test_util::LogCapture;

// Builds the whole block in its constructor and keeps the tensors the tests query later. The
// constructor names the leaves, chains the operators from inp to out, expands the graph from out
// and then collects the context's tensors in named. The pointers held here belong to ctx and end
// with the destructor, so a Block is used in place and not copied: a copy would free the same ctx
// again.
struct Block {
    dade_context * ctx = nullptr;
    dade_cgraph * gf = nullptr;
    std::vector<dade_tensor *> named; // every tensor of the graph, for address substitution

    dade_tensor * fa = nullptr;
    dade_tensor * q_proj = nullptr;
    dade_tensor * rot = nullptr;
    dade_tensor * out = nullptr;

    Block() {
        dade_init_params params = { 8u << 20, NULL, true };
        ctx = dade_init(params);

        // The sizes depend on one another. n_head * head_dim = 4 * 16 = 64 must equal n_embd, or
        // the reshape of the attention result to [64, 4] would not keep its 256 elements. With
        // n_head_kv = 2 the key and value products are 2 * 16 = 32 wide.
        const int64_t n_embd = 64, n_head = 4, n_head_kv = 2, head_dim = 16, n_tokens = 4, n_ff = 128;
        const float eps = 1e-5f;

        // Names the tensor and hands it back, so creation and naming fit in one initializer. The
        // names replace addresses in the dot dump, so two tensors must not share one: the weight
        // is ffn_norm, the node norm_ffn.
        auto leaf = [&](dade_tensor * t, const char * name) {
            dade_set_name(t, name);
            return t;
        };
        dade_tensor * inp       = leaf(dade_new_tensor_2d(ctx, DADE_TYPE_F32, n_embd, n_tokens), "inp");
        dade_tensor * attn_norm = leaf(dade_new_tensor_1d(ctx, DADE_TYPE_F32, n_embd), "attn_norm");
        dade_tensor * wq        = leaf(dade_new_tensor_2d(ctx, DADE_TYPE_F16, n_embd, n_head * head_dim), "wq");
        dade_tensor * wk        = leaf(dade_new_tensor_2d(ctx, DADE_TYPE_F16, n_embd, n_head_kv * head_dim), "wk");
        dade_tensor * wv        = leaf(dade_new_tensor_2d(ctx, DADE_TYPE_F16, n_embd, n_head_kv * head_dim), "wv");
        dade_tensor * pos       = leaf(dade_new_tensor_1d(ctx, DADE_TYPE_I32, n_tokens), "pos");
        dade_tensor * kq_mask   = leaf(dade_new_tensor_2d(ctx, DADE_TYPE_F16, n_tokens, n_tokens), "kq_mask");
        dade_tensor * sinks     = leaf(dade_new_tensor_1d(ctx, DADE_TYPE_F32, n_head), "sinks");
        dade_tensor * hadamard  = leaf(dade_new_tensor_2d(ctx, DADE_TYPE_F32, n_embd, n_embd), "hadamard");
        dade_tensor * wo        = leaf(dade_new_tensor_2d(ctx, DADE_TYPE_F16, n_embd, n_embd), "wo");
        dade_tensor * ffn_norm  = leaf(dade_new_tensor_1d(ctx, DADE_TYPE_F32, n_embd), "ffn_norm");
        dade_tensor * ffn_gate  = leaf(dade_new_tensor_2d(ctx, DADE_TYPE_F16, n_embd, n_ff), "ffn_gate");
        dade_tensor * ffn_up    = leaf(dade_new_tensor_2d(ctx, DADE_TYPE_F16, n_embd, n_ff), "ffn_up");
        dade_tensor * ffn_down  = leaf(dade_new_tensor_2d(ctx, DADE_TYPE_F16, n_ff, n_embd), "ffn_down");

        // attention
        dade_tensor * cur = dade_set_name(dade_rms_norm(ctx, inp, eps), "norm");
        cur = dade_set_name(dade_mul(ctx, cur, attn_norm), "attn_in");

        // The name has to be set before the reshape below, because the view's name is built from
        // its source's name, giving "Qcur (reshaped)" in the dot text. q_proj keeps the product
        // itself while q moves on to the views.
        q_proj = dade_set_name(dade_mul_mat(ctx, wq, cur), "Qcur");
        dade_prec_set_acc(q_proj, DADE_PREC_F32);
        dade_tensor * k = dade_set_name(dade_mul_mat(ctx, wk, cur), "Kcur");
        dade_tensor * v = dade_set_name(dade_mul_mat(ctx, wv, cur), "Vcur");

        dade_tensor * q = dade_reshape_3d(ctx, q_proj, head_dim, n_head, n_tokens);
        k = dade_reshape_3d(ctx, k, head_dim, n_head_kv, n_tokens);
        v = dade_reshape_3d(ctx, v, head_dim, n_head_kv, n_tokens);

        // The rotation comes before the permute because pos has one entry per token and the tokens
        // are still in dimension 2 here. v gets no rotation, so its last view is named "Vcur
        // (reshaped) (permuted)", while the other two start again from Qrope and Krope.
        q = dade_set_name(dade_rope_ext(ctx, q, pos, NULL, (int) head_dim, DADE_ROPE_TYPE_NEOX, 4096, 10000.0f,
                                        1.0f, 0.0f, 1.0f, 32.0f, 1.0f), "Qrope");
        k = dade_set_name(dade_rope_ext(ctx, k, pos, NULL, (int) head_dim, DADE_ROPE_TYPE_NEOX, 4096, 10000.0f,
                                        1.0f, 0.0f, 1.0f, 32.0f, 1.0f), "Krope");

        // [head_dim, tokens, heads]
        q = dade_permute(ctx, q, 0, 2, 1, 3);
        k = dade_permute(ctx, k, 0, 2, 1, 3);
        v = dade_permute(ctx, v, 0, 2, 1, 3);

        // The scale 0.25 is 1 / sqrt(head_dim) = 1 / sqrt(16) and has to follow head_dim if that
        // changes. Sources 0 to 3 are q, k, v and the mask; the next call attaches the sinks, one
        // value per head, as source 4. That must precede the graph build, since sinks becomes a
        // leaf through fa alone.
        fa = dade_set_name(dade_flash_attn_ext(ctx, q, k, v, kq_mask, 0.25f, 0.0f, 0.0f), "kqv");
        dade_flash_attn_ext_add_sinks(fa, sinks);
        dade_prec_set_acc(fa, DADE_PREC_F32);

        // Joining dimensions 0 and 1 gives 16 * 4 = 64 values per token, which relies on the
        // attention result having its heads in dimension 1 again, without another permute.
        cur = dade_reshape_2d(ctx, fa, n_embd, n_tokens);
        rot = dade_set_name(dade_mul_mat(ctx, hadamard, cur), "kqv_rot");
        dade_mul_mat_set_hint(rot, DADE_MUL_MAT_HINT_HADAMARD);
        cur = dade_set_name(dade_mul_mat(ctx, wo, rot), "attn_out");

        dade_tensor * ffn_inp = dade_set_name(dade_add(ctx, cur, inp), "ffn_inp");

        // gated feed-forward
        cur = dade_set_name(dade_rms_norm(ctx, ffn_inp, eps), "norm_ffn");
        cur = dade_set_name(dade_mul(ctx, cur, ffn_norm), "ffn_in");
        dade_tensor * gate = dade_set_name(dade_mul_mat(ctx, ffn_gate, cur), "ffn_gate_out");
        dade_tensor * up   = dade_set_name(dade_mul_mat(ctx, ffn_up, cur), "ffn_up_out");
        // Gate and value come in as two tensors, so the result keeps the full width of 128 and
        // ffn_down brings it back to 64 for the residual sum. Swapping the two would exchange the
        // leaf positions of ffn_gate and ffn_up in both expected texts.
        cur = dade_set_name(dade_swiglu_split(ctx, gate, up), "ffn_act");
        cur = dade_set_name(dade_mul_mat(ctx, ffn_down, cur), "ffn_out");
        out = dade_set_name(dade_add(ctx, cur, ffn_inp), "l_out");

        gf = dade_new_graph(ctx);
        dade_build_forward_expand(gf, out);

        // The walk goes over the context, not the graph, and so finds the 25 nodes and the 14
        // leaves alike. It has to come after the last tensor is created, or stable() would leave
        // an address in place.
        for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
            named.push_back(t);
        }
    }

    ~Block() { dade_free(ctx); }

    // Arena addresses differ from run to run: "%p" of each tensor becomes
    // "@" and the tensor's name.
    std::string stable(std::string text) const {
        for (const dade_tensor * t : named) {
            char addr[64];
            // The quotes are part of the search text, so an address that is the beginning of a
            // longer one cannot match inside it.
            snprintf(addr, sizeof(addr), "\"%p\"", (const void *) t);
            const std::string from = addr;
            const std::string to = std::string("\"@") + t->name + "\"";
            // The search resumes behind the inserted name, so replaced text is not scanned again.
            // One tensor can occur many times: attn_in appears once for its own box, twice for
            // incoming edges and three times for outgoing ones.
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
                text.replace(at, from.size(), to);
            }
        }
        return text;
    }
};

// Sources are visited depth first in index order, starting from out. Its source 0 is ffn_out,
// whose source 0 is ffn_down, so ffn_down is leaf 0, while the first node whose sources are
// complete is the norm of inp. Adding an operator or changing a source order shifts the numbers
// here and in kDot.
const char * const kListing =
    "=== GRAPH ===\n"
    "n_nodes = 25\n"
    " -   0: [    64,     4,     1]         RMS_NORM  \n"
    " -   1: [    64,     4,     1]              MUL  \n"
    " -   2: [    64,     4,     1]          MUL_MAT  \n"
    " -   3: [    16,     4,     4]          RESHAPE  \n"
    " -   4: [    16,     4,     4]             ROPE  \n"
    " -   5: [    16,     4,     4]          PERMUTE  \n"
    " -   6: [    32,     4,     1]          MUL_MAT  \n"
    " -   7: [    16,     2,     4]          RESHAPE  \n"
    " -   8: [    16,     2,     4]             ROPE  \n"
    " -   9: [    16,     4,     2]          PERMUTE  \n"
    " -  10: [    32,     4,     1]          MUL_MAT  \n"
    " -  11: [    16,     2,     4]          RESHAPE  \n"
    " -  12: [    16,     4,     2]          PERMUTE  \n"
    " -  13: [    16,     4,     4]   FLASH_ATTN_EXT  \n"
    " -  14: [    64,     4,     1]          RESHAPE  \n"
    " -  15: [    64,     4,     1]          MUL_MAT  \n"
    " -  16: [    64,     4,     1]          MUL_MAT  \n"
    " -  17: [    64,     4,     1]              ADD  \n"
    " -  18: [    64,     4,     1]         RMS_NORM  \n"
    " -  19: [    64,     4,     1]              MUL  \n"
    " -  20: [   128,     4,     1]          MUL_MAT  \n"
    " -  21: [   128,     4,     1]          MUL_MAT  \n"
    " -  22: [   128,     4,     1]              GLU  \n"
    " -  23: [    64,     4,     1]          MUL_MAT  \n"
    " -  24: [    64,     4,     1]              ADD  \n"
    "n_leafs = 14\n"
    " -   0: [   128,    64]     NONE         ffn_down\n"
    " -   1: [    64,   128]     NONE         ffn_gate\n"
    " -   2: [    64,    64]     NONE               wo\n"
    " -   3: [    64,    64]     NONE         hadamard\n"
    " -   4: [    64,    64]     NONE               wq\n"
    " -   5: [    64,     4]     NONE              inp\n"
    " -   6: [    64,     1]     NONE        attn_norm\n"
    " -   7: [     4,     1]     NONE              pos\n"
    " -   8: [    64,    32]     NONE               wk\n"
    " -   9: [    64,    32]     NONE               wv\n"
    " -  10: [     4,     4]     NONE          kq_mask\n"
    " -  11: [     4,     1]     NONE            sinks\n"
    " -  12: [    64,     1]     NONE         ffn_norm\n"
    " -  13: [    64,   128]     NONE           ffn_up\n"
    "========================================\n";

// Node and leaf lines of the dot file.
#define NODE(name, label) \
    "  \"@" name "\" [ style = filled; fillcolor = white; shape = record; label=\"" name " (f32)|" label "\"; ]\n"
// The type is an argument because leaves are f32, f16 or i32, while NODE has (f32) written in, as
// the block's results are all f32. The pieces are joined by literal concatenation, so the
// arguments must be string literals.
#define LEAF(name, type, label) \
    "  \"@" name "\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>" name " (" type ")|CONST " \
    label "\"; ]\n"
#define EDGE(from, to, j) \
    "  \"@" from "\" -> \"@" to "\" [ arrowhead = vee; style = solid; label = \"src " #j "\"; ]\n"

// Nodes and leaves carry the same numbers as in kListing. The edges follow, grouped by receiving
// node in node order and by source index within it. Addresses are already in the "@name" form of
// stable(), so a raw dump does not match this text.
const char * const kDot =
    "digraph G {\n"
    "  newrank = true;\n"
    "  rankdir = TB;\n"
    NODE("norm", "0 [64, 4] | <x>rms_norm(x)")
    NODE("attn_in", "1 [64, 4] | <x>x*y")
    NODE("Qcur", "2 [64, 4] | <x>X*Y")
    NODE("Qcur (reshaped)", "3 [16, 4, 4] | <x>reshape(x)")
    NODE("Qrope", "4 [16, 4, 4] | <x>rope(x)")
    NODE("Qrope (permuted)", "5 [16, 4, 4] | <x>permute(x)")
    NODE("Kcur", "6 [32, 4] | <x>X*Y")
    NODE("Kcur (reshaped)", "7 [16, 2, 4] | <x>reshape(x)")
    NODE("Krope", "8 [16, 2, 4] | <x>rope(x)")
    NODE("Krope (permuted)", "9 [16, 4, 2] | <x>permute(x)")
    NODE("Vcur", "10 [32, 4] | <x>X*Y")
    NODE("Vcur (reshaped)", "11 [16, 2, 4] | <x>reshape(x)")
    NODE("Vcur (reshaped) (permuted)", "12 [16, 4, 2] | <x>permute(x)")
    NODE("kqv", "13 [16, 4, 4] | <x>flash_attn_ext(x)")
    NODE("kqv (reshaped)", "14 [64, 4] | <x>reshape(x)")
    NODE("kqv_rot", "15 [64, 4] | <x>X*Y")
    NODE("attn_out", "16 [64, 4] | <x>X*Y")
    NODE("ffn_inp", "17 [64, 4] | <x>x+y")
    NODE("norm_ffn", "18 [64, 4] | <x>rms_norm(x)")
    NODE("ffn_in", "19 [64, 4] | <x>x*y")
    NODE("ffn_gate_out", "20 [128, 4] | <x>X*Y")
    NODE("ffn_up_out", "21 [128, 4] | <x>X*Y")
    NODE("ffn_act", "22 [128, 4] | <x>glu(x)")
    NODE("ffn_out", "23 [64, 4] | <x>X*Y")
    NODE("l_out", "24 [64, 4] | <x>x+y")
    LEAF("ffn_down", "f16", "0 [128, 64]")
    LEAF("ffn_gate", "f16", "1 [64, 128]")
    LEAF("wo", "f16", "2 [64, 64]")
    LEAF("hadamard", "f32", "3 [64, 64]")
    LEAF("wq", "f16", "4 [64, 64]")
    LEAF("inp", "f32", "5 [64, 4]")
    LEAF("attn_norm", "f32", "6 [64, 1]")
    LEAF("pos", "i32", "7 [4, 1]")
    LEAF("wk", "f16", "8 [64, 32]")
    LEAF("wv", "f16", "9 [64, 32]")
    LEAF("kq_mask", "f16", "10 [4, 4]")
    LEAF("sinks", "f32", "11 [4, 1]")
    LEAF("ffn_norm", "f32", "12 [64, 1]")
    LEAF("ffn_up", "f16", "13 [64, 128]")
    EDGE("inp", "norm", 0)
    EDGE("norm", "attn_in", 0)
    EDGE("attn_norm", "attn_in", 1)
    EDGE("wq", "Qcur", 0)
    EDGE("attn_in", "Qcur", 1)
    EDGE("Qcur", "Qcur (reshaped)", 0)
    EDGE("Qcur (reshaped)", "Qrope", 0)
    EDGE("pos", "Qrope", 1)
    EDGE("Qrope", "Qrope (permuted)", 0)
    EDGE("wk", "Kcur", 0)
    EDGE("attn_in", "Kcur", 1)
    EDGE("Kcur", "Kcur (reshaped)", 0)
    EDGE("Kcur (reshaped)", "Krope", 0)
    EDGE("pos", "Krope", 1)
    EDGE("Krope", "Krope (permuted)", 0)
    EDGE("wv", "Vcur", 0)
    EDGE("attn_in", "Vcur", 1)
    EDGE("Vcur", "Vcur (reshaped)", 0)
    EDGE("Vcur (reshaped)", "Vcur (reshaped) (permuted)", 0)
    EDGE("Qrope (permuted)", "kqv", 0)
    EDGE("Krope (permuted)", "kqv", 1)
    EDGE("Vcur (reshaped) (permuted)", "kqv", 2)
    EDGE("kq_mask", "kqv", 3)
    EDGE("sinks", "kqv", 4)
    EDGE("kqv", "kqv (reshaped)", 0)
    EDGE("hadamard", "kqv_rot", 0)
    EDGE("kqv (reshaped)", "kqv_rot", 1)
    EDGE("wo", "attn_out", 0)
    EDGE("kqv_rot", "attn_out", 1)
    EDGE("attn_out", "ffn_inp", 0)
    EDGE("inp", "ffn_inp", 1)
    EDGE("ffn_inp", "norm_ffn", 0)
    EDGE("norm_ffn", "ffn_in", 0)
    EDGE("ffn_norm", "ffn_in", 1)
    EDGE("ffn_gate", "ffn_gate_out", 0)
    EDGE("ffn_in", "ffn_gate_out", 1)
    EDGE("ffn_up", "ffn_up_out", 0)
    EDGE("ffn_in", "ffn_up_out", 1)
    EDGE("ffn_gate_out", "ffn_act", 0)
    EDGE("ffn_up_out", "ffn_act", 1)
    EDGE("ffn_down", "ffn_out", 0)
    EDGE("ffn_act", "ffn_out", 1)
    EDGE("ffn_out", "l_out", 0)
    EDGE("ffn_inp", "l_out", 1)
    "}\n";

#undef NODE
#undef LEAF
#undef EDGE

// The precision and matrix product hints do not show in the listing or the dot text, where kqv_rot
// looks like any other product, so they are read back from the tensors here. Index -1 counts from
// the end and ties the last node to out.
TEST(OpsModelBlock, NodesCarryTheirHints) {
    Block blk;
    ASSERT_EQ(dade_graph_n_nodes(blk.gf), 25);
    EXPECT_EQ(dade_graph_node(blk.gf, -1), blk.out);
    EXPECT_EQ(dade_prec_get_acc(blk.q_proj), DADE_PREC_F32);
    EXPECT_EQ(blk.rot->op_params[1], DADE_MUL_MAT_HINT_HADAMARD);
    EXPECT_EQ(dade_flash_attn_ext_get_prec(blk.fa), DADE_PREC_F32);
    EXPECT_STREQ(blk.fa->src[4]->name, "sinks");
    for (int i = 0; i < dade_graph_n_nodes(blk.gf); ++i) {
        EXPECT_TRUE(dade_graph_node(blk.gf, i)->flags & DADE_TENSOR_FLAG_COMPUTE) << i;
    }
}

TEST(OpsModelBlock, GraphListing) {
    Block blk;
    LogCapture log;
    dade_graph_print(blk.gf);
    for (const auto & m : log.lines) {
        EXPECT_EQ(m.first, DADE_LOG_LEVEL_INFO) << m.second;
    }
    EXPECT_EQ(log.text(), kListing);
}

TEST(OpsModelBlock, DotDump) {
    Block blk;
    // mkstemp replaces the six X characters in place, so path has to be a writable array. The
    // descriptor is closed at once because the dump and the stream below both open the file by
    // name.
    char path[] = "/tmp/ops_model_block_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);

    LogCapture log;
    dade_graph_dump_dot(blk.gf, NULL, path);

    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Removed before the comparisons, so a mismatch leaves no file behind. The content is already
    // in ss, and path still holds the name for the message check.
    unlink(path);

    EXPECT_EQ(blk.stable(ss.str()), kDot);

    const std::string p = path;
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, DADE_LOG_LEVEL_INFO);
    EXPECT_EQ(log.lines[0].second,
              "dade_graph_dump_dot: dot -Tpng " + p + " -o " + p + ".png && open " + p + ".png\n");
}

} // namespace

}  // namespace test_ops_model_block

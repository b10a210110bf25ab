// PLaMo and PLaMo 2 files and runs against tests/reference/lm_forward_ssm.py:
// which layers of a PLaMo 2 file are recurrent (those whose KV head count is
// 0, with only their own tensors), two sequences of three tokens in one
// micro-batch keeping their own convolution columns and scan states, a
// stage range that changes nothing, the graph's names (no "l_out"), the
// time-step width and the size labels, and the load refusals of files the
// graphs cannot serve.
#include "models/plamo.h"
#include "rodiv-context.h"
#include "rodiv-graph.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_plamo {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

namespace {

struct Plamo : rodiv_test::TinyModelRun {};

// Whether a node of the last decoded graph is named name (or name-il).
bool has_node(rodiv_context * ctx, const std::string & name) {
    dade_cgraph * gf = ctx->get_gf_res_prev()->get_gf();
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        const std::string n = dade_get_name(dade_graph_node(gf, i));
        if (n == name || n.rfind(name + "-", 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST_F(Plamo, TimeStepWidthAndLabels) {
    EXPECT_EQ(rodiv_plamo2_dt_dim(2048), 128);
    EXPECT_EQ(rodiv_plamo2_dt_dim(512), 64);
    EXPECT_EQ(rodiv_plamo2_dt_dim(1024), 64);
    EXPECT_EQ(rodiv_plamo2_dt_dim(1040), 65);
    struct Label {
        uint32_t     n_layer, n_embd;
        bool         two;
        const char * name;
    };
    for (const Label & l : { Label{ 40, 5120, false, "13B" }, Label{ 32, 4096, false, "?B" },
                             Label{ 16, 2048, true, "1B" }, Label{ 32, 2048, true, "2B" },
                             Label{ 32, 4096, true, "8B" }, Label{ 32, 3072, true, "?B" },
                             Label{ 24, 2048, true, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_plamo_type(l.n_layer, l.n_embd, l.two)), l.name)
            << l.n_layer << "x" << l.n_embd << (l.two ? " plamo2" : " plamo");
    }
}

// KV heads 0 on layers 1, 3 and 5 of six: exactly those are recurrent, with
// the mixer's tensors and no attention projection, the others the reverse;
// the logits are numpy's, and the graph names no "l_out".
TEST_F(Plamo, RecurrentLayersFromTheKvHeads) {
    TinyModel m        = gguf_test_files::tiny_arch_row("plamo2");
    m.n_layer          = 6;
    m.recurrent_layers = { 0, 1, 0, 1, 0, 1 };
    const std::string path  = write(m, "six.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < 6; ++il) {
        const bool          recr = il % 2 == 1;
        const rodiv_layer & l    = model->layers[il];
        EXPECT_EQ(model->hparams.is_recr(il), recr) << il;
        EXPECT_EQ(l.ssm_in != nullptr, recr) << il;
        EXPECT_EQ(l.ssm_b_norm != nullptr, recr) << il;
        EXPECT_EQ(l.wqkv != nullptr, !recr) << il;
        EXPECT_EQ(l.attn_q_norm != nullptr, !recr) << il;
        EXPECT_NE(l.ffn_up, nullptr) << il;
    }
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17 }, { 3 }, { 7 } };
    ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512)));
    ASSERT_NE(ctx, nullptr);
    RodivReference ref;
    ref.model = path;
    ref.calls = calls;
    expect_rows_near(rodiv_test::run_calls(ctx.get(), calls), reference(ref), 1e-4, "six layers");
    EXPECT_TRUE(has_node(ctx.get(), "ffn_residual"));
    EXPECT_TRUE(has_node(ctx.get(), "mamba_ssm_scan"));
    EXPECT_FALSE(has_node(ctx.get(), "l_out"));
}

// Two sequences of three tokens in one micro-batch: each gets the outputs
// of its own tokens, and a following one-token step of each continues from
// its own states (numpy runs each sequence alone).
TEST_F(Plamo, TwoSequencesKeepTheirOwnStates) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("plamo2"), "two.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 2)));
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<int>> seqs = { { 1, 5, 9 }, { 20, 3, 14 } }, next = { { 7 }, { 11 } };
    rodiv_batch b = rodiv_batch_init(6, 0, 1);
    for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < 3; ++i) {
            const int k    = 3 * s + i;
            b.token[k]     = seqs[size_t(s)][size_t(i)];
            b.pos[k]       = i;
            b.n_seq_id[k]  = 1;
            b.seq_id[k][0] = s;
            b.logits[k]    = 1;
        }
    }
    b.n_tokens = 6;
    ASSERT_EQ(rodiv_decode(ctx.get(), b), 0);
    rodiv_batch_free(b);
    const Rows both = rodiv_test::output_rows(ctx.get(), 6);
    for (int s = 0; s < 2; ++s) {
        RodivReference ref;
        ref.model       = path;
        ref.calls       = { seqs[size_t(s)], next[size_t(s)] };
        const Rows want = reference(ref);
        const std::string what = "sequence " + std::to_string(s);
        expect_rows_near(Rows(both.begin() + 3 * s, both.begin() + 3 * s + 3), Rows(want.begin(), want.begin() + 3),
                         1e-4, what);
        expect_rows_near(rodiv_test::run_calls(ctx.get(), { next[size_t(s)] }, s), Rows(want.begin() + 3, want.end()),
                         1e-4, what + ", next step");
    }
}

// Both classes run every layer and the head whatever range a load names.
TEST_F(Plamo, StageRangeChangesNothing) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13 }, { 3 } };
    for (const char * arch : { "plamo", "plamo2" }) {
        const std::string path = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf");
        RodivReference    ref;
        ref.model       = path;
        ref.calls       = calls;
        const Rows want = reference(ref);
        model_ptr  model = load(path, 1, 2, false, false);
        ASSERT_NE(model, nullptr) << arch;
        EXPECT_NE(model->tok_embd, nullptr) << arch;
        EXPECT_NE(model->output, nullptr) << arch;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(512)));
        ASSERT_NE(ctx, nullptr) << arch;
        expect_rows_near(rodiv_test::run_calls(ctx.get(), calls), want, 1e-4, arch);
    }
}

// What the graphs cannot serve is refused when the file loads, naming the
// key: a B/C group count other than 0, heads that do not divide the inner
// width, no heads or no kernel, a rotation narrower than the key heads;
// PLaMo's head-size conditions likewise.
TEST_F(Plamo, LoadRefusals) {
    auto key = [](const char * k, uint32_t v) {
        return [k, v](TinyModel & m) {
            const std::string name = m.arch + k;
            m.extra_kv = [name, v](GgufBuilder & b) { b.set_u32(name, v); };
        };
    };
    expect_refusals({
        { "plamo2", "a group", key(".ssm.group_count", 1), "plamo2: ssm.group_count must be 0, not 1" },
        { "plamo2", "heads not dividing", key(".ssm.time_step_rank", 3),
          "plamo2: ssm.inner_size (128) must be a multiple of ssm.time_step_rank (3)" },
        { "plamo2", "no heads", key(".ssm.time_step_rank", 0), "plamo2: ssm.time_step_rank must be greater than 0" },
        { "plamo2", "kernel 0", key(".ssm.conv_kernel", 0), "plamo2: ssm.conv_kernel must be at least 1, not 0" },
        { "plamo2", "half the key head turned", key(".rope.dimension_count", 8),
          "plamo2: rope.dimension_count (8) must equal attention.key_length (16)" },
        { "plamo", "half the head turned", key(".rope.dimension_count", 8), "n_embd_head == n_rot" },
    });
}

}  // namespace test_models_plamo

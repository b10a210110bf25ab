// What the Hunyuan V3 class reads from a file, checked against the numpy
// pass of tests/reference (lm_forward_moe.py): the experts' width without
// its key, the sigmoid gating default, the tied head when "output" is
// missing, dense and expert layers by the router's presence, size labels
// and the refusal of a layer with no whole feed-forward form. Its drafter
// is checked with the other NextN rows (test_models_mtp).
#include "models/hy-v3.h"
#include "gguf.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_hy_v3 {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;

rodiv_context_params params() {
    return rodiv_test::tiny_ctx_params(64);
}

const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25 };

struct HyV3 : rodiv_test::TinyModelRun {
    // The row's logits of k_toks against numpy's.
    void expect_numpy(const rodiv_model * model, const std::string & path, const std::string & what) {
        ctx_ptr ctx(rodiv_init_from_model(const_cast<rodiv_model *>(model), params()));
        ASSERT_NE(ctx, nullptr) << what;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(rodiv_test::decode_logits(ctx.get(), k_toks), reference(ref), 1e-4, what);
    }
};

TEST(HyV3Width, ExpertWidthOfTheDenseWidth) {
    struct Case {
        uint32_t n_ff_exp, n_ff, used;
        int64_t  want;
    };
    for (const Case & c : { Case{ 32, 128, 2, 32 }, Case{ 0, 128, 2, 64 }, Case{ 0, 128, 3, 42 },
                            Case{ 0, 128, 1, 128 }, Case{ 0, 128, 0, 128 } }) {
        EXPECT_EQ(rodiv_hy_v3_expert_width(c.n_ff_exp, c.n_ff, c.used), c.want)
            << c.n_ff_exp << " " << c.n_ff << " " << c.used;
    }
}

// Sigmoid routing when the gating key is 0 or absent, the file's value
// otherwise; experts of n_ff / n_expert_used when their width key is 0 or
// absent; each variant decodes like numpy.
TEST_F(HyV3, GatingDefaultAndTheExpertWidth) {
    struct Case {
        const char * name;
        int          gating_key;  // -1: absent
        int          width_key;   // -1: absent, else written
        uint32_t     gating;
    };
    for (const Case & c : { Case{ "absent", -1, 32, 2 }, Case{ "0", 0, 32, 2 }, Case{ "softmax", 1, 32, 1 },
                            Case{ "width 0", -1, 0, 2 }, Case{ "no width key", -1, -1, 2 } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("hy_v3");
        if (c.width_key <= 0) {
            m.n_ff_exp = m.n_ff / m.n_expert_used;  // the tensors' width
        }
        m.extra_kv = [c](GgufBuilder & b) {
            if (c.gating_key >= 0) {
                b.set_u32("hy_v3.expert_gating_func", uint32_t(c.gating_key));
            }
            if (c.width_key == 0) {
                b.set_u32("hy_v3.expert_feed_forward_length", 0);
            } else if (c.width_key < 0) {
                gguf_remove_key(b.kv(), "hy_v3.expert_feed_forward_length");
            }
        };
        const std::string path  = write(m, std::string("g") + c.name + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_EQ(model->hparams.expert_gating_func, c.gating) << c.name;
        // layer 0 has no router: dense; the others route
        EXPECT_EQ(model->layers[0].ffn_gate_inp, nullptr) << c.name;
        EXPECT_NE(model->layers[0].ffn_up, nullptr) << c.name;
        const rodiv_layer & l = model->layers[1];
        ASSERT_NE(l.ffn_gate_inp, nullptr) << c.name;
        ASSERT_NE(l.ffn_up_exps, nullptr) << c.name;
        EXPECT_EQ(l.ffn_up_exps->ne[1], m.n_ff_exp) << c.name;
        EXPECT_EQ(l.ffn_up_shexp->ne[1], m.n_ff_exp) << c.name;
        EXPECT_NE(l.ffn_exp_probs_b, nullptr) << c.name;
        expect_numpy(model.get(), path, c.name);
    }
}

// Without "output" the head is the token table, and the logits are numpy's
// of that head.
TEST_F(HyV3, MissingOutputTiesTheHead) {
    TinyModel m   = gguf_test_files::tiny_arch_row("hy_v3");
    m.with_output = false;
    const std::string path  = write(m, "tied.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->output, nullptr);
    EXPECT_EQ(model->output->ne[0], model->tok_embd->ne[0]);
    EXPECT_EQ(model->output->ne[1], model->tok_embd->ne[1]);
    expect_numpy(model.get(), path, "tied head");
}

TEST_F(HyV3, SizeLabels) {
    for (const auto & [n_layer, label] : { std::pair{ 48, "30B.A3B" }, std::pair{ 3, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("hy_v3");
        m.n_layer   = n_layer;
        m.n_embd    = 16;
        m.n_head    = 2;
        m.n_head_kv = 1;
        m.n_ff      = 16;
        m.n_ff_exp  = 16;
        model_ptr model = load(write(m, "s.gguf"));
        ASSERT_NE(model, nullptr) << n_layer;
        EXPECT_EQ(model->type_name(), label) << n_layer;
    }
}

// A layer without a whole feed-forward form fails the load naming the
// class's file; experts that route to no expert fail the common
// hyper-parameter step.
TEST_F(HyV3, LayersWithoutAWholeFeedForwardFail) {
    struct Case {
        const char * name;
        std::string  omit;
        bool         no_used;
        const char * text;
        const char * file;
    };
    const char * own = "dezer.are/src/models/hy-v3.cpp";
    for (const Case & c : { Case{ "dense without gate", "ffn_gate,", false, "l.ffn_up && l.ffn_gate && l.ffn_down", own },
                            Case{ "experts without down", "ffn_down_exps,", false, "l.ffn_down_exps", own },
                            Case{ "no expert used", "", true, "n_expert_used_max > 0", "" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("hy_v3");
        m.omit      = c.omit;
        if (c.no_used) {
            m.extra_kv = [](GgufBuilder & b) { b.set_u32("hy_v3.expert_used_count", 0); };
        }
        const std::string path = write(m, "bad.gguf");
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(load(path), nullptr) << c.name;
        const std::string err = log.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_NE(err.find(c.text), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(c.file), std::string::npos) << c.name << ": " << err;
    }
}

}  // namespace

}  // namespace test_models_hy_v3

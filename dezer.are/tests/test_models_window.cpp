// What the SmallThinker and Spark2.5 classes read from a file and how their
// graphs use it: SmallThinker's window of 4096 whatever length the file
// names, its full-attention layers without rotation, the plain cache and
// graph without a window, its router logits reduced with the last layer's
// rows, its gating and expert-count refusals; Spark2.5's required window
// keys and its size label. Rows are checked against the numpy pass of
// tests/reference/lm_forward_window.py.
#include "models/smallthinker.h"
#include "rodiv-context.h"
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace test_models_window {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };

struct WindowDecoders : rodiv_test::TinyModelRun {
    // the rows of k_toks against numpy's; the context is returned for a look at its memory
    ctx_ptr expect_numpy(rodiv_model * model, const std::string & path, const std::string & what) {
        ctx_ptr ctx(rodiv_init_from_model(model, tiny_ctx_params(32)));
        EXPECT_NE(ctx, nullptr) << what;
        if (!ctx) {
            return ctx;
        }
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(run_calls(ctx.get(), { k_toks }), reference(ref), 1e-4, what);
        return ctx;
    }
};

// A file window of 2048 runs as 4096; without a pattern key layers 0, 4,
// 8, ... attend to everything and do not rotate (the kit's 5 layers and 32
// layers); a file without a window rotates every layer over one plain
// cache. Each loaded form with the kit's weights gives numpy's rows, under
// soft-max and sigmoid gating.
TEST_F(WindowDecoders, SmallThinkerWindowRotationAndGating) {
    struct Case {
        const char * name;
        int          n_layer;
        int          n_swa;
        int          gating;
        bool         numpy;
    };
    for (const Case & c : { Case{ "kit row", 5, 2048, 1, true }, Case{ "sigmoid gating", 5, 2048, 2, true },
                            Case{ "no window", 5, 0, 1, true }, Case{ "32 layers", 32, 2048, 1, false } }) {
        TinyModel m   = gguf_test_files::tiny_arch_row("smallthinker");
        m.n_layer     = c.n_layer;
        m.n_swa       = c.n_swa;
        m.gating_func = c.gating;
        if (c.n_layer == 32) {
            m.n_embd = 32;
            m.n_ff   = 32;
        }
        const std::string path  = write(m, "st.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        const rodiv_hparams & hp = model->hparams;
        EXPECT_EQ(hp.n_swa, c.n_swa ? 4096u : 0u) << c.name;
        EXPECT_EQ(hp.swa_type, c.n_swa ? RODIV_SWA_TYPE_STANDARD : RODIV_SWA_TYPE_NONE) << c.name;
        EXPECT_EQ(model->type_name(), c.n_layer == 32 ? "4B" : "?B") << c.name;
        for (uint32_t il = 0; il < uint32_t(c.n_layer); ++il) {
            const bool full = c.n_swa == 0 || il % 4 == 0;
            EXPECT_EQ(hp.is_swa(il), !full) << c.name << ", layer " << il;
            EXPECT_EQ(hp.has_rope(il), c.n_swa == 0 || !full) << c.name << ", layer " << il;
        }
        if (c.numpy) {
            ctx_ptr ctx = expect_numpy(model.get(), path, c.name);
            ASSERT_NE(ctx, nullptr) << c.name;
            const bool pair = dynamic_cast<rodiv_kv_cache_iswa *>(rodiv_get_memory(ctx.get())) != nullptr;
            EXPECT_EQ(pair, c.n_swa != 0) << c.name;
        }
    }
}

// With only the last token an output, the last layer routes that row alone
// (its router logits are reduced with the rows: 1 column of expert scores
// on the last layer, 9 on the first) and its logits are those of the
// all-rows run.
TEST_F(WindowDecoders, SmallThinkerLastLayerRoutesTheOutputRowsOnly) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("smallthinker")));
    ASSERT_NE(model, nullptr);
    ctx_ptr    all(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
    const auto want = run_calls(all.get(), { k_toks }).back();

    std::map<std::string, int64_t> cols;
    rodiv_context_params           p = tiny_ctx_params(32);
    p.cb_eval                        = [](dade_tensor * t, bool ask, void * ud) {
        if (ask) {
            (*static_cast<std::map<std::string, int64_t> *>(ud))[t->name] = t->ne[1];
        }
        return false;
    };
    p.cb_eval_user_data = &cols;
    ctx_ptr last(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(rodiv_test::decode_prompt(last.get(), k_toks), 0);
    EXPECT_EQ(cols["ffn_moe_probs-0"], 9);
    EXPECT_EQ(cols["ffn_moe_probs-4"], 1);
    const float * row = rodiv_get_logits_ith(last.get(), -1);
    ASSERT_NE(row, nullptr);
    expect_rows_near({ std::vector<float>(row, row + want.size()) }, { want }, 1e-5, "the last row alone");
}

// Spark2.5's kit row (window 3 by its pattern, gated heads, the GELU block)
// and its tied head give numpy's rows; 28 layers are "1.7B".
TEST_F(WindowDecoders, Spark25RowsAndTiedHead) {
    for (bool tied : { false, true }) {
        TinyModel m       = gguf_test_files::tiny_arch_row("spark2_5");
        m.with_output     = !tied;
        const std::string path  = write(m, "spark.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.n_swa, 3u);
        expect_numpy(model.get(), path, tied ? "spark2_5 tied" : "spark2_5");
    }
    EXPECT_STREQ(llm_type_name(rodiv_model_spark2_5_type(28)), "1.7B");
    EXPECT_STREQ(llm_type_name(rodiv_model_spark2_5_type(27)), "?B");
    EXPECT_STREQ(llm_type_name(rodiv_model_smallthinker_type(52)), "20B");
}

// SmallThinker without a gating function (or 0, or one the router has no
// form for) and without experts is refused at load; Spark2.5 without its
// window length or its pattern array likewise.
TEST_F(WindowDecoders, Refusals) {
    expect_refusals({
        { "smallthinker", "no gating key", [](TinyModel & m) { m.gating_func = -1; },
          "smallthinker: smallthinker.expert_gating_func is missing or 0" },
        { "smallthinker", "gating 0", [](TinyModel & m) { m.gating_func = 0; },
          "smallthinker: smallthinker.expert_gating_func is missing or 0" },
        { "smallthinker", "gating 5", [](TinyModel & m) { m.gating_func = 5; },
          "smallthinker: smallthinker.expert_gating_func is 5" },
        { "smallthinker", "no experts",
          [](TinyModel & m) {
              m.n_expert      = 0;
              m.n_expert_used = 0;
          },
          "n_expert must be > 0 for SMALLTHINKER" },
        { "spark2_5", "no window", [](TinyModel & m) { m.n_swa = 0; }, "spark2_5.attention.sliding_window" },
        { "spark2_5", "no pattern", [](TinyModel & m) { m.swa_pattern.clear(); },
          "spark2_5.attention.sliding_window_pattern" },
    });
}

}  // namespace

}  // namespace test_models_window

// What the ModernBERT and MPT classes read from a file and how their graphs
// use it. ModernBERT: its window layers by file (none, the default period
// with full layers 0, 3, 6, a pattern array), a layer 0 with or without its
// norm, the feed-forward kinds by name; the decision head's three passes
// and their scores, its rows chosen only in the last decision layer; the
// load refusals and the size labels. MPT: the ALiBi slopes reach the scores over the cache in a long
// batch, in single steps and with flash attention over f16 keys and values
// alike; a file without position rows, without the Q/K norms or without a
// head of its own; the size labels. Rows are checked against the numpy
// passes of tests/reference/lm_forward_mpt.py and lm_forward_modern_bert.py.
#include "models/modern-bert.h"
#include "models/mpt.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace test_models_modern_bert {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::one_pass;
using rodiv_test::RowKind;
using rodiv_test::Rows;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };

// a prompt then single steps, as far apart as the kit's positions reach
const std::vector<std::vector<int>> k_steps = { { 1, 5, 9, 13, 17, 21, 25, 3, 7, 11, 15, 19 }, { 23 }, { 27 }, { 2 } };

double max_diff(const Rows & a, const Rows & b) {
    double d = 0;
    for (size_t r = 0; r < a.size() && r < b.size(); ++r) {
        for (size_t i = 0; i < a[r].size() && i < b[r].size(); ++i) {
            d = std::max(d, double(std::fabs(a[r][i] - b[r][i])));
        }
    }
    return d;
}

struct ModernBertMpt : rodiv_test::TinyModelRun {
    // numpy's rows of calls, its f16 roundings' ties settled against got
    Rows numpy(const std::string & path, const std::vector<std::vector<int>> & calls, const Rows & got,
               bool kv_f16 = false) {
        RodivReference ref;
        ref.model   = path;
        ref.calls   = calls;
        ref.kv_f16  = kv_f16;
        ref.q8_ties = got;
        return reference(ref);
    }
};

// ModernBERT's hidden rows over two calls in an embeddings context without
// pooling; numpy's rows of the same calls.
const std::vector<std::vector<int>> k_enc_calls = { k_toks, { 6, 30, 11 } };

rodiv_context_params enc_params() {
    rodiv_context_params p = tiny_ctx_params(32);
    p.embeddings           = true;
    p.pooling_type         = 0;
    return p;
}

// Windows by file: none (no window key, or 0), the default period 3 with
// the first layer of each period full, a pattern array; layer 0 with a norm
// of its own. The rows are numpy's each time, and a window that is not the
// default pattern gives other rows.
TEST_F(ModernBertMpt, ModernBertWindowsByFile) {
    struct Case {
        const char *      name;
        int               n_layer;
        int               n_swa;
        std::vector<int>  pattern;   // written as an array when not empty
        std::vector<bool> swa;       // the layers' window flags
        bool              layer0_norm;
    };
    const Case cases[] = {
        { "no window", 4, 0, {}, { false, false, false, false }, false },
        { "window without pattern", 7, 4, {}, { false, true, true, false, true, true, false }, false },
        { "pattern array", 4, 4, { 0, 1, 0, 1 }, { false, true, false, true }, false },
        { "layer 0 with its norm", 4, 4, {}, { false, true, true, false }, true },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("modern-bert");
        m.n_layer   = c.n_layer;
        m.n_swa     = c.n_swa;
        const std::vector<int> pattern = c.pattern;
        m.extra_kv = [pattern](GgufBuilder & b) {
            if (!pattern.empty()) {
                b.set_arr_i32("modern-bert.attention.sliding_window_pattern", pattern);
            }
        };
        if (c.layer0_norm) {
            gguf_test_files::TensorSpec t{ "blk.0.attn_norm.weight", DADE_TYPE_F32, { 64 }, true };
            t.scale  = 0.5f;
            t.offset = 1.0f;
            m.extra_tensors.push_back(t);
        }
        const std::string path  = write(m, "mb.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_EQ(model->hparams.swa_type, c.n_swa ? RODIV_SWA_TYPE_SYMMETRIC : RODIV_SWA_TYPE_NONE) << c.name;
        for (int il = 0; il < c.n_layer; ++il) {
            EXPECT_EQ(model->hparams.is_swa(uint32_t(il)), c.swa[size_t(il)]) << c.name << ", layer " << il;
        }
        EXPECT_EQ(model->layers[0].attn_norm != nullptr, c.layer0_norm) << c.name;
        EXPECT_EQ(model->hparams.pooling_type, 1) << c.name;  // unset: mean
        ctx_ptr ctx(rodiv_init_from_model(model.get(), enc_params()));
        ASSERT_NE(ctx, nullptr) << c.name;
        const Rows     got = run_calls(ctx.get(), k_enc_calls, 0, RowKind::embd);
        RodivReference ref;
        ref.model = path;
        ref.calls = k_enc_calls;
        ref.head  = false;
        ref.norm  = true;
        expect_rows_near(got, reference(ref), 1e-4, c.name);
        if (std::string(c.name) == "pattern array") {
            TinyModel         plain = gguf_test_files::tiny_arch_row("modern-bert");
            model_ptr         other = load(write(plain, "plain.gguf"));
            ctx_ptr           oc(rodiv_init_from_model(other.get(), enc_params()));
            EXPECT_GT(max_diff(got, run_calls(oc.get(), k_enc_calls, 0, RowKind::embd)), 1e-3)
                << "the window changes nothing";
        }
    }
}

// The feed-forward kind by the file's name; an unknown name and no name are
// the exact-GELU GEGLU.
TEST_F(ModernBertMpt, ModernBertActivationNames) {
    struct Case {
        const char *    name;  // nullptr: no key
        llm_ffn_op_type kind;
    };
    const Case cases[] = {
        { nullptr, LLM_FFN_GEGLU_ERF },        { "gelu", LLM_FFN_GEGLU_ERF }, { "gelu_pytorch_tanh", LLM_FFN_GEGLU },
        { "silu", LLM_FFN_SWIGLU },            { "relu", LLM_FFN_RELU },      { "reglu", LLM_FFN_REGLU },
        { "softsign", LLM_FFN_GEGLU_ERF },
    };
    for (const Case & c : cases) {
        TinyModel         m    = gguf_test_files::tiny_arch_row("modern-bert");
        const std::string name = c.name ? c.name : "";
        m.extra_kv = [name](GgufBuilder & b) {
            if (!name.empty()) {
                b.set_str("modern-bert.hidden_activation", name);
            }
        };
        model_ptr model = load(write(m, "act.gguf"));
        ASSERT_NE(model, nullptr) << name;
        EXPECT_EQ(static_cast<rodiv_model_modern_bert *>(model.get())->ffn_op, c.kind) << name;
        EXPECT_EQ(model->hparams.cls_activation, DADE_UNARY_OP_GELU_ERF) << name;
    }
}

// 2 decision blocks after 22 encoder layers: the blocks attend fully, run
// once per token-type row and give 3 scores a row, numpy's; the rows are
// chosen in the last decision layer only, so that a batch asking for some
// rows gets those rows of the full run.
TEST_F(ModernBertMpt, ModernBertDecisionHead) {
    TinyModel m  = gguf_test_files::tiny_arch_row("modern-bert");
    m.n_layer    = 24;
    m.n_decision = 2;
    const std::string path  = write(m, "decision.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_decision_layers, 2u);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), 3);
    EXPECT_TRUE(model->hparams.is_swa(20));
    EXPECT_FALSE(model->hparams.is_swa(22));
    EXPECT_FALSE(model->hparams.is_swa(23));
    ctx_ptr ctx(rodiv_init_from_model(model.get(), enc_params()));
    ASSERT_NE(ctx, nullptr);
    const Rows got = run_calls(ctx.get(), k_enc_calls, 0, RowKind::embd);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[0].size(), 3u);
    RodivReference ref;
    ref.model = path;
    ref.calls = k_enc_calls;
    ref.head  = false;
    ref.norm  = true;
    expect_rows_near(got, reference(ref), 1e-4, "decision scores");
    rodiv_test::expect_some_rows_like_full(model.get(), enc_params(), k_toks, got, "decision rows");
    const auto names = rodiv_test::eval_node_names(model.get(), k_toks, enc_params());
    // the encoder's final norm feeds the head (the scores are the result rows)
    EXPECT_EQ(names.count("final_norm_out"), 1u);
}

// With two classes (two labels, two scores a pass) a row holds 3 x 2
// scores, type 0's pair first, numpy's; the rows are as wide as that.
TEST_F(ModernBertMpt, ModernBertDecisionHeadOfTwoClasses) {
    TinyModel m  = gguf_test_files::tiny_arch_row("modern-bert");
    m.n_layer    = 6;
    m.n_decision = 2;
    m.cls_out    = 2;
    m.extra_kv   = [](GgufBuilder & b) { b.set_arr_str("modern-bert.classifier.output_labels", { "yes", "no" }); };
    const std::string path  = write(m, "two.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_cls_out, 2u);
    EXPECT_EQ(rodiv_model_n_embd_out(model.get()), 6);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), enc_params()));
    ASSERT_NE(ctx, nullptr);
    const Rows got = run_calls(ctx.get(), k_enc_calls, 0, RowKind::embd);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].size(), 6u);
    RodivReference ref;
    ref.model = path;
    ref.calls = k_enc_calls;
    ref.head  = false;
    ref.norm  = true;
    expect_rows_near(got, reference(ref), 1e-4, "two-class scores");
}

// The decision blocks' count, the token types and the scorer are checked at
// load, and so is the length of a pattern array.
TEST_F(ModernBertMpt, ModernBertLoadRefusals) {
    auto decision = [](int n, int types) {
        return [n, types](TinyModel & m) {
            m.n_decision = n < 4 ? n : 2;
            m.extra_kv   = [n, types](GgufBuilder & b) {
                b.set_u32("modern-bert.decision.block_count", uint32_t(n));
                b.set_u32("tokenizer.dade.token_type_count", uint32_t(types));
            };
        };
    };
    expect_refusals({
        { "modern-bert", "as many decision blocks as layers", decision(4, 3), "invalid number of decision blocks" },
        { "modern-bert", "more decision blocks than layers", decision(5, 3), "invalid number of decision blocks" },
        { "modern-bert", "two token types", decision(2, 2),
          "decision model must have one token type per question type" },
        { "modern-bert", "no scorer bias", [&](TinyModel & m) {
              decision(2, 3)(m);
              m.omit = "cls.output.bias,";
          }, "decision model is missing the scorer tensors" },
        { "modern-bert", "pattern of 2 for 4 layers", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_arr_i32("modern-bert.attention.sliding_window_pattern", { 1, 0 });
              };
          }, "wrong array length" },
        { "modern-bert", "without layer 1's norm", [](TinyModel & m) { m.omit = "attn_norm.weight,"; },
          "blk.1.attn_norm.weight" },
    });
}

TEST_F(ModernBertMpt, ModernBertSizeLabels) {
    EXPECT_STREQ(llm_type_name(rodiv_model_modern_bert_type(12)), "47M");
    EXPECT_STREQ(llm_type_name(rodiv_model_modern_bert_type(22)), "149M");
    EXPECT_STREQ(llm_type_name(rodiv_model_modern_bert_type(28)), "395M");
    EXPECT_STREQ(llm_type_name(rodiv_model_modern_bert_type(24)), "?B");
}

// The kit's file and its variants: steps, one pass and numpy agree; a file
// without position rows builds no position input, one without Q/K norms
// skips them, a tied head reads the token table.
TEST_F(ModernBertMpt, MptVariantsAgreeWithNumpyStepByStep) {
    struct Case {
        const char * name;
        const char * omit;
        bool         with_output;
    };
    const Case cases[] = {
        { "kit row", "", true },
        { "without position rows", "position_embd.weight,", true },
        { "without Q/K norms", "attn_q_norm.weight,attn_q_norm.bias,attn_k_norm.weight,attn_k_norm.bias,", true },
        { "tied head, no activation divisors", "ffn.act.scales,", false },
    };
    for (const Case & c : cases) {
        TinyModel m   = gguf_test_files::tiny_arch_row("mpt");
        m.omit        = c.omit;
        m.with_output = c.with_output;
        const std::string path  = write(m, "mpt.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_TRUE(model->hparams.use_alibi) << c.name;
        EXPECT_EQ(model->pos_embd != nullptr, std::string(c.omit).find("position") == std::string::npos) << c.name;
        EXPECT_EQ(model->layers[0].attn_q_norm != nullptr, std::string(c.omit).find("q_norm") == std::string::npos)
            << c.name;
        ctx_ptr steps(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        ctx_ptr once(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        const Rows stepped = run_calls(steps.get(), k_steps);
        expect_rows_near(stepped, numpy(path, k_steps, stepped), 1e-4, std::string(c.name) + ", steps");
        expect_rows_near(run_calls(once.get(), one_pass(k_steps)), stepped, 1e-5, std::string(c.name) + ", one pass");
        const auto names = rodiv_test::eval_node_names(model.get(), k_toks);
        EXPECT_EQ(names.count("pos_embd"), model->pos_embd ? 1u : 0u) << c.name;
    }
}

// Flash attention reads the f16 mask's distances with the same slopes, also
// over the gathered rows of a unified cache's cells: steps over an f16 cache give numpy's
// rows of f16 keys and values, within the f16 arithmetic of the attention
// itself (its queries and weights rounded too); a lost slope moves the rows
// by far more (below).
TEST_F(ModernBertMpt, MptAlibiUnderFlashAttention) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("mpt"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    for (bool unified : { false, true }) {
        // a unified cache attends over the gathered rows of its cells
        rodiv_context_params p = tiny_ctx_params(32, DADE_TYPE_F16);
        p.flash_attn_type      = RODIV_FLASH_ATTN_TYPE_ENABLED;
        p.kv_unified           = unified;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << unified;
        EXPECT_EQ(ctx->get_cparams().kv_rows, unified);
        const Rows got = run_calls(ctx.get(), k_steps);
        expect_rows_near(got, numpy(path, k_steps, got, true), 5e-4,
                         unified ? "flash attention over cache rows" : "flash attention steps");
    }
}

// The slopes matter: the same file without the maximum bias attends without
// them (numpy agrees) and its rows move well past the bound.
TEST_F(ModernBertMpt, MptWithoutMaximumBiasAttendsWithoutSlopes) {
    const std::string with_path = write(gguf_test_files::tiny_arch_row("mpt"), "alibi.gguf");
    TinyModel         m         = gguf_test_files::tiny_arch_row("mpt");
    m.extra_kv = [](GgufBuilder & b) { b.set_f32("mpt.attention.max_alibi_bias", 0.0f); };
    const std::string path  = write(m, "flat.gguf");
    model_ptr         model = load(path);
    model_ptr         with  = load(with_path);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(with, nullptr);
    EXPECT_FALSE(model->hparams.use_alibi);
    ctx_ptr    a(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
    ctx_ptr    b(rodiv_init_from_model(with.get(), tiny_ctx_params(32)));
    const Rows flat = run_calls(a.get(), k_steps);
    expect_rows_near(flat, numpy(path, k_steps, flat), 1e-4, "without slopes");
    EXPECT_GT(max_diff(flat, run_calls(b.get(), k_steps)), 1e-2) << "the slopes change nothing";
}

TEST_F(ModernBertMpt, MptSizeLabels) {
    EXPECT_STREQ(llm_type_name(rodiv_model_mpt_type(32)), "7B");
    EXPECT_STREQ(llm_type_name(rodiv_model_mpt_type(48)), "30B");
    EXPECT_STREQ(llm_type_name(rodiv_model_mpt_type(24)), "?B");
}

}  // namespace

}  // namespace test_models_modern_bert

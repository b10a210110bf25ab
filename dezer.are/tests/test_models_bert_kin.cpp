// The BERT kin: each row's hidden rows against the numpy pass of
// tests/reference/lm_forward_bert.py; nomic-bert with and without its
// token-type table, and with and without the feed-forward biases it never
// adds; nomic-bert-moe's expert layers by moe_every_n_layers; neo-bert with
// and without classifier tensors; jina-bert-v2's feed-forward form by its
// tensors (gated GELU, the fused GEGLU of an ffn_up 2 n_ff wide, plain
// GELU; 3 n_ff refused), its optional query, key and second attention
// norms, its ALiBi maximum of 8 whatever the file says; jina-bert-v3
// without its type table; the size labels and the load refusals of files
// without token types.
#include "models/bert.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_bert_kin {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25, 3, 7 }, { 6, 30, 11 } };

struct BertKin : rodiv_test::TinyModelRun {
    // the hidden rows of k_calls through m, checked against numpy
    Rows expect_numpy(const TinyModel & m, const std::string & name) {
        const std::string path  = write(m, name + ".gguf");
        model_ptr         model = load(path);
        EXPECT_NE(model, nullptr) << name;
        if (!model) {
            return {};
        }
        rodiv_context_params p = rodiv_test::tiny_ctx_params(512);
        p.embeddings           = true;
        p.pooling_type         = 0;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        EXPECT_NE(ctx, nullptr) << name;
        const Rows     got = rodiv_test::run_calls(ctx.get(), k_calls, 0, rodiv_test::RowKind::embd);
        RodivReference ref;
        ref.model = path;
        ref.calls = k_calls;
        ref.head  = false;
        ref.norm  = true;
        // which way the f16 GELU table's rounding ties fell
        ref.q8_ties = got;
        expect_rows_near(got, reference(ref), 1e-4, name);
        return got;
    }

    static double worst(const Rows & a, const Rows & b) {
        double w = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            for (size_t j = 0; j < a[i].size() && j < b[i].size(); ++j) {
                w = std::max(w, double(std::fabs(a[i][j] - b[i][j])));
            }
        }
        return w;
    }
};

}  // namespace

TEST_F(BertKin, RowsMatchTheNumpyPass) {
    for (const std::string & arch : gguf_test_files::tiny_bert_kin_row_names()) {
        expect_numpy(gguf_test_files::tiny_arch_row(arch), arch);
    }
}

// Row 0 of the type table joins every token when the file has the table;
// without it the rows are numpy's without it, and differ. A table of one
// type is stored as one row (the file keeps no outer extent of 1).
TEST_F(BertKin, NomicTokenTypesAreOptional) {
    TinyModel with    = gguf_test_files::tiny_arch_row("nomic-bert");
    TinyModel without = with;
    without.omit      = "token_types.weight,";
    TinyModel one     = with;
    one.token_types   = 1;
    const Rows a      = expect_numpy(with, "with types");
    const Rows b      = expect_numpy(without, "without types");
    const Rows c      = expect_numpy(one, "one type");
    EXPECT_GT(worst(a, b), 1e-3);
    EXPECT_GT(worst(c, b), 1e-3);
}

// nomic-bert loads its feed-forward biases and never adds them.
TEST_F(BertKin, NomicFeedForwardBiasesLoadedAndUnused) {
    TinyModel with    = gguf_test_files::tiny_arch_row("nomic-bert");
    TinyModel without = with;
    without.omit      = "ffn_up.bias,ffn_down.bias,";
    const Rows a      = expect_numpy(with, "with biases");
    const Rows b      = expect_numpy(without, "without biases");
    EXPECT_EQ(a, b);
    model_ptr model = load(write(with, "biases.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_NE(model->layers[0].ffn_up_b, nullptr);
    EXPECT_NE(model->layers[0].ffn_down_b, nullptr);
}

// Experts exactly on layers il with il mod n == 1; without the key every
// layer is dense.
TEST_F(BertKin, NomicMoeExpertLayers) {
    EXPECT_FALSE(rodiv_nomic_bert_moe_layer(0, 1));
    for (const auto & [every, layers] : std::vector<std::pair<int, std::vector<int>>>{
             { 2, { 0, 1, 0, 1, 0, 1 } }, { 3, { 0, 1, 0, 0, 1, 0 } }, { 0, { 0, 0, 0, 0, 0, 0 } } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("nomic-bert-moe");
        m.n_layer   = 6;
        m.moe_step  = every;
        const std::string name = "every " + std::to_string(every);
        expect_numpy(m, name);
        model_ptr model = load(write(m, name + "-load.gguf"));
        ASSERT_NE(model, nullptr) << name;
        for (int il = 0; il < m.n_layer; ++il) {
            EXPECT_EQ(model->layers[size_t(il)].ffn_gate_inp != nullptr, layers[size_t(il)] != 0) << name << " " << il;
            EXPECT_EQ(model->layers[size_t(il)].ffn_up != nullptr, layers[size_t(il)] == 0) << name << " " << il;
        }
    }
}

// The classifier tensors are optional; the rows do not depend on them.
TEST_F(BertKin, NeoBertClassifierOptional) {
    TinyModel plain = gguf_test_files::tiny_arch_row("neo-bert");
    TinyModel cls   = plain;
    const int64_t E = cls.n_embd;
    for (auto [name, ne] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
             { "cls.weight", { E, E } }, { "cls.bias", { E } }, { "cls.output.weight", { E, 1 } },
             { "cls.output.bias", { 1 } } }) {
        cls.extra_tensors.push_back({ name, DADE_TYPE_F32, ne, true });
    }
    const Rows a = expect_numpy(plain, "no classifier");
    const Rows b = expect_numpy(cls, "classifier");
    EXPECT_EQ(a, b);
    model_ptr model = load(write(cls, "cls.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_NE(static_cast<rodiv_model_neo_bert *>(model.get())->cls_out, nullptr);
}

// jina-bert-v2's feed-forward form follows its tensors, one form in every
// layer: with ffn_gate GELU of the gate times the up rows, without it the
// fused GEGLU of an up projection 2 n_ff wide or plain GELU of one n_ff
// wide. Each form's rows differ from the others'.
TEST_F(BertKin, JinaV2FeedForwardByUpWidth) {
    struct Case {
        const char * name;
        const char * kinds;
        int64_t      up_width;  // in units of n_ff
        bool         gate;
    };
    std::vector<Rows> seen;
    for (const Case & c : { Case{ "gated GELU", "g", 1, true }, Case{ "fused GEGLU", "f", 2, false },
                            Case{ "plain GELU", "p", 1, false } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("jina-bert-v2");
        m.ffn_kinds = c.kinds;
        m.n_layer   = 2;  // (three GEGLU layers meet more f16 ties than the reference settles)
        const Rows got = expect_numpy(m, c.name);
        model_ptr  model = load(write(m, "form.gguf"));
        ASSERT_NE(model, nullptr) << c.name;
        for (const rodiv_layer & l : model->layers) {
            EXPECT_EQ(l.ffn_up->ne[1], c.up_width * m.n_ff) << c.name;
            EXPECT_EQ(l.ffn_gate != nullptr, c.gate) << c.name;
        }
        for (const Rows & other : seen) {
            EXPECT_GT(worst(got, other), 1e-3) << c.name;
        }
        seen.push_back(got);
    }
}

// The optional norms: each left out is not applied (numpy's rows without
// it), the queries' norm alone among them; each changes the rows. (Layer 0,
// which holds them, alone.)
TEST_F(BertKin, JinaV2OptionalNorms) {
    struct Case {
        const char * name;
        const char * omit;
        bool         q, k, second;
    };
    TinyModel one = gguf_test_files::tiny_arch_row("jina-bert-v2");
    one.n_layer   = 1;
    const Rows all = expect_numpy(one, "every norm");
    for (const Case & c : { Case{ "queries normed alone", "attn_k_norm.weight,attn_k_norm.bias,", true, false, true },
                            Case{ "keys normed alone", "attn_q_norm.weight,attn_q_norm.bias,", false, true, true },
                            Case{ "no second attention norm", "attn_norm_2.weight,attn_norm_2.bias,", true, true,
                                  false } }) {
        TinyModel m = one;
        m.omit      = c.omit;
        const Rows got = expect_numpy(m, c.name);
        EXPECT_GT(worst(got, all), 1e-3) << c.name;
        model_ptr model = load(write(m, "norms.gguf"));
        ASSERT_NE(model, nullptr) << c.name;
        const rodiv_layer & l = model->layers[0];
        EXPECT_EQ(l.attn_q_norm != nullptr && l.attn_q_norm_b != nullptr, c.q) << c.name;
        EXPECT_EQ(l.attn_k_norm != nullptr && l.attn_k_norm_b != nullptr, c.k) << c.name;
        EXPECT_EQ(l.attn_norm_2 != nullptr, c.second) << c.name;
    }
}

// The ALiBi maximum is the architecture's 8 whatever the file holds; a
// file's 0 would otherwise switch the distances off. The rows are those of
// a file without the key, which are numpy's at 8.
TEST_F(BertKin, JinaV2AlibiMaximumIsFixed) {
    const Rows plain = expect_numpy(gguf_test_files::tiny_arch_row("jina-bert-v2"), "no key");
    for (float file_bias : { 0.0f, 0.5f, 16.0f }) {
        TinyModel m = gguf_test_files::tiny_arch_row("jina-bert-v2");
        m.extra_kv  = [file_bias](gguf_test_files::GgufBuilder & b) {
            b.set_f32("jina-bert-v2.attention.max_alibi_bias", file_bias);
        };
        const std::string what  = "file's maximum " + std::to_string(file_bias);
        const std::string path  = write(m, "alibi.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << what;
        EXPECT_EQ(model->hparams.f_max_alibi_bias, 8.0f) << what;
        EXPECT_TRUE(model->hparams.use_alibi) << what;
        rodiv_context_params p = rodiv_test::tiny_ctx_params(512);
        p.embeddings           = true;
        p.pooling_type         = 0;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << what;
        EXPECT_EQ(rodiv_test::run_calls(ctx.get(), k_calls, 0, rodiv_test::RowKind::embd), plain) << what;
    }
}

// A v3 file whose vocabulary declares one token type but which has no type
// table loads and adds no type row.
TEST_F(BertKin, JinaV3TokenTypeTableOptional) {
    TinyModel with    = gguf_test_files::tiny_arch_row("jina-bert-v3");
    TinyModel without = with;
    without.omit      = "token_types.weight,";
    const Rows a      = expect_numpy(with, "with the type table");
    const Rows b      = expect_numpy(without, "without the type table");
    EXPECT_GT(worst(a, b), 1e-3);
    model_ptr model = load(write(without, "notable.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type_embd, nullptr);
    EXPECT_EQ(model->vocab.n_token_types(), 1u);
}

// Fewer key and value heads than query heads: without the key norm (which
// such a file could not have: it is n_embd wide) the grouped heads are
// numpy's.
TEST_F(BertKin, JinaV2GroupedKeyHeads) {
    TinyModel m = gguf_test_files::tiny_arch_row("jina-bert-v2");
    m.n_head_kv = 2;
    m.omit      = "attn_k_norm.weight,attn_k_norm.bias,";
    expect_numpy(m, "two key heads of four");
}

TEST_F(BertKin, SizeLabels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ "neo-bert", 28, "250M" }, Case{ "neo-bert", 3, "?B" },
                            Case{ "nomic-bert", 12, "137M" }, Case{ "nomic-bert", 2, "?B" },
                            Case{ "nomic-bert-moe", 12, "475M" }, Case{ "nomic-bert-moe", 4, "?B" },
                            Case{ "jina-bert-v2", 4, "33M" }, Case{ "jina-bert-v2", 12, "137M" },
                            Case{ "jina-bert-v2", 3, "?B" }, Case{ "jina-bert-v2", 24, "?B" },
                            Case{ "jina-bert-v3", 24, "558M" }, Case{ "jina-bert-v3", 12, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer   = c.n_layer;
        const std::string what = std::string(c.arch) + " " + std::to_string(c.n_layer);
        model_ptr model = load(write(m, std::string(c.arch) + std::to_string(c.n_layer) + ".gguf"), 0, 0, true, true,
                               true);
        ASSERT_NE(model, nullptr) << what;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(std::string(" ") + c.label), std::string::npos) << what << ": " << desc;
    }
}

TEST_F(BertKin, LoadRefusals) {
    expect_refusals({
        { "nomic-bert", "no token types", [](TinyModel & m) { m.token_types = 0; },
          "nomic-bert model needs to define token type count" },
        { "nomic-bert-moe", "no token types", [](TinyModel & m) { m.token_types = 0; },
          "nomic-bert-moe model needs to define token type count" },
        { "jina-bert-v3", "no token types", [](TinyModel & m) { m.token_types = 0; },
          "jina-bert-v3 model needs to define token type count" },
        // fewer key heads than query heads: keys 32 wide, the file's key norm
        // of n_embd (it would meet the keys only in the graph)
        { "jina-bert-v2", "a key norm wider than the keys", [](TinyModel & m) { m.n_head_kv = 2; },
          "tensor 'blk.0.attn_k_norm.weight' has wrong shape; expected     32, got     64," },
        // an up projection neither n_ff nor 2 n_ff wide (layer 1 of 128)
        { "jina-bert-v2", "ffn_up 3 n_ff wide", [](TinyModel & m) { m.ffn_kinds = "gwp"; },
          "jina-bert-v2: blk.1.ffn_up.weight is 384 wide: it must be n_ff (128) or twice n_ff" },
        // a gate beside an up projection 2 n_ff wide: the gate's n_ff rows
        // cannot multiply the up rows
        { "jina-bert-v2", "ffn_gate with ffn_up 2 n_ff wide", [](TinyModel & m) { m.ffn_kinds = "ph"; },
          "jina-bert-v2: blk.1.ffn_up.weight is 256 wide: beside ffn_gate it must be n_ff (128)" },
    });
}

}  // namespace test_models_bert_kin

// The BERT kin: each row's hidden rows against the numpy pass of
// tests/reference/lm_forward_bert.py; nomic-bert with and without its
// token-type table, and with and without the feed-forward biases it never
// adds; nomic-bert-moe's expert layers by moe_every_n_layers; neo-bert with
// and without classifier tensors; the size labels and the load refusal of
// a nomic file without token types.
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
// without it the rows are numpy's without it, and differ.
TEST_F(BertKin, NomicTokenTypesAreOptional) {
    TinyModel with    = gguf_test_files::tiny_arch_row("nomic-bert");
    TinyModel without = with;
    without.omit      = "token_types.weight,";
    const Rows a      = expect_numpy(with, "with types");
    const Rows b      = expect_numpy(without, "without types");
    EXPECT_GT(worst(a, b), 1e-3);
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

TEST_F(BertKin, SizeLabels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ "neo-bert", 28, "250M" }, Case{ "neo-bert", 3, "?B" },
                            Case{ "nomic-bert", 12, "137M" }, Case{ "nomic-bert", 2, "?B" },
                            Case{ "nomic-bert-moe", 12, "475M" }, Case{ "nomic-bert-moe", 4, "?B" } }) {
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
    });
}

}  // namespace test_models_bert_kin

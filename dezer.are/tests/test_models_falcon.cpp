// The Falcon classes against the numpy pass of
// tests/reference/lm_forward_granite.py: falcon with and without the second
// input norm, and with one output row of several tokens; falcon-h1 (whose
// file carries rope_freqs and attention-output biases, loaded and unused)
// in one batch and token by token; the labels.
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_falcon {

using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::one_by_one;
using rodiv_test::Rows;

struct Falcon : rodiv_test::TinyModelRun {};

rodiv_context_params params() { return rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1); }

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25, 3, 7 }, { 2 }, { 30 } };

}  // namespace

// falcon with one and two input norms, falcon-h1: numpy's rows in one
// batch and token by token.
TEST_F(Falcon, LogitsMatchTheNumpyPass) {
    struct Case {
        const char * name;
        const char * arch;
        bool         norm_2;
    };
    for (const Case & c : { Case{ "falcon", "falcon", false }, Case{ "falcon, attn_norm_2", "falcon", true },
                            Case{ "falcon-h1", "falcon-h1", false } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        if (c.norm_2) {
            for (int il = 0; il < m.n_layer; ++il) {
                const std::string b = "blk." + std::to_string(il) + ".attn_norm_2.";
                gguf_test_files::TensorSpec w{ b + "weight", DADE_TYPE_F32, { m.n_embd }, true };
                w.scale  = 0.5f;
                w.offset = 1.0f;
                m.extra_tensors.push_back(w);
                gguf_test_files::TensorSpec bias{ b + "bias", DADE_TYPE_F32, { m.n_embd }, true };
                bias.scale = 0.2f;
                m.extra_tensors.push_back(bias);
            }
        }
        const std::string path  = write(m, std::string(c.norm_2 ? "n2-" : "") + c.arch + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        gguf_test_files::RodivReference ref;
        ref.model       = path;
        ref.calls       = k_calls;
        const Rows want = reference(ref);
        ctx_ptr    one(rodiv_init_from_model(model.get(), params()));
        expect_rows_near(rodiv_test::run_calls(one.get(), k_calls), want, 1e-4, std::string(c.name) + ", one batch");
        ctx_ptr each(rodiv_init_from_model(model.get(), params()));
        expect_rows_near(rodiv_test::run_calls(each.get(), one_by_one(k_calls)), want, 1e-4,
                         std::string(c.name) + ", token by token");
    }
}

// Only some rows are outputs: the last layer's feed-forward runs on those
// rows (its norm reduced with them), and they equal the rows of all outputs.
TEST_F(Falcon, FewerOutputsThanTokens) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("falcon"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_context_params p = params();
    p.embeddings           = true;
    p.pooling_type         = 0;
    ctx_ptr    all(rodiv_init_from_model(model.get(), p));
    const Rows full = rodiv_test::run_calls(all.get(), { k_calls[0] }, 0, rodiv_test::RowKind::embd);
    rodiv_test::expect_some_rows_like_full(model.get(), p, k_calls[0], full, "falcon");
}

// falcon: 32 layers "7B", 60 "40B"; falcon-h1: 66 "1B", 24 "1.5B".
TEST_F(Falcon, Labels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ "falcon", 32, "7B" }, Case{ "falcon", 60, "40B" }, Case{ "falcon-h1", 66, "1B" },
                            Case{ "falcon-h1", 24, "1.5B" }, Case{ "falcon-h1", 5, "?B" } }) {
        TinyModel m     = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer       = c.n_layer;
        model_ptr model = load(write(m, std::string(c.arch) + std::to_string(c.n_layer) + ".gguf"), 0, 0, true, true,
                               true);
        ASSERT_NE(model, nullptr) << c.arch << " " << c.n_layer;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(std::string(" ") + c.label), std::string::npos) << desc;
    }
}

}  // namespace test_models_falcon

// The Granite-hybrid class over the hybrid memory, against the numpy pass of
// tests/reference/lm_forward_granite.py (the Mamba-2 scan as a token loop):
// the kit's row with its constants (embedding 1.5, residual 0.22, score
// 0.2, logit divisor 8) in one batch and token by token; the same row
// without rotation; the labels; the inner-width refusal.
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_granite_hybrid {

using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::one_by_one;
using rodiv_test::Rows;

struct GraniteHybrid : rodiv_test::TinyModelRun {};

rodiv_context_params params() { return rodiv_test::tiny_ctx_params(512, DADE_TYPE_F32, 1); }

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25, 3, 7 }, { 2 }, { 30 } };

}  // namespace

// The constants and the scan against numpy, in one batch and one token at
// a time; with rope.scaling.finetuned false no layer rotates (numpy does
// not either, and the rows differ from the rotating model's).
TEST_F(GraniteHybrid, LogitsMatchTheNumpyPass) {
    Rows rotating;
    for (bool rope : { true, false }) {
        TinyModel m = gguf_test_files::tiny_arch_row("granitehybrid");
        if (!rope) {
            m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_bool("granitehybrid.rope.scaling.finetuned", false); };
        }
        const std::string path  = write(m, rope ? "rope.gguf" : "norope.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr);
        gguf_test_files::RodivReference ref;
        ref.model       = path;
        ref.calls       = k_calls;
        const Rows want = reference(ref);
        ctx_ptr    one(rodiv_init_from_model(model.get(), params()));
        const Rows got = rodiv_test::run_calls(one.get(), k_calls);
        expect_rows_near(got, want, 1e-4, rope ? "one batch" : "one batch, no rotation");
        ctx_ptr each(rodiv_init_from_model(model.get(), params()));
        expect_rows_near(rodiv_test::run_calls(each.get(), one_by_one(k_calls)), want, 1e-4,
                         rope ? "token by token" : "token by token, no rotation");
        if (rope) {
            rotating = got;
        } else {
            ASSERT_EQ(got.size(), rotating.size());
            EXPECT_NE(got.back(), rotating.back()) << "the switch changed nothing";
        }
    }
}

// Labels by n_embd and n_ff; a file whose inner width is not 2 n_embd is
// refused with the check's text.
TEST_F(GraniteHybrid, LabelsAndTheInnerWidth) {
    struct Case {
        int         n_embd, n_ff;
        const char * label;
    };
    for (const Case & c : { Case{ 1536, 512, "7B.A1B" }, Case{ 1536, 1024, "1B" }, Case{ 64, 64, "?B" } }) {
        TinyModel m        = gguf_test_files::tiny_arch_row("granitehybrid");
        m.n_embd           = c.n_embd;
        m.n_ff             = c.n_ff;
        m.n_layer          = 1;
        m.recurrent_layers = { 0 };
        m.type             = DADE_TYPE_F16;
        model_ptr model    = load(write(m, "l" + std::to_string(c.n_ff) + ".gguf"), 0, 0, true, true, true);
        ASSERT_NE(model, nullptr) << c.label;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(c.label), std::string::npos) << desc;
    }
    expect_refusals({
        { "granitehybrid", "inner width 3 n_embd",
          [](TinyModel & m) {
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_u32("granitehybrid.ssm.inner_size", 192); };
          },
          "2 * n_embd == d_inner" },
    });
}

}  // namespace test_models_granite_hybrid

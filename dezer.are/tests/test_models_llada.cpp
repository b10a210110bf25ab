// What the LLaDA classes read from a file: the tied head of LLaDA and the
// head LLaDA-MoE needs, LLaDA-MoE's expert width and expert counts, and the
// size labels. Rows are checked against tests/reference/lm_forward_llada.py.
#include "models/llada.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_llada {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

struct Llada : rodiv_test::TinyModelRun {};

// One tiny file per architecture covers the good loads, then edited llada-moe files cover the
// refusals. Each load is asserted non-null first because the lines after it dereference the model.
TEST_F(Llada, HeadsWidthsAndRefusals) {
    // LLaDA without "output" decodes through its token table
    TinyModel tied   = gguf_test_files::tiny_arch_row("llada");
    // The same edit makes llada-moe refuse its file further down, so the fallback to the token
    // table holds for llada alone.
    tied.with_output = false;
    const std::string path  = write(tied, "tied.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(32)));
    RodivReference ref;
    ref.model = path;
    // The same calls drive both the model and the reference, which keeps the two sets of rows
    // paired.
    ref.calls = { { 4, 8, 15, 16, 23, 1 } };
    rodiv_test::expect_rows_near(rodiv_test::run_calls(ctx.get(), ref.calls), reference(ref), 1e-4, "llada tied");

    // experts n_ff / n_expert_used wide without the width key
    EXPECT_EQ(rodiv_llada_moe_expert_width(0, 8192, 8), 1024);
    // A width of 0 stands for an absent key and gives 8192 / 8 = 1024; any other value wins over
    // the quotient, here 96.
    EXPECT_EQ(rodiv_llada_moe_expert_width(96, 8192, 8), 96);
    model_ptr moe = load(write(gguf_test_files::tiny_arch_row("llada-moe"), "moe.gguf"));
    ASSERT_NE(moe, nullptr);
    EXPECT_EQ(moe->layers[0].ffn_up_exps->ne[1], 64);

    // Both lambdas capture by value, since the inner one is stored in the model description and
    // runs after this call has returned.
    auto experts = [](uint32_t n, uint32_t used) {
        return [n, used](TinyModel & m) {
            m.extra_kv = [n, used](GgufBuilder & b) {
                b.set_u32("llada-moe.expert_count", n);
                b.set_u32("llada-moe.expert_used_count", used);
            };
        };
    };
    expect_refusals({
        { "llada-moe", "without output", [](TinyModel & m) { m.with_output = false; }, "output.weight" },
        { "llada-moe", "no experts", experts(0, 0), "n_expert must be > 0 for llada-moe" },
        { "llada-moe", "a width of 0",
          [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) {
                  b.set_u32("llada-moe.expert_feed_forward_length", 0);
                  // Both keys are needed: the explicit 0 selects the fallback, and 1 divided by
                  // more than one used expert rounds down to 0.
                  b.set_u32("llada-moe.feed_forward_length", 1);
              };
          },
          "llada-moe: the expert width comes to 0" },
    });
}

// The label depends on architecture and layer count together; a count without a known size, such
// as 2, gives "?B".
TEST_F(Llada, SizeLabels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ "llada", 32, "8B" }, Case{ "llada", 2, "?B" }, Case{ "llada-moe", 16, "A1.7B" },
                            Case{ "llada-moe", 2, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer   = c.n_layer;
        // Architecture and layer count form the file name, as in llada32.gguf, so no case
        // overwrites another's file.
        model_ptr model = load(write(m, std::string(c.arch) + std::to_string(c.n_layer) + ".gguf"), 0, 0, true, true, true);
        ASSERT_NE(model, nullptr) << c.arch;
        EXPECT_EQ(model->type_name(), c.label) << c.arch << " of " << c.n_layer;
    }
}

}  // namespace

}  // namespace test_models_llada

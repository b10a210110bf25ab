// What the StarCoder, StarCoder2 and StableLM classes read from a file and
// how their graphs use it: the size labels, StableLM's parallel residual
// on a layer without feed-forward norm and its optional Q/K norms,
// StarCoder2's separate and fused biased Q/K/V, the tied heads of StarCoder
// and StarCoder2 (refused by StableLM), StarCoder2's refusal of a partial
// rotation, and StarCoder's refusal of a context longer than its position
// table. Rows are checked against the
// numpy pass of tests/reference/lm_forward_starcoder.py.
#include "models/starcoder.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_starcoder {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };

struct StarCoder : rodiv_test::TinyModelRun {
    void expect_numpy(const TinyModel & m, const std::string & what) {
        const std::string path  = write(m, "sc.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << what;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr) << what;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(run_calls(ctx.get(), { k_toks }), reference(ref), 1e-4, what);
    }
};

TEST_F(StarCoder, SizeLabels) {
    struct Case {
        llm_type (*type)(uint32_t);
        uint32_t     n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ rodiv_model_starcoder_type, 24, "1B" }, Case{ rodiv_model_starcoder_type, 26, "?B" },
                            Case{ rodiv_model_starcoder_type, 36, "3B" }, Case{ rodiv_model_starcoder_type, 40, "15B" },
                            Case{ rodiv_model_starcoder_type, 41, "?B" }, Case{ rodiv_model_starcoder_type, 42, "7B" },
                            Case{ rodiv_model_starcoder_type, 44, "?B" },
                            Case{ rodiv_model_starcoder2_type, 30, "3B" }, Case{ rodiv_model_starcoder2_type, 32, "7B" },
                            Case{ rodiv_model_starcoder2_type, 40, "15B" }, Case{ rodiv_model_starcoder2_type, 52, "20B" },
                            Case{ rodiv_model_starcoder2_type, 88, "34B" }, Case{ rodiv_model_starcoder2_type, 24, "?B" },
                            Case{ rodiv_model_stablelm_type, 32, "3B" }, Case{ rodiv_model_stablelm_type, 40, "12B" },
                            Case{ rodiv_model_stablelm_type, 36, "?B" } }) {
        EXPECT_STREQ(llm_type_name(c.type(c.n_layer)), c.label) << c.n_layer << " layers";
    }
    for (int n : { 26, 42 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("starcoder");
        m.n_layer   = n;
        m.n_embd    = 32;
        m.n_ff      = 32;
        model_ptr model = load(write(m, "labels.gguf"));
        ASSERT_NE(model, nullptr) << n;
        EXPECT_EQ(model->type_name(), n == 42 ? "7B" : "?B") << n << " layers";
    }
}

// The kit's StableLM row has no feed-forward norm on layer 1: that layer's
// SwiGLU block reads the attention norm's output (numpy's pass), the
// others the normed attention sum. Without Q/K norms nothing norms the
// heads and numpy agrees again.
TEST_F(StarCoder, StableLmParallelResidualAndOptionalNorms) {
    TinyModel m       = gguf_test_files::tiny_arch_row("stablelm");
    const auto  names = [&] {
        model_ptr model = load(write(m, "names.gguf"));
        EXPECT_NE(model, nullptr);
        return model ? rodiv_test::eval_node_names(model.get(), k_toks) : std::set<std::string>{};
    }();
    EXPECT_EQ(names.count("ffn_norm-0"), 1u);
    EXPECT_EQ(names.count("ffn_norm-1"), 0u);
    expect_numpy(m, "stablelm");
    m.omit = "attn_q_norm.weight,attn_k_norm.weight,";
    expect_numpy(m, "stablelm without Q/K norms");
}

// StarCoder2's Q, K and V as three biased projections (the kit row) and as
// one fused biased projection both give numpy's rows; a file turning fewer
// values than a head has is refused at load.
TEST_F(StarCoder, StarCoder2SeparateAndFusedQkv) {
    TinyModel m = gguf_test_files::tiny_arch_row("starcoder2");
    expect_numpy(m, "starcoder2 separate Q/K/V");
    m.fused_qkv = true;
    expect_numpy(m, "starcoder2 fused Q/K/V");
    expect_refusals({ { "starcoder2", "rotating 8 of 16", [](TinyModel & m) { m.n_rot = 8; },
                        "n_embd_head == n_rot" } });
}

// Without "output" StarCoder and StarCoder2 take "token_embd" as the head
// (numpy's pass does the same); StableLM refuses the file.
TEST_F(StarCoder, MissingHead) {
    for (const char * arch : { "starcoder", "starcoder2" }) {
        TinyModel m   = gguf_test_files::tiny_arch_row(arch);
        m.with_output = false;
        expect_numpy(m, std::string(arch) + " tied");
    }
    expect_refusals({ { "stablelm", "without output", [](TinyModel & m) { m.with_output = false; }, "output.weight" } });
}

// The position table has the file's 256 rows: a context of 256 positions is
// served, one of 512 refused when made, naming both figures.
TEST_F(StarCoder, ContextLongerThanThePositionTableIsRefused) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("starcoder")));
    ASSERT_NE(model, nullptr);
    ctx_ptr fits(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
    EXPECT_NE(fits, nullptr);
    rodiv_context_params p = tiny_ctx_params(32);
    p.n_ctx                = 512;
    rodiv_test::RodivLogCapture log;
    ctx_ptr                     longer(rodiv_init_from_model(model.get(), p));
    EXPECT_EQ(longer, nullptr);
    const std::string err = log.text(DADE_LOG_LEVEL_ERROR);
    EXPECT_NE(err.find("starcoder: a context of 512 positions per sequence is longer than the 256 rows"),
              std::string::npos)
        << err;
}

}  // namespace

}  // namespace test_models_starcoder

// What the Phi classes read from a file and how their graphs vary with it:
// Phi-2's rotation of a leading part of each head, Phi-3's window set aside
// with one warning, its long and short rotation factors chosen by the
// context's length, the tied head of Phi-3 alone, the head bias of PhiMoE,
// the load refusals and the size labels. Rows are checked against the numpy
// pass of tests/reference/lm_forward_phi.py.
#include "models/phi.h"
#include "rodiv-context.h"
#include "rodiv-cparams.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace test_models_phi {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };

size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct Phi : rodiv_test::TinyModelRun {
    // the rows of model (written at path) in a context of at least n_ctx
    // cells against numpy told the context's length
    void expect_numpy(rodiv_model * model, const std::string & path, uint32_t n_ctx, const std::string & what) {
        rodiv_context_params p = tiny_ctx_params(32);
        p.n_ctx                = n_ctx;
        ctx_ptr ctx(rodiv_init_from_model(model, p));
        ASSERT_NE(ctx, nullptr) << what;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        ref.n_ctx = int(rodiv_n_ctx_seq(ctx.get()));
        expect_rows_near(run_calls(ctx.get(), { k_toks }), reference(ref), 1e-4, what);
    }

    // the names of the nodes a decode of k_toks evaluates
    std::set<std::string> node_names(rodiv_model * model) {
        std::set<std::string> seen;
        rodiv_context_params  p = tiny_ctx_params(32);
        p.cb_eval               = [](dade_tensor * t, bool ask, void * ud) {
            if (ask) {
                static_cast<std::set<std::string> *>(ud)->insert(t->name);
            }
            return false;
        };
        p.cb_eval_user_data = &seen;
        ctx_ptr ctx(rodiv_init_from_model(model, p));
        EXPECT_NE(ctx, nullptr);
        if (ctx) {
            run_calls(ctx.get(), { k_toks });
        }
        return seen;
    }
};

// A head of 80 values of which n_rot 32 turn: the rotary record says 32,
// the model builds and numpy, turning only those, agrees.
TEST_F(Phi, Phi2RotatesTheLeadingPartOfEachHead) {
    TinyModel m = gguf_test_files::tiny_arch_row("phi2");
    m.n_embd    = 160;
    m.n_head    = 2;
    m.n_head_kv = 2;
    m.n_rot     = 32;
    const std::string path  = write(m, "phi2-80.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_embd_head_k, 80u);
    rodiv_cparams cp{};
    cp.rope_freq_base  = 10000.0f;
    cp.rope_freq_scale = 1.0f;
    EXPECT_EQ(model->get_rope_params(cp, 0).n_rot, 32);
    expect_numpy(model.get(), path, 32, "phi2 head 80, n_rot 32");
    // the kit's row turns 8 of 16
    const std::string kit = write(gguf_test_files::tiny_arch_row("phi2"), "phi2.gguf");
    model_ptr         row = load(kit);
    ASSERT_NE(row, nullptr);
    expect_numpy(row.get(), kit, 32, "phi2 kit row");
}

// A window in the file warns once at load and is set aside: no window
// layer, n_swa 0, and a window of 3 over 9 tokens still attends to all of
// them as numpy does.
TEST_F(Phi, Phi3WindowIsSetAside) {
    for (int window : { 2047, 3 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("phi3");
        m.n_swa     = window;
        const std::string what = "window " + std::to_string(window);
        std::string       errors, warnings;
        model_ptr         model = load_logged(m, "w.gguf", &errors, &warnings);
        ASSERT_NE(model, nullptr) << what << ": " << errors;
        EXPECT_EQ(count_of(warnings, "Phi SWA is currently disabled - results might be suboptimal"), 1u)
            << what << ": " << warnings;
        EXPECT_EQ(warnings.find("load_arch_hparams: Phi SWA"), 0u) << warnings;
        EXPECT_EQ(model->hparams.n_swa, 0u) << what;
        EXPECT_EQ(model->hparams.swa_type, RODIV_SWA_TYPE_NONE) << what;
        for (uint32_t il = 0; il < model->hparams.n_layer(); ++il) {
            EXPECT_FALSE(model->hparams.is_swa(il)) << what << ", layer " << il;
        }
        expect_numpy(model.get(), dir + "/w.gguf", 32, what);
    }
    // no window: no warning
    TinyModel m = gguf_test_files::tiny_arch_row("phi3");
    m.n_swa     = 0;
    std::string errors, warnings;
    ASSERT_NE(load_logged(m, "none.gguf", &errors, &warnings), nullptr) << errors;
    EXPECT_EQ(warnings.find("Phi SWA"), std::string::npos) << warnings;
}

// Original context 300: a context of 512 per sequence turns with the long
// factors, one of 256 with the short ones, both as numpy does; without the
// tables no factors apply. PhiMoE picks alike.
TEST_F(Phi, LongAndShortFactorsByContextLength) {
    for (const char * arch : { "phi3", "phimoe" }) {
        TinyModel m = gguf_test_files::tiny_arch_row(arch);
        const std::string a = arch;
        m.extra_kv = [a](GgufBuilder & b) { b.set_u32(a + ".rope.scaling.original_context_length", 300); };
        const std::string path  = write(m, a + "-300.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << a;
        rodiv_cparams cp{};
        for (uint32_t n_ctx : { 256u, 300u, 512u }) {
            cp.n_ctx_seq = n_ctx;
            for (int il = 0; il < 2; ++il) {
                const dade_tensor * f = model->get_rope_params(cp, il).freq_factors;
                ASSERT_NE(f, nullptr) << a << ", " << n_ctx;
                EXPECT_STREQ(f->name, n_ctx > 300 ? "rope_factors_long.weight" : "rope_factors_short.weight")
                    << a << ", context " << n_ctx << ", layer " << il;
            }
        }
        expect_numpy(model.get(), path, 512, a + ", long factors");
        expect_numpy(model.get(), path, 256, a + ", short factors");
    }
    TinyModel m = gguf_test_files::tiny_arch_row("phi3");
    m.omit      = "rope_factors_long.weight,rope_factors_short.weight,";
    const std::string path  = write(m, "plain.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    rodiv_cparams cp{};
    cp.n_ctx_seq = 4096;
    EXPECT_EQ(model->get_rope_params(cp, 1).freq_factors, nullptr);
    expect_numpy(model.get(), path, 32, "phi3 without factor tables");
}

// Phi-3 without "output.weight" reads its logits from the token table; it
// emits no biased-head node, which PhiMoE does.
TEST_F(Phi, TiedHeadAndHeadBias) {
    TinyModel tied   = gguf_test_files::tiny_arch_row("phi3");
    tied.with_output = false;
    const std::string path  = write(tied, "tied.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    expect_numpy(model.get(), path, 32, "phi3 tied head");
    const auto phi3 = node_names(model.get());
    EXPECT_EQ(phi3.count("result_output"), 1u);
    EXPECT_EQ(phi3.count("result_output_no_bias"), 0u);

    model_ptr moe = load(write(gguf_test_files::tiny_arch_row("phimoe"), "moe.gguf"));
    ASSERT_NE(moe, nullptr);
    const auto phimoe = node_names(moe.get());
    EXPECT_EQ(phimoe.count("result_output_no_bias"), 1u);
    EXPECT_EQ(phimoe.count("result_output"), 1u);
    EXPECT_EQ(phimoe.count("ffn_moe_out-0"), 1u);
}

// Files the classes refuse at load, naming what is missing.
TEST_F(Phi, LoadRefusals) {
    auto no_output = [](TinyModel & m) { m.with_output = false; };
    auto omit      = [](const char * names) { return [names](TinyModel & m) { m.omit = names; }; };
    auto experts   = [](uint32_t n) {
        return [n](TinyModel & m) {
            m.extra_kv = [n](GgufBuilder & b) { b.set_u32("phimoe.expert_count", n); };
        };
    };
    expect_refusals({
        { "phi2", "without output", no_output, "output.weight" },
        { "phimoe", "without output", no_output, "output.weight" },
        { "phi2", "without a head bias", omit("output.bias,"), "output.bias" },
        // Q, K and V are optional one by one; a layer without any of them
        // would build no graph
        { "phi3", "without Q/K/V", omit("attn_qkv.weight,"), "has neither blk.0.attn_qkv.weight" },
        { "phimoe", "no experts", experts(0), "n_expert" },
    });
    // phi3 with separate projections loads; with only two of the three it is refused
    TinyModel sep = gguf_test_files::tiny_arch_row("phi3");
    sep.fused_qkv = false;
    const std::string path  = write(sep, "sep.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    expect_numpy(model.get(), path, 32, "phi3 separate Q/K/V");
    expect_refusals({ { "phi3", "only Q and K", [](TinyModel & m) {
                           m.fused_qkv = false;
                           m.omit      = "attn_v.weight,";
                       }, "nor all of attn_q, attn_k and attn_v" } });
}

TEST_F(Phi, SizeLabels) {
    struct Case {
        llm_arch     arch;
        uint32_t     n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ LLM_ARCH_PHI2, 24, "1B" }, Case{ LLM_ARCH_PHI2, 32, "3B" },
                            Case{ LLM_ARCH_PHI2, 40, "?B" }, Case{ LLM_ARCH_PHI3, 24, "1B" },
                            Case{ LLM_ARCH_PHI3, 32, "3B" }, Case{ LLM_ARCH_PHI3, 40, "14B" },
                            Case{ LLM_ARCH_PHI3, 28, "?B" }, Case{ LLM_ARCH_PHIMOE, 32, "16x3.8B" },
                            Case{ LLM_ARCH_PHIMOE, 24, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_model_phi_type(c.arch, c.n_layer)), c.label)
            << llm_arch_name(c.arch) << " of " << c.n_layer;
    }
    TinyModel m = gguf_test_files::tiny_arch_row("phimoe");
    m.n_layer   = 32;
    model_ptr model = load(write(m, "thirty-two.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type_name(), "16x3.8B");
}

}  // namespace

}  // namespace test_models_phi

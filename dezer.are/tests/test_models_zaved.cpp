// What the Zaved and Mellum classes read from a file and how their graphs
// use it: Zaved rotates only its window layers and clamps the expert
// SwiGLU only on layers with a limit; Mellum's window layers rotate
// without the context's extension and a file without a window uses none;
// the size labels and expert-count refusals; Mellum's next-token rows and
// its MTP layer's draft steps against numpy's NextN step, and an MTP file
// without its NextN tensors refused at load. Rows are checked against the
// numpy pass of tests/reference/lm_forward_zaved.py.
#include "models/zaved.h"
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

namespace test_models_zaved {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::decode_draft;
using rodiv_test::decode_prompt;
using rodiv_test::expect_rows_near;
using rodiv_test::output_rows;
using rodiv_test::Rows;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

const std::vector<int> k_toks   = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };
const std::vector<int> k_prompt = { 1, 5, 9, 13 };
const std::vector<int> k_draft  = { 5, 9, 13, 17 };

rodiv_context_params params(int32_t ctx_type = RODIV_CONTEXT_TYPE_GENERAL) {
    rodiv_context_params p = tiny_ctx_params(64);
    p.ctx_type             = ctx_type;
    return p;
}

rodiv_cparams extended() {
    rodiv_cparams cp{};
    cp.rope_freq_base   = 10000.0f;
    cp.rope_freq_scale  = 0.5f;
    cp.yarn_ext_factor  = 1.0f;
    cp.yarn_attn_factor = 0.7f;
    cp.yarn_beta_fast   = 8.0f;
    cp.yarn_beta_slow   = 2.0f;
    cp.n_ctx_orig_yarn  = 256;
    return cp;
}

struct Zaved : rodiv_test::TinyModelRun {
    void expect_numpy(rodiv_model * model, const std::string & path, const std::string & what) {
        ctx_ptr ctx(rodiv_init_from_model(model, tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr) << what;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(run_calls(ctx.get(), { k_toks }), reference(ref), 1e-4, what);
    }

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

// Pattern 1, 1, 1, 0: layers 0-2 attend within the window and rotate,
// layer 3 attends to everything and turns nothing; a limit of 0 leaves the
// expert SwiGLU unclamped, a positive one clamps it; numpy agrees, and
// without any limit the rows change.
TEST_F(Zaved, RotationByPatternAndClampedExperts) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("zaved"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const rodiv_cparams cp = extended();
    for (int il = 0; il < 4; ++il) {
        EXPECT_EQ(model->hparams.is_swa(uint32_t(il)), il != 3) << il;
        EXPECT_EQ(model->get_rope_params(cp, il).n_rot, il != 3 ? 16 : 0) << il;
    }
    const auto names = node_names(model.get());
    for (int il = 0; il < 4; ++il) {
        const bool clamped = il == 1 || il == 2;
        EXPECT_EQ(names.count("ffn_moe_swiglu_limited-" + std::to_string(il)), clamped ? 1u : 0u) << il;
        EXPECT_EQ(names.count("ffn_moe_swiglu-" + std::to_string(il)), clamped ? 0u : 1u) << il;
    }
    expect_numpy(model.get(), path, "zaved");

    TinyModel free_row     = gguf_test_files::tiny_arch_row("zaved");
    free_row.swiglu_clamps = { 0, 0, 0, 0 };
    const std::string fp   = write(free_row, "free.gguf");
    model_ptr         free_model = load(fp);
    ASSERT_NE(free_model, nullptr);
    expect_numpy(free_model.get(), fp, "zaved unclamped");
    ctx_ptr a(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
    ctx_ptr b(rodiv_init_from_model(free_model.get(), tiny_ctx_params(32)));
    const Rows ra = run_calls(a.get(), { k_toks }), rb = run_calls(b.get(), { k_toks });
    double     d  = 0;
    for (size_t r = 0; r < ra.size(); ++r) {
        for (size_t i = 0; i < ra[r].size(); ++i) {
            d = std::max(d, double(std::fabs(ra[r][i] - rb[r][i])));
        }
    }
    EXPECT_GT(d, 1e-3) << "the clamps change nothing";
}

// Mellum with a window of 128: layers 0-2 (default pattern) rotate with
// ext_factor 0 and attn_factor 1 and the window pair; without a window the
// plain cache and the context's rope parameters on every layer.
TEST_F(Zaved, MellumWindowLayersRotateWithoutExtension) {
    for (int window : { 128, 0 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("mellum");
        m.n_swa     = window;
        const std::string path  = write(m, "w.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << window;
        EXPECT_EQ(model->hparams.swa_type, window ? RODIV_SWA_TYPE_STANDARD : RODIV_SWA_TYPE_NONE);
        const rodiv_cparams cp = extended();
        for (int il = 0; il < 4; ++il) {
            const bool              swa = window != 0 && il != 3;
            const rodiv_rope_params p   = model->get_rope_params(cp, il);
            EXPECT_EQ(model->hparams.is_swa(uint32_t(il)), swa) << window << ", layer " << il;
            EXPECT_EQ(p.ext_factor, swa ? 0.0f : 1.0f) << window << ", layer " << il;
            EXPECT_EQ(p.attn_factor, swa ? 1.0f : 0.7f) << window << ", layer " << il;
            EXPECT_EQ(p.beta_fast, swa ? 32.0f : 8.0f) << window << ", layer " << il;
            EXPECT_EQ(p.beta_slow, swa ? 1.0f : 2.0f) << window << ", layer " << il;
        }
        expect_numpy(model.get(), path, "mellum window " + std::to_string(window));
    }
}

TEST_F(Zaved, SizeLabelsAndExpertRefusals) {
    EXPECT_STREQ(llm_type_name(rodiv_model_zaved_type(LLM_ARCH_ZAVED, 24)), "20B");
    EXPECT_STREQ(llm_type_name(rodiv_model_zaved_type(LLM_ARCH_ZAVED, 28)), "?B");
    EXPECT_STREQ(llm_type_name(rodiv_model_zaved_type(LLM_ARCH_MELLUM, 28)), "12B.A2.5B");
    EXPECT_STREQ(llm_type_name(rodiv_model_zaved_type(LLM_ARCH_MELLUM, 24)), "?B");
    auto experts = [](const char * arch, uint32_t n, uint32_t used) {
        return [arch, n, used](TinyModel & m) {
            const std::string a = arch;
            m.extra_kv = [a, n, used](GgufBuilder & b) {
                b.set_u32(a + ".expert_count", n);
                b.set_u32(a + ".expert_used_count", used);
            };
        };
    };
    auto no_output = [](TinyModel & m) { m.with_output = false; };
    expect_refusals({
        { "zaved", "without output", no_output, "output.weight" },
        { "mellum", "without output", no_output, "output.weight" },
        // the common check of the hyper-parameters comes first
        { "zaved", "no used experts", experts("zaved", 4, 0), "n_expert_used" },
        { "mellum", "no used experts", experts("mellum", 4, 0), "n_expert_used" },
        { "zaved", "without the pattern", [](TinyModel & m) {
              m.extra_kv = [](GgufBuilder & b) { b.set_u32("zaved.attention.sliding_window", 3); };
              m.swa_pattern.clear();
          }, "sliding_window_pattern" },
    });
}

// The decisive MTP check: drafted tokens fed with the trunk's next-token
// rows (the final-norm rows of every token) give numpy's NextN step, and a
// further step fed with the MTP graph's own row continues over its cache.
TEST_F(Zaved, MellumDraftStepsEqualNumpyNextNStep) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("mellum"));
    model_ptr         model = load_nextn(path);
    ASSERT_NE(model, nullptr);
    const size_t E = size_t(model->hparams.n_embd);

    RodivReference normed;
    normed.model = path;
    normed.calls = { k_prompt };
    normed.head  = false;
    normed.norm  = true;
    const Rows want_h = reference(normed);

    ctx_ptr trunk(rodiv_init_from_model(model.get(), params()));
    ASSERT_NE(trunk, nullptr);
    rodiv_set_embeddings_nextn(trunk.get(), true, false);
    ASSERT_EQ(decode_prompt(trunk.get(), k_prompt), 0);
    Rows h;
    for (int i = 0; i < 4; ++i) {
        const float * r = rodiv_get_embeddings_nextn_ith(trunk.get(), i);
        ASSERT_NE(r, nullptr) << i;
        h.emplace_back(r, r + E);
    }
    expect_rows_near(h, want_h, 1e-4, "h_nextn of every token");

    ctx_ptr mtp(rodiv_init_from_model(model.get(), params(RODIV_CONTEXT_TYPE_MTP)));
    ASSERT_NE(mtp, nullptr);
    rodiv_set_embeddings_nextn(mtp.get(), true, false);
    ASSERT_EQ(decode_draft(mtp.get(), k_draft, h, 0), 0);
    Rows          got = output_rows(mtp.get(), k_draft.size());
    const float * own = rodiv_get_embeddings_nextn_ith(mtp.get(), 3);
    ASSERT_NE(own, nullptr);
    const std::vector<float> h_own(own, own + E);
    ASSERT_EQ(decode_draft(mtp.get(), { 21 }, { h_own }, 4), 0);
    const Rows more = output_rows(mtp.get(), 1);
    got.insert(got.end(), more.begin(), more.end());

    RodivReference ref;
    ref.model      = path;
    ref.mtp_tokens = { 5, 9, 13, 17, 21 };
    ref.mtp_h      = h;
    ref.mtp_h.push_back(h_own);
    expect_rows_near(got, reference(ref), 1e-4, "mellum draft steps");
}

// An MTP file whose layer lacks its projection is refused when the drafting
// layer is loaded, and serves without it.
TEST_F(Zaved, MellumMtpFileWithoutNextNTensorsIsRefusedAtLoad) {
    TinyModel m = gguf_test_files::tiny_arch_row("mellum");
    m.omit      = "nextn.eh_proj.weight,";
    const std::string path = write(m, "no-eh.gguf");
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(load_nextn(path), nullptr);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("mellum MTP layer 4 lacks"), std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
    }
    EXPECT_NE(load(path), nullptr) << "without drafting";
}

}  // namespace

}  // namespace test_models_zaved

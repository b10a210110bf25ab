// What the Ridi Zuzevor ("muse-glimmer") and Zero Ridid ("muse-spark")
// classes read from a file and how their graphs use it: the window layers
// alone rotate, at the window base (the file's base without one), Glimmer's
// default pattern of period 4; the logits multiplied by the logit scale and
// soft-capped only with a cap; Spark's required keys and its expert routing
// on the full-width row; the size labels. Rows are checked against the
// numpy pass of tests/reference/lm_forward_muse.py (the steps, one pass and
// micro-batches of both rows: test_models_attn_decoders).
#include "models/muse.h"
#include "rodiv-context.h"
#include "rodiv-cparams.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace test_models_muse {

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

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25, 3, 7 }, { 11 }, { 2 } };

struct Muse : rodiv_test::TinyModelRun {
    Rows rows_against_numpy(rodiv_model * model, const std::string & path, const std::string & what) {
        ctx_ptr ctx(rodiv_init_from_model(model, tiny_ctx_params(32)));
        EXPECT_NE(ctx, nullptr) << what;
        if (!ctx) {
            return {};
        }
        const Rows     got = run_calls(ctx.get(), k_calls);
        RodivReference ref;
        ref.model   = path;
        ref.calls   = k_calls;
        ref.q8_ties = got;
        expect_rows_near(got, reference(ref), 1e-4, what);
        return got;
    }
};

// Glimmer without a pattern key: layers 0-2 attend within the window and
// rotate at the window base (or the file's base), layer 3 attends fully and
// turns nothing; numpy agrees for each base.
TEST_F(Muse, GlimmerDefaultPatternRotatesWindowLayersOnly) {
    for (float base_swa : { 500.0f, 0.0f }) {
        TinyModel m     = gguf_test_files::tiny_arch_row("muse-glimmer");
        m.rope_base_swa = base_swa;
        const std::string path  = write(m, "g.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << base_swa;
        const std::string what = "window base " + std::to_string(int(base_swa));
        rodiv_cparams     cp{};
        cp.rope_freq_base  = 10000.0f;
        cp.rope_freq_scale = 1.0f;
        for (int il = 0; il < 4; ++il) {
            const rodiv_rope_params p = model->get_rope_params(cp, il);
            EXPECT_EQ(model->hparams.is_swa(uint32_t(il)), il != 3) << what << ", layer " << il;
            EXPECT_EQ(p.n_rot, il != 3 ? 16 : 0) << what << ", layer " << il;
            if (il != 3) {
                EXPECT_EQ(p.freq_base, base_swa != 0 ? 500.0f : 10000.0f) << what << ", layer " << il;
            }
        }
        rows_against_numpy(model.get(), path, what);
    }
}

// The logits are the head's times the logit scale (2 gives twice those of
// 1), soft-capped by c tanh(y / c) only when a cap is set; numpy agrees.
TEST_F(Muse, LogitScaleMultipliesAndACapOfZeroIsOff) {
    struct Case {
        const char * arch;
        float        scale;
        float        cap;  // negative: no key (Glimmer's default 0)
    };
    const Case cases[] = {
        { "muse-glimmer", 1.0f, -1.0f }, { "muse-glimmer", 2.0f, -1.0f }, { "muse-glimmer", 2.0f, 0.5f },
        { "muse-spark", 2.0f, 0.0f },    { "muse-spark", 2.0f, 0.5f },
    };
    Rows plain_glimmer;
    for (const Case & c : cases) {
        TinyModel m     = gguf_test_files::tiny_arch_row(c.arch);
        m.final_softcap = c.cap;
        const float scale = c.scale;
        const std::string arch = c.arch;
        m.extra_kv = [arch, scale](GgufBuilder & b) { b.set_f32(arch + ".logit_scale", scale); };
        const std::string what  = arch + " scale " + std::to_string(scale) + " cap " + std::to_string(c.cap);
        const std::string path  = write(m, "s.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << what;
        EXPECT_EQ(model->hparams.f_final_logit_softcapping, c.cap < 0 ? 0.0f : c.cap) << what;
        const Rows got = rows_against_numpy(model.get(), path, what);
        if (arch == "muse-glimmer" && scale == 1.0f) {
            plain_glimmer = got;
        } else if (arch == "muse-glimmer" && c.cap < 0 && !plain_glimmer.empty()) {
            // twice the unscaled logits, not half
            for (size_t r = 0; r < got.size(); ++r) {
                for (size_t i = 0; i < got[r].size(); ++i) {
                    ASSERT_NEAR(got[r][i], 2.0f * plain_glimmer[r][i], 1e-4f * (1.0f + std::fabs(got[r][i])))
                        << what << " row " << r;
                }
            }
        } else if (c.cap > 0) {
            for (const auto & r : got) {
                for (float v : r) {
                    ASSERT_LE(std::fabs(v), c.cap) << what;
                }
            }
        }
    }
}

// Spark's per-layer pattern is required as the file gives it (here 1, 0,
// 1, 1); the keys Glimmer may leave out are required of Spark.
TEST_F(Muse, SparkPatternAndRequiredKeys) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("muse-spark"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    for (int il = 0; il < 4; ++il) {
        EXPECT_EQ(model->hparams.is_swa(uint32_t(il)), il != 1) << il;
        EXPECT_EQ(model->hparams.has_rope(uint32_t(il)), il != 1) << il;
    }
    EXPECT_EQ(model->hparams.moe_latent_size, 32u);
    EXPECT_EQ(model->hparams.expert_gating_func, 2u);
    auto without_cap = [](TinyModel & m) { m.final_softcap = -1.0f; };
    auto without_base = [](TinyModel & m) { m.rope_base_swa = 0.0f; };
    expect_refusals({
        { "muse-spark", "without the cap", without_cap, "muse-spark.final_logit_softcapping" },
        { "muse-spark", "without the window base", without_base, "muse-spark.rope.freq_base_swa" },
        { "muse-spark", "without the pattern", [](TinyModel & m) { m.swa_pattern.clear(); },
          "muse-spark.attention.sliding_window_pattern" },
        { "muse-glimmer", "without the window", [](TinyModel & m) { m.n_swa = 0; },
          "muse-glimmer.attention.sliding_window" },
        { "muse-glimmer", "without output", [](TinyModel & m) { m.with_output = false; }, "output.weight" },
    });
}

TEST_F(Muse, SizeLabels) {
    EXPECT_STREQ(llm_type_name(rodiv_model_muse_type(LLM_ARCH_MUSE_GLIMMER, 52)), "30B");
    EXPECT_STREQ(llm_type_name(rodiv_model_muse_type(LLM_ARCH_MUSE_GLIMMER, 62)), "?B");
    EXPECT_STREQ(llm_type_name(rodiv_model_muse_type(LLM_ARCH_MUSE_SPARK, 62)), "816B.A42B");
    EXPECT_STREQ(llm_type_name(rodiv_model_muse_type(LLM_ARCH_MUSE_SPARK, 52)), "?B");
}

}  // namespace

}  // namespace test_models_muse

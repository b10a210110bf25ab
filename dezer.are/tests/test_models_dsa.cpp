// The sparse latent decoders DeepSeek-V3.2 and GLM-DSA: the lightning
// indexer's selection against numpy's top-k attention (sparse, and every
// cell when top-k covers the cache), DeepSeek-V3.2 with top-k over every
// cell against a DeepSeek-V2 file of the same weights without the indexer,
// GLM-DSA's shared layers and default indexer types, the attention-scale
// example, size labels and the load refusals.
#include "models/deepseek2.h"
#include "models/glm-dsa.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace test_models_dsa {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::run_calls;

// a prompt of seven tokens, then single steps: with top-k 3 the later
// tokens attend a strict subset of what they see
const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };

rodiv_context_params params(dade_type kv = DADE_TYPE_F32) {
    return rodiv_test::tiny_ctx_params(64, kv);
}

double max_diff(const Rows & a, const Rows & b) {
    double d = 0;
    for (size_t r = 0; r < a.size() && r < b.size(); ++r) {
        for (size_t i = 0; i < a[r].size() && i < b[r].size(); ++i) {
            d = std::max(d, std::fabs(double(a[r][i]) - double(b[r][i])));
        }
    }
    return d;
}

struct Dsa : rodiv_test::TinyModelRun {};

// The decisive check of the indexer: with top-k below the visible cells the
// logits are numpy's top-k attention (index keys normed and rotated, the
// cells of the best scores kept), with top-k over every cell numpy's dense
// attention; GLM-DSA's third layer reuses the second's selection. Both
// cache types: the index keys are stored like the latent rows.
TEST_F(Dsa, SparseAttentionMatchesNumpy) {
    for (const char * arch : { "deepseek32", "glm-dsa" }) {
        for (int top_k : { 3, 64 }) {
            TinyModel m     = gguf_test_files::tiny_arch_row(arch);
            m.indexer_top_k = top_k;
            const std::string name  = std::string(arch) + "-" + std::to_string(top_k);
            const std::string path  = write(m, name + ".gguf");
            model_ptr         model = load(path);
            ASSERT_NE(model, nullptr) << name;
            expect_numpy_each_cache(model.get(), path, k_calls, params, name);
        }
    }
}

// DeepSeek-V3.2 whose top-k covers the cache attends every cell: its logits
// are those of a DeepSeek-V2 file written from the same weights without the
// indexer tensors. With top-k 3 they are not (the selection matters).
TEST_F(Dsa, DeepSeek32OverEveryCellIsDeepSeek2) {
    TinyModel plain         = gguf_test_files::tiny_arch_row("deepseek2");
    plain.extra_kv          = [](GgufBuilder & b) { b.set_u32("deepseek2.expert_gating_func", 1); };
    const std::string p2    = write(plain, "ds2.gguf");
    model_ptr         m2    = load(p2);
    ASSERT_NE(m2, nullptr);
    ctx_ptr c2(rodiv_init_from_model(m2.get(), params()));
    ASSERT_NE(c2, nullptr);
    const Rows want = run_calls(c2.get(), k_calls);

    for (int top_k : { 64, 7, 3 }) {
        TinyModel m     = gguf_test_files::tiny_arch_row("deepseek32");
        m.indexer_top_k = top_k;
        model_ptr m32   = load(write(m, "ds32-" + std::to_string(top_k) + ".gguf"));
        ASSERT_NE(m32, nullptr);
        ctx_ptr c32(rodiv_init_from_model(m32.get(), params()));
        ASSERT_NE(c32, nullptr);
        const Rows got = run_calls(c32.get(), k_calls);
        if (top_k == 3) {
            EXPECT_GT(max_diff(got, want), 1e-3) << "top-k 3 attends a subset";
        } else {
            // top-k 7 covers the prompt, not the steps after it; only the
            // prompt's rows must then agree
            const Rows g(got.begin(), got.begin() + (top_k == 7 ? 7 : long(got.size())));
            const Rows w(want.begin(), want.begin() + long(g.size()));
            expect_rows_near(g, w, 1e-5, "top-k " + std::to_string(top_k));
        }
    }
}

// Shared layers carry no indexer tensors and reuse a full layer's selection;
// a file whose first layer is shared, or whose full layer lacks its
// indexer, is refused at load.
TEST_F(Dsa, GlmDsaSharedLayers) {
    TinyModel m     = gguf_test_files::tiny_arch_row("glm-dsa");
    model_ptr model = load(write(m, "shared.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->hparams.is_indexer_full(0));
    EXPECT_TRUE(model->hparams.is_indexer_full(1));
    EXPECT_FALSE(model->hparams.is_indexer_full(2));
    EXPECT_NE(model->layers[1].indexer_proj, nullptr);
    EXPECT_EQ(model->layers[2].indexer_proj, nullptr);

    struct Case {
        const char *                     name;
        std::function<void(TinyModel &)> set;
        const char *                     text;
    };
    const Case cases[] = {
        { "shared layer 0", [](TinyModel & t) { t.indexer_types = { 0, 1, 1 }; },
          "a shared indexer layer must follow a previous full indexer layer" },
        { "full layer 2 without its indexer",
          [](TinyModel & t) {
              t.indexer_types = { 1, 1, 0 };
              t.extra_kv      = [](GgufBuilder & b) {
                  b.set_arr_i32("glm-dsa.attention.indexer.types", { 1, 1, 1 });
              };
          },
          "layer 2 is a full indexer layer without its indexer tensors" },
    };
    for (const Case & c : cases) {
        TinyModel t = gguf_test_files::tiny_arch_row("glm-dsa");
        c.set(t);
        std::string errors;
        EXPECT_EQ(load_logged(t, std::string("bad-") + c.name + ".gguf", &errors), nullptr) << c.name;
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.name << ": " << errors;
    }
}

// Without the types key the training context picks the full layers: above
// 1048575 tokens layers 0, 1, 2, 6, 10, ..., 74; below it every layer. 78
// layers are labelled "744B.A40B", 61 of DeepSeek-V3.2 "685B.A37B".
TEST_F(Dsa, GlmDsaDefaultIndexerTypesAndLabel) {
    for (uint32_t ctx_train : { 1048576u, 131072u }) {
        TinyModel m     = gguf_test_files::tiny_arch_row("glm-dsa");
        m.n_layer       = 78;
        m.n_embd        = 32;
        m.n_head        = 2;
        m.n_ff          = 32;
        m.indexer_types = {};
        m.extra_kv      = [ctx_train](GgufBuilder & b) { b.set_u32("glm-dsa.context_length", ctx_train); };
        model_ptr model = load(write(m, "types-" + std::to_string(ctx_train) + ".gguf"));
        ASSERT_NE(model, nullptr) << ctx_train;
        std::vector<uint32_t> full;
        for (uint32_t il = 0; il < 78; ++il) {
            if (model->hparams.is_indexer_full(il)) {
                full.push_back(il);
            }
        }
        std::vector<uint32_t> want;
        for (uint32_t il = 0; il < 78; ++il) {
            if (ctx_train == 131072u || il < 3 || (il >= 6 && il <= 74 && (il - 6) % 4 == 0)) {
                want.push_back(il);
            }
        }
        EXPECT_EQ(full, want) << ctx_train;
        EXPECT_EQ(full.size(), ctx_train == 131072u ? 78u : 21u);
        EXPECT_EQ(model->type_name(), "744B.A40B");
    }
    for (int n_layer : { 61, 60 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("deepseek32");
        m.n_layer   = n_layer;
        m.n_embd    = 32;
        m.n_head    = 2;
        m.n_ff      = 32;
        model_ptr model = load(write(m, "label.gguf"));
        ASSERT_NE(model, nullptr) << n_layer;
        EXPECT_EQ(model->type_name(), n_layer == 61 ? "685B.A37B" : "?B");
    }
}

// The index heads turn in the normal (adjacent-pair) mode on GLM-DSA and in
// the NeoX mode on DeepSeek-V3.2 and Dots 3 note, over the context's
// frequency base, with no offset and no frequency factors.
TEST_F(Dsa, IndexerRotationModes) {
    for (const char * arch : { "glm-dsa", "deepseek32", "dots3note" }) {
        model_ptr model = load(write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + "-rope.gguf"));
        ASSERT_NE(model, nullptr) << arch;
        rodiv_cparams cp;
        cp.rope_freq_base  = 5000.0f;
        cp.rope_freq_scale = 1.0f;
        for (int il : { 0, 1 }) {
            const rodiv_rope_params p = model->get_rope_params_indexer(cp, il);
            EXPECT_EQ(p.rope_type, std::string(arch) == "glm-dsa" ? RODIV_ROPE_TYPE_NORM : RODIV_ROPE_TYPE_NEOX)
                << arch;
            EXPECT_EQ(p.n_nope, 0) << arch;
            EXPECT_EQ(p.freq_base, 5000.0f) << arch << " layer " << il;
            EXPECT_EQ(p.freq_factors, nullptr) << arch;
            EXPECT_EQ(p.n_rot, 16) << arch;
        }
    }
}

// kq_scale = (a (1 + 0.1 x) (1 + 0.1 m x))^2 / sqrt(dk), x = ln(1 / freq
// scale): the example of a quarter frequency scale with m = 0.1.
TEST_F(Dsa, AttentionScaleExample) {
    const double x    = std::log(4.0);
    const double want = std::pow((1 + 0.1 * x) * (1 + 0.01 * x), 2) / std::sqrt(48.0);
    EXPECT_NEAR(rodiv_deepseek2_kq_scale(0.25f, 1.0f, 0.1f, 48), want, 1e-6 * want);
    EXPECT_NEAR(rodiv_deepseek2_kq_scale(1.0f, 1.5f, 0.1f, 48), 2.25 / std::sqrt(48.0), 1e-6);
}

// What a file must give, refused at load with a message naming it.
TEST_F(Dsa, LoadRefusals) {
    expect_refusals({
        { "deepseek32", "no latent head sizes", [](TinyModel & m) { m.mla = false; },
          "DEEPSEEK32 architecture requires MLA" },
        { "glm-dsa", "no latent head sizes", [](TinyModel & m) { m.mla = false; }, "GLM_DSA architecture requires MLA" },
        { "deepseek32", "no gating function", [](TinyModel & m) { m.gating_func = -1; }, "expert_gating_func" },
        { "deepseek32", "gating function 0", [](TinyModel & m) { m.gating_func = 0; },
          "hp.expert_gating_func != RODIV_EXPERT_GATING_FUNC_TYPE_NONE" },
        { "deepseek32", "rotary part wider than an index head", [](TinyModel & m) { m.indexer_head_size = 8; },
          "hp.n_rot <= hp.indexer_head_size" },
        { "glm-dsa", "rotary part wider than an index head", [](TinyModel & m) { m.indexer_head_size = 8; },
          "hp.n_rot <= hp.indexer_head_size" },
        { "deepseek32", "no index heads", [](TinyModel & m) { m.indexer_n_head = 0; },
          "attention.indexer.head_count" },
    });
}

}  // namespace

}  // namespace test_models_dsa

// What the OLMo classes read from a file and how their graphs vary with it:
// OLMo 2's window pattern (and its absence), the rotation of its window
// layers under a context extension, OLMo's clamp of Q, K and V and its tied
// head, the load refusals and the size labels. Rows are checked against the
// numpy pass of tests/reference/lm_forward_olmo.py.
#include "models/olmo.h"
#include "rodiv-context.h"
#include "rodiv-cparams.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace test_models_olmo {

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

struct Olmo : rodiv_test::TinyModelRun {
    // the rows of m against numpy, and the model for more checks
    model_ptr expect_numpy(const TinyModel & m, const std::string & name) {
        const std::string path  = write(m, name + ".gguf");
        model_ptr         model = load(path);
        EXPECT_NE(model, nullptr) << name;
        if (!model) {
            return model;
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(64)));
        EXPECT_NE(ctx, nullptr) << name;
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(run_calls(ctx.get(), { k_toks }), reference(ref), 1e-4, name);
        return model;
    }
};

// A window of 4096 without a pattern key: layers 0-2 and 4-6 use it, 3 and
// 7 attend to everything; a window of 0 (or none) makes every layer dense
// and the plain cache form.
TEST_F(Olmo, Olmo2WindowPattern) {
    struct Case {
        const char *      name;
        int               window;  // -1: no key
        std::vector<bool> swa;
    };
    const std::vector<bool> dense(8, false);
    for (const Case & c : { Case{ "window 4096", 4096, { true, true, true, false, true, true, true, false } },
                            Case{ "window 0", 0, dense }, Case{ "no window key", -1, dense } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("olmo2");
        m.n_layer   = 8;
        m.n_swa     = 0;
        const int w = c.window;
        m.extra_kv  = [w](GgufBuilder & b) {
            if (w >= 0) {
                b.set_u32("olmo2.attention.sliding_window", uint32_t(w));
            }
        };
        model_ptr model = load(write(m, std::string("w") + std::to_string(w) + ".gguf"));
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_EQ(model->hparams.swa_type, c.window > 0 ? RODIV_SWA_TYPE_STANDARD : RODIV_SWA_TYPE_NONE) << c.name;
        for (uint32_t il = 0; il < 8; ++il) {
            EXPECT_EQ(model->hparams.is_swa(il), c.swa[il]) << c.name << ", layer " << il;
        }
    }
    // the kit's row (window 3 on layers 0-2) and its dense form both match numpy
    TinyModel m = gguf_test_files::tiny_arch_row("olmo2");
    expect_numpy(m, "olmo2 window 3");
    m.n_swa = 0;
    expect_numpy(m, "olmo2 dense");
}

// Window layers rotate at the context's base without the extension's
// scaling; dense layers keep the extension; the file's window base is not
// used by either.
TEST_F(Olmo, Olmo2WindowLayersRotateWithoutExtension) {
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("olmo2")));
    ASSERT_NE(model, nullptr);
    rodiv_cparams cp{};
    cp.rope_freq_base   = 1234.0f;
    cp.rope_freq_scale  = 0.25f;
    cp.yarn_ext_factor  = 1.0f;
    cp.yarn_attn_factor = 0.5f;
    cp.n_ctx_orig_yarn  = 256;
    for (int il = 0; il < 4; ++il) {
        const bool              swa = il != 3;
        const rodiv_rope_params p   = model->get_rope_params(cp, il);
        EXPECT_EQ(p.freq_base, 1234.0f) << il;
        EXPECT_EQ(p.freq_scale, swa ? 1.0f : 0.25f) << il;
        EXPECT_EQ(p.ext_factor, swa ? 0.0f : 1.0f) << il;
        EXPECT_EQ(p.attn_factor, swa ? 1.0f : 0.5f) << il;
    }
}

// The clamp bends the rows (the kit's row clamps at 1); without the key the
// projections pass as they are, and numpy agrees with both.
TEST_F(Olmo, OlmoClampOfQkv) {
    TinyModel m   = gguf_test_files::tiny_arch_row("olmo");
    model_ptr one = expect_numpy(m, "clamp 1");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->hparams.f_clamp_kqv, 1.0f);
    m.clamp_kqv    = 0.0f;
    model_ptr none = expect_numpy(m, "no clamp");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->hparams.f_clamp_kqv, 0.0f);
    ctx_ptr a(rodiv_init_from_model(one.get(), tiny_ctx_params(64)));
    ctx_ptr b(rodiv_init_from_model(none.get(), tiny_ctx_params(64)));
    const Rows ra = run_calls(a.get(), { k_toks });
    const Rows rb = run_calls(b.get(), { k_toks });
    double     d  = 0;
    for (size_t r = 0; r < ra.size(); ++r) {
        for (size_t i = 0; i < ra[r].size(); ++i) {
            d = std::max(d, double(std::fabs(ra[r][i] - rb[r][i])));
        }
    }
    EXPECT_GT(d, 1e-2) << "the clamp changes nothing";
}

// OLMo without "output.weight" ties its head to the token table; OLMo 2 and
// OLMoE need theirs, and OLMoE refuses a file without experts.
TEST_F(Olmo, LoadRules) {
    TinyModel tied   = gguf_test_files::tiny_arch_row("olmo");
    tied.with_output = false;
    expect_numpy(tied, "olmo tied");

    auto no_output = [](TinyModel & m) { m.with_output = false; };
    auto experts   = [](uint32_t n, uint32_t used) {
        return [n, used](TinyModel & m) {
            m.extra_kv = [n, used](GgufBuilder & b) {
                b.set_u32("olmoe.expert_count", n);
                b.set_u32("olmoe.expert_used_count", used);
            };
        };
    };
    expect_refusals({
        { "olmo2", "without output", no_output, "output.weight" },
        { "olmoe", "without output", no_output, "output.weight" },
        { "olmoe", "no experts", experts(0, 0), "n_expert must be > 0" },
    });
}

TEST_F(Olmo, SizeLabels) {
    struct Case {
        llm_arch     arch;
        uint32_t     n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ LLM_ARCH_OLMO, 22, "1B" }, Case{ LLM_ARCH_OLMO, 32, "7B" },
                            Case{ LLM_ARCH_OLMO, 80, "70B" }, Case{ LLM_ARCH_OLMO, 40, "?B" },
                            Case{ LLM_ARCH_OLMO2, 16, "1B" }, Case{ LLM_ARCH_OLMO2, 32, "7B" },
                            Case{ LLM_ARCH_OLMO2, 40, "13B" }, Case{ LLM_ARCH_OLMO2, 64, "32B" },
                            Case{ LLM_ARCH_OLMO2, 48, "?B" }, Case{ LLM_ARCH_OLMOE, 16, "A1.7B" },
                            Case{ LLM_ARCH_OLMOE, 32, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_model_olmo_type(c.arch, c.n_layer)), c.label)
            << llm_arch_name(c.arch) << " of " << c.n_layer;
    }
    // and through a load
    TinyModel m = gguf_test_files::tiny_arch_row("olmo2");
    m.n_layer   = 16;
    model_ptr model = load(write(m, "sixteen.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type_name(), "1B");
}

}  // namespace

}  // namespace test_models_olmo

// The Gemma 3n and Gemma 4 classes against the numpy pass of
// tests/reference/lm_forward_gemma.py: the AltUp streams, laurel branch,
// per-layer inputs, Gaussian top-k and shared caches of gemma3n; what the
// classes read from a file (cache sharing, the softcap, labels) and refuse.
#include "models/gemma.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace test_models_gemma4 {

using gguf_test_files::TinyModel;

namespace {

using model_ptr = rodiv_test::ModelPtr;
using ctx_ptr   = rodiv_test::CtxPtr;
using rodiv_test::Rows;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 } };

rodiv_context_params params(dade_type kv = DADE_TYPE_F32) { return rodiv_test::tiny_ctx_params(512, kv, 1); }

struct Gemma4Family : rodiv_test::TinyModelRun {};

// Rows the caller gives, 7 at positions 0-6.
Rows caller_rows(int64_t width) {
    Rows rows;
    for (int t = 0; t < 7; ++t) {
        std::vector<float> r(static_cast<size_t>(width));
        for (int64_t i = 0; i < width; ++i) {
            r[size_t(i)] = 0.05f * float(std::sin(0.7 * double(t * width + i)));
        }
        rows.push_back(r);
    }
    return rows;
}

// 21 layers: layer 20 reads layer 18's cache; numpy's pass follows the
// streams, the laurel branch, the per-layer rows and the cut gates.
TEST_F(Gemma4Family, Gemma3nLogitsMatchTheNumpyPass) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("gemma3n"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    expect_numpy_each_cache(model.get(), path, k_calls, [](dade_type kv) { return params(kv); }, "gemma3n");
}

// Caller rows carry no token: every row takes token 0's per-layer row and
// keeps a factor of 1.
TEST_F(Gemma4Family, Gemma3nCallerRowsUseTokenZerosPerLayerRow) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("gemma3n"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const Rows embd = caller_rows(model->hparams.n_embd);
    ctx_ptr    ctx(rodiv_init_from_model(model.get(), params()));
    const Rows got = rodiv_test::decode_stage(ctx.get(), {}, embd, 0);
    gguf_test_files::RodivReference ref;
    ref.model   = path;
    ref.calls   = { { 3, 3, 3, 3, 3, 3, 3 } };  // ignored beside the rows
    ref.embd    = embd;
    ref.q8_ties = got;
    rodiv_test::expect_rows_near(got, reference(ref), 1e-4, "gemma3n caller rows");
}

// Layers from 20 on share: 20 layers keep their own caches; at 21 and 25
// the window layer 20 reads layer 18 and the full layer 21 layer 19. The
// softcap is 30 whatever the file says, and 21 layers name no size.
TEST_F(Gemma4Family, Gemma3nSharingSoftcapAndLabels) {
    struct Case {
        const char *          name;
        int                   n_layer;
        std::vector<uint32_t> sources;  // of layers 20 on
    };
    const Case cases[] = { { "20 layers", 20, {} }, { "21 layers", 21, { 18 } }, { "25 layers", 25, { 18, 18, 18, 18, 19 } } };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("gemma3n");
        m.n_layer   = c.n_layer;
        model_ptr model = load(write(m, std::string(c.name) + ".gguf"));
        ASSERT_NE(model, nullptr) << c.name;
        const rodiv_hparams & hp = model->hparams;
        for (uint32_t il = 0; il < uint32_t(c.n_layer); ++il) {
            const uint32_t want = il < 20 ? il : c.sources[il - 20];
            EXPECT_EQ(hp.kv_source(il), want) << c.name << " layer " << il;
        }
        EXPECT_FLOAT_EQ(hp.f_final_logit_softcapping, 30.0f) << c.name;
        char desc[128];
        rodiv_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find("?B"), std::string::npos) << desc;
    }
    // a cap in the file is not read
    TinyModel plain = gguf_test_files::tiny_arch_row("gemma3n");
    TinyModel capped = plain;
    capped.final_softcap = 2.0f;
    model_ptr a = load(write(plain, "plain.gguf"));
    model_ptr b = load(write(capped, "capped.gguf"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ctx_ptr ca(rodiv_init_from_model(a.get(), params()));
    ctx_ptr cb(rodiv_init_from_model(b.get(), params()));
    EXPECT_EQ(rodiv_test::run_calls(ca.get(), { { 1, 2, 3 } }), rodiv_test::run_calls(cb.get(), { { 1, 2, 3 } }));
}

// Window layers with heads of 16 and full layers with heads of 32 over the
// shared factor table, V from K's projection on layer 1, layers 4 and 5 on
// the caches of layers 2 and 3; and the same with experts on layers 1 and 4.
TEST_F(Gemma4Family, Gemma4LogitsMatchTheNumpyPass) {
    for (int n_expert : { 0, 4 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("gemma4");
        m.n_expert      = n_expert;
        m.n_expert_used = n_expert > 0 ? 2 : 0;
        m.n_ff_exp      = n_expert > 0 ? 32 : 0;
        const std::string name  = n_expert > 0 ? "gemma4 experts" : "gemma4";
        const std::string path  = write(m, name + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << name;
        expect_numpy_each_cache(model.get(), path, k_calls, [](dade_type kv) { return params(kv); }, name);
    }
}

}  // namespace

}  // namespace test_models_gemma4

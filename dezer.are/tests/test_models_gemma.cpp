// What the Gemma classes read from a file: size labels, the window and its
// defaults, the RoPE base of window layers, softcaps, the query scale, the
// per-layer window pattern, the tied head, and the refusals.
#include "models/gemma.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_models_gemma {

using gguf_test_files::GgufBuilder;
using gguf_test_files::TinyModel;

namespace {

using model_ptr = rodiv_test::ModelPtr;

// Each test runs on a fresh fixture, so its model files live in a directory made just before the
// test and removed after it.
struct GemmaFile : ::testing::Test {
    std::string dir;
    void        SetUp() override {
        rodiv_backend_init();
        dir = gguf_test::make_temp_dir();
    }
    void TearDown() override { gguf_test_files::remove_dir(dir); }

    // A small row of the kit: 16 wide, so that deep stacks stay small.
    static TinyModel row(const std::string & arch, int n_layer) {
        // The kit's row for the architecture supplies whatever is not set here. Width 16 over 2
        // heads gives 8 per head, the number the query scale test counts on, and the 2 query heads
        // share 1 key/value head.
        TinyModel m = gguf_test_files::tiny_arch_row(arch);
        m.n_layer   = n_layer;
        m.n_embd    = 16;
        m.n_head    = 2;
        m.n_head_kv = 1;
        m.n_ff      = 16;
        return m;
    }

    // Returns null when the loader refuses the file, so callers check before they dereference.
    // Each call writes the same g.gguf, replacing the file of the call before; the loops therefore
    // load, check and drop one model at a time. A failed write is reported but does not stop the
    // load.
    model_ptr load(const TinyModel & m, std::string * errors = nullptr) {
        const std::string path = dir + "/g.gguf";
        EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
        // The capture has to exist before the load starts, or messages from a refusal would be
        // missed.
        rodiv_test::RodivLogCapture log;
        model_ptr model(rodiv_model_load_from_file(path.c_str(), rodiv_test::cpu_model_params()));
        if (errors) {
            *errors = log.text(DADE_LOG_LEVEL_ERROR);
        }
        return model;
    }
};

// The same layer count can name different sizes: 18 is 2B for gemma but 270M for gemma3, and 26 is
// 2B for gemma2 but 1B for gemma3. A count without a name must still load and give ?B.
TEST_F(GemmaFile, SizeLabelsFollowTheLayerCount) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    const Case cases[] = {
        { "gemma", 18, "2B" },   { "gemma", 28, "7B" },   { "gemma", 3, "?B" },     { "gemma2", 26, "2B" },
        { "gemma2", 42, "9B" },  { "gemma2", 46, "27B" }, { "gemma2", 4, "?B" },    { "gemma3", 18, "270M" },
        { "gemma3", 26, "1B" },  { "gemma3", 32, "8B" },  { "gemma3", 34, "4B" },   { "gemma3", 48, "12B" },
        { "gemma3", 62, "27B" }, { "gemma3", 6, "?B" },   { "gemma-embedding", 24, "0.3B" },
        { "gemma-embedding", 6, "?B" },
    };
    for (const Case & c : cases) {
        model_ptr model = load(row(c.arch, c.n_layer));
        ASSERT_NE(model, nullptr) << c.arch << " " << c.n_layer;
        EXPECT_EQ(model->type_name(), c.label) << c.arch << " " << c.n_layer;
    }
}

// The 27B models scale queries by the width per head; every other model by
// the head size, which the files here make different (8 against 4).
TEST_F(GemmaFile, QueryScaleOfTheLargestModels) {
    struct Case {
        const char * arch;
        int          n_layer;
        float        scale;
    };
    // With width 16 and 2 heads, the width per head is 8 and the scale 1/sqrt(8), about 0.354. The
    // head size of 4 gives 1/sqrt(4) = 0.5.
    const Case cases[] = {
        { "gemma2", 46, 1.0f / sqrtf(8.0f) }, { "gemma2", 4, 0.5f },  { "gemma3", 62, 1.0f / sqrtf(8.0f) },
        { "gemma3", 6, 0.5f },                { "gemma-embedding", 6, 0.5f },
    };
    for (const Case & c : cases) {
        TinyModel m   = row(c.arch, c.n_layer);
        // Left at 16 / 2 = 8, the head size would equal the width per head, and both rules would
        // give the same scale.
        m.n_embd_head = 4;
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr) << c.arch << " " << c.n_layer;
        EXPECT_FLOAT_EQ(model->hparams.f_attention_scale, c.scale) << c.arch << " " << c.n_layer;
    }
}

// Windows, window bases and softcaps with and without their keys; the file's
// full base is 20000 so that it differs from the default window base.
TEST_F(GemmaFile, WindowBaseAndSoftcapDefaults) {
    // The inner lambda holds its own copy of the name because it runs later, when load writes the
    // file, after this call's local string is gone.
    auto base_20000 = [](TinyModel & m) {
        const std::string a = m.arch;
        m.extra_kv          = [a](GgufBuilder & b) { b.set_f32(a + ".rope.freq_base", 20000.0f); };
    };
    {
        TinyModel m     = row("gemma2", 4);
        // A window of 0, a softcap of -1 and a window base of 0 make the kit leave these keys out,
        // so the values checked below are the class's own defaults.
        m.n_swa         = 0;
        m.attn_softcap  = -1;
        m.final_softcap = -1;
        m.rope_base_swa = 0;
        base_20000(m);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        const rodiv_hparams & hp = model->hparams;
        EXPECT_EQ(hp.swa_type, RODIV_SWA_TYPE_STANDARD);
        EXPECT_EQ(hp.n_swa, 4096u);
        EXPECT_FLOAT_EQ(hp.rope_freq_base_train_swa, 20000.0f);  // the full base
        EXPECT_TRUE(hp.use_attn_softcap);
        EXPECT_FLOAT_EQ(hp.f_attn_logit_softcapping, 50.0f);
        EXPECT_FLOAT_EQ(hp.f_final_logit_softcapping, 30.0f);
    }
    {
        TinyModel m     = row("gemma3", 6);
        // A missing final softcap means 0 for gemma3, whereas gemma2 above falls back to 30. The
        // window key stays in the file, which is where the 3 comes from.
        m.final_softcap = -1;
        m.rope_base_swa = 0;
        base_20000(m);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        const rodiv_hparams & hp = model->hparams;
        EXPECT_EQ(hp.swa_type, RODIV_SWA_TYPE_STANDARD);
        EXPECT_EQ(hp.n_swa, 3u);
        EXPECT_FLOAT_EQ(hp.rope_freq_base_train_swa, 10000.0f);  // not the full base
        EXPECT_FLOAT_EQ(hp.f_final_logit_softcapping, 0.0f);
        EXPECT_FALSE(hp.use_attn_softcap);
    }
    for (int window : { 0, -1 }) {  // a window of 0, and none: one cache, full attention
        TinyModel m = row("gemma3", 6);
        // This alone writes no window key, so the pass for 0 has to add the key by hand; otherwise
        // both passes would test the same file.
        m.n_swa     = 0;
        if (window == 0) {
            m.extra_kv = [](GgufBuilder & b) { b.set_u32("gemma3.attention.sliding_window", 0); };
        }
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.swa_type, RODIV_SWA_TYPE_NONE) << window;
        for (uint32_t il = 0; il < 6; ++il) {
            EXPECT_FALSE(model->hparams.is_swa(il)) << window << " layer " << il;
        }
    }
    {
        TinyModel m = row("gemma-embedding", 6);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.swa_type, RODIV_SWA_TYPE_SYMMETRIC);
        EXPECT_FALSE(model->hparams.causal_attn);
    }
}

// The window flags per layer: the class's period, the file's period, a
// period of 0, the file's array; and the dense-first form of the pattern.
TEST_F(GemmaFile, WindowPatterns) {
    struct Case {
        const char *                          arch;
        int                                   n_layer;
        std::function<void(GgufBuilder &)>    kv;
        std::vector<int>                      flags;
    };
    // With a period p, the last layer of each group of p is the full one: period 2 makes layers 1
    // and 3 full, and period 6 makes layer 5 full with layer 6 starting the next group. A period
    // of 0 leaves no full layer, and an array is taken flag by flag.
    const Case cases[] = {
        { "gemma2", 4, nullptr, { 1, 0, 1, 0 } },
        { "gemma3", 7, nullptr, { 1, 1, 1, 1, 1, 0, 1 } },
        { "gemma3", 6, [](GgufBuilder & b) { b.set_u32("gemma3.attention.sliding_window_pattern", 3); },
          { 1, 1, 0, 1, 1, 0 } },
        { "gemma2", 4, [](GgufBuilder & b) { b.set_u32("gemma2.attention.sliding_window_pattern", 0); },
          { 1, 1, 1, 1 } },
        { "gemma3", 4, [](GgufBuilder & b) { b.set_arr_i32("gemma3.attention.sliding_window_pattern", { 0, 1, 1, 0 }); },
          { 0, 1, 1, 0 } },
    };
    for (const Case & c : cases) {
        TinyModel m = row(c.arch, c.n_layer);
        m.extra_kv  = c.kv;
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr) << c.arch;
        for (size_t il = 0; il < c.flags.size(); ++il) {
            EXPECT_EQ(model->hparams.is_swa(uint32_t(il)), c.flags[il] != 0) << c.arch << " layer " << il;
        }
    }
    // No file is involved here, so the layer counts are filled in by hand before the pattern is
    // set. Dense first moves the full layer to the front of each group: layers 0 and 3 for a
    // period of 3, where the usual form would give 2 and 5.
    rodiv_hparams hp;
    hp.n_layer_all = 6;
    hp.n_layer_nextn = 0;
    hp.set_swa_pattern(3, true);
    const std::vector<int> dense_first = { 0, 1, 1, 0, 1, 1 };
    for (uint32_t il = 0; il < 6; ++il) {
        EXPECT_EQ(hp.is_swa(il), dense_first[il] != 0) << "dense first, layer " << il;
    }
}

// Without an output tensor the head is the token table itself: no second
// tensor is made. Gemma and Gemma 2 tie it even when the file has one.
TEST_F(GemmaFile, TiedHeadIsTheTokenTable) {
    struct Case {
        const char * arch;
        bool         with_output;
        bool         tied;
    };
    for (const Case & c : { Case{ "gemma3", false, true }, Case{ "gemma3", true, false }, Case{ "gemma", true, true },
                            Case{ "gemma2", true, true } }) {
        TinyModel m   = row(c.arch, 2);
        m.with_output = c.with_output;
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr) << c.arch;
        // This compares pointers, so a copy of the table with equal values would not count as
        // tied.
        EXPECT_EQ(model->output == model->tok_embd, c.tied) << c.arch;
        EXPECT_EQ(model->get_tensor("output.weight") != nullptr, !c.tied) << c.arch;
        // one entry per tensor read: the tied head adds none
        size_t n_file = gguf_test_files::tiny_rodiv_tensors(m).size() - (c.with_output && c.tied ? 1 : 0);
        // For gemma with an output tensor in the file, that tensor is listed but not read, hence
        // one less. For gemma3 without one, the list already lacks it and nothing is subtracted.
        EXPECT_EQ(model->n_tensors(), n_file) << c.arch;
    }
}

// A null model alone would also fit a file refused for some other reason, so each case names a
// text that the error log must contain.
TEST_F(GemmaFile, Refusals) {
    struct Case {
        const char *                       what;
        TinyModel                          m;
        std::string                        text;
    };
    // The dense sizes of 8 conflict with the width of 16; by the expected messages, only 0 or the
    // width itself passes.
    TinyModel d2    = row("gemma-embedding", 2);
    d2.extra_kv     = [](GgufBuilder & b) { b.set_u32("gemma-embedding.dense_2_feat_in", 8); };
    TinyModel d3    = row("gemma-embedding", 2);
    d3.extra_kv     = [](GgufBuilder & b) { b.set_u32("gemma-embedding.dense_3_feat_out", 8); };
    TinyModel nowin = row("gemma-embedding", 2);
    // The embedding class has no fallback for the window, unlike gemma2 with its 4096 and gemma3,
    // which then runs without one.
    nowin.n_swa     = 0;
    TinyModel g3    = row("gemma3", 2);
    g3.extra_tensors.push_back({ "dense_2.weight", DADE_TYPE_F32, { 16, 32 }, true });
    TinyModel noeps = row("gemma2", 2);
    // The hook can also take keys away, since it runs on a builder that already holds the row's
    // own keys.
    noeps.extra_kv  = [](GgufBuilder & b) { gguf_remove_key(b.kv(), "gemma2.attention.layer_norm_rms_epsilon"); };
    // The d2 model appears twice, to check both the source file named in the message and the
    // condition it quotes.
    const Case cases[] = {
        { "dense_2 input",
          d2,
          "dezer.are/src/models/gemma-embedding.cpp:" },
        { "dense_2 input text", d2,
          "(hparams.dense_2_feat_in == 0 || hparams.dense_2_feat_in == hparams.n_embd) && \"dense_2_feat_in must be "
          "equal to n_embd\"" },
        { "dense_3 output", d3,
          "(hparams.dense_3_feat_out == 0 || hparams.dense_3_feat_out == hparams.n_embd) && \"dense_3_feat_out must "
          "be equal to n_embd\"" },
        { "embedding without a window", nowin, "gemma-embedding.attention.sliding_window" },
        { "gemma3 dense_2", g3, "tensor 'dense_2.weight' has wrong shape" },
        { "gemma2 without its epsilon", noeps, "gemma2.attention.layer_norm_rms_epsilon" },
    };
    for (const Case & c : cases) {
        std::string errors;
        EXPECT_EQ(load(c.m, &errors), nullptr) << c.what;
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.what << "\n" << errors;
    }
}

} // namespace

}  // namespace test_models_gemma

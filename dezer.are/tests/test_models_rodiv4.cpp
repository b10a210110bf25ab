// What the ROdIV 4 class reads from a file and how its graph varies with it:
// the window key (0: no chunks, RoPE in every layer but the last; absent or
// any other value: chunks of 8,192 and the no-RoPE layers every fourth), the
// interleave of expert layers, the Q/K norms by expert count, the size
// labels and the zero-expert refusal; and, at positions across the first
// chunk boundary, the chunked attention and the attention temperature
// against the numpy pass of tests/reference/lm_forward_rodiv4.py.
#include "models/rodiv4.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_models_rodiv4 {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::tiny_ctx_params;

const std::vector<int> k_toks = { 1, 5, 9, 13, 17, 21, 25, 3, 7 };

struct Rodiv4 : rodiv_test::TinyModelRun {
    static void window_key(TinyModel & m, int window) {
        m.extra_kv = [window](GgufBuilder & b) {
            if (window >= 0) {
                b.set_u32("rodiv4.attention.sliding_window", uint32_t(window));
            }
        };
    }
    // toks at positions p0.. on sequence 0 of a fresh context, every row an
    // output, against numpy's rows at the same positions
    void expect_numpy_at(const TinyModel & m, const std::string & name, int p0, const std::vector<int> & toks) {
        const std::string path  = write(m, name + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << name;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr) << name;
        const Rows     got = rodiv_test::decode_logits(ctx.get(), toks, p0);
        RodivReference ref;
        ref.model = path;
        ref.calls = { toks };
        for (size_t i = 0; i < toks.size(); ++i) {
            const int p = p0 + int(i);
            ref.positions.push_back({ p, p, p, 0 });
        }
        expect_rows_near(got, reference(ref), 1e-4, name);
    }
};

TEST_F(Rodiv4, WindowKeyChoosesTheLayerPattern) {
    struct Case {
        const char * name;
        int          window;  // -1: no key
        bool         chunked;
    };
    for (const Case & c : { Case{ "window 0", 0, false }, Case{ "no window key", -1, true },
                            Case{ "window 4096", 4096, true } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("rodiv4");
        m.n_layer   = 8;
        window_key(m, c.window);
        model_ptr model = load(write(m, std::string("w") + std::to_string(c.window) + ".gguf"));
        ASSERT_NE(model, nullptr) << c.name;
        const rodiv_hparams & hp = model->hparams;
        EXPECT_EQ(hp.swa_type, c.chunked ? RODIV_SWA_TYPE_CHUNKED : RODIV_SWA_TYPE_NONE) << c.name;
        EXPECT_EQ(hp.n_swa, c.chunked ? 8192u : 0u) << c.name;
        EXPECT_EQ(hp.f_attn_temp_scale, c.chunked ? 0.1f : 0.0f) << c.name;
        for (uint32_t il = 0; il < 8; ++il) {
            const bool rope = c.chunked ? (il + 1) % 4 != 0 : il != 7;
            EXPECT_EQ(hp.has_rope(il), rope) << c.name << ", layer " << il;
            EXPECT_EQ(hp.is_swa(il), c.chunked && il % 4 < 3) << c.name << ", layer " << il;
        }
    }
    // both forms against numpy (the kit's row has no window key)
    TinyModel m = gguf_test_files::tiny_arch_row("rodiv4");
    expect_numpy_at(m, "chunked", 0, k_toks);
    window_key(m, 0);
    expect_numpy_at(m, "no chunks", 0, k_toks);
}

// Positions 8,185 to 8,200 cross the first chunk boundary (8,192) and the
// first step of the temperature ((p + 1) / 8,192 reaching 1 at 8,191).
TEST_F(Rodiv4, ChunksAndTemperatureAcrossTheBoundary) {
    std::vector<int> toks;
    for (int i = 0; i < 16; ++i) {
        toks.push_back((i * 5 + 2) % 32);
    }
    TinyModel m = gguf_test_files::tiny_arch_row("rodiv4");
    expect_numpy_at(m, "across the boundary", 8185, toks);
    window_key(m, 0);
    expect_numpy_at(m, "across the boundary, no chunks", 8185, toks);
}

TEST_F(Rodiv4, ExpertInterleaveAndQkNorms) {
    struct Case {
        const char * name;
        int          n_layer, step, n_expert;
    };
    for (const Case & c : { Case{ "48 layers, step 2", 48, 2, 4 }, Case{ "step 0", 4, 0, 4 },
                            Case{ "16 experts", 4, 2, 16 }, Case{ "128 experts", 4, 2, 128 } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("rodiv4");
        m.n_layer   = c.n_layer;
        m.moe_step  = c.step;
        m.n_expert  = c.n_expert;
        model_ptr model = load(write(m, std::string("x") + std::to_string(c.n_layer) + "-" + std::to_string(c.step) +
                                            "-" + std::to_string(c.n_expert) + ".gguf"),
                               0, 0, true, true, c.n_layer > 4);
        ASSERT_NE(model, nullptr) << c.name;
        for (int il = 0; il < c.n_layer; ++il) {
            const bool moe = c.step != 0 && (il + 1) % c.step == 0;
            EXPECT_EQ(model->layers[size_t(il)].ffn_gate_inp != nullptr, moe) << c.name << ", layer " << il;
            EXPECT_EQ(model->layers[size_t(il)].ffn_up_shexp != nullptr, moe) << c.name << ", layer " << il;
            EXPECT_EQ(model->layers[size_t(il)].ffn_up != nullptr, !moe) << c.name << ", layer " << il;
        }
        EXPECT_EQ(model->hparams.use_kq_norm, c.n_expert != 128) << c.name;
        if (c.n_expert == 16) {
            EXPECT_EQ(model->type_name(), "17Bx16E (Scout)");
        }
        if (c.n_expert == 128) {
            EXPECT_EQ(model->type_name(), "17Bx128E (Maverick)");
        }
    }
    // the norms' rule in numpy: on the RoPE layers only, none with 128 experts
    for (int n : { 16, 128 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("rodiv4");
        m.n_expert  = n;
        expect_numpy_at(m, std::to_string(n) + " experts", 0, k_toks);
    }
}

TEST_F(Rodiv4, SizeLabelsAndZeroExperts) {
    struct Case {
        uint32_t     n_expert, n_embd;
        const char * label;
    };
    for (const Case & c : { Case{ 0, 2048, "140M" }, Case{ 0, 4096, "360M" }, Case{ 0, 6144, "950M" },
                            Case{ 0, 64, "?B" }, Case{ 16, 5120, "17Bx16E (Scout)" },
                            Case{ 128, 5120, "17Bx128E (Maverick)" }, Case{ 8, 5120, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_model_rodiv4_type(c.n_expert, c.n_embd)), c.label)
            << c.n_expert << " experts of " << c.n_embd;
    }
    expect_refusals({ { "rodiv4", "no experts",
                        [](TinyModel & m) {
                            m.extra_kv = [](GgufBuilder & b) {
                                b.set_u32("rodiv4.expert_count", 0);
                                b.set_u32("rodiv4.expert_used_count", 0);
                            };
                        },
                        "rodiv4 model cannot have zero experts" } });
}

}  // namespace

}  // namespace test_models_rodiv4

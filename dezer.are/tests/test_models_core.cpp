// What the switch-built decoders read from a file and how their graphs use
// it, beyond the conformance table that runs every kit row: Flint's dense
// lead covering every layer without expert counts, its per-layer rotation
// flags, its window layers rotating at the context's base, routing without
// a selection bias and its expert-count refusals; the EXAONE family's
// window and rotation layers by size, the shared width's fallback, NextN
// layers left unused, the layer-free post norm name and the size labels;
// ERNIE 4.5's interleaved expert layers, its optional shared expert and
// expert gate, output biases loaded and never applied, and the layer
// rules it refuses at load; DeepSeek's dense lead, labels by expert width
// and weight scales of 0 and 1 alike; DBRX's required head, its clamp and
// its zero-expert refusal; AFMoE's default sigmoid gate, its unrotated
// layers without a window, caller rows scaled like token rows, its
// optional shared expert and labels; Beam's temperature input only with a
// full layer, its temperature defaults and its five load refusals; Grok's
// scale defaults and the file's own scales, its final cap (0: none), its
// layers with and without the dense branch and its two load refusals;
// jais's ALiBi (maximum bias 0 without the key), jais2's tied head, their
// size labels; GroveMoE's chunk experts (their width without its key, a
// used count above the chunk count, an expert width of 0) and its load
// refusals; Hunyuan's rotation kinds, its alpha-scaled base, its shared
// width, and its cached keys under a position shift (a zero key-norm
// channel included).
// Rows are checked against the numpy pass of
// tests/reference/lm_forward_core.py.
#include "models/afmoe.h"
#include "models/deepseek.h"
#include "models/ernie4-5.h"
#include "models/exaone.h"
#include "models/grok.h"
#include "models/hunyuan.h"
#include "rodiv-context.h"
#include "rodiv-cparams.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace test_models_core {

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

double max_diff(const Rows & a, const Rows & b) {
    double d = 0;
    for (size_t r = 0; r < a.size() && r < b.size(); ++r) {
        for (size_t i = 0; i < a[r].size() && i < b[r].size(); ++i) {
            d = std::max(d, double(std::fabs(a[r][i] - b[r][i])));
        }
    }
    return d;
}

struct CoreDecoders : rodiv_test::TinyModelRun {
    Rows rows(rodiv_model * model) {
        ctx_ptr ctx(rodiv_init_from_model(model, tiny_ctx_params(32)));
        EXPECT_NE(ctx, nullptr);
        return ctx ? run_calls(ctx.get(), { k_toks }) : Rows{};
    }

    // the model's rows of k_toks, checked against numpy's; returned for
    // comparisons between files
    Rows expect_numpy(const TinyModel & m, const std::string & what) { return expect_numpy_rows(m, k_toks, what); }
};

// A dense lead over every layer: no expert layer, so neither the expert
// count nor the used count is read or checked, and no expert tensor exists.
TEST_F(CoreDecoders, FlintAllDenseNeedsNoExperts) {
    TinyModel m     = gguf_test_files::tiny_arch_row("flint");
    m.n_dense_lead  = m.n_layer;
    m.n_expert      = 0;
    m.n_expert_used = 0;
    expect_numpy(m, "flint, every layer dense");
}

// Expert layers with no experts are refused by name at load, before a
// tensor shape is made of the count (a used count of 0 with experts is the
// loader's own refusal).
TEST_F(CoreDecoders, FlintExpertCountsRefused) {
    struct Case {
        const char * name;
        int          n_expert, n_used;
        const char * message;
    };
    for (const Case & c : { Case{ "no experts", 0, 0, "n_expert must be > 0" },
                            Case{ "none used", 4, 0, "n_expert_used" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("flint");
        m.extra_kv  = [c](gguf_test_files::GgufBuilder & b) {
            b.set_u32("flint.expert_count", uint32_t(c.n_expert));
            b.set_u32("flint.expert_used_count", uint32_t(c.n_used));
        };
        std::string errors;
        EXPECT_EQ(load_logged(m, "counts.gguf", &errors), nullptr) << c.name;
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.name << ": " << errors;
    }
}

// The rotation flags are read per layer: turning layer 1 on changes the
// rows, and each pattern gives numpy's rows with that layer as flagged.
TEST_F(CoreDecoders, FlintRopePatternPerLayer) {
    TinyModel m = gguf_test_files::tiny_arch_row("flint");
    ASSERT_EQ(m.rope_pattern[1], 0);
    const Rows off = expect_numpy(m, "flint, layer 1 unrotated");
    m.rope_pattern = { 1, 1, 1, 1 };
    const Rows on  = expect_numpy(m, "flint, every layer rotated");
    EXPECT_GT(max_diff(off, on), 1e-3) << "the rotation flag of layer 1 changes nothing";

    model_ptr model = load(write(gguf_test_files::tiny_arch_row("flint"), "p.gguf"));
    ASSERT_NE(model, nullptr);
    rodiv_cparams cp{};
    cp.rope_freq_base  = 10000.0f;
    cp.rope_freq_scale = 1.0f;
    EXPECT_EQ(model->get_rope_params(cp, 1).n_rot, 0);
    EXPECT_EQ(model->get_rope_params(cp, 3).n_rot, int32_t(model->hparams.n_rot));
}

// Window layers rotate at the context's base: the file's window base,
// whether 500 or 10, changes nothing.
TEST_F(CoreDecoders, FlintWindowLayersUseTheContextBase) {
    Rows first;
    for (float swa_base : { 500.0f, 10.0f }) {
        TinyModel m     = gguf_test_files::tiny_arch_row("flint");
        m.rope_base_swa = swa_base;
        model_ptr model = load(write(m, "b.gguf"));
        ASSERT_NE(model, nullptr);
        ASSERT_TRUE(model->hparams.is_swa(0));
        rodiv_cparams cp{};
        cp.rope_freq_base  = 2000.0f;
        cp.rope_freq_scale = 1.0f;
        EXPECT_EQ(model->get_rope_params(cp, 0).freq_base, 2000.0f) << swa_base;
        EXPECT_EQ(model->get_rope_params(cp, 1).freq_base, 2000.0f) << swa_base;
        const Rows got = rows(model.get());
        if (first.empty()) {
            first = got;
        } else {
            EXPECT_EQ(max_diff(first, got), 0.0) << "window base " << swa_base;
        }
    }
}

// A file without the selection bias routes on the plain scores.
TEST_F(CoreDecoders, FlintRoutesWithoutSelectionBias) {
    TinyModel m = gguf_test_files::tiny_arch_row("flint");
    m.omit      = "exp_probs_b.bias,";
    const Rows plain  = expect_numpy(m, "flint without exp_probs_b");
    const Rows biased = expect_numpy(gguf_test_files::tiny_arch_row("flint"), "flint with exp_probs_b");
    EXPECT_GT(max_diff(plain, biased), 1e-4) << "the selection bias changes no choice";
}

// EXAONE 4's windows by size: 30 layers are full attention, all rotated
// (a window size in the file has no effect); 64 layers without a pattern
// attend within 4096 positions on three layers of four, which alone
// rotate, layers 3, 7, ..., 63 full; the file's window size replaces 4096.
TEST_F(CoreDecoders, Exaone4WindowsBySize) {
    struct Case {
        const char * name;
        int          n_layer, n_swa;  // n_swa 0: no key
        bool         window;
        uint32_t     size;
    };
    for (const Case & c : { Case{ "30 layers", 30, 16, false, 16 }, Case{ "64 layers", 64, 0, true, 4096 },
                            Case{ "64 layers, window 512", 64, 512, true, 512 } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("exaone4");
        m.n_layer   = c.n_layer;
        m.n_swa     = c.n_swa;
        std::string errors;
        model_ptr   model = load_logged(m, "e4.gguf", &errors, true);
        ASSERT_NE(model, nullptr) << c.name << ": " << errors;
        const auto & hp = model->hparams;
        EXPECT_EQ(hp.swa_type, c.window ? RODIV_SWA_TYPE_STANDARD : RODIV_SWA_TYPE_NONE) << c.name;
        if (c.window) {
            EXPECT_EQ(hp.n_swa, c.size) << c.name;
        }
        for (uint32_t il = 0; il < uint32_t(c.n_layer); ++il) {
            const bool full = !c.window || il % 4 == 3;
            EXPECT_EQ(hp.is_swa(il), !full) << c.name << ", layer " << il;
            EXPECT_EQ(hp.has_rope(il), !full || !c.window) << c.name << ", layer " << il;
        }
        EXPECT_EQ(model->type_name(), c.n_layer == 30 ? "1.2B" : "32B") << c.name;
    }
}

// The 64-layer form runs over the cache pair (window 3 here) and gives
// numpy's rows; its window layers rotate at the context's base.
TEST_F(CoreDecoders, Exaone4WindowFormAgainstNumpy) {
    TinyModel m     = gguf_test_files::tiny_arch_row("exaone4");
    m.n_layer       = 64;
    m.n_embd        = 32;
    m.n_ff          = 32;
    m.n_swa         = 3;
    m.rope_base_swa = 500.0f;
    expect_numpy(m, "exaone4, 64 layers");
}

// The post-feed-forward norm is handed on without a layer number; the
// NextN layer's tensors are logged unused and never loaded.
TEST_F(CoreDecoders, ExaoneNextNUnusedAndPostNormName) {
    for (const char * arch : { "exaone4", "exaone-moe" }) {
        const TinyModel m = gguf_test_files::tiny_arch_row(arch);
        std::string     errors, warnings;
        model_ptr       model = load_logged(m, "n.gguf", &errors, &warnings);
        ASSERT_NE(model, nullptr) << arch << ": " << errors;
        const std::string nextn = "blk." + std::to_string(m.n_layer) + ".";
        for (const char * t : { "attn_q.weight", "ffn_up.weight", "nextn.eh_proj.weight" }) {
            EXPECT_NE(warnings.find("model has unused tensor " + nextn + t), std::string::npos) << arch << " " << t;
        }
        const rodiv_layer & l = model->layers[size_t(m.n_layer)];
        EXPECT_EQ(l.wq, nullptr) << arch;
        EXPECT_EQ(l.nextn_eh_proj, nullptr) << arch;
        const auto names = rodiv_test::eval_node_names(model.get(), k_toks);
        EXPECT_EQ(names.count("ffn_post_norm"), std::string(arch) == "exaone4" ? 1u : 0u) << arch;
        EXPECT_EQ(names.count("ffn_post_norm-0"), 0u) << arch;
    }
}

// EXAONE-MoE: layer 0 dense, the others routed with a shared expert as
// wide as the experts when the file gives no shared width, else that
// width; both against numpy. Window layers rotate at the context's base.
TEST_F(CoreDecoders, ExaoneMoeDenseLeadAndSharedWidth) {
    for (int shared : { 0, 64 }) {
        TinyModel m  = gguf_test_files::tiny_arch_row("exaone-moe");
        m.n_ff_shexp = shared;
        const std::string what  = "exaone-moe, shared width " + std::to_string(shared);
        const std::string path  = write(m, "moe.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << what;
        EXPECT_NE(model->layers[0].ffn_up, nullptr) << what;
        EXPECT_EQ(model->layers[0].ffn_gate_inp, nullptr) << what;
        for (int il = 1; il < m.n_layer; ++il) {
            ASSERT_NE(model->layers[size_t(il)].ffn_up_shexp, nullptr) << what;
            EXPECT_EQ(model->layers[size_t(il)].ffn_up_shexp->ne[1], shared ? shared : m.n_ff_exp) << what;
        }
        rodiv_cparams cp{};
        cp.rope_freq_base  = 2000.0f;
        cp.rope_freq_scale = 1.0f;
        EXPECT_EQ(model->get_rope_params(cp, 0).freq_base, 2000.0f);
        EXPECT_EQ(model->get_rope_params(cp, 3).n_rot, 0);
        expect_numpy(m, what);
    }
}

TEST_F(CoreDecoders, ExaoneSizeLabels) {
    struct Case {
        llm_arch     arch;
        uint32_t     n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ LLM_ARCH_EXAONE, 32, "8B" }, Case{ LLM_ARCH_EXAONE, 30, "?B" },
                            Case{ LLM_ARCH_EXAONE4, 30, "1.2B" }, Case{ LLM_ARCH_EXAONE4, 64, "32B" },
                            Case{ LLM_ARCH_EXAONE4, 32, "?B" }, Case{ LLM_ARCH_EXAONE_MOE, 32, "30B.A3B" },
                            Case{ LLM_ARCH_EXAONE_MOE, 48, "235B.A22B" }, Case{ LLM_ARCH_EXAONE_MOE, 64, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_model_exaone_type(c.arch, c.n_layer)), c.label)
            << llm_arch_name(c.arch) << " " << c.n_layer;
    }
}

// A step of 1 after one dense layer: every later layer routed, with the
// shared expert when the file gives its width and without it at 0; an
// expert gate left out of the file runs the experts on the up product.
TEST_F(CoreDecoders, ErnieMoeLayersAndSharedExpert) {
    struct Case {
        const char * name;
        int          shared;
        const char * omit;
    };
    for (const Case & c : { Case{ "shared 64", 64, "" }, Case{ "no shared expert", 0, "" },
                            Case{ "no expert gate", 64, "ffn_gate_exps.weight," } }) {
        TinyModel m  = gguf_test_files::tiny_arch_row("ernie4_5-moe");
        m.moe_step   = 1;
        m.n_ff_shexp = c.shared;
        m.omit       = c.omit;
        const std::string path  = write(m, "e.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_NE(model->layers[0].ffn_up, nullptr) << c.name;
        for (int il = 1; il < m.n_layer; ++il) {
            const rodiv_layer & l = model->layers[size_t(il)];
            EXPECT_EQ(l.ffn_up, nullptr) << c.name << ", layer " << il;
            EXPECT_NE(l.ffn_gate_inp, nullptr) << c.name << ", layer " << il;
            EXPECT_EQ(l.ffn_up_shexp != nullptr, c.shared != 0) << c.name << ", layer " << il;
            EXPECT_EQ(l.ffn_gate_exps != nullptr, std::string(c.omit).empty()) << c.name << ", layer " << il;
        }
        const auto names = rodiv_test::eval_node_names(model.get(), k_toks);
        EXPECT_EQ(names.count("ffn_shexp-1"), c.shared != 0 ? 1u : 0u) << c.name;
        expect_numpy(m, std::string("ernie4_5-moe, ") + c.name);
    }
}

// The attention-output biases load and neither graph adds them (numpy's
// pass leaves them out; the kit's rows carry them).
TEST_F(CoreDecoders, ErnieOutputBiasesLoadedNotApplied) {
    for (const char * arch : { "ernie4_5", "ernie4_5-moe" }) {
        const TinyModel m     = gguf_test_files::tiny_arch_row(arch);
        model_ptr       model = load(write(m, "b.gguf"));
        ASSERT_NE(model, nullptr) << arch;
        ASSERT_NE(model->layers[0].bo, nullptr) << arch;
        expect_numpy(m, arch);
    }
}

// A step of 0 is refused before any layer is tested against it, and a
// layer the step makes dense must carry the dense weights: a file of
// experts on every layer after the lead read with a step of 2 is refused
// by the tensor layer 2 lacks, not by a later graph.
TEST_F(CoreDecoders, ErnieLayerRulesRefusedAtLoad) {
    struct Case {
        const char * name;
        uint32_t     step;
        const char * text;
    };
    for (const Case & c : { Case{ "step 0", 0, "Ernie 4.5 MoE requires n_moe_layer_step > 0" },
                            Case{ "step 2 over experts", 2, "tensor 'blk.2.ffn_gate.weight' not found" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("ernie4_5-moe");
        m.moe_step  = 1;
        m.extra_kv  = [c](gguf_test_files::GgufBuilder & b) {
            b.set_u32("ernie4_5-moe.interleave_moe_layer_step", c.step);
        };
        std::string errors;
        EXPECT_EQ(load_logged(m, "r.gguf", &errors), nullptr) << c.name;
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.name << ": " << errors;
    }
}

TEST_F(CoreDecoders, ErnieSizeLabels) {
    for (const auto & [n, label] : std::vector<std::pair<uint32_t, const char *>>{
             { 18, "0.3B" }, { 28, "21B.A3B" }, { 54, "300B.A47B" }, { 20, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_model_ernie4_5_type(n)), label) << n;
    }
}

// Layer 0 dense without a router, the later layers routed with shared
// experts; weight scales of 0 (no key) and 1 give the same rows, and 1.5
// (the kit's) other rows, each numpy's.
TEST_F(CoreDecoders, DeepSeekDenseLeadAndWeightScale) {
    std::vector<Rows> got;
    for (float scale : { 0.0f, 1.0f, 1.5f }) {
        TinyModel m      = gguf_test_files::tiny_arch_row("deepseek");
        m.expert_w_scale = scale;
        const std::string what  = "deepseek, weight scale " + std::to_string(scale);
        model_ptr         model = load(write(m, "d.gguf"));
        ASSERT_NE(model, nullptr) << what;
        EXPECT_NE(model->layers[0].ffn_up, nullptr) << what;
        EXPECT_EQ(model->layers[0].ffn_gate_inp, nullptr) << what;
        for (int il = 1; il < m.n_layer; ++il) {
            EXPECT_NE(model->layers[size_t(il)].ffn_gate_inp, nullptr) << what;
            EXPECT_NE(model->layers[size_t(il)].ffn_up_shexp, nullptr) << what;
        }
        got.push_back(expect_numpy(m, what));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(max_diff(got[0], got[1]), 0.0) << "a scale of 1 scales";
    EXPECT_GT(max_diff(got[1], got[2]), 1e-3) << "a scale of 1.5 does not scale";
}

TEST_F(CoreDecoders, DeepSeekLabelsByExpertWidth) {
    for (const auto & [w, label] :
         std::vector<std::pair<uint32_t, const char *>>{ { 1408, "16B" }, { 1792, "20B" }, { 32, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_model_deepseek_type(w)), label) << w;
    }
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("deepseek")));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type_name(), "?B");
}

// A bound of 0 leaves the fused projection unclamped (no clamp node, and
// numpy's rows without one); the kit's bound of 1 clamps it.
TEST_F(CoreDecoders, DbrxClampOnlyAboveZero) {
    for (float bound : { 0.0f, 1.0f }) {
        TinyModel m = gguf_test_files::tiny_arch_row("dbrx");
        m.clamp_kqv = bound;
        const std::string what  = "dbrx, bound " + std::to_string(bound);
        model_ptr         model = load(write(m, "c.gguf"));
        ASSERT_NE(model, nullptr) << what;
        const auto names = rodiv_test::eval_node_names(model.get(), k_toks);
        EXPECT_EQ(names.count("wqkv_clamped-0"), bound > 0 ? 1u : 0u) << what;
        expect_numpy(m, what);
    }
}

TEST_F(CoreDecoders, DbrxRefusals) {
    struct Case {
        const char *                     name;
        std::function<void(TinyModel &)> set;
        const char *                     text;
    };
    const std::vector<Case> cases = {
        { "no head", [](TinyModel & m) { m.omit = "output.weight,"; }, "tensor 'output.weight' not found" },
        { "no experts",
          [](TinyModel & m) {
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) {
                  b.set_u32("dbrx.expert_count", 0);
                  b.set_u32("dbrx.expert_used_count", 0);
              };
          },
          "DBRX model cannot have zero experts" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("dbrx");
        c.set(m);
        std::string errors;
        EXPECT_EQ(load_logged(m, "r.gguf", &errors), nullptr) << c.name;
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.name << ": " << errors;
    }
}

// Without a gating key, or with 0, the experts are sigmoid-gated (the same
// rows); soft-max (1) routes otherwise. Each against numpy.
TEST_F(CoreDecoders, AfmoeSigmoidByDefault) {
    std::vector<Rows> got;
    for (int gating : { -1, 0, 1 }) {
        TinyModel m   = gguf_test_files::tiny_arch_row("afmoe");
        m.gating_func = gating;
        const std::string what  = "afmoe, gating key " + std::to_string(gating);
        model_ptr         model = load(write(m, "g.gguf"));
        ASSERT_NE(model, nullptr) << what;
        EXPECT_EQ(model->hparams.expert_gating_func, gating == 1 ? 1u : 2u) << what;
        got.push_back(expect_numpy(m, what));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(max_diff(got[0], got[1]), 0.0);
    EXPECT_GT(max_diff(got[0], got[2]), 1e-4) << "soft-max routes as sigmoid does";
}

// Without a window every layer attends in full, and layer 3 is still
// unrotated; without shared experts none is created. Both against numpy.
TEST_F(CoreDecoders, AfmoeNoWindowAndNoSharedExpert) {
    TinyModel m = gguf_test_files::tiny_arch_row("afmoe");
    m.n_swa     = 0;
    {
        model_ptr model = load(write(m, "w.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.swa_type, RODIV_SWA_TYPE_NONE);
        for (uint32_t il = 0; il < 4; ++il) {
            EXPECT_FALSE(model->hparams.is_swa(il)) << il;
            EXPECT_EQ(model->hparams.has_rope(il), il != 3) << il;
        }
    }
    expect_numpy(m, "afmoe without a window");
    m.n_expert_shared = 0;
    model_ptr model   = load(write(m, "s.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->layers[1].ffn_up_shexp, nullptr);
    expect_numpy(m, "afmoe without shared experts");
}

// Rows the caller gives in place of tokens are scaled by sqrt(n_embd) like
// token rows (numpy applies the rule to both; a factor of 8 here).
TEST_F(CoreDecoders, AfmoeScalesCallerRows) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("afmoe"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const int64_t                   E = model->hparams.n_embd;
    std::vector<std::vector<float>> embd;
    for (int t = 0; t < 7; ++t) {
        std::vector<float> r(static_cast<size_t>(E));
        for (int64_t i = 0; i < E; ++i) {
            r[size_t(i)] = 0.05f * float(std::sin(0.7 * double(t * E + i)));
        }
        embd.push_back(r);
    }
    ctx_ptr     ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
    rodiv_batch b = rodiv_batch_init(7, int32_t(E), 1);
    for (int t = 0; t < 7; ++t) {
        std::copy(embd[size_t(t)].begin(), embd[size_t(t)].end(), b.embd + t * E);
        b.pos[t]       = t;
        b.n_seq_id[t]  = 1;
        b.seq_id[t][0] = 0;
        b.logits[t]    = 1;
    }
    b.n_tokens = 7;
    ASSERT_EQ(rodiv_decode(ctx.get(), b), 0);
    Rows got;
    for (int t = 0; t < 7; ++t) {
        const float * row = rodiv_get_logits_ith(ctx.get(), t);
        ASSERT_NE(row, nullptr);
        got.emplace_back(row, row + 32);
    }
    rodiv_batch_free(b);
    RodivReference ref;
    ref.model = path;
    ref.calls = { { 0, 0, 0, 0, 0, 0, 0 } };
    ref.embd  = embd;
    expect_rows_near(got, reference(ref), 1e-4, "afmoe caller rows");
}

TEST_F(CoreDecoders, AfmoeSizeLabels) {
    for (const auto & [n, label] :
         std::vector<std::pair<uint32_t, const char *>>{ { 56, "6B" }, { 32, "26B" }, { 4, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_model_afmoe_type(n)), label) << n;
    }
}

// Every layer a window layer: no layer's queries are scaled (and numpy's
// rows without a temperature); the kit's pattern scales layer 2's alone.
TEST_F(CoreDecoders, BeamTemperatureOnlyOnFullLayers) {
    for (bool all_window : { false, true }) {
        TinyModel m = gguf_test_files::tiny_arch_row("beam");
        if (all_window) {
            m.swa_pattern = { 1, 1, 1, 1 };
        }
        const std::string what  = all_window ? "beam, every layer windowed" : "beam, layer 2 full";
        model_ptr         model = load(write(m, "t.gguf"));
        ASSERT_NE(model, nullptr) << what;
        const auto names = rodiv_test::eval_node_names(model.get(), k_toks);
        for (int il = 0; il < 4; ++il) {
            EXPECT_EQ(names.count("Qcur_scaled-" + std::to_string(il)), !all_window && il == 2 ? 1u : 0u)
                << what << ", layer " << il;
            EXPECT_EQ(names.count("Qcur_rope-" + std::to_string(il)), all_window || il != 2 ? 1u : 0u)
                << what << ", layer " << il;
        }
        expect_numpy(m, what);
    }
}

// Without the temperature keys the factor is (1 + (p + 1) / 2048)^0.1.
TEST_F(CoreDecoders, BeamTemperatureDefaults) {
    TinyModel m = gguf_test_files::tiny_arch_row("beam");
    m.temp_scale  = -1;
    m.temp_length = -1;
    model_ptr model = load(write(m, "d.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.f_attn_temp_scale, 0.1f);
    EXPECT_EQ(model->hparams.n_attn_temp_length, 2048u);
    EXPECT_EQ(model->hparams.f_attn_temp_offset, 1.0f);
    expect_numpy(m, "beam, default temperature");
}

TEST_F(CoreDecoders, BeamRefusals) {
    struct Case {
        const char *                     name;
        std::function<void(TinyModel &)> set;
        const char *                     text;
    };
    auto key = [](std::function<void(gguf_test_files::GgufBuilder &)> f) {
        return [f](TinyModel & m) { m.extra_kv = f; };
    };
    const std::vector<Case> cases = {
        { "dense lead past the layers",
          key([](gguf_test_files::GgufBuilder & b) { b.set_u32("beam.leading_dense_block_count", 5); }),
          "beam: leading_dense_block_count exceeds the layer count" },
        { "pattern one short", [](TinyModel & m) { m.swa_pattern = { 1, 1, 0 }; },
          "beam: requires a positive sliding window and a sliding window pattern for each layer" },
        { "no window layer", [](TinyModel & m) { m.swa_pattern = { 0, 0, 0, 0 }; },
          "beam: sliding window pattern has no sliding window layer" },
        { "temperature scale 0", [](TinyModel & m) { m.temp_scale = 0; },
          "beam: attention.temperature_scale must be nonzero" },
        { "temperature length 0", [](TinyModel & m) { m.temp_length = 0; },
          "beam: attention.temperature_length must be positive" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("beam");
        c.set(m);
        std::string errors;
        EXPECT_EQ(load_logged(m, "r.gguf", &errors), nullptr) << c.name;
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.name << ": " << errors;
    }
}

// The kit's row carries no scale key: the defaults hold, layer 0 runs its
// dense branch beside the experts and layer 1 the experts alone, each with
// the post norm its file has.
TEST_F(CoreDecoders, GrokDefaultsAndLayerForms) {
    TinyModel m     = gguf_test_files::tiny_arch_row("grok");
    model_ptr model = load(write(m, "g.gguf"));
    ASSERT_NE(model, nullptr);
    const auto & hp = model->hparams;
    EXPECT_FLOAT_EQ(hp.f_logit_scale, 1.0f / std::sqrt(3.0f));
    EXPECT_FLOAT_EQ(hp.f_embedding_scale, std::sqrt(6144.0f));
    EXPECT_FLOAT_EQ(hp.f_attn_output_scale, 1.0f / std::sqrt(128.0f));
    EXPECT_EQ(hp.f_attn_logit_softcapping, 30.0f);
    EXPECT_EQ(hp.f_router_logit_softcapping, 30.0f);
    EXPECT_EQ(hp.f_final_logit_softcapping, 0.0f);
    EXPECT_EQ(hp.yarn_beta_fast, 8.0f);
    EXPECT_NE(model->layers[0].ffn_up, nullptr);
    EXPECT_EQ(model->layers[1].ffn_up, nullptr);
    ASSERT_NE(model->layers[1].layer_out_norm, nullptr);
    EXPECT_STREQ(model->layers[1].layer_out_norm->name, "blk.1.post_ffw_norm.weight");
    expect_numpy(m, "grok, default scales");
}

TEST_F(CoreDecoders, GrokScalesFromTheFile) {
    TinyModel m = gguf_test_files::tiny_arch_row("grok");
    m.extra_kv  = [](gguf_test_files::GgufBuilder & b) {
        b.set_f32("grok.embedding_scale", 2.0f);
        b.set_f32("grok.logit_scale", 3.0f);
        b.set_f32("grok.attention.output_scale", 0.5f);
        b.set_f32("grok.attn_logit_softcapping", 2.0f);
    };
    const Rows own  = expect_numpy(m, "grok, the file's scales");
    const Rows dflt = expect_numpy(gguf_test_files::tiny_arch_row("grok"), "grok, default scales");
    EXPECT_GT(max_diff(own, dflt), 1e-2);
}

// A final cap of 0 is no cap: the rows equal those of a file without the
// key; a cap c bounds every logit to (-c, c).
TEST_F(CoreDecoders, GrokFinalCap) {
    TinyModel m = gguf_test_files::tiny_arch_row("grok");
    const Rows none = expect_numpy(m, "grok without a final cap");
    m.final_softcap = 0.0f;
    const Rows zero = expect_numpy(m, "grok, final cap 0");
    EXPECT_LT(max_diff(none, zero), 1e-6);
    float top = 0;
    for (const auto & r : none) {
        for (float v : r) {
            top = std::max(top, std::fabs(v));
        }
    }
    const float c   = top / 2;
    m.final_softcap = c;
    const Rows capped = expect_numpy(m, "grok, final cap of half the largest logit");
    for (const auto & r : capped) {
        for (float v : r) {
            EXPECT_LT(std::fabs(v), c);
        }
    }
}

TEST_F(CoreDecoders, GrokRefusals) {
    struct Case {
        const char *                     name;
        std::function<void(TinyModel &)> set;
        const char *                     text;
    };
    const std::vector<Case> cases = {
        { "attention cap 0", [](TinyModel & m) { m.attn_softcap = 0.0f; },
          "grok: attn_logit_softcapping must be a finite value other than 0, got 0" },
        { "no experts",
          [](TinyModel & m) {
              m.n_expert      = 0;
              m.n_expert_used = 0;
          },
          "grok model cannot have zero experts" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("grok");
        c.set(m);
        std::string errors;
        EXPECT_EQ(load_logged(m, "r.gguf", &errors), nullptr) << c.name;
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.name << ": " << errors;
    }
}

// Without the key the maximum bias is 0 and the scores take no distance;
// with 8 the rows differ from those, and numpy's slopes follow the file.
TEST_F(CoreDecoders, JaisAlibiBias) {
    TinyModel m = gguf_test_files::tiny_arch_row("jais");
    m.alibi_max = -1;
    {
        model_ptr model = load(write(m, "a.gguf"));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.f_max_alibi_bias, 0.0f);
        EXPECT_FALSE(model->hparams.use_alibi);
    }
    const Rows plain = expect_numpy(m, "jais without max_alibi_bias");
    m.alibi_max      = 8.0f;
    const Rows alibi = expect_numpy(m, "jais, maximum bias 8");
    EXPECT_GT(max_diff(plain, alibi), 1e-2);
}

TEST_F(CoreDecoders, Jais2TiedHead) {
    TinyModel m     = gguf_test_files::tiny_arch_row("jais2");
    model_ptr model = load(write(m, "t.gguf"));
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->output, nullptr);
    EXPECT_STREQ(model->output->name, "token_embd.weight");
    expect_numpy(m, "jais2 without output");
    m.with_output = true;
    expect_numpy(m, "jais2 with its own head");
}

TEST_F(CoreDecoders, JaisSizeLabels) {
    const std::vector<std::tuple<const char *, int, const char *>> cases = {
        { "jais", 24, "1.3B" }, { "jais", 30, "?B" }, { "jais2", 32, "8B" }, { "jais2", 2, "?B" },
    };
    for (const auto & [arch, n_layer, label] : cases) {
        TinyModel m     = gguf_test_files::tiny_arch_row(arch);
        m.n_layer       = n_layer;
        model_ptr model = load(write(m, "l.gguf"));
        ASSERT_NE(model, nullptr) << arch << " " << n_layer;
        EXPECT_EQ(model->type_name(), label) << arch << " " << n_layer;
    }
}

// The kit's router picks both experts of one group for some of the 18
// token-layer routings (1 of 3 by chance; 6 here), whose chunk expert then
// runs twice: numpy's rows hold that alongside the other cases.
TEST_F(CoreDecoders, GroveMoeChunkExperts) {
    struct Case {
        const char *                     name;
        std::function<void(TinyModel &)> set;
        int64_t                          chunk_width;
    };
    const std::vector<Case> cases = {
        { "chunk width from the file", [](TinyModel &) {}, 32 },
        { "chunk width of the head without the key", [](TinyModel & m) { m.n_ff_chexp = 0; }, 16 },
        { "3 used over 2 chunks", [](TinyModel & m) { m.n_expert_used = 3; }, 32 },
        { "one group of 4", [](TinyModel & m) { m.n_group_experts = 4; }, 32 },
        { "expert width 0: n_ff / n_expert_used", [](TinyModel & m) { m.n_ff_exp = 0; }, 32 },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("grovemoe");
        c.set(m);
        {
            model_ptr model = load(write(m, "g.gguf"));
            ASSERT_NE(model, nullptr) << c.name;
            EXPECT_EQ(model->layers[0].ffn_up_chexps->ne[1], c.chunk_width) << c.name;
            EXPECT_EQ(model->layers[0].ffn_up_chexps->ne[2], 4 / m.n_group_experts) << c.name;
            EXPECT_EQ(model->layers[0].ffn_up_exps->ne[1], m.n_ff_exp > 0 ? m.n_ff_exp : 128 / m.n_expert_used)
                << c.name;
        }
        expect_numpy(m, std::string("grovemoe, ") + c.name);
    }
}

TEST_F(CoreDecoders, GroveMoeRefusals) {
    struct Case {
        const char *                     name;
        std::function<void(TinyModel &)> set;
        const char *                     text;
    };
    const std::vector<Case> cases = {
        { "no experts",
          [](TinyModel & m) {
              m.n_expert      = 0;
              m.n_expert_used = 0;
              m.extra_kv      = [](gguf_test_files::GgufBuilder & b) { b.set_u32("grovemoe.expert_count", 0); };
          },
          "n_expert must be > 0 for GROVEMOE" },
        // the width of 0 divides by this count: refused before (by the
        // common hyper-parameter checks, ahead of the architecture's own)
        { "no used expert, width 0",
          [](TinyModel & m) {
              m.n_ff_exp = 0;
              m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_u32("grovemoe.expert_used_count", 0); };
          },
          "check failed: n_expert_used_max > 0" },
        { "group size 0", [](TinyModel & m) { m.n_group_experts = 0; }, "n_group_experts must be > 0 for GROVEMOE" },
        { "4 experts in groups of 3", [](TinyModel & m) { m.n_group_experts = 3; },
          "grovemoe: n_expert 4 is not a multiple of experts_per_group 3" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("grovemoe");
        c.set(m);
        std::string errors;
        EXPECT_EQ(load_logged(m, "r.gguf", &errors), nullptr) << c.name;
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.name << ": " << errors;
    }
}

TEST_F(CoreDecoders, HunyuanRotationKinds) {
    struct Case {
        const char *     arch;
        std::vector<int> sections;
        int32_t          rope_type;
        uint32_t         planes;
    };
    const std::vector<Case> cases = {
        { "hunyuan_vl", { 4, 2, 2, 0 }, RODIV_ROPE_TYPE_MROPE, 4 },
        { "hunyuan_vl", {}, RODIV_ROPE_TYPE_NEOX, 1 },
        { "hunyuan_vl", { 0, 0, 0, 0 }, RODIV_ROPE_TYPE_NEOX, 1 },
        { "hunyuan-dense", {}, RODIV_ROPE_TYPE_NEOX, 1 },
        { "hunyuan-moe", {}, RODIV_ROPE_TYPE_NEOX, 1 },
    };
    for (const Case & c : cases) {
        TinyModel m     = gguf_test_files::tiny_arch_row(c.arch);
        m.rope_sections = c.sections;
        const std::string what = std::string(c.arch) + (c.sections.empty() ? "" : " with sections");
        {
            model_ptr model = load(write(m, "h.gguf"));
            ASSERT_NE(model, nullptr) << what;
            EXPECT_EQ(model->hparams.rope_type, c.rope_type) << what;
            EXPECT_EQ(model->hparams.n_pos_per_embd(), c.planes) << what;
            const bool weighted = std::string(c.arch) != "hunyuan_vl";
            EXPECT_EQ(model->get_rope_params(rodiv_cparams{}, 1).post_rope_scale,
                      weighted ? model->layers[1].attn_k_norm : nullptr)
                << what;
        }
        expect_numpy(m, what);
    }
}

// alpha 1000 at head width 128 multiplies the base by 1000^(128/126); at the
// kit's width 16 by 1000^(16/14), which numpy's rows follow.
TEST_F(CoreDecoders, HunyuanAlphaBase) {
    for (const char * arch : { "hunyuan-dense", "hunyuan-moe" }) {
        for (int hd : { 128, 16 }) {
            TinyModel m   = gguf_test_files::tiny_arch_row(arch);
            m.n_embd_head = hd;
            m.extra_kv    = [arch](gguf_test_files::GgufBuilder & b) {
                b.set_f32(std::string(arch) + ".rope.scaling.alpha", 1000.0f);
            };
            const std::string what = std::string(arch) + ", head " + std::to_string(hd);
            {
                model_ptr model = load(write(m, "a.gguf"));
                ASSERT_NE(model, nullptr) << what;
                EXPECT_FLOAT_EQ(model->hparams.rope_freq_base_train,
                                10000.0f * std::pow(1000.0f, float(hd) / float(hd - 2)))
                    << what;
            }
            if (hd == 16) {
                expect_numpy(m, what);
            }
        }
    }
}

// Without its key the shared expert of each layer is that layer's n_ff
// wide; the routed experts are n_ff wide whatever the expert width key says.
TEST_F(CoreDecoders, HunyuanMoeWidths) {
    for (int shared : { 0, 48 }) {
        TinyModel m  = gguf_test_files::tiny_arch_row("hunyuan-moe");
        m.n_ff_shexp = shared;
        {
            model_ptr model = load(write(m, "w.gguf"));
            ASSERT_NE(model, nullptr);
            EXPECT_EQ(model->layers[1].ffn_up_shexp->ne[1], shared > 0 ? shared : m.n_ff);
            EXPECT_EQ(model->layers[1].ffn_up_exps->ne[1], m.n_ff);
        }
        expect_numpy(m, "hunyuan-moe, shared width " + std::to_string(shared));
    }
}

// The cache's shift takes the key-norm weight out, turns the keys and puts
// it back: the steps after a shift by 3 are numpy's over keys computed
// again from their projections at the new positions. A weight with zero
// channels shifts to finite rows (the division by 0 gave NaN).
TEST_F(CoreDecoders, HunyuanKeysUnderAPositionShift) {
    for (const char * arch : { "hunyuan-dense", "hunyuan-moe" }) {
        for (bool zeros : { false, true }) {
            TinyModel m = gguf_test_files::tiny_arch_row(arch);
            if (zeros) {
                m.omit = "attn_k_norm.weight,";
                for (int il = 0; il < m.n_layer; ++il) {
                    std::vector<float> w(size_t(m.head_dim()), 1.25f);
                    w[1] = w[9] = 0.0f;
                    gguf_test_files::TensorSpec t{ "blk." + std::to_string(il) + ".attn_k_norm.weight",
                                                   DADE_TYPE_F32, { m.head_dim() }, false };
                    t.bytes.resize(w.size() * sizeof(float));
                    std::memcpy(t.bytes.data(), w.data(), t.bytes.size());
                    m.extra_tensors.push_back(t);
                }
            }
            const std::string what  = std::string(arch) + (zeros ? ", zero key-norm channels" : "");
            const std::string path  = write(m, "s.gguf");
            model_ptr         model = load(path);
            ASSERT_NE(model, nullptr) << what;
            const int delta = 3;
            ctx_ptr   ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
            ASSERT_NE(ctx, nullptr);
            run_calls(ctx.get(), { k_toks });
            rodiv_memory_seq_add(rodiv_get_memory(ctx.get()), 0, 0, -1, delta);
            const Rows step = rodiv_test::decode_logits(ctx.get(), { 11, 2 }, int(k_toks.size()) + delta);
            ASSERT_EQ(step.size(), 2u) << what;
            for (const auto & r : step) {
                for (float v : r) {
                    ASSERT_TRUE(std::isfinite(v)) << what;
                }
            }
            if (zeros) {
                continue;
            }
            RodivReference ref;
            ref.model       = path;
            ref.calls       = { k_toks, { 11 }, { 2 } };
            ref.shift_at    = int(k_toks.size());
            ref.shift_delta = delta;
            for (int i = 0; i < int(k_toks.size()) + 2; ++i) {
                const int p = i < int(k_toks.size()) ? i : i + delta;
                ref.positions.push_back({ p, p, p, 0 });
            }
            const Rows want = reference(ref);
            expect_rows_near(step, Rows(want.end() - 2, want.end()), 1e-4, what);
        }
    }
}

}  // namespace

}  // namespace test_models_core

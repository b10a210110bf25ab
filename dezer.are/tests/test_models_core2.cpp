// What the second group of switch-built decoders reads from a file beyond
// the conformance table that runs every kit row: InternLM2's fused and
// separate Q/K/V giving one model, its required head and its size labels;
// Laguna's per-head and per-element gates in one model and the gate
// widths it refuses, its window layers by the default period, gating 0
// as the sigmoid, the shared width's fallback and its size labels;
// Kolibri-1's refused window and shared-expert settings, its unrotated full
// layers and file-based window rotation, an expert lifted by its bias
// weighted by its unbiased logit, and its size labels; K2 Horizon's groups
// (4 over 2560 giving groups of 640, a count not dividing the width
// refused), its value-expert counts, a single value expert, the 2^-14
// floor of the value weights' sum, the attention gate at 0, a dense model reading no expert key,
// its tied head and size labels.
// Rows are checked against the numpy pass of tests/reference/lm_forward_core.py.
#include "models/k2-horizon.h"
#include "rodiv-context.h"
#include "rodiv-cparams.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace test_models_core2 {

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

struct CoreDecoders2 : rodiv_test::TinyModelRun {
    // the model's rows of k_toks, checked against numpy's
    Rows expect_numpy(const TinyModel & m, const std::string & what) {
        const std::string path  = write(m, "m.gguf");
        model_ptr         model = load(path);
        EXPECT_NE(model, nullptr) << what;
        if (!model) {
            return {};
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        EXPECT_NE(ctx, nullptr) << what;
        if (!ctx) {
            return {};
        }
        const Rows     got = run_calls(ctx.get(), { k_toks });
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(got, reference(ref), 1e-4, what);
        return got;
    }

    // the size label of the row arch at n_layer narrow layers
    std::string label(const std::string & arch, int n_layer, const std::function<void(TinyModel &)> & set = {}) {
        TinyModel m = gguf_test_files::tiny_arch_row(arch);
        m.n_layer   = n_layer;
        m.n_embd    = 16;
        m.n_ff      = 16;
        m.n_ff_exp  = 16;
        if (set) {
            set(m);
        }
        std::string err;
        model_ptr   model = load_logged(m, "s.gguf", &err, true);
        EXPECT_NE(model, nullptr) << arch << " " << n_layer << ": " << err;
        return model ? model->type_name() : std::string();
    }
};

// One fused "attn_qkv" holding the rows of the three separate projections
// one after another gives the separate file's logits, and both numpy's.
TEST_F(CoreDecoders2, InternLM2FusedAndSeparateQkv) {
    TinyModel  m        = gguf_test_files::tiny_arch_row("internlm2");
    const Rows separate = expect_numpy(m, "internlm2, separate Q/K/V");
    m.fused_qkv         = true;
    const Rows fused    = expect_numpy(m, "internlm2, fused Q/K/V");
    expect_rows_near(fused, separate, 1e-5, "internlm2, fused against separate");
}

TEST_F(CoreDecoders2, InternLM2NeedsItsHeadAndLabels) {
    TinyModel m   = gguf_test_files::tiny_arch_row("internlm2");
    m.with_output = false;
    std::string err;
    EXPECT_EQ(load_logged(m, "nohead.gguf", &err), nullptr);
    EXPECT_NE(err.find("output.weight"), std::string::npos) << err;
    struct Case {
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ 32, "7B" }, Case{ 48, "20B" }, Case{ 24, "?B" } }) {
        EXPECT_EQ(label("internlm2", c.n_layer), c.label) << c.n_layer;
    }
}

// The gate's width is each layer's own: the kit's even layers gate per
// head, its odd ones per element (the rows of both are numpy's, through
// the conformance table); a width of neither kind is refused by name.
TEST_F(CoreDecoders2, LagunaGateWidthsPerLayer) {
    TinyModel         m     = gguf_test_files::tiny_arch_row("laguna");
    const std::string path  = write(m);
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    const int64_t per_elem = int64_t(m.n_head) * m.head_dim();
    for (int il = 0; il < m.n_layer; ++il) {
        EXPECT_EQ(model->layers[size_t(il)].wq_gate->ne[1], il % 2 == 0 ? m.n_head : per_elem) << il;
    }

    m.omit = "attn_gate.weight,";
    for (int il = 0; il < m.n_layer; ++il) {
        const int64_t w = il == 2 ? 3 : il % 2 == 0 ? m.n_head : per_elem;
        m.extra_tensors.push_back({ "blk." + std::to_string(il) + ".attn_gate.weight", DADE_TYPE_F32,
                                    { m.n_embd, w }, true });
    }
    std::string err;
    EXPECT_EQ(load_logged(m, "gate3.gguf", &err), nullptr);
    EXPECT_NE(err.find("Laguna: unexpected attention gate width 3 at layer 2 (expected 4 per-head or 64 "
                       "per-element)"),
              std::string::npos)
        << err;
}

// With a window and no pattern key the first layer of every four is full;
// without a window no layer is, and every layer rotates by the context's
// YaRN settings while window layers drop them.
TEST_F(CoreDecoders2, LagunaWindowLayersAndTheirRotation) {
    TinyModel m = gguf_test_files::tiny_arch_row("laguna");
    m.n_layer   = 9;
    std::string err;
    model_ptr   model = load_logged(m, "w.gguf", &err, true);
    ASSERT_NE(model, nullptr) << err;
    for (uint32_t il = 0; il < 9; ++il) {
        EXPECT_EQ(model->hparams.is_swa(il), il % 4 != 0) << il;
    }
    rodiv_cparams cp{};
    cp.n_ctx_orig_yarn  = 64;
    cp.yarn_ext_factor  = 1.0f;
    cp.yarn_attn_factor = 2.0f;
    cp.yarn_beta_fast   = 32.0f;
    cp.yarn_beta_slow   = 1.0f;
    cp.rope_freq_base   = 10000.0f;
    cp.rope_freq_scale  = 0.5f;
    const rodiv_rope_params full = model->get_rope_params(cp, 0), win = model->get_rope_params(cp, 1);
    EXPECT_EQ(full.n_ctx_orig, 64);
    EXPECT_EQ(full.ext_factor, 1.0f);
    EXPECT_EQ(full.attn_factor, 2.0f);
    EXPECT_EQ(win.n_ctx_orig, 256);  // the file's context length
    EXPECT_EQ(win.ext_factor, 0.0f);
    EXPECT_EQ(win.attn_factor, 1.0f);
    EXPECT_EQ(win.beta_fast, 0.0f);
    EXPECT_EQ(win.beta_slow, 0.0f);
    EXPECT_EQ(win.freq_base, 500.0f);
    EXPECT_EQ(win.freq_scale, 1.0f);

    m.n_swa = 0;
    model   = load_logged(m, "nw.gguf", &err, true);
    ASSERT_NE(model, nullptr) << err;
    EXPECT_EQ(model->hparams.swa_type, RODIV_SWA_TYPE_NONE);
    for (int il = 0; il < 9; ++il) {
        EXPECT_FALSE(model->hparams.is_swa(uint32_t(il))) << il;
        EXPECT_EQ(model->get_rope_params(cp, il).ext_factor, 1.0f) << il;
    }
    expect_numpy([] {
        TinyModel w = gguf_test_files::tiny_arch_row("laguna");
        w.n_swa     = 0;
        return w;
    }(), "laguna without a window");
}

// A gating function of 0 is the sigmoid, as no key is; a shared width of 0
// is the experts' width times the shared count.
TEST_F(CoreDecoders2, LagunaGatingAndSharedDefaults) {
    TinyModel  m    = gguf_test_files::tiny_arch_row("laguna");
    const Rows none = expect_numpy(m, "laguna, no gating key");
    m.gating_func   = 0;
    const Rows zero = expect_numpy(m, "laguna, gating 0");
    expect_rows_near(zero, none, 0.0, "laguna, gating 0 against none");
    m.gating_func = 1;
    const Rows soft = expect_numpy(m, "laguna, soft-max gating");
    EXPECT_GT(std::fabs(soft[0][0] - none[0][0]) + std::fabs(soft.back()[3] - none.back()[3]), 1e-4);

    TinyModel s       = gguf_test_files::tiny_arch_row("laguna");
    s.n_ff_shexp      = 0;
    s.n_expert_shared = 2;
    std::string err;
    model_ptr   model = load_logged(s, "sh.gguf", &err, true);
    ASSERT_NE(model, nullptr) << err;
    EXPECT_EQ(model->hparams.n_ff_shexp, 64u);
    expect_numpy(s, "laguna, two shared experts' width");
}

TEST_F(CoreDecoders2, LagunaLabels) {
    struct Case {
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ 40, "30B.A3B" }, Case{ 48, "118B.A8B" }, Case{ 70, "230B.A10B" },
                            Case{ 4, "?B" } }) {
        EXPECT_EQ(label("laguna", c.n_layer), c.label) << c.n_layer;
    }
}

TEST_F(CoreDecoders2, KolibriRefusals) {
    struct Case {
        const char *                     name;
        std::function<void(TinyModel &)> set;
    };
    const std::vector<Case> cases = {
        { "two shared experts", [](TinyModel & m) { m.n_expert_shared = 2; } },
        { "window 0", [](TinyModel & m) { m.n_swa = 0; } },
        { "shared width 0", [](TinyModel & m) { m.n_ff_shexp = 0; } },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("kolibri1");
        c.set(m);
        std::string err;
        EXPECT_EQ(load_logged(m, "k.gguf", &err), nullptr) << c.name;
        EXPECT_NE(err.find("Kolibri-1: invalid sliding window or shared expert configuration"), std::string::npos)
            << c.name << ": " << err;
    }
}

// Full layers get no rotated dimensions, so their Q and K leave the
// rotation as they came; window layers turn at the file's base and scale
// whatever base and scale the context asks.
TEST_F(CoreDecoders2, KolibriRotation) {
    TinyModel   m = gguf_test_files::tiny_arch_row("kolibri1");
    std::string err;
    model_ptr   model = load_logged(m, "r.gguf", &err, true);
    ASSERT_NE(model, nullptr) << err;
    rodiv_cparams cp{};
    cp.rope_freq_base  = 777.0f;
    cp.rope_freq_scale = 0.25f;
    for (int il = 0; il < m.n_layer; ++il) {
        const rodiv_rope_params p = model->get_rope_params(cp, il);
        if (m.swa_pattern[size_t(il)] != 0) {
            EXPECT_EQ(p.n_rot, m.head_dim()) << il;
            EXPECT_EQ(p.freq_base, 10000.0f) << il;
            EXPECT_EQ(p.freq_scale, 1.0f) << il;
        } else {
            EXPECT_EQ(p.n_rot, 0) << il;
        }
    }
}

// A bias of 8 on expert 3 puts it among the chosen two of every token;
// its weight is the sigmoid of its plain logit (numpy's pass, which
// renormalises the chosen weights, agrees only then), and the rows move
// from the file with the kit's own small biases.
TEST_F(CoreDecoders2, KolibriBiasedExpertWeightedByItsLogit) {
    TinyModel  m     = gguf_test_files::tiny_arch_row("kolibri1");
    const Rows plain = expect_numpy(m, "kolibri1");
    m.omit           = "exp_probs_b.bias,";
    std::vector<float> bias = { 0.0f, 0.0f, 0.0f, 8.0f };
    for (int il = 0; il < m.n_layer; ++il) {
        gguf_test_files::TensorSpec t{ "blk." + std::to_string(il) + ".exp_probs_b.bias", DADE_TYPE_F32, { 4 } };
        t.bytes.resize(sizeof(float) * bias.size());
        std::memcpy(t.bytes.data(), bias.data(), t.bytes.size());
        m.extra_tensors.push_back(t);
    }
    const Rows lifted = expect_numpy(m, "kolibri1, expert 3 lifted");
    EXPECT_GT(std::fabs(lifted[0][0] - plain[0][0]) + std::fabs(lifted.back()[1] - plain.back()[1]), 1e-4);
}

TEST_F(CoreDecoders2, KolibriLabels) {
    auto pattern = [](int n) {
        return [n](TinyModel & m) { m.swa_pattern.assign(size_t(n), 1); };
    };
    EXPECT_EQ(label("kolibri1", 50, pattern(50)), "78B.A3.5B");
    EXPECT_EQ(label("kolibri1", 4, pattern(4)), "?B");
}

// the kit's k2-horizon keys replaced: G groups, or n value experts of which
// used are chosen
std::function<void(gguf_test_files::GgufBuilder &)> groups(int g) {
    return [g](gguf_test_files::GgufBuilder & b) { b.set_u32("k2-horizon.attention.group_norm_groups", uint32_t(g)); };
}
std::function<void(gguf_test_files::GgufBuilder &)> value_experts(int n, int used) {
    return [n, used](gguf_test_files::GgufBuilder & b) {
        b.set_u32("k2-horizon.attention.value_expert_count", uint32_t(n));
        b.set_u32("k2-horizon.attention.value_expert_used_count", uint32_t(used));
    };
}

// The value router's counts: 0 of 0 reads "attn_v" everywhere; used
// counts of 0 with experts, above the count, or without experts refuse
// the file; 1 of 4 is numpy's single expert output made whole.
TEST_F(CoreDecoders2, K2HorizonValueExpertCounts) {
    struct Case {
        const char * name;
        int          n_vexp, used;
        const char * refusal;  // null: loads and matches numpy
    };
    for (const Case & c : { Case{ "none", 0, 0, nullptr }, Case{ "one of four", 4, 1, nullptr },
                            Case{ "none of four", 4, 0, "hparams.n_value_expert_used > 0" },
                            Case{ "five of four", 4, 5, "hparams.n_value_expert_used <= hparams.n_value_expert" },
                            Case{ "two of none", 0, 2, "hparams.n_value_expert_used == 0" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("k2-horizon");
        m.extra_kv  = value_experts(c.n_vexp, c.used);
        if (c.n_vexp == 0) {
            m.omit = "attn_v_exps.weight,attn_v_gate.weight,attn_v_gate.bias,";
        }
        if (c.refusal == nullptr) {
            expect_numpy(m, std::string("k2-horizon, value experts ") + c.name);
            continue;
        }
        std::string err;
        EXPECT_EQ(load_logged(m, "v.gguf", &err), nullptr) << c.name;
        EXPECT_NE(err.find(c.refusal), std::string::npos) << c.name << ": " << err;
    }
}

// Groups: a count that does not divide the width is refused at load (it
// used to reach the graph's assertion); 0 or no key is one group; 4 over
// 2560 normalises groups of 640.
TEST_F(CoreDecoders2, K2HorizonNormGroups) {
    TinyModel m = gguf_test_files::tiny_arch_row("k2-horizon");
    m.extra_kv  = groups(3);
    std::string err;
    EXPECT_EQ(load_logged(m, "g3.gguf", &err), nullptr);
    EXPECT_NE(err.find("k2-horizon: the width 64 is not divisible by group_norm_groups 3"), std::string::npos) << err;

    for (int g : { 0, 1, 16 }) {
        TinyModel k = gguf_test_files::tiny_arch_row("k2-horizon");
        k.extra_kv  = groups(g);
        expect_numpy(k, "k2-horizon, groups " + std::to_string(g));
    }

    TinyModel wide   = gguf_test_files::tiny_arch_row("k2-horizon");
    wide.n_embd      = 2560;
    wide.n_head      = 2;
    wide.n_head_kv   = 1;
    wide.n_embd_head = 16;
    wide.n_layer     = 1;
    wide.n_expert    = 0;
    wide.n_ff        = 16;
    const std::string path  = write(wide, "wide.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_norm_groups, 4u);
    ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
    ASSERT_NE(ctx, nullptr);
    const Rows     got = run_calls(ctx.get(), { { 1, 5, 9 } });
    RodivReference ref;
    ref.model = path;
    ref.calls = { { 1, 5, 9 } };
    expect_rows_near(got, reference(ref), 1e-4, "k2-horizon, 4 groups of 640");
}

// A dense file (no experts) reads no expert key: an unreadable gating
// value is never seen, the gating stays 0 and no layer routes.
TEST_F(CoreDecoders2, K2HorizonDenseReadsNoExpertKey) {
    TinyModel m = gguf_test_files::tiny_arch_row("k2-horizon");
    m.n_expert  = 0;
    m.extra_kv  = [](gguf_test_files::GgufBuilder & b) {
        b.set_str("k2-horizon.expert_gating_func", "not a number");
        b.set_str("k2-horizon.expert_feed_forward_length", "none");
    };
    std::string err;
    model_ptr   model = load_logged(m, "dense.gguf", &err, true);
    ASSERT_NE(model, nullptr) << err;
    EXPECT_EQ(model->hparams.expert_gating_func, 0u);
    m.extra_kv = nullptr;
    expect_numpy(m, "k2-horizon, dense");
}

// The gate log2(1 + 2^g) at g = 0 is 1: a zero gate tensor leaves the
// rows of the file without one; the token table serves as the head.
TEST_F(CoreDecoders2, K2HorizonGateAtZeroAndTiedHead) {
    TinyModel m       = gguf_test_files::tiny_arch_row("k2-horizon");
    m.omit            = "attn_gate.weight,";  // (layer 1 alone has one)
    const Rows plain  = expect_numpy(m, "k2-horizon, no gate");
    gguf_test_files::TensorSpec zero{ "blk.1.attn_gate.weight", DADE_TYPE_F32, { m.n_embd, m.n_embd } };
    zero.bytes.assign(sizeof(float) * size_t(m.n_embd * m.n_embd), 0);
    m.extra_tensors.push_back(zero);
    const Rows gated = expect_numpy(m, "k2-horizon, zero gate");
    expect_rows_near(gated, plain, 1e-6, "k2-horizon, zero gate against none");

    TinyModel tied   = gguf_test_files::tiny_arch_row("k2-horizon");
    tied.with_output = false;
    expect_numpy(tied, "k2-horizon, tied head");
}

// An f32 tensor holding exactly the given values.
gguf_test_files::TensorSpec f32_tensor(const std::string & name, std::vector<int64_t> ne,
                                       const std::vector<float> & values) {
    gguf_test_files::TensorSpec t{ name, DADE_TYPE_F32, std::move(ne) };
    t.bytes.resize(values.size() * sizeof(float));
    std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
    return t;
}

// The value router's weight sum is floored at 2^-14 before it divides.
// One router layer sees the same normed row for every token (each token's
// embedding is constant, each group normalises to ones, the norm weight is
// 1), so a gate row of target/n_embd gives exactly the logit target: at
// -11 and -11.5 the two chosen sigmoids sum to 2.7e-5, below the floor,
// and weigh 0.27 and 0.17 (0.62 and 0.38 without the floor, which moves
// the logits by a quarter of their largest and more); at -6 and -6.5 the
// sum is above it and the weights are the plain normalised 0.62 and 0.38.
TEST_F(CoreDecoders2, K2HorizonValueWeightFloor) {
    struct Case {
        const char *       name;
        std::vector<float> logits;  // per value expert
    };
    for (const Case & c : { Case{ "below the floor", { -11.0f, -11.5f, -12.0f, -12.5f } },
                            Case{ "above the floor", { -6.0f, -6.5f, -7.0f, -7.5f } } }) {
        TinyModel m    = gguf_test_files::tiny_arch_row("k2-horizon");
        m.n_layer      = 1;
        m.n_dense_lead = 0;
        m.omit         = "token_embd.weight,attn_norm.weight,attn_v_gate.weight,attn_v_gate.bias,";
        const int64_t E = m.n_embd, V = m.vocab_size(), X = int64_t(c.logits.size());
        std::vector<float> embd, gate;
        for (int64_t t = 0; t < V; ++t) {
            embd.insert(embd.end(), size_t(E), 0.1f + 0.02f * float(t));
        }
        for (float target : c.logits) {
            gate.insert(gate.end(), size_t(E), target / float(E));
        }
        m.extra_tensors = { f32_tensor("token_embd.weight", { E, V }, embd),
                            f32_tensor("blk.0.attn_norm.weight", { E }, std::vector<float>(size_t(E), 1.0f)),
                            f32_tensor("blk.0.attn_v_gate.weight", { E, X }, gate) };
        expect_numpy(m, std::string("k2-horizon value weights ") + c.name);
    }
}

TEST_F(CoreDecoders2, K2HorizonLabels) {
    struct Case {
        int          n_layer, n_embd;
        const char * label;
    };
    for (const Case & c : { Case{ 28, 64, "1B" }, Case{ 36, 4096, "7B" }, Case{ 36, 2560, "4B" },
                            Case{ 36, 3072, "?B" }, Case{ 48, 64, "36B" }, Case{ 64, 64, "32B" },
                            Case{ 3, 64, "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_model_k2_horizon_type(uint32_t(c.n_layer), uint32_t(c.n_embd))), c.label)
            << c.n_layer << " " << c.n_embd;
    }
}

}  // namespace

}  // namespace test_models_core2

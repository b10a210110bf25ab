// What the Granite decoders (granite, granitemoe) read from a file and how
// their one graph uses it, beyond the conformance table that runs both kit
// rows: files without the optional multipliers, the logit divisor, the
// rotation switch (granite only), the deepstack slices of wide caller rows
// and the refusal of an index past the slice count, the tied head, expert
// layers without a shared expert and a batch that outputs one row; Granite
// SWA's window and rotation patterns, its window layers at the context's
// base, merged expert rows, an ignored stored shared gate, its required
// window keys and labels. Rows are
// checked against the numpy pass of tests/reference/lm_forward_core.py.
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

namespace test_models_granite {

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

// The names and row counts of the graph's callbacks, in evaluation order.
struct Seen {
    std::vector<std::string> names;
    std::vector<int64_t>     rows;
};

bool record(dade_tensor * t, bool ask, void * ud) {
    if (!ask) {
        auto * s = static_cast<Seen *>(ud);
        s->names.push_back(t->name);
        s->rows.push_back(t->ne[1]);
    }
    return true;
}

struct Granite : rodiv_test::TinyModelRun {
    Rows rows(rodiv_model * model) {
        ctx_ptr ctx(rodiv_init_from_model(model, tiny_ctx_params(32)));
        EXPECT_NE(ctx, nullptr);
        return ctx ? run_calls(ctx.get(), { k_toks }) : Rows{};
    }

    Rows expect_numpy(const TinyModel & m, const std::string & what) { return expect_numpy_rows(m, k_toks, what); }
};

// Without the optional multipliers nothing is scaled and the score factor
// is 1/sqrt(head size); a divisor of 8 gives one eighth of the logits of a
// divisor of 1, to the rounding of one multiplication.
TEST_F(Granite, ScaleKeysAndTheLogitDivisor) {
    for (const char * arch : { "granite", "granitemoe" }) {
        TinyModel m        = gguf_test_files::tiny_arch_row(arch);
        m.granite_embd     = 0.0f;
        m.granite_residual = 0.0f;
        m.granite_attn     = 0.0f;
        m.granite_logit    = 1.0f;
        model_ptr model    = load(write(m, "plain.gguf"));
        ASSERT_NE(model, nullptr) << arch;
        EXPECT_EQ(model->hparams.f_embedding_scale, 0.0f) << arch;
        EXPECT_EQ(model->hparams.f_residual_scale, 0.0f) << arch;
        EXPECT_EQ(model->hparams.f_attention_scale, 0.0f) << arch;
        const Rows one = expect_numpy(m, std::string(arch) + " without multipliers");
        m.granite_logit = 8.0f;
        const Rows eight = expect_numpy(m, std::string(arch) + ", logit divisor 8");
        ASSERT_EQ(one.size(), eight.size());
        for (size_t r = 0; r < one.size(); ++r) {
            for (size_t i = 0; i < one[r].size(); ++i) {
                ASSERT_NEAR(eight[r][i] * 8.0f, one[r][i], 1e-5f * (1.0f + std::fabs(one[r][i]))) << arch;
            }
        }
    }
}

// A logit divisor of 0 would make every logit infinite: refused at load by
// name, as a missing divisor is by the loader.
TEST_F(Granite, LogitDivisorZeroOrMissingRefused) {
    for (const char * arch : { "granite", "granitemoe" }) {
        TinyModel m     = gguf_test_files::tiny_arch_row(arch);
        m.granite_logit = 0.0f;
        std::string errors;
        EXPECT_EQ(load_logged(m, "nolog.gguf", &errors), nullptr) << arch;
        EXPECT_NE(errors.find("logit_scale"), std::string::npos) << arch << ": " << errors;
        m.extra_kv = [arch](gguf_test_files::GgufBuilder & b) {
            b.set_f32(std::string(arch) + ".logit_scale", 0.0f);
        };
        errors.clear();
        EXPECT_EQ(load_logged(m, "zero.gguf", &errors), nullptr) << arch;
        EXPECT_NE(errors.find(std::string(arch) + ": invalid logit scale 0"), std::string::npos) << arch << ": "
                                                                                                 << errors;
    }
}

// "rope.scaling.finetuned" false turns every layer of granite off (and its
// graph builds no position input); granitemoe reads no such switch.
TEST_F(Granite, RopeSwitchOnGraniteOnly) {
    TinyModel m      = gguf_test_files::tiny_arch_row("granite");
    m.rope_finetuned = false;
    model_ptr model  = load(write(m, "norope.gguf"));
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < model->hparams.n_layer(); ++il) {
        EXPECT_FALSE(model->hparams.has_rope(il)) << il;
    }
    const Rows off = expect_numpy(m, "granite unrotated");
    const Rows on  = expect_numpy(gguf_test_files::tiny_arch_row("granite"), "granite rotated");
    double     d   = 0;
    for (size_t r = 0; r < off.size(); ++r) {
        for (size_t i = 0; i < off[r].size(); ++i) {
            d = std::max(d, double(std::fabs(off[r][i] - on[r][i])));
        }
    }
    EXPECT_GT(d, 1e-3) << "the switch changes nothing";

    TinyModel moe      = gguf_test_files::tiny_arch_row("granitemoe");
    const Rows base    = rows(load(write(moe, "moe.gguf")).get());
    moe.rope_finetuned = false;
    model_ptr moe_off  = load(write(moe, "moe_off.gguf"));
    ASSERT_NE(moe_off, nullptr);
    EXPECT_TRUE(moe_off->hparams.has_rope(0));
    EXPECT_EQ(rows(moe_off.get()), base);
}

// Caller rows three times as wide: layers 1 and 2 add slices 1 and 2, the
// others nothing, and the embedding multiplier (reaching token rows alone
// once slices exist) leaves them as given; numpy's pass gives the same
// logits. An index past the slice count is refused.
TEST_F(Granite, DeepstackSlices) {
    const TinyModel   m     = gguf_test_files::tiny_arch_row("granite");
    const std::string path  = write(m, "deep.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->hparams.n_deepstack_layers, 2u);
    const int64_t E = model->hparams.n_embd, W = 3 * E;
    ASSERT_EQ(int64_t(model->hparams.n_embd_inp_v()), W);
    const int                       n = 6;
    std::vector<std::vector<float>> embd;
    for (int t = 0; t < n; ++t) {
        std::vector<float> r(static_cast<size_t>(W));
        for (int64_t i = 0; i < W; ++i) {
            r[size_t(i)] = 0.3f * float(std::sin(0.37 * double(t * W + i)));
        }
        embd.push_back(r);
    }
    ctx_ptr     ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
    rodiv_batch b = rodiv_batch_init(n, int32_t(W), 1);
    for (int t = 0; t < n; ++t) {
        std::copy(embd[size_t(t)].begin(), embd[size_t(t)].end(), b.embd + t * W);
        b.pos[t]       = t;
        b.n_seq_id[t]  = 1;
        b.seq_id[t][0] = 0;
        b.logits[t]    = 1;
    }
    b.n_tokens = n;
    ASSERT_EQ(rodiv_decode(ctx.get(), b), 0);
    Rows got;
    for (int t = 0; t < n; ++t) {
        const float * row = rodiv_get_logits_ith(ctx.get(), t);
        ASSERT_NE(row, nullptr);
        got.emplace_back(row, row + m.n_vocab);
    }
    rodiv_batch_free(b);
    RodivReference ref;
    ref.model = path;
    ref.calls = { std::vector<int>(size_t(n), 0) };
    ref.embd  = embd;
    expect_rows_near(got, reference(ref), 1e-4, "granite deepstack rows");

    TinyModel bad     = m;
    bad.deepstack_map = { -1, 1, 3, -1 };
    std::string errors;
    EXPECT_EQ(load_logged(bad, "bad.gguf", &errors), nullptr);
    EXPECT_NE(errors.find("Invalid deepstack index: 3 > 2"), std::string::npos) << errors;
}

// A file without "output" is served by the token table.
TEST_F(Granite, TiedHead) {
    for (const char * arch : { "granite", "granitemoe" }) {
        TinyModel m   = gguf_test_files::tiny_arch_row(arch);
        m.with_output = false;
        expect_numpy(m, std::string(arch) + " tied");
    }
}

// Experts without a shared width: no shared tensors exist, and each layer
// evaluates "ffn_moe_out" then "l_out" with no "ffn_shexp" (the residual
// sum's "ffn_out" is the tensor "l_out" names when no control vector is
// set); the rows are numpy's.
TEST_F(Granite, NoSharedExpertWithoutItsWidth) {
    TinyModel m  = gguf_test_files::tiny_arch_row("granitemoe");
    m.n_ff_shexp = 0;
    expect_numpy(m, "granitemoe without a shared expert");
    model_ptr model = load(write(m, "nosh.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->layers[0].ffn_up_shexp, nullptr);
    Seen                 seen;
    rodiv_context_params p = tiny_ctx_params(32);
    p.cb_eval              = record;
    p.cb_eval_user_data    = &seen;
    ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    run_calls(ctx.get(), { { 1, 2, 3 } });
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string       s = "-" + std::to_string(il);
        std::vector<std::string> order;
        for (const auto & n : seen.names) {
            if (n == "ffn_moe_out" + s || n == "ffn_out" + s || n == "l_out" + s || n == "ffn_shexp" + s) {
                order.push_back(n);
            }
        }
        EXPECT_EQ(order, (std::vector<std::string>{ "ffn_moe_out" + s, "l_out" + s })) << il;
    }
}

// A batch that outputs its last row alone: the last layer's feed-forward
// input has one row, every earlier layer's all of them, and the logits are
// those of a batch that outputs every row.
TEST_F(Granite, OneOutputRowRunsTheLastFfnOnOneRow) {
    for (const char * arch : { "granite", "granitemoe" }) {
        const TinyModel m     = gguf_test_files::tiny_arch_row(arch);
        model_ptr       model = load(write(m, "one.gguf"));
        ASSERT_NE(model, nullptr) << arch;
        const Rows           all = rows(model.get());
        Seen                 seen;
        rodiv_context_params p = tiny_ctx_params(32);
        p.cb_eval              = record;
        p.cb_eval_user_data    = &seen;
        ctx_ptr     ctx(rodiv_init_from_model(model.get(), p));
        const int   n = int(k_toks.size());
        rodiv_batch b = rodiv_batch_init(n, 0, 1);
        for (int t = 0; t < n; ++t) {
            b.token[t]     = k_toks[size_t(t)];
            b.pos[t]       = t;
            b.n_seq_id[t]  = 1;
            b.seq_id[t][0] = 0;
            b.logits[t]    = t == n - 1;
        }
        b.n_tokens = n;
        ASSERT_EQ(rodiv_decode(ctx.get(), b), 0) << arch;
        rodiv_batch_free(b);
        const float * last = rodiv_get_logits_ith(ctx.get(), n - 1);
        ASSERT_NE(last, nullptr);
        for (int i = 0; i < m.n_vocab; ++i) {
            EXPECT_NEAR(last[i], all.back()[size_t(i)], 1e-5f) << arch << " logit " << i;
        }
        int checked = 0;
        for (size_t k = 0; k < seen.names.size(); ++k) {
            for (int il = 0; il < m.n_layer; ++il) {
                if (seen.names[k] == "ffn_inp-" + std::to_string(il)) {
                    EXPECT_EQ(seen.rows[k], il == m.n_layer - 1 ? 1 : n) << arch << " layer " << il;
                    ++checked;
                }
            }
        }
        EXPECT_EQ(checked, m.n_layer) << arch;
    }
}

// Model types by layer count (at the kit's width of 64).
TEST_F(Granite, SizeLabels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ "granite", 32, "3B" }, Case{ "granite", 40, "?B" }, Case{ "granite", 64, "30B" },
                            Case{ "granite", 4, "?B" }, Case{ "granitemoe", 24, "1B.A400M" },
                            Case{ "granitemoe", 32, "3B.A800M" }, Case{ "granitemoe", 3, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer   = c.n_layer;
        m.deepstack_map.clear();
        std::string errors;
        model_ptr   model = load_logged(m, "label.gguf", &errors, true);
        ASSERT_NE(model, nullptr) << c.arch << " " << c.n_layer << ": " << errors;
        EXPECT_EQ(model->type_name(), c.label) << c.arch << " " << c.n_layer;
    }
}

// Granite SWA's windows follow the pattern: with 1, 1, 1, 0 repeated over 8
// layers, layers 3 and 7 attend over the whole cache and the others over
// the last 3 positions; 9 tokens (past the window) give numpy's rows, with
// the experts' gate and up rows stored separate or merged.
TEST_F(Granite, SwaWindowPattern) {
    TinyModel m   = gguf_test_files::tiny_arch_row("granite_swa");
    m.n_layer     = 8;
    m.swa_pattern = { 1, 1, 1, 0, 1, 1, 1, 0 };
    model_ptr model = load(write(m, "swa8.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.swa_type, RODIV_SWA_TYPE_STANDARD);
    EXPECT_EQ(model->hparams.n_swa, 3u);
    for (uint32_t il = 0; il < 8; ++il) {
        EXPECT_EQ(model->hparams.is_swa(il), il % 4 != 3) << il;
    }
    expect_numpy(m, "granite_swa, 8 layers");
    m.merged_gate_up = true;
    expect_numpy(m, "granite_swa, merged gate/up experts");
}

// Window layers rotate at the context's base whatever the file's window
// base says (500 or 10: the same rows); a rotation pattern 1, 0, 1, 0
// leaves odd layers unrotated, and 0, 1, 0, 1 rotates layers 1 and 3
// although layer 0 does not (the positions exist whatever layer 0 says).
TEST_F(Granite, SwaRotation) {
    Rows first;
    for (float swa_base : { 500.0f, 10.0f }) {
        TinyModel m     = gguf_test_files::tiny_arch_row("granite_swa");
        m.rope_base_swa = swa_base;
        model_ptr model = load(write(m, "base.gguf"));
        ASSERT_NE(model, nullptr);
        rodiv_cparams cp{};
        cp.rope_freq_base  = 2000.0f;
        cp.rope_freq_scale = 1.0f;
        EXPECT_EQ(model->get_rope_params(cp, 0).freq_base, 2000.0f) << swa_base;
        const Rows got = rows(model.get());
        if (first.empty()) {
            first = got;
        } else {
            EXPECT_EQ(got, first) << "window base " << swa_base;
        }
    }
    for (const std::vector<int> & pattern : { std::vector<int>{ 1, 0, 1, 0 }, std::vector<int>{ 0, 1, 0, 1 } }) {
        TinyModel m    = gguf_test_files::tiny_arch_row("granite_swa");
        m.rope_pattern = pattern;
        model_ptr model = load(write(m, "rp.gguf"));
        ASSERT_NE(model, nullptr);
        for (uint32_t il = 0; il < 4; ++il) {
            EXPECT_EQ(model->hparams.has_rope(il), pattern[il] != 0) << il;
        }
        expect_numpy(m, "granite_swa, rope pattern " + std::to_string(pattern[0]) + std::to_string(pattern[1]));
    }
}

// Without a shared width no shared tensor is made and a stored separate
// shared gate is ignored: the file loads and gives numpy's rows.
TEST_F(Granite, SwaStoredSharedGateIgnored) {
    TinyModel m  = gguf_test_files::tiny_arch_row("granite_swa");
    m.n_ff_shexp = 0;
    expect_numpy(m, "granite_swa with a stored ffn_gate_shexp");
    model_ptr model = load(write(m, "gsh.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->layers[0].ffn_gate_shexp, nullptr);
    EXPECT_EQ(model->layers[0].ffn_up_shexp, nullptr);
}

// The window keys are required; the labels go by layer count alone.
TEST_F(Granite, SwaKeysAndLabels) {
    for (const char * omit : { "sliding_window_pattern", "sliding_window" }) {
        TinyModel m = gguf_test_files::tiny_arch_row("granite_swa");
        if (std::string(omit) == "sliding_window") {
            m.n_swa = 0;
        } else {
            m.swa_pattern.clear();
        }
        std::string errors;
        EXPECT_EQ(load_logged(m, "nokey.gguf", &errors), nullptr) << omit;
        EXPECT_NE(errors.find(omit), std::string::npos) << omit << ": " << errors;
    }
    struct Case {
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ 40, "3B" }, Case{ 32, "3B" }, Case{ 4, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("granite_swa");
        m.n_layer   = c.n_layer;
        m.swa_pattern.assign(size_t(c.n_layer), 1);
        std::string errors;
        model_ptr   model = load_logged(m, "label.gguf", &errors, true);
        ASSERT_NE(model, nullptr) << c.n_layer << ": " << errors;
        EXPECT_EQ(model->type_name(), c.label) << c.n_layer;
    }
}

}  // namespace

}  // namespace test_models_granite

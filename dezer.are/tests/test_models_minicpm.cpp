// What MiniCPM and MiniCPM3 read from a file and how their graphs scale,
// beyond the conformance table that runs both kit rows: MiniCPM's default
// scales without their keys and the keys' values with them, against the
// numpy pass of tests/reference/lm_forward_core.py; where each applies its
// head scale (MiniCPM divides the logits, MiniCPM3 scales the normed row
// before the head), against a plain loop over the head matrix; MiniCPM3's
// residual factor read from the graph's own nodes at 2 and 62 layers;
// caller rows scaled as token rows are; a shifted cache; its
// optional rope factor tables chosen by the context's length, against
// tests/reference/lm_forward_minicpm.py; the load refusals and the labels.
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace test_models_minicpm {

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

// The values of chosen graph nodes (by "name-il") at the last evaluation,
// with the values of each one's first source. Every node is asked for, so
// that a source's values are read before a later node reuses its memory.
struct Capture {
    std::vector<std::string>                          want;
    std::map<std::string, std::vector<float>>         out, src;
    std::map<const dade_tensor *, std::vector<float>> seen;
    static std::vector<float> values(const dade_tensor * t) {
        if (!dade_is_contiguous(t) || t->type != DADE_TYPE_F32) {
            return {};
        }
        std::vector<float> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(const_cast<dade_tensor *>(t), v.data(), 0, v.size() * sizeof(float));
        return v;
    }
};

bool capture(dade_tensor * t, bool ask, void * ud) {
    if (ask) {
        return true;
    }
    auto * c = static_cast<Capture *>(ud);
    c->seen[t] = Capture::values(t);
    if (std::find(c->want.begin(), c->want.end(), std::string(t->name)) != c->want.end()) {
        c->out[t->name] = c->seen[t];
        const auto it   = c->seen.find(t->src[0]);
        if (it != c->seen.end()) {
            c->src[t->name] = it->second;
        }
    }
    return true;
}

struct MiniCpm : rodiv_test::TinyModelRun {
    // One call of k_toks with the named nodes captured.
    void run_captured(rodiv_model * model, Capture & c, uint32_t n_ctx = 256) {
        rodiv_context_params p = tiny_ctx_params(32);
        p.n_ctx                = n_ctx;
        p.cb_eval              = capture;
        p.cb_eval_user_data    = &c;
        ctx_ptr ctx(rodiv_init_from_model(model, p));
        ASSERT_NE(ctx, nullptr);
        run_calls(ctx.get(), { k_toks });
    }
};

// Without the three keys the class's defaults stand (12, 1.4/sqrt(4) in
// single precision, 256/64); with them the file's values win. Dense and
// expert layers alike equal numpy's pass.
TEST_F(MiniCpm, ScaleDefaultsAndKeys) {
    struct Case {
        const char * name;
        float        embd, residual, logit;  // 0: the key is not written
        int          n_expert;
    };
    for (const Case & c : { Case{ "defaults", 0.0f, 0.0f, 0.0f, 0 }, Case{ "keys", 1.5f, 0.5f, 8.0f, 0 },
                            Case{ "experts with defaults", 0.0f, 0.0f, 0.0f, 4 } }) {
        TinyModel m        = gguf_test_files::tiny_arch_row("minicpm");
        m.granite_embd     = c.embd;
        m.granite_residual = c.residual;
        m.granite_logit    = c.logit;
        if (c.n_expert > 0) {
            m.n_expert      = c.n_expert;
            m.n_expert_used = 2;
            m.n_ff          = 32;
        }
        model_ptr model = load(write(m, "scales.gguf"));
        ASSERT_NE(model, nullptr) << c.name;
        const auto & hp = model->hparams;
        EXPECT_EQ(hp.f_embedding_scale, c.embd != 0.0f ? c.embd : 12.0f) << c.name;
        EXPECT_EQ(hp.f_residual_scale, c.residual != 0.0f ? c.residual : 1.4f / sqrtf(4.0f)) << c.name;
        EXPECT_EQ(hp.f_logit_scale, c.logit != 0.0f ? c.logit : 4.0f) << c.name;
        EXPECT_EQ(hp.f_attention_scale, 0.0f) << c.name;
        EXPECT_TRUE(hp.rope_finetuned) << c.name;
        expect_numpy_rows(m, k_toks, std::string("minicpm, ") + c.name);
    }
}

// MiniCPM's logits are the head's product divided by the logit scale (4 by
// default at width 64); MiniCPM3 multiplies the normed row by 256/n_embd
// before the product and leaves the logits as the product gives them. Both
// are checked against a plain loop over the head matrix and the captured
// normed rows ("result_norm", which stays unscaled).
TEST_F(MiniCpm, WhereTheHeadScaleApplies) {
    struct Case {
        const char * arch;
        float        factor;  // logits = factor x (head . normed row)
    };
    for (const Case & c : { Case{ "minicpm", 0.25f }, Case{ "minicpm3", 4.0f } }) {
        const TinyModel m     = gguf_test_files::tiny_arch_row(c.arch);
        model_ptr       model = load(write(m, std::string(c.arch) + ".gguf"));
        ASSERT_NE(model, nullptr) << c.arch;
        Capture cap;
        cap.want = { "result_norm", "result_output" };
        run_captured(model.get(), cap);
        const std::vector<float> & e      = cap.out["result_norm"];
        const std::vector<float> & logits = cap.out["result_output"];
        const int64_t              E = m.n_embd, V = m.n_vocab;
        ASSERT_EQ(e.size(), size_t(E) * k_toks.size()) << c.arch;
        ASSERT_EQ(logits.size(), size_t(V) * k_toks.size()) << c.arch;
        const dade_tensor * w = model->output;
        ASSERT_EQ(w->type, DADE_TYPE_F32);
        std::vector<float> W(size_t(E * V));
        dade_backend_tensor_get(const_cast<dade_tensor *>(w), W.data(), 0, W.size() * sizeof(float));
        double worst = 0;
        for (size_t t = 0; t < k_toks.size(); ++t) {
            for (int64_t v = 0; v < V; ++v) {
                double dot = 0;
                for (int64_t i = 0; i < E; ++i) {
                    dot += double(W[size_t(v * E + i)]) * double(e[t * size_t(E) + size_t(i)]);
                }
                const double want = double(c.factor) * dot;
                worst = std::max(worst, std::fabs(double(logits[t * size_t(V) + size_t(v)]) - want) /
                                            (1.0 + std::fabs(want)));
            }
        }
        EXPECT_LT(worst, 1e-5) << c.arch;
    }
}

// Caller rows in place of tokens take the embedding scale too (MiniCPM's
// default 12 inside the input builder, MiniCPM3's constant after it):
// numpy's pass over the same rows.
TEST_F(MiniCpm, CallerRowsTakeTheEmbeddingScale) {
    for (const char * arch : { "minicpm", "minicpm3" }) {
        const TinyModel   m     = gguf_test_files::tiny_arch_row(arch);
        const std::string path  = write(m, std::string(arch) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        Rows rows;
        for (int t = 0; t < 7; ++t) {
            std::vector<float> r(size_t(m.n_embd));
            for (int i = 0; i < m.n_embd; ++i) {
                r[size_t(i)] = 0.05f * float(std::sin(0.7 * double(t * m.n_embd + i)));
            }
            rows.push_back(r);
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr) << arch;
        const Rows     got = rodiv_test::decode_stage(ctx.get(), {}, rows, 0);
        RodivReference ref;
        ref.model = path;
        ref.calls = { std::vector<int>(rows.size(), 0) };
        ref.embd  = rows;
        expect_rows_near(got, reference(ref), 1e-4, std::string(arch) + " caller rows");
    }
}

// MiniCPM3's residual factor is 1.4/sqrt(n_layer) of the model's own layer
// count: each "hidden_scaled" and "hidden_scaled_ffn" node is its source
// times exactly that single-precision value, at 2 and at 62 layers (the
// latter labelled "4B").
TEST_F(MiniCpm, Minicpm3ResidualFactorByLayerCount) {
    for (int n_layer : { 2, 62 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("minicpm3");
        m.n_layer   = n_layer;
        model_ptr model = load(write(m, "layers.gguf"));
        ASSERT_NE(model, nullptr) << n_layer;
        EXPECT_EQ(model->type_name(), n_layer == 62 ? "4B" : "?B");
        Capture cap;
        cap.want = { "hidden_scaled-0", "hidden_scaled_ffn-0", "inp_scaled" };
        run_captured(model.get(), cap);
        const float rho = 1.4f / sqrtf(float(n_layer));
        for (const char * name : { "hidden_scaled-0", "hidden_scaled_ffn-0" }) {
            const std::vector<float> & y = cap.out[name];
            const std::vector<float> & x = cap.src[name];
            ASSERT_FALSE(y.empty()) << name;
            ASSERT_EQ(x.size(), y.size()) << name;
            for (size_t i = 0; i < y.size(); ++i) {
                ASSERT_EQ(y[i], x[i] * rho) << name << " " << i << " at " << n_layer << " layers";
            }
        }
        const std::vector<float> & in  = cap.out["inp_scaled"];
        const std::vector<float> & raw = cap.src["inp_scaled"];
        ASSERT_FALSE(in.empty());
        ASSERT_EQ(raw.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(in[i], raw[i] * 12.0f) << i;
        }
    }
}

// Both factor tables are optional (the kit row has none); with both in the
// file a context longer than the trained 256 positions turns by the long
// table, a shorter one by the short table, each equal to numpy's, and the
// two differ.
TEST_F(MiniCpm, Minicpm3RopeFactorTables) {
    TinyModel m = gguf_test_files::tiny_arch_row("minicpm3");
    for (const char * t : { "rope_factors_long.weight", "rope_factors_short.weight" }) {
        gguf_test_files::TensorSpec s{ t, DADE_TYPE_F32, { m.n_rot / 2 }, true };
        s.scale  = 0.5f;
        s.offset = 1.5f;
        m.extra_tensors.push_back(s);
    }
    const std::string path  = write(m, "factors.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->layers[1].rope_long, nullptr);
    ASSERT_NE(model->layers[1].rope_short, nullptr);
    Rows by_ctx[2];
    int  k = 0;
    for (uint32_t n_ctx : { 512u, 128u }) {
        rodiv_context_params p = tiny_ctx_params(32);
        p.n_ctx                = n_ctx;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        by_ctx[k] = run_calls(ctx.get(), { k_toks });
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        ref.n_ctx = int(n_ctx);
        expect_rows_near(by_ctx[k], reference(ref), 1e-4, "minicpm3 factors at n_ctx " + std::to_string(n_ctx));
        ++k;
    }
    double d = 0;
    for (size_t r = 0; r < by_ctx[0].size(); ++r) {
        for (size_t i = 0; i < by_ctx[0][r].size(); ++i) {
            d = std::max(d, double(std::fabs(by_ctx[0][r][i] - by_ctx[1][r][i])));
        }
    }
    EXPECT_GT(d, 1e-3) << "the long and short tables give the same rows";
}

// A position shift of MiniCPM3's cache turns the rotary tail of each cached
// key (past its unrotated part), in place on an F32 cache and through an
// F32 copy on Q8_0 keys (heads of 24 + 8 values there, one block each):
// tokens decoded at 0.. and shifted by 3 give the next steps of the same
// tokens decoded at 3.. (Q8_0 keys are rounded twice when shifted, hence
// its bound).
TEST_F(MiniCpm, Minicpm3CacheShiftTurnsTheRotaryTail) {
    const int delta = 3, n = int(k_toks.size());
    for (dade_type k_type : { DADE_TYPE_F32, DADE_TYPE_Q8_0 }) {
        const std::string what = std::string("minicpm3 shifted ") + dade_type_name(k_type) + " keys";
        TinyModel         m    = gguf_test_files::tiny_arch_row("minicpm3");
        if (k_type == DADE_TYPE_Q8_0) {
            m.mla_nope = 24;
        }
        model_ptr model = load(write(m, "shift.gguf"));
        ASSERT_NE(model, nullptr) << what;
        rodiv_context_params p = tiny_ctx_params(32);
        p.type_k               = k_type;
        ctx_ptr shifted(rodiv_init_from_model(model.get(), p));
        ctx_ptr direct(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(shifted, nullptr) << what;
        ASSERT_NE(direct, nullptr) << what;
        ASSERT_TRUE(rodiv_memory_can_shift(rodiv_get_memory(shifted.get())));
        run_calls(shifted.get(), { k_toks });
        rodiv_memory_seq_add(rodiv_get_memory(shifted.get()), 0, 0, -1, delta);
        const Rows got = rodiv_test::decode_logits(shifted.get(), { 11, 2 }, n + delta);
        ASSERT_EQ(got.size(), 2u) << what;
        rodiv_test::decode_logits(direct.get(), k_toks, delta);
        const Rows want = rodiv_test::decode_logits(direct.get(), { 11, 2 }, n + delta);
        expect_rows_near(got, want, k_type == DADE_TYPE_F32 ? 1e-5 : 2e-2, what);
    }
}

// File conditions the graph or the rope kernel could not take are refused
// at load, naming the values.
TEST_F(MiniCpm, LoadRefusals) {
    struct Case {
        const char * name;
        const char * arch;
        int          nope, rot, head_kv;           // -1: the row's own
        std::string  key;                          // a u32 key written over the row's, with value
        uint32_t     value;
        const char * error;
    };
    const std::vector<Case> cases = {
        { "odd rotary part", "minicpm3", 16, 7, -1, "", 0,
          "minicpm3: the rotary part of a head must be even and above 0, got rope.dimension_count 7" },
        { "odd unrotated part", "minicpm3", 15, 8, -1, "", 0,
          "minicpm3: the unrotated part of a head (key head size 23 less rope.dimension_count 8) must be even" },
        { "rotary part wider than a head", "minicpm3", -1, -1, -1, ".attention.key_length", 6,
          "minicpm3: rope.dimension_count 8 exceeds the key head size 6" },
        { "fewer key/value heads", "minicpm3", -1, -1, 2, "", 0, "minicpm3: head_count_kv 2 must equal head_count 4" },
        { "query rank 0", "minicpm3", -1, -1, -1, ".attention.q_lora_rank", 0,
          "minicpm3: q_lora_rank 0 and kv_lora_rank 32 must both be above 0" },
        { "logit scale 0", "minicpm", -1, -1, -1, "", 0, "minicpm: invalid logit scale 0" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        if (c.nope >= 0) {
            m.mla_nope = c.nope;
            m.n_rot    = c.rot;
        }
        if (c.head_kv >= 0) {
            m.n_head_kv = c.head_kv;
        }
        if (std::string(c.arch) == "minicpm") {
            m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_f32("minicpm.logit_scale", 0.0f); };
        } else if (!c.key.empty()) {
            const std::string key = c.arch + c.key;
            const uint32_t    v   = c.value;
            m.extra_kv            = [key, v](gguf_test_files::GgufBuilder & b) { b.set_u32(key, v); };
        }
        std::string errors;
        EXPECT_EQ(load_logged(m, "bad.gguf", &errors), nullptr) << c.name;
        EXPECT_NE(errors.find(c.error), std::string::npos) << c.name << ": " << errors;
    }
    // the query rank is a required key
    TinyModel m  = gguf_test_files::tiny_arch_row("minicpm3");
    m.q_lora_key = false;
    std::string errors;
    EXPECT_EQ(load_logged(m, "norank.gguf", &errors), nullptr);
    EXPECT_NE(errors.find("minicpm3.attention.q_lora_rank"), std::string::npos) << errors;
}

// Model types by layer count (at the kit's width of 64).
TEST_F(MiniCpm, SizeLabels) {
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ "minicpm", 52, "1B" }, Case{ "minicpm", 40, "2B" }, Case{ "minicpm", 4, "?B" },
                            Case{ "minicpm3", 62, "4B" }, Case{ "minicpm3", 52, "?B" } }) {
        TinyModel m = gguf_test_files::tiny_arch_row(c.arch);
        m.n_layer   = c.n_layer;
        std::string errors;
        model_ptr   model = load_logged(m, "label.gguf", &errors, true);
        ASSERT_NE(model, nullptr) << c.arch << " " << c.n_layer << ": " << errors;
        EXPECT_EQ(model->type_name(), c.label) << c.arch << " " << c.n_layer;
    }
}

}  // namespace

}  // namespace test_models_minicpm

// What Zudezo, RozoZerar and Zoruv-Erare read from a file and how their
// graphs vary with it: Zudezo's multi-way connection in its fused (4 taps)
// and multiply-and-sum (3 taps) forms and without it, its logit cap, the
// refusals of tap counts and indices; RozoZerar's keys under a position
// shift of the cache; Zoruv-Erare's expert layers and refusals; the size
// labels. Rows are checked against tests/reference/lm_forward_zudezo.py.
#include "models/zudezo.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-cpu.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace test_models_zudezo {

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

struct Zudezo : rodiv_test::TinyModelRun {
    // the rows of k_toks through m against numpy's; the rows
    Rows expect_numpy(const TinyModel & m, const std::string & name) {
        const std::string path  = write(m, name + ".gguf");
        model_ptr         model = load(path);
        EXPECT_NE(model, nullptr) << name;
        if (!model) {
            return {};
        }
        ctx_ptr        ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        const Rows     got = run_calls(ctx.get(), { k_toks });
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_toks };
        expect_rows_near(got, reference(ref), 1e-4, name);
        return got;
    }
};

// The fused pre-mix of four taps and the multiply-and-sum of three both give
// numpy's sums; without taps there are no connection tensors.
TEST_F(Zudezo, MultiWayConnectionForms) {
    TinyModel four = gguf_test_files::tiny_arch_row("zudezo");
    expect_numpy(four, "taps 4");
    TinyModel three        = four;
    three.mudd_taps        = 3;
    three.mudd_tap_indices = { 0, 0, 0, 1, 0, 1, 2, 1, 0, 3, 2, 1 };
    expect_numpy(three, "taps 3");
    TinyModel none = four;
    none.mudd_taps = 0;
    expect_numpy(none, "no taps");
    model_ptr model = load(write(none, "none.gguf"));
    ASSERT_NE(model, nullptr);
    for (const auto & l : model->layers) {
        EXPECT_EQ(l.mudd_up, nullptr);
    }
}

// The two forms of the tap sum on the same stack and weights: four taps
// through the fused pre-mix operator and through the multiply and sum give
// one result, and both are the plain loop's.
TEST_F(Zudezo, TapSumFormsAgree) {
    const int64_t       E = 64, taps = 4, T = 5;
    dade_init_params    ip  = { 16 * 1024 * 1024, nullptr, false };
    dade_context *      ctx = dade_init(ip);
    dade_tensor *       st  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, E, taps, T);
    dade_tensor *       w   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, taps, T);
    std::vector<float>  want(size_t(E * T), 0.0f);
    float *             sd = (float *) st->data;
    float *             wd = (float *) w->data;
    for (int64_t i = 0; i < E * taps * T; ++i) {
        sd[i] = float(std::sin(0.37 * double(i)));
    }
    for (int64_t i = 0; i < taps * T; ++i) {
        wd[i] = float(std::cos(1.3 * double(i)));
    }
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t j = 0; j < taps; ++j) {
            for (int64_t e = 0; e < E; ++e) {
                want[size_t(t * E + e)] += wd[t * taps + j] * sd[(t * taps + j) * E + e];
            }
        }
    }
    dade_tensor * fused = rodiv_zudezo_tap_sum(ctx, st, w, true);
    dade_tensor * plain = rodiv_zudezo_tap_sum(ctx, st, w, false);
    dade_cgraph * gf    = dade_new_graph(ctx);
    dade_build_forward_expand(gf, fused);
    dade_build_forward_expand(gf, plain);
    ASSERT_EQ(dade_graph_compute_with_ctx(ctx, gf, 1), DADE_STATUS_SUCCESS);
    const std::vector<float> f((float *) fused->data, (float *) fused->data + E * T);
    const std::vector<float> p((float *) plain->data, (float *) plain->data + E * T);
    dade_free(ctx);
    expect_rows_near({ f }, { p }, 1e-6, "fused against multiply and sum");
    expect_rows_near({ f }, { want }, 1e-5, "fused against the loop");
}

// A cap (30, 0, 15) turns each logit z of the same file without a cap into
// 30 sigmoid(z / 15); a cap whose c2 is 0 leaves the logits as they are.
TEST_F(Zudezo, LogitCap) {
    TinyModel m = gguf_test_files::tiny_arch_row("zudezo");
    m.logit_cap = {};
    const Rows raw = expect_numpy(m, "no cap");
    m.logit_cap    = { 30.0f, 0.0f, 15.0f };
    const Rows cap = expect_numpy(m, "cap 30, 0, 15");
    ASSERT_EQ(raw.size(), cap.size());
    Rows want = raw;
    for (auto & r : want) {
        for (float & z : r) {
            z = float(30.0 / (1.0 + std::exp(-double(z) / 15.0)));
        }
    }
    expect_rows_near(cap, want, 1e-5, "30 sigmoid(z / 15)");
    m.logit_cap = { 30.0f, 0.0f, 0.0f };
    expect_rows_near(expect_numpy(m, "c2 of 0"), raw, 1e-6, "c2 of 0");
}

TEST_F(Zudezo, Refusals) {
    auto taps = [](int n, std::vector<int> idx) {
        return [n, idx](TinyModel & m) {
            m.mudd_taps        = n;
            m.mudd_tap_indices = idx;
        };
    };
    std::vector<int> later = gguf_test_files::tiny_arch_row("zudezo").mudd_tap_indices;
    later[5]               = 2;  // layer 1 taps the input of layer 2
    expect_refusals({
        { "zudezo", "taps past the layer limit", taps(200, std::vector<int>(800, 0)),
          "invalid limite mudd config: n_layer (4) * n_mudd_taps (200) exceeds RODIV_MAX_LAYERS (512)" },
        { "zudezo", "a later layer's input", taps(4, later), "zudezo.mudd.tap_indices: layer 1 taps layer input 2" },
        { "zudezo", "indices for 3 of 4 layers", taps(4, std::vector<int>(12, 0)),
          "zudezo.mudd.tap_indices has wrong array length" },
        { "zoruv-erare", "no expert step",
          [](TinyModel & m) { m.extra_kv = [](GgufBuilder & b) { b.set_u32("zoruv-erare.interleave_moe_layer_step", 0); }; },
          "zoruv-erare requires a positive MoE layer step, latent size and expert count" },
        { "zoruv-erare", "a pattern for 3 of 4 layers", [](TinyModel & m) { m.swa_pattern = { 1, 1, 0 }; },
          "zoruv-erare requires a positive sliding window and a sliding window pattern for each layer" },
        { "zoruv-erare", "no window", [](TinyModel & m) { m.n_swa = 0; },
          "zoruv-erare requires a positive sliding window and a sliding window pattern for each layer" },
    });
}

// The cache's position shift of RozoZerar's keys divides out the key-norm
// weight, turns the keys and applies the weight again: the steps after a
// shift by 3 are numpy's over keys moved alike (the weighted norm makes the
// scores depend on more than the distance, so they are not the rows of a
// prompt run at the shifted positions); a shift by 0 leaves the keys as they
// were.
TEST_F(Zudezo, RozoZerarKeysUnderAPositionShift) {
    const std::string path  = write(gguf_test_files::tiny_arch_row("rozozerar"));
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->get_rope_params(rodiv_cparams{}, 1).post_rope_scale, model->layers[1].attn_k_norm);
    Rows unshifted;
    for (int delta : { 0, 3 }) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr);
        run_calls(ctx.get(), { k_toks });
        rodiv_memory_seq_add(rodiv_get_memory(ctx.get()), 0, 0, -1, delta);
        const Rows     step = rodiv_test::decode_logits(ctx.get(), { 11, 2 }, int(k_toks.size()) + delta);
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
        expect_rows_near(step, Rows(want.end() - 2, want.end()), 1e-4, "shift by " + std::to_string(delta));
        if (delta == 0) {
            unshifted = step;
        } else {
            double d = 0;
            for (size_t i = 0; i < step[0].size(); ++i) {
                d = std::max(d, double(std::fabs(step[0][i] - unshifted[0][i])));
            }
            EXPECT_GT(d, 1e-2) << "the shift moved nothing";
        }
    }
}

TEST_F(Zudezo, ZoruvErareExpertLayersAndLabels) {
    TinyModel m   = gguf_test_files::tiny_arch_row("zoruv-erare");
    m.n_layer     = 12;
    m.moe_step    = 3;
    m.swa_pattern = std::vector<int>(12, 1);
    model_ptr model = load(write(m, "twelve.gguf"), 0, 0, true, true, true);
    ASSERT_NE(model, nullptr);
    for (int il = 0; il < 12; ++il) {
        const bool moe = il % 3 == 2;
        EXPECT_EQ(model->layers[size_t(il)].ffn_latent_down != nullptr, moe) << il;
        EXPECT_EQ(model->layers[size_t(il)].ffn_up != nullptr, !moe) << il;
    }
    EXPECT_EQ(model->type_name(), "?B");
    struct Case {
        const char * arch;
        int          n_layer;
        const char * label;
    };
    for (const Case & c : { Case{ "zudezo", 48, "1B" }, Case{ "zudezo", 4, "?B" }, Case{ "rozozerar", 32, "1B" },
                            Case{ "rozozerar", 2, "?B" } }) {
        TinyModel r = gguf_test_files::tiny_arch_row(c.arch);
        r.n_layer   = c.n_layer;
        r.mudd_taps = 0;
        model_ptr l = load(write(r, std::string(c.arch) + std::to_string(c.n_layer) + ".gguf"), 0, 0, true, true, true);
        ASSERT_NE(l, nullptr) << c.arch;
        EXPECT_EQ(l->type_name(), c.label) << c.arch << " of " << c.n_layer;
    }
}

}  // namespace

}  // namespace test_models_zudezo
